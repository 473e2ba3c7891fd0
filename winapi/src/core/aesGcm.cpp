#include "core/aesGcm.h"

#include <openssl/evp.h>

#include <algorithm>

namespace winapi {

namespace {

constexpr size_t kNonceLength = 12;
// EVP calls take int lengths: long inputs go through in pieces of this size.
constexpr size_t kEvpChunk = size_t(1) << 30;

const EVP_CIPHER* gcmCipher(size_t keyLen) {
    switch (keyLen) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: return nullptr;
    }
}

// Feed len bytes through EVP_CipherUpdate in int-sized pieces (out null: additional data).
bool cipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
    for (size_t done = 0; done < len;) {
        const size_t piece = std::min(len - done, kEvpChunk);
        int outLen = 0;
        if (EVP_CipherUpdate(ctx, out != nullptr ? out + done : nullptr, &outLen, in + done,
                             static_cast<int>(piece)) != 1)
            return false;
        done += piece;
    }
    return true;
}

}  // namespace

GcmResult aesGcm(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* nonce,
                 std::initializer_list<GcmAad> aad, const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag,
                 size_t tagLen) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return GcmResult::NoMemory;
    bool ok = EVP_CipherInit_ex(ctx, gcmCipher(keyLen), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt) == 1;
    for (const GcmAad& piece : aad)
        if (ok) ok = cipherUpdate(ctx, nullptr, piece.data, piece.len);
    if (ok) ok = cipherUpdate(ctx, out, in, len);
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLen), tag) == 1;
    bool tagMismatch = false;
    if (ok) {
        uint8_t tail[16];
        int tailLen = 0;
        if (EVP_CipherFinal_ex(ctx, tail, &tailLen) != 1) {
            ok = false;
            tagMismatch = !encrypt;
        }
    }
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLen), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (tagMismatch) return GcmResult::TagMismatch;
    return ok ? GcmResult::Ok : GcmResult::Failed;
}

}  // namespace winapi
