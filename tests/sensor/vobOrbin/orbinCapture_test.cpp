// Capture and events end to end: the virtual sensor raises interrupt records on
// touches and gestures, the platform driver's event thread delivers them on each USB
// access road and endpoint layout, and the module turns them into capture statuses,
// image headers and event blobs. Also the event mask checks, the navigation state,
// the restoring of state after failures, and the event counter of the interrupt
// record (the scripted firmware shows the one record the real sensor never raises).
#include <cstring>
#include <functional>

#include "orbinSensorHarness.h"

// Events compare and print field by field (found by argument lookup: the record is
// declared outside any namespace).
static bool operator==(const VobEvent& a, const VobEvent& b) {
    return a.eventMask == b.eventMask && a.data1 == b.data1 && a.data2 == b.data2;
}
static void PrintTo(const VobEvent& e, std::ostream* os) {
    *os << "{0x" << std::hex << e.eventMask << std::dec << ", " << e.data1 << ", " << e.data2 << "}";
}

namespace orbintest {
namespace {

using vsensor::Gesture;

// EVENT_CONFIG frames: "86", two copies of the 16-byte bitmap, the no-event word.
std::string eventConfigFrame(const std::string& bitmap, bool none = false) {
    return "86" + bitmap + bitmap + (none ? "04000000" : "00000000");
}
const char kBitmapNone[] = "00000000000000000000000000000000";
const char kBitmapFrameReady[] = "00000001000000000000000000000000";         // id 24
const char kBitmapFingerFrameReady[] = "06000001000000000000000000000000";   // ids 1, 2, 24
const char kBitmapFinger[] = "06000000000000000000000000000000";             // ids 1, 2

std::vector<VobEvent> parseEvents(const BlobData& blob) {
    std::vector<VobEvent> out;
    if (blob.pData == nullptr) return out;
    u32 count = kro::loadLe32(blob.pData);
    EXPECT_EQ(4u + 12u * count, blob.length);
    for (u32 i = 0; i < count && 4 + 12 * (i + 1) <= blob.length; ++i) {
        const u8* r = blob.pData + 4 + 12 * i;
        out.push_back(VobEvent{kro::loadLe32(r), kro::loadLe32(r + 4), kro::loadLe32(r + 8)});
    }
    return out;
}

// The event get of a test: one call, the events handed out (the blob goes back to
// the module) and its length.
template <class Base>
class EventReader : public Base {
protected:
    u32 eventGet(std::vector<VobEvent>* pEvents = nullptr, u32* pLength = nullptr) {
        BlobData blob = {0, nullptr};
        action = {99, 99};
        u32 result = Base::ops().pfnEventGet(Base::hSensor, &action, &blob);
        if (pEvents != nullptr) *pEvents = parseEvents(blob);
        if (pLength != nullptr) *pLength = blob.length;
        Base::ops().pfnReleaseBlob(Base::hModule, 0, &blob);
        return result;
    }
    ActionInfo action = {99, 99};
};

using OrbinCaptureTest = EventReader<OrbinSensorTest>;

class OrbinRoadTest : public OrbinCaptureTest, public ::testing::WithParamInterface<Road> {};

TEST_P(OrbinRoadTest, ATouchGivesFrameReadyAndAnImageHeader) {
    openInitialised(GetParam());
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_EQ(ACTION_DONE, action.action);
    // Frame-ready on; mode 1 (flags 0x01 | 0x10, argument 0), option byte 0 (the
    // caller's mode 0).
    EXPECT_EQ((std::vector<Bytes>{hex(eventConfigFrame(kBitmapFrameReady)), hex("8011000000000000000100000800000000")}),
              wire.frames());
    EXPECT_EQ(u32(ORBIN_NAV_CAPTURE), hSensor->navigationState);
    EXPECT_EQ(1, snapshot().acquisition);  // armed

    // On USB the first step always waits for the interrupt.
    u32 status = 0;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_EQ(-1, action.value);
    EXPECT_EQ(u32(VOB_CAPTURE_STATUS_IN_PROGRESS), status);

    scenario().touch(2, 85);
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(u32(VOB_CAPTURE_STATUS_IMAGE_READY), status);
    EXPECT_EQ(2, hSensor->deviceState[0]);  // finger on the sensor
    EXPECT_EQ(1, hSensor->deviceState[1]);  // the first frame since power-on

    // Quality 85 from the frame-ready event, 144 columns, 160 rows, 'P'.
    BlobData image = {0, nullptr}, extra = {5, reinterpret_cast<u8*>(&action)};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureGetImage(hSensor, &action, &image, &extra));
    EXPECT_EQ(hex("55000000" "0000000000000000" "9000" "A000" "00000000" "50000000"), blobBytes(image));
    EXPECT_EQ(0u, extra.length);
    EXPECT_EQ(nullptr, extra.pData);
    ops().pfnReleaseBlob(hModule, 0, &image);
    EXPECT_EQ(2u, snapshot().lastFrameFinger);

    wire.clear();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    EXPECT_EQ((std::vector<Bytes>{hex(eventConfigFrame(kBitmapNone, true)), hex("81")}), wire.frames());
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
    EXPECT_EQ(nullptr, hSensor->pCaptureCtx);
    EXPECT_EQ(0, snapshot().acquisition);
    EXPECT_EQ(0u, snapshot().queuedEvents);
}

TEST_P(OrbinRoadTest, GesturesAndTouchesBecomeEvents) {
    openInitialised(GetParam());
    const u32 mask = EVENT_TAP | EVENT_SWIPE_UP | EVENT_FINGER_DOWN | EVENT_FINGER_UP;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, mask));
    EXPECT_EQ(hex(eventConfigFrame("4E000000000000000000000000000000")), wire.lastFrame());  // ids 1, 2, 3, 6
    EXPECT_EQ(u32(ORBIN_NAV_EVENTS), hSensor->navigationState);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 6}), snapshot().enabledEvents);

    std::vector<VobEvent> events;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_TRUE(events.empty());

    // Two gestures, one record each; the first record finds both queued.
    scenario().gesture(Gesture::Tap);
    scenario().gesture(Gesture::SwipeUp);
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ((std::vector<VobEvent>{{EVENT_TAP, 0, 0}, {EVENT_SWIPE_UP, 0, 0}}), events);
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);  // nothing pending: back to the status step
    EXPECT_EQ(hex("87" "0000" "2000" "01000000"), wire.lastFrame());

    // The second record: its counter matches what was read.
    zeltest::LogCapture log;
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_TRUE(log.contains("Event data is not available (status=2), enable the event ready listening"));

    // A finger (id 3, quality 70) lands and leaves; a long press is not configured
    // and raises nothing.
    scenario().touch(3, 70);
    scenario().lift();
    scenario().gesture(Gesture::LongPress);
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ((std::vector<VobEvent>{{EVENT_FINGER_DOWN, 3, 70}, {EVENT_FINGER_UP, 3, 0}}), events);
    // The read acknowledged the first two events.
    EXPECT_EQ(hex("87" "0200" "2000" "01000000"), wire.lastFrame());
    EXPECT_EQ(4, hSensor->eventSeqNum);
}

INSTANTIATE_TEST_SUITE_P(Roads, OrbinRoadTest, ::testing::ValuesIn(kSensorRoads), roadName);

TEST_F(OrbinCaptureTest, AFingerReportComesBeforeTheImageWhenAskedFor) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0x03, 0x01, 0));
    EXPECT_EQ(hex("8014000000010000000100000801010100"), wire.lastFrame());  // mode 2, argument 1, option 1
    scenario().touch();
    std::vector<u32> statuses;
    ASSERT_EQ(KRO_RESULT_OK, processCapture(&statuses));
    EXPECT_EQ((std::vector<u32>{1, 2, 3}), statuses);
}

TEST_F(OrbinCaptureTest, AcquisitionParametersFollowTheCaptureFlags) {
    openInitialised();
    struct Case {
        u32 flags, mode, option;
        const char* frame;
        uint8_t sensorMode;
    };
    // 80, u32 acquisition flags, u32 argument, record {01 00 00 08; a, option byte, b,
    // 00} with (a, b) = (0, 0) mode 1, (1, 1) mode 2, (1, 0) mode 3, and for mode 3
    // the record {01 00 00 0C; 14 00 02 00}. The option byte is bit 0x01 of the
    // caller's mode.
    const Case cases[] = {
        {0x00, 0, 7, "8014000000070000000100000800000000", 1},                    // argument 7, flags 4|0x10
        {0x00, 1, 7, "8014000000070000000100000800010000", 1},
        {0x08, 0, 0, "8009000000000000000100000800000000", 1},                    // option 0: flags 1|0x08
        {0x08, 1, 0, "8009000000000000000100000800010000", 1},
        {0x03, 0, 0, "8014000000010000000100000801000100", 2},                    // mode 2, argument 1
        {0x03, 1, 0, "8014000000010000000100000801010100", 2},
        {0x01, 0, 0, "80110000000000000001000008010000000100000C14000200", 3},  // mode 3
        {0x09, 1, 0, "80090000000000000001000008010100000100000C14000200", 3},  // mode 3, flags 1|0x08
        {0x00, 2, 0, "8011000000000000000100000800000000", 1},                    // bit 0x01 clear
        {0x00, 3, 0, "8011000000000000000100000800010000", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, c.flags, c.mode, c.option));
        EXPECT_EQ(hex(c.frame), wire.framesOf(KROFW_CMD_FRAME_ACQ).back());
        EXPECT_EQ(c.sensorMode, snapshot().acquisitionMode);  // the sensor took the records
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    }
    EXPECT_EQ(0u, snapshot().badValues + snapshot().badLengths);
}

TEST_F(OrbinCaptureTest, AnInterruptWithoutFrameReadyWaitsAgain) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    u32 status = 0;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    const u8 idle[7] = {1, 0, 0, 0, 0, 0, 0};  // armed, no frame, no event
    ASSERT_TRUE(device->injectInterrupt(idle));
    ASSERT_TRUE(waitInterrupt());
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureProcess(hSensor, &action, &status));
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_EQ(1u, status);
    EXPECT_TRUE(log.contains("Frame_ready event is not received(0), re-enable DRDY listening"));
    scenario().touch();
    ASSERT_EQ(KRO_RESULT_OK, processCapture());
}

TEST_F(OrbinCaptureTest, ASecondStartFinishesThePendingFrameAndAcquiresAgain) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    scenario().touch(1, 60);
    ASSERT_EQ(KRO_RESULT_OK, processCapture());
    OrbinCaptureContext* first = hSensor->pCaptureCtx;
    ASSERT_NE(nullptr, first);
    wire.clear();
    // The sensor holds a frame not finished: FRAME_ACQ answers 0x05CB (221), the module
    // finishes the frame and acquires once more; the finger still on gives the frame.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    std::vector<WireSpy::Exchange> exchanges = wire.exchanges();
    ASSERT_EQ(4u, exchanges.size());
    EXPECT_EQ(KROFW_CMD_EVENT_CONFIG, exchanges[0].frame[0]);
    EXPECT_EQ(KROFW_CMD_FRAME_ACQ, exchanges[1].frame[0]);
    EXPECT_EQ(hex("CB05"), exchanges[1].reply);
    EXPECT_EQ(hex("81"), exchanges[2].frame);
    EXPECT_EQ(exchanges[1].frame, exchanges[3].frame);
    EXPECT_EQ(hex("0000"), exchanges[3].reply);
    EXPECT_EQ(1u, hSensor->pCaptureCtx->started);
    ASSERT_EQ(KRO_RESULT_OK, processCapture());
    EXPECT_EQ(2, snapshot().frameCounter);
    EXPECT_EQ(2, hSensor->deviceState[1]);
}

TEST_F(OrbinCaptureTest, AFailedStartRestoresTheState) {
    openInitialised();
    struct Case {
        const char* name;
        uint8_t command;
        uint16_t status;
        unsigned count;
        u32 result;
        std::vector<u8> commands;  // sent, the events-off configuration included
    };
    const Case cases[] = {
        {"events refused", KROFW_CMD_EVENT_CONFIG, 0x0401, 1, KRO_RESULT_SENSOR_BAD_CMD, {134}},
        {"acquisition refused", KROFW_CMD_FRAME_ACQ, 0x0405, 1, KRO_RESULT_GEN_BAD_PARAM, {134, 128, 134}},
        {"frame pending twice", KROFW_CMD_FRAME_ACQ, 0x05CB, 2, KRO_RESULT_SENSOR_FRAME_PENDING,
         {134, 128, 129, 128, 134}},
        {"finish refused", KROFW_CMD_FRAME_FINISH, 0x0404, 1, KRO_RESULT_GEN_OPERATION_DENIED, {134, 128, 129, 134}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire.clear();
        if (c.command == KROFW_CMD_FRAME_FINISH) scenario().forceStatus(KROFW_CMD_FRAME_ACQ, 0x05CB);
        scenario().forceStatus(c.command, c.status, c.count);
        EXPECT_EQ(c.result, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
        EXPECT_EQ(ACTION_DONE, action.action);
        EXPECT_EQ(c.commands, wire.commands());
        if (c.commands.size() > 1) {
            EXPECT_EQ(hex(eventConfigFrame(kBitmapNone, true)), wire.lastFrame());
        }
        EXPECT_TRUE(snapshot().enabledEvents.empty());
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
    scenario().forceStatus(KROFW_CMD_EVENT_CONFIG, 0x0401);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, ops().pfnEventConfig(hSensor, &action, EVENT_TAP | EVENT_DTAP));
    EXPECT_TRUE(log.contains("orbinCmdEventConfig() failed(209)"));
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, eventGet());
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));

    // A failure while navigation events were on leaves them off, and captures free.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
    scenario().forceStatus(KROFW_CMD_EVENT_CONFIG, 0x0401);
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, ops().pfnEventConfig(hSensor, &action, EVENT_SWIPE_UP));
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    scenario().touch();
    EXPECT_EQ(KRO_RESULT_OK, processCapture());
}

// Start turns the frame-ready event on alone and finish turns every event off, with
// finger events configured before the capture, during it, or not at all. Finger events
// configured while a capture runs keep its frame-ready event on, or the frame would
// never be seen.
TEST_F(OrbinCaptureTest, StartAndFinishConfigureTheFrameReadyEventAlone) {
    openInitialised();
    const u32 finger = EVENT_FINGER_DOWN | EVENT_FINGER_UP;
    struct Case {
        const char* name;
        u32 before, during;
    };
    const Case cases[] = {{"none", 0, 0}, {"before", finger, 0}, {"during", 0, finger}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before != 0) {
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, c.before));
            EXPECT_EQ(hex(eventConfigFrame(kBitmapFinger)), wire.lastFrame());
        }
        wire.clear();
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
        EXPECT_EQ((std::vector<Bytes>{hex(eventConfigFrame(kBitmapFrameReady)), hex("8011000000000000000100000800000000")}),
                  wire.frames());
        EXPECT_EQ((std::vector<uint8_t>{24}), snapshot().enabledEvents);
        if (c.during != 0) {
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, c.during));
            EXPECT_EQ(hex(eventConfigFrame(kBitmapFingerFrameReady)), wire.lastFrame());
            EXPECT_EQ((std::vector<uint8_t>{1, 2, 24}), snapshot().enabledEvents);
            EXPECT_EQ(u32(ORBIN_NAV_CAPTURE), hSensor->navigationState);
            // Turning every caller event off during the capture keeps the frame-ready event.
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, 0));
            EXPECT_EQ(hex(eventConfigFrame(kBitmapFrameReady)), wire.lastFrame());
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, c.during));
        }
        scenario().touch(4, 90);
        ASSERT_EQ(KRO_RESULT_OK, processCapture());
        wire.clear();
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
        EXPECT_EQ((std::vector<Bytes>{hex(eventConfigFrame(kBitmapNone, true)), hex("81")}), wire.frames());
        EXPECT_TRUE(snapshot().enabledEvents.empty());
        scenario().lift();
        while (device->queuedInterrupts() > 0) ASSERT_TRUE(waitInterrupt());
    }
}

// The frame is taken, its frame-ready event queued, and only then does the caller
// configure finger events: the configuration keeps the frame-ready event on, the
// sensor keeps the queued event, and the capture ends.
TEST_F(OrbinCaptureTest, FingerEventsConfiguredAfterTheFrameWasTakenDoNotLoseIt) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    scenario().touch(3, 45);
    EXPECT_EQ(2, snapshot().acquisition);  // frame ready
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_FINGER_DOWN | EVENT_FINGER_UP));
    EXPECT_EQ(1u, snapshot().queuedEvents);
    ASSERT_EQ(KRO_RESULT_OK, processCapture());
    BlobData image = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureGetImage(hSensor, &action, &image, nullptr));
    EXPECT_EQ(hex("2D000000"), Bytes(image.pData, image.pData + 4));  // quality 45
    ops().pfnReleaseBlob(hModule, 0, &image);
}

// Finger events the caller configured and did not read before a capture go with the
// capture's configuration, which enables the frame-ready event alone.
TEST_F(OrbinCaptureTest, UnreadFingerEventsGoWithTheCapturesConfiguration) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_FINGER_DOWN | EVENT_FINGER_UP));
    for (int i = 0; i < 20; ++i) {
        scenario().touch(1, 50);
        scenario().lift();
    }
    // Their records are taken off the interrupt queue, as by a listener that did not
    // read the events.
    while (device->queuedInterrupts() > 0) ASSERT_TRUE(waitInterrupt());
    EXPECT_EQ(40u, snapshot().queuedEvents);
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    EXPECT_EQ(0u, snapshot().queuedEvents);
    scenario().touch(2, 60);
    wire.clear();
    std::vector<u32> statuses;
    ASSERT_EQ(KRO_RESULT_OK, processCapture(&statuses));
    EXPECT_EQ((std::vector<u32>{1, 3}), statuses);
    EXPECT_EQ(60u, hSensor->pCaptureCtx->frameEventData);
    EXPECT_EQ((std::vector<Bytes>{hex("87" "0000" "2000" "01000000")}), wire.framesOf(KROFW_CMD_EVENT_READ));
}

// The sensor's frame counter runs 1 to 255 and then 1 again, never 0: the capture
// zeroes its copy at the start, so a counter of 0 would never look like a new frame.
TEST_F(OrbinCaptureTest, TheFrameCounterSkipsZeroWhenItWraps) {
    openInitialised();
    scenario().touch();
    for (int frame = 1; frame <= 254; ++frame) {
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameAcquire(hSensor, 0x16, 1, 0, 0));  // the finger is on: a frame
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameFinish(hSensor));
    }
    EXPECT_EQ(254, snapshot().frameCounter);
    while (device->queuedInterrupts() > 0) ASSERT_TRUE(waitInterrupt());  // the records of those frames
    for (u8 counter : {255, 1}) {
        SCOPED_TRACE(int(counter));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
        ASSERT_EQ(KRO_RESULT_OK, processCapture());
        EXPECT_EQ(counter, hSensor->deviceState[1]);
        EXPECT_EQ(counter, snapshot().frameCounter);
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    }
}

TEST_F(OrbinCaptureTest, EventMasksAreChecked) {
    openInitialised();
    struct Case {
        u32 mask;
        u32 result;
        const char* message;
        std::vector<uint8_t> enabled;  // on the sensor afterwards
    };
    const Case cases[] = {
        {0x1000, KRO_RESULT_GEN_BAD_PARAM, "ERROR: Incorrect eventMask param", {}},
        {0x1001, KRO_RESULT_GEN_BAD_PARAM, "ERROR: Incorrect eventMask param", {}},
        {0x200, KRO_RESULT_GEN_NOT_IMPLEMENTED, "ERROR: Provided eventMask is not supported", {}},
        {0x400, KRO_RESULT_GEN_NOT_IMPLEMENTED, "ERROR: Provided eventMask is not supported", {}},
        {0xFFF, KRO_RESULT_GEN_NOT_IMPLEMENTED, "ERROR: Provided eventMask is not supported", {}},
        {0x1FF, KRO_RESULT_OK, "orbinEventConfig <<<<<<<<", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {0x180, KRO_RESULT_OK, "orbinEventConfig <<<<<<<<", {1, 2}},
        {0x030, KRO_RESULT_OK, "orbinEventConfig <<<<<<<<", {8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mask);
        zeltest::LogCapture log;
        wire.clear();
        action = {99, 99};
        EXPECT_EQ(c.result, ops().pfnEventConfig(hSensor, &action, c.mask));
        EXPECT_EQ(ACTION_DONE, action.action);
        EXPECT_TRUE(log.contains(c.message));
        if (c.result == KRO_RESULT_OK) {
            EXPECT_EQ(1u, wire.frames().size());
            EXPECT_EQ(c.enabled, snapshot().enabledEvents);
        } else {
            EXPECT_TRUE(wire.frames().empty());
        }
    }
    EXPECT_EQ(u32(ORBIN_NAV_EVENTS), hSensor->navigationState);

    // 0x180 has no navigation bit: a navigation state of 2 goes back to idle.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, 0x180));
    EXPECT_EQ(u32(ORBIN_NAV_IDLE), hSensor->navigationState);

    // Mask 0 turns every event off and leaves event get answering 119.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, 0));
    EXPECT_EQ(hex(eventConfigFrame(kBitmapNone, true)), wire.lastFrame());
    EXPECT_TRUE(snapshot().enabledEvents.empty());
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, eventGet());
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

// A new configuration restarts the numbering at the sensor's oldest event it keeps:
// events the host has read already are not handed out again, events of ids still
// configured that it has not read are.
TEST_F(OrbinCaptureTest, ANewConfigurationHandsOutNoEventTwice) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP | EVENT_DTAP));
    ASSERT_EQ(KRO_RESULT_OK, eventGet());
    scenario().gesture(Gesture::Tap);
    scenario().gesture(Gesture::DoubleTap);
    ASSERT_TRUE(waitInterrupt());
    std::vector<VobEvent> events;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ((std::vector<VobEvent>{{EVENT_TAP, 0, 0}, {EVENT_DTAP, 0, 0}}), events);
    ASSERT_TRUE(waitInterrupt());  // the second gesture's record
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_TRUE(events.empty());

    // Read, not yet acknowledged by a later read: gone with the new configuration. A
    // tap that nobody has read yet stays, and is the first event of the new numbering.
    scenario().gesture(Gesture::Tap);
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP | EVENT_SWIPE_DOWN));
    EXPECT_EQ(0, hSensor->eventSeqNum);
    EXPECT_EQ(1u, snapshot().queuedEvents);
    scenario().gesture(Gesture::SwipeDown);
    ASSERT_EQ(KRO_RESULT_OK, eventGet());
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ((std::vector<VobEvent>{{EVENT_TAP, 0, 0}, {EVENT_SWIPE_DOWN, 0, 0}}), events);
}

// Events queued while the host does not read: each raises its own record, so the
// host sees the first of them and reads up to 32 a time; a read that leaves events
// behind asks to be called again at once.
TEST_F(OrbinCaptureTest, ThirtyOneThirtyTwoAndThirtyThreeEventsBetweenReads) {
    openInitialised();
    struct Case {
        unsigned count;
        std::vector<size_t> reads;  // events per read
    };
    const Case cases[] = {{31, {31}}, {32, {32}}, {33, {32, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_DTAP));
        ASSERT_EQ(KRO_RESULT_OK, eventGet());
        ASSERT_EQ(ACTION_WAIT_INTERRUPT, action.action);
        device->clearCounters();
        for (unsigned i = 0; i < c.count; ++i) scenario().gesture(Gesture::DoubleTap);
        EXPECT_EQ(c.count - 16, device->counters().droppedInterrupts);  // the record queue holds 16
        ASSERT_TRUE(waitInterrupt());
        for (size_t i = 0; i < c.reads.size(); ++i) {
            std::vector<VobEvent> events;
            u32 length = 0;
            ASSERT_EQ(KRO_RESULT_OK, eventGet(&events, &length));
            EXPECT_EQ(c.reads[i], events.size());
            EXPECT_EQ(4 + 12 * c.reads[i], length);
            for (const VobEvent& e : events) EXPECT_EQ(u32(EVENT_DTAP), e.eventMask);
            const bool last = i + 1 == c.reads.size();
            EXPECT_EQ(last ? ACTION_WAIT_INTERRUPT : ACTION_CALL_AGAIN_AFTER, action.action);
        }
        EXPECT_EQ(c.count, hSensor->eventSeqNum);
        // The records left behind are spent without events; the queue empties.
        for (int spare = 0; spare < 15; ++spare) {
            ASSERT_TRUE(waitInterrupt());
            std::vector<VobEvent> events;
            ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(0u, device->queuedInterrupts());
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, 0));
    }
}

// The record's event counter has five bits: a record that comes after 32 unread
// events looks like none, and the events wait for the next record. The virtual
// sensor raises a record per event, so only a hand-made firmware shows it.
using OrbinScriptedEventTest = EventReader<OrbinTest>;

TEST_F(OrbinScriptedEventTest, ThirtyTwoEventsBehindOneRecordLookLikeNone) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_DTAP));
    ASSERT_EQ(KRO_RESULT_OK, eventGet());
    for (unsigned count : {31u, 32u}) {
        SCOPED_TRACE(count);
        fw->burst(4, count);  // queued at once, one record
        ASSERT_TRUE(waitInterrupt());
        std::vector<VobEvent> events;
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
        if (count == 32) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(log.contains("Event data is not available (status=31)"));
            fw->gesture(4);
            ASSERT_TRUE(waitInterrupt());
            ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
            EXPECT_EQ(32u, events.size());
            ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
        }
        EXPECT_EQ(count == 32 ? 1u : 31u, events.size());
        EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    }
}

// Finger events configured during a capture may queue ahead of the frame-ready
// event, more than one read takes: they must not hide it. The frame event is read
// past them (a second read from number 32).
TEST_F(OrbinScriptedEventTest, EventsAheadOfTheFrameDoNotHideIt) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_FINGER_DOWN | EVENT_FINGER_UP));
    fw->burst(1, 40);
    fw->gesture(24);  // the frame: data word 2 is 0x100
    fw->clearFrames();
    std::vector<u32> statuses;
    ASSERT_EQ(KRO_RESULT_OK, processCapture(&statuses));
    EXPECT_EQ(u32(VOB_CAPTURE_STATUS_IMAGE_READY), statuses.back());
    EXPECT_EQ(0x100u, hSensor->pCaptureCtx->frameEventData);
    EXPECT_EQ((std::vector<Bytes>{hex("87" "0000" "2000" "01000000"), hex("87" "2000" "2000" "01000000")}),
              fw->framesOf(KROFW_CMD_EVENT_READ));
}

TEST_F(OrbinCaptureTest, FrameReadyReadsAs0x1000AndAnUnknownIdAsMaskZero) {
    openInitialised();
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_FINGER_DOWN));
    ASSERT_EQ(KRO_RESULT_OK, eventGet());
    scenario().touch(5, 66);
    ASSERT_TRUE(waitInterrupt());
    std::vector<VobEvent> events;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ((std::vector<VobEvent>{{EVENT_FINGER_DOWN, 5, 66}, {VOB_EVENT_FRAME_READY, 1, 66}}), events);

    // The id byte of the next record (reply byte 6) read as 0x4D: mask 0. A second
    // touch lifts the first finger (finger up is not configured) and lands again.
    vsensor::ReplyFault fault;
    fault.kind = vsensor::ReplyFault::Kind::Corrupt;
    fault.command = KROFW_CMD_EVENT_READ;
    fault.offset = 6;
    fault.setValue = true;
    fault.value = 0x4D;
    scenario().arm(fault);
    scenario().touch(6, 50);
    ASSERT_TRUE(waitInterrupt());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ((std::vector<VobEvent>{{0, 6, 50}}), events);
}

TEST_F(OrbinCaptureTest, LegacyEventReadsComeBackForMore) {
    openInitialised();
    scenario().setLegacyEventReadOnly(true);
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
    ASSERT_EQ(KRO_RESULT_OK, eventGet());
    scenario().gesture(Gesture::Tap);
    ASSERT_TRUE(waitInterrupt());
    wire.clear();
    std::vector<VobEvent> events;
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_EQ(1u, events.size());
    EXPECT_EQ(ACTION_CALL_AGAIN_AFTER, action.action);
    EXPECT_TRUE(log.contains("WARNING: Fall back to legacy event read cmd"));
    EXPECT_EQ((std::vector<Bytes>{hex("870000200001000000"), hex("8700002000")}), wire.frames());
    ASSERT_EQ(KRO_RESULT_OK, eventGet(&events));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ACTION_WAIT_INTERRUPT, action.action);
    EXPECT_EQ(hex("8701002000"), wire.lastFrame());  // acknowledges the first event
    EXPECT_EQ(0u, snapshot().queuedEvents);
    EXPECT_EQ(1u, hSensor->legacyEventRead);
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
    EXPECT_TRUE(wire.frames().empty());
    // Finish without a start sends nothing and answers 0.
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
    EXPECT_TRUE(wire.frames().empty());
}

}  // namespace
}  // namespace orbintest
