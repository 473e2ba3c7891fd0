// Pairing through io-controls 9 and 10 against a firmware whose 0x93 answers are made
// by the test with OpenSSL: both modes, the size protocol, the pairing data taken apart
// after data protection, and every refusal of a malformed or forged answer.
#include <cstring>

#include "orbinHarness.h"
#include "pairingSupport.h"
#include "palCrypto.h"
#include "palPersistentData.h"
#include "zelTest.h"

namespace orbintest {
namespace {

using pairtest::Bytes;
using pairtest::EccKey;

const Bytes kPsk = [] {
    Bytes b(64);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)(0x10 + i);
    return b;
}();
const Bytes kIdentity = [] {
    Bytes b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)(0xC0 + i);
    return b;
}();

Bytes statusOk(const Bytes& data) {
    Bytes r = {0, 0};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

void putLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

class PairingTest : public OrbinTest {
protected:
    void SetUp() override {
        OrbinTest::SetUp();
        ASSERT_EQ(KRO_RESULT_OK, palCryptoInitialize());
        ss = pairtest::generateKey();
        // The scripted sensor reports firmware 10.1 with the key-selection flag: row
        // (10, 1, 1) of the sensor-signing keys, the test's own key in a table handed
        // to the module in place of the built-in one.
        setSigningKeys(pairtest::signingKeyRow(10, 1, 1, ss));
    }
    void TearDown() override {
        orbinSecuritySSKeysSelect(nullptr, 0);
        OrbinTest::TearDown();
        palCryptoUninitialize();
    }

    // Empty: the built-in table again.
    void setSigningKeys(const Bytes& rows) {
        signingRows = rows;
        orbinSecuritySSKeysSelect(signingRows.empty() ? nullptr : signingRows.data(),
                                  (u32)(signingRows.size() / ORBIN_SS_ROW_LEN));
    }

    // A sensor in the given mode and provisioning state, opened and initialised as far
    // as it goes without pairing data (its device information is read).
    void openSensorIn(bool advanced, uint8_t provisioning) {
        fw->flags22 = advanced ? 0x05 : 0x04;
        fw->provisioningState = provisioning;
        peer = std::make_shared<pairtest::PairingPeer>(fw);
        vsensor::UsbDeviceConfig config;
        config.reenumerationDelayMs = 0;
        device = vsensor::VirtualUsbDevice::create(config, peer);
        device->plug();
        openSensor();
        initialise();
        ASSERT_EQ(provisioning, hSensor->deviceInfo.provisioningState);
    }

    // The same on a new scripted firmware (a later case of a table).
    void openNewSensorIn(bool advanced, uint8_t provisioning) {
        fw = std::make_shared<ScriptedFirmware>();
        openSensorIn(advanced, provisioning);
    }

    // The sensor's answers: advanced certifies a new sensor key with the SS key;
    // basic wraps kPsk for the host's key. `mutate` may change the reply frame.
    void answerAdvanced(std::function<void(Bytes&)> mutate = nullptr) {
        peer->setPairAnswer([this, mutate](const Bytes& frame) {
            EXPECT_EQ(401u, frame.size());
            sensorKey = pairtest::generateKey();
            sensorCert = pairtest::certificate(sensorKey, ss);
            Bytes reply = statusOk(Bytes(frame.begin() + 1, frame.end()));
            reply.insert(reply.end(), sensorCert.begin(), sensorCert.end());
            if (mutate) mutate(reply);
            return reply;
        });
    }
    void answerBasic(std::function<void(Bytes&)> mutate = nullptr, const Bytes& psk = kPsk) {
        peer->setPairAnswer([this, mutate, psk](const Bytes& frame) {
            EXPECT_EQ(181u, frame.size());
            basic = pairtest::basicAnswer(Bytes(frame.begin() + 1, frame.end()), ss, psk, kIdentity);
            Bytes reply = statusOk(basic.bytes);
            if (mutate) mutate(reply);
            return reply;
        });
    }

    u32 pairCall(BlobData* out) {
        action = {99, 99};
        return ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_PAIR, nullptr, out);
    }
    u32 unpairCall() {
        action = {99, 99};
        BlobData none = {0, nullptr};
        return ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_UNPAIR, nullptr, &none);
    }

    // The two calls of the size protocol; the pairing data handed out.
    Bytes pair(u32* pResult) {
        BlobData out = {0, nullptr};
        *pResult = pairCall(&out);
        if (*pResult != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return {};
        EXPECT_EQ(1u, hSensor->pairingOutputPending);
        Bytes buffer(out.length);
        out.pData = buffer.data();
        *pResult = pairCall(&out);
        EXPECT_EQ(ACTION_DONE, action.action);
        buffer.resize(out.length);
        return buffer;
    }

    // The pairing data's items, through data protection only.
    std::map<uint16_t, Bytes> items(const Bytes& wrapped) {
        BlobData in = {(u32)wrapped.size(), const_cast<u8*>(wrapped.data())};
        BlobData size = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, palSecureUnwrap(&in, &size, nullptr, nullptr));
        Bytes plain(size.length);
        BlobData out = {size.length, plain.data()};
        EXPECT_EQ(KRO_RESULT_OK, palSecureUnwrap(&in, &out, nullptr, nullptr));
        plain.resize(out.length);
        std::map<uint16_t, Bytes> parsed;
        EXPECT_TRUE(pairtest::parseContainer(plain, &parsed));
        return parsed;
    }

    zeltest::ScopedStateDir stateDir;
    std::shared_ptr<pairtest::PairingPeer> peer;
    ActionInfo action = {99, 99};
    EccKey ss, sensorKey;
    Bytes sensorCert;
    pairtest::BasicAnswer basic;
    Bytes signingRows;  // the table the module searches (set up by setSigningKeys)
};

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(PairingTest, AdvancedPairingCertifiesTheHostAndKeepsTheSensorCertificate) {
    openSensorIn(true, 3);
    answerAdvanced();
    u32 result = 0;
    const Bytes data = pair(&result);
    ASSERT_EQ(KRO_RESULT_OK, result);

    // The host certificate of the request, checked with OpenSSL: the public half of
    // the host-signing key signed it, over bytes 0-141.
    const Bytes request = peer->pairFrames().at(0);
    const Bytes hostCert(request.begin() + 1, request.end());
    EXPECT_EQ(hex("3F5F1700"), Bytes(hostCert.begin(), hostCert.begin() + 4));
    EXPECT_EQ(Bytes(36, 0), Bytes(hostCert.begin() + 36, hostCert.begin() + 72));    // X is a P-256 coordinate
    EXPECT_EQ(Bytes(38, 0), Bytes(hostCert.begin() + 104, hostCert.begin() + 142));  // so is Y; bytes 140-141 zero
    u8 hsScalar[32];
    BlobData hs = {32, hsScalar};
    ASSERT_EQ(KRO_RESULT_OK, palGenHSPrivKey(&hs));
    const EccKey hostSigning = pairtest::keyOf(Bytes(std::rbegin(hsScalar), std::rend(hsScalar)));
    EXPECT_TRUE(pairtest::certificateVerifies(hostCert, hostSigning.x, hostSigning.y));

    const std::map<uint16_t, Bytes> tags = items(data);
    ASSERT_EQ((std::vector<uint16_t>{0, 1, 2, 3, 4}), [&] {
        std::vector<uint16_t> t;
        for (const auto& item : tags) t.push_back(item.first);
        return t;
    }());
    EXPECT_EQ(hex("0000"), tags.at(0));
    EXPECT_EQ(hostCert, tags.at(1));
    EXPECT_EQ(sensorCert, tags.at(3));
    ASSERT_EQ(420u, tags.at(4).size());
    EXPECT_EQ(hex("1700000000010000"), Bytes(tags.at(4).begin(), tags.at(4).begin() + 8));
    // Tag 2 is the private half of the certified key (D little-endian).
    const Bytes d = tags.at(2);
    ASSERT_EQ(32u, d.size());
    const EccKey host = pairtest::keyOf(Bytes(d.rbegin(), d.rend()));
    EXPECT_EQ(pairtest::field68(host.x), Bytes(hostCert.begin() + 4, hostCert.begin() + 72));
    EXPECT_EQ(pairtest::field68(host.y), Bytes(hostCert.begin() + 72, hostCert.begin() + 140));
    // Readable only through data protection.
    EXPECT_FALSE(contains(data, d));
    EXPECT_FALSE(contains(data, Bytes(sensorCert.begin() + 4, sensorCert.begin() + 36)));

    BlobData again = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, pairCall(&again));  // already paired
    EXPECT_EQ(1u, peer->pairFrames().size());
}

TEST_F(PairingTest, BasicPairingUnwrapsTheOpenSslWrappedKey) {
    openSensorIn(false, 3);
    answerBasic();
    u32 result = 0;
    const Bytes data = pair(&result);
    ASSERT_EQ(KRO_RESULT_OK, result);

    // Request: Rh, curve 23, key length 32, 0, X and Y of a P-256 point.
    const Bytes request = peer->pairFrames().at(0);
    ASSERT_EQ(181u, request.size());
    EXPECT_EQ(hex("170000002000000000000000"), Bytes(request.begin() + 33, request.begin() + 45));
    EXPECT_EQ(Bytes(36, 0), Bytes(request.begin() + 45 + 32, request.begin() + 45 + 68));
    EXPECT_EQ(Bytes(36, 0), Bytes(request.begin() + 113 + 32, request.end()));

    const std::map<uint16_t, Bytes> tags = items(data);
    EXPECT_EQ(3u, tags.size());  // 0, 5 and 6: the host key is gone
    EXPECT_EQ(hex("0000"), tags.at(0));
    EXPECT_EQ(kPsk, tags.at(5));
    EXPECT_EQ(kIdentity, tags.at(6));
    EXPECT_FALSE(contains(data, Bytes(kPsk.begin(), kPsk.begin() + 16)));
}

TEST_F(PairingTest, ASecondBufferTooSmallKeepsThePairingDataAndAsksAgain) {
    openSensorIn(false, 3);
    answerBasic();
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, pairCall(&out));
    const u32 size = out.length;
    ASSERT_GT(size, 0u);
    Bytes small(size - 1);
    out = {size - 1, small.data()};
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, pairCall(&out));
    EXPECT_EQ(size, out.length);
    EXPECT_TRUE(log.contains("Invalid output buffer size, caller should have obtained correct buffer size"));
    ASSERT_NE(nullptr, hSensor->pairingData.pData);

    Bytes buffer(size);
    out = {size, buffer.data()};
    ASSERT_EQ(KRO_RESULT_OK, pairCall(&out));
    EXPECT_EQ(blobBytes(hSensor->pairingData), buffer);
    EXPECT_EQ(kPsk, items(buffer).at(5));
    EXPECT_EQ(1u, peer->pairFrames().size());  // the sensor paired once
}

// Pairing outside provisioning state 3 answers 0 with the warning, sends nothing and
// hands out no pairing data; unpairing there answers 0 and changes nothing, except
// that unpairing a sensor that claims a state without a channel drops the host's
// pairing data (the host then uses the sensor as it claims).
TEST_F(PairingTest, SensorsOutsideThePairableStateDoNothing) {
    for (uint8_t provisioning : {0, 2, 4, 5}) {
        SCOPED_TRACE(int(provisioning));
        openNewSensorIn(false, provisioning);
        answerBasic();
        BlobData out = {0, nullptr};
        zeltest::LogCapture log;
        action = {99, 99};
        EXPECT_EQ(KRO_RESULT_OK, pairCall(&out));
        EXPECT_EQ(ACTION_DONE, action.action);
        EXPECT_TRUE(log.contains("WARNING: Skipping pairing: sensors is not secure"));
        EXPECT_EQ(0u, out.length);
        EXPECT_EQ(nullptr, out.pData);
        EXPECT_EQ(nullptr, hSensor->pairingData.pData);
        EXPECT_TRUE(peer->pairFrames().empty());

        u8 stored[3] = {1, 2, 3};
        BlobData blob = {3, stored};
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
        fw->clearFrames();
        action = {99, 99};
        EXPECT_EQ(KRO_RESULT_OK, unpairCall());
        EXPECT_EQ(ACTION_DONE, action.action);
        if (orbinTlsChannelRequired(provisioning)) {
            EXPECT_EQ(hex("010203"), blobBytes(hSensor->pairingData));
        } else {
            EXPECT_EQ(nullptr, hSensor->pairingData.pData);
        }
        EXPECT_TRUE(fw->frames().empty());
        closeAll();
    }
}

TEST_F(PairingTest, UnpairingDropsThePairingDataAndSendsNoPairingCommand) {
    openSensorIn(false, 3);
    u8 stored[3] = {1, 2, 3};
    BlobData blob = {3, stored};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
    fw->clearFrames();
    EXPECT_EQ(KRO_RESULT_OK, unpairCall());
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(nullptr, hSensor->pairingData.pData);
    EXPECT_TRUE(fw->frames().empty());  // no session: no close-notify either
    EXPECT_TRUE(peer->pairFrames().empty());
}

struct ReplyCase {
    const char* name;
    bool advanced;
    std::function<void(Bytes&)> mutate;  // changes the reply frame
    u32 result;                          // 0: any failure
    const char* line;                    // a log line that must appear, or null
};

// Reply frames: status (2), then the answer.
const size_t kBasicWrappedLenAt = 2 + 832;
const size_t kBasicWrappedAt = 2 + 836;

std::vector<ReplyCase> replyCases() {
    return {
        {"BasicShortFixedPart", false, [](Bytes& r) { r.resize(2 + 835); }, KRO_RESULT_SENSOR_MALFUNCTIONED,
         "Pairing reply has 837 bytes"},
        {"BasicWrappedPskOf257", false, [](Bytes& r) { putLe32(r, kBasicWrappedLenAt, 257); },
         KRO_RESULT_GEN_BAD_PARAM, "Wrapped psk (size == 257) doesn't fit into provided buffer"},
        {"BasicWrappedPskShorterThanItsTrailer", false,
         [](Bytes& r) {
             r.resize(kBasicWrappedAt + 20);
             putLe32(r, kBasicWrappedLenAt, 20);
         },
         KRO_RESULT_GEN_UNEXPECTED_FORMAT, "Encrypted data size doesn't match to the size placed in header"},
        {"BasicTrailerLengthDiffers", false, [](Bytes& r) { putLe32(r, r.size() - 4, 63); },
         KRO_RESULT_GEN_UNEXPECTED_FORMAT, "Encrypted data size doesn't match to the size placed in header"},
        {"BasicBytesBeyondTheWrappedPsk", false, [](Bytes& r) { r.push_back(0); }, KRO_RESULT_SENSOR_MALFUNCTIONED,
         "Pairing reply has"},
        {"BasicFlippedTag", false, [](Bytes& r) { r[r.size() - 9] ^= 1; }, 0, "PSK Decription failed"},
        {"BasicCertificateASignatureTooLong", false, [](Bytes& r) { r[2 + 142] = 1; r[2 + 143] = 1; },
         KRO_RESULT_GEN_UNEXPECTED_FORMAT, "Certificate signature length 257 is out of range"},
        {"BasicCertificateAForged", false, [](Bytes& r) { r[2 + 10] ^= 1; }, 0,
         "_orbinSecuritySensorCertificateValidateWithPubKey for sensor_cert failed"},
        {"BasicCertificateBForged", false, [](Bytes& r) { r[2 + 400 + 10] ^= 1; }, 0,
         "_orbinSecuritySensorCertificateValidateWithPubKey for sensor_cert failed"},
        {"AdvancedShortReply", true, [](Bytes& r) { r.pop_back(); }, KRO_RESULT_SENSOR_MALFUNCTIONED,
         "Pairing reply has 801 bytes, 802 expected"},
        {"AdvancedSensorCertificateForged", true, [](Bytes& r) { r[2 + 400 + 10] ^= 1; }, 0,
         "_orbinSecuritySensorCertificateValidate failed"},
        {"AdvancedSignatureLengthZero", true, [](Bytes& r) { r[2 + 400 + 142] = 0; r[2 + 400 + 143] = 0; },
         KRO_RESULT_GEN_UNEXPECTED_FORMAT, "Certificate signature length 0 is out of range"},
        {"AdvancedSensorDenies", true, [](Bytes& r) { r = {0x04, 0x04}; }, KRO_RESULT_GEN_OPERATION_DENIED,
         "_orbinSecuritySendPairingCommand failed with return value 104"},
    };
}

// Test names and failure lines show the case by its name.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class PairingReplyTable : public PairingTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PairingReplyTable, IsRefusedAndLeavesNoPairingData) {
    const ReplyCase& c = GetParam();
    openSensorIn(c.advanced, 3);
    if (c.advanced)
        answerAdvanced(c.mutate);
    else
        answerBasic(c.mutate);
    BlobData out = {0, nullptr};
    zeltest::LogCapture log;
    const u32 result = pairCall(&out);
    if (c.result != 0) {
        EXPECT_EQ(c.result, result);
    } else {
        EXPECT_NE(KRO_RESULT_OK, result);
    }
    EXPECT_NE(KRO_RESULT_GEN_BUFFER_TOO_SMALL, result);
    EXPECT_EQ(ACTION_DONE, action.action);
    if (c.line != nullptr) {
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    EXPECT_TRUE(log.contains("Pairing failed. "));
    EXPECT_EQ(nullptr, hSensor->pairingData.pData);
    EXPECT_EQ(0u, hSensor->pairingOutputPending);
}

INSTANTIATE_TEST_SUITE_P(Replies, PairingReplyTable, ::testing::ValuesIn(replyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return ::testing::PrintToString(info.param); });

// A pre-shared key of any length but 64 is refused, even when it decrypts.
TEST_F(PairingTest, PreSharedKeysOtherThan64BytesAreRefused) {
    for (size_t length : {63u, 65u}) {
        SCOPED_TRACE(length);
        openNewSensorIn(false, 3);
        answerBasic(nullptr, Bytes(length, 0x5A));
        BlobData out = {0, nullptr};
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_GEN_UNEXPECTED_FORMAT, pairCall(&out));
        EXPECT_TRUE(log.contains("Pre-shared key of " + std::to_string(length) + " bytes refused"));
        EXPECT_EQ(nullptr, hSensor->pairingData.pData);
        closeAll();
    }
}

// The sensor-signing keys are the built-in ones: a table without the sensor's row
// finds nothing, the row is found among others.
TEST_F(PairingTest, SigningKeysAreLookedUpByVersionAndFlag) {
    openSensorIn(false, 3);
    answerBasic();
    struct Case {
        const char* name;
        Bytes table;  // empty: the built-in table
        u32 result;
        const char* line;
    };
    const Case cases[] = {
        {"built-in rows (none is the test's key)", {}, 0, "palCryptoECDSAVerify failed"},
        {"no row for firmware 10.1 with the flag", pairtest::signingKeyRow(10, 1, 0, ss), KRO_RESULT_GEN_BAD_PARAM,
         "SS Public Key not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSigningKeys(c.table);
        BlobData out = {0, nullptr};
        zeltest::LogCapture log;
        const u32 result = pairCall(&out);
        if (c.result != 0) {
            EXPECT_EQ(c.result, result);
        } else {
            EXPECT_NE(KRO_RESULT_OK, result);
        }
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_EQ(nullptr, hSensor->pairingData.pData);
    }
    // Two rows, the second the sensor's: found.
    Bytes rows = pairtest::signingKeyRow(10, 2, 0, pairtest::generateKey());
    const Bytes mine = pairtest::signingKeyRow(10, 1, 1, ss);
    rows.insert(rows.end(), mine.begin(), mine.end());
    setSigningKeys(rows);
    u32 result = 0;
    pair(&result);
    EXPECT_EQ(KRO_RESULT_OK, result);
}

// The trust anchors cannot be set from outside: a "SensorSigningKeys" value in the
// registry that names the sensor's own (rogue) key changes nothing, in either mode.
TEST_F(PairingTest, ARegistryValueCannotMakeTheHostTrustARogueSensor) {
    const Bytes rogue = signingRows;
    setSigningKeys({});
    ASSERT_EQ(KRO_RESULT_OK, palSetPersistentDataBinaryValue("SOFTWARE\\Brel\\Security", "SensorSigningKeys",
                                                             rogue.data(), (u32)rogue.size()));
    for (bool advanced : {true, false}) {
        SCOPED_TRACE(advanced);
        openNewSensorIn(advanced, 3);
        if (advanced) {
            answerAdvanced();
        } else {
            answerBasic();
        }
        BlobData out = {0, nullptr};
        zeltest::LogCapture log;
        EXPECT_NE(KRO_RESULT_OK, pairCall(&out));
        EXPECT_TRUE(log.contains("palCryptoECDSAVerify failed"));
        EXPECT_EQ(nullptr, hSensor->pairingData.pData);
        closeAll();
    }
}

}  // namespace
}  // namespace orbintest
