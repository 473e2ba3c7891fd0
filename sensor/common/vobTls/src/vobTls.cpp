// Public operations of the TLS client: the context, the handshake state machine,
// wrap and unwrap, the session data, the close-notify, and the random source.
#include <cstring>

#include "kroBytes.h"
#include "palMem.h"
#include "palRuntime.h"
#include "vobTlsInternal.h"

// Log context handed to every trace and log line of the client; TlsTrace passes it to the
// platform's entry and exit calls.
PalDebugLogCtx g_vobTlsLogCtx = {{0xFFFFFFFFu}, {1u}, "vobTls"};

namespace {

// Process-wide, not per context: vobTlsSetRandomSource sets it and _vobTlsRandomGet reads it for
// every context, with no locking around either, so a test must install it before any handshake
// starts.
VobTlsRandomSource g_randomSource = nullptr;
// Passed back unchanged as the third argument of each call of the source.
void* g_randomContext = nullptr;

// Entry and exit trace lines of a public operation.
class TlsTrace {
public:
    // The exit line comes from the destructor, so it is written on every return path of the traced
    // operation. Copying is deleted so that each object yields exactly one entry line and one exit
    // line.
    explicit TlsTrace(const char* name) : name_(name) { palDebugTraceEnter(&g_vobTlsLogCtx, VOB_TLS_TAG, name_); }
    ~TlsTrace() { palDebugTraceExit(&g_vobTlsLogCtx, VOB_TLS_TAG, name_); }
    TlsTrace(const TlsTrace&) = delete;
    TlsTrace& operator=(const TlsTrace&) = delete;

private:
    // Only the pointer is kept; TLS_TRACE passes __func__, whose storage lasts for the whole
    // program.
    const char* name_;
};
// The object lives until the enclosing operation returns, so its exit line follows that
// operation's last log line.
#define TLS_TRACE() TlsTrace _tlsTrace(__func__)

// A protected copy of the caller's bytes.
u32 secretCopy(TlsSecret* pSecret, const BlobData* pBlob) {
    // Protecting, wiping and unprotecting all use this rounded capacity, not the length. Every
    // user (secretFree, TlsPrepareValidate, the message builders) recomputes it from length with
    // roundUp16, so length must not change after the copy.
    const u32 capacity = roundUp16(pBlob->length);
    pSecret->pData = (u8*)PAL_MEM_ALLOC(capacity);
    if (pSecret->pData == nullptr) {
        TLS_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // The padding past length is zeroed so that the whole protected block has defined contents.
    palMemSet(pSecret->pData, 0, capacity);
    palMemCpy(pSecret->pData, pBlob->pData, pBlob->length);
    pSecret->length = pBlob->length;
    // The protection result is not checked: the copy is kept and OK is reported either way.
    _vobTlsProtect(pSecret->pData, capacity, true);
    return KRO_RESULT_OK;
}

// A secret that was never filled (null pData) only has its fields reset, which lets releaseContext
// call this on every secret of a partly built context.
void secretFree(TlsSecret* pSecret) {
    if (pSecret->pData != nullptr) {
        palMemWipe(pSecret->pData, roundUp16(pSecret->length));
        PAL_MEM_FREE(pSecret->pData);
    }
    pSecret->pData = nullptr;
    pSecret->length = 0;
}

bool blobEmpty(const BlobData* pBlob) { return pBlob->length == 0 || pBlob->pData == nullptr; }

// A certificate must be long enough for the form it announces: the new form is sent
// and read as 400 bytes, the older one as 184.
bool certificateFits(const BlobData* pCert) {
    // The length check comes first so that loadLe16 never reads past a one-byte blob.
    if (blobEmpty(pCert) || pCert->length < 2u) return false;
    // Example: a 300-byte blob starting 3F 5F needs 400 bytes and fails; the same 300 bytes
    // without the magic need 184 and pass. Both forms share the upper bound of 800 bytes.
    const u32 need = kro::loadLe16(pCert->pData) == VOB_ECC_CERT_MAGIC ? VOB_ECC_CERT_LEN : VOB_ECC_CERT_OLD_LEN;
    return pCert->length >= need && pCert->length <= 2u * VOB_ECC_CERT_LEN;
}

// Works on a context in any state, because vobTlsInit zeroes it first and each release step
// accepts null. The whole context is wiped before it is freed. Used by vobTlsInit's failure path
// and by vobTlsUninit.
void releaseContext(TLSClntCtx* ctx) {
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    secretFree(&tls->server_certp);
    secretFree(&tls->pEncHPubkey);
    secretFree(&tls->pskp);
    _vobTlsWipeFree(&tls->pskIdp, tls->pskIdLen);
    palCryptoEccFreeHandle(&ctx->hHostPrivKey);
    palCryptoEccFreeHandle(&ctx->hECCDomainParameters);
    _vobTlsWipeFree(&tls->sessionId, VOB_TLS_SESSION_ID_LEN);
    // The server random lives in the second half of this block (server_randomp points into it), so
    // this one call releases both randoms.
    _vobTlsWipeFree(&tls->client_randomp, 2u * TLS_RANDOM_LEN);
    if (tls->transcript != nullptr) palCryptoDigestCtxFree(tls->transcript);
    tls->transcript = nullptr;
    // A record built by the wrap helper that was not handed to a caller.
    if (tls->appRecord != nullptr) PAL_MEM_FREE(tls->appRecord);
    tls->appRecord = nullptr;
    secretFree(&ctx->hostPrivKey);
    palMemWipe(ctx, sizeof(*ctx));
    PAL_MEM_FREE(ctx);
}

// Hand a copy of the flight buffer out and ask for an answer buffer.
u32 handOutFlight(TLSClntCtx* ctx, BlobData* pOut, BlobData* pIn) {
    // outputLength already counts the 4-byte prefix that flightFrame added. The copy leaves the
    // context's flight buffer free for the next flight, and the caller is told to provide a
    // VOB_TLS_ANSWER_LEN-byte answer buffer.
    const u32 length = ctx->TLSCtx.outputLength;
    u8* copy = (u8*)PAL_MEM_ALLOC(length);
    if (copy == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    palMemCpy(copy, ctx->TLSCtx.flight, length);
    pOut->pData = copy;
    pOut->length = length;
    pIn->length = VOB_TLS_ANSWER_LEN;
    return KRO_RESULT_OK;
}

// The step itself returns 0; the failure is reported by a later vobTlsEstablish call in
// TLS_STATE_FAILED, which also sets *pDone. A zero status becomes the internal-failure result, so
// the loop never ends with 0 after a failure. With an alert pending, state 5 logs the alert first,
// so the failure surfaces one call later.
u32 failStep(TLSClntCtx* ctx, u32 status) {
    ctx->lastStatus = status != KRO_RESULT_OK ? status : (u32)KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    ctx->state = ctx->alertPending ? 5 : TLS_STATE_FAILED;
    return KRO_RESULT_OK;
}

// One answer of the sensor; afterwards the handshake must have reached `goal`:
// a flight to send (state 2) or the established session (state 4). An empty or
// incomplete answer is the sensor's protocol error.
u32 processAnswer(TLSClntCtx* ctx, BlobData* pIn, bool lastAnswer) {
    // A missing answer fails without an alert: alertPending is cleared, so state 5 is skipped and
    // the next call reports the null-pointer result.
    if (pIn == nullptr || pIn->pData == nullptr) {
        TLS_LOG_WARNING("NULL pointer received");
        ctx->alertPending = 0;
        ctx->lastStatus = KRO_RESULT_GEN_NULL_POINTER;
        ctx->state = TLS_STATE_FAILED;
        return KRO_RESULT_OK;
    }
    // Records are processed in place. Handshake messages in the answer may build the next flight
    // into the flight buffer and set outputLength.
    u32 status = _vobTlsRecordsProcess(ctx, pIn->pData, pIn->length);
    if (status == KRO_RESULT_OK) {
        // After the first answer, flight 2 (or, when resuming, the client's ChangeCipherSpec and
        // Finished) must be ready, with Finished still the expected message. The last answer must
        // reach the established state. Example: an answer holding only a ServerHello leaves
        // CertificateRequest or ServerHelloDone expected, so the unexpected-message alert is
        // recorded and the step fails.
        const bool reached = lastAnswer ? ctx->TLSCtx.expectedMessage == TLS_EXPECT_ESTABLISHED
                                        : ctx->TLSCtx.outputLength > 0 && ctx->TLSCtx.expectedMessage == TLS_HS_FINISHED;
        if (!reached) {
            TLS_LOG_WARNING("Incomplete handshake answer.");
            ctx->alertPending = 1;
            ctx->ownAlertLevel = _vobTlsAlertLevel(TLS_ALERT_UNEXPECTED_MESSAGE);
            ctx->ownAlertDescription = TLS_ALERT_UNEXPECTED_MESSAGE;
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
    }
    if (status != KRO_RESULT_OK) {
        if (lastAnswer)
            TLS_LOG_WARNING("TLS processing error S2");
        else
            TLS_LOG_WARNING("TLS processing error S1");
        return failStep(ctx, status);
    }
    // State 3 hands out the flight on the next call without reading pIn; the done state ends the
    // loop on the next call.
    ctx->state = lastAnswer ? TLS_STATE_DONE : 3;
    return KRO_RESULT_OK;
}

}  // namespace

// When the generator fails, the buffer is zeroed so that it never keeps part of a failed draw, and
// the failure status is returned as is.
u32 _vobTlsRandomGet(u8* pBuffer, u32 size) {
    if (size == 0) {
        TLS_LOG_ERROR("size is 0.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pBuffer == nullptr) {
        TLS_LOG_ERROR("pTLSCtx is null.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // An installed test source replaces the platform generator completely.
    u32 status = g_randomSource != nullptr ? g_randomSource(pBuffer, size, g_randomContext) : palCryptoRng(pBuffer, size);
    if (status != KRO_RESULT_OK) {
        TLS_LOG_WARNING("Error generating random numbers.");
        palMemSet(pBuffer, 0, size);
    }
    return status;
}

// Null or empty buffers succeed without a platform call, so callers can protect secrets that were
// never filled. The same-process mode makes protected bytes, such as the master secret in the
// session data, usable only inside this process.
u32 _vobTlsProtect(u8* pBuffer, u32 length, bool protect) {
    if (pBuffer == nullptr || length == 0) return KRO_RESULT_OK;
    return palCryptoProtectMemory(pBuffer, length, PAL_PROTECT_SAME_PROCESS, protect ? 1u : 0u);
}

// Callers pass the allocated length, since the pointer carries none. The pointer is cleared, so a
// second call does nothing.
void _vobTlsWipeFree(u8** ppData, u32 length) {
    if (*ppData == nullptr) return;
    palMemWipe(*ppData, length);
    PAL_MEM_FREE(*ppData);
    *ppData = nullptr;
}

// Affects every context of the process at once.
void vobTlsSetRandomSource(VobTlsRandomSource source, void* context) {
    g_randomSource = source;
    g_randomContext = context;
}

u32 vobTlsInit(hVobTls* phTls, u32 initCrypto, u32 type, const u8* pEccParams, const u8* pSsKey, const BlobData* pBlob1,
               const BlobData* pBlob2, const BlobData* pBlob3) {
    TLS_TRACE();
    // pEccParams may be null only for PSK. pBlob3 must be non-null for both types, even though PSK
    // does not read it.
    if (phTls == nullptr || (type != tlsSecurityTypePsk && pEccParams == nullptr) || pSsKey == nullptr ||
        pBlob1 == nullptr || pBlob2 == nullptr || pBlob3 == nullptr) {
        TLS_LOG_ERROR("Input argument is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Lengths from pairing data are outside input: each item must have the size the
    // handshake copies from it.
    bool sizesOk;
    // Example: a 63-byte PSK, a 129-byte identity or a 31-byte host key each give 111 before
    // anything is allocated.
    if (type == tlsSecurityTypePsk) {
        sizesOk = pBlob1->pData != nullptr && pBlob1->length == VOB_TLS_PSK_LEN &&
                  (blobEmpty(pBlob2) || pBlob2->length <= VOB_TLS_PSK_IDENTITY_MAX);
    } else {
        sizesOk = certificateFits(pBlob1) && certificateFits(pBlob2) && pBlob3->pData != nullptr &&
                  pBlob3->length == VOB_TLS_HOST_PRIV_KEY_LEN;
    }
    if (!sizesOk) {
        TLS_LOG_ERROR("Invalid pairing data length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    TLSClntCtx* ctx = (TLSClntCtx*)PAL_MEM_ALLOC(sizeof(TLSClntCtx));
    if (ctx == nullptr) {
        TLS_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // Zeroing first lets releaseContext handle any failure below, whatever has been filled so far.
    palMemSet(ctx, 0, sizeof(*ctx));
    u32 status = KRO_RESULT_OK;
    if (initCrypto != 0) {
        status = palCryptoInitialize();
        if (status != KRO_RESULT_OK) {
            TLS_LOG_WARNING("Failed to initialize the palCrypto engine.");
            PAL_MEM_FREE(ctx);
            // The engine's own status is replaced by the result 118 that the header promises.
            return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
        }
        ctx->cryptoOwned = 1;
    }
    TlsProtocolCtx* tls = &ctx->TLSCtx;
    // Until a ServerHello chooses a suite, records go out under the null spec, in the clear.
    tls->cipher_specp = _vobTlsNullCipherSpec();
    // Both branches below check this transcript status; on failure no secret is copied and the
    // context is released.
    status = _vobTlsHandshakeHashInit(ctx);
    ctx->securityType = type;
    palMemCpy(ctx->ssPubKey, pSsKey, VOB_TLS_SS_KEY_LEN);
    // For PSK the parameters may be null; eccParams then stays zero and is never read, since only
    // the certificate path builds a curve.
    if (pEccParams != nullptr) palMemCpy(ctx->eccParams, pEccParams, VOB_TLS_ECC_PARAMS_LEN);
    if (status == KRO_RESULT_OK && type != tlsSecurityTypePsk) {
        status = secretCopy(&tls->server_certp, pBlob1);
        if (status == KRO_RESULT_OK) status = secretCopy(&tls->pEncHPubkey, pBlob2);
        if (status == KRO_RESULT_OK) status = secretCopy(&ctx->hostPrivKey, pBlob3);
        // Certificate contexts start in state 0, which checks the sensor certificate and builds
        // the host key handle; PSK contexts start at the ClientHello (state 1).
        ctx->state = 0;
    } else if (status == KRO_RESULT_OK) {
        status = secretCopy(&tls->pskp, pBlob1);
        // Sent when the caller gives no identity.
        static const u8 kDefaultIdentity[2] = {0, 0};
        const u8* identity = blobEmpty(pBlob2) ? kDefaultIdentity : pBlob2->pData;
        const u32 identityLen = blobEmpty(pBlob2) ? (u32)sizeof(kDefaultIdentity) : pBlob2->length;
        if (status == KRO_RESULT_OK) {
            tls->pskIdp = (u8*)PAL_MEM_ALLOC(identityLen);
            if (tls->pskIdp == nullptr) {
                TLS_LOG_ERROR("Memory allocation failed.\n");
                status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            } else {
                palMemCpy(tls->pskIdp, identity, identityLen);
                tls->pskIdLen = identityLen;
            }
        }
        ctx->state = 1;
    }
    if (status != KRO_RESULT_OK) {
        // Read before releaseContext wipes the context.
        const u32 owned = ctx->cryptoOwned;
        releaseContext(ctx);
        if (owned) palCryptoUninitialize();
        return status;
    }
    *phTls = ctx;
    return KRO_RESULT_OK;
}

u32 vobTlsUninit(hVobTls hTls) {
    TLS_TRACE();
    if (hTls == nullptr) {
        TLS_LOG_ERROR("hVobTls is NULL");
        return KRO_RESULT_OK;
    }
    // The engine-bound handles and the digest are freed before the engine stops. If stopping
    // fails, the context is kept and 118 is returned.
    if (hTls->cryptoOwned) {
        // Release everything that needs the engine first.
        TLSClntCtx* ctx = hTls;
        palCryptoEccFreeHandle(&ctx->hHostPrivKey);
        palCryptoEccFreeHandle(&ctx->hECCDomainParameters);
        if (ctx->TLSCtx.transcript != nullptr) palCryptoDigestCtxFree(ctx->TLSCtx.transcript);
        ctx->TLSCtx.transcript = nullptr;
        if (palCryptoUninitialize() != KRO_RESULT_OK) {
            TLS_LOG_WARNING("Failed to initialize the palCrypto engine.");
            return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
        }
    }
    releaseContext(hTls);
    return KRO_RESULT_OK;
}

u32 vobTlsSuspend(hVobTls hTls) {
    TLS_TRACE();
    if (hTls == nullptr) {
        TLS_LOG_ERROR("hVobTls is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    TlsProtocolCtx* tls = &hTls->TLSCtx;
    // Certificate contexts go back to state 0, because vobTlsEstablish's done state freed the host
    // key and domain parameter handles, and state 0 builds them again.
    hTls->state = hTls->securityType == tlsSecurityTypePsk ? 1 : 0;
    // The suite id is kept across the reset so that a resumed ServerHello can compare it. An id
    // not found in the table leaves the null spec, and a resumed ServerHello then fails with the
    // null-pointer result. The session id and master secret are not touched; sequence numbers
    // restart at zero.
    const u16 suite = tls->cipher_specp != nullptr ? tls->cipher_specp->id : 0;
    tls->cipher_specp = _vobTlsNullCipherSpec();
    palMemSet(tls->writeSeq, 0, sizeof(tls->writeSeq));
    palMemSet(tls->readSeq, 0, sizeof(tls->readSeq));
    const TlsCipherSpec* row = _vobTlsCipherSpecFind(suite);
    tls->cipher_specp = row != nullptr ? row : _vobTlsNullCipherSpec();
    // The next handshake runs in the clear like a first one: its keys come from its
    // own randoms, and the sensor starts it without protection.
    tls->flags &= ~(u32)(TLS_FLAG_READ_PROTECTED | TLS_FLAG_WRITE_PROTECTED | TLS_FLAG_RESUMED);
    hTls->alertPending = 0;
    hTls->closeAlertSent = 0;
    hTls->serverFinishedVerified = 0;
    // The transcript starts afresh for the next handshake.
    return _vobTlsHandshakeHashInit(hTls);
}

u32 vobTlsEstablish(hVobTls hTls, BlobData* pOut, BlobData* pIn, u32* pDone) {
    TLS_TRACE();
    if (hTls == nullptr) {
        TLS_LOG_ERROR("hVobTls is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOut == nullptr || pIn == nullptr || pDone == nullptr) {
        TLS_LOG_ERROR("Input argument is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    TLSClntCtx* ctx = hTls;
    *pDone = 0;
    u32 status;
    switch (ctx->state) {
    case 0:
        TLS_LOG_VERBOSE("BEGIN TLS");
        TLS_LOG_VERBOSE("STEP: TlsPrepareValidate.");
        status = TlsPrepareValidate(ctx);
        if (status == KRO_RESULT_OK) {
            TlsSecret* key = &ctx->hostPrivKey;
            // The host key is unprotected only for the handle creation and protected again at
            // once, whatever the creation returned. The old handle is freed first, so a repeated
            // state 0 leaves no earlier handle behind.
            status = _vobTlsProtect(key->pData, roundUp16(key->length), false);
            if (status == KRO_RESULT_OK) {
                palCryptoEccFreeHandle(&ctx->hHostPrivKey);
                status = palCryptoEccCreatePrivateKeyHandle(ctx->hECCDomainParameters, key->length, key->pData,
                                                            &ctx->hHostPrivKey);
                _vobTlsProtect(key->pData, roundUp16(key->length), true);
            }
        }
        if (status != KRO_RESULT_OK) return failStep(ctx, status);
        // State 0 hands out no flight: pOut stays empty and the caller simply calls again.
        ctx->state = 1;
        return KRO_RESULT_OK;
    case 1:
        TLS_LOG_VERBOSE("STEP: Step 1 of TLS Handshake process");
        // A new handshake starts with no alert pending from an earlier one.
        ctx->alertPending = 0;
        status = _vobTlsClientHelloSend(ctx);
        if (status != KRO_RESULT_OK) {
            TLS_LOG_WARNING("Failed to start TLS Handshake.");
            return failStep(ctx, status);
        }
        if (handOutFlight(ctx, pOut, pIn) != KRO_RESULT_OK) {
            TLS_LOG_WARNING("Memory allocation for first TLS HS packet failed.");
            return failStep(ctx, KRO_RESULT_SYS_OUT_OF_MEMORY);
        }
        ctx->state = 2;
        return KRO_RESULT_OK;
    case 2:
        return processAnswer(ctx, pIn, false);
    case 3:
        TLS_LOG_VERBOSE("STEP: Step 2 of TLS Handshake process");
        if (handOutFlight(ctx, pOut, pIn) != KRO_RESULT_OK) {
            TLS_LOG_ERROR("Memory allocation failed.\n");
            return failStep(ctx, KRO_RESULT_SYS_OUT_OF_MEMORY);
        }
        ctx->state = 4;
        return KRO_RESULT_OK;
    case 4:
        return processAnswer(ctx, pIn, true);
    case 5:
        TLS_LOG_STATUS("STEP: TLS Alert generated during the handshake.");
        TLS_LOG_STATUS("TLS alert: level = %d; description = %d", (int)ctx->ownAlertLevel, (int)ctx->ownAlertDescription);
        ctx->state = TLS_STATE_FAILED;
        return KRO_RESULT_OK;
    case TLS_STATE_FAILED:
        TLS_LOG_WARNING("STEP: TLS handshake failed.");
        *pDone = 1;
        // Same rule as failStep: a zero lastStatus is never reported as success.
        return ctx->lastStatus != KRO_RESULT_OK ? ctx->lastStatus : (u32)KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    case TLS_STATE_DONE:
        TLS_LOG_STATUS("STEP: TLS handshake done!");
        TLS_LOG_STATUS("END TLS");
        // The host key is needed only for the CertificateVerify, so both handles are freed once
        // the session is established; vobTlsSuspend sends certificate contexts back to state 0 to
        // rebuild them.
        palCryptoEccFreeHandle(&ctx->hHostPrivKey);
        palCryptoEccFreeHandle(&ctx->hECCDomainParameters);
        *pDone = 1;
        return KRO_RESULT_OK;
    default:
        // A state outside the machine ends the handshake as a failure.
        TLS_LOG_WARNING("Unknown init state: %d\n", (int)ctx->state);
        ctx->lastStatus = KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
        ctx->state = TLS_STATE_FAILED;
        *pDone = 1;
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    }
}

// True only after the final step, and only while the transcript state still says established.
static bool established(TLSClntCtx* ctx) {
    if (ctx->state != TLS_STATE_DONE) {
        TLS_LOG_STATUS("Clear session - NO TLS.");
        return false;
    }
    if (ctx->TLSCtx.expectedMessage != TLS_EXPECT_ESTABLISHED) {
        TLS_LOG_STATUS("TLS session is not established.");
        return false;
    }
    return true;
}

u32 vobTlsWrap(hVobTls hTls, BlobData* pMsg, BlobData* pReply) {
    TLS_TRACE();
    if (hTls == nullptr) {
        TLS_LOG_VERBOSE("TLS context handle is NULL");
        return KRO_RESULT_OK;
    }
    // The overhead is added before any check, even when the session is clear or pMsg is null. For
    // example, a planned reply of 100 bytes becomes 169 on every call that passes pReply.
    if (pReply != nullptr) pReply->length += VOB_TLS_RECORD_OVERHEAD;
    // Clear session: returns 0 with the message untouched.
    if (!established(hTls)) return KRO_RESULT_OK;
    if (pMsg == nullptr || pMsg->pData == nullptr) {
        TLS_LOG_WARNING("Invalid pointer received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hTls->closeAlertSent) {
        // After the close-notify only that record itself goes out as it stands; any
        // other frame would travel in the clear.
        if (pMsg->length == hTls->closeAlertLength &&
            palMemCmp(pMsg->pData, hTls->TLSCtx.flight, hTls->closeAlertLength) == 0)
            return KRO_RESULT_OK;
        // The comparison above relies on the flight buffer still holding the record built by
        // vobTlsAlertNotify. This refusal gives the same result as a bad-certificate alert.
        TLS_LOG_WARNING("TLS session is closed.");
        return KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    }
    // The wrap helper leaves its new record in appRecord and its length in outputLength. Ownership
    // moves to the caller, and the field is cleared so that releaseContext does not free the
    // caller's buffer.
    u32 status = _vobTlsApplicationDataWrap(hTls, pMsg->pData, pMsg->length);
    if (status != KRO_RESULT_OK) return status;
    pMsg->pData = hTls->TLSCtx.appRecord;
    pMsg->length = hTls->TLSCtx.outputLength;
    hTls->TLSCtx.appRecord = nullptr;  // the caller owns it now
    return KRO_RESULT_OK;
}

u32 vobTlsUnwrap(hVobTls hTls, BlobData* pMsg) {
    TLS_TRACE();
    if (hTls == nullptr) {
        TLS_LOG_VERBOSE("TLS context handle is NULL");
        return KRO_RESULT_OK;
    }
    // Clear session: the reply is left as it is.
    if (!established(hTls)) return KRO_RESULT_OK;
    if (pMsg == nullptr || pMsg->pData == nullptr) {
        TLS_LOG_WARNING("Invalid pointer received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Records are decrypted inside the caller's buffer, so appPlaintext points into that same
    // buffer; that is why memmove, which allows overlap, moves the plaintext to the front.
    u32 status = _vobTlsRecordsProcess(hTls, pMsg->pData, pMsg->length);
    if (status != KRO_RESULT_OK) return status;
    const u32 plainLen = hTls->TLSCtx.outputLength;
    if (plainLen != 0 && hTls->appPlaintext != nullptr) memmove(pMsg->pData, hTls->appPlaintext, plainLen);
    // A reply with no application data, such as a lone close-notify alert, yields length 0.
    pMsg->length = hTls->appPlaintext != nullptr ? plainLen : 0;
    // Cleared so that a later call cannot reuse a pointer into this buffer.
    hTls->appPlaintext = nullptr;
    return KRO_RESULT_OK;
}

u32 vobTlsDataGet(hVobTls hTls, BlobData* pData) {
    TLS_TRACE();
    if (hTls == nullptr || pData == nullptr) {
        TLS_LOG_ERROR("hVobTls is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    TlsProtocolCtx* tls = &hTls->TLSCtx;
    // Without a session id the call returns 0 and leaves pData as it was.
    if (tls->sessionId == nullptr) {
        TLS_LOG_STATUS("The TLS session context is NULL");
        return KRO_RESULT_OK;
    }
    // Layout: bytes 0-1 the suite (little-endian), 2-5 the security type, 6-12 the session id,
    // 13-60 the master secret, giving 2 + 4 + 7 + 48 = 61. The master secret is copied in its
    // protected form. The buffer comes from PAL_MEM_ALLOC, the allocator that vobTlsBufferFree
    // releases.
    u8* data = (u8*)PAL_MEM_ALLOC(VOB_TLS_SESSION_DATA_LEN);
    if (data == nullptr) {
        TLS_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    kro::storeLe16(data, tls->cipher_specp != nullptr ? tls->cipher_specp->id : 0);
    kro::storeLe32(data + 2, hTls->securityType);
    palMemCpy(data + 6, tls->sessionId, VOB_TLS_SESSION_ID_LEN);
    palMemCpy(data + 13, tls->masterSecret, VOB_TLS_MASTER_SECRET_LEN);
    pData->pData = data;
    pData->length = VOB_TLS_SESSION_DATA_LEN;
    return KRO_RESULT_OK;
}

u32 vobTlsDataSet(hVobTls hTls, const BlobData* pData) {
    TLS_TRACE();
    if (hTls == nullptr) {
        TLS_LOG_ERROR("hVobTls is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pData == nullptr || pData->pData == nullptr || pData->length != VOB_TLS_SESSION_DATA_LEN) {
        TLS_LOG_WARNING("Incorrect TLS data is provided");
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    TlsProtocolCtx* tls = &hTls->TLSCtx;
    // Read and write protection are enabled before the suite is installed; if either fails, the
    // session data on the context stay unchanged.
    u32 status = _vobTlsReadCipherEnable(hTls);
    if (status == KRO_RESULT_OK) status = _vobTlsWriteCipherEnable(hTls);
    if (status != KRO_RESULT_OK) return status;
    // The security type in bytes 2-5 is not read back. An unknown suite id leaves the null spec.
    tls->cipher_specp = _vobTlsCipherSpecFind(kro::loadLe16(pData->pData));
    if (tls->cipher_specp == nullptr) tls->cipher_specp = _vobTlsNullCipherSpec();
    if (tls->sessionId == nullptr) {
        tls->sessionId = (u8*)PAL_MEM_ALLOC(VOB_TLS_SESSION_ID_LEN);
        if (tls->sessionId == nullptr) {
            TLS_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    }
    palMemCpy(tls->sessionId, pData->pData + 6, VOB_TLS_SESSION_ID_LEN);
    // The master secret is taken as given. It must be the protected form that vobTlsDataGet wrote,
    // since the resumed ServerHello unprotects it before deriving keys.
    palMemCpy(tls->masterSecret, pData->pData + 13, VOB_TLS_MASTER_SECRET_LEN);
    return KRO_RESULT_OK;
}

u32 vobTlsIsInSecureSession(hVobTls hTls) {
    TLS_TRACE();
    if (hTls == nullptr) {
        TLS_LOG_ERROR("hVobTls is NULL");
        return 0;
    }
    // Depends only on the transcript state, not on state or closeAlertSent.
    return hTls->TLSCtx.expectedMessage == TLS_EXPECT_ESTABLISHED ? 1u : 0u;
}

u32 vobTlsIsCloseAlertSent(hVobTls hTls) {
    TLS_TRACE();
    return hTls != nullptr ? hTls->closeAlertSent : 0u;
}

u32 vobTlsGetSessionKeyLength(hVobTls hTls) {
    TLS_TRACE();
    // Zero until the final step; afterwards the chosen suite's keyLen.
    if (hTls == nullptr || hTls->state != TLS_STATE_DONE || hTls->TLSCtx.cipher_specp == nullptr) return 0;
    return hTls->TLSCtx.cipher_specp->keyLen;
}

u32 vobTlsGetSecurityType(hVobTls hTls) {
    TLS_TRACE();
    return hTls != nullptr ? hTls->securityType : 0u;
}

u32 vobTlsAlertNotify(hVobTls hTls, BlobData* pOut, BlobData* pReply) {
    TLS_TRACE();
    if (hTls == nullptr || pOut == nullptr || pReply == nullptr) {
        TLS_LOG_ERROR("Input argument is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The alert is built in the flight buffer, replacing any flight there, and is protected when
    // write protection is on. No 0x44 prefix is added, since flightFrame is not called.
    u32 status = _vobTlsAlertBuild(hTls, hTls->TLSCtx.flight, TLS_ALERT_CLOSE_NOTIFY);
    if (status != KRO_RESULT_OK) return status;
    const u32 length = hTls->TLSCtx.outputLength;
    u8* copy = (u8*)PAL_MEM_ALLOC(length);
    if (copy == nullptr) {
        TLS_LOG_WARNING("Memory allocation failed for TLS Alert packet.");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(copy, hTls->TLSCtx.flight, length);
    pOut->pData = copy;
    pOut->length = length;
    // Assigned, not added to, unlike vobTlsWrap's overhead.
    pReply->length = VOB_TLS_ALERT_REPLY_LEN;
    hTls->closeAlertSent = 1;
    // vobTlsWrap later compares frames with this many bytes of the flight buffer.
    hTls->closeAlertLength = length;
    return KRO_RESULT_OK;
}

// Only frees: the buffer is not wiped first. A null pointer to the buffer, or a null buffer, also
// returns 0.
u32 vobTlsBufferFree(u8** ppData) {
    if (ppData == nullptr || *ppData == nullptr) {
        TLS_LOG_ERROR("The provided memory is NULL.");
        return KRO_RESULT_OK;
    }
    PAL_MEM_FREE(*ppData);
    *ppData = nullptr;
    return KRO_RESULT_OK;
}
