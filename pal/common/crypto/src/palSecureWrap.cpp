// Secure wrap: the choice between the two forms, the shared header and the keyed
// form (AES-CBC under the caller's encryption key, HMAC-SHA-256 under its MAC key).
//
// Keyed form with an encryption key:
//   header(16) | clear part(plainLen) | IV(16) | AES-CBC(rest || n bytes of n) | HMAC(32)
//   dataLen = 16 + ciphertext length, hashLen = 32
// Keyed form without one (the whole payload clear):
//   header(16) | payload | HMAC(32), dataLen 0
#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"

namespace {

// A key counts as present only when the blob, its data pointer and its length are all set. An
// empty key blob therefore selects the unencrypted layout instead of failing.
bool hasKey(const BlobData* key) { return key != nullptr && key->pData != nullptr && key->length != 0; }

// Wipes and frees the buffer, then nulls the caller's pointer. The shared exit paths can call this
// whether or not the buffer was allocated, and a second call does nothing.
void freeWiped(u8*& buffer, u32 length) {
    if (buffer == nullptr) return;
    palMemWipe(buffer, length);
    PAL_MEM_FREE(buffer);
    buffer = nullptr;
}

}  // namespace

// pOut must have room for 16 bytes. The three lengths are stored little-endian at offsets 4, 8 and
// 12, after the version bytes and two zero reserved bytes.
void palSecureWrapHeaderWrite(u8* pOut, u32 plainLen, u32 dataLen, u32 hashLen) {
    pOut[0] = 1;  // versionMajor
    pOut[1] = 0;  // versionMinor
    pOut[2] = 0;
    pOut[3] = 0;
    kro::storeLe32(pOut + 4, plainLen);
    kro::storeLe32(pOut + 8, dataLen);
    kro::storeLe32(pOut + 12, hashLen);
}

// Every field is decoded before the version is checked, so pHeader is filled even on failure. The
// reserved bytes are copied but never checked. pIn must hold 16 bytes, which the caller
// guarantees.
u32 palSecureWrapHeaderRead(const u8* pIn, PalSecureWrapHeader* pHeader) {
    pHeader->versionMajor = pIn[0];
    pHeader->versionMinor = pIn[1];
    pHeader->reserved[0] = pIn[2];
    pHeader->reserved[1] = pIn[3];
    pHeader->plainLen = kro::loadLe32(pIn + 4);
    pHeader->dataLen = kro::loadLe32(pIn + 8);
    pHeader->hashLen = kro::loadLe32(pIn + 12);
    if (pHeader->versionMajor != 1 || pHeader->versionMinor != 0) {
        CRYPTO_LOG_ERROR("Version verification failed");
        return KRO_RESULT_GEN_ERROR;
    }
    return KRO_RESULT_OK;
}

// Any non-null MAC key pointer selects the keyed form, even one pointing to an empty blob. A null
// MAC key selects the data-protection form, which receives neither key.
u32 palSecureWrap(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey, const BlobData* pMacKey,
                  u32 plainLen) {
    PAL_CRYPTO_TRACE();
    if (pIn == nullptr || pIn->length == 0 || pOut == nullptr || (pIn->pData == nullptr && pOut->length != 0)) {
        CRYPTO_LOG_ERROR("Invalid Parameter received");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pMacKey != nullptr) return palCryptoEncryptAndSign(pIn, pOut, pEncKey, pMacKey, plainLen);
    return palSecureWrapDpapi(pIn, pOut, plainLen);
}

// The blob itself does not say which form it is. The MAC key's presence must therefore match the
// one used when wrapping.
u32 palSecureUnwrap(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey, const BlobData* pMacKey) {
    PAL_CRYPTO_TRACE();
    if (pIn == nullptr || pIn->pData == nullptr || pIn->length == 0 || pOut == nullptr) {
        CRYPTO_LOG_WARNING("Invalid Parameter received");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pMacKey != nullptr) return palCryptoVerifyAndDecrypt(pIn, pOut, pEncKey, pMacKey);
    return palSecureUnwrapDpapi(pIn, pOut);
}

u32 palCryptoEncryptAndSign(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey, const BlobData* pMacKey,
                            u32 plainLen) {
    PAL_CRYPTO_TRACE();
    u32 status = KRO_RESULT_GEN_INVALID;
    u8* work = nullptr;
    u32 total = 0;
    u32 dataLen = 0;

    if (pIn == nullptr || pOut == nullptr) {
        CRYPTO_LOG_ERROR("NULL pointer received");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Everything about the input is read before the output is touched (they may
    // share one buffer).
    const u32 inLen = pIn->length;
    const u8* inData = pIn->pData;
    const u32 capacity = pOut->length;
    u8* outData = pOut->pData;
    const bool encrypt = hasKey(pEncKey);

    // plainLen may equal inLen. With an encryption key the encrypted rest is then empty and
    // becomes one whole padding block.
    if (plainLen > inLen) {
        CRYPTO_LOG_ERROR("Invalid plain text length provided");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // These checks apply only when an output buffer is given; a size query with a null buffer
    // skips them. The MAC key must be real, and without encryption the whole input must be the
    // clear part.
    if (outData != nullptr && (!hasKey(pMacKey) || (!encrypt && plainLen != inLen) || inData == nullptr)) {
        CRYPTO_LOG_ERROR("NULL pointer received");
        return KRO_RESULT_GEN_NULL_POINTER;
    }

    const u32 restLen = inLen - plainLen;
    // Padding always adds 1 to 16 bytes. For example, restLen 20 gives 20 % 16 = 4 and padLen 12
    // (padded length 32), while restLen 32 gives padLen 16, a whole extra block.
    const u32 padLen = encrypt ? PAL_CRYPTO_AES_BLOCK_LEN - restLen % PAL_CRYPTO_AES_BLOCK_LEN : 0;
    // The fixed cost is header 16 + IV 16 + MAC 32 = 64 when encrypting, or header + MAC = 48
    // otherwise. For inLen 30 and plainLen 10, total = 30 + 12 + 64 = 106. The sum is computed in
    // 64 bits so an input near the u32 limit is rejected instead of wrapping.
    const u64 total64 = encrypt ? (u64)inLen + padLen + 64 : (u64)inLen + 48;
    if (total64 > 0xFFFFFFFFull) {
        CRYPTO_LOG_ERROR("Invalid plain text length provided");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    total = (u32)total64;
    // Both a size query and a short buffer store the required total in pOut->length. A second call
    // with that capacity then succeeds.
    if (outData == nullptr || capacity < total) {
        pOut->length = total;
        CRYPTO_LOG_WARNING("Output buffer too small");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }

    // The result is assembled in a private buffer and copied out only at the end. This way the
    // output, which may be the input's own buffer, is untouched on every failure.
    work = (u8*)PAL_MEM_ALLOC(total);
    if (work == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(work, 0, total);
    if (plainLen != 0) palMemCpy(work + PAL_SECURE_WRAP_HEADER_LEN, inData, plainLen);

    if (encrypt) {
        u8* iv = work + PAL_SECURE_WRAP_HEADER_LEN + plainLen;
        u8* body = iv + PAL_CRYPTO_AES_BLOCK_LEN;
        const u32 paddedLen = restLen + padLen;
        // A new random IV is drawn for each wrap and stored in the clear before the ciphertext,
        // where unwrap reads it back.
        status = palCryptoRng(iv, PAL_CRYPTO_AES_BLOCK_LEN);
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("Failed to generate random IV");
            goto out;
        }
        if (restLen != 0) palMemCpy(body, inData + plainLen, restLen);
        palMemSet(body + restLen, (int)padLen, padLen);
        // The encrypt call advances its IV buffer to continue the chain. It gets a copy so the IV
        // already stored in work stays as generated.
        u8 ivCopy[PAL_CRYPTO_AES_BLOCK_LEN];
        palMemCpy(ivCopy, iv, sizeof(ivCopy));
        u32 cipherLen = paddedLen;
        // Encryption runs in place inside work. The padded length is a multiple of 16, as unpadded
        // CBC requires.
        status = palCryptoEncrypt(body, paddedLen, body, &cipherLen, pEncKey->pData, pEncKey->length, ivCopy,
                                  PAL_CRYPTO_MODE_AES_CBC);
        palMemWipe(ivCopy, sizeof(ivCopy));
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("Failed to encrypt using AES CBC");
            goto out;
        }
        if (cipherLen != paddedLen) {
            CRYPTO_LOG_ERROR("Invalid encrypted data length");
            status = KRO_RESULT_GEN_NULL_POINTER;
            goto out;
        }
        // dataLen counts the IV together with the ciphertext, so a padded length of 32 gives
        // dataLen 48.
        dataLen = paddedLen + PAL_CRYPTO_AES_BLOCK_LEN;
    } else {
        dataLen = 0;
    }

    // The header is written before the MAC is computed because the MAC covers the header.
    palSecureWrapHeaderWrite(work, plainLen, dataLen, PAL_SECURE_WRAP_MAC_LEN);
    {
        // The MAC covers the header, the clear part, and the IV plus ciphertext, and is placed
        // right after them. For the example above, offset 16 + 10 + 48 = 74, and the MAC fills
        // bytes 74 to 105 of the 106.
        const u32 macOffset = PAL_SECURE_WRAP_HEADER_LEN + plainLen + dataLen;
        status = palCryptoMAC(work, macOffset, pMacKey->pData, pMacKey->length, work + macOffset,
                              PAL_SECURE_WRAP_MAC_LEN, PAL_CRYPTO_MECH_SHA256);
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("Failed to calculate HMAC");
            goto out;
        }
    }
    palMemCpy(outData, work, total);
    pOut->length = total;
    status = KRO_RESULT_OK;

out:
    // Every path reaching this label has total set to the allocated size, since work is allocated
    // only after total is fixed.
    freeWiped(work, total);
    return status;
}

u32 palCryptoVerifyAndDecrypt(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey,
                              const BlobData* pMacKey) {
    PAL_CRYPTO_TRACE();
    u32 status = KRO_RESULT_GEN_INVALID;
    u8* work = nullptr;
    u8* plain = nullptr;
    u32 plainCap = 0;
    PalSecureWrapHeader header;

    if (pIn == nullptr || pOut == nullptr || pIn->pData == nullptr) {
        CRYPTO_LOG_ERROR("NULL pointer received");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    const u32 inLen = pIn->length;
    const u8* inData = pIn->pData;
    const u32 capacity = pOut->length;
    u8* outData = pOut->pData;
    // Whether a usable encryption key is present decides which layout the length checks expect. A
    // mismatch with the wrap side is rejected below as a length error.
    const bool decrypt = hasKey(pEncKey);

    if (outData != nullptr && !hasKey(pMacKey)) {
        CRYPTO_LOG_ERROR("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The blob must be longer than header plus MAC (48 bytes). This also guarantees that the
    // header read has its 16 bytes.
    if (inLen <= PAL_SECURE_WRAP_HEADER_LEN + PAL_SECURE_WRAP_MAC_LEN) {
        CRYPTO_LOG_ERROR("Invalid input buffer length");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = palSecureWrapHeaderRead(inData, &header);
    if (status != KRO_RESULT_OK) return status;
    // Every length of the header must describe exactly this blob.
    {
        // inLen exceeds 48 here, so this cannot underflow. For example, inLen 106 gives body 58,
        // and plainLen 10 leaves c = 48: the IV plus at least one block, a multiple of 16, and
        // equal to dataLen.
        const u64 body = (u64)inLen - PAL_SECURE_WRAP_HEADER_LEN - PAL_SECURE_WRAP_MAC_LEN;
        if (header.hashLen != PAL_SECURE_WRAP_MAC_LEN || header.plainLen > body) {
            CRYPTO_LOG_ERROR(decrypt ? "Invalid encrypted data length" : "Invalid plaintext data length");
            return KRO_RESULT_GEN_ERROR;
        }
        if (decrypt) {
            const u64 c = body - header.plainLen;
            if (c != header.dataLen || c < 2 * PAL_CRYPTO_AES_BLOCK_LEN || c % PAL_CRYPTO_AES_BLOCK_LEN != 0) {
                CRYPTO_LOG_ERROR("Invalid encrypted data length");
                return KRO_RESULT_GEN_ERROR;
            }
        } else if (body != header.plainLen || header.dataLen != 0) {
            CRYPTO_LOG_ERROR("Invalid plaintext data length");
            return KRO_RESULT_GEN_ERROR;
        }
    }
    // These structural checks run before the size check, so a malformed blob fails even as a size
    // query. The output must hold the whole input length, which is more than any result, and inLen
    // is reported when it is short.
    if (outData == nullptr || capacity < inLen) {
        pOut->length = inLen;
        CRYPTO_LOG_WARNING("Output buffer too small");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }

    // Work on a copy: the output may be the input's own buffer.
    work = (u8*)PAL_MEM_ALLOC(inLen);
    if (work == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(work, inData, inLen);
    {
        u8 mac[PAL_SECURE_WRAP_MAC_LEN];
        // The MAC is recomputed over everything before the last 32 bytes. It is compared in
        // constant time with the stored MAC before anything is decrypted or copied out.
        const u32 macOffset = inLen - PAL_SECURE_WRAP_MAC_LEN;
        status = palCryptoMAC(work, macOffset, pMacKey->pData, pMacKey->length, mac, sizeof(mac),
                              PAL_CRYPTO_MECH_SHA256);
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("Failed to calculate HMAC");
            goto out;
        }
        u32 differs = palMemCmpConstTime(mac, work + macOffset, sizeof(mac));
        palMemWipe(mac, sizeof(mac));
        if (differs != 0) {
            CRYPTO_LOG_ERROR("HMAC Verification failed");
            status = KRO_RESULT_GEN_SIGNATURE_VERIFICATION_FAILED;
            goto out;
        }
    }

    // In the clear form the payload is exactly the bytes between the header and the MAC.
    if (!decrypt) {
        const u32 outLen = inLen - PAL_SECURE_WRAP_HEADER_LEN - PAL_SECURE_WRAP_MAC_LEN;
        palMemCpy(outData, work + PAL_SECURE_WRAP_HEADER_LEN, outLen);
        pOut->length = outLen;
        status = KRO_RESULT_OK;
        goto out;
    }
    {
        u8 iv[PAL_CRYPTO_AES_BLOCK_LEN];
        const u8* ivSrc = work + PAL_SECURE_WRAP_HEADER_LEN + header.plainLen;
        // The 16-byte IV is excluded here, so dataLen 48 leaves 32 bytes to decrypt.
        const u32 cipherLen = header.dataLen - PAL_CRYPTO_AES_BLOCK_LEN;
        // The decrypt call advances its IV buffer, so it works on a local copy that is wiped
        // afterwards.
        palMemCpy(iv, ivSrc, sizeof(iv));
        // Clear part followed by the decrypted rest.
        plainCap = header.plainLen + cipherLen;
        // The padding is still present when it is written here. plainCap is kept so the exit path
        // wipes the full allocation.
        plain = (u8*)PAL_MEM_ALLOC(plainCap);
        if (plain == nullptr) {
            CRYPTO_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        palMemSet(plain, 0, plainCap);
        if (header.plainLen != 0) palMemCpy(plain, work + PAL_SECURE_WRAP_HEADER_LEN, header.plainLen);
        u32 decLen = cipherLen;
        status = palCryptoDecrypt(ivSrc + PAL_CRYPTO_AES_BLOCK_LEN, cipherLen, plain + header.plainLen, &decLen,
                                  pEncKey->pData, pEncKey->length, iv, PAL_CRYPTO_MODE_AES_CBC);
        palMemWipe(iv, sizeof(iv));
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("Failed to decrypt using AES CBC");
            goto out;
        }
        if (decLen != cipherLen) {
            CRYPTO_LOG_ERROR("Invalid decrypted data length");
            status = KRO_RESULT_GEN_NULL_POINTER;
            goto out;
        }
        // Padding: n bytes of value n, n from 1 to 16; every one of them is checked.
        const u8* rest = plain + header.plainLen;
        // cipherLen is at least 16, so an n of 1 to 16 never reads before rest. For example, a
        // 20-byte rest padded with twelve bytes of value 12 gives n = 12 and outLen 10 + 32 - 12 =
        // 30.
        const u32 n = rest[cipherLen - 1];
        u32 bad = (n == 0 || n > PAL_CRYPTO_AES_BLOCK_LEN) ? 1u : 0u;
        if (!bad) {
            u8 diff = 0;
            for (u32 i = 0; i < n; ++i) diff |= (u8)(rest[cipherLen - 1 - i] ^ (u8)n);
            bad = diff != 0;
        }
        if (bad) {
            CRYPTO_LOG_ERROR("Invalid padding length");
            status = KRO_RESULT_GEN_ERROR;
            goto out;
        }
        const u32 outLen = header.plainLen + cipherLen - n;
        palMemCpy(outData, plain, outLen);
        pOut->length = outLen;
        status = KRO_RESULT_OK;
    }

out:
    // When plain was never allocated it stays null with plainCap 0, and freeWiped returns at once.
    freeWiped(work, inLen);
    freeWiped(plain, plainCap);
    return status;
}
