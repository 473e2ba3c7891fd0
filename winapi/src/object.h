// Kernel objects behind HANDLE values, shared by every part of the layer.
//
// Every handle the layer hands out (events, mutexes, threads, find handles, device
// files, registry keys, crypto providers and keys, ...) is an entry of one live-handle
// table. Handle values are never reused, so a stale or forged handle is simply not
// found and the call fails with ERROR_INVALID_HANDLE.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>

#include "winapi/wintypes.h"

namespace winapi {

class Waitable;

class Object {
public:
    virtual ~Object() = default;
    // Called once when the handle is closed, before the table drops its reference.
    virtual void onHandleClosed() {}
    // The object as a Waitable, or null (a virtual call instead of a cross-cast on
    // every wait).
    virtual Waitable* asWaitable() { return nullptr; }
};

// A kernel object that threads can wait on (events, mutexes, threads). Each one has its
// own lock, which guards its signalled state, and its own condition, so that a change
// to one object wakes only the threads that wait on that object. Objects that are not
// Waitable make a wait fail with ERROR_INVALID_HANDLE.
class Waitable {
public:
    virtual ~Waitable() = default;
    // Called with stateLock held by a thread waiting on the object. Answer true when
    // the wait is satisfied now, consuming the signal where the object's kind says so
    // (auto-reset event, mutex acquisition); set *abandoned for an abandoned mutex.
    virtual bool trySatisfyWait(bool* abandoned) = 0;
    // The first try of a wait, made in place under the table's lock on the handle
    // (so it must not block): by default trySatisfyWait when stateLock is free at
    // once, else false. An object whose state needs no lock to change overrides it.
    virtual bool tryWaitInPlace(bool* abandoned) {
        std::unique_lock<std::mutex> lock(stateLock, std::try_to_lock);
        return lock.owns_lock() && trySatisfyWait(abandoned);
    }
    // Wait (stateLock held through `lock`) until trySatisfyWait answers true or the
    // time-out (already scaled to real milliseconds; INFINITE: no limit) passes.
    // Answers whether the wait was satisfied. A thread that has to wait announces
    // itself (hasWaiters) before its last try, so whoever changes the state without
    // stateLock and then sees no waiter knows that try sees the change.
    bool waitSatisfied(std::unique_lock<std::mutex>& lock, DWORD realMilliseconds, bool* abandoned);
    // Whoever changes the signalled state does so with stateLock held and then calls
    // wakeWaiters (still holding it); or, for a state changed without stateLock, asks
    // hasWaiters after the change and, only when it answers true, takes stateLock to
    // call wakeWaiters. With nobody blocked on the object (the usual case of a mutex
    // taken and given back by one thread) there is nobody to wake.
    bool hasWaiters() const { return waiting_.load() != 0; }
    void wakeWaiters() {
        if (hasWaiters()) condition_.notify_all();
    }

    std::mutex stateLock;

private:
    std::condition_variable condition_;
    std::atomic<unsigned> waiting_{0};  // threads in waitSatisfied past their first try
};

// Insert an object and return its new handle value (never null, never
// INVALID_HANDLE_VALUE, never reused).
HANDLE handleInsert(std::shared_ptr<Object> object);
// The same with a tag: a word of state the code that owns a kind of handle keeps
// beside the object (0 for handles inserted without one). Reading it takes no lock
// and no reference, for the quick calls that need to know no more of a handle than
// its kind and a few flags; the owner gives its tags values that no other kind uses.
HANDLE handleInsertTagged(std::shared_ptr<Object> object, uint32_t tag);
// The tag of a live handle and true; false when the handle is not live.
bool handleReadTag(HANDLE handle, uint32_t* tag);
// Replace the tag of a live handle; false when it is not live.
bool handleWriteTag(HANDLE handle, uint32_t tag);
// The live object behind a handle, or null.
std::shared_ptr<Object> handleLookup(HANDLE handle);
// The live object behind a handle when it is a T, or null. An object of exactly the
// class T (the usual case) is recognised by its type alone; anything else goes through
// dynamic_cast.
template <class T>
std::shared_ptr<T> handleLookupAs(HANDLE handle) {
    std::shared_ptr<Object> object = handleLookup(handle);
    if (!object) return nullptr;
    if constexpr (std::is_base_of<Object, T>::value) {
        const Object& dynamic = *object;
        if (typeid(dynamic) == typeid(T)) {
            T* typed = static_cast<T*>(object.get());
            return std::shared_ptr<T>(std::move(object), typed);
        }
    }
    return std::dynamic_pointer_cast<T>(object);
}
// Call visit(object, context) with the live object behind a handle and answer true;
// false when the handle is not live. The object cannot go away during the call, which
// runs with the table's lock on that handle held: it must be short and take no other
// lock of the table (no lookup, insert or removal), and other calls on the same
// handle wait for it. It spares the reference count changes of handleLookup.
bool handleVisit(HANDLE handle, void (*visit)(Object& object, void* context), void* context);
// True when the handle is open now: one read of its slot, no lock. Handle values are
// never reused, so a caller holding its own reference to the object it found behind
// this handle before knows it is still the handle's object (which a close may take
// away the moment after, as it may after any lookup).
bool handleIsOpen(HANDLE handle);
// Remove the handle from the table (calls onHandleClosed); null when not live.
std::shared_ptr<Object> handleRemove(HANDLE handle);
// The same, only when accept (called with the table's lock on the handle held, so it
// must take no lock itself) answers true for the object; null otherwise, and the
// handle stays open. One step, so no other thread can close the handle between the
// check and the removal.
std::shared_ptr<Object> handleRemoveIf(HANDLE handle, bool (*accept)(const Object&));
// Number of live handles (tests check that nothing leaks).
size_t handleLiveCount();

// A lock and condition shared by waits on conditions that are no kernel object (the
// USB layer's device epoch). Whoever changes such a condition does so with waitLock()
// held and then calls waitNotifyAll(). Kernel objects never use these: see Waitable.
std::mutex& waitLock();
void waitNotifyAll();
// Wait with waitLock() held (passed in as lock) until pred() or until the time-out
// (already scaled to real milliseconds; INFINITE: no limit) passes. Returns pred().
template <class Pred>
bool waitUntil(std::unique_lock<std::mutex>& lock, DWORD realMilliseconds, Pred pred);

// Thread identity: the small number GetCurrentThreadId returns.
DWORD currentThreadId();

}  // namespace winapi

#include "object_wait.inl"
