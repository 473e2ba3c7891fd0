// Tracked memory: every block of the system is taken and returned here, guarded,
// listed with where it was allocated, and reported at program end.
#pragma once

#include "kroTypes.h"

#define PAL_MEM_HEAD_GUARD 0x12345678u
#define PAL_MEM_TAIL_GUARD 0x87654321u

void* palMemAlloc(u32 size, const char* fileName, u32 line);
void palMemFree(void* pointer, const char* fileName, u32 line);
void palMemPrintStatistics(void);
// 1 when every listed block has both guards intact and none is marked corrupted.
u32 palMemCheckGuards(void);
// Sum of the sizes of all listed blocks not marked corrupted.
u32 palMemGetCurrentAllocated(void);

// Inner steps of palMemAlloc/palMemFree.
// 1 when the block was listed; 0 when it could not be (the caller gives it back).
u32 palMemRecordAdd(void* pointer, u32 size, const char* fileName, u32 line);
// 1 when a record was found (the block may then go back to the heap), 0 otherwise.
u32 palMemRecordRemove(void* pointer, const char* fileName, u32 line);

// Number of records marked corrupted so far, and a guard check of the blocks not
// marked (tests compare these with a baseline after each test).
u32 palMemCorruptedCount(void);
u32 palMemCheckLiveGuards(void);

// The tracker keeps only the last component of the file name: where the compiler
// knows it, pass just that, so no call has to scan a full path for it.
#ifdef __FILE_NAME__
#define PAL_MEM_SOURCE_FILE __FILE_NAME__
#else
#define PAL_MEM_SOURCE_FILE __FILE__
#endif
#define PAL_MEM_ALLOC(size) palMemAlloc((u32)(size), PAL_MEM_SOURCE_FILE, (u32)__LINE__)
#define PAL_MEM_FREE(pointer) palMemFree((pointer), PAL_MEM_SOURCE_FILE, (u32)__LINE__)
