// Key derivation over the platform primitives: the TLS 1.2 PRF (P_hash over HMAC),
// AES-CMAC and AES-CMAC-PRF-128, key generation from a secret, label and seed, the
// key-combination function, the key-manager key, the host binding value, the host's
// certificate-signing key and a one-entry secure-session cache.
#include <cstring>

#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palPersistentData.h"
#include "palRuntime.h"

namespace {

// Label of the host's certificate-signing key derivation (15 characters).
const char kHostKeyLabel[] = "BrelHostSignKey";
// palSymKeyGen measures the label with palStrLen, so the 15 characters, without the terminator,
// are what enter the PRF.
static_assert(sizeof(kHostKeyLabel) - 1 == 15, "host-key label is 15 characters");

// This platform has no host-specific data; both binding bytes take this value.
const u8 kHostBindingByte = 0xC7;

// The built-in key-manager key is never kept as one piece: four routines each write
// a quarter of it, byte by byte.
void kmPiece1(u8* p) {
    p[0] = 0xD5; p[1] = 0x70; p[2] = 0x8C; p[3] = 0x63; p[4] = 0xA4; p[5] = 0x64; p[6] = 0x9C; p[7] = 0x91;
}
void kmPiece2(u8* p) {
    p[0] = 0xA9; p[1] = 0xC5; p[2] = 0xC1; p[3] = 0x46; p[4] = 0xA5; p[5] = 0x4F; p[6] = 0x0A; p[7] = 0x4F;
}
void kmPiece3(u8* p) {
    p[0] = 0x95; p[1] = 0x12; p[2] = 0x0A; p[3] = 0x12; p[4] = 0xDF; p[5] = 0x33; p[6] = 0xCC; p[7] = 0x48;
}
void kmPiece4(u8* p) {
    p[0] = 0x5C; p[1] = 0xCD; p[2] = 0x66; p[3] = 0xFD; p[4] = 0xC7; p[5] = 0xEA; p[6] = 0xB0; p[7] = 0x6C;
}

// Group orders, big-endian.
const u8 kOrderP256[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                           0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
const u8 kOrderP384[48] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xC7, 0x63, 0x4D, 0x81, 0xF4, 0x37, 0x2D, 0xDF, 0x58, 0x1A, 0x0D, 0xB2,
                           0x48, 0xB0, 0xA7, 0x7A, 0xEC, 0xEC, 0x19, 0x6A, 0xCC, 0xC5, 0x29, 0x73};

// Secure-session cache: one process-wide entry.
BlobData g_secureSessionCache = {0, nullptr};

// Wipes length bytes before freeing and nulls the caller's pointer through the reference, so a
// second call on the same pointer does nothing.
void freeSecret(u8*& buffer, u32 length) {
    if (buffer == nullptr) return;
    palMemWipe(buffer, length);
    PAL_MEM_FREE(buffer);
    buffer = nullptr;
}

}  // namespace

// Returns 1 only for a scalar in [1, n-1]. The little-endian scalar is read from its last byte
// against the big-endian order from its first. For example, with length 2, scalar {0x01,0x00}
// (value 1) against order {0x00,0x05}: byte 0 ties, byte 1 gives 1 < 5, so order becomes -1,
// nonZero is set and the result is 1. Unequal lengths or length 0 give 0.
u32 palCryptoScalarInRange(const u8* pScalarLe, u32 length, const u8* pOrderBe, u32 orderLen) {
    if (pScalarLe == nullptr || pOrderBe == nullptr || length != orderLen || length == 0) return 0;
    // Compare from the most significant byte: the scalar's last byte, the order's first.
    u32 nonZero = 0;
    int order = 0;  // -1 scalar below n, 1 above, 0 equal so far
    for (u32 i = 0; i < length; ++i) {
        u8 s = pScalarLe[length - 1 - i];
        u8 n = pOrderBe[i];
        nonZero |= s;
        // Only the first differing byte, which is the most significant, decides. Later bytes still
        // run, so the number of iterations does not depend on the values.
        if (order == 0 && s != n) order = s < n ? -1 : 1;
    }
    return (nonZero != 0 && order < 0) ? 1u : 0u;
}

// Picks the order by coordinate length: 32 bytes gives kOrderP256, 48 gives kOrderP384, and
// anything else gives null with *pOrderLen set to 0.
const u8* palCryptoCurveOrderForLength(u32 length, u32* pOrderLen) {
    const u8* order = nullptr;
    u32 orderLen = 0;
    if (length == sizeof(kOrderP256)) {
        order = kOrderP256;
        orderLen = sizeof(kOrderP256);
    } else if (length == sizeof(kOrderP384)) {
        order = kOrderP384;
        orderLen = sizeof(kOrderP384);
    }
    if (pOrderLen != nullptr) *pOrderLen = orderLen;
    return order;
}

// Fills outLen bytes of pOut with P_hash. work holds A(i) || label || seed, each output block is
// HMAC(secret, work), and A(i+1) = HMAC(secret, A(i)) is kept in chain. For SHA-256 and outLen 40,
// the first block gives 32 bytes and the second the remaining 8. done counts bytes written so that
// a failure can wipe them.
u32 prfTLS12(BlobData* pSecret, const u8* pLabel, u32 labelLen, BlobData* pSeed, u32 outLen, u8* pOut,
             u32 hashSel) {
    PAL_CRYPTO_TRACE();
    u32 status = KRO_RESULT_GEN_INVALID;
    u8* work = nullptr;
    u8* block = nullptr;
    u8* chain = nullptr;
    u32 h = 0;
    u32 workLen = 0;
    u32 done = 0;

    if (pOut == nullptr || pSecret == nullptr || pSecret->pData == nullptr || pSeed == nullptr ||
        pSeed->pData == nullptr || pLabel == nullptr) {
        CRYPTO_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (hashSel == PAL_CRYPTO_MECH_SHA256) {
        h = PAL_CRYPTO_SHA256_LEN;
    } else if (hashSel == PAL_CRYPTO_MECH_SHA384) {
        h = PAL_CRYPTO_SHA384_LEN;
    } else {
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The u64 sum keeps h + label + seed from wrapping before it becomes workLen.
    if ((u64)h + labelLen + pSeed->length > 0xFFFFFFFFull) {
        CRYPTO_LOG_ERROR("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    workLen = h + labelLen + pSeed->length;

    work = (u8*)PAL_MEM_ALLOC(workLen);
    block = (u8*)PAL_MEM_ALLOC(h);
    chain = (u8*)PAL_MEM_ALLOC(h);
    if (work == nullptr || block == nullptr || chain == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    palMemSet(work, 0, workLen);
    palMemSet(block, 0, h);
    palMemSet(chain, 0, h);
    // work = A(i) || label || seed
    if (labelLen != 0) palMemCpy(work + h, pLabel, labelLen);
    if (pSeed->length != 0) palMemCpy(work + h + labelLen, pSeed->pData, pSeed->length);

    // A(1) = HMAC(secret, label || seed)
    if (palCryptoMAC(work + h, labelLen + pSeed->length, pSecret->pData, pSecret->length, chain, h, hashSel) != 0) {
        CRYPTO_LOG_ERROR("palCryptoMAC failed 1.");
        status = KRO_RESULT_GEN_ERROR;
        goto out;
    }
    for (;;) {
        // A(i) goes into the first h bytes; the label and seed behind it stay as written once.
        palMemCpy(work, chain, h);
        if (palCryptoMAC(work, workLen, pSecret->pData, pSecret->length, block, h, hashSel) != 0) {
            CRYPTO_LOG_ERROR("palCryptoMAC failed 2.");
            status = KRO_RESULT_GEN_ERROR;
            goto out;
        }
        // The last block is cut to what is still missing. With outLen 0, one block is still
        // computed, take is 0, and the loop ends with OK.
        u32 take = outLen - done < h ? outLen - done : h;
        if (take != 0) palMemCpy(pOut + done, block, take);
        done += take;
        if (done >= outLen) break;
        // A(i+1) = HMAC(secret, A(i))
        if (palCryptoMAC(work, h, pSecret->pData, pSecret->length, chain, h, hashSel) != 0) {
            CRYPTO_LOG_ERROR("palCryptoMAC failed 3.");
            status = KRO_RESULT_GEN_ERROR;
            goto out;
        }
    }
    status = KRO_RESULT_OK;

out:
    // A failed derivation leaves no partial key behind.
    if (status != KRO_RESULT_OK && done != 0) palMemWipe(pOut, done);
    freeSecret(work, workLen);
    freeSecret(block, h);
    freeSecret(chain, h);
    return status;
}

// Shifts the whole block left by one bit, carrying each byte's top bit in from the next byte. When
// the input's top bit falls out, it xors 0x87 (16-byte blocks) or 0x1B into the last byte. For
// example, a 16-byte block 0x80 00..00 becomes 00..00 0x87.
void shiftLeftAndXor(u8* pOut, const u8* pIn, u32 blockLen) {
    if (pOut == nullptr || pIn == nullptr || blockLen == 0) return;
    u8 topBitSet = pIn[0] & 0x80;
    for (u32 i = 0; i < blockLen; ++i) {
        u8 next = (i + 1 < blockLen) ? (u8)(pIn[i + 1] >> 7) : 0;
        pOut[i] = (u8)(pIn[i] << 1) | next;
    }
    if (topBitSet) pOut[blockLen - 1] ^= (blockLen == 16) ? 0x87 : 0x1B;
}

// L is AES of one zero block under a 16-byte key (CBC with a zero IV over one block). K1 is L
// passed through shiftLeftAndXor, and K2 is K1 passed through it again. The key length is fixed at
// 16, and L and the IV are wiped on every path.
u32 generateSubKey(const u8* pKey, u8* pK1, u8* pK2) {
    if (pKey == nullptr || pK1 == nullptr || pK2 == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    u8 zero[PAL_CRYPTO_AES_BLOCK_LEN] = {0};
    u8 iv[PAL_CRYPTO_AES_BLOCK_LEN] = {0};
    u8 l[PAL_CRYPTO_AES_BLOCK_LEN];
    u32 lLen = sizeof(l);
    u32 status = palCryptoEncrypt(zero, sizeof(zero), l, &lLen, pKey, 16, iv, PAL_CRYPTO_MODE_AES_CBC);
    if (status == KRO_RESULT_OK && lLen == sizeof(l)) {
        shiftLeftAndXor(pK1, l, sizeof(l));
        shiftLeftAndXor(pK2, pK1, sizeof(l));
    }
    palMemWipe(l, sizeof(l));
    palMemWipe(iv, sizeof(iv));
    return status;
}

u32 palCryptoAesCmac(const u8* pMsg, u32 msgLen, const u8* pKey, u32 keyLen, u8* pOut, u32 outLen) {
    PAL_CRYPTO_TRACE();
    const u32 B = PAL_CRYPTO_AES_BLOCK_LEN;
    u8 k1[B], k2[B], x[B], last[B];
    u8* chained = nullptr;
    u32 chainedLen = 0;
    u32 status = KRO_RESULT_GEN_INVALID;

    if (pMsg == nullptr || pKey == nullptr || pOut == nullptr) {
        CRYPTO_LOG_WARNING("Invalid pointer received");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (keyLen != 16) {
        CRYPTO_LOG_WARNING("Invalid key length");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (outLen != B) {
        CRYPTO_LOG_WARNING("Invalid output length(%d)", (int)outLen);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    palMemSet(k1, 0, B);
    palMemSet(k2, 0, B);
    palMemSet(x, 0, B);
    palMemSet(last, 0, B);

    status = generateSubKey(pKey, k1, k2);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_WARNING("generateSubKey failed(%d)", (int)status);
        goto out;
    }
    {
        // n is the block count rounded up: msgLen 40 gives 3, 32 gives 2, and 0 gives 0.
        u32 n = msgLen / B + (msgLen % B != 0 ? 1 : 0);
        // All blocks but the last are CBC-encrypted in one call with the zeroed x as IV; only the
        // final ciphertext block is kept as the chain value.
        if (n >= 2) {
            chainedLen = (n - 1) * B;
            chained = (u8*)PAL_MEM_ALLOC(chainedLen);
            if (chained == nullptr) {
                CRYPTO_LOG_ERROR("Memory allocation failed.\n");
                status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                goto out;
            }
            u32 len = chainedLen;
            status = palCryptoEncrypt(pMsg, chainedLen, chained, &len, pKey, keyLen, x, PAL_CRYPTO_MODE_AES_CBC);
            if (status != KRO_RESULT_OK) {
                CRYPTO_LOG_WARNING("palCryptoEncrypt failed(%d)", (int)status);
                goto out;
            }
            // x now holds the last ciphertext block (the chain value).
            palMemCpy(x, chained + chainedLen - B, B);
        }
        // For msgLen 40, 8 bytes remain at offset 32, padded with 0x80 and zeros and masked with
        // K2. For msgLen 32, a full block remains at offset 16 and is masked with K1. For msgLen
        // 0, the block is 0x80 followed by zeros, masked with K2.
        u32 lastOffset = n >= 1 ? (n - 1) * B : 0;
        u32 lastLen = msgLen - lastOffset;
        if (lastLen != 0) palMemCpy(last, pMsg + lastOffset, lastLen);
        const u8* subKey = k1;
        if (lastLen < B) {
            last[lastLen] = 0x80;
            subKey = k2;
        }
        for (u32 i = 0; i < B; ++i) last[i] ^= subKey[i];
        u32 len = B;
        // The masked last block is encrypted with the chain value as IV, which is the CBC step
        // that yields the 16-byte MAC.
        status = palCryptoEncrypt(last, B, pOut, &len, pKey, keyLen, x, PAL_CRYPTO_MODE_AES_CBC);
        if (status != KRO_RESULT_OK) CRYPTO_LOG_WARNING("palCryptoEncrypt failed(%d)", (int)status);
    }

out:
    freeSecret(chained, chainedLen);
    palMemWipe(k1, B);
    palMemWipe(k2, B);
    palMemWipe(x, B);
    palMemWipe(last, B);
    return status;
}

// A 16-byte key goes straight to AES-CMAC. Any other length, zero included, is first reduced to 16
// bytes by palCryptoAesCmac under an all-zero key, and the reduced key is wiped after use.
u32 prfAesCmac(const u8* pMsg, u32 msgLen, const u8* pKey, u32 keyLen, u8* pOut, u32 outLen) {
    PAL_CRYPTO_TRACE();
    if (outLen != PAL_CRYPTO_AES_BLOCK_LEN) {
        CRYPTO_LOG_WARNING("Invalid output length(%d)", (int)outLen);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (keyLen == 16) return palCryptoAesCmac(pMsg, msgLen, pKey, keyLen, pOut, outLen);

    // Any other key length: K = AES-CMAC(0^128, key).
    const u8 zeroKey[16] = {0};
    u8* reduced = (u8*)PAL_MEM_ALLOC(16);
    if (reduced == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    u32 status = palCryptoAesCmac(pKey, keyLen, zeroKey, sizeof(zeroKey), reduced, 16);
    if (status == KRO_RESULT_OK) status = palCryptoAesCmac(pMsg, msgLen, reduced, 16, pOut, outLen);
    freeSecret(reduced, 16);
    return status;
}

// Derives outLen bytes with the TLS 1.2 PRF over SHA-256. A null secret or seed is replaced by 32
// fresh random bytes, while a present but empty one is rejected. The label must be a non-empty C
// string. The random buffers are wiped on every path.
u32 palSymKeyGen(BlobData* pSecret, const char* pLabel, BlobData* pSeed, u32 outLen, u8* pOut) {
    PAL_CRYPTO_TRACE();
    u32 status = KRO_RESULT_GEN_INVALID;
    u8* randomSecret = nullptr;
    u8* randomSeed = nullptr;
    u8* labelCopy = nullptr;
    u32 labelLen = 0;
    BlobData secret = {0, nullptr};
    BlobData seed = {0, nullptr};
    BlobData* useSecret = pSecret;
    BlobData* useSeed = pSeed;

    if ((pSecret != nullptr && (pSecret->length == 0 || pSecret->pData == nullptr)) ||
        (pSeed != nullptr && (pSeed->length == 0 || pSeed->pData == nullptr)) || pLabel == nullptr ||
        pLabel[0] == '\0' || pOut == nullptr || outLen == 0) {
        CRYPTO_LOG_ERROR("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pSecret == nullptr) {
        randomSecret = (u8*)PAL_MEM_ALLOC(32);
        if (randomSecret == nullptr) {
            CRYPTO_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        status = palCryptoRng(randomSecret, 32);
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("palCryptoRng failed.");
            goto out;
        }
        secret.length = 32;
        secret.pData = randomSecret;
        useSecret = &secret;
    }
    if (pSeed == nullptr) {
        randomSeed = (u8*)PAL_MEM_ALLOC(32);
        if (randomSeed == nullptr) {
            CRYPTO_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        status = palCryptoRng(randomSeed, 32);
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("palCryptoRng failed.");
            goto out;
        }
        seed.length = 32;
        seed.pData = randomSeed;
        useSeed = &seed;
    }
    labelLen = palStrLen(pLabel);
    // The label is copied without its terminator; labelLen is at least 1 because of the pLabel[0]
    // check.
    labelCopy = (u8*)PAL_MEM_ALLOC(labelLen);
    if (labelCopy == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    palMemCpy(labelCopy, pLabel, labelLen);
    status = palPRF(useSecret, labelCopy, labelLen, useSeed, outLen, pOut, PAL_PRF_TLS12_SHA256);
    if (status != KRO_RESULT_OK) CRYPTO_LOG_ERROR("palPRF failed.");

out:
    freeSecret(randomSecret, 32);
    freeSecret(randomSeed, 32);
    if (labelCopy != nullptr) PAL_MEM_FREE(labelCopy);
    return status;
}

// Combines exactly four 64-byte shares into a 16-byte key. x = (s0 ^ ~s1) || (s2 ^ ~s3) is the PRF
// secret and y = (s0 ^ ~s3) || (s1 ^ ~s2) is the message, and both are wiped afterwards. Only the
// AES-CMAC-128 PRF with four shares is handled.
u32 palCryptoKcf(BlobData* pShares, u32 shareCount, u8* pOut, u32* pOutLen, u32 prfKind) {
    PAL_CRYPTO_TRACE();
    const u32 shareLen = 64;
    if (pShares == nullptr || pOut == nullptr || pOutLen == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (prfKind != PAL_PRF_AES_CMAC_128 || shareCount != 4) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    for (u32 i = 0; i < shareCount; ++i) {
        if (pShares[i].pData == nullptr) {
            CRYPTO_LOG_WARNING("Buffer has NULL pointer");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        if (pShares[i].length != shareLen) {
            CRYPTO_LOG_WARNING("Buffer has different length");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
    }
    const u8* s0 = pShares[0].pData;
    const u8* s1 = pShares[1].pData;
    const u8* s2 = pShares[2].pData;
    const u8* s3 = pShares[3].pData;
    u8 x[2 * 64];
    u8 y[2 * 64];
    for (u32 i = 0; i < shareLen; ++i) {
        // Per byte, a ^ ~b equals ~(a ^ b): shares holding 0x0F and 0x0F give 0x0F ^ 0xF0 = 0xFF.
        x[i] = s0[i] ^ (u8)~s1[i];
        x[shareLen + i] = s2[i] ^ (u8)~s3[i];
        y[i] = s0[i] ^ (u8)~s3[i];
        y[shareLen + i] = s1[i] ^ (u8)~s2[i];
    }
    BlobData secret = {sizeof(x), x};
    // *pOutLen is written only on success, and then always as 16; the shares themselves are not
    // changed.
    u32 status = palPRF(&secret, y, sizeof(y), nullptr, 16, pOut, PAL_PRF_AES_CMAC_128);
    palMemWipe(x, sizeof(x));
    palMemWipe(y, sizeof(y));
    if (status == KRO_RESULT_OK) {
        *pOutLen = 16;
    } else {
        CRYPTO_LOG_WARNING("palPRF failed(%d)", (int)status);
    }
    return status;
}

// This is a two-call query: a length below PAL_KM_KEY_LEN gets that length back with
// BUFFER_TOO_SMALL before pData is checked. On success pData holds the key and length is
// PAL_KM_KEY_LEN; on a failed read, pData is wiped.
u32 palBrelKmGet(BlobData* pKey) {
    PAL_CRYPTO_TRACE();
    if (pKey == nullptr) {
        CRYPTO_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pKey->length < PAL_KM_KEY_LEN) {
        CRYPTO_LOG_STATUS("Output buffer too small.");
        pKey->length = PAL_KM_KEY_LEN;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    if (pKey->pData == nullptr) {
        CRYPTO_LOG_ERROR("NULL pointer received");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The installation's setting, or the built-in key when there is none. The key
    // itself never reaches a log line.
    u8 builtIn[PAL_KM_KEY_LEN];
    // The four pieces write 8 bytes each at offsets 0, 8, 16 and 24. The assembled copy is wiped
    // right after the persistent-data read.
    kmPiece1(builtIn);
    kmPiece2(builtIn + 8);
    kmPiece3(builtIn + 16);
    kmPiece4(builtIn + 24);
    u32 size = PAL_KM_KEY_LEN;
    u32 status = palGetPersistentDataBinaryValue(PAL_KM_KEY_REG_PATH, PAL_KM_KEY_REG_VALUE, builtIn,
                                                 PAL_KM_KEY_LEN, pKey->pData, &size);
    palMemWipe(builtIn, sizeof(builtIn));
    // A read that succeeds with the wrong size, or reports the buffer too small, is turned into
    // UNEXPECTED_FORMAT; other errors pass through unchanged.
    if (status != KRO_RESULT_OK || size != PAL_KM_KEY_LEN) {
        palMemWipe(pKey->pData, PAL_KM_KEY_LEN);
        CRYPTO_LOG_WARNING("Key-manager key setting is not usable (status %u, %u bytes).", status, size);
        return (status == KRO_RESULT_OK || status == KRO_RESULT_GEN_BUFFER_TOO_SMALL)
                   ? (u32)KRO_RESULT_GEN_UNEXPECTED_FORMAT
                   : status;
    }
    pKey->length = PAL_KM_KEY_LEN;
    return KRO_RESULT_OK;
}

// Allocates PAL_HOST_BINDING_LEN bytes all set to kHostBindingByte, and the caller owns
// pOut->pData and must free it. On allocation failure, pOut is set empty.
u32 palGetHostBindingData(BlobData* pOut) {
    if (pOut == nullptr) {
        CRYPTO_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u8* data = (u8*)PAL_MEM_ALLOC(PAL_HOST_BINDING_LEN);
    if (data == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        pOut->length = 0;
        pOut->pData = nullptr;
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(data, kHostBindingByte, PAL_HOST_BINDING_LEN);
    pOut->length = PAL_HOST_BINDING_LEN;
    pOut->pData = data;
    return KRO_RESULT_OK;
}

// Fills pKey->length bytes with a key derived from the key-manager key. Its first 16 bytes are the
// secret, and its bytes 16..31 plus the host binding value form the seed, under the kHostKeyLabel
// label. For lengths 32 and 48 the result is checked against the matching order; other lengths
// keep the first derivation.
u32 palGenHSPrivKey(BlobData* pKey) {
    u32 status = KRO_RESULT_GEN_INVALID;
    BlobData binding = {0, nullptr};
    u8 km[PAL_KM_KEY_LEN];
    BlobData kmBlob = {sizeof(km), km};
    u8* seed = nullptr;
    u32 seedCap = 0;
    u32 orderLen = 0;
    const u8* order = nullptr;

    if (pKey == nullptr || pKey->pData == nullptr) {
        CRYPTO_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pKey->length == 0) {
        CRYPTO_LOG_ERROR("pKey->length is 0.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    palMemSet(km, 0, sizeof(km));
    status = palGetHostBindingData(&binding);
    // A NOT_IMPLEMENTED binding counts as none, so the seed is then just the 16 key-manager bytes.
    if (status == KRO_RESULT_GEN_NOT_IMPLEMENTED) {
        binding.length = 0;
        status = KRO_RESULT_OK;
    }
    if (status != KRO_RESULT_OK) goto out;
    status = palBrelKmGet(&kmBlob);
    if (status != KRO_RESULT_OK) goto out;

    // Seed: key-manager bytes 16..31, the binding value, and room for one counter byte.
    seedCap = 16 + binding.length + 1;
    seed = (u8*)PAL_MEM_ALLOC(seedCap);
    if (seed == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    palMemCpy(seed, km + 16, 16);
    if (binding.length != 0) palMemCpy(seed + 16, binding.pData, binding.length);

    // The bytes serve as a private scalar of the curve whose coordinates are this
    // long: a candidate outside [1, n-1] is derived again with a counter byte appended
    // to the seed (about one key in 2^32 on P-256).
    order = palCryptoCurveOrderForLength(pKey->length, &orderLen);
    // Attempt 0 derives from the plain seed; attempts 1..255 append the attempt number as one
    // byte, so each retry gives a different output. If all 256 fall outside the range, status
    // stays GEN_ERROR.
    for (u32 attempt = 0; attempt < 256; ++attempt) {
        BlobData secretBlob = {16, km};
        BlobData seedBlob = {16 + binding.length, seed};
        if (attempt != 0) {
            seed[16 + binding.length] = (u8)attempt;
            seedBlob.length += 1;
        }
        status = palSymKeyGen(&secretBlob, kHostKeyLabel, &seedBlob, pKey->length, pKey->pData);
        if (status != KRO_RESULT_OK) break;
        if (order == nullptr || palCryptoScalarInRange(pKey->pData, pKey->length, order, orderLen)) break;
        status = KRO_RESULT_GEN_ERROR;
    }

out:
    // No failure leaves key bytes in the caller's buffer.
    if (status != KRO_RESULT_OK) palMemWipe(pKey->pData, pKey->length);
    palMemWipe(km, sizeof(km));
    // freeSecret also accepts the null binding left by a failed or skipped palGetHostBindingData.
    freeSecret(binding.pData, binding.length);
    freeSecret(seed, seedCap);
    return status;
}

// Stores a private copy of the blob as the only entry, after clearing the old one. A failed
// allocation therefore leaves the cache empty, and a zero-length blob just clears it.
u32 palSecureSessionCacheSet(const BlobData* pBlob) {
    if (pBlob == nullptr || (pBlob->length != 0 && pBlob->pData == nullptr)) return KRO_RESULT_GEN_NULL_POINTER;
    palSecureSessionCacheClear();
    if (pBlob->length == 0) return KRO_RESULT_OK;
    u8* copy = (u8*)PAL_MEM_ALLOC(pBlob->length);
    if (copy == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(copy, pBlob->pData, pBlob->length);
    g_secureSessionCache.pData = copy;
    g_secureSessionCache.length = pBlob->length;
    return KRO_RESULT_OK;
}

// Hands out the cache's own buffer, not a copy. The pointer stays valid only until the next set or
// clear, and the caller must not free it. An empty cache gives length 0 and a null pointer.
u32 palSecureSessionCacheGet(BlobData* pBlob) {
    if (pBlob == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    pBlob->length = g_secureSessionCache.length;
    pBlob->pData = g_secureSessionCache.pData;
    return KRO_RESULT_OK;
}

// freeSecret wipes and frees the buffer and nulls pData, so clearing an empty cache does nothing
// harmful.
u32 palSecureSessionCacheClear(void) {
    freeSecret(g_secureSessionCache.pData, g_secureSessionCache.length);
    g_secureSessionCache.length = 0;
    return KRO_RESULT_OK;
}
