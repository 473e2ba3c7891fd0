// CNG algorithm providers, their properties, the import cache of a provider, and the
// key objects' common parts.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "bcrypt/cng.h"
#include "winapi/hooks.h"

namespace winapi {
namespace cng {

const Curve kCurves[kCurveCount] = {
    {0, "P-256", NID_X9_62_prime256v1, 256, 32, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC},
    {1, "P-384", NID_secp384r1, 384, 48, BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC},
    {2, "P-521", NID_secp521r1, 521, 66, BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC,
     BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC},
};

namespace {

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

EccMaterial::~EccMaterial() { EVP_PKEY_free(pkey); }

bool EccMaterial::matches(bool isPrivate, const uint8_t* body) const {
    if (isPrivate != hasPrivate) return false;
    const size_t n = curve->cbKey;
    if (isPrivate) {
        if (CRYPTO_memcmp(body + 2 * n, d.data(), n) != 0) return false;
        uint8_t any = 0;
        for (size_t i = 0; i < 2 * n; ++i) any |= body[i];
        if (any == 0) return true;  // the key of D, whose X and Y were computed
    }
    return CRYPTO_memcmp(body, x.data(), n) == 0 && CRYPTO_memcmp(body + n, y.data(), n) == 0;
}

std::shared_ptr<const EccMaterial> Algorithm::findImported(bool isPrivate, const uint8_t* body) {
    std::lock_guard<std::mutex> guard(importLock_);
    for (size_t i = 0; i < kImportCache && imported_[i]; ++i) {
        if (!imported_[i]->matches(isPrivate, body)) continue;
        std::shared_ptr<const EccMaterial> found = imported_[i];
        for (size_t j = i; j > 0; --j) imported_[j] = std::move(imported_[j - 1]);
        imported_[0] = found;
        return found;
    }
    return nullptr;
}

void Algorithm::rememberImported(std::shared_ptr<const EccMaterial> material) {
    std::lock_guard<std::mutex> guard(importLock_);
    for (size_t j = kImportCache - 1; j > 0; --j) imported_[j] = std::move(imported_[j - 1]);
    imported_[0] = std::move(material);
}

bool wideEquals(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) return false;
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool wideValueEquals(const void* value, ULONG cb, LPCWSTR expected) {
    if (value == nullptr || cb % 2 != 0) return false;
    size_t count = cb / 2;
    const auto* bytes = static_cast<const uint8_t*>(value);
    auto unit = [&](size_t i) {
        char16_t c;
        memcpy(&c, bytes + 2 * i, sizeof c);
        return c;
    };
    while (count > 0 && unit(count - 1) == u'\0') --count;
    size_t i = 0;
    for (; i < count; ++i)
        if (expected[i] == u'\0' || unit(i) != expected[i]) return false;
    return expected[i] == u'\0';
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
    // The provider was live a moment ago and handle values are never reused: what
    // goes is that provider, unless another thread closed it in between.
    return winapi::handleRemove(hAlgorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                           ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptSetProperty", &err)) return static_cast<NTSTATUS>(err);
    auto algorithm = lookup<Algorithm>(hObject);
    if (!algorithm) return winapi::handleLookup(hObject) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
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
    if (!algorithm) return winapi::handleLookup(hObject) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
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
