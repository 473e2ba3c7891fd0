// The engine over the real sensor module against the virtual sensor: engine and
// device up, the initialisation loop as the utility library drives it, device
// information, capability, the LED, events, and a capture that waits for the
// device's interrupt through the engine's callback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../../zelCore/src/zelCorePriv.h"
#include "testBytes.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace {

using zeltest::Bytes;

// Counts the engine's device callbacks.
class Interrupts {
public:
    static void callback(void*, void* pContext) {
        Interrupts* self = static_cast<Interrupts*>(pContext);
        std::lock_guard<std::mutex> guard(self->lock_);
        ++self->calls_;
        self->changed_.notify_all();
    }
    // Arms the engine's callback (event type 1) and waits for its one call. The bound
    // only keeps a broken test from hanging; it is no timing assertion.
    bool armAndWait(ZelDevice* hDevice) {
        unsigned before;
        {
            std::lock_guard<std::mutex> guard(lock_);
            before = calls_;
        }
        if (zelDeviceEnableCallback(hDevice, ZEL_DEVICE_EVENT_TYPE_INTERRUPT, &Interrupts::callback, this) !=
            KRO_RESULT_OK) {
            return false;
        }
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return calls_ > before; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned calls_ = 0;
};

class RealStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::timeScaleSet(0.01);
        previous = zelSetModuleTable(nullptr);
        vsensor::VirtualSensorConfig config;
        config.flashInMemory = true;
        config.scenarioFromEnvironment = false;
        config.usb.reenumerationDelayMs = 0;
        config.factory.provisioningState = 0;  // no secure channel: these tests need no pairing
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
        ZelInitParams params = {0, 0};
        ASSERT_EQ(KRO_RESULT_OK, zelInitialize(&params));
        std::string path = sensor->usb().interfacePath();
        BlobData id = {static_cast<u32>(path.size()), reinterpret_cast<u8*>(&path[0])};
        PalUsbDriverOpenParams open = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, zelDeviceOpen(&hDevice, &id, &open));
        ASSERT_EQ(KRO_RESULT_OK, initialise());
    }

    void TearDown() override {
        if (hDevice != nullptr) {
            EXPECT_EQ(KRO_RESULT_OK, zelDeviceClose(hDevice, 1));
        }
        if (g_pZelContext != nullptr) {
            EXPECT_EQ(KRO_RESULT_OK, zelUninitialize());
        }
        zelSetModuleTable(previous);
        sensor.reset();
        winapi::timeScaleSet(1.0);
    }

    // The device initialisation loop as the utility library runs it.
    u32 initialise() {
        for (int step = 0; step < 20; ++step) {
            ActionInfo action = {0, 0};
            u32 status = zelDeviceInitialize(hDevice, &action);
            if (status != KRO_RESULT_OK) return status;
            if (action.action == ACTION_DONE) return KRO_RESULT_OK;
            if (action.action == ACTION_CALL_AGAIN_AFTER) {
                Sleep(static_cast<DWORD>(action.value));
            } else if (action.action == ACTION_HARD_RESET) {
                status = zelDeviceHardReset(hDevice);
                if (status != KRO_RESULT_OK) return status;
            } else {
                return KRO_RESULT_GEN_ERROR;
            }
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    // Capture steps until the sensor is done; a wait for the interrupt takes the next
    // record through the engine's callback. The capture statuses seen.
    u32 process(std::vector<u32>* statuses) {
        for (int step = 0; step < 8; ++step) {
            ActionInfo action = {99, 99};
            u32 status = 0;
            u32 result = zelCaptureProcess(hDevice, &action, &status, nullptr);
            statuses->push_back(status);
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) return result;
            if (action.action == ACTION_WAIT_INTERRUPT && !interrupts.armAndWait(hDevice)) {
                return KRO_RESULT_GEN_TIMEOUT;
            }
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    const ZelModuleTable* previous = nullptr;
    std::shared_ptr<vsensor::VirtualSensor> sensor;
    ZelDevice* hDevice = nullptr;
    Interrupts interrupts;
};

TEST_F(RealStackTest, TheDeviceDescribesItself) {
    ZelDeviceInfo info;
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceInfoGet(hDevice, &info));
    EXPECT_EQ(5u, info.sensorType);
    EXPECT_EQ('A', info.productId);
    EXPECT_EQ(1, info.transportType);
    EXPECT_EQ(10, info.fwMajor);
    EXPECT_EQ(1, info.fwMinor);
    EXPECT_EQ(3235317u, info.fwBuildNum);
    EXPECT_EQ(0xF057, info.vid);
    EXPECT_EQ(0x5E45, info.pid);
    EXPECT_EQ(0u, info.inBootLoader);
    EXPECT_EQ(0, info.pairingStatus);
    EXPECT_EQ(7u, info.configVersion[1]);

    ZelDeviceCapabilities caps;
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceCapabilityGet(hDevice, &caps));
    EXPECT_EQ(0x37u, caps.capLow);
    EXPECT_EQ(0u, caps.capHigh);

    // This sensor module refuses the latency and calibration blobs and the test slot.
    Bytes buffer(128);
    BlobData out = {static_cast<u32>(buffer.size()), buffer.data()};
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelGetParamBlob(hDevice, 1, &out));
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelGetParamBlob(hDevice, 105, &out));
    BlobData in = {1, buffer.data()};
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelSensorTestExec(hDevice, &in, &out));
}

TEST_F(RealStackTest, ALedConfigurationReachesTheSensor) {
    u8 config[ZEL_LED_CONFIG_SIZE] = {};
    config[0] = 1;
    config[4] = 0x40;
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceLedConfigure(hDevice, config));
    EXPECT_FALSE(sensor->snapshot().ledConfigs.empty());
}

TEST_F(RealStackTest, ATouchIsCapturedAndMeasured) {
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 4, 0, 0));
    std::vector<u32> statuses;
    std::thread finger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sensor->scenario().touch(2, 85);
    });
    u32 result = process(&statuses);
    finger.join();
    ASSERT_EQ(KRO_RESULT_OK, result);
    EXPECT_EQ(u32(ZEL_CAPTURE_STATUS_IMAGE_READY), statuses.back());
    ZelImageMetrics metrics;
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureGetImageMetrics(hDevice, &metrics));
    EXPECT_EQ(80u, metrics.imageCoverage);
    EXPECT_EQ(0u, metrics.imageInfo1);
    EXPECT_EQ(0u, metrics.imageInfo2);
    EXPECT_NE(0u, metrics.imageDim0);
    EXPECT_NE(0u, metrics.imageDim1);
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureFinish(hDevice, 1));
    sensor->scenario().lift();
    EXPECT_EQ(0u, sensor->snapshot().unknownCommands);
    EXPECT_EQ(0u, sensor->snapshot().badLengths);
}

TEST_F(RealStackTest, GesturesArriveAsEvents) {
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceEventConfigure(hDevice, EVENT_TAP | EVENT_SWIPE_UP));
    u32 mask = 0;
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceGetEventConfig(hDevice, &mask));
    EXPECT_EQ(u32(EVENT_TAP | EVENT_SWIPE_UP), mask);
    sensor->scenario().gesture(vsensor::Gesture::SwipeUp);
    ZelEventData data;
    for (int step = 0; step < 8; ++step) {
        BlobData events = {sizeof(data), reinterpret_cast<u8*>(&data)};
        ActionInfo action = {0, 0};
        ASSERT_EQ(KRO_RESULT_OK, zelDeviceEventReadData(hDevice, &events, &action));
        if (events.length != 0) {
            ASSERT_GE(data.count, 1u);
            EXPECT_EQ(u32(EVENT_SWIPE_UP), data.events[0].eventMask);
            return;
        }
        ASSERT_EQ(u32(ACTION_WAIT_INTERRUPT), action.action);
        ASSERT_TRUE(interrupts.armAndWait(hDevice));
    }
    FAIL() << "no event arrived";
}

TEST_F(RealStackTest, StepsAfterAClosedEngineAnswerWithoutContext) {
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceClose(hDevice, 1));
    hDevice = nullptr;
    ASSERT_EQ(KRO_RESULT_OK, zelUninitialize());
    ActionInfo action;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelDeviceInitialize(nullptr, &action));
}

}  // namespace
