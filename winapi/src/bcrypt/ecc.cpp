// CNG elliptic-curve keys: generation, blob import and export, ECDH secret agreement,
// ECDSA signing and verification with raw r | s signatures.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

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

// Owners of the OpenSSL objects one key build needs, freed together.
struct BuildScratch {
    EC_GROUP* group = nullptr;
    BN_CTX* bnCtx = nullptr;
    EC_POINT* point = nullptr;
    BIGNUM* d = nullptr;
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    BIGNUM* p = nullptr;
    OSSL_PARAM_BLD* bld = nullptr;
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* pctx = nullptr;
    ~BuildScratch() {
        EVP_PKEY_CTX_free(pctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(p);
        BN_free(by);
        BN_free(bx);
        BN_clear_free(d);
        EC_POINT_free(point);
        BN_CTX_free(bnCtx);
        EC_GROUP_free(group);
    }
};

}  // namespace

NTSTATUS eccKeyBuild(Key& key) {
    const Curve& curve = *key.curve;
    const size_t n = curve.cbKey;
    BuildScratch s;
    s.group = EC_GROUP_new_by_curve_name(curve.nid);
    s.bnCtx = BN_CTX_new();
    s.point = s.group != nullptr ? EC_POINT_new(s.group) : nullptr;
    s.bx = BN_new();
    s.by = BN_new();
    s.p = BN_new();
    if (s.point == nullptr || s.bnCtx == nullptr || s.bx == nullptr || s.by == nullptr || s.p == nullptr)
        return STATUS_NO_MEMORY;

    if (key.hasPrivate) {
        s.d = BN_bin2bn(key.d.data(), static_cast<int>(n), BN_secure_new());
        if (s.d == nullptr) return STATUS_NO_MEMORY;
        if (BN_is_zero(s.d) || BN_cmp(s.d, EC_GROUP_get0_order(s.group)) >= 0) return STATUS_INVALID_PARAMETER;
        if (EC_POINT_mul(s.group, s.point, s.d, nullptr, nullptr, s.bnCtx) != 1 ||
            EC_POINT_get_affine_coordinates(s.group, s.point, s.bx, s.by, s.bnCtx) != 1)
            return STATUS_INTERNAL_ERROR;
        std::vector<uint8_t> qx(n), qy(n);
        BN_bn2binpad(s.bx, qx.data(), static_cast<int>(n));
        BN_bn2binpad(s.by, qy.data(), static_cast<int>(n));
        const bool given = key.x.size() == n && key.y.size() == n &&
                           !(allZero(key.x.data(), n) && allZero(key.y.data(), n));
        if (given && (key.x != qx || key.y != qy)) return STATUS_INVALID_PARAMETER;
        key.x = qx;
        key.y = qy;
    } else {
        // Coordinates must be below p (the library would reduce them) and on the curve.
        if (BN_bin2bn(key.x.data(), static_cast<int>(n), s.bx) == nullptr ||
            BN_bin2bn(key.y.data(), static_cast<int>(n), s.by) == nullptr ||
            EC_GROUP_get_curve(s.group, s.p, nullptr, nullptr, s.bnCtx) != 1)
            return STATUS_NO_MEMORY;
        if (BN_cmp(s.bx, s.p) >= 0 || BN_cmp(s.by, s.p) >= 0) return STATUS_INVALID_PARAMETER;
        if (EC_POINT_set_affine_coordinates(s.group, s.point, s.bx, s.by, s.bnCtx) != 1 ||
            EC_POINT_is_on_curve(s.group, s.point, s.bnCtx) != 1)
            return STATUS_INVALID_PARAMETER;
    }

    std::vector<uint8_t> encoded(1 + 2 * n);
    encoded[0] = 0x04;
    memcpy(&encoded[1], key.x.data(), n);
    memcpy(&encoded[1 + n], key.y.data(), n);
    s.bld = OSSL_PARAM_BLD_new();
    if (s.bld == nullptr ||
        OSSL_PARAM_BLD_push_utf8_string(s.bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(s.bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1 ||
        (key.hasPrivate && OSSL_PARAM_BLD_push_BN(s.bld, OSSL_PKEY_PARAM_PRIV_KEY, s.d) != 1))
        return STATUS_NO_MEMORY;
    s.params = OSSL_PARAM_BLD_to_param(s.bld);
    s.pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (s.params == nullptr || s.pctx == nullptr) return STATUS_NO_MEMORY;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(s.pctx) != 1 ||
        EVP_PKEY_fromdata(s.pctx, &pkey, key.hasPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, s.params) != 1)
        return STATUS_INVALID_PARAMETER;
    EVP_PKEY_free(key.pkey);
    key.pkey = pkey;
    return STATUS_SUCCESS;
}

}  // namespace cng
}  // namespace winapi

using namespace winapi::cng;

namespace {

ULONG publicMagic(AlgKind kind, const Curve& curve) {
    return kind == AlgKind::Ecdh ? curve.ecdhPublicMagic : curve.ecdsaPublicMagic;
}

ULONG privateMagic(AlgKind kind, const Curve& curve) {
    return kind == AlgKind::Ecdh ? curve.ecdhPrivateMagic : curve.ecdsaPrivateMagic;
}

bool isEcc(AlgKind kind) { return kind == AlgKind::Ecdh || kind == AlgKind::Ecdsa; }

}  // namespace

NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, ULONG dwLength, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptGenerateKeyPair", &err)) return static_cast<NTSTATUS>(err);
    auto algorithm = lookup<Algorithm>(hAlgorithm);
    if (!algorithm) return STATUS_INVALID_HANDLE;
    if (phKey == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    *phKey = nullptr;
    if (!isEcc(algorithm->kind)) return STATUS_NOT_SUPPORTED;
    if (dwLength != algorithm->curve->bits) return STATUS_INVALID_PARAMETER;
    auto key = std::make_shared<Key>();
    key->kind = algorithm->kind;
    key->curve = algorithm->curve;
    *phKey = winapi::handleInsert(key);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE hKey, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptFinalizeKeyPair", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (dwFlags != 0 || !isEcc(key->kind) || key->finalized) return STATUS_INVALID_PARAMETER;
    EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", key->curve->groupName);
    BIGNUM* d = nullptr;
    const bool got = generated != nullptr && EVP_PKEY_get_bn_param(generated, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
    EVP_PKEY_free(generated);
    if (!got) return STATUS_INTERNAL_ERROR;
    key->d.resize(key->curve->cbKey);
    const int padded = BN_bn2binpad(d, key->d.data(), static_cast<int>(key->d.size()));
    BN_clear_free(d);
    if (padded < 0) return STATUS_INTERNAL_ERROR;
    key->hasPrivate = true;
    const NTSTATUS status = eccKeyBuild(*key);
    if (!NT_SUCCESS(status)) return STATUS_INTERNAL_ERROR;
    key->finalized = true;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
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

    auto key = std::make_shared<Key>();
    key->kind = algorithm->kind;
    key->curve = &curve;
    key->hasPrivate = isPrivate;
    const uint8_t* p = pbInput + sizeof header;
    key->x.assign(p, p + n);
    key->y.assign(p + n, p + 2 * n);
    if (isPrivate) key->d.assign(p + 2 * n, n);
    const NTSTATUS status = eccKeyBuild(*key);
    if (!NT_SUCCESS(status)) return status;
    key->finalized = true;
    *phKey = winapi::handleInsert(key);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType, PUCHAR pbOutput,
                         ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptExportKey", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (pcbResult == nullptr || pszBlobType == nullptr || hExportKey != nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    if (!isEcc(key->kind)) return STATUS_NOT_SUPPORTED;
    const bool isPrivate = wideEquals(pszBlobType, BCRYPT_ECCPRIVATE_BLOB);
    if (!isPrivate && !wideEquals(pszBlobType, BCRYPT_ECCPUBLIC_BLOB)) return STATUS_NOT_SUPPORTED;
    if (!key->finalized || (isPrivate && !key->hasPrivate)) return STATUS_INVALID_PARAMETER;

    const Curve& curve = *key->curve;
    const size_t n = curve.cbKey;
    const ULONG size = static_cast<ULONG>(sizeof(BCRYPT_ECCKEY_BLOB) + (isPrivate ? 3 : 2) * n);
    *pcbResult = size;
    if (pbOutput == nullptr) return STATUS_SUCCESS;
    if (cbOutput < size) return STATUS_BUFFER_TOO_SMALL;
    BCRYPT_ECCKEY_BLOB header = {isPrivate ? privateMagic(key->kind, curve) : publicMagic(key->kind, curve),
                                 curve.cbKey};
    memcpy(pbOutput, &header, sizeof header);
    memcpy(pbOutput + sizeof header, key->x.data(), n);
    memcpy(pbOutput + sizeof header + n, key->y.data(), n);
    if (isPrivate) memcpy(pbOutput + sizeof header + 2 * n, key->d.data(), n);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptSecretAgreement(BCRYPT_KEY_HANDLE hPrivKey, BCRYPT_KEY_HANDLE hPubKey, BCRYPT_SECRET_HANDLE* phSecret,
                               ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptSecretAgreement", &err)) return static_cast<NTSTATUS>(err);
    auto priv = lookup<Key>(hPrivKey);
    auto pub = lookup<Key>(hPubKey);
    if (!priv || !pub) return STATUS_INVALID_HANDLE;
    if (phSecret == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    *phSecret = nullptr;
    if (priv->kind != AlgKind::Ecdh || pub->kind != AlgKind::Ecdh) return STATUS_NOT_SUPPORTED;
    if (!priv->finalized || !pub->finalized || !priv->hasPrivate || priv->curve != pub->curve)
        return STATUS_INVALID_PARAMETER;

    auto secret = std::make_shared<Secret>();
    secret->curve = priv->curve;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv->pkey, nullptr);
    size_t len = 0;
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub->pkey) == 1 &&
              EVP_PKEY_derive(ctx, nullptr, &len) == 1 && len == priv->curve->cbKey;
    if (ok) {
        secret->z.resize(len);
        ok = EVP_PKEY_derive(ctx, secret->z.data(), &len) == 1 && len == priv->curve->cbKey;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return STATUS_INTERNAL_ERROR;
    *phSecret = winapi::handleInsert(secret);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroySecret(BCRYPT_SECRET_HANDLE hSecret) {
    DWORD err;
    if (winapi::faultHit("BCryptDestroySecret", &err)) return static_cast<NTSTATUS>(err);
    return removeAs<Secret>(hSecret) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput,
                        ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptSignHash", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (pPaddingInfo != nullptr || pbInput == nullptr || cbInput == 0 || pcbResult == nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    if (key->kind != AlgKind::Ecdsa) return STATUS_NOT_SUPPORTED;
    if (!key->finalized || !key->hasPrivate) return STATUS_INVALID_PARAMETER;
    const size_t n = key->curve->cbKey;
    *pcbResult = static_cast<ULONG>(2 * n);
    if (pbOutput == nullptr) return STATUS_SUCCESS;
    if (cbOutput < 2 * n) return STATUS_BUFFER_TOO_SMALL;

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
    std::vector<uint8_t> der;
    size_t derLen = 0;
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &derLen, pbInput, cbInput) == 1;
    if (ok) {
        der.resize(derLen);
        ok = EVP_PKEY_sign(ctx, der.data(), &derLen, pbInput, cbInput) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    ECDSA_SIG* sig = nullptr;
    if (ok) {
        const unsigned char* cursor = der.data();
        sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLen));
        ok = sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), pbOutput, static_cast<int>(n)) >= 0 &&
             BN_bn2binpad(ECDSA_SIG_get0_s(sig), pbOutput + n, static_cast<int>(n)) >= 0;
    }
    ECDSA_SIG_free(sig);
    return ok ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
    DWORD err;
    if (winapi::faultHit("BCryptVerifySignature", &err)) return static_cast<NTSTATUS>(err);
    auto key = lookup<Key>(hKey);
    if (!key) return STATUS_INVALID_HANDLE;
    if (pPaddingInfo != nullptr || pbHash == nullptr || cbHash == 0 || pbSignature == nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    if (key->kind != AlgKind::Ecdsa) return STATUS_NOT_SUPPORTED;
    if (!key->finalized) return STATUS_INVALID_PARAMETER;
    const size_t n = key->curve->cbKey;
    if (cbSignature != 2 * n) return STATUS_INVALID_PARAMETER;

    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(pbSignature, static_cast<int>(n), nullptr);
    BIGNUM* s = BN_bin2bn(pbSignature + n, static_cast<int>(n), nullptr);
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        ECDSA_SIG_free(sig);
        BN_free(r);
        BN_free(s);
        return STATUS_NO_MEMORY;
    }
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (derLen <= 0) return STATUS_NO_MEMORY;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), pbHash, cbHash) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    // Anything but a proven match (wrong values, r or s out of range) is a bad signature.
    return ok ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}
