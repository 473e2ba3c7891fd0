// The command send: the status map, the reply buffer rules (the caller's buffer or
// one allocated for the caller, 116 for a reply that does not fit), broken replies,
// the command names of the log, the frame sender of io-control 3 and the interim TLS
// glue that lets frames travel in clear.
#include <cstring>
#include <functional>

#include "orbinHarness.h"

namespace orbintest {
namespace {

class OrbinSendTest : public OrbinTest {
protected:
    void SetUp() override {
        OrbinTest::SetUp();
        makeDevice();
        openSensor();
        fw->clearFrames();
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
        {0xFFFF, KRO_RESULT_SENSOR_MALFUNCTIONED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << row.status);
        zeltest::LogCapture log;
        Bytes reply = ScriptedFirmware::statusOnly(row.status);
        reply.push_back(0x99);
        fw->queueReply(KROFW_CMD_GET_VERSION, reply);
        Bytes got;
        EXPECT_EQ(row.result, sendAny({KROFW_CMD_GET_VERSION}, &got));
        EXPECT_EQ(reply, got);  // the whole reply, status word included, whatever the status
        const std::string line = "FW command reply failed with status= " + std::to_string(row.status) + ":";
        EXPECT_EQ(row.result == KRO_RESULT_SENSOR_MALFUNCTIONED, log.contains(line));
    }
}

TEST_F(OrbinSendTest, AReplyShorterThanItsStatusWordIsAFailure) {
    for (const char* reply : {"", "00"}) {
        SCOPED_TRACE(reply);
        zeltest::LogCapture log;
        fw->queueReply(KROFW_CMD_GET_VERSION, hex(reply));
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, sendAny({KROFW_CMD_GET_VERSION}, nullptr));
        EXPECT_TRUE(log.contains("FW command reply is too short"));
        EXPECT_FALSE(log.contains("CMD REPLY:"));
    }
}

TEST_F(OrbinSendTest, CommandsWithoutANameAreLoggedAsUnknownAndSentNormally) {
    for (u8 id : {147, 150, 153, 166, 170}) {
        SCOPED_TRACE(int(id));
        zeltest::LogCapture log;
        fw->clearFrames();
        Bytes reply;
        EXPECT_EQ(KRO_RESULT_OK, sendAny({id, 1, 2}, &reply));
        EXPECT_EQ(hex("0000"), reply);
        EXPECT_EQ(Bytes({id, 1, 2}), fw->lastFrame());
        EXPECT_TRUE(log.contains("WARNING: Unknown cmd ID: " + std::to_string(id)));
    }
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, sendAny({KROFW_CMD_TIDLE_SET, 0xC4, 0x09}, nullptr));
    EXPECT_TRUE(log.contains("STATUS: CMD SEND: KROFW_CMD_TIDLE_SET"));
    EXPECT_TRUE(log.contains("STATUS: CMD REPLY: KROFW_CMD_TIDLE_SET"));
    EXPECT_TRUE(log.contains("WARNING: TLS context is not initialized."));
}

TEST_F(OrbinSendTest, TheReplyLandsInTheCallersBufferOrOneAllocatedForIt) {
    // Caller's buffer: the reply is copied, the length becomes the reply's.
    u8 buffer[40];
    memset(buffer, 0xEE, sizeof(buffer));
    Bytes frame = {KROFW_CMD_PEEK, 0, 0, 0, 0, 0};
    BlobData command = {static_cast<u32>(frame.size()), frame.data()};
    BlobData reply = {sizeof(buffer), buffer};
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdSend(hSensor, KROFW_CMD_PEEK, &command, &reply));
    EXPECT_EQ(6u, reply.length);
    EXPECT_EQ(hex("00000DF0FECA"), Bytes(buffer, buffer + 6));
    EXPECT_EQ(0xEE, buffer[6]);
    EXPECT_EQ(hex("070000000000"), frame);  // the caller's frame is untouched

    // No buffer: one is allocated and is the caller's even when the status fails.
    fw->queueReply(KROFW_CMD_PEEK, hex("0104AABB"));
    reply = {16, nullptr};
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, orbinCmdSend(hSensor, KROFW_CMD_PEEK, &command, &reply));
    EXPECT_EQ(hex("0104AABB"), blobBytes(reply));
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
    EXPECT_TRUE(fw->frames().empty());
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

    u32 inSession = 7;
    fw->tlsStateWord = 0x0101;
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsSensorSessionStatusGet(hSensor, &inSession));
    EXPECT_EQ(1u, inSession);
    fw->tlsStateWord = 0x0100;  // only the low byte counts
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsSensorSessionStatusGet(hSensor, &inSession));
    EXPECT_EQ(0u, inSession);
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, orbinTlsSensorSessionStatusGet(hSensor, nullptr));
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsHostSessionStatusGet(hSensor, &inSession));
    EXPECT_EQ(0u, inSession);
}

}  // namespace
}  // namespace orbintest
