// TLS 1.2 PRF, AES-CMAC, AES-CMAC-PRF-128, key generation, the key-manager key and
// the host's signing key.
#include <openssl/bn.h>

#include "cryptoTestUtil.h"
#include "palCryptoInternal.h"
#include "palPersistentData.h"
#include "zelTest.h"

using namespace cryptotest;

namespace {

class KeyDerivationTest : public CryptoTest {};

// prfTLS12 takes the secret and seed as BlobData and the label as a pointer and length, and its
// last argument picks the hash: 0 for SHA-256 and 1 for SHA-384, as the table pairs them. Each
// output is compared with OpenSSL's own TLS 1.2 PRF. The lengths 33 and 48 are not multiples of
// 32, and 128 is not a multiple of 48, so the partial last block of the expansion is checked.
TEST_F(KeyDerivationTest, Tls12PrfMatchesOpenssl) {
    Bytes secret(48, 0x11), label = ascii("key expansion"), seedBytes(64);
    for (size_t i = 0; i < seedBytes.size(); ++i) seedBytes[i] = (u8)(i * 7);
    BlobData s = {48, secret.data()};
    BlobData seed = {64, seedBytes.data()};
    struct Case {
        u32 sel;
        const char* digest;
        u32 outLen;
    } cases[] = {{0, "SHA256", 48}, {0, "SHA256", 33}, {1, "SHA384", 48}, {1, "SHA384", 128}};
    for (const Case& c : cases) {
        Bytes out(c.outLen);
        ASSERT_EQ(prfTLS12(&s, label.data(), (u32)label.size(), &seed, c.outLen, out.data(), c.sel), 0u);
        EXPECT_EQ(out, opensslTlsPrf(c.digest, secret, label, seedBytes, c.outLen)) << c.digest << " " << c.outLen;
    }
    Bytes out(16);
    // Selector 2 is neither of the two hashes above and is refused with 111. A secret of length
    // zero is refused with 119, even though its pointer is valid.
    EXPECT_EQ(prfTLS12(&s, label.data(), (u32)label.size(), &seed, 16, out.data(), 2), 111u);
    BlobData empty = {0, secret.data()};
    EXPECT_EQ(prfTLS12(&empty, label.data(), (u32)label.size(), &seed, 16, out.data(), 0), 119u);
}

// RFC 4493 examples 1-4.
TEST_F(KeyDerivationTest, AesCmacVectors) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes msg = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
        "9b17ad2b417be66c3710");
    struct Case {
        u32 length;
        std::string tag;
    } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                 {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                 {40, "dfa66747de9ae63030ca32611497c827"},
                 {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const Case& c : cases) {
        Bytes tag(16);
        // Each case MACs a prefix of the same 64-byte message: 0, 16, 40 and 64 bytes. These cover
        // the empty message, one whole block, a partial last block and several whole blocks.
        ASSERT_EQ(palCryptoAesCmac(msg.data(), c.length, key.data(), 16, tag.data(), 16), 0u);
        EXPECT_EQ(tag, hex(c.tag)) << c.length;
    }
    // A tag length of 8 is refused with 111, and the buffer keeps its 0xCC fill, so no partial tag
    // is written. A null message is refused even with length 0, while the first case above passes
    // a valid pointer with length 0 and succeeds.
    Bytes tag(16, 0xCC);
    EXPECT_EQ(palCryptoAesCmac(msg.data(), 16, key.data(), 16, tag.data(), 8), 111u);
    EXPECT_EQ(tag, Bytes(16, 0xCC));
    EXPECT_EQ(palCryptoAesCmac(nullptr, 0, key.data(), 16, tag.data(), 16), 111u);
}

// RFC 4615 key lengths 18, 16 and 10.
TEST_F(KeyDerivationTest, AesCmacPrf128Vectors) {
    const Bytes msg = hex("000102030405060708090a0b0c0d0e0f10111213");
    struct Case {
        std::string key, out;
    } cases[] = {{"000102030405060708090a0b0c0d0e0fedcb", "84a348a4a45d235babfffc0d2b4da09a"},
                 {"000102030405060708090a0b0c0d0e0f", "980ae87b5f4c9c5214f5b6a8455e4c2d"},
                 {"00010203040506070809", "290d9e112edb09ee141fcf64c0b72f3d"}};
    for (const Case& c : cases) {
        Bytes key = hex(c.key), out(16);
        // The three keys are longer than, equal to and shorter than 16 bytes, so keys that are not
        // 16 bytes go through the key-reduction step RFC 4615 defines before the message is MACed.
        ASSERT_EQ(prfAesCmac(msg.data(), (u32)msg.size(), key.data(), (u32)key.size(), out.data(), 16), 0u);
        EXPECT_EQ(out, hex(c.out)) << c.key;
    }
}

// shiftLeftAndXor overwrites out (first filled with 0xFF) with in shifted left one bit, and xors a
// constant into the last byte when the top bit falls off. With 0x80 and then zeros, the shift
// leaves all zeros and the carry puts 0x87 in byte 15. In the 8-byte case the shift gives 0x02 in
// the last byte and the carry adds 0x1B.
TEST_F(KeyDerivationTest, ShiftLeftAndXor) {
    Bytes in(16, 0), out(16, 0xFF);
    in[0] = 0x80;
    shiftLeftAndXor(out.data(), in.data(), 16);
    Bytes expected(16, 0);
    expected[15] = 0x87;
    EXPECT_EQ(out, expected);
    Bytes in8 = hex("8000000000000001"), out8(8);
    shiftLeftAndXor(out8.data(), in8.data(), 8);
    EXPECT_EQ(out8, hex("0000000000000019"));  // 0x02 ^ 0x1B
}

// With a null secret and seed, two calls give different keys. With both given, the result equals
// the SHA-256 TLS 1.2 PRF over the label, the same value prfTLS12 gives with selector 0.
TEST_F(KeyDerivationTest, SymKeyGenRandomUnlessSecretAndSeedGiven) {
    Bytes a(32), b(32);
    ASSERT_EQ(palSymKeyGen(nullptr, "label", nullptr, 32, a.data()), 0u);
    ASSERT_EQ(palSymKeyGen(nullptr, "label", nullptr, 32, b.data()), 0u);
    EXPECT_NE(a, b);
    Bytes secret(16, 1), seedBytes(16, 2);
    BlobData s = {16, secret.data()}, seed = {16, seedBytes.data()};
    ASSERT_EQ(palSymKeyGen(&s, "label", &seed, 32, a.data()), 0u);
    EXPECT_EQ(a, opensslTlsPrf("SHA256", secret, ascii("label"), seedBytes, 32));
    // An empty label is refused with 111 even when a secret and seed are given.
    EXPECT_EQ(palSymKeyGen(&s, "", &seed, 32, a.data()), 111u);
}

// palCryptoScalarInRange reads the scalar little-endian, so each big-endian case is reversed
// first. It accepts 1 to n-1 and refuses 0, n and all-0xFF.
TEST(ScalarRange, OrderBounds) {
    u32 orderLen = 0;
    const u8* order = palCryptoCurveOrderForLength(32, &orderLen);
    ASSERT_NE(order, nullptr);
    Bytes n(order, order + orderLen);
    Bytes nMinus1 = n;
    // Lowering only the last byte gives n-1 only while that byte of n is nonzero, since no borrow
    // is carried.
    nMinus1[31] -= 1;
    Bytes one(32, 0);
    one[31] = 1;
    struct Case {
        Bytes bigEndian;
        u32 inRange;
    } cases[] = {{Bytes(32, 0), 0}, {one, 1}, {nMinus1, 1}, {n, 0}, {Bytes(32, 0xFF), 0}};
    for (const Case& c : cases) {
        Bytes le = reversed(c.bigEndian);
        EXPECT_EQ(palCryptoScalarInRange(le.data(), 32, order, orderLen), c.inRange);
    }
    // No order is known for a 68-byte length, so null comes back.
    EXPECT_EQ(palCryptoCurveOrderForLength(68, &orderLen), nullptr);
}

// The key-manager key comes from its setting, the built-in key standing in for it.
class KeyManagerTest : public KeyDerivationTest {
protected:
    // Gives each test its own state directory, so a key-manager setting written by one test is not
    // seen by the next.
    zeltest::ScopedStateDir state_;
};

// A 16-byte buffer is refused with 116, and blob.length is set to the needed 32.
TEST_F(KeyManagerTest, SizeQueryDefaultAndSetting) {
    u8 small[16];
    BlobData blob = {16, small};
    EXPECT_EQ(palBrelKmGet(&blob), 116u);
    EXPECT_EQ(blob.length, 32u);

    Bytes builtIn(32);
    blob = {32, builtIn.data()};
    ASSERT_EQ(palBrelKmGet(&blob), 0u);
    // With no setting stored, the built-in key is handed out, and it is not all zeros.
    EXPECT_NE(builtIn, Bytes(32, 0));

    Bytes hostKeyDefault(32);
    BlobData hk = {32, hostKeyDefault.data()};
    ASSERT_EQ(palGenHSPrivKey(&hk), 0u);

    Bytes configured(32, 0x5A);
    ASSERT_EQ(palSetPersistentDataBinaryValue(PAL_KM_KEY_REG_PATH, PAL_KM_KEY_REG_VALUE, configured.data(), 32), 0u);
    Bytes got(32);
    blob = {32, got.data()};
    ASSERT_EQ(palBrelKmGet(&blob), 0u);
    EXPECT_EQ(got, configured);
    Bytes hostKeyConfigured(32);
    hk = {32, hostKeyConfigured.data()};
    ASSERT_EQ(palGenHSPrivKey(&hk), 0u);
    // A new key-manager key gives a new host signing key, so palGenHSPrivKey depends on the
    // key-manager key.
    EXPECT_NE(hostKeyConfigured, hostKeyDefault);

    // A setting of another size is refused and nothing of it is handed out.
    ASSERT_EQ(palSetPersistentDataBinaryValue(PAL_KM_KEY_REG_PATH, PAL_KM_KEY_REG_VALUE, configured.data(), 31), 0u);
    blob = {32, got.data()};
    // The 31-byte setting is refused with 114, and the buffer, which held the earlier 0x5A key,
    // comes back zeroed.
    EXPECT_EQ(palBrelKmGet(&blob), 114u);
    EXPECT_EQ(got, Bytes(32, 0));
}

TEST_F(KeyManagerTest, HostSigningKeyIsStableAndAValidScalar) {
    Bytes first(32), second(32);
    BlobData a = {32, first.data()}, b = {32, second.data()};
    ASSERT_EQ(palGenHSPrivKey(&a), 0u);
    ASSERT_EQ(palGenHSPrivKey(&b), 0u);
    // Two calls under the same key-manager key give the same scalar.
    EXPECT_EQ(first, second);
    // 1 <= d <= n-1 for the little-endian scalar, checked with OpenSSL.
    Bytes be = reversed(first);
    BIGNUM* d = BN_bin2bn(be.data(), (int)be.size(), nullptr);
    BIGNUM* n = nullptr;
    // d is compared with n as given here, and must be nonzero and below it.
    BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    EXPECT_FALSE(BN_is_zero(d));
    EXPECT_LT(BN_cmp(d, n), 0);
    BN_free(d);
    BN_free(n);
    Bytes buf(32);
    BlobData zero = {0, buf.data()};
    // A zero-length output blob is refused with 111.
    EXPECT_EQ(palGenHSPrivKey(&zero), 111u);
}

// Both calls pass 3 as the final argument. Three 64-byte shares give 113, and four shares whose
// last is 63 bytes give 111.
TEST_F(KeyDerivationTest, KcfRefusals) {
    Bytes share(64, 1), shortShare(63, 1);
    BlobData shares[4] = {{64, share.data()}, {64, share.data()}, {64, share.data()}, {63, shortShare.data()}};
    u8 out[16];
    u32 len = 0;
    EXPECT_EQ(palCryptoKcf(shares, 3, out, &len, 3), 113u);
    EXPECT_EQ(palCryptoKcf(shares, 4, out, &len, 3), 111u);
}

TEST_F(KeyDerivationTest, SecureSessionCache) {
    Bytes data = ascii("session");
    BlobData in = {(u32)data.size(), data.data()};
    ASSERT_EQ(palSecureSessionCacheSet(&in), 0u);
    // Get sets both pData and length, so out starts empty. The test frees nothing Get returns.
    BlobData out = {0, nullptr};
    ASSERT_EQ(palSecureSessionCacheGet(&out), 0u);
    EXPECT_EQ(Bytes(out.pData, out.pData + out.length), data);
    // After a clear, Get still succeeds but reports length 0.
    EXPECT_EQ(palSecureSessionCacheClear(), 0u);
    ASSERT_EQ(palSecureSessionCacheGet(&out), 0u);
    EXPECT_EQ(out.length, 0u);
}

}  // namespace
