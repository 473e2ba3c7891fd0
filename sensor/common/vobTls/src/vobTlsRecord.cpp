// Record layer of the TLS client: the record header, protection and check for the
// AES-CBC + HMAC-SHA-256 and AES-GCM families, sequence numbers, the application-data
// record, the cipher-suite table with its key-exchange and signing operations, and the
// big-endian byte-order routines.
#include "kroBytes.h"
#include "palMem.h"
#include "palRuntime.h"
#include "vobEccCert.h"
#include "vobTlsInternal.h"

namespace {

// The table in offer order; the last row is the null row.
const TlsCipherSpec kCipherSpecs[] = {
    {0xC005, 0, 32, 32, 0, 0x04, _vobTlsEcdhKeyExchange, _vobTlsEcdsaSign},
    {0xC02E, 0, 0, 32, 4, 0x25, _vobTlsEcdhKeyExchange, _vobTlsEcdsaSign},
    {0x003D, 0, 32, 32, 0, 0x08, nullptr, nullptr},
    {0x008D, 0, 32, 32, 0, 0x10, nullptr, nullptr},
    {0x00A8, 0, 0, 16, 4, 0x13, nullptr, nullptr},
    {0x00A9, 0, 0, 32, 4, 0x31, nullptr, nullptr},
    {0x0000, 0, 0, 0, 0, 0, nullptr, nullptr},
};
// The count includes the null row, so lookups by id can return it (id 0), while the offered list
// stops one row earlier at TLS_OFFERED_SUITES.
const u32 kCipherSpecCount = sizeof(kCipherSpecs) / sizeof(kCipherSpecs[0]);

// Chooses between the GCM and the CBC path for every record; cipher_specp must already be set.
bool isAead(const TLSClntCtx* ctx) { return (ctx->TLSCtx.cipher_specp->flags & TLS_SUITE_AEAD) != 0; }

// Key block layout: client MAC key, server MAC key, client key, server key, client
// fixed IV, server fixed IV. The accessors read a clear copy of the block (ClearKeyBlock).
const u8* clientMacKey(const u8* kb) { return kb; }
// Offsets follow the row's lengths. For a row with macKeyLen 32, keyLen 32 and fixedIvLen 0, the
// keys sit at 0, 32, 64 and 96, filling all 128 bytes. For macKeyLen 0, keyLen 32 and fixedIvLen
// 4, the client key is at 0, the server key at 32, and the fixed IVs at 64 and 68.
const u8* serverMacKey(const TLSClntCtx* ctx, const u8* kb) { return kb + ctx->TLSCtx.cipher_specp->macKeyLen; }
const u8* clientKey(const TLSClntCtx* ctx, const u8* kb) { return kb + 2u * ctx->TLSCtx.cipher_specp->macKeyLen; }
const u8* serverKey(const TLSClntCtx* ctx, const u8* kb) { return clientKey(ctx, kb) + ctx->TLSCtx.cipher_specp->keyLen; }
const u8* clientFixedIv(const TLSClntCtx* ctx, const u8* kb) { return serverKey(ctx, kb) + ctx->TLSCtx.cipher_specp->keyLen; }
const u8* serverFixedIv(const TLSClntCtx* ctx, const u8* kb) {
    return clientFixedIv(ctx, kb) + ctx->TLSCtx.cipher_specp->fixedIvLen;
}

// The key block in clear for the work of one record: a copy of the protected block,
// unprotected once when the record starts and wiped when it ends, so that cipher and
// MAC run inside one window while the context's own block never leaves its protected
// form between records.
class ClearKeyBlock {
public:
    // The whole 128-byte block is copied and unprotected. A failure is only recorded, so callers
    // must test status() before reading bytes().
    explicit ClearKeyBlock(const TLSClntCtx* ctx) {
        palMemCpy(bytes_, ctx->TLSCtx.keyBlock, sizeof(bytes_));
        status_ = _vobTlsProtect(bytes_, sizeof(bytes_), false);
    }
    // Wipes the copy on every exit path, including when unprotecting failed.
    ~ClearKeyBlock() { palMemWipe(bytes_, sizeof(bytes_)); }
    // Without copying, the clear bytes exist in one object only and are wiped exactly once.
    ClearKeyBlock(const ClearKeyBlock&) = delete;
    ClearKeyBlock& operator=(const ClearKeyBlock&) = delete;
    u32 status() const { return status_; }
    const u8* bytes() const { return bytes_; }

private:
    u8 bytes_[TLS_KEY_BLOCK_LEN];
    u32 status_;
};

// HMAC-SHA-256 over [sequence number], the header (its length field set to length)
// and the data.
u32 _vobTlsMacCompute(TLSClntCtx* ctx, const u8* pMacSecret, const u8* pSeq, u8* pHeader, const u8* pData, u32 length,
                      u8* pOut) {
    if (ctx == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pMacSecret == nullptr) {
        TLS_LOG_ERROR("pMacSecret is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pSeq == nullptr || pHeader == nullptr || pOut == nullptr || (pData == nullptr && length != 0)) {
        TLS_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The length field of the caller's header is overwritten in place, so the MAC covers the
    // plaintext length. _vobTlsRecordWrite later writes the protected length over it.
    _vobTlsUintToBytes(pHeader + 3, length, 2);
    // Sequence number and header go in as one piece: they are the MAC's first 13 (or 5)
    // bytes either way, and one platform call fewer per record.
    u8 prefix[8 + TLS_HEADER_LEN];
    u32 prefixLen = 0;
    if (ctx->TLSCtx.flags & TLS_FLAG_MAC_SEQUENCE) {
        palMemCpy(prefix, pSeq, 8);
        prefixLen = 8;
    }
    palMemCpy(prefix + prefixLen, pHeader, TLS_HEADER_LEN);
    prefixLen += TLS_HEADER_LEN;
    PalMacCtx* mac = nullptr;
    // The key is always TLS_MAC_LEN (32) bytes, which matches macKeyLen of the non-AEAD rows that
    // carry a MAC key.
    u32 status = palCryptoMACInit(&mac, pMacSecret, TLS_MAC_LEN, PAL_CRYPTO_MECH_SHA256);
    if (status != KRO_RESULT_OK) return status;
    status = palCryptoMACUpdate(mac, prefix, prefixLen);
    if (status != KRO_RESULT_OK) return status;  // a failed update ends the context
    // pData may be null only with length 0; the entry checks refuse any other null data.
    status = palCryptoMACUpdate(mac, pData, length);
    if (status != KRO_RESULT_OK) return status;
    return palCryptoMACFinal(mac, pOut, TLS_MAC_LEN);
}

// AES-CBC without padding with the client (encrypt) or server (decrypt) write key. The
// IV buffer holds the last ciphertext block afterwards.
u32 _vobTlsAesCbcCrypt(TLSClntCtx* ctx, const u8* kb, const u8* pIn, u8* pOut, u32 length, u8* pIV, bool encrypt) {
    if (ctx == nullptr) {
        TLS_LOG_ERROR("pTLSCtx is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pIn == nullptr) {
        TLS_LOG_ERROR("pIn is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pOut == nullptr) {
        TLS_LOG_ERROR("pOut is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pIV == nullptr) {
        TLS_LOG_ERROR("pIV is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (ctx->TLSCtx.cipher_specp == nullptr) {
        TLS_LOG_ERROR("pTLSCtx->cipher_specp is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The platform adds no padding, so the output length equals the input. Callers pass whole
    // 16-byte blocks: encryption pads to a block boundary, and decryption checks the body length
    // first.
    u32 outLen = length;
    const u32 keyLen = ctx->TLSCtx.cipher_specp->keyLen;
    // Encryption always uses the client write key and decryption the server write key, so one
    // routine serves both directions.
    if (encrypt) return palCryptoEncrypt(pIn, length, pOut, &outLen, clientKey(ctx, kb), keyLen, pIV, PAL_CRYPTO_MODE_AES_CBC);
    return palCryptoDecrypt(pIn, length, pOut, &outLen, serverKey(ctx, kb), keyLen, pIV, PAL_CRYPTO_MODE_AES_CBC);
}

// CBC protect: the plaintext lies at byte 21 of the record; length is its length.
u32 _vobTlsCbcRecordEncrypt(TLSClntCtx* ctx, const u8* kb, u8* pRecord, u32* pLength) {
    if (ctx == nullptr || pRecord == nullptr || pLength == nullptr) {
        TLS_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The buffer must have room after the plaintext for the 32-byte MAC and up to 16 padding
    // bytes.
    const u32 plainLen = *pLength;
    if (plainLen == 0) {
        TLS_LOG_ERROR("Bad record length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u8* body = pRecord + TLS_HEADER_LEN;
    u8* plain = body + TLS_CBC_IV_LEN;
    // The MAC is appended directly after the plaintext and computed over the header and plaintext
    // only, before padding and encryption.
    u32 status = _vobTlsMacCompute(ctx, clientMacKey(kb), ctx->TLSCtx.writeSeq, pRecord, plain, plainLen, plain + plainLen);
    if (status != KRO_RESULT_OK) return status;
    // The write sequence number advances as soon as the MAC is made, even if a later step fails.
    _vobTlsSeqNumIncrement(ctx->TLSCtx.writeSeq);
    // Example: plainLen 10 gives 42 % 16 = 10, so padLen is 6 bytes of value 5. When plainLen + 32
    // is already a multiple of 16, padLen is 16 bytes of value 15.
    const u32 padLen = 16u - ((plainLen + TLS_MAC_LEN) % 16u);
    palMemSet(plain + plainLen + TLS_MAC_LEN, (int)(padLen - 1u), padLen);
    // The random IV is written straight into record bytes 5-20, where the peer reads it.
    status = _vobTlsRandomGet(body, TLS_CBC_IV_LEN);
    if (status != KRO_RESULT_OK) return status;
    // The cipher leaves the last ciphertext block in its IV buffer: hand it a copy so
    // that the IV sent in the record stays the one used.
    u8 iv[TLS_CBC_IV_LEN];
    palMemCpy(iv, body, sizeof(iv));
    const u32 encLen = plainLen + TLS_MAC_LEN + padLen;
    status = _vobTlsAesCbcCrypt(ctx, kb, plain, plain, encLen, iv, true);
    palMemWipe(iv, sizeof(iv));
    if (status != KRO_RESULT_OK) return status;
    *pLength = TLS_CBC_IV_LEN + encLen;
    return KRO_RESULT_OK;
}

u32 _vobTlsCbcRecordDecrypt(TLSClntCtx* ctx, const u8* kb, u8* pRecord, u32 bodyLen, u32* pPlainLen, u8* pDescription) {
    // The alert description is cleared first, so callers see 0 unless a check below sets it.
    if (pDescription != nullptr) *pDescription = 0;
    if (ctx == nullptr || pRecord == nullptr || pPlainLen == nullptr || pDescription == nullptr) {
        TLS_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (bodyLen == 0) {
        TLS_LOG_ERROR("Bad record length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (bodyLen < TLS_CBC_IV_LEN + TLS_MAC_LEN) {
        TLS_LOG_WARNING("Invalid MAC size.");
        *pDescription = TLS_ALERT_BAD_RECORD_MAC;
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
    // The body must also hold at least one padding byte in whole blocks before anything
    // is decrypted or indexed.
    if (bodyLen < TLS_CBC_IV_LEN + TLS_MAC_LEN + 16u || bodyLen % 16u != 0) {
        TLS_LOG_WARNING("Invalid record length.");
        *pDescription = TLS_ALERT_ILLEGAL_PARAMETER;
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
    // From here on the body is at least 64 bytes (IV, MAC and one block) and a multiple of 16, so
    // the decryption and the padding reads stay in bounds.
    u8* body = pRecord + TLS_HEADER_LEN;
    u8 iv[TLS_CBC_IV_LEN];
    palMemCpy(iv, body, sizeof(iv));
    // Everything after the IV is decrypted in place. A 64-byte body decrypts 48 bytes.
    u32 status = _vobTlsAesCbcCrypt(ctx, kb, body + TLS_CBC_IV_LEN, body + TLS_CBC_IV_LEN, bodyLen - TLS_CBC_IV_LEN, iv, false);
    palMemWipe(iv, sizeof(iv));
    if (status != KRO_RESULT_OK) return status;
    // The last clear byte gives the padding length. Values above 15 cannot come from this client's
    // own padding scheme and are refused.
    const u32 padLen = body[bodyLen - 1];
    if (padLen >= 16u) {
        TLS_LOG_WARNING("Invalid padding length.");
        *pDescription = TLS_ALERT_ILLEGAL_PARAMETER;
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
    // The loop checks padLen + 1 bytes, which includes the length byte itself, and each must equal
    // padLen.
    for (u32 i = 0; i <= padLen; ++i) {
        if (body[bodyLen - 1 - i] != padLen) {
            TLS_LOG_WARNING("Invalid padding bytes.");
            *pDescription = TLS_ALERT_ILLEGAL_PARAMETER;
            return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
        }
    }
    // This check guarantees that the subtraction below cannot wrap.
    if (bodyLen < TLS_CBC_IV_LEN + TLS_MAC_LEN + padLen + 1u) {
        TLS_LOG_WARNING("Invalid record length.");
        *pDescription = TLS_ALERT_ILLEGAL_PARAMETER;
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
    // Example: bodyLen 64 with padLen 5 gives 64 - 16 - 32 - 5 - 1 = 10 plaintext bytes, which
    // matches the encrypt example.
    const u32 plainLen = bodyLen - TLS_CBC_IV_LEN - TLS_MAC_LEN - padLen - 1u;
    u8* plain = body + TLS_CBC_IV_LEN;
    u8 mac[TLS_MAC_LEN];
    // The expected MAC uses the server MAC key, which sits macKeyLen bytes into the block. The
    // header's length field is set to plainLen by _vobTlsMacCompute.
    status = _vobTlsMacCompute(ctx, serverMacKey(ctx, kb), ctx->TLSCtx.readSeq, pRecord, plain, plainLen, mac);
    // The read sequence number advances whatever the outcome, so every decrypted record consumes
    // one number.
    _vobTlsSeqNumIncrement(ctx->TLSCtx.readSeq);
    if (status != KRO_RESULT_OK) return status;
    // The received MAC follows the plaintext directly. The comparison takes the same time wherever
    // the bytes differ.
    if (palMemCmpConstTime(mac, plain + plainLen, TLS_MAC_LEN) != 0) {
        TLS_LOG_WARNING("Invalid MAC.");
        *pDescription = TLS_ALERT_BAD_RECORD_MAC;
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
    *pPlainLen = plainLen;
    return KRO_RESULT_OK;
}

u32 _vobTlsGcmRecordEncrypt(TLSClntCtx* ctx, const u8* kb, u8* pRecord, u32* pLength) {
    if (ctx == nullptr || pRecord == nullptr || pLength == nullptr) {
        TLS_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    const u32 plainLen = *pLength;
    if (plainLen == 0) {
        TLS_LOG_ERROR("Bad record length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The AAD must carry the plaintext length, so the header is set before it is copied.
    // _vobTlsRecordWrite later writes the protected length.
    _vobTlsUintToBytes(pRecord + 3, plainLen, 2);
    u8 aad[8 + TLS_HEADER_LEN];
    palMemCpy(aad, ctx->TLSCtx.writeSeq, 8);
    palMemCpy(aad + 8, pRecord, TLS_HEADER_LEN);
    u8* body = pRecord + TLS_HEADER_LEN;
    // The 12-byte nonce is the 4-byte client fixed IV followed by 8 random bytes.
    u8 nonce[12];
    palMemCpy(nonce, clientFixedIv(ctx, kb), 4);
    u32 status = _vobTlsRandomGet(nonce + 4, TLS_GCM_EXPLICIT_NONCE_LEN);
    if (status != KRO_RESULT_OK) return status;
    // The explicit part goes into record bytes 5-12 so the peer can rebuild the nonce.
    palMemCpy(body, nonce + 4, TLS_GCM_EXPLICIT_NONCE_LEN);
    u8* plain = body + TLS_GCM_EXPLICIT_NONCE_LEN;
    u32 outLen = plainLen;
    // Encryption runs in place, and the 16-byte tag is written right after the ciphertext.
    status = palCryptoEncryptAuth(plain, plainLen, plain, &outLen, clientKey(ctx, kb), ctx->TLSCtx.cipher_specp->keyLen, nonce,
                                  sizeof(nonce), aad, sizeof(aad), plain + plainLen, TLS_GCM_TAG_LEN,
                                  PAL_CRYPTO_MODE_AES_GCM);
    if (status != KRO_RESULT_OK) return status;
    // Unlike the CBC path, the sequence number advances only after a successful encryption.
    _vobTlsSeqNumIncrement(ctx->TLSCtx.writeSeq);
    *pLength = plainLen + TLS_GCM_EXPLICIT_NONCE_LEN + TLS_GCM_TAG_LEN;
    return KRO_RESULT_OK;
}

u32 _vobTlsGcmRecordDecrypt(TLSClntCtx* ctx, const u8* kb, u8* pRecord, u32 bodyLen, u32* pPlainLen, u8* pDescription) {
    if (pDescription != nullptr) *pDescription = 0;
    if (ctx == nullptr || pRecord == nullptr || pPlainLen == nullptr || pDescription == nullptr) {
        TLS_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (bodyLen == 0) {
        TLS_LOG_ERROR("Bad record length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // A body too short for nonce and tag is the sensor's protocol error (for example a
    // clear record after its ChangeCipherSpec), reported like every other bad record.
    if (bodyLen < TLS_GCM_EXPLICIT_NONCE_LEN + TLS_GCM_TAG_LEN) {
        TLS_LOG_WARNING("Bad record length.");
        *pDescription = TLS_ALERT_ILLEGAL_PARAMETER;
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
    // Example: bodyLen 124 gives 100; bodyLen 24 gives an empty plaintext.
    const u32 plainLen = bodyLen - TLS_GCM_EXPLICIT_NONCE_LEN - TLS_GCM_TAG_LEN;
    // The header's length field is rewritten to the plaintext length before the AAD copy,
    // mirroring the sender.
    _vobTlsUintToBytes(pRecord + 3, plainLen, 2);
    u8 aad[8 + TLS_HEADER_LEN];
    palMemCpy(aad, ctx->TLSCtx.readSeq, 8);
    palMemCpy(aad + 8, pRecord, TLS_HEADER_LEN);
    u8* body = pRecord + TLS_HEADER_LEN;
    u8 nonce[12];
    palMemCpy(nonce, serverFixedIv(ctx, kb), 4);
    palMemCpy(nonce + 4, body, TLS_GCM_EXPLICIT_NONCE_LEN);
    u8* plain = body + TLS_GCM_EXPLICIT_NONCE_LEN;
    u32 outLen = plainLen;
    // An empty plaintext is passed as null buffers with length 0; only the tag is checked.
    u32 status = palCryptoDecryptAuth(plainLen ? plain : nullptr, plainLen, plainLen ? plain : nullptr, &outLen, serverKey(ctx, kb),
                                      ctx->TLSCtx.cipher_specp->keyLen, nonce, sizeof(nonce), aad, sizeof(aad),
                                      plain + plainLen, TLS_GCM_TAG_LEN, PAL_CRYPTO_MODE_AES_GCM);
    // The read sequence number advances whether or not authentication succeeds.
    _vobTlsSeqNumIncrement(ctx->TLSCtx.readSeq);
    // Only a tag mismatch maps to bad_record_mac; other platform failures leave the description at
    // 0.
    if (status == KRO_RESULT_GEN_SIGNATURE_VERIFICATION_FAILED) *pDescription = TLS_ALERT_BAD_RECORD_MAC;
    if (status != KRO_RESULT_OK) return status;
    *pPlainLen = plainLen;
    return KRO_RESULT_OK;
}

}  // namespace

// This is a linear scan. Id 0 yields the null row and any unknown id yields nullptr.
const TlsCipherSpec* _vobTlsCipherSpecFind(u16 id) {
    for (u32 i = 0; i < kCipherSpecCount; ++i)
        if (kCipherSpecs[i].id == id) return &kCipherSpecs[i];
    return nullptr;
}

const TlsCipherSpec* _vobTlsNullCipherSpec(void) { return &kCipherSpecs[kCipherSpecCount - 1]; }

// Indices 0-5 give the offered rows in table order; any other index gives nullptr.
const TlsCipherSpec* _vobTlsCipherSpecAt(u32 index) {
    return index < TLS_OFFERED_SUITES ? &kCipherSpecs[index] : nullptr;
}

// The body offset is where the caller puts plaintext before _vobTlsRecordWrite: 5 + 8 for GCM and
// 5 + 16 for CBC.
u32 _vobTlsBodyOffset(const TLSClntCtx* ctx) {
    return (ctx->TLSCtx.cipher_specp->flags & TLS_SUITE_AEAD) ? TLS_GCM_BODY_OFFSET : TLS_CBC_BODY_OFFSET;
}

// GCM allows 65535 - 8 - 16 = 65511.
u32 _vobTlsMaxPlaintext(const TLSClntCtx* ctx) {
    if (ctx->TLSCtx.cipher_specp->flags & TLS_SUITE_AEAD)
        return 0xFFFFu - TLS_GCM_EXPLICIT_NONCE_LEN - TLS_GCM_TAG_LEN;
    // IV + whole blocks of plaintext, MAC and at least one padding byte.
    return (0xFFFFu - TLS_CBC_IV_LEN) / 16u * 16u - TLS_MAC_LEN - 1u;
}

// The sequence number restarts at zero on every enable. The protection flag is set only for a real
// suite, so the null row (id 0) keeps records in clear.
static u32 cipherEnable(TLSClntCtx* ctx, u8* seq, u32 flag) {
    if (ctx == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (ctx->TLSCtx.cipher_specp == nullptr) {
        TLS_LOG_ERROR("pTLSCtx->cipher_specp is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    palMemSet(seq, 0, 8);
    if (ctx->TLSCtx.cipher_specp->id != 0) ctx->TLSCtx.flags |= flag;
    return KRO_RESULT_OK;
}

u32 _vobTlsReadCipherEnable(TLSClntCtx* ctx) {
    // A null ctx passes a null sequence pointer, which cipherEnable refuses before touching it.
    return cipherEnable(ctx, ctx ? ctx->TLSCtx.readSeq : nullptr, TLS_FLAG_READ_PROTECTED);
}

u32 _vobTlsWriteCipherEnable(TLSClntCtx* ctx) {
    return cipherEnable(ctx, ctx ? ctx->TLSCtx.writeSeq : nullptr, TLS_FLAG_WRITE_PROTECTED);
}

// With write protection on, the plaintext must already sit at _vobTlsBodyOffset and the buffer
// must have room for MAC, padding or tag. Without it, the body is at byte 5 and is sent as is.
u32 _vobTlsRecordWrite(TLSClntCtx* ctx, u8* pRecord, u8 type, u32 length) {
    if (ctx == nullptr || pRecord == nullptr) {
        TLS_LOG_ERROR("NULL parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    pRecord[0] = type;
    pRecord[1] = TLS_VERSION_MAJOR;
    pRecord[2] = TLS_VERSION_MINOR;
    // Type and version are written first, because the protected paths read these header bytes for
    // the MAC or the AAD.
    _vobTlsUintToBytes(pRecord + 3, length, 2);
    u32 bodyLen = length;
    if (ctx->TLSCtx.flags & TLS_FLAG_WRITE_PROTECTED) {
        // The clear key block lives only inside this branch and is wiped when the branch ends.
        const ClearKeyBlock kb(ctx);
        u32 status = kb.status();
        if (status == KRO_RESULT_OK)
            status = isAead(ctx) ? _vobTlsGcmRecordEncrypt(ctx, kb.bytes(), pRecord, &bodyLen)
                                 : _vobTlsCbcRecordEncrypt(ctx, kb.bytes(), pRecord, &bodyLen);
        // A failure returns before outputLength grows, so a failed record adds nothing to the
        // output.
        if (status != KRO_RESULT_OK) return status;
        _vobTlsUintToBytes(pRecord + 3, bodyLen, 2);
    }
    // outputLength accumulates, so several records written in turn give the total length of a
    // flight.
    ctx->TLSCtx.outputLength += TLS_HEADER_LEN + bodyLen;
    return KRO_RESULT_OK;
}

u32 _vobTlsRecordDecrypt(TLSClntCtx* ctx, u8* pRecord, u32 bodyLen, u32* pPlainLen, u8* pDescription) {
    if (pDescription != nullptr) *pDescription = 0;
    // Unlike the write path, there is no flag check here; callers call this only with read
    // protection on.
    const ClearKeyBlock kb(ctx);
    if (kb.status() != KRO_RESULT_OK) return kb.status();
    return isAead(ctx) ? _vobTlsGcmRecordDecrypt(ctx, kb.bytes(), pRecord, bodyLen, pPlainLen, pDescription)
                       : _vobTlsCbcRecordDecrypt(ctx, kb.bytes(), pRecord, bodyLen, pPlainLen, pDescription);
}

u32 _vobTlsApplicationDataWrap(TLSClntCtx* ctx, const u8* pData, u32 length) {
    if (ctx == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pData == nullptr) {
        TLS_LOG_ERROR("pMsg is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The length is cleared first, so any refusal below reports no output.
    ctx->TLSCtx.outputLength = 0;
    // Application data is refused until the handshake has reached the established state and write
    // protection is on.
    if (ctx->TLSCtx.expectedMessage != TLS_EXPECT_ESTABLISHED || !(ctx->TLSCtx.flags & TLS_FLAG_WRITE_PROTECTED)) {
        TLS_LOG_WARNING("Unexpected application data message.                                         TLS session is not established yet.");
        return KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    }
    // The record's length field is 16 bits: a plaintext whose protected body would not
    // fit is refused instead of being sent with a truncated length.
    if (length > TLS_MAX_PLAINTEXT || length > _vobTlsMaxPlaintext(ctx)) {
        TLS_LOG_WARNING("Maximal allowed plaintext size is exceeded.");
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
    u8* record = (u8*)PAL_MEM_ALLOC(length + VOB_TLS_RECORD_OVERHEAD);
    if (record == nullptr) {
        TLS_LOG_WARNING("Memory allocation for application data failed.");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // The plaintext is placed at the body offset so that encryption can run in place in the same
    // buffer.
    palMemCpy(record + _vobTlsBodyOffset(ctx), pData, length);
    u32 status = _vobTlsRecordWrite(ctx, record, TLS_CT_APPLICATION_DATA, length);
    if (status != KRO_RESULT_OK) {
        // On failure the buffer may hold clear data or keys, so it is wiped before being freed,
        // and the length is reset.
        palMemWipe(record, length + VOB_TLS_RECORD_OVERHEAD);
        PAL_MEM_FREE(record);
        ctx->TLSCtx.outputLength = 0;
        return status;
    }
    // The context keeps the allocated record. Its size is in outputLength.
    ctx->TLSCtx.appRecord = record;
    return KRO_RESULT_OK;
}

// The shared key and the client's encoded public point are derived from a fresh ephemeral pair and
// the sensor certificate's public key.
u32 _vobTlsEcdhKeyExchange(TLSClntCtx* ctx, u8* pSharedKey, u32* pSharedKeyLen, u8* pECDH_Yc, u32* pECDHYcLen) {
    if (ctx == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pSharedKey == nullptr) {
        TLS_LOG_ERROR("pSharedKey is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pECDH_Yc == nullptr) {
        TLS_LOG_ERROR("pECDH_Yc is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pECDHYcLen == nullptr) {
        TLS_LOG_ERROR("pECDHYcLen is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pSharedKeyLen == nullptr) {
        TLS_LOG_ERROR("pSharedKeyLen is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    TlsSecret* cert = &ctx->TLSCtx.server_certp;
    if (cert->pData == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx->TLSCtx.server_certp is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u8 x[VOB_ECC_CERT_FIELD_LEN];
    u8 y[VOB_ECC_CERT_FIELD_LEN];
    // The whole rounded-up buffer is unprotected only long enough to copy the two coordinates,
    // then protected again.
    u32 status = _vobTlsProtect(cert->pData, (cert->length + 15u) & ~15u, false);
    if (status != KRO_RESULT_OK) return status;
    // The certificate's length was checked at creation for the form it has.
    const bool newForm = kro::loadLe16(cert->pData) == VOB_ECC_CERT_MAGIC;
    palMemCpy(x, cert->pData + (newForm ? VOB_ECC_CERT_X_OFFSET : VOB_ECC_CERT_OLD_X_OFFSET), sizeof(x));
    palMemCpy(y, cert->pData + (newForm ? VOB_ECC_CERT_Y_OFFSET : VOB_ECC_CERT_OLD_Y_OFFSET), sizeof(y));
    _vobTlsProtect(cert->pData, (cert->length + 15u) & ~15u, true);

    PalEccHandle* hServer = nullptr;
    PalEccHandle* hPublic = nullptr;
    PalEccHandle* hPrivate = nullptr;
    u8 serverPoint[2 * VOB_ECC_CERT_FIELD_LEN + 1];
    u32 serverPointLen = sizeof(serverPoint);
    u8 ex[VOB_ECC_CERT_FIELD_LEN] = {};
    u8 ey[VOB_ECC_CERT_FIELD_LEN] = {};
    u32 coordLen = VOB_ECC_CERT_FIELD_LEN;
    // The handle variables start out null so the cleanup at out can free all three on any path.
    status = palCryptoEccCreatePublicKeyHandle(ctx->hECCDomainParameters, VOB_ECC_CERT_FIELD_LEN, x, y, &hServer);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("Failed to import Server's public key.");
        goto out;
    }
    // The server's coordinates are encoded as a point, which is the form palCryptoECDH takes as
    // the peer key.
    status = palCryptoEccEncodePublicKey(ctx->hECCDomainParameters, x, y, VOB_ECC_CERT_FIELD_LEN, PAL_ECC_FORMAT_POINT,
                                         serverPoint, &serverPointLen);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("Failed to export ephemeral ECC public key.");
        goto out;
    }
    status = palCryptoEccKeypairGenerate(ctx->hECCDomainParameters, nullptr, &hPublic, &hPrivate);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("ECC key generation failed.");
        goto out;
    }
    // The ephemeral public key is exported as coordinates and then encoded into the caller's
    // buffer as the value sent to the sensor.
    status = palCryptoEccExportPublicKey(ctx->hECCDomainParameters, &coordLen, ex, ey, hPublic);
    if (status == KRO_RESULT_OK)
        status = palCryptoEccEncodePublicKey(ctx->hECCDomainParameters, ex, ey, VOB_ECC_CERT_FIELD_LEN,
                                             PAL_ECC_FORMAT_POINT, pECDH_Yc, pECDHYcLen);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("Failed to export ephemeral ECC public key.");
        goto out;
    }
    // The ECDH result goes straight into the caller's premaster buffer, and its length into
    // *pSharedKeyLen.
    status = palCryptoECDH(ctx->hECCDomainParameters, hPrivate, serverPoint, serverPointLen, pSharedKey, pSharedKeyLen);
    if (status != KRO_RESULT_OK) TLS_LOG_WARNING("ECDH shared key generation failed.");

// Every exit after the certificate read comes here: the handles are released and the copied
// coordinates wiped.
out:
    palCryptoEccFreeHandle(&hServer);
    palCryptoEccFreeHandle(&hPublic);
    palCryptoEccFreeHandle(&hPrivate);
    palMemWipe(x, sizeof(x));
    palMemWipe(y, sizeof(y));
    return status;
}

u32 _vobTlsEcdsaSign(TLSClntCtx* ctx, const u8* pIn, u32 inLen, u8* pOut, u32* pOutputLen) {
    if (ctx == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pIn == nullptr) {
        TLS_LOG_ERROR("pIn is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pOut == nullptr) {
        TLS_LOG_ERROR("pOut is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pOutputLen == nullptr) {
        TLS_LOG_ERROR("pOutputLen is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The signature uses the host private key handle and domain parameters held in the context;
    // the hash is signed as given.
    return palCryptoECDSASign(ctx->hECCDomainParameters, ctx->hHostPrivKey, pIn, inLen, pOut, pOutputLen);
}

// A null buffer or a length outside 1-4 also gives 0, the same as a genuine zero value.
u32 _vobTlsBytesToUint(const u8* pBuf, u32 len) {
    if (pBuf == nullptr) {
        TLS_LOG_ERROR("pBuf is null.");
        return 0;
    }
    if (len == 0 || len > 4) {
        TLS_LOG_ERROR("len is invalid.");
        return 0;
    }
    u32 value = 0;
    // Reads big-endian: {0x01, 0x02} gives 0x0102 = 258.
    for (u32 i = 0; i < len; ++i) value = value << 8 | pBuf[i];
    return value;
}

void _vobTlsUintToBytes(u8* pBuf, u32 value, u32 len) {
    if (pBuf == nullptr) {
        TLS_LOG_ERROR("pBuf is null.");
        return;
    }
    if (len == 0 || len > 4) {
        TLS_LOG_ERROR("len is invalid.");
        return;
    }
    // Writes big-endian and keeps only the low len bytes: 0x12345 with len 2 gives 0x23 0x45.
    for (u32 i = 0; i < len; ++i) pBuf[len - 1 - i] = (u8)(value >> (8 * i));
}

// This is a big-endian 8-byte counter: ... 00 FF becomes ... 01 00. After all FF it wraps to all
// zeros.
void _vobTlsSeqNumIncrement(u8 seq[8]) {
    for (int i = 7; i >= 0; --i)
        if (++seq[i] != 0) break;
}
