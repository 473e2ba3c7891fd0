// CryptoAPI subset over OpenSSL 3: key-container providers, random numbers,
// SHA-256/SHA-384, HMAC, plaintext key import and AES-CBC without padding.
//
// Key containers persist as empty marker files under <stateDir>/keysets, one per
// container, named "c" + the hex of the container name, created with O_EXCL.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/evpFetch.h"
#include "core/internal.h"
#include "core/reuse.h"
#include "kroBytes.h"
#include "winapi/wincrypt.h"

namespace {

using winapi::Object;

constexpr size_t kAesBlock = 16;
constexpr size_t kMaxContainerName = 127;
using winapi::evp::kEvpChunk;
// Work on at most this many bytes runs on an object in place, under the table's lock
// on its handle; longer work takes a reference first.
constexpr size_t kShortWork = 16384;

using winapi::fail;

// Key bytes: up to kInlineKey of them in the object itself (every AES key and the
// usual HMAC keys), longer ones on the heap; wiped when replaced or destroyed.
class KeyBytes {
public:
    KeyBytes() = default;
    KeyBytes(const KeyBytes& other) { assign(other.data(), other.size()); }
    KeyBytes& operator=(const KeyBytes& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    ~KeyBytes() { clear(); }

    void assign(const uint8_t* bytes, size_t length) {
        clear();
        if (length > kInlineKey)
            heap_.assign(bytes, bytes + length);
        else if (length != 0)
            memcpy(inline_, bytes, length);
        size_ = length;
    }
    const uint8_t* data() const { return size_ > kInlineKey ? heap_.data() : inline_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    static constexpr size_t kInlineKey = 64;
    void clear() {
        if (!heap_.empty()) {
            OPENSSL_cleanse(heap_.data(), heap_.size());
            std::vector<uint8_t>().swap(heap_);
        }
        if (size_ != 0 && size_ <= kInlineKey) OPENSSL_cleanse(inline_, size_);
        size_ = 0;
    }
    uint8_t inline_[kInlineKey] = {};
    std::vector<uint8_t> heap_;
    size_t size_ = 0;
};

class CryptProvider final : public Object {
public:
    std::string container;
};

// The tag of a provider handle: the calls that only need to know that a handle is a
// live provider read it, with no lock and no reference.
constexpr uint32_t kProviderTag = 0x50524F56u;  // "PROV"

bool isProvider(HCRYPTPROV handle) {
    uint32_t tag = 0;
    return winapi::handleReadTag(reinterpret_cast<HANDLE>(handle), &tag) && tag == kProviderTag;
}

class CryptKey final : public Object {
public:
    enum class Kind { Aes, Hmac };
    ~CryptKey() override { OPENSSL_cleanse(chain, sizeof chain); }
    Kind kind = Kind::Aes;
    KeyBytes key;
    uint8_t chain[kAesBlock] = {};  // the running CBC chain value: KP_IV, then the last ciphertext block
};

const char* digestName(ALG_ID alg);

class CryptHash final : public Object {
public:
    ~CryptHash() override {
        EVP_MD_CTX_free(md);
        winapi::evp::hmacGiveBack(mac, digestName(hmacHash));
        if (valueLen != 0) OPENSSL_cleanse(value, sizeof value);
    }
    ALG_ID alg = 0;
    ALG_ID hmacHash = 0;  // HMAC objects: the hash chosen by HP_HMAC_INFO, 0 until set
    EVP_MD_CTX* md = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    KeyBytes hmacKey;
    bool dataSeen = false;
    bool finished = false;
    uint8_t value[EVP_MAX_MD_SIZE] = {};
    size_t valueLen = 0;

    ALG_ID digestAlg() const { return alg == CALG_HMAC ? hmacHash : alg; }
    bool ready() const { return alg != CALG_HMAC || hmacHash != 0; }
};

template <class T>
std::shared_ptr<T> lookupHandle(ULONG_PTR handle) {
    return winapi::handleLookupAs<T>(reinterpret_cast<HANDLE>(handle));
}

// f(T&) on the live T behind a handle, run under the table's lock on that handle (so
// f must be short and touch no other handle), sparing the reference count changes of
// a lookup; false when the handle is not a live T.
template <class T, class F>
bool visitAs(ULONG_PTR handle, F&& f) {
    struct Call {
        std::remove_reference_t<F>* f;
        bool isT;
    } call = {&f, false};
    const bool live = winapi::handleVisit(
        reinterpret_cast<HANDLE>(handle),
        [](Object& object, void* context) {
            auto* c = static_cast<Call*>(context);
            const Object& dynamic = object;
            if (typeid(dynamic) != typeid(T)) return;
            c->isT = true;
            (*c->f)(static_cast<T&>(object));
        },
        &call);
    return live && call.isT;
}

// Close a handle that is a live T, in one step of the table.
template <class T>
bool removeHandle(ULONG_PTR handle) {
    return winapi::handleRemoveIf(reinterpret_cast<HANDLE>(handle),
                                  [](const Object& object) { return typeid(object) == typeid(T); }) != nullptr;
}

const char* digestName(ALG_ID alg) {
    switch (alg) {
        case CALG_SHA_256: return "SHA256";
        case CALG_SHA_384: return "SHA384";
        default: return nullptr;
    }
}

const EVP_MD* digestOf(ALG_ID alg) {
    switch (alg) {
        case CALG_SHA_256: return winapi::evp::sha256();
        case CALG_SHA_384: return winapi::evp::sha384();
        default: return nullptr;
    }
}

size_t digestSize(ALG_ID alg) { return alg == CALG_SHA_384 ? 48 : 32; }

// ---- Key containers ---------------------------------------------------------

// Empty when the state directory is refused: no container exists and none is made.
std::string containerDirectory() {
    const std::string state = winapi::stateDir();
    return state.empty() ? state : state + "/keysets";
}

std::string containerPath(const std::string& name) {
    if (containerDirectory().empty()) return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string file = "c";
    for (unsigned char c : name) {
        file += digits[c >> 4];
        file += digits[c & 15];
    }
    return containerDirectory() + "/" + file;
}

bool containerExists(const std::string& name) {
    struct stat st;
    return stat(containerPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 0, NTE_EXISTS or NTE_FAIL.
DWORD containerCreate(const std::string& name) {
    if (mkdir(containerDirectory().c_str(), 0700) != 0 && errno != EEXIST) return NTE_FAIL;
    int fd = open(containerPath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? NTE_EXISTS : NTE_FAIL;
    close(fd);
    return 0;
}

// ---- Hash helpers -----------------------------------------------------------

// Start the digest or MAC of a hash object whose algorithm is known.
bool hashStart(CryptHash& hash) {
    const char* name = digestName(hash.digestAlg());
    if (hash.alg != CALG_HMAC) {
        const EVP_MD* md = digestOf(hash.digestAlg());
        hash.md = EVP_MD_CTX_new();
        return hash.md != nullptr && md != nullptr && EVP_DigestInit_ex2(hash.md, md, nullptr) == 1;
    }
    hash.mac = winapi::evp::hmacTake(name);  // its digest already set
    if (hash.mac == nullptr) return false;
    static const uint8_t emptyKey = 0;
    const uint8_t* key = hash.hmacKey.empty() ? &emptyKey : hash.hmacKey.data();
    return EVP_MAC_init(hash.mac, key, hash.hmacKey.size(), nullptr) == 1;
}

bool hashFinish(CryptHash& hash) {
    if (hash.finished) return true;
    if (hash.md != nullptr) {
        unsigned len = 0;
        if (EVP_DigestFinal_ex(hash.md, hash.value, &len) != 1) return false;
        hash.valueLen = len;
    } else {
        size_t len = 0;
        if (EVP_MAC_final(hash.mac, hash.value, &len, sizeof hash.value) != 1) return false;
        hash.valueLen = len;
    }
    hash.finished = true;
    return true;
}

// Write a value by the size protocol of CryptGetHashParam.
BOOL putParam(const void* value, DWORD size, BYTE* pbData, DWORD* pdwDataLen) {
    if (pbData == nullptr) {
        *pdwDataLen = size;
        return TRUE;
    }
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        return fail(ERROR_MORE_DATA);
    }
    memcpy(pbData, value, size);
    *pdwDataLen = size;
    return TRUE;
}

// The checks and work of CryptSetHashParam on a live hash: 0 or the error.
DWORD hashSetParam(CryptHash& hash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    if (pbData == nullptr) return ERROR_INVALID_PARAMETER;
    if (dwParam != HP_HMAC_INFO || hash.alg != CALG_HMAC) return NTE_BAD_TYPE;
    HMAC_INFO info;
    memcpy(&info, pbData, sizeof info);
    if (info.HashAlgid != CALG_SHA_256 && info.HashAlgid != CALG_SHA_384) return NTE_BAD_ALGID;
    if (info.cbInnerString != 0 || info.cbOuterString != 0) return ERROR_NOT_SUPPORTED;
    if (hash.dataSeen || hash.finished) return NTE_BAD_HASH_STATE;
    winapi::evp::hmacGiveBack(hash.mac, digestName(hash.hmacHash));
    hash.mac = nullptr;
    hash.hmacHash = info.HashAlgid;
    if (!hashStart(hash)) {
        hash.hmacHash = 0;
        return NTE_FAIL;
    }
    return 0;
}

// The checks and work of CryptHashData on a live hash: 0 or the error.
DWORD hashData(CryptHash& hash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    if (pbData == nullptr && dwDataLen != 0) return ERROR_INVALID_PARAMETER;
    if (hash.finished || !hash.ready()) return NTE_BAD_HASH_STATE;
    for (size_t done = 0; done < dwDataLen;) {
        const size_t piece = std::min<size_t>(dwDataLen - done, kEvpChunk);
        const bool ok = hash.md != nullptr ? EVP_DigestUpdate(hash.md, pbData + done, piece) == 1
                                           : EVP_MAC_update(hash.mac, pbData + done, piece) == 1;
        if (!ok) return NTE_FAIL;
        done += piece;
    }
    hash.dataSeen = true;
    return 0;
}

// The checks and work of CryptEncrypt / CryptDecrypt on a live key: 0 or the error.
DWORD cbcWork(CryptKey& key, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
              DWORD dwBufLen, bool encrypt) {
    if (hHash != 0) return NTE_BAD_HASH;
    if (Final) return ERROR_NOT_SUPPORTED;
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    if (pdwDataLen == nullptr) return ERROR_INVALID_PARAMETER;
    if (key.kind != CryptKey::Kind::Aes) return NTE_BAD_KEY;
    const size_t len = *pdwDataLen;
    if (len % kAesBlock != 0) return NTE_BAD_DATA;
    if (pbData == nullptr) return 0;  // size query: the output is as long as the input
    if (encrypt && len > dwBufLen) return ERROR_MORE_DATA;
    if (len == 0) return 0;

    // In place. The chain continues from the last ciphertext block: of the output when
    // encrypting, of the input when decrypting (kept before it is overwritten).
    uint8_t lastIn[kAesBlock];
    memcpy(lastIn, pbData + len - kAesBlock, kAesBlock);
    const EVP_CIPHER* cipher = winapi::evp::aesCbc(key.key.size());
    EVP_CIPHER_CTX* ctx = winapi::evp::cipherTake();
    bool ok = ctx != nullptr && cipher != nullptr &&
              EVP_CipherInit_ex2(ctx, cipher, key.key.data(), key.chain, encrypt, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    for (size_t done = 0; ok && done < len;) {
        const size_t piece = std::min(len - done, kEvpChunk);
        int outLen = 0;
        ok = EVP_CipherUpdate(ctx, pbData + done, &outLen, pbData + done, static_cast<int>(piece)) == 1 &&
             static_cast<size_t>(outLen) == piece;
        done += piece;
    }
    winapi::evp::cipherGiveBack(ctx);
    if (ok) memcpy(key.chain, encrypt ? pbData + len - kAesBlock : lastIn, kAesBlock);
    OPENSSL_cleanse(lastIn, sizeof lastIn);
    return ok ? 0 : static_cast<DWORD>(NTE_FAIL);
}

// CryptEncrypt / CryptDecrypt: short data on the key in place, long data under a
// reference, so the table's lock on the handle is not held for long.
BOOL cbcRun(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
            DWORD dwBufLen, bool encrypt) {
    DWORD error = ERROR_INVALID_HANDLE;
    auto run = [&](CryptKey& key) { error = cbcWork(key, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen, encrypt); };
    if (pdwDataLen == nullptr || *pdwDataLen <= kShortWork) {
        visitAs<CryptKey>(hKey, run);
    } else if (auto key = lookupHandle<CryptKey>(hKey)) {
        run(*key);
    }
    return error == 0 ? TRUE : fail(error);
}

// ---- Random numbers -----------------------------------------------------------

// Small draws are served from a block of OpenSSL output kept per thread. A call into
// OpenSSL's generator costs about the same for 16 bytes as for a few hundred (its
// locks, parameter look-ups and a fork check by system call), and the record layer
// asks for 16 or 32 bytes per record. Bytes are wiped from the block as they are
// handed out, so it holds only bytes nobody has seen; it is wiped when its thread
// ends, and in a child process right after fork, so that parent and child never
// hand out the same bytes. Plain storage without a destructor (usable at any point
// of the thread's life); RandomBlockWipe wipes it when the thread ends, and from
// then on the thread draws from OpenSSL directly.
constexpr size_t kRandomBlock = 512;
constexpr size_t kRandomPooledDraw = 64;  // longer draws go to OpenSSL directly

struct RandomBlock {
    uint8_t bytes[kRandomBlock];
    size_t left;  // unissued bytes, at the end of `bytes`
    bool ended;
};
thread_local RandomBlock t_random;

void randomBlockWipe() {
    RandomBlock& block = t_random;
    OPENSSL_cleanse(block.bytes, sizeof block.bytes);
    block.left = 0;
}

struct RandomBlockWipe {
    ~RandomBlockWipe() {
        randomBlockWipe();
        t_random.ended = true;
    }
};
thread_local RandomBlockWipe t_randomWipe;

bool randomDirect(BYTE* out, size_t length) {
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, kEvpChunk);
        if (RAND_bytes(out + done, static_cast<int>(piece)) != 1) return false;
        done += piece;
    }
    return true;
}

bool randomDraw(BYTE* out, size_t length) {
    RandomBlock& block = t_random;
    if (length > kRandomPooledDraw || block.ended) return randomDirect(out, length);
    // The one thread of a child starts with an empty block (the handler runs in it).
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, randomBlockWipe) == 0;
    if (!forkHandled) return randomDirect(out, length);
    if (block.left < length) {
        static_cast<void>(&t_randomWipe);  // the thread wipes its block when it ends
        randomBlockWipe();
        if (RAND_bytes(block.bytes, static_cast<int>(kRandomBlock)) != 1) {
            randomBlockWipe();
            return false;
        }
        block.left = kRandomBlock;
    }
    uint8_t* next = block.bytes + (kRandomBlock - block.left);
    memcpy(out, next, length);
    OPENSSL_cleanse(next, length);
    block.left -= length;
    return true;
}

}  // namespace

// ---- Providers --------------------------------------------------------------

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags) {
    DWORD err;
    if (winapi::faultHit("CryptAcquireContextA", &err)) return FALSE;
    if (phProv == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    if (dwProvType != PROV_RSA_AES) return fail(NTE_BAD_PROV_TYPE);
    if (szProvider != nullptr && strcmp(szProvider, MS_ENH_RSA_AES_PROV_A) != 0) return fail(NTE_KEYSET_NOT_DEF);
    if ((dwFlags & ~CRYPT_NEWKEYSET) != 0) return fail(NTE_BAD_FLAGS);
    std::string name = szContainer != nullptr ? szContainer : "";
    if (name.size() > kMaxContainerName) return fail(NTE_BAD_KEYSET_PARAM);

    if (dwFlags & CRYPT_NEWKEYSET) {
        DWORD created = containerCreate(name);
        if (created != 0) return fail(created);
    } else if (!containerExists(name)) {
        return fail(NTE_BAD_KEYSET);
    }
    auto provider = std::make_shared<CryptProvider>();
    provider->container = name;
    *phProv = reinterpret_cast<HCRYPTPROV>(winapi::handleInsertTagged(provider, kProviderTag));
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    DWORD err;
    if (winapi::faultHit("CryptReleaseContext", &err)) return FALSE;
    if (!lookupHandle<CryptProvider>(hProv)) return fail(ERROR_INVALID_HANDLE);
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    if (!removeHandle<CryptProvider>(hProv)) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    DWORD err;
    if (winapi::faultHit("CryptGenRandom", &err)) return FALSE;
    if (!isProvider(hProv)) return fail(ERROR_INVALID_HANDLE);
    if (dwLen == 0) return TRUE;
    if (pbBuffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
    return randomDraw(pbBuffer, dwLen) ? TRUE : fail(NTE_FAIL);
}

// ---- Hashes -----------------------------------------------------------------

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    DWORD err;
    if (winapi::faultHit("CryptCreateHash", &err)) return FALSE;
    if (!isProvider(hProv)) return fail(ERROR_INVALID_HANDLE);
    if (phHash == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    auto hash = winapi::makeReused<CryptHash>();
    hash->alg = Algid;
    if (Algid == CALG_SHA_256 || Algid == CALG_SHA_384) {
        if (hKey != 0) return fail(NTE_BAD_KEY);
        if (!hashStart(*hash)) return fail(NTE_NO_MEMORY);
    } else if (Algid == CALG_HMAC) {
        if (hKey == 0) return fail(NTE_BAD_KEY);
        bool hmacKey = false;
        const bool live = visitAs<CryptKey>(hKey, [&](CryptKey& key) {
            hmacKey = key.kind == CryptKey::Kind::Hmac;
            if (hmacKey) hash->hmacKey = key.key;
        });
        if (!live) return fail(ERROR_INVALID_HANDLE);
        if (!hmacKey) return fail(NTE_BAD_KEY);
    } else {
        return fail(NTE_BAD_ALGID);
    }
    *phHash = reinterpret_cast<HCRYPTHASH>(winapi::handleInsert(hash));
    return TRUE;
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    DWORD err;
    if (winapi::faultHit("CryptSetHashParam", &err)) return FALSE;
    // Short work (at most the keying of an HMAC), done on the object in place.
    DWORD error = ERROR_INVALID_HANDLE;
    visitAs<CryptHash>(hHash, [&](CryptHash& hash) { error = hashSetParam(hash, dwParam, pbData, dwFlags); });
    return error == 0 ? TRUE : fail(error);
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    DWORD err;
    if (winapi::faultHit("CryptHashData", &err)) return FALSE;
    // Short data is hashed on the object in place; long data under a reference, so the
    // table's lock on the handle is not held for long.
    DWORD error = ERROR_INVALID_HANDLE;
    auto run = [&](CryptHash& hash) { error = hashData(hash, pbData, dwDataLen, dwFlags); };
    if (dwDataLen <= kShortWork) {
        visitAs<CryptHash>(hHash, run);
    } else if (auto hash = lookupHandle<CryptHash>(hHash)) {
        run(*hash);
    }
    return error == 0 ? TRUE : fail(error);
}

BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
    DWORD err;
    if (winapi::faultHit("CryptDuplicateHash", &err)) return FALSE;
    auto source = lookupHandle<CryptHash>(hHash);
    if (!source) return fail(ERROR_INVALID_HANDLE);
    if (pdwReserved != nullptr || phHash == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    if (dwFlags != 0) return fail(NTE_BAD_FLAGS);
    auto copy = std::make_shared<CryptHash>();
    copy->alg = source->alg;
    copy->hmacHash = source->hmacHash;
    copy->hmacKey = source->hmacKey;
    copy->dataSeen = source->dataSeen;
    copy->finished = source->finished;
    copy->valueLen = source->valueLen;
    memcpy(copy->value, source->value, sizeof copy->value);
    if (source->md != nullptr) {
        copy->md = EVP_MD_CTX_new();
        if (copy->md == nullptr) return fail(NTE_NO_MEMORY);
        if (EVP_MD_CTX_copy_ex(copy->md, source->md) != 1) return fail(NTE_FAIL);
    }
    if (source->mac != nullptr) {
        copy->mac = EVP_MAC_CTX_dup(source->mac);
        if (copy->mac == nullptr) return fail(NTE_NO_MEMORY);
    }
    *phHash = reinterpret_cast<HCRYPTHASH>(winapi::handleInsert(copy));
    return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    DWORD err;
    if (winapi::faultHit("CryptGetHashParam", &err)) return FALSE;
    // The work is short (at most the final step of a digest), so it runs on the object
    // in place; last errors are the thread's own and take no lock of the table.
    BOOL result = FALSE;
    const bool live = visitAs<CryptHash>(hHash, [&](CryptHash& hash) {
        if (dwFlags != 0) {
            result = fail(NTE_BAD_FLAGS);
        } else if (pdwDataLen == nullptr) {
            result = fail(ERROR_INVALID_PARAMETER);
        } else if (dwParam != HP_HASHSIZE && dwParam != HP_HASHVAL) {
            result = fail(NTE_BAD_TYPE);
        } else if (!hash.ready()) {
            result = fail(NTE_BAD_HASH_STATE);
        } else {
            const DWORD size = static_cast<DWORD>(digestSize(hash.digestAlg()));
            if (dwParam == HP_HASHSIZE) {
                result = putParam(&size, sizeof size, pbData, pdwDataLen);
            } else if (pbData == nullptr) {
                *pdwDataLen = size;
                result = TRUE;
            } else if (*pdwDataLen < size) {
                *pdwDataLen = size;
                result = fail(ERROR_MORE_DATA);
            } else if (!hashFinish(hash)) {
                result = fail(NTE_FAIL);
            } else {
                result = putParam(hash.value, size, pbData, pdwDataLen);
            }
        }
    });
    return live ? result : fail(ERROR_INVALID_HANDLE);
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
    DWORD err;
    if (winapi::faultHit("CryptDestroyHash", &err)) return FALSE;
    if (!removeHandle<CryptHash>(hHash)) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// ---- Keys -------------------------------------------------------------------

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey) {
    DWORD err;
    if (winapi::faultHit("CryptImportKey", &err)) return FALSE;
    if (!isProvider(hProv)) return fail(ERROR_INVALID_HANDLE);
    if (pbData == nullptr || phKey == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    if ((dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_IPSEC_HMAC_KEY)) != 0) return fail(NTE_BAD_FLAGS);
    // PLAINTEXTKEYBLOB: BLOBHEADER (8) | u32 key length, little-endian | key.
    if (dwDataLen < sizeof(BLOBHEADER) + 4) return fail(NTE_BAD_DATA);
    BLOBHEADER header;
    memcpy(&header, pbData, sizeof header);
    if (header.bType != PLAINTEXTKEYBLOB) return fail(NTE_BAD_TYPE);
    if (header.bVersion != CUR_BLOB_VERSION) return fail(NTE_BAD_VER);
    if (hPubKey != 0) return fail(NTE_BAD_KEY);
    const BYTE* lenBytes = pbData + sizeof header;
    const uint32_t keyLen = kro::loadLe32(lenBytes);
    if (keyLen != dwDataLen - sizeof header - 4) return fail(NTE_BAD_DATA);

    auto key = winapi::makeReused<CryptKey>();
    const bool hmacFlag = (dwFlags & CRYPT_IPSEC_HMAC_KEY) != 0;
    switch (header.aiKeyAlg) {
        case CALG_AES_128:
        case CALG_AES_192:
        case CALG_AES_256: {
            if (hmacFlag) return fail(NTE_BAD_FLAGS);
            const uint32_t want = header.aiKeyAlg == CALG_AES_128 ? 16 : header.aiKeyAlg == CALG_AES_192 ? 24 : 32;
            if (keyLen != want) return fail(NTE_BAD_DATA);
            key->kind = CryptKey::Kind::Aes;
            break;
        }
        case CALG_RC2:
            // RC2 blobs serve only as carriers of HMAC keys of any length.
            if (!hmacFlag) return fail(NTE_BAD_ALGID);
            key->kind = CryptKey::Kind::Hmac;
            break;
        default:
            return fail(NTE_BAD_ALGID);
    }
    key->key.assign(lenBytes + 4, keyLen);
    *phKey = reinterpret_cast<HCRYPTKEY>(winapi::handleInsert(key));
    return TRUE;
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    DWORD err;
    if (winapi::faultHit("CryptSetKeyParam", &err)) return FALSE;
    DWORD error = ERROR_INVALID_HANDLE;
    visitAs<CryptKey>(hKey, [&](CryptKey& key) {
        if (dwFlags != 0) {
            error = NTE_BAD_FLAGS;
        } else if (pbData == nullptr) {
            error = ERROR_INVALID_PARAMETER;
        } else if (key.kind != CryptKey::Kind::Aes) {
            error = NTE_BAD_KEY;
        } else if (dwParam == KP_MODE) {
            DWORD mode;
            memcpy(&mode, pbData, sizeof mode);
            error = mode == CRYPT_MODE_CBC ? 0 : static_cast<DWORD>(NTE_BAD_DATA);
        } else if (dwParam == KP_IV) {
            memcpy(key.chain, pbData, kAesBlock);
            error = 0;
        } else {
            error = NTE_BAD_TYPE;
        }
    });
    return error == 0 ? TRUE : fail(error);
}

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen) {
    DWORD err;
    if (winapi::faultHit("CryptEncrypt", &err)) return FALSE;
    return cbcRun(hKey, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen, true);
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
    DWORD err;
    if (winapi::faultHit("CryptDecrypt", &err)) return FALSE;
    return cbcRun(hKey, hHash, Final, dwFlags, pbData, pdwDataLen, 0, false);
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    DWORD err;
    if (winapi::faultHit("CryptDestroyKey", &err)) return FALSE;
    if (!removeHandle<CryptKey>(hKey)) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
