// The engine over the real sensor module against the virtual sensor: engine and
// device up, the initialisation loop as the utility library drives it, device
// information, capability, the LED, events, and a capture that waits for the
// device's interrupt through the engine's callback. Then whole enrol, identify and
// verify cycles over the real sensor, storage and matcher modules with a paired
// sensor, every frame inside the TLS session (the memory listener checks after each
// test that nothing tracked is left).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../../sensor/vobOrbin/src/orbinSensor.h"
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
        // Unpaired: no secure channel. Paired: the factory default (the sensor asks
        // to be paired), paired through the engine below.
        if (!paired_) config.factory.provisioningState = 0;
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
        ZelInitParams params = {0, 0};
        ASSERT_EQ(KRO_RESULT_OK, zelInitialize(&params));
        ASSERT_EQ(KRO_RESULT_OK, openDevice());
        if (!paired_) {
            ASSERT_EQ(KRO_RESULT_OK, initialise());
            return;
        }
        ASSERT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
        ASSERT_NO_FATAL_FAILURE(pair());
        // Start over with the pairing data, as the console does on its next start.
        ASSERT_EQ(KRO_RESULT_OK, zelDeviceClose(hDevice, 1));
        hDevice = nullptr;
        ASSERT_EQ(KRO_RESULT_OK, openDevice());
        BlobData blob = {static_cast<u32>(pairingData.size()), pairingData.data()};
        ASSERT_EQ(KRO_RESULT_OK, zelSetParamBlob(hDevice, ZEL_PARAM_ID_SENSOR_PAIRING_DATA, &blob));
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        u32 host = 0, device = 0;
        OrbinSensorContext* hSensor = hDevice->pRemoteDevice->hSensor;
        ASSERT_EQ(KRO_RESULT_OK, orbinTlsHostSessionStatusGet(hSensor, &host));
        ASSERT_EQ(KRO_RESULT_OK, orbinTlsSensorSessionStatusGet(hSensor, &device));
        ASSERT_EQ(1u, host);
        ASSERT_EQ(1u, device);
    }

    u32 openDevice() {
        std::string path = sensor->usb().interfacePath();
        BlobData id = {static_cast<u32>(path.size()), reinterpret_cast<u8*>(&path[0])};
        PalUsbDriverOpenParams open = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        return zelDeviceOpen(&hDevice, &id, &open);
    }

    // Pairing through the engine with the two-call size protocol; the wrapped
    // pairing data kept in pairingData.
    void pair() {
        ActionInfo action = {99, 99};
        BlobData in = {0, nullptr};
        BlobData out = {0, nullptr};
        ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelSecurityDoPair(hDevice, &action, &in, &out));
        pairingData.assign(out.length, 0);
        out.pData = pairingData.data();
        ASSERT_EQ(KRO_RESULT_OK, zelSecurityDoPair(hDevice, &action, &in, &out));
        ASSERT_EQ(u32(ACTION_DONE), action.action);
        pairingData.resize(out.length);
        ASSERT_FALSE(pairingData.empty());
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
    bool paired_ = false;
    Bytes pairingData;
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

// Engine cycles over the real sensor, storage and matcher modules against a paired
// sensor: every command of the cycles travels inside the TLS session.
class PairedStackTest : public RealStackTest {
protected:
    PairedStackTest() { paired_ = true; }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RealStackTest::SetUp());
        ASSERT_EQ(KRO_RESULT_OK, zelStgModuleInit(hDevice));
    }

    void TearDown() override {
        if (sensor) {
            vsensor::SensorSnapshot snapshot = sensor->snapshot();
            EXPECT_EQ(0u, snapshot.unknownCommands);
            EXPECT_EQ(0u, snapshot.badLengths);
            EXPECT_EQ(0u, snapshot.badValues);
            vsensor::UsbCounters counters = sensor->usb().counters();
            EXPECT_EQ(0u, counters.requestsBeforeReplyRead);
            EXPECT_EQ(0u, counters.malformedFrames);
        }
        RealStackTest::TearDown();
    }

    // The finger lands (a view of its own), one capture takes its image and keeps it
    // for the next add-image or match, the finger lifts.
    u32 captureTouch(u32 finger, u32 quality = 80) {
        vsensor::FingerTouch touch;
        touch.finger = finger;
        touch.quality = quality;
        sensor->scenario().touch(touch);
        u32 result = zelCaptureStart(hDevice, 4, 0, 0);
        std::vector<u32> statuses;
        if (result == KRO_RESULT_OK) result = process(&statuses);
        if (result == KRO_RESULT_OK && statuses.back() != u32(ZEL_CAPTURE_STATUS_IMAGE_READY)) {
            result = KRO_RESULT_GEN_ERROR;
        }
        u32 finished = zelCaptureFinish(hDevice, 0);
        sensor->scenario().lift();
        return result != KRO_RESULT_OK ? result : finished;
    }

    // A whole enrolment as the utility library runs it: begin, one capture and
    // add-image per touch until complete, the template request, the enrolment stored
    // (storage open, add, close), finish. The TUID the matcher handed out; the
    // number of touches in *pTouches.
    Bytes enrol(const std::string& user, u32 finger, unsigned* pTouches = nullptr) {
        const ZelEnrollParams params = {0, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET,
                                        ZEL_ENROLL_PARAM_UNSET, 0, 0, ZEL_ENROLL_PARAM_UNSET};
        EXPECT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &params));
        Bytes tuid(16, 0);
        ZelEnrollStatus status = {};
        unsigned touches = 0;
        while (status.state != 2 && touches < 10) {
            ++touches;
            EXPECT_EQ(KRO_RESULT_OK, captureTouch(finger));
            BlobData out = {16, tuid.data()};
            EXPECT_EQ(KRO_RESULT_OK, zelEnrollAddImage(hDevice, &status, &out));
            EXPECT_EQ(0u, status.isRejected);
        }
        EXPECT_EQ(2u, status.state);
        EXPECT_EQ(100u, status.progress);
        if (pTouches != nullptr) *pTouches = touches;
        Bytes userId(user.begin(), user.end());
        userId.push_back(0);
        u8 sub[4];
        kro::storeLe32(sub, finger);
        BlobData userBlob = {static_cast<u32>(userId.size()), userId.data()};
        BlobData subBlob = {4, sub};
        BlobData tuidBlob = {16, tuid.data()};
        BlobData templateData = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_OK, zelGetTemplate(hDevice, &subBlob, &userBlob, &templateData));
        EXPECT_EQ(0u, templateData.length);
        EXPECT_EQ(KRO_RESULT_OK, zelStgOpen(hDevice, nullptr));
        EXPECT_EQ(KRO_RESULT_OK, zelStgAddEnrollment(hDevice, &userBlob, &subBlob, nullptr, &tuidBlob));
        EXPECT_EQ(KRO_RESULT_OK, zelStgClose(hDevice));
        EXPECT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));
        EXPECT_EQ(KRO_RESULT_OK, zelAuthDataInvalidate(hDevice));
        return tuid;
    }

    // One match of a touch of finger against count enrolments (0: every template in
    // the sensor), its results read with the two-call size protocol, the post-match
    // step and the end of the authentication. The match's status and what the engine
    // then holds as the match's results.
    struct Outcome {
        u32 status = KRO_RESULT_GEN_INVALID;
        Bytes tuid, userId, subId;
        u32 score = 0;
    };
    Outcome match(u32 finger, u32 count, ZelEnrollment* pEnrollments) {
        Outcome outcome;
        EXPECT_EQ(KRO_RESULT_OK, captureTouch(finger));
        const ZelMatchParam param = {2, 0, 0, 1, 1, 3};
        outcome.status = zelMatchImageToTemplates(hDevice, &param, count, pEnrollments);
        // The results are read whatever the match answered: a failed match holds none.
        ZelMatchResult result = {};
        const u32 sized = zelGetMatchResults(hDevice, nullptr, &result);
        if (outcome.status == KRO_RESULT_OK) {
            EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, sized);
        }
        if (sized == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
            outcome.tuid.assign(result.tuid.length, 0);
            outcome.userId.assign(result.userId.length, 0);
            outcome.subId.assign(result.subId.length, 0);
            result.tuid.pData = outcome.tuid.data();
            result.userId.pData = outcome.userId.data();
            result.subId.pData = outcome.subId.data();
            EXPECT_EQ(KRO_RESULT_OK, zelGetMatchResults(hDevice, nullptr, &result));
            outcome.score = result.matchScore;
            EXPECT_EQ(0u, result.templateUpdate);
        }
        // The post-match step with room for an updated template: this sensor reports
        // none, so nothing is packed.
        Bytes updated(256, 0xEE);
        BlobData out = {static_cast<u32>(updated.size()), updated.data()};
        EXPECT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, &out));
        EXPECT_EQ(0u, out.length);
        EXPECT_EQ(KRO_RESULT_OK, zelAuthDataInvalidate(hDevice));
        return outcome;
    }

    // The enrolment list entry the utility library builds from storage.
    struct Entry {
        Bytes tuid, userId, subId;
        ZelEnrollment enrollment() {
            return {{16, tuid.data()},
                    {static_cast<u32>(userId.size()), userId.data()},
                    {4, subId.data()},
                    {16, tuid.data()}};
        }
    };
    static Entry entryOf(const Bytes& tuid, const std::string& user, u32 finger) {
        Entry e;
        e.tuid = tuid;
        e.userId.assign(user.begin(), user.end());
        e.userId.push_back(0);
        e.subId.assign(4, 0);
        kro::storeLe32(e.subId.data(), finger);
        return e;
    }
};

TEST_F(PairedStackTest, EnrolThenIdentifyOverTheSecureChannel) {
    unsigned touches = 0;
    const Bytes tuid = enrol("alice", 3, &touches);
    EXPECT_EQ(vsensor::kDefaultEnrolTouches, touches);
    EXPECT_NE(Bytes(16, 0), tuid);

    // The enrolment is in storage under its TUID.
    u32 count = 0;
    BlobData* pList = nullptr;
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTuidList(hDevice, nullptr, nullptr, nullptr, &pList, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(tuid, Bytes(pList[0].pData, pList[0].pData + pList[0].length));
    PAL_MEM_FREE(pList[0].pData);
    PAL_MEM_FREE(pList);

    // Identification over every template in the sensor.
    Outcome found = match(3, 0, nullptr);
    ASSERT_EQ(KRO_RESULT_OK, found.status);
    EXPECT_EQ(tuid, found.tuid);
    EXPECT_EQ(Bytes({'a', 'l', 'i', 'c', 'e', 0}), found.userId);
    EXPECT_EQ(Bytes({3, 0, 0, 0}), found.subId);
    EXPECT_EQ(180u, found.score);  // 100 + the touch's quality

    // A finger that is not enrolled.
    EXPECT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, match(7, 0, nullptr).status);
}

TEST_F(PairedStackTest, VerifyMatchesOnlyTheGivenEnrolments) {
    Entry a = entryOf(enrol("alice", 1), "alice", 1);
    Entry b = entryOf(enrol("bob", 2), "bob", 2);
    ASSERT_NE(a.tuid, b.tuid);

    // Bob's enrolment only: Alice's finger does not verify as Bob, Bob's does.
    ZelEnrollment onlyBob[1] = {b.enrollment()};
    EXPECT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, match(1, 1, onlyBob).status);
    Outcome bob = match(2, 1, onlyBob);
    ASSERT_EQ(KRO_RESULT_OK, bob.status);
    EXPECT_EQ(b.tuid, bob.tuid);
    EXPECT_EQ(b.userId, bob.userId);

    // Both enrolments, either order: the one of the touching finger matches.
    ZelEnrollment both[2] = {b.enrollment(), a.enrollment()};
    Outcome alice = match(1, 2, both);
    ASSERT_EQ(KRO_RESULT_OK, alice.status);
    EXPECT_EQ(a.tuid, alice.tuid);
    EXPECT_EQ(Bytes({1, 0, 0, 0}), alice.subId);

    // The engine's template cache refuses this matcher's templates and stays empty;
    // matches then take their templates from the list as before.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelCacheTemplates(hDevice, 2, both));
    EXPECT_EQ(0u, hDevice->pRemoteDevice->cacheCount);
    EXPECT_EQ(KRO_RESULT_OK, match(2, 2, both).status);
}

// The identify reply carries the matched enrolment's payload, and the matcher takes
// the user id and sub-id from it. One byte of bob's reply damaged (without a nonce the
// payload starts at byte 66: [u16 0][u32 16][TUID], [u16 1][u32 4]["bob\0"] at bytes
// 94-97, [u16 2][u32 4][sub-id] at bytes 104-107) names cob, who is enrolled too, a
// name nobody has, a cut name, or another finger: the match fails (202) and names
// nobody; an undamaged reply names bob.
TEST_F(PairedStackTest, ADamagedReplyNamesNobody) {
    Entry bob = entryOf(enrol("bob", 2), "bob", 2);
    Entry cob = entryOf(enrol("cob", 1), "cob", 1);
    ZelEnrollment both[2] = {cob.enrollment(), bob.enrollment()};
    const struct {
        const char* what;
        size_t offset;  // 0: no damage
        u8 value;
        u32 status;
    } rows[] = {
        {"another enrolled user", 94, 'c', KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"a name nobody has", 95, 'n', KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"a cut name", 96, 0, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"an emptied name", 94, 0, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"another enrolled finger", 104, 1, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"a finger nobody has", 106, 1, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"undamaged", 0, 0, KRO_RESULT_OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.offset != 0) {
            vsensor::ReplyFault fault;
            fault.kind = vsensor::ReplyFault::Kind::Corrupt;
            fault.command = 153;
            fault.offset = row.offset;
            fault.setValue = true;
            fault.value = row.value;
            sensor->scenario().arm(fault);
        }
        Outcome outcome = match(2, 2, both);
        EXPECT_EQ(row.status, outcome.status);
        if (row.status == KRO_RESULT_OK) {
            EXPECT_EQ(bob.tuid, outcome.tuid);
            EXPECT_EQ(bob.userId, outcome.userId);
            EXPECT_EQ(bob.subId, outcome.subId);
        } else {
            EXPECT_TRUE(outcome.userId.empty());
            EXPECT_TRUE(outcome.subId.empty());
            EXPECT_TRUE(outcome.tuid.empty());
        }
    }
}

TEST_F(PairedStackTest, DeletedEnrolmentNoLongerIdentifies) {
    Bytes tuid = enrol("carol", 5);
    ASSERT_EQ(KRO_RESULT_OK, match(5, 0, nullptr).status);
    ASSERT_EQ(KRO_RESULT_OK, zelStgOpen(hDevice, nullptr));
    BlobData one = {16, tuid.data()};
    u32 count = 1;
    ASSERT_EQ(KRO_RESULT_OK, zelStgDeleteEnrollment(hDevice, &one, &count));
    EXPECT_EQ(1u, count);
    ASSERT_EQ(KRO_RESULT_OK, zelStgClose(hDevice));
    EXPECT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, match(5, 0, nullptr).status);
}

}  // namespace
