#pragma once
#include <chrono>

namespace winapi {

std::condition_variable& waitCondition();

template <class Pred>
bool waitUntil(std::unique_lock<std::mutex>& lock, DWORD realMilliseconds, Pred pred) {
    if (realMilliseconds == INFINITE) {
        waitCondition().wait(lock, pred);
        return true;
    }
    return waitCondition().wait_for(lock, std::chrono::milliseconds(realMilliseconds), pred);
}

}  // namespace winapi
