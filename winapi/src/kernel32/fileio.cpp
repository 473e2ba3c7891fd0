// Device files: CreateFileA, ReadFile on HID collections, GetOverlappedResult,
// CancelIo. DeviceIoControl lives with the kernel-mode driver codes (kmdriver/).
#include <cstring>

#include "winusb/usbInternal.h"

namespace {

using winapi::fail;

}  // namespace

// deviceFileOpen reports its failure code through error, and that code becomes the last error. On
// success the device file is put in the handle table and its handle returned.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (winapi::faultHit("CreateFileA")) return INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    auto file = winapi::deviceFileOpen(fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes,
                                       &error);
    if (!file) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Cleared on success so a caller never reads an older code.
    SetLastError(ERROR_SUCCESS);
    return winapi::handleInsert(file);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              LPOVERLAPPED overlapped) {
    if (winapi::faultHit("ReadFile")) return FALSE;
    auto device = winapi::handleLookupAs<winapi::DeviceFile>(file);
    if (!device) return fail(ERROR_INVALID_HANDLE);
    // Only HID collections can be read; any other device file fails with ERROR_INVALID_FUNCTION.
    if (!device->hid) return fail(ERROR_INVALID_FUNCTION);
    if (buffer == nullptr) return fail(ERROR_INVALID_USER_BUFFER);
    // Starts at zero, so a read that fails before hidRead fills it reports no bytes.
    if (numberOfBytesRead != nullptr) *numberOfBytesRead = 0;
    // The OVERLAPPED pointer is passed on only when the device was opened for overlapped use;
    // otherwise it is dropped and hidRead gets null.
    return winapi::hidRead(device, static_cast<UCHAR*>(buffer), numberOfBytesToRead, numberOfBytesRead,
                           device->overlapped ? overlapped : nullptr);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (winapi::faultHit("GetOverlappedResult")) return FALSE;
    auto device = winapi::handleLookupAs<winapi::DeviceFile>(file);
    if (!device) return fail(ERROR_INVALID_HANDLE);
    // Both the OVERLAPPED and the byte-count pointer are required.
    if (overlapped == nullptr || bytesTransferred == nullptr) return fail(ERROR_INVALID_PARAMETER);
    return winapi::hidOverlappedResult(device.get(), overlapped, bytesTransferred, wait != FALSE);
}

BOOL CancelIo(HANDLE file) {
    if (winapi::faultHit("CancelIo")) return FALSE;
    auto device = winapi::handleLookupAs<winapi::DeviceFile>(file);
    if (!device) return fail(ERROR_INVALID_HANDLE);
    // The cancel count is raised first, then pending reads are completed with
    // ERROR_OPERATION_ABORTED, and then usbWakeAll is called.
    device->cancelCount.fetch_add(1);
    winapi::hidCancelPending(device.get(), ERROR_OPERATION_ABORTED);
    winapi::usbWakeAll();
    return TRUE;
}
