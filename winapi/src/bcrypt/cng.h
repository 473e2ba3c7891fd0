// Objects behind the CNG handles and helpers shared by the bcrypt sources.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "object.h"
#include "winapi/bcrypt.h"

namespace winapi {
namespace cng {

// One of the three prime curves, with the key-blob magics of both algorithms.
struct Curve {
    const char* groupName;  // OpenSSL group name
    int nid;
    ULONG bits;
    ULONG cbKey;  // coordinate / scalar length in bytes
    ULONG ecdhPublicMagic, ecdhPrivateMagic, ecdsaPublicMagic, ecdsaPrivateMagic;
};

enum class AlgKind { Aes, Ecdh, Ecdsa };

class Algorithm : public Object {
public:
    AlgKind kind = AlgKind::Aes;
    const Curve* curve = nullptr;  // ECDH / ECDSA
    bool gcm = false;              // AES: chaining mode set to GCM
};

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

class Key : public Object {
public:
    ~Key() override;
    AlgKind kind = AlgKind::Aes;
    // AES
    SecretBytes aesKey;
    bool gcm = false;
    // ECC: coordinates and scalar big-endian, curve->cbKey bytes each.
    const Curve* curve = nullptr;
    bool finalized = false;
    bool hasPrivate = false;
    std::vector<uint8_t> x, y;
    SecretBytes d;
    EVP_PKEY* pkey = nullptr;
};

class Secret : public Object {
public:
    const Curve* curve = nullptr;
    SecretBytes z;  // shared X coordinate, big-endian, curve->cbKey bytes
};

template <class T>
std::shared_ptr<T> lookup(PVOID handle) {
    return handleLookupAs<T>(handle);
}

// Remove a handle of the given kind; false when it is not a live handle of that kind.
template <class T>
bool removeAs(PVOID handle) {
    if (!handleLookupAs<T>(handle)) return false;
    return handleRemove(handle) != nullptr;
}

// UTF-16 string equality (null never matches).
bool wideEquals(LPCWSTR a, LPCWSTR b);

// Build the OpenSSL key of an ECC key from its coordinates (and scalar when
// hasPrivate). For a private key with x and y empty or all zero, Q = d*G is computed
// first. STATUS_SUCCESS, STATUS_INVALID_PARAMETER (bad scalar or point, or x,y not
// d*G) or STATUS_NO_MEMORY.
NTSTATUS eccKeyBuild(Key& key);

}  // namespace cng
}  // namespace winapi
