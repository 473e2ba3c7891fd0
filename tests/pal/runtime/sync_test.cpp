// Events, mutexes, critical sections, waits and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kroResult.h"
#include "logCapture.h"
#include "palSync.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace {

TEST(Events, AutoResetReleasesOneWaitManualResetStaysSignalled) {
    const struct {
        u32 manual;
        u32 secondWait;
    } cases[] = {{0, KRO_RESULT_GEN_TIMEOUT}, {1, KRO_RESULT_OK}};
    for (const auto& c : cases) {
        PalSyncObject* event = palEventAlloc(c.manual, 0, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(palEventWaitFor(event, 0), KRO_RESULT_GEN_TIMEOUT);
        EXPECT_EQ(palEventSet(event), KRO_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 0), KRO_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 0), c.secondWait);
        EXPECT_EQ(palEventReset(event), KRO_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 10), KRO_RESULT_GEN_TIMEOUT);
        EXPECT_EQ(palEventFree(event), KRO_RESULT_OK);
    }
}

TEST(Events, NamedEventIsSharedAndKeptAliveByItsHandles) {
    PalSyncObject* first = palEventAlloc(0, 0, "ledTriggerEventTest");
    PalSyncObject* second = palEventAlloc(0, 0, "ledTriggerEventTest");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(second->name, "ledTriggerEventTest");
    EXPECT_EQ(palEventSet(first), KRO_RESULT_OK);
    EXPECT_EQ(palEventFree(first), KRO_RESULT_OK);
    // The event outlives the record that created it.
    EXPECT_EQ(palEventWaitFor(second, 0), KRO_RESULT_OK);
    EXPECT_EQ(palEventFree(second), KRO_RESULT_OK);
    // With every handle closed the name is free again: a new, unsignalled event.
    PalSyncObject* third = palEventAlloc(1, 0, "ledTriggerEventTest");
    EXPECT_EQ(palEventWaitFor(third, 0), KRO_RESULT_GEN_TIMEOUT);
    palEventFree(third);
}

TEST(Events, NullRecordsAndFailedCreation) {
    EXPECT_EQ(palEventSet(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palEventReset(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palEventWaitFor(nullptr, 0), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palEventFree(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palWaitForObject(nullptr, 0), KRO_RESULT_GEN_NULL_POINTER);
    zeltest::LogCapture capture;
    winapi::faultSet("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(palEventAlloc(0, 0, "failingEvent"), nullptr);
    winapi::faultClear();
    EXPECT_TRUE(capture.contains("WARNING: Failed to create the requested event. (8)"));
}

TEST(Events, WaitTimesOutAfterTheScaledTime) {
    winapi::timeScaleSet(0.01);
    PalSyncObject* event = palEventAlloc(0, 0, nullptr);
    u32 before = GetTickCount();
    EXPECT_EQ(palEventWaitFor(event, 2000), KRO_RESULT_GEN_TIMEOUT);
    EXPECT_GE(GetTickCount() - before, 1900u);
    palEventFree(event);
    winapi::timeScaleSet(1.0);
}

u32 finishQuickly(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 7;
}

TEST(Threads, FinishedThreadCanBeWaitedOnTwice) {
    std::atomic<int> runs{0};
    PalSyncObject* thread = nullptr;
    u32 id = 0;
    ASSERT_EQ(palThreadBegin(0, finishQuickly, &runs, 0, &thread, &id), KRO_RESULT_OK);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(palThreadWaitFor(thread, PAL_WAIT_INFINITE), KRO_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(thread, 0), KRO_RESULT_OK);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(palThreadFree(thread), KRO_RESULT_OK);
}

TEST(Threads, ArgumentChecksStartNothing) {
    PalSyncObject* thread = nullptr;
    u32 id = 0;
    std::atomic<int> runs{0};
    EXPECT_EQ(palThreadBegin(0, nullptr, &runs, 0, &thread, &id), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(palThreadBegin(0, finishQuickly, &runs, 0, nullptr, &id), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(palThreadBegin(0, finishQuickly, &runs, 0, &thread, nullptr), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(palThreadFree(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    winapi::faultSet("_beginthreadex", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(palThreadBegin(0, finishQuickly, &runs, 0, &thread, &id), KRO_RESULT_SYS_CALL_FAILED);
    winapi::faultClear();
    EXPECT_EQ(runs.load(), 0);
}

struct ReleaseAndFlag {
    PalSyncObject* release;
    std::atomic<bool> ran{false};
};

u32 waitForRelease(void* argument) {
    auto* state = static_cast<ReleaseAndFlag*>(argument);
    palEventWaitFor(state->release, PAL_WAIT_INFINITE);
    state->ran = true;
    return 0;
}

TEST(Threads, FreeingTheRecordLeavesTheThreadRunning) {
    ReleaseAndFlag state;
    state.release = palEventAlloc(1, 0, nullptr);
    PalSyncObject* thread = nullptr;
    u32 id = 0;
    ASSERT_EQ(palThreadBegin(0, waitForRelease, &state, 0, &thread, &id), KRO_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(thread, 0), KRO_RESULT_GEN_TIMEOUT);
    EXPECT_EQ(palThreadFree(thread), KRO_RESULT_OK);
    palEventSet(state.release);
    for (int i = 0; i < 500 && !state.ran; i++) Sleep(2);
    EXPECT_TRUE(state.ran.load());
    palEventFree(state.release);
}

u32 takeMutexAndEnd(void* argument) {
    palMutexWait(static_cast<HANDLE>(argument), PAL_WAIT_INFINITE);
    return 0;
}

TEST(Mutex, AbandonedMutexIsAcquiredByTheWaiter) {
    HANDLE mutex = palMutexAlloc(0, nullptr);
    ASSERT_NE(mutex, nullptr);
    PalSyncObject* thread = nullptr;
    u32 id = 0;
    ASSERT_EQ(palThreadBegin(0, takeMutexAndEnd, mutex, 0, &thread, &id), KRO_RESULT_OK);
    palThreadWaitFor(thread, PAL_WAIT_INFINITE);
    palThreadFree(thread);
    zeltest::LogCapture capture;
    EXPECT_EQ(palMutexWait(mutex, 1000), KRO_RESULT_OK);
    EXPECT_TRUE(capture.contains("Abandoned mutex"));
    EXPECT_EQ(palMutexRelease(mutex), KRO_RESULT_OK);
    EXPECT_EQ(palMutexFree(mutex), KRO_RESULT_OK);
}

TEST(Mutex, RecursiveOwnershipAndReleaseByNonOwner) {
    HANDLE mutex = palMutexAlloc(1, nullptr);
    EXPECT_EQ(palMutexWait(mutex, 0), KRO_RESULT_OK);
    std::thread other([mutex] {
        EXPECT_EQ(palMutexWait(mutex, 0), KRO_RESULT_GEN_TIMEOUT);
        zeltest::LogCapture capture;
        EXPECT_EQ(palMutexRelease(mutex), KRO_RESULT_SYS_CALL_FAILED);
        EXPECT_TRUE(capture.contains("Failed to release the specified mutex"));
        EXPECT_TRUE(capture.contains(". (288)"));
    });
    other.join();
    EXPECT_EQ(palMutexRelease(mutex), KRO_RESULT_OK);
    EXPECT_EQ(palMutexRelease(mutex), KRO_RESULT_OK);
    EXPECT_EQ(palMutexFree(mutex), KRO_RESULT_OK);
    EXPECT_EQ(palMutexFree(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palMutexRelease(nullptr), KRO_RESULT_GEN_NULL_POINTER);
}

TEST(CriticalSection, RecursiveAndExclusive) {
    PalCriticalSection* section = nullptr;
    ASSERT_EQ(palCriticalSectionAlloc(&section), KRO_RESULT_OK);
    EXPECT_EQ(palCriticalSectionEnter(section), KRO_RESULT_OK);
    EXPECT_EQ(palCriticalSectionEnter(section), KRO_RESULT_OK);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        palCriticalSectionEnter(section);
        entered = true;
        palCriticalSectionLeave(section);
    });
    Sleep(20);
    EXPECT_FALSE(entered.load());
    palCriticalSectionLeave(section);
    palCriticalSectionLeave(section);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(palCriticalSectionFree(section), KRO_RESULT_OK);
    EXPECT_EQ(palCriticalSectionAlloc(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palCriticalSectionEnter(nullptr), KRO_RESULT_GEN_NULL_POINTER);
}

}  // namespace
