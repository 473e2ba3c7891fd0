// AES-GCM over OpenSSL, shared by CNG (BCryptEncrypt / BCryptDecrypt) and data
// protection (CryptProtectData / CryptUnprotectData).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>

namespace winapi {

// One piece of additional authenticated data (data may be null when len is 0).
struct GcmAad {
    const uint8_t* data;
    size_t len;
};

// NoMemory: no cipher context could be made.
enum class GcmResult { Ok, TagMismatch, NoMemory, Failed };

// An AES key of 16, 24 or 32 bytes for any number of operations. The first one makes
// the cipher context and its key schedule together with the nonce, as a single
// operation would; later ones only set their nonce. One operation runs at a time
// (others wait). The key bytes and the context, key schedule included, are wiped
// when the key goes away.
class GcmKey {
public:
    GcmKey() = default;
    ~GcmKey();
    GcmKey(const GcmKey&) = delete;
    GcmKey& operator=(const GcmKey&) = delete;

    // Failed for another key length.
    GcmResult set(const uint8_t* key, size_t keyLen);
    // AES-GCM under a 12-byte nonce over len bytes, the additional data pieces fed
    // first in order. `out` is `in` or does not overlap it. Encryption writes tagLen
    // tag bytes to `tag`; decryption checks them and answers TagMismatch when they do
    // not verify (the caller must then discard what was written to `out`).
    GcmResult run(bool encrypt, const uint8_t* nonce, std::initializer_list<GcmAad> aad, const uint8_t* in,
                  size_t len, uint8_t* out, uint8_t* tag, size_t tagLen);

private:
    std::mutex lock_;
    uint8_t key_[32] = {};
    size_t keyLen_ = 0;
    EVP_CIPHER_CTX* ctx_ = nullptr;  // made by the first operation
};

// One operation under a key given as bytes, with the contract of GcmKey::run.
GcmResult aesGcm(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* nonce,
                 std::initializer_list<GcmAad> aad, const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag,
                 size_t tagLen);

}  // namespace winapi
