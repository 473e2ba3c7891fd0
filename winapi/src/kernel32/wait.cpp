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
    const bool limited = realMilliseconds != INFINITE;
    const Clock::time_point deadline =
        limited ? Clock::now() + std::chrono::milliseconds(realMilliseconds) : Clock::time_point::max();
    while (!trySatisfyWait(abandoned)) {
        if (limited && Clock::now() >= deadline) return false;
        g_blocked.fetch_add(1, std::memory_order_relaxed);
        ++blocked_;
        if (limited)
            condition_.wait_until(lock, deadline);
        else
            condition_.wait(lock);
        --blocked_;
        g_blocked.fetch_sub(1, std::memory_order_relaxed);
        g_wakeups.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

WaitFigures waitFigures() {
    return WaitFigures{g_blocked.load(std::memory_order_relaxed), g_wakeups.load(std::memory_order_relaxed)};
}

}  // namespace winapi

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    using namespace winapi;
    if (faultHit("WaitForSingleObject")) return WAIT_FAILED;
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
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}
