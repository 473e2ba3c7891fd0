// The optical-emulation event library the console loads when the device reports the
// optical-emulation capability: finger down (1) and finger lifted (2) go to one
// registered callback, on a thread of this library, for the events of its mask.
//
// Where the events come from is this library's business. Here they are handed in
// through ujxEventNotifySimulate (tests and tools that stand in for the emulator) and
// wait until a callback whose mask holds them is registered;
// ujxEventNotifyFailNextOpen makes the next open fail, so that a host's failure path
// can be run.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace {

typedef uint32_t (*Callback)(void* pContext, uint32_t event, void* pUnused);

struct Library {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<uint32_t> events;
    std::thread thread;
    bool open = false;
    bool stop = false;
    bool failNextOpen = false;
    bool delivering = false;  // a callback runs now
    Callback callback = nullptr;
    void* context = nullptr;
    uint32_t mask = 0;

    // Unloaded while still open: the thread ends before the library's code goes.
    ~Library() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};

// One instance per load of the library, gone (with what it holds) at its unload.
Library& library() {
    static Library l;
    return l;
}

// The first queued event that the registered callback wants, or false.
bool takeWanted(Library& l, uint32_t* pEvent) {
    if (l.callback == nullptr) return false;
    for (auto it = l.events.begin(); it != l.events.end(); ++it) {
        if ((*it & l.mask) != 0) {
            *pEvent = *it;
            l.events.erase(it);
            return true;
        }
    }
    return false;
}

void deliverLoop() {
    Library& l = library();
    std::unique_lock<std::mutex> guard(l.lock);
    for (;;) {
        uint32_t event = 0;
        l.wake.wait(guard, [&] { return l.stop || takeWanted(l, &event); });
        if (l.stop) return;
        Callback callback = l.callback;
        void* context = l.context;
        l.delivering = true;
        guard.unlock();
        callback(context, event, nullptr);
        guard.lock();
        l.delivering = false;
        l.idle.notify_all();
    }
}

}  // namespace

extern "C" {

// 0 when open (also when it was open already); 1 when asked to fail.
__attribute__((visibility("default"))) uint32_t ujxEventNotifyOpen(void) {
    Library& l = library();
    std::lock_guard<std::mutex> guard(l.lock);
    if (l.failNextOpen) {
        l.failNextOpen = false;
        return 1;
    }
    if (l.open) return 0;
    l.stop = false;
    l.events.clear();
    l.thread = std::thread(deliverLoop);
    l.open = true;
    return 0;
}

// 0; 1 when not open. No callback runs after it returns.
__attribute__((visibility("default"))) uint32_t ujxEventNotifyClose(void) {
    Library& l = library();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        if (!l.open) return 1;
        l.open = false;
        l.stop = true;
        l.callback = nullptr;
        l.context = nullptr;
        l.mask = 0;
        thread = std::move(l.thread);
    }
    l.wake.notify_all();
    if (thread.joinable()) thread.join();
    return 0;
}

// 0; 1 when not open or without a callback. Replaces an earlier registration.
__attribute__((visibility("default"))) uint32_t ujxEventNotifyCallbackEnable(uint32_t eventMask, Callback callback,
                                                                          void* context) {
    Library& l = library();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.open || callback == nullptr) return 1;
    l.callback = callback;
    l.context = context;
    l.mask = eventMask;
    l.wake.notify_all();
    return 0;
}

// 0; 1 when nothing was enabled. No callback runs after it returns (unless it is
// called from inside the callback, which then ends normally).
__attribute__((visibility("default"))) uint32_t ujxEventNotifyCallbackDisable(void) {
    Library& l = library();
    std::unique_lock<std::mutex> guard(l.lock);
    if (l.callback == nullptr) return 1;
    l.callback = nullptr;
    l.context = nullptr;
    l.mask = 0;
    if (l.thread.get_id() != std::this_thread::get_id()) l.idle.wait(guard, [&] { return !l.delivering; });
    return 0;
}

// Queues one finger event (1 down, 2 lifted) for the library's thread. 0; 1 when the
// library is not open.
__attribute__((visibility("default"))) uint32_t ujxEventNotifySimulate(uint32_t event) {
    Library& l = library();
    {
        std::lock_guard<std::mutex> guard(l.lock);
        if (!l.open) return 1;
        l.events.push_back(event);
    }
    l.wake.notify_all();
    return 0;
}

// The next open answers 1.
__attribute__((visibility("default"))) void ujxEventNotifyFailNextOpen(void) {
    Library& l = library();
    std::lock_guard<std::mutex> guard(l.lock);
    l.failNextOpen = true;
}

}  // extern "C"
