// Recursive mutexes with owner tracking and abandonment.
//
// The owner is an atomic word, so that taking a free mutex and giving back one that
// nobody waits for need neither the mutex's lock nor its condition: a compare-and-swap
// takes it, a store gives it back. Only a thread that has to block goes through
// stateLock and the condition (Waitable::waitSatisfied): it announces itself before
// its last try, and whoever gives the mutex back clears the owner first and then, when
// somebody is announced, wakes the waiters under stateLock. Abandonment (the owner's
// thread ends holding it) happens under stateLock and marks the mutex before clearing
// the owner, so the next owner, however it took the mutex, is told once.
//
// A thread also remembers the last few mutexes it took, by handle, with a reference
// of its own: taking and giving back such a mutex again checks with one read that the
// handle is still open and needs no lock of the handle table either. So the usual
// case, one thread taking and giving back a free mutex, costs about what a plain
// mutex costs.
#include <algorithm>
#include <typeinfo>
#include <vector>

#include "core/internal.h"

namespace winapi {
namespace {

class Mutex : public NamedObject, public Waitable, public std::enable_shared_from_this<Mutex> {
public:
    // Needs no lock: called with stateLock held by a waiter, or in place by the first
    // try of a wait.
    bool trySatisfyWait(bool* abandonedOut) override;
    bool tryWaitInPlace(bool* abandonedOut) override { return trySatisfyWait(abandonedOut); }
    Waitable* asWaitable() override { return this; }
    void acquired();  // by the thread that has just become the owner

    std::atomic<DWORD> owner{0};  // thread id, 0 when free
    unsigned recursion = 0;       // the owner's alone
    // The owner ended holding it; told to the next owner. Set before the owner is
    // cleared, read and reset by the next owner only.
    std::atomic<bool> abandoned{false};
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

void Mutex::acquired() {
    recursion = 1;
    auto& list = t_owned.list;
    for (const OwnedEntry& entry : list)
        if (entry.raw == this && !entry.weak.expired()) return;
    list.erase(std::remove_if(list.begin(), list.end(), [](const OwnedEntry& e) { return e.weak.expired(); }),
               list.end());
    list.push_back(OwnedEntry{this, shared_from_this()});
}

bool Mutex::trySatisfyWait(bool* abandonedOut) {
    const DWORD me = currentThreadId();
    DWORD current = owner.load();
    if (current == me) {
        ++recursion;
        return true;
    }
    if (current != 0 || !owner.compare_exchange_strong(current, me)) return false;
    acquired();
    if (abandoned.load(std::memory_order_relaxed)) {
        abandoned.store(false, std::memory_order_relaxed);
        if (abandonedOut != nullptr) *abandonedOut = true;
    }
    return true;
}

// Give up one level of the calling thread's ownership: 0, or ERROR_NOT_OWNER.
DWORD releaseOwned(Mutex& mutex) {
    if (mutex.owner.load(std::memory_order_relaxed) != currentThreadId()) return ERROR_NOT_OWNER;
    if (--mutex.recursion != 0) return 0;
    // The mutex stays listed for its next acquire; a long list drops it, and any that
    // are gone, comparing pointers without taking references.
    auto& list = t_owned.list;
    if (list.size() > kOwnedKeep) {
        const Mutex* released = &mutex;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const OwnedEntry& e) { return e.weak.expired() || e.raw == released; }),
                   list.end());
    }
    mutex.owner.store(0);
    if (mutex.hasWaiters()) {
        std::lock_guard<std::mutex> guard(mutex.stateLock);
        mutex.wakeWaiters();
    }
    return 0;
}

// The mutexes the calling thread last took, by handle, each held by a reference of
// the thread's own. Plain storage without a destructor (usable at any point of the
// thread's life, its end included); KnownMutexesRelease drops the references when the
// thread ends, and from then on the thread goes through the handle table.
constexpr unsigned kKnown = 4;
struct KnownMutex {
    HANDLE handle;
    Mutex* mutex;                    // the keeper's
    std::shared_ptr<Mutex>* keeper;  // the thread's reference
};
struct KnownMutexes {
    KnownMutex entries[kKnown];
    unsigned next;  // the entry replaced next
    unsigned last;  // the entry found last, looked at first
    bool ended;
};
thread_local KnownMutexes t_known;

void forget(KnownMutex& entry) {
    delete entry.keeper;
    entry = KnownMutex{};
}

struct KnownMutexesRelease {
    ~KnownMutexesRelease() {
        KnownMutexes& known = t_known;
        known.ended = true;
        for (KnownMutex& entry : known.entries) forget(entry);
    }
};
thread_local KnownMutexesRelease t_knownRelease;

// The mutex behind an open handle the thread remembers, else null (a remembered
// handle found closed is forgotten).
Mutex* knownMutex(HANDLE handle) {
    if (handle == nullptr) return nullptr;
    KnownMutexes& known = t_known;
    for (unsigned i = 0; i < kKnown; ++i) {
        const unsigned at = (known.last + i) % kKnown;
        KnownMutex& entry = known.entries[at];
        if (entry.handle != handle) continue;
        if (!handleIsOpen(handle)) {
            forget(entry);
            return nullptr;
        }
        known.last = at;
        return entry.mutex;
    }
    return nullptr;
}

std::shared_ptr<NamedObject> makeMutex(void*) { return std::make_shared<Mutex>(); }

bool isMutex(const NamedObject& object) { return dynamic_cast<const Mutex*>(&object) != nullptr; }

}  // namespace

bool mutexIs(const Object& object) { return typeid(object) == typeid(Mutex); }

void mutexRemember(HANDLE handle, std::shared_ptr<Object> object) {
    KnownMutexes& known = t_known;
    if (known.ended || !object || !mutexIs(*object) || knownMutex(handle) != nullptr) return;
    static_cast<void>(&t_knownRelease);  // the references go when the thread ends
    auto* mutex = static_cast<Mutex*>(object.get());
    KnownMutex& entry = known.entries[known.next];
    known.next = (known.next + 1) % kKnown;
    forget(entry);
    entry = KnownMutex{handle, mutex, new std::shared_ptr<Mutex>(std::move(object), mutex)};
}

bool mutexWaitKnown(HANDLE handle, DWORD* result) {
    Mutex* mutex = knownMutex(handle);
    bool abandoned = false;
    if (mutex == nullptr || !mutex->trySatisfyWait(&abandoned)) return false;
    *result = abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    return true;
}

void threadAbandonMutexes() {
    DWORD me = currentThreadId();
    for (auto& entry : t_owned.list) {
        std::shared_ptr<Mutex> mutex = entry.weak.lock();
        if (!mutex) continue;
        std::lock_guard<std::mutex> guard(mutex->stateLock);
        if (mutex->owner.load(std::memory_order_relaxed) != me) continue;
        mutex->recursion = 0;
        mutex->abandoned.store(true, std::memory_order_relaxed);
        mutex->owner.store(0);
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
        // A new mutex, unknown to other threads until its handle is handed out; taken as
        // a waiter would take it.
        bool abandoned = false;
        mutex->trySatisfyWait(&abandoned);
    }
    return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
    using namespace winapi;
    if (faultHit("ReleaseMutex")) return FALSE;
    // A mutex this thread remembers needs no lock of the table. Any other: short work
    // on the object in place, under the table's lock on the handle, with no reference
    // taken. The mutex's own lock, when waiters make it needed, is taken inside it,
    // never the other way.
    struct Call {
        DWORD error = ERROR_INVALID_HANDLE;
    } call;
    if (Mutex* mutex = knownMutex(handle)) {
        call.error = releaseOwned(*mutex);
    } else {
        handleVisit(
            handle,
            [](Object& object, void* context) {
                if (!mutexIs(object)) return;
                static_cast<Call*>(context)->error = releaseOwned(static_cast<Mutex&>(object));
            },
            &call);
    }
    if (call.error != 0) {
        SetLastError(call.error);
        return FALSE;
    }
    return TRUE;
}
