// Kernel objects behind HANDLE values, shared by every part of the layer.
//
// Every handle the layer hands out (events, mutexes, threads, find handles, device
// files, registry keys, crypto providers and keys, ...) is an entry of one live-handle
// table. Handle values are never reused, so a stale or forged handle is simply not
// found and the call fails with ERROR_INVALID_HANDLE.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "winapi/wintypes.h"

namespace winapi {

class Object {
public:
    virtual ~Object() = default;
    // Waitable objects answer true. Default: not waitable (a wait fails with
    // ERROR_INVALID_HANDLE).
    virtual bool isWaitable() const { return false; }
    // Called with waitLock() held by a thread waiting on the object. Answer true when
    // the wait is satisfied now, consuming the signal where the object's kind says so
    // (auto-reset event, mutex acquisition); set *abandoned for an abandoned mutex.
    virtual bool trySatisfyWait(bool* abandoned) { return false; }
    // Called once when the handle is closed, before the table drops its reference.
    virtual void onHandleClosed() {}
};

// Insert an object and return its new handle value (never null, never
// INVALID_HANDLE_VALUE, never reused).
HANDLE handleInsert(std::shared_ptr<Object> object);
// The live object behind a handle, or null.
std::shared_ptr<Object> handleLookup(HANDLE handle);
template <class T>
std::shared_ptr<T> handleLookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(handleLookup(handle));
}
// Remove the handle from the table (calls onHandleClosed); null when not live.
std::shared_ptr<Object> handleRemove(HANDLE handle);
// Number of live handles (tests check that nothing leaks).
size_t handleLiveCount();

// The one lock and condition behind every wait. Whoever changes the signalled state
// of a waitable object does so with waitLock() held and then calls waitNotifyAll().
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
