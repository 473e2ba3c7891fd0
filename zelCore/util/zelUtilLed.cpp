// LED feedback: six fixed patterns sent to the sensor as LED configurations. A short
// pattern (accept, reject) is not cut off by the ready or off request that follows it:
// it is shown again for its remaining time, and the session's LED thread brings the
// ready pattern back when it has run out while a capture waits for a finger.
//
// The LED thread sleeps by waiting on its trigger event with a time-out, so a new
// request or the tear-down wakes it at once; the tear-down waits for it to end
// before the event, the lock and the session go away.
#include "zelUtilPriv.h"

#include "palPersistentData.h"

#define ZEL_UTIL_LED_STEP_SIZE 20u
#define ZEL_UTIL_LED_STEP_LASTING 65535u

namespace {

// One step of a pattern: duration, then the first settings bytes (the rest zero).
void setStep(u8* pEntry, u32 step, u32 durationMs, const u8* pSettings, u32 settingsLength) {
    u8* pStep = pEntry + 4 + step * ZEL_UTIL_LED_STEP_SIZE;
    storeLe32(pStep, durationMs);
    palMemCpy(pStep + 4, pSettings, settingsLength);
}

// Remaining time of the pattern now shown (the ready pattern is never protected).
// Under the LED lock. The elapsed time is the full 32-bit tick difference.
u32 ledRemaining(const ZelUtilSession* pSession) {
    const ZelUtilLedEvent& cur = pSession->curLedEvent;
    if (cur.id == ZEL_UTIL_LED_EVENT_READY) return 0;
    u32 elapsed = _zelEng()->pfnGetTickCount() - cur.startTick;
    return cur.durationMs > elapsed ? cur.durationMs - elapsed : 0;
}

// Sends one LED event (under the LED lock). A ready or off request while an accept or
// reject pattern is still running shows that pattern again for its remaining time
// and wakes the LED thread; any other request replaces the running pattern.
u32 _zelUtilSetLedEvent(ZelUtilSession* pSession, u8 ledEvent) {
    const u32 now = _zelEng()->pfnGetTickCount();
    ZelUtilLedEvent& cur = pSession->curLedEvent;
    ZelUtilLedEvent& next = pSession->newLedEvent;
    next.id = ledEvent;
    next.startTick = now;
    next.durationMs = loadLe32(pSession->ledEventsConfig.entry[ledEvent]);
    ZU_LOG_STATUS("led_event= %d", (int)ledEvent);

    const u32 elapsed = now - cur.startTick;
    pSession->bLedResume = 0;
    const bool deferrable = ledEvent == ZEL_UTIL_LED_EVENT_READY || ledEvent == ZEL_UTIL_LED_EVENT_OFF;
    if (deferrable && cur.id != ZEL_UTIL_LED_EVENT_READY && cur.durationMs > elapsed) {
        pSession->bLedResume = 1;
        const u32 remaining = cur.durationMs - elapsed;
        next.id = cur.id;
        next.startTick = now;
        next.durationMs = remaining;
        ZU_LOG_STATUS("nlastLedEvtDuration= %d, nRemDuration= %d", (int)elapsed, (int)remaining);
        if (pSession->hLedTriggerEvent != nullptr) palEventSet(pSession->hLedTriggerEvent);
    }

    u8 entry[ZEL_LED_CONFIG_SIZE];
    palMemCpy(entry, pSession->ledEventsConfig.entry[next.id], ZEL_LED_CONFIG_SIZE);
    storeLe32(entry, next.durationMs);
    u32 status = _zelEng()->pfnDeviceLedConfigure(pSession->hDevice, entry);
    cur = next;
    return status;
}

// The ready refresh of the LED thread: while a capture runs, show the ready pattern.
void _zelLedHandlerProc(ZelUtilSession* pSession) {
    u32 status = palCriticalSectionEnter(pSession->hLedLock);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("Failed to acquire led lock %d", (int)status);
        return;
    }
    if (pSession->bLedStop.load() == 0 && pSession->bLedDisabled.load() == 0 &&
        pSession->state.load() == ZEL_UTIL_STATE_CAPTURING && pSession->curLedEvent.id != ZEL_UTIL_LED_EVENT_READY) {
        status = _zelUtilSetLedEvent(pSession, ZEL_UTIL_LED_EVENT_READY);
        if (status != KRO_RESULT_OK) ZU_LOG_ERROR("Failed to set led event %d", (int)status);
    }
    palCriticalSectionLeave(pSession->hLedLock);
}

// The LED thread: woken by a resumed pattern, it sleeps out that pattern (a new
// request or the stop ends the sleep early and is looked at again), then shows the
// ready pattern if a capture runs. It never resets its own trigger: a request that
// arrives while it works stays signalled and is seen on the next wait.
u32 _zelUtilLedHandler(void* pArgument) {
    ZelUtilSession* pSession = static_cast<ZelUtilSession*>(pArgument);
    g_zelUtilLedThreadsRunning.fetch_add(1);
    while (pSession->bLedStop.load() == 0) {
        u32 status = palEventWaitFor(pSession->hLedTriggerEvent, PAL_WAIT_INFINITE);
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("led trigger wait failed (%d)", (int)status);
            break;
        }
        for (;;) {
            if (pSession->bLedStop.load() != 0) goto out;
            palCriticalSectionEnter(pSession->hLedLock);
            const u32 remaining = ledRemaining(pSession);
            palCriticalSectionLeave(pSession->hLedLock);
            if (remaining == 0) break;
            status = palEventWaitFor(pSession->hLedTriggerEvent, remaining);
            if (status != KRO_RESULT_OK && status != KRO_RESULT_GEN_TIMEOUT) {
                ZU_LOG_ERROR("led trigger wait failed (%d)", (int)status);
                goto out;
            }
        }
        _zelLedHandlerProc(pSession);
    }
out:
    g_zelUtilLedThreadsRunning.fetch_sub(1);
    return 0;
}

// Frees what LED set-up made (the thread has ended or never started).
void ledRelease(ZelUtilSession* pSession) {
    if (pSession->hLedTriggerEvent != nullptr) {
        palEventFree(pSession->hLedTriggerEvent);
        pSession->hLedTriggerEvent = nullptr;
    }
    if (pSession->hLedLock != nullptr) {
        palCriticalSectionFree(pSession->hLedLock);
        pSession->hLedLock = nullptr;
    }
}

}  // namespace

void _zelUtilLedDefaultConfig(LedEventsConfig* pConfig) {
    static const u8 kOff[] = {0x00, 0x00, 0x00, 0x20};
    static const u8 kReady[] = {0x05, 0x7f, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x7f, 0x7f};
    static const u8 kAcceptOn[] = {0x07, 0x7f, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x7f, 0x7f};
    static const u8 kRejectOn[] = {0x07, 0x7f, 0x00, 0x20, 0x7f, 0x7f};
    static const u8 kAcceptSecond[] = {0x00, 0x7f, 0x00, 0x20};
    static const u8 kBlinkOff[] = {0x01, 0x00, 0x00, 0x20};
    static const u8 kBlinkOn[] = {0x01, 0x7f, 0x00, 0x20};
    palMemSet(pConfig, 0, sizeof(*pConfig));

    u8* pEntry = pConfig->entry[ZEL_UTIL_LED_EVENT_OFF];
    for (u32 step = 0; step < 6; ++step) setStep(pEntry, step, 0, kOff, sizeof(kOff));

    pEntry = pConfig->entry[ZEL_UTIL_LED_EVENT_READY];
    storeLe32(pEntry, 160000);
    for (u32 step = 0; step < 3; ++step) setStep(pEntry, step, ZEL_UTIL_LED_STEP_LASTING, kReady, sizeof(kReady));

    const u8 acceptEvents[] = {ZEL_UTIL_LED_EVENT_ENROLL_ACCEPT, ZEL_UTIL_LED_EVENT_IDENTIFY_ACCEPT};
    for (u8 event : acceptEvents) {
        pEntry = pConfig->entry[event];
        storeLe32(pEntry, 500);
        setStep(pEntry, 0, 500, kAcceptOn, sizeof(kAcceptOn));
        setStep(pEntry, 1, 0, kOff, sizeof(kOff));
        setStep(pEntry, 2, 500, kAcceptSecond, sizeof(kAcceptSecond));
        setStep(pEntry, 3, 0, kOff, sizeof(kOff));
    }

    pEntry = pConfig->entry[ZEL_UTIL_LED_EVENT_ENROLL_REJECT];
    storeLe32(pEntry, 1000);
    setStep(pEntry, 0, 500, kRejectOn, sizeof(kRejectOn));
    setStep(pEntry, 1, 0, kOff, sizeof(kOff));
    setStep(pEntry, 2, 500, kAcceptSecond, sizeof(kAcceptSecond));
    setStep(pEntry, 3, 0, kOff, sizeof(kOff));

    pEntry = pConfig->entry[ZEL_UTIL_LED_EVENT_IDENTIFY_REJECT];
    storeLe32(pEntry, 1000);
    setStep(pEntry, 0, 75, kRejectOn, sizeof(kRejectOn));
    setStep(pEntry, 1, 75, kBlinkOff, sizeof(kBlinkOff));
    setStep(pEntry, 2, 75, kBlinkOn, sizeof(kBlinkOn));
    setStep(pEntry, 3, 75, kBlinkOff, sizeof(kBlinkOff));
}

bool _zelUtilLedLock(ZelUtilSession* pSession) {
    u32 status = palCriticalSectionEnter(pSession->hLedLock);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("Failed to acquire led lock %d", (int)status);
        return false;
    }
    return true;
}

void _zelUtilLedUnlock(ZelUtilSession* pSession, bool taken) {
    if (taken) palCriticalSectionLeave(pSession->hLedLock);
}

void _zelUtilSetLedEventLogged(ZelUtilSession* pSession, u8 ledEvent) {
    u32 status = zelUtilSetLedEvent(pSession, ledEvent);
    if (status != KRO_RESULT_OK) ZU_LOG_ERROR("Failed to set led event %d", (int)status);
}

void _zelUtilShowLedEvent(ZelUtilSession* pSession, u8 ledEvent) {
    bool taken = _zelUtilLedLock(pSession);
    _zelUtilSetLedEventLogged(pSession, ledEvent);
    _zelUtilLedUnlock(pSession, taken);
}

void _zelUtilSetState(ZelUtilSession* pSession, u32 state) {
    if (pSession->hLedLock == nullptr) {
        pSession->state.store(state);
        return;
    }
    palCriticalSectionEnter(pSession->hLedLock);
    pSession->state.store(state);
    palCriticalSectionLeave(pSession->hLedLock);
}

u32 zelUtilLedInitialize(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    // Running already: nothing is made twice.
    if (pSession->hLedThread != nullptr) return KRO_RESULT_OK;

    pSession->bLedDisabled.store(0);
    u32 disable = 0;
    if (palGetPersistentDataLongValue("SOFTWARE\\Brel\\Dbg", "disableLed", 0, &disable) != KRO_RESULT_OK) disable = 0;
    if (disable != 0) {
        pSession->bLedDisabled.store(1);
        ZU_LOG_WARNING("Led is disabled in persistent settings");
        return KRO_RESULT_OK;
    }

    _zelUtilLedDefaultConfig(&pSession->ledEventsConfig);
    u32 status = KRO_RESULT_OK;
    if (pSession->hLedLock == nullptr) {
        status = palCriticalSectionAlloc(&pSession->hLedLock);
        if (status != KRO_RESULT_OK) {
            ZU_LOG_ERROR("Failed to initialize Led CS %d", (int)status);
            pSession->hLedLock = nullptr;
            goto fail;
        }
    }
    // Unnamed: a named event would be shared with every process of the user.
    if (pSession->hLedTriggerEvent == nullptr) {
        pSession->hLedTriggerEvent = palEventAlloc(0, 0, nullptr);
        if (pSession->hLedTriggerEvent == nullptr) {
            ZU_LOG_ERROR("Failed to create led trigger event");
            status = KRO_RESULT_SYS_CALL_FAILED;
            goto fail;
        }
    }
    pSession->bLedStop.store(0);
    status = palThreadBegin(0, _zelUtilLedHandler, pSession, 0, &pSession->hLedThread, &pSession->ledThreadId);
    if (status != KRO_RESULT_OK) {
        ZU_LOG_ERROR("Failed to create led thread %d", (int)status);
        pSession->hLedThread = nullptr;
        goto fail;
    }
    return KRO_RESULT_OK;

fail:
    // The session goes on without LED handling.
    ledRelease(pSession);
    pSession->bLedDisabled.store(1);
    return status;
}

u32 zelUtilLedUnInitialize(ZelUtilSession* hZelSession) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    u32 status = KRO_RESULT_GEN_INVALID;
    if (pSession->hLedThread != nullptr) {
        pSession->bLedStop.store(1);
        palEventSet(pSession->hLedTriggerEvent);
        // The thread may be sleeping out a pattern: the trigger ends that sleep, and
        // nothing below is freed before it has ended.
        palThreadWaitFor(pSession->hLedThread, PAL_WAIT_INFINITE);
        status = palThreadFree(pSession->hLedThread);
        if (status != KRO_RESULT_OK) ZU_LOG_ERROR("failed to free led thread. %d", (int)status);
        pSession->hLedThread = nullptr;
    }
    palMemSet(&pSession->ledEventsConfig, 0, sizeof(pSession->ledEventsConfig));
    ledRelease(pSession);
    return status;
}

u32 zelUtilSetLedEvent(ZelUtilSession* hZelSession, u8 ledEvent) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelUtilSession* pSession = hZelSession;
    // The table has six entries.
    if (ledEvent >= ZEL_UTIL_LED_EVENT_COUNT) {
        ZU_LOG_ERROR("Invalid led event %d", (int)ledEvent);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pSession->bLedDisabled.load() != 0) {
        ZU_LOG_WARNING("Led disabled in registry. so skip");
        return KRO_RESULT_OK;
    }
    // The lock is recursive: callers that hold it already lose nothing, and a caller
    // without it (the console's LED test) is kept apart from the LED thread.
    bool taken = pSession->hLedLock != nullptr && palCriticalSectionEnter(pSession->hLedLock) == KRO_RESULT_OK;
    u32 status = _zelUtilSetLedEvent(pSession, ledEvent);
    if (taken) palCriticalSectionLeave(pSession->hLedLock);
    return status;
}

u32 zelUtilSetLedEventsConfig(ZelUtilSession* hZelSession, const LedEventsConfig* pConfig) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pConfig == nullptr) {
        ZU_LOG_WARNING("LedEventsConfig is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    bool taken = hZelSession->hLedLock != nullptr && palCriticalSectionEnter(hZelSession->hLedLock) == KRO_RESULT_OK;
    palMemCpy(&hZelSession->ledEventsConfig, pConfig, sizeof(LedEventsConfig));
    if (taken) palCriticalSectionLeave(hZelSession->hLedLock);
    return KRO_RESULT_OK;
}

u32 zelUtilGetLedEventsConfig(ZelUtilSession* hZelSession, LedEventsConfig* pConfig) {
    ZU_TRACE();
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("Invalid session handle passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pConfig == nullptr) {
        ZU_LOG_WARNING("LedEventsConfig is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    bool taken = hZelSession->hLedLock != nullptr && palCriticalSectionEnter(hZelSession->hLedLock) == KRO_RESULT_OK;
    palMemCpy(pConfig, &hZelSession->ledEventsConfig, sizeof(LedEventsConfig));
    if (taken) palCriticalSectionLeave(hZelSession->hLedLock);
    return KRO_RESULT_OK;
}

u32 zelUtilSetIndicator(ZelUtilSession* hZelSession, u32 enable) {
    ZU_TRACE_AS("zelUtilSetLedEvent");
    if (hZelSession == nullptr) {
        ZU_LOG_ERROR("hZelSession param is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    hZelSession->bLedDisabled.store(enable != 0 ? 0u : 1u);
    if (enable != 0) {
        ZU_LOG_STATUS(" ### Setting LED to enabled ###");
    } else {
        ZU_LOG_STATUS(" ### Setting LED to disabled  ###");
    }
    return KRO_RESULT_OK;
}
