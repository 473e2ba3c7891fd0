// Reset (request 1) and reopen (request 4): the device coming back in time, too late,
// and after a failed first initialise; the reopen, and the reset of a device that left
// by itself, blocking until the device is back; and a reopen that no reset preceded.
#include <atomic>
#include <functional>
#include <thread>

#include "usbTestSupport.h"
#include "winapi/cfgmgr32.h"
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
    static size_t recordedCalls(const char* name) {
        auto calls = winapi::faultRecordedCalls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), std::string(name)));
    }
};

// The roads on which the driver owns the device file and opens it again itself.
struct FileRoad {
    u8 interfaceId;
    const char* name;
};
const FileRoad kFileRoads[] = {{PAL_USB_IFACE_WINUSB, "WinUsb"}, {PAL_USB_IFACE_KERNEL_DRIVER, "KernelDriver"}};

// The reopen's second lasts this many real seconds at the scale the tests below set,
// so a reopen that waited it out, or paused for a retry, would be seen by its open
// attempts and by the layer's clock however loaded the machine is.
const double kLongScale = 200.0;
const DWORD kReopenBudgetMs = 1000;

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
    // Not back within the second: a reopen after a reset that keeps the device away
    // gives the open's 210, and a reset of a device that left by itself gives 601. Both
    // blocked on the device's return instead of sleeping and probing the device.
    struct Case {
        const char* name;
        std::function<void()> leave;
        u32 request;
        u32 status;
        const char* line;
        size_t opens;
    };
    const Case cases[] = {
        {"reopen after a reset",
         [this] {
             device->setReenumerationDelay(60000000);  // away for good
             ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));
         },
         KRODRV_IOCTL_DEVICE_REOPEN, KRO_RESULT_SENSOR_DRV_OPEN_FAILED, "palWinUsbDeviceHandleOpen failed: status = 210",
         1},
        {"reset of an unplugged device", [this] { device->unplug(); }, KRODRV_IOCTL_HARDWARE_RESET,
         KRO_RESULT_SYS_CALL_FAILED, "Reset failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        winapi::timeScaleSet(0.2);
        ASSERT_EQ(KRO_RESULT_OK, open());
        c.leave();
        if (HasFatalFailure()) return;
        LogCapture capture;
        winapi::faultRecord(true);
        DWORD start = GetTickCount();
        EXPECT_EQ(c.status, request(c.request));
        EXPECT_LE(kReopenBudgetMs, GetTickCount() - start);  // it waited for the whole second
        winapi::faultRecord(false);
        EXPECT_TRUE(capture.contains(c.line)) << capture.all();
        EXPECT_EQ(0u, recordedCalls("Sleep"));
        EXPECT_EQ(c.opens, recordedCalls("CreateFileA"));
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

// The device stays away until the test brings it back while a request is blocked on
// it: a reopen whose handle died (after a reset, or an unplug), and a reset of a device
// that is away by itself (it reset, or was unplugged: on these roads the driver
// restarts the device node itself, which needs the device there). The request wakes on
// the return, long before its second is over, and does its work once; after the reset
// the reopen takes the device back.
TEST_F(UsbResetTest, ARequestThatFindsTheDeviceAwayWakesWhenItComesBack) {
    struct Case {
        const char* name;
        u32 blocked;
        const char* waitLine;
        std::function<void()> leave;
        std::function<void()> comeBack;
    };
    const auto backAtOnce = [this] {
        device->setReenumerationDelay(0);
        device->reset();  // re-enumerates at once, announced by the device
    };
    const Case cases[] = {
        {"reopen after a reset, back by re-enumeration", KRODRV_IOCTL_DEVICE_REOPEN, "WinUsb_QueryPipe failed (",
         [this] {
             device->setReenumerationDelay(60000000);  // away for good
             ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));
         },
         backAtOnce},
        {"reopen without a reset, left and plugged in again", KRODRV_IOCTL_DEVICE_REOPEN, "WinUsb_QueryPipe failed (",
         [this] { device->unplug(); }, [this] { device->plug(); }},
        {"reset of a device that reset itself", KRODRV_IOCTL_HARDWARE_RESET,
         "Device is away; waiting for its return to reset it",
         [this] {
             device->setReenumerationDelay(60000000);
             device->reset();
         },
         backAtOnce},
        {"reset of a device that left and is plugged in again", KRODRV_IOCTL_HARDWARE_RESET,
         "Device is away; waiting for its return to reset it", [this] { device->unplug(); },
         [this] {
             device->setReenumerationDelay(0);
             device->plug();
         }},
    };
    for (const FileRoad& road : kFileRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << road.name << ", " << c.name);
            make();
            ASSERT_EQ(KRO_RESULT_OK, open(road.interfaceId));
            c.leave();
            if (HasFatalFailure()) return;
            ASSERT_FALSE(device->present());

            winapi::timeScaleSet(kLongScale);
            LogCapture capture;
            winapi::faultRecord(true);
            std::atomic<bool> done{false};
            u32 status = KRO_RESULT_GEN_INVALID;
            DWORD start = GetTickCount();
            std::thread blocked([&] {
                status = request(c.blocked);
                done.store(true);
            });
            EXPECT_TRUE(capture.waitFor(c.waitLine));
            EXPECT_FALSE(done.load());
            c.comeBack();
            blocked.join();
            DWORD spent = GetTickCount() - start;
            EXPECT_EQ(KRO_RESULT_OK, status);
            if (c.blocked == KRODRV_IOCTL_HARDWARE_RESET) {
                EXPECT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
            }
            winapi::faultRecord(false);
            winapi::timeScaleSet(1.0);

            EXPECT_EQ(1u, recordedCalls("CreateFileA"));
            EXPECT_FALSE(capture.contains("Retry.")) << capture.all();
            EXPECT_FALSE(capture.contains("Reset failed")) << capture.all();
            EXPECT_GT(kReopenBudgetMs, spent);
            roundTrip();
            TearDown();
        }
    }
}

// Nothing made the handle die: one look at it answers, at once, without a pause and
// without opening anything. A dead handle whose device is already back is opened
// once at once, and so is one after a reset that failed with the device still there.
TEST_F(UsbResetTest, AReopenWithoutAPendingResetTakesTheDeviceAsItFindsIt) {
    for (const FileRoad& road : kFileRoads) {
        SCOPED_TRACE(road.name);
        make();
        ASSERT_EQ(KRO_RESULT_OK, open(road.interfaceId));
        winapi::timeScaleSet(kLongScale);
        LogCapture capture;
        winapi::faultRecord(true);
        DWORD start = GetTickCount();
        EXPECT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
        DWORD spent = GetTickCount() - start;
        winapi::faultRecord(false);
        winapi::timeScaleSet(1.0);
        EXPECT_EQ(0u, recordedCalls("Sleep"));
        EXPECT_EQ(0u, recordedCalls("CreateFileA"));
        EXPECT_FALSE(capture.contains("Wait for 30 ms for handle invalidate."));
        EXPECT_FALSE(capture.contains("WinUsb_QueryPipe failed ("));
        EXPECT_GT(kReopenBudgetMs, spent);
        roundTrip();

        struct Case {
            const char* name;
            std::function<void()> before;
        };
        const Case deadCases[] = {
            {"left and back before the reopen",
             [this] {
                 device->unplug();
                 device->plug();
             }},
            {"reset refused by the configuration manager",
             [this] {
                 winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, CR_REMOVE_VETOED);
                 EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, request(KRODRV_IOCTL_HARDWARE_RESET));
                 EXPECT_TRUE(device->present());
             }},
        };
        for (const Case& c : deadCases) {
            SCOPED_TRACE(c.name);
            c.before();
            winapi::timeScaleSet(kLongScale);
            winapi::faultRecord(true);
            start = GetTickCount();
            EXPECT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
            spent = GetTickCount() - start;
            winapi::faultRecord(false);
            winapi::timeScaleSet(1.0);
            EXPECT_EQ(1u, recordedCalls("CreateFileA"));
            EXPECT_GT(kReopenBudgetMs, spent);
            roundTrip();
        }
        TearDown();
    }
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
