// The calling process's pseudo handle and the process heap.
#include <cstdlib>

#include "core/internal.h"

namespace winapi {
namespace {

// A value that names the one heap and can never be a live handle (those grow from
// 0x1000 in steps of 4).
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x0F00));

}  // namespace
}  // namespace winapi

HANDLE GetCurrentProcess(void) {
    winapi::faultNote("GetCurrentProcess");
    return INVALID_HANDLE_VALUE;  // the platform's pseudo handle of the caller's process: (HANDLE)-1
}

HANDLE GetProcessHeap(void) {
    winapi::faultNote("GetProcessHeap");
    return winapi::kProcessHeap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (winapi::faultHit("HeapAlloc")) return nullptr;
    if (heap != winapi::kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A zero-byte request still yields a block of its own.
    size_t size = bytes == 0 ? 1 : bytes;
    void* block = (flags & HEAP_ZERO_MEMORY) ? calloc(1, size) : malloc(size);
    if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
    // Not faultable: no caller could do anything but leak the block.
    winapi::faultNote("HeapFree");
    if (heap != winapi::kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    free(memory);
    return TRUE;
}
