// Mutexes, critical sections, events, waits and threads.
#pragma once

#include "kroTypes.h"
#include "winapi/security.h"
#include "winapi/wintypes.h"

// Record of an event and of a thread; opaque to callers.
typedef struct PalSyncObject {
    char* name;  // copy of the name; null for threads and unnamed events
    HANDLE handle;
} PalSyncObject;

typedef struct PalCriticalSection PalCriticalSection;

typedef u32 (*PalThreadProc)(void* argument);

#define PAL_WAIT_INFINITE 0xFFFFFFFFu

HANDLE palMutexAlloc(u32 initialOwner, const char* name);
u32 palMutexFree(HANDLE mutex);
u32 palMutexRelease(HANDLE mutex);
u32 palMutexWait(HANDLE mutex, u32 timeoutMs);

u32 palCriticalSectionAlloc(PalCriticalSection** criticalSection);
u32 palCriticalSectionFree(PalCriticalSection* criticalSection);
u32 palCriticalSectionEnter(PalCriticalSection* criticalSection);
u32 palCriticalSectionLeave(PalCriticalSection* criticalSection);

// 0 signalled (or an abandoned mutex, now owned by the caller); 117 time-out;
// 112 null handle; 601 failed wait.
u32 palWaitForObject(HANDLE handle, u32 timeoutMs);

PalSyncObject* palEventAlloc(u32 manualReset, u32 initiallySignalled, const char* name);
u32 palEventFree(PalSyncObject* event);
u32 palEventSet(PalSyncObject* event);
u32 palEventReset(PalSyncObject* event);
u32 palEventWaitFor(PalSyncObject* event, u32 timeoutMs);

u32 palThreadBegin(u32 stackSize, PalThreadProc threadProc, void* argument, u32 unused, PalSyncObject** thread,
                   u32* threadId);
// Wait for the thread to end (any number of times until the record is freed).
u32 palThreadWaitFor(PalSyncObject* thread, u32 timeoutMs);
// Closes the handle and frees the record; the thread itself keeps running.
u32 palThreadFree(PalSyncObject* thread);
[[noreturn]] void palThreadExit(u32 exitCode);
u32 palGetProcessorCount(void);

// Builds the one descriptor of named objects (mode 1: full access for the user the
// process runs as; mode 2: for the built-in Administrators group) unless it was built
// already. A failed build leaves the descriptor cleared, so that no named object is
// created with half of it.
void palSecurityDescriptorInit(SECURITY_DESCRIPTOR* descriptor, PACL* dacl, u32 mode);
// Forget the built descriptor, so that the next named object builds it again (tests).
void palSecurityDescriptorReset(void);
