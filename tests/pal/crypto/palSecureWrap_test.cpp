// Secure wrap in both forms: round trips, size queries, tampering, foreign keys and
// wrapping in place.
#include <openssl/hmac.h>

#include <fstream>

#include "cryptoTestUtil.h"
#include "palCryptoInternal.h"
#include "zelTest.h"

using namespace cryptotest;

namespace {

// Byte i is i*31+7 cut to 8 bits, so neighbouring bytes differ and any shifted or dropped byte
// changes the comparison.
Bytes payloadOf(size_t size) {
    Bytes p(size);
    for (size_t i = 0; i < size; ++i) p[i] = (u8)(i * 31 + 7);
    return p;
}

// Reads a little-endian u32 at offset at. The top byte is cast to u32 before the 24-bit shift, so
// that shift is done unsigned and not on a promoted int.
u32 le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (u32)b[at + 3] << 24; }

class SecureWrapTest : public CryptoTest {
protected:
    // Size query, then the wrap itself.
    Bytes wrap(const Bytes& payload, u32 plainLen, const BlobData* encKey = nullptr, const BlobData* macKey = nullptr) {
        BlobData in = {(u32)payload.size(), const_cast<u8*>(payload.data())};
        BlobData out = {0, nullptr};
        // With out empty, the wrap returns 116 and sets out.length to the size to allocate.
        EXPECT_EQ(palSecureWrap(&in, &out, encKey, macKey, plainLen), 116u);
        Bytes blob(out.length);
        out.pData = blob.data();
        EXPECT_EQ(palSecureWrap(&in, &out, encKey, macKey, plainLen), 0u);
        // The size query gives an upper bound. The real wrap writes its actual length back, and
        // the vector is cut to it.
        blob.resize(out.length);
        return blob;
    }
    // The output buffer is the blob's size, which is enough because the payload comes out of the
    // blob. payload is filled only on status 0, and a null payload skips the copy.
    u32 unwrap(const Bytes& blob, Bytes* payload, const BlobData* encKey = nullptr, const BlobData* macKey = nullptr) {
        BlobData in = {(u32)blob.size(), const_cast<u8*>(blob.data())};
        Bytes buffer(blob.size());
        BlobData out = {(u32)buffer.size(), buffer.data()};
        u32 status = palSecureUnwrap(&in, &out, encKey, macKey);
        if (status == 0 && payload != nullptr) *payload = Bytes(buffer.begin(), buffer.begin() + out.length);
        return status;
    }
    // Gives each test its own state directory, which holds the data-protection key file that
    // BlobOfAnotherUserIsRefused overwrites.
    zeltest::ScopedStateDir state_;
};

TEST_F(SecureWrapTest, DataProtectionRoundTrips) {
    // The sizes straddle the 16-byte block boundary, and plainLen runs from none of the payload to
    // all of it.
    for (size_t size : {1u, 15u, 16u, 17u, 300u, 4096u}) {
        Bytes payload = payloadOf(size);
        for (u32 plainLen : {0u, (u32)size / 2, (u32)size}) {
            Bytes blob = wrap(payload, plainLen);
            ASSERT_GE(blob.size(), 16u + size);
            // The header as read here: byte 0 is 1 and byte 1 is 0. plainLen, dataLen and hashLen
            // are little-endian u32s at offsets 4, 8 and 12, and the blob is exactly the 16-byte
            // header plus those three lengths.
            EXPECT_EQ(blob[0], 1u);
            EXPECT_EQ(blob[1], 0u);
            EXPECT_EQ(le32(blob, 4), plainLen);
            EXPECT_EQ(16u + le32(blob, 4) + le32(blob, 8) + le32(blob, 12), blob.size());
            // The first plainLen payload bytes are stored in clear right after the header.
            EXPECT_EQ(Bytes(blob.begin() + 16, blob.begin() + 16 + plainLen),
                      Bytes(payload.begin(), payload.begin() + plainLen));
            if (plainLen == size) {
                // With the whole payload in clear, there is no protected data section.
                EXPECT_EQ(le32(blob, 8), 0u);
            }
            Bytes back;
            ASSERT_EQ(unwrap(blob, &back), 0u) << size << "/" << plainLen;
            EXPECT_EQ(back, payload);
        }
    }
}

TEST_F(SecureWrapTest, DataProtectionSizeQueries) {
    Bytes payload = payloadOf(40);
    BlobData in = {40, payload.data()};
    BlobData out = {0, nullptr};
    EXPECT_EQ(palSecureWrap(&in, &out, nullptr, nullptr, 0), 116u);
    // For a 40-byte payload, the size query asks for 560 bytes beyond the payload.
    EXPECT_EQ(out.length, 40u + 560u);
    Bytes blob = wrap(payload, 0);
    BlobData bin = {(u32)blob.size(), blob.data()};
    out = {0, nullptr};
    EXPECT_EQ(palSecureUnwrap(&bin, &out, nullptr, nullptr), 116u);
    // Unwrap's size query gives the blob size less the 16-byte header. This is an upper bound, not
    // the exact 40.
    EXPECT_EQ(out.length, blob.size() - 16);
    Bytes small(39);
    out = {39, small.data()};
    // A 39-byte buffer, one short of the payload, is refused with 111, and its length stays 39.
    EXPECT_EQ(palSecureUnwrap(&bin, &out, nullptr, nullptr), 111u);
    EXPECT_EQ(out.length, 39u);
}

TEST_F(SecureWrapTest, DataProtectionTampering) {
    Bytes payload = payloadOf(64);
    Bytes blob = wrap(payload, 8);
    // With plainLen 8 the layout is the header, 8 clear bytes, dataLen protected bytes and then
    // the sealed hash, so the hash starts at 16 + 8 + dataLen.
    const u32 dataLen = le32(blob, 8);
    const size_t sealedHashAt = 16 + 8 + dataLen;
    struct Case {
        const char* what;
        size_t at;
        u8 flip;
        u32 status;
    } cases[] = {
        {"version minor", 1, 1, 119},
        {"plainLen", 4, 1, 119},
        {"dataLen", 8, 0x10, 119},
        {"hashLen high byte", 15, 0x80, 119},
        {"clear part", 16 + 3, 1, 109},
        {"protected part", 16 + 8 + 5, 1, 109},
        {"sealed hash", sealedHashAt + 20, 1, 601},
    };
    // Header changes are refused with 119, changes to the clear or protected bytes with 109, and a
    // change inside the sealed hash with 601.
    for (const Case& c : cases) {
        Bytes bad = blob;
        bad[c.at] ^= c.flip;
        EXPECT_EQ(unwrap(bad, nullptr), c.status) << c.what;
    }
    // A blob cut short, or longer than its header says.
    EXPECT_EQ(unwrap(Bytes(blob.begin(), blob.end() - 1), nullptr), 119u);
    // A length that disagrees with the header, one byte short or one byte over, gives 119.
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_EQ(unwrap(longer, nullptr), 119u);
    // A blob of only the 16-byte header gets 111 instead.
    EXPECT_EQ(unwrap(Bytes(blob.begin(), blob.begin() + 16), nullptr), 111u);
}

TEST_F(SecureWrapTest, BlobOfAnotherUserIsRefused) {
    Bytes payload = payloadOf(50);
    Bytes blob = wrap(payload, 0);
    // Another user's data-protection key in place of ours.
    Bytes otherKey(32, 0x42);
    // The temporary stream closes at the end of this statement, so the file holds the other key
    // before unwrap runs. wrap ran first, so the blob was sealed under the earlier key.
    std::ofstream(state_.path() + "/dpapi.key", std::ios::binary | std::ios::trunc)
        .write((const char*)otherKey.data(), (std::streamsize)otherKey.size());
    // Unwrapping under a different key gives 601, the same code as a changed sealed hash.
    EXPECT_EQ(unwrap(blob, nullptr), 601u);
}

TEST_F(SecureWrapTest, DataProtectionInPlace) {
    Bytes payload = payloadOf(100);
    // in and out point into one buffer, which leaves 560 bytes beyond the payload, the overhead
    // the size query asked for at 40 bytes.
    Bytes buffer(100 + 560);
    std::copy(payload.begin(), payload.end(), buffer.begin());
    BlobData in = {100, buffer.data()};
    BlobData out = {(u32)buffer.size(), buffer.data()};
    ASSERT_EQ(palSecureWrap(&in, &out, nullptr, nullptr, 10), 0u);
    BlobData wrapped = {out.length, buffer.data()};
    // Unwrap also runs in place. plain.length starts as the space available and comes back as the
    // payload size.
    BlobData plain = {out.length, buffer.data()};
    ASSERT_EQ(palSecureUnwrap(&wrapped, &plain, nullptr, nullptr), 0u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + plain.length), payload);
}

// Keyed form.
class KeyedWrapTest : public SecureWrapTest {
protected:
    // enc_ is 16 bytes, the AES-128 key the padding test encrypts with. mac_ is the 32-byte
    // HMAC-SHA256 key.
    Bytes enc_ = Bytes(16, 0x3C);
    Bytes mac_ = Bytes(32, 0x5D);
    BlobData encKey_ = {16, enc_.data()};
    BlobData macKey_ = {32, mac_.data()};
};

// The keyed layout is a 16-byte header and plainLen clear bytes. With an encryption key, a 16-byte
// IV and CBC ciphertext padded to a whole block follow, and then a 32-byte HMAC. Sixteen bytes to
// encrypt (20 with 4 clear) get a whole padding block: 16+4+16+32+32 = 100. Encrypting 32 bytes
// gives 48 of ciphertext and 112 in all; 31 bytes give 32 and 96. An empty protected part with a
// key still costs the IV and one block: 16+1+16+16+32 = 81. Without a key the size is 16+20+32 =
// 68.
TEST_F(KeyedWrapTest, SizesAndRoundTrips) {
    struct Case {
        u32 size, plainLen;
        bool encrypt;
        u32 blobSize;
    } cases[] = {
        {20, 4, true, 100}, {32, 0, true, 112}, {31, 0, true, 96}, {1, 1, true, 81}, {20, 20, false, 68},
    };
    for (const Case& c : cases) {
        Bytes payload = payloadOf(c.size);
        const BlobData* enc = c.encrypt ? &encKey_ : nullptr;
        Bytes blob = wrap(payload, c.plainLen, enc, &macKey_);
        EXPECT_EQ(blob.size(), c.blobSize);
        // The MAC covers everything before it.
        u8 mac[32];
        unsigned macLen = 0;
        // The MAC is HMAC-SHA256 under mac_ over every byte before the last 32.
        HMAC(EVP_sha256(), mac_.data(), 32, blob.data(), blob.size() - 32, mac, &macLen);
        EXPECT_EQ(Bytes(mac, mac + 32), Bytes(blob.end() - 32, blob.end()));
        Bytes back;
        ASSERT_EQ(unwrap(blob, &back, enc, &macKey_), 0u);
        EXPECT_EQ(back, payload);
    }
    // Without an encryption key the whole payload must stay clear.
    Bytes payload = payloadOf(20);
    BlobData in = {20, payload.data()};
    Bytes buffer(200);
    BlobData out = {200, buffer.data()};
    // Keeping only 4 of 20 bytes in clear with no encryption key is refused with 112, though the
    // buffer is large enough.
    EXPECT_EQ(palSecureWrap(&in, &out, nullptr, &macKey_, 4), 112u);
    Bytes tiny(48);
    // 48 zero bytes, shorter than any encrypted blob in the table above, get 111.
    EXPECT_EQ(unwrap(tiny, nullptr, &encKey_, &macKey_), 111u);
}

TEST_F(KeyedWrapTest, Tampering) {
    Bytes payload = payloadOf(40);
    // With 8 clear bytes and 32 to encrypt, the IV sits at 24 to 39, the 48 ciphertext bytes at 40
    // to 87 and the MAC at 88 to 119.
    Bytes blob = wrap(payload, 8, &encKey_, &macKey_);
    struct Case {
        const char* what;
        size_t at;
        u8 flip;
        u32 status;
    } cases[] = {
        {"version minor", 1, 1, 119}, {"plainLen", 4, 1, 119},          {"clear part", 16 + 2, 1, 109},
        {"IV", 16 + 8 + 3, 1, 109},   {"ciphertext", 16 + 8 + 20, 1, 109}, {"MAC", blob.size() - 1, 1, 109},
    };
    // Header changes give 119. Changes to anything else under the MAC give 109, as does unwrapping
    // with another MAC key.
    for (const Case& c : cases) {
        Bytes bad = blob;
        bad[c.at] ^= c.flip;
        EXPECT_EQ(unwrap(bad, nullptr, &encKey_, &macKey_), c.status) << c.what;
    }
    Bytes otherMac(32, 0x11);
    BlobData otherMacKey = {32, otherMac.data()};
    EXPECT_EQ(unwrap(blob, nullptr, &encKey_, &otherMacKey), 109u);
}

// Every padding byte is checked, not only the last one.
TEST_F(KeyedWrapTest, BadPaddingUnderAValidMacIsRefused) {
    // header | IV | AES-CBC(12 payload bytes and a padding of n = 4 with one wrong byte) | HMAC
    Bytes iv(16, 0x77), body = payloadOf(12);
    // Byte 13 is the second of the four padding bytes.
    body.insert(body.end(), {0x04, 0x05, 0x04, 0x04});  // claims n = 4, one byte wrong
    Bytes cipher(16);
    int outLen = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, enc_.data(), iv.data());
    // OpenSSL's own padding is off, so exactly these 16 bytes are encrypted into one block.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, cipher.data(), &outLen, body.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    // dataLen 32 counts the IV and the one ciphertext block.
    Bytes blob = {1, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0};  // plainLen 0, dataLen 32, hashLen 32
    blob.insert(blob.end(), iv.begin(), iv.end());
    blob.insert(blob.end(), cipher.begin(), cipher.end());
    u8 mac[32];
    unsigned macLen = 0;
    // The MAC is correct, so the refusal below comes from the padding check and not from the MAC
    // check.
    HMAC(EVP_sha256(), mac_.data(), 32, blob.data(), blob.size(), mac, &macLen);
    blob.insert(blob.end(), mac, mac + 32);
    // One wrong padding byte gives 119, not the 109 of a bad MAC.
    EXPECT_EQ(unwrap(blob, nullptr, &encKey_, &macKey_), 119u);

    // The same with correct padding unwraps to the 12 bytes.
    body[13] = 0x04;
    ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, enc_.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, cipher.data(), &outLen, body.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    // The new ciphertext goes after the header and IV at offset 32. The MAC is then recomputed
    // over those 48 bytes and stored at offset 48.
    std::copy(cipher.begin(), cipher.end(), blob.begin() + 32);
    HMAC(EVP_sha256(), mac_.data(), 32, blob.data(), 48, mac, &macLen);
    std::copy(mac, mac + 32, blob.begin() + 48);
    Bytes back;
    ASSERT_EQ(unwrap(blob, &back, &encKey_, &macKey_), 0u);
    EXPECT_EQ(back, payloadOf(12));
}

TEST_F(KeyedWrapTest, InPlace) {
    Bytes payload = payloadOf(45);
    Bytes buffer(200);
    std::copy(payload.begin(), payload.end(), buffer.begin());
    BlobData in = {45, buffer.data()};
    BlobData out = {200, buffer.data()};
    // Wrap and unwrap share one 200-byte buffer, with 5 bytes kept in clear.
    ASSERT_EQ(palSecureWrap(&in, &out, &encKey_, &macKey_, 5), 0u);
    BlobData wrapped = {out.length, buffer.data()};
    BlobData plain = {200, buffer.data()};
    ASSERT_EQ(palSecureUnwrap(&wrapped, &plain, &encKey_, &macKey_), 0u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + plain.length), payload);
}

}  // namespace
