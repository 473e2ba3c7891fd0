// CryptProtectData / CryptUnprotectData: AES-256-GCM under the per-user key file.
//
// Sealed blob:
//   0   4   format tag "zdp" 0x01
//   4   12  random nonce
//   16  n   ciphertext of the n input bytes
//   16+n 16 GCM tag over (format tag | optional entropy) as additional data and the ciphertext
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/aesGcm.h"
#include "core/internal.h"
#include "crypt32/crypt32Internal.h"
#include "winapi/dpapi.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace {

using winapi::crypt32::kUserKeyLength;

// This tag opens every sealed blob. It is also authenticated as the first additional data, so a
// blob cannot pass under another tag.
constexpr uint8_t kFormat[4] = {'z', 'd', 'p', 0x01};
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// The format tag and nonce make a 16-byte header. With the 16-byte GCM tag at the end, a sealed
// blob is always its input plus 32 bytes.
constexpr size_t kHeader = sizeof kFormat + kNonce;
static_assert(kHeader + kTag == DPAPI_SEALED_OVERHEAD, "sealed overhead");

using winapi::fail;

// Holds the loaded user key on the stack; the destructor wipes it on every return path of the
// caller.
struct UserKey {
    uint8_t bytes[kUserKeyLength];
    ~UserKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Run AES-256-GCM over len bytes; on decryption `tag` is checked, on encryption written.
bool gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, const DATA_BLOB* entropy, const uint8_t* in,
         size_t len, uint8_t* out, uint8_t* tag) {
    // An entropy blob of length zero is treated as none. Sealing with empty entropy and opening
    // with a null pointer, or the reverse, therefore still match.
    const bool withEntropy = entropy != nullptr && entropy->cbData != 0;
    const winapi::GcmAad extra = {withEntropy ? entropy->pbData : nullptr, withEntropy ? entropy->cbData : 0u};
    return winapi::aesGcm(encrypt, key, kUserKeyLength, nonce, {{kFormat, sizeof kFormat}, extra}, in, len, out, tag,
                          kTag) == winapi::GcmResult::Ok;
}

// A null blob passes; a present one needs a data pointer unless its length is zero.
bool blobValid(const DATA_BLOB* blob) { return blob == nullptr || blob->pbData != nullptr || blob->cbData == 0; }

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                      CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut) {
    DWORD err;
    // A hit from the fault hook fails the call before any argument is checked.
    if (winapi::faultHit("CryptProtectData", &err)) return FALSE;
    if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!blobValid(pDataIn) || !blobValid(pOptionalEntropy)) return fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) return fail(ERROR_INVALID_PARAMETER);
    // Keeps the output length within a DWORD. The largest input accepted is UINT32_MAX minus 32,
    // whose sealed form is exactly UINT32_MAX bytes.
    if (pDataIn->cbData > UINT32_MAX - DPAPI_SEALED_OVERHEAD) return fail(ERROR_INVALID_PARAMETER);

    UserKey key;
    const DWORD keyError = winapi::crypt32::userKeyLoad(key.bytes);
    if (keyError != 0) return fail(keyError);
    const size_t len = pDataIn->cbData;
    // Laid out as the format tag, the nonce at offset 4, the ciphertext at 16, and the GCM tag
    // right after it at 16 plus len.
    auto* sealed = static_cast<uint8_t*>(winapi::crypt32::localAlloc(len + DPAPI_SEALED_OVERHEAD));
    if (sealed == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    memcpy(sealed, kFormat, sizeof kFormat);
    uint8_t* nonce = sealed + sizeof kFormat;
    // Each call draws a fresh random nonce. If that or the encryption fails, LocalFree takes back
    // the partly written buffer.
    if (RAND_bytes(nonce, kNonce) != 1 ||
        !gcm(true, key.bytes, nonce, pOptionalEntropy, pDataIn->pbData, len, sealed + kHeader, sealed + kHeader + len)) {
        LocalFree(sealed);
        return fail(NTE_FAIL);
    }
    pDataOut->pbData = sealed;
    pDataOut->cbData = static_cast<DWORD>(len + DPAPI_SEALED_OVERHEAD);
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                        CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut) {
    DWORD err;
    if (winapi::faultHit("CryptUnprotectData", &err)) return FALSE;
    if (pDataIn == nullptr || pDataOut == nullptr || pvReserved != nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!blobValid(pDataIn) || !blobValid(pOptionalEntropy)) return fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) return fail(ERROR_INVALID_PARAMETER);
    // A sealed blob stores no description, so a caller asking for one gets null.
    if (ppszDataDescr != nullptr) *ppszDataDescr = nullptr;
    const uint8_t* in = pDataIn->pbData;
    // The length check comes first so memcmp never reads past a short blob. Anything under 32
    // bytes or with another tag is refused before the key file is touched.
    if (pDataIn->cbData < DPAPI_SEALED_OVERHEAD || memcmp(in, kFormat, sizeof kFormat) != 0)
        return fail(ERROR_INVALID_DATA);

    UserKey key;
    const DWORD keyError = winapi::crypt32::userKeyLoad(key.bytes);
    if (keyError != 0) return fail(keyError);
    // Example: a 40-byte blob holds 8 bytes of ciphertext read from offset 16, with its tag at
    // offset 24.
    const size_t len = pDataIn->cbData - DPAPI_SEALED_OVERHEAD;
    auto* plain = static_cast<uint8_t*>(winapi::crypt32::localAlloc(len));
    if (plain == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    uint8_t tag[kTag];
    memcpy(tag, in + kHeader + len, kTag);
    // A wrong key, different entropy or any changed byte, nonce and tag included, all fail the tag
    // check and report ERROR_INVALID_DATA alike.
    if (!gcm(false, key.bytes, in + sizeof kFormat, pOptionalEntropy, in + kHeader, len, plain, tag)) {
        LocalFree(plain);  // wipes what was decrypted
        return fail(ERROR_INVALID_DATA);
    }
    pDataOut->pbData = plain;
    pDataOut->cbData = static_cast<DWORD>(len);
    return TRUE;
}
