// The benchmarks' measurement: short interleaved rounds of the sides compared, and
// each figure taken from the rounds one by one.
//
// On a shared machine the speed a thread gets moves from one moment to the next
// (neighbours on the same core, the clock the virtual machine is given), by more than
// the difference a benchmark wants to see. A side timed for a long stretch after the
// other meets other conditions than the other did. Here every round runs each side
// for a few milliseconds, one right after the other, in an order that turns from
// round to round; each round gives one ratio (or difference) of two sides, taken
// under nearly the same conditions; the figure is the median over many rounds, and
// the quartiles of the rounds show its spread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "threadCpuClock.h"

namespace zelbench {

// Lower quartile, median and upper quartile of a sample.
struct Spread {
    double low = 0, median = 0, high = 0;
};

inline Spread quartiles(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[(size_t)(q * (double)(v.size() - 1) + 0.5)]; };
    s.low = at(0.25);
    s.median = at(0.5);
    s.high = at(0.75);
    return s;
}

// One side: its operation's run number i (0, 1, ... within a round).
using Side = std::function<void(size_t i)>;

// Microseconds per run of each side in each round.
struct Rounds {
    std::vector<std::vector<double>> us;  // [side][round]

    Spread time(size_t side) const { return quartiles(us[side]); }
    // Side a over side b, round by round.
    Spread ratio(size_t a, size_t b) const {
        std::vector<double> r;
        for (size_t i = 0; i < us[a].size(); ++i) r.push_back(us[a][i] / us[b][i]);
        return quartiles(r);
    }
    // Side a minus side b in microseconds, round by round.
    Spread difference(size_t a, size_t b) const {
        std::vector<double> d;
        for (size_t i = 0; i < us[a].size(); ++i) d.push_back(us[a][i] - us[b][i]);
        return quartiles(d);
    }
};

// Microseconds of thread CPU time per run of side over runs 0 .. runs - 1.
inline double timeSide(const Side& side, size_t runs) {
    const auto start = ThreadCpuClock::now();
    for (size_t i = 0; i < runs; ++i) side(i);
    return std::chrono::duration<double, std::micro>(ThreadCpuClock::now() - start).count() / (double)runs;
}

// The number of runs a round needs for the slowest side to take about targetUs
// (at most maxRuns).
inline size_t runsFor(const std::vector<Side>& sides, double targetUs, size_t maxRuns = 1u << 20) {
    size_t runs = 1;
    for (;;) {
        double slowest = 0;
        for (const Side& side : sides) slowest = std::max(slowest, timeSide(side, runs) * (double)runs);
        if (slowest >= targetUs || runs >= maxRuns) return runs;
        const size_t scaled = slowest > 0 ? (size_t)((double)runs * targetUs / slowest) : 0;
        runs = std::min(maxRuns, std::max(runs * 2, scaled));
    }
}

// `rounds` rounds after one untimed round: in each, prepare() (untimed, when given),
// then every side `runs` times, the first side of round r being side r mod n and the
// order reversed every n rounds, so that over each 2n rounds every side runs first,
// and right after each other side, equally often.
inline Rounds interleaved(const std::vector<Side>& sides, size_t runs, int rounds,
                          const std::function<void()>& prepare = nullptr) {
    Rounds result;
    result.us.assign(sides.size(), {});
    const size_t n = sides.size();
    for (int round = -1; round < rounds; ++round) {
        if (prepare) prepare();
        const size_t first = round < 0 ? 0 : (size_t)round % n;
        const bool backwards = round >= 0 && (round / (int)n) % 2 == 1;
        for (size_t k = 0; k < n; ++k) {
            const size_t side = backwards ? (first + n - k) % n : (first + k) % n;
            const double us = timeSide(sides[side], runs);
            if (round >= 0) result.us[side].push_back(us);
        }
    }
    return result;
}

}  // namespace zelbench
