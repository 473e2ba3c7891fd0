// Handshake of the TLS client: the flights it sends, the checks of the sensor's
// answers, the transcript and the key schedule, resumption and alerts.
//
// Wire structures (big-endian numbers):
//   record:     u8 type, u8 3, u8 3, u16 length, body
//   handshake:  u8 type, u24 length, body
//   flight:     0x44, 00 00 00, records
#include "kroBytes.h"
#include "palMem.h"
#include "palRuntime.h"
#include "vobEccCert.h"
#include "vobTlsInternal.h"

namespace {

// Labels of the PRF. LABEL_LEN drops the terminating NUL, so "master secret" counts 13 bytes.
const u8 kLabelMaster[] = "master secret";
const u8 kLabelKeyExpansion[] = "key expansion";
const u8 kLabelClientFinished[] = "client finished";
const u8 kLabelServerFinished[] = "server finished";
#define LABEL_LEN(label) ((u32)sizeof(label) - 1u)

// The ECC extensions of the ClientHello, behind the curve id: point formats.
const u8 kPointFormatsExtension[] = {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};

// The largest flight 2 fits the flight buffer: prefix, handshake record {Certificate
// (400-byte certificate), ClientKeyExchange (65-byte point), CertificateVerify (signature
// written with its full capacity)}, ChangeCipherSpec, CBC Finished record. A PSK flight
// with the longest identity is smaller.
static_assert(4 + 5 + (12 + 400) + (4 + 65) + (4 + 256) + 6 + 85 <= VOB_TLS_FLIGHT_BUFFER_LEN, "flight 2 fits");
// Worked sizes: the ECC bound is 4 + 5 + 412 + 69 + 260 + 6 + 85 = 841 bytes and the PSK bound is
// 4 + 5 + 132 + 6 + 85 = 232, both below 1032. The 85 is the 16-byte Finished message plus the
// 69-byte record overhead.
static_assert(4 + 5 + (4 + VOB_TLS_PSK_IDENTITY_MAX) + 6 + 85 <= VOB_TLS_FLIGHT_BUFFER_LEN, "PSK flight 2 fits");

// Set by the ServerHello when the sensor echoes the stored session id; cleared for a new session
// and by vobTlsSuspend.
bool isResumed(const TLSClntCtx* ctx) { return (ctx->TLSCtx.flags & TLS_FLAG_RESUMED) != 0; }

// cipher_specp is never null here, since vobTlsInit, vobTlsSuspend, vobTlsDataSet and the
// ServerHello always install a row or the null spec.
i32 prfKind(const TLSClntCtx* ctx) {
    return (ctx->TLSCtx.cipher_specp->flags & TLS_SUITE_PRF_SHA384) ? PAL_PRF_TLS12_SHA384 : PAL_PRF_TLS12_SHA256;
}

// The 24-bit length excludes the 4-byte header, so a 75-byte ClientHello gets 71. Finished
// messages are never hashed, neither here nor on receipt, so both verify values are computed over
// the same transcript, which ends with the last non-Finished message.
u32 _vobTlsHandshakeHeaderWrite(TLSClntCtx* ctx, u8* pMessage, u8 type, u32 totalLength) {
    pMessage[0] = type;
    _vobTlsUintToBytes(pMessage + 1, totalLength - 4u, 3);
    if (type == TLS_HS_FINISHED) return KRO_RESULT_OK;
    return _vobTlsHandshakeHashUpdate(ctx, pMessage, totalLength);
}

// The SHA-256 of the transcript so far; consume ends the running digest, otherwise a
// copy is finished and the transcript goes on.
u32 transcriptHash(TLSClntCtx* ctx, bool consume, u8 hash[TLS_HASH_LEN]) {
    // Without a digest (never set up, already consumed, or ended by a failed update) nothing can
    // be hashed.
    if (ctx->TLSCtx.transcript == nullptr) {
        TLS_LOG_ERROR("Handshake hash is not initialized.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PalDigestCtx* digest = nullptr;
    // Consuming hands the running digest itself to the final step and clears the field, so any
    // later update or hash fails with the null-pointer result until _vobTlsHandshakeHashInit runs
    // again.
    if (consume) {
        digest = ctx->TLSCtx.transcript;
        ctx->TLSCtx.transcript = nullptr;
    } else {
        u32 status = palCryptoDigestDuplicate(ctx->TLSCtx.transcript, &digest);
        if (status != KRO_RESULT_OK) return status;
    }
    u32 len = TLS_HASH_LEN;
    return palCryptoDigestFinal(digest, hash, &len);
}

// ---- key schedule ------------------------------------------------------------------

// Key block from the master secret (in clear form on entry); then the randoms are
// wiped and freed and both secrets are protected.
u32 _vobTlsKeyBlockDerive(TLSClntCtx* ctx) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    BlobData secret = {VOB_TLS_MASTER_SECRET_LEN, tls->masterSecret};
    BlobData seed = {2u * TLS_RANDOM_LEN, tls->client_randomp};
    const u32 length = 2u * tls->cipher_specp->keyLen + 64u;
    u32 status = palPRF(&secret, kLabelKeyExpansion, LABEL_LEN(kLabelKeyExpansion), &seed, length, tls->keyBlock, prfKind(ctx));
    // The randoms are released whatever the PRF returned. server_randomp pointed into the freed
    // block, so it is cleared too, and the next ClientHello allocates a fresh block.
    _vobTlsWipeFree(&tls->client_randomp, 2u * TLS_RANDOM_LEN);
    tls->server_randomp = nullptr;
    // Both protections run even after a failed PRF, so neither secret stays in clear. The PRF's
    // status takes precedence, then the key block's, then the master secret's.
    u32 again = _vobTlsProtect(tls->keyBlock, TLS_KEY_BLOCK_LEN, true);
    u32 againMaster = _vobTlsProtect(tls->masterSecret, VOB_TLS_MASTER_SECRET_LEN, true);
    if (status == KRO_RESULT_OK) status = again;
    if (status == KRO_RESULT_OK) status = againMaster;
    return status;
}

u32 _vobTlsMasterSecretDerive(TLSClntCtx* ctx, BlobData* pPremaster) {
    BlobData seed = {2u * TLS_RANDOM_LEN, ctx->TLSCtx.client_randomp};
    // The master secret stays in clear here; _vobTlsKeyBlockDerive protects it.
    return palPRF(pPremaster, kLabelMaster, LABEL_LEN(kLabelMaster), &seed, VOB_TLS_MASTER_SECRET_LEN,
                  ctx->TLSCtx.masterSecret, prfKind(ctx));
}

// The transcript hash is taken first, so with consume set the digest is gone even if the PRF then
// fails.
u32 _vobTlsVerifyDataCompute(TLSClntCtx* ctx, bool client, bool consume, u8 out[TLS_VERIFY_DATA_LEN]) {
    u8 hash[TLS_HASH_LEN];
    u32 status = transcriptHash(ctx, consume, hash);
    if (status != KRO_RESULT_OK) return status;
    // The master secret is unprotected only around the PRF and protected again whatever the PRF
    // returned; the PRF's status takes precedence.
    status = _vobTlsProtect(ctx->TLSCtx.masterSecret, VOB_TLS_MASTER_SECRET_LEN, false);
    if (status == KRO_RESULT_OK) {
        BlobData secret = {VOB_TLS_MASTER_SECRET_LEN, ctx->TLSCtx.masterSecret};
        BlobData seed = {TLS_HASH_LEN, hash};
        status = palPRF(&secret, client ? kLabelClientFinished : kLabelServerFinished,
                        client ? LABEL_LEN(kLabelClientFinished) : LABEL_LEN(kLabelServerFinished), &seed,
                        TLS_VERIFY_DATA_LEN, out, prfKind(ctx));
        u32 again = _vobTlsProtect(ctx->TLSCtx.masterSecret, VOB_TLS_MASTER_SECRET_LEN, true);
        if (status == KRO_RESULT_OK) status = again;
    }
    palMemWipe(hash, sizeof(hash));
    return status;
}

// ---- messages the client builds ------------------------------------------------------

u32 _vobTlsClientHelloBuild(TLSClntCtx* ctx, u8* p, u32* pLength) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // The random block survives across ClientHellos until _vobTlsKeyBlockDerive frees it; a new
    // client random is drawn into it on every call.
    if (tls->client_randomp == nullptr) {
        tls->client_randomp = (u8*)PAL_MEM_ALLOC(2u * TLS_RANDOM_LEN);
        if (tls->client_randomp == nullptr) {
            TLS_LOG_WARNING("Memory allocation for client random failed.");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        palMemSet(tls->client_randomp, 0, 2u * TLS_RANDOM_LEN);
        tls->server_randomp = tls->client_randomp + TLS_RANDOM_LEN;
    }
    u32 status = _vobTlsRandomGet(tls->client_randomp, TLS_RANDOM_LEN);
    if (status != KRO_RESULT_OK) return status;
    u32 curveId = 0;
    const bool ecc = ctx->securityType != tlsSecurityTypePsk;
    if (ecc) {
        // The domain parameter handle comes from state 0 (TlsPrepareValidate); without it there is
        // no curve id to offer.
        if (ctx->hECCDomainParameters == nullptr) {
            TLS_LOG_ERROR("pTLSClntCtx->hECCDomainParameters is null.");
            return KRO_RESULT_GEN_NULL_POINTER;
        }
        PalEccCurveParams* dp = palCryptoEccGetDomainParams(ctx->hECCDomainParameters);
        if (dp == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
        curveId = dp->curveId;
    }
    // The 61 bytes are 4 header, 2 version, 32 random, 1 + 7 session id, 2 + 12 suites and 1
    // compression; byte 60 follows the suite list only when TLS_OFFERED_SUITES is 6. The ECC form
    // adds 14 bytes of curve and point-format entries.
    const u32 total = ecc ? 75u : 61u;
    p[4] = TLS_VERSION_MAJOR;
    p[5] = TLS_VERSION_MINOR;
    palMemCpy(p + 6, tls->client_randomp, TLS_RANDOM_LEN);
    // The id length is always 7: with no stored id, seven zero bytes are sent.
    p[38] = VOB_TLS_SESSION_ID_LEN;
    if (tls->sessionId != nullptr)
        palMemCpy(p + 39, tls->sessionId, VOB_TLS_SESSION_ID_LEN);
    else
        palMemSet(p + 39, 0, VOB_TLS_SESSION_ID_LEN);
    _vobTlsUintToBytes(p + 46, 2u * TLS_OFFERED_SUITES, 2);
    for (u32 i = 0; i < TLS_OFFERED_SUITES; ++i) _vobTlsUintToBytes(p + 48 + 2 * i, _vobTlsCipherSpecAt(i)->id, 2);
    p[60] = 0;  // the compression field: a single zero byte
    if (ecc) {
        // Supported curves {curve}, then point formats {uncompressed}, with no
        // extensions length in front.
        _vobTlsUintToBytes(p + 61, 10, 2);
        _vobTlsUintToBytes(p + 63, 4, 2);
        _vobTlsUintToBytes(p + 65, 2, 2);
        _vobTlsUintToBytes(p + 67, curveId, 2);
        palMemCpy(p + 69, kPointFormatsExtension, sizeof(kPointFormatsExtension));
    }
    status = _vobTlsHandshakeHeaderWrite(ctx, p, TLS_HS_CLIENT_HELLO, total);
    if (status != KRO_RESULT_OK) return status;
    // The sensor's first answer must begin with a ServerHello.
    tls->expectedMessage = TLS_HS_SERVER_HELLO;
    *pLength = total;
    return KRO_RESULT_OK;
}

u32 _vobTlsCertificateBuild(TLSClntCtx* ctx, u8* p, u32* pLength) {
    TlsSecret* cert = &ctx->TLSCtx.pEncHPubkey;
    if (cert->pData == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx->pEncHPubkey is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The host certificate is unprotected only while it is copied into the message, and protected
    // again afterwards whatever that returns.
    u32 status = _vobTlsProtect(cert->pData, roundUp16(cert->length), false);
    if (status != KRO_RESULT_OK) return status;
    // The certificate's length was checked at creation against the form it has.
    const u32 n = kro::loadLe16(cert->pData) == VOB_ECC_CERT_MAGIC ? VOB_ECC_CERT_LEN : VOB_ECC_CERT_OLD_LEN;
    // The certificate list length and the single certificate length are both n. A new-form
    // certificate gives n = 400 and a 412-byte message; an old-form one sends only its first 184
    // bytes, even if the pairing blob is longer.
    _vobTlsUintToBytes(p + 4, n, 3);
    _vobTlsUintToBytes(p + 7, n, 3);
    // Bytes 10 and 11 keep what the flight buffer holds there.
    palMemCpy(p + 12, cert->pData, n);
    _vobTlsProtect(cert->pData, roundUp16(cert->length), true);
    *pLength = n + 12u;
    // Hashed after the body is complete, so the transcript holds exactly the bytes that are sent.
    return _vobTlsHandshakeHeaderWrite(ctx, p, TLS_HS_CERTIFICATE, n + 12u);
}

u32 _vobTlsClientKeyExchangeBuild(TLSClntCtx* ctx, u8* p, u32* pLength) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // The premaster buffer is wiped and freed on every path below.
    u8* premaster = (u8*)PAL_MEM_ALLOC(TLS_PREMASTER_BUFFER_LEN);
    if (premaster == nullptr) {
        TLS_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(premaster, 0, TLS_PREMASTER_BUFFER_LEN);
    BlobData pm = {0, premaster};
    u32 bodyLen = 0;
    u32 status = KRO_RESULT_OK;
    bool derived = false;
    if (ctx->securityType != tlsSecurityTypePsk) {
        if (tls->server_certp.pData == nullptr) {
            TLS_LOG_ERROR("pTLSClntCtx->TLSCtx.server_certp is null.");
            status = KRO_RESULT_GEN_NULL_POINTER;
        } else if (tls->cipher_specp == nullptr) {
            TLS_LOG_ERROR("pTLSClntCtx->TLSCtx.cipher_specp is null.");
            status = KRO_RESULT_GEN_NULL_POINTER;
        } else if (tls->cipher_specp->pk_keyexch_funcp == nullptr) {
            TLS_LOG_ERROR("pTLSClntCtx->TLSCtx.cipher_specp->pk_keyexch_funcp is null.");
            status = KRO_RESULT_GEN_NULL_POINTER;
        } else {
            u32 pmLen = TLS_PREMASTER_BUFFER_LEN;
            // 137 bytes of room for two 68-byte coordinates and one more byte. The suite's
            // key-exchange operation writes the point after the 4-byte header and reports its
            // length (65 in the flight-size bound above).
            u32 pointLen = 2u * VOB_ECC_CERT_FIELD_LEN + 1u;  // the encoder's capacity rule
            status = tls->cipher_specp->pk_keyexch_funcp(ctx, premaster, &pmLen, p + 4, &pointLen);
            if (status == KRO_RESULT_OK) {
                pm.length = pmLen;
                bodyLen = pointLen;
            }
        }
    } else if (tls->pskp.pData == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx->TLSCtx.pskp is null.");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        // The PSK body is the raw identity without a length prefix, so its length comes from
        // pskIdLen.
        palMemCpy(p + 4, tls->pskIdp, tls->pskIdLen);
        bodyLen = tls->pskIdLen;
        // other_secret (64 zero bytes) and the PSK, each with its u16 length.
        _vobTlsUintToBytes(premaster, VOB_TLS_PSK_LEN, 2);
        // Premaster layout: u16 64, then 64 zero bytes left by the earlier zeroing, then u16 64,
        // then the PSK, giving 4 + 2 × 64 = 132 bytes.
        _vobTlsUintToBytes(premaster + 2 + VOB_TLS_PSK_LEN, VOB_TLS_PSK_LEN, 2);
        // The stored PSK is unprotected only for the copy.
        status = _vobTlsProtect(tls->pskp.pData, VOB_TLS_PSK_LEN, false);
        if (status == KRO_RESULT_OK) {
            palMemCpy(premaster + 4 + VOB_TLS_PSK_LEN, tls->pskp.pData, VOB_TLS_PSK_LEN);
            status = _vobTlsProtect(tls->pskp.pData, VOB_TLS_PSK_LEN, true);
            pm.length = 4u + 2u * VOB_TLS_PSK_LEN;
        }
    }
    // Hashing the ClientKeyExchange before the key schedule keeps the transcript in message order;
    // the CertificateVerify that follows signs a hash that includes it.
    if (status == KRO_RESULT_OK) status = _vobTlsHandshakeHeaderWrite(ctx, p, TLS_HS_CLIENT_KEY_EXCHANGE, bodyLen + 4u);
    if (status == KRO_RESULT_OK) {
        // From here on, the premaster counts as consumed by the derivation, whether or not the
        // derivation succeeds.
        derived = true;
        status = _vobTlsMasterSecretDerive(ctx, &pm);
        if (status == KRO_RESULT_OK) {
            status = _vobTlsKeyBlockDerive(ctx);
        } else {
            // A failed derivation leaves no partial master secret behind.
            palMemWipe(tls->masterSecret, VOB_TLS_MASTER_SECRET_LEN);
        }
    }
    if (!derived && pm.length != 0) {
        // An ECDH secret that no derivation consumed is released here.
        palPRF(&pm, nullptr, 0, nullptr, 0, nullptr, PAL_PRF_TLS12_SHA256);
    }
    palMemWipe(premaster, TLS_PREMASTER_BUFFER_LEN);
    PAL_MEM_FREE(premaster);
    *pLength = bodyLen + 4u;
    return status;
}

u32 _vobTlsCertificateVerifyBuild(TLSClntCtx* ctx, u8* p, u32* pLength) {
    const TlsCipherSpec* row = ctx->TLSCtx.cipher_specp;
    // Needs the suite's signing operation; a suite without one fails here.
    if (row == nullptr || row->pk_signver_funcp == nullptr) {
        TLS_LOG_ERROR("pTLSClntCtx->TLSCtx.cipher_specp->pk_signver_funcp is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u8 hash[TLS_HASH_LEN];
    // A copy of the transcript: it covers everything through the ClientKeyExchange and keeps
    // running for the Finished.
    u32 status = transcriptHash(ctx, false, hash);
    if (status != KRO_RESULT_OK) return status;
    // Room for the signature: the same 256 bytes that the flight-size bound counts.
    u32 sigLen = 256u;
    status = row->pk_signver_funcp(ctx, hash, TLS_HASH_LEN, p + 4, &sigLen);
    palMemWipe(hash, sizeof(hash));
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("Host private key encryption failed.");
        return status;
    }
    // The host key handle is released as soon as the signature is made; a later signature needs
    // state 0 to build it again.
    palCryptoEccFreeHandle(&ctx->hHostPrivKey);
    status = _vobTlsHandshakeHeaderWrite(ctx, p, TLS_HS_CERTIFICATE_VERIFY, sigLen + 4u);
    if (status != KRO_RESULT_OK) return status;
    // The next message the sensor must send is its Finished, after its ChangeCipherSpec.
    ctx->TLSCtx.expectedMessage = TLS_HS_FINISHED;
    *pLength = sigLen + 4u;
    return KRO_RESULT_OK;
}

// The client Finished: computed on a copy in a full handshake, consuming the
// transcript in a resumed one.
u32 _vobTlsFinishedBuild(TLSClntCtx* ctx, u8* p) {
    // In a full handshake the server Finished still follows and consumes the transcript, so the
    // client works on a copy. In a resumed one the client Finished is the last use.
    u32 status = _vobTlsVerifyDataCompute(ctx, true, isResumed(ctx), p + 4);
    if (status != KRO_RESULT_OK) return status;
    return _vobTlsHandshakeHeaderWrite(ctx, p, TLS_HS_FINISHED, 4u + TLS_VERIFY_DATA_LEN);
}

u32 _vobTlsChangeCipherSpecWrite(TLSClntCtx* ctx, u8* p) {
    // Written and counted before write protection is enabled, so this record goes out in the clear
    // and only the records after it are protected.
    static const u8 kChangeCipherSpec[] = {TLS_CT_CHANGE_CIPHER_SPEC, 3, 3, 0, 1, 1};
    palMemCpy(p, kChangeCipherSpec, sizeof(kChangeCipherSpec));
    ctx->TLSCtx.outputLength += sizeof(kChangeCipherSpec);
    return _vobTlsWriteCipherEnable(ctx);
}

// ChangeCipherSpec and the protected Finished at the flight buffer's current end.
u32 changeCipherSpecAndFinished(TLSClntCtx* ctx) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // Records follow each other from flight + 4. Each writer must advance outputLength by the size
    // of what it wrote, or the next record would overwrite it.
    u32 status = _vobTlsChangeCipherSpecWrite(ctx, tls->flight + 4 + tls->outputLength);
    if (status != KRO_RESULT_OK) return status;
    u8* record = tls->flight + 4 + tls->outputLength;
    // The Finished body is placed where the record writer expects a protected body, since write
    // protection was just turned on.
    status = _vobTlsFinishedBuild(ctx, record + _vobTlsBodyOffset(ctx));
    if (status != KRO_RESULT_OK) return status;
    return _vobTlsRecordWrite(ctx, record, TLS_CT_HANDSHAKE, 4u + TLS_VERIFY_DATA_LEN);
}

// Called last in each flight: records are laid out at flight + 4 + outputLength, and counting the
// prefix earlier would shift them by four bytes.
void flightFrame(TLSClntCtx* ctx) {
    ctx->TLSCtx.flight[0] = VOB_TLS_CMD_HANDSHAKE;
    palMemSet(ctx->TLSCtx.flight + 1, 0, 3);
    ctx->TLSCtx.outputLength += 4;
}

// ---- messages the client reads ------------------------------------------------------

u32 fail(u8* pDescription, u8 description) {
    *pDescription = description;
    // _vobTlsRecordsProcess turns the description into a pending alert; results returned without a
    // description pass through unchanged.
    return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
}

// body: u8 major, u8 minor, random[32], u8 id length, id, u16 suite, u8 compression
u32 _vobTlsServerHelloProcess(TLSClntCtx* ctx, const u8* body, u32 bodyLen, u32* pConsumed, u8* pDescription) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    kro::ByteReader reader(body, bodyLen);
    // The 35 bytes cover the version, the random and the id length byte; reads after that go
    // through the reader's bounds checks.
    if (bodyLen < 2u + TLS_RANDOM_LEN + 1u) {
        TLS_LOG_WARNING("invalid SERVER_HELLO message received.");
        return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
    }
    u8 major = 0, minor = 0, idLen = 0;
    reader.u8At(&major);
    reader.u8At(&minor);
    // The high bit of the minor byte selects the MAC-sequence flag and is masked out of the
    // version check. With the expected minor 3, a byte of 0x83 sets the flag and passes, and 0x03
    // clears it and passes.
    if (minor & 0x80)
        tls->flags |= TLS_FLAG_MAC_SEQUENCE;
    else
        tls->flags &= ~(u32)TLS_FLAG_MAC_SEQUENCE;
    if (major != TLS_VERSION_MAJOR || (minor & 3u) != TLS_VERSION_MINOR) {
        TLS_LOG_WARNING("Major or minor version is invalid.");
        return fail(pDescription, TLS_ALERT_HANDSHAKE_FAILURE);
    }
    if (tls->server_randomp == nullptr) {
        TLS_LOG_ERROR("pTLSCtx->server_randomp is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The server random fills the second half of the random block, which the key schedule reads as
    // one 64-byte seed.
    reader.copy(tls->server_randomp, TLS_RANDOM_LEN);
    reader.u8At(&idLen);
    bool resumed = false;
    const u8* id = nullptr;
    // An empty id forgets the stored one: the session cannot be resumed later, and vobTlsDataGet
    // returns nothing.
    if (idLen == 0) {
        _vobTlsWipeFree(&tls->sessionId, VOB_TLS_SESSION_ID_LEN);
    } else if (idLen > 32u || idLen < VOB_TLS_SESSION_ID_LEN || !reader.take(idLen, &id)) {
        // Shorter than the sensor's 7-byte id: there is no id to keep.
        TLS_LOG_WARNING("Session ID length is invalid.");
        return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
    } else if (idLen == VOB_TLS_SESSION_ID_LEN && tls->sessionId != nullptr &&
               palMemCmpConstTime(id, tls->sessionId, VOB_TLS_SESSION_ID_LEN) == 0) {
        // Resumption needs exactly 7 bytes equal to the stored id, compared in constant time. A
        // longer id, up to 32 bytes, starts a new session, of which only the first 7 bytes are
        // kept.
        resumed = true;
    } else {
        // A new session drops the old suite; the suite named below replaces it.
        tls->cipher_specp = _vobTlsNullCipherSpec();
        if (tls->sessionId == nullptr) {
            tls->sessionId = (u8*)PAL_MEM_ALLOC(VOB_TLS_SESSION_ID_LEN);
            if (tls->sessionId == nullptr) {
                TLS_LOG_WARNING("Memory allocation for session ID failed.");
                return KRO_RESULT_SYS_OUT_OF_MEMORY;
            }
        }
        palMemCpy(tls->sessionId, id, VOB_TLS_SESSION_ID_LEN);
    }
    u16 suite = 0;
    // Fails when fewer than two bytes remain after the id.
    if (!reader.be16(&suite)) {
        TLS_LOG_WARNING("Truncated message: No cipher suite.");
        return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
    }
    if (!resumed) {
        // Any row of the table, under either security type: the rows' key-exchange
        // flags are not consulted. Under certificates a row without a key-exchange
        // operation fails later, when the ClientKeyExchange is built.
        const TlsCipherSpec* row = _vobTlsCipherSpecFind(suite);
        if (row == nullptr || row->id == 0) {
            TLS_LOG_WARNING("Unsupported or unknown cipher suite.");
            return fail(pDescription, TLS_ALERT_HANDSHAKE_FAILURE);
        }
        tls->cipher_specp = row;
    } else {
        // A resumed session keeps its suite from vobTlsSuspend or vobTlsDataSet and must get the
        // same suite back.
        if (tls->cipher_specp == nullptr || tls->cipher_specp->id == 0) {
            TLS_LOG_WARNING("No info about previous cipher spec.");
            return KRO_RESULT_GEN_NULL_POINTER;
        }
        if (tls->cipher_specp->id != suite) {
            TLS_LOG_WARNING("Cipher specs are different:             session resuming is not possible.");
            return fail(pDescription, TLS_ALERT_HANDSHAKE_FAILURE);
        }
    }
    // Preset to a non-zero value so that a failed read can never pass as compression 0.
    u8 compression = 0xFF;
    if (!reader.u8At(&compression) || compression != 0) {
        TLS_LOG_WARNING("Invalid compression method.");
        return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
    }
    *pConsumed = bodyLen - (u32)reader.remaining();
    if (resumed) {
        tls->flags |= TLS_FLAG_RESUMED;
        // The stored master secret is protected. It is opened here, and _vobTlsKeyBlockDerive
        // protects it again after deriving keys from this handshake's randoms.
        u32 status = _vobTlsProtect(tls->masterSecret, VOB_TLS_MASTER_SECRET_LEN, false);
        if (status == KRO_RESULT_OK) status = _vobTlsKeyBlockDerive(ctx);
        if (status != KRO_RESULT_OK) return status;
        tls->expectedMessage = TLS_HS_FINISHED;
    } else {
        tls->flags &= ~(u32)TLS_FLAG_RESUMED;
        // PSK skips the CertificateRequest; under certificates the sensor must send one.
        tls->expectedMessage = ctx->securityType == tlsSecurityTypePsk ? TLS_HS_SERVER_HELLO_DONE : TLS_HS_CERTIFICATE_REQUEST;
    }
    return KRO_RESULT_OK;
}

// body: u8 count of certificate types, u8 first type, two bytes skipped
u32 _vobTlsCertificateRequestProcess(TLSClntCtx* ctx, const u8* body, u32 bodyLen, u32* pConsumed, u8* pDescription) {
    // Example: a 4-byte body with a count of 3 passes (3 ≤ 3), while a count of 4 fails.
    if (bodyLen < 4u || body[0] > bodyLen - 1u) {
        TLS_LOG_WARNING("Invalid CERTIFICATE_REQUEST message.");
        return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
    }
    // Under certificates the first listed type must be 64; PSK contexts never expect this message.
    if (ctx->securityType == tlsSecurityTypeEcc && body[1] != 64) {
        TLS_LOG_WARNING("Unsupported certificate type.");
        return fail(pDescription, TLS_ALERT_UNSUPPORTED_CERTIFICATE);
    }
    // Exactly 4 bytes count as consumed whatever the count byte says.
    ctx->TLSCtx.expectedMessage = TLS_HS_SERVER_HELLO_DONE;
    *pConsumed = 4;
    return KRO_RESULT_OK;
}

// Builds flight 2: {Certificate, ClientKeyExchange, CertificateVerify} or
// {ClientKeyExchange} in one record, ChangeCipherSpec, protected Finished.
u32 _vobTlsServerHelloDoneProcess(TLSClntCtx* ctx) {
    // Runs when the ServerHelloDone arrives, which the caller has already hashed, so the
    // CertificateVerify signature covers the whole server flight. The message body is not read,
    // and the ClientHello flight in the buffer is overwritten.
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    tls->outputLength = 0;
    u8* record = tls->flight + 4;
    // The handshake messages go one after another into a single record's body, each hashed as it
    // is built. Their order matters, because the CertificateVerify signs the transcript through
    // the ClientKeyExchange.
    u8* p = record + TLS_HEADER_LEN;
    u32 handshakeLen = 0;
    u32 length = 0;
    u32 status = KRO_RESULT_OK;
    const bool ecc = ctx->securityType != tlsSecurityTypePsk;
    if (ecc) {
        status = _vobTlsCertificateBuild(ctx, p, &length);
        if (status != KRO_RESULT_OK) return status;
        handshakeLen += length;
    }
    status = _vobTlsClientKeyExchangeBuild(ctx, p + handshakeLen, &length);
    if (status != KRO_RESULT_OK) return status;
    handshakeLen += length;
    if (ecc) {
        status = _vobTlsCertificateVerifyBuild(ctx, p + handshakeLen, &length);
        if (status != KRO_RESULT_OK) return status;
        handshakeLen += length;
    }
    // Written before write protection is on, so this record goes in the clear. The writer's
    // advance of outputLength places the ChangeCipherSpec right after it.
    status = _vobTlsRecordWrite(ctx, record, TLS_CT_HANDSHAKE, handshakeLen);
    if (status == KRO_RESULT_OK) status = changeCipherSpecAndFinished(ctx);
    if (status != KRO_RESULT_OK) return status;
    flightFrame(ctx);
    // processAnswer takes this state, together with an outputLength above zero, as the sign that
    // flight 2 is ready.
    tls->expectedMessage = TLS_HS_FINISHED;
    return KRO_RESULT_OK;
}

u32 _vobTlsServerFinishedProcess(TLSClntCtx* ctx, const u8* body, u32 bodyLen, u32* pConsumed, u8* pDescription) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // The sensor's ChangeCipherSpec must have turned read protection on first, so the Finished
    // arrives protected.
    if (!(tls->flags & TLS_FLAG_READ_PROTECTED)) {
        TLS_LOG_WARNING("Invalid state: secure reading is not enabled.");
        return fail(pDescription, TLS_ALERT_UNEXPECTED_MESSAGE);
    }
    // One server Finished per handshake; _vobTlsClientHelloSend and vobTlsSuspend reset the flag.
    if (ctx->serverFinishedVerified) {
        TLS_LOG_WARNING("Unexpected handshake message received.");
        return fail(pDescription, TLS_ALERT_UNEXPECTED_MESSAGE);
    }
    if (bodyLen != TLS_VERIFY_DATA_LEN) {
        TLS_LOG_WARNING("Invalid hash size.");
        return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
    }
    const bool resumed = isResumed(ctx);
    u8 expected[TLS_VERIFY_DATA_LEN];
    // A full handshake consumes the transcript here, its last use. A resumed one computes on a
    // copy, because the client Finished still follows.
    u32 status = _vobTlsVerifyDataCompute(ctx, false, !resumed, expected);
    if (status != KRO_RESULT_OK) return status;
    // The comparison runs in constant time, and the expected value is wiped before the result is
    // used.
    const u32 differs = palMemCmpConstTime(expected, body, TLS_VERIFY_DATA_LEN);
    palMemWipe(expected, sizeof(expected));
    if (differs) {
        TLS_LOG_WARNING("Hashes of handshake messages don't match.");
        return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
    }
    ctx->serverFinishedVerified = 1;
    *pConsumed = TLS_VERIFY_DATA_LEN;
    if (!resumed) {
        // Full handshake done: flight 2 already carried the client Finished.
        tls->expectedMessage = TLS_EXPECT_ESTABLISHED;
        return KRO_RESULT_OK;
    }
    // Abbreviated handshake: the client's ChangeCipherSpec and Finished; the sensor's
    // confirmation alert completes it.
    tls->outputLength = 0;
    status = changeCipherSpecAndFinished(ctx);
    if (status != KRO_RESULT_OK) return status;
    flightFrame(ctx);
    return KRO_RESULT_OK;
}

u32 _vobTlsHandshakeProcess(TLSClntCtx* ctx, const u8* pData, u32 length, u8* pDescription) {
    u32 pos = 0;
    // The loop runs at least once, so an empty handshake record fails the header check.
    do {
        const u32 left = length - pos;
        const u8* message = pData + pos;
        if (left < 4u) {
            TLS_LOG_WARNING("Invalid handshake message header.");
            return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
        }
        const u32 type = message[0];
        const u32 bodyLen = kro::loadBe24(message + 1);
        // Messages must arrive in exactly the order that expectedMessage walks through; any other
        // type is rejected, even a valid one.
        if (type != ctx->TLSCtx.expectedMessage) {
            TLS_LOG_WARNING("Unexpected handshake message received.");
            return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
        }
        // left ≥ 4 was checked above, so left − 4 cannot wrap.
        if (bodyLen > left - 4u) {
            TLS_LOG_WARNING("Handshake message length is invalid.");
            return fail(pDescription, TLS_ALERT_ILLEGAL_PARAMETER);
        }
        const u32 expected = ctx->TLSCtx.expectedMessage;
        // Hashed before processing, because the ServerHelloDone handler signs the transcript in
        // the CertificateVerify, which must include the ServerHelloDone itself. Finished messages
        // are left out.
        if (expected == TLS_HS_SERVER_HELLO || expected == TLS_HS_CERTIFICATE ||
            expected == TLS_HS_CERTIFICATE_REQUEST || expected == TLS_HS_SERVER_HELLO_DONE) {
            u32 status = _vobTlsHandshakeHashUpdate(ctx, message, 4u + bodyLen);
            if (status != KRO_RESULT_OK) return status;
        }
        u32 consumed = 0;
        u32 status;
        switch (expected) {
        case TLS_HS_SERVER_HELLO:
            status = _vobTlsServerHelloProcess(ctx, message + 4, bodyLen, &consumed, pDescription);
            break;
        case TLS_HS_CERTIFICATE_REQUEST:
            status = _vobTlsCertificateRequestProcess(ctx, message + 4, bodyLen, &consumed, pDescription);
            break;
        case TLS_HS_SERVER_HELLO_DONE:
            status = _vobTlsServerHelloDoneProcess(ctx);
            break;
        case TLS_HS_FINISHED:
            status = _vobTlsServerFinishedProcess(ctx, message + 4, bodyLen, &consumed, pDescription);
            break;
        default:
            TLS_LOG_WARNING("Unknown handshake message received.");
            status = fail(pDescription, TLS_ALERT_UNEXPECTED_MESSAGE);
            break;
        }
        if (status != KRO_RESULT_OK) return status;
        // Only what the message's reader took counts: further bytes are read as the
        // next message.
        pos += 4u + consumed;
    } while (pos < length);
    return KRO_RESULT_OK;
}

}  // namespace

// The four listed descriptions give level 2 and every other description gives 1; for example, the
// session-resumed description 50 gives 1.
u8 _vobTlsAlertLevel(u8 description) {
    return (description == 10 || description == 20 || description == 40 || description == 47) ? 2 : 1;
}

// Any earlier digest is freed first, so vobTlsSuspend can restart the transcript on a used
// context. The transcript is SHA-256 whatever the suite's PRF.
u32 _vobTlsHandshakeHashInit(TLSClntCtx* ctx) {
    if (ctx->TLSCtx.transcript != nullptr) {
        palCryptoDigestCtxFree(ctx->TLSCtx.transcript);
        ctx->TLSCtx.transcript = nullptr;
    }
    return palCryptoDigestInit(&ctx->TLSCtx.transcript, PAL_CRYPTO_MECH_SHA256);
}

u32 _vobTlsHandshakeHashUpdate(TLSClntCtx* ctx, const u8* pData, u32 length) {
    if (ctx->TLSCtx.transcript == nullptr) {
        TLS_LOG_ERROR("Handshake hash is not initialized.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 status = palCryptoDigestUpdate(ctx->TLSCtx.transcript, pData, length);
    // A failed update has ended the digest.
    if (status != KRO_RESULT_OK) ctx->TLSCtx.transcript = nullptr;
    return status;
}

u32 TlsPrepareValidate(TLSClntCtx* ctx) {
    if (ctx == nullptr) {
        TLS_LOG_WARNING("Invalid TLS handle received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Only the certificate type has a sensor certificate to check; vobTlsEstablish runs this in
    // state 0, where only certificate contexts start.
    if (ctx->securityType != tlsSecurityTypeEcc) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    TlsSecret* cert = &ctx->TLSCtx.server_certp;
    const u32 protectedLen = roundUp16(cert->length);
    u8 hash[TLS_HASH_LEN];
    // The certificate is unprotected while its form, its signature length and its signed part are
    // read, and it is protected again before the result is checked.
    u32 status = _vobTlsProtect(cert->pData, protectedLen, false);
    if (status != KRO_RESULT_OK) return status;
    const bool newForm = kro::loadLe16(cert->pData) == VOB_ECC_CERT_MAGIC;
    const u32 signedLen = newForm ? VOB_ECC_CERT_SIGNED_LEN : VOB_ECC_CERT_OLD_SIGNED_LEN;
    const u32 sigOffset = newForm ? VOB_ECC_CERT_SIG_OFFSET : VOB_ECC_CERT_OLD_SIG_OFFSET;
    // New form: u16 length at 142 and the signature from 144, so a 400-byte certificate allows up
    // to 256 bytes. Old form: u32 length at 144 and the signature from 148.
    const u32 sigLen = newForm ? kro::loadLe16(cert->pData + VOB_ECC_CERT_SIG_LEN_OFFSET)
                               : kro::loadLe32(cert->pData + VOB_ECC_CERT_OLD_SIG_LEN_OFFSET);
    status = palCryptoDigest(cert->pData, signedLen, hash, PAL_CRYPTO_MECH_SHA256);
    _vobTlsProtect(cert->pData, protectedLen, true);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("palCryptoDigest failed with return value %d.", (int)status);
        return status;
    }
    // The signature length comes with the certificate: it must lie inside it.
    if (sigLen == 0 || sigLen > cert->length - sigOffset) {
        // certificateFits guarantees a length of at least 400 or 184, both beyond the signature
        // offset, so cert->length − sigOffset cannot wrap.
        TLS_LOG_WARNING("Invalid certificate signature length.");
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    // Any handle from an earlier run is freed before the curve is built again. The new handle is
    // kept for the host key and the ClientHello curve id until the handshake ends.
    palCryptoEccFreeHandle(&ctx->hECCDomainParameters);
    PalEccCurveSpec curve;
    // The curve is read from the start of the 420-byte parameters that vobTlsInit copied.
    palMemCpy(&curve, ctx->eccParams, sizeof(curve));
    status = palCryptoEccEllipticCurveSet(&curve, &ctx->hECCDomainParameters);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("palCryptoEccEllipticCurveSet failed with return value %d.", (int)status);
        return status;
    }
    PalEccHandle* hSsKey = nullptr;
    // The sensor-signing key holds X in its first 68 bytes and Y in the next 68.
    status = palCryptoEccCreatePublicKeyHandle(ctx->hECCDomainParameters, VOB_ECC_CERT_FIELD_LEN, ctx->ssPubKey,
                                               ctx->ssPubKey + VOB_ECC_CERT_FIELD_LEN, &hSsKey);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("palCryptoEccCreatePublicKeyHandle failed with return value %d.", (int)status);
        return status;
    }
    // Opened a second time only for the verification; the hash was computed earlier.
    status = _vobTlsProtect(cert->pData, protectedLen, false);
    if (status == KRO_RESULT_OK) {
        status = palCryptoECDSAVerify(ctx->hECCDomainParameters, hSsKey, cert->pData + sigOffset, sigLen, hash, TLS_HASH_LEN);
        _vobTlsProtect(cert->pData, protectedLen, true);
    }
    // The key handle is freed whatever the verification returned.
    palCryptoEccFreeHandle(&hSsKey);
    if (status != KRO_RESULT_OK) TLS_LOG_WARNING("palCryptoECDSAVerify failed with return value %d", (int)status);
    return status;
}

u32 _vobTlsClientHelloSend(TLSClntCtx* ctx) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // The flight is rebuilt from the start, under whatever write protection is on; after
    // vobTlsInit or vobTlsSuspend there is none.
    tls->outputLength = 0;
    ctx->serverFinishedVerified = 0;
    u8* record = tls->flight + 4;
    u32 length = 0;
    u32 status = _vobTlsClientHelloBuild(ctx, record + TLS_HEADER_LEN, &length);
    if (status != KRO_RESULT_OK) return status;
    status = _vobTlsRecordWrite(ctx, record, TLS_CT_HANDSHAKE, length);
    if (status != KRO_RESULT_OK) return status;
    flightFrame(ctx);
    return KRO_RESULT_OK;
}

u32 _vobTlsAlertBuild(TLSClntCtx* ctx, u8* pPlace, u8 description) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // The alert becomes the only record in the output.
    tls->outputLength = 0;
    ctx->ownAlertLevel = _vobTlsAlertLevel(description);
    ctx->ownAlertDescription = description;
    // With write protection on, the two body bytes go where the record writer expects a protected
    // body; otherwise they go right after the 5-byte header.
    u8* body = (tls->flags & TLS_FLAG_WRITE_PROTECTED) ? pPlace + _vobTlsBodyOffset(ctx) : pPlace + TLS_HEADER_LEN;
    body[0] = ctx->ownAlertLevel;
    body[1] = description;
    return _vobTlsRecordWrite(ctx, pPlace, TLS_CT_ALERT, 2);
}

u32 _vobTlsRecordsProcess(TLSClntCtx* ctx, u8* pData, u32 length) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // Reset so that outputLength and appPlaintext reflect only this answer.
    tls->outputLength = 0;
    ctx->appPlaintext = nullptr;
    u8 description = 0;
    u32 pos = 0;
    // An empty answer fails the first check like a truncated one.
    do {
        const u32 left = length - pos;
        u8* record = pData + pos;
        if (left < TLS_HEADER_LEN) {
            TLS_LOG_WARNING("Record header length is invalid.");
            description = TLS_ALERT_ILLEGAL_PARAMETER;
            goto alert;
        }
        if (record[1] != TLS_VERSION_MAJOR || record[2] != TLS_VERSION_MINOR) {
            TLS_LOG_WARNING("Invalid minor or major version.");
            description = TLS_ALERT_ILLEGAL_PARAMETER;
            goto alert;
        }
        // Example: a header 16 03 03 00 2A announces 42 body bytes, so at least 47 bytes must
        // remain from the start of the record.
        const u32 recordLen = kro::loadBe16(record + 3);
        if (recordLen == 0) {
            TLS_LOG_WARNING("Zero msg length.");
            description = TLS_ALERT_ILLEGAL_PARAMETER;
            goto alert;
        }
        if (recordLen > left - TLS_HEADER_LEN) {
            TLS_LOG_WARNING("Message length is invalid.");
            description = TLS_ALERT_ILLEGAL_PARAMETER;
            goto alert;
        }
        const u8 type = record[0];
        u8* plain = record + TLS_HEADER_LEN;
        u32 plainLen = recordLen;
        // Once the sensor has turned its write protection on, every record it sends is
        // protected: a clear one (alerts included) fails the check.
        if (tls->flags & TLS_FLAG_READ_PROTECTED) {
            // Decryption works in place; on success plainLen is the plaintext length, and the body
            // sits at the protected body offset.
            u32 status = _vobTlsRecordDecrypt(ctx, record, recordLen, &plainLen, &description);
            if (status != KRO_RESULT_OK) {
                if (description != 0) goto alert;
                return status;
            }
            plain = record + _vobTlsBodyOffset(ctx);
        }
        // Checked after decryption, so the limit applies to the plaintext.
        if (plainLen > TLS_MAX_PLAINTEXT) {
            TLS_LOG_WARNING("Maximal allowed plaintext size is exceeded.");
            description = TLS_ALERT_ILLEGAL_PARAMETER;
            goto alert;
        }
        switch (type) {
        case TLS_CT_CHANGE_CIPHER_SPEC: {
            // Accepted once per handshake, only while the server Finished is expected and read
            // protection is still off. Enabling read protection here means the next record, the
            // Finished, is decrypted.
            if (tls->expectedMessage != TLS_HS_FINISHED || (tls->flags & TLS_FLAG_READ_PROTECTED)) {
                TLS_LOG_WARNING("Invalid state.");
                description = TLS_ALERT_UNEXPECTED_MESSAGE;
                goto alert;
            }
            if (plainLen == 0 || plain[0] != 1) {
                TLS_LOG_WARNING("Invalid CHANGE_CIPHER_SPEC message.");
                description = TLS_ALERT_ILLEGAL_PARAMETER;
                goto alert;
            }
            u32 status = _vobTlsReadCipherEnable(ctx);
            if (status != KRO_RESULT_OK) return status;
            break;
        }
        case TLS_CT_ALERT:
            if (plainLen < 2) {
                TLS_LOG_WARNING("Invalid alert message.");
                description = TLS_ALERT_ILLEGAL_PARAMETER;
                goto alert;
            }
            ctx->rxAlertLevel = plain[0];
            ctx->rxAlertDescription = plain[1];
            // The warning (1, 50) confirms a resumed session, and only after the
            // server Finished of that handshake was checked.
            if (plain[0] == 1 && plain[1] == TLS_ALERT_SESSION_RESUMED && (tls->flags & TLS_FLAG_RESUMED) &&
                ctx->serverFinishedVerified && tls->expectedMessage == TLS_HS_FINISHED) {
                TLS_LOG_WARNING("TLS Session is successfully resumed!");
                tls->expectedMessage = TLS_EXPECT_ESTABLISHED;
            } else if (plain[1] == TLS_ALERT_CLOSE_NOTIFY) {
                // A close-notify is accepted at any level and changes no state; processing goes on
                // with the next record.
                TLS_LOG_WARNING("Session close confirmed by the server.");
            } else if (plain[1] == TLS_ALERT_BAD_CERTIFICATE) {
                TLS_LOG_WARNING("Host has bad certificate. Need to re-pair the sensor.");
                // This and the other received alerts return directly without setting alertPending,
                // so a failing handshake skips state 5's log.
                return KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
            } else {
                TLS_LOG_WARNING("TLS Alert received: level = %d; description = %d\n", (int)plain[0], (int)plain[1]);
                return KRO_RESULT_SENSOR_MALFUNCTIONED;
            }
            break;
        case TLS_CT_HANDSHAKE: {
            u32 status = _vobTlsHandshakeProcess(ctx, plain, plainLen, &description);
            if (status != KRO_RESULT_OK) {
                if (description != 0) goto alert;
                return status;
            }
            break;
        }
        case TLS_CT_APPLICATION_DATA:
            // Application data is accepted only once the session is established and
            // read-protected. The plaintext stays in the caller's buffer, and appPlaintext points
            // at it.
            if (tls->expectedMessage != TLS_EXPECT_ESTABLISHED || !(tls->flags & TLS_FLAG_READ_PROTECTED)) {
                TLS_LOG_WARNING("Unexpected application data message.                                       TLS session is not established yet.");
                description = TLS_ALERT_UNEXPECTED_MESSAGE;
                goto alert;
            }
            tls->outputLength = plainLen;
            ctx->appPlaintext = plain;
            break;
        default:
            TLS_LOG_WARNING("Unknown message received.");
            description = TLS_ALERT_UNEXPECTED_MESSAGE;
            goto alert;
        }
        // recordLen, not plainLen, advances the position, because the protected length also covers
        // the IV, MAC and padding.
        pos += TLS_HEADER_LEN + recordLen;
    } while (pos < length);
    return KRO_RESULT_OK;

// No alert record is built here; the description is only recorded. During a handshake, failStep
// then moves to state 5, which logs it.
alert:
    ctx->alertPending = 1;
    ctx->ownAlertLevel = _vobTlsAlertLevel(description);
    ctx->ownAlertDescription = description;
    TLS_LOG_STATUS("TLS alert: description = %d", (int)description);
    return KRO_RESULT_SENSOR_MALFUNCTIONED;
}
