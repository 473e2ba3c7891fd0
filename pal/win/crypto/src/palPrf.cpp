// The PRF dispatcher and the registry of live ECDH secrets.
//
// A secret handle is told from raw secret bytes by its shape (16 bytes, "BSH!", kind
// 8). Only a CNG secret that palCryptoECDH handed out and that no PRF has consumed
// yet is used; a record of that shape naming anything else (a copy kept after its
// secret was consumed, a forged number) is refused, never taken for raw secret bytes:
// its bytes are public and nearly constant, so a key derived from them is guessable.
#include <mutex>

#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"
#include "winapi/bcrypt.h"

namespace {

struct LiveSecret {
    LiveSecret* next;
    u64 handle;
};

std::mutex g_secretLock;
LiveSecret* g_liveSecrets = nullptr;

// True when the blob has the shape of a PalSecretHandle; *pHandle gets the CNG secret
// it names (which may be stale or forged).
bool isSecretHandleRecord(const BlobData* secret, u64* pHandle) {
    if (secret == nullptr || secret->pData == nullptr || secret->length != sizeof(PalSecretHandle)) return false;
    PalSecretHandle record;
    palMemCpy(&record, secret->pData, sizeof(record));
    if (palLeToHost32(record.tag) != PAL_SECRET_HANDLE_TAG || record.kind != PAL_SECRET_HANDLE_KIND_CNG) return false;
    *pHandle = record.hSecret;
    return true;
}

// UTF-16 hash names with their terminators (14 bytes).
const char16_t kSha256Name[] = u"SHA256";
const char16_t kSha384Name[] = u"SHA384";

// One derivation from a live CNG secret; the caller destroys the secret.
u32 deriveFromSecret(BCRYPT_SECRET_HANDLE hSecret, const u8* pLabel, u32 labelLen, const BlobData* pSeed, u32 outLen,
                     u8* pOut, i32 kind) {
    if (pOut == nullptr) {
        CRYPTO_LOG_WARNING("NULL parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BCryptBuffer buffers[4];
    BCryptBufferDesc list;
    palMemSet(buffers, 0, sizeof(buffers));
    list.ulVersion = BCRYPTBUFFER_VERSION;
    list.pBuffers = buffers;
    ULONG protocol = TLS1_2_PROTOCOL_VERSION;
    LPCWSTR kdf;
    if (kind == PAL_PRF_TLS12_SHA256 || kind == PAL_PRF_TLS12_SHA384) {
        if (pSeed == nullptr || pSeed->pData == nullptr || pLabel == nullptr) {
            CRYPTO_LOG_WARNING("NULL parameter received.");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        const char16_t* hashName = kind == PAL_PRF_TLS12_SHA256 ? kSha256Name : kSha384Name;
        buffers[0] = {labelLen, KDF_TLS_PRF_LABEL, (PVOID)pLabel};
        buffers[1] = {pSeed->length, KDF_TLS_PRF_SEED, (PVOID)pSeed->pData};
        buffers[2] = {(ULONG)sizeof(protocol), KDF_TLS_PRF_PROTOCOL, &protocol};
        buffers[3] = {(ULONG)sizeof(kSha256Name), KDF_HASH_ALGORITHM, (PVOID)hashName};
        list.cBuffers = 4;
        kdf = BCRYPT_KDF_TLS_PRF;
    } else if (kind == PAL_PRF_SECRET_SHA256) {
        buffers[0] = {(ULONG)sizeof(kSha256Name), KDF_HASH_ALGORITHM, (PVOID)kSha256Name};
        list.cBuffers = 1;
        kdf = BCRYPT_KDF_HASH;
    } else {
        CRYPTO_LOG_WARNING("Unsupported PRF function.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ULONG written = 0;
    NTSTATUS nt = BCryptDeriveKey(hSecret, kdf, &list, pOut, outLen, &written, 0);
    // A derivation shorter than asked for is a failure: the caller would take the
    // unwritten rest of its buffer for key bytes.
    if (!NT_SUCCESS(nt) || written != outLen) {
        CRYPTO_LOG_WARNING("Could not derive shared key.");
        palMemWipe(pOut, outLen);
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

}  // namespace

u32 palCryptoSecretRegister(u64 hSecret) {
    LiveSecret* entry = (LiveSecret*)PAL_MEM_ALLOC(sizeof(LiveSecret));
    if (entry == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    entry->handle = hSecret;
    std::lock_guard<std::mutex> guard(g_secretLock);
    entry->next = g_liveSecrets;
    g_liveSecrets = entry;
    return KRO_RESULT_OK;
}

u32 palCryptoSecretTake(u64 hSecret) {
    if (hSecret == 0) return 0;
    LiveSecret* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_secretLock);
        for (LiveSecret** link = &g_liveSecrets; *link != nullptr; link = &(*link)->next) {
            if ((*link)->handle == hSecret) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (found == nullptr) return 0;
    PAL_MEM_FREE(found);
    return 1;
}

u32 palCryptoSecretLiveCount(void) {
    std::lock_guard<std::mutex> guard(g_secretLock);
    u32 count = 0;
    for (LiveSecret* it = g_liveSecrets; it != nullptr; it = it->next) ++count;
    return count;
}

u32 palPRF(BlobData* pSecret, const u8* pLabel, u32 labelLen, BlobData* pSeed, u32 outLen, u8* pOut, i32 kind) {
    PAL_CRYPTO_TRACE();
    // A secret handle is recognised before any argument is judged, so that every
    // outcome consumes it.
    u64 handle = 0;
    if (isSecretHandleRecord(pSecret, &handle)) {
        if (!palCryptoSecretTake(handle)) {
            // Nothing live behind the record: the derivation cannot run, as with a CNG
            // secret that no longer exists.
            if (pOut == nullptr) {
                CRYPTO_LOG_WARNING("NULL parameter received.");
                return KRO_RESULT_GEN_BAD_PARAM;
            }
            CRYPTO_LOG_WARNING("Could not derive shared key.");
            return KRO_RESULT_SYS_CALL_FAILED;
        }
        BCRYPT_SECRET_HANDLE hSecret = (BCRYPT_SECRET_HANDLE)(uintptr_t)handle;
        u32 status = deriveFromSecret(hSecret, pLabel, labelLen, pSeed, outLen, pOut, kind);
        BCryptDestroySecret(hSecret);
        // The record now names nothing: wipe it and mark the blob empty.
        palMemWipe(pSecret->pData, pSecret->length);
        pSecret->length = 0;
        return status;
    }

    if (pOut == nullptr || pSecret == nullptr || pSecret->pData == nullptr || pSecret->length == 0) {
        CRYPTO_LOG_WARNING("NULL parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status;
    if (kind == PAL_PRF_TLS12_SHA256 || kind == PAL_PRF_TLS12_SHA384) {
        status = prfTLS12(pSecret, pLabel, labelLen, pSeed, outLen, pOut, (u32)kind);
        if (status != KRO_RESULT_OK) CRYPTO_LOG_WARNING("prfTLS12 failed.");
    } else if (kind == PAL_PRF_AES_CMAC_128) {
        if (pLabel == nullptr) {
            CRYPTO_LOG_WARNING("Null parameter received.");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        status = prfAesCmac(pLabel, labelLen, pSecret->pData, pSecret->length, pOut, outLen);
        if (status != KRO_RESULT_OK) CRYPTO_LOG_WARNING("prfAesCmac failed(%d)", (int)status);
    } else {
        CRYPTO_LOG_WARNING("Unsupported PRF function.");
        status = KRO_RESULT_GEN_BAD_PARAM;
    }
    return status;
}
