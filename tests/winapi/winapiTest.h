// Small helpers shared by the winapi tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace wtest {

// Sets the time scale for one test and restores real time afterwards.
class ScopedTimeScale {
public:
    explicit ScopedTimeScale(double scale) { winapi::timeScaleSet(scale); }
    ~ScopedTimeScale() { winapi::timeScaleSet(1.0); }
};

// Sets (or, with null, unsets) an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_;
};

// Start a thread running fn(arg) through the layer's own thread start.
inline HANDLE startThread(unsigned (*fn)(void*), void* arg) {
    unsigned id = 0;
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, fn, arg, 0, &id));
}

}  // namespace wtest
