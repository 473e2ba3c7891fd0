// What the firmware tells the scenario: counts of the things a script can wait for.
// The firmware raises (from under its own lock; the board's lock is taken last), a
// script's wait blocks on the board without any firmware lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vsensor {

class SignalBoard {
public:
    void raise(const std::string& what) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++counts_[what];
        }
        wake_.notify_all();
    }
    uint64_t count(const std::string& what) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = counts_.find(what);
        return it == counts_.end() ? 0 : it->second;
    }
    // Block until `what` has happened more than *consumed times, then take one
    // (*consumed + 1): true. False when `stop` was set (see wakeAll).
    bool waitBeyond(const std::string& what, uint64_t* consumed, const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait(lock, [&] { return stop.load() || counts_[what] > *consumed; });
        if (stop.load()) return false;
        ++*consumed;
        return true;
    }
    // Wake every waiter so it can look at its stop flag.
    void wakeAll() {
        { std::lock_guard<std::mutex> guard(lock_); }
        wake_.notify_all();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::string, uint64_t> counts_;
};

}  // namespace vsensor
