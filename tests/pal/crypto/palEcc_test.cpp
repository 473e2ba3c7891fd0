// Elliptic-curve keys: ECDH through secret handles (NIST CAVP vectors), ECDSA
// checked by OpenSSL in both directions, point and SubjectPublicKeyInfo encodings.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "cryptoTestUtil.h"
#include "palCryptoInternal.h"

using namespace cryptotest;

namespace {

// Maps a bit size to a curve id: 256 and 384 each get their own id, and every other size, 255 and
// 521 included, gets the third id. The bits field keeps the value passed in, so curveSpec(255)
// reaches the curve setter with the third id and a bit count it refuses with 111.
PalEccCurveSpec curveSpec(u32 bits) {
    PalEccCurveSpec curveParams = {};
    curveParams.curveId = bits == 256 ? 23u : bits == 384 ? 24u : 25u;
    curveParams.bits = bits;
    return curveParams;
}

class EccTest : public CryptoTest {
protected:
    // Every test uses the P-256 curve handle built here through curve_. ASSERT ends the test at
    // once if it cannot be built, so no test body runs with a null curve.
    void SetUp() override {
        CryptoTest::SetUp();
        PalEccCurveSpec curveParams = curveSpec(256);
        ASSERT_EQ(palCryptoEccEllipticCurveSet(&curveParams, &curve_), 0u);
    }
    void TearDown() override {
        // Freeing takes the handle's address; the next check shows that the free also clears the
        // caller's pointer.
        EXPECT_EQ(palCryptoEccFreeHandle(&curve_), 0u);
        EXPECT_EQ(curve_, nullptr);
        CryptoTest::TearDown();
    }
    // A private key handle from a big-endian scalar.
    PalEccHandle* privateKey(const Bytes& dBigEndian) {
        // The pal calls take scalars little-endian, while CAVP vectors are big-endian, so the
        // bytes are reversed. The length is fixed at 32, the P-256 scalar size.
        Bytes d = reversed(dBigEndian);
        PalEccHandle* key = nullptr;
        EXPECT_EQ(palCryptoEccCreatePrivateKeyHandle(curve_, 32, d.data(), &key), 0u);
        return key;
    }
    // ECDH into a secret-handle blob.
    Bytes agree(PalEccHandle* priv, const Bytes& point) {
        // The 16 bytes hold an opaque secret-handle record, not the shared secret. Each call makes
        // a new live secret, and the first palPRF call that names it uses it up.
        Bytes record(16);
        u32 len = 0;
        EXPECT_EQ(palCryptoECDH(curve_, priv, point.data(), (u32)point.size(), record.data(), &len), 0u);
        EXPECT_EQ(len, 16u);
        return record;
    }
    // Owned by the fixture: set in SetUp and freed in TearDown.
    PalEccHandle* curve_ = nullptr;
};

// NIST CAVP KAS ECC CDH primitive, P-256, counts 0 and 1.
struct CdhVector {
    // All four fields are big-endian hex: qx and qy give the peer point, d is our scalar and z is
    // the expected shared secret.
    const char* qx;
    const char* qy;
    const char* d;
    const char* z;
};
const CdhVector kCdh[] = {
    {"700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
     "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac",
     "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534",
     "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"},
    {"809f04289c64348c01515eb03d5ce7ac1a8cb9498f5caa50197e58d43a86a7ae",
     "b29d84e811197f25eba8f5194092cb6ff440e26d4421011372461f579271cda3",
     "38f65d6dce47676044d58ce5139582d568f64bb16098d179dbab07741dd5caf5",
     "057d636096cb80b67a8c038c890e887d1adfa4195e9b3ce241c8a778c59cda67"},
};

TEST_F(EccTest, EcdhSecretHandleThroughPrf) {
    // The platform handle count is taken before the loop, so the last check shows that no vector
    // leaks a handle.
    const size_t baseline = winapi::handleLiveCount();
    for (const CdhVector& v : kCdh) {
        PalEccHandle* priv = privateKey(hex(v.d));
        // An uncompressed point is 0x04 followed by X and Y, 1 + 32 + 32 = 65 bytes on P-256.
        Bytes point = hex("04");
        Bytes qx = hex(v.qx), qy = hex(v.qy);
        point.insert(point.end(), qx.begin(), qx.end());
        point.insert(point.end(), qy.begin(), qy.end());
        const Bytes z = hex(v.z);

        // Kind 2: SHA-256 of the shared secret.
        Bytes record = agree(priv, point);
        BlobData secret = {16, record.data()};
        Bytes out(32);
        // Kind 2 takes no label and no seed, and its 32-byte output must equal SHA-256 of z. This
        // shows the handle held z and never exposed it.
        ASSERT_EQ(palPRF(&secret, nullptr, 0, nullptr, 32, out.data(), 2), 0u);
        EXPECT_EQ(out, sha256(z));
        // The handle served once: a second use fails and derives nothing.
        Bytes again(32, 0xCC);
        // The failed call must leave the 0xCC fill alone, so a spent handle writes no partial
        // output.
        EXPECT_NE(palPRF(&secret, nullptr, 0, nullptr, 32, again.data(), 2), 0u);
        EXPECT_EQ(again, Bytes(32, 0xCC));

        // Kinds 0 and 1: the TLS 1.2 PRF over the shared secret.
        Bytes label = ascii("master secret"), seedBytes(64);
        // The seed bytes run 0x40, 0x41, ... 0x7F; this one fixed seed is passed both to pal and
        // to the OpenSSL reference.
        for (size_t i = 0; i < seedBytes.size(); ++i) seedBytes[i] = (u8)(0x40 + i);
        BlobData seed = {64, seedBytes.data()};
        // A fresh agreement comes before each kind because the last PRF call used up the handle.
        // Kind 0 is checked against the SHA-256 TLS PRF and kind 1 against SHA-384, each giving 48
        // bytes.
        for (i32 kind : {0, 1}) {
            record = agree(priv, point);
            secret = {16, record.data()};
            Bytes master(48);
            ASSERT_EQ(palPRF(&secret, label.data(), (u32)label.size(), &seed, 48, master.data(), kind), 0u);
            EXPECT_EQ(master, opensslTlsPrf(kind == 0 ? "SHA256" : "SHA384", z, label, seedBytes, 48));
        }

        // Refused arguments still consume the handle; a short derivation is a failure.
        record = agree(priv, point);
        secret = {16, record.data()};
        // A null output buffer is refused with 111, yet the handle is still used up; the live
        // count of zero at the end of the test confirms it.
        EXPECT_EQ(palPRF(&secret, nullptr, 0, nullptr, 32, nullptr, 2), 111u);
        record = agree(priv, point);
        secret = {16, record.data()};
        // Kind 3 with a 16-byte output is refused with 111 even though the handle is valid.
        EXPECT_EQ(palPRF(&secret, label.data(), (u32)label.size(), &seed, 16, out.data(), 3), 111u);
        record = agree(priv, point);
        secret = {16, record.data()};
        Bytes longer(48, 0xCC);
        // Kind 2 yields a 32-byte digest, so asking for 48 fails with 601. The next check shows
        // the whole 48-byte buffer is zeroed rather than half filled.
        EXPECT_EQ(palPRF(&secret, nullptr, 0, nullptr, 48, longer.data(), 2), 601u);
        EXPECT_EQ(longer, Bytes(48, 0));

        // The private key is freed each pass; the curve stays for TearDown.
        EXPECT_EQ(palCryptoEccFreeHandle(&priv), 0u);
    }
    // Every secret from agree was used up, refused calls included, so none stays live.
    EXPECT_EQ(palCryptoSecretLiveCount(), 0u);
    EXPECT_EQ(winapi::handleLiveCount(), baseline);
}

// A record with the secret-handle shape whose secret is not live (a copy kept after
// the secret was consumed, or one never handed out) is refused for every kind: it is
// never taken for raw secret bytes, and the output stays as it was.
TEST_F(EccTest, StaleOrForgedSecretHandleIsRefused) {
    // This test uses only the first vector's key and peer point.
    PalEccHandle* priv = privateKey(hex(kCdh[0].d));
    const Bytes point = hex(std::string("04") + kCdh[0].qx + kCdh[0].qy);
    Bytes record = agree(priv, point);
    // The copy is taken before the PRF call below uses up the secret, so staleCopy names a secret
    // that is no longer live.
    const Bytes staleCopy = record;
    BlobData secret = {16, record.data()};
    Bytes out(48);
    ASSERT_EQ(palPRF(&secret, nullptr, 0, nullptr, 32, out.data(), 2), 0u);

    // "BSH!", kind 8, then a small handle number nothing handed out, or none at all.
    const Bytes forged = hex("42534821" "08000000" "0400000000000000");
    const Bytes noHandle = hex("42534821" "08000000" "0000000000000000");
    const Bytes label = ascii("master secret");
    Bytes seedBytes(64, 0x5A);
    BlobData seed = {64, seedBytes.data()};
    // The table holds references to the three records. Each pass copies the record into copy
    // first, so palPRF cannot change the source.
    const struct {
        const char* what;
        const Bytes& bytes;
    } records[] = {{"copy of a consumed handle", staleCopy}, {"forged handle", forged}, {"handle 0", noHandle}};
    for (const auto& r : records) {
        for (i32 kind : {0, 1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << r.what << ", kind " << kind);
            Bytes copy = r.bytes;
            BlobData blob = {16, copy.data()};
            Bytes derived(48, 0xCC);
            // The output size depends on the kind: 16 bytes for kind 3, 32 for kind 2 and 48
            // otherwise. The result must be 601 every time, and the 48-byte 0xCC buffer, which
            // covers the largest size, must stay as it was.
            const u32 outLen = kind == 3 ? 16u : kind == 2 ? 32u : 48u;
            EXPECT_EQ(palPRF(&blob, label.data(), (u32)label.size(), &seed, outLen, derived.data(), kind), 601u);
            EXPECT_EQ(derived, Bytes(48, 0xCC));
        }
    }
    // None of the refused records created or revived a secret.
    EXPECT_EQ(palCryptoSecretLiveCount(), 0u);
    palCryptoEccFreeHandle(&priv);
}

TEST_F(EccTest, EcdhSizeQueryAndBadPeerPoints) {
    PalEccHandle* priv = privateKey(hex(kCdh[0].d));
    Bytes point = hex(std::string("04") + kCdh[0].qx + kCdh[0].qy);
    u32 len = 0;
    // A null output buffer works as a size query: it returns 0, sets len to 16 and creates no
    // secret, as the check at the end shows.
    EXPECT_EQ(palCryptoECDH(curve_, priv, point.data(), 65, nullptr, &len), 0u);
    EXPECT_EQ(len, 16u);
    Bytes record(16);
    // Passing 64 bytes cuts one byte from the 65-byte point, and the call refuses it with 111
    // before any curve check.
    EXPECT_EQ(palCryptoECDH(curve_, priv, point.data(), 64, record.data(), &len), 111u);  // short coordinates
    Bytes offCurve = point;
    // Flipping the low bit of Y's last byte moves the point off the curve. That gives 601, and no
    // secret is made.
    offCurve[64] ^= 1;
    EXPECT_EQ(palCryptoECDH(curve_, priv, offCurve.data(), 65, record.data(), &len), 601u);
    EXPECT_EQ(palCryptoSecretLiveCount(), 0u);
    palCryptoEccFreeHandle(&priv);
}

// OpenSSL key from a pal-encoded SubjectPublicKeyInfo.
EVP_PKEY* opensslKeyFromSpki(const Bytes& der) {
    // d2i_PUBKEY moves the pointer it is given, so a local copy is passed; it returns null if the
    // DER does not parse.
    const unsigned char* p = der.data();
    return d2i_PUBKEY(nullptr, &p, (long)der.size());
}

TEST_F(EccTest, PalSignatureVerifiedByOpenssl) {
    PalEccHandle* pub = nullptr;
    PalEccHandle* priv = nullptr;
    ASSERT_EQ(palCryptoEccKeypairGenerate(curve_, nullptr, &pub, &priv), 0u);
    // Coordinates in 68-byte fields, as certificates keep them.
    Bytes x(68, 0), y(68, 0);
    u32 len = 68;
    ASSERT_EQ(palCryptoEccExportPublicKey(curve_, &len, x.data(), y.data(), pub), 0u);
    EXPECT_EQ(len, 32u);
    Bytes der(168);
    len = (u32)der.size();
    ASSERT_EQ(palCryptoEccEncodePublicKey(curve_, x.data(), y.data(), 68, 1, der.data(), &len), 0u);
    // 91 bytes is the 26-byte header checked below plus the 65-byte point; the outer length 0x59
    // (89) plus its two tag and length bytes also gives 91.
    ASSERT_EQ(len, 91u);
    der.resize(len);
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 26),
              hex("3059301306072a8648ce3d020106082a8648ce3d030107034200"));
    EVP_PKEY* key = opensslKeyFromSpki(der);
    ASSERT_NE(key, nullptr);

    Bytes hash = sha256(ascii("signed by the host"));
    Bytes sig(100);
    len = 100;
    // A 100-byte buffer is too small, so the call returns 116 and sets len to 145, the size it
    // needs. The second call then writes the signature and sets len to its true length.
    EXPECT_EQ(palCryptoECDSASign(curve_, priv, hash.data(), 32, sig.data(), &len), 116u);
    EXPECT_EQ(len, 145u);
    sig.resize(145);
    ASSERT_EQ(palCryptoECDSASign(curve_, priv, hash.data(), 32, sig.data(), &len), 0u);
    // The buffer is trimmed to the length the signer reported, which is what the DER parser needs.
    sig.resize(len);

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    // OpenSSL checks the signature over the digest as given. Passing means pal emits a DER ECDSA
    // signature over a pre-hashed input.
    EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    EXPECT_EQ(palCryptoECDSAVerify(curve_, pub, sig.data(), (u32)sig.size(), hash.data(), 32), 0u);
    hash[0] ^= 1;
    // Changing one hash bit makes verification return 601, not 0.
    EXPECT_EQ(palCryptoECDSAVerify(curve_, pub, sig.data(), (u32)sig.size(), hash.data(), 32), 601u);
    palCryptoEccFreeHandle(&pub);
    palCryptoEccFreeHandle(&priv);
}

// Zeros are padded on the left up to length, so a coordinate with leading zero bytes keeps a fixed
// width.
Bytes bnBytes(const BIGNUM* bn, int length) {
    Bytes out(length);
    BN_bn2binpad(bn, out.data(), length);
    return out;
}

TEST_F(EccTest, OpensslSignatureVerifiedByPalIncludingShortR) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by), 1);
    // pal takes little-endian coordinates, so OpenSSL's big-endian values are reversed after
    // padding.
    Bytes x = reversed(bnBytes(bx, 32)), y = reversed(bnBytes(by, 32));
    BN_free(bx);
    BN_free(by);
    PalEccHandle* pub = nullptr;
    ASSERT_EQ(palCryptoEccCreatePublicKeyHandle(curve_, 32, x.data(), y.data(), &pub), 0u);

    Bytes hash = sha256(ascii("signed by the sensor"));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    bool sawShortR = false;
    // About one signature in 256 has an r with a zero top byte. The chance that 4000 tries find
    // none is (255/256)^4000, about 1.6e-7. The first pass also checks an ordinary signature.
    for (int i = 0; i < 4000 && !sawShortR; ++i) {
        Bytes sig(80);
        size_t sigLen = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sigLen, hash.data(), hash.size()), 1);
        sig.resize(sigLen);
        const unsigned char* p = sig.data();
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, (long)sig.size());
        // DER stores r in as few bytes as it needs, so an r below 2^248 comes out shorter than 32
        // bytes, and pal must still read it as a 32-byte value.
        sawShortR = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) < 32;
        ECDSA_SIG_free(parsed);
        if (i == 0 || sawShortR) {
            EXPECT_EQ(palCryptoECDSAVerify(curve_, pub, sig.data(), (u32)sig.size(), hash.data(), 32), 0u);
        }
    }
    EXPECT_TRUE(sawShortR);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    palCryptoEccFreeHandle(&pub);
}

TEST_F(EccTest, PointEncodingKeepsFixedLengthCoordinates) {
    // Both coordinates with a zero most significant byte (the last little-endian byte).
    Bytes x(68, 0), y(68, 0);
    // Bytes 0..30 are set, while byte 31 (the top byte of a little-endian coordinate) and bytes
    // 32..67 stay zero.
    for (u32 i = 0; i < 31; ++i) {
        x[i] = (u8)(i + 1);
        y[i] = (u8)(0x80 + i);
    }
    u32 len = 0;
    // Size queries report 137 bytes for format 2 and 168 for format 1, more than the 65 and 91
    // bytes actually written.
    EXPECT_EQ(palCryptoEccEncodePublicKey(curve_, x.data(), y.data(), 68, 2, nullptr, &len), 116u);
    EXPECT_EQ(len, 137u);
    len = 100;
    Bytes out(168);
    // A capacity of 100 is below the 168 that format 1 needs, so nothing is written and len is
    // raised.
    EXPECT_EQ(palCryptoEccEncodePublicKey(curve_, x.data(), y.data(), 68, 1, out.data(), &len), 116u);
    EXPECT_EQ(len, 168u);

    len = 137;
    ASSERT_EQ(palCryptoEccEncodePublicKey(curve_, x.data(), y.data(), 68, 2, out.data(), &len), 0u);
    ASSERT_EQ(len, 65u);
    Bytes expected = hex("04");
    Bytes xBe = reversed(Bytes(x.begin(), x.begin() + 32)), yBe = reversed(Bytes(y.begin(), y.begin() + 32));
    expected.insert(expected.end(), xBe.begin(), xBe.end());
    expected.insert(expected.end(), yBe.begin(), yBe.end());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 65), expected);
    // out[1] and out[33] are the top bytes of X and Y. They stay zero instead of being stripped,
    // so the point keeps its 65 bytes.
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[33], 0u);

    Bytes dx(32), dy(32);
    len = 32;
    // Decoding gives the coordinates back little-endian, equal to the first 32 bytes of the input
    // fields.
    ASSERT_EQ(palCryptoEccDecodePublicKey(curve_, 2, out.data(), 65, dx.data(), dy.data(), &len), 0u);
    EXPECT_EQ(dx, Bytes(x.begin(), x.begin() + 32));
    EXPECT_EQ(dy, Bytes(y.begin(), y.begin() + 32));

    // A field whose bytes beyond the coordinate are not zero does not fit the curve.
    x[40] = 1;
    len = 137;
    EXPECT_EQ(palCryptoEccEncodePublicKey(curve_, x.data(), y.data(), 68, 2, out.data(), &len), 111u);
}

TEST_F(EccTest, PointDecoderRefusals) {
    // The 0x11 filler is never checked against the curve; each case is refused for its length or
    // its first byte: 64 bytes, 66 bytes, and a 0x02 first byte.
    Bytes point(65, 0x11);
    point[0] = 0x04;
    Bytes x(32), y(32);
    struct Case {
        Bytes input;
        u32 status;
    } cases[] = {
        {Bytes(point.begin(), point.begin() + 64), 111},
        {[&] { Bytes p = point; p.push_back(0); return p; }(), 111},
        {[&] { Bytes p = point; p[0] = 0x02; return p; }(), 111},
    };
    for (const Case& c : cases) {
        u32 len = 32;
        EXPECT_EQ(palCryptoEccDecodePublicKey(curve_, 2, c.input.data(), (u32)c.input.size(), x.data(), y.data(), &len),
                  c.status);
    }
    u32 len = 32;
    // Null input gives 112, a status apart from the 111 used for malformed points.
    EXPECT_EQ(palCryptoEccDecodePublicKey(curve_, 2, nullptr, 65, x.data(), y.data(), &len), 112u);
    len = 16;
    // A 16-byte capacity is too small, so the call returns 116 and sets len to 32. The next call
    // reuses len=32 and gets 113 for format 1 only.
    EXPECT_EQ(palCryptoEccDecodePublicKey(curve_, 2, point.data(), 65, x.data(), y.data(), &len), 116u);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(palCryptoEccDecodePublicKey(curve_, 1, point.data(), 65, x.data(), y.data(), &len), 113u);
}

TEST_F(EccTest, CurveSizesAndKeysOfAnotherCurve) {
    PalEccHandle* curve = nullptr;
    PalEccCurveSpec curveParams = curveSpec(255);
    // The refused curve leaves the output handle null.
    EXPECT_EQ(palCryptoEccEllipticCurveSet(&curveParams, &curve), 111u);
    EXPECT_EQ(curve, nullptr);

    curveParams = curveSpec(521);
    ASSERT_EQ(palCryptoEccEllipticCurveSet(&curveParams, &curve), 0u);
    // P-521 reports a parameter length of 68, yet key generation on it is refused and no public
    // handle is set.
    EXPECT_EQ(palCryptoEccGetDomainParams(curve)->param_len, 68u);
    PalEccHandle* pub = nullptr;
    PalEccHandle* priv = nullptr;
    EXPECT_EQ(palCryptoEccKeypairGenerate(curve, nullptr, &pub, &priv), 111u);
    EXPECT_EQ(pub, nullptr);
    palCryptoEccFreeHandle(&curve);

    // A P-384 key read through the P-256 curve: refused before any copy.
    curveParams = curveSpec(384);
    ASSERT_EQ(palCryptoEccEllipticCurveSet(&curveParams, &curve), 0u);
    ASSERT_EQ(palCryptoEccKeypairGenerate(curve, nullptr, &pub, &priv), 0u);
    Bytes x(68), y(68), d(68);
    u32 len = 68;
    // Each call passes the P-256 curve_ with a P-384 key, and each returns 111.
    EXPECT_EQ(palCryptoEccExportPublicKey(curve_, &len, x.data(), y.data(), pub), 111u);
    len = 68;
    EXPECT_EQ(palCryptoEccExportPrivateKey(curve_, &len, d.data(), priv), 111u);
    Bytes sig(145);
    len = 145;
    Bytes hash(32, 1);
    EXPECT_EQ(palCryptoECDSASign(curve_, priv, hash.data(), 32, sig.data(), &len), 111u);
    len = 68;
    // With its own curve the same private key exports, and len gives the 48-byte P-384 scalar.
    EXPECT_EQ(palCryptoEccExportPrivateKey(curve, &len, d.data(), priv), 0u);
    EXPECT_EQ(len, 48u);
    palCryptoEccFreeHandle(&pub);
    palCryptoEccFreeHandle(&priv);
    palCryptoEccFreeHandle(&curve);

    Bytes seed(4);
    BlobData seedBlob = {4, seed.data()};
    // A 4-byte seed gives 113. Freeing a null handle pointer gives 0.
    EXPECT_EQ(palCryptoEccKeypairGenerate(curve_, &seedBlob, &pub, &priv), 113u);
    EXPECT_EQ(palCryptoEccFreeHandle(nullptr), 0u);
}

TEST_F(EccTest, KeyHandlesFromLittleEndianFields) {
    Bytes x(68, 0), y(68, 0);
    // All 68 bytes are nonzero, and creating a handle from them still succeeds; export shows that
    // only the first 32 bytes of each field are kept.
    for (u32 i = 0; i < 68; ++i) {
        x[i] = (u8)i;
        y[i] = (u8)(200 - i);
    }
    PalEccHandle* pub = nullptr;
    ASSERT_EQ(palCryptoEccCreatePublicKeyHandle(curve_, 68, x.data(), y.data(), &pub), 0u);
    Bytes ex(32), ey(32);
    u32 len = 16;
    // A 16-byte capacity gives 116 with len raised to 32, and the retry reuses that len.
    EXPECT_EQ(palCryptoEccExportPublicKey(curve_, &len, ex.data(), ey.data(), pub), 116u);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(palCryptoEccExportPublicKey(curve_, &len, ex.data(), ey.data(), pub), 0u);
    EXPECT_EQ(ex, Bytes(x.begin(), x.begin() + 32));
    EXPECT_EQ(ey, Bytes(y.begin(), y.begin() + 32));
    // Stored big-endian inside the handle.
    Bytes stored(64);
    len = 64;
    // The public-key attribute holds X then Y, 64 bytes, big-endian.
    ASSERT_EQ(palCryptoEccGetAttribute(PAL_ATTR_PUBLIC_KEY, pub, &len, stored.data()), 0u);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 32), reversed(Bytes(x.begin(), x.begin() + 32)));
    palCryptoEccFreeHandle(&pub);
    // Field lengths of 31 and 69 are refused, just outside the 32 and 68 accepted above.
    EXPECT_EQ(palCryptoEccCreatePublicKeyHandle(curve_, 31, x.data(), y.data(), &pub), 111u);
    EXPECT_EQ(palCryptoEccCreatePublicKeyHandle(curve_, 69, x.data(), y.data(), &pub), 111u);
}

TEST_F(EccTest, AttributesKeepOnePerTypeAndRespectCapacity) {
    PalEccHandle* pub = nullptr;
    Bytes x(32, 1), y(32, 2);
    ASSERT_EQ(palCryptoEccCreatePublicKeyHandle(curve_, 32, x.data(), y.data(), &pub), 0u);
    Bytes first(64, 0xA1), second(64, 0xB2);
    // Setting the same attribute type twice replaces the value: the list has one node, and it
    // holds the second value.
    ASSERT_EQ(palCryptoEccSetAttribute(PAL_ATTR_PUBLIC_KEY, pub, 64, first.data()), 0u);
    ASSERT_EQ(palCryptoEccSetAttribute(PAL_ATTR_PUBLIC_KEY, pub, 64, second.data()), 0u);
    u32 count = 0;
    for (PalCryptoAttrNode* it = *pub->templates; it != nullptr; it = it->next) ++count;
    EXPECT_EQ(count, 1u);
    Bytes got(64, 0);
    u32 len = 63;
    // A capacity of 63 gives 116 and len 64, and the buffer stays all zero.
    EXPECT_EQ(palCryptoEccGetAttribute(PAL_ATTR_PUBLIC_KEY, pub, &len, got.data()), 116u);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(got, Bytes(64, 0));
    ASSERT_EQ(palCryptoEccGetAttribute(PAL_ATTR_PUBLIC_KEY, pub, &len, got.data()), 0u);
    EXPECT_EQ(got, second);
    // A public handle has no private-key attribute, so the call returns 111.
    EXPECT_EQ(palCryptoEccGetAttribute(PAL_ATTR_PRIVATE_KEY, pub, &len, got.data()), 111u);
    palCryptoEccFreeHandle(&pub);

    struct Case {
        Bytes in, out;
    } cases[] = {{{}, {}}, {{1}, {1}}, {{1, 2, 3}, {3, 2, 1}}, {{1, 2, 3, 4}, {4, 3, 2, 1}}};
    for (Case& c : cases) {
        palCryptoReverseBytes(c.in.data(), (u32)c.in.size());
        EXPECT_EQ(c.in, c.out);
    }
}

}  // namespace
