// Helpers shared by the sources of the layer (not part of its interface).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "object.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace winapi {

// Record a call of a function that cannot fail (no fault can be armed on it, but a
// fault sweep still sees the call).
namespace detail {
void faultNoteActive(const char* function);
}  // namespace detail
inline void faultNote(const char* function) {
    if (detail::g_faultsActive.load(std::memory_order_acquire)) detail::faultNoteActive(function);
}

// Map an errno value to the nearest Windows error number.
DWORD errorFromErrno(int err);

// The failure of a call that answers BOOL: the last error set to `error`, FALSE.
inline BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The end of a call that answers BOOL from a Windows error number: TRUE for
// ERROR_SUCCESS, else FALSE with the last error set to it.
inline BOOL finish(DWORD result) {
    if (result == ERROR_SUCCESS) return TRUE;
    SetLastError(result);
    return FALSE;
}

// A Windows path with every backslash turned into a slash.
inline std::string slashes(const char* path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// ---- Named kernel objects ---------------------------------------------------
// Events and mutexes share one process-local name space. A named object stays in the
// table while at least one handle to it is open; closing the last handle frees the name.
class NamedObject : public Object {
public:
    void onHandleClosed() override;

    std::string name;          // empty for an unnamed object
    unsigned handleCount = 0;  // open handles; guarded by the name-table lock
};

// Validate the optional security attributes of a named object (the descriptor, when
// given, must be an initialised one). False with the last error set otherwise.
bool securityAttributesValid(const SECURITY_ATTRIBUTES* attributes);

// Create an object, or open the existing object of that name. make() builds a new
// object; `matches` tells whether an existing object is of the wanted kind. Returns
// the new handle with the last error 0 (created) or ERROR_ALREADY_EXISTS (opened);
// NULL with ERROR_INVALID_HANDLE when the name belongs to an object of another kind.
// *opened (may be null) tells which case happened.
HANDLE namedObjectCreate(LPCSTR name, std::shared_ptr<NamedObject> (*make)(void*), void* makeArg,
                         bool (*matches)(const NamedObject&), bool* opened);

// ---- Mutexes ------------------------------------------------------------------
// The fast path of a wait on a mutex the calling thread has taken through this handle
// before: true with the wait's result when it is satisfied at once (the mutex free or
// the thread's own); false when the handle is not such a mutex or the mutex is taken,
// and the caller waits the usual way.
bool mutexWaitKnown(HANDLE handle, DWORD* result);
// Whether an object is a mutex.
bool mutexIs(const Object& object);
// After a wait on a mutex satisfied through the table: remember the handle and the
// mutex (a reference the caller took; null: nothing) for the calling thread's next
// waits and releases.
void mutexRemember(HANDLE handle, std::shared_ptr<Object> mutex);

// ---- Thread bookkeeping -----------------------------------------------------
// Give the calling thread a preassigned id (threads started by _beginthreadex).
void threadIdAssign(DWORD id);
DWORD threadIdAllocate();
// Abandon every mutex the calling thread still owns (thread end): the next wait on
// each answers WAIT_ABANDONED. Idempotent; also run by a thread-local destructor for
// threads that the layer did not start.
void threadAbandonMutexes();

}  // namespace winapi
