// Objects behind the CNG handles and helpers shared by the bcrypt sources.
//
// What makes these objects cheap: OpenSSL algorithms are fetched once per process
// (core/evpFetch.h); the quick calls on a handle (properties, an AES operation) read
// what they need of the object under the table's lock on that handle instead of
// taking a reference (see visit); an AES key is immutable, so its operations need no
// lock of their own; an elliptic-curve key is checked and built once into immutable
// material (its bytes, and for ECDSA its OpenSSL key and the contexts of its
// operations).
//
// Key material lives exactly as long as the key objects that hold it: no provider or
// other object keeps a copy, so destroying the last handle of a key wipes its bytes
// and frees its OpenSSL key, which wipes its scalar.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "core/aesGcm.h"
#include "object.h"
#include "winapi/bcrypt.h"

namespace winapi {
namespace cng {

// One of the three prime curves, with the key-blob magics of both algorithms.
struct Curve {
    unsigned index;         // in kCurves
    const char* groupName;  // OpenSSL group name
    int nid;
    ULONG bits;
    ULONG cbKey;  // coordinate / scalar length in bytes
    ULONG ecdhPublicMagic, ecdhPrivateMagic, ecdsaPublicMagic, ecdsaPrivateMagic;
};
constexpr unsigned kCurveCount = 3;
extern const Curve kCurves[kCurveCount];  // P-256, P-384, P-521
constexpr size_t kMaxCbKey = 66;

enum class AlgKind { Aes, Ecdh, Ecdsa };

// Byte string wiped when it goes away.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : bytes_(n) {}
    SecretBytes(const uint8_t* p, size_t n) : bytes_(p, p + n) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { clear(); }
    void clear();
    void assign(const uint8_t* p, size_t n);
    void resize(size_t n);
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<uint8_t> bytes_;
};

// Operation contexts of one OpenSSL key kept between operations: initialising one
// costs a provider lookup. One operation uses a context at a time; another that finds
// it taken makes a context of its own.
class KeyContexts {
public:
    enum Op { Sign, Verify, OpCount };
    KeyContexts() = default;
    KeyContexts(const KeyContexts&) = delete;
    KeyContexts& operator=(const KeyContexts&) = delete;
    ~KeyContexts();
    // A context of pkey initialised for op, or null; hand it back with release().
    EVP_PKEY_CTX* acquire(EVP_PKEY* pkey, Op op);
    // Keep the context for the next operation when it is still good, else free it.
    void release(EVP_PKEY_CTX* ctx, Op op, bool good);

private:
    std::mutex lock_;
    EVP_PKEY_CTX* idle_[OpCount] = {};
};

// One elliptic-curve key, checked and built once and never changed afterwards, so
// that operations on the key run side by side on any threads.
class EccMaterial {
public:
    EccMaterial() = default;
    EccMaterial(const EccMaterial&) = delete;
    EccMaterial& operator=(const EccMaterial&) = delete;
    ~EccMaterial();  // frees the OpenSSL key, which wipes its scalar

    const Curve* curve = nullptr;
    bool hasPrivate = false;
    // Big-endian, curve->cbKey bytes each; empty for a private key imported as its
    // scalar alone without validation (its OpenSSL key is then the scalar alone too).
    std::vector<uint8_t> x, y;
    SecretBytes d;  // big-endian, curve->cbKey bytes (private keys)
    // The OpenSSL key of an ECDSA key and of a generated pair; an imported ECDH key has
    // none (its agreement works on x, y and d).
    EVP_PKEY* pkey = nullptr;
    mutable KeyContexts contexts;

    bool hasPoint() const { return !x.empty(); }
    // X | Y, big-endian, into xy (2 * cbKey bytes): the key's own, or d*G computed now
    // for a key without them. False when the library fails.
    bool publicPoint(uint8_t* xy) const;
};

// A provider. The AES providers, opened for every single AES operation, all share
// one object that never changes and keep their own state, the chaining mode, in
// their handle's tag (aesProviderTag), so that opening one allocates nothing and the
// quick calls on one read the tag alone. Each ECC provider has an object of its own
// and no tag; it holds no key material.
class Algorithm final : public Object {
public:
    Algorithm() {}  // user-provided: make_shared sets the members and zeroes nothing else
    AlgKind kind = AlgKind::Aes;
    const Curve* curve = nullptr;  // ECDH / ECDSA
};

// The tag of an AES provider handle, and its flag for the GCM chaining mode.
constexpr uint32_t kAesProviderTag = 0x41455300u;  // "AES"
constexpr uint32_t kGcmModeFlag = 0x1u;
inline bool isAesProviderTag(uint32_t tag) { return (tag & ~kGcmModeFlag) == kAesProviderTag; }
// The object every AES provider handle holds (never freed; its shared_ptr owns nothing,
// so handing it out changes no reference count).
std::shared_ptr<Algorithm> aesAlgorithm();

class Key : public Object {
public:
    AlgKind kind = AlgKind::Aes;
};

// An AES key never changes once made: each operation copies its bytes out under the
// table's lock and runs on a cipher context of its own, so operations on one key run
// side by side and take no lock of the key.
class AesKey final : public Key {
public:
    AesKey() {}  // user-provided: make_shared then sets the members below and zeroes nothing else
    ~AesKey() override;
    bool gcm = false;      // made under a provider in GCM mode
    size_t keyLength = 0;  // GCM keys: 16, 24 or 32 bytes of `key`; 0 otherwise
    uint8_t key[32];       // wiped when the key goes
};

class EccKey final : public Key {
public:
    const Curve* curve = nullptr;
    bool finalized = false;
    std::shared_ptr<const EccMaterial> material;  // set once finalized
};

class Secret final : public Object {
public:
    const Curve* curve = nullptr;
    SecretBytes z;  // shared X coordinate, big-endian, curve->cbKey bytes
};

// The live object behind a handle when it is a T (Key: either kind of key), else
// null. The classes are final, so the dynamic type names the class exactly.
template <class T>
struct IsA {
    static bool of(const std::type_info& type) { return type == typeid(T); }
};
template <>
struct IsA<Key> {
    static bool of(const std::type_info& type) { return type == typeid(AesKey) || type == typeid(EccKey); }
};
template <class T>
std::shared_ptr<T> lookup(PVOID handle) {
    std::shared_ptr<Object> object = handleLookup(handle);
    if (!object) return nullptr;
    const Object& dynamic = *object;
    if (!IsA<T>::of(typeid(dynamic))) return nullptr;
    T* typed = static_cast<T*>(object.get());
    return std::shared_ptr<T>(std::move(object), typed);
}

// f(T&) -> NTSTATUS on the live T behind a handle, run by handleVisit (so f must be
// short and touch no other handle); its status, or `otherKind` for a live handle of
// another kind, or STATUS_INVALID_HANDLE. For the quick calls on a provider, which
// need no reference of their own to it.
template <class T, class F>
NTSTATUS visit(PVOID handle, NTSTATUS otherKind, F&& f) {
    struct Call {
        F* f;
        NTSTATUS status;
    } call = {&f, otherKind};
    if (!handleVisit(
            handle,
            [](Object& object, void* context) {
                auto* c = static_cast<Call*>(context);
                if (IsA<T>::of(typeid(object))) c->status = (*c->f)(static_cast<T&>(object));
            },
            &call))
        return STATUS_INVALID_HANDLE;
    return call.status;
}

// Remove a handle of the given kind; false when it is not a live handle of that kind
// (the handle then stays open).
template <class T>
bool removeAs(PVOID handle) {
    return handleRemoveIf(handle, [](const Object& object) { return IsA<T>::of(typeid(object)); }) != nullptr;
}

// UTF-16 string equality (null never matches).
bool wideEquals(LPCWSTR a, LPCWSTR b);
// A UTF-16 value of cb counted bytes equals `expected`; terminating NULs inside the
// counted bytes are allowed.
bool wideValueEquals(const void* value, ULONG cb, LPCWSTR expected);

// Build the material of a key blob's body X | Y [| D] (big-endian, cbKey bytes each)
// for a key of the algorithm `kind` (an ECDSA key gets its OpenSSL key, an ECDH key
// none). Public: X and Y below p and on the curve (whatever `validate` says). Private:
// D in [1, n-1]; with `validate`, X and Y either all zero (Q = D*G is then computed)
// or exactly D*G; without it (the caller vouches for the pair), X and Y either all
// zero (the key is then D alone) or a point on the curve, which is not computed again.
// STATUS_SUCCESS, STATUS_INVALID_PARAMETER, or STATUS_NO_MEMORY /
// STATUS_INTERNAL_ERROR when the library fails.
NTSTATUS eccMaterialBuild(const Curve& curve, AlgKind kind, bool isPrivate, const uint8_t* body, bool validate,
                          std::shared_ptr<const EccMaterial>* out);
// The material of a freshly generated key pair.
NTSTATUS eccMaterialGenerate(const Curve& curve, std::shared_ptr<const EccMaterial>* out);

}  // namespace cng
}  // namespace winapi
