// Secure wrap, data-protection form: the payload's rest and a digest over header,
// clear part and protected section are sealed with the user's data protection.
//
//   header(16) | clear part(plainLen) | sealed rest(dataLen) | sealed SHA-256(hashLen)
#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"
#include "winapi/dpapi.h"
#include "winapi/kernel32.h"

namespace {

// Wipes and frees a blob whose buffer came from CryptProtectData or CryptUnprotectData, then
// zeroes the record. A second call, or a call on a blob still {0, nullptr}, does nothing, which
// lets every cleanup path call it without checking.
void releaseSealed(DATA_BLOB* blob) {
    if (blob->pbData == nullptr) return;
    palMemWipe(blob->pbData, blob->cbData);
    LocalFree(blob->pbData);
    blob->pbData = nullptr;
    blob->cbData = 0;
}

// Seals `length` bytes with the current user's data protection, with no description, entropy or
// prompt. The system allocates the output buffer, which must go back through releaseSealed; out is
// cleared first so that after a failure releaseSealed skips it.
BOOL seal(const u8* data, u32 length, DATA_BLOB* out) {
    DATA_BLOB in = {length, (BYTE*)data};
    out->cbData = 0;
    out->pbData = nullptr;
    return CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, out);
}

// The reverse of seal, with the same output rules: on success out holds a system-allocated clear
// copy that releaseSealed wipes and frees.
BOOL unseal(const u8* data, u32 length, DATA_BLOB* out) {
    DATA_BLOB in = {length, (BYTE*)data};
    out->cbData = 0;
    out->pbData = nullptr;
    return CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, out);
}

// Checks shared by wrap and unwrap: a non-empty input, an output record, and the
// crypto context.
u32 checkDpapiArgs(const BlobData* pIn, const BlobData* pOut) {
    if (pIn == nullptr || pOut == nullptr || pIn->length == 0) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (g_pCryptoCtx == nullptr) {
        CRYPTO_LOG_WARNING("Crypto context is not initialized.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return KRO_RESULT_OK;
}

}  // namespace

// The first plainLen bytes of the input stay readable, the rest is sealed, and a sealed SHA-256
// over header, clear part and sealed rest closes the record. A call with pOut->length 0 is a size
// query; on success pOut->length becomes the exact record size.
u32 palSecureWrapDpapi(const BlobData* pIn, BlobData* pOut, u32 plainLen) {
    u32 status = checkDpapiArgs(pIn, pOut);
    if (status != KRO_RESULT_OK) return status;
    // Everything about the input is taken before the output is touched (they may
    // share one buffer).
    const u32 inLen = pIn->length;
    const u8* inData = pIn->pData;
    const u32 capacity = pOut->length;
    u8* outData = pOut->pData;
    // plainLen equal to inLen is allowed: nothing is sealed, dataLen stays 0 and the record is
    // header, clear part and sealed digest.
    if (plainLen > inLen) {
        CRYPTO_LOG_ERROR("Invalid plain text length provided");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Size query: the answer is inLen plus PAL_SECURE_WRAP_DPAPI_OVERHEAD, summed in 64 bits so an
    // input near the u32 limit is refused instead of wrapping around. The size check further down
    // uses the real sealed sizes.
    if (capacity == 0) {
        if ((u64)inLen + PAL_SECURE_WRAP_DPAPI_OVERHEAD > 0xFFFFFFFFull) {
            CRYPTO_LOG_ERROR("Invalid plain text length provided");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        pOut->length = inLen + PAL_SECURE_WRAP_DPAPI_OVERHEAD;
        CRYPTO_LOG_WARNING("Return back needed memory allocation for out buffer");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    if (inData == nullptr || outData == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }

    // A goto out before a result is set reports KRO_RESULT_GEN_INVALID. Every path below ends at
    // out, which wipes and frees whatever was set up.
    status = KRO_RESULT_GEN_INVALID;
    DATA_BLOB sealedData = {0, nullptr};
    DATA_BLOB sealedHash = {0, nullptr};
    u8 digest[PAL_CRYPTO_SHA256_LEN];
    u8* work = nullptr;
    u32 total = 0;
    u32 dataLen = 0;
    u32 hashLen = 0;
    u64 total64 = 0;
    palMemSet(digest, 0, sizeof(digest));

    if (plainLen < inLen) {
        if (!seal(inData + plainLen, inLen - plainLen, &sealedData)) {
            CRYPTO_LOG_WARNING("Data protection failed (System Error=%d)", (int)GetLastError());
            status = KRO_RESULT_SYS_CALL_FAILED;
            goto out;
        }
        dataLen = sealedData.cbData;
    }
    // The size of a sealed digest, learnt before the digest over the header is made.
    {
        // The header stores hashLen before the real digest exists, so a zeroed digest of the same
        // length is sealed only to measure it. The real sealed digest is later required to have
        // this same size.
        DATA_BLOB probe = {0, nullptr};
        if (!seal(digest, sizeof(digest), &probe)) {
            CRYPTO_LOG_WARNING("Data protection hash (System Error=%d)", (int)GetLastError());
            status = KRO_RESULT_SYS_CALL_FAILED;
            goto out;
        }
        hashLen = probe.cbData;
        releaseSealed(&probe);
    }
    // The sizes are summed in 64 bits before comparing. For example header 16, plainLen 10,
    // dataLen 200 and hashLen 180 give 406, and capacity must be at least 406.
    total64 = (u64)PAL_SECURE_WRAP_HEADER_LEN + plainLen + dataLen + hashLen;
    if (total64 > capacity) {
        CRYPTO_LOG_WARNING("Incorrect out buffer size: needed %d, provided %d", (int)total64, (int)capacity);
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    total = (u32)total64;
    // The record is assembled here and copied to outData only once it is complete. An output
    // sharing the input's buffer is therefore not overwritten while inData is still read, and a
    // failure leaves outData untouched.
    work = (u8*)PAL_MEM_ALLOC(total);
    if (work == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    palSecureWrapHeaderWrite(work, plainLen, dataLen, hashLen);
    if (plainLen != 0) palMemCpy(work + PAL_SECURE_WRAP_HEADER_LEN, inData, plainLen);
    if (dataLen != 0) palMemCpy(work + PAL_SECURE_WRAP_HEADER_LEN + plainLen, sealedData.pbData, dataLen);
    // The digest covers the bytes exactly as stored, sealed rest included, so unwrap can check it
    // before unsealing anything.
    status = palCryptoDigest(work, PAL_SECURE_WRAP_HEADER_LEN + plainLen + dataLen, digest, PAL_CRYPTO_MECH_SHA256);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_ERROR("Failed to calculate HMAC");
        goto out;
    }
    if (!seal(digest, sizeof(digest), &sealedHash)) {
        CRYPTO_LOG_WARNING("Data protection failed (System Error=%d)", (int)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // A sealed digest whose size differs from the probe would contradict the hashLen already
    // written into the header, so the wrap fails.
    if (sealedHash.cbData != hashLen) {
        CRYPTO_LOG_WARNING(" wrapHeader.hashLen %d, hashOut.cbData %d", (int)hashLen, (int)sealedHash.cbData);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    palMemCpy(work + PAL_SECURE_WRAP_HEADER_LEN + plainLen + dataLen, sealedHash.pbData, hashLen);
    palMemCpy(outData, work, total);
    pOut->length = total;
    status = KRO_RESULT_OK;

// Sealed buffers and the digest are wiped, and the work buffer is wiped over its whole total
// before it is freed.
out:
    releaseSealed(&sealedData);
    releaseSealed(&sealedHash);
    palMemWipe(digest, sizeof(digest));
    if (work != nullptr) {
        palMemWipe(work, total);
        PAL_MEM_FREE(work);
    }
    return status;
}

// Reverses palSecureWrapDpapi. It checks the header lengths, recomputes the digest over everything
// before the sealed digest, unseals and compares that digest, and only then unseals the rest. A
// call with pOut->length 0 is answered with inLen minus the header length.
u32 palSecureUnwrapDpapi(const BlobData* pIn, BlobData* pOut) {
    u32 status = checkDpapiArgs(pIn, pOut);
    if (status != KRO_RESULT_OK) return status;
    const u32 inLen = pIn->length;
    const u8* inData = pIn->pData;
    const u32 capacity = pOut->length;
    u8* outData = pOut->pData;
    // At least one byte beyond the header is required. A bare header is refused before the header
    // is even parsed.
    if (inLen <= PAL_SECURE_WRAP_HEADER_LEN) {
        CRYPTO_LOG_ERROR("Invalid input buffer length");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (capacity == 0) {
        pOut->length = inLen - PAL_SECURE_WRAP_HEADER_LEN;
        CRYPTO_LOG_WARNING("Return back needed memory allocation for out buffer.");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    if (inData == nullptr || outData == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PalSecureWrapHeader header;
    status = palSecureWrapHeaderRead(inData, &header);
    if (status != KRO_RESULT_OK) return status;
    // The three sections must make up exactly the blob behind the header; nothing
    // outside it is hashed or copied.
    if ((u64)PAL_SECURE_WRAP_HEADER_LEN + header.plainLen + header.dataLen + header.hashLen != inLen) {
        CRYPTO_LOG_ERROR("Invalid wrap header lengths");
        return KRO_RESULT_GEN_ERROR;
    }

    DATA_BLOB unsealedHash = {0, nullptr};
    DATA_BLOB unsealedData = {0, nullptr};
    u8 digest[PAL_CRYPTO_SHA256_LEN];
    u8* result = nullptr;
    u64 resultLen = 0;
    // Offset of the sealed digest. The sum fits in u32 because the check above tied it to inLen.
    const u32 hashOffset = PAL_SECURE_WRAP_HEADER_LEN + header.plainLen + header.dataLen;
    palMemSet(digest, 0, sizeof(digest));

    status = palCryptoDigest(inData, hashOffset, digest, PAL_CRYPTO_MECH_SHA256);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_ERROR("Failed to calculate HMAC");
        goto out;
    }
    if (!unseal(inData + hashOffset, header.hashLen, &unsealedHash)) {
        CRYPTO_LOG_WARNING("Data protection failed (System Error=%d)", (int)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // The unsealed digest must be exactly the SHA-256 length before it is compared byte for byte.
    if (unsealedHash.cbData != sizeof(digest)) {
        CRYPTO_LOG_WARNING("Incorrect size after decrypting hash: %d", (int)unsealedHash.cbData);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // The comparison runs in constant time, so the time taken does not depend on where the stored
    // and computed digests first differ. A mismatch stops before the rest is unsealed.
    if (palMemCmpConstTime(unsealedHash.pbData, digest, sizeof(digest)) != 0) {
        CRYPTO_LOG_ERROR("HMAC Verification failed");
        status = KRO_RESULT_GEN_SIGNATURE_VERIFICATION_FAILED;
        goto out;
    }
    // With dataLen 0, unsealedData stays {0, nullptr} and the result is the clear part alone.
    if (header.dataLen != 0 &&
        !unseal(inData + PAL_SECURE_WRAP_HEADER_LEN + header.plainLen, header.dataLen, &unsealedData)) {
        CRYPTO_LOG_WARNING("Data protection failed (System Error=%d)", (int)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // For example plainLen 10 and 50 unsealed bytes give 60. Capacity must hold 60, and
    // pOut->length is set to exactly 60 on success.
    resultLen = (u64)header.plainLen + unsealedData.cbData;
    if (resultLen > capacity) {
        CRYPTO_LOG_WARNING("Incorrect out buffer size: needed %d, provided %d", (int)resultLen, (int)capacity);
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    // When both parts are empty the unwrap succeeds with pOut->length 0 and nothing written.
    if (resultLen != 0) {
        // Assembled apart from the output, which may be the input's own buffer.
        result = (u8*)PAL_MEM_ALLOC((u32)resultLen);
        if (result == nullptr) {
            CRYPTO_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        if (header.plainLen != 0) palMemCpy(result, inData + PAL_SECURE_WRAP_HEADER_LEN, header.plainLen);
        if (unsealedData.cbData != 0) palMemCpy(result + header.plainLen, unsealedData.pbData, unsealedData.cbData);
        palMemCpy(outData, result, (u32)resultLen);
    }
    pOut->length = (u32)resultLen;
    status = KRO_RESULT_OK;

out:
    releaseSealed(&unsealedData);
    releaseSealed(&unsealedHash);
    palMemWipe(digest, sizeof(digest));
    if (result != nullptr) {
        palMemWipe(result, (u32)resultLen);
        PAL_MEM_FREE(result);
    }
    return status;
}
