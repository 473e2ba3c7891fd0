// CNG algorithm providers, their properties, and the key objects' common parts.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "bcrypt/cng.h"
#include "winapi/hooks.h"

namespace winapi {
namespace cng {

// The first field equals the entry's index, and kAlgorithms takes entries by index, so the order
// must be kept. The two numbers after the NID are a bit count and that count in whole bytes,
// rounded up: 521 bits need 66 bytes.
const Curve kCurves[kCurveCount] = {
    {0, "P-256", NID_X9_62_prime256v1, 256, 32, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC},
    {1, "P-384", NID_secp384r1, 384, 48, BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC},
    {2, "P-521", NID_secp521r1, 521, 66, BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC},
};

namespace {

// Maps a provider name to its kind and, for ECDH and ECDSA, to its curve; AES has no curve.
struct AlgorithmName {
    LPCWSTR name;
    AlgKind kind;
    const Curve* curve;
};

// BCryptOpenAlgorithmProvider searches this table in order, and the first exact match wins.
const AlgorithmName kAlgorithms[] = {
    {BCRYPT_AES_ALGORITHM, AlgKind::Aes, nullptr},
    {BCRYPT_ECDH_P256_ALGORITHM, AlgKind::Ecdh, &kCurves[0]},
    {BCRYPT_ECDH_P384_ALGORITHM, AlgKind::Ecdh, &kCurves[1]},
    {BCRYPT_ECDH_P521_ALGORITHM, AlgKind::Ecdh, &kCurves[2]},
    {BCRYPT_ECDSA_P256_ALGORITHM, AlgKind::Ecdsa, &kCurves[0]},
    {BCRYPT_ECDSA_P384_ALGORITHM, AlgKind::Ecdsa, &kCurves[1]},
    {BCRYPT_ECDSA_P521_ALGORITHM, AlgKind::Ecdsa, &kCurves[2]},
};

}  // namespace

// Wiping before clearing zeroes the bytes in place before the container drops them.
void SecretBytes::clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// The old contents are wiped first, so if the new size forces a reallocation, the storage given up
// holds only zeros.
void SecretBytes::assign(const uint8_t* p, size_t n) {
    clear();
    bytes_.assign(p, p + n);
}

// The old content is discarded rather than kept as a prefix; the result is n new elements.
void SecretBytes::resize(size_t n) {
    clear();
    bytes_.resize(n);
}

// The material owns pkey, so the OpenSSL key lives exactly as long as this object.
EccMaterial::~EccMaterial() { EVP_PKEY_free(pkey); }

std::shared_ptr<Algorithm> aesAlgorithm() {
    static Algorithm* const shared = new Algorithm;  // kind AES; never freed: threads may still call at exit
    // The aliasing constructor with an empty owner yields a pointer that owns nothing. Releasing a
    // handle therefore never deletes the object, and every AES handle shares this one instance.
    return std::shared_ptr<Algorithm>(std::shared_ptr<Algorithm>(), shared);
}

// Compares UTF-16 strings unit by unit. A null on either side counts as unequal, even when both
// are null.
bool wideEquals(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) return false;
    if (a == b) return true;  // the same constant, as callers usually pass
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    // Example: comparing "ab" with "abc" stops at the terminator of "ab", and 0 against 'c' gives
    // false.
    return *a == *b;
}

bool wideValueEquals(const void* value, ULONG cb, LPCWSTR expected) {
    // An odd byte count cannot hold whole UTF-16 units, so such a value never matches.
    if (value == nullptr || cb % 2 != 0) return false;
    const auto* bytes = static_cast<const uint8_t*>(value);
    // Trailing zero units are dropped before the comparison. A value of four units plus one or two
    // terminators, 10 or 12 bytes, therefore matches a four-unit expected string.
    size_t count = cb / 2;
    while (count > 0 && bytes[2 * count - 1] == 0 && bytes[2 * count - 2] == 0) --count;
    size_t length = 0;
    while (expected[length] != u'\0') ++length;
    // The expected string holds no NUL, so equal bytes over its length are equal units.
    return count == length && memcmp(bytes, expected, 2 * length) == 0;
}

}  // namespace cng
}  // namespace winapi

// The output is cleared before the later checks, so every failure leaves it null. AES providers
// share one object and keep their mode in the handle's tag, so setting GCM on one AES handle
// leaves the others unchanged. ECDH and ECDSA get a fresh object carrying their kind and curve on
// each call.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptOpenAlgorithmProvider", &err)) return static_cast<NTSTATUS>(err);
    if (phAlgorithm == nullptr || pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
    *phAlgorithm = nullptr;
    if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
    // Only the default implementation exists, so naming any implementation gives STATUS_NOT_FOUND.
    if (pszImplementation != nullptr) return STATUS_NOT_FOUND;
    for (const AlgorithmName& entry : kAlgorithms) {
        if (!wideEquals(pszAlgId, entry.name)) continue;
        if (entry.kind == AlgKind::Aes) {
            *phAlgorithm = winapi::handleInsertTagged(aesAlgorithm(), kAesProviderTag);
            return STATUS_SUCCESS;
        }
        auto algorithm = std::make_shared<Algorithm>();
        algorithm->kind = entry.kind;
        algorithm->curve = entry.curve;
        *phAlgorithm = winapi::handleInsert(std::move(algorithm));
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptCloseAlgorithmProvider", &err)) return static_cast<NTSTATUS>(err);
    // Bad flags are reported only for a valid provider; an unknown handle still gives
    // STATUS_INVALID_HANDLE.
    if (dwFlags != 0) return lookup<Algorithm>(hAlgorithm) ? STATUS_INVALID_PARAMETER : STATUS_INVALID_HANDLE;
    return removeAs<Algorithm>(hAlgorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// The only accepted property is the chaining mode of an AES provider, set to GCM. The handle is
// judged before the arguments, so a failing visit result wins over bad arguments. An ECC provider
// passes that check but still ends in STATUS_NOT_SUPPORTED.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                           ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptSetProperty", &err)) return static_cast<NTSTATUS>(err);
    uint32_t tag = 0;
    const bool aes = winapi::handleReadTag(hObject, &tag) && isAesProviderTag(tag);
    if (!aes) {
        // Not an AES provider: an ECC one, another kind of handle or none.
        const NTSTATUS status = visit<Algorithm>(hObject, STATUS_NOT_SUPPORTED, [](Algorithm&) { return STATUS_SUCCESS; });
        if (!NT_SUCCESS(status)) return status;
    }
    // The value is UTF-16, so an odd byte count is refused here.
    if (pszProperty == nullptr || pbInput == nullptr || dwFlags != 0 || cbInput % 2 != 0)
        return STATUS_INVALID_PARAMETER;
    if (!aes || !wideEquals(pszProperty, BCRYPT_CHAINING_MODE)) return STATUS_NOT_SUPPORTED;
    // Any other mode string gives STATUS_NOT_SUPPORTED and leaves the tag as it was.
    if (!wideValueEquals(pbInput, cbInput, BCRYPT_CHAIN_MODE_GCM)) return STATUS_NOT_SUPPORTED;
    // The flag only ever goes on, so writing it over a tag read a moment ago loses
    // nothing; a provider closed meanwhile is gone.
    return winapi::handleWriteTag(hObject, tag | kGcmModeFlag) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// Answers only the auth-tag lengths, and only for an AES handle whose tag holds the GCM flag set
// by BCryptSetProperty. For any other provider the tag is forced to 0, so those always get
// STATUS_NOT_SUPPORTED.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptGetProperty", &err)) return static_cast<NTSTATUS>(err);
    uint32_t tag = 0;
    if (!winapi::handleReadTag(hObject, &tag) || !isAesProviderTag(tag)) {
        const NTSTATUS status = visit<Algorithm>(hObject, STATUS_NOT_SUPPORTED, [](Algorithm&) { return STATUS_SUCCESS; });
        if (!NT_SUCCESS(status)) return status;
        tag = 0;
    }
    if (pszProperty == nullptr || pcbResult == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if ((tag & kGcmModeFlag) == 0 || !wideEquals(pszProperty, BCRYPT_AUTH_TAG_LENGTH)) return STATUS_NOT_SUPPORTED;
    // Tag lengths run from 12 to 16 bytes in steps of 1.
    const BCRYPT_AUTH_TAG_LENGTHS_STRUCT lengths = {12, 16, 1};
    *pcbResult = sizeof lengths;
    if (pbOutput == nullptr) return STATUS_SUCCESS;
    if (cbOutput < sizeof lengths) return STATUS_BUFFER_TOO_SMALL;
    memcpy(pbOutput, &lengths, sizeof lengths);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptDestroyKey", &err)) return static_cast<NTSTATUS>(err);
    // Only a Key handle is removed; anything else gives STATUS_INVALID_HANDLE.
    return removeAs<Key>(hKey) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
