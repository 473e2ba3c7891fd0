// Devices behind the layer's device calls: an abstract USB device backend and the
// process-wide device list.
//
// CreateFileA/ReadFile/DeviceIoControl (fileio.h, kmdriver.h), the WinUSB functions
// (winusb.h), the configuration manager (cfgmgr32.h), HID collections (hid.h) and the
// host access object (usbhostobject.h) all work on the backends registered here. The
// layer owns every wait (time-outs, aborts, closes, cancels); a backend never blocks:
// it answers at once, with ERROR_IO_PENDING when it has nothing to give yet.
//
// Threading contract for backends:
// - Methods may be called from any thread, concurrently; the backend guards its own
//   state. The layer holds none of its own locks while calling a backend method.
// - Whenever something happens that may end a wait (data queued, reply ready, device
//   left or came back), the backend calls winapi::usbDeviceNotify() AFTER releasing
//   its own locks (notify may call back into the backend, e.g. readHidReport, to
//   complete overlapped reads).
// - Time values a backend reports (retryAfterMs) are real milliseconds; delays the
//   backend applies itself should go through winapi::scaledTimeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winapi/hooks.h"
#include "winapi/winusb.h"
#include "winapi/wintypes.h"

namespace winapi {

class UsbDeviceBackend {
public:
    virtual ~UsbDeviceBackend() = default;

    // ---- Identity (constant for the backend's life) ----------------------------
    // Device instance id, e.g. "USB\VID_F057&PID_5E45\VS0001".
    virtual std::string instanceId() const = 0;
    // Device-interface path that CreateFileA opens, e.g.
    // "\\?\USB#VID_F057&PID_5E45#VS0001#{3dad1a1c-7d52-4891-8ca3-ee9aa3902090}".
    virtual std::string interfacePath() const = 0;
    // Device-interface class the path is listed under.
    virtual GUID interfaceClass() const = 0;
    // Paths of the device's HID collections (listed under GUID_DEVINTERFACE_HID),
    // in list order; empty when the device has none.
    virtual std::vector<std::string> hidPaths() const { return {}; }

    // ---- Presence -------------------------------------------------------------
    // True while the device is attached and enumerated (false while unplugged,
    // removed by the configuration manager, or re-enumerating after a reset).
    virtual bool present() const = 0;
    // Changes (grows) every time the device leaves. Files and interface handles
    // remember the generation they were opened under and are dead once it differs:
    // their calls fail with ERROR_DEVICE_NOT_CONNECTED.
    virtual uint32_t generation() const = 0;

    // ---- Descriptors and layout -----------------------------------------------
    // Raw descriptor bytes (device descriptor: type 1, 18 bytes). Copies at most
    // length bytes, *transferred := count. ERROR_GEN_FAILURE for an unknown
    // descriptor (the device stalls).
    virtual DWORD getDescriptor(UCHAR type, UCHAR index, USHORT languageId, UCHAR* buffer, ULONG length,
                                ULONG* transferred) = 0;
    // Interface descriptor of an alternate setting; false when there is none.
    virtual bool interfaceSettings(UCHAR alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor) const = 0;
    // Pipe of an alternate setting by index (0 .. bNumEndpoints-1); false beyond.
    virtual bool pipeInformation(UCHAR alternateSetting, UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* pipe) const = 0;

    // Called by CreateFileA before it opens the interface path of a present device:
    // ERROR_SUCCESS, or the error the open fails with (a device that is listed but
    // not ready yet).
    virtual DWORD openInterface() { return ERROR_SUCCESS; }

    // ---- Transfers (never block) ----------------------------------------------
    // OUT transfer on a bulk or interrupt OUT pipe. shortPacketTerminate tells whether
    // the host follows a transfer of a non-zero multiple of the packet size with a
    // zero-length packet. ERROR_SUCCESS with *transferred, or a failure
    // (ERROR_GEN_FAILURE stall, ERROR_DEVICE_NOT_CONNECTED gone).
    virtual DWORD writePipe(UCHAR pipeId, const UCHAR* data, ULONG length, bool shortPacketTerminate,
                            ULONG* transferred) = 0;
    // IN transfer on a bulk or interrupt IN pipe: ERROR_SUCCESS with up to length
    // bytes, ERROR_IO_PENDING when nothing is ready (*retryAfterMs, preset to
    // INFINITE, may be lowered when data will be ready after a known delay), or a
    // failure.
    virtual DWORD readPipe(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred, DWORD* retryAfterMs) = 0;
    // Control transfer on endpoint 0. buffer holds setup.Length bytes (OUT: the data;
    // IN: room for the answer). ERROR_SUCCESS with *transferred, ERROR_IO_PENDING
    // (IN requests whose answer is not ready yet; *retryAfterMs as above), or a
    // failure (ERROR_GEN_FAILURE: the device stalled the request).
    virtual DWORD controlTransfer(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG* transferred,
                                  DWORD* retryAfterMs) = 0;
    // Clear the pipe's halt (WinUsb_ResetPipe).
    virtual DWORD resetPipe(UCHAR pipeId) = 0;

    // ---- HID ------------------------------------------------------------------
    // Take the next input report of collection `collection` (index into hidPaths):
    // ERROR_SUCCESS with the report (id first) in buffer and *transferred, or
    // ERROR_IO_PENDING when none is waiting, or ERROR_INSUFFICIENT_BUFFER when length
    // is smaller than the collection's report size (nothing is taken).
    virtual DWORD readHidReport(size_t collection, UCHAR* buffer, ULONG length, ULONG* transferred) {
        return ERROR_INVALID_FUNCTION;
    }

    // ---- Configuration manager ------------------------------------------------
    // Remove the device node: the device leaves (generation grows) and stays away
    // until setupNode (restart false) or re-enumerates by itself (restart true).
    // CR_* values (winapi/cfgmgr32.h).
    virtual DWORD removeNode(bool restart) = 0;
    // Start a removed node: present again after the device's re-enumeration delay,
    // with its volatile state lost. No effect (CR_SUCCESS) when not removed.
    virtual DWORD setupNode() = 0;

    // ---- Arrival ----------------------------------------------------------------
    // A device that returns by itself fixes the moment when it leaves. Asked by
    // arrival waits: when that return is due and not announced yet, announce it now
    // (usbDeviceArrived) and answer 0; else the real milliseconds until it is due, or
    // INFINITE when no return is pending or it cannot be taken yet (the backend then
    // notifies once it can). A waiter so sees the return at its moment, however late
    // the scheduler runs the thread that would announce it. Called without winapi's
    // locks.
    virtual DWORD announceDueArrival() { return INFINITE; }
};

// ---- Device list --------------------------------------------------------------
// Add a device (kept in adding order; the same backend twice is ignored). The first
// add installs the layer's device libraries ("WINUSB.DLL" in the virtual-library
// table, see usbInstall). The list holds a reference; open files hold their own.
void usbDeviceAdd(std::shared_ptr<UsbDeviceBackend> device);
// Take a device out of the list (open files stay valid objects but are dead: their
// device is gone). False when it was not in the list.
bool usbDeviceRemove(const UsbDeviceBackend* device);
// Snapshot of the list, in adding order.
std::vector<std::shared_ptr<UsbDeviceBackend>> usbDeviceList();
// Wake every wait on a device and complete overlapped reads that can now complete.
// Called by backends (see the contract above); cheap when nothing waits.
void usbDeviceNotify();
// ---- Arrival notification ---------------------------------------------------
// A device that comes back by itself (after a reset, a re-enumeration or a removal
// with restart) or is plugged in announces it, so that a host waiting for it blocks
// instead of polling the device lists.
//
// The backend calls usbDeviceArrived(this) once it is present again, after releasing
// its own locks; every arrival wait wakes. Backends that never announce are never
// seen arriving (usbWaitArrival only times out for them).
void usbDeviceArrived(const UsbDeviceBackend* device);
// Arrivals announced so far in this process, all devices together. A host reads it
// before the action that makes the device leave and hands it to usbWaitArrival.
uint64_t usbArrivalCount();
// Block until a device listed under interfacePath (compared without case) has
// announced an arrival there counted after `since` and is present: ERROR_SUCCESS. A device
// that arrived before the call and is still present answers at once; a return that is
// due counts even when its backend has not announced it yet (announceDueArrival). Otherwise
// ERROR_SEM_TIMEOUT once timeoutMs (scaled by the time-scale hook) has passed; 0 looks
// once without waiting, INFINITE waits without limit. A null path answers
// ERROR_INVALID_PARAMETER.
DWORD usbWaitArrival(const char* interfacePath, uint64_t since, DWORD timeoutMs);

// Register "WINUSB.DLL" with its twelve exports (again: replaces whatever table is
// registered under that name). usbDeviceAdd calls it once per process, for the first
// device; tests call it to restore the library after registering a reduced copy.
void usbInstall();
// The twelve exports of "WINUSB.DLL" ({name, entry point}), for tests that register a
// reduced copy under the same name.
const VirtualExport* usbWinUsbExports(size_t* count);

}  // namespace winapi
