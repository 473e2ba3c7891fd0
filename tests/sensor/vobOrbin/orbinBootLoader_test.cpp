// Boot-loader mode, SBL mode and the secure-bio connect. Against the virtual sensor:
// the mode-word and patch frames pinned by hand, the DFT writes by their effect, the
// SBL round with its resets, the context left not initialised, the refusals, the
// production mark, the connect delay. Against the scripted firmware: secure-bio
// answers the virtual sensor never gives, laid out by hand, and the output record
// field by field.
#include <openssl/x509.h>

#include "orbinVirtualSensor.h"
#include "palPersistentData.h"

namespace orbintest {
namespace {

// Word 0 mask, word 1 mask, word 0 value, word 1 value, argument 0.
const Bytes kEnterBootLoader = hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00000100" "00000000");
// Same layout as the boot-loader frame. Read as little-endian words, this one puts 0x00400000 into
// word 1 to turn SBL mode on.
const Bytes kSetSbl = hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00004000" "00000000");
// The word 1 value here reads as 0x00800000. The SBL round test finds that word left in the sensor
// once the round is over.
const Bytes kResetSbl = hex("AA" "FFFFFFFF" "FFFFBFFF" "00000000" "00008000" "00000000");

// The only output length the secure-bio connect accepts; 4977 and 4979 bytes are refused. The
// record ends with the intermediate certificate at 3442 + 1114 = 4556, and the bytes after it are
// never written.
constexpr size_t kOutSize = 4978;
// Length of a hand-made scripted answer. Its last field starts at 2084 and has room for 150 bytes,
// so 2084 + 150 = 2234.
constexpr size_t kReplySize = 2234;

Bytes filled(size_t n, uint8_t value) { return Bytes(n, value); }
using zeltest::concat;
// Returns a copy shortened to n bytes, so an answer can end inside a field it announces.
Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}
// Overwrites in place starting at offset at. It never grows the buffer, so what must fit inside b.
void place(Bytes& b, size_t at, const Bytes& what) { std::copy(what.begin(), what.end(), b.begin() + at); }
// Little-endian, as the sensor's fields are: 141 gives 8D 00 00 00.
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The caller's secure-bio input: 32 bytes 0x10.., n, n data bytes 0xD0.., and 0xEE in
// the rest (which must not reach the sensor).
Bytes secureBioInput(uint32_t n) {
    Bytes input(ORBIN_SECURE_BIO_INPUT_SIZE, 0xEE);
    for (uint8_t i = 0; i < 32; ++i) input[i] = static_cast<uint8_t>(0x10 + i);
    place(input, 32, le32(n));
    // For a large n the bound stops writing at the end of the buffer, while the length word at
    // offset 32 still says n.
    for (uint32_t i = 0; i < n && 36 + i < input.size(); ++i) input[36 + i] = static_cast<uint8_t>(0xD0 + i);
    return input;
}

// The 0xA6 frame of that input: the 36 fixed bytes, the n data bytes, zeros.
Bytes secureBioFrame(const Bytes& input, uint32_t n) {
    Bytes frame = {0xA6};
    // Takes the 32 leading bytes, the length word and exactly n data bytes, so none of the
    // caller's 0xEE filler appears in the frame.
    frame.insert(frame.end(), input.begin(), input.begin() + 36 + n);
    // 177 bytes in all: the command byte plus room for the 176-byte input, with zeros after the
    // data. With n = 5 that is 42 bytes and then 135 zeros. The same sum bounds n: 36 + 141 would
    // overrun 176, which is why the refusal test uses 141.
    frame.resize(177, 0);
    return frame;
}

// Goes through the module's ioctl table as an outside caller would. The output is filled with 0xCC
// first, so any byte the driver does not write shows as 0xCC. The input is copied so the blob can
// point at a mutable buffer.
u32 secureBio(OrbinSensorContext* hSensor, const Bytes& input, Bytes* output) {
    Bytes in = input;
    output->assign(kOutSize, 0xCC);
    BlobData inBlob = {static_cast<u32>(in.size()), in.data()};
    BlobData outBlob = {static_cast<u32>(output->size()), output->data()};
    // Both fields start at 99, so the check below shows that the ioctl itself set the action to
    // ACTION_DONE.
    ActionInfo action = {99, 99};
    const u32 result =
        vobGetModuleDef(0)->iface.pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_SECURE_BIO_CONNECT, &inBlob, &outBlob);
    EXPECT_EQ(ACTION_DONE, action.action);
    return result;
}

// Copies n bytes from offset, so a test can compare one field of the output record.
Bytes at(const Bytes& b, size_t offset, size_t n) { return Bytes(b.begin() + offset, b.begin() + offset + n); }

class OrbinBootLoaderTest : public OrbinVirtualTest {
protected:
    // The connect delay lives in persistent data. It is removed here, or a value set by one test
    // would carry into the next.
    void TearDown() override {
        palDeletePersistentDataValue(ORBIN_DBG_KEY_PATH, "connectDelay");
        OrbinVirtualTest::TearDown();
    }
    // Passes an empty output blob, since the boot-loader ioctls used here hand back no data.
    u32 ioctl(u32 op, BlobData* in) {
        ActionInfo action = {99, 99};
        BlobData out = {0, nullptr};
        return ops().pfnIoctl(hSensor, &action, op, in, &out);
    }
    // Settings under which the virtual sensor starts in the second boot loader, as the exit and
    // patch tests need.
    static vsensor::FactorySettings inBootLoader() {
        vsensor::FactorySettings factory;
        factory.bootMode = vsensor::fw::BootMode::SecondBootLoader;
        return factory;
    }
};

// Entering sends one mode-word frame and sets word 1 to 0x00010000. The sensor is not booted again
// here. The context is marked not initialised, so the next initialisation reads the sensor afresh
// and sees product id 'B'.
TEST_F(OrbinBootLoaderTest, EnteringTheBootLoaderSetsTheModeWordsAndEndsTheInitialisation) {
    openWith();
    const uint32_t boots = snapshot().boots;
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_BL_ENTER, nullptr));
    EXPECT_EQ(std::vector<Bytes>{kEnterBootLoader}, wire.frames());
    EXPECT_EQ(0x00010000u, snapshot().modeWords[1]);
    EXPECT_EQ(boots, snapshot().boots);  // the next initialisation resets it
    EXPECT_EQ(0u, hSensor->initialised);
    EXPECT_EQ(0u, hSensor->resetDone);
    ASSERT_EQ(KRO_RESULT_OK, initialise());
    EXPECT_EQ('B', hSensor->deviceInfo.productId);

    // The mark is set by hand to show that a failed enter leaves it as it was.
    hSensor->initialised = 1;
    // Status 0x0401 from the sensor comes back as KRO_RESULT_SENSOR_BAD_CMD, which the log prints
    // as 209.
    scenario().forceStatus(KROFW_CMD_SENSOR_MODE_SET, 0x0401);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, ioctl(VOB_IOCTL_CODE_BL_ENTER, nullptr));
    EXPECT_TRUE(log.contains("WARNING: Failed to enter Second Bootloader. Result = 209"));
    EXPECT_TRUE(log.contains("_orbinBootLoaderModeEnter failed. Result = 209"));
    EXPECT_EQ(1u, hSensor->initialised);
}

// No command frame goes out. The DFT bytes are vendor control writes (request type 0x40, request
// 0x15, 8 bytes). The exit makes one write, which clears word 1; _orbinDftWrite makes the other,
// which sets word 1 to 0x00010000.
TEST_F(OrbinBootLoaderTest, LeavingTheBootLoaderWritesTheDftBytesTheSensorExpects) {
    openWith(inBootLoader());
    // Eight zero bytes: out of the boot loader at the next boot. The sensor stalls on
    // any other bytes than these and 00 00 00 00 00 00 01 00.
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_BL_EXIT, nullptr));
    EXPECT_EQ(0u, snapshot().modeWords[1]);
    EXPECT_EQ(0u, hSensor->initialised);
    ASSERT_EQ(KRO_RESULT_OK, _orbinDftWrite(hSensor));
    EXPECT_EQ(0x00010000u, snapshot().modeWords[1]);
    EXPECT_TRUE(wire.frames().empty());
    size_t dftWrites = 0;
    for (const WINUSB_SETUP_PACKET& setup : device->controlLog())
        dftWrites += setup.RequestType == 0x40 && setup.Request == 0x15 && setup.Length == 8;
    EXPECT_EQ(2u, dftWrites);

    hSensor->initialised = 1;
    // Two failing control transfers make the exit's DFT write fail and then the direct call fail,
    // both with 202. The context keeps its initialised mark.
    device->failNext(vsensor::Endpoint::Control, 2);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, ioctl(VOB_IOCTL_CODE_BL_EXIT, nullptr));
    EXPECT_TRUE(log.contains("VOB_IOCTL_CODE_BL_ENTER failed. Result = 202"));
    EXPECT_TRUE(log.contains("_orbinBootLoaderModeExit failed. Result = 202"));
    EXPECT_EQ(1u, hSensor->initialised);
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, _orbinDftWrite(hSensor));
    EXPECT_TRUE(log.contains("orbinProtoIoControl(KRODRV_IOCTL_WRITE_DFT). Result = 202"));
}

// The patch frame is 0x7D followed by the patch bytes exactly as given. A null blob is refused
// with 111 before anything is sent.
TEST_F(OrbinBootLoaderTest, APatchGoesToTheSensorUnchanged) {
    openWith(inBootLoader());
    Bytes patch = hex("5A56505400010041");
    BlobData in = {static_cast<u32>(patch.size()), patch.data()};
    zeltest::LogCapture log;
    // The boot loader refuses so short a patch; what matters here is what went out.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(VOB_IOCTL_CODE_BL_PATCH_LOAD, &in));
    EXPECT_EQ(std::vector<Bytes>{hex("7D" "5A56505400010041")}, wire.frames());
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(VOB_IOCTL_CODE_BL_PATCH_LOAD, nullptr));
    EXPECT_TRUE(log.contains("Patch blob data is NULL"));
    EXPECT_TRUE(log.contains("VOB_IOCTL_CODE_BL_PATCH_LOAD failed. Result = 111"));
}

// Each case fails with KRO_RESULT_GEN_BAD_PARAM and logs its own line. After all of them no frame
// has gone out and the sensor has not been booted.
TEST_F(OrbinBootLoaderTest, SecureBioArgumentsAreRefusedBeforeAnythingIsSent) {
    openWith();
    Bytes in176(176, 0), out4978(kOutSize, 0), small(175, 0), large(177, 0), out4977(4977, 0), out4979(4979, 0);
    Bytes tooMuch(176, 0);
    // The data length at offset 32 says 141. Because 36 + 141 exceeds the 176-byte input, the call
    // is refused even though both buffer sizes are right.
    place(tooMuch, 32, le32(141));
    BlobData in = {176, in176.data()}, out = {kOutSize, out4978.data()};
    BlobData inSmall = {175, small.data()}, inLarge = {177, large.data()}, inNull = {176, nullptr};
    BlobData outSmall = {4977, out4977.data()}, outLarge = {4979, out4979.data()};
    BlobData inTooMuch = {176, tooMuch.data()};
    ActionInfo act = {0, 0};
    struct Case {
        const char* name;
        ActionInfo* action;
        BlobData* in;
        BlobData* out;
        const char* message;
    } cases[] = {
        {"no action", nullptr, &in, &out, "Invalid pointer"},
        {"no input", &act, nullptr, &out, "Invalid pointer"},
        {"input of 175 bytes", &act, &inSmall, &out, "Invalid size of input buffer"},
        {"input of 177 bytes", &act, &inLarge, &out, "Invalid size of input buffer"},
        {"input without data", &act, &inNull, &out, "Invalid size of input buffer"},
        {"output of 4977 bytes", &act, &in, &outSmall, "Invalid size of output buffer"},
        {"output of 4979 bytes", &act, &in, &outLarge, "Invalid size of output buffer"},
        {"141 data bytes", &act, &inTooMuch, &out, "Invalid size of input data: 141"},
    };
    const uint32_t boots = snapshot().boots;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinSecureBioConnect(hSensor, c.action, c.in, c.out));
        EXPECT_TRUE(log.contains(c.message));
    }
    EXPECT_TRUE(wire.frames().empty());
    EXPECT_EQ(boots, snapshot().boots);
}

// With no data the command goes out alone: no mode words, no reset, and the context stays
// initialised. The output starts with count 1, written 01 00.
TEST_F(OrbinBootLoaderTest, SecureBioWithoutDataSendsTheCommandAlone) {
    openWith();
    const uint32_t boots = snapshot().boots;
    const Bytes input = secureBioInput(0);
    Bytes output;
    ASSERT_EQ(KRO_RESULT_OK, secureBio(hSensor, input, &output));
    // 0xA6 with zeros where the caller had 0xEE, then the version for the production
    // mark. No mode words, no reset.
    ASSERT_EQ((std::vector<u8>{0xA6, 0x01}), wire.commands());
    EXPECT_EQ(secureBioFrame(input, 0), wire.frames()[0]);
    EXPECT_EQ(boots, snapshot().boots);
    EXPECT_EQ(1u, hSensor->initialised);
    EXPECT_EQ(hex("0100"), at(output, 0, 2));
    EXPECT_EQ(at(input, 0, 32), at(output, 16, 32));  // this sensor's block 1 echoes the input
}

// With data the connect runs SBL on, reset, 0xA6, SBL off, reset, so the sensor boots twice and
// any session handle is dropped. When paired, the first frame is the close-notify record, which
// shifts every frame index by one.
TEST_F(OrbinBootLoaderTest, SecureBioWithDataRunsInsideSblModeAndLeavesTheContextToBeInitialised) {
    for (bool paired : {false, true}) {
        SCOPED_TRACE(paired ? "paired" : "unpaired");
        openWith(vsensor::FactorySettings(), paired);
        const uint32_t boots = snapshot().boots;
        const Bytes input = secureBioInput(5);
        Bytes output;
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, secureBio(hSensor, input, &output));
        // (close-notify) version, SBL set, reset, version, 0xA6, SBL reset, reset,
        // version, version.
        std::vector<u8> commands = wire.commands();
        if (paired) {
            ASSERT_FALSE(commands.empty());
            commands.erase(commands.begin());  // the close-notify record
        }
        ASSERT_EQ((std::vector<u8>{0x01, 0xAA, 0x01, 0xA6, 0xAA, 0x01, 0x01}), commands);
        const std::vector<Bytes> frames = wire.frames();
        const size_t first = paired ? 1 : 0;
        // frames[first] is the version read. The frames at +1, +3 and +4 are the SBL set, the
        // command and the SBL reset; the resets themselves send no frame.
        EXPECT_EQ(kSetSbl, frames[first + 1]);
        EXPECT_EQ(secureBioFrame(input, 5), frames[first + 3]);
        EXPECT_EQ(kResetSbl, frames[first + 4]);
        EXPECT_EQ(boots + 2, snapshot().boots);
        EXPECT_EQ(0x00800000u, snapshot().modeWords[1]);  // SBL mode off again
        EXPECT_EQ(nullptr, hSensor->hTls);
        EXPECT_TRUE(log.contains("Delay Connect for 0 ms after Reset"));
        EXPECT_TRUE(log.contains("ProductId = 65, prodcert = 1"));
        EXPECT_EQ(hex("0100"), at(output, 0, 2));
        // The sensor was reset: the next initialisation reads it and starts a session.
        EXPECT_EQ(0u, hSensor->initialised);
        EXPECT_EQ(0u, hSensor->resetDone);
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        EXPECT_EQ(1u, hSensor->initialised);
        if (paired) {
            EXPECT_NE(nullptr, hSensor->hTls);
            EXPECT_EQ(KRO_RESULT_OK, secureBio(hSensor, secureBioInput(0), &output));  // through the new session
        }
    }
}

// The reset after the SBL set fails, so the sequence stops after the version read and the
// mode-word frame. The result is logged, and the output keeps its 0xCC fill.
TEST_F(OrbinBootLoaderTest, AFailedSensorResetInTheSblChangeIsReported) {
    openWith();
    winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, 0x13);  // CR_FAILURE
    zeltest::LogCapture log;
    Bytes output;
    const u32 result = secureBio(hSensor, secureBioInput(1), &output);
    EXPECT_NE(KRO_RESULT_OK, result);
    EXPECT_TRUE(log.contains("Failed to reset the sensor. Result = " + std::to_string(result)));
    // The command was never sent, and no output was written.
    EXPECT_EQ((std::vector<u8>{0x01, 0xAA}), wire.commands());
    EXPECT_EQ(Bytes(kOutSize, 0xCC), output);
}

// The production mark in the version record picks the model certificate: 1023 bytes for a
// production part, 1025 otherwise. Its length is at output offset 8 and the certificate sits at
// 1906. The intermediate's length, 1114, is at offset 12 and it sits at 3442, since 1906 plus the
// 1536-byte model slot gives 3442.
TEST_F(OrbinBootLoaderTest, TheProductionMarkChoosesTheModelCertificateAndBothChainToTheIntermediate) {
    for (bool production : {true, false}) {
        SCOPED_TRACE(production ? "production" : "not production");
        vsensor::FactorySettings factory;
        factory.productionPart = production;
        openWith(factory);
        Bytes output;
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, secureBio(hSensor, secureBioInput(0), &output));
        EXPECT_TRUE(log.contains(production ? "prodcert = 1" : "prodcert = 0"));
        const uint32_t modelLength = kro::loadLe32(&output[8]);
        EXPECT_EQ(production ? 1023u : 1025u, modelLength);
        EXPECT_EQ(1114u, kro::loadLe32(&output[12]));

        // OpenSSL reads both certificates and checks the model CA's signature with the
        // intermediate's key.
        const unsigned char* p = &output[1906];
        X509* model = d2i_X509(nullptr, &p, modelLength);
        ASSERT_NE(nullptr, model);
        // The parser stops exactly at the stated length, so the length field covers the whole
        // certificate and nothing after it.
        EXPECT_EQ(&output[1906] + modelLength, p);
        p = &output[3442];
        X509* intermediate = d2i_X509(nullptr, &p, 1114);
        ASSERT_NE(nullptr, intermediate);
        EXPECT_EQ(1, X509_verify(model, X509_get0_pubkey(intermediate)));
        EXPECT_EQ(0, X509_NAME_cmp(X509_get_issuer_name(model), X509_get_subject_name(intermediate)));
        X509_free(model);
        X509_free(intermediate);
    }
}

// The delay is read from persistent data at each SBL change. It is 0 when absent and at most 10000
// ms, so 4000000000 is logged as 10000.
TEST_F(OrbinBootLoaderTest, TheConnectDelayIsReadAndBounded) {
    openWith();
    struct Case {
        const char* name;
        bool set;
        u32 value;
        const char* line;
    } cases[] = {
        {"absent", false, 0, "Delay Connect for 0 ms after Reset"},
        {"250 ms", true, 250, "Delay Connect for 250 ms after Reset"},
        {"above the limit", true, 4000000000u, "Delay Connect for 10000 ms after Reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palDeletePersistentDataValue(ORBIN_DBG_KEY_PATH, "connectDelay");
        if (c.set) {
            ASSERT_EQ(KRO_RESULT_OK, palSetPersistentDataLongValue(ORBIN_DBG_KEY_PATH, "connectDelay", c.value));
        }
        zeltest::LogCapture log;
        // Argument 0 asks for no reset. Each case therefore sends only the mode-word frame and a
        // version read, and the context stays initialised.
        EXPECT_EQ(KRO_RESULT_OK, _orbinSblModeSet(hSensor, 0));
        EXPECT_TRUE(log.contains(c.line));
    }
    // Without a reset asked for, only the mode words and the version read go out.
    EXPECT_EQ((std::vector<u8>{0xAA, 0x01, 0xAA, 0x01, 0xAA, 0x01}), wire.commands());
    EXPECT_EQ(1u, hSensor->initialised);
}

// When 2000 ms is asked for both pipes and they already have it, the old values are still reported
// and WinUsb_SetPipePolicy is never called.
TEST_F(OrbinBootLoaderTest, PipeTimeoutsEqualToTheCurrentOnesAreNotSetAgain) {
    openWith();
    winapi::faultRecord(true);
    u32 oldRequest = 0, oldReply = 0;
    EXPECT_EQ(KRO_RESULT_OK, _orbinSetPipeTimeouts(hSensor, 2000, 2000, &oldRequest, &oldReply));
    winapi::faultRecord(false);
    EXPECT_EQ(2000u, oldRequest);
    EXPECT_EQ(2000u, oldReply);
    for (const std::string& call : winapi::faultRecordedCalls()) EXPECT_NE("WinUsb_SetPipePolicy", call);
}

// ---- Answers the virtual sensor never gives (scripted firmware) ----------------------

// A secure-bio answer laid out by hand: count, blocks 0x41/0x42/0x43, fields of
// 0xF1.. with these lengths.
Bytes answer(uint16_t count, uint32_t l1 = 10, uint32_t l2 = 65, uint32_t l3 = 3, uint32_t l4 = 64, uint32_t l5 = 1) {
    // Bytes 0-1, the status, stay zero, and the count goes little-endian into bytes 2-3. Each
    // field has a length word and a fixed slot of 1536, 140, 140, 148 or 150 bytes. A field is
    // filled only up to its slot, so an overlong length can be announced without overrunning the
    // buffer.
    Bytes r(kReplySize, 0);
    r[2] = static_cast<uint8_t>(count);
    r[3] = static_cast<uint8_t>(count >> 8);
    place(r, 4, filled(32, 0x41));
    place(r, 36, filled(32, 0x42));
    place(r, 68, le32(l1));
    // Field 1's slot runs from 72 to 1607, so the next length word sits at 1608.
    place(r, 72, filled(std::min<uint32_t>(l1, 1536), 0xF1));
    place(r, 1608, le32(l2));
    place(r, 1612, filled(std::min<uint32_t>(l2, 140), 0xF2));
    place(r, 1752, le32(l3));
    place(r, 1756, filled(std::min<uint32_t>(l3, 140), 0xF3));
    place(r, 1896, filled(32, 0x43));
    place(r, 1928, le32(l4));
    place(r, 1932, filled(std::min<uint32_t>(l4, 148), 0xF4));
    place(r, 2080, le32(l5));
    place(r, 2084, filled(std::min<uint32_t>(l5, 150), 0xF5));
    return r;
}

// Runs against the scripted firmware, opened and initialised in SetUp, so every frame recorded
// afterwards belongs to the test.
class OrbinSecureBioAnswerTest : public OrbinTest {
protected:
    void SetUp() override {
        OrbinTest::SetUp();
        openInitialised();
    }
    std::vector<u8> commands() const {
        std::vector<u8> ids;
        // Collects the command id of each frame sent, taken from the frame's first byte.
        for (const Bytes& f : fw->frames()) ids.push_back(f.at(0));
        return ids;
    }
    Bytes output;
};

// Count 3 with the default lengths. In the output the fields get slots of 1536, 65, 65, 64 and 64
// bytes, laid out back to back from 80. Field 1 (10 bytes), field 3 (3 bytes) and field 5 (1 byte)
// leave the rest of their slots at 0xCC, and bytes 2-3 are never written. A version read follows
// the command and picks the model certificate.
TEST_F(OrbinSecureBioAnswerTest, TheOutputRecordTakesEachFieldAtItsPlace) {
    fw->queueReply(KROFW_CMD_SECURE_BIO_CONNECT, answer(3));
    ASSERT_EQ(KRO_RESULT_OK, secureBio(hSensor, secureBioInput(0), &output));
    EXPECT_EQ((std::vector<u8>{0xA6, 0x01}), commands());
    // Count; 2 bytes left alone; L1; 1025: this model's version record marks no
    // production part; 1114.
    EXPECT_EQ(hex("0300" "CCCC" "0A000000" "01040000" "5A040000"), at(output, 0, 16));
    EXPECT_EQ(filled(32, 0x41), at(output, 16, 32));
    EXPECT_EQ(filled(32, 0x42), at(output, 48, 32));
    EXPECT_EQ(concat({filled(10, 0xF1), filled(1526, 0xCC)}), at(output, 80, 1536));
    EXPECT_EQ(filled(65, 0xF2), at(output, 1616, 65));
    EXPECT_EQ(concat({filled(3, 0xF3), filled(62, 0xCC)}), at(output, 1681, 65));
    EXPECT_EQ(filled(32, 0x43), at(output, 1746, 32));
    EXPECT_EQ(filled(64, 0xF4), at(output, 1778, 64));
    EXPECT_EQ(concat({filled(1, 0xF5), filled(63, 0xCC)}), at(output, 1842, 64));
    EXPECT_EQ(Bytes(g_orbinModelCaCertPreProduction, g_orbinModelCaCertPreProduction + 1025), at(output, 1906, 1025));
    EXPECT_EQ(filled(511, 0xCC), at(output, 1906 + 1025, 511));
    EXPECT_EQ(Bytes(g_orbinIntermediateCaCert, g_orbinIntermediateCaCert + 1114), at(output, 3442, 1114));
    EXPECT_EQ(filled(kOutSize - 4556, 0xCC), at(output, 4556, kOutSize - 4556));
}

// With count 0 no version read follows. Only the count and block 0x41 are written; everything
// else, the lengths included, stays 0xCC.
TEST_F(OrbinSecureBioAnswerTest, AnAnswerWithCountZeroGivesOnlyTheCountAndBlock1) {
    fw->queueReply(KROFW_CMD_SECURE_BIO_CONNECT, answer(0));
    ASSERT_EQ(KRO_RESULT_OK, secureBio(hSensor, secureBioInput(0), &output));
    EXPECT_EQ((std::vector<u8>{0xA6}), commands());
    Bytes expected(kOutSize, 0xCC);
    place(expected, 0, hex("0000"));
    place(expected, 16, filled(32, 0x41));
    EXPECT_EQ(expected, output);
}

// Lengths one past the output slots (1537, 66, 66, 65, 65) are refused as an unexpected format,
// and answers cut short count as a malfunction. In every case no output byte changes, so the
// record is written only once the whole answer has been checked.
TEST_F(OrbinSecureBioAnswerTest, AnswersThatDoNotFitAreRefusedAndLeaveTheOutputAlone) {
    struct Case {
        const char* name;
        Bytes reply;
        u32 result;
    } cases[] = {
        {"field 1 of 1537 bytes", answer(1, 1537), KRO_RESULT_GEN_UNEXPECTED_FORMAT},
        {"field 2 of 66 bytes", answer(1, 10, 66), KRO_RESULT_GEN_UNEXPECTED_FORMAT},
        {"field 3 of 66 bytes", answer(1, 10, 65, 66), KRO_RESULT_GEN_UNEXPECTED_FORMAT},
        {"field 4 of 65 bytes", answer(1, 10, 65, 3, 65), KRO_RESULT_GEN_UNEXPECTED_FORMAT},
        {"field 5 of 65 bytes", answer(1, 10, 65, 3, 64, 65), KRO_RESULT_GEN_UNEXPECTED_FORMAT},
        {"answer cut before field 5", cut(answer(1), 2084), KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"answer cut in block 1", cut(answer(0), 20), KRO_RESULT_SENSOR_MALFUNCTIONED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw->queueReply(KROFW_CMD_SECURE_BIO_CONNECT, c.reply);
        EXPECT_EQ(c.result, secureBio(hSensor, secureBioInput(0), &output));
        EXPECT_EQ(Bytes(kOutSize, 0xCC), output);
    }
}

}  // namespace
}  // namespace orbintest
