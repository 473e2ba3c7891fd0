// Engine context and device over fake modules: initialisation and its undo, device
// open and close (the full teardown, also when steps fail), device information, the
// io-control and driver-request pass-throughs and the event callbacks.
#include <cstring>

#include "fakeModules.h"
#include "logCapture.h"
#include "winapi/hooks.h"

namespace zelfake {
namespace {

using DeviceTest = EngineTest;

// The fakes installed without an engine context.
class BareEngine : public ::testing::Test {
protected:
    // Puts in the fake module table without creating an engine context, keeping the previous table
    // so TearDown can put it back.
    void SetUp() override {
        resetFakes();
        previous = zelSetModuleTable(fakeModuleTable());
    }
    void TearDown() override {
        // Uninitialises only when a test left a context behind, so no engine state leaks into the
        // next test.
        if (g_pZelContext != nullptr) zelUninitialize();
        zelSetModuleTable(previous);
    }
    const ZelModuleTable* previous = nullptr;
};

TEST_F(BareEngine, InitialisationFailuresUndoEverything) {
    struct Case {
        const char* what;
        u32 moduleType;
        bool noSensorModule;
        u32 initModuleStatus;
        u32 expected;
    };
    // Each case fails at a different point: no sensor module is defined, module type 2 is selected
    // though the module is present, or the module's own init fails with a status that is passed
    // back as is.
    for (const Case& c : {Case{"no module definition", 0, true, 0, KRO_RESULT_GEN_BAD_PARAM},
                          Case{"selector without module", 2, false, 0, KRO_RESULT_GEN_BAD_PARAM},
                          Case{"module init fails", 0, false, KRO_RESULT_SYS_OUT_OF_MEMORY,
                               KRO_RESULT_SYS_OUT_OF_MEMORY}}) {
        SCOPED_TRACE(c.what);
        // Every case begins from fresh fakes so one case's settings do not carry over into the
        // next.
        resetFakes();
        g_noSensorModule = c.noSensorModule;
        sensor().status["initModule"] = c.initModuleStatus;
        ZelInitParams params = {0, c.moduleType};
        EXPECT_EQ(c.expected, zelInitialize(&params));
        EXPECT_EQ(nullptr, g_pZelContext);
        // A failed initialisation leaves no context and never calls the module's uninit, so
        // nothing is undone twice.
        EXPECT_EQ(0u, callCount("sensor.uninitModule"));
    }
}

TEST_F(BareEngine, WithoutContextTheEngineAnswers112) {
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUninitialize());
    // The handle is preset to 0x1 so the test can show that a failed open leaves the caller's
    // handle untouched.
    ZelDevice* hDevice = reinterpret_cast<ZelDevice*>(0x1);
    Bytes path = zeltest::ascii("x");
    BlobData id = blobOf(path);
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelDeviceOpen(&hDevice, &id, nullptr));
    EXPECT_EQ(reinterpret_cast<ZelDevice*>(0x1), hDevice);
    EXPECT_TRUE(log.contains("WARNING: Invalid ZEL Context"));
    // A null parameter block is refused as a bad parameter even when no context exists.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelInitialize(nullptr));
    EXPECT_EQ(nullptr, g_pZelContext);
}

TEST_F(DeviceTest, ASecondInitialisationAnswers104AndTheFirstContextKeepsWorking) {
    ZelInitParams params = {0, 0};
    // The fixture has already initialised, so a second call is denied; a null block is still a
    // parameter error.
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, zelInitialize(&params));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelInitialize(nullptr));
    // Both fields start at 1 so the check can see they are overwritten, with 0x37 and 0.
    ZelDeviceCapabilities caps = {1, 1};
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceCapabilityGet(hDevice, &caps));
    EXPECT_EQ(0x37u, caps.capLow);
    EXPECT_EQ(0u, caps.capHigh);
}

class OpenTest : public EngineTest {
protected:
    // The fixture does not open the device in SetUp, so each test here opens it itself.
    OpenTest() { openInSetUp = false; }
};

TEST_F(OpenTest, AFailedOpenLeavesTheHandleAndNothingBehind) {
    std::string good = device->interfacePath();
    struct Case {
        const char* what;
        std::string path;
        u32 sensorOpenStatus;
        u32 expected;
    };
    // A path with no device, a sensor module that refuses the open, and an empty id: each fails
    // with its own code.
    for (const Case& c : {Case{"no such device", "\\\\?\\nothing-here", 0, KRO_RESULT_SENSOR_DRV_OPEN_FAILED},
                          Case{"sensor module refuses", good, KRO_RESULT_SENSOR_UNAVAILABLE,
                               KRO_RESULT_SENSOR_UNAVAILABLE},
                          Case{"empty id", "", 0, KRO_RESULT_GEN_BAD_PARAM}}) {
        SCOPED_TRACE(c.what);
        sensor().status["open"] = c.sensorOpenStatus;
        ZelDevice* handle = reinterpret_cast<ZelDevice*>(0x1);
        Bytes path = zeltest::ascii(c.path);
        BlobData id = blobOf(path);
        EXPECT_EQ(c.expected, zelDeviceOpen(&handle, &id, nullptr));
        EXPECT_EQ(reinterpret_cast<ZelDevice*>(0x1), handle);
        // Since no device was set up, the sensor's close is never needed and is never called.
        EXPECT_EQ(0u, callCount("sensor.close"));
    }
    ZelDevice* handle = nullptr;
    // A missing id or a missing handle pointer is refused before any open is attempted.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceOpen(&handle, nullptr, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceOpen(nullptr, nullptr, nullptr));
}

TEST_F(OpenTest, TheDeviceIdReachesTheDriverTerminated) {
    // The caller's bytes are the path without a terminator, followed by others.
    std::string path = device->interfacePath();
    Bytes bytes = zeltest::ascii(path + "-and-more");
    // The blob length covers the path alone, so the trailing "-and-more" bytes must not reach the
    // stored device id, which has to match only the first path.size() bytes.
    BlobData id = {static_cast<u32>(path.size()), bytes.data()};
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceOpen(&hDevice, &id, nullptr));
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + path.size()), bytesOf(hDevice->deviceId));
}

TEST_F(DeviceTest, CloseFinishesSessionsAndReleasesModulesBeforeTheSensor) {
    // An enrolment with a match inside it, a held image, a template cache and an open
    // storage with a read pending: all of it hangs on the device when it closes.
    matcher().acceptNullModule = true;
    ZelEnrollParams params = {0, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET,
                              ZEL_ENROLL_PARAM_UNSET, 0, 0, ZEL_ENROLL_PARAM_UNSET};
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &params));
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 0, 0, 0));
    ActionInfo action;
    u32 captureStatus = 0;
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &captureStatus, nullptr));
    ZelMatchParam match = {2, 0, 0, 1, 1, 0};
    // The match fails, yet the authentication step it started still has to be finished:
    // matcher.authFinish shows up in the close log.
    ASSERT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, zelMatchImageToTemplates(hDevice, &match, 0, nullptr));
    Bytes tuid = tuidOf(7), user = userId("bob"), sub = subIdOf(1);
    ZelEnrollment enrollment = {blobOf(tuid), blobOf(user), blobOf(sub), blobOf(tuid)};
    ASSERT_EQ(KRO_RESULT_OK, zelCacheTemplates(hDevice, 1, &enrollment));
    storage().db.push_back({user, sub, tuid});
    ASSERT_EQ(KRO_RESULT_OK, zelStgModuleInit(hDevice));
    ASSERT_EQ(KRO_RESULT_OK, zelStgOpen(hDevice, nullptr));
    BlobData emptyUser = {0, nullptr};
    // A zero-length user buffer makes the first read answer BUFFER_TOO_SMALL, leaving the read
    // pending when the device closes.
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &emptyUser, nullptr, nullptr, nullptr));

    // The log is emptied so that the indexes below count only calls made by the close.
    callLog().clear();
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceClose(hDevice, 0));
    hDevice = nullptr;
    EXPECT_EQ(0u, sensor().closeNotify);
    const long sensorClose = callIndex("sensor.close");
    ASSERT_GE(sensorClose, 0);
    // Each of these calls has to happen, and each has to come before sensor.close; the
    // authentication finish also has to come before the enrolment finish.
    for (const char* before : {"matcher.authFinish", "matcher.enrollFinish", "matcher.uninitModule",
                               "storage.close", "storage.uninitModule"}) {
        SCOPED_TRACE(before);
        EXPECT_GE(callIndex(before), 0);
        EXPECT_LT(callIndex(before), sensorClose);
    }
    EXPECT_LT(callIndex("matcher.authFinish"), callIndex("matcher.enrollFinish"));
    // Once the close has torn everything down, no allocation from the engine should be left alive.
    expectNothingLive();
}

TEST_F(DeviceTest, AFailingSensorCloseStillFreesTheDeviceAndIsReported) {
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 0, 0, 0));
    sensor().status["close"] = KRO_RESULT_SENSOR_MALFUNCTIONED;
    zeltest::LogCapture log;
    // The close reports the sensor's failure code, but the device is freed anyway, so the handle
    // must not be used again.
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelDeviceClose(hDevice, 1));
    hDevice = nullptr;
    EXPECT_TRUE(log.contains("WARNING: Vob close failed (202)"));
    expectNothingLive();  // the memory listener sees the device itself
}

TEST_F(DeviceTest, DeviceInformationIsConvertedFieldByField) {
    VobDeviceInfo& v = sensor().info;
    // Every source field gets its own value, so a swapped mapping would show; keySelectionFlag
    // goes to sensorFlag1, advancedSecurity to sensorFlag2, flag22 to sensorFlag3, flag14 to
    // sensorFlag4, reserved to sensorInfoWord and provisioningState to pairingStatus.
    v.sensorType = 5;
    v.reserved = 0x01020304;
    const u8 serial[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    memcpy(v.serialNumber, serial, 8);
    v.productId = 'A';
    v.transport = 1;
    v.keySelectionFlag = 1;
    v.flag14 = 2;
    v.advancedSecurity = 3;
    v.flag22 = 4;
    v.provisioningState = 3;
    v.usbVendorId = 0x1234;
    v.usbProductId = 0x5678;
    v.firmwareMajor = 10;
    v.firmwareMinor = 11;
    v.firmwareBuildNumber = 1234567;
    v.configVersion[0] = 7;
    v.configVersion[1] = 8;
    v.configVersion[2] = 9;
    sensor().bootLoader = 1;

    ZelDeviceInfo info;
    // The output is filled with 0xAB so any field the conversion skips would stand out.
    memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceInfoGet(hDevice, &info));
    EXPECT_EQ(1, info.transportType);
    EXPECT_EQ(1234567u, info.fwBuildNum);
    EXPECT_EQ(10, info.fwMajor);
    EXPECT_EQ(11, info.fwMinor);
    EXPECT_EQ('A', info.productId);
    EXPECT_EQ(0, memcmp(serial, info.serialNumber, 8));
    EXPECT_EQ(1u, info.sensorFlag1);
    EXPECT_EQ(3u, info.sensorFlag2);
    EXPECT_EQ(4u, info.sensorFlag3);
    EXPECT_EQ(2u, info.sensorFlag4);
    EXPECT_EQ(0x01020304u, info.sensorInfoWord);
    EXPECT_EQ(0x5678, info.pid);
    EXPECT_EQ(0x1234, info.vid);
    EXPECT_EQ(1u, info.inBootLoader);
    EXPECT_EQ(3, info.pairingStatus);
    EXPECT_EQ(5u, info.sensorType);
    EXPECT_EQ(8u, info.configVersion[1]);

    // A module that does not know io-control 22 reports no boot loader.
    sensor().ioctlStatus[VOB_IOCTL_CODE_IS_IN_BOOT_LOADER] = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    // A module that cannot answer io-control 22 does not fail the call; it is read as "not in the
    // boot loader".
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceInfoGet(hDevice, &info));
    EXPECT_EQ(0u, info.inBootLoader);

    // Any other failure leaves the output untouched.
    sensor().ioctlStatus[VOB_IOCTL_CODE_IS_IN_BOOT_LOADER] = KRO_RESULT_SENSOR_MALFUNCTIONED;
    memset(&info, 0xAB, sizeof(info));
    // With any other failure, the call returns that code and writes nothing, so sensorType still
    // holds the fill pattern.
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelDeviceInfoGet(hDevice, &info));
    EXPECT_EQ(0xABABABABu, info.sensorType);
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceInfoGet(hDevice, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceInfoGet(nullptr, &info));
}

TEST_F(DeviceTest, IoControlPassThroughsSendTheirOperation) {
    u8 led[ZEL_LED_CONFIG_SIZE];
    // The LED bytes count up from 0, so the io-control input has to match the whole array byte for
    // byte.
    for (u32 i = 0; i < sizeof(led); ++i) led[i] = static_cast<u8>(i);
    Bytes param = {9, 8, 7};
    BlobData paramBlob = blobOf(param);
    Bytes infoBuffer(8, 0);
    BlobData info = blobOf(infoBuffer);
    sensor().ioctlOut = {0xC1, 0xC2};

    struct Case {
        const char* what;
        u32 op;
        std::function<u32()> call;
        Bytes input;
    };
    const std::vector<Case> cases = {
        {"partition format", VOB_IOCTL_CODE_PARTITION_FORMAT, [&] { return ZelDevicePartitionFormat(hDevice, 5); },
         Bytes{1, 5}},
        {"clear reset context", VOB_IOCTL_CODE_CLEAR_RESET_CONTEXT, [&] { return zelDeviceClearResetCtx(hDevice); },
         Bytes{}},
        {"firmware operation info", VOB_IOCTL_CODE_FW_OPINFO_GET,
         [&] { return zelFwOpInfoGet(hDevice, &paramBlob, &info); }, param},
        {"LED configuration", VOB_IOCTL_CODE_LED_CONFIGURE, [&] { return zelDeviceLedConfigure(hDevice, led); },
         Bytes(led, led + sizeof(led))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sensor().ioctls.clear();
        sensor().ioctlStatus.clear();
        // Each call has to send exactly one io-control with the expected code and input.
        ASSERT_EQ(KRO_RESULT_OK, c.call());
        ASSERT_EQ(1u, sensor().ioctls.size());
        EXPECT_EQ(c.op, sensor().ioctls[0].first);
        EXPECT_EQ(c.input, sensor().ioctls[0].second);
        // Once the fake fails that code, the same call has to return the sensor's status
        // unchanged.
        sensor().ioctlStatus[c.op] = KRO_RESULT_SENSOR_BAD_CMD;
        EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, c.call());
    }
    // The two bytes the fake wrote land at the start of the caller's 8-byte buffer, and the length
    // is cut to 2.
    EXPECT_EQ((Bytes{0xC1, 0xC2}), Bytes(infoBuffer.begin(), infoBuffer.begin() + 2));
    EXPECT_EQ(2u, info.length);
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceLedConfigure(hDevice, nullptr));
    // A blob that claims 8 bytes but has no buffer is refused as a bad parameter.
    BlobData noBuffer = {8, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelFwOpInfoGet(hDevice, &paramBlob, &noBuffer));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelFwOpInfoGet(hDevice, nullptr, &info));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ZelDevicePartitionFormat(nullptr, 1));
}

TEST_F(DeviceTest, DriverRequestsAnswerAsTheirCallersRelyOn) {
    // Scales the hooked Windows time functions down so the driver requests' waits run quickly; the
    // last line puts the scale back to 1.0, and because the checks are EXPECTs that do not abort,
    // it always gets there.
    winapi::timeScaleSet(0.05);
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceDisable(hDevice));
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceEnable(hDevice));
    // The driver refuses these two; only the test-pin request hides it.
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceSetTsPin(hDevice, 1));
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelDeviceSetHbmReady(hDevice, 1));
    // With session state 1 in the firmware fake, the start reports 1 in place of the preset 7.
    firmware->setSessionState(1);
    u32 started = 7;
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceSessionStart(hDevice, 1, &started));
    EXPECT_EQ(1u, started);
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceSessionEnd(hDevice));
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceHardReset(hDevice));
    // These four requests take only the handle, and each refuses a null handle.
    for (auto call : {zelDeviceHardReset, zelDeviceDisable, zelDeviceEnable, zelDeviceSessionEnd})
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, call(nullptr));
    winapi::timeScaleSet(1.0);
}

TEST_F(DeviceTest, AFailedHardResetIsReported) {
    // The hooked device-tree removal fails once with 0x17, so the hard reset returns a failure and
    // logs the warning.
    winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, 0x17 /* CR_REMOVE_VETOED */);
    zeltest::LogCapture log;
    EXPECT_NE(KRO_RESULT_OK, zelDeviceHardReset(hDevice));
    EXPECT_TRUE(log.contains("WARNING: palDriverIoControl HARDWARE_RESET failed ("));
}

// An empty callback, used only as a non-null function pointer.
void noteCallback(void*, void*) {}

TEST_F(DeviceTest, CallbacksByEventType) {
    struct Case {
        u32 type;
        u32 expected;
    };
    // Types 0 and 4 are out of range, 2 and 3 are known but not implemented, and only type 1 is
    // accepted.
    for (Case c : {Case{0, KRO_RESULT_GEN_BAD_PARAM}, Case{4, KRO_RESULT_GEN_BAD_PARAM},
                   Case{2, KRO_RESULT_GEN_NOT_IMPLEMENTED}, Case{3, KRO_RESULT_GEN_NOT_IMPLEMENTED},
                   Case{1, KRO_RESULT_OK}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.expected, zelDeviceEnableCallback(hDevice, c.type, noteCallback, nullptr));
    }
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceDisableCallback(hDevice, 1));
    // Disabling accepts the type enabled above; type 9 and a null callback are refused as bad
    // parameters.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceDisableCallback(hDevice, 9));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceEnableCallback(hDevice, 1, nullptr, nullptr));
}

TEST_F(DeviceTest, InitialisationAndUpdateHandTheirActionsBack) {
    // The fake hands back one action per call, in order: 3 on the first initialisation, then 2
    // with value 100.
    sensor().initActions = {ActionInfo{3, 0}, ActionInfo{2, 100}};
    ActionInfo action = {9, 9};
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceInitialize(hDevice, &action));
    EXPECT_EQ(3u, action.action);
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceInitialize(hDevice, &action));
    EXPECT_EQ(2u, action.action);
    EXPECT_EQ(100, action.value);
    sensor().status["initDevice"] = KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    zeltest::LogCapture log;
    // The sensor's refusal comes back unchanged, and the error log carries its code.
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, zelDeviceInitialize(hDevice, &action));
    EXPECT_TRUE(log.contains("ERROR: initDevice failed (204)"));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceInitialize(hDevice, nullptr));

    BlobData in = {0, nullptr}, out = {0, nullptr};
    // Empty input and output blobs are accepted; only missing pointers are refused.
    EXPECT_EQ(KRO_RESULT_OK, zelDeviceUpdateProcess(hDevice, &action, &in, &out));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceUpdateProcess(hDevice, &action, nullptr, &out));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceUpdateProcess(hDevice, nullptr, &in, &out));
}

TEST_F(DeviceTest, ModuleVersionIsFixedForTheSensorModuleOnly) {
    ZelModuleVersion version = {};
    // Module 0 reports the fixed version 6.0.9999.1132, while module 1 and a null output are both
    // refused as bad parameters.
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceGetModuleVersion(hDevice, 0, &version));
    EXPECT_EQ(6u, version.major);
    EXPECT_EQ(0u, version.minor);
    EXPECT_EQ(9999u, version.patch);
    EXPECT_EQ(1132u, version.build);
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceGetModuleVersion(hDevice, 1, &version));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceGetModuleVersion(hDevice, 0, nullptr));
}

}  // namespace
}  // namespace zelfake
