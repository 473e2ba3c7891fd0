// CNG elliptic curves: key blobs, ECDH (NIST CAVP ECC CDH vectors), the two key
// derivations, ECDSA checked against OpenSSL in both directions.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "winapi/hooks.h"
#include "testBytes.h"
#include "winapi/bcrypt.h"
#include "winapi/hooks.h"

using zeltest::Bytes;
using zeltest::ascii;
using zeltest::hex;

namespace {

// NIST CAVP ECC CDH Primitive, P-256, COUNT = 0 and 1.
struct CdhVector {
    const char* peerX;
    const char* peerY;
    // Our private scalar. ourX and ourY are the point it yields, and z is the shared secret, the
    // x-coordinate that the agreement with the peer must produce.
    const char* d;
    const char* ourX;
    const char* ourY;
    const char* z;
};
// Two P-256 vectors. Each test below that uses them checks every one.
const CdhVector kCdh[] = {
    {"700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
     "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac",
     "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534",
     "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
     "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
     "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"},
    {"809f04289c64348c01515eb03d5ce7ac1a8cb9498f5caa50197e58d43a86a7ae",
     "b29d84e811197f25eba8f5194092cb6ff440e26d4421011372461f579271cda3",
     "38f65d6dce47676044d58ce5139582d568f64bb16098d179dbab07741dd5caf5",
     "119f2f047902782ab0c9e27a54aff5eb9b964829ca99c06b02ddba95b0a3f6d0",
     "8f52b726664cac366fc98ac7a012b2682cbd962e5acb544671d41b9445704d1d",
     "057d636096cb80b67a8c038c890e887d1adfa4195e9b3ce241c8a778c59cda67"},
};

// The group order n. A private scalar must be below it, so the value itself is a boundary case for
// import.
const char* const kP256Order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The field prime p. A coordinate equal to it is not below p and must be refused.
const char* const kP256Prime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// Appends the parts in order. An empty list gives an empty vector.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header is two ULONGs, magic then cbKey, so 8 bytes. For P-256, a public blob is 8 + 32 + 32
// = 72 bytes and a private blob 8 + 96 = 104.
Bytes blob(ULONG magic, ULONG cbKey, std::initializer_list<Bytes> parts) {
    BCRYPT_ECCKEY_BLOB header = {magic, cbKey};
    Bytes out(sizeof header);
    memcpy(out.data(), &header, sizeof header);
    return concat({out, concat(parts)});
}

// One-shot SHA-256. The hash derivation is checked against it, and it gives the digests that are
// signed.
Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// An OpenSSL P-256 public key from big-endian coordinates.
EVP_PKEY* opensslPublicKey(const Bytes& x, const Bytes& y) {
    // 0x04 marks an uncompressed point, so the encoding is 65 bytes for P-256.
    Bytes point = concat({{0x04}, x, y});
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // If the point is rejected, key stays null, and callers assert it is not.
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// CNG signatures are r then s, 32 bytes each, while OpenSSL verifies DER. ECDSA_SIG_set0 takes
// ownership of both BIGNUMs, so freeing sig frees them too.
Bytes rawToDer(const Bytes& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// The reverse of rawToDer. r and s are left-padded with zeros to 32 bytes each, since either can
// have fewer significant bytes: an r of 31 bytes gets one leading zero.
Bytes derToRaw(const Bytes& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    Bytes raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

// Whether `pattern` lies anywhere in the process's writable memory (heap, anonymous
// mappings, data segments), read through /proc/self/mem so that a mapping that goes
// away meanwhile is skipped, not faulted on. The calling thread's stack, which holds
// the caller's own copy of the pattern, is left out. The sanitizers keep the heap in
// reserved mappings of terabytes, too large to read: there the answer is unknown.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_MEMORY_SCAN 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_MEMORY_SCAN 0
#endif
#endif
#ifndef ZEL_MEMORY_SCAN
// Without a sanitizer detected, the memory search runs.
#define ZEL_MEMORY_SCAN 1
#endif

// n must be at least one, since n - 1 bytes are carried between reads; callers pass 32. If either
// proc file fails to open, the loop never runs and false comes back.
bool inProcessMemory(const uint8_t* pattern, size_t n) {
    FILE* maps = fopen("/proc/self/maps", "r");
    // /proc/self/mem is read with pread at the mapping's virtual address used as the file offset.
    const int mem = open("/proc/self/mem", O_RDONLY);
    bool found = false;
    char line[512];
    while (!found && maps != nullptr && mem >= 0 && fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        int nameAt = 0;
        // %n records where the path column begins and is not counted in the return value. Fewer
        // than three fields means the line was not parsed, and it is skipped. Anonymous mappings
        // have an empty name here.
        if (sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &nameAt) < 3) continue;
        const char* name = line + nameAt;
        // Only mappings that are both readable and writable are searched. The main stack and
        // device mappings are left out.
        if (perms[0] != 'r' || perms[1] != 'w' || strncmp(name, "[stack]", 7) == 0 || strncmp(name, "/dev/", 5) == 0)
            continue;
        // In pieces that overlap by n - 1 bytes, so a pattern across two pieces is seen.
        uint8_t piece[1 << 16];
        // Bytes kept from the end of the previous read, at the start of piece.
        size_t carried = 0;
        for (unsigned long at = start; !found && at < end;) {
            // With n = 32, the first read asks for up to 65536 bytes. Each later read asks for
            // 65536 - 31 = 65505, because 31 carried bytes already sit at the front.
            const size_t want = std::min<unsigned long>(sizeof piece - carried, end - at);
            const ssize_t got = pread(mem, piece + carried, want, off_t(at));
            // A range that cannot be read, or was unmapped after maps was read, returns an error
            // or zero. The rest of that mapping is then skipped.
            if (got <= 0) break;
            const size_t filled = carried + size_t(got);
            found = memmem(piece, filled, pattern, n) != nullptr;
            // The last n - 1 bytes move to the front, so a pattern that starts in this read and
            // ends in the next is still matched whole.
            carried = std::min(filled, n - 1);
            memmove(piece, piece + filled - carried, carried);
            at += size_t(got);
        }
        // The buffer may now hold the pattern or other bytes read from memory, so it is wiped
        // before the next mapping.
        OPENSSL_cleanse(piece, sizeof piece);
    }
    if (mem >= 0) close(mem);
    if (maps != nullptr) fclose(maps);
    return found;
}

// Opens one ECDH and one ECDSA P-256 provider for each test and, as in the AES fixture, requires
// that every handle a test opened is released.
class CngEccTest : public ::testing::Test {
protected:
    void SetUp() override {
        liveBefore_ = winapi::handleLiveCount();
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&ecdh_, BCRYPT_ECDH_P256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&ecdsa_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    }
    void TearDown() override {
        winapi::faultClear();
        EXPECT_EQ(BCryptCloseAlgorithmProvider(ecdh_, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptCloseAlgorithmProvider(ecdsa_, 0), STATUS_SUCCESS);
        EXPECT_EQ(winapi::handleLiveCount(), liveBefore_);
    }

    // Always imports without key validation; tests that need validation call BCryptImportKeyPair
    // themselves. data is taken by value because the call wants a non-const pointer and callers
    // pass temporaries.
    NTSTATUS import(BCRYPT_ALG_HANDLE alg, LPCWSTR type, Bytes data, BCRYPT_KEY_HANDLE* key) {
        return BCryptImportKeyPair(alg, nullptr, type, key, data.data(), ULONG(data.size()), BCRYPT_NO_KEY_VALIDATION);
    }

    // Two calls: the first with a null buffer returns the size, and the second fills a buffer of
    // exactly that size.
    Bytes exportBlob(BCRYPT_KEY_HANDLE key, LPCWSTR type) {
        ULONG size = 0;
        EXPECT_EQ(BCryptExportKey(key, nullptr, type, nullptr, 0, &size, 0), STATUS_SUCCESS);
        Bytes out(size);
        EXPECT_EQ(BCryptExportKey(key, nullptr, type, out.data(), size, &size, 0), STATUS_SUCCESS);
        return out;
    }

    // Agree on the secret of a CDH vector; the private key is imported from D alone.
    BCRYPT_SECRET_HANDLE agree(const CdhVector& v) {
        BCRYPT_KEY_HANDLE priv = nullptr, pub = nullptr;
        // X and Y are zero-filled, so the point must be derived from d.
        EXPECT_EQ(import(ecdh_, BCRYPT_ECCPRIVATE_BLOB,
                         blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {Bytes(32), Bytes(32), hex(v.d)}), &priv),
                  STATUS_SUCCESS);
        EXPECT_EQ(import(ecdh_, BCRYPT_ECCPUBLIC_BLOB,
                         blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {hex(v.peerX), hex(v.peerY)}), &pub),
                  STATUS_SUCCESS);
        BCRYPT_SECRET_HANDLE secret = nullptr;
        // Both keys are destroyed right after agreeing, so the secret handle returned must stay
        // usable without them.
        EXPECT_EQ(BCryptSecretAgreement(priv, pub, &secret, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptDestroyKey(priv), STATUS_SUCCESS);
        EXPECT_EQ(BCryptDestroyKey(pub), STATUS_SUCCESS);
        return secret;
    }

    BCRYPT_ALG_HANDLE ecdh_ = nullptr;
    BCRYPT_ALG_HANDLE ecdsa_ = nullptr;
    size_t liveBefore_ = 0;
};

// A private key imported as its scalar alone, validated or not, exports its point and
// serves where its point is needed: as the peer of an agreement and to verify.
TEST_F(CngEccTest, PrivateKeyFromScalarAloneGetsItsPublicPoint) {
    // Runs with and without validation, so point derivation from d cannot depend on the validation
    // path.
    for (ULONG flags : {ULONG(BCRYPT_NO_KEY_VALIDATION), ULONG(0)}) {
        SCOPED_TRACE(flags);
        for (const CdhVector& v : kCdh) {
            BCRYPT_KEY_HANDLE key = nullptr;
            Bytes scalarOnly = blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {Bytes(32), Bytes(32), hex(v.d)});
            ASSERT_EQ(BCryptImportKeyPair(ecdh_, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, scalarOnly.data(),
                                          ULONG(scalarOnly.size()), flags),
                      STATUS_SUCCESS);
            // The derived point must equal the vector's own point, not the zeros that were
            // imported.
            EXPECT_EQ(exportBlob(key, BCRYPT_ECCPUBLIC_BLOB),
                      blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {hex(v.ourX), hex(v.ourY)}));
            // The private export must fill X and Y in as well.
            EXPECT_EQ(exportBlob(key, BCRYPT_ECCPRIVATE_BLOB),
                      blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {hex(v.ourX), hex(v.ourY), hex(v.d)}));
            // The peer's side of the CDH vector agrees with this key as its public key.
            BCRYPT_KEY_HANDLE peer = nullptr;
            BCRYPT_SECRET_HANDLE secret = nullptr;
            // 14 bytes is the UTF-16 name SHA256: six characters plus the terminating zero, two
            // bytes each.
            Bytes name(reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM),
                       reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM) + 14);
            BCryptBuffer buffer = {14, KDF_HASH_ALGORITHM, name.data()};
            BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &buffer};
            Bytes out(32);
            ULONG got = 0;
            ASSERT_EQ(BCryptGenerateKeyPair(ecdh_, &peer, 256, 0), STATUS_SUCCESS);
            ASSERT_EQ(BCryptFinalizeKeyPair(peer, 0), STATUS_SUCCESS);
            // Here key is the public side, which works only if import gave it its point.
            EXPECT_EQ(BCryptSecretAgreement(peer, key, &secret, 0), STATUS_SUCCESS);
            EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, out.data(), 32, &got, 0), STATUS_SUCCESS);
            EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
            // The reverse direction must derive the same 32 bytes, which confirms the point is the
            // one belonging to d.
            EXPECT_EQ(BCryptSecretAgreement(key, peer, &secret, 0), STATUS_SUCCESS);
            Bytes back(32);
            EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, back.data(), 32, &got, 0), STATUS_SUCCESS);
            EXPECT_EQ(out, back);
            EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
            EXPECT_EQ(BCryptDestroyKey(peer), STATUS_SUCCESS);
            EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);

            // As an ECDSA key it signs, and its own handle verifies the signature.
            Bytes signing = blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32, {Bytes(32), Bytes(32), hex(v.d)});
            ASSERT_EQ(BCryptImportKeyPair(ecdsa_, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, signing.data(),
                                          ULONG(signing.size()), flags),
                      STATUS_SUCCESS);
            Bytes hash = sha256(ascii("message to sign")), raw(64);
            ULONG size = 0;
            // The signature is raw r and s, 32 bytes each.
            ASSERT_EQ(BCryptSignHash(key, nullptr, hash.data(), 32, raw.data(), 64, &size, 0), STATUS_SUCCESS);
            EXPECT_EQ(BCryptVerifySignature(key, nullptr, hash.data(), 32, raw.data(), 64, 0), STATUS_SUCCESS);
            // Changing one bit of the hash must make the same signature fail.
            hash[0] ^= 1;
            EXPECT_EQ(BCryptVerifySignature(key, nullptr, hash.data(), 32, raw.data(), 64, 0), STATUS_INVALID_SIGNATURE);
            EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
        }
    }
}

TEST_F(CngEccTest, HashDerivationIsSha256OfTheCavpSharedSecret) {
    Bytes name(reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM),
               reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM) + 14);
    BCryptBuffer buffer = {14, KDF_HASH_ALGORITHM, name.data()};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &buffer};
    for (const CdhVector& v : kCdh) {
        BCRYPT_SECRET_HANDLE secret = agree(v);
        ULONG got = 0;
        // With a null output, the call reports the size it would write: 32 for SHA-256.
        ASSERT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, nullptr, 0, &got, 0), STATUS_SUCCESS);
        EXPECT_EQ(got, 32u);
        Bytes out(32);
        ASSERT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, out.data(), 32, &got, 0), STATUS_SUCCESS);
        // With only a hash algorithm in the list and nothing prepended or appended, the derivation
        // is SHA-256 over Z exactly.
        EXPECT_EQ(out, sha256(hex(v.z)));
        EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
        // secret still holds the destroyed handle's value, which must now be refused.
        EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, out.data(), 32, &got, 0), STATUS_INVALID_HANDLE);
    }
}

// ECDH on each curve: the agreement of a private key imported as its scalar alone with
// a peer's public key, against OpenSSL's own derivation from the same keys. The
// scalars are drawn below the order; one in three has its top eight bytes zero, so a
// scalar shorter than the curve's size agrees too.
struct AgreementCurve {
    const char* name;
    LPCWSTR algorithm;
    // cbKey is the byte length of one coordinate and of d: 32, 48, and 66 for P-521, because 521
    // bits round up to 66 bytes.
    ULONG privateMagic, publicMagic, cbKey;
};
const AgreementCurve kAgreementCurves[] = {
    {"P-256", BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECDH_PRIVATE_P256_MAGIC, BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32},
    {"P-384", BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_ECDH_PRIVATE_P384_MAGIC, BCRYPT_ECDH_PUBLIC_P384_MAGIC, 48},
    {"P-521", BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_ECDH_PRIVATE_P521_MAGIC, BCRYPT_ECDH_PUBLIC_P521_MAGIC, 66},
};

// An OpenSSL key of `curve` with the big-endian scalar d (cbKey bytes); its point
// (04 | X | Y) into *point.
EVP_PKEY* opensslPrivateKey(const AgreementCurve& curve, const Bytes& d, Bytes* point) {
    // EC_curve_nist2nid maps the NIST curve name to OpenSSL's curve identifier.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(EC_curve_nist2nid(curve.name));
    EC_POINT* q = EC_POINT_new(group);
    BIGNUM* scalar = BN_bin2bn(d.data(), int(d.size()), nullptr);
    point->assign(1 + 2 * curve.cbKey, 0);
    EVP_PKEY* key = nullptr;
    // Computes d*G. The encoded length must be exactly 1 + 2 * cbKey (65 for P-256), otherwise no
    // key is built and null is returned.
    if (EC_POINT_mul(group, q, scalar, nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point->data(), point->size(), nullptr) ==
            point->size()) {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0);
        // The key pair carries both the scalar and the point just computed, so OpenSSL uses the
        // same public value that CNG is compared against.
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
            key = nullptr;
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
    // BN_clear_free wipes the scalar before freeing it.
    BN_clear_free(scalar);
    EC_POINT_free(q);
    EC_GROUP_free(group);
    return key;
}

TEST_F(CngEccTest, AgreementOnEachCurveMatchesOpenSsl) {
    Bytes name(reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM),
               reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM) + 14);
    BCryptBuffer buffer = {14, KDF_HASH_ALGORITHM, name.data()};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &buffer};
    for (const AgreementCurve& curve : kAgreementCurves) {
        SCOPED_TRACE(curve.name);
        const size_t n = curve.cbKey;
        BCRYPT_ALG_HANDLE alg = nullptr;
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, curve.algorithm, nullptr, 0), STATUS_SUCCESS);
        // A throwaway key, generated only to read the curve's order.
        EVP_PKEY* domain = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.name);
        BIGNUM* order = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(domain, OSSL_PKEY_PARAM_EC_ORDER, &order), 1);
        EVP_PKEY_free(domain);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            BIGNUM* dBn = BN_new();
            do {
                // BN_rand_range gives a value in [0, order).
                ASSERT_EQ(BN_rand_range(dBn, order), 1);
                if (i == 2) {
                    // A 64-bit shift clears the top eight bytes. For P-256 a scalar has at most
                    // 256 bits, then at most 192, so BN_bn2binpad writes eight leading zero bytes
                    // of the 32.
                    ASSERT_EQ(BN_rshift(dBn, dBn, 64), 1);
                }
            } while (BN_is_zero(dBn));
            Bytes d(n), ourPoint, peerPoint;
            // Left-padded to cbKey bytes, the size the CNG private blob expects for d.
            ASSERT_EQ(BN_bn2binpad(dBn, d.data(), int(n)), int(n));
            BN_clear_free(dBn);
            EVP_PKEY* ours = opensslPrivateKey(curve, d, &ourPoint);
            EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.name);
            ASSERT_NE(ours, nullptr);
            ASSERT_NE(peer, nullptr);
            peerPoint.assign(1 + 2 * n, 0);
            size_t len = 0;
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_PUB_KEY, peerPoint.data(), peerPoint.size(),
                                                      &len),
                      1);
            // OpenSSL's own derivation of the shared secret.
            Bytes z(n);
            size_t zLen = n;
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
            ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
            ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
            // ECDH yields the shared point's x-coordinate, which is cbKey bytes long.
            ASSERT_EQ(EVP_PKEY_derive(ctx, z.data(), &zLen), 1);
            ASSERT_EQ(zLen, n);
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(ours);
            EVP_PKEY_free(peer);

            // Index 0 is the 0x04 prefix, so each coordinate starts one byte in.
            const Bytes peerX(peerPoint.begin() + 1, peerPoint.begin() + 1 + n);
            const Bytes peerY(peerPoint.begin() + 1 + n, peerPoint.end());
            const Bytes ourX(ourPoint.begin() + 1, ourPoint.begin() + 1 + n);
            const Bytes ourY(ourPoint.begin() + 1 + n, ourPoint.end());
            BCRYPT_KEY_HANDLE pub = nullptr;
            // The peer's public key is imported once and serves both private forms below.
            ASSERT_EQ(import(alg, BCRYPT_ECCPUBLIC_BLOB, blob(curve.publicMagic, curve.cbKey, {peerX, peerY}), &pub),
                      STATUS_SUCCESS);
            // The private key as its scalar alone and with its point: both agree on Z.
            for (const Bytes& priv : {blob(curve.privateMagic, curve.cbKey, {Bytes(n), Bytes(n), d}),
                                      blob(curve.privateMagic, curve.cbKey, {ourX, ourY, d})}) {
                BCRYPT_KEY_HANDLE key = nullptr;
                ASSERT_EQ(import(alg, BCRYPT_ECCPRIVATE_BLOB, priv, &key), STATUS_SUCCESS);
                BCRYPT_SECRET_HANDLE secret = nullptr;
                ASSERT_EQ(BCryptSecretAgreement(key, pub, &secret, 0), STATUS_SUCCESS);
                Bytes out(32);
                ULONG got = 0;
                ASSERT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, out.data(), 32, &got, 0), STATUS_SUCCESS);
                // Both forms must give SHA-256 of OpenSSL's Z.
                EXPECT_EQ(out, sha256(z));
                EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
                EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
            }
            EXPECT_EQ(BCryptDestroyKey(pub), STATUS_SUCCESS);
        }
        BN_free(order);
        EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    }
}

// A TLS PRF parameter list. The buffers and desc point into this object's own members, so a copy
// would still point at the original; each list is used where it was built.
struct TlsPrfList {
    Bytes label, seed, hashName;
    ULONG protocol = TLS1_2_PROTOCOL_VERSION;
    BCryptBuffer buffers[4];
    BCryptBufferDesc desc;
    TlsPrfList(const char16_t* hash, size_t seedLen) : label(ascii("master secret")), seed(seedLen) {
        // A fixed seed pattern 1, 8, 15, ... that wraps modulo 256.
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 1);
        hashName.assign(reinterpret_cast<const uint8_t*>(hash), reinterpret_cast<const uint8_t*>(hash) + 14);
        buffers[0] = {ULONG(label.size()), KDF_TLS_PRF_LABEL, label.data()};
        buffers[1] = {ULONG(seed.size()), KDF_TLS_PRF_SEED, seed.data()};
        // The protocol field is one 4-byte ULONG.
        buffers[2] = {4, KDF_TLS_PRF_PROTOCOL, &protocol};
        // 14 bytes covers both SHA256 and SHA384: six UTF-16 characters plus the terminator.
        buffers[3] = {14, KDF_HASH_ALGORITHM, hashName.data()};
        desc = {BCRYPTBUFFER_VERSION, 4, buffers};
    }
};

// OpenSSL's TLS1-PRF takes label and seed as one seed, so the caller passes them already joined.
Bytes opensslTlsPrf(const char* digest, const Bytes& secret, const Bytes& labelSeed) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(labelSeed.data()),
                                          labelSeed.size()),
        OSSL_PARAM_construct_end()};
    // 48 bytes, the only output size the CNG call below accepts.
    Bytes out(48);
    EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

TEST_F(CngEccTest, TlsPrfMatchesOpenSslKdf) {
    // The secret is Z of the first CDH vector, which is why hex(kCdh[0].z) is the OpenSSL secret
    // below.
    BCRYPT_SECRET_HANDLE secret = agree(kCdh[0]);
    for (auto [hash, digest] : {std::pair<const char16_t*, const char*>{BCRYPT_SHA256_ALGORITHM, "SHA256"},
                                {BCRYPT_SHA384_ALGORITHM, "SHA384"}}) {
        TlsPrfList list(hash, 64);
        Bytes out(48);
        ULONG got = 0;
        ASSERT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_TLS_PRF, &list.desc, out.data(), 48, &got, 0), STATUS_SUCCESS);
        EXPECT_EQ(got, 48u);
        EXPECT_EQ(out, opensslTlsPrf(digest, hex(kCdh[0].z), concat({list.label, list.seed})));
    }
    // Refusals: short seed, other protocol, short and long outputs.
    Bytes out(64);
    ULONG got = 0;
    // One byte short of the 64-byte seed that succeeds.
    TlsPrfList shortSeed(BCRYPT_SHA256_ALGORITHM, 63);
    EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_TLS_PRF, &shortSeed.desc, out.data(), 48, &got, 0),
              STATUS_INVALID_PARAMETER);
    TlsPrfList tls11(BCRYPT_SHA256_ALGORITHM, 64);
    // Any protocol value other than TLS1_2_PROTOCOL_VERSION, with everything else valid.
    tls11.protocol = 0x0302;
    EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_TLS_PRF, &tls11.desc, out.data(), 48, &got, 0),
              STATUS_NOT_SUPPORTED);
    TlsPrfList good(BCRYPT_SHA256_ALGORITHM, 64);
    // Below 48 bytes is too small, and above 48 is refused as the wrong size.
    EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_TLS_PRF, &good.desc, out.data(), 32, &got, 0),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_TLS_PRF, &good.desc, out.data(), 64, &got, 0),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
}

TEST_F(CngEccTest, GeneratedPairsAgreeOnOneSecret) {
    BCRYPT_KEY_HANDLE a = nullptr, b = nullptr;
    for (BCRYPT_KEY_HANDLE* k : {&a, &b}) {
        ASSERT_EQ(BCryptGenerateKeyPair(ecdh_, k, 256, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(*k, 0), STATUS_SUCCESS);
    }
    Bytes name(reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM),
               reinterpret_cast<const uint8_t*>(BCRYPT_SHA256_ALGORITHM) + 14);
    BCryptBuffer buffer = {14, KDF_HASH_ALGORITHM, name.data()};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &buffer};
    Bytes ab(32), ba(32);
    ULONG got = 0;
    // Each key serves as the private side once, and the derived bytes of both directions are
    // compared.
    for (auto [priv, pub, out] : {std::tuple{a, b, &ab}, std::tuple{b, a, &ba}}) {
        BCRYPT_SECRET_HANDLE secret = nullptr;
        ASSERT_EQ(BCryptSecretAgreement(priv, pub, &secret, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, out->data(), 32, &got, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
    }
    EXPECT_EQ(ab, ba);
    // Header 8 bytes plus X, Y and d at 32 bytes each.
    EXPECT_EQ(exportBlob(a, BCRYPT_ECCPRIVATE_BLOB).size(), 8u + 96u);
    BCRYPT_KEY_HANDLE wrongSize = nullptr;
    // A P-256 provider takes 256 bits only.
    EXPECT_EQ(BCryptGenerateKeyPair(ecdh_, &wrongSize, 384, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptDestroyKey(a), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(b), STATUS_SUCCESS);
}

TEST_F(CngEccTest, ImportRefusesMalformedBlobsAndBadKeys) {
    const CdhVector& v = kCdh[0];
    // Flips the lowest bit of Y's last byte.
    Bytes peerYPlusOne = hex(v.peerY);
    peerYPlusOne[31] ^= 1;
    Bytes peerYShort = hex(v.peerY);
    peerYShort.pop_back();
    Bytes ourYWrong = hex(v.ourY);
    // Flips the top bit of Y's first byte.
    ourYWrong[0] ^= 0x80;

    struct Case {
        const char* what;
        LPCWSTR type;
        Bytes data;
        ULONG flags = BCRYPT_NO_KEY_VALIDATION;  // public blobs are checked in full either way
    };
    // All but one case use the default of no validation, so these refusals happen even when
    // validation is skipped. The case with flags 0 checks that validation compares X,Y with D*G.
    const Case cases[] = {
        {"zero scalar", BCRYPT_ECCPRIVATE_BLOB, blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {Bytes(64), Bytes(32)})},
        {"scalar equal to n", BCRYPT_ECCPRIVATE_BLOB, blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {Bytes(64), hex(kP256Order)})},
        {"X,Y off the curve", BCRYPT_ECCPRIVATE_BLOB,
         blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {hex(v.ourX), ourYWrong, hex(v.d)})},
        {"X,Y another point than D*G, validated", BCRYPT_ECCPRIVATE_BLOB,
         blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {hex(v.peerX), hex(v.peerY), hex(v.d)}), 0},
        {"ECDSA magic on ECDH", BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32, {hex(v.peerX), hex(v.peerY)})},
        {"private magic in public blob", BCRYPT_ECCPUBLIC_BLOB,
         blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {hex(v.peerX), hex(v.peerY)})},
        {"P-384 magic", BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDH_PUBLIC_P384_MAGIC, 32, {hex(v.peerX), hex(v.peerY)})},
        {"cbKey 48", BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 48, {hex(v.peerX), hex(v.peerY)})},
        {"one byte more", BCRYPT_ECCPUBLIC_BLOB,
         blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {hex(v.peerX), hex(v.peerY), Bytes(1)})},
        {"one byte less", BCRYPT_ECCPUBLIC_BLOB,
         blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {hex(v.peerX), peerYShort})},
        {"point off the curve", BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {hex(v.peerX), peerYPlusOne})},
        {"point at the origin", BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {Bytes(32), Bytes(32)})},
        {"coordinate not below p", BCRYPT_ECCPUBLIC_BLOB,
         blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {hex(kP256Prime), hex(v.peerY)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BCRYPT_KEY_HANDLE key = nullptr;
        // A copy, because the import wants a non-const pointer and c is const.
        Bytes data = c.data;
        EXPECT_EQ(BCryptImportKeyPair(ecdh_, nullptr, c.type, &key, data.data(), ULONG(data.size()), c.flags),
                  STATUS_INVALID_PARAMETER);
        // A failed import must leave the handle null.
        EXPECT_EQ(key, nullptr);
    }
}

// Importing one key again, in either private form, gives the same key each time; a
// blob that differs from it in any byte is judged on its own.
TEST_F(CngEccTest, ImportingAgainTellsBlobsApart) {
    const CdhVector& v = kCdh[0];
    Bytes ourYWrong = hex(v.ourY);
    ourYWrong[31] ^= 1;
    const Bytes full = blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {hex(v.ourX), hex(v.ourY), hex(v.d)});
    const Bytes scalarOnly = blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {Bytes(32), Bytes(32), hex(v.d)});
    const Bytes wrongY = blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {hex(v.ourX), ourYWrong, hex(v.d)});
    const Bytes publicOnly = blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32, {hex(v.ourX), hex(v.ourY)});
    // The same sequence twice, so a second import of blobs already seen must give the same results
    // as the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        BCRYPT_KEY_HANDLE key = nullptr;
        for (const Bytes* good : {&full, &scalarOnly}) {
            ASSERT_EQ(import(ecdh_, BCRYPT_ECCPRIVATE_BLOB, *good, &key), STATUS_SUCCESS);
            // Both private forms must export as the full blob, with the derived point in place.
            EXPECT_EQ(exportBlob(key, BCRYPT_ECCPRIVATE_BLOB), full);
            EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
        }
        // A point that is not d*G is refused, even without validation.
        EXPECT_EQ(import(ecdh_, BCRYPT_ECCPRIVATE_BLOB, wrongY, &key), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(key, nullptr);
        // The same X and Y as a public blob give a public key only.
        ASSERT_EQ(import(ecdh_, BCRYPT_ECCPUBLIC_BLOB, publicOnly, &key), STATUS_SUCCESS);
        ULONG size = 0;
        // A key imported from a public blob has no scalar to export.
        EXPECT_EQ(BCryptExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    }
}

// A private key, imported or generated, lives as long as its key handle and no
// longer: once the handle is destroyed no copy of its scalar, in either byte order,
// is left anywhere in the process's memory. (Each is seen first while the key lives,
// so the search can see it.)
TEST_F(CngEccTest, DestroyedPrivateKeyLeavesNoCopyOfItsScalar) {
    // Under a sanitizer the heap cannot be read, so a false result would mean nothing.
    if (!ZEL_MEMORY_SCAN) GTEST_SKIP() << "process memory cannot be searched under a sanitizer";
    const Bytes hash = sha256(ascii("message to sign"));
    BCRYPT_KEY_HANDLE peer = nullptr;
    // One peer serves every agreement below and is destroyed only at the end.
    ASSERT_EQ(BCryptGenerateKeyPair(ecdh_, &peer, 256, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(peer, 0), STATUS_SUCCESS);
    enum class Way { ImportedSigns, ImportedAgrees, GeneratedAgrees };
    for (Way way : {Way::ImportedSigns, Way::ImportedAgrees, Way::GeneratedAgrees}) {
        SCOPED_TRACE(int(way));
        const bool signing = way == Way::ImportedSigns;
        // The scalar and the blob stay on this thread's stack, which the search skips.
        uint8_t blobBytes[sizeof(BCRYPT_ECCKEY_BLOB) + 96] = {};
        // d sits after the header and both coordinates, at offset 8 + 64 = 72.
        uint8_t* d = blobBytes + sizeof(BCRYPT_ECCKEY_BLOB) + 64;
        BCRYPT_KEY_HANDLE key = nullptr;
        if (way == Way::GeneratedAgrees) {
            ULONG size = 0;
            ASSERT_EQ(BCryptGenerateKeyPair(ecdh_, &key, 256, 0), STATUS_SUCCESS);
            ASSERT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
            // A generated key's scalar is known only through its export, which lands in blobBytes.
            ASSERT_EQ(BCryptExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, blobBytes, sizeof blobBytes, &size, 0),
                      STATUS_SUCCESS);
        } else {
            const BCRYPT_ECCKEY_BLOB header = {signing ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDH_PRIVATE_P256_MAGIC,
                                               32};
            memcpy(blobBytes, &header, sizeof header);
            ASSERT_EQ(RAND_bytes(d, 32), 1);
            // Keeps the first byte in 1..127, below the order's first byte 0xff, so d is below n
            // and not zero. For example, 0xFF gives 1 + 255 % 127 = 2.
            d[0] = uint8_t(1 + d[0] % 0x7F);  // below the order, not zero
            ASSERT_EQ(BCryptImportKeyPair(signing ? ecdsa_ : ecdh_, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, blobBytes,
                                          sizeof blobBytes, BCRYPT_NO_KEY_VALIDATION),
                      STATUS_SUCCESS);
        }
        uint8_t scalar[32], reversed[32];
        memcpy(scalar, d, 32);
        for (size_t i = 0; i < 32; ++i) reversed[i] = scalar[31 - i];
        // After this, the only copies the test holds are scalar and reversed, on the stack that
        // the search skips.
        OPENSSL_cleanse(blobBytes, sizeof blobBytes);
        // The key is used once, so copies made while signing or agreeing are covered by the search
        // too.
        if (signing) {
            uint8_t signature[64];
            ULONG size = 0;
            ASSERT_EQ(BCryptSignHash(key, nullptr, (PUCHAR)hash.data(), 32, signature, 64, &size, 0), STATUS_SUCCESS);
        } else {
            BCRYPT_SECRET_HANDLE secret = nullptr;
            ASSERT_EQ(BCryptSecretAgreement(key, peer, &secret, 0), STATUS_SUCCESS);
            EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
        }
        // The scalar must be found while the key lives, in either byte order, which proves the
        // search can see it at all.
        EXPECT_TRUE(inProcessMemory(scalar, 32) || inProcessMemory(reversed, 32));
        ASSERT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
        // After destruction, neither byte order may be found anywhere searched.
        EXPECT_FALSE(inProcessMemory(scalar, 32));
        EXPECT_FALSE(inProcessMemory(reversed, 32));
    }
    EXPECT_EQ(BCryptDestroyKey(peer), STATUS_SUCCESS);
}

TEST_F(CngEccTest, SignaturesVerifyAcrossCngAndOpenSsl) {
    const Bytes hash = sha256(ascii("message to sign"));
    Bytes otherHash = hash;
    otherHash[0] ^= 1;

    // CNG signs, OpenSSL verifies.
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(BCryptGenerateKeyPair(ecdsa_, &key, 256, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    ULONG size = 0;
    // A null output reports the signature size: 64 bytes.
    ASSERT_EQ(BCryptSignHash(key, nullptr, (PUCHAR)hash.data(), 32, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 64u);
    Bytes raw(64);
    EXPECT_EQ(BCryptSignHash(key, nullptr, (PUCHAR)hash.data(), 32, raw.data(), 63, &size, 0), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(BCryptSignHash(key, nullptr, (PUCHAR)hash.data(), 32, raw.data(), 64, &size, 0), STATUS_SUCCESS);
    Bytes pub = exportBlob(key, BCRYPT_ECCPUBLIC_BLOB);
    // 8-byte header plus two 32-byte coordinates.
    ASSERT_EQ(pub.size(), 72u);
    // X is bytes 8 to 40 of the blob and Y is bytes 40 to 72.
    EVP_PKEY* ossl = opensslPublicKey(Bytes(pub.begin() + 8, pub.begin() + 40), Bytes(pub.begin() + 40, pub.end()));
    ASSERT_NE(ossl, nullptr);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(ossl, nullptr);
    Bytes der = rawToDer(raw);
    ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx, der.data(), der.size(), hash.data(), hash.size()), 1);
    // EVP_PKEY_verify returns 0 for a bad signature and a negative value on error, so anything but
    // 1 counts as rejected.
    EXPECT_NE(EVP_PKEY_verify(vctx, der.data(), der.size(), otherHash.data(), otherHash.size()), 1);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(ossl);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);

    // OpenSSL signs, CNG verifies.
    EVP_PKEY* signer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(signer, nullptr);
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(signer, nullptr);
    size_t derLen = 0;
    ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
    // With a null output this gives an upper bound on the DER length. The second call reports the
    // actual length, and der is trimmed to it.
    ASSERT_EQ(EVP_PKEY_sign(sctx, nullptr, &derLen, hash.data(), hash.size()), 1);
    der.assign(derLen, 0);
    ASSERT_EQ(EVP_PKEY_sign(sctx, der.data(), &derLen, hash.data(), hash.size()), 1);
    der.resize(derLen);
    EVP_PKEY_CTX_free(sctx);
    Bytes x(32), y(32);
    BIGNUM *bx = nullptr, *by = nullptr;
    // Coordinates are padded to 32 bytes, as the CNG blob requires.
    EVP_PKEY_get_bn_param(signer, OSSL_PKEY_PARAM_EC_PUB_X, &bx);
    EVP_PKEY_get_bn_param(signer, OSSL_PKEY_PARAM_EC_PUB_Y, &by);
    BN_bn2binpad(bx, x.data(), 32);
    BN_bn2binpad(by, y.data(), 32);
    BN_free(bx);
    BN_free(by);
    EVP_PKEY_free(signer);

    ASSERT_EQ(import(ecdsa_, BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32, {x, y}), &key),
              STATUS_SUCCESS);
    // The DER signature becomes raw r and s for CNG.
    raw = derToRaw(der);
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, (PUCHAR)hash.data(), 32, raw.data(), 64, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, otherHash.data(), 32, raw.data(), 64, 0), STATUS_INVALID_SIGNATURE);
    Bytes zero(64);
    // An all-zero r and s must be rejected as a signature, not as a parameter error.
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, (PUCHAR)hash.data(), 32, zero.data(), 64, 0), STATUS_INVALID_SIGNATURE);
    // A length other than 64 is a parameter error.
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, (PUCHAR)hash.data(), 32, raw.data(), 63, 0), STATUS_INVALID_PARAMETER);
    // A public key cannot sign; an ECDH key cannot verify.
    EXPECT_EQ(BCryptSignHash(key, nullptr, (PUCHAR)hash.data(), 32, raw.data(), 64, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
}

TEST_F(CngEccTest, FaultHookFailsTheCall) {
    // Armed before the import, which is unaffected because the hook names only the agreement call.
    winapi::faultSet("BCryptSecretAgreement", 1, DWORD(STATUS_NO_MEMORY));
    BCRYPT_KEY_HANDLE priv = nullptr;
    ASSERT_EQ(import(ecdh_, BCRYPT_ECCPRIVATE_BLOB,
                     blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32, {Bytes(64), hex(kCdh[0].d)}), &priv),
              STATUS_SUCCESS);
    BCRYPT_SECRET_HANDLE secret = nullptr;
    // The injected status comes back from the agreement, and TearDown clears the hook.
    EXPECT_EQ(BCryptSecretAgreement(priv, priv, &secret, 0), STATUS_NO_MEMORY);
    EXPECT_EQ(BCryptDestroyKey(priv), STATUS_SUCCESS);
}

}  // namespace
