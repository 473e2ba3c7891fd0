// The device event thread: arming, disarming, delivery of interrupt records from the
// interrupt pipe and from the HID collection, and closing a device while armed.
#include <random>
#include <thread>

#include "../../../pal/win/sensor/src/palUsbPriv.h"
#include "usbTestSupport.h"

namespace vsensor {
// Test names and failure lines show the route by its name.
static void PrintTo(InterruptRoute route, std::ostream* os) {
    *os << (route == InterruptRoute::Pipe ? "InterruptPipe" : route == InterruptRoute::Hid ? "Hid" : "None");
}
}  // namespace vsensor

namespace usbtest {
namespace {

using IR = vsensor::InterruptRoute;

// Each test runs once for each interrupt route that the instantiation below lists: the interrupt
// pipe and the HID collection.
class UsbEventTest : public SensorFixture, public ::testing::WithParamInterface<IR> {
protected:
    void openWith(IR route) {
        vsensor::UsbDeviceConfig config;
        config.interrupts = route;
        make(config);
        ASSERT_EQ(KRO_RESULT_OK, open());
        if (route == IR::Hid) openHid();
    }
    // Request 2 opens the HID collection of a device with subclass 0x81.
    void openHid() {
        // The ids start zeroed, so a reply that leaves byte 4 unwritten cannot pass the 0x81 check
        // by chance.
        u8 ids[5] = {};
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));
        ASSERT_EQ(0x81, ids[4]);
    }
    // The virtual device queues the bytes of record(seq) as one interrupt record; the assertion
    // requires the device to accept it.
    void inject(uint8_t seq) { ASSERT_TRUE(device->injectInterrupt(record(seq).data())); }
};

TEST_P(UsbEventTest, OneRecordPerArming) {
    openWith(GetParam());
    CallbackCounter counter;
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));  // a second arming changes nothing
    inject(1);
    // Waits up to 5000 ms for the callback count to reach 1.
    ASSERT_TRUE(counter.waitFor(1, 5000));
    Bytes data;
    EXPECT_EQ(KRO_RESULT_OK, interruptData(handle, &data));
    EXPECT_EQ(record(1), data);
    inject(2);
    // The 50 ms give the event thread time to deliver record 2 if it did so without an arming.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, counter.count());  // nothing armed: the record waits
    // The record left waiting in the device is delivered on this arming, so the count reaches 2.
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    ASSERT_TRUE(counter.waitFor(2, 5000));
    EXPECT_EQ(KRO_RESULT_OK, interruptData(handle, &data));
    EXPECT_EQ(record(2), data);
}

TEST_P(UsbEventTest, ADisarmedReadDoesNotTakeTheNextRecord) {
    openWith(GetParam());
    CallbackCounter counter;
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the thread now waits in its read
    ASSERT_EQ(KRO_RESULT_OK, disarm(handle));
    // A quick re-arm gets neither the aborted read's failure nor a lost record.
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    // 30 ms after the re-arm, no callback has come, so the failure of the read that the disarm
    // aborted was not reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0u, counter.count());
    inject(7);
    ASSERT_TRUE(counter.waitFor(1, 5000));
    Bytes data;
    EXPECT_EQ(KRO_RESULT_OK, interruptData(handle, &data));
    EXPECT_EQ(record(7), data);

    // The same check with a record injected after the disarm: the aborted read must not consume
    // record 8, which must wait for the next arming.
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(KRO_RESULT_OK, disarm(handle));
    inject(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(1u, counter.count());
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    ASSERT_TRUE(counter.waitFor(2, 5000));
    EXPECT_EQ(KRO_RESULT_OK, interruptData(handle, &data));
    EXPECT_EQ(record(8), data);
}

// Arm, wait a little, disarm when nothing came, arm again; records are injected at
// random moments from another thread. Every record reaches exactly one arming, in
// order, and every delivered wait reads status 0.
TEST_P(UsbEventTest, StressArmTimeoutDisarm) {
    openWith(GetParam());
    // Scales the layer's clock to a tenth, so the settle sleep of each of the many armings stays
    // short.
    winapi::timeScaleSet(0.1);  // the arming's settle sleep
    CallbackCounter counter;
    // A fixed seed repeats the same schedule of choices and delays on every run.
    std::mt19937 rng(12345);
    std::vector<uint8_t> received;
    uint8_t injected = 0;
    unsigned delivered = 0;
    // `delivered` counts the callbacks already consumed. At most one record is collected per call,
    // since one arming delivers at most one record. The record's first byte is its sequence
    // number, and the comparison with record(data[0]) checks the rest of its bytes.
    auto collect = [&] {
        if (counter.count() == delivered) return;
        ++delivered;
        Bytes data;
        ASSERT_EQ(KRO_RESULT_OK, interruptData(handle, &data));
        received.push_back(data[0]);
        EXPECT_EQ(record(data[0]), data);
    };
    for (int round = 0; round < 150; ++round) {
        std::thread injector;
        ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
        // Choice 0 injects before the wait, and choice 1 injects from a thread after 0–3999 µs.
        // Choices 2 and 3 inject nothing, so the round ends by timing out and disarming. No record
        // is injected while 8 or more are already waiting in the device.
        unsigned choice = rng() % 4;
        if (choice == 0 && device->queuedInterrupts() < 8) {
            inject(injected++);
        } else if (choice == 1 && device->queuedInterrupts() < 8) {
            uint8_t seq = injected++;
            int delayUs = static_cast<int>(rng() % 4000);
            injector = std::thread([this, seq, delayUs] {
                std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
                device->injectInterrupt(record(seq).data());
            });
        }
        // Waits 0–3 ms and ignores the result; a 0 ms wait only checks the count.
        counter.waitFor(delivered + 1, static_cast<int>(rng() % 4));
        ASSERT_EQ(KRO_RESULT_OK, disarm(handle));
        collect();  // a callback that came before the disarm
        // Joining before the next round means every record counted in `injected` has reached the
        // device before the draining loop.
        if (injector.joinable()) injector.join();
    }
    // Each arming now delivers one waiting record, until every injected record has been received.
    while (received.size() < injected) {
        ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
        ASSERT_TRUE(counter.waitFor(delivered + 1, 5000)) << received.size() << " of " << int(injected);
        collect();
    }
    std::vector<uint8_t> expected;
    // `injected` grows at most once per round, so it stays at or below 150 and never wraps its
    // uint8_t.
    for (uint8_t i = 0; i < injected; ++i) expected.push_back(i);
    EXPECT_EQ(expected, received);
    EXPECT_EQ(0u, device->counters().droppedInterrupts);
}

TEST_P(UsbEventTest, CloseWhileArmed) {
    vsensor::UsbDeviceConfig config;
    config.interrupts = GetParam();
    make(config);
    ASSERT_EQ(KRO_RESULT_OK, open());  // process-wide objects (the tracker's mutex) exist from here on
    // The first open creates the process-wide objects. The live handle count taken after this
    // close is the baseline that every round must return to.
    palUsbDriverClose(handle);
    handle = nullptr;
    size_t handles = winapi::handleLiveCount();
    std::mt19937 rng(99);
    CallbackCounter counter;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(KRO_RESULT_OK, open());
        if (GetParam() == IR::Hid) openHid();
        ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
        // A random delay of 0–2999 µs lands the close at varying points of the event thread's
        // start and read.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        EXPECT_EQ(KRO_RESULT_OK, palUsbDriverClose(handle));
        handle = nullptr;
        EXPECT_EQ(handles, winapi::handleLiveCount());
    }
    // None of the 20 closes while armed produced a callback.
    EXPECT_EQ(0u, counter.count());
}

// Test names come from the PrintTo above, giving InterruptPipe or Hid.
INSTANTIATE_TEST_SUITE_P(Routes, UsbEventTest, ::testing::Values(IR::Pipe, IR::Hid),
                         [](const ::testing::TestParamInfo<IR>& info) { return ::testing::PrintToString(info.param); });

class UsbHidTest : public SensorFixture {};

// A report injected before the arming still ends the wait, but interruptData answers GEN_INVALID
// instead of giving record data.
TEST_F(UsbHidTest, AForeignReportEndsTheWaitWith110) {
    vsensor::UsbDeviceConfig config;
    config.interrupts = IR::Hid;
    make(config);
    ASSERT_EQ(KRO_RESULT_OK, open());
    u8 ids[5];
    ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));
    CallbackCounter counter;
    ASSERT_TRUE(device->injectHidReport({0x13, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(KRO_RESULT_OK, arm(handle, &counter));
    ASSERT_TRUE(counter.waitFor(1, 5000));
    Bytes data;
    EXPECT_EQ(KRO_RESULT_GEN_INVALID, interruptData(handle, &data));
}

TEST_F(UsbHidTest, TheCollectionIsChosenByItsName) {
    struct Case {
        std::vector<std::string> collections;
        const char* chosen;
    };
    // The first two cases differ only in list order, so the choice cannot depend on position. The
    // report collection is always the second entry.
    const Case cases[] = {
        {{"col02", "col04"}, "&col04#"},
        {{"col04", "col02"}, "&col04#"},
        {{"col01", "col03"}, "&col03#"},
    };
    for (const Case& c : cases) {
        vsensor::UsbDeviceConfig config;
        config.interrupts = IR::Hid;
        config.hidCollections = c.collections;
        config.hidReportCollection = c.collections[1];
        make(config);
        ASSERT_EQ(KRO_RESULT_OK, open());
        LogCapture capture;
        u8 ids[5];
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));
        std::string log = capture.all();
        // The suffix is searched only from the devicepath line onward, so an earlier mention
        // elsewhere in the log does not count.
        size_t at = log.find("devicepath:");
        ASSERT_NE(std::string::npos, at);
        EXPECT_NE(std::string::npos, log.find(c.chosen, at)) << log.substr(at, 120);
        // Releases this case's device and handle before the next case makes new ones.
        TearDown();
    }
}

TEST_F(UsbHidTest, FailedOpensLeaveNothingBehind) {
    // Shortens the waits of the search passes that the failed opens below run through.
    winapi::timeScaleSet(0.01);
    PalWinHidCtx ctx = {};
    ASSERT_EQ(KRO_RESULT_OK, palWinHidCtxInitPriv(&ctx));
    // No HID interface at all.
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, palWinHidOpen(0xF057, 0x5E45, &ctx));
    // HID interfaces, none of these ids.
    vsensor::UsbDeviceConfig config;
    config.interrupts = IR::Hid;
    make(config);
    LogCapture capture;
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, palWinHidOpen(0x1234, 0x5678, &ctx));
    // Twenty passes, each logging one "not found" line before the open gives up.
    EXPECT_EQ(20u, capture.count("HID device not found\n"));
    // Its own ids, but the open is refused.
    winapi::faultSet("CreateFileA", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(KRO_RESULT_SYS_FILE_OPEN_FAILED, palWinHidOpen(0xF057, 0x5E45, &ctx));
    // The refused open leaves no file handle, keeps inUse at 1, and lets the same context open
    // successfully on the next call.
    EXPECT_EQ(nullptr, ctx.hFile);
    EXPECT_EQ(1u, ctx.inUse);
    EXPECT_EQ(KRO_RESULT_OK, palWinHidOpen(0xF057, 0x5E45, &ctx));
    palWinHidClose(&ctx);
    palWinHidCtxUninitPriv(&ctx);
}

}  // namespace
}  // namespace usbtest
