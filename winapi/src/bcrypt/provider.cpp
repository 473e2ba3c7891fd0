// CNG algorithm providers, their properties, and the key objects' common parts.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <string>

#include "bcrypt/cng.h"
#include "winapi/hooks.h"

namespace winapi {
namespace cng {
namespace {

const Curve kCurves[] = {
    {"P-256", NID_X9_62_prime256v1, 256, 32, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC},
    {"P-384", NID_secp384r1, 384, 48, BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC},
    {"P-521", NID_secp521r1, 521, 66, BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC},
};

struct AlgorithmName {
    LPCWSTR name;
    AlgKind kind;
    const Curve* curve;
};

const AlgorithmName kAlgorithms[] = {
    {BCRYPT_AES_ALGORITHM, AlgKind::Aes, nullptr},
    {BCRYPT_ECDH_P256_ALGORITHM, AlgKind::Ecdh, &kCurves[0]},
    {BCRYPT_ECDH_P384_ALGORITHM, AlgKind::Ecdh, &kCurves[1]},
    {BCRYPT_ECDH_P521_ALGORITHM, AlgKind::Ecdh, &kCurves[2]},
    {BCRYPT_ECDSA_P256_ALGORITHM, AlgKind::Ecdsa, &kCurves[0]},
    {BCRYPT_ECDSA_P384_ALGORITHM, AlgKind::Ecdsa, &kCurves[1]},
    {BCRYPT_ECDSA_P521_ALGORITHM, AlgKind::Ecdsa, &kCurves[2]},
};

// A UTF-16 property value of cb bytes equals `expected`; a terminating NUL inside the
// counted bytes is allowed.
bool wideValueEquals(const UCHAR* value, ULONG cb, LPCWSTR expected) {
    if (cb % 2 != 0) return false;
    size_t count = cb / 2;
    std::u16string text(count, u'\0');
    memcpy(&text[0], value, cb);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text == expected;
}

}  // namespace

void SecretBytes::clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void SecretBytes::assign(const uint8_t* p, size_t n) {
    clear();
    bytes_.assign(p, p + n);
}

void SecretBytes::resize(size_t n) {
    clear();
    bytes_.resize(n);
}

Key::~Key() { EVP_PKEY_free(pkey); }

bool wideEquals(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) return false;
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

}  // namespace cng
}  // namespace winapi

using namespace winapi::cng;

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptOpenAlgorithmProvider", &err)) return static_cast<NTSTATUS>(err);
    if (phAlgorithm == nullptr || pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
    *phAlgorithm = nullptr;
    if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (pszImplementation != nullptr) return STATUS_NOT_FOUND;
    for (const AlgorithmName& entry : kAlgorithms) {
        if (!wideEquals(pszAlgId, entry.name)) continue;
        auto algorithm = std::make_shared<Algorithm>();
        algorithm->kind = entry.kind;
        algorithm->curve = entry.curve;
        *phAlgorithm = winapi::handleInsert(algorithm);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptCloseAlgorithmProvider", &err)) return static_cast<NTSTATUS>(err);
    if (!lookup<Algorithm>(hAlgorithm)) return STATUS_INVALID_HANDLE;
    if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
    return removeAs<Algorithm>(hAlgorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                           ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptSetProperty", &err)) return static_cast<NTSTATUS>(err);
    auto algorithm = lookup<Algorithm>(hObject);
    if (!algorithm) return lookup<winapi::Object>(hObject) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
    if (pszProperty == nullptr || pbInput == nullptr || dwFlags != 0 || cbInput % 2 != 0)
        return STATUS_INVALID_PARAMETER;
    if (algorithm->kind != AlgKind::Aes || !wideEquals(pszProperty, BCRYPT_CHAINING_MODE)) return STATUS_NOT_SUPPORTED;
    if (!wideValueEquals(pbInput, cbInput, BCRYPT_CHAIN_MODE_GCM)) return STATUS_NOT_SUPPORTED;
    algorithm->gcm = true;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptGetProperty", &err)) return static_cast<NTSTATUS>(err);
    auto algorithm = lookup<Algorithm>(hObject);
    if (!algorithm) return lookup<winapi::Object>(hObject) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
    if (pszProperty == nullptr || pcbResult == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (algorithm->kind != AlgKind::Aes || !algorithm->gcm || !wideEquals(pszProperty, BCRYPT_AUTH_TAG_LENGTH))
        return STATUS_NOT_SUPPORTED;
    const BCRYPT_AUTH_TAG_LENGTHS_STRUCT lengths = {12, 16, 1};
    *pcbResult = sizeof lengths;
    if (pbOutput == nullptr) return STATUS_SUCCESS;
    if (cbOutput < sizeof lengths) return STATUS_BUFFER_TOO_SMALL;
    memcpy(pbOutput, &lengths, sizeof lengths);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
    DWORD err;
    if (winapi::faultHit("BCryptDestroyKey", &err)) return static_cast<NTSTATUS>(err);
    return removeAs<Key>(hKey) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
