// CryptProtectMemory / CryptUnprotectMemory: AES-256-XTS in place.
//
// XTS keeps the length (no IV or tag to store) and, unlike CBC under a fixed IV, makes
// each 16-byte block depend on its position, so repeated blocks do not show. The
// buffer is processed in data units of 1 MiB, the unit number mixed into the tweak.
// Same-process scope: a random 64-byte key and 16-byte tweak made once per process.
// Cross-process and same-logon scopes: key and tweak derived with HKDF-SHA-256 from
// the per-user key file, one label per scope.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/evpFetch.h"
#include "crypt32/crypt32Internal.h"
#include "winapi/dpapi.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace {

constexpr size_t kXtsKey = 64;
constexpr size_t kTweak = 16;
constexpr size_t kUnit = size_t(1) << 20;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

struct MemoryKey {
    uint8_t key[kXtsKey];
    uint8_t tweak[kTweak];
    ~MemoryKey() { OPENSSL_cleanse(this, sizeof *this); }
};

// XTS refuses a key whose two halves are equal.
bool halvesDiffer(const uint8_t* key) { return CRYPTO_memcmp(key, key + kXtsKey / 2, kXtsKey / 2) != 0; }

bool processKey(MemoryKey* out) {
    static std::mutex lock;
    static MemoryKey key;
    static bool ready = false;
    std::lock_guard<std::mutex> guard(lock);
    if (!ready) {
        if (RAND_bytes(key.key, kXtsKey) != 1 || RAND_bytes(key.tweak, kTweak) != 1 || !halvesDiffer(key.key))
            return false;
        ready = true;
    }
    memcpy(out->key, key.key, kXtsKey);
    memcpy(out->tweak, key.tweak, kTweak);
    return true;
}

// 0 or the error to report.
DWORD userScopeKey(DWORD scope, MemoryKey* out) {
    uint8_t userKey[winapi::crypt32::kUserKeyLength];
    const DWORD error = winapi::crypt32::userKeyLoad(userKey);
    if (error != 0) return error;
    const char* label = scope == CRYPTPROTECTMEMORY_CROSS_PROCESS ? "memory protection, cross-process"
                                                                    : "memory protection, same logon";
    uint8_t derived[kXtsKey + kTweak];
    EVP_KDF* kdf = winapi::evp::hkdf();
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, userKey, sizeof userKey),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label), strlen(label)),
        OSSL_PARAM_construct_end()};
    bool ok = ctx != nullptr && EVP_KDF_derive(ctx, derived, sizeof derived, params) == 1;
    EVP_KDF_CTX_free(ctx);
    OPENSSL_cleanse(userKey, sizeof userKey);
    ok = ok && halvesDiffer(derived);
    if (ok) {
        memcpy(out->key, derived, kXtsKey);
        memcpy(out->tweak, derived + kXtsKey, kTweak);
    }
    OPENSSL_cleanse(derived, sizeof derived);
    return ok ? 0 : static_cast<DWORD>(NTE_FAIL);
}

BOOL run(const char* function, LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags, bool encrypt) {
    DWORD err;
    if (winapi::faultHit(function, &err)) return FALSE;
    if (pDataIn == nullptr && cbDataIn != 0) return fail(ERROR_INVALID_PARAMETER);
    if (cbDataIn % CRYPTPROTECTMEMORY_BLOCK_SIZE != 0) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != CRYPTPROTECTMEMORY_SAME_PROCESS && dwFlags != CRYPTPROTECTMEMORY_CROSS_PROCESS &&
        dwFlags != CRYPTPROTECTMEMORY_SAME_LOGON)
        return fail(ERROR_INVALID_PARAMETER);
    if (cbDataIn == 0) return TRUE;

    MemoryKey key;
    if (dwFlags == CRYPTPROTECTMEMORY_SAME_PROCESS) {
        if (!processKey(&key)) return fail(NTE_FAIL);
    } else {
        const DWORD error = userScopeKey(dwFlags, &key);
        if (error != 0) return fail(error);
    }

    auto* data = static_cast<uint8_t*>(pDataIn);
    std::vector<uint8_t> work(cbDataIn);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr;
    for (size_t offset = 0, unit = 0; ok && offset < cbDataIn; offset += kUnit, ++unit) {
        const size_t len = std::min(kUnit, cbDataIn - offset);
        uint8_t tweak[kTweak];
        memcpy(tweak, key.tweak, kTweak);
        for (size_t i = 0; i < 8; ++i) tweak[i] ^= static_cast<uint8_t>(unit >> (8 * i));
        int outLen = 0;
        // The first unit sets the cipher up; the others keep it and take key and tweak.
        const EVP_CIPHER* cipher = unit == 0 ? winapi::evp::aes256Xts() : nullptr;
        ok = (unit != 0 || cipher != nullptr) &&
             EVP_CipherInit_ex2(ctx, cipher, key.key, tweak, encrypt, nullptr) == 1 &&
             EVP_CipherUpdate(ctx, work.data() + offset, &outLen, data + offset, static_cast<int>(len)) == 1 &&
             static_cast<size_t>(outLen) == len;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (ok) memcpy(data, work.data(), cbDataIn);
    OPENSSL_cleanse(work.data(), work.size());
    return ok ? TRUE : fail(NTE_FAIL);
}

}  // namespace

BOOL CryptProtectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
    return run("CryptProtectMemory", pDataIn, cbDataIn, dwFlags, true);
}

BOOL CryptUnprotectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
    return run("CryptUnprotectMemory", pDataIn, cbDataIn, dwFlags, false);
}
