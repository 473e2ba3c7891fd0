// Recursive mutexes with owner tracking and abandonment.
#include <algorithm>
#include <typeinfo>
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

// The mutexes the calling thread has owned, so that those it still owns can be
// abandoned when it ends. A mutex stays listed after its release (the next acquire
// then finds it and changes no reference count); the list is pruned when it grows.
// Only the thread itself reads or changes its list.
struct OwnedEntry {
    const Mutex* raw;  // compared only while `weak` has not expired (the object then lives there)
    std::weak_ptr<Mutex> weak;
};
constexpr size_t kOwnedKeep = 16;  // listed mutexes kept after their release
struct OwnedMutexes {
    std::vector<OwnedEntry> list;
    ~OwnedMutexes() { threadAbandonMutexes(); }
};
thread_local OwnedMutexes t_owned;

void Mutex::acquire() {
    owner = currentThreadId();
    recursion = 1;
    auto& list = t_owned.list;
    for (const OwnedEntry& entry : list)
        if (entry.raw == this && !entry.weak.expired()) return;
    list.erase(std::remove_if(list.begin(), list.end(), [](const OwnedEntry& e) { return e.weak.expired(); }),
               list.end());
    list.push_back(OwnedEntry{this, shared_from_this()});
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


// Give up one level of the calling thread's ownership: 0, or ERROR_NOT_OWNER.
DWORD releaseOwned(Mutex& mutex) {
    std::lock_guard<std::mutex> guard(mutex.stateLock);
    if (mutex.owner != currentThreadId()) return ERROR_NOT_OWNER;
    if (--mutex.recursion == 0) {
        mutex.owner = 0;
        // The mutex stays listed for its next acquire; a long list drops it, and any
        // that are gone, comparing pointers without taking references.
        auto& list = t_owned.list;
        if (list.size() > kOwnedKeep) {
            const Mutex* released = &mutex;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const OwnedEntry& e) { return e.weak.expired() || e.raw == released; }),
                       list.end());
        }
        mutex.wakeWaiters();
    }
    return 0;
}

std::shared_ptr<NamedObject> makeMutex(void*) { return std::make_shared<Mutex>(); }

bool isMutex(const NamedObject& object) { return dynamic_cast<const Mutex*>(&object) != nullptr; }

}  // namespace

void threadAbandonMutexes() {
    DWORD me = currentThreadId();
    for (auto& entry : t_owned.list) {
        std::shared_ptr<Mutex> mutex = entry.weak.lock();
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
    // Short work on the object in place, under the table's lock on the handle: no
    // reference is taken. The mutex's own lock is taken inside it, never the other way.
    struct Call {
        DWORD error = ERROR_INVALID_HANDLE;
    } call;
    handleVisit(
        handle,
        [](Object& object, void* context) {
            const Object& dynamic = object;
            if (typeid(dynamic) != typeid(Mutex)) return;
            static_cast<Call*>(context)->error = releaseOwned(static_cast<Mutex&>(object));
        },
        &call);
    if (call.error != 0) {
        SetLastError(call.error);
        return FALSE;
    }
    return TRUE;
}
