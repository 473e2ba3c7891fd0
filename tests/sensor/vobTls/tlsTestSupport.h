// Pairing material for both ends of the TLS channel (made here with OpenSSL until the
// pairing command exists), a fixed random source, and a driver that runs the client's
// handshake loop against the virtual sensor's server in-process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "palCrypto.h"
#include "testBytes.h"
#include "virtualSensor/tlsServer.h"
#include "vobTls.h"

namespace tlstest {

using zeltest::Bytes;
using zeltest::concat;
using zeltest::hex;

// A TLS 1.2 record of the given content type around a body.
inline Bytes record(u8 type, const Bytes& body) {
    Bytes r = {type, 3, 3, (u8)(body.size() >> 8), (u8)body.size()};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// One P-256 key: D and the public coordinates, big-endian, 32 bytes each.
struct EccKey {
    Bytes d, x, y;
};
EccKey generateKey();
// An EccCert for `subject`'s public key, signed with `signer` (ECDSA over SHA-256 of
// bytes 0-141).
Bytes makeCertificate(const EccKey& subject, const EccKey& signer);

// Everything pairing leaves on both sides.
struct Pairing {
    u32 type = tlsSecurityTypePsk;
    Bytes eccParams;  // 420 bytes: curve 23, 256 bits
    Bytes ssKey;      // 256 bytes: X then Y, 68 bytes each, little-endian
    Bytes sensorCert, hostCert;
    Bytes hostPrivateLe;  // D little-endian (what pairing keeps)
    Bytes psk, pskIdentity;
    vsensor::TlsPairingMaterial server;  // the sensor's side
};
// Certificates (type 1) or a pre-shared key (type 2). Keys are made once per process
// and reused: tests only need them to be valid.
const Pairing& pairing(u32 type);

// A client context for the pairing.
hVobTls newClient(const Pairing& p);

// Deterministic random bytes for golden flights: a running byte counter from `start`.
class FixedRandom {
public:
    explicit FixedRandom(u8 start = 0);
    ~FixedRandom();

private:
    static u32 next(u8* buffer, u32 size, void* context);
    u8 value_;
};

// The handshake loop of the sensor module, with the server answering each flight.
// `tamper` may change an answer before the client sees it (index 0 or 1).
struct HandshakeResult {
    u32 status = 0;
    std::vector<Bytes> flights;
    std::vector<Bytes> answers;
};
using Tamper = std::function<void(size_t index, Bytes& answer)>;
HandshakeResult runHandshake(hVobTls client, vsensor::TlsServer& server, const Tamper& tamper = nullptr);
// The same loop with answers given by the test instead of a server.
HandshakeResult runScripted(hVobTls client, const std::vector<Bytes>& answers);

// A command through both ends: wrap, the server opens it and seals `reply`, unwrap.
// Fails the test on any mismatch.
void roundTrip(hVobTls client, vsensor::TlsServer& server, const Bytes& command, const Bytes& reply);

// Keeps the platform cryptography up for one test.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(palCryptoInitialize(), 0u); }
    void TearDown() override { palCryptoUninitialize(); }
};

}  // namespace tlstest
