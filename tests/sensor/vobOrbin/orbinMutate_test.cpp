// Every reply the module reads, cut short at every length and with every byte
// changed: each operation must end with a defined status, read nothing outside the
// reply (AddressSanitizer build) and leave no tracked block behind (memory check after
// the test).
#include <functional>
#include <set>

#include "orbinHarness.h"

namespace orbintest {
namespace {

// Results an operation may answer when the sensor's reply is broken.
const std::set<u32> kDefinedResults = {
    KRO_RESULT_OK,
    KRO_RESULT_GEN_OPERATION_DENIED,
    KRO_RESULT_GEN_BAD_PARAM,
    KRO_RESULT_GEN_BUFFER_TOO_SMALL,
    KRO_RESULT_GEN_ERROR,
    KRO_RESULT_SENSOR_MALFUNCTIONED,
    KRO_RESULT_SENSOR_BAD_CMD,
    KRO_RESULT_SENSOR_FRAME_NOT_READY,
    KRO_RESULT_SENSOR_STATUS_220,
    KRO_RESULT_SENSOR_FRAME_PENDING,
    KRO_RESULT_SENSOR_ACQ_RETRY,
    KRO_RESULT_MATCHER_MATCH_FAILED,
    KRO_RESULT_DB_FULL,
};

class OrbinMutateTest : public OrbinTest {
protected:
    void SetUp() override {
        OrbinTest::SetUp();
        openInitialised();
    }

    // Runs `operation` once as it is, then once per cut length and once per changed
    // byte of every reply to `command`.
    void mutateEveryReplyByte(const char* name, uint8_t command, const std::function<u32()>& operation) {
        SCOPED_TRACE(name);
        size_t length = 0;
        fw->setReplyFilter([&](uint8_t cmd, Bytes& reply) {
            if (cmd == command) length = std::max(length, reply.size());
        });
        ASSERT_EQ(KRO_RESULT_OK, operation());
        ASSERT_GT(length, 0u);

        auto check = [&](const std::string& what) {
            u32 result = operation();
            EXPECT_TRUE(kDefinedResults.count(result)) << what << ": result " << result;
        };
        for (size_t cut = 0; cut < length; ++cut) {
            fw->setReplyFilter([&](uint8_t cmd, Bytes& reply) {
                if (cmd == command && reply.size() > cut) reply.resize(cut);
            });
            check("cut to " + std::to_string(cut));
        }
        for (size_t at = 0; at < length; ++at) {
            for (uint8_t flip : {0xFF, 0x80, 0x01}) {
                fw->setReplyFilter([&](uint8_t cmd, Bytes& reply) {
                    if (cmd == command && at < reply.size()) reply[at] ^= flip;
                });
                check("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
            }
        }
        fw->setReplyFilter(nullptr);
    }
};

TEST_F(OrbinMutateTest, EveryReplyOfEveryCommand) {
    OrbinSensorContext* h = hSensor;
    u8 buffer[64];
    u8 led[ORBIN_LED_CONFIG_SIZE] = {};
    struct Op {
        const char* name;
        uint8_t command;
        std::function<u32()> run;
    };
    const Op ops[] = {
        {"GET_VERSION", KROFW_CMD_GET_VERSION, [&] { return _orbinDeviceInfoRefresh(h); }},
        {"IOTA_FIND config version", KROFW_CMD_IOTA_FIND, [&] { return _orbinDeviceInfoRefresh(h); }},
        {"IOTA_FIND any type",
         KROFW_CMD_IOTA_FIND,
         [&] {
             BlobData out = {0, nullptr};
             u32 r = _orbinIotaGet(h, 26, &out);
             orbinBlobFree(&out);
             return r;
         }},
        {"GET_STARTINFO", KROFW_CMD_GET_STARTINFO, [&] { OrbinStartInfo s; return orbinCmdGetStartInfo(h, &s); }},
        {"FRAME_STATE_GET selector 7", KROFW_CMD_FRAME_STATE_GET,
         [&] { OrbinFrameDimension d; return orbinCmdFrameDimensionGet(h, &d); }},
        {"FRAME_STATE_GET selector 2",
         KROFW_CMD_FRAME_STATE_GET,
         [&] {
             BlobData out = {0, nullptr};
             u32 r = orbinCmdLnaBaselineGet(h, &out);
             orbinBlobFree(&out);
             return r;
         }},
        {"EVENT_CONFIG", KROFW_CMD_EVENT_CONFIG,
         [&] {
             ActionInfo a;
             return orbinEventConfig(h, &a, EVENT_FINGER_DOWN);
         }},
        {"EVENT_READ",
         KROFW_CMD_EVENT_READ,
         [&] {
             // Two finger events waiting: a reply with records to break.
             ActionInfo a;
             orbinEventConfig(h, &a, EVENT_FINGER_DOWN | EVENT_FINGER_UP);
             fw->touch();
             fw->lift();
             BlobData events = {0, nullptr};
             u32 more = 0, pending = 0;
             u32 r = orbinEventDataGet(h, &events, &more, &pending);
             orbinBlobFree(&events);
             return r;
         }},
        {"FRAME_ACQ", KROFW_CMD_FRAME_ACQ,
         [&] {
             u32 r = orbinCmdFrameAcquire(h, 0x14, 1, 1, 0);
             orbinCmdFrameFinish(h);
             return r;
         }},
        {"FRAME_FINISH", KROFW_CMD_FRAME_FINISH, [&] { return orbinCmdFrameFinish(h); }},
        {"capture start", KROFW_CMD_EVENT_CONFIG,
         [&] {
             ActionInfo a;
             u32 r = orbinCaptureStart(h, &a, 0, 0, 0);
             orbinCaptureFinish(h, &a);
             return r;
         }},
        {"STORAGE_INFO_GET", KROFW_CMD_STORAGE_INFO_GET,
         [&] { OrbinStorageInfo s; return orbinCmdGetStorageInfo(h, &s); }},
        {"STORAGE_PART_READ", KROFW_CMD_STORAGE_PART_READ,
         [&] {
             BlobData b = {16, buffer};
             return orbinCmdPartitionRead(h, 2, 0, 0, &b);
         }},
        {"STORAGE_PART_WRITE", KROFW_CMD_STORAGE_PART_WRITE,
         [&] {
             BlobData b = {16, buffer};
             return orbinCmdPartitionWrite(h, 2, 0, 0, &b);
         }},
        {"PEEK", KROFW_CMD_PEEK, [&] { u32 v; return orbinCmdPeek(h, 0, 0, &v); }},
        {"FRAME_READ", KROFW_CMD_FRAME_READ,
         [&] {
             BlobData b = {sizeof(buffer), buffer};
             u16 f, i;
             return orbinCmdFrameRead(h, &b, &f, &i);
         }},
        {"FRAME_STREAM", KROFW_CMD_FRAME_STREAM,
         [&] {
             BlobData b = {sizeof(buffer), buffer};
             u32 eof, eos, lost;
             u16 n;
             return orbinCmdFrameStream(h, &b, &eof, &eos, &n, &lost);
         }},
        {"OPINFO_GET", KROFW_CMD_OPINFO_GET,
         [&] {
             u8 param = 0;
             BlobData p = {1, &param}, o = {sizeof(buffer), buffer};
             return orbinCmdOpInfoGet(h, &p, &o);
         }},
        {"LED_EX2", KROFW_CMD_LED_EX2, [&] { return orbinCmdLedConfig(h, led); }},
        {"RESET", KROFW_CMD_RESET, [&] { return orbinCmdReset(h, 2); }},
        {"TIDLE_SET", KROFW_CMD_TIDLE_SET, [&] { return orbinCmdTidleSet(h, 200); }},
        {"send any", KROFW_CMD_DB2_GET_DB_INFO, [&] { return sendAny({KROFW_CMD_DB2_GET_DB_INFO, 1}, nullptr, 40); }},
    };
    for (const Op& op : ops) mutateEveryReplyByte(op.name, op.command, op.run);
}

TEST_F(OrbinMutateTest, TheInitialisationStepSurvivesBrokenReplies) {
    for (uint8_t command : {KROFW_CMD_GET_VERSION, KROFW_CMD_IOTA_FIND, KROFW_CMD_GET_STARTINFO,
                            KROFW_CMD_FRAME_STATE_GET}) {
        SCOPED_TRACE(int(command));
        for (size_t cut : {0u, 1u, 2u, 3u, 6u, 20u}) {
            fw->setReplyFilter([&](uint8_t cmd, Bytes& reply) {
                if (cmd == command && reply.size() > cut) reply.resize(cut);
            });
            hSensor->initialised = 0;
            hSensor->initAttempts = 0;
            ActionInfo action;
            u32 result = initStep(&action);
            EXPECT_EQ(KRO_RESULT_OK, result);
            // A broken identity, start information or dimension is one more retry.
            EXPECT_TRUE(action.action == ACTION_DONE || action.action == ACTION_CALL_AGAIN_AFTER) << cut;
        }
    }
    fw->setReplyFilter(nullptr);
}

}  // namespace
}  // namespace orbintest
