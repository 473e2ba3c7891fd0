// Cost of the platform cryptography beside raw OpenSSL EVP doing the same work, in
// one process and one run: AES-256-GCM seal at 64 B, 1 KiB and 64 KiB, ECDSA P-256
// sign and verify, ECDH P-256 followed by SHA-256 of the shared secret.
//
// The raw side is what a careful direct EVP user writes for one such operation:
// algorithms fetched once, keys the caller holds loaded once (the platform's key
// handles are loaded keys too), a new cipher or key context per operation, and the
// peer's point of an ECDH decoded afresh each time (it is outside input on both
// sides). The ECDH peers cycle through a pool of distinct points, so neither side can
// profit from having seen a point before.
//
// Each figure is the median of several alternating rounds of the two sides; every
// round runs the operation for about `seconds` of the thread's CPU time (first
// argument, default 0.2). A
// second argument keeps only the operations whose name contains it (for profiling).
#include <time.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "palCrypto.h"

#include "threadCpuClock.h"

namespace {

using Clock = zelbench::ThreadCpuClock;
using Bytes = std::vector<u8>;

constexpr int kRounds = 5;
constexpr size_t kPeerPool = 64;
constexpr u32 kAadLen = 16;
constexpr u32 kTagLen = 16;

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "pal_crypto_bench: %s\n", what);
    exit(1);
}

void check(bool ok, const char* what) {
    if (!ok) die(what);
}

// Nanoseconds per call of op, run for about `seconds`.
double timeOne(const std::function<void()>& op, double seconds) {
    const auto budget = std::chrono::duration<double>(seconds);
    size_t batch = 1;
    size_t done = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    while (elapsed < budget) {
        for (size_t i = 0; i < batch; ++i) op();
        done += batch;
        elapsed = Clock::now() - start;
        if (batch < 4096) batch *= 2;
    }
    return std::chrono::duration<double, std::nano>(elapsed).count() / double(done);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    std::string name;
    double pal;
    double raw;
    double goal;  // 0: none
};

const char* g_filter = nullptr;

// Alternate the two sides so that a noisy neighbour hits both alike.
void measure(std::vector<Row>* rows, const std::string& name, double goal, const std::function<void()>& pal,
             const std::function<void()>& raw, double seconds) {
    if (g_filter != nullptr && name.find(g_filter) == std::string::npos) return;
    for (int i = 0; i < 20; ++i) {
        pal();
        raw();
    }
    std::vector<double> palTimes, rawTimes;
    for (int round = 0; round < kRounds; ++round) {
        palTimes.push_back(timeOne(pal, seconds));
        rawTimes.push_back(timeOne(raw, seconds));
    }
    rows->push_back({name, median(palTimes), median(rawTimes), goal});
}

void printTable(const std::vector<Row>& rows) {
    printf("%-28s %14s %14s %8s %7s\n", "operation", "pal ns/op", "raw EVP ns/op", "ratio", "goal");
    for (const Row& r : rows) {
        char goal[16] = "";
        if (r.goal > 0) snprintf(goal, sizeof goal, "%.1fx", r.goal);
        printf("%-28s %14.0f %14.0f %7.2fx %7s\n", r.name.c_str(), r.pal, r.raw, r.pal / r.raw, goal);
    }
}

// ---- raw OpenSSL helpers --------------------------------------------------------

EVP_PKEY* rawKey(const Bytes& point, const Bytes* dBigEndian) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    check(ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1, "fromdata init");
    Bytes dNative;
    OSSL_PARAM params[4];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<u8*>(point.data()),
                                                    point.size());
    if (dBigEndian != nullptr) {
        BIGNUM* d = BN_bin2bn(dBigEndian->data(), int(dBigEndian->size()), nullptr);
        dNative.resize(dBigEndian->size());
        check(d != nullptr && BN_bn2nativepad(d, dNative.data(), int(dNative.size())) > 0, "private scalar");
        BN_clear_free(d);
        params[n++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, dNative.data(), dNative.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata(ctx, &key, dBigEndian != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1,
          "fromdata");
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// ---- the platform's keys ------------------------------------------------------------

struct PalKeys {
    PalEccHandle* curve = nullptr;
    PalEccHandle* pub = nullptr;
    PalEccHandle* priv = nullptr;
    Bytes point;       // 04 | X | Y, big-endian
    Bytes dBigEndian;  // the private scalar
};

Bytes reversedCopy(const u8* p, u32 n) { return Bytes(std::make_reverse_iterator(p + n), std::make_reverse_iterator(p)); }

void makePalKeys(PalKeys* keys) {
    PalEccCurveSpec domain = {};
    domain.curveId = PAL_ECC_CURVE_ID_P256;
    domain.bits = 256;
    check(palCryptoEccEllipticCurveSet(&domain, &keys->curve) == 0, "curve");
    check(palCryptoEccKeypairGenerate(keys->curve, nullptr, &keys->pub, &keys->priv) == 0, "key pair");
    u8 x[32], y[32], d[32];
    u32 len = 32;
    check(palCryptoEccExportPublicKey(keys->curve, &len, x, y, keys->pub) == 0, "export public");
    len = 32;
    check(palCryptoEccExportPrivateKey(keys->curve, &len, d, keys->priv) == 0, "export private");
    keys->point = {0x04};
    Bytes xb = reversedCopy(x, 32), yb = reversedCopy(y, 32);
    keys->point.insert(keys->point.end(), xb.begin(), xb.end());
    keys->point.insert(keys->point.end(), yb.begin(), yb.end());
    keys->dBigEndian = reversedCopy(d, 32);
}

Bytes uncompressedPoint(EVP_PKEY* key) {
    Bytes point(65);
    size_t len = 0;
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) == 1 &&
              len == 65,
          "peer point");
    return point;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.2;
    if (!(seconds > 0)) die("usage: pal_crypto_bench [seconds per measurement [operation filter]]");
    if (argc > 2) g_filter = argv[2];
    std::vector<Row> rows;

    // ---- AES-256-GCM seal ----
    Bytes key(32), nonce(12), aad(kAadLen);
    for (size_t i = 0; i < key.size(); ++i) key[i] = u8(i * 7 + 1);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = u8(0xA0 + i);
    for (size_t i = 0; i < aad.size(); ++i) aad[i] = u8(0x30 + i);
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    check(gcm != nullptr, "fetch AES-256-GCM");
    for (size_t size : {size_t(64), size_t(1024), size_t(65536)}) {
        Bytes in(size), palOut(size), rawOut(size);
        for (size_t i = 0; i < size; ++i) in[i] = u8(i);
        u8 palTag[kTagLen], rawTag[kTagLen];
        auto pal = [&] {
            u32 outLen = u32(size);
            if (palCryptoEncryptAuth(in.data(), u32(size), palOut.data(), &outLen, key.data(), 32, nonce.data(), 12,
                                     aad.data(), kAadLen, palTag, kTagLen, PAL_CRYPTO_MODE_AES_GCM) != 0)
                die("pal AES-GCM seal failed");
        };
        auto raw = [&] {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int len = 0;
            const bool ok = ctx != nullptr && EVP_EncryptInit_ex2(ctx, gcm, key.data(), nonce.data(), nullptr) == 1 &&
                            EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(kAadLen)) == 1 &&
                            EVP_EncryptUpdate(ctx, rawOut.data(), &len, in.data(), int(size)) == 1 &&
                            EVP_EncryptFinal_ex(ctx, rawOut.data() + len, &len) == 1 &&
                            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), rawTag) == 1;
            EVP_CIPHER_CTX_free(ctx);
            if (!ok) die("raw AES-GCM seal failed");
        };
        pal();
        raw();
        check(palOut == rawOut && memcmp(palTag, rawTag, kTagLen) == 0, "AES-GCM outputs differ");
        const std::string name = "AES-256-GCM seal " + (size >= 1024 ? std::to_string(size / 1024) + " KiB"
                                                                      : std::to_string(size) + " B");
        measure(&rows, name, size == 1024 ? 1.3 : 0, pal, raw, seconds);
    }
    EVP_CIPHER_free(gcm);

    // ---- ECDSA P-256 ----
    PalKeys keys;
    makePalKeys(&keys);
    EVP_PKEY* rawPriv = rawKey(keys.point, &keys.dBigEndian);
    EVP_PKEY* rawPub = rawKey(keys.point, nullptr);
    Bytes hash(32);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = u8(0x5A ^ i);
    Bytes palSig(PAL_ECC_DER_SIGNATURE_MAX), rawSig(80);
    size_t rawSigLen = 0;
    auto palSign = [&] {
        u32 len = u32(palSig.size());
        if (palCryptoECDSASign(keys.curve, keys.priv, hash.data(), 32, palSig.data(), &len) != 0)
            die("pal sign failed");
    };
    auto rawSign = [&] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rawPriv, nullptr);
        rawSigLen = rawSig.size();
        const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_sign(ctx, rawSig.data(), &rawSigLen, hash.data(), hash.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) die("raw sign failed");
    };
    measure(&rows, "ECDSA P-256 sign", 1.2, palSign, rawSign, seconds);

    // Both sides verify the same signature, one the other side made.
    rawSign();
    const Bytes sig(rawSig.begin(), rawSig.begin() + long(rawSigLen));
    auto palVerify = [&] {
        if (palCryptoECDSAVerify(keys.curve, keys.pub, sig.data(), u32(sig.size()), hash.data(), 32) != 0)
            die("pal verify failed");
    };
    auto rawVerify = [&] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rawPub, nullptr);
        const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                        EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) die("raw verify failed");
    };
    {
        u32 len = u32(palSig.size());
        check(palCryptoECDSASign(keys.curve, keys.priv, hash.data(), 32, palSig.data(), &len) == 0, "pal sign");
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rawPub, nullptr);
        check(ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, palSig.data(), len, hash.data(), hash.size()) == 1,
              "pal signature does not verify");
        EVP_PKEY_CTX_free(ctx);
    }
    measure(&rows, "ECDSA P-256 verify", 1.2, palVerify, rawVerify, seconds);

    // ---- ECDH P-256 + SHA-256 ----
    std::vector<Bytes> peers;
    for (size_t i = 0; i < kPeerPool; ++i) {
        EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        check(peer != nullptr, "peer key");
        peers.push_back(uncompressedPoint(peer));
        EVP_PKEY_free(peer);
    }
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_PKEY_CTX* peerCtx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    check(sha256 != nullptr && peerCtx != nullptr && EVP_PKEY_fromdata_init(peerCtx) == 1, "ECDH set-up");
    size_t palNext = 0, rawNext = 0;
    u8 palKey[32], rawKey32[32];
    auto palEcdh = [&](const Bytes& point) {
        u8 record[PAL_ECC_SECRET_HANDLE_LEN];
        u32 len = sizeof record;
        if (palCryptoECDH(keys.curve, keys.priv, point.data(), u32(point.size()), record, &len) != 0)
            die("pal ECDH failed");
        BlobData secret = {len, record};
        if (palPRF(&secret, nullptr, 0, nullptr, 32, palKey, PAL_PRF_SECRET_SHA256) != 0) die("pal PRF failed");
    };
    auto rawEcdh = [&](const Bytes& point) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<u8*>(point.data()), point.size()),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_CTX* ctx = nullptr;
        u8 z[32];
        size_t zLen = sizeof z;
        unsigned hashLen = 0;
        // The decode checks that the point lies on the curve; the curve's cofactor is 1,
        // so no further check of the peer is needed.
        const bool ok = EVP_PKEY_fromdata(peerCtx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
                        (ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rawPriv, nullptr)) != nullptr &&
                        EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                        EVP_PKEY_derive(ctx, z, &zLen) == 1 && zLen == 32 &&
                        EVP_Digest(z, zLen, rawKey32, &hashLen, sha256, nullptr) == 1;
        OPENSSL_cleanse(z, sizeof z);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        if (!ok) die("raw ECDH failed");
    };
    palEcdh(peers[0]);
    rawEcdh(peers[0]);
    check(memcmp(palKey, rawKey32, 32) == 0, "ECDH outputs differ");
    measure(
        &rows, "ECDH P-256 + SHA-256", 1.2, [&] { palEcdh(peers[palNext++ % kPeerPool]); },
        [&] { rawEcdh(peers[rawNext++ % kPeerPool]); }, seconds);

    EVP_PKEY_CTX_free(peerCtx);
    EVP_MD_free(sha256);
    EVP_PKEY_free(rawPriv);
    EVP_PKEY_free(rawPub);
    palCryptoEccFreeHandle(&keys.pub);
    palCryptoEccFreeHandle(&keys.priv);
    palCryptoEccFreeHandle(&keys.curve);

    printTable(rows);
    return 0;
}
