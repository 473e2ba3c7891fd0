// Mutexes, critical sections, events, waits and threads over the kernel objects.
#include "palSync.h"

#include <new>
#include <type_traits>

#include "kroResult.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "palRuntime.h"
#include "winapi/kernel32.h"

// Wraps the kernel CRITICAL_SECTION in a named struct so callers hold an opaque pointer. It is
// allocated and freed only through the palCriticalSection functions.
struct PalCriticalSection {
    CRITICAL_SECTION section;
};

namespace {

#define SYNC_LOG(level, fmt, ...) PAL_LOG(&g_palRuntimeLogCtx, level, PAL_TAG, fmt, ##__VA_ARGS__)
#define SYNC_TRACE_ENTER() PAL_TRACE_ENTER(&g_palRuntimeLogCtx, PAL_TAG)
#define SYNC_TRACE_EXIT() PAL_TRACE_EXIT(&g_palRuntimeLogCtx, PAL_TAG)

// The one security descriptor of named objects, built on first use.
SECURITY_DESCRIPTOR g_namedObjectDescriptor;
// The ACL that the shared descriptor points to, produced by SetEntriesInAclA. It must outlive
// every object created with the descriptor.
PACL g_namedObjectDacl = nullptr;
// Set to 1 only after the descriptor is fully built. palSecurityDescriptorInit returns at once
// while it is set, and palSecurityDescriptorReset clears it.
u32 g_namedObjectDescriptorBuilt = 0;

// Security attributes for a named object (null for an unnamed one).
LPSECURITY_ATTRIBUTES namedObjectAttributes(const char* name, SECURITY_ATTRIBUTES* attributes) {
    if (name == nullptr) return nullptr;
    // Mode 1 selects the process user's account as the only trustee. After the first successful
    // build, this call does nothing.
    palSecurityDescriptorInit(&g_namedObjectDescriptor, &g_namedObjectDacl, 1);
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->lpSecurityDescriptor = &g_namedObjectDescriptor;
    // FALSE keeps child processes from inheriting the handle.
    attributes->bInheritHandle = FALSE;
    return attributes;
}

// A SID of its own (released with FreeSid) for the user account the process runs as,
// copied from the process's access token.
BOOL allocateProcessUserSid(PSID* sid) {
    HANDLE token = nullptr;
    // TOKEN_QUERY is enough to read the user entry. The token is closed right after that one read.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    // The union gives TOKEN_USER room for the largest possible SID after it, so a single
    // GetTokenInformation call with a fixed buffer is enough.
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } information;
    DWORD size = 0;
    BOOL read = GetTokenInformation(token, TokenUser, &information, sizeof(information), &size);
    CloseHandle(token);
    if (!read) return FALSE;
    // This SID points into the local union, so it is rebuilt as a newly allocated SID before the
    // function returns.
    PSID user = information.user.User.Sid;
    BYTE count = *GetSidSubAuthorityCount(user);
    // AllocateAndInitializeSid takes at most eight sub-authorities, so a SID with more cannot be
    // rebuilt this way and is refused.
    if (count == 0 || count > 8) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Unused slots stay zero. AllocateAndInitializeSid takes only the first count values.
    DWORD sub[8] = {};
    for (BYTE i = 0; i < count; i++) sub[i] = *GetSidSubAuthority(user, i);
    return AllocateAndInitializeSid(GetSidIdentifierAuthority(user), count, sub[0], sub[1], sub[2], sub[3], sub[4],
                                    sub[5], sub[6], sub[7], sid);
}

}  // namespace

void palSecurityDescriptorInit(SECURITY_DESCRIPTOR* descriptor, PACL* dacl, u32 mode) {
    // Once built, the shared descriptor is reused: later calls return without touching the
    // descriptor or dacl passed in, whatever the mode.
    if (g_namedObjectDescriptorBuilt) return;
    PSID sid = nullptr;
    BOOL built;
    // Mode 2 grants access to the built-in Administrators group instead of the process user.
    if (mode == 2) {
        SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
        built = AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &sid);
    } else {
        // The user account the process runs as (not CREATOR OWNER, which in an access
        // entry of an object's own DACL matches nobody).
        built = allocateProcessUserSid(&sid);
    }
    if (!built) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "AllocateAndInitializeSid Error");
        // Cleared so no leftover contents are used. The built flag stays 0, so the next call tries
        // again.
        palMemSet(descriptor, 0, sizeof(*descriptor));
        return;
    }
    EXPLICIT_ACCESS_A access;
    palMemSet(&access, 0, sizeof(access));
    // GENERIC_ALL with SET_ACCESS makes this single entry the whole access list: the named trustee
    // gets full access and no other trustee is granted any.
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = mode == 2 ? TRUSTEE_IS_GROUP : TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPSTR>(sid);
    // A null old ACL means the new ACL holds only this entry. The system allocates the result and
    // writes it to *dacl.
    if (SetEntriesInAclA(1, &access, nullptr, dacl) != ERROR_SUCCESS) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "SetEntriesInAcl Error");
    } else if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "InitializeSecurityDescriptor Error");
    } else if (!SetSecurityDescriptorDacl(descriptor, TRUE, *dacl, FALSE)) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "SetSecurityDescriptorDacl Error");
    } else {
        // Only this branch marks the descriptor as ready, so any failing step leaves later calls
        // to rebuild it.
        g_namedObjectDescriptorBuilt = 1;
    }
    // A descriptor left half-built (initialised, but without its DACL) would give a
    // named object no access limit at all: clear it, so that creation fails instead.
    if (!g_namedObjectDescriptorBuilt) palMemSet(descriptor, 0, sizeof(*descriptor));
    // SetEntriesInAclA copies the SID into the ACL, so the SID is freed on every path that reaches
    // here.
    FreeSid(sid);
}

void palSecurityDescriptorReset(void) {
    // Forgets the built descriptor, so the next named object creation rebuilds it.
    palMemSet(&g_namedObjectDescriptor, 0, sizeof(g_namedObjectDescriptor));
    g_namedObjectDacl = nullptr;  // the ACL itself lives as long as the process
    g_namedObjectDescriptorBuilt = 0;
}

// ---- Mutex ------------------------------------------------------------------

HANDLE palMutexAlloc(u32 initialOwner, const char* name) {
    SECURITY_ATTRIBUTES attributes;
    // A nonzero initialOwner makes the calling thread own the mutex at once. With a name, the
    // shared descriptor limits who may open it.
    HANDLE mutex = CreateMutexA(namedObjectAttributes(name, &attributes), initialOwner ? TRUE : FALSE, name);
    if (mutex == nullptr)
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to create the requested mutex. (%d)", GetLastError());
    return mutex;
}

u32 palMutexFree(HANDLE mutex) {
    if (mutex == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (!CloseHandle(mutex)) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to free the specified mutex (%p). (%d)", mutex, GetLastError());
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

u32 palMutexRelease(HANDLE mutex) {
    if (mutex == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // ReleaseMutex fails when the calling thread does not own the mutex, and that is reported as
    // SYS_CALL_FAILED.
    if (!ReleaseMutex(mutex)) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to release the specified mutex (%p). (%d)", mutex, GetLastError());
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

// A mutex is acquired by waiting on its handle, so an abandoned mutex also counts as acquired
// here.
u32 palMutexWait(HANDLE mutex, u32 timeoutMs) { return palWaitForObject(mutex, timeoutMs); }

// ---- Critical sections ------------------------------------------------------

u32 palCriticalSectionAlloc(PalCriticalSection** criticalSection) {
    if (criticalSection == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Raw memory from the pal allocator becomes an object through placement new before
    // InitializeCriticalSection fills it.
    void* block = PAL_MEM_ALLOC(sizeof(PalCriticalSection));
    if (block == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    auto* section = new (block) PalCriticalSection;
    InitializeCriticalSection(&section->section);
    *criticalSection = section;
    return KRO_RESULT_OK;
}

u32 palCriticalSectionFree(PalCriticalSection* criticalSection) {
    if (criticalSection == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // No thread may hold or wait on the section when it is deleted, because the memory is freed
    // right after.
    DeleteCriticalSection(&criticalSection->section);
    PAL_MEM_FREE(criticalSection);
    return KRO_RESULT_OK;
}

u32 palCriticalSectionEnter(PalCriticalSection* criticalSection) {
    if (criticalSection == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Re-entry by the owning thread is allowed, and each Enter needs a matching Leave from that
    // same thread.
    EnterCriticalSection(&criticalSection->section);
    return KRO_RESULT_OK;
}

u32 palCriticalSectionLeave(PalCriticalSection* criticalSection) {
    if (criticalSection == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    LeaveCriticalSection(&criticalSection->section);
    return KRO_RESULT_OK;
}

// ---- Waits ------------------------------------------------------------------

u32 palWaitForObject(HANDLE handle, u32 timeoutMs) {
    if (handle == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // timeoutMs is passed straight through, so 0 polls once and INFINITE waits without limit.
    DWORD answer = WaitForSingleObject(handle, timeoutMs);
    switch (answer) {
        case WAIT_OBJECT_0:
            return KRO_RESULT_OK;
        case WAIT_TIMEOUT:
            return KRO_RESULT_GEN_TIMEOUT;
        case WAIT_ABANDONED:
            // The previous owner ended while holding the mutex; the waiter now owns
            // it. Treat it as acquired (refusing it would leave it owned forever).
            SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Abandoned mutex (%p) acquired by the waiter", handle);
            return KRO_RESULT_OK;
        case WAIT_FAILED:
            SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to wait on the specified handle (%p). (%d)", handle,
                     GetLastError());
            return KRO_RESULT_SYS_CALL_FAILED;
        // Any other return value, such as those used for alertable waits, is reported as a
        // failure.
        default:
            SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Unknown status value (%d) from WaitForSingleObject (%p). (%d)", answer,
                     handle, GetLastError());
            return KRO_RESULT_SYS_CALL_FAILED;
    }
}

// ---- Events -----------------------------------------------------------------

PalSyncObject* palEventAlloc(u32 manualReset, u32 initiallySignalled, const char* name) {
    auto* event = static_cast<PalSyncObject*>(PAL_MEM_ALLOC(sizeof(PalSyncObject)));
    if (event == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to create the requested event.");
        return nullptr;
    }
    // Both fields are cleared first, so the failure paths below free only what has been allocated.
    event->name = nullptr;
    event->handle = nullptr;
    if (name != nullptr) {
        u32 length = palStrLenA(name);
        // The name is copied into memory owned by the event record and freed with it, so the
        // caller's string need not outlive the call.
        event->name = static_cast<char*>(PAL_MEM_ALLOC(length + 1));
        if (event->name == nullptr) {
            SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to create the requested event.");
            PAL_MEM_FREE(event);
            return nullptr;
        }
        // Zero-filling the extra byte before the copy supplies the terminator.
        palMemSet(event->name, 0, length + 1);
        palMemCpy(event->name, name, length);
    }
    SECURITY_ATTRIBUTES attributes;
    // An existing event of that name is opened; that counts as success.
    event->handle = CreateEventA(namedObjectAttributes(name, &attributes), manualReset ? TRUE : FALSE,
                                 initiallySignalled ? TRUE : FALSE, name);
    if (event->handle == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to create the requested event. (%d)", GetLastError());
        if (event->name) PAL_MEM_FREE(event->name);
        PAL_MEM_FREE(event);
        return nullptr;
    }
    return event;
}

u32 palEventFree(PalSyncObject* event) {
    if (event == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 status = KRO_RESULT_OK;
    // The record and its name are freed even when closing the handle fails, so the pointer must
    // not be used after this call in any case.
    if (!CloseHandle(event->handle)) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to close the specified event. (%d)", GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
    }
    if (event->name) PAL_MEM_FREE(event->name);
    PAL_MEM_FREE(event);
    return status;
}

u32 palEventSet(PalSyncObject* event) {
    if (event == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // An auto-reset event releases one waiter and resets itself. A manual-reset event stays
    // signalled until palEventReset.
    if (!SetEvent(event->handle)) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to set the specified event. hEvent:(%p) (%d)",
                 static_cast<void*>(event), GetLastError());
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

u32 palEventReset(PalSyncObject* event) {
    if (event == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (!ResetEvent(event->handle)) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to reset the specified event. (%d)", GetLastError());
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

u32 palEventWaitFor(PalSyncObject* event, u32 timeoutMs) {
    if (event == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 status = palWaitForObject(event->handle, timeoutMs);
    // A poll that finds the object unsignalled gives up the rest of the time slice, so a loop of
    // zero-timeout polls does not spin at full speed.
    if (timeoutMs == 0 && status == KRO_RESULT_GEN_TIMEOUT) Sleep(0);
    return status;
}

// ---- Threads ----------------------------------------------------------------

static_assert(std::is_same<PalThreadProc, _beginthreadex_proc_type>::value,
              "thread procedures are started as they are");

// On success, *thread owns the new handle and must be released with palThreadFree. On any failure,
// neither output is written.
u32 palThreadBegin(u32 stackSize, PalThreadProc threadProc, void* argument, u32 unused, PalSyncObject** thread,
                   u32* threadId) {
    SYNC_TRACE_ENTER();
    u32 status = KRO_RESULT_OK;
    PalSyncObject* record = nullptr;
    uintptr_t handle = 0;
    unsigned id = 0;
    if (thread == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto done;
    }
    if (threadId == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid threadId");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto done;
    }
    if (threadProc == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid threadProc");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto done;
    }
    // The record shares the PalSyncObject layout with events, so a thread handle can be waited on
    // through the same handle field.
    record = static_cast<PalSyncObject*>(PAL_MEM_ALLOC(sizeof(PalSyncObject)));
    if (record == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto done;
    }
    record->name = nullptr;
    // Flags of 0 start the thread running at once. _beginthreadex, rather than CreateThread, lets
    // the C runtime set up its per-thread state.
    handle = _beginthreadex(nullptr, stackSize, threadProc, argument, 0, &id);
    if (handle == 0) {
        SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to create the requested thread. (%d)", GetLastError());
        PAL_MEM_FREE(record);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto done;
    }
    record->handle = reinterpret_cast<HANDLE>(handle);
    *thread = record;
    *threadId = id;
// Every path, successful or not, ends here, so the trace exit always pairs with the trace enter.
done:
    SYNC_TRACE_EXIT();
    return status;
}

// A thread handle becomes signalled when the thread ends, so the event wait acts as a join with a
// timeout; a zero-timeout poll on a running thread also yields.
u32 palThreadWaitFor(PalSyncObject* thread, u32 timeoutMs) { return palEventWaitFor(thread, timeoutMs); }

u32 palThreadFree(PalSyncObject* thread) {
    SYNC_TRACE_ENTER();
    u32 status = KRO_RESULT_OK;
    if (thread == nullptr) {
        SYNC_LOG(PAL_LOG_LEVEL_ERROR, "Invalid handle");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        // Closing the handle does not stop the thread; it only drops this reference to it.
        if (!CloseHandle(thread->handle)) {
            SYNC_LOG(PAL_LOG_LEVEL_WARNING, "Failed to close the specified thread handle. (%d)", GetLastError());
            // A failed close is reported as GEN_INVALID, and the record is freed regardless.
            status = KRO_RESULT_GEN_INVALID;
        }
        PAL_MEM_FREE(thread);
    }
    SYNC_TRACE_EXIT();
    return status;
}

// Ends the calling thread with exitCode, which a joiner can read from the thread handle;
// destructors of objects on the calling thread's stack do not run.
void palThreadExit(u32 exitCode) { _endthreadex(exitCode); }

u32 palGetProcessorCount(void) {
    SYSTEM_INFO info;
    // dwNumberOfProcessors counts the logical processors that GetSystemInfo reports for the
    // calling process.
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}
