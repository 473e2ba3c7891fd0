// What the client refuses: malformed ServerHello messages, bad records, alerts and
// incomplete answers, each ending in its status (202 for the sensor's protocol errors
// and received alerts, 204 for a bad-certificate alert), and pairing items of the
// wrong size.
#include "kroBytes.h"
#include "logCapture.h"
#include "tlsTestSupport.h"
#include "winapi/hooks.h"
#include "winapi/wincrypt.h"

namespace tlstest {
namespace {

using vsensor::TlsServer;
using vsensor::TlsServerSettings;

// A ServerHello message from its body.
Bytes serverHello(const Bytes& body) {
    // The header is handshake type 2 and a 24-bit big-endian length whose top byte is always 0.
    // For example, a 45-byte body gives {2, 0, 0, 45}, a 49-byte message.
    Bytes m = {2, 0, (u8)(body.size() >> 8), (u8)body.size()};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// major, minor, random, id length + id, suite, compression
Bytes helloBody(u8 major, u8 minor, size_t idLen, u16 suite, int compression = 0) {
    // Traced for helloBody(3, 0x83, 7, 0x008D): 2 version bytes, 32 bytes of 0x80, length byte 7,
    // seven 0x11 bytes, suite bytes 0x00 0x8D, compression 0, 45 bytes in all. A negative
    // compression leaves the last byte out, giving 44.
    Bytes b = {major, minor};
    b.insert(b.end(), 32, 0x80);
    b.push_back((u8)idLen);
    b.insert(b.end(), idLen, 0x11);
    b.push_back((u8)(suite >> 8));
    b.push_back((u8)suite);
    if (compression >= 0) b.push_back((u8)compression);
    return b;
}

// Keeps the first n bytes. With the 45-byte body above, 38 ends inside the 7-byte id, which runs
// to byte 42, and 43 keeps only one of the two suite bytes.
Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// One row of the ServerHello table; body holds only the message body, which the test wraps and
// follows with the type-14 message.
struct HelloCase {
    const char* name;
    Bytes body;
    int description;  // the alert reported; -1: accepted
};

// Test names and failure lines show a case by its name.
void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

class ServerHelloTable : public TlsTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(ServerHelloTable, EndsInItsStatus) {
    const HelloCase& c = GetParam();
    zeltest::LogCapture log;
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    // One handshake record carries the ServerHello and, after it, an empty message of type 14, so
    // the whole first answer reaches the client in one piece.
    Bytes answer = record(22, concat({serverHello(c.body), Bytes{14, 0, 0, 0}}));
    // Only one answer is scripted. An accepted hello makes the client send a second flight, which
    // runScripted records but cannot answer, so the loop ends with status 0 and two flights.
    HandshakeResult hs = runScripted(client, {answer});
    if (c.description < 0) {
        EXPECT_EQ(hs.status, 0u);
        EXPECT_EQ(hs.flights.size(), 2u);
    } else {
        // A refused hello stops the loop on its status, so only the first flight was ever sent.
        EXPECT_EQ(hs.status, 202u);
        EXPECT_EQ(hs.flights.size(), 1u);
        EXPECT_TRUE(log.contains("TLS alert: description = " + std::to_string(c.description))) << c.name;
        EXPECT_EQ(vobTlsIsInSecureSession(client), 0u);
    }
    vobTlsUninit(client);
}

std::vector<HelloCase> helloCases() {
    std::vector<HelloCase> cases = {
        {"accepted", helloBody(3, 0x83, 7, 0x008D), -1},
        {"accepted_minor03", helloBody(3, 0x03, 7, 0x00A8), -1},
        {"major2", helloBody(2, 0x03, 7, 0x008D), 40},
        {"minor02", helloBody(3, 0x02, 7, 0x008D), 40},
        {"minor01", helloBody(3, 0x81, 7, 0x008D), 40},
        {"idLength33", helloBody(3, 0x83, 33, 0x008D), 47},
        {"idBeyondBody", truncated(helloBody(3, 0x83, 7, 0x008D), 38), 47},
        {"unknownSuite", helloBody(3, 0x83, 7, 0x1234), 40},
        {"nullSuite", helloBody(3, 0x83, 7, 0x0000), 40},
        // Every row of the table, whatever its key-exchange family.
        {"eccSuite", helloBody(3, 0x83, 7, 0xC005), -1},
        {"eccGcmSuite", helloBody(3, 0x03, 7, 0xC02E), -1},
        {"rsaSuite", helloBody(3, 0x83, 7, 0x003D), -1},
        {"compression1", helloBody(3, 0x83, 7, 0x008D, 1), 47},
        {"noCompression", helloBody(3, 0x83, 7, 0x008D, -1), 47},
        {"noSuite", truncated(helloBody(3, 0x83, 7, 0x008D), 43), 47},
        {"shortBody34", Bytes(34, 3), 47},
    };
    // Id lengths 1 to 6 are refused, although 7 is accepted. These rows share one name, so the
    // index suffix added at instantiation keeps the test names apart.
    for (size_t len = 1; len <= 6; ++len)
        cases.push_back({"idLength" , helloBody(3, 0x83, len, 0x008D), 47});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerHelloTable, ::testing::ValuesIn(helloCases()),
                         [](const ::testing::TestParamInfo<HelloCase>& info) {
                             // PrintTo gives only c.name, so the index is appended. The first
                             // idLength row is index 16, giving idLength_16 up to idLength_21.
                             return ::testing::PrintToString(info.param) + "_" + std::to_string(info.index);
                         });

// An ECC context accepts a row without a key-exchange operation in the ServerHello and
// fails when it builds the ClientKeyExchange: 112, no alert, flight 2 never sent.
TEST_F(TlsTest, EccFailsAtTheClientKeyExchangeUnderARowWithoutKeyExchange) {
    // The server is set to each suite in turn, and negotiatedSuite confirms it chose that suite.
    // The 112 therefore comes from the client's ECC context, not from a refused negotiation.
    for (u16 suite : {0x003D, 0x008D, 0x00A8, 0x00A9}) {
        SCOPED_TRACE(suite);
        zeltest::LogCapture log;
        TlsServerSettings settings;
        settings.suite = suite;
        TlsServer server(pairing(tlsSecurityTypeEcc).server, settings);
        hVobTls client = newClient(pairing(tlsSecurityTypeEcc));
        HandshakeResult hs = runHandshake(client, server);
        EXPECT_EQ(hs.status, 112u);
        EXPECT_EQ(hs.flights.size(), 1u);
        EXPECT_EQ(server.negotiatedSuite(), suite);
        EXPECT_TRUE(log.contains("pTLSClntCtx->TLSCtx.cipher_specp->pk_keyexch_funcp is null."));
        EXPECT_FALSE(log.contains("TLS alert: description"));
        EXPECT_EQ(vobTlsIsInSecureSession(client), 0u);
        vobTlsUninit(client);
    }
}

// An ECC context refuses a CertificateRequest that does not ask for an ECDSA
// certificate.
TEST_F(TlsTest, EccRefusesOtherCertificateTypes) {
    zeltest::LogCapture log;
    TlsServer server(pairing(tlsSecurityTypeEcc).server);
    hVobTls client = newClient(pairing(tlsSecurityTypeEcc));
    // The lambda changes only the first answer, and only when offset 59 lies inside it.
    HandshakeResult hs = runHandshake(client, server, [](size_t index, Bytes& answer) {
        // Record header 5, ServerHello 49, CertificateRequest header 4, count: the
        // first certificate type.
        if (index == 0 && answer.size() > 59) answer[59] = 1;
    });
    EXPECT_EQ(hs.status, 202u);
    EXPECT_TRUE(log.contains("TLS alert: description = 43"));
    vobTlsUninit(client);
}

// ---- alerts and incomplete answers during the handshake ----------------------------

struct AnswerCase {
    const char* name;
    size_t index;          // which answer is replaced
    // replace receives the answer the server produced, so a row can keep most of it, as the
    // truncating and flipping rows do.
    std::function<Bytes(const Bytes& original)> replace;
    u32 status;
    const char* logPart;   // a line the failure writes
    const char* cbcLogPart = nullptr;  // the line under the CBC suite, when it differs
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class HandshakeAnswerTable : public TlsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HandshakeAnswerTable, EndsInItsStatus) {
    const AnswerCase& c = GetParam();
    // Each case runs under both security types: type 1 with suite 0xC02E and type 2 with the CBC
    // suite 0x008D. Under type 2 the expected log line can differ, which is what cbcLogPart holds.
    for (u32 type : {1u, 2u}) {
        zeltest::LogCapture log;
        TlsServerSettings settings;
        settings.suite = type == 1 ? 0xC02E : 0x008D;
        TlsServer server(pairing(type).server, settings);
        hVobTls client = newClient(pairing(type));
        // Only the answer at c.index is replaced, and replace is handed the server's original.
        HandshakeResult hs = runHandshake(client, server, [&](size_t index, Bytes& answer) {
            if (index == c.index) answer = c.replace(answer);
        });
        EXPECT_EQ(hs.status, c.status) << c.name << " type " << type;
        const char* logPart = type == 2 && c.cbcLogPart != nullptr ? c.cbcLogPart : c.logPart;
        EXPECT_TRUE(log.contains(logPart)) << c.name << " type " << type;
        EXPECT_EQ(vobTlsIsInSecureSession(client), 0u);
        BlobData msg = {3, (u8*)"abc"};
        EXPECT_EQ(vobTlsWrap(client, &msg, nullptr), 0u);  // nothing established: nothing protected
        vobTlsUninit(client);
    }
}

// An alert is a record of content type 21 with a two-byte body, level then description. For
// example, alert(2, 40) is {21, 3, 3, 0, 2, 2, 40}.
Bytes alert(u8 level, u8 description) { return record(21, Bytes{level, description}); }
// Content type 20, version 3.3, length 1, body byte 1. Rows that send plaintext after a
// ChangeCipherSpec put this record first.
const Bytes kChangeCipherSpec = {20, 3, 3, 0, 1, 1};

// badCertificateAlert is the only row that ends in 204. Every other row, including emptied, cut
// and flipped answers and an application-data record (type 23) before the session is up, ends in
// 202 with the line it names.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeAnswerTable,
    ::testing::Values(
        AnswerCase{"warningAlert", 0, [](const Bytes&) { return alert(1, 10); }, 202, "TLS Alert received: level = 1; description = 10"},
        AnswerCase{"fatalAlert", 0, [](const Bytes&) { return alert(2, 40); }, 202, "TLS Alert received: level = 2; description = 40"},
        AnswerCase{"badCertificateAlert", 0, [](const Bytes&) { return alert(2, 42); }, 204, "Host has bad certificate."},
        AnswerCase{"confirmationInFullHandshake", 1, [](const Bytes&) { return alert(1, 50); }, 202,
                   "TLS Alert received: level = 1; description = 50"},
        AnswerCase{"plaintextAlertAfterChangeCipherSpec", 1,
                   [](const Bytes&) { return concat({kChangeCipherSpec, alert(1, 0)}); }, 202, "TLS alert: description = 47",
                   "Invalid MAC size."},
        AnswerCase{"plaintextFinishedAfterChangeCipherSpec", 1,
                   [](const Bytes&) { return concat({kChangeCipherSpec, record(22, Bytes(16, 0x14))}); }, 202,
                   "TLS alert: description = 47", "Invalid MAC size."},
        AnswerCase{"emptyFirstAnswer", 0, [](const Bytes&) { return Bytes(); }, 202, "Record header length is invalid."},
        AnswerCase{"emptySecondAnswer", 1, [](const Bytes&) { return Bytes(); }, 202, "Record header length is invalid."},
        AnswerCase{"changeCipherSpecOnly", 1, [](const Bytes&) { return kChangeCipherSpec; }, 202, "Incomplete handshake answer."},
        AnswerCase{"closeNotifyInsteadOfFinished", 1, [](const Bytes&) { return alert(1, 0); }, 202, "Incomplete handshake answer."},
        AnswerCase{"truncatedFirstAnswer", 0, [](const Bytes& a) { return Bytes(a.begin(), a.end() - 1); }, 202,
                   "Message length is invalid."},
        AnswerCase{"secondAnswerCutInFinished", 1, [](const Bytes& a) { return Bytes(a.begin(), a.end() - 1); }, 202,
                   "Message length is invalid."},
        AnswerCase{"flippedFinished", 1, [](const Bytes& a) { Bytes b = a; b[b.size() - 40] ^= 1; return b; }, 202,
                   "TLS alert: description = 20"},
        AnswerCase{"applicationDataInHandshake", 0, [](const Bytes&) { return record(23, Bytes(4, 1)); }, 202,
                   "TLS session is not established yet."}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return ::testing::PrintToString(info.param); });

// The host certificate the sensor was paired with differs: the sensor's alert 42 ends
// the handshake with 204 (re-pair).
TEST_F(TlsTest, UnknownHostCertificateGetsBadCertificate) {
    const Pairing& p = pairing(tlsSecurityTypeEcc);
    vsensor::TlsPairingMaterial material = p.server;
    // Byte 10 lies in the X coordinate, which occupies bytes 4-71 of the layout makeCertificate
    // writes. The server therefore presents a host certificate that differs from the one the
    // client holds.
    material.hostCertificate[10] ^= 1;
    TlsServer server(material);
    hVobTls client = newClient(p);
    EXPECT_EQ(runHandshake(client, server).status, 204u);
    const std::pair<uint8_t, uint8_t> badCertificate(2, 42);
    // The server records a fatal (level 2) alert 42 from the client.
    EXPECT_EQ(server.lastAlertSent(), badCertificate);
    vobTlsUninit(client);
}

// A sensor certificate that the sensor-signing key did not sign stops the handshake
// before anything is sent; so does a signature length reaching outside the certificate.
TEST_F(TlsTest, SensorCertificateIsChecked) {
    const Pairing& p = pairing(tlsSecurityTypeEcc);
    // Variant 0 changes signed bytes. Variant 1 stores 300 as the signature length at offset 142,
    // so a signature starting at 144 would end at 444, past the 400-byte certificate.
    for (int variant = 0; variant < 2; ++variant) {
        Bytes cert = p.sensorCert;
        if (variant == 0) {
            cert[20] ^= 1;  // the public key, under the signature
        } else {
            kro::storeLe16(cert.data() + 142, 300);
        }
        BlobData sensor = {(u32)cert.size(), cert.data()};
        BlobData host = {(u32)p.hostCert.size(), const_cast<u8*>(p.hostCert.data())};
        BlobData priv = {(u32)p.hostPrivateLe.size(), const_cast<u8*>(p.hostPrivateLe.data())};
        hVobTls client = nullptr;
        ASSERT_EQ(vobTlsInit(&client, 0, 1, p.eccParams.data(), p.ssKey.data(), &sensor, &host, &priv), 0u);
        // No answers are scripted, and the empty flights list shows the client failed before
        // producing its first flight. Only the length variant is pinned to a status, 114.
        HandshakeResult hs = runScripted(client, {});
        EXPECT_NE(hs.status, 0u);
        EXPECT_TRUE(hs.flights.empty());
        if (variant == 1) {
            EXPECT_EQ(hs.status, 114u);
        }
        vobTlsUninit(client);
    }
}

// Pairing items are outside input: sizes the handshake could not copy are refused.
TEST_F(TlsTest, InitRefusesItemsOfTheWrongSize) {
    const Pairing& e = pairing(tlsSecurityTypeEcc);
    const Pairing& k = pairing(tlsSecurityTypePsk);
    Bytes big(200, 1);
    hVobTls tls = nullptr;
    // The pairing uses a 64-byte key, so 63, 65 and 0 on either side of it are each refused with
    // 111, all with a 32-byte identity.
    for (u32 pskLen : {63u, 65u, 0u}) {
        BlobData psk = {pskLen, big.data()};
        BlobData id = {32, big.data()};
        EXPECT_EQ(vobTlsInit(&tls, 0, 2, nullptr, k.ssKey.data(), &psk, &id, &id), 111u) << pskLen;
    }
    BlobData psk = {64, big.data()};
    // With a valid 64-byte key, a 129-byte identity is refused.
    BlobData longId = {129, big.data()};
    EXPECT_EQ(vobTlsInit(&tls, 0, 2, nullptr, k.ssKey.data(), &psk, &longId, &longId), 111u);
    // The ECC items are checked against the pairing's sizes. A 399-byte sensor certificate is
    // refused first, then a 31-byte private key with the certificate back at 400, then null curve
    // parameters; each gives 111.
    BlobData sensor = {399, const_cast<u8*>(e.sensorCert.data())};
    BlobData host = {400, const_cast<u8*>(e.hostCert.data())};
    BlobData priv = {32, const_cast<u8*>(e.hostPrivateLe.data())};
    EXPECT_EQ(vobTlsInit(&tls, 0, 1, e.eccParams.data(), e.ssKey.data(), &sensor, &host, &priv), 111u);
    sensor.length = 400;
    priv.length = 31;
    EXPECT_EQ(vobTlsInit(&tls, 0, 1, e.eccParams.data(), e.ssKey.data(), &sensor, &host, &priv), 111u);
    EXPECT_EQ(vobTlsInit(&tls, 0, 1, nullptr, e.ssKey.data(), &sensor, &host, &priv), 111u);
    // None of the refused calls wrote a handle.
    EXPECT_EQ(tls, nullptr);
}

// ---- records of an established session ---------------------------------------------

struct RecordCase {
    const char* name;
    u16 suite;
    size_t replyLen;
    std::function<void(Bytes& record)> damage;
    const char* logPart;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordTable : public TlsTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTable, UnwrapRefuses) {
    const RecordCase& c = GetParam();
    TlsServerSettings settings;
    settings.suite = c.suite;
    TlsServer server(pairing(tlsSecurityTypePsk).server, settings);
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    // The session must be established first. Each failure below then comes from unwrap working on
    // a record the server sealed and the case then damaged.
    ASSERT_EQ(runHandshake(client, server).status, 0u);
    Bytes sealed;
    ASSERT_EQ(server.sealReply(Bytes(c.replyLen, 0x42), &sealed), vsensor::TlsServerStatus::Ok);
    c.damage(sealed);
    zeltest::LogCapture log;
    // An empty record still gets a non-null pointer, so the empty answer is refused by its length,
    // as its expected log line shows.
    BlobData in = {(u32)sealed.size(), sealed.empty() ? (u8*)"" : sealed.data()};
    EXPECT_EQ(vobTlsUnwrap(client, &in), 202u) << c.name;
    EXPECT_TRUE(log.contains(c.logPart)) << c.name;
    vobTlsUninit(client);
}

// Resizes the record to 5 + n and writes n big-endian into bytes 3-4. For example, n = 31 gives a
// 36-byte record with bytes 3-4 = 0, 31.
void setBodyLength(Bytes& r, size_t n) {
    r.resize(5 + n);
    r[3] = (u8)(n >> 8);
    r[4] = (u8)n;
}

// CBC rows seal 16 bytes under 0x008D; GCM rows seal 20 bytes under 0x00A8 or 0x00A9.
// cbcFlippedMac changes a byte past the 5-byte header and two 16-byte blocks. replayedRecord sends
// the sealed record twice in one answer and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordTable,
    ::testing::Values(
        // 16 bytes of reply: the last block is all padding (value 15); the last byte of
        // the block before it flips the padding length.
        RecordCase{"cbcBadPadding", 0x008D, 16, [](Bytes& r) { r[r.size() - 17] ^= 0x01; }, "Invalid padding bytes."},
        RecordCase{"cbcPaddingLength16", 0x008D, 16, [](Bytes& r) { r[r.size() - 17] ^= 0x1F; }, "Invalid padding length."},
        RecordCase{"cbcFlippedMac", 0x008D, 16, [](Bytes& r) { r[5 + 16 + 16 + 3] ^= 0x80; }, "Invalid MAC."},
        RecordCase{"cbcNoRoomForMac", 0x008D, 16, [](Bytes& r) { setBodyLength(r, 31); }, "Invalid MAC size."},
        RecordCase{"cbcShortBody", 0x008D, 16, [](Bytes& r) { setBodyLength(r, 48); }, "Invalid record length."},
        RecordCase{"cbcBodyNotBlocks", 0x008D, 16, [](Bytes& r) { setBodyLength(r, 65); }, "Invalid record length."},
        RecordCase{"gcmTag", 0x00A8, 20, [](Bytes& r) { r.back() ^= 0x01; }, "TLS alert: description = 20"},
        RecordCase{"gcmCiphertext", 0x00A9, 20, [](Bytes& r) { r[14] ^= 0x01; }, "TLS alert: description = 20"},
        RecordCase{"gcmShortBody", 0x00A8, 20, [](Bytes& r) { setBodyLength(r, 10); }, "Bad record length."},
        RecordCase{"lengthBeyondAnswer", 0x00A8, 20, [](Bytes& r) { r.pop_back(); }, "Message length is invalid."},
        RecordCase{"truncatedHeader", 0x00A8, 20, [](Bytes& r) { r.resize(3); }, "Record header length is invalid."},
        RecordCase{"emptyAnswer", 0x00A8, 20, [](Bytes& r) { r.clear(); }, "Record header length is invalid."},
        RecordCase{"wrongVersion", 0x00A8, 20, [](Bytes& r) { r[2] = 1; }, "Invalid minor or major version."},
        RecordCase{"clearAlert", 0x00A8, 20, [](Bytes& r) { r = alert(2, 40); }, "Bad record length."},
        RecordCase{"replayedRecord", 0x008D, 16, [](Bytes& r) { r = concat({r, r}); }, "Invalid MAC."}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return ::testing::PrintToString(info.param); });

// ---- wrap and unwrap around the established session ---------------------------------

class KeyBlockFault : public TlsTest, public ::testing::WithParamInterface<u16> {};

// Each record unprotects a copy of the key block: when that fails the record fails
// with it, and the session's keys (still protected in the context) and sequence
// numbers carry the next records as before.
TEST_P(KeyBlockFault, AFailedUnprotectionFailsTheRecordAndKeepsTheKeys) {
    TlsServerSettings settings;
    settings.suite = GetParam();
    TlsServer server(pairing(tlsSecurityTypePsk).server, settings);
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    // A round trip before the fault shows the session works, so what follows tests only the fault.
    ASSERT_EQ(runHandshake(client, server).status, 0u);
    roundTrip(client, server, Bytes(40, 1), Bytes(7, 2));

    const Bytes command = Bytes(33, 3);
    BlobData msg = {(u32)command.size(), const_cast<u8*>(command.data())};
    // Arms a CryptUnprotectMemory failure with NTE_FAIL around this wrap alone; it is cleared
    // right after, so later round trips run unfaulted.
    winapi::faultSet("CryptUnprotectMemory", 1, static_cast<DWORD>(NTE_FAIL));
    EXPECT_NE(vobTlsWrap(client, &msg, nullptr), 0u);
    winapi::faultClear();
    // The failed wrap leaves the caller's pointer in place, so there is no output buffer to free.
    EXPECT_EQ(msg.pData, command.data());

    // Round trips in both directions after the failure, one with a 300-byte reply, must still open
    // on both ends.
    roundTrip(client, server, Bytes(64, 4), Bytes(16, 5));
    roundTrip(client, server, Bytes(17, 6), Bytes(300, 7));
    vobTlsUninit(client);
}

INSTANTIATE_TEST_SUITE_P(CbcAndGcm, KeyBlockFault, ::testing::Values(u16(0x008D), u16(0x00A9)));

TEST_F(TlsTest, WrapOutsideTheSessionLeavesFramesAlone) {
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    u8 frame[4] = {1, 2, 3, 4};
    BlobData msg = {4, frame};
    BlobData reply = {10, nullptr};
    // Before any handshake the frame stays the caller's. The reply capacity still grows by 69,
    // from 10 to 79, the same growth roundTrip expects in a session.
    EXPECT_EQ(vobTlsWrap(client, &msg, &reply), 0u);
    EXPECT_EQ(msg.pData, frame);
    EXPECT_EQ(reply.length, 79u);
    // Unwrap likewise leaves the 4-byte frame alone, and no session key exists yet.
    EXPECT_EQ(vobTlsUnwrap(client, &msg), 0u);
    EXPECT_EQ(msg.length, 4u);
    EXPECT_EQ(vobTlsGetSessionKeyLength(client), 0u);
    vobTlsUninit(client);
}

// The record length field is 16 bits: the largest plaintext of each family is wrapped
// and read back by the sensor, one byte more is refused with 211.
TEST_F(TlsTest, LargestCommandOfEachFamily) {
    // The limits are 65471 bytes under 0x008D and 65511 under 0x00A9. The limit plus one is tried
    // first, then the limit itself.
    for (auto suite : {std::make_pair<u16, u32>(0x008D, 65471), std::make_pair<u16, u32>(0x00A9, 65511)}) {
        TlsServerSettings settings;
        settings.suite = suite.first;
        TlsServer server(pairing(tlsSecurityTypePsk).server, settings);
        hVobTls client = newClient(pairing(tlsSecurityTypePsk));
        ASSERT_EQ(runHandshake(client, server).status, 0u);
        Bytes big(suite.second + 1, 0x5A);
        BlobData msg = {(u32)big.size(), big.data()};
        EXPECT_EQ(vobTlsWrap(client, &msg, nullptr), 211u);
        // The refused wrap leaves the caller's buffer in place.
        EXPECT_EQ(msg.pData, big.data());
        big.pop_back();
        msg = {(u32)big.size(), big.data()};
        ASSERT_EQ(vobTlsWrap(client, &msg, nullptr), 0u);
        Bytes record(msg.pData, msg.pData + msg.length), opened, answer;
        // The record is copied out before the client's buffer is freed.
        vobTlsBufferFree(&msg.pData);
        // For 0x00A9 the record is 5 + 65535 = 65540 bytes, 24 bytes over the 65511-byte
        // plaintext. For 0x008D it is 5 + 65520 = 65525 bytes, 49 bytes over 65471.
        EXPECT_EQ(record.size(), 5u + 65535u - (suite.first == 0x00A9 ? 0u : 15u));
        ASSERT_EQ(server.openRecord(record, &opened, &answer), vsensor::TlsServerStatus::Ok);
        EXPECT_EQ(opened, big);
        vobTlsUninit(client);
    }
}

TEST_F(TlsTest, SessionDataSizes) {
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    Bytes data(62, 0);
    // Only a 61-byte blob is accepted; 60 and 62 are refused with 114.
    BlobData blob = {60, data.data()};
    EXPECT_EQ(vobTlsDataSet(client, &blob), 114u);
    blob.length = 62;
    EXPECT_EQ(vobTlsDataSet(client, &blob), 114u);
    blob.length = 61;
    kro::storeLe16(data.data(), 0x4242);  // no such suite: no row is set
    EXPECT_EQ(vobTlsDataSet(client, &blob), 0u);
    BlobData out = {0, nullptr};
    EXPECT_EQ(vobTlsDataGet(client, &out), 0u);
    ASSERT_EQ(out.length, 61u);
    // The blob reads back at 61 bytes, but its first two bytes are 0, not 0x4242, so the unknown
    // suite was not kept.
    EXPECT_EQ(kro::loadLe16(out.pData), 0u);
    vobTlsBufferFree(&out.pData);
    vobTlsUninit(client);
}

}  // namespace
}  // namespace tlstest
