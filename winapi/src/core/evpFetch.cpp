#include "core/evpFetch.h"

#include <openssl/core_names.h>

#include <cstring>

namespace winapi {
namespace evp {
namespace {

struct Fetched {
    EVP_CIPHER* gcm[3];  // AES-128, -192, -256
    EVP_CIPHER* cbc[3];
    EVP_CIPHER* xts256;
    EVP_MD* sha256;
    EVP_MD* sha384;
    EVP_MAC* hmac;
    EVP_KDF* tlsPrf;
    EVP_KDF* hkdf;
};

// Filled by the first caller; a function-local static is initialised once even when
// several threads arrive together (the others wait). Never freed: the objects live
// as long as the library.
const Fetched& fetched() {
    static const Fetched f = [] {
        Fetched r;
        const char* const gcmNames[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
        const char* const cbcNames[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
        for (int i = 0; i < 3; ++i) {
            r.gcm[i] = EVP_CIPHER_fetch(nullptr, gcmNames[i], nullptr);
            r.cbc[i] = EVP_CIPHER_fetch(nullptr, cbcNames[i], nullptr);
        }
        r.xts256 = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
        r.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        r.sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
        r.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        r.tlsPrf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
        r.hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        return r;
    }();
    return f;
}

int aesIndex(size_t keyLength) {
    switch (keyLength) {
        case 16: return 0;
        case 24: return 1;
        case 32: return 2;
        default: return -1;
    }
}

}  // namespace

const EVP_CIPHER* aesGcm(size_t keyLength) {
    const int i = aesIndex(keyLength);
    return i < 0 ? nullptr : fetched().gcm[i];
}

const EVP_CIPHER* aesCbc(size_t keyLength) {
    const int i = aesIndex(keyLength);
    return i < 0 ? nullptr : fetched().cbc[i];
}

const EVP_CIPHER* aes256Xts() { return fetched().xts256; }
const EVP_MD* sha256() { return fetched().sha256; }
const EVP_MD* sha384() { return fetched().sha384; }
EVP_MAC* hmac() { return fetched().hmac; }
EVP_MAC_CTX* hmacContext(const char* digest) {
    // An HMAC context under `digest` and an empty key (nothing secret), or null.
    auto make = [](const char* name) -> EVP_MAC_CTX* {
        EVP_MAC* mac = hmac();
        EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        if (ctx == nullptr) return nullptr;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
                               OSSL_PARAM_construct_end()};
        static const unsigned char emptyKey = 0;
        if (EVP_MAC_init(ctx, &emptyKey, 0, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    };
    if (digest == nullptr) return nullptr;
    // Made once, never freed, only ever read (copied) afterwards.
    static EVP_MAC_CTX* const sha256Template = make("SHA256");
    static EVP_MAC_CTX* const sha384Template = make("SHA384");
    EVP_MAC_CTX* source = strcmp(digest, "SHA256") == 0   ? sha256Template
                          : strcmp(digest, "SHA384") == 0 ? sha384Template
                                                          : nullptr;
    return source != nullptr ? EVP_MAC_CTX_dup(source) : make(digest);
}

namespace {

// Idle contexts of a thread: HMAC contexts, one per usual digest, each under an empty
// key (the record layer MACs every record under a fresh key, and re-keying a context
// costs less than copying the template and freeing the copy), and one cipher context,
// reset. Plain storage without a destructor, usable at any point of the thread's
// life; IdleContextsFree frees the contexts when the thread ends, and from then on
// nothing is kept.
struct IdleContexts {
    EVP_MAC_CTX* mac[2];  // SHA256, SHA384
    EVP_CIPHER_CTX* cipher;
    bool ended;
};
thread_local IdleContexts t_idle;

struct IdleContextsFree {
    ~IdleContextsFree() {
        IdleContexts& idle = t_idle;
        idle.ended = true;
        for (EVP_MAC_CTX*& ctx : idle.mac) {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
        }
        EVP_CIPHER_CTX_free(idle.cipher);
        idle.cipher = nullptr;
    }
};
thread_local IdleContextsFree t_idleFree;

int idleIndex(const char* digest) {
    if (digest == nullptr) return -1;
    if (strcmp(digest, "SHA256") == 0) return 0;
    if (strcmp(digest, "SHA384") == 0) return 1;
    return -1;
}

}  // namespace

EVP_MAC_CTX* hmacTake(const char* digest) {
    const int i = idleIndex(digest);
    IdleContexts& idle = t_idle;
    if (i >= 0 && idle.mac[i] != nullptr) {
        EVP_MAC_CTX* ctx = idle.mac[i];
        idle.mac[i] = nullptr;
        return ctx;
    }
    return hmacContext(digest);
}

void hmacGiveBack(EVP_MAC_CTX* ctx, const char* digest) {
    if (ctx == nullptr) return;
    const int i = idleIndex(digest);
    IdleContexts& idle = t_idle;
    static const unsigned char emptyKey = 0;
    if (i < 0 || idle.ended || idle.mac[i] != nullptr || EVP_MAC_init(ctx, &emptyKey, 0, nullptr) != 1) {
        EVP_MAC_CTX_free(ctx);
        return;
    }
    static_cast<void>(&t_idleFree);  // the thread frees what it keeps when it ends
    idle.mac[i] = ctx;
}

EVP_CIPHER_CTX* cipherTake() {
    IdleContexts& idle = t_idle;
    EVP_CIPHER_CTX* ctx = idle.cipher;
    idle.cipher = nullptr;
    return ctx != nullptr ? ctx : EVP_CIPHER_CTX_new();
}

void cipherGiveBack(EVP_CIPHER_CTX* ctx) {
    if (ctx == nullptr) return;
    IdleContexts& idle = t_idle;
    if (idle.ended || idle.cipher != nullptr || EVP_CIPHER_CTX_reset(ctx) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    static_cast<void>(&t_idleFree);  // the thread frees what it keeps when it ends
    idle.cipher = ctx;
}

EVP_KDF* tlsPrf() { return fetched().tlsPrf; }
EVP_KDF* hkdf() { return fetched().hkdf; }

}  // namespace evp
}  // namespace winapi
