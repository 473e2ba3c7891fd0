// OpenSSL operations of the virtual sensor's TLS server. Each returns false on any
// failure; outputs are only valid on true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vsensor {
namespace tlscrypto {

using Bytes = std::vector<uint8_t>;

bool randomBytes(uint8_t* out, size_t length);
// TLS 1.2 PRF with SHA-256 (sha384 false) or SHA-384.
bool prf(bool sha384, const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed, size_t seedLen,
         uint8_t* out, size_t outLen);
bool hmacSha256(const uint8_t key[32], const uint8_t* const parts[], const size_t lengths[], size_t count,
                uint8_t out[32]);
// AES-CBC without padding; length a multiple of 16; in place allowed.
bool aesCbc(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t iv[16], const uint8_t* in, size_t length,
            uint8_t* out);
// AES-GCM with a 12-byte nonce and a 16-byte tag; decrypt fails on a bad tag.
bool aesGcm(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t nonce[12], const uint8_t* aad, size_t aadLen,
            const uint8_t* in, size_t length, uint8_t* out, uint8_t tag[16]);
// P-256 ECDH of a private scalar (32 bytes big-endian) with an uncompressed peer point;
// the x coordinate (32 bytes) out.
bool ecdhP256(const Bytes& privateKey, const uint8_t* point, size_t pointLen, uint8_t shared[32]);
// ECDSA verification of a DER signature over a 32-byte hash (no further hashing) with
// the P-256 key whose coordinates are given little-endian (32 bytes each).
bool ecdsaVerifyP256(const uint8_t xLe[32], const uint8_t yLe[32], const uint8_t* hash, size_t hashLen,
                     const uint8_t* sig, size_t sigLen);

// SHA-256 of one buffer.
bool sha256(const uint8_t* data, size_t length, uint8_t out[32]);
// A fresh P-256 key: D, X and Y, 32 bytes each, big-endian.
bool generateP256(Bytes* d, Bytes* x, Bytes* y);
// The public coordinates (big-endian) of a private scalar (32 bytes big-endian).
bool publicKeyP256(const Bytes& privateKey, Bytes* x, Bytes* y);
// True when (x, y) (32 bytes each, big-endian) is a point of P-256.
bool validPublicP256(const Bytes& x, const Bytes& y);
// ECDSA signature (DER) over a 32-byte hash with a private scalar (32 bytes big-endian).
bool ecdsaSignP256(const Bytes& privateKey, const uint8_t* hash, size_t hashLen, Bytes* signature);

// SHA-256 transcript.
class Transcript {
public:
    Transcript();
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;
    bool reset();
    bool update(const uint8_t* data, size_t length);
    // The hash of everything so far; the transcript goes on.
    bool peek(uint8_t out[32]) const;

private:
    void* ctx_;
};

}  // namespace tlscrypto
}  // namespace vsensor
