// Events, mutexes, waits, threads, critical sections, handles and the fault hook.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "winapi/security.h"
#include "winapiTest.h"

namespace {

// The fixture records the live handle count in SetUp and demands the same count in TearDown. Every
// test must therefore close each handle it opens, thread handles included. faultClear in TearDown
// drops any fault a test left armed.
class Sync : public ::testing::Test {
protected:
    void SetUp() override { handles_ = winapi::handleLiveCount(); }
    void TearDown() override {
        winapi::faultClear();
        EXPECT_EQ(winapi::handleLiveCount(), handles_) << "handles leaked";
    }
    size_t handles_ = 0;
};

TEST_F(Sync, ManualAndAutoResetAfterOneWait) {
    struct Case {
        BOOL manual;
        DWORD secondWait;
    } cases[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, (DWORD)WAIT_TIMEOUT}};
    for (const Case& c : cases) {
        HANDLE event = CreateEventA(nullptr, c.manual, TRUE, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait) << "manual=" << c.manual;
        // ResetEvent clears either kind, after which a zero wait times out in both cases.
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
        CloseHandle(event);
    }
}

struct Waiters {
    HANDLE event;
    // Counts waits that returned WAIT_OBJECT_0. It is atomic because several waiter threads
    // increment it.
    std::atomic<int> woken{0};
};

unsigned waitOnce(void* arg) {
    auto* w = static_cast<Waiters*>(arg);
    if (WaitForSingleObject(w->event, INFINITE) == WAIT_OBJECT_0) ++w->woken;
    return 0;
}

TEST_F(Sync, SetWithoutWaiterIsLatchedAndAutoResetReleasesOneWaiter) {
    Waiters w;
    w.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(SetEvent(w.event));  // nobody waits yet: the signal stays
    HANDLE first = wtest::startThread(waitOnce, &w);
    EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.woken, 1);
    EXPECT_EQ(WaitForSingleObject(w.event, 0), (DWORD)WAIT_TIMEOUT) << "the waiter consumed the signal";

    HANDLE threads[3];
    for (HANDLE& t : threads) t = wtest::startThread(waitOnce, &w);
    // Three waiters and three sets, rounds 2 to 4: each SetEvent must raise woken by exactly one.
    // The 20 ms pause gives a second, wrongly released waiter time to show up before the count is
    // checked. The third set lets the last thread end, so the joins below return.
    for (int round = 2; round <= 4; ++round) {
        SetEvent(w.event);
        while (w.woken < round) Sleep(1);
        Sleep(20);
        EXPECT_EQ(w.woken, round) << "one set must release exactly one waiter";
    }
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    CloseHandle(first);
    CloseHandle(w.event);
}

unsigned waitUntilSet(void* arg) {
    // The thread's exit code is 0 only when its wait was satisfied. The test reads it back with
    // GetExitCodeThread.
    return WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(Sync, AChangeToOneObjectWakesNobodyWaitingOnAnother) {
    // Three threads wait on an event that stays unset while a mutex and another event
    // change hands a thousand times each (as the memory tracker's mutex does on every
    // allocation): none of the three may be woken by those changes.
    HANDLE idle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // waitFigures().blocked counts threads blocked in a wait. The loop below waits until all three
    // are blocked, so wake-ups counted from here on come from the changes, not from threads still
    // starting up.
    const size_t blockedBefore = winapi::waitFigures().blocked;
    HANDLE threads[3];
    for (HANDLE& t : threads) t = wtest::startThread(waitUntilSet, idle);
    while (winapi::waitFigures().blocked < blockedBefore + 3) Sleep(1);
    const uint64_t wakeupsBefore = winapi::waitFigures().wakeups;

    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
        ASSERT_TRUE(ReleaseMutex(mutex));
        ASSERT_TRUE(SetEvent(other));
        // The auto-reset event is set and then consumed by the zero wait, so it never stays set
        // between rounds.
        ASSERT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    }
    // A rare spurious wake-up of a condition is allowed; one per change is not.
    EXPECT_LT(winapi::waitFigures().wakeups - wakeupsBefore, 10u);

    EXPECT_TRUE(SetEvent(idle));
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 0u) << "each waiter saw its event set";
        CloseHandle(t);
    }
    // Three blocked threads each need at least one wake-up to return.
    EXPECT_GE(winapi::waitFigures().wakeups - wakeupsBefore, 3u) << "setting the event woke its waiters";
    CloseHandle(other);
    CloseHandle(mutex);
    CloseHandle(idle);
}

TEST_F(Sync, NamedEventIsSharedAndLivesWhileAHandleIsOpen) {
    const char* name = "zelTestNamedEvent";
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, name);
    ASSERT_NE(a, nullptr);
    // Creating the name for the first time reports ERROR_SUCCESS. A later create with the same
    // name reports ERROR_ALREADY_EXISTS and yields a distinct handle.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    HANDLE b = CreateEventA(nullptr, FALSE, TRUE, name);  // kind and state of the existing event stay
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    // b sees the existing unset state even though it asked for an initial state of TRUE.
    EXPECT_EQ(WaitForSingleObject(b, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "manual reset, as first created";

    // The same name cannot name a mutex.
    SetLastError(0);
    // The name belongs to an event, so a mutex of that name is refused with ERROR_INVALID_HANDLE.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "still alive through the second handle";
    // c opens the same event again while b is still open.
    HANDLE c = CreateEventA(nullptr, TRUE, FALSE, name);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    CloseHandle(b);
    CloseHandle(c);

    // All three handles are closed, so the name now makes a new event, unset as requested.
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, name);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS) << "the name is freed with the last handle";
    EXPECT_EQ(WaitForSingleObject(fresh, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(fresh);
}

TEST_F(Sync, NamedEventWithSharedDescriptor) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // This is the builtin administrators SID with two sub-authorities, 32 and 544.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                         0, 0, &sid));
    EXPLICIT_ACCESS_A access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = static_cast<LPSTR>(sid);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclA(1, &access, nullptr, &acl), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(acl->AceCount, 1);
    // The SID is 8 fixed bytes plus 4 per sub-authority: 8 + 2 * 4 = 16.
    EXPECT_EQ(acl->AclSize, 8 + 8 + 16);  // header, ACE header and mask, SID with two sub-authorities
    FreeSid(sid);

    SECURITY_DESCRIPTOR descriptor;
    // Revision 2 is refused and the descriptor is left unused.
    EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_UNKNOWN_REVISION);
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    HANDLE event = CreateEventA(&attributes, FALSE, FALSE, "zelTestSecuredEvent");
    EXPECT_NE(event, nullptr);
    CloseHandle(event);

    // A zero-filled descriptor makes CreateEventA fail.
    SECURITY_DESCRIPTOR garbage{};
    attributes.lpSecurityDescriptor = &garbage;
    EXPECT_EQ(CreateEventA(&attributes, FALSE, FALSE, "zelTestSecuredEvent"), nullptr);
}

TEST_F(Sync, ProcessTokenNamesTheUserTheProcessRunsAs) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD needed = 0;
    // A size query with no buffer fails but reports the size needed: the TOKEN_USER header plus
    // the 16-byte SID checked below.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, sizeof(TOKEN_USER) + 16);
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } information;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, &information, sizeof information, &needed));
    const uint32_t uid = static_cast<uint32_t>(geteuid());
    // The layout is revision, sub-authority count, a six-byte big-endian authority ending in 22,
    // then each sub-authority as a little-endian 32-bit value. For uid 1000 the last four bytes
    // are E8 03 00 00.
    const BYTE expected[] = {1, 2, 0, 0, 0, 0, 0, 22,  // S-1-22-: revision 1, two sub-authorities
                             1, 0, 0, 0,                // 1: a user account
                             static_cast<BYTE>(uid), static_cast<BYTE>(uid >> 8), static_cast<BYTE>(uid >> 16),
                             static_cast<BYTE>(uid >> 24)};
    PSID sid = information.user.User.Sid;
    EXPECT_EQ(memcmp(sid, expected, sizeof expected), 0);
    EXPECT_EQ(*GetSidSubAuthorityCount(sid), 2);
    EXPECT_EQ(*GetSidSubAuthority(sid, 1), uid);
    EXPECT_EQ(GetSidIdentifierAuthority(sid)->Value[5], 22);
    EXPECT_TRUE(CloseHandle(token));

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE unqueryable = nullptr;
    // Opened with no access rights, so a query through it must be denied.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), 0, &unqueryable));
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"token opened without query access",
         [&] { return GetTokenInformation(unqueryable, TokenUser, &information, sizeof information, &needed); },
         ERROR_ACCESS_DENIED},
        {"an event is no token",
         [&] { return GetTokenInformation(event, TokenUser, &information, sizeof information, &needed); },
         ERROR_INVALID_HANDLE},
        {"an event is no process", [&] { return OpenProcessToken(event, TOKEN_QUERY, &token); },
         ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Clearing the error first means a call that fails without setting its error is caught by
        // the check below.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    CloseHandle(unqueryable);
    CloseHandle(event);
}

TEST_F(Sync, ProcessHeapZeroFillsOnRequestAndFailsOnDemand) {
    auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    // GetCurrentProcess returns a process handle, not a heap, so the allocation is refused.
    EXPECT_EQ(HeapAlloc(GetCurrentProcess(), 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The first HeapAlloc after this call fails with the given error. TearDown clears the hook.
    winapi::faultSet("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(Sync, WaitTimesOutAtTheScaledTime) {
    // At a scale of 0.001, the 20000 ms timeout passes in 20 ms of real time.
    wtest::ScopedTimeScale fast(0.001);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD before = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(event, 20000), (DWORD)WAIT_TIMEOUT);  // 20 ms of real time
    // The tick count advances by the full 20000, not 20, so it counts scaled time.
    EXPECT_GE(GetTickCount() - before, 20000u) << "the tick count runs at the same scale";
    CloseHandle(event);
}

TEST_F(Sync, TickCountStaysContinuousWhenTheScaleChanges) {
    // Between two reads the count may advance by no more than the real time that
    // passed, divided by the scale for the part that ran fast, and never go back. The
    // bound is measured, so a slow scheduler widens it instead of failing the test.
    using Clock = std::chrono::steady_clock;
    auto realMs = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    // At 0.0001, the 10000 ms sleep below lasts 1 ms of real time.
    constexpr double kFast = 0.0001;
    const Clock::time_point beforeTaken = Clock::now();
    const DWORD before = GetTickCount();
    DWORD during;
    Clock::time_point duringTaken, duringDone;
    {
        wtest::ScopedTimeScale fast(kFast);
        Sleep(10000);  // 1 ms of real time
        duringTaken = Clock::now();
        during = GetTickCount();
        duringDone = Clock::now();
        // Stand-in for a scheduler delay before the scale returns to 1: a quarter of a
        // real millisecond is 2,500 counts at this scale, and the bound must allow it.
        while (realMs(duringDone, Clock::now()) < 0.25) {
        }
    }
    const Clock::time_point fastEnded = Clock::now();
    const DWORD after = GetTickCount();
    const Clock::time_point afterTaken = Clock::now();

    EXPECT_GE(during - before, 10000u) << "the fast sleep counted in scaled time";
    // The upper bound is real elapsed time divided by the scale. For example, 1.2 real ms gives
    // 12000 counts, plus 2 for rounding.
    EXPECT_LE(during - before, realMs(beforeTaken, duringDone) / kFast + 2) << "no jump on the way in";
    // DWORD subtraction wraps, so a step back would look huge. Casting to int32_t makes it
    // negative.
    EXPECT_GE(static_cast<int32_t>(after - during), 0) << "no step back when real time returns";
    // The fast stretch is counted at 1/kFast counts per ms, and the whole interval once more at
    // one count per ms for the part after the scale returned to 1.
    EXPECT_LE(after - during, realMs(duringTaken, fastEnded) / kFast + realMs(duringTaken, afterTaken) + 2)
        << "no jump on the way out";
}

struct ThreadArgs {
    HANDLE go;
    bool viaEnd;
};

unsigned finishWith(void* arg) {
    auto* a = static_cast<ThreadArgs*>(arg);
    WaitForSingleObject(a->go, INFINITE);
    // _endthreadex ends the thread with code 7, so return 42 is never reached on this path.
    if (a->viaEnd) _endthreadex(7);
    return 42;
}

TEST_F(Sync, FinishedThreadCanBeWaitedOnTwice) {
    for (bool viaEnd : {false, true}) {
        ThreadArgs args{CreateEventA(nullptr, TRUE, FALSE, nullptr), viaEnd};
        unsigned id = 0;
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, finishWith, &args, 0, &id));
        ASSERT_NE(thread, nullptr);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, GetCurrentThreadId());
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        // The thread is still blocked on go, so its exit code reads STILL_ACTIVE.
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);
        SetEvent(args.go);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        // A finished thread stays signaled, so a second wait also returns at once.
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, viaEnd ? 7u : 42u);
        CloseHandle(thread);
        CloseHandle(args.go);
    }
    // A null start routine makes _beginthreadex return 0 and set ERROR_INVALID_PARAMETER.
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

struct MutexArgs {
    HANDLE mutex;
    bool viaEnd;
    BOOL released;
    DWORD error;
};

unsigned takeAndEnd(void* arg) {
    auto* a = static_cast<MutexArgs*>(arg);
    WaitForSingleObject(a->mutex, INFINITE);
    WaitForSingleObject(a->mutex, INFINITE);  // recursive: held twice
    if (a->viaEnd) _endthreadex(0);
    return 0;
}

TEST_F(Sync, AbandonedMutexGoesToTheNextWaiter) {
    for (bool viaEnd : {false, true}) {
        MutexArgs args{CreateMutexA(nullptr, FALSE, nullptr), viaEnd, FALSE, 0};
        HANDLE thread = wtest::startThread(takeAndEnd, &args);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        // The thread ended holding the mutex twice. The next waiter gets WAIT_ABANDONED and owns
        // it at one level, as the single successful release below shows.
        EXPECT_EQ(WaitForSingleObject(args.mutex, 0), WAIT_ABANDONED) << "viaEnd=" << viaEnd;
        EXPECT_TRUE(ReleaseMutex(args.mutex)) << "the waiter owns it";
        EXPECT_FALSE(ReleaseMutex(args.mutex));
        EXPECT_EQ(WaitForSingleObject(args.mutex, 0), WAIT_OBJECT_0) << "abandonment is told once";
        EXPECT_TRUE(ReleaseMutex(args.mutex));
        CloseHandle(thread);
        CloseHandle(args.mutex);
    }
}

struct ManyMutexes {
    std::vector<HANDLE> released;  // taken and given back by the thread
    HANDLE held;                   // taken, given back, taken again and kept
};

unsigned takeManyAndEnd(void* arg) {
    auto* m = static_cast<ManyMutexes*>(arg);
    for (int round = 0; round < 2; ++round)
        for (HANDLE mutex : m->released) {
            WaitForSingleObject(mutex, INFINITE);
            ReleaseMutex(mutex);
        }
    HANDLE gone = CreateMutexA(nullptr, TRUE, nullptr);  // closed while the thread knows it
    ReleaseMutex(gone);
    CloseHandle(gone);
    WaitForSingleObject(m->held, INFINITE);
    ReleaseMutex(m->held);
    // This second take is never released, so the thread ends holding only this mutex.
    WaitForSingleObject(m->held, INFINITE);
    return 0;
}

// A thread keeps track of the mutexes it has taken, however many: when it ends, only
// the one it still holds is abandoned.
TEST_F(Sync, OnlyTheMutexStillHeldIsAbandoned) {
    ManyMutexes m;
    // Forty mutexes, each taken and released twice, exercise the per-thread tracking well past a
    // handful of entries.
    for (int i = 0; i < 40; ++i) m.released.push_back(CreateMutexA(nullptr, FALSE, nullptr));
    m.held = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE thread = wtest::startThread(takeManyAndEnd, &m);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    for (HANDLE mutex : m.released) {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
    EXPECT_EQ(WaitForSingleObject(m.held, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m.held));
    CloseHandle(m.held);
    CloseHandle(thread);
}

// A mutex taken in place (free, or the thread's own) and one taken after waiting keep
// their threads apart alike: four threads take one mutex by turns, every second time
// first without waiting, and now and then hold it across a yield so that others
// block. They start blocked on it, so its first release must wake them; a wake-up
// that got lost shows as a wait that runs out.
struct Contenders {
    HANDLE mutex;
    int perThread;
    long counter;  // changed only while holding the mutex
    std::atomic<int> failed{0};
};

unsigned contend(void* arg) {
    auto* c = static_cast<Contenders*>(arg);
    for (int i = 0; i < c->perThread; ++i) {
        // Even iterations first try to take the mutex without waiting. Odd ones, and failed tries,
        // block for up to 20000 ms. Running out counts as a failure and ends the thread.
        DWORD result = i % 2 == 0 ? WaitForSingleObject(c->mutex, 0) : (DWORD)WAIT_TIMEOUT;
        if (result == WAIT_TIMEOUT) result = WaitForSingleObject(c->mutex, 20000);
        if (result != WAIT_OBJECT_0) {
            c->failed++;
            return 1;
        }
        // A read, an occasional yield, then a write of the old value plus one. If two threads were
        // ever inside at once, an increment would be lost and counter would fall below 4 * 2000 =
        // 8000.
        const long seen = c->counter;
        if (i % 64 == 0) Sleep(0);
        c->counter = seen + 1;
        if (!ReleaseMutex(c->mutex)) c->failed++;
    }
    return 0;
}

TEST_F(Sync, MutexKeepsThreadsApartTakenInPlaceOrAfterWaiting) {
    constexpr int kThreads = 4;
    // The main thread creates the mutex already owned, so all four threads block on it until the
    // release below.
    Contenders c{CreateMutexA(nullptr, TRUE, nullptr), 2000, 0};
    const size_t blockedBefore = winapi::waitFigures().blocked;
    const uint64_t wakeupsBefore = winapi::waitFigures().wakeups;
    HANDLE threads[kThreads];
    for (HANDLE& t : threads) t = wtest::startThread(contend, &c);
    while (winapi::waitFigures().blocked < blockedBefore + kThreads) Sleep(1);
    EXPECT_TRUE(ReleaseMutex(c.mutex));
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(c.failed.load(), 0);
    EXPECT_EQ(c.counter, long(kThreads) * c.perThread);
    // Each of the four blocked threads needs at least one wake-up to get past its first wait.
    EXPECT_GE(winapi::waitFigures().wakeups - wakeupsBefore, uint64_t(kThreads)) << "the release woke the waiters";
    CloseHandle(c.mutex);
}

struct Abandoner {
    HANDLE mutex;
    HANDLE taken;        // set once the thread holds the mutex
    size_t blockedWith;  // the thread ends once this many threads are blocked
};

unsigned takeTwiceAndEndBlocking(void* arg) {
    auto* a = static_cast<Abandoner*>(arg);
    WaitForSingleObject(a->mutex, INFINITE);
    WaitForSingleObject(a->mutex, INFINITE);
    SetEvent(a->taken);
    while (winapi::waitFigures().blocked < a->blockedWith) Sleep(1);
    return 0;
}

// A mutex abandoned while a thread that took it before waits for it, or before that
// thread comes to wait, is told abandoned to it once.
TEST_F(Sync, AbandonedMutexIsToldOnceToAThreadThatTookItBefore) {
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "blocked on it" : "comes later");
        Abandoner a{CreateMutexA(nullptr, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                    winapi::waitFigures().blocked + (waiting ? 1 : 0)};
        // The main thread takes and releases the mutex before the other thread exists, so it is a
        // thread that took it before.
        ASSERT_EQ(WaitForSingleObject(a.mutex, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(ReleaseMutex(a.mutex));
        HANDLE thread = wtest::startThread(takeTwiceAndEndBlocking, &a);
        ASSERT_EQ(WaitForSingleObject(a.taken, INFINITE), WAIT_OBJECT_0);
        if (!waiting) {
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        }
        // When waiting, a 20000 ms limit covers the time until the holder ends. Otherwise the
        // holder has already ended and a zero wait suffices.
        EXPECT_EQ(WaitForSingleObject(a.mutex, waiting ? 20000 : 0), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(a.mutex));
        EXPECT_EQ(WaitForSingleObject(a.mutex, 0), WAIT_OBJECT_0) << "abandonment is told once";
        EXPECT_TRUE(ReleaseMutex(a.mutex));
        // The one level granted by the abandoned take and the one from the wait above are both
        // released, so a third release fails.
        EXPECT_FALSE(ReleaseMutex(a.mutex));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
        CloseHandle(a.taken);
        CloseHandle(a.mutex);
    }
}

// A handle of a mutex the thread has taken before is as dead as any other once it
// is closed, while another handle of the same mutex still serves.
TEST_F(Sync, ClosedHandleOfAMutexTakenBeforeIsInvalid) {
    const char* name = "zelTestNamedMutex";
    HANDLE first = CreateMutexA(nullptr, FALSE, name);
    // A second handle to the same named mutex.
    HANDLE second = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(second, nullptr);
    for (HANDLE h : {first, second}) {
        ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(ReleaseMutex(h));
    }
    // The mutex is taken through first, and then first is closed.
    ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The closed handle fails even though the mutex it named is still held.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
    // Ownership belongs to the thread, not to the handle, so it survives the close and is released
    // through second.
    EXPECT_TRUE(ReleaseMutex(second)) << "the mutex is still held through the other handle";
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(second));
    CloseHandle(second);
}

unsigned releaseForeign(void* arg) {
    auto* a = static_cast<MutexArgs*>(arg);
    a->released = ReleaseMutex(a->mutex);
    a->error = GetLastError();
    // viaEnd is reused here to hold whether the zero wait timed out, that is, whether another
    // thread still held the mutex.
    a->viaEnd = WaitForSingleObject(a->mutex, 0) == (DWORD)WAIT_TIMEOUT;
    return 0;
}

TEST_F(Sync, OnlyTheOwnerReleasesARecursiveMutex) {
    // The mutex is created owned (level one) and the wait below adds level two.
    MutexArgs args{CreateMutexA(nullptr, TRUE, nullptr), false, TRUE, 0};
    EXPECT_EQ(WaitForSingleObject(args.mutex, 0), WAIT_OBJECT_0);  // second level
    HANDLE thread = wtest::startThread(releaseForeign, &args);
    WaitForSingleObject(thread, INFINITE);
    EXPECT_FALSE(args.released);
    EXPECT_EQ(args.error, (DWORD)ERROR_NOT_OWNER);
    EXPECT_TRUE(args.viaEnd) << "held by the main thread";
    EXPECT_TRUE(ReleaseMutex(args.mutex));
    EXPECT_TRUE(ReleaseMutex(args.mutex));
    // Both levels are gone, so a third release fails with ERROR_NOT_OWNER.
    EXPECT_FALSE(ReleaseMutex(args.mutex));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    CloseHandle(thread);
    CloseHandle(args.mutex);
}

struct SectionArgs {
    CRITICAL_SECTION section;
    std::atomic<bool> entered{false};
};

unsigned enterSection(void* arg) {
    auto* a = static_cast<SectionArgs*>(arg);
    EnterCriticalSection(&a->section);
    a->entered = true;
    LeaveCriticalSection(&a->section);
    return 0;
}

TEST_F(Sync, CriticalSectionIsRecursive) {
    SectionArgs args;
    InitializeCriticalSection(&args.section);
    EnterCriticalSection(&args.section);
    EnterCriticalSection(&args.section);
    HANDLE thread = wtest::startThread(enterSection, &args);
    LeaveCriticalSection(&args.section);
    // One of the two levels is still held, so the thread stays blocked for the whole 30 ms.
    EXPECT_EQ(WaitForSingleObject(thread, 30), (DWORD)WAIT_TIMEOUT) << "still held once";
    EXPECT_FALSE(args.entered);
    LeaveCriticalSection(&args.section);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(args.entered);
    CloseHandle(thread);
    DeleteCriticalSection(&args.section);
}

TEST_F(Sync, StaleForgedAndWrongKindHandlesAreInvalid) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    CloseHandle(event);
    HANDLE again = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(again, event) << "handle values are never reused";
    // This value never came from a create call.
    HANDLE forged = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777));
    DWORD code;
    WIN32_FIND_DATAA data;
    // Each call runs when the array is initialized, in the order listed.
    struct Case {
        const char* what;
        bool failed;
    } cases[] = {
        {"SetEvent stale", !SetEvent(event)},
        {"ResetEvent forged", !ResetEvent(forged)},
        {"SetEvent on a mutex", !SetEvent(mutex)},
        {"ReleaseMutex on an event", !ReleaseMutex(again)},
        {"Wait stale", WaitForSingleObject(event, 0) == WAIT_FAILED},
        {"Wait null", WaitForSingleObject(nullptr, 0) == WAIT_FAILED},
        {"CloseHandle stale", !CloseHandle(event)},
        {"CloseHandle invalid value", !CloseHandle(INVALID_HANDLE_VALUE)},
        {"GetExitCodeThread on an event", !GetExitCodeThread(again, &code)},
        {"FindNextFileA on an event", !FindNextFileA(again, &data)},
        {"FindClose on a mutex", !FindClose(mutex)},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.failed) << c.what;
    // Each case above set the same error; check it through one more call.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(again);
    CloseHandle(mutex);
}

TEST_F(Sync, FaultHookFailsTheNthCallThenPasses) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Only the second SetEvent call fails. The first and third pass.
    winapi::faultSet("SetEvent", 2, ERROR_GEN_FAILURE);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE);
    EXPECT_TRUE(SetEvent(event));

    winapi::faultSet("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
    // Two faults are armed at once. Each counts only the calls of its own function.
    winapi::faultSet("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    // While recording is on, the names of the calls made are kept in order and read back below.
    winapi::faultRecord(true);
    SetEvent(event);
    WaitForSingleObject(event, 0);
    CloseHandle(event);
    winapi::faultRecord(false);
    EXPECT_EQ(winapi::faultRecordedCalls(),
              (std::vector<std::string>{"SetEvent", "WaitForSingleObject", "CloseHandle"}));
}

unsigned reportThreadId(void* arg) {
    *static_cast<DWORD*>(arg) = GetCurrentThreadId();
    return 0;
}

TEST_F(Sync, ThreadIdsAreSmallUniqueAndNonZero) {
    DWORD ids[4] = {};
    std::set<DWORD> seen{GetCurrentThreadId()};
    for (DWORD& id : ids) {
        unsigned reported = 0;
        // The thread writes its own id through arg. That id must match the one _beginthreadex
        // reports through its last argument.
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, reportThreadId, &id, 0, &reported));
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_EQ(id, reported);
        seen.insert(id);
    }
    // The main thread plus four distinct thread ids give five entries.
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

TEST_F(Sync, ProcessorCountOverride) {
    SYSTEM_INFO info;
    winapi::processorCountOverride(1);
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, 1u);
    // An override of 0 removes the limit and reports the real count again.
    winapi::processorCountOverride(0);
    GetSystemInfo(&info);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
}

}  // namespace
