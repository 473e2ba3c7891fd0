// Tracked memory.
//
// Block layout (size + 16 bytes from the heap):
//   [4 unused][head guard 0x12345678][caller's size bytes][tail guard 0x87654321][4 unused]
// The caller's pointer is 8 bytes into the block; guards are little-endian and the
// tail guard lies directly behind the caller's last byte.
//
// Every live block has a record in one circular list (newest first) guarded by the
// tracker's mutex. A block freed with a damaged guard goes back to the heap but its
// record stays listed, marked corrupted, for the report; it is never matched again,
// so a second free of that pointer neither touches the heap nor the counters.
//
// Records come from the heap directly. A thread keeps the last record it gave back
// and takes it again for its next block, so a thread that allocates and frees in
// turn, as every protected record of the TLS channel does several times, takes no
// record from the heap after its first; the kept record goes back to the heap when
// its thread ends.
#include "palMem.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kroBytes.h"
#include "palDebugLog.h"
#include "palRuntime.h"
#include "palSync.h"

namespace {

constexpr u32 kOverhead = 16;
constexpr u32 kHeadOffset = 4;
constexpr u32 kUserOffset = 8;
constexpr size_t kFileNameField = 32;

struct PalMemRecord {
    PalMemRecord* next;
    PalMemRecord* previous;
    void* pointer;
    u32 size;
    char fileName[kFileNameField];
    u32 line;
    u32 corrupted;
};

struct Tracker {
    std::atomic<u32> initialised{0};
    PalMemRecord head{};  // sentinel
    std::atomic<HANDLE> mutex{nullptr};
    u32 callCount = 0;
    u32 totalBytes = 0;
    u32 currentBytes = 0;
    u32 highWaterBytes = 0;
    u32 recordBytes = 0;
    u32 recordBytesAtHighWater = 0;
    u32 corruptedCount = 0;
};

Tracker g_tracker;
std::once_flag g_trackerOnce;

const char* const kRule = "-----------------------------------------------------------------------------------------";

#define MEM_LOG(level, fmt, ...) PAL_LOG(&g_palUtilLogCtx, level, PAL_TAG, fmt, ##__VA_ARGS__)

const char* lastComponent(const char* fileName) {
    if (fileName == nullptr) return "";
    const char* cut = strrchr(fileName, '\\');
    if (cut == nullptr) cut = strrchr(fileName, '/');
    return cut ? cut + 1 : fileName;
}

u32 headGuard(const PalMemRecord* record) { return kro::loadLe32(static_cast<const u8*>(record->pointer) - 4); }
u32 tailGuard(const PalMemRecord* record) { return kro::loadLe32(static_cast<const u8*>(record->pointer) + record->size); }

void lock() { palMutexWait(g_tracker.mutex, PAL_WAIT_INFINITE); }
void unlock() { palMutexRelease(g_tracker.mutex); }

// Sets the tracker up on the first recording of the run. Answers true when this call
// did the set-up (the caller then writes the status line, outside the once-guard).
bool initialiseOnce() {
    if (g_tracker.initialised.load(std::memory_order_acquire)) return false;
    bool didInitialise = false;
    std::call_once(g_trackerOnce, [&] {
        g_tracker.head.next = &g_tracker.head;
        g_tracker.head.previous = &g_tracker.head;
        g_tracker.mutex = palMutexAlloc(0, nullptr);
        g_tracker.initialised = 1;
        didInitialise = true;
    });
    return didInitialise;
}

// A copy of one record, taken under the mutex, so the report can write its lines
// without holding the lock (an output function may itself allocate or free).
struct RecordView {
    const void* pointer;
    u32 size;
    char fileName[kFileNameField];
    u32 line;
    u32 corrupted;
    u32 head;
    u32 tail;
};

// The record a thread gave back last, kept for its next block. Plain storage without
// a destructor (usable at any point of the thread's life); KeptRecordRelease gives
// it back to the heap when the thread ends, and from then on nothing is kept.
struct KeptRecord {
    PalMemRecord* record;
    bool ended;
};
thread_local KeptRecord t_kept;

struct KeptRecordRelease {
    ~KeptRecordRelease() {
        KeptRecord& kept = t_kept;
        kept.ended = true;
        palFree(kept.record);
        kept.record = nullptr;
    }
};
thread_local KeptRecordRelease t_keptRelease;

PalMemRecord* recordTake() {
    KeptRecord& kept = t_kept;
    PalMemRecord* record = kept.record;
    if (record != nullptr) {
        kept.record = nullptr;
        return record;
    }
    return static_cast<PalMemRecord*>(palMalloc(sizeof(PalMemRecord)));
}

// A record unlinked from the list: kept for the thread's next block, or returned.
void recordGiveBack(PalMemRecord* record) {
    KeptRecord& kept = t_kept;
    if (kept.record == nullptr && !kept.ended) {
        static_cast<void>(&t_keptRelease);  // the thread returns it when it ends
        kept.record = record;
        return;
    }
    palFree(record);
}

}  // namespace

namespace {

// palMemRecordAdd with the file name already cut to its last component.
u32 recordAdd(void* pointer, u32 size, const char* name, u32 line) {
    if (initialiseOnce()) MEM_LOG(PAL_LOG_LEVEL_STATUS, "Initializing memory list");
    if (g_tracker.mutex == nullptr) return 0;
    // The record comes from the heap directly (it is not itself tracked).
    PalMemRecord* record = recordTake();
    if (record == nullptr) {
        MEM_LOG(PAL_LOG_LEVEL_ERROR, "malloc failed");
        return 0;
    }
    palMemSet(record, 0, sizeof(PalMemRecord));
    record->pointer = pointer;
    record->size = size;
    record->line = line;
    palStrNCpyA(record->fileName, kFileNameField, name, kFileNameField - 1);

    lock();
    record->next = g_tracker.head.next;
    record->previous = &g_tracker.head;
    g_tracker.head.next->previous = record;
    g_tracker.head.next = record;
    g_tracker.callCount++;
    g_tracker.totalBytes += size;
    g_tracker.currentBytes += size;
    g_tracker.recordBytes += sizeof(PalMemRecord);
    if (g_tracker.currentBytes > g_tracker.highWaterBytes) {
        g_tracker.highWaterBytes = g_tracker.currentBytes;
        g_tracker.recordBytesAtHighWater = g_tracker.recordBytes;
    }
    unlock();
    return 1;
}

// palMemRecordRemove. The freeing file name appears only in messages, so it is cut to
// its last component only when one is written.
u32 recordRemove(void* pointer, const char* fileName, u32 line) {
    if (!g_tracker.initialised || g_tracker.mutex == nullptr) {
        MEM_LOG(PAL_LOG_LEVEL_WARNING, "No matching address found (%p). %s#%d", pointer, lastComponent(fileName), line);
        return 0;
    }
    lock();
    PalMemRecord* record = g_tracker.head.next;
    // A record marked corrupted belongs to a block already given back: never a match.
    while (record != &g_tracker.head && (record->pointer != pointer || record->corrupted)) record = record->next;
    if (record == &g_tracker.head) {
        unlock();
        MEM_LOG(PAL_LOG_LEVEL_WARNING, "No matching address found (%p). %s#%d", pointer, lastComponent(fileName), line);
        return 0;
    }
    u32 head = headGuard(record);
    u32 tail = tailGuard(record);
    if (head != PAL_MEM_HEAD_GUARD) record->corrupted = 1;
    if (tail != PAL_MEM_TAIL_GUARD) record->corrupted = 1;
    g_tracker.currentBytes -= record->size;
    char allocFile[kFileNameField];
    memcpy(allocFile, record->fileName, kFileNameField);
    u32 allocLine = record->line;
    u32 corrupted = record->corrupted;
    if (!corrupted) {
        record->previous->next = record->next;
        record->next->previous = record->previous;
        record->next = reinterpret_cast<PalMemRecord*>(static_cast<uintptr_t>(0x100100));
        record->previous = reinterpret_cast<PalMemRecord*>(static_cast<uintptr_t>(0x200200));
        g_tracker.recordBytes -= sizeof(PalMemRecord);
        palMemSet(pointer, 0xFE, record->size);
        recordGiveBack(record);
    } else {
        g_tracker.corruptedCount++;
    }
    unlock();
    const char* name = corrupted ? lastComponent(fileName) : "";
    if (head != PAL_MEM_HEAD_GUARD)
        MEM_LOG(PAL_LOG_LEVEL_ERROR,
                "Allocated memory (%p) head guard value incorrect! (Actual:0x%08X Expected:0x%08X).\n  "
                "Allocated:%s#%d Freed:%s#%d",
                pointer, head, PAL_MEM_HEAD_GUARD, allocFile, allocLine, name, line);
    if (tail != PAL_MEM_TAIL_GUARD)
        MEM_LOG(PAL_LOG_LEVEL_ERROR,
                "Allocated memory (%p) tail guard value incorrect! (Actual:0x%08X Expected:0x%08X).\n  "
                "Allocated:%s#%d Freed:%s#%d",
                pointer, tail, PAL_MEM_TAIL_GUARD, allocFile, allocLine, name, line);
    return 1;
}

}  // namespace

void* palMemAlloc(u32 size, const char* fileName, u32 line) {
    const char* name = lastComponent(fileName);
    u8* block = nullptr;
    if (size <= UINT32_MAX - kOverhead) block = static_cast<u8*>(palMalloc(size + kOverhead));
    if (block == nullptr) {
        MEM_LOG(PAL_LOG_LEVEL_WARNING, "Failed to alloc %u bytes memory", size);
        palMemPrintStatistics();
        MEM_LOG(PAL_LOG_LEVEL_ERROR, "Unable to allocate %d bytes. %s#%d", size, name, line);
        return nullptr;
    }
    kro::storeLe32(block + kHeadOffset, PAL_MEM_HEAD_GUARD);
    kro::storeLe32(block + kUserOffset + size, PAL_MEM_TAIL_GUARD);
    void* pointer = block + kUserOffset;
    if (!recordAdd(pointer, size, name, line)) {
        // An unlisted block could never be freed here: give it back and fail.
        palFree(block);
        return nullptr;
    }
    return pointer;
}

u32 palMemRecordAdd(void* pointer, u32 size, const char* fileName, u32 line) {
    return recordAdd(pointer, size, lastComponent(fileName), line);
}

void palMemFree(void* pointer, const char* fileName, u32 line) {
    if (pointer == nullptr) {
        MEM_LOG(PAL_LOG_LEVEL_WARNING, "Attempting free of NULL pointer. %s#%d", lastComponent(fileName), line);
        return;
    }
    if (recordRemove(pointer, fileName, line)) palFree(static_cast<u8*>(pointer) - kUserOffset);
}

u32 palMemRecordRemove(void* pointer, const char* fileName, u32 line) { return recordRemove(pointer, fileName, line); }

u32 palMemCheckGuards(void) {
    if (!g_tracker.initialised) {
        MEM_LOG(PAL_LOG_LEVEL_WARNING, "Prf memory is not initialized yet");
        return 1;
    }
    u32 result = 1;
    lock();
    for (PalMemRecord* r = g_tracker.head.next; r != &g_tracker.head; r = r->next) {
        if (r->corrupted || headGuard(r) != PAL_MEM_HEAD_GUARD || tailGuard(r) != PAL_MEM_TAIL_GUARD) {
            result = 0;
            break;
        }
    }
    unlock();
    return result;
}

u32 palMemCheckLiveGuards(void) {
    if (!g_tracker.initialised) return 1;
    u32 result = 1;
    lock();
    for (PalMemRecord* r = g_tracker.head.next; r != &g_tracker.head; r = r->next) {
        if (!r->corrupted && (headGuard(r) != PAL_MEM_HEAD_GUARD || tailGuard(r) != PAL_MEM_TAIL_GUARD)) {
            result = 0;
            break;
        }
    }
    unlock();
    return result;
}

u32 palMemGetCurrentAllocated(void) {
    if (!g_tracker.initialised) return 0;
    lock();
    u32 current = g_tracker.currentBytes;
    unlock();
    return current;
}

u32 palMemCorruptedCount(void) {
    if (!g_tracker.initialised) return 0;
    lock();
    u32 count = g_tracker.corruptedCount;
    unlock();
    return count;
}

void palMemPrintStatistics(void) {
    // The figures are copied under the mutex so a report taken while other threads
    // allocate shows one consistent moment.
    Tracker figures;
    if (g_tracker.initialised && g_tracker.mutex != nullptr) {
        lock();
        figures.callCount = g_tracker.callCount;
        figures.totalBytes = g_tracker.totalBytes;
        figures.currentBytes = g_tracker.currentBytes;
        figures.highWaterBytes = g_tracker.highWaterBytes;
        figures.recordBytes = g_tracker.recordBytes;
        figures.recordBytesAtHighWater = g_tracker.recordBytesAtHighWater;
        unlock();
    }
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "\n");
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "Memory Statistics");
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "%s", kRule);
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "  Number of memory allocation calls: %u", figures.callCount);
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "  Total memory allocated:            %u", figures.totalBytes);
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "  Allocated memory high water mark:  %u (+ %u for tracking needs)",
            figures.highWaterBytes, figures.recordBytesAtHighWater);
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "  Current memory allocated:          %u (+ %u for tracking needs)",
            figures.currentBytes, figures.recordBytes);
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "\n");
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "Memory Leaks");
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "%s", kRule);
    if (!g_tracker.initialised || g_tracker.mutex == nullptr) {
        MEM_LOG(PAL_LOG_LEVEL_WARNING, "      unknown");
        MEM_LOG(PAL_LOG_LEVEL_STATUS, "\n");
        return;
    }

    // Copy the list under the mutex, then write without it.
    std::vector<RecordView> records;
    bool damaged = false;
    const void* damagedEntry = nullptr;
    const void* damagedNext = nullptr;
    lock();
    for (PalMemRecord* r = g_tracker.head.next; r != &g_tracker.head; r = r->next) {
        if (r == nullptr || r->pointer == nullptr) {
            damaged = true;
            damagedEntry = r;
            damagedNext = r ? r->next : nullptr;
            break;
        }
        RecordView view{r->pointer, r->size, {}, r->line, r->corrupted, 0, 0};
        memcpy(view.fileName, r->fileName, kFileNameField);
        if (!r->corrupted) {
            view.head = headGuard(r);
            view.tail = tailGuard(r);
        }
        records.push_back(view);
    }
    unlock();

    if (damaged) {
        MEM_LOG(PAL_LOG_LEVEL_ERROR, "gMemlist=%p it.entry=%p it.next=%p", static_cast<void*>(&g_tracker.head),
                damagedEntry, damagedNext);
        MEM_LOG(PAL_LOG_LEVEL_STATUS, "\n");
        return;
    }
    if (records.empty()) {
        MEM_LOG(PAL_LOG_LEVEL_STATUS, "      none");
        MEM_LOG(PAL_LOG_LEVEL_STATUS, "\n");
        return;
    }
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "  address        size    file");
    MEM_LOG(PAL_LOG_LEVEL_STATUS,
            "  ------------- ------ --------------------------------------------------------------");
    for (const RecordView& r : records) {
        if (!r.corrupted) MEM_LOG(PAL_LOG_LEVEL_STATUS, "  %p %5d %s#%d", r.pointer, r.size, r.fileName, r.line);
    }
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "\n");
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "Memory Guarding Corruptions");
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "%s", kRule);
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "  address        size    actual    expected    file");
    MEM_LOG(PAL_LOG_LEVEL_STATUS,
            "  ------------- ------ ---------- ---------- ------------------------------------------");
    for (const RecordView& r : records) {
        if (r.corrupted) {
            MEM_LOG(PAL_LOG_LEVEL_STATUS, "  %p %5d     N/A       N/A     %s#%d", r.pointer, r.size, r.fileName,
                    r.line);
            continue;
        }
        if (r.head != PAL_MEM_HEAD_GUARD)
            MEM_LOG(PAL_LOG_LEVEL_STATUS, "  %p %5d 0x%08X 0x%08X %s#%d", r.pointer, r.size, r.head,
                    PAL_MEM_HEAD_GUARD, r.fileName, r.line);
        if (r.tail != PAL_MEM_TAIL_GUARD)
            MEM_LOG(PAL_LOG_LEVEL_STATUS, "  %p %5d 0x%08X 0x%08X %s#%d", r.pointer, r.size, r.tail,
                    PAL_MEM_TAIL_GUARD, r.fileName, r.line);
    }
    MEM_LOG(PAL_LOG_LEVEL_STATUS, "\n");
}
