// TLS channel benchmark. For each measurement the TLS client (platform cryptography,
// protected key memory) and raw OpenSSL EVP doing the same cryptographic work run in
// the same process, and both figures are printed with their ratio:
//   - wrap + unwrap of a 64-byte and a 4 KiB command (a CBC and a GCM suite): the
//     client protects the command and checks a reply of the same size; the raw side
//     seals the same bytes and opens a reply in the same record layout: a random IV or
//     nonce, HMAC-SHA-256 and AES-CBC, or AES-GCM, with the client's key hygiene (the
//     key block protected in memory and unprotected into a wiped copy for each record,
//     each key set up for its record and its state wiped afterwards) and its random
//     IVs and nonces drawn the same way as the client's (a block of OpenSSL output);
//   - a full and a resumed handshake of each security type, client and virtual sensor
//     in-process; the raw side runs the same random, ECDSA, ECDH, PRF, digest and
//     record work (a resumed one: randoms, PRF, digests, records and the check of the
//     sensor certificate), each key made from its stored bytes for its one use, as
//     the two ends make theirs;
//   - the platform calls of a 64-byte wrap + unwrap alone (CBC 0x008D, GCM 0x00A9),
//     in the client's order and with its arguments but without its record code,
//     timed in the same rounds as the client's records and raw EVP: beside raw EVP,
//     what the platform interfaces cost for every record; subtracted from the
//     client's time round by round, what the client's own record code adds;
//   - the platform calls of one 64-byte record, each beside raw EVP doing the same
//     work (AES-GCM seal and open, HMAC-SHA-256, AES-CBC, the key block's
//     unprotection, the random nonce and IV, the record's tracked allocation): which
//     call carries how much of the platform's part;
//   - the random draw of one record, 16 bytes: the platform's against the raw side's
//     block, and against a call of RAND_bytes for each draw.
// The sides run in short interleaved rounds (pairedRounds.h), in CPU time of the
// calling thread (the virtual sensor runs on it too); times are the medians of the
// rounds, ratios the medians of the rounds' ratios with their quartiles. The record
// rows print their goal (kGoalCbc, kGoalGcm below) and whether the median meets it.
// The first argument, when given, keeps only the measurements whose name contains it.
#include <time.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kroBytes.h"
#include "palCrypto.h"
#include "palMem.h"
#include "palRuntime.h"
#include "virtualSensor/tlsServer.h"
#include "vobTls.h"

#include "pairedRounds.h"
#include "randomBlock.h"
#include "rawEcKeys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The goals of a protected command, wrap + unwrap: at most this many times the raw
// work of the same record.
constexpr double kGoalCbc = 1.5;
constexpr double kGoalGcm = 1.3;

constexpr int kRounds = 51;
constexpr double kRoundUs = 4000;  // each side's time in one round
const char* g_filter = nullptr;    // keep only the measurements whose name contains it

// Side 0 (ours) against side 1 (raw): median times, the median ratio with its
// quartiles, and the goal when there is one.
void report(const char* what, const zelbench::Rounds& r, double goal = 0, size_t ours = 0, size_t raw = 1) {
    const zelbench::Spread ratio = r.ratio(ours, raw);
    char verdict[32] = "";
    if (goal > 0) snprintf(verdict, sizeof verdict, "  goal %.1fx %s", goal, ratio.median <= goal ? "met" : "missed");
    printf("%-46s %9.2f us   raw EVP %9.2f us   ratio %5.2f (%4.2f-%4.2f)%s\n", what, r.time(ours).median,
           r.time(raw).median, ratio.median, ratio.low, ratio.high, verdict);
}

// Two sides that take no run number, in rounds of about kRoundUs each.
zelbench::Rounds pair(const std::function<void()>& ours, const std::function<void()>& raw) {
    const std::vector<zelbench::Side> sides = {[&](size_t) { ours(); }, [&](size_t) { raw(); }};
    return zelbench::interleaved(sides, zelbench::runsFor(sides, kRoundUs), kRounds);
}

// ---- pairing material ------------------------------------------------------------

struct Key {
    Bytes d, point;  // big-endian scalar, uncompressed point
    EVP_PKEY* pkey;
};

Key newKey() {
    Key k;
    k.pkey = EVP_EC_gen("P-256");
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(k.pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    k.d.resize(32);
    BN_bn2binpad(d, k.d.data(), 32);
    BN_clear_free(d);
    k.point.resize(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k.pkey, OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), 65, &len);
    return k;
}

Bytes le68(const uint8_t* be32) {
    Bytes f(68, 0);
    for (int i = 0; i < 32; ++i) f[i] = be32[31 - i];
    return f;
}

Bytes sign(EVP_PKEY* key, const uint8_t* hash) {
    Bytes sig(80);
    size_t len = sig.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, sig.data(), &len, hash, 32);
    EVP_PKEY_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

Bytes certificate(const Key& subject, const Key& signer) {
    Bytes cert(400, 0);
    kro::storeLe16(cert.data(), 0x5F3F);
    kro::storeLe16(cert.data() + 2, 23);
    Bytes x = le68(subject.point.data() + 1), y = le68(subject.point.data() + 33);
    memcpy(cert.data() + 4, x.data(), 68);
    memcpy(cert.data() + 72, y.data(), 68);
    uint8_t hash[32];
    EVP_Digest(cert.data(), 142, hash, nullptr, EVP_sha256(), nullptr);
    Bytes sig = sign(signer.pkey, hash);
    kro::storeLe16(cert.data() + 142, (uint16_t)sig.size());
    memcpy(cert.data() + 144, sig.data(), sig.size());
    return cert;
}

struct Material {
    uint32_t type;
    Bytes params, ssKey, sensorCert, hostCert, hostPrivLe, psk, identity;
    Bytes sensorPrivLe;       // the virtual sensor's scalar, as it holds it (little-endian for the raw side)
    Bytes hostPrivProtected;  // the raw side's copy of the host scalar, protected in memory
    vsensor::TlsPairingMaterial server;
    Key ss, sensor, host;
};

Material material(uint32_t type) {
    Material m;
    m.type = type;
    m.params.assign(420, 0);
    kro::storeLe32(m.params.data(), 23);
    kro::storeLe32(m.params.data() + 4, 256);
    m.ss = newKey();
    m.sensor = newKey();
    m.host = newKey();
    m.ssKey.assign(256, 0);
    Bytes x = le68(m.ss.point.data() + 1), y = le68(m.ss.point.data() + 33);
    memcpy(m.ssKey.data(), x.data(), 68);
    memcpy(m.ssKey.data() + 68, y.data(), 68);
    m.server.securityType = type;
    if (type == tlsSecurityTypeEcc) {
        m.sensorCert = certificate(m.sensor, m.ss);
        m.hostCert = certificate(m.host, m.ss);
        m.hostPrivLe.assign(m.host.d.rbegin(), m.host.d.rend());
        m.sensorPrivLe.assign(m.sensor.d.rbegin(), m.sensor.d.rend());
        m.server.sensorPrivateKey = m.sensor.d;
        m.server.sensorCertificate = m.sensorCert;
        m.server.hostCertificate = m.hostCert;
    } else {
        m.psk.resize(64);
        m.identity.resize(32);
        RAND_bytes(m.psk.data(), 64);
        RAND_bytes(m.identity.data(), 32);
        m.server.psk = m.psk;
        m.server.pskIdentity = m.identity;
    }
    return m;
}

hVobTls newClient(const Material& m) {
    hVobTls tls = nullptr;
    if (m.type == tlsSecurityTypeEcc) {
        BlobData a = {400, const_cast<uint8_t*>(m.sensorCert.data())};
        BlobData b = {400, const_cast<uint8_t*>(m.hostCert.data())};
        BlobData c = {32, const_cast<uint8_t*>(m.hostPrivLe.data())};
        vobTlsInit(&tls, 0, m.type, m.params.data(), m.ssKey.data(), &a, &b, &c);
    } else {
        BlobData a = {64, const_cast<uint8_t*>(m.psk.data())};
        BlobData b = {32, const_cast<uint8_t*>(m.identity.data())};
        BlobData c = {0, nullptr};
        vobTlsInit(&tls, 0, m.type, nullptr, m.ssKey.data(), &a, &b, &c);
    }
    return tls;
}

bool handshake(hVobTls client, vsensor::TlsServer& server) {
    BlobData out = {0, nullptr}, in = {0, nullptr};
    uint32_t done = 0, status = 0;
    Bytes answer;
    while (!done && status == 0) {
        status = vobTlsEstablish(client, &out, &in, &done);
        if (in.pData) PAL_MEM_FREE(in.pData);
        in.pData = nullptr;
        if (status != 0 || out.pData == nullptr) continue;
        server.handleFlight(Bytes(out.pData, out.pData + out.length), &answer);
        vobTlsBufferFree(&out.pData);
        in.pData = (uint8_t*)PAL_MEM_ALLOC(answer.size());
        memcpy(in.pData, answer.data(), answer.size());
        in.length = (uint32_t)answer.size();
    }
    return status == 0;
}

// ---- raw EVP work ------------------------------------------------------------------

// The record work of one direction on raw EVP, laid out as the client's records are:
// CBC: IV | plaintext | MAC | padding, HMAC-SHA-256 over sequence number, header and
// plaintext, then AES-CBC; GCM: explicit nonce | ciphertext | tag, the sequence
// number and header as additional data. It keeps its keys as the client must: the
// 128-byte key block stays protected in memory (AES-256-XTS under a process key, as
// the platform's same-process memory protection does) and each record unprotects a
// copy, keys its contexts from it, and wipes the copy, the HMAC state (keyed again
// under an empty key) and the cipher context (reset) before it returns. Random IVs
// and nonces come from a block of OpenSSL output, as the client's come from the
// platform's. What a careful EVP user makes once is made once: the algorithms are
// fetched explicitly (the EVP_aes_*() objects would fetch again on every
// initialisation, the digest name of an HMAC initialisation too), the contexts made,
// the HMAC context given its digest and the memory-protection contexts keyed with the
// process key.
struct RawCipher {
    static constexpr size_t kKeyBlock = 128;
    EVP_CIPHER* cbc256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER* gcm128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER* gcm256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER* xts = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* protector = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* unprotect = EVP_CIPHER_CTX_new();
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    uint8_t tweak[16];
    uint8_t keyBlock[kKeyBlock];  // protected: MAC key (32) | cipher key (32) | fixed IV (4) | ...
    uint8_t header[13] = {0};     // sequence number, type, version, length
    zelbench::RandomBlock random;

    RawCipher() {
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        EVP_MAC_CTX_set_params(mac, params);
        uint8_t processKey[64];
        RAND_bytes(processKey, sizeof(processKey));
        RAND_bytes(tweak, sizeof(tweak));
        RAND_bytes(keyBlock, sizeof(keyBlock));
        EVP_EncryptInit_ex2(protector, xts, processKey, tweak, nullptr);
        EVP_DecryptInit_ex2(unprotect, xts, processKey, tweak, nullptr);
        protect(keyBlock, sizeof(keyBlock));
        OPENSSL_cleanse(processKey, sizeof(processKey));
    }
    ~RawCipher() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_CTX_free(protector);
        EVP_CIPHER_CTX_free(unprotect);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(hmac);
        EVP_CIPHER_free(cbc256);
        EVP_CIPHER_free(gcm128);
        EVP_CIPHER_free(gcm256);
        EVP_CIPHER_free(xts);
    }
    // Memory protection in place (AES-256-XTS under the process key; n >= 16).
    void protect(uint8_t* bytes, size_t n) {
        int len = 0;
        EVP_EncryptInit_ex2(protector, nullptr, nullptr, tweak, nullptr);
        EVP_EncryptUpdate(protector, bytes, &len, bytes, (int)n);
    }
    void unprotectInPlace(uint8_t* bytes, size_t n) {
        int len = 0;
        EVP_DecryptInit_ex2(unprotect, nullptr, nullptr, tweak, nullptr);
        EVP_DecryptUpdate(unprotect, bytes, &len, bytes, (int)n);
    }
    // The key block in clear for one record, wiped when the record is done.
    struct ClearKeys {
        uint8_t bytes[kKeyBlock];
        explicit ClearKeys(RawCipher& raw) {
            memcpy(bytes, raw.keyBlock, sizeof(bytes));
            raw.unprotectInPlace(bytes, sizeof(bytes));
        }
        ~ClearKeys() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
        const uint8_t* macKey() const { return bytes; }
        const uint8_t* key() const { return bytes + 32; }
        const uint8_t* fixedIv() const { return bytes + 64; }
    };
    void hmacOver(const uint8_t* macKey, const uint8_t* data, size_t len, uint8_t* out) {
        static const uint8_t empty = 0;
        size_t n = 0;
        EVP_MAC_init(mac, macKey, 32, nullptr);
        EVP_MAC_update(mac, header, sizeof(header));
        EVP_MAC_update(mac, data, len);
        EVP_MAC_final(mac, out, &n, 32);
        EVP_MAC_init(mac, &empty, 0, nullptr);  // no state of the key stays behind
    }
    static size_t cbcPadded(size_t plainLen) { return (plainLen + 32) / 16 * 16 + 16; }
    // Protect plainLen bytes of `plain` into rec.
    void seal(const uint8_t* plain, Bytes& rec, size_t plainLen, const EVP_CIPHER* cipher, bool gcm) {
        ClearKeys keys(*this);
        int len = 0;
        if (gcm) {
            uint8_t nonce[12];
            memcpy(nonce, keys.fixedIv(), 4);
            random.draw(nonce + 4, 8);
            memcpy(rec.data(), nonce + 4, 8);
            uint8_t* body = rec.data() + 8;
            memcpy(body, plain, plainLen);
            EVP_EncryptInit_ex2(ctx, cipher, keys.key(), nonce, nullptr);
            EVP_EncryptUpdate(ctx, nullptr, &len, header, sizeof(header));
            EVP_EncryptUpdate(ctx, body, &len, body, (int)plainLen);
            EVP_EncryptFinal_ex(ctx, body + plainLen, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body + plainLen);
            EVP_CIPHER_CTX_reset(ctx);
            return;
        }
        random.draw(rec.data(), 16);
        uint8_t iv[16];
        memcpy(iv, rec.data(), 16);
        uint8_t* body = rec.data() + 16;
        memcpy(body, plain, plainLen);
        hmacOver(keys.macKey(), body, plainLen, body + plainLen);
        const size_t total = cbcPadded(plainLen);
        memset(body + plainLen + 32, (int)(total - plainLen - 32 - 1), total - plainLen - 32);
        EVP_EncryptInit_ex2(ctx, cipher, keys.key(), iv, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, body, &len, body, (int)total);
        EVP_CIPHER_CTX_reset(ctx);
    }
    // Check and decrypt a record sealed by seal() in place; false when it does not verify.
    bool open(Bytes& rec, size_t plainLen, const EVP_CIPHER* cipher, bool gcm) {
        ClearKeys keys(*this);
        int len = 0;
        if (gcm) {
            uint8_t nonce[12];
            memcpy(nonce, keys.fixedIv(), 4);
            memcpy(nonce + 4, rec.data(), 8);
            uint8_t* body = rec.data() + 8;
            const bool ok = EVP_DecryptInit_ex2(ctx, cipher, keys.key(), nonce, nullptr) == 1 &&
                            EVP_DecryptUpdate(ctx, nullptr, &len, header, sizeof(header)) == 1 &&
                            EVP_DecryptUpdate(ctx, body, &len, body, (int)plainLen) == 1 &&
                            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, body + plainLen) == 1 &&
                            EVP_DecryptFinal_ex(ctx, body + plainLen, &len) == 1;
            EVP_CIPHER_CTX_reset(ctx);
            return ok;
        }
        uint8_t* body = rec.data() + 16;
        const size_t total = cbcPadded(plainLen);
        const bool decrypted = EVP_DecryptInit_ex2(ctx, cipher, keys.key(), rec.data(), nullptr) == 1 &&
                               EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                               EVP_DecryptUpdate(ctx, body, &len, body, (int)total) == 1;
        EVP_CIPHER_CTX_reset(ctx);
        if (!decrypted) return false;
        uint8_t check[32];
        hmacOver(keys.macKey(), body, plainLen, check);
        return body[total - 1] == total - plainLen - 32 - 1 && CRYPTO_memcmp(check, body + plainLen, 32) == 0;
    }
};

void prf(const char* digest, size_t outLen) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    uint8_t secret[48] = {1}, seed[77] = {2}, out[128];
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret, sizeof(secret)),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof(seed)),
                           OSSL_PARAM_construct_end()};
    EVP_KDF_derive(ctx, out, outLen, params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
}

bool verify(EVP_PKEY* key, const Bytes& sig, const uint8_t* hash) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_verify_init(ctx);
    bool ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

bool ecdh(EVP_PKEY* priv, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
    uint8_t z[32];
    size_t len = sizeof(z);
    // The peer's key was made from a point whose decoding checked it: no second check.
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 && EVP_PKEY_derive(ctx, z, &len) == 1 &&
                    len == sizeof(z);
    OPENSSL_cleanse(z, sizeof(z));
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The cryptographic work of one handshake on both ends: a full one, or (resumed) one
// that reuses the cached master secret: no ECDH, no CertificateVerify, no master
// secret. Every key is made from its stored bytes for its one use and freed, as each
// end makes its own: the client checks the sensor certificate with its signer's key
// made from that key's point, makes the sensor's public key from the point in the
// certificate, generates its ephemeral key, and signs with its host key made from
// the scalar it keeps protected in memory (unprotected into a copy that is wiped);
// the virtual sensor makes its key from its scalar, the client's ephemeral key from
// the point it received, and the host's public key from its certificate's point.
void rawHandshake(const Material& m, RawCipher& raw, zelbench::RawKeys& keys, bool resumed = false) {
    uint8_t hello[32];
    raw.random.draw(hello, sizeof(hello));  // client random, as the client draws it
    RAND_bytes(hello, sizeof(hello));       // server random, as the virtual sensor draws it
    uint8_t hash[32];
    Bytes transcript(700, 7);
    for (int i = 0; i < 4; ++i) EVP_Digest(transcript.data(), transcript.size(), hash, nullptr, EVP_sha256(), nullptr);
    bool ok = true;
    if (m.type == tlsSecurityTypeEcc) {
        // The client checks the sensor certificate before every handshake, resumed too.
        uint8_t certHash[32];
        EVP_Digest(m.sensorCert.data(), 142, certHash, nullptr, EVP_sha256(), nullptr);
        const size_t sigLen = kro::loadLe16(m.sensorCert.data() + 142);
        EVP_PKEY* signer = keys.publicKey(m.ss.point);
        ok = signer != nullptr &&
             verify(signer, Bytes(m.sensorCert.begin() + 144, m.sensorCert.begin() + 144 + (long)sigLen), certHash);
        EVP_PKEY_free(signer);
    }
    if (m.type == tlsSecurityTypeEcc && !resumed) {
        // Client: its ephemeral key, whose point it sends, agreed with the sensor's point.
        EVP_PKEY* eph = nullptr;
        uint8_t point[65];
        size_t pointLen = 0;
        ok = ok && EVP_PKEY_generate(keys.keygen, &eph) == 1 &&
             EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLen) == 1 &&
             pointLen == sizeof(point);
        EVP_PKEY* sensorPublic = keys.publicKey(m.sensor.point);
        ok = ok && sensorPublic != nullptr && ecdh(eph, sensorPublic);
        EVP_PKEY_free(sensorPublic);
        EVP_PKEY_free(eph);
        // Sensor: its scalar agreed with the point it received.
        EVP_PKEY* sensorPrivate = keys.privateKey(m.sensorPrivLe.data());
        EVP_PKEY* ephPublic = keys.publicKey(point);
        ok = ok && sensorPrivate != nullptr && ephPublic != nullptr && ecdh(sensorPrivate, ephPublic);
        EVP_PKEY_free(ephPublic);
        EVP_PKEY_free(sensorPrivate);
        // Client: CertificateVerify with its host key, made from the protected scalar.
        uint8_t d[32];
        memcpy(d, m.hostPrivProtected.data(), sizeof(d));
        raw.unprotectInPlace(d, sizeof(d));
        EVP_PKEY* host = keys.privateKey(d);
        OPENSSL_cleanse(d, sizeof(d));
        const Bytes cv = host != nullptr ? sign(host, hash) : Bytes();
        EVP_PKEY_free(host);
        // Sensor: checks it with the host's point from the host certificate.
        EVP_PKEY* hostPublic = keys.publicKey(m.host.point);
        ok = ok && hostPublic != nullptr && verify(hostPublic, cv, hash);
        EVP_PKEY_free(hostPublic);
    }
    if (!ok) {
        printf("raw handshake failed\n");
        exit(1);
    }
    const char* digest = m.type == tlsSecurityTypeEcc ? "SHA384" : "SHA256";
    for (int side = 0; side < 2; ++side) {
        if (!resumed) prf(digest, 48);  // master secret
        prf(digest, 128);               // key block
        prf(digest, 12);   // client verify data
        prf(digest, 12);   // server verify data
    }
    // The Finished records, one each way.
    const bool gcm = m.type == tlsSecurityTypeEcc;
    const EVP_CIPHER* cipher = gcm ? raw.gcm256 : raw.cbc256;
    const uint8_t finished[16] = {20, 0, 0, 12};
    Bytes record(128, 0);
    raw.seal(finished, record, sizeof(finished), cipher, gcm);
    raw.open(record, sizeof(finished), cipher, gcm);
}

// The platform calls of a 64-byte wrap + unwrap alone, in the client's order and
// with its arguments, without the client's record code (header, sequence numbers,
// layout, checks): the record allocated and freed, for each direction a copy of the
// protected key block unprotected and wiped, the random IV or nonce, and the MAC and
// cipher calls (CBC: HMAC init, two updates, final, then AES-CBC; the check in the
// other order, with a constant-time comparison; GCM: one AES-GCM call each way).
// Beside the client's wrap + unwrap of the same suite it shows what the client's own
// code adds; beside raw EVP, what the platform interfaces cost for every record.
struct PlatformRecordCalls {
    bool gcm;
    uint8_t protectedBlock[RawCipher::kKeyBlock];
    PlatformRecordCalls(bool isGcm) : gcm(isGcm) {
        RAND_bytes(protectedBlock, sizeof(protectedBlock));
        if (palCryptoProtectMemory(protectedBlock, sizeof(protectedBlock), PAL_PROTECT_SAME_PROCESS, 1) != 0) exit(1);
    }
    // Key block: MAC key (32) | cipher key (32) | fixed IV (4) | ..., as the raw side's.
    struct Clear {
        uint8_t bytes[RawCipher::kKeyBlock];
        explicit Clear(const PlatformRecordCalls& calls) {
            memcpy(bytes, calls.protectedBlock, sizeof(bytes));
            if (palCryptoProtectMemory(bytes, sizeof(bytes), PAL_PROTECT_SAME_PROCESS, 0) != 0) exit(1);
        }
        ~Clear() { palMemWipe(bytes, sizeof(bytes)); }
    };
    static bool mac(const uint8_t* key, const uint8_t* prefix, const uint8_t* data, uint32_t len, uint8_t* out) {
        PalMacCtx* ctx = nullptr;
        return palCryptoMACInit(&ctx, key, 32, PAL_CRYPTO_MECH_SHA256) == 0 && palCryptoMACUpdate(ctx, prefix, 13) == 0 &&
               palCryptoMACUpdate(ctx, data, len) == 0 && palCryptoMACFinal(ctx, out, 32) == 0;
    }
    // A record of `len` bytes of plaintext, sealed into a new buffer that is freed.
    void wrap(const uint8_t* plain, uint32_t len) {
        uint8_t* record = (uint8_t*)PAL_MEM_ALLOC(len + VOB_TLS_RECORD_OVERHEAD);
        if (record == nullptr) exit(1);
        seal(plain, len, record);
        PAL_MEM_FREE(record);
    }
    void seal(const uint8_t* plain, uint32_t len, uint8_t* record) {
        Clear keys(*this);
        uint8_t prefix[13] = {0};
        if (gcm) {
            uint8_t nonce[12];
            memcpy(nonce, keys.bytes + 64, 4);
            if (palCryptoRng(nonce + 4, 8) != 0) exit(1);
            memcpy(record + 5, nonce + 4, 8);
            uint8_t* body = record + 13;
            memcpy(body, plain, len);
            u32 outLen = len;
            if (palCryptoEncryptAuth(body, len, body, &outLen, keys.bytes + 32, 32, nonce, 12, prefix, 13, body + len, 16,
                                     PAL_CRYPTO_MODE_AES_GCM) != 0)
                exit(1);
            return;
        }
        uint8_t* body = record + 21;
        memcpy(body, plain, len);
        if (!mac(keys.bytes, prefix, body, len, body + len)) exit(1);
        const uint32_t total = (uint32_t)RawCipher::cbcPadded(len);
        memset(body + len + 32, (int)(total - len - 32 - 1), total - len - 32);
        if (palCryptoRng(record + 5, 16) != 0) exit(1);
        uint8_t iv[16];
        memcpy(iv, record + 5, 16);
        u32 outLen = total;
        if (palCryptoEncrypt(body, total, body, &outLen, keys.bytes + 32, 32, iv, PAL_CRYPTO_MODE_AES_CBC) != 0) exit(1);
    }
    // Check and decrypt a record sealed by seal() in place.
    void unwrap(uint8_t* record, uint32_t len) {
        Clear keys(*this);
        uint8_t prefix[13] = {0};
        if (gcm) {
            uint8_t nonce[12];
            memcpy(nonce, keys.bytes + 64, 4);
            memcpy(nonce + 4, record + 5, 8);
            uint8_t* body = record + 13;
            u32 outLen = len;
            if (palCryptoDecryptAuth(body, len, body, &outLen, keys.bytes + 32, 32, nonce, 12, prefix, 13, body + len, 16,
                                     PAL_CRYPTO_MODE_AES_GCM) != 0)
                exit(1);
            return;
        }
        uint8_t* body = record + 21;
        const uint32_t total = (uint32_t)RawCipher::cbcPadded(len);
        uint8_t iv[16];
        memcpy(iv, record + 5, 16);
        u32 outLen = total;
        if (palCryptoDecrypt(body, total, body, &outLen, keys.bytes + 32, 32, iv, PAL_CRYPTO_MODE_AES_CBC) != 0) exit(1);
        uint8_t check[32];
        if (!mac(keys.bytes, prefix, body, len, check) || palMemCmpConstTime(check, body + len, 32) != 0) exit(1);
    }
};

bool selected(const std::string& label) { return g_filter == nullptr || label.find(g_filter) != std::string::npos; }

// Wrap + unwrap of one command of each size, the client (side 0) against raw EVP (side
// 1), and for a 64-byte command of the suites given `calls`, the client's platform
// calls alone (side 2) in the same rounds. Every side takes the reply to check from a
// pool of records received ahead of time (refilled before each round, untimed), a
// different one each run and in place, so that all read the same amount of memory
// that no earlier run touched: the client records the sensor sealed in sequence, the
// others copies of one record they sealed themselves (its tag or MAC verifies).
void benchRecords(const Material& m, uint16_t suite, const char* name, RawCipher& raw, bool calls) {
    vsensor::TlsServerSettings settings;
    settings.suite = suite;
    vsensor::TlsServer server(m.server, settings);
    hVobTls client = newClient(m);
    if (!handshake(client, server)) {
        printf("%s: handshake failed\n", name);
        vobTlsUninit(client);
        return;
    }
    const bool gcm = suite != 0x008D;
    const double goal = gcm ? kGoalGcm : kGoalCbc;
    const EVP_CIPHER* cipher = gcm ? (suite == 0x00A8 ? raw.gcm128 : raw.gcm256) : raw.cbc256;
    for (size_t size : {(size_t)64, (size_t)4096}) {
        const std::string label = std::string(name) + " wrap+unwrap " + std::to_string(size) + " B";
        const std::string callsLabel = std::string(name) + " platform calls alone 64 B";
        const std::string ownLabel = std::string(name) + " client's own code 64 B";
        const bool withCalls = calls && size == 64 && (selected(callsLabel) || selected(ownLabel));
        if (!selected(label) && !withCalls) continue;
        const Bytes command(size, 0x33);
        const size_t count = size == 64 ? 1000 : 250;  // runs per round: a few milliseconds
        std::vector<Bytes> replies(count), rawReplies(count), callReplies(count);
        Bytes rawRecord(size + 64), rawSealed(size + 64);
        raw.seal(command.data(), rawSealed, size, cipher, gcm);
        PlatformRecordCalls platform(gcm);
        Bytes callSealed(size + VOB_TLS_RECORD_OVERHEAD);
        platform.seal(command.data(), (uint32_t)size, callSealed.data());
        std::vector<zelbench::Side> sides = {
            [&](size_t i) {
                BlobData msg = {(uint32_t)command.size(), const_cast<uint8_t*>(command.data())};
                if (vobTlsWrap(client, &msg, nullptr) != 0 || msg.pData == command.data()) {
                    printf("wrap failed\n");
                    exit(1);
                }
                vobTlsBufferFree(&msg.pData);
                BlobData in = {(uint32_t)replies[i].size(), replies[i].data()};
                if (vobTlsUnwrap(client, &in) != 0 || in.length != size) {
                    printf("unwrap failed\n");
                    exit(1);
                }
            },
            [&](size_t i) {
                raw.seal(command.data(), rawRecord, size, cipher, gcm);
                if (!raw.open(rawReplies[i], size, cipher, gcm)) {
                    printf("raw open failed\n");
                    exit(1);
                }
            }};
        if (withCalls) {
            sides.push_back([&](size_t i) {
                platform.wrap(command.data(), (uint32_t)size);
                platform.unwrap(callReplies[i].data(), (uint32_t)size);
            });
        }
        const zelbench::Rounds r = zelbench::interleaved(sides, count, kRounds, [&] {
            for (size_t i = 0; i < count; ++i) {
                server.sealReply(command, &replies[i]);
                rawReplies[i] = rawSealed;
                if (withCalls) callReplies[i] = callSealed;
            }
        });
        if (selected(label)) report(label.c_str(), r, goal);
        if (withCalls && selected(callsLabel)) report(callsLabel.c_str(), r, 0, 2, 1);
        if (withCalls && selected(ownLabel)) {
            const zelbench::Spread own = r.difference(0, 2);
            const double clientUs = r.time(0).median;
            printf("%-46s %+9.2f us   (%+4.2f to %+4.2f), %+.0f %% of the client's time\n", ownLabel.c_str(),
                   own.median, own.low, own.high, 100.0 * own.median / clientUs);
        }
    }
    vobTlsUninit(client);
}

// The platform calls of one 64-byte record, each beside raw EVP doing the same work,
// to show which of the calls the platform interfaces fix for every record carries how
// much (the AES-GCM call with its CNG sequence, the HMAC and AES-CBC calls with their
// CryptoAPI sequences, the unprotection of the key block, the random IV or nonce, the
// tracked allocation of the record). Each runs warm, alone. The inputs are laid out
// as the client's: 13 bytes of sequence number and header as additional data or MAC
// prefix, a 12-byte nonce, a 16-byte tag, 112 bytes of CBC input (plaintext, MAC,
// padding).
void benchRecordPieces(RawCipher& raw) {
    uint8_t key[32], nonce[12], aad[13], iv[16], tag[16], mac[32], buf[128], sealed[128];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = (uint8_t)(0x11 * i + 3);
    memset(nonce, 0xA5, sizeof(nonce));
    memset(aad, 0x17, sizeof(aad));
    memset(buf, 0x33, sizeof(buf));
    EVP_CIPHER_CTX* ctx = raw.ctx;
    auto rawGcm = [&](bool encrypt, uint8_t* data, uint8_t* tagOut) {
        int len = 0;
        const bool ok = EVP_CipherInit_ex2(ctx, raw.gcm256, key, nonce, encrypt ? 1 : 0, nullptr) == 1 &&
                        EVP_CipherUpdate(ctx, nullptr, &len, aad, (int)sizeof(aad)) == 1 &&
                        EVP_CipherUpdate(ctx, data, &len, data, 64) == 1 &&
                        (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tagOut) == 1) &&
                        EVP_CipherFinal_ex(ctx, data + 64, &len) == 1 &&
                        (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tagOut) == 1);
        EVP_CIPHER_CTX_reset(ctx);
        if (!ok) exit(1);
    };
    // A sealed record to open, in both forms (the same key, nonce and data).
    memcpy(sealed, buf, 64);
    rawGcm(true, sealed, sealed + 64);
    uint8_t protectedBlock[RawCipher::kKeyBlock];
    memcpy(protectedBlock, key, sizeof(key));
    memset(protectedBlock + sizeof(key), 0x5C, sizeof(protectedBlock) - sizeof(key));
    if (palCryptoProtectMemory(protectedBlock, sizeof(protectedBlock), PAL_PROTECT_SAME_PROCESS, 1) != 0) exit(1);

    struct Piece {
        const char* name;
        std::function<void()> ours, raw;
    };
    const Piece pieces[] = {
        {"record piece: AES-GCM seal 64 B",
         [&] {
             u32 outLen = 64;
             if (palCryptoEncryptAuth(buf, 64, buf, &outLen, key, 32, nonce, 12, aad, 13, tag, 16,
                                      PAL_CRYPTO_MODE_AES_GCM) != 0)
                 exit(1);
         },
         [&] { rawGcm(true, buf, tag); }},
        {"record piece: AES-GCM open 64 B",
         [&] {
             memcpy(buf, sealed, 80);
             u32 outLen = 64;
             if (palCryptoDecryptAuth(buf, 64, buf, &outLen, key, 32, nonce, 12, aad, 13, buf + 64, 16,
                                      PAL_CRYPTO_MODE_AES_GCM) != 0)
                 exit(1);
         },
         [&] {
             memcpy(buf, sealed, 80);
             rawGcm(false, buf, buf + 64);
         }},
        {"record piece: HMAC-SHA-256 of 13 + 64 B",
         [&] {
             PalMacCtx* macCtx = nullptr;
             if (palCryptoMACInit(&macCtx, key, 32, PAL_CRYPTO_MECH_SHA256) != 0 || palCryptoMACUpdate(macCtx, aad, 13) != 0 ||
                 palCryptoMACUpdate(macCtx, buf, 64) != 0 || palCryptoMACFinal(macCtx, mac, 32) != 0)
                 exit(1);
         },
         [&] { raw.hmacOver(key, buf, 64, mac); }},
        {"record piece: AES-CBC encrypt 112 B",
         [&] {
             u32 outLen = 112;
             if (palCryptoEncrypt(buf, 112, buf, &outLen, key, 32, iv, PAL_CRYPTO_MODE_AES_CBC) != 0) exit(1);
         },
         [&] {
             int len = 0;
             if (EVP_EncryptInit_ex2(ctx, raw.cbc256, key, iv, nullptr) != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
                 EVP_EncryptUpdate(ctx, buf, &len, buf, 112) != 1)
                 exit(1);
             EVP_CIPHER_CTX_reset(ctx);
         }},
        {"record piece: key block unprotected, 128 B",
         [&] {
             uint8_t copy[RawCipher::kKeyBlock];
             memcpy(copy, protectedBlock, sizeof(copy));
             if (palCryptoProtectMemory(copy, sizeof(copy), PAL_PROTECT_SAME_PROCESS, 0) != 0) exit(1);
             OPENSSL_cleanse(copy, sizeof(copy));
         },
         [&] { RawCipher::ClearKeys keys(raw); }},
        {"record piece: random nonce 8 B",
         [&] {
             if (palCryptoRng(nonce + 4, 8) != 0) exit(1);
         },
         [&] { raw.random.draw(nonce + 4, 8); }},
        {"record piece: random IV 16 B",
         [&] {
             if (palCryptoRng(iv, 16) != 0) exit(1);
         },
         [&] { raw.random.draw(iv, 16); }},
        {"record piece: record of 133 B allocated, freed",
         [&] {
             uint8_t* record = (uint8_t*)PAL_MEM_ALLOC(133);
             if (record == nullptr) exit(1);
             record[0] = 1;
             PAL_MEM_FREE(record);
         },
         [&] {
             uint8_t* record = (uint8_t*)malloc(133);
             if (record == nullptr) exit(1);
             *(volatile uint8_t*)record = 1;
             free(record);
         }},
    };
    for (const Piece& piece : pieces) {
        if (!selected(piece.name)) continue;
        report(piece.name, pair(piece.ours, piece.raw));
    }
    OPENSSL_cleanse(key, sizeof(key));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_filter = argv[1];
    char dir[] = "/tmp/tlsBenchXXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("ZEL_STATE_DIR", dir, 1);
    if (palCryptoInitialize() != 0) {
        printf("platform cryptography unavailable\n");
        return 1;
    }
    Material ecc = material(tlsSecurityTypeEcc);
    Material psk = material(tlsSecurityTypePsk);
    RawCipher raw;
    zelbench::RawKeys rawKeys;
    ecc.hostPrivProtected = ecc.hostPrivLe;
    raw.protect(ecc.hostPrivProtected.data(), ecc.hostPrivProtected.size());

    benchRecords(psk, 0x008D, "CBC 0x008D", raw, true);
    benchRecords(psk, 0x00A8, "GCM 0x00A8", raw, false);
    benchRecords(psk, 0x00A9, "GCM 0x00A9", raw, true);
    benchRecordPieces(raw);
    for (bool block : {true, false}) {
        const char* label = block ? "random draw 16 B, raw from a block" : "random draw 16 B, raw by RAND_bytes";
        if (!selected(label)) continue;
        uint8_t draw[16];
        report(label, pair(
                          [&]() {
                              if (palCryptoRng(draw, sizeof draw) != 0) exit(1);
                          },
                          [&]() {
                              if (!(block ? raw.random.draw(draw, sizeof draw) : RAND_bytes(draw, sizeof draw) == 1))
                                  exit(1);
                          }));
    }

    for (const Material* m : {&ecc, &psk}) {
        const char* label =
            m->type == tlsSecurityTypeEcc ? "full handshake, certificates (0xC02E)" : "full handshake, PSK (0x008D)";
        if (!selected(label)) continue;
        vsensor::TlsServerSettings settings;
        settings.suite = m->type == tlsSecurityTypeEcc ? 0xC02E : 0x008D;
        settings.sessionCache = false;
        vsensor::TlsServer server(m->server, settings);
        report(label, pair(
                          [&]() {
                              hVobTls client = newClient(*m);
                              if (!handshake(client, server)) {
                                  printf("handshake failed\n");
                                  exit(1);
                              }
                              vobTlsUninit(client);
                          },
                          [&]() { rawHandshake(*m, raw, rawKeys); }));
    }
    // Resumed handshakes: a client that completed a full handshake is suspended and
    // runs the abbreviated handshake on itself, against a sensor that keeps the session
    // cached (as the sensor module resumes its channel).
    for (const Material* m : {&ecc, &psk}) {
        const char* label = m->type == tlsSecurityTypeEcc ? "resumed handshake, certificates (0xC02E)"
                                                          : "resumed handshake, PSK (0x008D)";
        if (!selected(label)) continue;
        vsensor::TlsServerSettings settings;
        settings.suite = m->type == tlsSecurityTypeEcc ? 0xC02E : 0x008D;
        vsensor::TlsServer server(m->server, settings);
        hVobTls client = newClient(*m);
        if (!handshake(client, server)) {
            printf("%s: handshake failed\n", label);
            vobTlsUninit(client);
            continue;
        }
        const zelbench::Rounds r = pair(
            [&]() {
                if (vobTlsSuspend(client) != 0 || !handshake(client, server)) {
                    printf("resumed handshake failed\n");
                    exit(1);
                }
            },
            [&]() { rawHandshake(*m, raw, rawKeys, true); });
        vobTlsUninit(client);
        if (server.counters().fullHandshakes != 1) {
            printf("%s: the sensor ran full handshakes\n", label);
            exit(1);
        }
        report(label, r);
    }
    for (const Material* m : {&ecc, &psk}) {
        EVP_PKEY_free(m->ss.pkey);
        EVP_PKEY_free(m->sensor.pkey);
        EVP_PKEY_free(m->host.pkey);
    }
    palCryptoUninitialize();
    std::string cleanup = std::string("rm -rf ") + dir;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
