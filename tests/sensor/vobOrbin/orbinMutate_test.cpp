// Every reply of every command the module sends, cut short at every length and with
// every byte changed, by the virtual sensor's own reply faults: each operation must
// end with a defined status, read nothing outside the reply (AddressSanitizer build)
// and leave no tracked block behind (memory check after the test).
#include <functional>
#include <set>

#include "orbinSensorHarness.h"
#include "winapi/usbdevice.h"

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

// Bytes of a reply that every loop covers: every reply whole, but for the image chunk
// and the LNA baseline, whose data past their headers is copied as it stands; of
// those only the last bytes are covered too.
constexpr size_t kHeadBytes = 96;
constexpr size_t kTailBytes = 16;

// A fault on every reply of one command while it is armed.
constexpr unsigned kEveryReply = 100000;

class OrbinMutateTest : public OrbinSensorTest {
protected:
    void SetUp() override {
        OrbinSensorTest::SetUp();
        openInitialised();
    }

    struct Op {
        const char* name;
        std::function<void()> prepare;  // puts the sensor where the operation succeeds
        std::function<u32()> run;
    };

    // Runs the operation once as it is, noting every command it sends and the length
    // of each reply; then, per command, once per cut length and once per changed byte
    // of its replies (three masks), the other commands answering as they do.
    void mutateEveryReplyByte(const Op& op) {
        SCOPED_TRACE(op.name);
        if (op.prepare) op.prepare();
        wire.clear();
        ASSERT_EQ(KRO_RESULT_OK, op.run());
        const std::map<u8, size_t> lengths = wire.replyLengths();
        ASSERT_FALSE(lengths.empty());

        auto check = [&](const std::string& what, const std::function<void()>& arm) {
            if (op.prepare) op.prepare();
            arm();
            u32 result = op.run();
            scenario().clearFaults();
            EXPECT_TRUE(kDefinedResults.count(result)) << what << ": result " << result;
        };
        for (const auto& entry : lengths) {
            const u8 command = entry.first;
            const size_t length = entry.second;
            ASSERT_GT(length, 0u) << int(command);
            for (size_t at = 0; at < length; ++at) {
                if (at >= kHeadBytes && at + kTailBytes < length) continue;
                const std::string where = "command " + std::to_string(command) + " byte " + std::to_string(at);
                check(where + ": cut there", [&] { scenario().truncateReply(command, at, kEveryReply); });
                for (uint8_t mask : {0xFF, 0x80, 0x01}) {
                    check(where + " ^ " + std::to_string(mask),
                          [&] { scenario().corruptReply(command, at, mask, kEveryReply); });
                }
            }
        }
    }

    // RESET: the sensor leaves once the reply was read (whatever the reply held); back,
    // the handle is opened again. The wait is only a guard against a hang.
    u32 resetAndReopen() {
        const uint64_t since = winapi::usbArrivalCount();
        u32 result = orbinCmdReset(hSensor, 2);
        EXPECT_EQ(0u, winapi::usbWaitArrival(device->interfacePath().c_str(), since, 3000000));
        EXPECT_EQ(KRO_RESULT_OK, orbinProtoIoControl(hSensor, ORBIN_PROTO_DEVICE_REOPEN, nullptr, 0, nullptr, 0, nullptr));
        return result;
    }
};

TEST_F(OrbinMutateTest, EveryReplyOfEveryCommand) {
    OrbinSensorContext* h = hSensor;
    u8 buffer[64];
    Bytes frame(4096);
    u8 led[ORBIN_LED_CONFIG_SIZE] = {};
    // A frame of the finger on the sensor, taken anew: the frame read and stream start
    // at its beginning.
    auto freshFrame = [&] {
        orbinCmdFrameFinish(h);
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameAcquire(h, 0x16, 1, 0, 0));
    };
    // Two finger events waiting, numbered from 0.
    auto twoEvents = [&] {
        ActionInfo a;
        ASSERT_EQ(KRO_RESULT_OK, orbinEventConfig(h, &a, 0));
        ASSERT_EQ(KRO_RESULT_OK, orbinEventConfig(h, &a, EVENT_FINGER_DOWN | EVENT_FINGER_UP));
        scenario().lift();
        scenario().touch(7, 55);
    };
    scenario().touch(7, 55);
    const Op ops[] = {
        {"device information (GET_VERSION, IOTA_FIND)", nullptr, [&] { return _orbinDeviceInfoRefresh(h); }},
        {"GET_STARTINFO", nullptr, [&] { OrbinStartInfo s; return orbinCmdGetStartInfo(h, &s); }},
        {"FRAME_STATE_GET selector 7", nullptr, [&] { OrbinFrameDimension d; return orbinCmdFrameDimensionGet(h, &d); }},
        {"IOTA of any type", nullptr,
         [&] {
             BlobData out = {0, nullptr};
             u32 r = _orbinIotaGet(h, 26, &out);
             orbinBlobFree(&out);
             return r;
         }},
        {"IOTA read io-control", nullptr,
         [&] {
             u8 type[2] = {9, 0};
             BlobData in = {2, type}, out = {0, nullptr};
             ActionInfo a;
             u32 r = orbinIoctl(h, &a, VOB_IOCTL_CODE_IOTA_READ, &in, &out);
             orbinBlobFree(&out);
             return r;
         }},
        {"FRAME_STATE_GET selector 2", nullptr,
         [&] {
             BlobData out = {0, nullptr};
             u32 r = orbinCmdLnaBaselineGet(h, &out);
             orbinBlobFree(&out);
             return r;
         }},
        {"event read", twoEvents,
         [&] {
             BlobData events = {0, nullptr};
             u32 more = 0, pending = 0;
             u32 r = orbinEventDataGet(h, &events, &more, &pending);
             orbinBlobFree(&events);
             return r;
         }},
        {"event get", twoEvents,
         [&] {
             h->pEventCtx->step = ORBIN_EVENT_STEP_READ;
             ActionInfo a;
             BlobData events = {0, nullptr};
             u32 r = orbinEventGet(h, &a, &events);
             orbinBlobFree(&events);
             return r;
         }},
        {"capture", nullptr,
         [&] {
             // The finger is on: the frame comes with the acquisition, and its record
             // with it. A wait goes on only while records are queued.
             ActionInfo a;
             u32 r = orbinCaptureStart(h, &a, 0, 0, 0);
             for (int step = 0; r == KRO_RESULT_OK && step < 6; ++step) {
                 u32 status = 0;
                 r = orbinCaptureProcess(h, &a, &status);
                 if (r != KRO_RESULT_OK || a.action == ACTION_DONE) break;
                 if (a.action == ACTION_WAIT_INTERRUPT && (device->queuedInterrupts() == 0 || !waitInterrupt())) break;
             }
             BlobData image = {0, nullptr};
             if (r == KRO_RESULT_OK) r = orbinCaptureGetImage(h, &a, &image, nullptr);
             orbinBlobFree(&image);
             u32 finish = orbinCaptureFinish(h, &a);
             return r != KRO_RESULT_OK ? r : finish;
         }},
        {"STORAGE_INFO_GET", nullptr, [&] { OrbinStorageInfo s; return orbinCmdGetStorageInfo(h, &s); }},
        {"STORAGE_PART_READ", nullptr,
         [&] {
             BlobData b = {16, buffer};
             return orbinCmdPartitionRead(h, 2, 0, 0, &b);
         }},
        {"STORAGE_PART_WRITE", nullptr,
         [&] {
             BlobData b = {16, buffer};
             return orbinCmdPartitionWrite(h, 2, 0, 0, &b);
         }},
        {"STORAGE_PART_FORMAT", nullptr, [&] { return orbinCmdPartitionFormat(h, 2); }},
        {"PEEK", nullptr, [&] { u32 v; return orbinCmdPeek(h, 0, 0, &v); }},
        {"POKE", nullptr, [&] { return orbinCmdPoke(h, 0, 1, 0); }},
        {"PROVISION", nullptr, [&] { return orbinCmdProvision(h, 0); }},
        {"FRAME_READ", freshFrame,
         [&] {
             BlobData b = {4096, frame.data()};
             u16 f, i;
             return orbinCmdFrameRead(h, &b, &f, &i);
         }},
        {"FRAME_STREAM", freshFrame,
         [&] {
             BlobData b = {sizeof(buffer), buffer};
             u32 eof, eos, lost;
             u16 n;
             return orbinCmdFrameStream(h, &b, &eof, &eos, &n, &lost);
         }},
        {"OPINFO_GET", nullptr,
         [&] {
             u8 param = 0;
             BlobData p = {1, &param}, o = {sizeof(buffer), buffer};
             return orbinCmdOpInfoGet(h, &p, &o);
         }},
        {"LED_EX2", nullptr, [&] { return orbinCmdLedConfig(h, led); }},
        {"TIDLE_SET", nullptr, [&] { return orbinCmdTidleSet(h, 200); }},
        {"mode words", nullptr,
         [&] {
             const u32 masks[2] = {0xFFFFFFFF, 0xFFFFFFFF}, values[2] = {0, 0};
             return orbinCmdSensorModeSet(h, masks, values, 0);
         }},
        {"RESET", nullptr, [&] { return resetAndReopen(); }},
        {"send any", nullptr, [&] { return sendAny({KROFW_CMD_GET_VERSION}, nullptr, 40); }},
    };
    for (const Op& op : ops) mutateEveryReplyByte(op);
}

// The initialisation step with each reply it reads cut short: one more retry, never a
// failure of its own.
TEST_F(OrbinMutateTest, TheInitialisationStepSurvivesBrokenReplies) {
    for (uint8_t command : {KROFW_CMD_GET_VERSION, KROFW_CMD_IOTA_FIND, KROFW_CMD_GET_STARTINFO,
                            KROFW_CMD_FRAME_STATE_GET}) {
        SCOPED_TRACE(int(command));
        for (size_t cut : {0u, 1u, 2u, 3u, 6u, 20u}) {
            scenario().truncateReply(command, cut, kEveryReply);
            hSensor->initialised = 0;
            hSensor->initAttempts = 0;
            ActionInfo action;
            EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
            EXPECT_TRUE(action.action == ACTION_DONE || action.action == ACTION_CALL_AGAIN_AFTER) << cut;
            if (command == KROFW_CMD_GET_VERSION) {
                EXPECT_EQ(ACTION_CALL_AGAIN_AFTER, action.action) << cut;
            }
            scenario().clearFaults();
        }
    }
    hSensor->initialised = 0;
    ActionInfo action;
    EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
}

}  // namespace
}  // namespace orbintest
