// Reset (request 1) and reopen (request 4): the device coming back in time, too late,
// and after a failed first initialise.
#include <thread>

#include "usbTestSupport.h"

namespace usbtest {
namespace {

class UsbResetTest : public SensorFixture {
protected:
    u32 request(u32 number) { return palUsbDriverIoControl(handle, number, nullptr, 0, nullptr, 0, nullptr); }
    void roundTrip() {
        Bytes frame = pattern(50), reply;
        ASSERT_EQ(KRO_RESULT_OK, write(frame));
        ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
        EXPECT_EQ(echoOf(frame), reply);
    }
};

TEST_F(UsbResetTest, ReopenWaitsUpToOneSecondForTheDevice) {
    struct Case {
        u32 delayMs;
        u32 status;
    };
    for (Case c : {Case{300, KRO_RESULT_OK}, Case{1500, KRO_RESULT_SENSOR_DRV_OPEN_FAILED}}) {
        SCOPED_TRACE(testing::Message() << "back after " << c.delayMs << " ms");
        make();
        winapi::timeScaleSet(0.2);
        ASSERT_EQ(KRO_RESULT_OK, open());
        device->setReenumerationDelay(c.delayMs);
        ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));
        EXPECT_EQ(c.status, request(KRODRV_IOCTL_DEVICE_REOPEN));
        if (c.status == KRO_RESULT_OK) roundTrip();
        TearDown();
    }
}

TEST_F(UsbResetTest, ATransientInitialiseFailureStillReopensWithoutALeak) {
    make();
    winapi::timeScaleSet(0.2);
    ASSERT_EQ(KRO_RESULT_OK, open());
    size_t handles = winapi::handleLiveCount();
    ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));
    winapi::faultSet("WinUsb_Initialize", 1, ERROR_GEN_FAILURE);
    LogCapture capture;
    ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
    EXPECT_TRUE(capture.contains("WinUsb_Initialize failed: '"));
    EXPECT_EQ(handles, winapi::handleLiveCount());
    roundTrip();
}

TEST_F(UsbResetTest, AnArmedWaitSurvivesAResetOfTheHidCollection) {
    vsensor::UsbDeviceConfig config;
    config.interrupts = vsensor::InterruptRoute::Hid;
    make(config);
    winapi::timeScaleSet(0.2);
    ASSERT_EQ(KRO_RESULT_OK, open());
    u8 ids[5];
    ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));
    CallbackCounter counter;
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));  // closes the collection under the read
    ASSERT_TRUE(counter.waitFor(1, 5000));
    Bytes data;
    EXPECT_NE(KRO_RESULT_OK, interruptData(handle, &data));
    ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
    EXPECT_EQ(KRO_RESULT_OK, interruptData(handle, &data));  // the reopen forgets the failure

    LogCapture capture;
    ASSERT_TRUE(device->injectInterrupt(record(3).data()));
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    ASSERT_TRUE(counter.waitFor(2, 5000));
    EXPECT_TRUE(capture.contains("Attempting to re-open HID driver after possible surprise removal.\n"));
    EXPECT_EQ(KRO_RESULT_OK, interruptData(handle, &data));
    EXPECT_EQ(record(3), data);
}

}  // namespace
}  // namespace usbtest
