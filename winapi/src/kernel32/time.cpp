// Sleep, tick count, processor information, and the time-scale hook behind them.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/internal.h"

namespace winapi {
namespace {

using Clock = std::chrono::steady_clock;

// Shared clock state behind GetTickCount and the timeout scaling, guarded by lock.
struct TimeState {
    std::mutex lock;
    double scale = 1.0;
    // GetTickCount = tickAtAnchor + (now - anchor) / scale; re-anchored whenever the
    // scale changes, so the count stays continuous.
    Clock::time_point anchor = Clock::now();
    // Starts from the steady clock's own millisecond reading, not from zero.
    double tickAtAnchor = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
};

// Never deleted, so it is not destroyed during static teardown.
TimeState& timeState() {
    static TimeState* s = new TimeState;
    return *s;
}

// Caller holds s.lock. E.g. scale 2.0 and 1000 ms of real time since the anchor add 500 ticks.
double ticksNow(const TimeState& s) {
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - s.anchor).count();
    return s.tickAtAnchor + elapsed / s.scale;
}

std::atomic<DWORD> g_processorOverride{0};

}  // namespace

void timeScaleSet(double scale) {
    // Rejects zero, negatives, NaN (every comparison is false) and infinity.
    if (!(scale > 0.0) || !std::isfinite(scale)) return;
    TimeState& s = timeState();
    std::lock_guard<std::mutex> guard(s.lock);
    // The tick is taken under the old scale before the anchor moves; in the other order the count
    // would jump.
    s.tickAtAnchor = ticksNow(s);
    s.anchor = Clock::now();
    s.scale = scale;
}

double timeScale() {
    TimeState& s = timeState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.scale;
}

// Turns a requested timeout into real milliseconds, e.g. 100 at scale 0.5 gives 50. Capped at
// INFINITE - 1, so a finite timeout never becomes INFINITE.
DWORD scaledTimeout(DWORD milliseconds) {
    if (milliseconds == INFINITE) return INFINITE;
    double real = std::round(static_cast<double>(milliseconds) * timeScale());
    if (real >= static_cast<double>(INFINITE - 1)) return INFINITE - 1;
    return static_cast<DWORD>(real);
}

// Zero means the online processor count from sysconf is used.
void processorCountOverride(DWORD count) { g_processorOverride.store(count); }

}  // namespace winapi

void Sleep(DWORD milliseconds) {
    winapi::faultNote("Sleep");
    if (milliseconds == INFINITE) {
        // pause returns after each handled signal, so the loop keeps sleeping forever.
        for (;;) pause();
    }
    DWORD real = winapi::scaledTimeout(milliseconds);
    // A request that scales to 0, e.g. 1 ms at scale 0.4, yields the processor instead of
    // sleeping.
    if (real == 0) {
        sched_yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(real));
}

DWORD GetTickCount(void) {
    winapi::faultNote("GetTickCount");
    winapi::TimeState& s = winapi::timeState();
    std::lock_guard<std::mutex> guard(s.lock);
    // Wraps at 32 bits like the platform's count.
    return static_cast<DWORD>(static_cast<uint64_t>(winapi::ticksNow(s)));
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    winapi::faultNote("GetSystemInfo");
    if (info == nullptr) return;
    *info = SYSTEM_INFO{};
#if defined(__aarch64__)
    info->wProcessorArchitecture = 12;
#else
    info->wProcessorArchitecture = 9;
#endif
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
    info->dwAllocationGranularity = 65536u;
    DWORD count = winapi::g_processorOverride.load();
    if (count == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<DWORD>(online) : 1u;
    }
    info->dwNumberOfProcessors = count;
    // One bit per processor, e.g. 4 gives 0xF. A count at or above the mask's width sets every
    // bit, which avoids a shift by the full width.
    info->dwActiveProcessorMask = count >= sizeof(DWORD_PTR) * 8 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << count) - 1;
}
