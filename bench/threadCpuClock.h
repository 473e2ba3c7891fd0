// The benchmarks' clock.
#pragma once

#include <chrono>
#include <ctime>

namespace zelbench {

// CPU time of the calling thread: time the machine gives to other processes (it may
// be shared) counts on neither side. Everything measured runs on the calling thread.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(duration(rep(t.tv_sec) * 1000000000 + t.tv_nsec));
    }
};

}  // namespace zelbench
