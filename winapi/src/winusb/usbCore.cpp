// The device list, the wake-up counter behind every device wait, device files and
// the sharing table.
#include <algorithm>

#include "usbInternal.h"

namespace winapi {
namespace {

// Devices in insertion order. usbDeviceAdd's duplicate check keeps each device listed at most
// once.
struct DeviceList {
    std::mutex lock;
    std::vector<std::shared_ptr<UsbDeviceBackend>> devices;
};

DeviceList& deviceList() {
    static DeviceList* list = new DeviceList;  // never destroyed: threads may outlive main
    return *list;
}

// Raised by each usbWakeAll under waitLock(), so a waiter that read one value under that lock can
// tell when something has changed since.
uint64_t g_epoch = 0;  // guarded by waitLock()

// Arrivals (guarded by waitLock()): the running count and, per interface path (in
// lower case), the count of the last arrival announced there.
uint64_t g_arrivals = 0;
// Per path, the g_arrivals value of that path's latest arrival; an absent path reads as 0.
// Example: arrivals on A, then B, then A leave A at 3 and B at 2.
std::map<std::string, uint64_t>& lastArrivals() {
    static auto* table = new std::map<std::string, uint64_t>;
    return *table;
}
// Makes usbInstall run once, when the first device is added.
std::once_flag g_installOnce;

// Interface files opened per device, for the share-mode check (guarded by usbLock()).
std::map<const UsbDeviceBackend*, std::vector<std::weak_ptr<DeviceFile>>>& sharingTable() {
    // Weak pointers, so the table never keeps a file alive. Expired, closed and old-generation
    // entries are pruned on open and close.
    static auto* table = new std::map<const UsbDeviceBackend*, std::vector<std::weak_ptr<DeviceFile>>>;
    return *table;
}

// Lowers ASCII letters only; every other byte, non-ASCII included, compares as it is.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::mutex& usbLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

uint64_t usbEpochLocked() { return g_epoch; }

// The epoch changes under waitLock(), and the notify comes after the lock is released. A waiter
// that checks under waitLock() either sees the new epoch or is already waiting when notified.
void usbWakeAll() {
    {
        std::lock_guard<std::mutex> guard(waitLock());
        ++g_epoch;
    }
    waitNotifyAll();
}

// Lengths must match, then each byte is compared with ASCII letters folded to lower case.
bool usbPathEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Works on a snapshot of the list, so no list lock is held while backends report their paths. The
// first match in insertion order wins.
std::shared_ptr<UsbDeviceBackend> usbFindByInterfacePath(const std::string& path) {
    for (const auto& device : usbDeviceList())
        if (usbPathEqual(device->interfacePath(), path)) return device;
    return nullptr;
}

// *collection gets the index of the matching path among the device's HID paths, and is written
// only on a match.
std::shared_ptr<UsbDeviceBackend> usbFindByHidPath(const std::string& path, size_t* collection) {
    for (const auto& device : usbDeviceList()) {
        std::vector<std::string> paths = device->hidPaths();
        for (size_t i = 0; i < paths.size(); ++i) {
            if (usbPathEqual(paths[i], path)) {
                *collection = i;
                return device;
            }
        }
    }
    return nullptr;
}

// Internal holds 0 on success, otherwise kOverlappedFailure combined with the error. The event,
// when there is one, is set after both fields are written.
void overlappedComplete(LPOVERLAPPED overlapped, DWORD error, DWORD bytes) {
    overlapped->InternalHigh = bytes;
    overlapped->Internal = error == ERROR_SUCCESS ? 0 : (kOverlappedFailure | error);
    if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
}

// ---- Device list ----------------------------------------------------------------

void usbDeviceAdd(std::shared_ptr<UsbDeviceBackend> device) {
    if (!device) return;
    // usbInstall runs before the first device enters the list, even if that device proves to be a
    // duplicate.
    std::call_once(g_installOnce, usbInstall);
    {
        DeviceList& list = deviceList();
        std::lock_guard<std::mutex> guard(list.lock);
        // A device that is already listed is ignored, with no notification.
        if (std::find(list.devices.begin(), list.devices.end(), device) != list.devices.end()) return;
        list.devices.push_back(std::move(device));
    }
    usbDeviceNotify();
}

// Also drops the device's sharing entries, so files of an earlier presence cannot block later
// opens. removed keeps the backend alive until both locks are released.
bool usbDeviceRemove(const UsbDeviceBackend* device) {
    std::shared_ptr<UsbDeviceBackend> removed;
    {
        DeviceList& list = deviceList();
        std::lock_guard<std::mutex> guard(list.lock);
        auto it = std::find_if(list.devices.begin(), list.devices.end(),
                               [&](const std::shared_ptr<UsbDeviceBackend>& d) { return d.get() == device; });
        if (it == list.devices.end()) return false;
        removed = std::move(*it);
        list.devices.erase(it);
    }
    {
        std::lock_guard<std::mutex> guard(usbLock());
        sharingTable().erase(device);
    }
    usbDeviceNotify();
    return true;
}

// Returns a copy, so callers iterate without the list lock.
std::vector<std::shared_ptr<UsbDeviceBackend>> usbDeviceList() {
    DeviceList& list = deviceList();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.devices;
}

static bool inList(const UsbDeviceBackend* device) {
    DeviceList& list = deviceList();
    std::lock_guard<std::mutex> guard(list.lock);
    for (const auto& d : list.devices)
        if (d.get() == device) return true;
    return false;
}

void usbDeviceNotify() {
    hidPumpPending();
    usbWakeAll();
}

// ---- Arrivals ---------------------------------------------------------------------

namespace {
std::string lowerPath(const std::string& path) {
    std::string lower = path;
    for (char& c : lower) c = lowerAscii(c);
    return lower;
}
}  // namespace

void usbDeviceArrived(const UsbDeviceBackend* device) {
    if (device == nullptr) return;
    const std::string path = lowerPath(device->interfacePath());
    {
        std::lock_guard<std::mutex> guard(waitLock());
        // Pre-increment: the first arrival records 1, which leaves 0 to mean none.
        lastArrivals()[path] = ++g_arrivals;
    }
    usbDeviceNotify();
}

uint64_t usbArrivalCount() {
    std::lock_guard<std::mutex> guard(waitLock());
    return g_arrivals;
}

// Succeeds once the path's device is listed and present and has an arrival counted after since.
// Example: with since = 5, a last arrival of 5 keeps waiting, while 6 goes on to the present
// check.
DWORD usbWaitArrival(const char* interfacePath, uint64_t since, DWORD timeoutMs) {
    if (interfacePath == nullptr) return ERROR_INVALID_PARAMETER;
    const std::string path = interfacePath;
    const std::string key = lowerPath(path);
    auto lastArrival = [&] {
        std::lock_guard<std::mutex> guard(waitLock());
        auto it = lastArrivals().find(key);
        return it != lastArrivals().end() ? it->second : uint64_t{0};
    };
    auto arrived = [&](DWORD* retryAfterMs) -> DWORD {
        // Backends are asked without the wait lock held: they take their own locks.
        std::shared_ptr<UsbDeviceBackend> device = usbFindByInterfacePath(path);
        if (!device) return ERROR_IO_PENDING;
        // No arrival after since yet. The backend is asked about a due arrival, and if it reports
        // none, the count is read a second time.
        if (lastArrival() <= since) {
            // A return that is due is seen now, not when the thread that announces it
            // gets to run; one still to come says when to look again.
            const DWORD due = device->announceDueArrival();
            if (due != 0) {
                *retryAfterMs = std::min(*retryAfterMs, due);
                return ERROR_IO_PENDING;
            }
            if (lastArrival() <= since) return ERROR_IO_PENDING;
        }
        return device->present() ? ERROR_SUCCESS : ERROR_IO_PENDING;
    };
    // A zero time-out is a single poll, and any pending answer becomes ERROR_SEM_TIMEOUT.
    if (timeoutMs == 0) {
        DWORD ignored = INFINITE;
        DWORD result = arrived(&ignored);
        return result == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_SEM_TIMEOUT;
    }
    // usbWait treats 0 as "no limit"; INFINITE means the same here.
    return usbWait(timeoutMs == INFINITE ? 0 : timeoutMs, arrived, [] { return static_cast<DWORD>(ERROR_SUCCESS); });
}

// ---- Device files -----------------------------------------------------------------

DWORD DeviceFile::state() const {
    // A closed file is checked first. Otherwise the file stays valid only while its backend is
    // listed and still on the generation seen at open. A device that left and came back thus
    // invalidates files opened before.
    if (closed.load()) return ERROR_OPERATION_ABORTED;
    if (!inList(backend.get()) || backend->generation() != generation) return ERROR_DEVICE_NOT_CONNECTED;
    return ERROR_SUCCESS;
}

void DeviceFile::close() {
    // exchange makes the close run once; later calls return at once.
    if (closed.exchange(true)) return;
    hidCancelPending(this, ERROR_OPERATION_ABORTED);
    {
        std::lock_guard<std::mutex> guard(usbLock());
        auto it = sharingTable().find(backend.get());
        if (it != sharingTable().end()) {
            auto& files = it->second;
            // Removes this file and any expired entries in one pass.
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [&](const std::weak_ptr<DeviceFile>& f) {
                                           auto live = f.lock();
                                           return !live || live.get() == this;
                                       }),
                        files.end());
        }
    }
    std::shared_ptr<PipeSession> session;
    {
        std::lock_guard<std::mutex> guard(driverLock);
        // Taken out under driverLock and killed outside it, the same order as the driver's free
        // code.
        session = std::move(driverSession);
    }
    if (session) session->kill();
    // Wakes every device wait, so waiters re-check their conditions.
    usbWakeAll();
}

std::shared_ptr<DeviceFile> deviceFileOpen(const char* path, DWORD access, DWORD shareMode, DWORD disposition,
                                           DWORD flags, DWORD* error) {
    if (path == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    size_t collection = 0;
    bool hid = false;
    // Interface paths take precedence; the path is tried as a HID path only when no interface path
    // matches.
    std::shared_ptr<UsbDeviceBackend> backend = usbFindByInterfacePath(path);
    if (!backend) {
        backend = usbFindByHidPath(path, &collection);
        hid = backend != nullptr;
    }
    if (!backend || !backend->present()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // Only OPEN_EXISTING is allowed; any other disposition gets ERROR_ACCESS_DENIED.
    if (disposition != OPEN_EXISTING) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (!hid) {
        // HID files skip openInterface and the sharing check.
        DWORD refused = backend->openInterface();
        if (refused != ERROR_SUCCESS) {
            *error = refused;
            return nullptr;
        }
    }
    auto file = std::make_shared<DeviceFile>();
    file->backend = backend;
    file->generation = backend->generation();
    file->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    file->hid = hid;
    file->collection = collection;
    file->shareMode = shareMode;
    if (!hid) {
        const uint32_t current = file->generation;
        std::lock_guard<std::mutex> guard(usbLock());
        auto& files = sharingTable()[backend.get()];
        bool conflict = false;
        for (auto it = files.begin(); it != files.end();) {
            auto live = it->lock();
            // Entries of closed files, or of another generation, are dropped rather than counted.
            if (!live || live->closed.load() || live->generation != current) {
                it = files.erase(it);  // closed, or of a device generation that has left
                continue;
            }
            // A share mode of 0 on either side conflicts. Example: an existing file with share 3
            // and a new one asking for 0 gives ERROR_SHARING_VIOLATION, while two non-zero modes
            // always coexist.
            if (shareMode == 0 || live->shareMode == 0) conflict = true;
            ++it;
        }
        if (conflict) {
            *error = ERROR_SHARING_VIOLATION;
            return nullptr;
        }
        // Registered, as a weak pointer, only after the whole check has passed.
        files.push_back(file);
    }
    (void)access;
    return file;
}

}  // namespace winapi
