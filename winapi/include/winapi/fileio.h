// kernel32 device files: CreateFileA on device-interface and HID collection paths,
// overlapped ReadFile with GetOverlappedResult and CancelIo, and DeviceIoControl
// (the sensor's kernel-mode driver codes, winapi/kmdriver.h). CloseHandle
// (kernel32.h) closes these files like any handle: reads still pending on the file end
// with ERROR_OPERATION_ABORTED, and nothing is written to their buffers afterwards.
//
// Only paths of devices in the device list (winapi/usbdevice.h) open; file-system
// paths are not served here (the platform layer reads files through the C runtime).
#pragma once

#include "winapi/kernel32.h"
#include "winapi/wintypes.h"

// Overlapped operation record. While the operation runs, Internal holds
// STATUS_PENDING; when it has ended Internal holds 0 (success) or the operation's
// failure and InternalHigh the number of bytes transferred. Callers judge an
// operation by GetOverlappedResult, never by these fields or the event alone.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define STATUS_PENDING 0x00000103u

// Access, sharing, disposition and flags of CreateFileA.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Device control codes.
#define CTL_CODE(deviceType, function, method, access) \
    (((DWORD)(deviceType) << 16) | ((DWORD)(access) << 14) | ((DWORD)(function) << 2) | (DWORD)(method))
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#define FILE_ANY_ACCESS 0u
#define FILE_READ_ACCESS 1u
#define FILE_WRITE_ACCESS 2u
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((DWORD)(code)) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((DWORD)(code) & 3u)

// Open a device file. Paths compare case-insensitively against the device list:
// - a device-interface path (UsbDeviceBackend::interfacePath): disposition must be
//   OPEN_EXISTING; the share mode is enforced: while a live file of that device is
//   open, an open with share mode 0, or any open while the live file was opened with
//   share mode 0, fails with ERROR_SHARING_VIOLATION. FILE_FLAG_OVERLAPPED is kept
//   (WinUsb_Initialize needs it). Files of a device generation that has left do not
//   count for sharing.
// - a HID collection path (UsbDeviceBackend::hidPaths): shared opens allowed.
// - a known path whose device is not present now, or any unknown path:
//   ERROR_FILE_NOT_FOUND. Null path: ERROR_INVALID_PARAMETER.
// Returns INVALID_HANDLE_VALUE on failure (last error set).
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Read from a HID collection file: one input report per read (the report id byte
// first). The buffer must hold a whole report (else ERROR_INVALID_USER_BUFFER).
// - Without OVERLAPPED (or on a file opened without FILE_FLAG_OVERLAPPED): blocks
//   until a report comes, the file is closed or CancelIo'd (ERROR_OPERATION_ABORTED)
//   or the device leaves (ERROR_DEVICE_NOT_CONNECTED).
// - With OVERLAPPED on an overlapped file: resets hEvent; a report already waiting
//   completes at once (TRUE, *bytesRead set, event signalled); otherwise FALSE with
//   ERROR_IO_PENDING and the read completes later (buffer filled, Internal/
//   InternalHigh set, hEvent signalled) when a report arrives, or ends on CancelIo/
//   CloseHandle (995) or device departure (1167).
// Reading a device-interface file: ERROR_INVALID_FUNCTION.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              LPOVERLAPPED overlapped);

// Outcome of an overlapped operation, judged by its completion status (not by the
// event): still running and wait FALSE: FALSE with ERROR_IO_INCOMPLETE; still running
// and wait TRUE: blocks until it ends; ended: its byte count in *bytesTransferred and
// TRUE, or FALSE with its error (995 cancelled, 1167 device left, ...). An OVERLAPPED
// that was never started on this file: ERROR_INVALID_PARAMETER.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

// Cancel every pending operation that the calling process started on the file: each
// ends with ERROR_OPERATION_ABORTED before CancelIo returns (event signalled), and its
// buffer is not written afterwards. TRUE also when nothing was pending.
BOOL CancelIo(HANDLE file);

// Send a device control code to a device-interface file. Only METHOD_BUFFERED codes
// of the sensor's kernel-mode driver are known (winapi/kmdriver.h); any other code:
// ERROR_INVALID_FUNCTION. The call completes before it returns (also with an
// OVERLAPPED, which then carries the outcome too). Malformed request records:
// ERROR_INVALID_PARAMETER; an output buffer too small for the answer:
// ERROR_INSUFFICIENT_BUFFER; device failures as the WinUSB functions report them.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
