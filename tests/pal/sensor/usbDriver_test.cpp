// The USB driver on the virtual sensor: pipe discovery, driver requests, sessions,
// sharing, the choice of access table, and the reply-pipe and absent-pipe rules.
#include <algorithm>
#include <cstring>

#include "palPersistentData.h"
#include "usbTestSupport.h"

namespace usbtest {
namespace {

class UsbDriverTest : public SensorFixture {};

// Discovery numbers the present pipes from 0 in the order request, reply, interrupt, so an absent
// pipe shifts the rest down; writes fall back to endpoint 0 when there is no request pipe.
TEST_F(UsbDriverTest, PipesDecideHowFramesTravel) {
    struct Case {
        vsensor::TransferMode mode;
        vsensor::InterruptRoute interrupts;
        std::vector<std::string> lines;  // discovery lines expected
        bool writeOnEp0;
        bool interruptPipe;
    };
    using TM = vsensor::TransferMode;
    using IR = vsensor::InterruptRoute;
    const Case cases[] = {
        {TM::BulkPair,
         IR::Pipe,
         {"Setting requestBulkEndpoint to 0.", "Setting replyBulkEndpoint to 1.", "Setting interruptEndpoint to 2."},
         false,
         true},
        {TM::ReplyPipeOnly, IR::Pipe, {"Setting replyBulkEndpoint to 0.", "Setting interruptEndpoint to 1."}, true, true},
        {TM::Endpoint0, IR::Pipe, {"Setting interruptEndpoint to 0."}, true, true},
        {TM::BulkPair, IR::Hid, {"Setting requestBulkEndpoint to 0.", "Setting replyBulkEndpoint to 1."}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " route " << int(c.interrupts));
        vsensor::UsbDeviceConfig config;
        config.mode = c.mode;
        config.interrupts = c.interrupts;
        make(config);
        LogCapture capture;
        ASSERT_EQ(KRO_RESULT_OK, open());
        for (const std::string& line : c.lines) EXPECT_EQ(1u, capture.count(line)) << line;
        // Counting every "Setting " line makes sure no pipe beyond the expected ones was set.
        EXPECT_EQ(c.lines.size(), capture.count("Setting "));

        device->clearControlLog();
        Bytes frame = pattern(13), reply;
        ASSERT_EQ(KRO_RESULT_OK, write(frame));
        EXPECT_EQ(c.writeOnEp0, !device->controlLog().empty());
        ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
        EXPECT_EQ(echoOf(frame), reply);

        // An absent pipe answers the default time-out; the interrupt pipe keeps its
        // own (no limit).
        u32 pipeId = PAL_USB_PIPE_INTERRUPT, timeout = 1;
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_PIPE_TIMEOUT, &pipeId, 4, &timeout, 4,
                                                       nullptr));
        EXPECT_EQ(c.interruptPipe ? 0u : 2000u, timeout);
        TearDown();
    }
}

// Unknown request numbers fail with 113 and a warning giving the number as eight hex digits;
// requests 14, 15, 19 and 20 succeed with no arguments; known requests with bad sizes or pipe ids
// fail with 111.
TEST_F(UsbDriverTest, RequestArgumentsAndUnknownRequests) {
    make();
    ASSERT_EQ(KRO_RESULT_OK, open());
    u8 small[8] = {};
    u32 pipe4 = 4, pipe2 = 2;
    u32 set4[2] = {4, 100}, set2[2] = {2, 100};
    u32 word = 1;
    struct Case {
        u32 request;
        const void* src;
        u32 srcLength;
        void* dst;
        u32 dstLength;
        u32 status;
        const char* text;  // start of the expected warning, or null
    };
    const Case cases[] = {
        {9, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x00000009"},
        {10, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x0000000A"},
        {11, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x0000000B"},
        {12, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x0000000C"},
        {13, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x0000000D"},
        {16, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x00000010"},
        {17, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x00000011"},
        {18, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x00000012"},
        {0, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x00000000"},
        {23, nullptr, 0, nullptr, 0, 113, "Unknown Request=0x00000017"},
        {14, nullptr, 0, nullptr, 0, 0, nullptr},
        {15, nullptr, 0, nullptr, 0, 0, nullptr},
        {19, nullptr, 0, nullptr, 0, 0, nullptr},
        {20, nullptr, 0, nullptr, 0, 0, nullptr},
        {2, nullptr, 0, small, 4, 111, "KRODRV_IOCTL_GET_VID_PID dstLength=4 dst=("},
        {3, nullptr, 0, small, 6, 111, "KRODRV_IOCTL_INTERRUPT_DATA_GET dstLength=6 dst=("},
        {5, &pipe4, 4, small, 4, 111, "Invalid pipeId: (4)"},
        {5, &pipe2, 3, small, 4, 111, "KRODRV_IOCTL_GET_PIPE_TIMEOUT src="},
        {6, set4, 8, nullptr, 0, 111, "Invalid pipeId: (4)"},
        {6, set2, 4, nullptr, 0, 111, "KRODRV_IOCTL_SET_PIPE_TIMEOUT src="},
        {6, set2, 8, nullptr, 0, 0, nullptr},
        {7, small, 19, nullptr, 0, 111, "KRODRV_IOCTL_DEVICE_EVENT_LISTEN src="},
        {21, &word, 4, nullptr, 0, 111, "KRODRV_IOCTL_SESSION_START src="},
        {21, &word, 2, small, 1, 111, "Invalid srcLength=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request);
        LogCapture capture;
        EXPECT_EQ(c.status, palUsbDriverIoControl(handle, c.request, c.src, c.srcLength, c.dst, c.dstLength, nullptr));
        if (c.text != nullptr) {
            // Each warning is matched from its "WARNING: " prefix, and the whole log is printed if
            // it is missing.
            EXPECT_TRUE(capture.contains(std::string("WARNING: ") + c.text)) << capture.all();
        }
    }
    LogCapture capture;
    // A null handle is caught before the request number is looked at.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, palUsbDriverIoControl(nullptr, 14, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(capture.contains("NULL device context."));

    u32 timeout = 0;
    // Request 5 on pipe 2 answers the default time-out of 2000.
    EXPECT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, 5, &pipe2, 4, &timeout, 4, nullptr));
    EXPECT_EQ(2000u, timeout);
    u8 kind = 0;
    EXPECT_EQ(KRO_RESULT_OK, palUsbDriverGetCommInterface(&kind));
    EXPECT_EQ(2, kind);
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, palUsbDriverGetCommInterface(nullptr));
}

TEST_F(UsbDriverTest, IdsTimeoutsAndSessions) {
    make();
    ASSERT_EQ(KRO_RESULT_OK, open());
    u8 ids[8];
    std::memset(ids, 0xEE, sizeof(ids));
    u32 written = 0;
    ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, &written));
    // The sixth byte must keep its 0xEE fill, showing only five bytes were written.
    const u8 expected[] = {0x45, 0x5E, 0x57, 0xF0, 0x00, 0xEE};  // product 5E45, vendor F057, subclass 0
    EXPECT_EQ(0, std::memcmp(expected, ids, sizeof(expected)));
    EXPECT_EQ(5u, written);

    // A failed descriptor read is reported, not answered with 0.
    written = 0;
    // One descriptor failure makes the id request report a malfunction, and written stays 0.
    winapi::faultSet("WinUsb_GetDescriptor", 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED,
              palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, &written));
    EXPECT_EQ(0u, written);

    u32 set[2] = {PAL_USB_PIPE_REPLY, 30000};
    ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_SET_PIPE_TIMEOUT, set, 8, nullptr, 0, nullptr));
    u32 timeout = 0;
    ASSERT_EQ(KRO_RESULT_OK,
              palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_PIPE_TIMEOUT, &set[0], 4, &timeout, 4, nullptr));
    EXPECT_EQ(30000u, timeout);

    // For session values 1 and 2, a start sends an out request 0x19 with no data whose value is 1
    // only for 1, then an in request 0x1A of one byte that returns the state 7.
    firmware->setSessionState(7);
    for (u32 value : {1u, 2u}) {
        device->clearControlLog();
        u8 started = 0xEE;
        ASSERT_EQ(KRO_RESULT_OK,
                  palUsbDriverIoControl(handle, KRODRV_IOCTL_SESSION_START, &value, 4, &started, 1, nullptr));
        EXPECT_EQ(7, started);
        auto log = device->controlLog();
        ASSERT_EQ(2u, log.size());
        EXPECT_EQ(0x40, log[0].RequestType);
        EXPECT_EQ(0x19, log[0].Request);
        EXPECT_EQ(value == 1 ? 1 : 0, log[0].Value);
        EXPECT_EQ(0, log[0].Length);
        EXPECT_EQ(0xC0, log[1].RequestType);
        EXPECT_EQ(0x1A, log[1].Request);
        EXPECT_EQ(1, log[1].Length);
    }
    device->clearControlLog();
    ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_SESSION_END, nullptr, 0, nullptr, 0, nullptr));
    ASSERT_EQ(1u, device->controlLog().size());
    EXPECT_EQ(0x1B, device->controlLog()[0].Request);
    // The firmware saw start 1, start 0 and end, recorded as 1, 0 and -1.
    EXPECT_EQ((std::vector<int>{1, 0, -1}), firmware->sessionCalls());

    // A refused request is a malfunction; its byte reads 0.
    firmware->refuseVendorRequests(true);
    u8 started = 0xEE;
    u32 value = 1;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED,
              palUsbDriverIoControl(handle, KRODRV_IOCTL_SESSION_START, &value, 4, &started, 1, nullptr));
}

// With only the reply pipe, index 0 is the reply pipe, so reads on the request pipe, the unused id
// or id 4 must be refused rather than sent to index 0, where they would consume the reply.
TEST_F(UsbDriverTest, AnAbsentPipeIsRefusedNotReadAtIndexZero) {
    vsensor::UsbDeviceConfig config;
    config.mode = vsensor::TransferMode::ReplyPipeOnly;  // endpoint index 0 is the reply pipe
    make(config);
    ASSERT_EQ(KRO_RESULT_OK, open());
    Bytes frame = pattern(40), reply(64);
    ASSERT_EQ(KRO_RESULT_OK, write(frame));
    u32 got = 0;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM,
              palUsbDriverRead(handle, PAL_USB_PIPE_REQUEST, 0, 0, reply.data(), 64, &got));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, palUsbDriverRead(handle, PAL_USB_PIPE_UNUSED, 0, 0, reply.data(), 64, &got));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, palUsbDriverRead(handle, 4, 0, 0, reply.data(), 64, &got));
    // The reply is still there for the right pipe.
    ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
    EXPECT_EQ(echoOf(frame), reply);
}

// A read that gave up leaves its reply in the device, where it would answer the next
// command; the next write discards it first. The read gives up on a scripted time-out,
// not on the clock, so the reply is waiting there however loaded the machine is.
TEST_F(UsbDriverTest, ALateReplyCannotAnswerTheNextCommand) {
    make();
    ASSERT_EQ(KRO_RESULT_OK, open());
    Bytes first = pattern(30, 1), second = pattern(30, 2), reply;
    ASSERT_EQ(KRO_RESULT_OK, write(first));
    // One scripted time-out on the reply endpoint makes the read give up while the 32-byte echo
    // (30 plus 2) stays in the device.
    device->failNext(vsensor::Endpoint::Reply, 1, ERROR_SEM_TIMEOUT);
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, read(&reply, 64));
    LogCapture capture;
    ASSERT_EQ(KRO_RESULT_OK, write(second));
    EXPECT_TRUE(capture.contains("Discarded 32 bytes of a late reply")) << capture.all();
    ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
    EXPECT_EQ(echoOf(second), reply);
    // The device saw no request sent while an earlier reply was still unread.
    EXPECT_EQ(0u, device->counters().requestsBeforeReplyRead);
}

TEST_F(UsbDriverTest, ASharedDeviceLivesUntilItsLastClose) {
    make();
    ASSERT_EQ(KRO_RESULT_OK, open());
    PalWinUsbDevice* shared = nullptr;
    // Giving an open handle as the third field shares that device instead of opening a new one,
    // and the same handle comes back.
    PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, handle};
    ASSERT_EQ(KRO_RESULT_OK, palUsbDriverOpen(nullptr, &shared, &params));
    EXPECT_EQ(handle, shared);
    // Closing the shared handle once leaves the device usable until the second close.
    EXPECT_EQ(KRO_RESULT_OK, palUsbDriverClose(shared));
    Bytes frame = pattern(9), reply;
    ASSERT_EQ(KRO_RESULT_OK, write(frame));
    ASSERT_EQ(KRO_RESULT_OK, read(&reply, 64));
    EXPECT_EQ(echoOf(frame), reply);
    EXPECT_EQ(KRO_RESULT_OK, palUsbDriverClose(handle));
    handle = nullptr;
    // Closing a null handle succeeds and does nothing.
    EXPECT_EQ(KRO_RESULT_OK, palUsbDriverClose(nullptr));
}

// With useWbf set to 1, an open without parameters goes through the kernel driver
// (DeviceIoControl, no WinUsb_Initialize); with parameters it uses WinUsb; frames still echo on
// both.
TEST_F(UsbDriverTest, TheRegistrySwitchPicksTheKernelDriverOnlyWithoutParameters) {
    make();
    ASSERT_EQ(KRO_RESULT_OK, palSetPersistentDataLongValue("SOFTWARE\\Brel", "useWbf", 1));
    struct Case {
        bool withParams;
        const char* expectedCall;
        const char* absentCall;
    };
    for (Case c : {Case{false, "DeviceIoControl", "WinUsb_Initialize"}, Case{true, "WinUsb_Initialize", "DeviceIoControl"}}) {
        PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        winapi::faultRecord(true);
        ASSERT_EQ(KRO_RESULT_OK,
                  palUsbDriverOpen(device->interfacePath().c_str(), &handle, c.withParams ? &params : nullptr));
        winapi::faultRecord(false);
        auto calls = winapi::faultRecordedCalls();
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), c.expectedCall));
        EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), c.absentCall));
        Bytes frame = pattern(100), reply;
        ASSERT_EQ(KRO_RESULT_OK, write(frame));
        ASSERT_EQ(KRO_RESULT_OK, read(&reply, 200));
        EXPECT_EQ(echoOf(frame), reply);
        palUsbDriverClose(handle);
        handle = nullptr;
    }
    // Deleting the value keeps the switch from reaching other tests.
    ASSERT_EQ(KRO_RESULT_OK, palDeletePersistentDataValue("SOFTWARE\\Brel", "useWbf"));
}

TEST_F(UsbDriverTest, FailedOpensLeaveNothingBehind) {
    make();
    ASSERT_EQ(KRO_RESULT_OK, open());  // process-wide objects (the tracker's mutex) exist from here on
    palUsbDriverClose(handle);
    handle = nullptr;
    // Measured after the first open and close, so objects created once per process are already
    // counted.
    size_t handles = winapi::handleLiveCount();
    struct Case {
        const char* function;  // made to fail once
        DWORD error;
        u32 status;
    };
    // Each function fails once during open; the status depends on the stage, and the live handle
    // count must return to the baseline every time.
    const Case cases[] = {
        {"CreateFileA", ERROR_FILE_NOT_FOUND, KRO_RESULT_SENSOR_DRV_OPEN_FAILED},
        {"WinUsb_Initialize", ERROR_GEN_FAILURE, KRO_RESULT_SENSOR_DRV_OPEN_FAILED},
        {"WinUsb_QueryInterfaceSettings", ERROR_GEN_FAILURE, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"WinUsb_SetPipePolicy", ERROR_GEN_FAILURE, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"CreateEventA", ERROR_NOT_ENOUGH_MEMORY, KRO_RESULT_SYS_CALL_FAILED},
        {"_beginthreadex", ERROR_NOT_ENOUGH_MEMORY, KRO_RESULT_SYS_CALL_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        winapi::faultSet(c.function, 1, c.error);
        EXPECT_EQ(c.status, open());
        winapi::faultClear();
        EXPECT_EQ(handles, winapi::handleLiveCount());
        handle = nullptr;
    }
    // Unknown interface id.
    LogCapture capture;
    // Interface id 4 is not supported and is refused with a warning naming it.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, open(4));
    EXPECT_TRUE(capture.contains("Unsupported interface ID: 4."));
    handle = nullptr;
    // And the device still opens.
    EXPECT_EQ(KRO_RESULT_OK, open());
}

}  // namespace
}  // namespace usbtest
