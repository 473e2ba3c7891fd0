// CNG AES keys and AES-GCM encryption / decryption in one call.
#include <openssl/crypto.h>

#include <cstring>

#include "bcrypt/cng.h"
#include "core/aesGcm.h"
#include "winapi/hooks.h"

using namespace winapi::cng;

namespace {

constexpr ULONG kNonceLength = 12;
constexpr ULONG kMinTag = 12;
constexpr ULONG kMaxTag = 16;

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
    const winapi::GcmResult result =
        winapi::aesGcm(encrypt, key->aesKey.data(), key->aesKey.size(), info.pbNonce,
                       {{info.pbAuthData, info.cbAuthData}}, pbInput, cbInput, work.data(), info.pbTag, info.cbTag);
    if (result == winapi::GcmResult::NoMemory) return STATUS_NO_MEMORY;
    if (result == winapi::GcmResult::TagMismatch) {
        if (pbOutput != nullptr && cbInput != 0) OPENSSL_cleanse(pbOutput, cbInput);
        return STATUS_AUTH_TAG_MISMATCH;
    }
    if (result != winapi::GcmResult::Ok) return STATUS_INTERNAL_ERROR;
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
