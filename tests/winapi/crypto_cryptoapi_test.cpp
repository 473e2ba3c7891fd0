// CryptoAPI: key containers, SHA-2 (FIPS 180-4), HMAC (RFC 4231), AES-CBC (SP 800-38A).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "testBytes.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"
#include "winapi/wincrypt.h"
#include "zelTest.h"

using zeltest::Bytes;
using zeltest::ascii;
using zeltest::hex;

namespace {

// Each test gets its own state directory, because state_ is built before SetUp, and a fresh "test
// container". This matters because a second CRYPT_NEWKEYSET on an existing container fails with
// NTE_EXISTS. The live-handle count is taken before the provider opens and must be back at the
// end, so any hash or key a test forgets to destroy fails the test.
class CryptoApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        liveBefore_ = winapi::handleLiveCount();
        ASSERT_TRUE(CryptAcquireContextA(&prov_, "test container", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    }
    void TearDown() override {
        // Clearing first means a fault that a test armed but never triggered cannot fail the
        // release below.
        winapi::faultClear();
        EXPECT_TRUE(CryptReleaseContext(prov_, 0));
        EXPECT_EQ(winapi::handleLiveCount(), liveBefore_);
    }

    // Hashes the pieces in order with alg, keyed for HMAC. For CALG_HMAC, hmacHash picks the inner
    // hash through HP_HMAC_INFO, which has to be set before any data. HP_HASHVAL is read with the
    // two-call size protocol, and the handle is destroyed so the fixture's handle count stays
    // balanced.
    Bytes digest(ALG_ID alg, HCRYPTKEY key, const std::vector<Bytes>& pieces, ALG_ID hmacHash = 0) {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov_, alg, key, 0, &hash));
        if (hmacHash != 0) {
            // Only the hash algorithm is filled in; every other field stays zero.
            HMAC_INFO info = {};
            info.HashAlgid = hmacHash;
            EXPECT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
        }
        for (const Bytes& piece : pieces) EXPECT_TRUE(CryptHashData(hash, piece.data(), DWORD(piece.size()), 0));
        DWORD size = 0;
        EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
        Bytes out(size);
        EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out.data(), &size, 0));
        EXPECT_TRUE(CryptDestroyHash(hash));
        return out;
    }

    // Returns 0 if the import fails, after the expectation prints the last error in hex.
    HCRYPTKEY importKey(ALG_ID alg, const Bytes& key, DWORD flags) {
        Bytes blob = plaintextBlob(alg, key);
        HCRYPTKEY handle = 0;
        EXPECT_TRUE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, flags, &handle)) << std::hex
                                                                                              << GetLastError();
        return handle;
    }

    // Builds a PLAINTEXTKEYBLOB: the 8-byte BLOBHEADER, then the key length as a 4-byte
    // little-endian count at offsets 8..11, then the key. A 16-byte key gives length bytes 10 00
    // 00 00 and a 28-byte blob. The byte loop writes little-endian whatever the host order is, and
    // offset 8 relies on the header being 8 bytes.
    static Bytes plaintextBlob(ALG_ID alg, const Bytes& key) {
        BLOBHEADER header = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, alg};
        Bytes blob(sizeof header + 4);
        memcpy(blob.data(), &header, sizeof header);
        const uint32_t len = uint32_t(key.size());
        for (int i = 0; i < 4; ++i) blob[8 + i] = uint8_t(len >> (8 * i));
        blob.insert(blob.end(), key.begin(), key.end());
        return blob;
    }

    zeltest::ScopedStateDir state_;
    HCRYPTPROV prov_ = 0;
    size_t liveBefore_ = 0;
};

// Opening without CRYPT_NEWKEYSET works only after the container was created; before that it fails
// with NTE_BAD_KEYSET. Creating it again fails with NTE_EXISTS. Opening it under another provider
// name or another provider type also fails.
TEST_F(CryptoApiTest, ContainerMustBeCreatedBeforeItOpensAndPersists) {
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(CryptAcquireContextA(&prov, "WQD key container", nullptr, PROV_RSA_AES, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEYSET));
    ASSERT_TRUE(CryptAcquireContextA(&prov, "WQD key container", "Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     PROV_RSA_AES, CRYPT_NEWKEYSET));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    // The container lives in the state directory: the next open (a later run) finds it.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "WQD key container", nullptr, PROV_RSA_AES, 0));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptAcquireContextA(&prov, "WQD key container", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), DWORD(NTE_EXISTS));
    // These calls fail, so no handle is made and the fixture's count is unchanged.
    EXPECT_FALSE(CryptAcquireContextA(&prov, "WQD key container", "Other provider", PROV_RSA_AES, 0));
    EXPECT_FALSE(CryptAcquireContextA(&prov, "WQD key container", nullptr, 1, 0));
}

TEST_F(CryptoApiTest, Sha2MatchesFips180Vectors) {
    const Bytes abc = ascii("abc");
    EXPECT_EQ(digest(CALG_SHA_256, 0, {abc}), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The 56-byte message is split at 32 bytes, so the digest must carry state across
    // CryptHashData calls. A 56-byte message also pushes the padding into a second 64-byte block.
    EXPECT_EQ(digest(CALG_SHA_256, 0, {ascii("abcdbcdecdefdefgefghfghighijhijk"), ascii("ijkljklmklmnlmnomnopnopq")}),
              hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
    EXPECT_EQ(digest(CALG_SHA_384, 0, {abc}),
              hex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"));
    // The 112-byte message likewise pushes SHA-384 padding into a second 128-byte block.
    EXPECT_EQ(digest(CALG_SHA_384, 0,
                     {ascii("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                            "lmnopqrsmnopqrstnopqrstu")}),
              hex("09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"));
    // With no pieces, CryptHashData is never called, so this is the digest of empty input.
    EXPECT_EQ(digest(CALG_SHA_256, 0, {}), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_F(CryptoApiTest, DuplicateContinuesIndependentlyAndSizeProtocolHolds) {
    HCRYPTHASH hash = 0, copy = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("ab"), 2, 0));
    // The copy starts from the state after "ab" and then diverges. Adding "c" gives the SHA-256 of
    // "abc" from the test above.
    ASSERT_TRUE(CryptDuplicateHash(hash, nullptr, 0, &copy));
    ASSERT_TRUE(CryptHashData(copy, reinterpret_cast<const BYTE*>("c"), 1, 0));

    DWORD size = 0, len = sizeof size;
    ASSERT_TRUE(CryptGetHashParam(copy, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_EQ(size, 32u);
    // A 31-byte buffer is one byte short. The call fails with ERROR_MORE_DATA and sets len to the
    // 32 bytes needed.
    Bytes value(31);
    len = 31;
    EXPECT_FALSE(CryptGetHashParam(copy, HP_HASHVAL, value.data(), &len, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(len, 32u);
    value.resize(32);
    ASSERT_TRUE(CryptGetHashParam(copy, HP_HASHVAL, value.data(), &len, 0));
    EXPECT_EQ(value, hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Reading HP_HASHVAL finishes the hash, so more data is refused with NTE_BAD_HASH_STATE.
    EXPECT_FALSE(CryptHashData(copy, reinterpret_cast<const BYTE*>("x"), 1, 0));  // finished
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));

    // The source only saw "ab".
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &len, 0));
    // The read just above reuses value and len, which are both still 32 from the copy's read.
    EXPECT_EQ(value, hex("fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"));
    EXPECT_TRUE(CryptDestroyHash(copy));
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// The key is imported as CALG_RC2 with CRYPT_IPSEC_HMAC_KEY, which is how these tests bring in
// HMAC keys of 20, 4 and 131 bytes. The 131-byte key is longer than both hashes' blocks (64 and
// 128 bytes). One key handle serves both digests.
TEST_F(CryptoApiTest, HmacMatchesRfc4231) {
    struct Case {
        Bytes key, data;
        const char* sha256;
        const char* sha384;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), ascii("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {ascii("Jefe"), ascii("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {Bytes(131, 0xaa), ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    };
    for (const Case& c : cases) {
        HCRYPTKEY key = importKey(CALG_RC2, c.key, CRYPT_IPSEC_HMAC_KEY);
        // The extra empty piece must leave the digest unchanged.
        EXPECT_EQ(digest(CALG_HMAC, key, {c.data, {}}, CALG_SHA_256), hex(c.sha256));
        EXPECT_EQ(digest(CALG_HMAC, key, {c.data}, CALG_SHA_384), hex(c.sha384));
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

// HMAC contexts are re-keyed and used again on a thread: one left unfinished, or set up
// twice, leaves nothing of its key or data to the next.
TEST_F(CryptoApiTest, HmacAfterAnUnfinishedOneStartsFromItsOwnKey) {
    HCRYPTKEY first = importKey(CALG_RC2, Bytes(20, 0x0b), CRYPT_IPSEC_HMAC_KEY);
    HMAC_INFO sha256 = {};
    sha256.HashAlgid = CALG_SHA_256;
    HMAC_INFO sha384 = {};
    sha384.HashAlgid = CALG_SHA_384;
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_HMAC, first, 0, &hash));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&sha256), 0));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("left unfinished"), 15, 0));
    // The first hash is destroyed with data hashed but never finished.
    EXPECT_TRUE(CryptDestroyHash(hash));

    ASSERT_TRUE(CryptCreateHash(prov_, CALG_HMAC, first, 0, &hash));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&sha256), 0));
    // The second HP_HMAC_INFO replaces the first. The expected value is the 48-byte SHA-384 result
    // for this key and data from the first case of the test above.
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&sha384), 0));
    const Bytes data = ascii("Hi There");
    ASSERT_TRUE(CryptHashData(hash, data.data(), DWORD(data.size()), 0));
    Bytes value(48);
    DWORD size = DWORD(value.size());
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0));
    EXPECT_EQ(value, hex("afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyKey(first));

    // A new key with a new hash must give the second case's SHA-256 value, with nothing left over
    // from the first key.
    HCRYPTKEY second = importKey(CALG_RC2, ascii("Jefe"), CRYPT_IPSEC_HMAC_KEY);
    EXPECT_EQ(digest(CALG_HMAC, second, {ascii("what do ya want for nothing?")}, CALG_SHA_256),
              hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_TRUE(CryptDestroyKey(second));
}

TEST_F(CryptoApiTest, HmacNeedsItsSetupAndAnHmacKey) {
    HCRYPTKEY key = importKey(CALG_RC2, ascii("Jefe"), CRYPT_IPSEC_HMAC_KEY);
    HCRYPTHASH hash = 0;
    // CALG_HMAC without a key fails with NTE_BAD_KEY.
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_HMAC, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_HMAC, key, 0, &hash));
    // With a key but no HP_HMAC_INFO, hashing data fails with NTE_BAD_HASH_STATE.
    EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH_STATE));
    EXPECT_TRUE(CryptDestroyHash(hash));

    HCRYPTKEY aes = importKey(CALG_AES_128, Bytes(16, 1), 0);
    // An AES key is refused as an HMAC key.
    EXPECT_FALSE(CryptCreateHash(prov_, CALG_HMAC, aes, 0, &hash));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));
    EXPECT_TRUE(CryptDestroyKey(aes));
    EXPECT_TRUE(CryptDestroyKey(key));
}

// One known-answer case: the algorithm, the hex key, and the expected ciphertext of the four-block
// plaintext below.
struct CbcVector {
    ALG_ID alg;
    const char* key;
    const char* cipher;
};

TEST_F(CryptoApiTest, CbcMatchesSp80038aAndChainsAcrossCalls) {
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
    const CbcVector vectors[] = {
        {CALG_AES_128, "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
         "3ff1caa1681fac09120eca307586e1a7"},
        {CALG_AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
         "b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const CbcVector& v : vectors) {
        HCRYPTKEY key = importKey(v.alg, hex(v.key), CRYPT_EXPORTABLE);
        const DWORD mode = CRYPT_MODE_CBC;
        ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
        ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
        // Two halves in a row give the whole: the chain continues inside the key.
        Bytes buffer = plain;
        // len stays 32 after the first call because Final is FALSE and no padding is added, so it
        // serves again for the second half. The last argument is the buffer capacity for each
        // half.
        DWORD len = 32;
        ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, buffer.data(), &len, 32));
        ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, buffer.data() + 32, &len, 32));
        EXPECT_EQ(buffer, hex(v.cipher));

        // The IV is set again because encryption moved the chain on. All 64 bytes then decrypt in
        // one call, and with Final FALSE no padding is stripped, so len stays 64.
        ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
        len = DWORD(buffer.size());
        ASSERT_TRUE(CryptDecrypt(key, 0, FALSE, 0, buffer.data(), &len));
        EXPECT_EQ(len, 64u);
        EXPECT_EQ(buffer, plain);
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

TEST_F(CryptoApiTest, CbcRefusesPartialBlocksShortBuffersAndWrongKeys) {
    HCRYPTKEY key = importKey(CALG_AES_128, Bytes(16, 7), 0);
    Bytes buffer(48, 0x5a);
    DWORD len = 17;
    // 17 bytes is not a whole number of blocks, so the call fails with NTE_BAD_DATA.
    EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, buffer.data(), &len, 48));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
    len = 32;
    // 32 bytes of data with a capacity of 16 fails with ERROR_MORE_DATA. Neither refusal writes
    // the buffer.
    EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, buffer.data(), &len, 16));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(buffer, Bytes(48, 0x5a));
    EXPECT_TRUE(CryptDestroyKey(key));

    struct BadBlob {
        ALG_ID alg;
        size_t keyLen;
        DWORD flags;
        long error;
    };
    // AES keys of the wrong length give NTE_BAD_DATA: 20 bytes for AES-128, 16 bytes for AES-256.
    // RC2 without CRYPT_IPSEC_HMAC_KEY, and an algorithm id the provider does not know, give
    // NTE_BAD_ALGID.
    const BadBlob bad[] = {
        {CALG_AES_128, 20, 0, NTE_BAD_DATA},
        {CALG_AES_256, 16, 0, NTE_BAD_DATA},
        {CALG_RC2, 16, 0, NTE_BAD_ALGID},
        {0x1234, 16, 0, NTE_BAD_ALGID},
    };
    for (const BadBlob& b : bad) {
        Bytes blob = plaintextBlob(b.alg, Bytes(b.keyLen, 1));
        HCRYPTKEY handle = 0;
        EXPECT_FALSE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, b.flags, &handle));
        EXPECT_EQ(GetLastError(), DWORD(b.error));
    }
    // The blob's length field must account for every byte.
    Bytes blob = plaintextBlob(CALG_AES_128, Bytes(16, 1));
    // A blob with one extra byte after the key must be refused. So must a blob cut to 11 bytes,
    // which ends inside the 4-byte length at offsets 8..11.
    blob.push_back(0);
    HCRYPTKEY handle = 0;
    EXPECT_FALSE(CryptImportKey(prov_, blob.data(), DWORD(blob.size()), 0, 0, &handle));
    EXPECT_FALSE(CryptImportKey(prov_, blob.data(), 11, 0, 0, &handle));
}

TEST_F(CryptoApiTest, StaleAndWrongKindHandlesFail) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptDestroyHash(hash));
    // After destruction, the old handle value must be rejected with ERROR_INVALID_HANDLE, both
    // when used and when destroyed a second time.
    EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("a"), 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // A provider handle is not a hash or a key.
    EXPECT_FALSE(CryptDestroyHash(prov_));
    EXPECT_FALSE(CryptDestroyKey(prov_));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Small draws come from a block kept per thread: successive draws, across several
// refills of the block, never repeat, and neither do draws of the sizes around the
// longest one served from the block.
TEST_F(CryptoApiTest, RandomDrawsNeverRepeat) {
    std::set<Bytes> seen;
    for (int i = 0; i < 100; ++i) {
        Bytes draw(16);
        ASSERT_TRUE(CryptGenRandom(prov_, 16, draw.data()));
        // std::set::insert sets .second to false for a value already present, which marks a
        // repeat.
        EXPECT_TRUE(seen.insert(draw).second) << i;
    }
    // Two successive draws of each size must differ, and neither may be all zeros.
    for (DWORD size : {63u, 64u, 65u, 1000u}) {
        Bytes first(size), second(size);
        ASSERT_TRUE(CryptGenRandom(prov_, size, first.data()));
        ASSERT_TRUE(CryptGenRandom(prov_, size, second.data()));
        EXPECT_NE(first, second) << size;
        EXPECT_NE(first, Bytes(size, 0)) << size;
    }
}

// A child process must not hand out the bytes its parent had drawn ahead: after
// fork, the parent's next draw and the child's first differ.
TEST_F(CryptoApiTest, ChildAfterForkDrawsOtherBytes) {
    Bytes before(16);
    ASSERT_TRUE(CryptGenRandom(prov_, 16, before.data()));  // the block now holds more
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Bytes draw(16);
        const bool ok = CryptGenRandom(prov_, 16, draw.data());
        const bool written = ok && write(fds[1], draw.data(), draw.size()) == ssize_t(draw.size());
        // _exit ends the child without running exit handlers or gtest's teardown in that process.
        // The exit code reports whether both the draw and the write worked.
        _exit(written ? 0 : 1);
    }
    // The parent closes its write end so that, if the child dies without writing, read sees end of
    // file instead of blocking.
    close(fds[1]);
    Bytes childDraw(16);
    EXPECT_EQ(read(fds[0], childDraw.data(), childDraw.size()), ssize_t(childDraw.size()));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Bytes parentDraw(16);
    // If the child had reused the parent's leftover block, its first draw would equal this one.
    ASSERT_TRUE(CryptGenRandom(prov_, 16, parentDraw.data()));
    EXPECT_NE(childDraw, parentDraw);
}

TEST_F(CryptoApiTest, ArmedFaultFailsTheCall) {
    Bytes buffer(16);
    // A count of 2 fails only the second call after arming, and only once, so the first and third
    // calls succeed.
    winapi::faultSet("CryptGenRandom", 2, NTE_FAIL);
    EXPECT_TRUE(CryptGenRandom(prov_, 16, buffer.data()));
    EXPECT_FALSE(CryptGenRandom(prov_, 16, buffer.data()));
    EXPECT_EQ(GetLastError(), DWORD(NTE_FAIL));
    EXPECT_TRUE(CryptGenRandom(prov_, 16, buffer.data()));
}

}  // namespace
