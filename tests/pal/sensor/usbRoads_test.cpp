// The USB driver over each of its three roads (WinUSB, the host's access object, the
// sensor's kernel-mode driver), one table: every endpoint layout, replies read into
// buffers larger than the reply, replies that come late or never, reset and reopen,
// a device that leaves while idle or in the middle of a call, and how long a close
// waits for the event thread.
#include <algorithm>
#include <thread>

#include "usbTestSupport.h"
#include "winapi/kernel32.h"

namespace usbtest {
namespace {

using TM = vsensor::TransferMode;
using IR = vsensor::InterruptRoute;

struct Road {
    u8 interfaceId;
    const char* name;
    const char* controlCall;  // the layer's call that carries one control transfer
    bool reopensAfterUnplug;  // the driver itself opens the device again (request 4)
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

const Road kRoads[] = {
    {PAL_USB_IFACE_WINUSB, "WinUsb", "WinUsb_ControlTransfer", true},
    {PAL_USB_IFACE_HOST_OBJECT, "HostObject", "IUsbHostAccess::ControlTransfer", false},
    {PAL_USB_IFACE_KERNEL_DRIVER, "KernelDriver", "DeviceIoControl", true},
};

const TM kModes[] = {TM::BulkPair, TM::ReplyPipeOnly, TM::Endpoint0};

const char* modeName(TM mode) {
    return mode == TM::BulkPair ? "bulk pair" : mode == TM::ReplyPipeOnly ? "reply pipe only" : "endpoint 0";
}

class UsbRoadsTest : public SensorFixture, public ::testing::WithParamInterface<Road> {
protected:
    void TearDown() override {
        SensorFixture::TearDown();
        for (auto& other : others) other->remove();
        others.clear();
    }
    void openIn(TM mode, IR interrupts = IR::Pipe) {
        vsensor::UsbDeviceConfig config;
        config.mode = mode;
        config.interrupts = interrupts;
        make(config);
        ASSERT_EQ(KRO_RESULT_OK, open(GetParam().interfaceId));
    }
    u32 request(u32 number) { return palUsbDriverIoControl(handle, number, nullptr, 0, nullptr, 0, nullptr); }
    u32 setReplyTimeout(u32 ms) {
        u32 set[2] = {PAL_USB_PIPE_REPLY, ms};
        return palUsbDriverIoControl(handle, KRODRV_IOCTL_SET_PIPE_TIMEOUT, set, 8, nullptr, 0, nullptr);
    }
    u32 replyTimeout() {
        u32 pipe = PAL_USB_PIPE_REPLY, timeout = 0;
        u32 status = palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_PIPE_TIMEOUT, &pipe, 4, &timeout, 4, nullptr);
        return status == KRO_RESULT_OK ? timeout : 0xFFFFFFFFu;
    }
    void roundTrip(size_t length = 50) {
        Bytes frame = pattern(length), reply;
        ASSERT_EQ(KRO_RESULT_OK, write(frame));
        ASSERT_EQ(KRO_RESULT_OK, read(&reply, length + 2));
        EXPECT_EQ(echoOf(frame), reply);
    }
    size_t recordedCalls(const char* name) {
        auto calls = winapi::faultRecordedCalls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), std::string(name)));
    }
    std::vector<std::shared_ptr<vsensor::VirtualUsbDevice>> others;  // more devices on the bus
};

// Endpoint 0 reads in chunks of 4096: a reply of exactly 4096 or 8192 bytes ends with
// an empty chunk, which the kernel-mode driver reports as a failure without an error
// code; it ends the reply like the short chunk of the other roads.
TEST_P(UsbRoadsTest, RepliesReadIntoALargerBuffer) {
    const size_t lengths[] = {2, 100, 4095, 4096, 4097, 6000, 8192};
    for (TM mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        openIn(mode);
        for (size_t length : lengths) {
            for (size_t extra : {1u, 1000u, 16384u}) {
                SCOPED_TRACE(testing::Message() << "reply " << length << " read into " << length + extra);
                Bytes expected = pattern(length, static_cast<uint8_t>(length));
                expected[0] = 0;
                expected[1] = 0;
                firmware->queueReply({expected, 0});
                ASSERT_EQ(KRO_RESULT_OK, write(pattern(8)));
                Bytes reply;
                ASSERT_EQ(KRO_RESULT_OK, read(&reply, length + extra));
                EXPECT_EQ(expected, reply);
            }
        }
        EXPECT_EQ(0u, device->counters().requestsBeforeReplyRead);
        TearDown();
    }
}

// A reply that never comes ends the endpoint-0 read after the reply time-out (2000
// ms, or what request 6 set for the reply pipe), as it does on the reply pipe, not
// after a retry count of the control pipe's own time-out.
TEST_P(UsbRoadsTest, AnEndpointZeroReplyIsWaitedForAsLongAsTheReplyTimeout) {
    openIn(TM::Endpoint0);
    winapi::timeScaleSet(0.05);
    EXPECT_EQ(PAL_USB_PIPE_TIMEOUT_DEFAULT, replyTimeout());
    device->delayNextReply(600000);
    ASSERT_EQ(KRO_RESULT_OK, write(pattern(20)));
    winapi::faultRecord(true);
    Bytes reply;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, read(&reply, 22));
    winapi::faultRecord(false);
    EXPECT_EQ(1u, recordedCalls(GetParam().controlCall));

    // The engine lengthens it (the database erase asks for 30 s).
    ASSERT_EQ(KRO_RESULT_OK, setReplyTimeout(30000));
    EXPECT_EQ(30000u, replyTimeout());
    device->delayNextReply(10000);
    Bytes frame = pattern(30);
    ASSERT_EQ(KRO_RESULT_OK, write(frame));
    ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
    EXPECT_EQ(echoOf(frame), reply);
    ASSERT_EQ(KRO_RESULT_OK, setReplyTimeout(PAL_USB_PIPE_TIMEOUT_DEFAULT));
    roundTrip();
}

// The reply to a command whose read gave up is still on its way when the next command
// is written; the next read answers the next command, and so does the one after.
TEST_P(UsbRoadsTest, ALateReplyDoesNotAnswerTheNextCommand) {
    for (TM mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        openIn(mode);
        winapi::timeScaleSet(0.05);  // the 2000 ms reply time-out lasts 100 ms
        Bytes first = pattern(30, 1), second = pattern(30, 2), third = pattern(30, 3), reply;
        // Not ready within the test: the read gives up and the next command comes
        // first, however long the machine pauses in between.
        device->delayNextReply(4000000000u);
        ASSERT_EQ(KRO_RESULT_OK, write(first));
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, read(&reply, 64));
        ASSERT_EQ(KRO_RESULT_OK, write(second));
        EXPECT_EQ(1u, device->counters().requestsBeforeReplyRead);  // the first reply was still on its way
        ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
        EXPECT_EQ(echoOf(second), reply);
        ASSERT_EQ(KRO_RESULT_OK, write(third));
        ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
        EXPECT_EQ(echoOf(third), reply);
        TearDown();
    }
}

TEST_P(UsbRoadsTest, ResetAndReopenInEveryLayout) {
    for (TM mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        openIn(mode);
        winapi::timeScaleSet(0.2);
        roundTrip();
        ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_HARDWARE_RESET));  // away for 40 ms
        // The reopen's second runs from here on the layer's clock: at full length it
        // outlasts the absence whatever pauses a loaded machine makes in between.
        winapi::timeScaleSet(1.0);
        ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
        roundTrip(mode == TM::ReplyPipeOnly ? 1000 : 5000);
        EXPECT_EQ(PAL_USB_PIPE_TIMEOUT_DEFAULT, replyTimeout());
        EXPECT_EQ(1u, device->counters().departures);
        TearDown();
    }
}

// The device leaves below the driver: an armed wait ends with the failure, every
// call answers 202 at once, and after the device is back the reopen request makes the
// device usable again where the driver owns the device file.
TEST_P(UsbRoadsTest, AnUnpluggedDeviceFailsEveryCallUntilItIsReopened) {
    for (TM mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        openIn(mode);
        winapi::timeScaleSet(0.2);
        CallbackCounter counter;
        ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
        device->unplug();
        ASSERT_TRUE(counter.waitFor(1, 10000));
        Bytes data;
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, interruptData(handle, &data));
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, write(pattern(10)));
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, read(&data, 64));
        u8 ids[5] = {};
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED,
                  palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));

        device->plug();
        ASSERT_EQ(KRO_RESULT_OK, request(KRODRV_IOCTL_DEVICE_REOPEN));
        if (GetParam().reopensAfterUnplug) {
            roundTrip();
            EXPECT_EQ(KRO_RESULT_OK, interruptData(handle, &data));  // the reopen forgets the failure
        } else {
            // The host object keeps its own device file; its owner opens it again.
            EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, write(pattern(10)));
        }
        TearDown();
    }
}

TEST_P(UsbRoadsTest, ADeviceThatVanishesInTheMiddleOfACallFailsThatCall) {
    // A reply waiting in full: its first chunk is read, then the device is gone.
    openIn(TM::Endpoint0);
    Bytes reply;
    firmware->queueReply({pattern(8192), 0});
    ASSERT_EQ(KRO_RESULT_OK, write(pattern(8)));
    device->vanishOnNextTransfer(1);
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, read(&reply, 9000));
    EXPECT_FALSE(device->present());
    TearDown();

    // A frame of two chunks: the second one finds the device gone.
    openIn(TM::Endpoint0);
    device->vanishOnNextTransfer(1);
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, write(pattern(5001)));
    EXPECT_EQ(0u, firmware->frames().size());
    TearDown();

    // A read waiting for its reply when the device leaves ends with the departure,
    // not with the time-out.
    for (TM mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        openIn(mode);
        ASSERT_EQ(KRO_RESULT_OK, setReplyTimeout(600000));
        device->delayNextReply(600000);
        ASSERT_EQ(KRO_RESULT_OK, write(pattern(10)));
        LogCapture capture;
        std::thread unplug([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            device->unplug();
        });
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, read(&reply, 64));
        unplug.join();
        EXPECT_TRUE(capture.contains(" (1167)")) << capture.all();
        TearDown();
    }
}

// Closing right after an arming: the event thread may not have started its read when
// the close cancels it, and the cancel must still reach that read. Checked with the
// time scale: a close that waited for any timed sleep or poll would span scaled
// seconds.
TEST_P(UsbRoadsTest, CloseRightAfterArmingWaitsForNoTimer) {
    for (IR route : {IR::Pipe, IR::Hid}) {
        SCOPED_TRACE(route == IR::Pipe ? "interrupt pipe" : "HID");
        for (int round = 0; round < 8; ++round) {
            openIn(TM::BulkPair, route);
            if (route == IR::Hid) {
                u8 ids[5] = {};
                ASSERT_EQ(KRO_RESULT_OK,
                          palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));
            }
            CallbackCounter counter;
            ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
            winapi::timeScaleSet(100.0);
            DWORD start = GetTickCount();
            EXPECT_EQ(KRO_RESULT_OK, palUsbDriverClose(handle));
            DWORD spent = GetTickCount() - start;
            winapi::timeScaleSet(1.0);
            handle = nullptr;
            EXPECT_GT(50u, spent) << "round " << round;
            EXPECT_EQ(0u, counter.count());
            TearDown();
        }
    }
}

// After a reset the sensor stays away while another HID device is present: the event
// thread, armed, searches for the sensor's collection in 250 ms passes. A close stops
// that search at once instead of waiting out its twenty passes.
TEST_P(UsbRoadsTest, CloseStopsTheHidSearchOfTheEventThread) {
    vsensor::UsbDeviceConfig otherConfig;
    otherConfig.interrupts = IR::Hid;
    otherConfig.vendorId = 0x1234;
    otherConfig.serial = "OTHER1";
    others.push_back(vsensor::VirtualUsbDevice::create(otherConfig, std::make_shared<vsensor::EchoFirmware>()));
    others.back()->plug();

    openIn(TM::BulkPair, IR::Hid);
    u8 ids[5] = {};
    ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));
    device->setReenumerationDelay(60000000);  // gone for good
    winapi::timeScaleSet(0.01);  // the host object's reset waits for the device: 50 ms
    request(KRODRV_IOCTL_HARDWARE_RESET);
    winapi::timeScaleSet(1.0);
    EXPECT_FALSE(device->present());

    LogCapture capture;
    CallbackCounter counter;
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    for (int i = 0; i < 2000 && capture.count("HID device not found\n") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t passes = capture.count("HID device not found\n");
    ASSERT_LE(1u, passes);
    EXPECT_EQ(KRO_RESULT_OK, palUsbDriverClose(handle));
    handle = nullptr;
    EXPECT_GE(passes + 1, capture.count("HID device not found\n"));
    EXPECT_EQ(1u, capture.count("Attempting to re-open HID driver after possible surprise removal.\n"));
}

INSTANTIATE_TEST_SUITE_P(Roads, UsbRoadsTest, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbtest
