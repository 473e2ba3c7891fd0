// The process-wide crypto context over CryptoAPI and the primitives built on it:
// SHA-256/384 digests, HMAC, random numbers, AES-CBC without padding, AES-GCM through
// CNG, in-place protection of key material, the engine's secure-context hooks and a
// duplicator for secrets.
#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palResult.h"
#include "palRuntime.h"
#include "winapi/bcrypt.h"
#include "winapi/kernel32.h"
#include "winapi/wincrypt.h"

PalCryptoContext* g_pCryptoCtx = nullptr;

namespace {

// Name of the CryptoAPI key container that palCryptoInitialize opens, or creates when it does not
// exist yet.
const char kKeyContainer[] = "WQD key container";
// The 8-byte BLOBHEADER plus the 4-byte length field, so a 32-byte key gives a 44-byte blob; every
// import passes keyLen plus this value as the blob size.
const u32 kPlainKeyBlobHeaderLen = 12;  // BLOBHEADER + u32 key length

// Returns true, after logging a warning, when palCryptoInitialize has not run or
// palCryptoUninitialize has already freed the context; callers return KRO_RESULT_GEN_NULL_POINTER
// on true.
bool noContext() {
    if (g_pCryptoCtx != nullptr) return false;
    CRYPTO_LOG_WARNING("Crypto context is not initialized.");
    return true;
}

// A digest context keeps its CryptoAPI hash handle as raw bytes in pState. This reads the handle
// back only when the state is exactly one handle wide, and otherwise yields 0, which callers treat
// as "no hash".
HCRYPTHASH digestHash(const PalDigestCtx* ctx) {
    HCRYPTHASH hash = 0;
    // Copying bytewise avoids any alignment assumption about the heap state buffer.
    if (ctx != nullptr && ctx->pState != nullptr && ctx->stateLen == sizeof(hash)) palMemCpy(&hash, ctx->pState, sizeof(hash));
    return hash;
}

// PLAINTEXTKEYBLOB: BLOBHEADER {type, version 2, 0, algorithm}, u32 key length, key.
u8* buildPlainKeyBlob(ALG_ID algorithm, const u8* key, u32 keyLen) {
    // The caller must release the result with freeKeyBlob using the same keyLen, so that the wipe
    // covers header and key alike.
    u8* blob = (u8*)PAL_MEM_ALLOC(kPlainKeyBlobHeaderLen + keyLen);
    if (blob == nullptr) return nullptr;
    BLOBHEADER header;
    header.bType = PLAINTEXTKEYBLOB;
    header.bVersion = CUR_BLOB_VERSION;
    header.reserved = 0;
    header.aiKeyAlg = algorithm;
    palMemCpy(blob, &header, sizeof(header));
    // The key length sits right after the header in little-endian order, which is where the import
    // reads it.
    kro::storeLe32(blob + sizeof(header), keyLen);
    // A zero-length key yields a header-only blob; the copy is skipped so a null key pointer is
    // never read in that case.
    if (keyLen != 0) palMemCpy(blob + kPlainKeyBlobHeaderLen, key, keyLen);
    return blob;
}

void freeKeyBlob(u8* blob, u32 keyLen) {
    if (blob == nullptr) return;
    // The blob holds the key in clear, so it is wiped before its memory goes back to the
    // allocator.
    palMemWipe(blob, kPlainKeyBlobHeaderLen + keyLen);
    PAL_MEM_FREE(blob);
}

}  // namespace

// ---- context ------------------------------------------------------------------

u32 palCryptoInitialize(void) {
    // A second call is harmless: it keeps the existing context and provider and reports success.
    PAL_CRYPTO_TRACE();
    if (g_pCryptoCtx != nullptr) {
        CRYPTO_LOG_WARNING("palCrypto is already initialized.");
        return KRO_RESULT_OK;
    }
    u32 status = KRO_RESULT_OK;
    g_pCryptoCtx = (PalCryptoContext*)PAL_MEM_ALLOC(sizeof(PalCryptoContext));
    if (g_pCryptoCtx == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // Zeroing leaves hAesProv at 0, the value that later checks read as "no provider".
    palMemSet(g_pCryptoCtx, 0, sizeof(PalCryptoContext));
    HCRYPTPROV provider = 0;
    // The first call opens an existing container; only if that fails does the second create it
    // with CRYPT_NEWKEYSET under the enhanced RSA/AES provider.
    if (!CryptAcquireContextA(&provider, kKeyContainer, nullptr, PROV_RSA_AES, 0) &&
        !CryptAcquireContextA(&provider, kKeyContainer, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
        CRYPTO_LOG_WARNING("Error during CryptAcquireContext(AES), error = %s.", palGetResultName(GetLastError()));
        status = KRO_RESULT_SYS_CALL_FAILED;
    }
    // On failure this stores 0, so the cleanup below sees no provider to release.
    g_pCryptoCtx->hAesProv = provider;
    // Failure tears the half-built context down again, so g_pCryptoCtx is null after any failed
    // call; the status from the teardown is not returned.
    if (status != KRO_RESULT_OK) palCryptoUninitialize();
    return status;
}

u32 palCryptoUninitialize(void) {
    PAL_CRYPTO_TRACE();
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    // Success is reported only when a provider was held and released; the context is freed and the
    // global cleared in every case that gets past noContext.
    u32 status = KRO_RESULT_GEN_INVALID;
    if (g_pCryptoCtx->hAesProv != 0 && CryptReleaseContext(g_pCryptoCtx->hAesProv, 0)) {
        g_pCryptoCtx->hAesProv = 0;
        status = KRO_RESULT_OK;
    }
    PAL_MEM_FREE(g_pCryptoCtx);
    g_pCryptoCtx = nullptr;
    return status;
}

// ---- digests --------------------------------------------------------------------

void palCryptoDigestCtxFree(PalDigestCtx* hCtx) {
    // Destroys the hash, wipes and frees the state, then wipes and frees the context itself; a
    // null context is ignored.
    if (hCtx == nullptr) return;
    HCRYPTHASH hash = digestHash(hCtx);
    if (hash != 0) CryptDestroyHash(hash);
    if (hCtx->pState != nullptr) {
        palMemWipe(hCtx->pState, hCtx->stateLen);
        PAL_MEM_FREE(hCtx->pState);
    }
    palMemWipe(hCtx, sizeof(*hCtx));
    PAL_MEM_FREE(hCtx);
}

// On success *phCtx owns a new context that palCryptoDigestFinal or palCryptoDigestCtxFree must
// end. *phCtx is left untouched when a check fails and is set to null once the checks pass.
u32 palCryptoDigestInit(PalDigestCtx** phCtx, u32 mech) {
    if (phCtx == nullptr) {
        CRYPTO_LOG_WARNING("phCtx is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Values below PAL_CRYPTO_MECH_LIMIT other than SHA-256 and SHA-384 get past this check but
    // return KRO_RESULT_GEN_NOT_IMPLEMENTED below.
    if (mech >= PAL_CRYPTO_MECH_LIMIT) {
        CRYPTO_LOG_WARNING("mech is invalid.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (g_pCryptoCtx->hAesProv == 0) {
        CRYPTO_LOG_ERROR("g_pCryptoCtx->hAesProv is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *phCtx = nullptr;
    ALG_ID algorithm;
    if (mech == PAL_CRYPTO_MECH_SHA256)
        algorithm = CALG_SHA_256;
    else if (mech == PAL_CRYPTO_MECH_SHA384)
        algorithm = CALG_SHA_384;
    else
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;

    HCRYPTHASH hash = 0;
    // The hash is created on the process-wide provider, so it must be destroyed before
    // palCryptoUninitialize releases that provider.
    if (!CryptCreateHash(g_pCryptoCtx->hAesProv, algorithm, 0, 0, &hash)) {
        CRYPTO_LOG_WARNING("Error during CryptCreateHash,last error is: %x", (unsigned)GetLastError());
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    PalDigestCtx* ctx = (PalDigestCtx*)PAL_MEM_ALLOC(sizeof(PalDigestCtx));
    if (ctx == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        CryptDestroyHash(hash);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(ctx, 0, sizeof(*ctx));
    ctx->mech = mech;
    ctx->pState = (u8*)PAL_MEM_ALLOC(sizeof(hash));
    if (ctx->pState == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        // The handle is not yet stored in ctx, where pState is still null, so it is destroyed here
        // and palCryptoDigestCtxFree finds nothing to destroy twice.
        CryptDestroyHash(hash);
        palCryptoDigestCtxFree(ctx);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    ctx->stateLen = sizeof(hash);
    palMemCpy(ctx->pState, &hash, sizeof(hash));
    *phCtx = ctx;
    return KRO_RESULT_OK;
}

// On a CryptoAPI failure this frees hCtx, so after any KRO_RESULT_SYS_CALL_FAILED the caller must
// not touch the context again. Empty data is rejected rather than treated as a no-op.
u32 palCryptoDigestUpdate(PalDigestCtx* hCtx, const u8* pData, u32 dataLen) {
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (hCtx == nullptr || pData == nullptr || dataLen == 0) {
        CRYPTO_LOG_ERROR("Invalid input parameter.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // A context whose state is not one handle wide passes a 0 handle here, which makes the call
    // fail and the context be freed.
    if (!CryptHashData(digestHash(hCtx), pData, dataLen, 0)) {
        CRYPTO_LOG_WARNING("Error during CryptHashData.");
        palCryptoDigestCtxFree(hCtx);
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

// *pLen is the capacity of pOut on entry and the digest length on success. The early parameter and
// context checks return with hCtx still alive; every later path frees hCtx.
u32 palCryptoDigestFinal(PalDigestCtx* hCtx, u8* pOut, u32* pLen) {
    if (hCtx == nullptr || pOut == nullptr || pLen == nullptr || *pLen == 0) {
        CRYPTO_LOG_ERROR("Invalid input parameter.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (g_pCryptoCtx->hAesProv == 0) {
        CRYPTO_LOG_ERROR("g_pCryptoCtx->hAesProv is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 status = KRO_RESULT_GEN_INVALID;
    u8* value = nullptr;
    DWORD hashSize = 0;
    DWORD sizeLen = sizeof(hashSize);
    HCRYPTHASH hash = digestHash(hCtx);
    // The provider reports the digest size, 32 for SHA-256 and 48 for SHA-384, before anything is
    // read.
    if (!CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&hashSize, &sizeLen, 0)) {
        CRYPTO_LOG_WARNING("Error %x during reading hash size!", (unsigned)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
    } else if (*pLen < hashSize) {
        status = KRO_RESULT_GEN_BAD_PARAM;
    } else if ((value = (u8*)PAL_MEM_ALLOC(hashSize)) == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        // The value is read into a private buffer and copied out only when the full length
        // arrived, so pOut is untouched on any failure.
        DWORD valueLen = hashSize;
        if (!CryptGetHashParam(hash, HP_HASHVAL, value, &valueLen, 0) || valueLen != hashSize) {
            CRYPTO_LOG_WARNING("Error %x during reading hash value!", (unsigned)GetLastError());
            status = KRO_RESULT_SYS_CALL_FAILED;
        } else {
            palMemCpy(pOut, value, hashSize);
            *pLen = hashSize;
            status = KRO_RESULT_OK;
        }
        palMemWipe(value, hashSize);
        PAL_MEM_FREE(value);
    }
    // Reading HP_HASHVAL finishes the CryptoAPI hash, so the context cannot be updated afterwards
    // and is ended here whatever the outcome.
    palCryptoDigestCtxFree(hCtx);
    return status;
}

// Forks a running digest: the copy gets its own duplicated hash handle, so both contexts can be
// updated and finalised on their own, and each must be ended separately. The source is never
// modified.
u32 palCryptoDigestDuplicate(PalDigestCtx* hSrc, PalDigestCtx** phNew) {
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (hSrc == nullptr || phNew == nullptr) {
        CRYPTO_LOG_WARNING("Digest context is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalDigestCtx* ctx = (PalDigestCtx*)PAL_MEM_ALLOC(sizeof(PalDigestCtx));
    if (ctx == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(ctx, 0, sizeof(*ctx));
    ctx->mech = hSrc->mech;
    ctx->pState = (u8*)PAL_MEM_ALLOC(hSrc->stateLen);
    if (ctx->pState == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        palCryptoDigestCtxFree(ctx);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // The zeroed state with the source's length makes digestHash yield 0 for the new context until
    // the handle is written, so a failed duplication frees it without destroying anything.
    palMemSet(ctx->pState, 0, hSrc->stateLen);
    ctx->stateLen = hSrc->stateLen;
    HCRYPTHASH copy = 0;
    if (!CryptDuplicateHash(digestHash(hSrc), nullptr, 0, &copy)) {
        CRYPTO_LOG_WARNING("Error during the duplication of hash: %x.", (unsigned)GetLastError());
        palCryptoDigestCtxFree(ctx);
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    palMemCpy(ctx->pState, &copy, sizeof(copy));
    *phNew = ctx;
    return KRO_RESULT_OK;
}

// Hashes one buffer in a single call; pOut must hold 32 bytes for SHA-256 or 48 for SHA-384.
u32 palCryptoDigest(const u8* pData, u32 dataLen, u8* pOut, u32 mech) {
    PAL_CRYPTO_TRACE();
    if (pData == nullptr || pOut == nullptr || dataLen == 0) {
        CRYPTO_LOG_WARNING("Invalid input parameter");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (mech != PAL_CRYPTO_MECH_SHA256 && mech != PAL_CRYPTO_MECH_SHA384) {
        // Values below the limit that are neither SHA-256 nor SHA-384 are refused without a log
        // line; only out-of-range values get the warning.
        if (mech >= PAL_CRYPTO_MECH_LIMIT) CRYPTO_LOG_WARNING("Invalid mechanism");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalDigestCtx* ctx = nullptr;
    u32 status = palCryptoDigestInit(&ctx, mech);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_ERROR("palCryptoDigestInit failed");
        return status;
    }
    status = palCryptoDigestUpdate(ctx, pData, dataLen);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_ERROR("palCryptoDigestUpdate failed");
        return status;  // a failed update has ended the context
    }
    // The capacity passed to Final equals the digest size exactly, so that call cannot fail on a
    // short buffer.
    u32 len = mech == PAL_CRYPTO_MECH_SHA256 ? PAL_CRYPTO_SHA256_LEN : PAL_CRYPTO_SHA384_LEN;
    status = palCryptoDigestFinal(ctx, pOut, &len);
    if (status != KRO_RESULT_OK) CRYPTO_LOG_ERROR("palCryptoDigestFinal failed");
    return status;
}

// ---- HMAC ------------------------------------------------------------------------

void palCryptoMacCtxFree(PalMacCtx* hCtx) {
    // The hash is destroyed before the key it was created with; both handles are 0 when never
    // created, and the struct is wiped because it held the key handle.
    if (hCtx == nullptr) return;
    if (hCtx->hHash != 0) CryptDestroyHash(hCtx->hHash);
    if (hCtx->hKey != 0) CryptDestroyKey(hCtx->hKey);
    palMemWipe(hCtx, sizeof(*hCtx));
    PAL_MEM_FREE(hCtx);
}

// Builds an HMAC context around the given key for SHA-256 or SHA-384. The context must be ended by
// palCryptoMACFinal or palCryptoMacCtxFree, and on any failure it has already been freed.
u32 palCryptoMACInit(PalMacCtx** phCtx, const u8* pKey, u32 keyLen, u32 mech) {
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (phCtx == nullptr || pKey == nullptr) {
        CRYPTO_LOG_WARNING("KRO_NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Keeps the blob size from wrapping: 0xFFFFFFF4 plus 12 would wrap to 0, so the largest
    // accepted keyLen is 0xFFFFFFF3.
    if (keyLen > 0xFFFFFFFFu - kPlainKeyBlobHeaderLen) return KRO_RESULT_GEN_BAD_PARAM;
    PalMacCtx* ctx = (PalMacCtx*)PAL_MEM_ALLOC(sizeof(PalMacCtx));
    if (ctx == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(ctx, 0, sizeof(*ctx));
    ctx->mech = mech;
    u32 status = KRO_RESULT_GEN_INVALID;
    u8* blob = nullptr;
    HMAC_INFO info;
    // The inner and outer pad strings stay empty, so the provider uses its standard HMAC padding
    // and only HashAlgid selects the digest.
    palMemSet(&info, 0, sizeof(info));
    if (mech == PAL_CRYPTO_MECH_SHA256) {
        info.HashAlgid = CALG_SHA_256;
    } else if (mech == PAL_CRYPTO_MECH_SHA384) {
        info.HashAlgid = CALG_SHA_384;
    } else {
        status = KRO_RESULT_GEN_NOT_IMPLEMENTED;
        goto out;
    }
    // The key enters CryptoAPI as an RC2 plaintext blob; the CRYPT_IPSEC_HMAC_KEY flag on the
    // import lets that blob carry an HMAC key of the caller's length.
    blob = buildPlainKeyBlob(CALG_RC2, pKey, keyLen);
    if (blob == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    if (!CryptImportKey(g_pCryptoCtx->hAesProv, blob, keyLen + kPlainKeyBlobHeaderLen, 0, CRYPT_IPSEC_HMAC_KEY,
                        &ctx->hKey)) {
        CRYPTO_LOG_WARNING("Error during CryptImportKey, last error is: %x", (unsigned)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // CALG_HMAC ties the hash to the imported key; the underlying digest is chosen only by the
    // HP_HMAC_INFO set next.
    if (!CryptCreateHash(g_pCryptoCtx->hAesProv, CALG_HMAC, ctx->hKey, 0, &ctx->hHash)) {
        CRYPTO_LOG_WARNING("Error during CryptCreateHash, last error is: %x", (unsigned)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    if (!CryptSetHashParam(ctx->hHash, HP_HMAC_INFO, (const BYTE*)&info, 0)) {
        CRYPTO_LOG_WARNING("Error during CryptSetHashParam, last error is: %x", (unsigned)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    *phCtx = ctx;
    status = KRO_RESULT_OK;

out:
    // The clear-text blob is wiped on every path, including the early exit for an unsupported
    // mech, where it is still null.
    freeKeyBlob(blob, keyLen);
    if (status != KRO_RESULT_OK) palCryptoMacCtxFree(ctx);
    return status;
}

// Unlike the digest update, zero-length data is passed on to CryptHashData; a failure frees hCtx,
// so the caller must not use it again.
u32 palCryptoMACUpdate(PalMacCtx* hCtx, const u8* pData, u32 dataLen) {
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (hCtx == nullptr || pData == nullptr) {
        CRYPTO_LOG_WARNING("KRO_NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (!CryptHashData(hCtx->hHash, pData, dataLen, 0)) {
        CRYPTO_LOG_WARNING("Error during CryptHashData, last error is: %x", (unsigned)GetLastError());
        palCryptoMacCtxFree(hCtx);
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

// outCapacity is only a capacity: the MAC length is not reported back, and the caller derives it
// from the mech. The context is freed on every path past the null checks.
u32 palCryptoMACFinal(PalMacCtx* hCtx, u8* pOut, u32 outCapacity) {
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (hCtx == nullptr || pOut == nullptr) {
        CRYPTO_LOG_WARNING("KRO_NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 status;
    DWORD macSize = 0;
    // The call with a null buffer only asks for the MAC size, for instance 32 bytes for SHA-256,
    // and leaves the hash open.
    if (!CryptGetHashParam(hCtx->hHash, HP_HASHVAL, nullptr, &macSize, 0)) {
        CRYPTO_LOG_WARNING("Error during CryptGetHashParam, last error is: %x", (unsigned)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
    } else if (outCapacity < macSize) {
        status = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        DWORD len = macSize;
        if (!CryptGetHashParam(hCtx->hHash, HP_HASHVAL, pOut, &len, 0)) {
            CRYPTO_LOG_WARNING("Error during CryptGetHashParam,last error is: %x", (unsigned)GetLastError());
            status = KRO_RESULT_SYS_CALL_FAILED;
        } else {
            status = KRO_RESULT_OK;
        }
    }
    palCryptoMacCtxFree(hCtx);
    return status;
}

// One-shot HMAC; outCapacity must be at least 32 for SHA-256 or 48 for SHA-384, or Final fails
// with KRO_RESULT_GEN_BAD_PARAM after freeing the context.
u32 palCryptoMAC(const u8* pData, u32 dataLen, const u8* pKey, u32 keyLen, u8* pOut, u32 outCapacity, u32 mech) {
    PAL_CRYPTO_TRACE();
    if (pData == nullptr || pKey == nullptr || pOut == nullptr || dataLen == 0 || keyLen == 0 || outCapacity == 0 ||
        mech >= PAL_CRYPTO_MECH_LIMIT) {
        CRYPTO_LOG_WARNING("Invalid input parameter is passed");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalMacCtx* ctx = nullptr;
    u32 status = palCryptoMACInit(&ctx, pKey, keyLen, mech);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_ERROR("palCryptoMACInit failed");
        return status;
    }
    status = palCryptoMACUpdate(ctx, pData, dataLen);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_ERROR("palCryptoMACUpdate failed");
        return status;
    }
    status = palCryptoMACFinal(ctx, pOut, outCapacity);
    if (status != KRO_RESULT_OK) CRYPTO_LOG_ERROR("palCryptoMACFinal failed");
    return status;
}

// ---- random numbers ----------------------------------------------------------------

u32 palCryptoRng(u8* pBuffer, u32 length) {
    PAL_CRYPTO_TRACE();
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (pBuffer == nullptr || length == 0) {
        CRYPTO_LOG_ERROR("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Random bytes come from the same provider handle that digests and keys use.
    if (!CryptGenRandom(g_pCryptoCtx->hAesProv, length, pBuffer)) {
        CRYPTO_LOG_WARNING("Error during CryptGenRandom.!");
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

// ---- AES-CBC ---------------------------------------------------------------------

ULONG_PTR palCryptoAESConvertSessionKey(const u8* pKey, u32 keyLen) {
    // Turns a raw AES key into a CryptoAPI key handle, returning 0 on any failure; a nonzero
    // handle must be released with CryptDestroyKey by the caller.
    palDebugTraceEnter(&g_palCryptoLogCtx, PAL_TAG, __func__);
    if (noContext()) {
        palDebugTraceExit(&g_palCryptoLogCtx, PAL_TAG, __func__);
        return 0;
    }
    if (g_pCryptoCtx->hAesProv == 0) {
        CRYPTO_LOG_ERROR("g_pCryptoCtx->hAesProv is null.");
        palDebugTraceExit(&g_palCryptoLogCtx, PAL_TAG, __func__);
        return 0;
    }
    ALG_ID algorithm;
    // The key length alone picks the algorithm, so 16, 24 and 32 bytes map to AES-128, AES-192 and
    // AES-256.
    if (keyLen == 16)
        algorithm = CALG_AES_128;
    else if (keyLen == 24)
        algorithm = CALG_AES_192;
    else if (keyLen == 32)
        algorithm = CALG_AES_256;
    else
        return 0;  // no message, no exit line
    HCRYPTKEY key = 0;
    u8* blob = buildPlainKeyBlob(algorithm, pKey, keyLen);
    if (blob == nullptr) {
        CRYPTO_LOG_WARNING("Error malloc memory");
    } else {
        // The key is imported exportable; the blob is wiped right after import whether or not it
        // succeeded.
        if (!CryptImportKey(g_pCryptoCtx->hAesProv, blob, keyLen + kPlainKeyBlobHeaderLen, 0, CRYPT_EXPORTABLE, &key)) {
            CRYPTO_LOG_WARNING("Error Import Key");
            key = 0;
        }
        freeKeyBlob(blob, keyLen);
    }
    palDebugTraceExit(&g_palCryptoLogCtx, PAL_TAG, __func__);
    return key;
}

// Runs AES-CBC with no padding on whole blocks, writing inLen bytes to pOut. pIv is both read as
// the starting chain value and overwritten with the next one, so successive calls continue one
// stream.
u32 palCryptoAesCbc(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen, u8* pIv,
                    u32 encrypt) {
    PAL_CRYPTO_TRACE();
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (pKey == nullptr) {
        CRYPTO_LOG_WARNING("pKey pointer is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pIn == nullptr) {
        CRYPTO_LOG_WARNING("pInData pointer is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pOut == nullptr) {
        CRYPTO_LOG_WARNING("pOutDat pointer is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pOutLen == nullptr) {
        CRYPTO_LOG_WARNING("pOutDataLen pointer is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pIv == nullptr) {
        CRYPTO_LOG_WARNING("pIv pointer is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (inLen == 0) {
        CRYPTO_LOG_WARNING("Invalid input length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The output must hold the whole result before anything is written to it.
    if (*pOutLen < inLen) {
        CRYPTO_LOG_WARNING("Output buffer too small.");
        *pOutLen = inLen;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    // A fresh key handle is made and destroyed on every call, so no key state carries over between
    // calls.
    HCRYPTKEY key = palCryptoAESConvertSessionKey(pKey, keyLen);
    if (key == 0) {
        CRYPTO_LOG_WARNING("Could not create aes session key.");
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    u32 status = KRO_RESULT_GEN_INVALID;
    u8* buffer = nullptr;
    DWORD mode = CRYPT_MODE_CBC;
    // The mode and IV are set on the key itself, and the IV only after the mode, so each call
    // starts its chain from pIv.
    if (!CryptSetKeyParam(key, KP_MODE, (const BYTE*)&mode, 0) || !CryptSetKeyParam(key, KP_IV, pIv, 0)) {
        CRYPTO_LOG_WARNING("Error during CryptSetKeyParam.");
        status = KRO_RESULT_SYS_CALL_FAILED;
    } else if ((buffer = (u8*)PAL_MEM_ALLOC(inLen)) == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        // Working on a private copy leaves pOut untouched on failure and lets pIn and pOut be the
        // same buffer.
        palMemCpy(buffer, pIn, inLen);
        DWORD len = inLen;
        // Final is FALSE, so CryptoAPI adds and strips no padding; input that is not a whole
        // number of blocks fails or changes the length, and the check below refuses both.
        BOOL ok = encrypt ? CryptEncrypt(key, 0, FALSE, 0, buffer, &len, inLen) : CryptDecrypt(key, 0, FALSE, 0, buffer, &len);
        if (!ok || len != inLen) {
            if (encrypt)
                CRYPTO_LOG_WARNING("Failed to encrypt, last error is: %d", (int)GetLastError());
            else
                CRYPTO_LOG_WARNING("Failed to decrypt, last error is: %d", (int)GetLastError());
            CRYPTO_LOG_WARNING("data len is: %d", (int)inLen);
            status = KRO_RESULT_SYS_CALL_FAILED;
        } else {
            // The chain value is the last ciphertext block: of the output when
            // encrypting, of the input when decrypting (read before the output is
            // written, so in place works).
            u8 nextIv[PAL_CRYPTO_AES_BLOCK_LEN];
            // With inLen 48 the chain value is bytes 32 to 47, taken from the new ciphertext when
            // encrypting and from the input when decrypting.
            palMemCpy(nextIv, (encrypt ? buffer : pIn) + inLen - PAL_CRYPTO_AES_BLOCK_LEN, sizeof(nextIv));
            palMemCpy(pOut, buffer, inLen);
            *pOutLen = inLen;
            palMemCpy(pIv, nextIv, sizeof(nextIv));
            status = KRO_RESULT_OK;
        }
        palMemWipe(buffer, inLen);
        PAL_MEM_FREE(buffer);
    }
    CryptDestroyKey(key);
    return status;
}

u32 palCryptoEncrypt(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen, u8* pIv,
                     u32 mode) {
    PAL_CRYPTO_TRACE();
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    // Only PAL_CRYPTO_MODE_AES_CBC is supported; any other mode gives KRO_RESULT_GEN_BAD_PARAM.
    if (mode != PAL_CRYPTO_MODE_AES_CBC) return KRO_RESULT_GEN_BAD_PARAM;
    return palCryptoAesCbc(pIn, inLen, pOut, pOutLen, pKey, keyLen, pIv, 1);
}

u32 palCryptoDecrypt(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen, u8* pIv,
                     u32 mode) {
    PAL_CRYPTO_TRACE();
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (mode != PAL_CRYPTO_MODE_AES_CBC) return KRO_RESULT_GEN_BAD_PARAM;
    return palCryptoAesCbc(pIn, inLen, pOut, pOutLen, pKey, keyLen, pIv, 0);
}

// ---- AES-GCM -----------------------------------------------------------------------

u32 palCryptoAesGcm(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen,
                    const u8* pNonce, u32 nonceLen, const u8* pAad, u32 aadLen, u8* pTag, u32 tagLen, u32 encrypt) {
    // Unlike the CBC path this uses CNG alone, so it does not need the CryptoAPI context. pOut
    // must hold inLen bytes and *pOutLen receives the count written. pTag receives the tag when
    // encrypting and is checked against it when decrypting.
    PAL_CRYPTO_TRACE();
    // Without input and output only the additional data is authenticated, and then
    // there must be no data length either.
    if (pKey == nullptr || pNonce == nullptr || pTag == nullptr || pOutLen == nullptr ||
        (pIn == nullptr) != (pOut == nullptr) || (pIn == nullptr && inLen != 0) || (pAad == nullptr && aadLen != 0)) {
        CRYPTO_LOG_WARNING("Null pointer received");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Only the 12-byte nonce is accepted, and the key must be AES-128, AES-192 or AES-256.
    if (nonceLen != 12) {
        CRYPTO_LOG_WARNING("Invalid AES-GCM IV length (%u)", nonceLen);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (keyLen != 16 && keyLen != 24 && keyLen != 32) {
        CRYPTO_LOG_WARNING("Invalid AES-GCM key length (%u)", keyLen);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = KRO_RESULT_GEN_INVALID;
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    BCRYPT_AUTH_TAG_LENGTHS_STRUCT tagLengths;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    ULONG resultLen = 0;
    NTSTATUS nt;
    palMemSet(&tagLengths, 0, sizeof(tagLengths));

    // The algorithm provider is opened and closed on every call; nothing is cached between calls.
    nt = BCryptOpenAlgorithmProvider(&provider, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!NT_SUCCESS(nt)) {
        provider = nullptr;
        CRYPTO_LOG_ERROR("%s failed (0x%x)", "BCryptOpenAlgorithmProvider", (unsigned)nt);
        status = KRO_RESULT_GEN_ERROR;
        goto out;
    }
    nt = BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                           (ULONG)sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_ERROR("%s failed (0x%x)", "BCryptSetProperty", (unsigned)nt);
        status = KRO_RESULT_GEN_ERROR;
        goto out;
    }
    // The provider reports its allowed tag lengths, and tagLen must lie within that minimum and
    // maximum.
    nt = BCryptGetProperty(provider, BCRYPT_AUTH_TAG_LENGTH, (PUCHAR)&tagLengths, sizeof(tagLengths), &resultLen, 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_ERROR("%s failed (0x%x)", "BCryptGetProperty", (unsigned)nt);
        status = KRO_RESULT_GEN_ERROR;
        goto out;
    }
    if (tagLen > tagLengths.dwMaxLength || tagLen < tagLengths.dwMinLength) {
        CRYPTO_LOG_WARNING("Invalid AES-GCM tag length (%u)", tagLen);
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    // The raw key bytes are handed straight to CNG without a key blob, so there is no temporary
    // copy to wipe.
    nt = BCryptGenerateSymmetricKey(provider, &key, nullptr, 0, (PUCHAR)pKey, keyLen, 0);
    if (!NT_SUCCESS(nt)) {
        key = nullptr;
        CRYPTO_LOG_ERROR("%s failed (0x%x)", "BCryptGenerateSymmetricKey", (unsigned)nt);
        status = KRO_RESULT_GEN_ERROR;
        goto out;
    }
    palMemSet(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    info.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
    info.pbNonce = (PUCHAR)pNonce;
    info.cbNonce = nonceLen;
    info.pbAuthData = (PUCHAR)pAad;
    info.cbAuthData = aadLen;
    info.pbTag = pTag;
    info.cbTag = tagLen;
    if (encrypt)
        nt = BCryptEncrypt(key, (PUCHAR)pIn, inLen, &info, nullptr, 0, pOut, inLen, (ULONG*)pOutLen, 0);
    else
        nt = BCryptDecrypt(key, (PUCHAR)pIn, inLen, &info, nullptr, 0, pOut, inLen, (ULONG*)pOutLen, 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_WARNING("Failed to do AES-GCM %s status = 0x%x", encrypt ? "encrypt" : "decrypt", (unsigned)nt);
        // A tag mismatch is reported apart from other failures, so callers can tell tampered data
        // from a system error.
        status = nt == STATUS_AUTH_TAG_MISMATCH ? KRO_RESULT_GEN_SIGNATURE_VERIFICATION_FAILED
                                                : KRO_RESULT_SYS_CALL_FAILED;
        // Nothing unauthenticated stays in the caller's buffer.
        if (!encrypt && pOut != nullptr && inLen != 0) palMemWipe(pOut, inLen);
        goto out;
    }
    status = KRO_RESULT_OK;

out:
    // Handles are reset to null on failed creation above, so only ones that were really created
    // are released here.
    if (key != nullptr) BCryptDestroyKey(key);
    if (provider != nullptr) BCryptCloseAlgorithmProvider(provider, 0);
    return status;
}

u32 palCryptoEncryptAuth(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen,
                         const u8* pNonce, u32 nonceLen, const u8* pAad, u32 aadLen, u8* pTag, u32 tagLen, u32 mode) {
    PAL_CRYPTO_TRACE();
    // Only PAL_CRYPTO_MODE_AES_GCM is supported; other modes give KRO_RESULT_GEN_NOT_IMPLEMENTED,
    // unlike the BAD_PARAM of the CBC wrappers.
    if (mode != PAL_CRYPTO_MODE_AES_GCM) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    return palCryptoAesGcm(pIn, inLen, pOut, pOutLen, pKey, keyLen, pNonce, nonceLen, pAad, aadLen, pTag, tagLen, 1);
}

u32 palCryptoDecryptAuth(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen,
                         const u8* pNonce, u32 nonceLen, const u8* pAad, u32 aadLen, u8* pTag, u32 tagLen, u32 mode) {
    PAL_CRYPTO_TRACE();
    if (mode != PAL_CRYPTO_MODE_AES_GCM) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    return palCryptoAesGcm(pIn, inLen, pOut, pOutLen, pKey, keyLen, pNonce, nonceLen, pAad, aadLen, pTag, tagLen, 0);
}

// ---- memory protection, hooks, secret copies ----------------------------------------

u32 palCryptoProtectMemory(u8* pBuffer, u32 length, u32 scope, u32 protect) {
    // Encrypts the buffer in place when protect is nonzero and decrypts it in place when it is
    // zero; the same scope must be used for both directions.
    if (noContext()) return KRO_RESULT_GEN_NULL_POINTER;
    if (pBuffer == nullptr) {
        CRYPTO_LOG_WARNING("KRO_NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The length must be a whole number of protection blocks; a length of 0 passes this check.
    if (length % PAL_PROTECT_BLOCK_LEN != 0) {
        CRYPTO_LOG_WARNING("Invalid memory buffer length. The length should be multiple to 16.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // scope goes to the system call unchanged as its flags, so only values up to
    // PAL_PROTECT_SAME_LOGON are accepted.
    if (scope > PAL_PROTECT_SAME_LOGON) {
        CRYPTO_LOG_WARNING("Invalid protection mode %d received.", (int)scope);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BOOL ok = protect ? CryptProtectMemory(pBuffer, length, scope) : CryptUnprotectMemory(pBuffer, length, scope);
    if (!ok) {
        CRYPTO_LOG_WARNING("Memory protection failed %d.", (int)GetLastError());
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

// The secure-context hooks do nothing here and always report success.
u32 palSecureCtxCache(void) { return KRO_RESULT_OK; }

u32 palSecureCtxRelease(void) { return KRO_RESULT_OK; }

// Copies a secret into a new heap buffer that the caller owns and must free; pSrc is not changed.
// On allocation failure pDst->pData is set to null and pDst->length is left as it was.
u32 palGetSecretKey(const BlobData* pSrc, BlobData* pDst) {
    PAL_CRYPTO_TRACE();
    if (pSrc == nullptr || pSrc->pData == nullptr || pSrc->length == 0 || pDst == nullptr) {
        CRYPTO_LOG_ERROR("Null pointer received as an input param");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u8* copy = (u8*)PAL_MEM_ALLOC(pSrc->length);
    if (copy == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        pDst->pData = nullptr;
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(copy, 0, pSrc->length);
    palMemCpy(copy, pSrc->pData, pSrc->length);
    pDst->length = pSrc->length;
    pDst->pData = copy;
    return KRO_RESULT_OK;
}
