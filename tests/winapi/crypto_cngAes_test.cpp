// CNG AES-GCM against the published GCM test cases (McGrew-Viega).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testBytes.h"
#include "winapi/bcrypt.h"
#include "winapi/hooks.h"

using zeltest::Bytes;
using zeltest::hex;

namespace {

class CngAesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the provider is opened, so the comparison in TearDown also covers the
        // provider handle once it has been closed. Any key a test forgets to destroy leaves the
        // count higher and fails that test.
        liveBefore_ = winapi::handleLiveCount();
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
        const auto* mode = BCRYPT_CHAIN_MODE_GCM;
        // The length of 32 bytes is the UTF-16 string ChainingModeGCM: fifteen characters plus the
        // terminating zero, at two bytes each.
        ASSERT_EQ(BCryptSetProperty(alg_, BCRYPT_CHAINING_MODE, (PUCHAR)mode, 32, 0), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Cleared first so that no fault armed by a test stays armed for the close below or for
        // the next test.
        winapi::faultClear();
        EXPECT_EQ(BCryptCloseAlgorithmProvider(alg_, 0), STATUS_SUCCESS);
        EXPECT_EQ(winapi::handleLiveCount(), liveBefore_);
    }

    // Imports the raw bytes as a symmetric key with no caller-supplied key object. A failure is
    // recorded, but the test goes on with a null handle.
    BCRYPT_KEY_HANDLE key(Bytes secret) {
        BCRYPT_KEY_HANDLE handle = nullptr;
        EXPECT_EQ(BCryptGenerateSymmetricKey(alg_, &handle, nullptr, 0, secret.data(), ULONG(secret.size()), 0),
                  STATUS_SUCCESS);
        return handle;
    }

    // The returned struct holds pointers into nonce, aad and tag, not copies of them. Those
    // vectors must outlive it and must not be resized while it is in use. Encryption writes the
    // tag through pbTag, and decryption reads the expected tag from the same place.
    static BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info(Bytes& nonce, Bytes& aad, Bytes& tag) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO i = {};
        i.cbSize = sizeof i;
        i.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
        i.pbNonce = nonce.data();
        i.cbNonce = ULONG(nonce.size());
        // Empty additional data goes in as a null pointer with a zero length, the same rule ptr()
        // applies to data buffers.
        i.pbAuthData = aad.empty() ? nullptr : aad.data();
        i.cbAuthData = ULONG(aad.size());
        i.pbTag = tag.data();
        i.cbTag = ULONG(tag.size());
        return i;
    }

    // Empty vectors give null, so cases 1 and 13, whose plaintext is empty, pass null input and
    // output buffers with zero lengths.
    static PUCHAR ptr(Bytes& b) { return b.empty() ? nullptr : b.data(); }

    BCRYPT_ALG_HANDLE alg_ = nullptr;
    size_t liveBefore_ = 0;
};

// One test case as hex strings. Its name labels failures through SCOPED_TRACE.
struct GcmCase {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plain;
    const char* aad;
    const char* cipher;
    const char* tag;
};

// 64 bytes: 48 from the first line and 16 from the second.
const char* const kP3 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
// The same bytes as kP3 without the last four, so 60 bytes, a length that is not a whole number of
// 16-byte blocks.
const char* const kP4 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b39";
// 20 bytes of additional data, used by cases 4 and 16.
const char* const kA4 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
// 12 bytes, the nonce length the provider accepts (see RefusesBadArguments).
const char* const kZeroNonce = "000000000000000000000000";
const char* const kNonce = "cafebabefacedbaddecaf888";
// 16 bytes, so these cases run AES-128. kK15 is this key written twice, 32 bytes, for AES-256.
const char* const kK3 = "feffe9928665731c6d6a8f9467308308";
const char* const kK15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";

// Cases 1 to 4 use 16-byte keys, and 13 to 16 run the same four shapes with 32-byte keys: empty
// input, one zero block, 64 bytes without additional data, and 60 bytes with it.
const GcmCase kCases[] = {
    {"1", "00000000000000000000000000000000", kZeroNonce, "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"2", "00000000000000000000000000000000", kZeroNonce, "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"3", kK3, kNonce, kP3, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"4", kK3, kNonce, kP4, kA4,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"13", "0000000000000000000000000000000000000000000000000000000000000000", kZeroNonce, "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000", kZeroNonce,
     "00000000000000000000000000000000",
     "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", kK15, kNonce, kP3, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", kK15, kNonce, kP4, kA4,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST_F(CngAesTest, TagLengthsAreTwelveToSixteen) {
    BCRYPT_AUTH_TAG_LENGTHS_STRUCT lengths = {};
    ULONG got = 0;
    ASSERT_EQ(BCryptGetProperty(alg_, BCRYPT_AUTH_TAG_LENGTH, (PUCHAR)&lengths, sizeof lengths, &got, 0),
              STATUS_SUCCESS);
    // The property fills a struct of three ULONGs (minimum, maximum, increment), so 12 bytes come
    // back.
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(lengths.dwMinLength, 12u);
    EXPECT_EQ(lengths.dwMaxLength, 16u);
}

TEST_F(CngAesTest, MatchesPublishedGcmTestVectors) {
    for (const GcmCase& c : kCases) {
        SCOPED_TRACE(c.name);
        BCRYPT_KEY_HANDLE k = key(hex(c.key));
        Bytes nonce = hex(c.nonce);
        // The tag buffer is sized at the full 16 bytes, so the whole tag is produced and compared.
        Bytes aad = hex(c.aad), plain = hex(c.plain), tag(16);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO i = info(nonce, aad, tag);
        Bytes out(plain.size());
        // A value the call must overwrite; with an empty plaintext it must become 0.
        ULONG got = 99;
        ASSERT_EQ(BCryptEncrypt(k, ptr(plain), ULONG(plain.size()), &i, nullptr, 0, ptr(out), ULONG(out.size()), &got,
                                0),
                  STATUS_SUCCESS);
        EXPECT_EQ(got, plain.size());
        EXPECT_EQ(out, hex(c.cipher));
        // The tag arrives through i.pbTag, which points into this vector.
        EXPECT_EQ(tag, hex(c.tag));

        // Decrypt in place.
        ASSERT_EQ(BCryptDecrypt(k, ptr(out), ULONG(out.size()), &i, nullptr, 0, ptr(out), ULONG(out.size()), &got, 0),
                  STATUS_SUCCESS);
        // i still points at the tag the encryption produced, so this decryption succeeds only if
        // that tag authenticates the ciphertext.
        EXPECT_EQ(out, plain);
        EXPECT_EQ(BCryptDestroyKey(k), STATUS_SUCCESS);
    }
}

TEST_F(CngAesTest, AdditionalDataOnlyAndShortTagsMatchOpenSsl) {
    Bytes secret = hex(kK3), nonce = hex("cafebabefacedbaddecaf888"), aad = hex(kA4);
    // Independent GMAC with OpenSSL.
    Bytes expected(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // AES-128 with kK3 and a 12-byte IV, which is OpenSSL's default GCM IV length, so no length
    // control is needed.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, secret.data(), nonce.data()), 1);
    // A null output pointer makes this update absorb additional data only.
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())), 1);
    // No plaintext was fed in, so Final writes no bytes here. The tag is fetched into expected
    // just below.
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data(), &len), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expected.data()), 1);
    EVP_CIPHER_CTX_free(ctx);

    BCRYPT_KEY_HANDLE k = key(secret);
    // A 12-byte GCM tag is the 16-byte tag cut short, so each length is compared with that many
    // leading bytes of expected.
    for (size_t tagLen : {16u, 12u}) {
        Bytes tag(tagLen);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO i = info(nonce, aad, tag);
        ULONG got = 99;
        // Null buffers with zero lengths: only additional data is authenticated, and no bytes come
        // out.
        ASSERT_EQ(BCryptEncrypt(k, nullptr, 0, &i, nullptr, 0, nullptr, 0, &got, 0), STATUS_SUCCESS);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(tag, Bytes(expected.begin(), expected.begin() + tagLen));
        EXPECT_EQ(BCryptDecrypt(k, nullptr, 0, &i, nullptr, 0, nullptr, 0, &got, 0), STATUS_SUCCESS);
        // i.pbAuthData points into aad, so flipping a bit here changes what the next decryption
        // authenticates without rebuilding i.
        aad[0] ^= 1;
        EXPECT_EQ(BCryptDecrypt(k, nullptr, 0, &i, nullptr, 0, nullptr, 0, &got, 0), STATUS_AUTH_TAG_MISMATCH);
        // Restored so the next tag length is checked against the same additional data that
        // expected was computed from.
        aad[0] ^= 1;
    }
    EXPECT_EQ(BCryptDestroyKey(k), STATUS_SUCCESS);
}

TEST_F(CngAesTest, TagMismatchWipesTheOutput) {
    BCRYPT_KEY_HANDLE k = key(hex(kK3));
    Bytes nonce = hex("cafebabefacedbaddecaf888"), aad, plain = hex(kP3), tag(16);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO i = info(nonce, aad, tag);
    Bytes cipher(plain.size());
    ULONG got = 0;
    ASSERT_EQ(BCryptEncrypt(k, plain.data(), ULONG(plain.size()), &i, nullptr, 0, cipher.data(), ULONG(cipher.size()),
                            &got, 0),
              STATUS_SUCCESS);
    for (int which = 0; which < 2; ++which) {
        // Fresh copies on each round, so round 0 damages only ciphertext byte 5 and round 1 only
        // the last tag byte.
        Bytes c = cipher, t = tag;
        (which == 0 ? c[5] : t[15]) ^= 0x40;
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO bad = info(nonce, aad, t);
        // Prefilled with 0xAA, so an all-zero result shows the output was wiped rather than left
        // untouched.
        Bytes out(c.size(), 0xAA);
        EXPECT_EQ(BCryptDecrypt(k, c.data(), ULONG(c.size()), &bad, nullptr, 0, out.data(), ULONG(out.size()), &got, 0),
                  STATUS_AUTH_TAG_MISMATCH);
        EXPECT_EQ(out, Bytes(c.size(), 0));
    }
    EXPECT_EQ(BCryptDestroyKey(k), STATUS_SUCCESS);
}

TEST_F(CngAesTest, RefusesBadArguments) {
    // Sixteen bytes, each 3, a valid AES-128 key.
    BCRYPT_KEY_HANDLE k = key(Bytes(16, 3));
    Bytes nonce(12), aad, tag(16), data(16), out(16);
    ULONG got = 0;
    struct Case {
        const char* what;
        size_t nonceLen, tagLen;
        bool nullInput;
        size_t outLen;
        NTSTATUS status;
    };
    // Each case changes one value from an otherwise valid call (12-byte nonce, 16-byte tag, 16
    // bytes in, 16 bytes out). Tags of 11 and 17 bytes fall just outside the 12-to-16 range
    // reported above.
    const Case cases[] = {
        {"8-byte nonce", 8, 16, false, 16, STATUS_INVALID_PARAMETER},
        {"17-byte tag", 12, 17, false, 16, STATUS_INVALID_PARAMETER},
        {"11-byte tag", 12, 11, false, 16, STATUS_INVALID_PARAMETER},
        {"null input with a length", 12, 16, true, 16, STATUS_INVALID_PARAMETER},
        {"short output", 12, 16, false, 15, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes n(c.nonceLen), t(c.tagLen);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO i = info(n, aad, t);
        // The input length stays 16 even when the pointer is null, which is the combination the
        // fourth case expects to be refused.
        EXPECT_EQ(BCryptEncrypt(k, c.nullInput ? nullptr : data.data(), 16, &i, nullptr, 0, out.data(),
                                ULONG(c.outLen), &got, 0),
                  c.status);
    }
    // GCM without any authenticated cipher mode info is refused.
    EXPECT_EQ(BCryptEncrypt(k, data.data(), 16, nullptr, nullptr, 0, out.data(), 16, &got, 0),
              STATUS_INVALID_PARAMETER);
    // Key lengths.
    BCRYPT_KEY_HANDLE other = nullptr;
    Bytes secret(20);
    // 20 bytes is none of the AES key sizes (16, 24 or 32), so no key is made.
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg_, &other, nullptr, 0, secret.data(), 20, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptDestroyKey(k), STATUS_SUCCESS);
}

TEST_F(CngAesTest, StaleHandlesAndFaults) {
    BCRYPT_KEY_HANDLE k = key(Bytes(16, 3));
    ASSERT_EQ(BCryptDestroyKey(k), STATUS_SUCCESS);
    Bytes nonce(12), aad, tag(16), data(16), out(16);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO i = info(nonce, aad, tag);
    ULONG got = 0;
    // k still holds the value of the destroyed handle, so each use of it must be reported as
    // invalid.
    EXPECT_EQ(BCryptEncrypt(k, data.data(), 16, &i, nullptr, 0, out.data(), 16, &got, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(k), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(alg_), STATUS_INVALID_HANDLE);  // a provider is not a key

    // Arms the hook for this function name so that the open below returns the injected status.
    // TearDown clears it again.
    winapi::faultSet("BCryptOpenAlgorithmProvider", 1, DWORD(STATUS_NO_MEMORY));
    BCRYPT_ALG_HANDLE alg = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_NO_MEMORY);
}

}  // namespace
