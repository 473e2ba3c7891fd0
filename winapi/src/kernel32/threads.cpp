// Threads of the C runtime: _beginthreadex over detached POSIX threads. The handle is
// signalled when the thread ends, after any mutex it still held has been abandoned.
#include <pthread.h>

#include <cerrno>
#include <climits>

#include "core/internal.h"

namespace winapi {
namespace {

class Thread : public Object, public Waitable {
public:
    Waitable* asWaitable() override { return this; }
    bool trySatisfyWait(bool*) override { return finished; }  // stays signalled

    // Guarded by stateLock.
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
};

struct Start {
    std::shared_ptr<Thread> thread;
    _beginthreadex_proc_type proc;
    void* arg;
    DWORD id;
};

// Thrown by _endthreadex and caught by the trampoline, so that the thread's own
// destructors and the end-of-thread bookkeeping below still run.
struct ThreadExitRequest {
    unsigned code;
};

thread_local bool t_inTrampoline = false;

void* trampoline(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    threadIdAssign(start->id);
    t_inTrampoline = true;
    unsigned code;
    try {
        code = start->proc(start->arg);
    } catch (const ThreadExitRequest& request) {
        code = request.code;
    }
    threadAbandonMutexes();
    {
        Thread& thread = *start->thread;
        std::lock_guard<std::mutex> guard(thread.stateLock);
        thread.exitCode = code;
        thread.finished = true;
        thread.wakeWaiters();
    }
    return nullptr;
}

}  // namespace
}  // namespace winapi

uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress, void* argList,
                         unsigned initFlag, unsigned* threadId) {
    using namespace winapi;
    if (faultHit("_beginthreadex")) return 0;
    if (startAddress == nullptr || initFlag != 0) {  // suspended start is not offered
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto thread = std::make_shared<Thread>();
    auto start = std::make_unique<Start>(Start{thread, startAddress, argList, threadIdAllocate()});
    DWORD id = start->id;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
        pthread_attr_setstacksize(&attr, size);
    }
    // The handle exists before the thread runs, so a quick thread cannot end unseen.
    HANDLE handle = handleInsert(thread);
    pthread_t native;
    int rc = pthread_create(&native, &attr, trampoline, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        handleRemove(handle);
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : errorFromErrno(rc));
        return 0;
    }
    start.release();  // owned by the new thread now
    if (threadId != nullptr) *threadId = id;
    return reinterpret_cast<uintptr_t>(handle);
}

void _endthreadex(unsigned exitCode) {
    winapi::faultNote("_endthreadex");
    if (winapi::t_inTrampoline) throw winapi::ThreadExitRequest{exitCode};
    // A thread the layer did not start: end it the POSIX way (its thread-local
    // destructors abandon the mutexes it holds).
    winapi::threadAbandonMutexes();
    pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    using namespace winapi;
    if (faultHit("GetExitCodeThread")) return FALSE;
    std::shared_ptr<Thread> thread = handleLookupAs<Thread>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(thread->stateLock);
    *exitCode = thread->exitCode;
    return TRUE;
}
