// Cost of the platform cryptography beside raw OpenSSL EVP doing the same work, in
// one process and one run: AES-256-GCM seal at 64 B, 1 KiB and 64 KiB, and the three
// elliptic-curve operations as the TLS client uses them: an ECDSA P-256 signature with
// a private key made from its stored scalar, a signature check with a public key made
// from its stored coordinates, and an ECDH P-256 with a key pair generated for it,
// followed by SHA-256 of the shared secret. Each key serves that one operation and is
// destroyed (the client imports its host key for one handshake and frees it after one
// signature; its ECDH keys are new every handshake).
//
// The raw side is what a careful direct EVP user writes for the same operation:
// algorithms fetched once, a new cipher context per operation keyed with the key
// bytes (the platform call takes them each time, as the TLS client hands them over),
// and for the curves the key made from the same bytes the fastest way OpenSSL offers,
// used once and freed: a public key is a copy of a P-256 key of the curve's domain
// parameters alone (made once) given the point, whose decoding checks that it lies on
// the curve; a private key is built from its scalar and the curve's name
// (EVP_PKEY_fromdata), as OpenSSL takes a private key in no other way. The peer's point
// of an ECDH is decoded afresh each time (outside input on both sides).
// The ECDH peers cycle through a pool of distinct points, and every operation gets a
// key of its own, so neither side can profit from having seen a key or point before.
//
// The two sides run in 41 short interleaved rounds (pairedRounds.h), each side for
// about `seconds` of the thread's CPU time in all (first argument, default 0.2). The
// times printed are the medians of the rounds; the ratio is the median of the rounds'
// ratios, with their quartiles. Rows with a goal say whether the median meets it. A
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

#include "pairedRounds.h"
#include "rawEcKeys.h"

namespace {

using Bytes = std::vector<u8>;

// The goal of the AES-GCM seal of 1 KiB and of each curve operation: at most this many
// times raw EVP doing the same work.
constexpr double kGoal = 1.3;
constexpr int kRounds = 41;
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

struct Row {
    std::string name;
    double pal;                 // median ns per operation
    double raw;
    zelbench::Spread ratio;     // pal over raw, round by round
    double goal;                // 0: none
};

const char* g_filter = nullptr;

// The two sides in short interleaved rounds (pairedRounds.h), each side running for
// about `seconds` in all.
void measure(std::vector<Row>* rows, const std::string& name, double goal, const std::function<void()>& pal,
             const std::function<void()>& raw, double seconds) {
    if (g_filter != nullptr && name.find(g_filter) == std::string::npos) return;
    for (int i = 0; i < 20; ++i) {
        pal();
        raw();
    }
    const std::vector<zelbench::Side> sides = {[&](size_t) { pal(); }, [&](size_t) { raw(); }};
    const size_t runs = zelbench::runsFor(sides, seconds * 1e6 / kRounds);
    const zelbench::Rounds r = zelbench::interleaved(sides, runs, kRounds);
    rows->push_back({name, r.time(0).median * 1000.0, r.time(1).median * 1000.0, r.ratio(0, 1), goal});
}

void printTable(const std::vector<Row>& rows) {
    printf("%-28s %12s %14s %7s %12s %6s\n", "operation", "pal ns/op", "raw EVP ns/op", "ratio", "quartiles", "goal");
    for (const Row& r : rows) {
        char goal[32] = "";
        if (r.goal > 0) snprintf(goal, sizeof goal, "%.1fx %s", r.goal, r.ratio.median <= r.goal ? "met" : "missed");
        printf("%-28s %12.0f %14.0f %6.2fx   %4.2f-%4.2f  %s\n", r.name.c_str(), r.pal, r.raw, r.ratio.median,
               r.ratio.low, r.ratio.high, goal);
    }
}

// ---- keys, as the client holds them ---------------------------------------------

// A pool of P-256 keys: each as the platform takes it (little-endian scalar and
// coordinates) and as raw EVP takes it (native-endian scalar, uncompressed point).
struct StoredKey {
    u8 dLe[32], xLe[32], yLe[32];
    Bytes point;  // 04 | X | Y, big-endian
};

void reverseInto(u8* out, const u8* in, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

std::vector<StoredKey> keyPool(size_t count) {
    std::vector<StoredKey> pool(count);
    for (StoredKey& k : pool) {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        BIGNUM* d = nullptr;
        check(key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                  BN_bn2lebinpad(d, k.dLe, 32) == 32,
              "key pool");
        BN_clear_free(d);
        k.point.resize(65);
        size_t len = 0;
        check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), 65, &len) == 1 &&
                  len == 65,
              "key pool point");
        reverseInto(k.xLe, k.point.data() + 1, 32);
        reverseInto(k.yLe, k.point.data() + 33, 32);
        EVP_PKEY_free(key);
    }
    return pool;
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
        measure(&rows, name, size == 1024 ? kGoal : 0, pal, raw, seconds);
    }
    EVP_CIPHER_free(gcm);

    // ---- the elliptic-curve operations of the client ----
    PalEccHandle* curve = nullptr;
    PalEccCurveSpec domain = {};
    domain.curveId = PAL_ECC_CURVE_ID_P256;
    domain.bits = 256;
    check(palCryptoEccEllipticCurveSet(&domain, &curve) == 0, "curve");
    const std::vector<StoredKey> keys = keyPool(kPeerPool);
    zelbench::RawKeys rawKeys;
    Bytes hash(32);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = u8(0x5A ^ i);

    // Sign: a private key made from the stored scalar alone, one signature, freed.
    size_t palNext = 0, rawNext = 0;
    Bytes palSig(PAL_ECC_DER_SIGNATURE_MAX), rawSig(80);
    u32 palSigLen = 0;
    size_t rawSigLen = 0;
    auto palSign = [&](const StoredKey& k) {
        PalEccHandle* priv = nullptr;
        palSigLen = u32(palSig.size());
        const bool ok = palCryptoEccCreatePrivateKeyHandle(curve, 32, k.dLe, &priv) == 0 &&
                        palCryptoECDSASign(curve, priv, hash.data(), 32, palSig.data(), &palSigLen) == 0;
        palCryptoEccFreeHandle(&priv);
        if (!ok) die("pal sign failed");
    };
    auto rawSign = [&](const StoredKey& k) {
        EVP_PKEY* key = rawKeys.privateKey(k.dLe);
        EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
        rawSigLen = rawSig.size();
        const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                        EVP_PKEY_sign(ctx, rawSig.data(), &rawSigLen, hash.data(), hash.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        if (!ok) die("raw sign failed");
    };
    // Each side's signature verifies under the other side's key.
    auto verifies = [&](const StoredKey& k, const u8* sig, size_t sigLen) {
        EVP_PKEY* key = rawKeys.publicKey(k.point);
        EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
        const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                        EVP_PKEY_verify(ctx, sig, sigLen, hash.data(), hash.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return ok;
    };
    palSign(keys[0]);
    rawSign(keys[0]);
    check(verifies(keys[0], palSig.data(), palSigLen) && verifies(keys[0], rawSig.data(), rawSigLen),
          "signatures do not verify");
    measure(
        &rows, "ECDSA P-256 sign", kGoal, [&] { palSign(keys[palNext++ % kPeerPool]); },
        [&] { rawSign(keys[rawNext++ % kPeerPool]); }, seconds);

    // Verify: a public key made from the stored coordinates, one check, freed. Both
    // sides check the signature the raw side made with each key.
    std::vector<Bytes> sigs;
    for (const StoredKey& k : keys) {
        rawSign(k);
        sigs.emplace_back(rawSig.begin(), rawSig.begin() + long(rawSigLen));
    }
    auto palVerify = [&](size_t i) {
        PalEccHandle* pub = nullptr;
        const StoredKey& k = keys[i];
        const bool ok = palCryptoEccCreatePublicKeyHandle(curve, 32, k.xLe, k.yLe, &pub) == 0 &&
                        palCryptoECDSAVerify(curve, pub, sigs[i].data(), u32(sigs[i].size()), hash.data(), 32) == 0;
        palCryptoEccFreeHandle(&pub);
        if (!ok) die("pal verify failed");
    };
    auto rawVerify = [&](size_t i) {
        if (!verifies(keys[i], sigs[i].data(), sigs[i].size())) die("raw verify failed");
    };
    palNext = rawNext = 0;
    measure(
        &rows, "ECDSA P-256 verify", kGoal, [&] { palVerify(palNext++ % kPeerPool); },
        [&] { rawVerify(rawNext++ % kPeerPool); }, seconds);

    // ECDH: a key pair generated for the exchange, its public point encoded (it goes
    // to the peer), the agreement with the peer's point, SHA-256 of the secret, freed.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    check(sha256 != nullptr, "fetch SHA256");
    u8 palKey[32], rawKey32[32], palPoint[65], rawPoint[65];
    auto palEcdh = [&](const Bytes& peer) {
        PalEccHandle* pub = nullptr;
        PalEccHandle* priv = nullptr;
        u8 x[32], y[32], record[PAL_ECC_SECRET_HANDLE_LEN];
        u32 coordLen = 32, pointLen = sizeof palPoint, recordLen = sizeof record;
        bool ok = palCryptoEccKeypairGenerate(curve, nullptr, &pub, &priv) == 0 &&
                  palCryptoEccExportPublicKey(curve, &coordLen, x, y, pub) == 0 &&
                  palCryptoEccEncodePublicKey(curve, x, y, coordLen, PAL_ECC_FORMAT_POINT, palPoint, &pointLen) == 0 &&
                  palCryptoECDH(curve, priv, peer.data(), u32(peer.size()), record, &recordLen) == 0;
        if (ok) {
            BlobData secret = {recordLen, record};
            ok = palPRF(&secret, nullptr, 0, nullptr, 32, palKey, PAL_PRF_SECRET_SHA256) == 0;
        }
        palCryptoEccFreeHandle(&pub);
        palCryptoEccFreeHandle(&priv);
        if (!ok) die("pal ECDH failed");
    };
    auto rawEcdh = [&](const Bytes& point) {
        EVP_PKEY* own = nullptr;
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_CTX* ctx = nullptr;
        u8 z[32];
        size_t zLen = sizeof z, pointLen = 0;
        unsigned hashLen = 0;
        const bool ok = EVP_PKEY_generate(rawKeys.keygen, &own) == 1 &&
                        EVP_PKEY_get_octet_string_param(own, OSSL_PKEY_PARAM_PUB_KEY, rawPoint, sizeof rawPoint,
                                                        &pointLen) == 1 &&
                        (peer = rawKeys.publicKey(point)) != nullptr &&
                        (ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr)) != nullptr &&
                        EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                        EVP_PKEY_derive(ctx, z, &zLen) == 1 && zLen == 32 &&
                        EVP_Digest(z, zLen, rawKey32, &hashLen, sha256, nullptr) == 1;
        OPENSSL_cleanse(z, sizeof z);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_free(own);
        if (!ok) die("raw ECDH failed");
    };
    // Each side's key agrees with the peer's: the peer, from its scalar and the point
    // it was sent, derives the same SHA-256.
    auto peerDerives = [&](const StoredKey& k, const u8* point, const u8* expected) {
        EVP_PKEY* own = rawKeys.privateKey(k.dLe);
        EVP_PKEY* other = rawKeys.publicKey(Bytes(point, point + 65));
        EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
        u8 z[32], digest[32];
        size_t zLen = sizeof z;
        const bool ok = ctx != nullptr && other != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                        EVP_PKEY_derive_set_peer_ex(ctx, other, 0) == 1 && EVP_PKEY_derive(ctx, z, &zLen) == 1 &&
                        EVP_Digest(z, zLen, digest, nullptr, sha256, nullptr) == 1 && memcmp(digest, expected, 32) == 0;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(other);
        EVP_PKEY_free(own);
        return ok;
    };
    palEcdh(keys[0].point);
    rawEcdh(keys[0].point);
    check(peerDerives(keys[0], palPoint, palKey) && peerDerives(keys[0], rawPoint, rawKey32), "ECDH outputs differ");
    palNext = rawNext = 0;
    measure(
        &rows, "ECDH P-256 + SHA-256", kGoal, [&] { palEcdh(keys[palNext++ % kPeerPool].point); },
        [&] { rawEcdh(keys[rawNext++ % kPeerPool].point); }, seconds);

    EVP_MD_free(sha256);
    palCryptoEccFreeHandle(&curve);

    printTable(rows);
    return 0;
}
