#pragma once
#include <algorithm>
#include <chrono>

namespace winapi {

template <class Attempt, class Interrupted>
DWORD usbWait(DWORD timeoutMs, Attempt attempt, Interrupted interrupted) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs != 0 && timeoutMs != INFINITE;
    const Clock::time_point deadline =
        limited ? Clock::now() + std::chrono::milliseconds(scaledTimeout(timeoutMs)) : Clock::time_point::max();
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(waitLock());
            seen = usbEpochLocked();
        }
        DWORD stop = interrupted();
        if (stop != ERROR_SUCCESS) return stop;
        DWORD retryAfter = INFINITE;
        DWORD result = attempt(&retryAfter);
        if (result != ERROR_IO_PENDING) return result;

        std::unique_lock<std::mutex> lock(waitLock());
        DWORD slice = retryAfter;
        if (limited) {
            Clock::time_point now = Clock::now();
            if (now >= deadline) return ERROR_SEM_TIMEOUT;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            slice = std::min<DWORD>(slice, static_cast<DWORD>(left));
        }
        waitUntil(lock, slice, [&] { return usbEpochLocked() != seen; });
    }
}

}  // namespace winapi
