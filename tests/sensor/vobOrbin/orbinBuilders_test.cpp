// Firmware command builders: the request frame of every builder, byte for byte as the
// command layouts give it (written out by hand here) and answered by the virtual
// sensor, the frame read and stream against the sensor's image, the IOTA chunks; and,
// against the scripted firmware, the reply data each builder reads from replies the
// real sensor never gives, and the argument checks.
#include <cstring>
#include <functional>

#include "orbinSensorHarness.h"
#include "palRuntime.h"
#include "winapi/usbdevice.h"

namespace orbintest {
namespace {

// Scripted firmware with the sensor opened. The frames of the open are cleared, so each test sees
// only its own.
class OrbinBuilderTest : public OrbinTest {
protected:
    void SetUp() override {
        OrbinTest::SetUp();
        makeDevice();
        openSensor();
        fw->clearFrames();
    }
};

// LED configuration whose byte i holds i + 1.
Bytes ledConfig() {
    // Distinct values let the LED frame show where each configuration byte lands and which ones
    // are replaced by zeros.
    Bytes config(ORBIN_LED_CONFIG_SIZE);
    for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i + 1);
    return config;
}

// 64 hex digits, that is 32 zero bytes: the two event masks of an EVENT_CONFIG with no ids.
const char kZeros32[] = "0000000000000000000000000000000000000000000000000000000000000000";

// Runs against the virtual sensor, opened and initialised.
class OrbinSensorBuilderTest : public OrbinSensorTest {
protected:
    void SetUp() override {
        OrbinSensorTest::SetUp();
        openInitialised();
    }
    // RESET: the sensor leaves once the reply was read; back, the handle is opened
    // again (protocol code 4) before the next command.
    u32 resetAndReopen(u16 type) {
        // The count is taken before the reset, so the wait below accepts only an arrival that
        // comes after it.
        const uint64_t since = winapi::usbArrivalCount();
        u32 result = orbinCmdReset(hSensor, type);
        EXPECT_EQ(0u, winapi::usbWaitArrival(device->interfacePath().c_str(), since, kGuardMs));
        // The old handle went away with the device, and the commands in later rows need it open
        // again.
        EXPECT_EQ(KRO_RESULT_OK, orbinProtoIoControl(hSensor, ORBIN_PROTO_DEVICE_REOPEN, nullptr, 0, nullptr, 0, nullptr));
        return result;
    }
    // Only a guard against a hang (scaled by the time scale), never a clock.
    static constexpr DWORD kGuardMs = 3000000;
};

// Every builder's request as laid out, and the virtual sensor's answer to it: it
// checks every length, reserved field and value it knows.
TEST_F(OrbinSensorBuilderTest, EveryBuilderSendsItsRequestFrameAndTheSensorTakesIt) {
    // Each row gives a builder call, the one frame it must send as hex, and the result of the
    // virtual sensor's answer. Multi-byte fields are little-endian, so PEEK of 0x12345678 shows as
    // 78563412. TIDLE_SET scales milliseconds by 12.5: 200 ms goes out as C4 09 (2500) and 1000 ms
    // as D4 30 (12500). The FRAME_ACQ frame grows with the mode: 9, 17 or 25 bytes.
    Bytes led = ledConfig();
    Bytes patch = hex("DEADBEEF");
    Bytes opinfo = hex("010903000A0B0C0D0E0F");
    u8 readBuffer[8];
    u8 writeData[3] = {0xAA, 0xBB, 0xCC};
    u8 streamBuffer[0x1234];
    u8 frameBuffer[16];
    // Ids become bits in the mask. 1 and 2 give 0x06 in byte 0, and 24 gives 0x01 in byte 3. The
    // mask appears twice in the frame.
    const u8 idsFinger[] = {1, 2, 24};
    // Id 3 gives 0x08 in byte 0 and id 9 gives 0x02 in byte 1.
    const u8 idsNav[] = {3, 9};
    // The second mask goes out as FFFFFEFF. After the table the sensor holds 0x5A and 0x40 in its
    // mode words.
    const u32 masks[2] = {0xFFFFFFFF, 0xFFFEFFFF}, values[2] = {0x5A, 0x40};

    struct Row {
        const char* name;
        std::function<u32(OrbinSensorContext*)> call;
        std::string request;
        u32 result;
    };
    const Row rows[] = {
        {"GET_VERSION", [](auto h) { OrbinFwVersion v; return orbinCmdGetVersion(h, &v); }, "01", KRO_RESULT_OK},
        {"PEEK", [](auto h) { u32 v; return orbinCmdPeek(h, 0x12345678, 1, &v); }, "077856341201", KRO_RESULT_OK},
        {"POKE", [](auto h) { return orbinCmdPoke(h, 0x11223344, 0xAABBCCDD, 1); }, "0844332211DDCCBBAA01",
         KRO_RESULT_OK},
        {"PROVISION", [](auto h) { return orbinCmdProvision(h, 1); }, "0E01000000", KRO_RESULT_OK},
        {"PROVISION out of range", [](auto h) { return orbinCmdProvision(h, 0x01020304); }, "0E04030201",
         KRO_RESULT_GEN_BAD_PARAM},
        {"GET_STARTINFO", [](auto h) { OrbinStartInfo s; return orbinCmdGetStartInfo(h, &s); }, "19", KRO_RESULT_OK},
        {"LED_EX2", [&](auto h) { return orbinCmdLedConfig(h, led.data()); },
         "3901020304"
         "05060000" "090A0B0C" "0D0E0000" "11120000" "15160000"
         "191A0000" "1D1E1F20" "21220000" "25260000" "292A0000"
         "2D2E0000" "31323334" "35360000" "393A0000" "3D3E0000"
         "41420000" "45464748" "494A0000" "4D4E0000" "51520000"
         "55560000" "595A5B5C" "5D5E0000" "61620000" "65660000"
         "696A0000" "6D6E6F70" "71720000" "75760000" "797A0000",
         KRO_RESULT_OK},
        {"STORAGE_INFO_GET", [](auto h) { OrbinStorageInfo s; return orbinCmdGetStorageInfo(h, &s); }, "3E",
         KRO_RESULT_OK},
        {"STORAGE_PART_FORMAT", [](auto h) { return orbinCmdPartitionFormat(h, 2); }, "3F02", KRO_RESULT_OK},
        {"STORAGE_PART_READ",
         [&](auto h) {
             BlobData b = {8, readBuffer};
             // Partition 2, offset 0x100 and 8 bytes appear in the frame as 0200, 00010000 and
             // 08000000.
             return orbinCmdPartitionRead(h, 2, 0, 0x100, &b);
         },
         "400200FFFF0001000008000000", KRO_RESULT_OK},
        {"STORAGE_PART_WRITE",
         [&](auto h) {
             BlobData b = {3, writeData};
             // Three bytes for offset 4 follow their length 03000000. The flash check after the
             // table finds them at bytes 4-6.
             return orbinCmdPartitionWrite(h, 2, 0, 4, &b);
         },
         "410200FFFF0400000003000000AABBCC", KRO_RESULT_OK},
        {"TIDLE_SET 200 ms", [](auto h) { return orbinCmdTidleSet(h, 200); }, "57C409", KRO_RESULT_OK},
        {"TIDLE_SET 1000 ms", [](auto h) { return orbinCmdTidleSet(h, 1000); }, "57D430", KRO_RESULT_OK},
        {"BOOTLDR_PATCH (boot loader only)",
         [&](auto h) {
             BlobData b = {4, patch.data()};
             // Outside the boot loader the sensor answers 0x7D with bad command, but the frame
             // still went out unchanged.
             return orbinCmdDownloadBootLoaderPatch(h, &b);
         },
         "7DDEADBEEF", KRO_RESULT_SENSOR_BAD_CMD},
        {"FRAME_READ before any frame",
         [&](auto h) {
             BlobData b = {16, frameBuffer};
             u16 f, i;
             // No frame has been taken yet, so the frame carries read sequence number 0 and the
             // sensor answers frame not ready.
             return orbinCmdFrameRead(h, &b, &f, &i);
         },
         "7F00000000FFFF0300", KRO_RESULT_SENSOR_FRAME_NOT_READY},
        {"FRAME_STREAM before any frame",
         [&](auto h) {
             BlobData b = {0x1234, streamBuffer};
             u32 eof, eos, lost;
             u16 number;
             // The buffer length 0x1234 is the only argument in the frame: 8B 34 12.
             return orbinCmdFrameStream(h, &b, &eof, &eos, &number, &lost);
         },
         "8B3412", KRO_RESULT_SENSOR_FRAME_NOT_READY},
        {"FRAME_ACQ flags 0x16 (9 bytes)", [](auto h) { return orbinCmdFrameAcquire(h, 0x16, 1, 1, 0); },
         "801600000000000000", KRO_RESULT_OK},
        {"FRAME_ACQ mode 1 (17 bytes)", [](auto h) { return orbinCmdFrameAcquire(h, 0x14, 1, 1, 5); },
         "8014000000050000000100000800010000", KRO_RESULT_OK},
        {"FRAME_ACQ mode 2 (17 bytes)", [](auto h) { return orbinCmdFrameAcquire(h, 0x11, 2, 0, 1); },
         "8011000000010000000100000801000100", KRO_RESULT_OK},
        {"FRAME_ACQ mode 3 (25 bytes)", [](auto h) { return orbinCmdFrameAcquire(h, 0x09, 3, 1, 0); },
         "80090000000000000001000008010100000100000C14000200", KRO_RESULT_OK},
        {"FRAME_FINISH with nothing armed (0x05CC)", [](auto h) { return orbinCmdFrameFinish(h); }, "81",
         KRO_RESULT_OK},
        {"FRAME_STATE_GET selector 7", [](auto h) { OrbinFrameDimension d; return orbinCmdFrameDimensionGet(h, &d); },
         "820000000000000207", KRO_RESULT_OK},
        {"FRAME_STATE_GET selector 2",
         [](auto h) {
             BlobData b = {0, nullptr};
             u32 r = orbinCmdLnaBaselineGet(h, &b);
             // Selector 2 returns the LNA baseline, 16128 bytes here, in a blob the builder
             // allocates and orbinBlobFree releases.
             EXPECT_EQ(16128u, b.length);
             orbinBlobFree(&b);
             return r;
         },
         "820000000000000202", KRO_RESULT_OK},
        {"EVENT_CONFIG no events", [](auto h) { OrbinEventConfigReply r; return orbinCmdEventConfig(h, nullptr, 0, &r); },
         std::string("86") + kZeros32 + "04000000", KRO_RESULT_OK},
        {"EVENT_CONFIG ids 1 2 24",
         [&](auto h) { OrbinEventConfigReply r; return orbinCmdEventConfig(h, idsFinger, 3, &r); },
         "86" "06000001000000000000000000000000" "06000001000000000000000000000000" "00000000", KRO_RESULT_OK},
        {"EVENT_CONFIG ids 3 9",
         [&](auto h) { OrbinEventConfigReply r; return orbinCmdEventConfig(h, idsNav, 2, &r); },
         "86" "08020000000000000000000000000000" "08020000000000000000000000000000" "00000000", KRO_RESULT_OK},
        {"EVENT_READ",
         [](auto h) {
             OrbinFwEvent events[32];
             u32 count = 32, pending;
             // The frame starts with the same five bytes as the legacy read (sequence number 0,
             // count 32), then four more.
             return orbinCmdEventRead(h, events, &count, &pending);
         },
         "870000200001000000", KRO_RESULT_OK},
        {"IOTA_FIND type 9",
         [](auto h) {
             BlobData b = {0, nullptr};
             u32 r = orbinCmdIotaRead(h, &b, 9, 0);
             // Type 9 goes out as 0900, followed by a field that reads 0200 with flags 0. This
             // record is 20 bytes long.
             EXPECT_EQ(20u, b.length);
             orbinBlobFree(&b);
             return r;
         },
         "8E09000200000000000000000000000000", KRO_RESULT_OK},
        {"IOTA_FIND type 26 flags 1",
         [](auto h) {
             BlobData b = {0, nullptr};
             u32 r = orbinCmdIotaRead(h, &b, 26, 1);
             // Flags 1 turns that field into 0300. Type 26 holds 68 bytes: a 4-byte header and 64
             // data bytes, as the chunk test shows.
             EXPECT_EQ(68u, b.length);
             orbinBlobFree(&b);
             return r;
         },
         "8E1A000300000000000000000000000000", KRO_RESULT_OK},
        {"mode words (170)", [&](auto h) { return orbinCmdSensorModeSet(h, masks, values, 0); },
         "AA" "FFFFFFFF" "FFFFFEFF" "5A000000" "40000000" "00000000", KRO_RESULT_OK},
        {"OPINFO_GET",
         [&](auto h) {
             u8 out[16];
             BlobData param = {static_cast<u32>(opinfo.size()), opinfo.data()}, reply = {16, out};
             // OPINFO_GET sends 0xAE followed by the parameter unchanged.
             return orbinCmdOpInfoGet(h, &param, &reply);
         },
         "AE010903000A0B0C0D0E0F", KRO_RESULT_OK},
        {"RESET type 0", [this](auto) { return resetAndReopen(0); }, "050200", KRO_RESULT_OK},
        {"RESET type 1", [this](auto) { return resetAndReopen(1); }, "050200", KRO_RESULT_OK},
        {"RESET type 3", [this](auto) { return resetAndReopen(3); }, "050300", KRO_RESULT_OK},
    };
    // Rows that are meant to fail still send exactly one frame. So the refusals of the
    // out-of-range PROVISION and of BOOTLDR_PATCH come from the sensor's answer, not from the
    // builder.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Finishing first means no acquisition from an earlier row is pending. The clear then
        // drops that finish frame.
        orbinCmdFrameFinish(hSensor);  // no acquisition pending
        wire.clear();
        EXPECT_EQ(row.result, row.call(hSensor));
        std::vector<Bytes> frames = wire.frames();
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(hex(row.request), frames[0]);
    }
    // What the sensor keeps in flash, and what the last reset told.
    vsensor::SensorSnapshot s = snapshot();
    // Reset types 0 and 1 both go out as 2 in the RESET frame, and type 3 goes out as 3. The
    // snapshot keeps the last one.
    EXPECT_EQ(3, s.resetType);  // the last reset
    EXPECT_EQ(2, s.startType);
    // Only the in-range PROVISION changed the state; the refused one left it at 1.
    EXPECT_EQ(1u, s.provisioningState);
    EXPECT_EQ(0x5Au, s.modeWords[0]);
    EXPECT_EQ(0x40u, s.modeWords[1]);
    const Bytes hostPartition = sensor->partition(2);
    ASSERT_EQ(4096u, hostPartition.size());
    // Partition 2 is 4096 bytes of 0xFF. The write at offset 4 put AA BB CC into bytes 4-6.
    EXPECT_EQ(hex("FFFFFFFFAABBCCFFFF"), Bytes(hostPartition.begin(), hostPartition.begin() + 9));
}

// The frame read gives the last frame's image in chunks numbered by the read sequence
// number, the stream in pieces; both give the same image.
TEST_F(OrbinSensorBuilderTest, FrameReadAndStreamAdvanceTheReadSequence) {
    // The scripted touch puts a finger on the sensor, so the acquisition yields a frame to read.
    scenario().touch(2, 77);
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameAcquire(hSensor, 0x16, 1, 0, 0));  // the finger is on: a frame
    EXPECT_EQ(0, hSensor->frameReadSeqNum);
    Bytes read;
    std::vector<u16> flags, indexes;
    // The 144 x 160 image is 23040 bytes: five chunks of 4096 and a last one of 2560, which
    // carries flag 1.
    for (int chunk = 0; chunk < 6; ++chunk) {
        Bytes buffer(4096);
        BlobData frame = {4096, buffer.data()};
        u16 f = 0, i = 0;
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameRead(hSensor, &frame, &f, &i));
        read.insert(read.end(), buffer.begin(), buffer.begin() + frame.length);
        flags.push_back(f);
        indexes.push_back(i);
    }
    EXPECT_EQ(144u * 160u, read.size());  // five full chunks and one of 2560 bytes
    EXPECT_EQ((std::vector<u16>{0, 0, 0, 0, 0, 1}), flags);
    EXPECT_EQ(std::vector<u16>(6, 1), indexes);  // the frame counter
    // The last read carried sequence number 5, one per earlier chunk, and the context now holds 6.
    EXPECT_EQ(hex("7F05000000FFFF0300"), wire.lastFrame());
    EXPECT_EQ(6, hSensor->frameReadSeqNum);

    Bytes streamed;
    u32 eof = 0, eos = 0, lost = 9;
    u16 number = 0;
    // Each piece asks for up to 5000 bytes (8B 88 13) until eof is set. The assertion makes sure
    // the stream never yields more than the image.
    while (!eof) {
        Bytes buffer(5000);
        BlobData piece = {5000, buffer.data()};
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameStream(hSensor, &piece, &eof, &eos, &number, &lost));
        streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + piece.length);
        ASSERT_LE(streamed.size(), read.size());
    }
    EXPECT_EQ(hex("8B8813"), wire.lastFrame());
    EXPECT_EQ(read, streamed);
    EXPECT_EQ(1u, eos);
    EXPECT_EQ(1, number);
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(7, hSensor->frameReadSeqNum);  // the end of the frame counts one more
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameFinish(hSensor));
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameAcquire(hSensor, 0x16, 1, 0, 0));
    // A new acquisition starts the read sequence at 0 again.
    EXPECT_EQ(0, hSensor->frameReadSeqNum);
}

// IOTA records come in chunks as small as the sensor likes; the reader asks again
// from where the last chunk ended until it has the total.
TEST_F(OrbinSensorBuilderTest, IotaRecordsAreGatheredFromSmallChunks) {
    // With chunks of at most 10 bytes, the 68-byte record takes seven IOTA_FIND frames at offsets
    // 0, 10 and so on up to 60. The last chunk is 8 bytes.
    scenario().setIotaChunkLimit(10);
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdIotaRead(hSensor, &out, 26, 0));
    Bytes expected = hex("40001A00");  // {u16 64; u16 26}, then 0xA0, 0xA1, ...
    for (int i = 0; i < 64; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
    EXPECT_EQ(expected, blobBytes(out));
    orbinBlobFree(&out);
    std::vector<Bytes> frames = wire.frames();
    ASSERT_EQ(7u, frames.size());
    const char* offsets[] = {"00", "0A", "14", "1E", "28", "32", "3C"};
    for (size_t i = 0; i < frames.size(); ++i) {
        // Only the offset field changes from one frame to the next.
        EXPECT_EQ(hex(std::string("8E" "1A00" "0200" "00000000") + offsets[i] + "000000" "00000000"), frames[i]) << i;
    }

    // The initialisation reads the IPL IOTA the same way.
    hSensor->initialised = 0;
    ActionInfo action;
    ASSERT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(Bytes(expected.begin() + 4, expected.end()), blobBytes(hSensor->deviceInfo.iplIota));
    EXPECT_EQ(0x00020001u, hSensor->deviceInfo.configVersion[0]);
}

TEST_F(OrbinBuilderTest, RepliesAreReadIntoHostRecords) {
    OrbinFwVersion version;
    // Filled with 0x5A so that the fields the builder does not copy keep that value.
    memset(&version, 0x5A, sizeof(version));
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdGetVersion(hSensor, &version));
    EXPECT_EQ(0x01020304u, version.word0);
    EXPECT_EQ(3235000u, version.buildNum);
    EXPECT_EQ(10, version.major);
    EXPECT_EQ(1, version.minor);
    EXPECT_EQ('A', version.productId);
    EXPECT_EQ(hex("515253545556"), Bytes(version.serial, version.serial + 6));
    EXPECT_EQ(0x20, version.flags23);
    EXPECT_EQ(1, version.word32);
    EXPECT_EQ(0xA0, version.byte35);
    EXPECT_EQ(0x5A, version.notCopied24[0]);  // bytes 24-31 are not copied
    EXPECT_EQ(0x5A, version.notCopied34);

    OrbinStartInfo start;
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdGetStartInfo(hSensor, &start));
    EXPECT_EQ(1, start.start_type);
    EXPECT_EQ(2, start.reset_type);
    EXPECT_EQ(0x11223344u, start.start_status);
    EXPECT_EQ(0x99AABBCCu, start.sanityCode);
    EXPECT_EQ(0x100Cu, start.reset_nvinfo[12]);

    OrbinFrameDimension dimension;
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdFrameDimensionGet(hSensor, &dimension));
    EXPECT_EQ(101, dimension.value[0]);
    EXPECT_EQ(109, dimension.value[8]);

    u32 value = 0;
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdPeek(hSensor, 0, 0, &value));
    EXPECT_EQ(0xCAFEF00Du, value);

    OrbinStorageInfo storage = {};
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdGetStorageInfo(hSensor, &storage));
    EXPECT_EQ(2, storage.header[6]);
    EXPECT_EQ(2, storage.entries[1].partitionId);
    EXPECT_EQ(0x800u, storage.entries[1].size);

    // EVENT_CONFIG's sequence number (reply data bytes 62-63) becomes the context's.
    Bytes config = ScriptedFirmware::statusOnly(0);
    config.resize(2 + 64, 0);
    config[2 + 32] = 0x78;
    config[2 + 62] = 0x34;
    config[2 + 63] = 0x12;
    fw->queueReply(KROFW_CMD_EVENT_CONFIG, config);
    OrbinEventConfigReply reply;
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdEventConfig(hSensor, nullptr, 0, &reply));
    EXPECT_EQ(0x78u, reply.word0);
    EXPECT_EQ(0x1234, reply.eventSeqNum);
    EXPECT_EQ(0x1234, hSensor->eventSeqNum);

    BlobData lna = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdLnaBaselineGet(hSensor, &lna));
    EXPECT_EQ(64u, lna.length);  // the reply after its 14-byte header
    orbinBlobFree(&lna);
    // A reply made of its 14-byte header alone gives an empty blob, with no allocation.
    fw->queueReply(KROFW_CMD_FRAME_STATE_GET, Bytes(14, 0));
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdLnaBaselineGet(hSensor, &lna));
    EXPECT_EQ(0u, lna.length);
    EXPECT_EQ(nullptr, lna.pData);
}

// The copied length is the smallest of three: the buffer, the length the reply claims, and the
// data it carries. Claiming 100 (0x64) with 4 wanted gives 4; claiming 4 with only 2 carried gives
// 2.
TEST_F(OrbinBuilderTest, PartitionReadHandsBackOnlyWhatWasCopied) {
    struct Case {
        const char* name;
        std::string reply;  // status, u32 length read, u16, data
        u32 length;
    };
    const Case cases[] = {
        {"as asked", "0000" "04000000" "0000" "01020304", 4},
        {"claims more than asked", "0000" "64000000" "0000" "0102030405060708", 4},
        {"claims more than it carries", "0000" "04000000" "0000" "0102", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw->queueReply(KROFW_CMD_STORAGE_PART_READ, hex(c.reply));
        u8 buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        BlobData read = {4, buffer};
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdPartitionRead(hSensor, 2, 0, 0, &read));
        EXPECT_EQ(c.length, read.length);
        EXPECT_EQ(hex("01020304").front(), buffer[0]);
    }
    u8 data[5] = {1, 2, 3, 4, 5};
    BlobData write = {5, data};
    // A write leaves its blob length as it was.
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdPartitionWrite(hSensor, 2, 0, 0, &write));
    EXPECT_EQ(5u, write.length);
}

// After the full first chunk the read asks again from offset 65536, which shows as 00000100 in the
// second frame, and joins the chunks.
TEST_F(OrbinBuilderTest, IotaReadGathersChunksAndRefusesBrokenStreams) {
    // 70000 bytes of records: a full first chunk, then one at offset 65536.
    Bytes stream(70000, 0x42);
    fw->iotas[33] = stream;
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdIotaRead(hSensor, &out, 33, 0));
    EXPECT_EQ(stream, blobBytes(out));
    orbinBlobFree(&out);
    std::vector<Bytes> frames = fw->framesOf(KROFW_CMD_IOTA_FIND);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(hex("8E21000200000000000000010000000000"), frames[1]);

    // A type the sensor does not hold: 0, nothing handed out.
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdIotaRead(hSensor, &out, 34, 0));
    EXPECT_EQ(nullptr, out.pData);
    EXPECT_EQ(0u, out.length);

    struct Case {
        const char* name;
        std::vector<std::string> replies;
        u32 result;
    };
    // The bound case announces 0x00100000 bytes. The cut case has a total of 2 but carries 5
    // bytes, and only 01 02 are kept. Status 0x0401 maps to bad command, as it does elsewhere.
    const Case cases[] = {
        {"reply without total", {"0000"}, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"empty chunk", {"0000" "08000000"}, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"stream ends early", {"0000" "08000000" "01020304", "0000" "08000000"}, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"total beyond the bound", {"0000" "00001000" "01"}, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"chunk beyond the total is cut", {"0000" "02000000" "0102030405"}, KRO_RESULT_OK},
        {"failed status", {"0104"}, KRO_RESULT_SENSOR_BAD_CMD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case's replies are queued in order and consumed one per IOTA_FIND frame.
        for (const std::string& reply : c.replies) fw->queueReply(KROFW_CMD_IOTA_FIND, hex(reply));
        out = {0, nullptr};
        EXPECT_EQ(c.result, orbinCmdIotaRead(hSensor, &out, 33, 0));
        if (c.result == KRO_RESULT_OK) {
            EXPECT_EQ(hex("0102"), blobBytes(out));
            orbinBlobFree(&out);
        } else {
            EXPECT_EQ(nullptr, out.pData);  // a failed read hands out nothing
        }
    }
}

// The legacy reply counts every event the sensor holds, the ones read included: the
// pending count handed on is what is left, never below zero.
TEST_F(OrbinBuilderTest, LegacyEventReadsTurnTheTotalIntoWhatIsLeft) {
    // The legacy reply holds a status, count 2, total 5, then 12-byte records of an id and two
    // data words. Pending is 5 - 2 = 3. The sequence number moves on by the count to 2, and the
    // 5-byte legacy frame carries it.
    hSensor->legacyEventRead = 1;
    OrbinFwEvent events[32] = {};
    u32 count = 32, pending = 0;
    fw->queueReply(KROFW_CMD_EVENT_READ, hex("0000" "0200" "0500" "03000000" "01000000" "02000000"
                                             "01000000" "03000000" "04000000"));
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdEventRead(hSensor, events, &count, &pending));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(3u, pending);
    EXPECT_EQ(3u, events[0].id & 0xFF);
    EXPECT_EQ(2u, events[0].data2);
    EXPECT_EQ(2, hSensor->eventSeqNum);
    ASSERT_EQ(1u, fw->frames().size());
    EXPECT_EQ(hex("8700002000"), fw->frames()[0]);

    // Count 1 with total 0 would give 0 - 1, so pending is held at 0. This frame carries sequence
    // number 2, shown as 0200.
    fw->queueReply(KROFW_CMD_EVENT_READ, hex("0000" "0100" "0000" "03000000" "01000000" "02000000"));
    count = 32;
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdEventRead(hSensor, events, &count, &pending));
    EXPECT_EQ(0u, pending);
    EXPECT_EQ(hex("8702002000"), fw->lastFrame());
}

TEST_F(OrbinBuilderTest, EventReadKeepsToWhatTheReplyHolds) {
    OrbinFwEvent events[2] = {};
    u32 count = 2, pending = 0;
    // More events announced than wanted: cut to the number wanted.
    fw->queueReply(KROFW_CMD_EVENT_READ, hex("0000" "0500" "0000" "01000000" "00000000" "00000000"
                                             "02000000" "00000000" "00000000"));
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdEventRead(hSensor, events, &count, &pending));
    EXPECT_EQ(2u, count);
    // Fewer records than announced: refused, the sequence number unchanged.
    u16 seq = hSensor->eventSeqNum;
    fw->queueReply(KROFW_CMD_EVENT_READ, hex("0000" "0200" "0000" "01000000" "00000000" "00000000"));
    count = 2;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, orbinCmdEventRead(hSensor, events, &count, &pending));
    EXPECT_EQ(seq, hSensor->eventSeqNum);
}

// Each of these builders reads a fixed amount of reply data. A status followed by a single byte is
// too short for any of them.
TEST_F(OrbinBuilderTest, ShortRepliesAreRefusedWhereDataIsRead) {
    struct Row {
        const char* name;
        u8 command;
        std::function<u32(OrbinSensorContext*)> call;
    };
    const Row rows[] = {
        {"GET_VERSION", KROFW_CMD_GET_VERSION, [](auto h) { OrbinFwVersion v; return orbinCmdGetVersion(h, &v); }},
        {"GET_STARTINFO", KROFW_CMD_GET_STARTINFO,
         [](auto h) { OrbinStartInfo s; return orbinCmdGetStartInfo(h, &s); }},
        {"PEEK", KROFW_CMD_PEEK, [](auto h) { u32 v; return orbinCmdPeek(h, 0, 0, &v); }},
        {"FRAME_STATE_GET", KROFW_CMD_FRAME_STATE_GET,
         [](auto h) { OrbinFrameDimension d; return orbinCmdFrameDimensionGet(h, &d); }},
        {"EVENT_CONFIG", KROFW_CMD_EVENT_CONFIG,
         [](auto h) { OrbinEventConfigReply r; return orbinCmdEventConfig(h, nullptr, 0, &r); }},
        {"STORAGE_INFO_GET", KROFW_CMD_STORAGE_INFO_GET,
         [](auto h) { OrbinStorageInfo s; return orbinCmdGetStorageInfo(h, &s); }},
        {"FRAME_READ", KROFW_CMD_FRAME_READ,
         [](auto h) {
             u8 b[8];
             BlobData f = {8, b};
             u16 x, y;
             return orbinCmdFrameRead(h, &f, &x, &y);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fw->queueReply(row.command, hex("000001"));  // a status and one byte
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, row.call(hSensor));
    }
}

// Every row is refused with KRO_RESULT_GEN_BAD_PARAM and no frame is sent, so the checks run
// before anything reaches the sensor.
TEST_F(OrbinBuilderTest, BuildersCheckTheirArguments) {
    u8 byte = 0;
    // empty has no data at all, noData has a length but a null pointer, and zero has a pointer but
    // length 0.
    BlobData empty = {0, nullptr}, noData = {4, nullptr}, zero = {0, &byte};
    u16 word;
    u32 dword;
    struct Row {
        const char* name;
        std::function<u32()> call;
    };
    const Row rows[] = {
        {"version, no handle", [] { OrbinFwVersion v; return orbinCmdGetVersion(nullptr, &v); }},
        {"version, no record", [&] { return orbinCmdGetVersion(hSensor, nullptr); }},
        {"reset, no handle", [] { return orbinCmdReset(nullptr, 2); }},
        {"peek, no value", [&] { return orbinCmdPeek(hSensor, 0, 0, nullptr); }},
        {"tidle, no handle", [] { return orbinCmdTidleSet(nullptr, 200); }},
        {"start info, no record", [&] { return orbinCmdGetStartInfo(hSensor, nullptr); }},
        {"led, no configuration", [&] { return orbinCmdLedConfig(hSensor, nullptr); }},
        {"storage info, no record", [&] { return orbinCmdGetStorageInfo(hSensor, nullptr); }},
        {"partition read, no blob", [&] { return orbinCmdPartitionRead(hSensor, 2, 0, 0, nullptr); }},
        {"partition read, no data", [&] { return orbinCmdPartitionRead(hSensor, 2, 0, 0, &noData); }},
        {"partition read, length 0", [&] { return orbinCmdPartitionRead(hSensor, 2, 0, 0, &zero); }},
        {"partition write, no blob", [&] { return orbinCmdPartitionWrite(hSensor, 2, 0, 0, nullptr); }},
        {"partition write, no data", [&] { return orbinCmdPartitionWrite(hSensor, 2, 0, 0, &noData); }},
        {"partition write, length 0", [&] { return orbinCmdPartitionWrite(hSensor, 2, 0, 0, &zero); }},
        {"patch, no blob", [&] { return orbinCmdDownloadBootLoaderPatch(hSensor, nullptr); }},
        {"patch, no data", [&] { return orbinCmdDownloadBootLoaderPatch(hSensor, &noData); }},
        {"frame read, no flags", [&] { return orbinCmdFrameRead(hSensor, &zero, nullptr, &word); }},
        {"frame read, no index", [&] { return orbinCmdFrameRead(hSensor, &zero, &word, nullptr); }},
        {"frame read, no data", [&] { return orbinCmdFrameRead(hSensor, &noData, &word, &word); }},
        {"frame dimension, no record", [&] { return orbinCmdFrameDimensionGet(hSensor, nullptr); }},
        {"baseline, no blob", [&] { return orbinCmdLnaBaselineGet(hSensor, nullptr); }},
        {"event config, no reply", [&] { return orbinCmdEventConfig(hSensor, nullptr, 0, nullptr); }},
        {"event config, no ids", [&] { OrbinEventConfigReply r; return orbinCmdEventConfig(hSensor, nullptr, 2, &r); }},
        {"event read, no events", [&] { return orbinCmdEventRead(hSensor, nullptr, &dword, &dword); }},
        {"event read, no count",
         [&] { OrbinFwEvent e; return orbinCmdEventRead(hSensor, &e, nullptr, &dword); }},
        {"event read, no pending",
         [&] { OrbinFwEvent e; return orbinCmdEventRead(hSensor, &e, &dword, nullptr); }},
        {"frame stream, no eof", [&] { return orbinCmdFrameStream(hSensor, &zero, nullptr, &dword, &word, &dword); }},
        {"frame stream, no lost", [&] { return orbinCmdFrameStream(hSensor, &zero, &dword, &dword, &word, nullptr); }},
        {"iota, no blob", [&] { return orbinCmdIotaRead(hSensor, nullptr, 9, 0); }},
        {"mode words, no masks", [&] { return orbinCmdSensorModeSet(hSensor, nullptr, nullptr, 0); }},
        {"opinfo, no parameter", [&] { return orbinCmdOpInfoGet(hSensor, &empty, &zero); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set again before each row, so any row that passes dword as a count sees 1, whatever an
        // earlier row did.
        dword = 1;
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, row.call());
    }
    EXPECT_TRUE(fw->frames().empty());
}

// The parameter length is checked per selector. Selector 0 takes one byte. Selector 1 takes four
// bytes plus two per word of its count, so 3 words need 4 + 6 = 10. Selector 3 takes six bytes.
// Selector 4 is refused, and so is an output of length 0.
TEST_F(OrbinBuilderTest, OperationInformationChecksItsParameterLength) {
    u8 out[16];
    struct Case {
        const char* name;
        std::string param;
        u32 outLength;
        u32 result;
    };
    const Case cases[] = {
        {"selector 0, one byte", "00", 16, KRO_RESULT_OK},
        {"selector 0, two bytes", "0000", 16, KRO_RESULT_GEN_BAD_PARAM},
        {"selector 1 with 3 words: 10 bytes", "01090300AABBCCDDEEFF", 16, KRO_RESULT_OK},
        {"selector 1 with 3 words: 9 bytes", "01090300AABBCCDDEE", 16, KRO_RESULT_GEN_BAD_PARAM},
        {"selector 2, too short for its count", "0209", 16, KRO_RESULT_GEN_BAD_PARAM},
        {"selector 3, six bytes", "030102030405", 16, KRO_RESULT_OK},
        {"selector 3, five bytes", "0301020304", 16, KRO_RESULT_GEN_BAD_PARAM},
        {"selector 4", "04", 16, KRO_RESULT_GEN_BAD_PARAM},
        {"output of length 0", "00", 0, KRO_RESULT_GEN_BAD_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only valid cases reach the firmware, so only they get a reply queued.
        if (c.result == KRO_RESULT_OK) fw->queueReply(KROFW_CMD_OPINFO_GET, hex("0000B1B2B3B4B5B6"));
        Bytes param = hex(c.param);
        memset(out, 0xEE, sizeof(out));
        BlobData p = {static_cast<u32>(param.size()), param.data()}, o = {c.outLength, out};
        EXPECT_EQ(c.result, orbinCmdOpInfoGet(hSensor, &p, &o));
        if (c.result == KRO_RESULT_OK) {
            // The whole 8-byte reply, status included, is copied, and the length is set to 8.
            EXPECT_EQ(8u, o.length);
            EXPECT_EQ(hex("0000B1B2B3B4B5B6"), Bytes(out, out + 8));
        } else {
            EXPECT_EQ(c.outLength, o.length);  // untouched
            EXPECT_EQ(0xEE, out[0]);
        }
    }
}

}  // namespace
}  // namespace orbintest
