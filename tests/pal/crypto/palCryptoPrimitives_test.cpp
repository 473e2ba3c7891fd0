// Digests, HMAC, AES-CBC, AES-GCM, memory protection and the raw-secret PRF against
// published vectors and OpenSSL.
#include <cstdlib>
#include <fstream>

#include "cryptoTestUtil.h"
#include "palCryptoInternal.h"
#include "zelTest.h"

using namespace cryptotest;

namespace {

// Inherits the per-test initialise and uninitialise of the crypto context.
class PrimitivesTest : public CryptoTest {};

TEST_F(PrimitivesTest, ContextInitialisesOnceAndEndsOnce) {
    EXPECT_EQ(palCryptoInitialize(), 0u);  // second initialisation changes nothing
    ASSERT_NE(g_pCryptoCtx, nullptr);
    // The first uninitialise succeeds; the second finds no context and answers 112.
    EXPECT_EQ(palCryptoUninitialize(), 0u);
    EXPECT_EQ(palCryptoUninitialize(), 112u);
    u8 buffer[4];
    // 112 is also what RNG answers without a context, so calls made after the end are refused
    // rather than run.
    EXPECT_EQ(palCryptoRng(buffer, sizeof(buffer)), 112u);
    EXPECT_EQ(palCryptoInitialize(), 0u);  // for TearDown
}

// FIPS 180-4 example messages.
TEST_F(PrimitivesTest, DigestVectors) {
    // Mechanism 0 gives 32-byte digests and mechanism 1 gives 48-byte digests in these cases.
    struct Case {
        std::string message;
        u32 mech;
        std::string digest;
    } cases[] = {
        {"abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abc", 1,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         1, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    };
    for (const Case& c : cases) {
        Bytes msg = ascii(c.message);
        // The output is pre-filled with 0xEE so bytes past the digest show whether anything was
        // written there.
        Bytes out(48, 0xEE);
        ASSERT_EQ(palCryptoDigest(msg.data(), (u32)msg.size(), out.data(), c.mech), 0u);
        Bytes expected = hex(c.digest);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected) << c.message;
        // Only the 32-byte digests leave a tail to inspect; byte 32 must still hold the fill
        // value.
        if (expected.size() == 32) {
            EXPECT_EQ(out[32], 0xEE);  // exactly 32 bytes written
        }
    }
    u8 out[48];
    // Mechanism 2 is refused with 111 by the one-shot digest.
    EXPECT_EQ(palCryptoDigest((const u8*)"abc", 3, out, 2), 111u);
    // A zero-length message is refused by the one-shot call, while the step calls below do hash
    // the empty message.
    EXPECT_EQ(palCryptoDigest((const u8*)"abc", 0, out, 0), 111u);
}

TEST_F(PrimitivesTest, DigestStepsEmptyMessageDuplicateAndShortCapacity) {
    // Empty message: init and final without an update.
    PalDigestCtx* ctx = nullptr;
    ASSERT_EQ(palCryptoDigestInit(&ctx, 0), 0u);
    u8 out[48];
    u32 len = sizeof(out);
    // Init followed directly by final gives the SHA-256 of the empty message.
    ASSERT_EQ(palCryptoDigestFinal(ctx, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    // A copy finishes a running hash; the source goes on.
    ASSERT_EQ(palCryptoDigestInit(&ctx, 0), 0u);
    ASSERT_EQ(palCryptoDigestUpdate(ctx, (const u8*)"ab", 2), 0u);
    PalDigestCtx* copy = nullptr;
    // The duplicate holds the state after "ab" and can be finalised on its own.
    ASSERT_EQ(palCryptoDigestDuplicate(ctx, &copy), 0u);
    len = sizeof(out);
    ASSERT_EQ(palCryptoDigestFinal(copy, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), sha256(ascii("ab")));
    // The source keeps running after its copy ends: "ab" then "c" gives the digest of "abc".
    ASSERT_EQ(palCryptoDigestUpdate(ctx, (const u8*)"c", 1), 0u);
    len = sizeof(out);
    ASSERT_EQ(palCryptoDigestFinal(ctx, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), sha256(ascii("abc")));

    // SHA-384 into 32 bytes: refused, nothing written, context ended (no leak).
    ASSERT_EQ(palCryptoDigestInit(&ctx, 1), 0u);
    Bytes small(32, 0xAB);
    len = 32;
    // A 48-byte SHA-384 result does not fit in a capacity of 32, so the call answers 111 and
    // leaves the buffer as it was.
    EXPECT_EQ(palCryptoDigestFinal(ctx, small.data(), &len), 111u);
    EXPECT_EQ(small, Bytes(32, 0xAB));
    // Mechanism 2 is refused by init with 113, while the one-shot digest answers 111 for the same
    // mechanism.
    EXPECT_EQ(palCryptoDigestInit(&ctx, 2), 113u);
    // Mechanism 4 is refused by init with 111.
    EXPECT_EQ(palCryptoDigestInit(&ctx, 4), 111u);
}

// RFC 4231 test cases 1, 2 and 6.
TEST_F(PrimitivesTest, HmacVectors) {
    // Each case gives the raw key, the ASCII data, and the expected HMAC for mode 0 (SHA-256, 32
    // bytes) and mode 1 (SHA-384, 48 bytes).
    struct Case {
        Bytes key;
        std::string data;
        std::string sha256;
        std::string sha384;
    } cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {ascii("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    };
    for (const Case& c : cases) {
        Bytes data = ascii(c.data);
        u8 out[48];
        // The output capacity given equals the tag size of the mode.
        ASSERT_EQ(palCryptoMAC(data.data(), (u32)data.size(), c.key.data(), (u32)c.key.size(), out, 32, 0), 0u);
        EXPECT_EQ(Bytes(out, out + 32), hex(c.sha256));
        ASSERT_EQ(palCryptoMAC(data.data(), (u32)data.size(), c.key.data(), (u32)c.key.size(), out, 48, 1), 0u);
        EXPECT_EQ(Bytes(out, out + 48), hex(c.sha384));
        // The same through the steps, the data fed in two parts and an empty one.
        PalMacCtx* ctx = nullptr;
        ASSERT_EQ(palCryptoMACInit(&ctx, c.key.data(), (u32)c.key.size(), 0), 0u);
        ASSERT_EQ(palCryptoMACUpdate(ctx, data.data(), 3), 0u);
        // An empty update in the middle must not change the result.
        ASSERT_EQ(palCryptoMACUpdate(ctx, data.data(), 0), 0u);
        ASSERT_EQ(palCryptoMACUpdate(ctx, data.data() + 3, (u32)data.size() - 3), 0u);
        ASSERT_EQ(palCryptoMACFinal(ctx, out, 32), 0u);
        EXPECT_EQ(Bytes(out, out + 32), hex(c.sha256));
    }
    u8 out[48];
    // Mode 2 is refused with 113.
    EXPECT_EQ(palCryptoMAC((const u8*)"x", 1, (const u8*)"k", 1, out, 32, 2), 113u);
    // A capacity of 31, one byte short of the 32-byte SHA-256 tag, is refused with 111.
    EXPECT_EQ(palCryptoMAC((const u8*)"x", 1, (const u8*)"k", 1, out, 31, 0), 111u);
}

// SP 800-38A F.2.1 / F.2.5 (CBC-AES128, CBC-AES256).
TEST_F(PrimitivesTest, AesCbcVectorsChainingAndInPlace) {
    const Bytes iv0 = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
        "9b17ad2b417be66c3710");
    struct Case {
        std::string key;
        std::string cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa168"
         "1fac09120eca307586e1a7"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c3"
         "9be9fcda6c19078c6a9d1b"},
    };
    for (const Case& c : cases) {
        Bytes key = hex(c.key);
        Bytes cipher = hex(c.cipher);
        // Two halves through one IV buffer equal the whole.
        Bytes iv = iv0;
        Bytes out(64);
        u32 len = 32;
        ASSERT_EQ(palCryptoEncrypt(plain.data(), 32, out.data(), &len, key.data(), (u32)key.size(), iv.data(), 2), 0u);
        EXPECT_EQ(len, 32u);
        EXPECT_EQ(iv, Bytes(cipher.begin() + 16, cipher.begin() + 32));
        len = 32;
        ASSERT_EQ(palCryptoEncrypt(plain.data() + 32, 32, out.data() + 32, &len, key.data(), (u32)key.size(),
                                   iv.data(), 2),
                  0u);
        EXPECT_EQ(out, cipher);
        // Decrypt in place; the IV buffer ends at the last ciphertext block.
        Bytes buf = cipher;
        iv = iv0;
        // len is the capacity on entry; input and output are the same buffer.
        len = 64;
        ASSERT_EQ(palCryptoDecrypt(buf.data(), 64, buf.data(), &len, key.data(), (u32)key.size(), iv.data(), 2), 0u);
        EXPECT_EQ(buf, plain);
        // Decryption also leaves the last ciphertext block in the IV buffer, the same rule as
        // encryption.
        EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));
    }
}

TEST_F(PrimitivesTest, AesCbcRefusals) {
    Bytes key(16, 1), iv(16, 0), in(32, 2);
    Bytes out(32, 0xCC);
    // Too small an output: the needed size, nothing written, IV unchanged.
    u32 len = 16;
    // A capacity of 16 for 32 bytes answers 116 and sets len to the 32 bytes needed, without
    // touching the output or the IV.
    EXPECT_EQ(palCryptoEncrypt(in.data(), 32, out.data(), &len, key.data(), 16, iv.data(), 2), 116u);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(out, Bytes(32, 0xCC));
    EXPECT_EQ(iv, Bytes(16, 0));
    len = 32;
    // 17 bytes, not a whole number of 16-byte blocks, is refused with 601.
    EXPECT_EQ(palCryptoEncrypt(in.data(), 17, out.data(), &len, key.data(), 16, iv.data(), 2), 601u);
    Bytes key20(20, 1);
    // A 20-byte key is refused with the same 601.
    EXPECT_EQ(palCryptoEncrypt(in.data(), 16, out.data(), &len, key20.data(), 20, iv.data(), 2), 601u);
    // Mode 1 is refused with 111 by the CBC call.
    EXPECT_EQ(palCryptoEncrypt(in.data(), 16, out.data(), &len, key.data(), 16, iv.data(), 1), 111u);
    // A null length pointer answers 112.
    EXPECT_EQ(palCryptoEncrypt(in.data(), 16, out.data(), nullptr, key.data(), 16, iv.data(), 2), 112u);
}

// GCM test cases 1-4 of the published GCM paper and a CAVP case with additional
// data only.
TEST_F(PrimitivesTest, AesGcmVectors) {
    // p3 and c3 are 64 bytes each; cutting them to 120 hex digits gives the 60-byte plaintext of
    // case 4.
    const std::string p3 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5a"
        "a0de657ba637b391aafd255";
    const std::string c3 =
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a"
        "0aac973d58e091473f5985";
    struct Case {
        std::string key, iv, plain, aad, cipher, tag;
    } cases[] = {
        {std::string(32, '0'), std::string(24, '0'), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p3, "", c3,
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p3.substr(0, 120),
         "feedfacedeadbeeffeedfacedeadbeefabaddad2", c3.substr(0, 120), "5bc94fbc3221a5db94fae95ae7121a47"},
        {"77be63708971c4e240d1cb79e8d77feb", "e0e00f19fed7ba0136a797f3", "", "7a43ec1d9c0a5a78a0b16533a6213cab", "",
         "209fcc8d3675ed938e9c7166709dd946"},
    };
    for (const Case& c : cases) {
        Bytes key = hex(c.key), iv = hex(c.iv), plain = hex(c.plain), aad = hex(c.aad);
        Bytes out(plain.size()), tag(16);
        // An empty plaintext is passed as null pointers, because the call accepts null buffers
        // only together with length 0.
        u8* inPtr = plain.empty() ? nullptr : plain.data();
        u8* outPtr = plain.empty() ? nullptr : out.data();
        // len starts at 0; the GCM calls take no output capacity from it.
        u32 len = 0;
        ASSERT_EQ(palCryptoEncryptAuth(inPtr, (u32)plain.size(), outPtr, &len, key.data(), (u32)key.size(), iv.data(),
                                       12, aad.empty() ? nullptr : aad.data(), (u32)aad.size(), tag.data(), 16, 3),
                  0u);
        EXPECT_EQ(out, hex(c.cipher));
        EXPECT_EQ(tag, hex(c.tag));
        Bytes back(plain.size());
        // Decryption uses the tag just produced; a mismatch would fail the ASSERT before the
        // plaintext is compared.
        ASSERT_EQ(palCryptoDecryptAuth(outPtr, (u32)out.size(), plain.empty() ? nullptr : back.data(), &len,
                                       key.data(), (u32)key.size(), iv.data(), 12,
                                       aad.empty() ? nullptr : aad.data(), (u32)aad.size(), tag.data(), 16, 3),
                  0u);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(PrimitivesTest, AesGcmRefusalsAndTamperedTagWipesOutput) {
    Bytes key(16, 3), iv(12, 4), plain(40, 5), cipher(40), tag(16);
    u32 len = 0;
    ASSERT_EQ(palCryptoEncryptAuth(plain.data(), 40, cipher.data(), &len, key.data(), 16, iv.data(), 12, nullptr, 0,
                                   tag.data(), 16, 3),
              0u);
    // One bit is flipped in the first byte and then in the last byte of the ciphertext.
    for (size_t at : {size_t(0), size_t(39)}) {
        Bytes bad = cipher;
        bad[at] ^= 1;
        Bytes out(40, 0xCC);
        EXPECT_EQ(palCryptoDecryptAuth(bad.data(), 40, out.data(), &len, key.data(), 16, iv.data(), 12, nullptr, 0,
                                       tag.data(), 16, 3),
                  109u);
        // On a failed tag check the call answers 109 and overwrites the output with zeros instead
        // of leaving partial plaintext.
        EXPECT_EQ(out, Bytes(40, 0));
    }
    Bytes badTag = tag;
    // The tag's own last bit is flipped, with the same result as a damaged ciphertext.
    badTag[15] ^= 0x80;
    Bytes out(40, 0xCC);
    EXPECT_EQ(palCryptoDecryptAuth(cipher.data(), 40, out.data(), &len, key.data(), 16, iv.data(), 12, nullptr, 0,
                                   badTag.data(), 16, 3),
              109u);
    EXPECT_EQ(out, Bytes(40, 0));
    // Both buffers null only with length 0; one of them null never.
    EXPECT_EQ(palCryptoEncryptAuth(nullptr, 40, nullptr, &len, key.data(), 16, iv.data(), 12, nullptr, 0, tag.data(),
                                   16, 3),
              111u);
    // A null output with 40 bytes of input is refused with 111.
    EXPECT_EQ(palCryptoEncryptAuth(plain.data(), 40, nullptr, &len, key.data(), 16, iv.data(), 12, nullptr, 0,
                                   tag.data(), 16, 3),
              111u);
    // An 8-byte nonce is refused; 12 bytes is the length accepted in these tests.
    EXPECT_EQ(palCryptoEncryptAuth(plain.data(), 40, out.data(), &len, key.data(), 16, iv.data(), 8, nullptr, 0,
                                   tag.data(), 16, 3),
              111u);
    Bytes tag17(17);
    // A 17-byte tag is refused with 111.
    EXPECT_EQ(palCryptoEncryptAuth(plain.data(), 40, out.data(), &len, key.data(), 16, iv.data(), 12, nullptr, 0,
                                   tag17.data(), 17, 3),
              111u);
    // Mode 2 is refused by the GCM call with 113.
    EXPECT_EQ(palCryptoEncryptAuth(plain.data(), 40, out.data(), &len, key.data(), 16, iv.data(), 12, nullptr, 0,
                                   tag.data(), 16, 2),
              113u);
}

TEST_F(PrimitivesTest, ProtectMemory) {
    Bytes buf(48);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = (u8)i;
    const Bytes original = buf;
    // A length of 24 is refused while 48 is accepted.
    EXPECT_EQ(palCryptoProtectMemory(buf.data(), 24, 0, 1), 111u);
    // A flags value of 3 is refused.
    EXPECT_EQ(palCryptoProtectMemory(buf.data(), 48, 3, 1), 111u);
    // The last argument 1 changes the buffer in place and 0 reverses it, giving back the original
    // bytes.
    ASSERT_EQ(palCryptoProtectMemory(buf.data(), 48, 0, 1), 0u);
    EXPECT_NE(buf, original);
    ASSERT_EQ(palCryptoProtectMemory(buf.data(), 48, 0, 0), 0u);
    EXPECT_EQ(buf, original);
}

// Raw secrets: TLS 1.2 PRF against OpenSSL, AES-CMAC-PRF-128 against RFC 4615.
TEST_F(PrimitivesTest, PrfRawSecrets) {
    const Bytes secret = hex("9b63232436de25e783fae7d5b7c17e88");
    const Bytes label = ascii("test label");
    const Bytes seedBytes = hex("a0ba9f936cda311827a6f796ffd5198c");
    // Kind 0 is checked against OpenSSL's TLS PRF with SHA-256 and kind 1 with SHA-384.
    for (i32 kind : {0, 1}) {
        // 100 bytes is 3 × 32 + 4 for SHA-256 and 2 × 48 + 4 for SHA-384, so a truncated last
        // block is checked for both.
        for (u32 outLen : {12u, 48u, 100u}) {
            BlobData s = {(u32)secret.size(), const_cast<u8*>(secret.data())};
            BlobData seed = {(u32)seedBytes.size(), const_cast<u8*>(seedBytes.data())};
            Bytes out(outLen);
            ASSERT_EQ(palPRF(&s, label.data(), (u32)label.size(), &seed, outLen, out.data(), kind), 0u);
            EXPECT_EQ(out, opensslTlsPrf(kind == 0 ? "SHA256" : "SHA384", secret, label, seedBytes, outLen))
                << kind << " " << outLen;
        }
    }
    // RFC 4615, 18-byte key.
    Bytes key = hex("000102030405060708090a0b0c0d0e0fedcb");
    // This case from RFC 4615 uses an 18-byte key, which AES-CMAC-PRF-128 first reduces to 16
    // bytes, so a key that is not 16 bytes long is covered.
    Bytes msg = hex("000102030405060708090a0b0c0d0e0f10111213");
    BlobData k = {(u32)key.size(), key.data()};
    Bytes out(16);
    ASSERT_EQ(palPRF(&k, msg.data(), (u32)msg.size(), nullptr, 16, out.data(), 3), 0u);
    EXPECT_EQ(out, hex("84a348a4a45d235babfffc0d2b4da09a"));
    // With a raw key, kind 2 is refused with 111.
    EXPECT_EQ(palPRF(&k, msg.data(), (u32)msg.size(), nullptr, 16, out.data(), 2), 111u);
    // A null output is refused with 111.
    EXPECT_EQ(palPRF(&k, msg.data(), (u32)msg.size(), nullptr, 16, nullptr, 0), 111u);
}

// Raw bytes shaped like a secret handle are still a raw secret.
// Sixteen bytes with the shape of a secret handle are a handle, never raw secret
// bytes: one that palCryptoECDH did not hand out is refused and left as it was.
TEST_F(PrimitivesTest, PrfRefusesARecordShapedLikeAHandle) {
    PalSecretHandle lookalike;
    // The handle fields are filled so the 16 bytes look like a secret handle, with an hSecret
    // value that palCryptoECDH never handed out.
    lookalike.tag = PAL_SECRET_HANDLE_TAG;
    lookalike.kind = PAL_SECRET_HANDLE_KIND_CNG;
    lookalike.reserved[0] = lookalike.reserved[1] = lookalike.reserved[2] = 0;
    lookalike.hSecret = 0x1004;
    Bytes secret((const u8*)&lookalike, (const u8*)&lookalike + sizeof(lookalike));
    Bytes label = ascii("master secret"), seedBytes(64, 7);
    BlobData s = {16, secret.data()};
    BlobData seed = {64, seedBytes.data()};
    Bytes out(48, 0xCC);
    // The call answers 601 and the output keeps its 0xCC fill.
    EXPECT_EQ(palPRF(&s, label.data(), (u32)label.size(), &seed, 48, out.data(), 0), 601u);
    EXPECT_EQ(out, Bytes(48, 0xCC));
    EXPECT_EQ(s.length, 16u);  // untouched
}

// Lines that nothing would receive are not built; with the debugger output going to
// a file, the front end and its inner operation still write both trace lines each,
// nested, in order.
TEST_F(PrimitivesTest, GcmTraceLinesReachTheDebuggerOutputFile) {
    zeltest::TempDir dir;
    const std::string path = dir.file("debug.log");
    // The old value is saved so the variable can be restored exactly, or unset if it was absent.
    const char* previous = getenv("ZEL_DEBUG_OUTPUT");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("ZEL_DEBUG_OUTPUT", path.c_str(), 1);
    // The debug output is reset right after each change of the variable, both before and after the
    // call.
    winapi::debugOutputReset();
    Bytes key(16, 1), nonce(12, 2), plain(16, 3), out(16), tag(16);
    u32 outLen = 16;
    const u32 status = palCryptoEncryptAuth(plain.data(), 16, out.data(), &outLen, key.data(), 16, nonce.data(), 12,
                                            nullptr, 0, tag.data(), 16, PAL_CRYPTO_MODE_AES_GCM);
    // The environment is restored before the ASSERT, so a failed status cannot leave the variable
    // pointing at the deleted temporary file.
    if (previous != nullptr)
        setenv("ZEL_DEBUG_OUTPUT", saved.c_str(), 1);
    else
        unsetenv("ZEL_DEBUG_OUTPUT");
    winapi::debugOutputReset();
    ASSERT_EQ(status, 0u);

    std::ifstream in(path);
    std::vector<std::string> traces;
    for (std::string line; std::getline(in, line);)
        if (line.find("brelLib: palCrypto: STATUS: ") != std::string::npos) traces.push_back(line);
    const char* const expected[] = {"palCryptoEncryptAuth >>>>>>>>", "palCryptoAesGcm >>>>>>>>",
                                    "palCryptoAesGcm <<<<<<<<", "palCryptoEncryptAuth <<<<<<<<"};
    ASSERT_EQ(traces.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const std::string tail = std::string(": brelLib: palCrypto: STATUS: ") + expected[i];
        // Only the end of each line is compared, since something comes before ": brelLib";
        // std::min makes a short line compare as a whole and fail instead of throwing.
        EXPECT_EQ(traces[i].substr(traces[i].size() - std::min(traces[i].size(), tail.size())), tail);
    }
}

}  // namespace
