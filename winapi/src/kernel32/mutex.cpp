// Recursive mutexes with owner tracking and abandonment.
#include <algorithm>
#include <vector>

#include "core/internal.h"

namespace winapi {
namespace {

class Mutex : public NamedObject, public Waitable, public std::enable_shared_from_this<Mutex> {
public:
    bool trySatisfyWait(bool* abandonedOut) override;
    Waitable* asWaitable() override { return this; }
    void acquire();  // stateLock held

    // All guarded by stateLock.
    DWORD owner = 0;  // thread id, 0 when free
    unsigned recursion = 0;
    bool abandoned = false;  // the owner ended holding it; told to the next waiter
};

// The mutexes the calling thread owns, so that they can be abandoned when it ends.
// Only the thread itself reads or changes its list.
struct OwnedMutexes {
    std::vector<std::weak_ptr<Mutex>> list;
    ~OwnedMutexes() { threadAbandonMutexes(); }
};
thread_local OwnedMutexes t_owned;

void Mutex::acquire() {
    owner = currentThreadId();
    recursion = 1;
    t_owned.list.push_back(shared_from_this());
}

bool Mutex::trySatisfyWait(bool* abandonedOut) {
    if (owner == currentThreadId()) {
        ++recursion;
        return true;
    }
    if (owner != 0) return false;
    acquire();
    if (abandoned) {
        abandoned = false;
        if (abandonedOut != nullptr) *abandonedOut = true;
    }
    return true;
}


std::shared_ptr<NamedObject> makeMutex(void*) { return std::make_shared<Mutex>(); }

bool isMutex(const NamedObject& object) { return dynamic_cast<const Mutex*>(&object) != nullptr; }

}  // namespace

void threadAbandonMutexes() {
    DWORD me = currentThreadId();
    for (auto& weak : t_owned.list) {
        std::shared_ptr<Mutex> mutex = weak.lock();
        if (!mutex) continue;
        std::lock_guard<std::mutex> guard(mutex->stateLock);
        if (mutex->owner != me) continue;
        mutex->owner = 0;
        mutex->recursion = 0;
        mutex->abandoned = true;
        mutex->wakeWaiters();
    }
    t_owned.list.clear();
}

}  // namespace winapi

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    using namespace winapi;
    if (faultHit("CreateMutexA")) return nullptr;
    if (!securityAttributesValid(attributes)) return nullptr;
    bool opened = false;
    HANDLE handle = namedObjectCreate(name, makeMutex, nullptr, isMutex, &opened);
    if (handle == nullptr || !initialOwner) return handle;
    if (opened) return handle;  // initial ownership applies to a new mutex only
    std::shared_ptr<Mutex> mutex = handleLookupAs<Mutex>(handle);
    if (mutex) {
        std::lock_guard<std::mutex> guard(mutex->stateLock);
        mutex->acquire();
    }
    return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
    using namespace winapi;
    if (faultHit("ReleaseMutex")) return FALSE;
    std::shared_ptr<Mutex> mutex = handleLookupAs<Mutex>(handle);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(mutex->stateLock);
    DWORD me = currentThreadId();
    if (mutex->owner != me) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--mutex->recursion == 0) {
        mutex->owner = 0;
        // Drop this mutex from the thread's list, and any that are gone, comparing
        // owners without taking references.
        auto& list = t_owned.list;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<Mutex>& w) {
                                      return w.expired() || (!w.owner_before(mutex) && !mutex.owner_before(w));
                                  }),
                   list.end());
        mutex->wakeWaiters();
    }
    return TRUE;
}
