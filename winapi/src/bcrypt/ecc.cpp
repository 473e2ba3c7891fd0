// CNG elliptic-curve keys: generation, blob import and export, ECDH secret agreement,
// ECDSA signing and verification with raw r | s signatures.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>

#include "bcrypt/cng.h"
#include "winapi/hooks.h"

namespace winapi {
namespace cng {
namespace {

bool allZero(const uint8_t* p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// ---- per-process curve data ----------------------------------------------------

// A curve's group, its p and n as big-endian bytes, and an OpenSSL key of its domain
// parameters alone (the template of public keys), made once per process and only read
// afterwards.
struct CurveData {
    EC_GROUP* group = nullptr;
    uint8_t prime[kMaxCbKey] = {};
    uint8_t order[kMaxCbKey] = {};
    EVP_PKEY* domain = nullptr;
};

const CurveData& curveData(const Curve& curve) {
    static const CurveData* table = [] {
        auto* data = new CurveData[kCurveCount];  // never freed: lives as long as the library
        for (unsigned i = 0; i < kCurveCount; ++i) {
            const Curve& c = kCurves[i];
            CurveData& d = data[i];
            d.group = EC_GROUP_new_by_curve_name(c.nid);
            BIGNUM* p = BN_new();
            if (d.group != nullptr && p != nullptr && EC_GROUP_get_curve(d.group, p, nullptr, nullptr, nullptr) == 1) {
                BN_bn2binpad(p, d.prime, static_cast<int>(c.cbKey));
                BN_bn2binpad(EC_GROUP_get0_order(d.group), d.order, static_cast<int>(c.cbKey));
            }
            BN_free(p);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
            if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx) != 1 ||
                EVP_PKEY_CTX_set_group_name(ctx, c.groupName) != 1 || EVP_PKEY_paramgen(ctx, &d.domain) != 1)
                d.domain = nullptr;
            EVP_PKEY_CTX_free(ctx);
        }
        return data;
    }();
    return table[curve.index];
}

// Big-endian a < limit, both n bytes.
bool below(const uint8_t* a, const uint8_t* limit, size_t n) { return memcmp(a, limit, n) < 0; }

// ---- OpenSSL key construction ----------------------------------------------------

// Contexts of one kind, initialised once and reused (an EVP_PKEY_fromdata context, a
// key generation context set to a curve): making one costs more than the work done
// with it. They hold no key. Each serves one thread at a time.
class ContextPool {
public:
    using Make = EVP_PKEY_CTX* (*)(const Curve* curve);
    ContextPool(Make make, const Curve* curve) : make_(make), curve_(curve) {}
    EVP_PKEY_CTX* take() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (count_ > 0) return free_[--count_];
        }
        return make_(curve_);
    }
    // Back for the next user; a context that failed its work is freed instead.
    void give(EVP_PKEY_CTX* ctx, bool good) {
        if (ctx == nullptr) return;
        if (good) {
            std::lock_guard<std::mutex> guard(lock_);
            if (count_ < kKeep) {
                free_[count_++] = ctx;
                return;
            }
        }
        EVP_PKEY_CTX_free(ctx);
    }

private:
    static constexpr size_t kKeep = 8;
    const Make make_;
    const Curve* const curve_;
    std::mutex lock_;
    EVP_PKEY_CTX* free_[kKeep] = {};
    size_t count_ = 0;
};

EVP_PKEY_CTX* makeFromdata(const Curve*) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) != 1) {
        EVP_PKEY_CTX_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

EVP_PKEY_CTX* makeKeygen(const Curve* curve) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx != nullptr && (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_group_name(ctx, curve->groupName) != 1)) {
        EVP_PKEY_CTX_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

// Never destroyed: threads may still use them at exit.
ContextPool& fromdataContexts() {
    static auto* pool = new ContextPool(makeFromdata, nullptr);
    return *pool;
}

ContextPool& keygenContexts(const Curve& curve) {
    static ContextPool* const pools[kCurveCount] = {new ContextPool(makeKeygen, &kCurves[0]),
                                                    new ContextPool(makeKeygen, &kCurves[1]),
                                                    new ContextPool(makeKeygen, &kCurves[2])};
    return *pools[curve.index];
}

// The OpenSSL key of an uncompressed point, of a native-endian scalar, or of both;
// null when the point is not on the curve. A key of a scalar alone signs and agrees
// as well as one with its point.
EVP_PKEY* keyFromData(const Curve& curve, const uint8_t* point, const uint8_t* dNative) {
    const CurveData& data = curveData(curve);
    if (dNative == nullptr && data.domain != nullptr) {
        // A public key is a copy of the curve's domain key given the point (the
        // decoding refuses a point off the curve): that spares building the group
        // from its name, which costs more than the rest of the import.
        EVP_PKEY* pkey = EVP_PKEY_dup(data.domain);
        if (pkey != nullptr &&
            EVP_PKEY_set_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, const_cast<uint8_t*>(point),
                                            1 + 2 * size_t(curve.cbKey)) != 1) {
            EVP_PKEY_free(pkey);
            pkey = nullptr;
        }
        return pkey;
    }
    EVP_PKEY_CTX* ctx = fromdataContexts().take();
    if (ctx == nullptr) return nullptr;
    OSSL_PARAM params[4];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.groupName), 0);
    if (point != nullptr)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point),
                                                        1 + 2 * size_t(curve.cbKey));
    if (dNative != nullptr)
        params[n++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(dNative), curve.cbKey);
    params[n] = OSSL_PARAM_construct_end();
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx, &pkey, dNative != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
    fromdataContexts().give(ctx, true);
    return pkey;
}

// A big-endian number of n bytes in the host's order, or back (the same reversal).
void swapOrder(const uint8_t* in, uint8_t* out, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    memcpy(out, in, n);
#else
    for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
#endif
}

// Q = d*G of a big-endian scalar as an uncompressed point (1 + 2 * cbKey bytes);
// false when the library fails.
bool pointOfScalar(const Curve& curve, const uint8_t* d, uint8_t* point) {
    const size_t n = curve.cbKey;
    const CurveData& data = curveData(curve);
    EC_GROUP* group = data.group != nullptr ? EC_GROUP_dup(data.group) : nullptr;
    BN_CTX* bnCtx = BN_CTX_new();
    EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
    BIGNUM* scalar = BN_bin2bn(d, static_cast<int>(n), BN_secure_new());
    const bool ok = q != nullptr && bnCtx != nullptr && scalar != nullptr &&
                    EC_POINT_mul(group, q, scalar, nullptr, nullptr, bnCtx) == 1 &&
                    EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point, 1 + 2 * n, bnCtx) == 1 + 2 * n;
    BN_clear_free(scalar);
    EC_POINT_free(q);
    BN_CTX_free(bnCtx);
    EC_GROUP_free(group);
    return ok;
}

// X | Y (big-endian, n bytes each) into *out: the decoding refuses a point off the
// curve (the caller has checked that both coordinates are below p).
bool decodePoint(const EC_GROUP* group, const uint8_t* xy, size_t n, EC_POINT* out, BN_CTX* bnCtx) {
    uint8_t point[1 + 2 * kMaxCbKey];
    point[0] = 0x04;
    memcpy(point + 1, xy, 2 * n);
    return EC_POINT_oct2point(group, out, point, 1 + 2 * n, bnCtx) == 1;
}

// X | Y (big-endian, cbKey bytes each) is a point of the curve.
bool onCurve(const Curve& curve, const uint8_t* xy) {
    const CurveData& data = curveData(curve);
    EC_GROUP* group = data.group != nullptr ? EC_GROUP_dup(data.group) : nullptr;
    EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
    const bool ok = q != nullptr && decodePoint(group, xy, curve.cbKey, q, nullptr);
    EC_POINT_free(q);
    EC_GROUP_free(group);
    return ok;
}

// The ECDH agreement of a big-endian scalar d with the point X | Y of the peer (on
// the curve, checked when its key was made): the X coordinate of d*Q, big-endian,
// cbKey bytes into z. The library's own ECDH does the same multiplication (each
// curve's cofactor is 1); done here on the key's bytes, it needs no OpenSSL key of the
// scalar, which would have to be built from the curve's name for every agreement.
// Timing: EC_POINT_mul with one variable point and no generator term takes OpenSSL's
// path for a secret scalar (a Montgomery ladder, or the fixed windows of a curve's own
// code), which pads the scalar to the order's length, so the multiplication's time
// does not follow the scalar's value or its length. The constant-time flag on the
// scalar only asks the big-number routines for their constant-time variants; it is
// not what hides the secret. Reading d in (BN_bin2bn) skips its leading zero bytes,
// a short loop over at most cbKey bytes that this code does not hide.
// False when the library fails.
bool agreement(const Curve& curve, const uint8_t* d, const uint8_t* peerXY, uint8_t* z) {
    const size_t n = curve.cbKey;
    const CurveData& data = curveData(curve);
    EC_GROUP* group = data.group != nullptr ? EC_GROUP_dup(data.group) : nullptr;
    BN_CTX* bnCtx = BN_CTX_secure_new();
    EC_POINT* peer = group != nullptr ? EC_POINT_new(group) : nullptr;
    EC_POINT* shared = group != nullptr ? EC_POINT_new(group) : nullptr;
    BIGNUM* scalar = BN_secure_new();
    BIGNUM* x = BN_secure_new();
    if (scalar != nullptr) BN_set_flags(scalar, BN_FLG_CONSTTIME);
    const bool ok = group != nullptr && bnCtx != nullptr && peer != nullptr && shared != nullptr &&
                    scalar != nullptr && x != nullptr && BN_bin2bn(d, static_cast<int>(n), scalar) != nullptr &&
                    decodePoint(group, peerXY, n, peer, bnCtx) &&
                    EC_POINT_mul(group, shared, nullptr, peer, scalar, bnCtx) == 1 &&
                    EC_POINT_get_affine_coordinates(group, shared, x, nullptr, bnCtx) == 1 &&
                    BN_bn2binpad(x, z, static_cast<int>(n)) == static_cast<int>(n);
    BN_clear_free(x);
    BN_clear_free(scalar);
    EC_POINT_clear_free(shared);
    EC_POINT_free(peer);
    BN_CTX_free(bnCtx);
    EC_GROUP_free(group);
    return ok;
}

// The public key of a key's material: its own OpenSSL key when that has its point,
// else a new one made from d*G (*made then tells the caller to free it). Null on
// failure.
EVP_PKEY* publicKeyOf(const EccMaterial& material, bool* made) {
    *made = false;
    if (material.hasPoint()) return material.pkey;
    uint8_t point[1 + 2 * kMaxCbKey];
    if (!pointOfScalar(*material.curve, material.d.data(), point)) return nullptr;
    *made = true;
    return keyFromData(*material.curve, point, nullptr);
}

// ---- signature encodings -----------------------------------------------------------

constexpr size_t kMaxDerSignature = 2 + 1 + 2 * (2 + 1 + kMaxCbKey);

// One DER length of at most 255 at *pos; false when malformed or past the end.
bool derLength(const uint8_t* der, size_t len, size_t* pos, size_t* value) {
    if (*pos >= len) return false;
    const uint8_t first = der[(*pos)++];
    if (first < 0x80) {
        *value = first;
        return true;
    }
    if (first != 0x81 || *pos >= len) return false;
    *value = der[(*pos)++];
    return true;
}

// SEQUENCE { INTEGER r, INTEGER s } (as OpenSSL writes it) -> r | s, n bytes each.
bool derToRaw(const uint8_t* der, size_t len, size_t n, uint8_t* raw) {
    size_t pos = 0, body = 0;
    if (len == 0 || der[pos++] != 0x30 || !derLength(der, len, &pos, &body) || body != len - pos) return false;
    for (int i = 0; i < 2; ++i) {
        size_t intLen = 0;
        if (pos >= len || der[pos++] != 0x02 || !derLength(der, len, &pos, &intLen) || intLen == 0 ||
            intLen > len - pos)
            return false;
        const uint8_t* value = der + pos;
        pos += intLen;
        while (intLen > 0 && *value == 0) {  // the sign byte
            ++value;
            --intLen;
        }
        if (intLen > n) return false;
        memset(raw + i * n, 0, n - intLen);
        memcpy(raw + i * n + n - intLen, value, intLen);
    }
    return pos == len;
}

// One unsigned big-endian integer of n bytes as a minimal DER INTEGER at p; its length.
size_t derInteger(uint8_t* p, const uint8_t* value, size_t n) {
    while (n > 1 && *value == 0) {
        ++value;
        --n;
    }
    const size_t pad = (value[0] & 0x80) != 0 ? 1 : 0;
    p[0] = 0x02;
    p[1] = static_cast<uint8_t>(n + pad);
    p[2] = 0;
    memcpy(p + 2 + pad, value, n);
    return 2 + pad + n;
}

// r | s, n bytes each -> SEQUENCE { INTEGER r, INTEGER s }; its length.
size_t rawToDer(const uint8_t* raw, size_t n, uint8_t* der) {
    uint8_t body[2 * (2 + 1 + kMaxCbKey)];
    size_t bodyLen = derInteger(body, raw, n);
    bodyLen += derInteger(body + bodyLen, raw + n, n);
    size_t pos = 0;
    der[pos++] = 0x30;
    if (bodyLen >= 0x80) der[pos++] = 0x81;
    der[pos++] = static_cast<uint8_t>(bodyLen);
    memcpy(der + pos, body, bodyLen);
    return pos + bodyLen;
}

}  // namespace

KeyContexts::~KeyContexts() {
    for (EVP_PKEY_CTX* ctx : idle_) EVP_PKEY_CTX_free(ctx);
}

EVP_PKEY_CTX* KeyContexts::acquire(EVP_PKEY* pkey, Op op) {
    EVP_PKEY_CTX* ctx = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::swap(ctx, idle_[op]);
    }
    if (ctx != nullptr) return ctx;
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (ctx == nullptr) return nullptr;
    const int ready = op == Sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx);
    if (ready != 1) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void KeyContexts::release(EVP_PKEY_CTX* ctx, Op op, bool good) {
    if (ctx == nullptr) return;
    if (good) {
        std::lock_guard<std::mutex> guard(lock_);
        if (idle_[op] == nullptr) {
            idle_[op] = ctx;
            return;
        }
    }
    EVP_PKEY_CTX_free(ctx);
}

bool EccMaterial::publicPoint(uint8_t* xy) const {
    const size_t n = curve->cbKey;
    if (hasPoint()) {
        memcpy(xy, x.data(), n);
        memcpy(xy + n, y.data(), n);
        return true;
    }
    uint8_t point[1 + 2 * kMaxCbKey];
    if (!pointOfScalar(*curve, d.data(), point)) return false;
    memcpy(xy, point + 1, 2 * n);
    return true;
}

NTSTATUS eccMaterialBuild(const Curve& curve, AlgKind kind, bool isPrivate, const uint8_t* body, bool validate,
                          std::shared_ptr<const EccMaterial>* out) {
    const size_t n = curve.cbKey;
    const CurveData& data = curveData(curve);
    if (data.group == nullptr) return STATUS_NO_MEMORY;
    auto material = std::make_shared<EccMaterial>();
    material->curve = &curve;
    material->hasPrivate = isPrivate;
    uint8_t point[1 + 2 * kMaxCbKey];
    point[0] = 0x04;
    bool withPoint = true;
    // Only ECDSA keys sign and verify with an OpenSSL key; an ECDH key agrees on its
    // bytes alone (agreement), so it is checked without one.
    const bool withKey = kind != AlgKind::Ecdh;

    if (!isPrivate) {
        // Coordinates must be below p (the library would reduce them); the decoding
        // refuses a point off the curve.
        if (!below(body, data.prime, n) || !below(body + n, data.prime, n)) return STATUS_INVALID_PARAMETER;
        memcpy(point + 1, body, 2 * n);
        if (withKey) {
            material->pkey = keyFromData(curve, point, nullptr);
            if (material->pkey == nullptr) return STATUS_INVALID_PARAMETER;
        } else if (!onCurve(curve, body)) {
            return STATUS_INVALID_PARAMETER;
        }
    } else {
        const uint8_t* d = body + 2 * n;
        if (allZero(d, n) || !below(d, data.order, n)) return STATUS_INVALID_PARAMETER;
        withPoint = !allZero(body, 2 * n);
        if (validate) {
            // Q = d*G fills X and Y of a blob that has none, and a blob whose X and Y
            // are not Q is refused.
            if (!pointOfScalar(curve, d, point)) return STATUS_INTERNAL_ERROR;
            if (withPoint && CRYPTO_memcmp(body, point + 1, 2 * n) != 0) return STATUS_INVALID_PARAMETER;
            withPoint = true;
        } else if (withPoint) {
            // The caller vouches that X and Y are the scalar's point; the decoding still
            // refuses a point off the curve. Without them the key is its scalar alone.
            if (!below(body, data.prime, n) || !below(body + n, data.prime, n)) return STATUS_INVALID_PARAMETER;
            memcpy(point + 1, body, 2 * n);
            if (!withKey && !onCurve(curve, body)) return STATUS_INVALID_PARAMETER;
        }
        if (withKey) {
            uint8_t dNative[kMaxCbKey];
            swapOrder(d, dNative, n);
            material->pkey = keyFromData(curve, withPoint ? point : nullptr, dNative);
            OPENSSL_cleanse(dNative, sizeof dNative);
            if (material->pkey == nullptr) return STATUS_INVALID_PARAMETER;
        }
        material->d.assign(d, n);
    }
    if (withPoint) {
        material->x.assign(point + 1, point + 1 + n);
        material->y.assign(point + 1 + n, point + 1 + 2 * n);
    }
    *out = std::move(material);
    return STATUS_SUCCESS;
}

NTSTATUS eccMaterialGenerate(const Curve& curve, std::shared_ptr<const EccMaterial>* out) {
    const size_t n = curve.cbKey;
    auto material = std::make_shared<EccMaterial>();
    material->curve = &curve;
    material->hasPrivate = true;
    ContextPool& pool = keygenContexts(curve);
    EVP_PKEY_CTX* ctx = pool.take();
    const bool generated = ctx != nullptr && EVP_PKEY_generate(ctx, &material->pkey) == 1;
    pool.give(ctx, generated);
    if (!generated) return STATUS_INTERNAL_ERROR;
    // Its point and scalar in one request.
    uint8_t point[1 + 2 * kMaxCbKey];
    uint8_t dNative[kMaxCbKey];
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, 1 + 2 * n),
                           OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, dNative, n), OSSL_PARAM_construct_end()};
    const bool ok = EVP_PKEY_get_params(material->pkey, params) == 1 && params[0].return_size == 1 + 2 * n &&
                    point[0] == 0x04 && params[1].return_size == n;
    if (ok) {
        material->x.assign(point + 1, point + 1 + n);
        material->y.assign(point + 1 + n, point + 1 + 2 * n);
        material->d.resize(n);
        swapOrder(dNative, material->d.data(), n);
    }
    OPENSSL_cleanse(dNative, sizeof dNative);
    if (!ok) return STATUS_INTERNAL_ERROR;
    *out = std::move(material);
    return STATUS_SUCCESS;
}

namespace {

ULONG publicMagic(AlgKind kind, const Curve& curve) {
    return kind == AlgKind::Ecdh ? curve.ecdhPublicMagic : curve.ecdsaPublicMagic;
}

ULONG privateMagic(AlgKind kind, const Curve& curve) {
    return kind == AlgKind::Ecdh ? curve.ecdhPrivateMagic : curve.ecdsaPrivateMagic;
}

bool isEcc(AlgKind kind) { return kind == AlgKind::Ecdh || kind == AlgKind::Ecdsa; }

// An elliptic-curve key behind a key whose kind says so.
std::shared_ptr<EccKey> asEcc(const std::shared_ptr<Key>& key) { return std::static_pointer_cast<EccKey>(key); }

}  // namespace

}  // namespace cng
}  // namespace winapi

NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, ULONG dwLength, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptGenerateKeyPair", &err)) return static_cast<NTSTATUS>(err);
    auto algorithm = lookup<Algorithm>(hAlgorithm);
    if (!algorithm) return STATUS_INVALID_HANDLE;
    if (phKey == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    *phKey = nullptr;
    if (!isEcc(algorithm->kind)) return STATUS_NOT_SUPPORTED;
    if (dwLength != algorithm->curve->bits) return STATUS_INVALID_PARAMETER;
    auto key = std::make_shared<EccKey>();
    key->kind = algorithm->kind;
    key->curve = algorithm->curve;
    *phKey = winapi::handleInsert(std::move(key));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE hKey, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptFinalizeKeyPair", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (dwFlags != 0 || !isEcc(key->kind)) return STATUS_INVALID_PARAMETER;
    auto ecc = asEcc(key);
    if (ecc->finalized) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<const EccMaterial> material;
    if (!NT_SUCCESS(eccMaterialGenerate(*ecc->curve, &material))) return STATUS_INTERNAL_ERROR;
    ecc->material = std::move(material);
    ecc->finalized = true;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptImportKeyPair", &err)) return static_cast<NTSTATUS>(err);
    auto algorithm = lookup<Algorithm>(hAlgorithm);
    if (!algorithm) return STATUS_INVALID_HANDLE;
    if (phKey == nullptr || pbInput == nullptr || pszBlobType == nullptr || hImportKey != nullptr)
        return STATUS_INVALID_PARAMETER;
    *phKey = nullptr;
    if ((dwFlags & ~BCRYPT_NO_KEY_VALIDATION) != 0) return STATUS_INVALID_PARAMETER;
    if (!isEcc(algorithm->kind)) return STATUS_NOT_SUPPORTED;
    const bool isPrivate = wideEquals(pszBlobType, BCRYPT_ECCPRIVATE_BLOB);
    if (!isPrivate && !wideEquals(pszBlobType, BCRYPT_ECCPUBLIC_BLOB)) return STATUS_NOT_SUPPORTED;

    // BCRYPT_ECCKEY_BLOB | X | Y [| D], each cbKey bytes big-endian.
    const Curve& curve = *algorithm->curve;
    BCRYPT_ECCKEY_BLOB header;
    if (cbInput < sizeof header) return STATUS_INVALID_PARAMETER;
    memcpy(&header, pbInput, sizeof header);
    const ULONG magic = isPrivate ? privateMagic(algorithm->kind, curve) : publicMagic(algorithm->kind, curve);
    if (header.dwMagic != magic || header.cbKey != curve.cbKey) return STATUS_INVALID_PARAMETER;
    const size_t n = curve.cbKey;
    if (cbInput != sizeof header + (isPrivate ? 3 : 2) * n) return STATUS_INVALID_PARAMETER;

    // Built into material of the new key alone. A public blob is checked in full
    // whatever the flags say; BCRYPT_NO_KEY_VALIDATION spares a private blob the
    // computation of its point.
    std::shared_ptr<const EccMaterial> material;
    const NTSTATUS status = eccMaterialBuild(curve, algorithm->kind, isPrivate, pbInput + sizeof header,
                                             (dwFlags & BCRYPT_NO_KEY_VALIDATION) == 0, &material);
    if (!NT_SUCCESS(status)) return status;
    auto key = std::make_shared<EccKey>();
    key->kind = algorithm->kind;
    key->curve = &curve;
    key->material = std::move(material);
    key->finalized = true;
    *phKey = winapi::handleInsert(std::move(key));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType, PUCHAR pbOutput,
                         ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptExportKey", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (pcbResult == nullptr || pszBlobType == nullptr || hExportKey != nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    if (!isEcc(key->kind)) return STATUS_NOT_SUPPORTED;
    const bool isPrivate = wideEquals(pszBlobType, BCRYPT_ECCPRIVATE_BLOB);
    if (!isPrivate && !wideEquals(pszBlobType, BCRYPT_ECCPUBLIC_BLOB)) return STATUS_NOT_SUPPORTED;
    auto ecc = asEcc(key);
    if (!ecc->finalized || (isPrivate && !ecc->material->hasPrivate)) return STATUS_INVALID_PARAMETER;

    const EccMaterial& material = *ecc->material;
    const Curve& curve = *ecc->curve;
    const size_t n = curve.cbKey;
    const ULONG size = static_cast<ULONG>(sizeof(BCRYPT_ECCKEY_BLOB) + (isPrivate ? 3 : 2) * n);
    *pcbResult = size;
    if (pbOutput == nullptr) return STATUS_SUCCESS;
    if (cbOutput < size) return STATUS_BUFFER_TOO_SMALL;
    BCRYPT_ECCKEY_BLOB header = {isPrivate ? privateMagic(key->kind, curve) : publicMagic(key->kind, curve),
                                 curve.cbKey};
    if (!material.publicPoint(pbOutput + sizeof header)) return STATUS_INTERNAL_ERROR;
    memcpy(pbOutput, &header, sizeof header);
    if (isPrivate) memcpy(pbOutput + sizeof header + 2 * n, material.d.data(), n);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptSecretAgreement(BCRYPT_KEY_HANDLE hPrivKey, BCRYPT_KEY_HANDLE hPubKey, BCRYPT_SECRET_HANDLE* phSecret,
                               ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptSecretAgreement", &err)) return static_cast<NTSTATUS>(err);
    auto privKey = lookup<Key>(hPrivKey);
    auto pubKey = lookup<Key>(hPubKey);
    if (!privKey || !pubKey) return STATUS_INVALID_HANDLE;
    if (phSecret == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    *phSecret = nullptr;
    if (privKey->kind != AlgKind::Ecdh || pubKey->kind != AlgKind::Ecdh) return STATUS_NOT_SUPPORTED;
    auto priv = asEcc(privKey);
    auto pub = asEcc(pubKey);
    if (!priv->finalized || !pub->finalized || !priv->material->hasPrivate || priv->curve != pub->curve)
        return STATUS_INVALID_PARAMETER;

    auto secret = std::make_shared<Secret>();
    secret->curve = priv->curve;
    secret->z.resize(priv->curve->cbKey);
    // Every public key was checked when it was made (coordinates below p, on the
    // curve; each curve's cofactor is 1), so the peer needs no check of its own here.
    uint8_t peerXY[2 * kMaxCbKey];
    const bool ok = pub->material->publicPoint(peerXY) &&
                    agreement(*priv->curve, priv->material->d.data(), peerXY, secret->z.data());
    if (!ok) return STATUS_INTERNAL_ERROR;
    *phSecret = winapi::handleInsert(std::move(secret));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroySecret(BCRYPT_SECRET_HANDLE hSecret) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptDestroySecret", &err)) return static_cast<NTSTATUS>(err);
    return removeAs<Secret>(hSecret) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput,
                        ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptSignHash", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (pPaddingInfo != nullptr || pbInput == nullptr || cbInput == 0 || pcbResult == nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    if (key->kind != AlgKind::Ecdsa) return STATUS_NOT_SUPPORTED;
    auto ecc = asEcc(key);
    if (!ecc->finalized || !ecc->material->hasPrivate) return STATUS_INVALID_PARAMETER;
    const size_t n = ecc->curve->cbKey;
    *pcbResult = static_cast<ULONG>(2 * n);
    if (pbOutput == nullptr) return STATUS_SUCCESS;
    if (cbOutput < 2 * n) return STATUS_BUFFER_TOO_SMALL;

    // The library signs in DER; the blob form is r | s.
    uint8_t der[kMaxDerSignature];
    size_t derLen = sizeof der;
    const EccMaterial& material = *ecc->material;
    EVP_PKEY_CTX* ctx = material.contexts.acquire(material.pkey, KeyContexts::Sign);
    const bool signed_ = ctx != nullptr && EVP_PKEY_sign(ctx, der, &derLen, pbInput, cbInput) == 1;
    material.contexts.release(ctx, KeyContexts::Sign, signed_);
    return signed_ && derToRaw(der, derLen, n, pbOutput) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    if (winapi::faultHit("BCryptVerifySignature", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (pPaddingInfo != nullptr || pbHash == nullptr || cbHash == 0 || pbSignature == nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    if (key->kind != AlgKind::Ecdsa) return STATUS_NOT_SUPPORTED;
    auto ecc = asEcc(key);
    if (!ecc->finalized) return STATUS_INVALID_PARAMETER;
    const size_t n = ecc->curve->cbKey;
    if (cbSignature != 2 * n) return STATUS_INVALID_PARAMETER;

    uint8_t der[kMaxDerSignature];
    const size_t derLen = rawToDer(pbSignature, n, der);
    const EccMaterial& material = *ecc->material;
    int verified = -1;
    if (material.hasPoint()) {
        EVP_PKEY_CTX* ctx = material.contexts.acquire(material.pkey, KeyContexts::Verify);
        // A signature that does not verify leaves the context as good as before.
        if (ctx != nullptr) verified = EVP_PKEY_verify(ctx, der, derLen, pbHash, cbHash);
        material.contexts.release(ctx, KeyContexts::Verify, verified >= 0);
    } else {
        // A private key imported as its scalar alone verifies with its point, made now.
        bool made = false;
        EVP_PKEY* pkey = publicKeyOf(material, &made);
        EVP_PKEY_CTX* ctx = pkey != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr) : nullptr;
        if (ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1) verified = EVP_PKEY_verify(ctx, der, derLen, pbHash, cbHash);
        EVP_PKEY_CTX_free(ctx);
        if (made) EVP_PKEY_free(pkey);
    }
    const bool ok = verified == 1;
    // Anything but a proven match (wrong values, r or s out of range) is a bad signature.
    return ok ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}
