// Host USB access object: a COM-style interface that a host program hands to the
// platform layer in place of WinUSB. Its virtual methods sit in the vtable in the
// order declared (QueryInterface, AddRef, Release, then Initialize .. ResetDevice),
// each taking the object first, so a caller may also reach slot k as a plain function
// whose first argument is the object. No virtual destructor: the object goes away
// through its last Release.
//
// The methods mirror the WinUSB functions of the same name (winapi/winusb.h) without
// the interface handle: same arguments, same BOOL results and last errors.
#pragma once

#include "winapi/winusb.h"
#include "winapi/wintypes.h"

// {5CD8D6F8-3725-4CFA-98CA-39C5741A669C}
extern const GUID IID_IUsbHostAccess;
// {00000000-0000-0000-C000-000000000046}
extern const GUID IID_IUnknown;

class IUsbHostAccess {
public:
    // S_OK and *object := this (one reference added) for IID_IUsbHostAccess or
    // IID_IUnknown; E_NOINTERFACE (*object := null) otherwise; E_POINTER for a null
    // output.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    // The last Release frees the object (and frees its device session if still open).
    virtual ULONG Release() = 0;

    // Open the object's device and start a session on it (like CreateFileA +
    // WinUsb_Initialize): FALSE with ERROR_FILE_NOT_FOUND when the device is absent,
    // ERROR_SHARING_VIOLATION when another user holds it. A second Initialize
    // replaces the session.
    virtual BOOL Initialize() = 0;
    // End the session and close the device; TRUE also when none was open.
    virtual BOOL Free() = 0;
    virtual BOOL GetDescriptor(UCHAR descriptorType, UCHAR index, USHORT languageId, PUCHAR buffer, ULONG bufferLength,
                               PULONG lengthTransferred) = 0;
    virtual BOOL QueryPipe(UCHAR alternateInterfaceNumber, UCHAR pipeIndex,
                           PWINUSB_PIPE_INFORMATION pipeInformation) = 0;
    virtual BOOL SetPipePolicy(UCHAR pipeId, ULONG policyType, ULONG valueLength, PVOID value) = 0;
    virtual BOOL GetPipePolicy(UCHAR pipeId, ULONG policyType, PULONG valueLength, PVOID value) = 0;
    virtual BOOL ReadPipe(UCHAR pipeId, PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                          LPOVERLAPPED overlapped) = 0;
    virtual BOOL WritePipe(UCHAR pipeId, PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                           LPOVERLAPPED overlapped) = 0;
    virtual BOOL ControlTransfer(WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer, ULONG bufferLength,
                                 PULONG lengthTransferred, LPOVERLAPPED overlapped) = 0;
    virtual BOOL ResetPipe(UCHAR pipeId) = 0;
    virtual BOOL AbortPipe(UCHAR pipeId) = 0;
    // Power policies are stored per object (any type, value of 1 to 4 bytes) and read
    // back; the device does not act on them. Unknown type on get: ERROR_NOT_FOUND.
    virtual BOOL SetPowerPolicy(ULONG policyType, ULONG valueLength, PVOID value) = 0;
    virtual BOOL GetPowerPolicy(ULONG policyType, PULONG valueLength, PVOID value) = 0;
    virtual BOOL QueryInterfaceSettings(UCHAR alternateInterfaceNumber, PUSB_INTERFACE_DESCRIPTOR descriptor) = 0;
    // Reset the device (it leaves and re-enumerates after its delay), then wait for it
    // to return (at most 5000 ms, scaled by the time-scale hook) and start a new
    // session with the policies that were set; FALSE (ERROR_DEVICE_NOT_CONNECTED)
    // when it does not come back in time. Transfers pending in the old session end
    // with ERROR_DEVICE_NOT_CONNECTED.
    virtual BOOL ResetDevice() = 0;

protected:
    ~IUsbHostAccess() = default;
};

namespace winapi {

// A host access object for the device whose interface path is given (compared
// case-insensitively when Initialize runs), holding one reference; null only when
// the path is null. The device need not be present until Initialize.
IUsbHostAccess* createUsbHostAccessObject(const char* devicePath);

}  // namespace winapi
