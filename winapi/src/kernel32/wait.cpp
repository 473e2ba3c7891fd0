// WaitForSingleObject over the one wait lock and condition.
#include "core/internal.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    using namespace winapi;
    if (faultHit("WaitForSingleObject")) return WAIT_FAILED;
    std::shared_ptr<Object> object = handleLookup(handle);
    if (!object || !object->isWaitable()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    DWORD real = scaledTimeout(milliseconds);
    bool abandoned = false;
    std::unique_lock<std::mutex> lock(waitLock());
    bool satisfied = real == 0 ? object->trySatisfyWait(&abandoned)
                               : waitUntil(lock, real, [&] { return object->trySatisfyWait(&abandoned); });
    if (!satisfied) return WAIT_TIMEOUT;
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}
