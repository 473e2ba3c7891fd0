// Fails a test that leaves tracked memory behind or damages a guard.
#include <gtest/gtest.h>

#include "palMem.h"
#include "zelTest.h"

namespace zeltest {
namespace {

// Raised by expectGuardCorruptions during a test and zeroed at each test's start, so expected
// corruptions never carry over to the next test.
unsigned g_expectedCorruptions = 0;

class MemoryListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        g_expectedCorruptions = 0;
        // Baselines are taken per test, so memory allocated before this test starts is not counted
        // as its leak.
        baselineBytes_ = palMemGetCurrentAllocated();
        baselineCorrupted_ = palMemCorruptedCount();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        u32 bytes = palMemGetCurrentAllocated();
        u32 corrupted = palMemCorruptedCount();
        if (bytes != baselineBytes_) {
            ADD_FAILURE_AT(info.file(), info.line())
                << "tracked memory leaked: " << bytes << " bytes now, " << baselineBytes_ << " at test start";
            palMemPrintStatistics();
        }
        // A test that expects two corruptions passes this check only when exactly two new ones
        // appeared.
        if (corrupted != baselineCorrupted_ + g_expectedCorruptions) {
            ADD_FAILURE_AT(info.file(), info.line())
                << "guard corruptions: " << corrupted - baselineCorrupted_ << " new, " << g_expectedCorruptions
                << " expected";
        }
        // Any result but 1 from the live guard scan fails the test.
        if (palMemCheckLiveGuards() != 1) {
            ADD_FAILURE_AT(info.file(), info.line()) << "a live tracked block has a damaged guard";
        }
    }
    u32 baselineBytes_ = 0;
    u32 baselineCorrupted_ = 0;
};

}  // namespace

void expectGuardCorruptions(unsigned count) { g_expectedCorruptions += count; }

// The listener list takes ownership of the new listener.
void installMemoryListener() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new MemoryListener);
}

}  // namespace zeltest
