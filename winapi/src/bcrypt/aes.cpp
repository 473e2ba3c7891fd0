// CNG AES keys and AES-GCM encryption / decryption in one call.
#include <openssl/crypto.h>

#include <cstring>

#include "bcrypt/cng.h"
#include "core/reuse.h"
#include "winapi/hooks.h"

namespace winapi {
namespace cng {

namespace {

// The GCM nonce must be exactly 12 bytes, and tags from 12 to 16 bytes are accepted.
constexpr ULONG kGcmNonceLength = 12;
constexpr ULONG kMinTag = 12;
constexpr ULONG kMaxTag = 16;

// Input and output overlap without being the same buffer.
bool partlyOverlap(const uint8_t* in, const uint8_t* out, size_t len) {
    // Zero length, or the same buffer used in place, counts as no overlap.
    if (len == 0 || in == out) return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(in), b = reinterpret_cast<uintptr_t>(out);
    // Buffers overlap when their starts are closer than len; input at 100 and output at 104 with
    // len 16 gives 4 < 16.
    return a < b ? b - a < len : a - b < len;
}

// What an operation needs of a key: copied out under the table's lock, so that the
// operation itself holds no lock and no reference (the copy of the key is wiped).
struct KeyCopy {
    AlgKind kind = AlgKind::Aes;
    bool gcm = false;
    size_t length = 0;
    // Only the first length bytes are filled and used.
    uint8_t bytes[32];
    ~KeyCopy() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

NTSTATUS gcmRun(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV, ULONG cbIV,
                PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags, bool encrypt) {
    KeyCopy key;
    // This runs under the table's lock, so it only copies. A non-AES key records only its kind and
    // is refused further down, after the parameters are checked.
    const NTSTATUS found = visit<Key>(hKey, STATUS_INVALID_HANDLE, [&](Key& any) {
        key.kind = any.kind;
        if (any.kind != AlgKind::Aes) return STATUS_SUCCESS;
        const AesKey& aes = static_cast<const AesKey&>(any);
        key.gcm = aes.gcm;
        key.length = aes.keyLength;
        if (key.length != 0) memcpy(key.bytes, aes.key, key.length);
        return STATUS_SUCCESS;
    });
    if (!NT_SUCCESS(found)) return found;
    // The nonce travels in the padding info, so a separate IV or any call flag is refused.
    if (pPaddingInfo == nullptr || pcbResult == nullptr || pbIV != nullptr || cbIV != 0 || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // The structure is copied before cbSize is checked, so pPaddingInfo must point at a whole
    // structure.
    memcpy(&info, pPaddingInfo, sizeof info);
    if (info.cbSize != sizeof info || info.dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION)
        return STATUS_INVALID_PARAMETER;
    // Chained multi-call GCM is reported as unsupported, while any other flag is treated as
    // invalid.
    if (info.dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG))
        return STATUS_NOT_SUPPORTED;
    if (info.dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (info.pbNonce == nullptr || info.cbNonce != kGcmNonceLength) return STATUS_INVALID_PARAMETER;
    if (info.pbTag == nullptr || info.cbTag < kMinTag || info.cbTag > kMaxTag) return STATUS_INVALID_PARAMETER;
    if (info.pbAuthData == nullptr && info.cbAuthData != 0) return STATUS_INVALID_PARAMETER;
    // Because this check comes after the parameter checks, a bad parameter gives
    // STATUS_INVALID_PARAMETER even for a key that is not GCM.
    if (key.kind != AlgKind::Aes || !key.gcm) return STATUS_NOT_SUPPORTED;
    if (pbInput == nullptr && cbInput != 0) return STATUS_INVALID_PARAMETER;
    // A size query happens only with input present. With cbInput 0 and a null output, the
    // operation runs on no data.
    if (pbOutput == nullptr && cbInput != 0) {
        *pcbResult = cbInput;  // size query
        return STATUS_SUCCESS;
    }
    // GCM adds no padding and the tag goes to info.pbTag, so 32 input bytes need at least 32
    // output bytes.
    if (cbOutput < cbInput) return STATUS_BUFFER_TOO_SMALL;

    // The output is written directly (in place included); only buffers that overlap
    // in part go through a separate one. A decryption that fails wipes the output, so
    // the caller never keeps unauthenticated plaintext.
    SecretBytes work(partlyOverlap(pbInput, pbOutput, cbInput) ? cbInput : 0);
    uint8_t* target = work.empty() ? pbOutput : work.data();
    const winapi::GcmResult result = winapi::aesGcm(encrypt, key.bytes, key.length, info.pbNonce,
                                                    {{info.pbAuthData, info.cbAuthData}}, pbInput, cbInput, target,
                                                    info.pbTag, info.cbTag);
    if (result != winapi::GcmResult::Ok) {
        if (!encrypt && pbOutput != nullptr && cbInput != 0) OPENSSL_cleanse(pbOutput, cbInput);
        // A tag mismatch, a memory failure and any other library failure each map to their own
        // status.
        if (result == winapi::GcmResult::TagMismatch) return STATUS_AUTH_TAG_MISMATCH;
        return result == winapi::GcmResult::NoMemory ? STATUS_NO_MEMORY : STATUS_INTERNAL_ERROR;
    }
    // Only the partly overlapping case copies back, and only after success.
    if (!work.empty()) memcpy(pbOutput, work.data(), cbInput);
    *pcbResult = cbInput;
    return STATUS_SUCCESS;
}

}  // namespace

// Only keyLength bytes are wiped, which is 0 for a non-GCM key whose bytes are never set.
AesKey::~AesKey() { OPENSSL_cleanse(key, keyLength); }

}  // namespace cng
}  // namespace winapi

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject,
                                    ULONG cbKeyObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptGenerateSymmetricKey", &err)) return static_cast<NTSTATUS>(err);
    uint32_t tag = 0;
    // AES providers are recognised from the handle's tag alone, without visiting their object.
    const bool aes = winapi::handleReadTag(hAlgorithm, &tag) && isAesProviderTag(tag);
    if (!aes) {
        // An ECC provider makes no symmetric key; anything else is no provider.
        const NTSTATUS found =
            visit<Algorithm>(hAlgorithm, STATUS_INVALID_HANDLE, [](Algorithm&) { return STATUS_SUCCESS; });
        if (!NT_SUCCESS(found)) return found;
    }
    const bool gcm = (tag & kGcmModeFlag) != 0;
    if (phKey == nullptr || pbSecret == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    *phKey = nullptr;
    if (!aes) return STATUS_INVALID_PARAMETER;
    if (cbSecret != 16 && cbSecret != 24 && cbSecret != 32) return STATUS_INVALID_PARAMETER;
    auto key = winapi::makeReused<AesKey>();
    key->kind = AlgKind::Aes;
    key->gcm = gcm;
    // Only GCM keys keep their bytes. A key made under another mode stores none, and gcmRun
    // refuses it.
    if (key->gcm) {
        memcpy(key->key, pbSecret, cbSecret);
        key->keyLength = cbSecret;
    }
    *phKey = winapi::handleInsert(std::move(key));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptEncrypt", &err)) return static_cast<NTSTATUS>(err);
    // The same path serves both directions; the final argument selects encryption.
    return gcmRun(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags, true);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptDecrypt", &err)) return static_cast<NTSTATUS>(err);
    return gcmRun(hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags, false);
}
