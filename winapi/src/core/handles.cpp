// The live-handle table behind every HANDLE of the layer, the shared lock and condition
// of the waits that are not on kernel objects, thread ids, and CloseHandle.
//
// The table is an array of slots that only grows, in chunks that are never freed, so a
// slot's address stays valid for the life of the process. A handle value names its
// slot and the slot's generation:
//
//     value = (generation << (kSlotBits + 2)) | (slot << 2)
//
// so a lookup finds the slot from the value alone, with no table-wide lock: it takes
// only that slot's small lock to compare the value and copy the object's reference
// out. Closing a handle moves its slot to the next generation before the slot can be
// used again, so a value is never handed out twice, and a stale or forged value names
// either a slot that does not exist or a value the slot does not hold: it is simply not
// found. Generations start at 1, so every value is at least 1 << (kSlotBits + 2), far
// above the values the layer reserves below 0x1000, never null, and never
// INVALID_HANDLE_VALUE (its two low bits are clear). A slot whose generations have run
// out is retired instead of reused.
//
// A closed slot goes to a small cache of the closing thread, from which that thread's
// next handles are taken; only when the cache is empty or full does a thread take the
// one lock of the free list. So opening and closing a handle, as every CNG and
// CryptoAPI call sequence does several times, costs one atomic operation each way.
#include <atomic>
#include <thread>
#include <vector>

#include "core/internal.h"

namespace winapi {
namespace {

constexpr unsigned kSlotBits = 24;  // up to 16 Mi handles open at once
constexpr uint64_t kSlotMask = (uint64_t(1) << kSlotBits) - 1;
constexpr unsigned kChunkBits = 10;
constexpr size_t kChunkSlots = size_t(1) << kChunkBits;
constexpr size_t kChunkCount = size_t(1) << (kSlotBits - kChunkBits);
constexpr size_t kSlotLimit = kChunkCount * kChunkSlots;
// Generations fill the bits above the slot and the two clear low bits.
constexpr uint64_t kMaxGeneration = (uint64_t(1) << (64 - kSlotBits - 2)) - 1;
static_assert(sizeof(uintptr_t) == 8, "handle values hold a slot and a generation in 64 bits");
constexpr unsigned kThreadCache = 32;  // free slots a thread keeps for itself

// A lock held for a handful of instructions (a compare and a reference count change),
// so waiting on it spins briefly and then yields.
class SpinLock {
public:
    void lock() {
        for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins > 64) std::this_thread::yield();
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

struct Slot {
    SpinLock lock;
    // The value of the open handle, 0 while none is. Set by handleInsert after it has
    // stored the object (release), cleared under the lock by the removal; readers
    // compare it under the lock (acquire) before they touch the object.
    std::atomic<uint64_t> value{0};
    std::atomic<uint32_t> tag{0};    // the open handle's tag (handleInsertTagged)
    std::shared_ptr<Object> object;  // set while value is non-zero
    uint64_t generation = 1;         // of the next value; belongs to whoever holds the slot free
};

struct Chunk {
    Slot slots[kChunkSlots];
};

// The chunks, made on demand and never freed: plain zero-initialised storage with no
// destructor, so lookups need no initialisation guard and threads that outlive main
// still find it.
std::atomic<Chunk*> g_chunks[kChunkCount];
std::atomic<size_t> g_slotsMade{0};  // slots [0, g_slotsMade) exist

// Closed slots of every thread beyond the threads' own caches.
struct FreeList {
    SpinLock lock;
    std::vector<uint32_t> slots;
};

FreeList& freeList() {
    static FreeList* f = new FreeList;  // never destroyed: detached threads outlive main
    return *f;
}

// A thread's own free slots. Plain storage without a destructor (so it is usable at
// any point of the thread's life, its end included); the thread's CacheReturn hands
// the slots back to the free list when the thread ends, and from then on the thread
// uses the free list directly.
struct ThreadCache {
    uint32_t slots[kThreadCache];
    unsigned count;
    bool ended;
};
thread_local ThreadCache t_cache;

struct CacheReturn {
    ~CacheReturn() {
        ThreadCache& cache = t_cache;
        cache.ended = true;
        if (cache.count == 0) return;
        FreeList& f = freeList();
        std::lock_guard<SpinLock> guard(f.lock);
        f.slots.insert(f.slots.end(), cache.slots, cache.slots + cache.count);
        cache.count = 0;
    }
};
thread_local CacheReturn t_cacheReturn;

// Before a thread first keeps slots of its own: make sure they go back when it ends.
void cacheArm() { static_cast<void>(&t_cacheReturn); }

Slot& slotAt(size_t index) {
    return g_chunks[index >> kChunkBits].load(std::memory_order_acquire)->slots[index & (kChunkSlots - 1)];
}

size_t slotIndex(HANDLE handle) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(handle) >> 2) & kSlotMask);
}

// The slot a value would name; null for a value that is no handle of the table (low
// bits set, generation 0, slot never made).
inline Slot* slotOf(HANDLE handle) {
    const uint64_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 3) != 0 || (value >> (kSlotBits + 2)) == 0) return nullptr;
    const size_t index = slotIndex(handle);
    Chunk* chunk = g_chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk != nullptr ? &chunk->slots[index & (kChunkSlots - 1)] : nullptr;
}

// The slot holds the open handle `handle` (its lock held).
inline bool holds(const Slot& slot, HANDLE handle) {
    return slot.value.load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(handle);
}

// A free slot: the thread's own, else one of the free list (refilling the thread's
// cache), else a new one; SIZE_MAX when the table is full or out of memory.
size_t slotTake() {
    ThreadCache& cache = t_cache;
    if (cache.count > 0) return cache.slots[--cache.count];
    if (!cache.ended) cacheArm();
    FreeList& f = freeList();
    std::lock_guard<SpinLock> guard(f.lock);
    if (!f.slots.empty()) {
        while (!cache.ended && cache.count < kThreadCache / 2 && f.slots.size() > 1) {
            cache.slots[cache.count++] = f.slots.back();
            f.slots.pop_back();
        }
        const size_t index = f.slots.back();
        f.slots.pop_back();
        return index;
    }
    const size_t index = g_slotsMade.load(std::memory_order_relaxed);
    if (index == kSlotLimit) return SIZE_MAX;
    std::atomic<Chunk*>& chunk = g_chunks[index >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        Chunk* made = new (std::nothrow) Chunk;
        if (made == nullptr) return SIZE_MAX;
        chunk.store(made, std::memory_order_release);
    }
    g_slotsMade.store(index + 1, std::memory_order_release);
    return index;
}

// A slot whose handle was just closed, ready for its next generation.
void slotGiveBack(size_t index) {
    ThreadCache& cache = t_cache;
    if (!cache.ended && cache.count < kThreadCache) {
        if (cache.count == 0) cacheArm();
        cache.slots[cache.count++] = static_cast<uint32_t>(index);
        return;
    }
    FreeList& f = freeList();
    std::lock_guard<SpinLock> guard(f.lock);
    while (cache.count > kThreadCache / 2) f.slots.push_back(cache.slots[--cache.count]);
    f.slots.push_back(static_cast<uint32_t>(index));
}

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

}  // namespace

HANDLE handleInsert(std::shared_ptr<Object> object) { return handleInsertTagged(std::move(object), 0); }

HANDLE handleInsertTagged(std::shared_ptr<Object> object, uint32_t tag) {
    const size_t index = slotTake();
    if (index == SIZE_MAX) throw std::bad_alloc();  // as the map's insert did when memory ran out
    // The slot is this thread's alone until its value is published: no reader looks
    // at the object or the tag before it sees the value.
    Slot& slot = slotAt(index);
    const uint64_t value = slot.generation << (kSlotBits + 2) | uint64_t(index) << 2;
    slot.object = std::move(object);
    slot.tag.store(tag, std::memory_order_release);
    slot.value.store(value, std::memory_order_release);
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

bool handleReadTag(HANDLE handle, uint32_t* tag) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr || !holds(*slot, handle)) return false;
    // A tag stored for a later handle on the slot is stored (release) after this
    // handle's value was cleared: reading it (acquire) means the value read next is no
    // longer this handle's, and the tag is refused.
    const uint32_t read = slot->tag.load(std::memory_order_acquire);
    if (slot->value.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(handle)) return false;
    *tag = read;
    return true;
}

bool handleWriteTag(HANDLE handle, uint32_t tag) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr) return false;
    std::lock_guard<SpinLock> guard(slot->lock);
    if (!holds(*slot, handle)) return false;
    slot->tag.store(tag, std::memory_order_release);
    return true;
}

std::shared_ptr<Object> handleLookup(HANDLE handle) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr) return nullptr;
    std::lock_guard<SpinLock> guard(slot->lock);
    return holds(*slot, handle) ? slot->object : nullptr;
}

bool handleVisit(HANDLE handle, void (*visit)(Object& object, void* context), void* context) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr) return false;
    std::lock_guard<SpinLock> guard(slot->lock);
    if (!holds(*slot, handle)) return false;
    visit(*slot->object, context);
    return true;
}

bool handleIsOpen(HANDLE handle) {
    const Slot* slot = slotOf(handle);
    return slot != nullptr && holds(*slot, handle);
}

std::shared_ptr<Object> handleRemove(HANDLE handle) { return handleRemoveIf(handle, nullptr); }

std::shared_ptr<Object> handleRemoveIf(HANDLE handle, bool (*accept)(const Object&)) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr) return nullptr;
    std::shared_ptr<Object> object;
    bool reusable;
    {
        std::lock_guard<SpinLock> guard(slot->lock);
        if (!holds(*slot, handle)) return nullptr;
        if (accept != nullptr && !accept(*slot->object)) return nullptr;
        object = std::move(slot->object);
        slot->object = nullptr;
        slot->value.store(0, std::memory_order_relaxed);
        // The value just closed is never valid again.
        reusable = slot->generation < kMaxGeneration;
        ++slot->generation;
    }
    if (reusable) slotGiveBack(slotIndex(handle));
    // Outside every table lock: the object may take other locks (name table, waits).
    object->onHandleClosed();
    return object;
}

size_t handleLiveCount() {
    size_t live = 0;
    const size_t made = g_slotsMade.load(std::memory_order_acquire);
    for (size_t i = 0; i < made; ++i)
        if (slotAt(i).value.load(std::memory_order_acquire) != 0) ++live;
    return live;
}

std::mutex& waitLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::condition_variable& waitCondition() {
    static std::condition_variable* c = new std::condition_variable;
    return *c;
}

void waitNotifyAll() { waitCondition().notify_all(); }

DWORD threadIdAllocate() {
    DWORD id = g_nextThreadId.fetch_add(1);
    if (id == 0) id = g_nextThreadId.fetch_add(1);  // 0 is never a thread id
    return id;
}

void threadIdAssign(DWORD id) { t_threadId = id; }

DWORD currentThreadId() {
    if (t_threadId == 0) t_threadId = threadIdAllocate();
    return t_threadId;
}

}  // namespace winapi

BOOL CloseHandle(HANDLE handle) {
    if (winapi::faultHit("CloseHandle")) return FALSE;
    if (!winapi::handleRemove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetCurrentThreadId(void) {
    winapi::faultNote("GetCurrentThreadId");
    return winapi::currentThreadId();
}
