// kernel32 subset: last error, handles, events, mutexes, critical sections,
// waits, threads, time, debugger output, loader, directories and strings,
// plus the console key functions of the C runtime.
#pragma once

#include <pthread.h>

#include "winapi/wintypes.h"

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Recursive lock owned by one thread at a time.
typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
    DWORD ownerThreadId;
    LONG recursionCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef struct _SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Last error (per thread).
DWORD GetLastError(void);
void SetLastError(DWORD error);

// Handles.
BOOL CloseHandle(HANDLE handle);

// The calling process: a pseudo handle that needs no closing.
HANDLE GetCurrentProcess(void);

// The process heap (the C library's allocator). HeapAlloc answers null on failure;
// HEAP_ZERO_MEMORY zero-fills the block. HeapFree of null does nothing.
#define HEAP_ZERO_MEMORY 0x00000008u
HANDLE GetProcessHeap(void);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

// Events: manual- or auto-reset, latched. A named event lives in a process-wide
// name table: creating an existing name opens it and sets ERROR_ALREADY_EXISTS.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Recursive mutex with owner tracking; a mutex whose owner thread ends is abandoned
// and the next wait answers WAIT_ABANDONED (the waiter then owns it).
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);  // ERROR_NOT_OWNER when the caller does not own it

// WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (last error set).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// Time. Sleep(0) yields. GetTickCount wraps at 32 bits.
void Sleep(DWORD milliseconds);
DWORD GetTickCount(void);
void GetSystemInfo(LPSYSTEM_INFO info);
DWORD GetCurrentThreadId(void);

// Threads (C runtime). The handle is signalled when the thread ends and may be
// waited on any number of times until it is closed.
typedef unsigned (*_beginthreadex_proc_type)(void*);
uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress,
                         void* argList, unsigned initFlag, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
#define STILL_ACTIVE 259u

// Debugger output: sink chosen by the environment (see winapi/hooks.h); never standard output.
void OutputDebugStringA(LPCSTR text);

// Loader: virtual libraries registered in-process are consulted first.
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

// Directories. Both '\' and '/' separate path components.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA findData);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA findData);
BOOL FindClose(HANDLE find);
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);

// Strings.
int lstrlenA(LPCSTR text);
LPSTR lstrcpyA(LPSTR destination, LPCSTR source);
#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount);

// Console keys: the controlling terminal when there is one, otherwise keys injected
// by tests (winapi/hooks.h); standard input is never read.
int _kbhit(void);
int _getch(void);
