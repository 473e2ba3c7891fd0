// TLS channel benchmark. For each measurement the TLS client (platform cryptography,
// protected key memory) and raw OpenSSL EVP doing the same cryptographic work run in
// the same process, and both figures are printed with their ratio:
//   - wrap + unwrap of a 64-byte and a 4 KiB command (a CBC and a GCM suite): the
//     client protects the command and checks a reply of the same size; the raw side
//     runs HMAC-SHA-256 and AES-CBC, or AES-GCM, over the same bytes in both directions;
//   - a full handshake of each security type, client and virtual sensor in-process;
//     the raw side runs the same ECDSA, ECDH, PRF, digest and record work.
// Goal: a protected command costs at most 1.5x its raw cipher work.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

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
#include "virtualSensor/tlsServer.h"
#include "vobTls.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Mean microseconds per run of f over enough runs to fill about a quarter second.
double timeIt(const std::function<void()>& f) {
    f();  // warm up
    size_t runs = 1;
    for (;;) {
        auto start = Clock::now();
        for (size_t i = 0; i < runs; ++i) f();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (us > 250000.0 || runs > (1u << 22)) return us / (double)runs;
        runs *= 2;
    }
}

void report(const char* what, double ours, double raw) {
    printf("%-40s %10.2f us   raw EVP %10.2f us   ratio %5.2f\n", what, ours, raw, ours / raw);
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

struct RawCipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    uint8_t key[32] = {1}, macKey[32] = {2}, iv[16] = {3};
    ~RawCipher() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(hmac);
    }
    void hmacOver(const uint8_t* data, size_t len, uint8_t* out) {
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        size_t n = 0;
        uint8_t header[13] = {0};
        EVP_MAC_init(mac, macKey, 32, params);
        EVP_MAC_update(mac, header, sizeof(header));
        EVP_MAC_update(mac, data, len);
        EVP_MAC_final(mac, out, &n, 32);
    }
    // One CBC record each way: MAC then encrypt; decrypt then MAC.
    void cbc(Bytes& buf, size_t plainLen, const EVP_CIPHER* cipher) {
        const size_t total = (plainLen + 32) / 16 * 16 + 16;
        int len = 0;
        hmacOver(buf.data(), plainLen, buf.data() + plainLen);
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), (int)total);
        EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), (int)total);
        uint8_t check[32];
        hmacOver(buf.data(), plainLen, check);
    }
    // One GCM record each way.
    void gcm(Bytes& buf, size_t plainLen, const EVP_CIPHER* cipher) {
        uint8_t aad[13] = {0}, tag[16];
        int len = 0;
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
        EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof(aad));
        EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), (int)plainLen);
        EVP_EncryptFinal_ex(ctx, tag, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
        EVP_DecryptUpdate(ctx, nullptr, &len, aad, sizeof(aad));
        EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), (int)plainLen);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        EVP_DecryptFinal_ex(ctx, tag, &len);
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

void ecdh(EVP_PKEY* priv, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
    uint8_t z[32];
    size_t len = sizeof(z);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, z, &len);
    EVP_PKEY_CTX_free(ctx);
}

// The cryptographic work of one handshake on both ends.
void rawHandshake(const Material& m, RawCipher& raw) {
    uint8_t hash[32];
    Bytes transcript(700, 7);
    for (int i = 0; i < 4; ++i) EVP_Digest(transcript.data(), transcript.size(), hash, nullptr, EVP_sha256(), nullptr);
    if (m.type == tlsSecurityTypeEcc) {
        Bytes sig = sign(m.ss.pkey, hash);
        verify(m.ss.pkey, sig, hash);                 // sensor certificate
        EVP_PKEY* eph = EVP_EC_gen("P-256");          // ephemeral key
        ecdh(eph, m.sensor.pkey);                     // client
        ecdh(m.sensor.pkey, eph);                     // sensor
        Bytes cv = sign(m.host.pkey, hash);           // CertificateVerify
        verify(m.host.pkey, cv, hash);                // checked by the sensor
        EVP_PKEY_free(eph);
    }
    const char* digest = m.type == tlsSecurityTypeEcc ? "SHA384" : "SHA256";
    for (int side = 0; side < 2; ++side) {
        prf(digest, 48);   // master secret
        prf(digest, 128);  // key block
        prf(digest, 12);   // client verify data
        prf(digest, 12);   // server verify data
    }
    Bytes buf(128, 0);
    for (int i = 0; i < 2; ++i) {
        if (m.type == tlsSecurityTypeEcc)
            raw.gcm(buf, 16, EVP_aes_256_gcm());
        else
            raw.cbc(buf, 16, EVP_aes_256_cbc());
    }
}

void benchRecords(const Material& m, uint16_t suite, const char* name, RawCipher& raw) {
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
    const EVP_CIPHER* cbcCipher = EVP_aes_256_cbc();
    const EVP_CIPHER* gcmCipher = suite == 0x00A8 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    for (size_t size : {(size_t)64, (size_t)4096}) {
        Bytes command(size, 0x33);
        // Replies sealed by the sensor ahead of time, one per run, in sequence.
        std::vector<Bytes> replies;
        const size_t count = size == 64 ? 40000 : 8000;
        for (size_t i = 0; i < count; ++i) {
            Bytes record;
            server.sealReply(command, &record);
            replies.push_back(record);
        }
        size_t next = 0;
        Bytes buffer;
        auto ours = [&]() {
            BlobData msg = {(uint32_t)command.size(), command.data()};
            vobTlsWrap(client, &msg, nullptr);
            vobTlsBufferFree(&msg.pData);
            buffer = replies[next++ % count];
            BlobData in = {(uint32_t)buffer.size(), buffer.data()};
            if (vobTlsUnwrap(client, &in) != 0) {
                printf("unwrap failed\n");
                exit(1);
            }
        };
        Bytes rawBuf(size + 64, 0x33);
        auto rawWork = [&]() {
            if (gcm)
                raw.gcm(rawBuf, size, gcmCipher);
            else
                raw.cbc(rawBuf, size, cbcCipher);
        };
        // The replies run out after `count` runs: time at most that many.
        double usOurs;
        {
            auto start = Clock::now();
            const size_t runs = count;
            ours();
            for (size_t i = 1; i < runs; ++i) ours();
            usOurs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (double)runs;
        }
        double usRaw = timeIt(rawWork);
        std::string label = std::string(name) + " wrap+unwrap " + std::to_string(size) + " B";
        report(label.c_str(), usOurs, usRaw);
    }
    vobTlsUninit(client);
}

}  // namespace

int main() {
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

    benchRecords(psk, 0x008D, "CBC 0x008D", raw);
    benchRecords(psk, 0x00A8, "GCM 0x00A8", raw);
    benchRecords(psk, 0x00A9, "GCM 0x00A9", raw);

    for (const Material* m : {&ecc, &psk}) {
        vsensor::TlsServerSettings settings;
        settings.suite = m->type == tlsSecurityTypeEcc ? 0xC02E : 0x008D;
        settings.sessionCache = false;
        vsensor::TlsServer server(m->server, settings);
        double ours = timeIt([&]() {
            hVobTls client = newClient(*m);
            if (!handshake(client, server)) {
                printf("handshake failed\n");
                exit(1);
            }
            vobTlsUninit(client);
        });
        double rawUs = timeIt([&]() { rawHandshake(*m, raw); });
        report(m->type == tlsSecurityTypeEcc ? "full handshake, certificates (0xC02E)" : "full handshake, PSK (0x008D)", ours,
               rawUs);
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
