// "WINUSB.DLL": interface handles over device files, each with its own pipe session.
#include "usbInternal.h"

namespace winapi {
namespace {

// Handle-table object owning one pipe session; closing the handle kills only that session, so its
// blocked transfers end with 995 while the device file stays open.
class WinUsbInterface : public Object {
public:
    explicit WinUsbInterface(std::shared_ptr<PipeSession> s) : session(std::move(s)) {}
    void onHandleClosed() override { session->kill(); }
    std::shared_ptr<PipeSession> session;
};

std::shared_ptr<PipeSession> sessionOf(WINUSB_INTERFACE_HANDLE handle) {
    // Null both for an unknown handle and for a handle of another object type, which the callers
    // report as ERROR_INVALID_HANDLE.
    auto object = handleLookupAs<WinUsbInterface>(handle);
    return object ? object->session : nullptr;
}

// End of a pipe transfer: the count goes to the caller's *lengthTransferred (when
// given) whatever the result; an OVERLAPPED given to it records the outcome as a
// completed operation, since the transfer has already run to its end.
BOOL finishTransfer(DWORD result, ULONG count, PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    if (lengthTransferred != nullptr) *lengthTransferred = count;
    // The transfer has already finished synchronously, so the OVERLAPPED is completed at once and
    // its event signalled; a failure records 0 bytes.
    if (overlapped != nullptr) overlappedComplete(overlapped, result, result == ERROR_SUCCESS ? count : 0);
    return finish(result);
}

// The fault check runs before the handle lookup, so an injected failure returns FALSE without
// touching the last error here; the macro declares the local `session` that the function body then
// uses, so it must stand at the top of the body.
#define WINUSB_SESSION_OR_FAIL(name, handle)        \
    if (winapi::faultHit(name)) return FALSE;       \
    auto session = winapi::sessionOf(handle);       \
    if (!session) {                                 \
        SetLastError(ERROR_INVALID_HANDLE);         \
        return FALSE;                               \
    }

}  // namespace
}  // namespace winapi

using winapi::finish;

BOOL WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    if (winapi::faultHit("WinUsb_Initialize")) return FALSE;
    auto file = winapi::handleLookupAs<winapi::DeviceFile>(deviceHandle);
    // HID files are refused as invalid handles; only non-HID device files carry WinUSB pipes.
    if (!file || file->hid) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The device file must have been opened for overlapped I/O, else 87.
    if (interfaceHandle == nullptr || !file->overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD state = file->state();
    // A closed file's 995 is reported as ERROR_INVALID_HANDLE; other states, such as a departed
    // device's 1167, pass through.
    if (state != ERROR_SUCCESS) return finish(state == ERROR_OPERATION_ABORTED ? ERROR_INVALID_HANDLE : state);
    // Each call builds a new session, so two interface handles on one file keep separate policies
    // and aborts.
    auto session = std::make_shared<winapi::PipeSession>(file);
    *interfaceHandle = winapi::handleInsert(std::make_shared<winapi::WinUsbInterface>(session));
    return TRUE;
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    if (winapi::faultHit("WinUsb_Free")) return FALSE;
    // The type check keeps WinUsb_Free from removing other kinds of handle, such as the device
    // file itself.
    if (!winapi::handleLookupAs<winapi::WinUsbInterface>(interfaceHandle) || !winapi::handleRemove(interfaceHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR descriptorType, UCHAR index,
                          USHORT languageId, PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred) {
    WINUSB_SESSION_OR_FAIL("WinUsb_GetDescriptor", interfaceHandle);
    return finish(session->getDescriptor(descriptorType, index, languageId, buffer, bufferLength, lengthTransferred));
}

BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateInterfaceNumber,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor) {
    WINUSB_SESSION_OR_FAIL("WinUsb_QueryInterfaceSettings", interfaceHandle);
    return finish(session->queryInterfaceSettings(alternateInterfaceNumber, descriptor));
}

BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateInterfaceNumber, UCHAR pipeIndex,
                      PWINUSB_PIPE_INFORMATION pipeInformation) {
    WINUSB_SESSION_OR_FAIL("WinUsb_QueryPipe", interfaceHandle);
    return finish(session->queryPipe(alternateInterfaceNumber, pipeIndex, pipeInformation));
}

BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer, ULONG bufferLength,
                     PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    WINUSB_SESSION_OR_FAIL("WinUsb_ReadPipe", interfaceHandle);
    ULONG count = 0;
    // The read blocks in the session until it ends, even when an OVERLAPPED is given;
    // finishTransfer then completes that record.
    DWORD result = session->readPipe(pipeId, buffer, bufferLength, &count);
    return winapi::finishTransfer(result, count, lengthTransferred, overlapped);
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer, ULONG bufferLength,
                      PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    WINUSB_SESSION_OR_FAIL("WinUsb_WritePipe", interfaceHandle);
    ULONG count = 0;
    DWORD result = session->writePipe(pipeId, buffer, bufferLength, &count);
    return winapi::finishTransfer(result, count, lengthTransferred, overlapped);
}

BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    WINUSB_SESSION_OR_FAIL("WinUsb_AbortPipe", interfaceHandle);
    return finish(session->abortPipe(pipeId));
}

BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    WINUSB_SESSION_OR_FAIL("WinUsb_ResetPipe", interfaceHandle);
    return finish(session->resetPipe(pipeId));
}

BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle, WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                            ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    WINUSB_SESSION_OR_FAIL("WinUsb_ControlTransfer", interfaceHandle);
    ULONG count = 0;
    // The setup packet is passed by value, so the session works from this call's copy.
    DWORD result = session->controlTransfer(setupPacket, buffer, bufferLength, &count);
    return winapi::finishTransfer(result, count, lengthTransferred, overlapped);
}

BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG valueLength,
                          PVOID value) {
    WINUSB_SESSION_OR_FAIL("WinUsb_SetPipePolicy", interfaceHandle);
    return finish(session->setPolicy(pipeId, policyType, valueLength, value));
}

BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          PULONG valueLength, PVOID value) {
    WINUSB_SESSION_OR_FAIL("WinUsb_GetPipePolicy", interfaceHandle);
    return finish(session->getPolicy(pipeId, policyType, valueLength, value));
}

namespace winapi {
namespace {

// Converts each export to FARPROC through the generic function-pointer type, giving every table
// entry the same pointer type whatever its signature.
template <class F>
FARPROC entry(F function) {
    // Through void(*)(): the generic function-pointer type, so the cast is explicit.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// Name-to-function table of the twelve exports; usbInstall registers it and usbWinUsbExports hands
// out the same array.
const VirtualExport kWinUsbExports[] = {
    {"WinUsb_Initialize", entry(&WinUsb_Initialize)},
    {"WinUsb_Free", entry(&WinUsb_Free)},
    {"WinUsb_GetDescriptor", entry(&WinUsb_GetDescriptor)},
    {"WinUsb_QueryInterfaceSettings", entry(&WinUsb_QueryInterfaceSettings)},
    {"WinUsb_QueryPipe", entry(&WinUsb_QueryPipe)},
    {"WinUsb_ReadPipe", entry(&WinUsb_ReadPipe)},
    {"WinUsb_WritePipe", entry(&WinUsb_WritePipe)},
    {"WinUsb_AbortPipe", entry(&WinUsb_AbortPipe)},
    {"WinUsb_ResetPipe", entry(&WinUsb_ResetPipe)},
    {"WinUsb_ControlTransfer", entry(&WinUsb_ControlTransfer)},
    {"WinUsb_SetPipePolicy", entry(&WinUsb_SetPipePolicy)},
    {"WinUsb_GetPipePolicy", entry(&WinUsb_GetPipePolicy)},
};

}  // namespace

void usbInstall() {
    // The element count is derived from the array, so adding an export needs no other change.
    registerVirtualLibrary("WINUSB.DLL", kWinUsbExports, sizeof kWinUsbExports / sizeof kWinUsbExports[0]);
}

const VirtualExport* usbWinUsbExports(size_t* count) {
    // The count is optional; a null count pointer still returns the table.
    if (count != nullptr) *count = sizeof kWinUsbExports / sizeof kWinUsbExports[0];
    return kWinUsbExports;
}

}  // namespace winapi
