// Reads of HID collection files: blocking, or overlapped with completion when the
// device notifies that a report came.
#include <cstring>
#include <list>
#include <mutex>

#include "winapi/hid.h"
#include "winusb/usbInternal.h"

const GUID GUID_DEVINTERFACE_HID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

namespace winapi {
namespace {

struct PendingRead {
    std::shared_ptr<DeviceFile> file;
    LPOVERLAPPED overlapped;
    UCHAR* buffer;
    DWORD length;
};

// Guarded by usbLock(), like the pump flags below.
std::list<std::shared_ptr<PendingRead>>& pendingReads() {
    static auto* list = new std::list<std::shared_ptr<PendingRead>>;
    return *list;
}
bool g_pumping = false;     // one pump runs at a time
bool g_pumpAgain = false;   // a notify came while it ran

DWORD readError(DWORD result) {
    return result == ERROR_INSUFFICIENT_BUFFER ? static_cast<DWORD>(ERROR_INVALID_USER_BUFFER) : result;
}

// Taking a report and completing the read that gets it happen under this lock, and a
// cancel takes it too: a report is only taken for a read that is still pending, so a
// cancelled read never consumes one (it stays queued for the next read). Recursive,
// because a backend may notify (and so pump) from inside a take.
std::recursive_mutex& takeLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

bool stillPending(const std::shared_ptr<PendingRead>& read) {
    std::lock_guard<std::mutex> guard(usbLock());
    for (const auto& pending : pendingReads())
        if (pending == read) return true;
    return false;
}

// One attempt for a pending read, with no lock of the layer but the take lock held.
void attempt(const std::shared_ptr<PendingRead>& read) {
    std::lock_guard<std::recursive_mutex> take(takeLock());
    if (!stillPending(read)) return;
    DWORD result = read->file->state();
    ULONG count = 0;
    std::vector<UCHAR> report(read->length);
    if (result == ERROR_SUCCESS)
        result = read->file->backend->readHidReport(read->file->collection, report.data(), read->length, &count);
    if (result == ERROR_IO_PENDING) return;
    std::lock_guard<std::mutex> guard(usbLock());
    auto& list = pendingReads();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it != read) continue;
        if (result == ERROR_SUCCESS && count > 0) std::memcpy(read->buffer, report.data(), count);
        overlappedComplete(read->overlapped, readError(result), result == ERROR_SUCCESS ? count : 0);
        list.erase(it);
        return;
    }
}

}  // namespace

BOOL hidRead(const std::shared_ptr<DeviceFile>& file, UCHAR* buffer, DWORD length, LPDWORD bytesRead,
             LPOVERLAPPED overlapped) {
    DWORD state = file->state();
    if (state != ERROR_SUCCESS) return fail(state);
    const std::shared_ptr<UsbDeviceBackend> backend = file->backend;

    if (overlapped == nullptr) {
        const uint64_t cancels = file->cancelCount.load();
        ULONG count = 0;
        DWORD result = usbWait(
            0, [&](DWORD*) { return backend->readHidReport(file->collection, buffer, length, &count); },
            [&] {
                DWORD s = file->state();
                if (s != ERROR_SUCCESS) return s;
                return file->cancelCount.load() != cancels ? static_cast<DWORD>(ERROR_OPERATION_ABORTED)
                                                           : static_cast<DWORD>(ERROR_SUCCESS);
            });
        if (result != ERROR_SUCCESS) return fail(readError(result));
        if (bytesRead != nullptr) *bytesRead = count;
        return TRUE;
    }

    if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
    ULONG count = 0;
    DWORD result = backend->readHidReport(file->collection, buffer, length, &count);
    if (result == ERROR_SUCCESS) {
        overlappedComplete(overlapped, ERROR_SUCCESS, count);
        if (bytesRead != nullptr) *bytesRead = count;
        return TRUE;
    }
    if (result != ERROR_IO_PENDING) return fail(readError(result));
    {
        std::lock_guard<std::mutex> guard(usbLock());
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        pendingReads().push_back(std::make_shared<PendingRead>(PendingRead{file, overlapped, buffer, length}));
    }
    hidPumpPending();  // a report that came since the attempt above
    return fail(ERROR_IO_PENDING);
}

void hidPumpPending() {
    std::vector<std::shared_ptr<PendingRead>> reads;
    {
        std::lock_guard<std::mutex> guard(usbLock());
        if (g_pumping) {
            g_pumpAgain = true;  // the running pump goes round once more
            return;
        }
        g_pumping = true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(usbLock());
            g_pumpAgain = false;
            reads.assign(pendingReads().begin(), pendingReads().end());
        }
        for (const auto& read : reads) attempt(read);
        reads.clear();
        std::lock_guard<std::mutex> guard(usbLock());
        if (!g_pumpAgain) {
            g_pumping = false;
            return;
        }
    }
}

void hidCancelPending(const DeviceFile* file, DWORD error) {
    std::lock_guard<std::recursive_mutex> take(takeLock());
    std::lock_guard<std::mutex> guard(usbLock());
    auto& list = pendingReads();
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->file.get() != file) {
            ++it;
            continue;
        }
        overlappedComplete((*it)->overlapped, error, 0);
        it = list.erase(it);
    }
}

BOOL hidOverlappedResult(const DeviceFile* file, LPOVERLAPPED overlapped, LPDWORD bytes, bool wait) {
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(waitLock());
            seen = usbEpochLocked();
        }
        {
            std::lock_guard<std::mutex> guard(usbLock());
            bool running = false;
            for (const auto& read : pendingReads())
                if (read->overlapped == overlapped && read->file.get() == file) running = true;
            if (!running) {
                if (overlapped->Internal == STATUS_PENDING) return fail(ERROR_INVALID_PARAMETER);
                *bytes = static_cast<DWORD>(overlapped->InternalHigh);
                if (overlapped->Internal == 0) return TRUE;
                return fail(static_cast<DWORD>(overlapped->Internal & ~kOverlappedFailure));
            }
            if (!wait) return fail(ERROR_IO_INCOMPLETE);
        }
        std::unique_lock<std::mutex> lock(waitLock());
        waitUntil(lock, INFINITE, [&] { return usbEpochLocked() != seen; });
    }
}

}  // namespace winapi
