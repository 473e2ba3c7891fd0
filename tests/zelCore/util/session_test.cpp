// Session and device loops over the fake engine: open, close and release, the
// initialisation loop and the firmware update loop with scripted actions.
#include "fakeEngine.h"
#include "logCapture.h"

namespace zelutiltest {
namespace {

class SessionTest : public UtilTest {
protected:
    // Creates the session only on the first call, so later opens in one test reuse the same
    // handle. The default flag skips the capability query and the update loop, as
    // FlagOneSkipsCapabilityAndUpdate checks.
    u32 open(u32 flags = ZEL_UTIL_OPEN_NO_FW_UPDATE) {
        if (session == nullptr) {
            EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
        }
        return zelUtilSessionOpen(session, flags, nullptr, nullptr, nullptr);
    }
    ZelDevice* device() {
        // Seeded with a non-null value so that EXPECT_EQ(nullptr, device()) proves the call wrote
        // null rather than leaving the variable untouched.
        ZelDevice* hDevice = reinterpret_cast<ZelDevice*>(1);
        EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionGetDeviceHandle(session, &hDevice));
        return hDevice;
    }
};

TEST_F(SessionTest, OpenFindsTheSensorAndInitialises) {
    ASSERT_EQ(KRO_RESULT_OK, open());
    EXPECT_EQ(FakeEngine::device(), device());
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
    // The exact call order of a plain open: engine init, enumeration, device open, then one
    // initialise because no steps are scripted.
    EXPECT_EQ((std::vector<std::string>{"zelInitialize", "EnumerateDevice", "zelDeviceOpen", "zelDeviceInitialize"}),
              fake.calls());
}

// Initialisation actions: sleep its value, hard reset, then done.
TEST_F(SessionTest, InitialisationLoopActs) {
    // The third field of a CALL_AGAIN_AFTER step is the sleep in milliseconds, so only 30 appears
    // in sleeps().
    fake.initSteps = {{0, ACTION_CALL_AGAIN_AFTER, 30, 0}, {0, ACTION_HARD_RESET, 0, 0}, {0, ACTION_DONE, 0, 0}};
    ASSERT_EQ(KRO_RESULT_OK, open());
    EXPECT_EQ((std::vector<u32>{30}), fake.sleeps());
    EXPECT_EQ(1u, fake.count("zelDeviceHardReset"));
    // One zelDeviceInitialize per scripted step: the loop calls again after the sleep and after
    // the hard reset, and stops on DONE.
    EXPECT_EQ(3u, fake.count("zelDeviceInitialize"));
    EXPECT_EQ(ZEL_UTIL_STATE_READY, session->state.load());
}

TEST_F(SessionTest, UnexpectedInitialisationActionGives119) {
    // Each raw action value here is unexpected to the loop. The same session is reused because a
    // failed open leaves no device, so the next open is not refused.
    for (u32 action : {1u, 4u, 9u}) {
        fake.initSteps = {{0, action, 0, 0}};
        EXPECT_EQ(KRO_RESULT_GEN_ERROR, open()) << action;
        EXPECT_EQ(nullptr, device());
        EXPECT_EQ(ZEL_UTIL_STATE_INITIALIZING, session->state.load());
    }
    // Every failed open undid the engine initialisation.
    EXPECT_EQ(3u, fake.count("zelUninitialize"));
}

// 204 (pair again): the session stays open and usable, the open answers 204.
TEST_F(SessionTest, RepairingNeedIsKeptAndReturned) {
    // The first field of a step is the status the initialise call returns.
    fake.initSteps = {{KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, 0, 0, 0}};
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, open());
    EXPECT_EQ(FakeEngine::device(), device());
    EXPECT_EQ(ZEL_UTIL_STATE_INITIALIZING, session->state.load());
    EXPECT_EQ(0u, fake.count("zelDeviceClose"));
    // The device still serves calls although the state stayed INITIALIZING.
    EXPECT_EQ(KRO_RESULT_OK, zelUtilCaptureImage(session, 4, nullptr, nullptr, 0, nullptr, nullptr));
    // The reset entry point answers it again.
    fake.initSteps = {{KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, 0, 0, 0}};
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, zelUtilSessionDeviceReset(session));
}

TEST_F(SessionTest, FailedHardResetLeavesStateResetFailed) {
    ASSERT_EQ(KRO_RESULT_OK, open());
    fake.initSteps = {{0, ACTION_HARD_RESET, 0, 0}};
    // A list of results, one per hard reset the fake performs.
    fake.hardResetStatus = {KRO_RESULT_SYS_CALL_FAILED};
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, zelUtilSessionDeviceReset(session));
    EXPECT_EQ(ZEL_UTIL_STATE_RESET_FAILED, session->state.load());
    // During the open the same failure closes everything again.
    closeSession();
    fake.initSteps = {{0, ACTION_HARD_RESET, 0, 0}};
    fake.hardResetStatus = {KRO_RESULT_SYS_CALL_FAILED};
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, open());
    EXPECT_EQ(nullptr, device());
}

// A firmware update that asks twice for a bigger output buffer: each request gets
// one, nothing leaks (the memory listener checks), and the update completes.
TEST_F(SessionTest, UpdateLoopWithRepeated116) {
    // The update loop runs only when the capability bits include ZEL_CAP_FW_UPDATE and open is
    // called without ZEL_UTIL_OPEN_NO_FW_UPDATE.
    fake.capLow = 0x37 | ZEL_CAP_FW_UPDATE;
    fake.updateSteps = {{KRO_RESULT_GEN_BUFFER_TOO_SMALL, ACTION_CALL_AGAIN_AFTER, 10, 0},
                        {KRO_RESULT_GEN_BUFFER_TOO_SMALL, ACTION_CALL_AGAIN_AFTER, 20, 0},
                        {0, ACTION_CALL_AGAIN_AFTER, 40, 0},
                        {0, ACTION_HARD_RESET, 0, 0},
                        {0, ACTION_DONE, 0, 0}};
    ASSERT_EQ(KRO_RESULT_OK, open(0));
    // Trace: the first call passes no buffer (0). The first 116 asks for 10, so the second call
    // gets 10. The second 116 asks for 20, so the third gets 20, and the last two calls keep 20.
    // Five calls for five steps.
    EXPECT_EQ((std::vector<u32>{0, 10, 20, 20, 20}), fake.updateOutLengths());
    // With a 116 the third field is a buffer size, not a sleep, so only the 40 of the successful
    // CALL_AGAIN_AFTER is slept.
    EXPECT_EQ((std::vector<u32>{40}), fake.sleeps());
    EXPECT_EQ(1u, fake.count("zelDeviceHardReset"));
}

TEST_F(SessionTest, UpdateLoopFailures) {
    fake.capLow = ZEL_CAP_FW_UPDATE;
    // After one buffer request, action 5 is unexpected and fails the open with GEN_ERROR.
    fake.updateSteps = {{KRO_RESULT_GEN_BUFFER_TOO_SMALL, ACTION_CALL_AGAIN_AFTER, 10, 0}, {0, 5, 0, 0}};
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, open(0));
    EXPECT_EQ(nullptr, device());
    fake.updateSteps = {{0, ACTION_HARD_RESET, 0, 0}};
    fake.hardResetStatus = {KRO_RESULT_SYS_CALL_FAILED};
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, open(0));
    // A hard reset failing inside the update loop leaves RESET_FAILED, as in the initialisation
    // loop.
    EXPECT_EQ(ZEL_UTIL_STATE_RESET_FAILED, session->state.load());
    fake.updateSteps = {{KRO_RESULT_SENSOR_MALFUNCTIONED, 0, 0, 0}};
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, open(0));
}

TEST_F(SessionTest, FlagOneSkipsCapabilityAndUpdate) {
    fake.capLow = ZEL_CAP_FW_UPDATE;
    ASSERT_EQ(KRO_RESULT_OK, open(ZEL_UTIL_OPEN_NO_FW_UPDATE));
    EXPECT_EQ(0u, fake.count("zelDeviceCapabilityGet"));
    EXPECT_EQ(0u, fake.count("zelDeviceUpdateProcess"));
}

TEST_F(SessionTest, CapabilityFailureIsPrintedAndCloses) {
    fake.capabilityStatus = KRO_RESULT_SENSOR_MALFUNCTIONED;
    // Stdout is captured because the capability failure is printed, not logged.
    testing::internal::CaptureStdout();
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, open(0));
    EXPECT_EQ("zelDeviceCapabilityGet failed:202 \n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, device());
}

// A later failure wins over a remembered re-pairing need: no device is left open.
TEST_F(SessionTest, LaterFailureWinsOverRepairing) {
    fake.initSteps = {{KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, 0, 0, 0}};
    fake.capabilityStatus = KRO_RESULT_SENSOR_MALFUNCTIONED;
    testing::internal::CaptureStdout();
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, open(0));
    // Only ends the capture; the printed text is not checked here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, device());
}

TEST_F(SessionTest, NoSensorGives118AndUninitialises) {
    fake.enumerateStatus = KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    // Enumeration failure stops before zelDeviceOpen, but the engine is still uninitialised.
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, open());
    EXPECT_EQ(1u, fake.count("zelUninitialize"));
    EXPECT_EQ(0u, fake.count("zelDeviceOpen"));
    EXPECT_EQ(nullptr, device());
    fake.enumerateStatus = 0;
    fake.openStatus = KRO_RESULT_SENSOR_DRV_OPEN_FAILED;
    EXPECT_EQ(KRO_RESULT_SENSOR_DRV_OPEN_FAILED, open());
    // The count is cumulative: one uninitialise from the enumeration failure and one from the open
    // failure.
    EXPECT_EQ(2u, fake.count("zelUninitialize"));
}

// Re-opening an open session answers 104 and leaves it as it was.
TEST_F(SessionTest, ReopenAnswers104AndClosesNothing) {
    ASSERT_EQ(KRO_RESULT_OK, open());
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, open());
    // Three-byte id; the cast only fits the literal into BlobData.
    BlobData id = {3, reinterpret_cast<u8*>(const_cast<char*>("abc"))};
    // The device open entry point is refused on an open session too.
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, zelUtilDeviceOpen(session, &id));
    EXPECT_EQ(0u, fake.count("zelDeviceClose"));
    EXPECT_EQ(0u, fake.count("zelUninitialize"));
    EXPECT_EQ(1u, fake.count("zelInitialize"));
    EXPECT_EQ(FakeEngine::device(), device());
}

TEST_F(SessionTest, PairingAndCalibrationHandedOver) {
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
    Bytes pairing = zeltest::hex("0102"), calibration = zeltest::hex("0304");
    BlobData pairingBlob = blobOf(pairing), calibrationBlob = blobOf(calibration);
    PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
    // The engine refuses the calibration data (113): the open goes on.
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionOpenWithParam(session, 1, nullptr, &pairingBlob, &calibrationBlob, &params));
    // Both blobs are handed to the engine exactly once, under two parameter ids.
    EXPECT_EQ(1u, fake.count("zelSetParamBlob:101"));
    EXPECT_EQ(1u, fake.count("zelSetParamBlob:105"));
    // Missing pairing, calibration and USB parameters are rejected as null pointers.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilSessionOpenWithParam(session, 1, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SessionTest, CloseAndReleaseRules) {
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilSessionInit(nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilSessionUninit(nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilSessionClose(nullptr));
    // Device close and reset answer BAD_PARAM for a null session, not NULL_POINTER.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilDeviceClose(nullptr, 1));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilSessionDeviceReset(nullptr));
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
    // A reset on a session without an open device is refused.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilSessionDeviceReset(session));
    EXPECT_EQ(nullptr, device());
    ASSERT_EQ(KRO_RESULT_OK, open());
    // A session released with its device open closes it first.
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSessionUninit(session));
    // The handle no longer refers to a live session after zelUtilSessionUninit.
    session = nullptr;
    EXPECT_EQ(1u, fake.count("zelDeviceClose"));
    EXPECT_EQ(1u, fake.count("zelUninitialize"));
}

TEST_F(SessionTest, OpenCloseOpenAgain) {
    ASSERT_EQ(KRO_RESULT_OK, open());
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionClose(session));
    EXPECT_EQ(nullptr, device());
    ASSERT_EQ(KRO_RESULT_OK, open());
    EXPECT_EQ(FakeEngine::device(), device());
    // Close uninitialises the engine, so the second open initialises it again.
    EXPECT_EQ(2u, fake.count("zelInitialize"));
}

TEST_F(SessionTest, InitWritesItsEntryAndExitAsStatusLines) {
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
    // Entry and exit are marked by the function name followed by >>>>>>>> and <<<<<<<<.
    EXPECT_TRUE(log.contains("zelUtilSessionInit >>>>>>>>"));
    EXPECT_TRUE(log.contains("zelUtilSessionInit <<<<<<<<"));
    EXPECT_TRUE(log.contains("zelUtil"));
}

}  // namespace
}  // namespace zelutiltest
