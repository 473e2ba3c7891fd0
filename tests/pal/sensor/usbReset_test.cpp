// Reset (request 1) and reopen (request 4): the device coming back in time, too late,
// and after a failed first initialise.
#include "usbTestSupport.h"
#include "winapi/kernel32.h"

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

// The device's absence is fixed when it leaves, the reopen's second runs on the layer's
// clock from the reopen on; each case keeps them far apart, so that no pause of a
// loaded machine can move the device's return to the other side of the second.
TEST_F(UsbResetTest, ReopenWaitsUpToOneSecondForTheDevice) {
    {
        SCOPED_TRACE("back within the second");
        make();
        ASSERT_EQ(KRO_RESULT_OK, open());
        device->setReenumerationDelay(300);
        winapi::timeScaleSet(0.02);  // away for 6 ms
        ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));
        winapi::timeScaleSet(1.0);  // the reopen's second lasts a real second
        EXPECT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
        roundTrip();
        TearDown();
    }
    {
        SCOPED_TRACE("not back within the second");
        make();
        winapi::timeScaleSet(0.2);
        ASSERT_EQ(KRO_RESULT_OK, open());
        device->setReenumerationDelay(60000000);  // away for good
        ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));
        DWORD start = GetTickCount();
        EXPECT_EQ(KRO_RESULT_SENSOR_DRV_OPEN_FAILED, request(KRODRV_IOCTL_DEVICE_REOPEN));
        EXPECT_LE(1000u, GetTickCount() - start);  // it tried for the whole second
        TearDown();
    }
}

TEST_F(UsbResetTest, ATransientInitialiseFailureStillReopensWithoutALeak) {
    make();
    winapi::timeScaleSet(0.2);
    ASSERT_EQ(KRO_RESULT_OK, open());
    size_t handles = winapi::handleLiveCount();
    ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));  // away for 40 ms
    winapi::timeScaleSet(1.0);  // the reopen's second at full length: room for the retry under any load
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
    {
        // The reset must come once the event thread reads from the open collection: one
        // that came before would rightly make the read open the collection again and
        // wait there for a report. The thread's read line says it is past that choice,
        // and a thread blocked in a wait says its read is pending.
        LogCapture reading;
        ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
        ASSERT_TRUE(reading.waitFor("rawhid_recv enter \n"));
        ASSERT_TRUE(eventually([] { return winapi::waitFigures().blocked > 0; }));
    }
    ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));  // closes the collection under the read
    ASSERT_TRUE(counter.waitFor(1, 5000));
    Bytes data;
    EXPECT_NE(KRO_RESULT_OK, interruptData(handle, &data));
    winapi::timeScaleSet(1.0);  // the reopen's second outlasts the device's 40 ms away under any load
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
