// CNG from several threads at once, starting together on the process's first use of
// the cryptography: the algorithms fetched once per process, a provider's import
// cache and the contexts a key keeps are shared by all of them. Run under
// ThreadSanitizer too; each test runs in a process of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "testBytes.h"
#include "winapi/bcrypt.h"
#include "winapi/hooks.h"

using zeltest::Bytes;
using zeltest::hex;

namespace {

// NIST CAVP ECC CDH, P-256, COUNT = 0: our scalar and point, the peer's point, Z.
const char* const kD = "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534";
const char* const kOurX = "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230";
const char* const kOurY = "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141";
const char* const kPeerX = "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287";
const char* const kPeerY = "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac";
const char* const kZ = "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b";

// GCM test case 3 (McGrew-Viega).
const char* const kGcmKey = "feffe9928665731c6d6a8f9467308308";
const char* const kGcmNonce = "cafebabefacedbaddecaf888";
const char* const kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
const char* const kGcmCipher =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
    "1ba30b396a0aac973d58e091473f5985";
const char* const kGcmTag = "4d5c2af327cd64a62cf35abd2ba6fab4";

// Builds a P-256 key blob: a BCRYPT_ECCKEY_BLOB header with the given magic and 32-byte
// coordinates, then the hex parts in order. The parts are X and Y, plus d for a private key. A
// public blob is the header plus 64 bytes, and a private one the header plus 96.
Bytes blob(ULONG magic, std::initializer_list<const char*> parts) {
    BCRYPT_ECCKEY_BLOB header = {magic, 32};
    Bytes out(sizeof header);
    memcpy(out.data(), &header, sizeof header);
    for (const char* part : parts) {
        Bytes b = hex(part);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

NTSTATUS import(BCRYPT_ALG_HANDLE alg, LPCWSTR type, Bytes data, BCRYPT_KEY_HANDLE* key) {
    // BCRYPT_NO_KEY_VALIDATION tells the import to skip checking the key.
    return BCryptImportKeyPair(alg, nullptr, type, key, data.data(), ULONG(data.size()), BCRYPT_NO_KEY_VALIDATION);
}

// What one thread does, several times; false at the first wrong answer.
bool gcmSeal(BCRYPT_ALG_HANDLE aes) {
    // Each call makes and destroys its own key from the same bytes, so threads share the provider
    // but not the key.
    Bytes key = hex(kGcmKey), nonce = hex(kGcmNonce), plain = hex(kGcmPlain), out(plain.size()), tag(16);
    BCRYPT_KEY_HANDLE k = nullptr;
    if (BCryptGenerateSymmetricKey(aes, &k, nullptr, 0, key.data(), ULONG(key.size()), 0) != STATUS_SUCCESS)
        return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = {};
    info.cbSize = sizeof info;
    info.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
    info.pbNonce = nonce.data();
    info.cbNonce = 12;
    info.pbTag = tag.data();
    info.cbTag = 16;
    ULONG got = 0;
    // The encryption must give exactly the known ciphertext and tag; got is not compared.
    const bool ok = BCryptEncrypt(k, plain.data(), ULONG(plain.size()), &info, nullptr, 0, out.data(),
                                  ULONG(out.size()), &got, 0) == STATUS_SUCCESS &&
                    out == hex(kGcmCipher) && tag == hex(kGcmTag);
    // The key is destroyed even when the result is wrong, and a failed destroy also counts as a
    // failure.
    return BCryptDestroyKey(k) == STATUS_SUCCESS && ok;
}

bool signAndVerify(BCRYPT_ALG_HANDLE ecdsa, int round) {
    BCRYPT_KEY_HANDLE priv = nullptr, pub = nullptr;
    if (import(ecdsa, BCRYPT_ECCPRIVATE_BLOB, blob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, {kOurX, kOurY, kD}), &priv) !=
            STATUS_SUCCESS ||
        import(ecdsa, BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, {kOurX, kOurY}), &pub) !=
            STATUS_SUCCESS)
        return false;
    // The digest is filled with the round number, so each round signs a different value. sig holds
    // r and s, 32 bytes each.
    Bytes hash(32, uint8_t(round)), sig(64);
    ULONG got = 0;
    bool ok = BCryptSignHash(priv, nullptr, hash.data(), 32, sig.data(), 64, &got, 0) == STATUS_SUCCESS &&
              BCryptVerifySignature(pub, nullptr, hash.data(), 32, sig.data(), 64, 0) == STATUS_SUCCESS;
    // With one bit of the digest flipped, verification must return STATUS_INVALID_SIGNATURE and
    // not some other failure.
    hash[0] ^= 1;
    ok = ok && BCryptVerifySignature(pub, nullptr, hash.data(), 32, sig.data(), 64, 0) == STATUS_INVALID_SIGNATURE;
    return BCryptDestroyKey(priv) == STATUS_SUCCESS && BCryptDestroyKey(pub) == STATUS_SUCCESS && ok;
}

bool agreeAndHash(BCRYPT_ALG_HANDLE ecdh, const Bytes& expected) {
    BCRYPT_KEY_HANDLE priv = nullptr, pub = nullptr;
    if (import(ecdh, BCRYPT_ECCPRIVATE_BLOB, blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, {kOurX, kOurY, kD}), &priv) !=
            STATUS_SUCCESS ||
        import(ecdh, BCRYPT_ECCPUBLIC_BLOB, blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, {kPeerX, kPeerY}), &pub) !=
            STATUS_SUCCESS)
        return false;
    BCRYPT_SECRET_HANDLE secret = nullptr;
    bool ok = BCryptSecretAgreement(priv, pub, &secret, 0) == STATUS_SUCCESS;
    const char16_t name[] = u"SHA256";
    // The KDF takes the hash name as a UTF-16 string, and sizeof name counts its terminating zero.
    BCryptBuffer buffer = {sizeof name, KDF_HASH_ALGORITHM, const_cast<char16_t*>(name)};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &buffer};
    Bytes out(32);
    ULONG got = 0;
    // BCRYPT_KDF_HASH with SHA-256 must give the SHA-256 of the shared secret, which the test
    // computes from Z.
    ok = ok && BCryptDeriveKey(secret, BCRYPT_KDF_HASH, &list, out.data(), 32, &got, 0) == STATUS_SUCCESS &&
         out == expected;
    // The secret is destroyed only if the agreement made one.
    if (secret != nullptr) ok = BCryptDestroySecret(secret) == STATUS_SUCCESS && ok;
    return BCryptDestroyKey(priv) == STATUS_SUCCESS && BCryptDestroyKey(pub) == STATUS_SUCCESS && ok;
}

TEST(CngThreads, FirstUseFromManyThreadsAtOnce) {
    const size_t liveBefore = winapi::handleLiveCount();
    Bytes z = hex(kZ), expected(32);
    unsigned len = 0;
    // expected is the SHA-256 of Z, computed with OpenSSL rather than with the code under test.
    EVP_Digest(z.data(), z.size(), expected.data(), &len, EVP_sha256(), nullptr);

    // Providers shared by every thread.
    BCRYPT_ALG_HANDLE aes = nullptr, ecdsa = nullptr, ecdh = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    // The chaining mode is set on the shared provider before any thread starts, so no thread
    // changes it.
    ASSERT_EQ(BCryptSetProperty(aes, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM, 32, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&ecdsa, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&ecdh, BCRYPT_ECDH_P256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);

    constexpr int kThreads = 8, kRounds = 6;
    // waiting counts down from 8. Each thread decrements it and spins until it reaches zero, so
    // all threads begin work at nearly the same moment.
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // Each thread starts with another operation, so that every first use
                // is met by several threads together.
                for (int step = 0; step < 3; ++step) {
                    bool ok = true;
                    // (t + step) % 3 rotates the order of operations. Threads 0, 3 and 6 start
                    // with GCM, threads 1, 4 and 7 with ECDSA, and threads 2 and 5 with ECDH. Each
                    // thread runs every operation once per round, 18 operations in all.
                    switch ((t + step) % 3) {
                        case 0: ok = gcmSeal(aes); break;
                        case 1: ok = signAndVerify(ecdsa, round); break;
                        default: ok = agreeAndHash(ecdh, expected); break;
                    }
                    // Failures are counted atomically here and checked once, after every thread
                    // has joined.
                    if (!ok) failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(aes, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(ecdsa, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(ecdh, 0), STATUS_SUCCESS);
    // Every key, secret and provider has been destroyed, so the live-handle count must be back
    // where it started.
    EXPECT_EQ(winapi::handleLiveCount(), liveBefore);
}

}  // namespace
