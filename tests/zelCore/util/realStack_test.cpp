// The utility library over the real engine, sensor module and platform layer against
// the virtual sensor: a session found by discovery, whole captures with a touch, a
// caller time-out, a stop from another thread, and the LED thread's ready refresh
// during captures without a second request ever reaching the sensor before the
// previous reply was read. With a paired sensor (every frame inside the TLS
// session): enrolment, identification and verification through the library's steps
// and storage operations, verification against the cached template list (also one
// that read a name damaged), and captures and identifications with the LED thread at
// work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../../../virtualSensor/src/firmware/modules/sensorDatabase.h"
#include "childProcess.h"
#include "fakeEngine.h"
#include "logCapture.h"
#include "kroBytes.h"
#include "virtualSensor/flashStore.h"
#include "virtualSensor/virtualSensor.h"
#include "vykOrbin.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"
#include "zelTest.h"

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

// The reopen's second of the platform's USB driver lasts this many real seconds at this
// scale: a wait for the device's return that ends with the return is not slowed by it.
const double kReopenSecondScale = 200.0;

// A sensor of this process alone: flash in memory, no scenario file, back at once
// after a reset.
vsensor::VirtualSensorConfig testSensorConfig() {
    vsensor::VirtualSensorConfig config;
    config.flashInMemory = true;
    config.scenarioFromEnvironment = false;
    config.usb.reenumerationDelayMs = 0;
    return config;
}

class RealStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::timeScaleSet(0.01);
        vsensor::VirtualSensorConfig config = testSensorConfig();
        config.flashInMemory = !flashInStateDir_;
        // Unpaired: no secure channel. Paired: the factory default (the sensor asks
        // to be paired), paired below as the console does it.
        if (!paired_) config.factory.provisioningState = 0;
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
        PalUsbDriverOpenParams open = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        if (!paired_) {
            ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionOpenWithParam(session, ZEL_UTIL_OPEN_NO_FW_UPDATE, nullptr, nullptr,
                                                                 nullptr, &open));
            return;
        }
        ZelDevice* hDevice = nullptr;
        if (pairing.empty()) {
            // The sensor wants pairing: pair on the open device, then open the session
            // again with the pairing data.
            ASSERT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, zelUtilSessionOpenWithParam(session, ZEL_UTIL_OPEN_NO_FW_UPDATE,
                                                                                         nullptr, nullptr, nullptr, &open));
            ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionGetDeviceHandle(session, &hDevice));
            ActionInfo action = {99, 99};
            BlobData in = {0, nullptr};
            BlobData out = {0, nullptr};
            ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelSecurityDoPair(hDevice, &action, &in, &out));
            pairing.resize(out.length);
            out.pData = pairing.data();
            ASSERT_EQ(KRO_RESULT_OK, zelSecurityDoPair(hDevice, &action, &in, &out));
            pairing.resize(out.length);
            ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionClose(session));
        }
        BlobData pairingBlob = blobOf(pairing);
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionOpenWithParam(session, ZEL_UTIL_OPEN_NO_FW_UPDATE, nullptr, &pairingBlob,
                                                             nullptr, &open));
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionGetDeviceHandle(session, &hDevice));
        ASSERT_EQ(KRO_RESULT_OK, zelStgModuleInit(hDevice));
        Bytes path = {'z', 'e', 'l', 'E', 'n', 'g', 'T', 'e', 's', 't', 'T', 'p', 'l', '.', 'd', 'b', 0};
        BlobData pathBlob = blobOf(path);
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSetDbPath(session, &pathBlob));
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
            if (!othersDeleteObjects_) {
                EXPECT_EQ(0u, snapshot.badValues);
            }
        }
        sensor.reset();
        winapi::timeScaleSet(1.0);
    }

    // The device leaves while a capture waits for the finger: the sensor resets itself
    // (and stays away until brought back) or is unplugged. The capture fails with 202;
    // the session's device reset finds the device away, waits for its return (brought
    // back once the reset says it waits), resets and reopens it; the capture taken
    // again completes. The reset waits for the device for the reopen's second: at the
    // scale the reset runs at, that second lasts longer than any pause a loaded machine
    // makes between the reset's wait and the helper bringing the device back, and the
    // wait ends at the return, long before the second is over.
    void captureAcrossADeparture(bool unplug) {
        SCOPED_TRACE(unplug ? "unplugged and plugged in again" : "reset itself");
        sensor->usb().setReenumerationDelay(60000000);
        EventLog events;
        events.onEvent = [&](u32 id) {
            if (id != EVT_CAPTURE_STATUS_ARMED) return;
            if (unplug) {
                sensor->scenario().unplug();
            } else {
                sensor->scenario().reset();
            }
        };
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED,
                  zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, &EventLog::callback, &events));
        zeltest::LogCapture log;
        std::thread comeBack([&] {
            EXPECT_TRUE(log.waitFor("Device is away; waiting for its return to reset it"));
            sensor->usb().setReenumerationDelay(0);
            if (unplug) {
                sensor->usb().plug();
            } else {
                sensor->usb().reset();
            }
        });
        winapi::timeScaleSet(kReopenSecondScale);
        const DWORD start = GetTickCount();
        EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionDeviceReset(session)) << log.text();
        const DWORD spent = GetTickCount() - start;
        winapi::timeScaleSet(0.01);
        comeBack.join();
        EXPECT_GT(1000u, spent) << "the reset waited out the reopen's second";
        EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
        EXPECT_FALSE(log.contains("Reset failed")) << log.text();
        events.onEvent = [this](u32 id) {
            if (id == EVT_CAPTURE_STATUS_ARMED) sensor->scenario().touch(1, 80);
        };
        EXPECT_EQ(KRO_RESULT_OK, zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, &EventLog::callback, &events));
        sensor->scenario().lift();
    }

    std::vector<Bytes> ledHistory() {
        std::vector<Bytes> configs;
        for (const auto& config : sensor->snapshot().ledConfigs) configs.push_back(config);
        return configs;
    }

    std::shared_ptr<vsensor::VirtualSensor> sensor;
    ZelUtilSession* session = nullptr;
    bool paired_ = false;
    bool flashInStateDir_ = false;  // the flash file of the state directory, as the console's
    Bytes pairing;                  // paired: the pairing data (made in SetUp when empty)
    // Another process deletes objects while this one works: an object listed here may be
    // gone when it is read or deleted, which the sensor answers as a bad value.
    bool othersDeleteObjects_ = false;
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

TEST_F(RealStackTest, ACaptureGoesOnAfterTheDeviceLeftAndCameBack) {
    captureAcrossADeparture(false);
    captureAcrossADeparture(true);
}

// A device unplugged during a capture and never plugged in again: each of the two
// resets of the initialisation loop (the sensor's, then the hard reset it asks for)
// waits for the device for the reopen's second, and the loop ends with 601.
TEST_F(RealStackTest, ADeviceThatNeverComesBackGives601AfterItsBudget) {
    EventLog events;
    events.onEvent = [this](u32 id) {
        if (id == EVT_CAPTURE_STATUS_ARMED) sensor->scenario().unplug();
    };
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED,
              zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, &EventLog::callback, &events));
    zeltest::LogCapture log;
    const DWORD start = GetTickCount();
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, zelUtilSessionDeviceReset(session));
    EXPECT_LE(2000u, GetTickCount() - start);
    EXPECT_EQ(ZEL_UTIL_STATE_RESET_FAILED, session->state.load());
    const std::string text = log.text();
    size_t waits = 0;
    for (size_t at = text.find("Device is away"); at != std::string::npos; at = text.find("Device is away", at + 1)) {
        ++waits;
    }
    EXPECT_EQ(2u, waits);
    // Plugged in again, the next reset brings it back.
    sensor->scenario().plug();
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionDeviceReset(session));
}

// A sensor that a broken-off firmware update left in its boot loader (an older build
// whose update never finished): an open with the update check finishes the update and
// hands over the sensor running the new build; the console's open, without the
// check, leaves it in the boot loader, as device information says.
TEST(RealStackUpdate, AnOpenWithTheUpdateCheckFinishesAnUpdateLeftInTheBootLoader) {
    winapi::timeScaleSet(0.01);
    for (u32 flags : {0u, ZEL_UTIL_OPEN_NO_FW_UPDATE}) {
        SCOPED_TRACE(flags);
        vsensor::VirtualSensorConfig config = testSensorConfig();
        config.factory.buildNumber = 3235000;
        config.factory.bootMode = vsensor::fw::BootMode::SecondBootLoader;
        std::string error;
        std::shared_ptr<vsensor::VirtualSensor> sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
        ZelUtilSession* session = nullptr;
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
        PalUsbDriverOpenParams open = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionOpenWithParam(session, flags, nullptr, nullptr, nullptr, &open));
        ZelDevice* hDevice = nullptr;
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionGetDeviceHandle(session, &hDevice));
        ZelDeviceInfo info = {};
        EXPECT_EQ(KRO_RESULT_OK, zelDeviceInfoGet(hDevice, &info));
        const bool updated = flags == 0;
        EXPECT_EQ(updated ? 'A' : 'B', info.productId);
        EXPECT_EQ(updated ? 0u : 1u, info.inBootLoader);
        EXPECT_EQ(updated ? 3235317u : 3235000u, info.fwBuildNum);
        EXPECT_EQ(updated ? vsensor::fw::BootMode::Firmware : vsensor::fw::BootMode::SecondBootLoader,
                  sensor->snapshot().mode);
        EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionClose(session));
        EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionUninit(session));
    }
    winapi::timeScaleSet(1.0);
}

// A long reject pattern shown before each capture: the capture's ready request shows
// the reject again for its remaining time, and the LED thread then sends the ready
// pattern while the capture runs. The pattern lasts a real second here, far longer
// than a loaded machine takes to start the capture after the reject, and the LED
// thread's ready pattern follows when it is over. The sensor never sees a second
// request before the previous reply was read (checked in TearDown).
TEST_F(RealStackTest, LedThreadRefreshDuringCapturesNeverOverlaps) {
    const u32 kRejectMs = 100000;  // 1 s at the test's time scale
    LedEventsConfig table;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilGetLedEventsConfig(session, &table));
    kro::storeLe32(table.entry[3], kRejectMs);
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEventsConfig(session, &table));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEvent(session, 3));
        u32 status = KRO_RESULT_GEN_INVALID;
        std::thread capture([&] { status = zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, nullptr, nullptr); });
        // Resumed reject, then the thread's ready pattern.
        const bool refreshed = eventually([&] {
            std::vector<Bytes> leds = ledHistory();
            return leds.size() >= 2 && ledEventOf(leds.back()) == 1 && ledEventOf(leds[leds.size() - 2]) == 3 &&
                   ledTotal(leds[leds.size() - 2]) < kRejectMs;
        });
        if (refreshed) {
            sensor->scenario().touch(1, 80);
        } else {
            zelUtilStopCapture(session, 0);  // the failure is reported below, the capture ended first
        }
        capture.join();
        ASSERT_TRUE(refreshed) << round;
        EXPECT_EQ(KRO_RESULT_OK, status) << round;
        sensor->scenario().lift();
    }
}

class PairedRealStackTest : public RealStackTest {
protected:
    PairedRealStackTest() { paired_ = true; }

    // One capture of the session with a touch of finger (a view of its own) landing
    // when the capture is armed; the finger lifts afterwards.
    u32 capture(u32 finger) {
        EventLog events;
        events.onEvent = [this, finger](u32 id) {
            if (id == EVT_CAPTURE_STATUS_ARMED) {
                vsensor::FingerTouch touch;
                touch.finger = finger;
                sensor->scenario().touch(touch);
            }
        };
        u32 status = zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, &EventLog::callback, &events);
        sensor->scenario().lift();
        return status;
    }

    // The console's enrolment: prep, a capture and add-image per touch until
    // complete, the enrolment stored, unprep. The TUID.
    Bytes enrol(const char* name, u32 finger) {
        const ZelEnrollParams params = {0, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET,
                                        ZEL_ENROLL_PARAM_UNSET, 0, 0, ZEL_ENROLL_PARAM_UNSET};
        EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollPrep(session, &params));
        ZelEnrollStatus status = {};
        BlobData tuid = {0, nullptr};
        for (int touch = 0; touch < 10 && status.state != 2; ++touch) {
            EXPECT_EQ(KRO_RESULT_OK, capture(finger));
            EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollAddImage(session, &status, &tuid));
        }
        EXPECT_EQ(2u, status.state);
        Bytes user = userName(name), sub = subIdOf(finger);
        BlobData userBlob = blobOf(user), subBlob = blobOf(sub);
        EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollSaveTemplate(session, &userBlob, &subBlob));
        EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollUnprep(session));
        Bytes out = bytesOf(tuid);
        if (tuid.pData != nullptr) PAL_MEM_FREE(tuid.pData);
        return out;
    }

    // The console's identification (no user) or verification (user name): auth prep,
    // capture, auth image, save of an updated template, auth unprep. The auth
    // image's status and the identified user and TUID.
    struct Outcome {
        u32 status = KRO_RESULT_GEN_INVALID;
        Bytes userId, tuid;
    };
    Outcome authenticate(u32 finger, const char* name = nullptr) {
        Outcome outcome;
        EXPECT_EQ(KRO_RESULT_OK, zelUtilAuthPrep(session));
        EXPECT_EQ(KRO_RESULT_OK, capture(finger));
        Bytes user = name != nullptr ? userName(name) : Bytes();
        BlobData userBlob = blobOf(user);
        BlobData noTuids = {0, nullptr};
        ZelMatchResult result = {};
        outcome.status = zelUtilAuthImage(session, 0, name != nullptr ? &userBlob : nullptr, &noTuids, 0, nullptr,
                                          nullptr, &result);
        if (outcome.status == KRO_RESULT_OK) {
            outcome.userId = bytesOf(result.userId);
            outcome.tuid = bytesOf(result.tuid);
            EXPECT_EQ(KRO_RESULT_OK, zelUtilAuthSaveUpdatedTemplate(session));
        }
        for (BlobData* pBlob : {&result.userId, &result.tuid, &result.subId}) {
            if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
        }
        EXPECT_EQ(KRO_RESULT_OK, zelUtilAuthUnPrep(session, 4));
        return outcome;
    }
};

// The same departures inside the secure session: the session reset starts a new one.
TEST_F(PairedRealStackTest, ACaptureGoesOnAfterTheDeviceLeftAndCameBack) {
    captureAcrossADeparture(false);
    captureAcrossADeparture(true);
}

TEST_F(PairedRealStackTest, EnrolIdentifyAndVerify) {
    const Bytes a = enrol("alice", 1);
    const Bytes b = enrol("bob", 2);
    ASSERT_EQ(16u, a.size());
    ASSERT_NE(a, b);

    Outcome who = authenticate(2);
    ASSERT_EQ(KRO_RESULT_OK, who.status);
    EXPECT_EQ(userName("bob"), who.userId);
    EXPECT_EQ(b, who.tuid);
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authenticate(9).status);

    // Verification keeps to the named user's enrolments.
    EXPECT_EQ(KRO_RESULT_OK, authenticate(1, "alice").status);
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authenticate(1, "bob").status);
}

// Verification of B against a cached list holding A and B, with A's finger on the
// sensor. The engine's cache refuses this matcher's templates (the caching answers
// that failure with the session's list filled), so the match reads each enrolment's
// template from the list it is given.
TEST_F(PairedRealStackTest, VerifyAgainstCachedListOfTwoUsers) {
    const Bytes a = enrol("alice", 1);
    const Bytes b = enrol("bob", 2);
    BlobData noTuids = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilCacheTemplates(session, nullptr, &noTuids, 0, nullptr));
    EXPECT_EQ(2u, session->nCachedTemplates);

    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authenticate(1, "bob").status);
    Outcome alice = authenticate(1, "alice");
    ASSERT_EQ(KRO_RESULT_OK, alice.status);
    EXPECT_EQ(a, alice.tuid);
    Outcome bob = authenticate(2, "bob");
    ASSERT_EQ(KRO_RESULT_OK, bob.status);
    EXPECT_EQ(b, bob.tuid);

    EXPECT_EQ(KRO_RESULT_OK, zelUtilClearCacheTemplates(session));
    EXPECT_EQ(0u, session->nCachedTemplates);
}

// The session's cached list reads bob's name damaged into "cob" (the first byte of
// the name in his payload's data-read reply). Verifying cob with bob's finger is
// refused (202) and drops the cached list with the storage module's cache: bob is
// then verified from storage, and cob is no longer offered.
TEST_F(PairedRealStackTest, RefusedVerificationDropsADamagedCachedList) {
    enrol("alice", 1);
    const Bytes b = enrol("bob", 2);
    ZelDevice* hDevice = nullptr;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionGetDeviceHandle(session, &hDevice));
    // The caching reads every payload from the sensor.
    u8 empty[2] = {0, 0};
    BlobData snapshot = {sizeof(empty), empty};
    ASSERT_EQ(KRO_RESULT_OK, zelStgSetParamBlob(hDevice, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot));
    vsensor::ReplyFault fault;
    fault.kind = vsensor::ReplyFault::Kind::Corrupt;
    fault.command = 161;
    fault.offset = 36;
    fault.setValue = true;
    fault.value = 'c';
    fault.skip = 1;
    sensor->scenario().arm(fault);
    BlobData noTuids = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilCacheTemplates(session, nullptr, &noTuids, 0, nullptr));
    std::vector<Bytes> cached;
    for (const ZelUtilTemplateNode* pNode = session->cachedTemplateList.next; pNode != &session->cachedTemplateList;
         pNode = pNode->next)
        cached.push_back(bytesOf(pNode->enrollment.userId));
    ASSERT_EQ((std::vector<Bytes>{userName("alice"), userName("cob")}), cached);

    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, authenticate(2, "cob").status);
    EXPECT_EQ(0u, session->nCachedTemplates);
    Outcome bob = authenticate(2, "bob");
    ASSERT_EQ(KRO_RESULT_OK, bob.status);
    EXPECT_EQ(b, bob.tuid);
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, authenticate(2, "cob").status);
    EXPECT_EQ(KRO_RESULT_OK, zelUtilClearCacheTemplates(session));
}

// Captures and identifications back to back while the LED thread wakes after every
// shown pattern (short patterns, so its ready refresh falls among the next round's
// commands). TearDown checks that the sensor never saw a second request before the
// previous reply was read; the TSan build checks the threads' shared data.
TEST_F(PairedRealStackTest, LedThreadDuringCaptureAndIdentifyNeverOverlaps) {
    enrol("alice", 1);
    LedEventsConfig table;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilGetLedEventsConfig(session, &table));
    for (u8 event : {2, 3, 4, 5}) kro::storeLe32(table.entry[event], 100 * (event - 1));  // 1 to 4 ms here
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetLedEventsConfig(session, &table));
    for (int round = 0; round < 8; ++round) {
        const bool enrolled = round % 2 == 0;
        EXPECT_EQ(enrolled ? KRO_RESULT_OK : KRO_RESULT_GEN_NO_MATCH, authenticate(enrolled ? 1 : 6).status) << round;
    }
    EXPECT_EQ(1, g_zelUtilLedThreadsRunning.load());  // the session's one thread
    // The last round's reject pattern was the last one shown.
    std::vector<Bytes> leds = ledHistory();
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(5, ledEventOf(leds.back()));
}

// ---- Two processes on one state directory ----------------------------------------

// The state directory and the pairing data shared with the child processes.
const char kSharedDirVariable[] = "ZEL_SHARED_FLASH_DIR";
const char kChildNameVariable[] = "ZEL_SHARED_FLASH_USER";

std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (u8 b : bytes) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

Bytes fromHex(const std::string& text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A paired sensor whose flash is the file of the state directory, shared with other
// processes: a sensor of the same serial in every process.
class SharedFlashTest : public PairedRealStackTest {
protected:
    SharedFlashTest() { flashInStateDir_ = true; }
    void SetUp() override {
        const char* shared = getenv(kSharedDirVariable);
        if (shared != nullptr) {  // a child: the parent's directory and pairing data
            setenv("ZEL_STATE_DIR", shared, 1);
            winapi::stateDirReset();
            pairing = fromHex(fileText(std::string(shared) + "/pairing.hex"));
        } else {
            state_.reset(new zeltest::ScopedStateDir);
        }
        PairedRealStackTest::SetUp();
    }
    void TearDown() override {
        PairedRealStackTest::TearDown();
        state_.reset();
    }

    // The engine's storage opened on the console's database path around `work`.
    template <typename Work>
    void withStorage(Work work) {
        ZelDevice* hDevice = nullptr;
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionGetDeviceHandle(session, &hDevice));
        Bytes path = {'z', 'e', 'l', 'E', 'n', 'g', 'T', 'e', 's', 't', 'T', 'p', 'l', '.', 'd', 'b', 0};
        BlobData pathBlob = blobOf(path);
        ASSERT_EQ(KRO_RESULT_OK, zelStgOpen(hDevice, &pathBlob));
        work(hDevice);
        EXPECT_EQ(KRO_RESULT_OK, zelStgClose(hDevice));
    }

    // The TUIDs of every enrolment that this process's storage lists, in list order.
    std::vector<Bytes> listedTuids() {
        std::vector<Bytes> tuids;
        withStorage([&](ZelDevice* hDevice) {
            for (bool first = true;; first = false) {
                Bytes user, tuid(16);
                BlobData userBlob = {0, nullptr}, tuidBlob = {static_cast<u32>(tuid.size()), tuid.data()};
                auto read = [&] {
                    return first ? zelStgGetFirstEnrollment(hDevice, &userBlob, &tuidBlob, nullptr, nullptr)
                                 : zelStgGetNextEnrollment(hDevice, nullptr, &tuidBlob, nullptr, nullptr);
                };
                u32 status = read();
                if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {  // the user id's length is told first
                    user.resize(userBlob.length);
                    userBlob.pData = user.data();
                    status = read();
                }
                if (status != KRO_RESULT_OK) {
                    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, status);
                    break;
                }
                tuids.emplace_back(tuid.begin(), tuid.begin() + tuidBlob.length);
            }
        });
        return tuids;
    }

    std::unique_ptr<zeltest::ScopedStateDir> state_;
};

// The child's side: enrols the user it is named (finger 1 for "alice", 2 otherwise)
// once the other child is ready too, and leaves the TUID in "<user>.tuid".
TEST_F(SharedFlashTest, RunAsChildEnrols) {
    const char* shared = getenv(kSharedDirVariable);
    const char* user = getenv(kChildNameVariable);
    if (shared == nullptr || user == nullptr) GTEST_SKIP() << "runs only as a child of the shared flash tests";
    const std::string dir = shared;
    std::ofstream(dir + "/" + user + ".ready").close();
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::exists(dir + "/alice.ready") && std::filesystem::exists(dir + "/bob.ready");
    }));
    const Bytes tuid = enrol(user, std::string(user) == "alice" ? 1 : 2);
    std::ofstream(dir + "/" + user + ".tuid") << hexOf(tuid);
}

// Two processes enrol at the same time on one state directory, while a third keeps the
// sensor open: both users are kept, with TUIDs of their own, and the third process
// finds both.
TEST_F(SharedFlashTest, TwoProcessesEnrollingAtOnceKeepBothUsers) {
    if (getenv(kSharedDirVariable) != nullptr) GTEST_SKIP() << "the parent's side";
    const std::string dir = state_->path();
    std::ofstream(dir + "/pairing.hex") << hexOf(pairing);
    std::vector<pid_t> children;
    for (const char* user : {"alice", "bob"}) {
        children.push_back(zeltest::startSelf("SharedFlashTest.RunAsChildEnrols",
                                              {std::string(kSharedDirVariable) + "=" + dir,
                                               std::string(kChildNameVariable) + "=" + user}));
    }
    for (pid_t child : children) EXPECT_EQ(0, zeltest::waitChild(child));
    const Bytes alice = fromHex(fileText(dir + "/alice.tuid"));
    EXPECT_NE(alice, fromHex(fileText(dir + "/bob.tuid")));
    for (const auto& [user, finger] : {std::pair<const char*, u32>{"alice", 1}, {"bob", 2}}) {
        SCOPED_TRACE(user);
        const Bytes tuid = fromHex(fileText(dir + "/" + user + ".tuid"));
        ASSERT_EQ(16u, tuid.size());
        const Outcome found = authenticate(finger);
        ASSERT_EQ(KRO_RESULT_OK, found.status);
        EXPECT_EQ(userName(user), found.userId);
        EXPECT_EQ(tuid, found.tuid);
    }
}

// The child's side of a change another process makes: enrols bob on finger 2 (the TUID
// goes to "bob.tuid") and deletes the enrolment whose TUID the parent left in
// "alice.tuid".
TEST_F(SharedFlashTest, RunAsChildReplacesAlice) {
    const char* shared = getenv(kSharedDirVariable);
    if (shared == nullptr) GTEST_SKIP() << "runs only as a child of the shared flash tests";
    std::ofstream(std::string(shared) + "/bob.tuid") << hexOf(enrol("bob", 2));
    Bytes alice = fromHex(fileText(std::string(shared) + "/alice.tuid"));
    ASSERT_EQ(16u, alice.size());
    withStorage([&](ZelDevice* hDevice) {
        BlobData aliceBlob = blobOf(alice);
        u32 count = 1;
        EXPECT_EQ(KRO_RESULT_OK, zelStgDeleteEnrollment(hDevice, &aliceBlob, &count));
        EXPECT_EQ(1u, count);
    });
}

// Another process on the same state directory enrols bob and deletes alice after this
// process's storage cache was built with alice alone: this process's next
// verifications, which take the user's enrolments from storage, follow the sensor
// (bob found, alice gone).
TEST_F(SharedFlashTest, AnotherProcessesChangesAreSeen) {
    if (getenv(kSharedDirVariable) != nullptr) GTEST_SKIP() << "the parent's side";
    const std::string dir = state_->path();
    const Bytes alice = enrol("alice", 1);
    ASSERT_EQ(KRO_RESULT_OK, authenticate(1, "alice").status);
    std::ofstream(dir + "/pairing.hex") << hexOf(pairing);
    std::ofstream(dir + "/alice.tuid") << hexOf(alice);
    ASSERT_EQ(listedTuids(), std::vector<Bytes>({alice}));
    const pid_t child = zeltest::startSelf("SharedFlashTest.RunAsChildReplacesAlice",
                                           {std::string(kSharedDirVariable) + "=" + dir});
    ASSERT_EQ(0, zeltest::waitChild(child));
    const Bytes bobTuid = fromHex(fileText(dir + "/bob.tuid"));
    EXPECT_EQ(listedTuids(), std::vector<Bytes>({bobTuid}));
    const Outcome bob = authenticate(2, "bob");
    ASSERT_EQ(KRO_RESULT_OK, bob.status);
    EXPECT_EQ(userName("bob"), bob.userId);
    EXPECT_NE(KRO_RESULT_OK, authenticate(1, "alice").status);
}

// Steps of one process on the shared database, separated by ';': "enrol <name>
// <finger>" (the TUID goes to "<name>.tuid"), "fill <n>" (users u0 to u<n-1> on fingers
// 100 and up), "delete <name>" (the TUID from "<name>.tuid"), "property <name>" (a
// template property of that enrolment), "common" (a common property), "erase", "list"
// (the storage's list, which builds its cache).
const char kStepsVariable[] = "ZEL_SHARED_FLASH_STEPS";

// "<template|common> <value> <rounds>": what a child of the two-sets-at-once test sets
// (alice's template property or the common property, to the one byte <value>; value 0:
// it deletes the property and then lists the enrolments) and in how many rounds.
const char kRoundsVariable[] = "ZEL_SHARED_FLASH_ROUNDS";

class SharedFlashSteps : public SharedFlashTest {
protected:
    std::string dir() const {
        const char* shared = getenv(kSharedDirVariable);
        return shared != nullptr ? shared : state_->path();
    }
    Bytes tuidOf(const std::string& name) { return fromHex(fileText(dir() + "/" + name + ".tuid")); }
    void enrolAs(const std::string& name, u32 finger) {
        std::ofstream(dir() + "/" + name + ".tuid") << hexOf(enrol(name.c_str(), finger));
    }
    // Starts one child per value of `values`, each running RunAsChildSetsEachRound for
    // `rounds` rounds of the property `kind`, and waits until each says it is ready:
    // whether they all did. The children go to *pChildren.
    bool startRoundChildren(const std::string& kind, const std::vector<int>& values, int rounds,
                            std::vector<pid_t>* pChildren) {
        const std::string prefix = dir() + "/" + kind + ".";
        for (int value : values) {
            const std::string request = kind + " " + std::to_string(value) + " " + std::to_string(rounds);
            pChildren->push_back(zeltest::startSelf("SharedFlashSteps.RunAsChildSetsEachRound",
                                                    {std::string(kSharedDirVariable) + "=" + dir(),
                                                     std::string(kRoundsVariable) + "=" + request}));
        }
        return eventually([&] {
            for (int value : values)
                if (!std::filesystem::exists(prefix + std::to_string(value) + ".ready")) return false;
            return true;
        });
    }
    // Property 2 of the template `tuid`, or the common property when `tuid` is empty, set
    // through the engine's storage: the set's status.
    u32 setProperty(Bytes tuid, Bytes data) {
        u32 status = KRO_RESULT_GEN_INVALID;
        withStorage([&](ZelDevice* hDevice) {
            Bytes id = {2, 0, 0, 0};
            BlobData tuidBlob = blobOf(tuid), idBlob = blobOf(id), dataBlob = blobOf(data);
            status = tuid.empty() ? zelStgSetCommonProperty(hDevice, &idBlob, &dataBlob)
                                  : zelStgSetTemplateProperty(hDevice, &tuidBlob, &idBlob, &dataBlob);
        });
        return status;
    }
    // The same property deleted through the engine's storage: the delete's status.
    u32 deleteProperty(Bytes tuid) {
        u32 status = KRO_RESULT_GEN_INVALID;
        withStorage([&](ZelDevice* hDevice) {
            Bytes id = {2, 0, 0, 0};
            BlobData tuidBlob = blobOf(tuid), idBlob = blobOf(id);
            status = tuid.empty() ? zelStgDeleteCommonProperty(hDevice, &idBlob)
                                  : zelStgDeleteTemplateProperty(hDevice, &tuidBlob, &idBlob);
        });
        return status;
    }
    // The same property read through the engine's storage: the get's status, and the
    // value into *pData when it is 0.
    u32 getProperty(Bytes tuid, Bytes* pData) {
        u32 status = KRO_RESULT_GEN_INVALID;
        withStorage([&](ZelDevice* hDevice) {
            Bytes id = {2, 0, 0, 0}, buffer(64);
            BlobData tuidBlob = blobOf(tuid), idBlob = blobOf(id), dataBlob = blobOf(buffer);
            status = tuid.empty() ? zelStgGetCommonProperty(hDevice, &idBlob, &dataBlob)
                                  : zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &dataBlob);
            if (status == KRO_RESULT_OK) pData->assign(buffer.begin(), buffer.begin() + dataBlob.length);
        });
        return status;
    }
    void run(const std::string& steps) {
        std::istringstream list(steps);
        std::string step;
        while (std::getline(list, step, ';')) {
            SCOPED_TRACE(step);
            std::istringstream words(step);
            std::string verb, name;
            words >> verb >> name;
            if (verb == "enrol") {
                u32 finger = 0;
                words >> finger;
                enrolAs(name, finger);
            } else if (verb == "fill") {
                for (int i = 0; i < std::stoi(name); ++i) enrolAs("u" + std::to_string(i), 100 + i);
            } else if (verb == "delete") {
                Bytes tuid = tuidOf(name);
                withStorage([&](ZelDevice* hDevice) {
                    BlobData blob = blobOf(tuid);
                    u32 count = 1;
                    EXPECT_EQ(KRO_RESULT_OK, zelStgDeleteEnrollment(hDevice, &blob, &count));
                    EXPECT_EQ(1u, count);
                });
            } else if (verb == "property" || verb == "common") {
                EXPECT_EQ(KRO_RESULT_OK, setProperty(verb == "property" ? tuidOf(name) : Bytes(), {9, 9}));
            } else if (verb == "erase") {
                withStorage([](ZelDevice* hDevice) { EXPECT_EQ(KRO_RESULT_OK, zelStgErase(hDevice)); });
            } else if (verb == "list") {
                listedTuids();
            } else {
                ADD_FAILURE() << "unknown step";
            }
        }
    }
};

// The child's side: the steps it is given.
TEST_F(SharedFlashSteps, RunAsChild) {
    const char* steps = getenv(kStepsVariable);
    if (getenv(kSharedDirVariable) == nullptr || steps == nullptr)
        GTEST_SKIP() << "runs only as a child of the shared flash tests";
    run(steps);
}

// A property as the flash holds it: the property id and data of a payload.
struct HeldProperty {
    Bytes id, data;
};

// The property payloads that the flash file holds under the template `tuid`, or, when
// `tuid` is empty, under every common-property container (a user container whose word
// is 1), in list order: read from the file itself, no module involved. A payload's data
// is a tag-value container ([u16 tag][u32 length][bytes], little-endian): tag 4 the
// property id, tag 5 its data; a payload without both is no property.
std::vector<HeldProperty> heldProperties(const std::string& flashPath, const Bytes& tuid) {
    std::vector<HeldProperty> held;
    vsensor::FlashStore store(flashPath);
    vsensor::FlashImage image;
    std::string error;
    if (store.load(&image, &error) != vsensor::FlashLoad::Loaded) {
        ADD_FAILURE() << "the flash cannot be read: " << error;
        return held;
    }
    const std::vector<uint8_t>* section = image.find("database");
    vsensor::db::Database database;
    if (section == nullptr || !database.load(*section)) {
        ADD_FAILURE() << "the flash holds no database";
        return held;
    }
    std::vector<vsensor::db::ObjectId> parents;
    if (!tuid.empty()) {
        if (tuid.size() != 16) {
            ADD_FAILURE() << "a TUID of " << tuid.size() << " bytes";
            return held;
        }
        parents.push_back(vsensor::db::idAt(tuid.data()));
    } else {
        for (const vsensor::db::Object* user : database.list(vsensor::db::kUser, vsensor::db::kZeroId))
            if (user->userData == 1) parents.push_back(user->id);
    }
    for (const vsensor::db::ObjectId& parent : parents) {
        for (const vsensor::db::Object* payload : database.list(vsensor::db::kPayload, parent)) {
            const Bytes& bytes = payload->data;
            HeldProperty property;
            bool hasId = false, hasData = false;
            for (size_t at = 0; at + 6 <= bytes.size();) {
                const u32 tag = bytes[at] | bytes[at + 1] << 8;
                const size_t length = kro::loadLe32(&bytes[at + 2]);
                at += 6;
                if (length > bytes.size() - at) break;
                const Bytes value(bytes.begin() + at, bytes.begin() + at + length);
                at += length;
                if (tag == 4) {
                    property.id = value;
                    hasId = true;
                } else if (tag == 5) {
                    property.data = value;
                    hasData = true;
                }
            }
            if (hasId && hasData) held.push_back(property);
        }
    }
    return held;
}

// The child's side of two sets at once: says it is ready ("<kind>.<value>.ready"),
// then for each round waits for the parent's "<kind>.go<round>" (or "<kind>.end"),
// sets the property to its value (or deletes it and lists the enrolments, which must be
// alice's alone) and leaves the set's or delete's status in "<kind>.<value>.<round>"
// (written whole, then renamed into place).
TEST_F(SharedFlashSteps, RunAsChildSetsEachRound) {
    const char* rounds = getenv(kRoundsVariable);
    if (getenv(kSharedDirVariable) == nullptr || rounds == nullptr)
        GTEST_SKIP() << "runs only as a child of the shared flash tests";
    std::istringstream words(rounds);
    std::string kind;
    int value = 0, count = 0;
    words >> kind >> value >> count;
    othersDeleteObjects_ = true;  // the other child's set deletes the values this one lists
    const std::string prefix = dir() + "/" + kind + ".", mine = prefix + std::to_string(value) + ".";
    const Bytes tuid = kind == "template" ? tuidOf("alice") : Bytes();
    std::ofstream(mine + "ready").close();
    for (int round = 0; round < count; ++round) {
        const std::string go = prefix + "go" + std::to_string(round);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(go) || std::filesystem::exists(prefix + "end"); }));
        if (!std::filesystem::exists(go)) break;
        u32 status = KRO_RESULT_GEN_INVALID;
        if (value != 0) {
            status = setProperty(tuid, {static_cast<u8>(value)});
        } else {
            status = deleteProperty(tuid);
            EXPECT_EQ(std::vector<Bytes>({tuidOf("alice")}), listedTuids());
        }
        const std::string answer = mine + std::to_string(round);
        std::ofstream(answer + ".tmp") << status;
        std::filesystem::rename(answer + ".tmp", answer);
    }
}

// Two processes on one state directory set one property at the same moment, one to 01
// and one to 02 over 09, round after round: alice's template property, then the common
// property. Both children wait for the parent's file of the round, so their sets start
// together; the verdict does not rest on how far they overlap. After every round the
// flash holds a value of the id, every value it holds is one a set answered 0 for (09
// only when both failed), and a get answers a value held. A set leaves the old and the
// new value together only when it fails (its older values could not be removed, nor its
// new one taken away again): after two sets that answered 0 exactly one value is held.
TEST_F(SharedFlashSteps, TwoSetsAtOnceKeepOneOfTheirValues) {
    if (getenv(kSharedDirVariable) != nullptr) GTEST_SKIP() << "the parent's side";
    const int kRounds = 10;
    const Bytes kOld = {9};
    const Bytes kNew[2] = {{1}, {2}};
    std::ofstream(dir() + "/pairing.hex") << hexOf(pairing);
    run("enrol alice 1");
    for (const std::string kind : {"template", "common"}) {
        SCOPED_TRACE(kind);
        const Bytes tuid = kind == "template" ? tuidOf("alice") : Bytes();
        const std::string prefix = dir() + "/" + kind + ".";
        std::vector<pid_t> children;
        const bool ready = startRoundChildren(kind, {kNew[0][0], kNew[1][0]}, kRounds, &children);
        EXPECT_TRUE(ready);
        for (int round = 0; ready && round < kRounds && !HasFatalFailure(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            [&] {
                // The old value alone, then both sets at once.
                ASSERT_EQ(KRO_RESULT_OK, setProperty(tuid, kOld));
                const std::vector<HeldProperty> before = heldProperties(sensor->flashPath(), tuid);
                ASSERT_EQ(1u, before.size());
                ASSERT_EQ(kOld, before[0].data);
                std::ofstream(prefix + "go" + std::to_string(round)).close();
                u32 status[2] = {KRO_RESULT_GEN_INVALID, KRO_RESULT_GEN_INVALID};
                for (int child = 0; child < 2; ++child) {
                    const std::string answer = prefix + std::to_string(kNew[child][0]) + "." + std::to_string(round);
                    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(answer); })) << answer;
                    status[child] = static_cast<u32>(std::stoul(fileText(answer)));
                }
                SCOPED_TRACE("the set to 01 answered " + std::to_string(status[0]) + ", the set to 02 " +
                             std::to_string(status[1]));
                std::vector<Bytes> values;
                for (const HeldProperty& held : heldProperties(sensor->flashPath(), tuid)) {
                    EXPECT_EQ(before[0].id, held.id);
                    values.push_back(held.data);
                }
                EXPECT_FALSE(values.empty()) << "no value of the id is held";
                for (const Bytes& value : values) {
                    const bool setAnswered0 = (value == kNew[0] && status[0] == KRO_RESULT_OK) ||
                                              (value == kNew[1] && status[1] == KRO_RESULT_OK);
                    const bool bothFailed = status[0] != KRO_RESULT_OK && status[1] != KRO_RESULT_OK;
                    EXPECT_TRUE(setAnswered0 || (value == kOld && bothFailed)) << "the flash holds " << hexOf(value);
                }
                if (status[0] == KRO_RESULT_OK && status[1] == KRO_RESULT_OK) {
                    EXPECT_EQ(1u, values.size());
                }
                Bytes got;
                EXPECT_EQ(KRO_RESULT_OK, getProperty(tuid, &got));
                EXPECT_NE(values.end(), std::find(values.begin(), values.end(), got)) << "a get answers " << hexOf(got);
            }();
        }
        std::ofstream(prefix + "end").close();
        for (pid_t child : children) EXPECT_EQ(0, zeltest::waitChild(child));
    }
}

// Two processes on one state directory, round after round over 09: one sets the
// property to 01 while the other deletes it and then lists the enrolments. The list is
// alice's alone every time; afterwards the flash holds at most one value of the id: 01
// only when its set answered 0, 09 only when both failed, none when the delete answered
// 0 and the set failed; and a get answers what is held (118 for nothing).
TEST_F(SharedFlashSteps, ASetBesideADeleteAndAListKeepsAtMostItsValue) {
    if (getenv(kSharedDirVariable) != nullptr) GTEST_SKIP() << "the parent's side";
    const int kRounds = 10;
    const Bytes kOld = {9}, kNew = {1};
    std::ofstream(dir() + "/pairing.hex") << hexOf(pairing);
    run("enrol alice 1");
    for (const std::string kind : {"template", "common"}) {
        SCOPED_TRACE(kind);
        const Bytes tuid = kind == "template" ? tuidOf("alice") : Bytes();
        const std::string prefix = dir() + "/" + kind + ".";
        std::vector<pid_t> children;
        const bool ready = startRoundChildren(kind, {1, 0}, kRounds, &children);
        EXPECT_TRUE(ready);
        for (int round = 0; ready && round < kRounds && !HasFatalFailure(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            [&] {
                ASSERT_EQ(KRO_RESULT_OK, setProperty(tuid, kOld));
                ASSERT_EQ(1u, heldProperties(sensor->flashPath(), tuid).size());
                std::ofstream(prefix + "go" + std::to_string(round)).close();
                u32 set = KRO_RESULT_GEN_INVALID, deleted = KRO_RESULT_GEN_INVALID;
                for (auto [value, status] : {std::pair<int, u32*>{1, &set}, {0, &deleted}}) {
                    const std::string answer = prefix + std::to_string(value) + "." + std::to_string(round);
                    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(answer); })) << answer;
                    *status = static_cast<u32>(std::stoul(fileText(answer)));
                }
                SCOPED_TRACE("the set answered " + std::to_string(set) + ", the delete " + std::to_string(deleted));
                const std::vector<HeldProperty> held = heldProperties(sensor->flashPath(), tuid);
                EXPECT_LE(held.size(), 1u);
                for (const HeldProperty& value : held) {
                    const bool fromSet = value.data == kNew && set == KRO_RESULT_OK;
                    const bool old = value.data == kOld && set != KRO_RESULT_OK && deleted != KRO_RESULT_OK;
                    EXPECT_TRUE(fromSet || old) << "the flash holds " << hexOf(value.data);
                }
                if (set != KRO_RESULT_OK && deleted == KRO_RESULT_OK) {
                    EXPECT_TRUE(held.empty());
                }
                Bytes got;
                const u32 get = getProperty(tuid, &got);
                if (held.empty()) {
                    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, get);
                } else {
                    EXPECT_EQ(KRO_RESULT_OK, get);
                    EXPECT_EQ(held[0].data, got);
                }
            }();
        }
        std::ofstream(prefix + "end").close();
        for (pid_t child : children) EXPECT_EQ(0, zeltest::waitChild(child));
    }
}

// Two engine processes on one state directory. This process (A) enrols alice (finger
// 1) and bob (2) and lists them, does something of its own, and ends the operation;
// another process (B) changes the enrolments; then A, perhaps after an enrolment of
// its own, lists and verifies. A's list is what the sensor holds, in its order, and
// its verifications find exactly the users listed.
struct SharedCase {
    const char* name;
    const char* own;       // A's steps before B
    const char* other;     // B's steps
    const char* ownAfter;  // A's steps after B
    std::vector<std::pair<const char*, u32>> listed;  // besides the u<n> users
    int fill;                                         // u<n> users listed after bob
    std::vector<std::pair<const char*, u32>> gone;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedFlashOrders : public SharedFlashSteps, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedFlashOrders, ListAndVerificationFollowTheSensor) {
    if (getenv(kSharedDirVariable) != nullptr) GTEST_SKIP() << "the parent's side";
    const SharedCase& c = GetParam();
    std::ofstream(dir() + "/pairing.hex") << hexOf(pairing);
    run(std::string("enrol alice 1;enrol bob 2;list;") + c.own);
    ASSERT_EQ(0, zeltest::runSelf("SharedFlashSteps.RunAsChild", {std::string(kSharedDirVariable) + "=" + dir(),
                                                              std::string(kStepsVariable) + "=" + c.other}));
    run(c.ownAfter);
    std::vector<Bytes> expected;
    for (const auto& [user, finger] : c.listed) {
        expected.push_back(tuidOf(user));
        if (std::string(user) == "bob")
            for (int i = 0; i < c.fill; ++i) expected.push_back(tuidOf("u" + std::to_string(i)));
    }
    EXPECT_EQ(listedTuids(), expected);
    for (const auto& [user, finger] : c.listed) {
        const Outcome found = authenticate(finger, user);
        EXPECT_EQ(KRO_RESULT_OK, found.status) << user;
        EXPECT_EQ(tuidOf(user), found.tuid) << user;
    }
    for (const auto& [user, finger] : c.gone) EXPECT_NE(KRO_RESULT_OK, authenticate(finger, user).status) << user;
}

// The sensor holds 10 user containers: "fill 8" after alice and bob fills the pool, and
// a delete in it is cleaned up by the DB-info request that follows it.
INSTANTIATE_TEST_SUITE_P(
    Orders, SharedFlashOrders,
    ::testing::Values(
        SharedCase{"TemplatePropertyThenEnrolment", "property bob", "enrol carol 3", "",
                   {{"alice", 1}, {"bob", 2}, {"carol", 3}}, 0, {}},
        SharedCase{"TemplatePropertyThenDelete", "property bob", "delete alice", "", {{"bob", 2}}, 0, {{"alice", 1}}},
        SharedCase{"TemplatePropertyThenEnrolmentAndDelete", "property bob", "enrol carol 3;delete alice", "",
                   {{"bob", 2}, {"carol", 3}}, 0, {{"alice", 1}}},
        SharedCase{"CommonPropertyThenEnrolment", "common", "enrol carol 3", "",
                   {{"alice", 1}, {"bob", 2}, {"carol", 3}}, 0, {}},
        SharedCase{"CommonPropertyThenDelete", "common", "delete alice", "", {{"bob", 2}}, 0, {{"alice", 1}}},
        SharedCase{"CleanupThenEnrolment", "fill 8;delete u7", "enrol carol 3", "",
                   {{"alice", 1}, {"bob", 2}, {"carol", 3}}, 7, {}},
        SharedCase{"CleanupThenDelete", "fill 8;delete u7", "delete alice", "", {{"bob", 2}}, 7, {{"alice", 1}}},
        SharedCase{"ReplacementInAFullPool", "fill 8", "delete alice;enrol carol 3", "", {{"bob", 2}, {"carol", 3}},
                   8, {{"alice", 1}}},
        SharedCase{"FormatAndEnrolmentOfTwo", "", "erase;enrol carol 3;enrol dave 4", "",
                   {{"carol", 3}, {"dave", 4}}, 0, {{"alice", 1}, {"bob", 2}}},
        SharedCase{"EnrolmentThenOwnAdd", "", "enrol carol 3", "enrol dave 4",
                   {{"alice", 1}, {"bob", 2}, {"carol", 3}, {"dave", 4}}, 0, {}}),
    [](const ::testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelutiltest
