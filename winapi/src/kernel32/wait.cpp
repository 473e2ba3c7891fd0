// WaitForSingleObject: each waitable object has its own lock and condition, so a thread
// blocked here wakes only when the object it waits on changes (or its time runs out).
#include <atomic>
#include <chrono>

#include "core/internal.h"

namespace winapi {
namespace {

// Figures for tests (relaxed: they count, they order nothing).
std::atomic<size_t> g_blocked{0};
std::atomic<uint64_t> g_wakeups{0};

}  // namespace

bool Waitable::waitSatisfied(std::unique_lock<std::mutex>& lock, DWORD realMilliseconds, bool* abandoned) {
    using Clock = std::chrono::steady_clock;
    if (trySatisfyWait(abandoned)) return true;
    const bool limited = realMilliseconds != INFINITE;
    const Clock::time_point deadline =
        limited ? Clock::now() + std::chrono::milliseconds(realMilliseconds) : Clock::time_point::max();
    // Announced before the next try: a change made without stateLock is either seen by
    // that try or made before its maker asks hasWaiters, and so wakes this thread
    // (under stateLock, which this thread holds until it waits).
    waiting_.fetch_add(1);
    bool satisfied;
    while (!(satisfied = trySatisfyWait(abandoned))) {
        if (limited && Clock::now() >= deadline) break;
        g_blocked.fetch_add(1, std::memory_order_relaxed);
        if (limited)
            condition_.wait_until(lock, deadline);
        else
            condition_.wait(lock);
        g_blocked.fetch_sub(1, std::memory_order_relaxed);
        g_wakeups.fetch_add(1, std::memory_order_relaxed);
    }
    waiting_.fetch_sub(1);
    return satisfied;
}

WaitFigures waitFigures() {
    return WaitFigures{g_blocked.load(std::memory_order_relaxed), g_wakeups.load(std::memory_order_relaxed)};
}

}  // namespace winapi

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    using namespace winapi;
    if (faultHit("WaitForSingleObject")) return WAIT_FAILED;
    DWORD known = WAIT_FAILED;
    if (mutexWaitKnown(handle, &known)) return known;
    // First a try in place, under the table's lock on the handle: when the wait is
    // satisfied at once (a free mutex, a signalled event), that is the whole wait,
    // with no reference taken. Only a wait that has to block takes the object's
    // reference and goes the long way.
    struct Try {
        bool waitable = false;
        bool satisfied = false;
        bool abandoned = false;
        bool mutex = false;
    } attempt;
    const bool live = handleVisit(
        handle,
        [](Object& object, void* context) {
            auto* t = static_cast<Try*>(context);
            Waitable* waitable = object.asWaitable();
            if (waitable == nullptr) return;
            t->waitable = true;
            t->satisfied = waitable->tryWaitInPlace(&t->abandoned);
            t->mutex = mutexIs(object);
        },
        &attempt);
    if (!live || !attempt.waitable) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (attempt.satisfied) {
        if (attempt.mutex) mutexRemember(handle, handleLookup(handle));
        return attempt.abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    std::shared_ptr<Object> object = handleLookup(handle);
    Waitable* waitable = object ? object->asWaitable() : nullptr;
    if (waitable == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    DWORD real = scaledTimeout(milliseconds);
    bool abandoned = false;
    std::unique_lock<std::mutex> lock(waitable->stateLock);
    if (!waitable->waitSatisfied(lock, real, &abandoned)) return WAIT_TIMEOUT;
    lock.unlock();
    if (attempt.mutex) mutexRemember(handle, std::move(object));
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}
