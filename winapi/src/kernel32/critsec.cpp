// Critical sections: recursive POSIX mutexes that the owning thread may enter again.
#include "core/internal.h"

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    winapi::faultNote("InitializeCriticalSection");
    if (section == nullptr) return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    section->ownerThreadId = 0;
    section->recursionCount = 0;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    winapi::faultNote("DeleteCriticalSection");
    if (section == nullptr) return;
    pthread_mutex_destroy(&section->mutex);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    winapi::faultNote("EnterCriticalSection");
    if (section == nullptr) return;
    pthread_mutex_lock(&section->mutex);
    section->ownerThreadId = winapi::currentThreadId();
    ++section->recursionCount;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    winapi::faultNote("LeaveCriticalSection");
    if (section == nullptr) return;
    // Leaving a section the caller does not hold is a caller fault; the recursive
    // mutex refuses the unlock, and the bookkeeping is left as it is.
    if (section->recursionCount <= 0 || section->ownerThreadId != winapi::currentThreadId()) return;
    if (--section->recursionCount == 0) section->ownerThreadId = 0;
    pthread_mutex_unlock(&section->mutex);
}
