// Events, mutexes, critical sections, waits and threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "kroResult.h"
#include "logCapture.h"
#include "palMem.h"
#include "palSync.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace {

// The same sequence runs for an auto-reset event (manual 0) and a manual-reset event (manual 1).
// After one set, the first zero-timeout wait succeeds for both. The second wait times out only for
// auto-reset, because the successful wait cleared its signal. Reset then clears the manual event,
// so a 10 ms wait times out.
TEST(Events, AutoResetReleasesOneWaitManualResetStaysSignalled) {
    const struct {
        u32 manual;
        u32 secondWait;
    } cases[] = {{0, KRO_RESULT_GEN_TIMEOUT}, {1, KRO_RESULT_OK}};
    for (const auto& c : cases) {
        PalSyncObject* event = palEventAlloc(c.manual, 0, nullptr);
        ASSERT_NE(event, nullptr);
        // The event was created unsignalled (second argument 0), so a poll times out at once.
        EXPECT_EQ(palEventWaitFor(event, 0), KRO_RESULT_GEN_TIMEOUT);
        EXPECT_EQ(palEventSet(event), KRO_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 0), KRO_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 0), c.secondWait);
        EXPECT_EQ(palEventReset(event), KRO_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 10), KRO_RESULT_GEN_TIMEOUT);
        EXPECT_EQ(palEventFree(event), KRO_RESULT_OK);
    }
}

// Allocating the same name twice gives two distinct records that share one event, and each record
// carries the name. A set made through the first record is seen through the second even after the
// first is freed. Only when every record is freed does the name lead to a new event.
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

// Every call rejects a null record with the null-pointer result. A forced failure of the first
// CreateEventA call makes palEventAlloc return null and log a warning ending in the injected
// error's code.
TEST(Events, NullRecordsAndFailedCreation) {
    EXPECT_EQ(palEventSet(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palEventReset(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palEventWaitFor(nullptr, 0), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palEventFree(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(palWaitForObject(nullptr, 0), KRO_RESULT_GEN_NULL_POINTER);
    // The capture starts before the failure so that the warning is recorded.
    zeltest::LogCapture capture;
    winapi::faultSet("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(palEventAlloc(0, 0, "failingEvent"), nullptr);
    winapi::faultClear();
    EXPECT_TRUE(capture.contains("WARNING: Failed to create the requested event. (8)"));
}

// The wait runs with the time scale set to 0.01. GetTickCount must still show at least 1900 of the
// 2000 ms as elapsed, leaving 100 ms of slack. The scale goes back to 1.0 so later tests run
// unscaled.
TEST(Events, WaitTimesOutAfterTheScaledTime) {
    winapi::timeScaleSet(0.01);
    PalSyncObject* event = palEventAlloc(0, 0, nullptr);
    u32 before = GetTickCount();
    EXPECT_EQ(palEventWaitFor(event, 2000), KRO_RESULT_GEN_TIMEOUT);
    EXPECT_GE(GetTickCount() - before, 1900u);
    palEventFree(event);
    winapi::timeScaleSet(1.0);
}

// Thread body that counts its runs in the atomic passed as argument and ends with code 7.
u32 finishQuickly(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 7;
}

// Waiting on a thread that has already ended succeeds both with an infinite and with a zero
// timeout, and the body ran exactly once.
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

// A missing body, record out-pointer or id out-pointer each answers bad-parameter. A failing
// _beginthreadex answers a system-call failure. runs staying 0 shows that none of these calls ran
// the body.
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

// State shared by the test and the thread: the event the thread blocks on, and the flag it sets
// once released.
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

// Freeing the record while the thread is still blocked releases only the record. The thread keeps
// running and finishes once the manual event is set.
TEST(Threads, FreeingTheRecordLeavesTheThreadRunning) {
    ReleaseAndFlag state;
    state.release = palEventAlloc(1, 0, nullptr);
    PalSyncObject* thread = nullptr;
    u32 id = 0;
    ASSERT_EQ(palThreadBegin(0, waitForRelease, &state, 0, &thread, &id), KRO_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(thread, 0), KRO_RESULT_GEN_TIMEOUT);
    EXPECT_EQ(palThreadFree(thread), KRO_RESULT_OK);
    palEventSet(state.release);
    // Polls up to 500 times at 2 ms each, about one second, before the check.
    for (int i = 0; i < 500 && !state.ran; i++) Sleep(2);
    EXPECT_TRUE(state.ran.load());
    palEventFree(state.release);
}

// Takes the mutex and returns without releasing it, so the thread ends while still owning it.
u32 takeMutexAndEnd(void* argument) {
    palMutexWait(static_cast<HANDLE>(argument), PAL_WAIT_INFINITE);
    return 0;
}

// Once the owning thread has ended, a wait of up to 1000 ms still succeeds and logs that the mutex
// was abandoned. The waiter then owns it, so its release succeeds.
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

// The mutex is created already owned (first argument 1) and then taken again by the same thread,
// so it needs two releases. Another thread can neither take it nor release it, and the failed
// release is logged with its error code in parentheses.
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

// The owner enters twice, so the other thread stays blocked until both leaves are done.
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
    // The 20 ms sleep gives the other thread time to get in if exclusion did not hold.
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

// The shared descriptor is built from a reset state, and its DACL bytes are checked. The control
// bits must show the DACL present and not defaulted.
TEST(SecurityDescriptor, NamedObjectsGrantTheUserTheProcessRunsAs) {
    palSecurityDescriptorReset();
    SECURITY_DESCRIPTOR descriptor;
    PACL dacl = nullptr;
    palSecurityDescriptorInit(&descriptor, &dacl, 1);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(descriptor.Revision, 1);
    EXPECT_EQ(descriptor.Control & 0x000C, 0x0004) << "DACL present, not defaulted";
    EXPECT_EQ(descriptor.Dacl, dacl);
    // geteuid gives the uid the process runs as, and its four bytes, low byte first, end the
    // expected SID.
    const u32 uid = static_cast<u32>(geteuid());
    const u8 expected[] = {
        0x02, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00,  // ACL: revision 2, 32 bytes, one entry
        0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x10,  // access-allowed entry, 24 bytes, GENERIC_ALL
        0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16,  // SID S-1-22-...: revision 1, two sub-authorities
        0x01, 0x00, 0x00, 0x00,                          // 1: a user account
        static_cast<u8>(uid), static_cast<u8>(uid >> 8), static_cast<u8>(uid >> 16), static_cast<u8>(uid >> 24),
    };
    // Only the first sizeof(expected) bytes of the ACL are compared.
    std::vector<u8> actual(reinterpret_cast<const u8*>(dacl), reinterpret_cast<const u8*>(dacl) + sizeof(expected));
    EXPECT_EQ(actual, std::vector<u8>(expected, expected + sizeof(expected)));

    // Built once: a second call leaves another descriptor alone.
    SECURITY_DESCRIPTOR untouched;
    // The 0xA5 filler shows whether the second call wrote anything into this descriptor.
    memset(&untouched, 0xA5, sizeof(untouched));
    PACL untouchedDacl = nullptr;
    // Once the shared descriptor is built, a further init fills in nothing: the DACL out-pointer
    // stays null and the revision keeps the filler.
    palSecurityDescriptorInit(&untouched, &untouchedDacl, 2);
    EXPECT_EQ(untouchedDacl, nullptr);
    EXPECT_EQ(untouched.Revision, 0xA5);

    // The shared descriptor of named objects is built again on the next named object.
    palSecurityDescriptorReset();
    // After the reset, creating a named event rebuilds the descriptor and succeeds.
    PalSyncObject* event = palEventAlloc(0, 0, "securedEventTest");
    EXPECT_NE(event, nullptr);
    palEventFree(event);
}

// Set only if code after palThreadExit ran.
std::atomic<bool> g_pastExit{false};

u32 exitWithNine(void*) {
    palThreadExit(9);
    g_pastExit = true;  // never reached
    return 1;
}

// palThreadExit ends the thread at once: the exit code read from its handle is 9, not the body's
// return of 1, and the line after the exit never ran.
TEST(Threads, ExitEndsTheCallingThreadWithItsCode) {
    PalSyncObject* thread = nullptr;
    u32 id = 0;
    ASSERT_EQ(palThreadBegin(0, exitWithNine, nullptr, 0, &thread, &id), KRO_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(thread, PAL_WAIT_INFINITE), KRO_RESULT_OK);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread->handle, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_FALSE(g_pastExit.load());
    EXPECT_EQ(palThreadFree(thread), KRO_RESULT_OK);
}

// The fault of the running case, armed by the case itself just before the call that
// is to fail (its set-up may call the same function: the tracker waits on its mutex).
const char* g_faultFunction = nullptr;
unsigned g_faultNth = 0;
// The failing call reports ERROR_GEN_FAILURE, whose code is the (31) at the end of the expected
// log lines.
void armFault() { winapi::faultSet(g_faultFunction, g_faultNth, ERROR_GEN_FAILURE); }

// A named event whose creation builds the shared descriptor from scratch.
u32 createSecuredEvent() {
    // The reset forces the event creation below to build the descriptor again, so it reaches the
    // armed call.
    palSecurityDescriptorReset();
    armFault();
    PalSyncObject* event = palEventAlloc(0, 0, "securedEventTest");
    // A failed build makes the named event creation return null, which is reported here as a
    // system-call failure.
    if (event == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    palEventFree(event);
    return KRO_RESULT_OK;
}

// Each case arms one fault, runs, and must answer the expected status and log a line matching the
// pattern. Around each case, the live handle count and the tracked bytes must return to their
// starting values, so every error path has to give back what it took.
TEST(FaultHook, ErrorPathsOfTheRuntime) {
    struct Case {
        const char* function;  // fails once, at its nth call after armFault()
        unsigned nth;
        u32 (*run)();  // answers the status the caller sees
        u32 status;
        const char* line;  // a log line matching this is written
    };
    const Case cases[] = {
        {"HeapAlloc", 2,  // the block is taken, its record is not: the block goes back
         [] {
             // The thread's kept record (the last one it gave back) goes to a block of
             // its own first, so the next record comes from the heap.
             void* holder = PAL_MEM_ALLOC(16);
             // Armed after holder is taken, so counting HeapAlloc calls starts with the block's
             // allocation.
             armFault();
             void* block = PAL_MEM_ALLOC(16);
             // holder is freed whether or not the block came through, so the case leaves no
             // tracked bytes behind.
             PAL_MEM_FREE(holder);
             if (block == nullptr) return u32{KRO_RESULT_SYS_OUT_OF_MEMORY};
             PAL_MEM_FREE(block);
             return u32{KRO_RESULT_OK};
         },
         KRO_RESULT_SYS_OUT_OF_MEMORY, R"(palUtil: ERROR: malloc failed\n)"},
        {"WaitForSingleObject", 1,
         [] {
             // The event is created signalled (second argument 1), so without the fault the
             // zero-timeout wait would succeed. Only the injected failure yields the system-call
             // result.
             PalSyncObject* event = palEventAlloc(0, 1, nullptr);
             armFault();
             u32 status = palEventWaitFor(event, 0);
             palEventFree(event);
             return status;
         },
         KRO_RESULT_SYS_CALL_FAILED, R"(WARNING: Failed to wait on the specified handle \(0x[0-9a-f]+\)\. \(31\)\n)"},
        {"CloseHandle", 1,  // the name copy and the record are freed all the same
         [] {
             PalSyncObject* event = palEventAlloc(1, 0, "closingEventTest");
             // The handle is saved before the free so the test can close it itself after the
             // failed CloseHandle; otherwise the live-handle check would fail.
             HANDLE handle = event->handle;
             armFault();
             u32 status = palEventFree(event);
             CloseHandle(handle);
             return status;
         },
         KRO_RESULT_SYS_CALL_FAILED, R"(WARNING: Failed to close the specified event\. \(31\)\n)"},
        {"CloseHandle", 1,
         [] {
             PalSyncObject* thread = nullptr;
             u32 id = 0;
             static std::atomic<int> runs{0};
             // The thread runs to completion first, so the free has only its handle left to close.
             // A failed close of a thread handle answers KRO_RESULT_GEN_INVALID, not the event
             // case's system-call failure.
             palThreadBegin(0, finishQuickly, &runs, 0, &thread, &id);
             palThreadWaitFor(thread, PAL_WAIT_INFINITE);
             HANDLE handle = thread->handle;
             armFault();
             u32 status = palThreadFree(thread);
             CloseHandle(handle);
             return status;
         },
         KRO_RESULT_GEN_INVALID, R"(WARNING: Failed to close the specified thread handle\. \(31\)\n)"},
        {"OpenProcessToken", 1, createSecuredEvent, KRO_RESULT_SYS_CALL_FAILED,
         R"(WARNING: AllocateAndInitializeSid Error\n)"},
        {"GetTokenInformation", 1, createSecuredEvent, KRO_RESULT_SYS_CALL_FAILED,
         R"(WARNING: AllocateAndInitializeSid Error\n)"},
        {"AllocateAndInitializeSid", 1, createSecuredEvent, KRO_RESULT_SYS_CALL_FAILED,
         R"(WARNING: AllocateAndInitializeSid Error\n)"},
        {"SetEntriesInAclA", 1, createSecuredEvent, KRO_RESULT_SYS_CALL_FAILED,
         R"(WARNING: SetEntriesInAcl Error\n)"},
        {"InitializeSecurityDescriptor", 1, createSecuredEvent, KRO_RESULT_SYS_CALL_FAILED,
         R"(WARNING: InitializeSecurityDescriptor Error\n)"},
        // Initialised but without its DACL: cleared, so the named event is refused.
        {"SetSecurityDescriptorDacl", 1, createSecuredEvent, KRO_RESULT_SYS_CALL_FAILED,
         R"(WARNING: SetSecurityDescriptorDacl Error\n)"},
    };
    // One allocation and free create the memory tracker and its mutex handle before any case takes
    // its live-handle count, so that handle is never counted as left open.
    PAL_MEM_FREE(PAL_MEM_ALLOC(1));  // the tracker (and its mutex handle) exists from here on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const size_t handles = winapi::handleLiveCount();
        const u32 bytes = palMemGetCurrentAllocated();
        zeltest::LogCapture capture;
        g_faultFunction = c.function;
        g_faultNth = c.nth;
        EXPECT_EQ(c.run(), c.status);
        // Cleared right after the run, before the checks, so a fault the case did not consume
        // cannot hit later calls.
        winapi::faultClear();
        const std::string text = capture.text();
        EXPECT_TRUE(std::regex_search(text, std::regex(c.line))) << text;
        EXPECT_EQ(winapi::handleLiveCount(), handles) << "handles left open";
        EXPECT_EQ(palMemGetCurrentAllocated(), bytes) << "tracked memory left behind";
    }
    // Built again by the next named object.
    palSecurityDescriptorReset();
}

}  // namespace
