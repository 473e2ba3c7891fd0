// CNG AES keys and AES-GCM encryption / decryption in one call.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "bcrypt/cng.h"
#include "winapi/hooks.h"

using namespace winapi::cng;

namespace {

constexpr ULONG kNonceLength = 12;
constexpr ULONG kMinTag = 12;
constexpr ULONG kMaxTag = 16;
constexpr size_t kEvpChunk = size_t(1) << 30;

const EVP_CIPHER* aesGcm(size_t keyLen) {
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

NTSTATUS gcmRun(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV, ULONG cbIV,
                PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags, bool encrypt) {
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (pPaddingInfo == nullptr || pcbResult == nullptr || pbIV != nullptr || cbIV != 0 || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    memcpy(&info, pPaddingInfo, sizeof info);
    if (info.cbSize != sizeof info || info.dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION)
        return STATUS_INVALID_PARAMETER;
    if (info.dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG))
        return STATUS_NOT_SUPPORTED;
    if (info.dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (info.pbNonce == nullptr || info.cbNonce != kNonceLength) return STATUS_INVALID_PARAMETER;
    if (info.pbTag == nullptr || info.cbTag < kMinTag || info.cbTag > kMaxTag) return STATUS_INVALID_PARAMETER;
    if (info.pbAuthData == nullptr && info.cbAuthData != 0) return STATUS_INVALID_PARAMETER;
    if (key->kind != AlgKind::Aes || !key->gcm) return STATUS_NOT_SUPPORTED;
    if (pbInput == nullptr && cbInput != 0) return STATUS_INVALID_PARAMETER;
    if (pbOutput == nullptr && cbInput != 0) {
        *pcbResult = cbInput;  // size query
        return STATUS_SUCCESS;
    }
    if (cbOutput < cbInput) return STATUS_BUFFER_TOO_SMALL;

    // Work in a separate buffer: the output receives plaintext only once the tag is
    // proven, and input and output may be the same buffer.
    SecretBytes work(cbInput);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return STATUS_NO_MEMORY;
    bool ok = EVP_CipherInit_ex(ctx, aesGcm(key->aesKey.size()), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key->aesKey.data(), info.pbNonce, encrypt) == 1 &&
              cipherUpdate(ctx, nullptr, info.pbAuthData, info.cbAuthData) &&
              cipherUpdate(ctx, work.data(), pbInput, cbInput);
    bool tagMismatch = false;
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, info.cbTag, info.pbTag) == 1;
    if (ok) {
        uint8_t tail[16];
        int tailLen = 0;
        if (EVP_CipherFinal_ex(ctx, tail, &tailLen) != 1) {
            ok = false;
            tagMismatch = !encrypt;
        }
    }
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, info.cbTag, info.pbTag) == 1;
    EVP_CIPHER_CTX_free(ctx);

    if (tagMismatch) {
        if (pbOutput != nullptr && cbInput != 0) OPENSSL_cleanse(pbOutput, cbInput);
        return STATUS_AUTH_TAG_MISMATCH;
    }
    if (!ok) return STATUS_INTERNAL_ERROR;
    if (cbInput != 0) memcpy(pbOutput, work.data(), cbInput);
    *pcbResult = cbInput;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject,
                                    ULONG cbKeyObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptGenerateSymmetricKey", &err)) return static_cast<NTSTATUS>(err);
    auto algorithm = lookup<Algorithm>(hAlgorithm);
    if (!algorithm) return STATUS_INVALID_HANDLE;
    if (phKey == nullptr || pbSecret == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    *phKey = nullptr;
    if (algorithm->kind != AlgKind::Aes) return STATUS_INVALID_PARAMETER;
    if (cbSecret != 16 && cbSecret != 24 && cbSecret != 32) return STATUS_INVALID_PARAMETER;
    auto key = std::make_shared<Key>();
    key->kind = AlgKind::Aes;
    key->aesKey.assign(pbSecret, cbSecret);
    key->gcm = algorithm->gcm;
    *phKey = winapi::handleInsert(key);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptEncrypt", &err)) return static_cast<NTSTATUS>(err);
    return gcmRun(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags, true);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptDecrypt", &err)) return static_cast<NTSTATUS>(err);
    return gcmRun(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags, false);
}
