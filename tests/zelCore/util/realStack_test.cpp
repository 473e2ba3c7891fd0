// The utility library over the real engine, sensor module and platform layer against
// the virtual sensor: a session found by discovery, whole captures with a touch, a
// caller time-out, a stop from another thread, and the LED thread's ready refresh
// during captures without a second request ever reaching the sensor before the
// previous reply was read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakeEngine.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/hooks.h"

namespace zelutiltest {
namespace {

// Bounded poll for a condition another thread brings about (no timing asserted).
template <typename Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RealStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::timeScaleSet(0.01);
        vsensor::VirtualSensorConfig config;
        config.flashInMemory = true;
        config.scenarioFromEnvironment = false;
        config.usb.reenumerationDelayMs = 0;
        config.factory.provisioningState = 0;  // no secure channel: these tests need no pairing
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
        PalUsbDriverOpenParams open = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionOpenWithParam(session, ZEL_UTIL_OPEN_NO_FW_UPDATE, nullptr, nullptr,
                                                             nullptr, &open));
    }

    void TearDown() override {
        if (session != nullptr) {
            EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionClose(session));
            EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionUninit(session));
        }
        EXPECT_EQ(0, g_zelUtilLedThreadsRunning.load());
        if (sensor) {
            vsensor::UsbCounters counters = sensor->usb().counters();
            EXPECT_EQ(0u, counters.requestsBeforeReplyRead);
            EXPECT_EQ(0u, counters.malformedFrames);
            vsensor::SensorSnapshot snapshot = sensor->snapshot();
            EXPECT_EQ(0u, snapshot.unknownCommands);
            EXPECT_EQ(0u, snapshot.badLengths);
            EXPECT_EQ(0u, snapshot.badValues);
        }
        sensor.reset();
        winapi::timeScaleSet(1.0);
    }

    std::vector<Bytes> ledHistory() {
        std::vector<Bytes> configs;
        for (const auto& config : sensor->snapshot().ledConfigs) configs.push_back(config);
        return configs;
    }

    std::shared_ptr<vsensor::VirtualSensor> sensor;
    ZelUtilSession* session = nullptr;
};

TEST_F(RealStackTest, SessionFoundByDiscoveryIsReady) {
    ZelDevice* hDevice = nullptr;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionGetDeviceHandle(session, &hDevice));
    EXPECT_NE(nullptr, hDevice);
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
    // Re-opening answers 104 and the device stays usable.
    PalUsbDriverOpenParams open = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED,
              zelUtilSessionOpenWithParam(session, ZEL_UTIL_OPEN_NO_FW_UPDATE, nullptr, nullptr, nullptr, &open));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionDeviceReset(session));
}

TEST_F(RealStackTest, ATouchIsCaptured) {
    EventLog events;
    events.onEvent = [this](u32 id) {
        if (id == EVT_CAPTURE_STATUS_ARMED) sensor->scenario().touch(2, 85);
    };
    ZelCaptureInfo info = {};
    ASSERT_EQ(KRO_RESULT_OK, zelUtilCaptureImage(session, 4, &info, nullptr, 0, &EventLog::callback, &events));
    EXPECT_EQ(EVT_CAPTURE_STATUS_COMPLETED, events.ids().back());
    EXPECT_EQ(ZEL_UTIL_EVENT_DATA_WITH_METRICS, events.entries.back().data.size());
    EXPECT_EQ(80u, info.imageCoverage);
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
    // The ready pattern went to the sensor at the start.
    std::vector<Bytes> leds = ledHistory();
    ASSERT_FALSE(leds.empty());
    EXPECT_TRUE(std::any_of(leds.begin(), leds.end(), [](const Bytes& c) { return ledEventOf(c) == 1; }));
    sensor->scenario().lift();
}

TEST_F(RealStackTest, NoFingerWithinTheCallerTimeOut) {
    EventLog events;
    EXPECT_EQ(KRO_RESULT_GEN_TIMEOUT, zelUtilCaptureImage(session, 4, nullptr, nullptr, 5000, &EventLog::callback, &events));
    EXPECT_EQ(KRO_RESULT_GEN_TIMEOUT, events.entries.back().status);
    // The sensor is usable afterwards.
    events.onEvent = [this](u32 id) {
        if (id == EVT_CAPTURE_STATUS_ARMED) sensor->scenario().touch(1, 80);
    };
    EXPECT_EQ(KRO_RESULT_OK, zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, &EventLog::callback, &events));
    sensor->scenario().lift();
}

TEST_F(RealStackTest, StopFromAnotherThread) {
    u32 status = KRO_RESULT_GEN_INVALID;
    std::thread capture([&] { status = zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, nullptr, nullptr); });
    ASSERT_TRUE(eventually([&] { return sensor->snapshot().acquisition == 1; }));
    ASSERT_EQ(KRO_RESULT_OK, zelUtilStopCapture(session, 0));
    capture.join();
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_CANCELED, status);
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
}

// A long reject pattern shown before each capture: the capture's ready request shows
// the reject again for its remaining time, and the LED thread then sends the ready
// pattern while the capture runs. The sensor never sees a second request before the
// previous reply was read (checked in TearDown).
TEST_F(RealStackTest, LedThreadRefreshDuringCapturesNeverOverlaps) {
    LedEventsConfig table;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilGetLedEventsConfig(session, &table));
    kro::storeLe32(table.entry[3], 20000);  // 200 ms at the test's time scale
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEventsConfig(session, &table));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 3));
        u32 status = KRO_RESULT_GEN_INVALID;
        std::thread capture([&] { status = zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, nullptr, nullptr); });
        // Resumed reject, then the thread's ready pattern.
        ASSERT_TRUE(eventually([&] {
            std::vector<Bytes> leds = ledHistory();
            return leds.size() >= 2 && ledEventOf(leds.back()) == 1 && ledEventOf(leds[leds.size() - 2]) == 3 &&
                   ledTotal(leds[leds.size() - 2]) < 20000;
        }));
        sensor->scenario().touch(1, 80);
        capture.join();
        EXPECT_EQ(KRO_RESULT_OK, status) << round;
        sensor->scenario().lift();
    }
}

}  // namespace
}  // namespace zelutiltest
