// Events: manual- or auto-reset, latched; optionally named.
#include "core/internal.h"

namespace winapi {
namespace {

// An event that can be named and waited on. Its only state is the flag below, which SetEvent and
// ResetEvent write and waiters test through trySatisfyWait.
class Event : public NamedObject, public Waitable {
public:
    Event(bool manual, bool signalled) : manualReset(manual), signalled(signalled) {}
    Waitable* asWaitable() override { return this; }
    // Tests the state for one waiter. A manual-reset event stays signalled and lets every waiter
    // through, while an auto-reset one is consumed by the first waiter it satisfies. The
    // abandonment out flag is never touched.
    bool trySatisfyWait(bool*) override {
        if (!signalled) return false;
        if (!manualReset) signalled = false;  // an auto-reset event releases one waiter
        return true;
    }

    // Fixed when the event is created; opening the same name again keeps the first creator's kind.
    const bool manualReset;
    bool signalled;  // guarded by stateLock
};

// Carries CreateEventA's two flags through namedObjectCreate's void* argument to makeEvent.
struct EventArgs {
    bool manual;
    bool initial;
};

// Factory given to namedObjectCreate; arg must point to an EventArgs.
std::shared_ptr<NamedObject> makeEvent(void* arg) {
    auto* a = static_cast<EventArgs*>(arg);
    return std::make_shared<Event>(a->manual, a->initial);
}

// Given to namedObjectCreate to tell whether an object found under the name is an event.
bool isEvent(const NamedObject& object) { return dynamic_cast<const Event*>(&object) != nullptr; }

// Shared body of SetEvent and ResetEvent; function is the name passed to the fault hook.
BOOL setState(const char* function, HANDLE handle, bool signalled) {
    if (faultHit(function)) return FALSE;
    std::shared_ptr<Event> event = handleLookupAs<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(event->stateLock);
    event->signalled = signalled;
    // Only setting can satisfy a waiter, so a reset wakes nobody; the wake happens under
    // stateLock, together with the change it announces.
    if (signalled) event->wakeWaiters();
    return TRUE;
}

}  // namespace
}  // namespace winapi

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (winapi::faultHit("CreateEventA")) return nullptr;
    if (!winapi::securityAttributesValid(attributes)) return nullptr;
    // Any nonzero BOOL counts as TRUE.
    winapi::EventArgs args{manualReset != FALSE, initialState != FALSE};
    // Opening an existing event leaves its state and kind as they are.
    return winapi::namedObjectCreate(name, winapi::makeEvent, &args, winapi::isEvent, nullptr);
}

BOOL SetEvent(HANDLE event) { return winapi::setState("SetEvent", event, true); }

BOOL ResetEvent(HANDLE event) { return winapi::setState("ResetEvent", event, false); }
