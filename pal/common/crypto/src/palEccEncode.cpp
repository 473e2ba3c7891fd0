// Encodings of elliptic-curve public keys: the uncompressed point (0x04 || X || Y,
// big-endian, fixed-length coordinates) and the DER SubjectPublicKeyInfo of a P-256 key.
#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"

namespace {

// SubjectPublicKeyInfo of a P-256 key, all lengths in the single-byte form:
//   30 L                       SEQUENCE
//     30 13                    SEQUENCE AlgorithmIdentifier
//       06 07 2A8648CE3D0201   OID id-ecPublicKey
//       06 08 2A8648CE3D030107 OID prime256v1
//     03 pointLen+1 00         BIT STRING, no unused bits
//       <point>
const u8 kSpkiAlgorithm[] = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                             0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const u32 kSpkiOverhead = 26;     // bytes in front of the point
const u32 kSpkiSizeAnswer = 31;   // the size query reserves a few bytes more
const u32 kSpkiMaxPointLen = 103;  // largest point the single-byte lengths can carry

bool allZero(const u8* p, u32 length) {
    u8 acc = 0;
    for (u32 i = 0; i < length; ++i) acc |= p[i];
    return acc == 0;
}

}  // namespace

u32 palCryptoEccEncodeDerPublicKey(u32 curveId, const u8* pPoint, u32 pointLen, u8* pOut, u32* pLen) {
    if (pLen == nullptr) {
        CRYPTO_LOG_ERROR("pLen is NULL.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (curveId != PAL_ECC_CURVE_ID_P256) {
        CRYPTO_LOG_WARNING("Curve %d is not supported.", (int)curveId);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    if (pointLen > 0xFFFFu) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOut == nullptr || *pLen < pointLen + kSpkiSizeAnswer) {
        *pLen = pointLen + kSpkiSizeAnswer;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    if (pPoint == nullptr) {
        CRYPTO_LOG_WARNING("pPubKeyOct is NULL.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pointLen == 0 || pointLen > kSpkiMaxPointLen) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u8* p = pOut;
    *p++ = 0x30;
    *p++ = (u8)(pointLen + kSpkiOverhead - 2);
    palMemCpy(p, kSpkiAlgorithm, sizeof(kSpkiAlgorithm));
    p += sizeof(kSpkiAlgorithm);
    *p++ = 0x03;
    *p++ = (u8)(pointLen + 1);
    *p++ = 0x00;
    palMemCpy(p, pPoint, pointLen);
    *pLen = pointLen + kSpkiOverhead;
    return KRO_RESULT_OK;
}

u32 palCryptoEccEncodePublicKey(PalEccHandle* hCurve, const u8* pX, const u8* pY, u32 fieldLen, i32 format,
                                u8* pOut, u32* pLen) {
    if (pX == nullptr || pY == nullptr || fieldLen == 0 || fieldLen > PAL_ECC_MAX_FIELD_LEN || pLen == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (format != PAL_ECC_FORMAT_DER && format != PAL_ECC_FORMAT_POINT) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    // Both formats need the curve: the coordinates are written at its full length.
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    if (dp == nullptr) {
        CRYPTO_LOG_WARNING("Invalid domain parameters passed.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const u32 L = dp->param_len;
    // Fields longer than the coordinate carry it in their first L bytes; the rest
    // must be zero, or the value does not fit the curve.
    if (fieldLen < L || !allZero(pX + L, fieldLen - L) || !allZero(pY + L, fieldLen - L)) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const u32 sizeAnswer = 2 * fieldLen + 1;
    if (format == PAL_ECC_FORMAT_DER) {
        u32 need = 0;
        u32 status = palCryptoEccEncodeDerPublicKey(dp->curveId, nullptr, sizeAnswer, nullptr, &need);
        if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return status;
        if (need > *pLen) {
            *pLen = need;
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
    }
    if (pOut == nullptr || *pLen < sizeAnswer) {
        *pLen = sizeAnswer;
        CRYPTO_LOG_WARNING("Output buffer too small.");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    const u32 pointLen = 2 * L + 1;
    u8* point = (u8*)PAL_MEM_ALLOC(pointLen);
    if (point == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    point[0] = 0x04;
    palMemCpy(point + 1, pX, L);
    palCryptoReverseBytes(point + 1, L);
    palMemCpy(point + 1 + L, pY, L);
    palCryptoReverseBytes(point + 1 + L, L);

    u32 status;
    if (format == PAL_ECC_FORMAT_POINT) {
        palMemCpy(pOut, point, pointLen);
        *pLen = pointLen;
        status = KRO_RESULT_OK;
    } else {
        status = palCryptoEccEncodeDerPublicKey(dp->curveId, point, pointLen, pOut, pLen);
    }
    PAL_MEM_FREE(point);
    return status;
}

u32 palCryptoEccDecodePublicKey(PalEccHandle* hCurve, u32 format, const u8* pIn, u32 inLen, u8* pX, u8* pY,
                                u32* pLen) {
    if (pIn == nullptr || inLen == 0 || pLen == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    if (dp == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    if (format == PAL_ECC_FORMAT_DER) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    if (format != PAL_ECC_FORMAT_POINT) return KRO_RESULT_GEN_BAD_PARAM;
    // Exactly one uncompressed point of this curve.
    const u32 L = dp->param_len;
    if (inLen != 2 * L + 1 || pIn[0] != 0x04) {
        CRYPTO_LOG_WARNING("Invalid input buffer or length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pX == nullptr || pY == nullptr || *pLen < L) {
        *pLen = L;
        CRYPTO_LOG_WARNING("Output buffer too small.");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    // Read the whole point before writing: the outputs may overlap the input.
    u8 coords[2 * PAL_ECC_MAX_FIELD_LEN];
    palMemCpy(coords, pIn + 1, 2 * L);
    palCryptoReverseBytes(coords, L);
    palCryptoReverseBytes(coords + L, L);
    palMemCpy(pX, coords, L);
    palMemCpy(pY, coords + L, L);
    *pLen = L;
    return KRO_RESULT_OK;
}
