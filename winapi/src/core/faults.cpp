// Fault hook: fail the nth call of a named function with a chosen error, and record
// the calls made, so that tests can walk every error path of the layers above.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal.h"

namespace winapi {
namespace {

struct ArmedFault {
    std::string function;
    unsigned remaining;  // calls until it fires (1: the next call)
    DWORD error;
};

struct FaultState {
    std::mutex lock;
    std::vector<ArmedFault> armed;
    std::vector<std::string> recorded;
    bool recording = false;
};

FaultState& state() {
    static FaultState* s = new FaultState;  // never destroyed: threads may still call at exit
    return *s;
}

void updateActive(FaultState& s) {
    detail::g_faultsActive.store(!s.armed.empty() || s.recording, std::memory_order_release);
}

}  // namespace

// Fast path: nothing armed and nothing recorded means no call goes further than the
// flag.
std::atomic<bool> detail::g_faultsActive{false};

void faultSet(const char* function, unsigned nth, DWORD error) {
    if (function == nullptr) return;
    FaultState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.armed.push_back({function, nth == 0 ? 1u : nth, error});
    updateActive(s);
}

void faultClear() {
    FaultState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.armed.clear();
    updateActive(s);
}

bool detail::faultHitActive(const char* function, DWORD* error) {
    FaultState& s = state();
    bool fire = false;
    DWORD code = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.recording) s.recorded.emplace_back(function);
        for (auto it = s.armed.begin(); it != s.armed.end(); ++it) {
            if (it->function != function) continue;
            if (--it->remaining == 0) {
                fire = true;
                code = it->error;
                s.armed.erase(it);
                break;
            }
        }
        updateActive(s);
    }
    if (!fire) return false;
    SetLastError(code);
    if (error != nullptr) *error = code;
    return true;
}

void detail::faultNoteActive(const char* function) {
    FaultState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.recording) s.recorded.emplace_back(function);
}

void faultRecord(bool on) {
    FaultState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.recording = on;
    if (on) s.recorded.clear();
    updateActive(s);
}

std::vector<std::string> faultRecordedCalls() {
    FaultState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.recorded;
}

}  // namespace winapi
