// Capture and events end to end: the scripted sensor raises interrupt records on
// touches and gestures, the platform driver's event thread delivers them on each
// USB access road, and the module turns them into capture statuses, image headers
// and event blobs. Also the event mask checks, the navigation state and the
// restoring of state after failures.
#include <cstring>
#include <functional>

#include "orbinHarness.h"

namespace orbintest {
namespace {

// EVENT_CONFIG frames: "86", two copies of the 16-byte bitmap, the no-event word.
std::string eventConfigFrame(const std::string& bitmap, bool none = false) {
    return "86" + bitmap + bitmap + (none ? "04000000" : "00000000");
}
const char kBitmapNone[] = "00000000000000000000000000000000";
const char kBitmapFrameReady[] = "00000001000000000000000000000000";         // id 24
const char kBitmapFingerFrameReady[] = "06000001000000000000000000000000";   // ids 1, 2, 24
const char kBitmapFinger[] = "06000000000000000000000000000000";             // ids 1, 2

struct Events {
    std::vector<VobEvent> list;
};

Events parseEvents(const BlobData& blob) {
    Events out;
    if (blob.pData == nullptr) return out;
    u32 count = kro::loadLe32(blob.pData);
    EXPECT_EQ(4u + 12u * count, blob.length);
    for (u32 i = 0; i < count && 4 + 12 * (i + 1) <= blob.length; ++i) {
        const u8* r = blob.pData + 4 + 12 * i;
        out.list.push_back(VobEvent{kro::loadLe32(r), kro::loadLe32(r + 4), kro::loadLe32(r + 8)});
    }
    return out;
}

class OrbinCaptureTest : public OrbinTest {
protected:
    // One event get; the events handed out (the blob goes back to the module).
    u32 eventGet(ActionInfo* pAction, Events* pEvents = nullptr) {
        BlobData blob = {0, nullptr};
        u32 result = ops().pfnEventGet(hSensor, pAction, &blob);
        if (pEvents != nullptr) *pEvents = parseEvents(blob);
        ops().pfnReleaseBlob(hModule, 0, &blob);
        return result;
    }
    ActionInfo action = {99, 99};
};

class OrbinRoadTest : public OrbinCaptureTest, public ::testing::WithParamInterface<Road> {};

TEST_P(OrbinRoadTest, ATouchGivesFrameReadyAndAnImageHeader) {
    openInitialised(GetParam());
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_EQ(ACTION_DONE, action.action);
    std::vector<Bytes> frames = fw->frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(hex(eventConfigFrame(kBitmapFrameReady)), frames[0]);
    EXPECT_EQ(hex("8011000000000000000100000800010000"), frames[1]);
    EXPECT_EQ(u32(ORBIN_NAV_CAPTURE), hSensor->navigationState);

    // On USB the first step always waits for the interrupt.
    u32 status = 0;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_EQ(-1, action.value);
    EXPECT_EQ(u32(VOB_CAPTURE_STATUS_IN_PROGRESS), status);

    fw->touch(0x00C0FFEE);
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(u32(VOB_CAPTURE_STATUS_IMAGE_READY), status);

    BlobData image = {0, nullptr}, extra = {5, reinterpret_cast<u8*>(&action)};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureGetImage(hSensor, &action, &image, &extra));
    EXPECT_EQ(hex("EEFFC000" "0000000000000000" "6D00" "6900" "00000000" "50000000"), blobBytes(image));
    EXPECT_EQ(0u, extra.length);
    EXPECT_EQ(nullptr, extra.pData);
    ops().pfnReleaseBlob(hModule, 0, &image);

    fw->clearFrames();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    frames = fw->frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(hex(eventConfigFrame(kBitmapNone, true)), frames[0]);
    EXPECT_EQ(hex("81"), frames[1]);
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
    EXPECT_EQ(nullptr, hSensor->pCaptureCtx);
}

TEST_P(OrbinRoadTest, GesturesAndTouchesBecomeEvents) {
    openInitialised(GetParam());
    const u32 mask = EVENT_TAP | EVENT_SWIPE_UP | EVENT_FINGER_DOWN | EVENT_FINGER_UP;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, mask));
    EXPECT_EQ(hex(eventConfigFrame("4E000000000000000000000000000000")), fw->lastFrame());  // ids 1, 2, 3, 6
    EXPECT_EQ(u32(ORBIN_NAV_EVENTS), hSensor->navigationState);

    Events events;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_TRUE(events.list.empty());

    fw->gesture(3);
    fw->gesture(6);
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    ASSERT_EQ(2u, events.list.size());
    EXPECT_EQ(u32(EVENT_TAP), events.list[0].eventMask);
    EXPECT_EQ(0x100u, events.list[0].data2);
    EXPECT_EQ(u32(EVENT_SWIPE_UP), events.list[1].eventMask);
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);  // nothing pending: back to the status step

    // The second record: its counter matches what was read.
    zeltest::LogCapture log;
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    EXPECT_TRUE(events.list.empty());
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_TRUE(log.contains("Event data is not available (status=2), enable the event ready listening"));

    fw->touch();
    fw->lift();
    fw->gesture(5);  // long press: not configured, never queued
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    ASSERT_EQ(2u, events.list.size());
    EXPECT_EQ(u32(EVENT_FINGER_DOWN), events.list[0].eventMask);
    EXPECT_EQ(u32(EVENT_FINGER_UP), events.list[1].eventMask);
}

INSTANTIATE_TEST_SUITE_P(Roads, OrbinRoadTest, ::testing::Values(kWinUsb, kHostObject, kKernelDriver, kWinUsbHid),
                         roadName);

TEST_F(OrbinCaptureTest, AFingerReportComesBeforeTheImageWhenAskedFor) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0x03, 0x01, 0));
    EXPECT_EQ(hex("8014000000010000000100000801000100"), fw->lastFrame());  // mode 2, argument 1
    fw->touch();
    std::vector<u32> statuses;
    ASSERT_EQ(KRO_RESULT_OK, processCapture(&statuses));
    EXPECT_EQ((std::vector<u32>{1, 2, 3}), statuses);
}

TEST_F(OrbinCaptureTest, AcquisitionParametersFollowTheCaptureFlags) {
    openInitialised();
    struct Case {
        u32 flags, mode, option;
        const char* frame;
    };
    const Case cases[] = {
        {0x00, 0, 7, "8014000000070000000100000800010000"},   // mode 1, argument 7, flags 4|0x10
        {0x08, 0, 0, "8009000000000000000100000800010000"},   // option 0: flags 1|0x08
        {0x03, 0, 0, "8014000000010000000100000801000100"},   // mode 2
        {0x01, 0, 0, "80110000000000000001000008010100000100000C14000200"},  // mode 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, c.flags, c.mode, c.option));
        EXPECT_EQ(hex(c.frame), fw->framesOf(KROFW_CMD_FRAME_ACQ).back());
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    }
}

TEST_F(OrbinCaptureTest, AnInterruptWithoutFrameReadyWaitsAgain) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    u32 status = 0;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    fw->gesture(3);  // not configured: a record without an event
    ASSERT_TRUE(waitInterrupt());
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_EQ(1u, status);
    EXPECT_TRUE(log.contains("Frame_ready event is not received(0), re-enable DRDY listening"));
    fw->touch();
    ASSERT_EQ(KRO_RESULT_OK, processCapture());
}

TEST_F(OrbinCaptureTest, ASecondStartReplacesTheCaptureAndFinishesThePendingFrame) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    OrbinCaptureContext* first = hSensor->pCaptureCtx;
    ASSERT_NE(nullptr, first);
    fw->clearFrames();
    // The sensor answers 221 (frame pending): finished, then acquired once more.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    std::vector<Bytes> frames = fw->frames();
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(KROFW_CMD_EVENT_CONFIG, frames[0][0]);
    EXPECT_EQ(KROFW_CMD_FRAME_ACQ, frames[1][0]);
    EXPECT_EQ(hex("81"), frames[2]);
    EXPECT_EQ(frames[1], frames[3]);
    EXPECT_EQ(1u, hSensor->pCaptureCtx->started);
}

TEST_F(OrbinCaptureTest, AFailedStartRestoresTheState) {
    openInitialised();
    struct Case {
        const char* name;
        uint8_t command;
        std::vector<uint16_t> statuses;
        u32 result;
        unsigned frames;  // frames sent, an events-off configuration included
    };
    const Case cases[] = {
        {"events refused", KROFW_CMD_EVENT_CONFIG, {kFwBadCmd}, KRO_RESULT_SENSOR_BAD_CMD, 1},
        {"acquisition refused", KROFW_CMD_FRAME_ACQ, {kFwBadParam}, KRO_RESULT_GEN_BAD_PARAM, 3},
        {"frame pending twice", KROFW_CMD_FRAME_ACQ, {kFwFramePending, kFwFramePending}, KRO_RESULT_SENSOR_FRAME_PENDING,
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearFrames();
        for (uint16_t s : c.statuses) fw->queueStatus(c.command, s);
        EXPECT_EQ(c.result, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
        EXPECT_EQ(ACTION_DONE, action.action);
        std::vector<Bytes> frames = fw->frames();
        EXPECT_EQ(c.frames, frames.size());
        if (c.frames > 1) {
            EXPECT_EQ(hex(eventConfigFrame(kBitmapNone, true)), frames.back());
        }
        EXPECT_EQ(nullptr, hSensor->pCaptureCtx);
        EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
        u32 status;
        EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, ops().pfnCaptureProcess(hSensor, &action, &status));
        // Navigation is not blocked.
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, 0));
    }
}

TEST_F(OrbinCaptureTest, AFailedNavigationConfigurationDoesNotBlockCaptures) {
    openInitialised();
    fw->queueStatus(KROFW_CMD_EVENT_CONFIG, kFwBadCmd);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, ops().pfnEventConfig(hSensor, &action, EVENT_TAP | EVENT_DTAP));
    EXPECT_TRUE(log.contains("orbinCmdEventConfig() failed(209)"));
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, eventGet(&action));
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));

    // A failure while navigation events were on leaves them off, and captures free.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
    fw->queueStatus(KROFW_CMD_EVENT_CONFIG, kFwBadCmd);
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, ops().pfnEventConfig(hSensor, &action, EVENT_SWIPE_UP));
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
}

TEST_F(OrbinCaptureTest, FingerEventsConfiguredDuringACaptureKeepTheFrameReadyEvent) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_FINGER_DOWN | EVENT_FINGER_UP));
    EXPECT_EQ(hex(eventConfigFrame(kBitmapFingerFrameReady)), fw->lastFrame());
    EXPECT_EQ(u32(ORBIN_NAV_CAPTURE), hSensor->navigationState);
    fw->touch();
    ASSERT_EQ(KRO_RESULT_OK, processCapture());

    // Finish turns the frame-ready event off and keeps the finger events.
    fw->clearFrames();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    EXPECT_EQ(hex(eventConfigFrame(kBitmapFinger)), fw->frames()[0]);
    fw->lift();
    Events events;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    ASSERT_TRUE(waitInterrupt());  // the touch's record
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    ASSERT_EQ(1u, events.list.size());
    EXPECT_EQ(u32(EVENT_FINGER_UP), events.list[0].eventMask);

    // A capture started while finger events are on keeps them too.
    fw->clearFrames();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_EQ(hex(eventConfigFrame(kBitmapFingerFrameReady)), fw->frames()[0]);
    // Turning every caller event off during the capture keeps the frame-ready event.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, 0));
    EXPECT_EQ(hex(eventConfigFrame(kBitmapFrameReady)), fw->lastFrame());
}

TEST_F(OrbinCaptureTest, EventMasksAreChecked) {
    openInitialised();
    struct Case {
        u32 mask;
        u32 result;
        const char* message;
    };
    const Case cases[] = {
        {0x1000, KRO_RESULT_GEN_BAD_PARAM, "ERROR: Incorrect eventMask param"},
        {0x1001, KRO_RESULT_GEN_BAD_PARAM, "ERROR: Incorrect eventMask param"},
        {0x200, KRO_RESULT_GEN_NOT_IMPLEMENTED, "ERROR: Provided eventMask is not supported"},
        {0x400, KRO_RESULT_GEN_NOT_IMPLEMENTED, "ERROR: Provided eventMask is not supported"},
        {0xFFF, KRO_RESULT_GEN_NOT_IMPLEMENTED, "ERROR: Provided eventMask is not supported"},
        {0x1FF, KRO_RESULT_OK, "orbinEventConfig <<<<<<<<"},
        {0x180, KRO_RESULT_OK, "orbinEventConfig <<<<<<<<"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mask);
        zeltest::LogCapture log;
        fw->clearFrames();
        action = {99, 99};
        EXPECT_EQ(c.result, ops().pfnEventConfig(hSensor, &action, c.mask));
        EXPECT_EQ(ACTION_DONE, action.action);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(c.result == KRO_RESULT_OK ? 1u : 0u, fw->frames().size());
    }
    // 0x180 has no navigation bit: the navigation state of 0x1FF went back to idle.
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);

    // Mask 0 turns every event off and leaves event get answering 119.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, 0));
    EXPECT_EQ(hex(eventConfigFrame(kBitmapNone, true)), fw->lastFrame());
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, eventGet(&action));
    EXPECT_TRUE(log.contains("ERROR: Events are not enabled!"));

    // Navigation and capture exclude each other.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_TRUE(log.contains("ERROR: Sensor is in NAV state"));
    EXPECT_EQ(u32(ORBIN_NAV_EVENTS), hSensor->navigationState);
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_FINGER_DOWN));
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, ops().pfnEventConfig(hSensor, &action, 0x43));
    EXPECT_TRUE(log.contains("ERROR: Sensor is in capture state"));
    EXPECT_EQ(u32(ORBIN_NAV_CAPTURE), hSensor->navigationState);
}

// The event counter of the interrupt record has five bits: 32 events since the last
// read look like none, and wait for the next event to be read.
TEST_F(OrbinCaptureTest, ThirtyOneThirtyTwoAndThirtyThreeEventsBetweenReads) {
    openInitialised();
    struct Case {
        unsigned count;
        bool seenAtOnce;
        std::vector<size_t> reads;  // events per read once seen
    };
    const Case cases[] = {{31, true, {31}}, {32, false, {32, 1}}, {33, true, {32, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_DTAP));
        ASSERT_EQ(KRO_RESULT_OK, eventGet(&action));
        ASSERT_EQ(ACTION_WAIT_INTERRUPT, action.action);
        fw->burst(4, c.count);
        ASSERT_TRUE(waitInterrupt());
        Events events;
        if (!c.seenAtOnce) {
            zeltest::LogCapture log;
            ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
            EXPECT_TRUE(events.list.empty());
            EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
            EXPECT_TRUE(log.contains("Event data is not available (status=0)"));
            fw->gesture(4);
            ASSERT_TRUE(waitInterrupt());
        }
        for (size_t i = 0; i < c.reads.size(); ++i) {
            BlobData blob = {0, nullptr};
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventGet(hSensor, &action, &blob));
            events = parseEvents(blob);
            EXPECT_EQ(c.reads[i], events.list.size());
            if (c.reads[i] == 32) {
                EXPECT_EQ(VOB_EVENT_BLOB_MAX_SIZE, blob.length);
            }
            ops().pfnReleaseBlob(hModule, 0, &blob);
            const bool last = i + 1 == c.reads.size();
            EXPECT_EQ(last ? ACTION_WAIT_INTERRUPT : ACTION_CALL_AGAIN_AFTER, action.action);
        }
        EXPECT_EQ(u32(EVENT_DTAP), events.list.back().eventMask);
    }
}

TEST_F(OrbinCaptureTest, UnknownEventIdsReadAsMaskZeroAndFrameReadyAs0x1000) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action));
    fw->gesture(3);
    ASSERT_TRUE(waitInterrupt());
    fw->queueReply(KROFW_CMD_EVENT_READ, hex("0000" "0200" "0000"
                                             "18FFFFFF" "01000000" "02000000"
                                             "4DFFFFFF" "03000000" "04000000"));
    Events events;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    ASSERT_EQ(2u, events.list.size());
    EXPECT_EQ(u32(VOB_EVENT_FRAME_READY), events.list[0].eventMask);
    EXPECT_EQ(2u, events.list[0].data2);
    EXPECT_EQ(0u, events.list[1].eventMask);
    EXPECT_EQ(3u, events.list[1].data1);
}

TEST_F(OrbinCaptureTest, LegacyEventReadsComeBackForMore) {
    fw->legacyEventReadOnly = true;
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action));
    fw->gesture(3);
    ASSERT_TRUE(waitInterrupt());
    Events events;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    EXPECT_EQ(1u, events.list.size());
    EXPECT_EQ(ACTION_CALL_AGAIN_AFTER, action.action);
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&action, &events));
    EXPECT_TRUE(events.list.empty());
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_EQ(hex("8701002000"), fw->lastFrame());
}

TEST_F(OrbinCaptureTest, CaptureAndEventOperationsCheckTheirArguments) {
    openInitialised();
    u32 status;
    BlobData image = {0, nullptr};
    struct Row {
        const char* message;
        u32 result;
        std::function<u32()> call;
    };
    const Row rows[] = {
        {"pActionInfo is NULL", KRO_RESULT_GEN_BAD_PARAM, [&] { return ops().pfnCaptureStart(hSensor, nullptr, 0, 0, 0); }},
        {"hSensor is NULL", KRO_RESULT_GEN_NULL_POINTER, [&] { return ops().pfnCaptureStart(nullptr, &action, 0, 0, 0); }},
        {"pStatus is NULL", KRO_RESULT_GEN_BAD_PARAM, [&] { return ops().pfnCaptureProcess(hSensor, &action, nullptr); }},
        {"Capture was not started!", KRO_RESULT_GEN_NULL_POINTER,
         [&] { return ops().pfnCaptureProcess(hSensor, &action, &status); }},
        {"pImage is NULL", KRO_RESULT_GEN_BAD_PARAM,
         [&] { return ops().pfnCaptureGetImage(hSensor, &action, nullptr, nullptr); }},
        {"pCaptureCtx is NULL", KRO_RESULT_GEN_NULL_POINTER,
         [&] { return ops().pfnCaptureGetImage(hSensor, &action, &image, nullptr); }},
        {"pActionInfo is NULL", KRO_RESULT_GEN_BAD_PARAM, [&] { return ops().pfnCaptureFinish(hSensor, nullptr); }},
        {"Sensor handle is null", KRO_RESULT_GEN_NULL_POINTER, [&] { return ops().pfnEventConfig(nullptr, &action, 1); }},
        {"Action info is null", KRO_RESULT_GEN_BAD_PARAM, [&] { return ops().pfnEventConfig(hSensor, nullptr, 1); }},
        {"Event blob is null", KRO_RESULT_GEN_BAD_PARAM, [&] { return ops().pfnEventGet(hSensor, &action, nullptr); }},
        {"Events are not enabled!", KRO_RESULT_GEN_ERROR, [&] { return ops().pfnEventGet(hSensor, &action, &image); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        zeltest::LogCapture log;
        action = {99, 99};
        EXPECT_EQ(row.result, row.call());
        EXPECT_TRUE(log.contains(std::string("ERROR: ") + row.message));
    }
    EXPECT_TRUE(fw->frames().empty());
    // Finish without a start sends nothing and answers 0.
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    EXPECT_TRUE(fw->frames().empty());
}

}  // namespace
}  // namespace orbintest
