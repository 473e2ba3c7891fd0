// Shared by the layer's device sources (files, WinUSB, driver codes, HID, host
// object, configuration manager); not part of the layer's interface.
//
// Lock order: usbLock() -> a backend's own lock -> waitLock(). Backend methods are
// never called with waitLock() held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal.h"
#include "winapi/fileio.h"
#include "winapi/usbdevice.h"
#include "winapi/winusb.h"

namespace winapi {

// Guards the pending overlapped reads and the sharing table.
std::mutex& usbLock();

// Every usbDeviceNotify (and every abort, cancel or close) advances this counter
// under waitLock() and wakes all waiters; a wait re-examines its condition each time.
uint64_t usbEpochLocked();  // waitLock() held
void usbWakeAll();

// Case-insensitive path comparison (ASCII).
bool usbPathEqual(const std::string& a, const std::string& b);
std::shared_ptr<UsbDeviceBackend> usbFindByInterfacePath(const std::string& path);
std::shared_ptr<UsbDeviceBackend> usbFindByHidPath(const std::string& path, size_t* collection);

// Overlapped record status encoding: Internal holds STATUS_PENDING while running,
// 0 for success, kOverlappedFailure | error for a failure.
constexpr ULONG_PTR kOverlappedFailure = 0xE0000000u;
void overlappedComplete(LPOVERLAPPED overlapped, DWORD error, DWORD bytes);  // signals hEvent

// Block until attempt() answers something other than ERROR_IO_PENDING, the time-out
// passes (ERROR_SEM_TIMEOUT; timeoutMs is the requested, unscaled value, 0 = none) or
// interrupted() answers an error. attempt(&retryAfterMs) may lower the real-time
// re-check interval.
template <class Attempt, class Interrupted>
DWORD usbWait(DWORD timeoutMs, Attempt attempt, Interrupted interrupted);

// ---- Device files -------------------------------------------------------------
class PipeSession;

class DeviceFile : public Object {
public:
    std::shared_ptr<UsbDeviceBackend> backend;
    uint32_t generation = 0;
    bool overlapped = false;
    bool hid = false;
    size_t collection = 0;  // HID collection index
    DWORD shareMode = 0;
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> cancelCount{0};  // CancelIo calls (ends blocking reads)

    // Driver-code session (null until the driver's initialise code).
    std::mutex driverLock;
    std::shared_ptr<PipeSession> driverSession;

    // Dead: closed, or the device left since the open.
    DWORD state() const;
    // Close: pending reads end with 995, the file leaves the sharing table.
    void close();
    void onHandleClosed() override { close(); }
};

// Open a device file the way CreateFileA does (last error not touched): the file, or
// null with *error set.
std::shared_ptr<DeviceFile> deviceFileOpen(const char* path, DWORD access, DWORD shareMode, DWORD disposition,
                                           DWORD flags, DWORD* error);

// ---- Pipe sessions --------------------------------------------------------------
// One user's view of a device's pipes: its pipe policies and its aborts. Behind a
// WinUSB interface handle, the driver codes of a file, and the host access object.
class PipeSession {
public:
    PipeSession(std::shared_ptr<DeviceFile> file);

    // ERROR_SUCCESS while usable; 995 once killed or the file closed; 1167 once the
    // device has left.
    DWORD state() const;
    // End every transfer waiting in this session with `error`; later calls fail.
    void kill();

    DWORD getDescriptor(UCHAR type, UCHAR index, USHORT languageId, UCHAR* buffer, ULONG length, ULONG* transferred);
    DWORD queryInterfaceSettings(UCHAR alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor);
    DWORD queryPipe(UCHAR alternateSetting, UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* pipe);
    DWORD setPolicy(UCHAR pipeId, ULONG type, ULONG valueLength, const void* value);
    DWORD getPolicy(UCHAR pipeId, ULONG type, ULONG* valueLength, void* value);
    DWORD readPipe(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred);
    DWORD writePipe(UCHAR pipeId, const UCHAR* data, ULONG length, ULONG* transferred);
    DWORD controlTransfer(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG length, ULONG* transferred);
    DWORD resetPipe(UCHAR pipeId);
    DWORD abortPipe(UCHAR pipeId);

    // Policies to carry into a new session (host object reset).
    struct Policy {
        ULONG timeout = 0;
        UCHAR shortPacketTerminate = 0;
    };
    std::map<UCHAR, Policy> policies() const;
    void setPolicies(const std::map<UCHAR, Policy>& policies);

    const std::shared_ptr<DeviceFile>& file() const { return file_; }

private:
    bool findPipe(UCHAR pipeId, WINUSB_PIPE_INFORMATION* pipe) const;
    Policy policyOf(UCHAR pipeId) const;
    uint64_t abortMark(UCHAR pipeId) const;
    DWORD interrupted(UCHAR pipeId, uint64_t mark) const;

    std::shared_ptr<DeviceFile> file_;
    mutable std::mutex lock_;
    std::map<UCHAR, Policy> policies_;
    std::map<UCHAR, uint64_t> aborts_;
    std::atomic<bool> killed_{false};
};

// ---- HID collection reads --------------------------------------------------------
// ReadFile on a HID file (see fileio.h); overlapped null for a blocking read.
BOOL hidRead(const std::shared_ptr<DeviceFile>& file, UCHAR* buffer, DWORD length, LPDWORD bytesRead,
             LPOVERLAPPED overlapped);
// GetOverlappedResult on a HID file.
BOOL hidOverlappedResult(const DeviceFile* file, LPOVERLAPPED overlapped, LPDWORD bytes, bool wait);
// Pending overlapped HID reads: complete those that can complete now.
void hidPumpPending();
// Fail every pending overlapped read of the file with `error` (CancelIo, close).
void hidCancelPending(const DeviceFile* file, DWORD error);

}  // namespace winapi

#include "usbWait.inl"
