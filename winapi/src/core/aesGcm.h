// AES-GCM over OpenSSL, shared by CNG (BCryptEncrypt / BCryptDecrypt) and data
// protection (CryptProtectData / CryptUnprotectData).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace winapi {

// One piece of additional authenticated data (data may be null when len is 0).
struct GcmAad {
    const uint8_t* data;
    size_t len;
};

// NoMemory: no cipher context could be made.
enum class GcmResult { Ok, TagMismatch, NoMemory, Failed };

// AES-GCM under a key of 16, 24 or 32 bytes (Failed for another length) and a
// 12-byte nonce over len bytes, the additional data pieces fed first in order, on a
// cipher context of its own (freed, key schedule wiped, before it returns). `out` is
// `in` or does not overlap it. Encryption writes tagLen tag bytes to `tag`; decryption
// checks them and answers TagMismatch when they do not verify (the caller must then
// discard what was written to `out`).
GcmResult aesGcm(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* nonce,
                 std::initializer_list<GcmAad> aad, const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag,
                 size_t tagLen);

}  // namespace winapi
