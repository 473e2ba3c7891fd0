// The capture loop over the fake engine: events and data, the flags table, stop
// requests before the first step and during the wait, time-outs, device gone, a
// failed callback arming, unexpected actions and the finish rules.
#include <thread>

#include "fakeEngine.h"

namespace zelutiltest {
namespace {

// A wait length of -1 leaves the wait to a stop, a touch or the caller's time-out; the 50-unit
// waits in DeviceOwnWaitRepeats are the device's own and are asked again when they run out.
constexpr Step kWaitForFinger = {0, ACTION_WAIT_INTERRUPT, -1, ZEL_CAPTURE_STATUS_WAITING};
// Raises 102 and turns the LED off; a call-again value of 0 leads to no sleep, as
// ActionTwoSleepsItsValue shows.
constexpr Step kFingerDetected = {0, ACTION_CALL_AGAIN_AFTER, 0, ZEL_CAPTURE_STATUS_FINGER_DETECTED};
// Ends the step loop and raises 103 before the 401 completion event.
constexpr Step kImageReady = {0, ACTION_DONE, 0, ZEL_CAPTURE_STATUS_IMAGE_READY};

class CaptureTest : public UtilTest {
protected:
    void SetUp() override {
        UtilTest::SetUp();
        openSession();
        // The clock starts at 5000 so a test can move it, as WholeCapture does to 5300 before the
        // touch, and tell which tick the 401 data holds.
        fake.tick = 5000;
    }
    // A time-out of 0 sets no limit of the caller's own; every event goes to EventLog::callback
    // with the test's log as its context.
    u32 capture(u32 flags = 4, u32 timeoutMs = 0, ZelCaptureInfo* pInfo = nullptr) {
        return zelUtilCaptureImage(session, flags, pInfo, nullptr, timeoutMs, &EventLog::callback, &events);
    }
    // Runs a capture on its own thread, as the console's main thread does while its
    // input thread may stop it.
    void captureInBackground(u32 timeoutMs = 0) {
        // The worker writes result and join() reads it only after the thread ends, so the read
        // sees the write; join() must follow each call once.
        worker = std::thread([this, timeoutMs] { result = capture(4, timeoutMs); });
    }
    u32 join() {
        worker.join();
        return result;
    }
    // Maps each LED configuration the fake recorded, in send order, to its event number.
    std::vector<int> ledEvents() {
        std::vector<int> sent;
        for (const LedSent& led : fake.leds()) sent.push_back(ledEventOf(led.config));
        return sent;
    }
    EventLog events;
    std::thread worker;
    u32 result = KRO_RESULT_GEN_INVALID;
};

TEST_F(CaptureTest, WholeCaptureRaisesItsEventsAndFillsTheInformation) {
    fake.captureSteps = {kWaitForFinger, kFingerDetected, kImageReady};
    captureInBackground();
    // The touch is sent only once the capture sits in its wait, and the tick moves first so the
    // 401 data can show the tick read after that wait.
    ASSERT_TRUE(fake.waitArmed());
    fake.tick = 5300;
    ASSERT_TRUE(fake.touch());
    ASSERT_EQ(KRO_RESULT_OK, join());
    // 101 armed, 102 finger detected, 103 image ready, 401 done.
    EXPECT_EQ((std::vector<u32>{101, 102, 103, 401}), events.ids());
    // 401: the tick taken after the first wait, then the 24-byte metrics.
    const EventLog::Entry& done = events.entries.back();
    EXPECT_EQ(0u, done.status);
    // 28 bytes: the 4-byte tick followed by 24 bytes of metrics.
    ASSERT_EQ(28u, done.data.size());
    EXPECT_EQ(5300u, kro::loadLe32(done.data.data()));
    // Byte 8 of the metrics, at offset 4 + 8 = 12, holds the quality that the information struct
    // also reports as imageQuality.
    EXPECT_EQ(0x51u, kro::loadLe32(done.data.data() + 4 + 8));
    // A normal finish passes free flag 0; a stop passes 1.
    EXPECT_EQ((std::vector<u32>{0}), fake.finishFlags());
    // Ready at the start, off when the finger is detected.
    EXPECT_EQ((std::vector<int>{1, 0}), ledEvents());
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
}

TEST_F(CaptureTest, InformationWordsTwoToFive) {
    // Words zero and one are preset so the test can show the capture leaves them as they are and
    // fills only words two to five from the metrics.
    ZelCaptureInfo info = {0xAAAA, 0xBBBB, 0, 0, 0, 0};
    ASSERT_EQ(KRO_RESULT_OK, capture(4, 0, &info));
    EXPECT_EQ(0xAAAAu, info.reserved0);
    EXPECT_EQ(0xBBBBu, info.reserved1);
    EXPECT_EQ(0x51u, info.imageQuality);
    EXPECT_EQ(77u, info.imageCoverage);
    EXPECT_EQ(9u, info.imageInfo1);
    EXPECT_EQ(10u, info.imageInfo2);
}

TEST_F(CaptureTest, FlagsBecomeTheStartValues) {
    struct Row {
        u32 flags;
        std::vector<u32> start;  // captureFlags, mode, option
    } rows[] = {{0, {0, 0, 0}},  {1, {0, 0, 0}},  {2, {5, 1, 0}},  {4, {7, 1, 1}},
                {6, {5, 1, 0}},  {8, {8, 0, 0}},  {12, {15, 1, 1}}, {9, {8, 0, 0}}};
    // Each row runs a whole capture, and the fake records one set of start values per start, so
    // row i pairs with starts[i].
    for (const Row& row : rows) ASSERT_EQ(KRO_RESULT_OK, capture(row.flags)) << row.flags;
    std::vector<std::vector<u32>> starts = fake.startValues();
    ASSERT_EQ(std::size(rows), starts.size());
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(rows[i].start, starts[i]) << "flags " << rows[i].flags;
    // zelUtilStartCapture: bit 2 without the option, bit 3 ignored.
    ASSERT_EQ(KRO_RESULT_OK, zelUtilStartCapture(session, 12, 0, nullptr, nullptr));
    EXPECT_EQ((std::vector<u32>{7, 1, 0}), fake.startValues().back());
    // Finishing takes the session out of the capturing state the separate start left it in.
    EXPECT_EQ(KRO_RESULT_OK, zelUtilFinishCapture(session, nullptr, nullptr));
}

TEST_F(CaptureTest, NoImageFlagFetchesNoMetrics) {
    ASSERT_EQ(KRO_RESULT_OK, capture(1));
    EXPECT_EQ(0u, fake.count("zelCaptureGetImageMetrics"));
    ASSERT_EQ(28u, events.entries.back().data.size());
    // Without metrics the 24 bytes after the tick are zero, so the 401 data keeps its 28-byte
    // size.
    EXPECT_EQ(Bytes(24, 0), Bytes(events.entries.back().data.begin() + 4, events.entries.back().data.end()));
}

TEST_F(CaptureTest, WithoutCallbackNoEventsAndStillFinished) {
    // With a null callback and context no event is raised, yet the capture is still finished once
    // and the session returns to ready.
    ASSERT_EQ(KRO_RESULT_OK, zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1u, fake.count("zelCaptureFinish"));
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
}

// A stop that arrives before the first step (here from the armed event): no step,
// the capture finished with free flag 1, 401 with 103, the LED off.
TEST_F(CaptureTest, StopBeforeFirstStep) {
    events.onEvent = [this](u32 id) {
        // The callback runs on the capture's own thread, so the stop lands before any step is
        // processed.
        if (id == EVT_CAPTURE_STATUS_ARMED) zelUtilStopCapture(session, 0);
    };
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_CANCELED, capture());
    EXPECT_EQ(0u, fake.count("zelCaptureProcess"));
    EXPECT_EQ((std::vector<u32>{1}), fake.finishFlags());
    EXPECT_EQ((std::vector<u32>{101, 401}), events.ids());
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_CANCELED, events.entries.back().status);
    // A canceled capture reports only the tick, with no metrics.
    EXPECT_EQ(4u, events.entries.back().data.size());
    EXPECT_EQ((std::vector<int>{1, 0}), ledEvents());
    // The cancel flag is cleared when the capture ends, which is why the next capture below is not
    // canceled at once.
    EXPECT_EQ(0u, session->bCaptureCanceled.load());
    // The next capture runs normally.
    events.onEvent = nullptr;
    EXPECT_EQ(KRO_RESULT_OK, capture());
}

TEST_F(CaptureTest, StopDuringTheWait) {
    fake.captureSteps = {kWaitForFinger};
    captureInBackground();
    ASSERT_TRUE(fake.waitArmed());
    // Stop code 0 is a plain cancel from another thread while the interrupt wait is armed.
    ASSERT_EQ(KRO_RESULT_OK, zelUtilStopCapture(session, 0));
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_CANCELED, join());
    EXPECT_EQ((std::vector<u32>{1}), fake.finishFlags());
    // The armed finger callback is disabled once when the stop ends the wait.
    EXPECT_EQ(1u, fake.count("zelDeviceDisableCallback"));
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_CANCELED, events.entries.back().status);
    EXPECT_EQ(0u, session->bCaptureCanceled.load());
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
}

TEST_F(CaptureTest, CallerTimeOutWithoutFinger) {
    fake.captureSteps = {kWaitForFinger};
    // The wait length of -1 leaves the caller's 5000 ms as the only limit; a time-out finishes
    // with free flag 0, unlike a stop.
    EXPECT_EQ(KRO_RESULT_GEN_TIMEOUT, capture(4, 5000));
    EXPECT_EQ((std::vector<u32>{0}), fake.finishFlags());
    EXPECT_EQ(KRO_RESULT_GEN_TIMEOUT, events.entries.back().status);
    EXPECT_EQ((std::vector<int>{1, 0}), ledEvents());
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
}

// Waits of the device's own length that run out are asked again.
TEST_F(CaptureTest, DeviceOwnWaitRepeats) {
    fake.captureSteps = {{0, ACTION_WAIT_INTERRUPT, 50, 1}, {0, ACTION_WAIT_INTERRUPT, 50, 1}, kImageReady};
    EXPECT_EQ(KRO_RESULT_OK, capture(4, 0));
    // Two waits that ran out plus the step that ends the loop make three process calls.
    EXPECT_EQ(3u, fake.count("zelCaptureProcess"));
    // Only the two wait steps arm the callback; the done step arms nothing.
    EXPECT_EQ(2u, fake.count("zelDeviceEnableCallback"));
}

TEST_F(CaptureTest, DeviceGoneEndsWith203AndNoFinish) {
    fake.captureSteps = {kWaitForFinger};
    captureInBackground();
    ASSERT_TRUE(fake.waitArmed());
    // Stop code 1 marks the device gone: no finish is called, no 102 or 103 is raised, and both
    // flags are cleared afterwards.
    ASSERT_EQ(KRO_RESULT_OK, zelUtilStopCapture(session, 1));
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, join());
    EXPECT_EQ(0u, fake.count("zelCaptureFinish"));
    EXPECT_EQ((std::vector<u32>{101, 401}), events.ids());
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, events.entries.back().status);
    EXPECT_EQ(0u, session->bDeviceGone.load());
    EXPECT_EQ(0u, session->bCaptureCanceled.load());
}

// An arming that fails is answered at once instead of waiting without limit.
TEST_F(CaptureTest, ArmingFailureIsReturned) {
    fake.captureSteps = {kWaitForFinger};
    // With a failing arming, capture returns that status even when the caller set no time-out, and
    // the finish still runs with flag 0.
    fake.enableCallbackStatus = KRO_RESULT_SENSOR_MALFUNCTIONED;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, capture(4, 0));
    EXPECT_EQ((std::vector<u32>{0}), fake.finishFlags());
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, events.entries.back().status);
    // The finger-state wait for other event types fails the same way, at once.
    fake.enableCallbackStatus = 0;
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelUtilWaitForCbStatus(session, 2, 0));
}

TEST_F(CaptureTest, RestartRequestRaises108AndCompletes) {
    // A done step with status 4 raises 108 instead of 103, yet the metrics are still fetched and
    // the capture succeeds.
    fake.captureSteps = {{0, ACTION_DONE, 0, 4}};
    EXPECT_EQ(KRO_RESULT_OK, capture());
    EXPECT_EQ((std::vector<u32>{101, 108, 401}), events.ids());
    EXPECT_EQ(1u, fake.count("zelCaptureGetImageMetrics"));
}

TEST_F(CaptureTest, ActionsFourAndUnexpected) {
    fake.captureSteps = {{0, ACTION_CAPTURE_EVENT, 0, 1}, kImageReady};
    EXPECT_EQ(KRO_RESULT_OK, capture());
    // Action 4 raises 419 and the loop goes on to the next step.
    EXPECT_EQ((std::vector<u32>{101, 419, 103, 401}), events.ids());

    events.entries.clear();
    // Action 7 is not a known action: the capture fails with a general error, which the 401 event
    // also carries.
    fake.captureSteps = {{0, 7, 0, 1}};
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, capture());
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, events.entries.back().status);
}

TEST_F(CaptureTest, ActionTwoSleepsItsValue) {
    fake.captureSteps = {{0, ACTION_CALL_AGAIN_AFTER, 30, 1}, {0, ACTION_CALL_AGAIN_AFTER, 0, 1}, kImageReady};
    EXPECT_EQ(KRO_RESULT_OK, capture());
    // The step with 0 leads to no sleep, so only the 30 is recorded.
    EXPECT_EQ((std::vector<u32>{30}), fake.sleeps());
}

TEST_F(CaptureTest, FinishFailureNeverHidesAnEarlierOne) {
    fake.captureSteps = {{KRO_RESULT_SENSOR_MALFUNCTIONED, ACTION_DONE, 0, 1}};
    fake.finishStatus = {KRO_RESULT_GEN_NULL_POINTER};
    // The step's own failure is kept over the finish failure.
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, capture());
    // A finish failure after a good capture is the answer.
    fake.finishStatus = {KRO_RESULT_GEN_NULL_POINTER};
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, capture());
    // A failed start runs no step and no finish.
    fake.captureStartStatus = KRO_RESULT_GEN_NULL_POINTER;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, capture());
    // The failed start adds no finish, so the count stays at the two from the captures above,
    // while a 401 still reports the start's failure.
    EXPECT_EQ(2u, fake.count("zelCaptureFinish"));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, events.entries.back().status);
}

TEST_F(CaptureTest, FrameReadRestartsOnAFalseTrigger) {
    ASSERT_EQ(KRO_RESULT_OK, zelUtilStartCapture(session, 4, 0, &EventLog::callback, &events));
    fake.captureSteps = {{0, ACTION_DONE, 0, 4}, kImageReady};
    ZelCaptureInfo info = {};
    EXPECT_EQ(KRO_RESULT_OK,
              zelUtilFrameRead(session, 4, &info, nullptr, 0, &EventLog::callback, &events));
    // 101 comes from the separate start; status 4 raises 108, after which the capture is finished
    // with free flag 1 and started again, hence two starts; 420 closes the frame read.
    EXPECT_EQ((std::vector<u32>{101, 108, 103, 420}), events.ids());
    EXPECT_EQ((std::vector<u32>{1}), fake.finishFlags());
    EXPECT_EQ(2u, fake.count("zelCaptureStart"));
    EXPECT_EQ(77u, info.imageCoverage);
    // A frame read leaves the session capturing; only the finish that follows raises 401 and
    // returns it to ready.
    EXPECT_EQ(ZEL_UTIL_STATE_CAPTURING, session->state.load());
    EXPECT_EQ(KRO_RESULT_OK, zelUtilFinishCapture(session, &EventLog::callback, &events));
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
    EXPECT_EQ(401u, events.entries.back().id);
}

TEST_F(CaptureTest, SmallEntryPoints) {
    char name[8] = {};
    // A buffer of 1 byte is refused while 3 bytes are accepted.
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelUtilGetLastSavedFilename(session, name, 1));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilGetLastSavedFilename(session, name, 3));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilGetLastSavedFilename(session, nullptr, 3));
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelUtilTagEvent(session, "finger_lifted"));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSetCaptureCancel(session, 1));
    EXPECT_EQ(1u, session->bCaptureCanceled.load());
    // Auth preparation clears the cancel flag set just above.
    EXPECT_EQ(KRO_RESULT_OK, zelUtilAuthPrep(session));
    EXPECT_EQ(0u, session->bCaptureCanceled.load());
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilCaptureImage(nullptr, 4, nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilStopCapture(nullptr, 0));
}

}  // namespace
}  // namespace zelutiltest
