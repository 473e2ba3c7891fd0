// Pairing material, fixed random source and handshake driver of the TLS tests.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "kroBytes.h"
#include "palMem.h"
#include "tlsTestSupport.h"

namespace tlstest {

namespace {

// Swaps byte order; used between big-endian key values and their little-endian forms.
Bytes reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

// Rebuilds an OpenSSL P-256 key pair from big-endian D, X and Y. The public part goes in as the
// 65-byte uncompressed point 0x04, X, Y.
EVP_PKEY* keyOf(const EccKey& key) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    Bytes point = {0x04};
    point.insert(point.end(), key.x.begin(), key.x.end());
    point.insert(point.end(), key.y.begin(), key.y.end());
    Bytes dNative = key.d;
    std::reverse(dNative.begin(), dNative.end());  // native little-endian for OSSL_PARAM_BN on x86
    // A writable array, because OSSL_PARAM_construct_utf8_string takes char*. Size 0 makes OpenSSL
    // take the length from the string.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, dNative.data(), dNative.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

// Little-endian, zero-padded to 68 bytes. The big-endian last byte becomes f[0], and bytes 32-67
// are zero.
Bytes field68(const Bytes& bigEndian32) {
    Bytes f = reversed(bigEndian32);
    f.resize(68, 0);
    return f;
}

Pairing makePairing(u32 type) {
    Pairing p;
    p.type = type;
    // 420 bytes, zero everywhere except the two words at offsets 0 and 4.
    p.eccParams.assign(420, 0);
    kro::storeLe32(p.eccParams.data(), 23);
    kro::storeLe32(p.eccParams.data() + 4, 256);
    // The sensor-signing key. ssKey holds its X at bytes 0-67 and its Y at 68-135, and the rest of
    // the 256 bytes are zero.
    EccKey ss = generateKey();
    p.ssKey.assign(256, 0);
    Bytes sx = field68(ss.x), sy = field68(ss.y);
    std::copy(sx.begin(), sx.end(), p.ssKey.begin());
    std::copy(sy.begin(), sy.end(), p.ssKey.begin() + 68);
    p.server.securityType = type;
    if (type == tlsSecurityTypeEcc) {
        EccKey sensor = generateKey();
        EccKey host = generateKey();
        EccKey hostSigner = generateKey();
        // The sensor certificate is signed with the key whose public half is ssKey. The host
        // certificate's signer is a key used nowhere else.
        p.sensorCert = makeCertificate(sensor, ss);
        p.hostCert = makeCertificate(host, hostSigner);
        // The client keeps the host D little-endian, while the server gets the sensor D
        // big-endian, as generateKey made it.
        p.hostPrivateLe = reversed(host.d);
        p.server.sensorPrivateKey = sensor.d;
        p.server.sensorCertificate = p.sensorCert;
        p.server.hostCertificate = p.hostCert;
    } else {
        // A 64-byte key of 0x40-0x7F and a 32-byte identity of 0xA0-0xBF, the sizes
        // InitRefusesItemsOfTheWrongSize brackets.
        p.psk.resize(64);
        p.pskIdentity.resize(32);
        for (size_t i = 0; i < 64; ++i) p.psk[i] = (u8)(0x40 + i);
        for (size_t i = 0; i < 32; ++i) p.pskIdentity[i] = (u8)(0xA0 + i);
        p.server.psk = p.psk;
        p.server.pskIdentity = p.pskIdentity;
    }
    return p;
}

}  // namespace

// BN_bn2binpad pads D to 32 big-endian bytes. The 65-byte uncompressed point is split after its
// prefix byte into X (bytes 1-32) and Y (bytes 33-64).
EccKey generateKey() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    u8 point[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len);
    EccKey key;
    key.d.resize(32);
    BN_bn2binpad(d, key.d.data(), 32);
    key.x.assign(point + 1, point + 33);
    key.y.assign(point + 33, point + 65);
    // BN_clear_free wipes the copy of D before freeing it.
    BN_clear_free(d);
    EVP_PKEY_free(pkey);
    return key;
}

// Two 16-bit words at 0 and 2, X at 4-71, Y at 72-139, zeros at 140-141. SHA-256 covers bytes
// 0-141; the signature goes at 144 and its length at 142, written after hashing so the length lies
// outside the signed bytes.
Bytes makeCertificate(const EccKey& subject, const EccKey& signer) {
    Bytes cert(400, 0);
    kro::storeLe16(cert.data(), 0x5F3F);
    kro::storeLe16(cert.data() + 2, 23);
    Bytes x = field68(subject.x), y = field68(subject.y);
    std::copy(x.begin(), x.end(), cert.begin() + 4);
    std::copy(y.begin(), y.end(), cert.begin() + 72);
    u8 hash[32];
    unsigned hashLen = 0;
    EVP_Digest(cert.data(), 142, hash, &hashLen, EVP_sha256(), nullptr);
    EVP_PKEY* key = keyOf(signer);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The room left for the signature, since 144 + 256 = 400, the certificate's size.
    size_t sigLen = 256;
    EVP_PKEY_sign_init(ctx);
    EXPECT_EQ(EVP_PKEY_sign(ctx, cert.data() + 144, &sigLen, hash, sizeof(hash)), 1);
    kro::storeLe16(cert.data() + 142, (u16)sigLen);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return cert;
}

// Function-local statics, so each pairing is made once, on first use. Any type other than ECC gets
// the PSK pairing.
const Pairing& pairing(u32 type) {
    static const Pairing ecc = makePairing(tlsSecurityTypeEcc);
    static const Pairing psk = makePairing(tlsSecurityTypePsk);
    return type == tlsSecurityTypeEcc ? ecc : psk;
}

hVobTls newClient(const Pairing& p) {
    hVobTls tls = nullptr;
    u32 status;
    if (p.type == tlsSecurityTypeEcc) {
        BlobData sensor = {(u32)p.sensorCert.size(), const_cast<u8*>(p.sensorCert.data())};
        BlobData host = {(u32)p.hostCert.size(), const_cast<u8*>(p.hostCert.data())};
        BlobData priv = {(u32)p.hostPrivateLe.size(), const_cast<u8*>(p.hostPrivateLe.data())};
        status = vobTlsInit(&tls, 0, p.type, p.eccParams.data(), p.ssKey.data(), &sensor, &host, &priv);
    } else {
        BlobData psk = {(u32)p.psk.size(), const_cast<u8*>(p.psk.data())};
        BlobData id = {(u32)p.pskIdentity.size(), const_cast<u8*>(p.pskIdentity.data())};
        // A PSK context takes an empty third blob.
        BlobData none = {0, nullptr};
        status = vobTlsInit(&tls, 0, p.type, nullptr, p.ssKey.data(), &psk, &id, &none);
    }
    // EXPECT rather than ASSERT, so a failed init still returns whatever handle init left.
    EXPECT_EQ(status, 0u);
    return tls;
}

// Construction installs this object as the random source, and the destructor removes it again.
FixedRandom::FixedRandom(u8 start) : value_(start) { vobTlsSetRandomSource(&FixedRandom::next, this); }

FixedRandom::~FixedRandom() { vobTlsSetRandomSource(nullptr, nullptr); }

// A u8 counter that carries across calls and wraps from 255 to 0. From start 0, a 3-byte request
// gives 0, 1, 2, and the next request starts at 3.
u32 FixedRandom::next(u8* buffer, u32 size, void* context) {
    FixedRandom* self = static_cast<FixedRandom*>(context);
    for (u32 i = 0; i < size; ++i) buffer[i] = self->value_++;
    return 0;
}

namespace {

// The loop of the sensor module; answer() gives the sensor's answer to flight i.
HandshakeResult drive(hVobTls client, const std::function<bool(size_t, const Bytes&, Bytes&)>& answer) {
    // Without a script end, the loop makes at most 20 calls and stops on done or a non-zero
    // status.
    HandshakeResult result;
    BlobData out = {0, nullptr};
    BlobData in = {0, nullptr};
    u32 done = 0;
    bool scriptEnded = false;
    for (int steps = 0; steps < 20 && !done && result.status == 0; ++steps) {
        result.status = vobTlsEstablish(client, &out, &in, &done);
        // The call just made consumed the previous answer, so it is freed here.
        if (in.pData != nullptr) PAL_MEM_FREE(in.pData);
        in.pData = nullptr;
        // A call that produced no output is repeated without an answer.
        if (result.status != 0 || out.pData == nullptr) continue;
        Bytes flight(out.pData, out.pData + out.length);
        vobTlsBufferFree(&out.pData);
        result.flights.push_back(flight);
        Bytes reply;
        if (!answer(result.flights.size() - 1, flight, reply)) {
            scriptEnded = true;
            break;
        }
        result.answers.push_back(reply);
        // in.length is the size the client set for its next answer, and the reply must fit it.
        EXPECT_LE(reply.size(), in.length) << "answer larger than the buffer the client asks for";
        // At least one byte is allocated, so an empty reply still goes in with a non-null pointer
        // and length 0.
        in.pData = (u8*)PAL_MEM_ALLOC(std::max<size_t>(reply.size(), 1));
        if (!reply.empty()) memcpy(in.pData, reply.data(), reply.size());
        in.length = (u32)reply.size();
    }
    EXPECT_TRUE(done || scriptEnded) << "handshake loop did not end";
    // Frees the last answer if the loop ended before another call consumed it.
    if (in.pData != nullptr) PAL_MEM_FREE(in.pData);
    return result;
}

}  // namespace

// The tamper sees each server reply after handleFlight and before the client does. Because this
// callback always returns true, only done, a status or the step limit end the loop.
HandshakeResult runHandshake(hVobTls client, vsensor::TlsServer& server, const Tamper& tamper) {
    return drive(client, [&](size_t index, const Bytes& flight, Bytes& reply) {
        server.handleFlight(flight, &reply);
        if (tamper) tamper(index, reply);
        return true;
    });
}

// Once the answers run out, returning false leaves the last flight recorded but unanswered.
HandshakeResult runScripted(hVobTls client, const std::vector<Bytes>& answers) {
    return drive(client, [&](size_t index, const Bytes&, Bytes& reply) {
        if (index >= answers.size()) return false;
        reply = answers[index];
        return true;
    });
}

// Wrap replaces msg.pData with a protected record and raises replyBlob.length from the reply size
// to reply size + 69.
void roundTrip(hVobTls client, vsensor::TlsServer& server, const Bytes& command, const Bytes& reply) {
    BlobData msg = {(u32)command.size(), const_cast<u8*>(command.data())};
    BlobData replyBlob = {(u32)reply.size(), nullptr};
    ASSERT_EQ(vobTlsWrap(client, &msg, &replyBlob), 0u);
    ASSERT_NE(msg.pData, command.data()) << "the command went out unprotected";
    Bytes record(msg.pData, msg.pData + msg.length);
    vobTlsBufferFree(&msg.pData);
    EXPECT_EQ(replyBlob.length, reply.size() + 69u);
    Bytes opened, alert;
    ASSERT_EQ(server.openRecord(record, &opened, &alert), vsensor::TlsServerStatus::Ok);
    EXPECT_EQ(opened, command);
    Bytes sealed;
    ASSERT_EQ(server.sealReply(reply, &sealed), vsensor::TlsServerStatus::Ok);
    ASSERT_LE(sealed.size(), replyBlob.length);
    BlobData in = {(u32)sealed.size(), sealed.data()};
    // Unwrap opens the record in place. Afterwards in.length is the plaintext length, and the
    // plaintext starts at the beginning of sealed.
    ASSERT_EQ(vobTlsUnwrap(client, &in), 0u);
    EXPECT_EQ(Bytes(sealed.data(), sealed.data() + in.length), reply);
}

}  // namespace tlstest
