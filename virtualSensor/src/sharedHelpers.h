// Helpers that several files of the virtual sensor share: the SHA-256 digest of a
// buffer, the wiping and the zero check of bytes, and the first word of a certificate.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vsensor {

// Bytes of a SHA-256 digest.
constexpr size_t kDigestSize = 32;

// SHA-256 of length bytes at data into out (kDigestSize bytes); false when it failed.
inline bool sha256(const uint8_t* data, size_t length, uint8_t* out) {
    unsigned int size = 0;
    return EVP_Digest(data, length, out, &size, EVP_sha256(), nullptr) == 1 && size == kDigestSize;
}

// Clears bytes that held a secret before they are given back.
inline void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// True when the n bytes at p are all zero (the reserved bytes of a request).
inline bool zeros(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The first word (little-endian) of an EccCert of the new form, the host's and the
// sensor's alike.
constexpr uint16_t kCertMagic = 0x5F3F;

}  // namespace vsensor
