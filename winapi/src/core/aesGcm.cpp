/*
 * Runs one AES-GCM encryption or decryption through OpenSSL's EVP interface. aesGcm picks the
 * cipher by key length, borrows a per-thread cipher context, hands it to gcmOperation, and returns
 * the context whatever the outcome. gcmOperation keeps the order EVP needs: init with key and
 * nonce, then the additional data, then the data, then the tag. Decryption must set the expected
 * tag before the final step, and encryption reads the tag only after it.
 */
#include "core/aesGcm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/evpFetch.h"

namespace winapi {

namespace {

// The cipher's default nonce length, so the nonce needs no length control of its own.
constexpr size_t kNonceLength = 12;
using evp::kEvpChunk;

// Feed len bytes through EVP_CipherUpdate in int-sized pieces (out null: additional data).
bool cipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
    for (size_t done = 0; done < len;) {
        // EVP_CipherUpdate takes an int length, so large inputs go in kEvpChunk pieces; a len of 0
        // makes no call at all.
        const size_t piece = std::min(len - done, kEvpChunk);
        int outLen = 0;
        if (EVP_CipherUpdate(ctx, out != nullptr ? out + done : nullptr, &outLen, in + done,
                             static_cast<int>(piece)) != 1)
            return false;
        done += piece;
    }
    return true;
}

// One operation on an empty ctx: cipher and key, nonce and direction, additional
// data, data, tag.
GcmResult gcmOperation(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt,
                       const uint8_t* nonce, std::initializer_list<GcmAad> aad, const uint8_t* in, size_t len,
                       uint8_t* out, uint8_t* tag, size_t tagLen) {
    static_assert(kNonceLength == 12, "the cipher's default nonce length");
    // No IV-length control is issued, so the nonce must be the cipher's default 12 bytes.
    bool ok = EVP_CipherInit_ex2(ctx, cipher, key, nonce, encrypt, nullptr) == 1;
    for (const GcmAad& piece : aad)
        if (ok) ok = cipherUpdate(ctx, nullptr, piece.data, piece.len);
    if (ok) ok = cipherUpdate(ctx, out, in, len);
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLen), tag) == 1;
    if (ok) {
        uint8_t tail[16];
        int tailLen = 0;
        // In decryption a failing final step is the tag check, hence TagMismatch. GCM emits no
        // bytes here; tail only gives the call somewhere to write.
        if (EVP_CipherFinal_ex(ctx, tail, &tailLen) != 1) return encrypt ? GcmResult::Failed : GcmResult::TagMismatch;
    }
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLen), tag) == 1;
    return ok ? GcmResult::Ok : GcmResult::Failed;
}

}  // namespace

GcmResult aesGcm(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t* nonce,
                 std::initializer_list<GcmAad> aad, const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag,
                 size_t tagLen) {
    const EVP_CIPHER* cipher = evp::aesGcm(keyLen);
    if (cipher == nullptr) return GcmResult::Failed;
    EVP_CIPHER_CTX* ctx = evp::cipherTake();
    if (ctx == nullptr) return GcmResult::NoMemory;
    const GcmResult result = gcmOperation(ctx, cipher, key, encrypt, nonce, aad, in, len, out, tag, tagLen);
    // The context is given back on every path, and cipherGiveBack either resets it or frees it.
    evp::cipherGiveBack(ctx);
    return result;
}

}  // namespace winapi
