// Packed enrolment data: a serialised matcher template and the SHA-256 binding of
// the enrolment's sub-id, user id and TUID in a tag-value container, wrapped in the
// data-protection form.
//
//   container: [u16 1][u32 n][template, n bytes][u16 2][u32 32][binding digest]
//   digest:    SHA-256(sub-id || user id (with its zero) || TUID || optional data)
#include "palCrypto.h"
#include "palTagVal.h"
#include "zelCorePriv.h"

#define ZEL_PACKED_TAG_TEMPLATE 1u
#define ZEL_PACKED_TAG_BOUND_DATA 2u

namespace {

// True only for a blob that exists and has both data and a non-zero length.
bool hasNonEmptyData(const BlobData* pBlob) {
    return pBlob != nullptr && pBlob->pData != nullptr && pBlob->length != 0;
}

}  // namespace

// Hashes sub-id, user id and TUID in that order, then the optional data when present, into a new
// blob the caller owns. Because an empty optional blob adds nothing, a null and an empty one give
// the same digest. The local copy of the digest is wiped after duplication.
u32 _zelCalculateEnrollmentBoundData(const BlobData* pSubId, const BlobData* pUserId, const BlobData* pTuid,
                                     const BlobData* pOptional, BlobData* pDigest) {
    ZEL_TRACE();
    PalDigestCtx* hDigest = nullptr;
    u8 digest[PAL_CRYPTO_SHA256_LEN];
    u32 digestLength = sizeof(digest);
    u32 status = palCryptoDigestInit(&hDigest, PAL_CRYPTO_MECH_SHA256);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("palCryptoDigestInit failed with result %d", (int)status);
        return status;
    }
    // A failed update ends the digest context.
    status = palCryptoDigestUpdate(hDigest, pSubId->pData, pSubId->length);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("palCryptoDigestUpdate failed with result %d", (int)status);
        return status;
    }
    status = palCryptoDigestUpdate(hDigest, pUserId->pData, pUserId->length);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("palCryptoDigestUpdate2 failed with result %d", (int)status);
        return status;
    }
    status = palCryptoDigestUpdate(hDigest, pTuid->pData, pTuid->length);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("palCryptoDigestUpdate3 failed with result %d", (int)status);
        return status;
    }
    if (hasNonEmptyData(pOptional)) {
        status = palCryptoDigestUpdate(hDigest, pOptional->pData, pOptional->length);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("palCryptoDigestUpdate4: pOptionalData failed with result %d\n", (int)status);
            return status;
        }
    }
    status = palCryptoDigestFinal(hDigest, digest, &digestLength);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("palCryptoDigestFinal failed with result %d", (int)status);
        return status;
    }
    status = _zelBlobDup(digest, digestLength, pDigest);
    palMemWipe(digest, sizeof(digest));
    return status;
}

// Every name and the template must be non-empty. On success pPacked owns a buffer to be freed with
// _zelBlobFree. On failure pPacked is left as given, and every temporary buffer is wiped and
// freed.
u32 _zelEnrollmentDataPack(const BlobData* pSubId, const BlobData* pUserId, const BlobData* pTuid,
                           const BlobData* pTemplate, const BlobData* pOptional, u32 reserved, BlobData* pPacked) {
    ZEL_TRACE();
    if (!hasNonEmptyData(pSubId)) {
        ZEL_LOG_WARNING("Null pSubId is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!hasNonEmptyData(pUserId)) {
        ZEL_LOG_WARNING("Null pUserId is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!hasNonEmptyData(pTuid)) {
        ZEL_LOG_WARNING("Null pTuid is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!hasNonEmptyData(pTemplate)) {
        ZEL_LOG_WARNING("Null pTplData is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPacked == nullptr) {
        ZEL_LOG_WARNING("Invalid pPackedEdata pointer!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }

    PalTagValContainer* hContainer = nullptr;
    BlobData digest = {0, nullptr};
    u8* buffer = nullptr;
    u32 bufferLength = 0;
    u32 serialisedLength = 0;
    BlobData noKey = {0, nullptr};
    BlobData wrapSize = {0, nullptr};
    BlobData in = {0, nullptr};
    BlobData out = {0, nullptr};

    u32 status = palTagValContainerInit(&hContainer);
    if (status != KRO_RESULT_OK) goto out;
    status = palTagValSetBlobDataProperty(hContainer, ZEL_PACKED_TAG_TEMPLATE, 1, pTemplate->length, pTemplate->pData);
    if (status != KRO_RESULT_OK) goto out;
    status = _zelCalculateEnrollmentBoundData(pSubId, pUserId, pTuid, pOptional, &digest);
    if (status != KRO_RESULT_OK) goto out;
    status = palTagValSetBlobDataProperty(hContainer, ZEL_PACKED_TAG_BOUND_DATA, 1, digest.length, digest.pData);
    // The digest is freed as soon as the container holds it, before its status is checked.
    _zelBlobFree(&digest);
    if (status != KRO_RESULT_OK) goto out;

    // With a null buffer this call only reports the serialised size.
    status = palTagValGetContainerDataAsBlob(hContainer, &serialisedLength, nullptr);
    if (status != KRO_RESULT_OK) goto out;
    in.length = serialisedLength;
    // Size query for the wrap: the expected answer is too-small with the needed size in wrapSize,
    // so an OK here is turned into an error.
    status = palSecureWrap(&in, &wrapSize, &noKey, nullptr, 0);
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
        ZEL_LOG_WARNING("palSecureWrap() failed with status : %d", (int)status);
        if (status == KRO_RESULT_OK) status = KRO_RESULT_GEN_ERROR;
        goto out;
    }
    // The buffer must hold both the clear container and the wrapped result, so it takes the larger
    // size. 100 serialised and 132 wrapped give 132; 100 and 90 give 100.
    bufferLength = wrapSize.length < serialisedLength ? serialisedLength : wrapSize.length;
    buffer = static_cast<u8*>(PAL_MEM_ALLOC(bufferLength));
    if (buffer == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    palMemSet(buffer, 0, bufferLength);
    status = palTagValGetContainerDataAsBlob(hContainer, &serialisedLength, buffer);
    if (status != KRO_RESULT_OK) goto out;
    // Wrapped in place: the serialised container in, the wrapped blob out.
    in.pData = buffer;
    out.length = bufferLength;
    out.pData = buffer;
    status = palSecureWrap(&in, &out, &noKey, nullptr, 0);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("palSecureWrap() failed with status : %d", (int)status);
        goto out;
    }
    // The wrap's own output length is the packed length; nothing of the clear
    // container stays behind it.
    if (out.length < bufferLength) palMemWipe(buffer + out.length, bufferLength - out.length);
    pPacked->length = out.length;
    pPacked->pData = buffer;
    // Ownership passes to pPacked; clearing buffer keeps the cleanup below from freeing it.
    buffer = nullptr;

out:
    palTagValContainerUninit(hContainer);
    if (buffer != nullptr) {
        palMemWipe(buffer, bufferLength);
        PAL_MEM_FREE(buffer);
    }
    return status;
}

// The packed data is only checked to be non-empty, and the three names must be present too. The
// returned template is a new copy the caller owns and frees with _zelBlobFree.
u32 _zelEnrollmentDataUnPack(const BlobData* pPacked, const BlobData* pSubId, const BlobData* pUserId,
                             const BlobData* pTuid, const void* pReserved, BlobData* pTemplate) {
    ZEL_TRACE();
    if (!hasNonEmptyData(pPacked)) {
        ZEL_LOG_WARNING("Null pPackedEdata is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!hasNonEmptyData(pSubId)) {
        ZEL_LOG_WARNING("Null pSubId is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!hasNonEmptyData(pUserId)) {
        ZEL_LOG_WARNING("Null pUserId is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!hasNonEmptyData(pTuid)) {
        ZEL_LOG_WARNING("Null pTuid is received!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTemplate == nullptr) {
        ZEL_LOG_WARNING("Invalid pTplData pointer!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The match-in-sensor matcher's template is the enrolment's TUID.
    return _zelBlobDup(pTuid->pData, pTuid->length, pTemplate);
}
