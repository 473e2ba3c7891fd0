// Full and resumed handshakes between the TLS client and the virtual sensor's server:
// certificates with the two rows that have a key exchange, the pre-shared key with
// every row, with and without sequence numbers under the CBC MAC, each followed by
// command round trips.
#include "kroBytes.h"
#include "palRuntime.h"
#include "tlsTestSupport.h"

namespace tlstest {
namespace {

using vsensor::TlsServer;
using vsensor::TlsServerSettings;

Bytes pattern(size_t n, u8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (u8)(seed + i * 13);
    return b;
}

struct Pair {
    u32 type;
    u16 suite;
    u8 minor;
    u32 keyLength;
};

class FullHandshake : public TlsTest, public ::testing::WithParamInterface<Pair> {};

TEST_P(FullHandshake, EstablishesAndCarriesCommands) {
    const Pair pair = GetParam();
    const Pairing& p = pairing(pair.type);
    TlsServerSettings settings;
    settings.suite = pair.suite;
    settings.minorVersion = pair.minor;
    TlsServer server(p.server, settings);
    hVobTls client = newClient(p);
    ASSERT_NE(client, nullptr);

    HandshakeResult hs = runHandshake(client, server);
    ASSERT_EQ(hs.status, 0u);
    ASSERT_EQ(hs.flights.size(), 2u);
    EXPECT_EQ(hs.flights[0].size(), pair.type == tlsSecurityTypeEcc ? 84u : 70u);
    EXPECT_EQ(vobTlsIsInSecureSession(client), 1u);
    EXPECT_TRUE(server.inSession());
    EXPECT_EQ(server.negotiatedSuite(), pair.suite);
    EXPECT_EQ(vobTlsGetSessionKeyLength(client), pair.keyLength);
    EXPECT_EQ(server.counters().fullHandshakes, 1u);

    // Commands of several sizes; the same command twice must not produce the same record.
    roundTrip(client, server, pattern(20, 1), pattern(2, 9));
    roundTrip(client, server, pattern(64, 2), pattern(66, 3));
    roundTrip(client, server, pattern(4096, 4), pattern(4098, 5));
    roundTrip(client, server, pattern(15, 6), pattern(16, 7));
    roundTrip(client, server, pattern(15, 6), pattern(17, 8));
    EXPECT_EQ(server.counters().recordsOpened, 5u);
    EXPECT_EQ(vobTlsUninit(client), 0u);
}

// Test names and failure lines show the row as "Ecc_C005_minor83".
void PrintTo(const Pair& pair, std::ostream* os) {
    char name[64];
    snprintf(name, sizeof(name), "%s_%04X_minor%02X", pair.type == 1 ? "Ecc" : "Psk", pair.suite, pair.minor);
    *os << name;
}

std::string pairName(const ::testing::TestParamInfo<Pair>& info) { return ::testing::PrintToString(info.param); }

INSTANTIATE_TEST_SUITE_P(
    EverySuite, FullHandshake,
    ::testing::Values(Pair{1, 0xC005, 0x83, 32}, Pair{1, 0xC005, 0x03, 32}, Pair{1, 0xC02E, 0x83, 32},
                      Pair{1, 0xC02E, 0x03, 32}, Pair{2, 0xC005, 0x83, 32}, Pair{2, 0xC005, 0x03, 32},
                      Pair{2, 0xC02E, 0x83, 32}, Pair{2, 0xC02E, 0x03, 32}, Pair{2, 0x003D, 0x83, 32},
                      Pair{2, 0x003D, 0x03, 32}, Pair{2, 0x008D, 0x83, 32}, Pair{2, 0x008D, 0x03, 32},
                      Pair{2, 0x00A8, 0x83, 16}, Pair{2, 0x00A8, 0x03, 16}, Pair{2, 0x00A9, 0x83, 32},
                      Pair{2, 0x00A9, 0x03, 32}),
    pairName);

class ResumedHandshake : public TlsTest, public ::testing::WithParamInterface<u32> {};

// A new context given the session data of an established one resumes from the
// sensor's session cache: abbreviated flights, confirmation alert, working records.
TEST_P(ResumedHandshake, ResumesFromTheServerCache) {
    const Pairing& p = pairing(GetParam());
    TlsServer server(p.server);
    hVobTls first = newClient(p);
    ASSERT_EQ(runHandshake(first, server).status, 0u);
    BlobData data = {0, nullptr};
    ASSERT_EQ(vobTlsDataGet(first, &data), 0u);
    ASSERT_EQ(data.length, 61u);
    EXPECT_EQ(kro::loadLe32(data.pData + 2), GetParam());

    hVobTls second = newClient(p);
    ASSERT_EQ(vobTlsDataSet(second, &data), 0u);
    palMemWipe(data.pData, data.length);
    vobTlsBufferFree(&data.pData);
    HandshakeResult hs = runHandshake(second, server);
    ASSERT_EQ(hs.status, 0u);
    EXPECT_EQ(server.counters().resumedHandshakes, 1u);
    // Flight 2 is ChangeCipherSpec and Finished only; the last answer is one alert record.
    ASSERT_EQ(hs.flights.size(), 2u);
    EXPECT_EQ(hs.flights[1][4], 20);
    EXPECT_EQ(hs.answers[1][0], 21);
    roundTrip(second, server, pattern(64, 1), pattern(3, 2));
    vobTlsUninit(first);
    vobTlsUninit(second);
}

INSTANTIATE_TEST_SUITE_P(BothTypes, ResumedHandshake, ::testing::Values(1u, 2u));

// A suspended context runs an abbreviated handshake on itself: its flights go out in
// the clear like a first handshake's, and the session resumes with fresh keys.
TEST_F(TlsTest, SuspendedContextResumes) {
    const Pairing& p = pairing(tlsSecurityTypeEcc);
    TlsServerSettings settings;
    settings.suite = 0xC02E;
    TlsServer server(p.server, settings);
    hVobTls client = newClient(p);
    ASSERT_EQ(runHandshake(client, server).status, 0u);
    roundTrip(client, server, pattern(32, 1), pattern(8, 2));
    ASSERT_EQ(vobTlsSuspend(client), 0u);
    EXPECT_EQ(vobTlsGetSessionKeyLength(client), 0u);
    HandshakeResult hs = runHandshake(client, server);
    ASSERT_EQ(hs.status, 0u);
    EXPECT_EQ(hs.flights[0][4], 22);  // a clear handshake record
    EXPECT_EQ(server.counters().resumedHandshakes, 1u);
    roundTrip(client, server, pattern(32, 3), pattern(8, 4));
    vobTlsUninit(client);
}

// A session id the sensor does not know gets a full handshake with a new id.
TEST_F(TlsTest, UnknownSessionIdFallsBackToFullHandshake) {
    const Pairing& p = pairing(tlsSecurityTypePsk);
    TlsServer server(p.server);
    hVobTls first = newClient(p);
    ASSERT_EQ(runHandshake(first, server).status, 0u);
    BlobData data = {0, nullptr};
    ASSERT_EQ(vobTlsDataGet(first, &data), 0u);
    server.reset();  // the sensor lost its cache
    EXPECT_FALSE(server.inSession());
    hVobTls second = newClient(p);
    ASSERT_EQ(vobTlsDataSet(second, &data), 0u);
    vobTlsBufferFree(&data.pData);
    ASSERT_EQ(runHandshake(second, server).status, 0u);
    EXPECT_EQ(server.counters().fullHandshakes, 2u);
    EXPECT_EQ(server.counters().resumedHandshakes, 0u);
    roundTrip(second, server, pattern(10, 1), pattern(10, 2));
    vobTlsUninit(first);
    vobTlsUninit(second);
}

// Close-notify: the sensor confirms with its own, ends its session, and the client
// passes nothing else through afterwards.
TEST_F(TlsTest, CloseNotifyIsConfirmedAndEndsTheSession) {
    const Pairing& p = pairing(tlsSecurityTypePsk);
    TlsServer server(p.server);
    hVobTls client = newClient(p);
    ASSERT_EQ(runHandshake(client, server).status, 0u);
    BlobData alert = {0, nullptr};
    BlobData reply = {0, nullptr};
    ASSERT_EQ(vobTlsAlertNotify(client, &alert, &reply), 0u);
    EXPECT_EQ(reply.length, 2404u);
    EXPECT_EQ(vobTlsIsCloseAlertSent(client), 1u);
    EXPECT_EQ(alert.pData[0], 21);  // no 0x44 prefix
    // The alert record itself passes wrap unchanged; any other frame is refused.
    BlobData same = alert;
    ASSERT_EQ(vobTlsWrap(client, &same, nullptr), 0u);
    EXPECT_EQ(same.pData, alert.pData);
    u8 command[3] = {1, 2, 3};
    BlobData other = {3, command};
    EXPECT_EQ(vobTlsWrap(client, &other, nullptr), 204u);
    EXPECT_EQ(other.pData, command);

    Bytes record(alert.pData, alert.pData + alert.length), opened, answer;
    vobTlsBufferFree(&alert.pData);
    EXPECT_EQ(server.openRecord(record, &opened, &answer), vsensor::TlsServerStatus::Closed);
    EXPECT_FALSE(server.inSession());
    BlobData in = {(u32)answer.size(), answer.data()};
    EXPECT_EQ(vobTlsUnwrap(client, &in), 0u);
    EXPECT_EQ(in.length, 0u);
    vobTlsUninit(client);
}

// A reset of the sensor ends its session; a new context then establishes a new one.
TEST_F(TlsTest, ResetThenNewSession) {
    const Pairing& p = pairing(tlsSecurityTypeEcc);
    TlsServer server(p.server);
    hVobTls client = newClient(p);
    ASSERT_EQ(runHandshake(client, server).status, 0u);
    server.reset();
    EXPECT_FALSE(server.inSession());
    Bytes command = pattern(8, 1), opened, answer;
    BlobData msg = {(u32)command.size(), command.data()};
    ASSERT_EQ(vobTlsWrap(client, &msg, nullptr), 0u);
    Bytes record(msg.pData, msg.pData + msg.length);
    vobTlsBufferFree(&msg.pData);
    EXPECT_EQ(server.openRecord(record, &opened, &answer), vsensor::TlsServerStatus::NotInSession);
    vobTlsUninit(client);

    hVobTls again = newClient(p);
    ASSERT_EQ(runHandshake(again, server).status, 0u);
    roundTrip(again, server, pattern(64, 3), pattern(2, 4));
    vobTlsUninit(again);
}

}  // namespace
}  // namespace tlstest
