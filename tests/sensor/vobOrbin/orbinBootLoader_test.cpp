// Boot-loader mode, SBL mode and the secure-bio connect against the scripted
// firmware: the frames and DFT bytes pinned by hand, the context left not
// initialised, the secure-bio output record laid out field by field, and the
// refusals.
#include <openssl/x509.h>

#include "orbinHarness.h"
#include "orbinVirtualSensor.h"
#include "palPersistentData.h"

namespace orbintest {
namespace {

const Bytes kGetVersion = hex("01");
// Word 0 mask, word 1 mask, word 0 value, word 1 value, argument 0.
const Bytes kEnterBootLoader = hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00000100" "00000000");
const Bytes kSetSbl = hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00004000" "00000000");
const Bytes kResetSbl = hex("AA" "FFFFFFFF" "FFFFBFFF" "00000000" "00008000" "00000000");

constexpr size_t kOutSize = 4978;
constexpr size_t kReplySize = 2234;

Bytes filled(size_t n, uint8_t value) { return Bytes(n, value); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}
void place(Bytes& b, size_t at, const Bytes& what) { std::copy(what.begin(), what.end(), b.begin() + at); }
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A secure-bio answer laid out by hand: count, blocks 0x41/0x42/0x43, fields of
// 0xF1.. with these lengths.
Bytes answer(uint16_t count, uint32_t l1 = 10, uint32_t l2 = 65, uint32_t l3 = 3, uint32_t l4 = 64, uint32_t l5 = 1) {
    Bytes r(kReplySize, 0);
    r[2] = static_cast<uint8_t>(count);
    r[3] = static_cast<uint8_t>(count >> 8);
    place(r, 4, filled(32, 0x41));
    place(r, 36, filled(32, 0x42));
    place(r, 68, le32(l1));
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

class OrbinBootLoaderTest : public OrbinTest {
protected:
    void SetUp() override {
        OrbinTest::SetUp();
        openInitialised();
        resetsBefore = fw->resets();
    }
    void TearDown() override {
        palDeletePersistentDataValue(ORBIN_DBG_KEY_PATH, "connectDelay");
        OrbinTest::TearDown();
    }
    u32 ioctl(u32 op, BlobData* in, BlobData* out) {
        action = {99, 99};
        return ops().pfnIoctl(hSensor, &action, op, in, out);
    }
    // The secure-bio connect with 32 bytes 0x10.., n, n data bytes 0xD0.. and the
    // rest of the caller's input 0xEE; the output starts as 0xCC everywhere.
    u32 secureBio(uint32_t n) {
        input.assign(ORBIN_SECURE_BIO_INPUT_SIZE, 0xEE);
        for (uint8_t i = 0; i < 32; ++i) input[i] = static_cast<uint8_t>(0x10 + i);
        place(input, 32, le32(n));
        for (uint32_t i = 0; i < n && 36 + i < input.size(); ++i) input[36 + i] = static_cast<uint8_t>(0xD0 + i);
        output.assign(kOutSize, 0xCC);
        BlobData in = {static_cast<u32>(input.size()), input.data()};
        BlobData out = {static_cast<u32>(output.size()), output.data()};
        return ioctl(VOB_IOCTL_CODE_SECURE_BIO_CONNECT, &in, &out);
    }
    Bytes out(size_t at, size_t n) const { return Bytes(output.begin() + at, output.begin() + at + n); }
    std::vector<uint8_t> commands() const {
        std::vector<uint8_t> ids;
        for (const Bytes& f : fw->frames()) ids.push_back(f.at(0));
        return ids;
    }

    // Sensor resets since the set-up (which reset it once).
    unsigned resets() const { return fw->resets() - resetsBefore; }

    ActionInfo action = {99, 99};
    Bytes input, output;
    unsigned resetsBefore = 0;
};

TEST_F(OrbinBootLoaderTest, EnteringTheBootLoaderSetsTheModeWordsAndEndsTheInitialisation) {
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_BL_ENTER, nullptr, &out));
    EXPECT_EQ(std::vector<Bytes>{kEnterBootLoader}, fw->frames());
    EXPECT_EQ(0u, hSensor->initialised);
    EXPECT_EQ(0u, hSensor->resetDone);

    hSensor->initialised = 1;
    fw->queueStatus(KROFW_CMD_SENSOR_MODE_SET, kFwBadCmd);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_BAD_CMD, ioctl(VOB_IOCTL_CODE_BL_ENTER, nullptr, &out));
    EXPECT_TRUE(log.contains("WARNING: Failed to enter Second Bootloader. Result = 209"));
    EXPECT_TRUE(log.contains("_orbinBootLoaderModeEnter failed. Result = 209"));
    EXPECT_EQ(1u, hSensor->initialised);
}

TEST_F(OrbinBootLoaderTest, LeavingTheBootLoaderWritesEightZeroBytes) {
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_BL_EXIT, nullptr, &out));
    ASSERT_EQ(KRO_RESULT_OK, _orbinDftWrite(hSensor));
    EXPECT_EQ((std::vector<Bytes>{hex("0000000000000000"), hex("0000000000000100")}), fw->dftWrites());
    EXPECT_TRUE(fw->frames().empty());
    EXPECT_EQ(0u, hSensor->initialised);

    hSensor->initialised = 1;
    device->failNext(vsensor::Endpoint::Control, 2);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, ioctl(VOB_IOCTL_CODE_BL_EXIT, nullptr, &out));
    EXPECT_TRUE(log.contains("VOB_IOCTL_CODE_BL_ENTER failed. Result = 202"));
    EXPECT_TRUE(log.contains("_orbinBootLoaderModeExit failed. Result = 202"));
    EXPECT_EQ(1u, hSensor->initialised);
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, _orbinDftWrite(hSensor));
    EXPECT_TRUE(log.contains("orbinProtoIoControl(KRODRV_IOCTL_WRITE_DFT). Result = 202"));
}

TEST_F(OrbinBootLoaderTest, APatchGoesToTheSensorUnchanged) {
    Bytes patch = hex("5A56505400010041");
    BlobData in = {static_cast<u32>(patch.size()), patch.data()}, out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_BL_PATCH_LOAD, &in, &out));
    EXPECT_EQ(std::vector<Bytes>{hex("7D" "5A56505400010041")}, fw->frames());
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(VOB_IOCTL_CODE_BL_PATCH_LOAD, nullptr, &out));
    EXPECT_TRUE(log.contains("Patch blob data is NULL"));
    EXPECT_TRUE(log.contains("VOB_IOCTL_CODE_BL_PATCH_LOAD failed. Result = 111"));
}

TEST_F(OrbinBootLoaderTest, SecureBioArgumentsAreRefusedBeforeAnythingIsSent) {
    Bytes in176(176, 0), out4978(kOutSize, 0), small(175, 0), large(177, 0), out4977(4977, 0), out4979(4979, 0);
    Bytes tooMuch(176, 0);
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinSecureBioConnect(hSensor, c.action, c.in, c.out));
        EXPECT_TRUE(log.contains(c.message));
    }
    EXPECT_TRUE(fw->frames().empty());
    EXPECT_EQ(0u, resets());
}

TEST_F(OrbinBootLoaderTest, SecureBioWithoutDataSendsTheCommandAloneAndLaysOutTheAnswer) {
    fw->queueReply(KROFW_CMD_SECURE_BIO_CONNECT, answer(3));
    ASSERT_EQ(KRO_RESULT_OK, secureBio(0));
    EXPECT_EQ(0, action.action);
    // 0xA6, the caller's 32 bytes, n = 0, zeros where the caller had 0xEE; then the
    // version read for the production mark. No mode words, no reset.
    ASSERT_EQ((std::vector<uint8_t>{0xA6, 0x01}), commands());
    Bytes expected = {0xA6};
    expected.insert(expected.end(), input.begin(), input.begin() + 32);
    expected.resize(177, 0);
    EXPECT_EQ(expected, fw->frames()[0]);
    EXPECT_EQ(0u, resets());

    EXPECT_EQ(hex("0300" "CCCC" "0A000000" "01040000" "5A040000"), out(0, 16));  // 1025: not a production part
    EXPECT_EQ(filled(32, 0x41), out(16, 32));
    EXPECT_EQ(filled(32, 0x42), out(48, 32));
    EXPECT_EQ(cat({filled(10, 0xF1), filled(1526, 0xCC)}), out(80, 1536));
    EXPECT_EQ(filled(65, 0xF2), out(1616, 65));
    EXPECT_EQ(cat({filled(3, 0xF3), filled(62, 0xCC)}), out(1681, 65));
    EXPECT_EQ(filled(32, 0x43), out(1746, 32));
    EXPECT_EQ(filled(64, 0xF4), out(1778, 64));
    EXPECT_EQ(cat({filled(1, 0xF5), filled(63, 0xCC)}), out(1842, 64));
    EXPECT_EQ(Bytes(g_orbinModelCaCertPreProduction, g_orbinModelCaCertPreProduction + 1025), out(1906, 1025));
    EXPECT_EQ(filled(511, 0xCC), out(1906 + 1025, 511));
    EXPECT_EQ(Bytes(g_orbinIntermediateCaCert, g_orbinIntermediateCaCert + 1114), out(3442, 1114));
    EXPECT_EQ(filled(kOutSize - 4556, 0xCC), out(4556, kOutSize - 4556));
}

TEST_F(OrbinBootLoaderTest, AnAnswerWithCountZeroGivesOnlyTheCountAndBlock1) {
    fw->queueReply(KROFW_CMD_SECURE_BIO_CONNECT, answer(0));
    ASSERT_EQ(KRO_RESULT_OK, secureBio(0));
    EXPECT_EQ((std::vector<uint8_t>{0xA6}), commands());
    Bytes expected(kOutSize, 0xCC);
    place(expected, 0, hex("0000"));
    place(expected, 16, filled(32, 0x41));
    EXPECT_EQ(expected, output);
}

TEST_F(OrbinBootLoaderTest, AnswersThatDoNotFitAreRefusedAndLeaveTheOutputAlone) {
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
        EXPECT_EQ(c.result, secureBio(0));
        EXPECT_EQ(Bytes(kOutSize, 0xCC), output);
    }
}

TEST_F(OrbinBootLoaderTest, SecureBioWithDataRunsInsideSblModeAndLeavesTheContextToBeInitialised) {
    fw->queueReply(KROFW_CMD_SECURE_BIO_CONNECT, answer(1));
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, secureBio(5));
    // Version, SBL set, (reset) version, 0xA6, SBL reset, (reset) version, version.
    ASSERT_EQ((std::vector<uint8_t>{0x01, 0xAA, 0x01, 0xA6, 0xAA, 0x01, 0x01}), commands());
    const std::vector<Bytes> frames = fw->frames();
    EXPECT_EQ(kSetSbl, frames[1]);
    EXPECT_EQ(kResetSbl, frames[4]);
    Bytes expected = {0xA6};
    expected.insert(expected.end(), input.begin(), input.begin() + 36);
    for (uint8_t v : {0xD0, 0xD1, 0xD2, 0xD3, 0xD4}) expected.push_back(v);
    expected.resize(177, 0);
    EXPECT_EQ(expected, frames[3]);
    EXPECT_EQ(2u, resets());
    // The sensor was reset: the next initialisation reads it and starts a session.
    EXPECT_EQ(0u, hSensor->initialised);
    EXPECT_EQ(0u, hSensor->resetDone);
    EXPECT_TRUE(log.contains("Delay Connect for 0 ms after Reset"));
    EXPECT_TRUE(log.contains("ProductId = 65"));
    EXPECT_TRUE(log.contains("ProductId = 65, prodcert = 0"));
    EXPECT_EQ(hex("0100"), out(0, 2));
    EXPECT_EQ(KRO_RESULT_OK, initialise());
    EXPECT_EQ(1u, hSensor->initialised);
}

TEST_F(OrbinBootLoaderTest, AFailedSensorResetInTheSblChangeIsReported) {
    winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, 0x13);  // CR_FAILURE
    zeltest::LogCapture log;
    const u32 result = secureBio(1);
    EXPECT_NE(KRO_RESULT_OK, result);
    EXPECT_TRUE(log.contains("Failed to reset the sensor. Result = " + std::to_string(result)));
    // The command was never sent, and no output was written.
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0xAA}), commands());
    EXPECT_EQ(Bytes(kOutSize, 0xCC), output);
}

TEST_F(OrbinBootLoaderTest, ProductionPartsGetThe1023ByteModelCertificateAndBothChainToTheIntermediate) {
    for (bool production : {true, false}) {
        SCOPED_TRACE(production ? "production" : "not production");
        fw->setReplyFilter([production](uint8_t command, Bytes& reply) {
            if (command == KROFW_CMD_GET_VERSION && reply.size() >= 36) reply[34] = production ? 0x00 : 0x01;
        });
        fw->queueReply(KROFW_CMD_SECURE_BIO_CONNECT, answer(1));
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, secureBio(0));
        EXPECT_TRUE(log.contains(production ? "prodcert = 1" : "prodcert = 0"));
        const uint32_t modelLength = kro::loadLe32(&output[8]);
        EXPECT_EQ(production ? 1023u : 1025u, modelLength);
        EXPECT_EQ(1114u, kro::loadLe32(&output[12]));

        // OpenSSL reads both certificates and checks the model CA's signature with the
        // intermediate's key.
        const unsigned char* p = &output[1906];
        X509* model = d2i_X509(nullptr, &p, modelLength);
        ASSERT_NE(nullptr, model);
        EXPECT_EQ(&output[1906] + modelLength, p);
        p = &output[3442];
        X509* intermediate = d2i_X509(nullptr, &p, 1114);
        ASSERT_NE(nullptr, intermediate);
        EVP_PKEY* key = X509_get0_pubkey(intermediate);
        EXPECT_EQ(1, X509_verify(model, key));
        EXPECT_EQ(0, X509_NAME_cmp(X509_get_issuer_name(model), X509_get_subject_name(intermediate)));
        X509_free(model);
        X509_free(intermediate);
    }
}

TEST_F(OrbinBootLoaderTest, TheConnectDelayIsReadAndBounded) {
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
        EXPECT_EQ(KRO_RESULT_OK, _orbinSblModeSet(hSensor, 0));
        EXPECT_TRUE(log.contains(c.line));
    }
    // Without a reset asked for, only the mode words and the version read go out.
    EXPECT_EQ((std::vector<uint8_t>{0xAA, 0x01, 0xAA, 0x01, 0xAA, 0x01}), commands());
    EXPECT_EQ(0u, resets());
    EXPECT_EQ(1u, hSensor->initialised);
}

TEST_F(OrbinBootLoaderTest, PipeTimeoutsEqualToTheCurrentOnesAreNotSetAgain) {
    winapi::faultRecord(true);
    u32 oldRequest = 0, oldReply = 0;
    EXPECT_EQ(KRO_RESULT_OK, _orbinSetPipeTimeouts(hSensor, 2000, 2000, &oldRequest, &oldReply));
    winapi::faultRecord(false);
    EXPECT_EQ(2000u, oldRequest);
    EXPECT_EQ(2000u, oldReply);
    for (const std::string& call : winapi::faultRecordedCalls()) EXPECT_NE("WinUsb_SetPipePolicy", call);
}

// The whole road against the virtual sensor: SBL mode set, the sensor reset, the
// command, SBL mode reset, the sensor reset again; the context then initialises anew.
TEST_F(OrbinVirtualTest, SecureBioConnectAgainstTheVirtualSensor) {
    openInitialised();
    for (uint32_t n : {0u, 5u}) {
        SCOPED_TRACE(n);
        const uint32_t boots = sensor->snapshot().boots;
        Bytes input(ORBIN_SECURE_BIO_INPUT_SIZE, 0);
        for (uint8_t i = 0; i < 32; ++i) input[i] = static_cast<uint8_t>(0x60 + i);
        place(input, 32, le32(n));
        for (uint32_t i = 0; i < n; ++i) input[36 + i] = 0x99;
        Bytes output(kOutSize, 0xCC);
        BlobData in = {static_cast<u32>(input.size()), input.data()};
        BlobData out = {static_cast<u32>(output.size()), output.data()};
        ActionInfo action = {0, 0};
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_SECURE_BIO_CONNECT, &in, &out));
        EXPECT_EQ(hex("0100"), Bytes(output.begin(), output.begin() + 2));
        EXPECT_EQ(Bytes(input.begin(), input.begin() + 32), Bytes(output.begin() + 16, output.begin() + 48));
        EXPECT_EQ(256u, kro::loadLe32(&output[4]));
        EXPECT_EQ(1023u, kro::loadLe32(&output[8]));  // a production part
        EXPECT_EQ(0x04, output[1616]);
        EXPECT_EQ(Bytes(g_orbinModelCaCertProduction, g_orbinModelCaCertProduction + 1023),
                  Bytes(output.begin() + 1906, output.begin() + 1906 + 1023));
        if (n == 0) {
            EXPECT_EQ(boots, sensor->snapshot().boots);
            EXPECT_EQ(1u, hSensor->initialised);
        } else {
            EXPECT_EQ(boots + 2, sensor->snapshot().boots);
            EXPECT_EQ(0x00800000u, sensor->snapshot().modeWords[1]);  // SBL mode reset again
            EXPECT_EQ(0u, hSensor->initialised);
            ASSERT_EQ(KRO_RESULT_OK, initialise());
        }
    }
}

}  // namespace
}  // namespace orbintest
