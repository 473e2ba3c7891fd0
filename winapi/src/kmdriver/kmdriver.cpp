// The sensor's kernel-mode driver behind DeviceIoControl: decodes the request records
// of its device control codes (winapi/kmdriver.h) and answers them from the file's
// device through a pipe session of the file.
#include <cstring>

#include "kroBytes.h"
#include "winapi/kmdriver.h"
#include "winusb/usbInternal.h"

namespace winapi {
namespace {

// n bytes of a request record that must all be zero.
bool zeros(kro::ByteReader& r, DWORD n) {
    // take hands out the next n bytes and moves past them; when it refuses, the record is refused.
    // With n = 0 the loop checks nothing and the answer is take's.
    const u8* bytes = nullptr;
    if (!r.take(n, &bytes)) return false;
    for (DWORD i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The fixed record most codes share: 8 zero bytes, then arg1 and arg2 as single bytes, arg3 as a
// little-endian 16-bit field and arg4 as a little-endian 32-bit field. Each code decides which
// args it uses and requires the rest to be zero.
struct SimpleRecord {
    UCHAR arg1;
    UCHAR arg2;
    USHORT arg3;
    ULONG arg4;
};

// Succeeds only when the input is exactly that layout with nothing left over (atEnd), so a longer
// or shorter buffer is refused. A null input is refused before any read.
bool readSimple(const UCHAR* in, DWORD size, SimpleRecord* record) {
    if (in == nullptr) return false;
    kro::ByteReader r(in, size);
    return zeros(r, 8) && r.u8At(&record->arg1) && r.u8At(&record->arg2) && r.le16(&record->arg3) &&
           r.le32(&record->arg4) && r.atEnd();
}

// Reads the five set-up fields in packet order. The caller checks the top bit of RequestType to
// pick the direction.
bool readSetup(kro::ByteReader& r, WINUSB_SETUP_PACKET* setup) {
    return r.u8At(&setup->RequestType) && r.u8At(&setup->Request) && r.le16(&setup->Value) &&
           r.le16(&setup->Index) && r.le16(&setup->Length);
}

// The result of one code: error becomes last-error and the overlapped status, and bytes goes to
// bytesReturned and the overlapped count.
struct Answer {
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
};

// Writes value as 4 little-endian bytes at the start of out and answers 4 bytes. With no out
// buffer, or one under 4 bytes, it answers ERROR_INSUFFICIENT_BUFFER and writes nothing. Several
// codes use it to answer 1 on success.
Answer putU32(void* out, DWORD outSize, ULONG value) {
    if (out == nullptr || outSize < 4) return {ERROR_INSUFFICIENT_BUFFER, 0};
    kro::storeLe32(static_cast<UCHAR*>(out), value);
    return {ERROR_SUCCESS, 4};
}

Answer bad() { return {ERROR_INVALID_PARAMETER, 0}; }

// Only INITIALIZE works without a driver session. Every other code copies the session pointer
// under driverLock and then runs without the lock. A concurrent FREE or close can then drop the
// file's reference while this call still holds its own.
Answer dispatch(const std::shared_ptr<DeviceFile>& filePtr, DWORD code, const UCHAR* in, DWORD inSize, UCHAR* out, DWORD outSize) {
    DeviceFile& file = *filePtr;
    if (code == KMDRV_IOCTL_INITIALIZE) {
        if (inSize != 0) return bad();
        std::lock_guard<std::mutex> guard(file.driverLock);
        // A second INITIALIZE keeps the existing session, with its pipe policies, and still
        // answers 1.
        if (!file.driverSession) {
            // Lives until the driver's free code or the file's close.
            file.driverSession = std::make_shared<PipeSession>(filePtr);
        }
        return putU32(out, outSize, 1);
    }
    std::shared_ptr<PipeSession> session;
    {
        std::lock_guard<std::mutex> guard(file.driverLock);
        session = file.driverSession;
    }
    // Before INITIALIZE, or after FREE or close, every other code answers ERROR_NOT_READY here,
    // unknown codes included.
    if (!session) return {ERROR_NOT_READY, 0};

    SimpleRecord s{};
    switch (code) {
        case KMDRV_IOCTL_FREE: {
            if (inSize != 0) return bad();
            {
                std::lock_guard<std::mutex> guard(file.driverLock);
                // The file's reference is dropped first, so new requests get ERROR_NOT_READY. The
                // session is then killed through this call's own copy.
                file.driverSession.reset();
            }
            session->kill();
            return putU32(out, outSize, 1);
        }
        case KMDRV_IOCTL_GET_DESCRIPTOR: {
            if (!readSimple(in, inSize, &s) || s.arg4 != 0) return bad();
            ULONG count = 0;
            // A null out buffer is passed with length 0 whatever outSize says. Bytes are reported
            // only on success.
            DWORD e = session->getDescriptor(s.arg1, s.arg2, s.arg3, out, out ? outSize : 0, &count);
            return {e, e == ERROR_SUCCESS ? count : 0};
        }
        case KMDRV_IOCTL_QUERY_PIPE: {
            if (!readSimple(in, inSize, &s) || s.arg3 != 0 || s.arg4 != 0) return bad();
            // The size check comes before the session is asked, so a short buffer fails without a
            // query.
            if (out == nullptr || outSize < sizeof(WINUSB_PIPE_INFORMATION)) return {ERROR_INSUFFICIENT_BUFFER, 0};
            WINUSB_PIPE_INFORMATION pipe{};
            DWORD e = session->queryPipe(s.arg1, s.arg2, &pipe);
            if (e != ERROR_SUCCESS) return {e, 0};
            std::memcpy(out, &pipe, sizeof pipe);
            return {ERROR_SUCCESS, sizeof pipe};
        }
        case KMDRV_IOCTL_SET_PIPE_POLICY: {
            if (in == nullptr) return bad();
            // [0..7] 0  [8] pipe id  [9..11] 0  [12..15] type  [16..19] length  value  3 zero bytes
            kro::ByteReader r(in, inSize);
            UCHAR pipeId = 0;
            ULONG type = 0;
            ULONG length = 0;
            const UCHAR* value = nullptr;
            // Example: a 4-byte value makes a record of 8+1+3+4+4+4+3 = 27 bytes. Any other size
            // fails take or atEnd.
            if (!(zeros(r, 8) && r.u8At(&pipeId) && zeros(r, 3) && r.le32(&type) && r.le32(&length) &&
                  r.take(length, &value) && zeros(r, 3) && r.atEnd()))
                return bad();
            DWORD e = session->setPolicy(pipeId, type, length, value);
            if (e != ERROR_SUCCESS) return {e, 0};
            return putU32(out, outSize, 1);
        }
        case KMDRV_IOCTL_GET_PIPE_POLICY: {
            if (!readSimple(in, inSize, &s) || s.arg2 != 0 || s.arg3 != 0) return bad();
            // The policy type comes from arg4. On entry, length holds the room in out (0 with no
            // buffer). On success, the length the session leaves there becomes the byte count.
            ULONG length = out ? outSize : 0;
            DWORD e = session->getPolicy(s.arg1, s.arg4, &length, out);
            return {e, e == ERROR_SUCCESS ? length : 0};
        }
        case KMDRV_IOCTL_READ_PIPE: {
            if (!readSimple(in, inSize, &s) || s.arg2 != 0 || s.arg3 != 0 || s.arg4 != 0) return bad();
            ULONG count = 0;
            DWORD e = session->readPipe(s.arg1, out, out ? outSize : 0, &count);
            return {e, e == ERROR_SUCCESS ? count : 0};
        }
        case KMDRV_IOCTL_WRITE_PIPE: {
            if (in == nullptr) return bad();
            // [0..7] 0  [8] pipe id  [9..11] 0  [12..15] length  data  7 zero bytes
            kro::ByteReader r(in, inSize);
            UCHAR pipeId = 0;
            ULONG length = 0;
            const UCHAR* data = nullptr;
            // Example: 10 data bytes make a record of 8+1+3+4+10+7 = 33 bytes.
            if (!(zeros(r, 8) && r.u8At(&pipeId) && zeros(r, 3) && r.le32(&length) && r.take(length, &data) &&
                  zeros(r, 7) && r.atEnd()))
                return bad();
            // The 4-byte count must fit in out before anything is written to the pipe.
            if (out == nullptr || outSize < 4) return {ERROR_INSUFFICIENT_BUFFER, 0};
            ULONG count = 0;
            DWORD e = session->writePipe(pipeId, data, length, &count);
            if (e != ERROR_SUCCESS) return {e, 0};
            return putU32(out, outSize, count);
        }
        case KMDRV_IOCTL_CONTROL_TRANSFER: {
            if (in == nullptr) return bad();
            // [0..7] 0  [8..11] length  [12..19] set-up  (OUT: data)  3 zero bytes
            kro::ByteReader r(in, inSize);
            ULONG length = 0;
            WINUSB_SETUP_PACKET setup{};
            // length is the count field before the set-up. For IN transfers it must be 8 and no
            // data follows. For OUT transfers it counts the data bytes and must equal
            // setup.Length.
            if (!(zeros(r, 8) && r.le32(&length) && readSetup(r, &setup))) return bad();
            if (setup.RequestType & 0x80) {
                // An IN record is exactly 8+4+8+3 = 23 bytes.
                if (!(zeros(r, 3) && r.atEnd()) || length != 8) return bad();
                if (out == nullptr || outSize < setup.Length) return {ERROR_INSUFFICIENT_BUFFER, 0};
                ULONG count = 0;
                DWORD e = session->controlTransfer(setup, out, outSize, &count);
                return {e, e == ERROR_SUCCESS ? count : 0};
            }
            const UCHAR* data = nullptr;
            if (!(r.take(length, &data) && zeros(r, 3) && r.atEnd()) || setup.Length != length) return bad();
            if (out == nullptr || outSize < 4) return {ERROR_INSUFFICIENT_BUFFER, 0};
            // The transfer gets its own writable copy of the data, and the caller's input is left
            // as it is.
            std::vector<UCHAR> copy(data, data + length);
            ULONG count = 0;
            DWORD e = session->controlTransfer(setup, copy.data(), length, &count);
            if (e != ERROR_SUCCESS) return {e, 0};
            return putU32(out, outSize, count);
        }
        case KMDRV_IOCTL_RESET_PIPE:
        case KMDRV_IOCTL_ABORT_PIPE: {
            if (!readSimple(in, inSize, &s) || s.arg2 != 0 || s.arg3 != 0 || s.arg4 != 0) return bad();
            // RESET and ABORT share one record shape, with only arg1 (the pipe id) in use, and
            // differ only in the session call.
            DWORD e = code == KMDRV_IOCTL_RESET_PIPE ? session->resetPipe(s.arg1) : session->abortPipe(s.arg1);
            if (e != ERROR_SUCCESS) return {e, 0};
            return putU32(out, outSize, 1);
        }
        case KMDRV_IOCTL_QUERY_INTERFACE_SETTINGS: {
            if (!readSimple(in, inSize, &s) || s.arg2 != 0 || s.arg3 != 0 || s.arg4 != 0) return bad();
            if (out == nullptr || outSize < sizeof(USB_INTERFACE_DESCRIPTOR)) return {ERROR_INSUFFICIENT_BUFFER, 0};
            USB_INTERFACE_DESCRIPTOR descriptor{};
            DWORD e = session->queryInterfaceSettings(s.arg1, &descriptor);
            if (e != ERROR_SUCCESS) return {e, 0};
            std::memcpy(out, &descriptor, sizeof descriptor);
            return {ERROR_SUCCESS, sizeof descriptor};
        }
        // Unknown codes reach here only when a session exists; without one they answered
        // ERROR_NOT_READY above.
        default:
            return {ERROR_INVALID_FUNCTION, 0};
    }
}

}  // namespace
}  // namespace winapi

// Every call finishes before it returns. The answer goes to bytesReturned and, when an OVERLAPPED
// is given, into that structure and its event, so the caller never sees a pending result.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    if (winapi::faultHit("DeviceIoControl")) return FALSE;
    // Only a handle whose object is a DeviceFile passes; any other live handle gets
    // ERROR_INVALID_HANDLE.
    auto file = winapi::handleLookupAs<winapi::DeviceFile>(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    winapi::Answer answer;
    DWORD state = file->state();
    // HID files accept no device codes. A closed file or a departed device answers with the error
    // from state, and the request is never decoded.
    if (file->hid)
        answer = {ERROR_INVALID_FUNCTION, 0};
    else if (state != ERROR_SUCCESS)
        answer = {state, 0};
    else
        answer = winapi::dispatch(file, ioControlCode, static_cast<const UCHAR*>(inBuffer), inBufferSize,
                                  static_cast<UCHAR*>(outBuffer), outBufferSize);
    // Written even on failure; every failing answer carries 0 bytes.
    if (bytesReturned != nullptr) *bytesReturned = answer.bytes;
    if (overlapped != nullptr) winapi::overlappedComplete(overlapped, answer.error, answer.bytes);
    // The overlapped status carries the error as well, and last-error is set only on failure.
    if (answer.error != ERROR_SUCCESS) {
        SetLastError(answer.error);
        return FALSE;
    }
    return TRUE;
}
