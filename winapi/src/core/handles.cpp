// The live-handle table behind every HANDLE of the layer, the shared lock and condition
// of the waits that are not on kernel objects, thread ids, and CloseHandle.
#include <atomic>
#include <unordered_map>

#include "core/internal.h"

namespace winapi {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> live;
    uintptr_t next = 0x1000;  // grows by 4 and is never reused
};

HandleTable& table() {
    static HandleTable* t = new HandleTable;  // never destroyed: detached threads outlive main
    return *t;
}

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

}  // namespace

HANDLE handleInsert(std::shared_ptr<Object> object) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    t.live.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> handleLookup(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.live.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.live.end() ? nullptr : it->second;
}

std::shared_ptr<Object> handleRemove(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    std::shared_ptr<Object> object;
    {
        HandleTable& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.live.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.live.end()) return nullptr;
        object = std::move(it->second);
        t.live.erase(it);
    }
    // Outside the table lock: the object may take other locks (name table, waits).
    object->onHandleClosed();
    return object;
}

size_t handleLiveCount() {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.live.size();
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
