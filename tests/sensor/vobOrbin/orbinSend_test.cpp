// The command send against the virtual sensor: the status map, the retry rules of
// the builders and the capture start against forced statuses, the reply buffer rules
// (the caller's buffer or one allocated for the caller, 116 for a reply that does not
// fit), broken replies, the command names of the log, the frame sender of io-control
// 3 and the interim TLS glue that lets frames travel in clear.
#include <cstring>
#include <functional>

#include "orbinSensorHarness.h"
#include "palRuntime.h"

namespace orbintest {
namespace {

class OrbinSendTest : public OrbinSensorTest {
protected:
    void SetUp() override {
        OrbinSensorTest::SetUp();
        makeDevice();
        openSensor();
    }
};

TEST_F(OrbinSendTest, FirmwareStatusesMapToResults) {
    struct Row {
        uint16_t status;
        u32 result;
    };
    const Row rows[] = {
        {0x0000, KRO_RESULT_OK},
        {0x0412, KRO_RESULT_OK},
        {0x05CC, KRO_RESULT_OK},
        {0x0401, KRO_RESULT_SENSOR_BAD_CMD},
        {0x0404, KRO_RESULT_GEN_OPERATION_DENIED},
        {0x0405, KRO_RESULT_GEN_BAD_PARAM},
        {0x0406, KRO_RESULT_GEN_BAD_PARAM},
        {0x0509, KRO_RESULT_MATCHER_MATCH_FAILED},
        {0x05B6, KRO_RESULT_SENSOR_FRAME_NOT_READY},
        {0x05CB, KRO_RESULT_SENSOR_FRAME_PENDING},
        {0x0680, KRO_RESULT_DB_FULL},
        {0x06E0, KRO_RESULT_SENSOR_STATUS_220},
        {0x06EA, KRO_RESULT_SENSOR_ACQ_RETRY},
        // Not in the map.
        {0x0001, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {0x0400, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {0x0413, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {0x0603, KRO_RESULT_SENSOR_MALFUNCTIONED},  // the sensor's flash could not be written
        {0xFFFF, KRO_RESULT_SENSOR_MALFUNCTIONED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << row.status);
        zeltest::LogCapture log;
        scenario().forceStatus(KROFW_CMD_GET_VERSION, row.status);
        Bytes got;
        EXPECT_EQ(row.result, sendAny({KROFW_CMD_GET_VERSION}, &got));
        // The whole reply, status word included, whatever the status.
        EXPECT_EQ(Bytes({static_cast<uint8_t>(row.status), static_cast<uint8_t>(row.status >> 8)}), got);
        const std::string line = "FW command reply failed with status= " + std::to_string(row.status) + ":";
        EXPECT_EQ(row.result == KRO_RESULT_SENSOR_MALFUNCTIONED, log.contains(line));
    }
    // The real reply once nothing is forced.
    Bytes got;
    EXPECT_EQ(KRO_RESULT_OK, sendAny({KROFW_CMD_GET_VERSION}, &got));
    EXPECT_EQ(38u, got.size());
}

// Each retry rule against statuses the sensor is made to answer: how often the
// command goes out, what follows, the result, and the waits (the tick count runs on
// the time scale, so a lower bound costs no real time).
TEST_F(OrbinSendTest, RetryRulesAgainstForcedStatuses) {
    ASSERT_EQ(KRO_RESULT_OK, initialise());
    u8 led[ORBIN_LED_CONFIG_SIZE] = {};
    led[0] = 0x64;
    OrbinSensorContext* h = hSensor;
    auto frameAcquire = [h] { return orbinCmdFrameAcquire(h, 0x11, 1, 1, 0); };
    auto eventRead = [h] {
        OrbinFwEvent events[32];
        u32 count = 32, pending = 0;
        return orbinCmdEventRead(h, events, &count, &pending);
    };
    struct Row {
        const char* name;
        u8 command;
        uint16_t status;
        unsigned count;
        std::function<u32()> call;
        u32 result;
        std::vector<u8> commands;
        u32 waitedMs;  // at least
    };
    const Row rows[] = {
        {"FRAME_ACQ: 223 three times", KROFW_CMD_FRAME_ACQ, 0x06EA, 3, frameAcquire, KRO_RESULT_SENSOR_ACQ_RETRY,
         {128, 128, 128}, 300},
        {"FRAME_ACQ: 223 twice", KROFW_CMD_FRAME_ACQ, 0x06EA, 2, frameAcquire, KRO_RESULT_OK, {128, 128, 128}, 200},
        {"FRAME_ACQ: 209 is not retried", KROFW_CMD_FRAME_ACQ, 0x0401, 1, frameAcquire, KRO_RESULT_SENSOR_BAD_CMD,
         {128}, 0},
        {"LED_EX2: 209 once", KROFW_CMD_LED_EX2, 0x0401, 1, [h, &led] { return orbinCmdLedConfig(h, led); },
         KRO_RESULT_OK, {57, 57}, 0},
        {"LED_EX2: 209 twice", KROFW_CMD_LED_EX2, 0x0401, 2, [h, &led] { return orbinCmdLedConfig(h, led); },
         KRO_RESULT_SENSOR_BAD_CMD, {57, 57}, 0},
        {"LED_EX2: 111 is not retried", KROFW_CMD_LED_EX2, 0x0406, 1, [h, &led] { return orbinCmdLedConfig(h, led); },
         KRO_RESULT_GEN_BAD_PARAM, {57}, 0},
        {"capture start: 221 finishes the frame and acquires once more", KROFW_CMD_FRAME_ACQ, 0x05CB, 1,
         [h] {
             ActionInfo action;
             return orbinCaptureStart(h, &action, 0, 0, 0);
         },
         KRO_RESULT_OK, {134, 128, 129, 128}, 0},
        {"EVENT_READ: 111 switches to the legacy form", KROFW_CMD_EVENT_READ, 0x0405, 1, eventRead, KRO_RESULT_OK,
         {135, 135}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wire.clear();
        scenario().forceStatus(row.command, row.status, row.count);
        const u32 start = palGetTickCount();
        EXPECT_EQ(row.result, row.call());
        EXPECT_GE(palGetTickCount() - start, row.waitedMs);
        EXPECT_EQ(row.commands, wire.commands());
        if (row.command != KROFW_CMD_EVENT_READ) {
            std::vector<Bytes> frames = wire.framesOf(row.command);
            for (const Bytes& frame : frames) EXPECT_EQ(frames[0], frame);  // resent as it was
        }
        ActionInfo action;
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureFinish(hSensor, &action));
        orbinCmdFrameFinish(hSensor);
    }
    // The legacy form stays: 9 bytes once, then 5.
    EXPECT_EQ((std::vector<Bytes>{hex("870000200001000000"), hex("8700002000")}), wire.framesOf(KROFW_CMD_EVENT_READ));
    wire.clear();
    EXPECT_EQ(KRO_RESULT_OK, eventRead());
    EXPECT_EQ((std::vector<Bytes>{hex("8700002000")}), wire.frames());
    EXPECT_EQ(1u, hSensor->legacyEventRead);
}

TEST_F(OrbinSendTest, AReplyShorterThanItsStatusWordIsAFailure) {
    for (size_t cut : {0u, 1u}) {
        SCOPED_TRACE(cut);
        zeltest::LogCapture log;
        scenario().truncateReply(KROFW_CMD_GET_VERSION, cut);
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, sendAny({KROFW_CMD_GET_VERSION}, nullptr));
        EXPECT_TRUE(log.contains("FW command reply is too short"));
        EXPECT_FALSE(log.contains("CMD REPLY:"));
    }
}

TEST_F(OrbinSendTest, CommandsWithoutANameAreLoggedAsUnknownAndSentNormally) {
    struct Row {
        Bytes frame;
        Bytes reply;
        u32 result;
    };
    const Row rows[] = {
        // Known to the sensor: these frames are too short for them.
        {{150, 1, 2}, hex("0504"), KRO_RESULT_GEN_BAD_PARAM},
        {{153, 1, 2}, hex("0504"), KRO_RESULT_GEN_BAD_PARAM},
        {{166, 1, 2}, hex("0504"), KRO_RESULT_GEN_BAD_PARAM},  // the secure-bio connect takes 176 bytes
        {hex("AA" "FFFFFFFF" "FFFFFFFF" "00000000" "00000000" "00000000"), hex("0000"), KRO_RESULT_OK},
        {{170, 1, 2}, hex("0504"), KRO_RESULT_GEN_BAD_PARAM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.frame[0]));
        zeltest::LogCapture log;
        Bytes reply;
        EXPECT_EQ(row.result, sendAny(row.frame, &reply));
        EXPECT_EQ(row.reply, reply);
        EXPECT_EQ(row.frame, wire.lastFrame());
        EXPECT_TRUE(log.contains("WARNING: Unknown cmd ID: " + std::to_string(row.frame[0])));
    }
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, sendAny({KROFW_CMD_TIDLE_SET, 0xC4, 0x09}, nullptr));
    EXPECT_EQ(2500u, snapshot().tidle);
    EXPECT_TRUE(log.contains("STATUS: CMD SEND: KROFW_CMD_TIDLE_SET"));
    EXPECT_TRUE(log.contains("STATUS: CMD REPLY: KROFW_CMD_TIDLE_SET"));
    EXPECT_TRUE(log.contains("WARNING: TLS context is not initialized."));
}

TEST_F(OrbinSendTest, TheReplyLandsInTheCallersBufferOrOneAllocatedForIt) {
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdPoke(hSensor, 0x10, 0xCAFEF00D, 0));
    // Caller's buffer: the reply is copied, the length becomes the reply's.
    u8 buffer[40];
    memset(buffer, 0xEE, sizeof(buffer));
    Bytes frame = hex("071000000000");  // PEEK 0x10
    BlobData command = {static_cast<u32>(frame.size()), frame.data()};
    BlobData reply = {sizeof(buffer), buffer};
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdSend(hSensor, KROFW_CMD_PEEK, &command, &reply));
    EXPECT_EQ(6u, reply.length);
    EXPECT_EQ(hex("00000DF0FECA"), Bytes(buffer, buffer + 6));
    EXPECT_EQ(0xEE, buffer[6]);
    EXPECT_EQ(hex("071000000000"), frame);  // the caller's frame is untouched

    // No buffer: one is allocated and is the caller's even when the status fails.
    scenario().forceStatus(KROFW_CMD_PEEK, 0x0401);
    reply = {16, nullptr};
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, orbinCmdSend(hSensor, KROFW_CMD_PEEK, &command, &reply));
    EXPECT_EQ(hex("0104"), blobBytes(reply));
    orbinBlobFree(&reply);
}

// A protocol whose reply is longer than the buffer it was given, as a protected
// record may be: the send must not copy it into the caller's buffer.
u32 g_fakeReplyExtra = 0;
u32 fakeOversizedReply(OrbinUsbProtoContext*, u32 code, const u8*, u32, void* pOut, u32 outLength, u32* pReturned) {
    if (code != KRODRV_IOCTL_SEND_CMD_DATA || outLength != sizeof(BlobData)) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    BlobData* reply = static_cast<BlobData*>(pOut);
    memset(reply->pData, 0, reply->length);
    *pReturned = reply->length + g_fakeReplyExtra;
    return KRO_RESULT_OK;
}

TEST_F(OrbinSendTest, AReplyThatDoesNotFitTheCallersBufferAnswers116AndLeavesItUntouched) {
    OrbinProtoIoControlFn real = hSensor->pfnProtoIoControl;
    hSensor->pfnProtoIoControl = fakeOversizedReply;
    g_fakeReplyExtra = 3;
    u8 buffer[8];
    memset(buffer, 0xEE, sizeof(buffer));
    Bytes frame = {KROFW_CMD_GET_VERSION};
    BlobData command = {1, frame.data()};
    BlobData reply = {sizeof(buffer), buffer};
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, orbinCmdSend(hSensor, KROFW_CMD_GET_VERSION, &command, &reply));
    EXPECT_EQ(sizeof(buffer), reply.length);
    EXPECT_EQ(buffer, reply.pData);
    EXPECT_EQ(Bytes(8, 0xEE), Bytes(buffer, buffer + 8));
    g_fakeReplyExtra = 0;
    EXPECT_EQ(KRO_RESULT_OK, orbinCmdSend(hSensor, KROFW_CMD_GET_VERSION, &command, &reply));
    EXPECT_EQ(Bytes(8, 0), Bytes(buffer, buffer + 8));
    hSensor->pfnProtoIoControl = real;
}

TEST_F(OrbinSendTest, AFailedWriteIsReturnedWithoutARead) {
    zeltest::LogCapture log;
    device->failNext(vsensor::Endpoint::Request);
    device->clearCounters();
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, sendAny({KROFW_CMD_GET_VERSION}, nullptr));
    EXPECT_TRUE(log.contains("Failed to send command. Result= 202"));
    EXPECT_EQ(0u, device->counters().framesReceived);
    EXPECT_EQ(0u, device->counters().repliesRead);
    // The next command goes through.
    EXPECT_EQ(KRO_RESULT_OK, sendAny({KROFW_CMD_GET_VERSION}, nullptr));
}

TEST_F(OrbinSendTest, SendAnyChecksItsArguments) {
    u8 byte = KROFW_CMD_GET_VERSION;
    BlobData frame = {1, &byte}, noData = {1, nullptr}, empty = {0, &byte}, reply = {8, nullptr};
    struct Row {
        const char* message;
        std::function<u32()> call;
    };
    const Row rows[] = {
        {"Invalid sensor handle", [&] { return orbinSendAnyCommand(nullptr, &frame, &reply); }},
        {"Invalid command blob param.", [&] { return orbinSendAnyCommand(hSensor, nullptr, &reply); }},
        {"Invalid command data.", [&] { return orbinSendAnyCommand(hSensor, &noData, &reply); }},
        {"Invalid command length.", [&] { return orbinSendAnyCommand(hSensor, &empty, &reply); }},
        {"Invalid reply blob.", [&] { return orbinSendAnyCommand(hSensor, &frame, nullptr); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, row.call());
        EXPECT_TRUE(log.contains(std::string("ERROR: ") + row.message));
    }
    EXPECT_TRUE(wire.frames().empty());
    EXPECT_EQ(nullptr, reply.pData);
}

TEST_F(OrbinSendTest, WithoutATlsContextFramesTravelInClear) {
    EXPECT_EQ(nullptr, hSensor->hTls);
    u8 frame = KROFW_CMD_GET_VERSION;
    BlobData record = {1, &frame};
    BlobData reply = {38, nullptr};
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsWrap(hSensor, &record, &reply));
    EXPECT_EQ(38u, reply.length);  // no record overhead added
    EXPECT_EQ(&frame, record.pData);
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsUnwrap(hSensor, &reply));
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsSessionClose(hSensor, 1));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsWrap(nullptr, &record, &reply));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsUnwrap(nullptr, &reply));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsSessionClose(nullptr, 0));

    // The sensor is in no session (vendor request 0x14 answers 0).
    u32 inSession = 7;
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsSensorSessionStatusGet(hSensor, &inSession));
    EXPECT_EQ(0u, inSession);
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, orbinTlsSensorSessionStatusGet(hSensor, nullptr));
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsHostSessionStatusGet(hSensor, &inSession));
    EXPECT_EQ(0u, inSession);
}

}  // namespace
}  // namespace orbintest
