// The USB protocol under the module: its io-control codes over the real platform
// driver and the virtual sensor, their argument checks, and the protocol context.
// The session state word of vendor request 0x14 comes from the scripted firmware (the
// virtual sensor has no secure session yet).
#include <cstring>

#include "orbinSensorHarness.h"

namespace orbintest {
namespace {

// Fixture for the io-control tests: every test starts with a device built and the sensor opened,
// so hSensor->pProtoCtx is in place before any call through ioctl.
class OrbinProtoTest : public OrbinSensorTest {
protected:
    // The base set-up runs first, then the device is built, then the sensor is opened on it; the
    // protocol context comes from that open.
    void SetUp() override {
        OrbinSensorTest::SetUp();
        makeDevice();
        openSensor();
    }
    // Every call goes through the opened sensor's protocol context; returned stays null for tests
    // that do not check the byte count.
    u32 ioctl(u32 code, const u8* in, u32 inLength, void* out, u32 outLength, u32* returned = nullptr) {
        return orbinUsbProtoIoControl(hSensor->pProtoCtx, code, in, inLength, out, outLength, returned);
    }
};

TEST_F(OrbinProtoTest, CodesOutsideTheTableAreRefused) {
    // Each code here must give NOT_IMPLEMENTED and log itself as eight hex digits, e.g. 100 is
    // logged as 0x00000064.
    for (u32 code : {0u, 2u, 3u, 7u, 8u, 17u, 19u, 100u, 106u, 0xFFFFFFFFu}) {
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, ioctl(code, nullptr, 0, nullptr, 0));
        char line[64];
        snprintf(line, sizeof(line), "WARNING: Unknown Request=0x%08X", code);
        EXPECT_TRUE(log.contains(line)) << line;
    }
    // None of the refused codes may put a frame on the wire.
    EXPECT_TRUE(wire.frames().empty());
}

TEST_F(OrbinProtoTest, DeviceInfoGivesIdsSubclassAndTransport) {
    u8 out[6];
    // The 0xEE fill shows any byte the call leaves unwritten.
    memset(out, 0xEE, sizeof(out));
    u32 returned = 0;
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, ioctl(KRODRV_IOCTL_DEVICE_INFO, nullptr, 0, out, 6, &returned));
    EXPECT_EQ(hex("455E57F00001"), Bytes(out, out + 6));  // pid, vid, subclass 0, USB
    EXPECT_EQ(6u, returned);
    EXPECT_TRUE(log.contains("STATUS: KRODRV_IOCTL_DEVICE_INFO ioctl"));
    // One byte short of the six the reply needs is refused with BAD_PARAM, and the length is
    // logged.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_DEVICE_INFO, nullptr, 0, out, 5));
    EXPECT_TRUE(log.contains("KRODRV_IOCTL_DEVICE_INFO dstLength=5 dst=("));
}

TEST_F(OrbinProtoTest, DeviceStateCopiesThreeBytesOfTheLastInterruptRecord) {
    ActionInfo action;
    // Tap events are configured before the gesture and touch, so the two interrupts that follow
    // are delivered to the module.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_TAP));
    scenario().gesture(vsensor::Gesture::Tap);
    scenario().touch();
    ASSERT_TRUE(waitInterrupt());
    ASSERT_TRUE(waitInterrupt());
    // A distinct fill in each byte shows which bytes the call overwrites: bytes 3 to 6 keep
    // E3..E6, so only the first three change.
    u8 out[7] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(KRODRV_IOCTL_GET_DEVICE_STATE, nullptr, 0, out, 7));
    // Record {2, 0, 0, 0, 0, frame counter 0, event counter 1}.
    EXPECT_EQ(hex("020001E3E4E5E6"), Bytes(out, out + 7));
    zeltest::LogCapture log;
    // Six bytes are refused even though only three are written: the buffer must hold seven.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_GET_DEVICE_STATE, nullptr, 0, out, 6));
    EXPECT_TRUE(log.contains("KRODRV_IOCTL_GET_DEVICE_STATE dstLength=6 dst=("));
}

TEST_F(OrbinProtoTest, TlsStateAndDftWrite) {
    u8 state = 0xEE;
    zeltest::LogCapture log;
    // The virtual sensor reports session state 0.
    ASSERT_EQ(KRO_RESULT_OK, ioctl(KRODRV_IOCTL_GET_TLS_STATE, nullptr, 0, &state, 1));
    EXPECT_EQ(0, state);
    EXPECT_TRUE(log.contains("KRODRV_IOCTL_GET_TLS_STATE TLS session status: 0"));
    // A zero-length destination is refused, with its arguments logged.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_GET_TLS_STATE, nullptr, 0, &state, 0));
    EXPECT_TRUE(log.contains("KRODRV_IOCTL_GET_TLS_STATE Src:("));

    // The DFT bytes that keep the sensor in its boot loader from the next start on.
    u8 dft[8] = {0, 0, 0, 0, 0, 0, 1, 0};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(KRODRV_IOCTL_WRITE_DFT, dft, 8, nullptr, 0));
    // Mode word 1 equals bytes 4 to 7 of the DFT block read little-endian: 00 00 01 00 gives
    // 0x10000.
    EXPECT_EQ(0x10000u, snapshot().modeWords[1]);
    // Both a zero source length and a null source are refused before anything is sent.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_WRITE_DFT, dft, 0, nullptr, 0));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_WRITE_DFT, nullptr, 8, nullptr, 0));
    EXPECT_TRUE(log.contains("KRODRV_IOCTL_WRITE_DFT src="));
    // Bytes the sensor refuses: the request stalls.
    dft[0] = 9;
    // A refused value is turned into SENSOR_MALFUNCTIONED, not BAD_PARAM.
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, ioctl(KRODRV_IOCTL_WRITE_DFT, dft, 8, nullptr, 0));
}

// Only the low byte of the sensor's 2-byte session state is handed on.
using OrbinScriptedProtoTest = OrbinTest;

TEST_F(OrbinScriptedProtoTest, TheTlsStateIsTheLowByteOfTheSensorsWord) {
    makeDevice();
    openSensor();
    // Word 0x0203 is logged in full as 515, but only its low byte 3 reaches the one-byte output.
    fw->tlsStateWord = 0x0203;
    u8 state = 0;
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK,
              orbinUsbProtoIoControl(hSensor->pProtoCtx, KRODRV_IOCTL_GET_TLS_STATE, nullptr, 0, &state, 1, nullptr));
    EXPECT_EQ(3, state);
    EXPECT_TRUE(log.contains("KRODRV_IOCTL_GET_TLS_STATE TLS session status: 515"));
    // The output starts at 7, so the expected 0 proves the call writes it.
    u32 inSession = 7;
    // A high byte of 1 with a low byte of 0 still reads as not in session.
    fw->tlsStateWord = 0x0100;
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsSensorSessionStatusGet(hSensor, &inSession));
    EXPECT_EQ(0u, inSession);
}

TEST_F(OrbinProtoTest, SendCmdDataNeedsAReplyBlob) {
    u8 frame = KROFW_CMD_GET_VERSION;
    u8 buffer[64];
    // The output must be a whole BlobData that names the reply buffer, not the raw reply bytes.
    BlobData reply = {sizeof(buffer), buffer};
    u32 returned = 0;
    zeltest::LogCapture log;
    // An output length one byte short of a BlobData, a null input and a null output are each
    // refused, and none of them reaches the wire.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_SEND_CMD_DATA, &frame, 1, &reply, sizeof(reply) - 1));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_SEND_CMD_DATA, nullptr, 1, &reply, sizeof(reply)));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(KRODRV_IOCTL_SEND_CMD_DATA, &frame, 1, nullptr, sizeof(reply)));
    EXPECT_TRUE(log.contains("KRODRV_IOCTL_SEND_CMD_DATA src="));
    EXPECT_TRUE(wire.frames().empty());
    ASSERT_EQ(KRO_RESULT_OK, ioctl(KRODRV_IOCTL_SEND_CMD_DATA, &frame, 1, &reply, sizeof(reply), &returned));
    // The count returned is the length of the version reply written into the blob's buffer.
    EXPECT_EQ(38u, returned);
}

TEST_F(OrbinProtoTest, ResetAndReopenReachTheDriver) {
    ASSERT_EQ(KRO_RESULT_OK, ioctl(ORBIN_PROTO_DEVICE_RESET, nullptr, 0, nullptr, 0));
    // Two boots: one from opening the sensor, one from this reset.
    EXPECT_EQ(2u, snapshot().boots);
    ASSERT_EQ(KRO_RESULT_OK, ioctl(ORBIN_PROTO_DEVICE_REOPEN, nullptr, 0, nullptr, 0));
    // After the reopen, commands go through again on the new handle.
    ASSERT_EQ(KRO_RESULT_OK, sendAny({KROFW_CMD_GET_VERSION}, nullptr));

    u8 pipe[4] = {1, 0, 0, 0}, timeout[4] = {};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(ORBIN_PROTO_GET_PIPE_TIMEOUT, pipe, 4, timeout, 4));
    // The timeout for pipe 1 is a little-endian u32: D0070000 is 0x7D0, which is 2000 ms.
    EXPECT_EQ(hex("D0070000"), Bytes(timeout, timeout + 4));  // 2000 ms

    zeltest::LogCapture log;
    // The first call to this platform function is made to fail, so the reset fails with
    // SYS_CALL_FAILED and the failure is logged.
    winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, 0x13);
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, ioctl(ORBIN_PROTO_DEVICE_RESET, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(log.contains("palDriverIoControl DEVICE_RESET failed (601)"));
}

TEST_F(OrbinProtoTest, TheProtocolContextChecksItself) {
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, orbinUsbProtoClose(nullptr));
    EXPECT_TRUE(log.contains("WARNING: NULL device context."));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER,
              orbinUsbProtoIoControl(nullptr, KRODRV_IOCTL_DEVICE_INFO, nullptr, 0, nullptr, 0, nullptr));
    // A context with a null driver handle is refused as a null pointer, just like a null context.
    OrbinUsbProtoContext noDriver = {nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER,
              orbinUsbProtoIoControl(&noDriver, KRODRV_IOCTL_DEVICE_INFO, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(log.contains("WARNING: NULL driver handle."));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, _orbinProtoOpsSelect(nullptr));

    OrbinUsbProtoContext* context = nullptr;
    // A new context opened on the fixture's driver takes that handle, and closing it logs the
    // close.
    ASSERT_EQ(KRO_RESULT_OK, orbinUsbProtoOpen(driver, &context));
    EXPECT_EQ(driver, context->hDriver);
    EXPECT_EQ(KRO_RESULT_OK, orbinUsbProtoClose(context));
    EXPECT_TRUE(log.contains("STATUS: Close driver"));
}

}  // namespace
}  // namespace orbintest
