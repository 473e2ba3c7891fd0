// BCryptDeriveKey: the TLS 1.2 PRF and the plain hash of an agreed secret.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>

#include "bcrypt/cng.h"
#include "core/evpFetch.h"
#include "winapi/hooks.h"

namespace winapi {
namespace cng {

namespace {

// The PRF here always yields exactly this many bytes. deriveTlsPrf refuses any other output size,
// and a null output reports this size.
constexpr ULONG kTlsPrfOutput = 48;  // the master secret
// deriveTlsPrf refuses a seed buffer of any other length, so a 63- or 65-byte seed gives
// STATUS_INVALID_PARAMETER.
constexpr ULONG kTlsPrfSeed = 64;    // client random | server random

// The buffers of a parameter list, each type at most once.
struct KdfParams {
    // Each slot points into the caller's buffer array rather than holding a copy, so it is valid
    // only for the duration of the call.
    const BCryptBuffer* hash = nullptr;
    const BCryptBuffer* label = nullptr;
    const BCryptBuffer* seed = nullptr;
    const BCryptBuffer* protocol = nullptr;
};

// A null list leaves every slot null. deriveHash then answers STATUS_NOT_SUPPORTED for the missing
// hash, and deriveTlsPrf answers STATUS_INVALID_PARAMETER. An unknown buffer type fails the whole
// call, and a second buffer of a type already seen is refused rather than replacing the first.
NTSTATUS parseParams(const BCryptBufferDesc* list, KdfParams* out) {
    if (list == nullptr) return STATUS_SUCCESS;
    if (list->ulVersion != BCRYPTBUFFER_VERSION) return STATUS_INVALID_PARAMETER;
    if (list->cBuffers != 0 && list->pBuffers == nullptr) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < list->cBuffers; ++i) {
        const BCryptBuffer& buffer = list->pBuffers[i];
        // This check lets later code read pvBuffer whenever cbBuffer is nonzero; for example, a
        // 64-byte seed always has a non-null pointer.
        if (buffer.pvBuffer == nullptr && buffer.cbBuffer != 0) return STATUS_INVALID_PARAMETER;
        const BCryptBuffer** slot;
        switch (buffer.BufferType) {
            case KDF_HASH_ALGORITHM: slot = &out->hash; break;
            case KDF_TLS_PRF_LABEL: slot = &out->label; break;
            case KDF_TLS_PRF_SEED: slot = &out->seed; break;
            case KDF_TLS_PRF_PROTOCOL: slot = &out->protocol; break;
            default: return STATUS_NOT_SUPPORTED;
        }
        if (*slot != nullptr) return STATUS_INVALID_PARAMETER;
        *slot = &buffer;
    }
    return STATUS_SUCCESS;
}

// The digest of a KDF_HASH_ALGORITHM buffer, or null when unsupported. The UTF-16
// name may carry its terminator inside the counted bytes.
const EVP_MD* hashOf(const BCryptBuffer& buffer, const char** name) {
    // An empty name matches nothing. This also covers a null pvBuffer, which parseParams allows
    // only with a zero count.
    if (buffer.cbBuffer == 0) return nullptr;
    if (wideValueEquals(buffer.pvBuffer, buffer.cbBuffer, BCRYPT_SHA256_ALGORITHM)) {
        *name = "SHA256";
        return winapi::evp::sha256();
    }
    if (wideValueEquals(buffer.pvBuffer, buffer.cbBuffer, BCRYPT_SHA384_ALGORITHM)) {
        *name = "SHA384";
        return winapi::evp::sha384();
    }
    return nullptr;
}

// All four buffers are required. Validation runs in full before the null-output size query, so a
// query with bad parameters fails just as a real call would.
NTSTATUS deriveTlsPrf(const Secret& secret, const KdfParams& params, PUCHAR out, ULONG outLen, ULONG* result) {
    if (params.label == nullptr || params.seed == nullptr || params.protocol == nullptr || params.hash == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (params.seed->cbBuffer != kTlsPrfSeed) return STATUS_INVALID_PARAMETER;
    if (params.protocol->cbBuffer != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    ULONG protocol;
    // memcpy reads the version without assuming that pvBuffer is aligned for ULONG.
    memcpy(&protocol, params.protocol->pvBuffer, sizeof protocol);
    if (protocol != TLS1_2_PROTOCOL_VERSION) return STATUS_NOT_SUPPORTED;
    const char* digest = nullptr;
    if (hashOf(*params.hash, &digest) == nullptr) return STATUS_NOT_SUPPORTED;
    if (out == nullptr) {
        *result = kTlsPrfOutput;
        return STATUS_SUCCESS;
    }
    // The output must be exactly 48 bytes: 47 gives STATUS_BUFFER_TOO_SMALL and 49 gives
    // STATUS_INVALID_BUFFER_SIZE.
    if (outLen < kTlsPrfOutput) return STATUS_BUFFER_TOO_SMALL;
    if (outLen > kTlsPrfOutput) return STATUS_INVALID_BUFFER_SIZE;

    // The PRF's seed is label | seed.
    std::string labelSeed;
    // A zero-byte label may have a null pointer, so it is skipped rather than read. For example, a
    // 13-byte label followed by the 64-byte seed gives a 77-byte PRF seed.
    if (params.label->cbBuffer != 0)
        labelSeed.assign(static_cast<const char*>(params.label->pvBuffer), params.label->cbBuffer);
    labelSeed.append(static_cast<const char*>(params.seed->pvBuffer), params.seed->cbBuffer);
    EVP_KDF* kdf = winapi::evp::tlsPrf();
    // If the TLS1-PRF implementation is missing, ctx stays null and the call ends below in
    // STATUS_INTERNAL_ERROR.
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // A string size of 0 lets OpenSSL take the digest name's length from its terminator.
    OSSL_PARAM ossl[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.z.data()),
                                          secret.z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
        OSSL_PARAM_construct_end()};
    // The derive length is the constant rather than outLen; the checks above have already made the
    // two equal.
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out, kTlsPrfOutput, ossl) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) return STATUS_INTERNAL_ERROR;
    *result = kTlsPrfOutput;
    return STATUS_SUCCESS;
}

// Hashes the whole agreed secret once with SHA-256 or SHA-384. TLS PRF buffers are refused, so a
// parameter list built for the other KDF cannot pass here. The digest is computed even for a null
// output, and then only its size is reported.
NTSTATUS deriveHash(const Secret& secret, const KdfParams& params, PUCHAR out, ULONG outLen, ULONG* result) {
    if (params.label != nullptr || params.seed != nullptr || params.protocol != nullptr)
        return STATUS_INVALID_PARAMETER;
    if (params.hash == nullptr) return STATUS_NOT_SUPPORTED;
    const char* digest = nullptr;
    const EVP_MD* md = hashOf(*params.hash, &digest);
    if (md == nullptr) return STATUS_NOT_SUPPORTED;
    uint8_t value[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    const bool ok = EVP_Digest(secret.z.data(), secret.z.size(), value, &size, md, nullptr) == 1;
    if (!ok) return STATUS_INTERNAL_ERROR;
    if (out == nullptr) {
        *result = size;
    } else {
        // A short buffer gets the leading bytes: with SHA-256 and outLen 20, 20 of the 32 bytes
        // are copied and 20 is reported.
        const ULONG n = outLen < size ? outLen : size;
        memcpy(out, value, n);
        *result = n;
    }
    // The stack copy is wiped on every path that gets this far, including the size-only query.
    OPENSSL_cleanse(value, sizeof value);
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace cng
}  // namespace winapi

// The handle is checked before the other arguments, so a bad handle gives STATUS_INVALID_HANDLE
// even when other arguments are also bad. Parameters are parsed before the KDF name is matched, so
// an unknown buffer type fails even under a supported name.
NTSTATUS BCryptDeriveKey(BCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF, BCryptBufferDesc* pParameterList,
                         PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG* pcbResult, ULONG dwFlags) {
    using namespace winapi::cng;
    DWORD err;
    // When the fault hook fires for this name, its code is returned before anything else is
    // checked.
    if (winapi::faultHit("BCryptDeriveKey", &err)) return static_cast<NTSTATUS>(err);
    auto secret = lookup<Secret>(hSharedSecret);
    if (!secret) return STATUS_INVALID_HANDLE;
    if (pwszKDF == nullptr || pcbResult == nullptr || dwFlags != 0) return STATUS_INVALID_PARAMETER;
    KdfParams params;
    const NTSTATUS parsed = parseParams(pParameterList, &params);
    if (!NT_SUCCESS(parsed)) return parsed;
    if (wideEquals(pwszKDF, BCRYPT_KDF_TLS_PRF)) return deriveTlsPrf(*secret, params, pbDerivedKey, cbDerivedKey, pcbResult);
    if (wideEquals(pwszKDF, BCRYPT_KDF_HASH)) return deriveHash(*secret, params, pbDerivedKey, cbDerivedKey, pcbResult);
    return STATUS_NOT_SUPPORTED;
}
