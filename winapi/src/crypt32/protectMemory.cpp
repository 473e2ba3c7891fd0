// CryptProtectMemory / CryptUnprotectMemory: AES-256-XTS in place.
//
// XTS keeps the length (no IV or tag to store) and, unlike CBC under a fixed IV, makes
// each 16-byte block depend on its position, so repeated blocks do not show. The
// buffer is processed in data units of 1 MiB, the unit number mixed into the tweak.
// Same-process scope: a random 64-byte key and 16-byte tweak made once per process,
// with a cipher context per direction keyed once (the scope the TLS client uses around
// every record, so its cost is a tweak and the data).
// Cross-process and same-logon scopes: key and tweak derived with HKDF-SHA-256 from
// the per-user key file, one label per scope.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/evpFetch.h"
#include "core/internal.h"
#include "crypt32/crypt32Internal.h"
#include "winapi/dpapi.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace {

constexpr size_t kXtsKey = 64;
constexpr size_t kTweak = 16;
constexpr size_t kUnit = size_t(1) << 20;

using winapi::fail;

struct MemoryKey {
    uint8_t key[kXtsKey];
    uint8_t tweak[kTweak];
    ~MemoryKey() { OPENSSL_cleanse(this, sizeof *this); }
};

// XTS refuses a key whose two halves are equal.
bool halvesDiffer(const uint8_t* key) { return CRYPTO_memcmp(key, key + kXtsKey / 2, kXtsKey / 2) != 0; }

// The cipher contexts of the same-process key, one per direction, keyed once and kept
// for the life of the process: an operation then only sets each unit's tweak. The
// contexts hold the key schedule of the process key, which lives as long anyway. One
// operation uses them at a time; another that finds them taken keys contexts of its
// own, so that threads never queue behind a long buffer.
struct ProcessContexts {
    std::atomic<bool> busy{false};  // taken by the operation using the contexts
    EVP_CIPHER_CTX* ctx[2] = {};    // [0] decrypt, [1] encrypt
    uint8_t tweak[kTweak] = {};
};

// The process's random key and tweak, made once (null when no random bytes or no
// cipher could be had; a later call tries again).
std::atomic<ProcessContexts*> g_processContexts{nullptr};  // never freed: threads may still call at exit

ProcessContexts* processContexts(MemoryKey* keyOut) {
    ProcessContexts* contexts = g_processContexts.load(std::memory_order_acquire);
    if (contexts != nullptr && keyOut == nullptr) return contexts;
    static std::mutex lock;
    static MemoryKey key;
    std::lock_guard<std::mutex> guard(lock);
    contexts = g_processContexts.load(std::memory_order_relaxed);
    if (contexts == nullptr) {
        const EVP_CIPHER* cipher = winapi::evp::aes256Xts();
        if (cipher == nullptr || RAND_bytes(key.key, kXtsKey) != 1 || RAND_bytes(key.tweak, kTweak) != 1 ||
            !halvesDiffer(key.key))
            return nullptr;
        auto* made = new (std::nothrow) ProcessContexts;
        if (made == nullptr) return nullptr;
        bool ok = true;
        for (int encrypt = 0; encrypt < 2 && ok; ++encrypt) {
            made->ctx[encrypt] = EVP_CIPHER_CTX_new();
            ok = made->ctx[encrypt] != nullptr &&
                 EVP_CipherInit_ex2(made->ctx[encrypt], cipher, key.key, key.tweak, encrypt, nullptr) == 1;
        }
        if (!ok) {
            EVP_CIPHER_CTX_free(made->ctx[0]);
            EVP_CIPHER_CTX_free(made->ctx[1]);
            delete made;
            return nullptr;
        }
        memcpy(made->tweak, key.tweak, kTweak);
        contexts = made;
        g_processContexts.store(made, std::memory_order_release);
    }
    if (keyOut != nullptr) {
        memcpy(keyOut->key, key.key, kXtsKey);
        memcpy(keyOut->tweak, key.tweak, kTweak);
    }
    return contexts;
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

// XTS over the buffer, unit by unit, on a context that holds the key (key null) or
// is keyed here. A buffer of one unit is processed in place: XTS checks everything
// before it writes, so a failure leaves it as it was. Longer buffers go through a
// work copy and are written back only when every unit succeeded.
bool xts(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* baseTweak, uint8_t* data, size_t length,
         bool encrypt) {
    std::vector<uint8_t> work(length > kUnit ? length : 0);
    uint8_t* out = work.empty() ? data : work.data();
    bool ok = true;
    for (size_t offset = 0, unit = 0; ok && offset < length; offset += kUnit, ++unit) {
        const size_t len = std::min(kUnit, length - offset);
        uint8_t tweak[kTweak];
        memcpy(tweak, baseTweak, kTweak);
        if (unit != 0)
            for (size_t i = 0; i < 8; ++i) tweak[i] ^= static_cast<uint8_t>(unit >> (8 * i));
        int outLen = 0;
        // A context to key takes the cipher with its first unit; the others keep it.
        const EVP_CIPHER* cipher = key != nullptr && unit == 0 ? winapi::evp::aes256Xts() : nullptr;
        ok = (key == nullptr || unit != 0 || cipher != nullptr) &&
             EVP_CipherInit_ex2(ctx, cipher, key, tweak, encrypt, nullptr) == 1 &&
             EVP_CipherUpdate(ctx, out + offset, &outLen, data + offset, static_cast<int>(len)) == 1 &&
             static_cast<size_t>(outLen) == len;
    }
    if (!work.empty()) {
        if (ok) memcpy(data, work.data(), length);
        OPENSSL_cleanse(work.data(), work.size());
    }
    return ok;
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
    auto* data = static_cast<uint8_t*>(pDataIn);

    if (dwFlags == CRYPTPROTECTMEMORY_SAME_PROCESS) {
        ProcessContexts* contexts = processContexts(nullptr);
        if (contexts == nullptr) return fail(NTE_FAIL);
        if (!contexts->busy.exchange(true, std::memory_order_acquire)) {
            const bool ok = xts(contexts->ctx[encrypt ? 1 : 0], nullptr, contexts->tweak, data, cbDataIn, encrypt);
            contexts->busy.store(false, std::memory_order_release);
            return ok ? TRUE : fail(NTE_FAIL);
        }
    }

    // The other scopes, and the same-process scope while its contexts are busy: a
    // context of this call's own.
    MemoryKey key;
    if (dwFlags == CRYPTPROTECTMEMORY_SAME_PROCESS) {
        if (processContexts(&key) == nullptr) return fail(NTE_FAIL);
    } else {
        const DWORD error = userScopeKey(dwFlags, &key);
        if (error != 0) return fail(error);
    }
    EVP_CIPHER_CTX* ctx = winapi::evp::cipherTake();
    const bool ok = ctx != nullptr && xts(ctx, key.key, key.tweak, data, cbDataIn, encrypt);
    winapi::evp::cipherGiveBack(ctx);
    return ok ? TRUE : fail(NTE_FAIL);
}

}  // namespace

BOOL CryptProtectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
    return run("CryptProtectMemory", pDataIn, cbDataIn, dwFlags, true);
}

BOOL CryptUnprotectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
    return run("CryptUnprotectMemory", pDataIn, cbDataIn, dwFlags, false);
}
