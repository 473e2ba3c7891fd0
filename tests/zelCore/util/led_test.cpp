// LED feedback over the fake engine and a fake clock: which pattern is sent with
// which total, the LED thread's ready refresh during a capture, the tear-down while
// the thread sleeps, and the LED switched off in the registry.
#include <thread>

#include "fakeEngine.h"
#include "palPersistentData.h"
#include "winapi/hooks.h"

namespace zelutiltest {
namespace {

using zeltest::hex;

class LedTest : public UtilTest {};

// The default table, pinned by hand for the ready pattern, the enrol reject and the
// identify reject (little-endian totals and step durations).
TEST_F(LedTest, DefaultTableBytes) {
    openSession();
    LedEventsConfig table;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilGetLedEventsConfig(session, &table));
    const std::string zeros20(40, '0');
    const std::string readyStep = "ffff0000057f0020000000007f7f000000000000";
    EXPECT_EQ(hex("00710200" + readyStep + readyStep + readyStep + zeros20 + zeros20 + zeros20),
              Bytes(table.entry[1], table.entry[1] + ZEL_LED_CONFIG_SIZE));
    EXPECT_EQ(hex("e8030000"
                  "f4010000077f00207f7f00000000000000000000"
                  "0000000000000020000000000000000000000000"
                  "f4010000007f0020000000000000000000000000"
                  "0000000000000020000000000000000000000000" +
                  zeros20 + zeros20),
              Bytes(table.entry[3], table.entry[3] + ZEL_LED_CONFIG_SIZE));
    EXPECT_EQ(hex("e8030000"
                  "4b000000077f00207f7f00000000000000000000"
                  "4b00000001000020000000000000000000000000"
                  "4b000000017f0020000000000000000000000000"
                  "4b00000001000020000000000000000000000000" +
                  zeros20 + zeros20),
              Bytes(table.entry[5], table.entry[5] + ZEL_LED_CONFIG_SIZE));
    EXPECT_EQ(0, memcmp(table.entry[2], table.entry[4], ZEL_LED_CONFIG_SIZE));
    EXPECT_EQ(500u, kro::loadLe32(table.entry[2]));
}

struct LedRequest {
    u32 tick;
    u8 event;
};
struct LedRow {
    const char* name;
    std::vector<LedRequest> requests;
    int sentEvent;  // pattern of the last configuration sent
    u32 sentTotal;  // its total
};

void PrintTo(const LedRow& row, std::ostream* os) { *os << row.name; }

class LedTableTest : public LedTest, public ::testing::WithParamInterface<LedRow> {};

TEST_P(LedTableTest, LastConfigurationSent) {
    const LedRow& row = GetParam();
    openSession();
    for (const LedRequest& request : row.requests) {
        fake.tick = request.tick;
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, request.event));
    }
    std::vector<LedSent> leds = fake.leds();
    ASSERT_EQ(row.requests.size(), leds.size());
    EXPECT_EQ(row.sentEvent, ledEventOf(leds.back().config));
    EXPECT_EQ(row.sentTotal, ledTotal(leds.back().config));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LedTableTest,
    ::testing::Values(
        // A running reject outlives the ready request for its remaining time.
        LedRow{"RejectResumedForItsRemainingTime", {{1000, 3}, {1100, 1}}, 3, 900},
        LedRow{"IdentifyRejectResumed", {{0, 5}, {75, 1}}, 5, 925},
        LedRow{"OffRequestAlsoResumes", {{1000, 3}, {1500, 0}}, 3, 500},
        // The ready pattern is never protected.
        LedRow{"ReadyReplacedAtOnce", {{1000, 1}, {1050, 2}}, 2, 500},
        // A new accept or reject replaces an older one instead of being dropped.
        LedRow{"RejectReplacesRunningAccept", {{1000, 2}, {1100, 3}}, 3, 1000},
        LedRow{"PatternOverGivesReady", {{1000, 3}, {2000, 1}}, 1, 160000},
        // 65.6 s later the reject is long over (not "64 ms old" as a 16-bit difference says).
        LedRow{"GapOf65600msIsNotRecent", {{1000, 3}, {66600, 1}}, 1, 160000},
        // The tick count wraps: the difference is taken over all 32 bits.
        LedRow{"TickWrap", {{0xFFFFFF00u, 3}, {0x00000064u, 1}}, 3, 644}),
    [](const ::testing::TestParamInfo<LedRow>& info) { return std::string(info.param.name); });

TEST_F(LedTest, EventOutsideTheTableIsRefused) {
    openSession();
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilSetLedEvent(session, 6));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilSetLedEvent(session, 255));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilSetLedEvent(nullptr, 1));
    EXPECT_TRUE(fake.leds().empty());
}

TEST_F(LedTest, IndicatorOffSendsNothing) {
    openSession();
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetIndicator(session, 0));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 3));
    EXPECT_TRUE(fake.leds().empty());
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetIndicator(session, 1));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 3));
    EXPECT_EQ(1u, fake.leds().size());
}

// A reject shown before a capture, the capture's ready request 100 ms later: the
// reject is shown again for 900 ms, and when it is over the LED thread brings back
// the ready pattern while the capture still waits for the finger.
TEST_F(LedTest, ReadyPatternComesBackDuringCapture) {
    openSession();
    fake.captureSteps = {{0, ACTION_WAIT_INTERRUPT, -1, ZEL_CAPTURE_STATUS_WAITING},
                         {0, ACTION_DONE, 0, ZEL_CAPTURE_STATUS_IMAGE_READY}};
    fake.tick = 1000;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 3));
    fake.tick = 1100;
    u32 status = KRO_RESULT_GEN_INVALID;
    std::thread capture([&] { status = zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, nullptr, nullptr); });
    ASSERT_TRUE(fake.waitArmed());
    std::vector<LedSent> leds = fake.leds();
    ASSERT_EQ(2u, leds.size());
    EXPECT_EQ(3, ledEventOf(leds[1].config));
    EXPECT_EQ(900u, ledTotal(leds[1].config));

    fake.tick = 2000;
    ASSERT_TRUE(fake.waitLeds(3));
    leds = fake.leds();
    EXPECT_EQ(1, ledEventOf(leds[2].config));
    EXPECT_EQ(160000u, ledTotal(leds[2].config));
    EXPECT_NE(capture.get_id(), leds[2].thread);
    EXPECT_NE(std::this_thread::get_id(), leds[2].thread);

    ASSERT_TRUE(fake.touch());
    capture.join();
    EXPECT_EQ(KRO_RESULT_OK, status);
}

// Tear-down while the LED thread sleeps out a (ten-minute) pattern: it returns once
// the thread has ended, and no LED configuration follows.
TEST_F(LedTest, UninitWhileThreadSleepsWaitsForItAndNothingFollows) {
    openSession();
    LedEventsConfig table;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilGetLedEventsConfig(session, &table));
    kro::storeLe32(table.entry[3], 600000);
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEventsConfig(session, &table));
    winapi::timeScaleSet(1.0);

    // The thread waits for its trigger.
    auto waitBlocked = [](auto condition) {
        for (int i = 0; i < 600000 && !condition(); ++i) std::this_thread::yield();
        return condition();
    };
    ASSERT_TRUE(waitBlocked([] { return winapi::waitFigures().blocked == 1; }));
    fake.tick = 1000;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 3));
    const uint64_t wakeups = winapi::waitFigures().wakeups;
    fake.tick = 1100;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 1));  // resumed: the thread sleeps
    ASSERT_TRUE(waitBlocked([&] {
        winapi::WaitFigures figures = winapi::waitFigures();
        return figures.wakeups > wakeups && figures.blocked == 1;
    }));
    EXPECT_EQ(1, g_zelUtilLedThreadsRunning.load());

    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionClose(session));
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionUninit(session));
    session = nullptr;
    EXPECT_EQ(0, g_zelUtilLedThreadsRunning.load());
    EXPECT_EQ(2u, fake.leds().size());
}

class LedDisabledTest : public LedTest {
protected:
    void SetUp() override {
        LedTest::SetUp();
        ASSERT_EQ(KRO_RESULT_OK, palSetPersistentDataLongValue("SOFTWARE\\Brel\\Dbg", "disableLed", 1));
    }
    void TearDown() override {
        palDeletePersistentDataValue("SOFTWARE\\Brel\\Dbg", "disableLed");
        LedTest::TearDown();
    }
};

TEST_F(LedDisabledTest, NothingIsSentAndReleaseAnswers110) {
    openSession();
    EXPECT_EQ(0, g_zelUtilLedThreadsRunning.load());
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 3));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, nullptr, nullptr));
    fake.addImageSteps = {{0, 1, 1, 0}};
    ZelEnrollStatus status;
    EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollAddImage(session, &status, nullptr));
    EXPECT_TRUE(fake.leds().empty());
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionClose(session));
    EXPECT_EQ(KRO_RESULT_GEN_INVALID, zelUtilSessionUninit(session));
    session = nullptr;
}

}  // namespace
}  // namespace zelutiltest
