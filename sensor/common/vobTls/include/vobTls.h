// The TLS 1.2 client whose only peer is the sensor's firmware.
//
// The client has no transport of its own. Each vobTlsEstablish call runs one step of
// the handshake; a step that produces a flight hands it out in pOut (0x44, three zero
// bytes, then the records: the frame of firmware command 0x44) and sets pIn->length
// to the size of the buffer the caller must provide for the sensor's answer; the
// caller sends the flight, reads the answer into pIn and calls again. The loop ends
// when *pDone is 1: the result is then 0 (established) or the failure.
//
//     hVobTls tls = nullptr;
//     vobTlsInit(&tls, 0, tlsSecurityTypePsk, nullptr, ssKey, &psk, &identity, &empty);
//     BlobData out = {0, nullptr}, in = {0, nullptr};
//     u32 done = 0, result = 0;
//     while (!done && result == 0) {
//         result = vobTlsEstablish(tls, &out, &in, &done);
//         free in.pData; in = {in.length, nullptr};
//         if (result == 0 && out.pData) {
//             in.pData = alloc(in.length);
//             send out, read the answer into in (in.length := bytes read);
//             vobTlsBufferFree(&out.pData);
//         }
//     }
//
// Once established, vobTlsWrap turns a command frame into a protected record (a new
// buffer, freed with vobTlsBufferFree) and adds the largest record overhead to the
// reply length the caller plans for; vobTlsUnwrap checks a reply record in place and
// leaves the plaintext at the start of the buffer.
//
// A context is used by one thread at a time. Every operation returns a result code of
// the shared table (kroResult.h) unless its comment says otherwise.
#pragma once

#include "kroTypes.h"
#include "vobEccCert.h"

typedef struct TLSClntCtx* hVobTls;

// Security types.
enum {
    tlsSecurityTypeEcc = 1,  // certificates from advanced pairing (P-256)
    tlsSecurityTypePsk = 2,  // pre-shared key from basic pairing
};

#define VOB_TLS_CMD_HANDSHAKE 0x44u        // firmware command carrying handshake flights
#define VOB_TLS_FLIGHT_BUFFER_LEN 1032u
#define VOB_TLS_ANSWER_LEN 256u            // answer buffer asked for after each flight
#define VOB_TLS_RECORD_OVERHEAD 69u        // header 5, IV 16, MAC 32, padding 16
#define VOB_TLS_ALERT_REPLY_LEN 2404u      // reply length planned after a close-notify
#define VOB_TLS_SESSION_DATA_LEN 61u
#define VOB_TLS_SESSION_ID_LEN 7u
#define VOB_TLS_MASTER_SECRET_LEN 48u
#define VOB_TLS_ECC_PARAMS_LEN 420u
#define VOB_TLS_SS_KEY_LEN 256u            // X (68 bytes) then Y (68), zero filled
#define VOB_TLS_PSK_LEN 64u
#define VOB_TLS_PSK_IDENTITY_MAX 128u
#define VOB_TLS_HOST_PRIV_KEY_LEN 32u      // D of the host's P-256 key, little-endian

// Creates a context.
//   type 1: pEccParams the 420-byte domain parameters, pBlob1 the sensor certificate,
//           pBlob2 the host certificate, pBlob3 the host private key (D, 32 bytes);
//   type 2: pBlob1 the pre-shared key (64 bytes), pBlob2 its identity (empty: two zero
//           bytes are sent; at most VOB_TLS_PSK_IDENTITY_MAX bytes), pBlob3 not read.
// pSsKey: the sensor-signing public key (VOB_TLS_SS_KEY_LEN bytes). initCrypto non-zero:
// the client initialises the platform cryptography and releases it in vobTlsUninit.
// The context keeps its own copies (secrets in protected memory). 111 for a missing or
// malformed argument, 602 for memory, 118 when the crypto engine cannot start.
u32 vobTlsInit(hVobTls* phTls, u32 initCrypto, u32 type, const u8* pEccParams, const u8* pSsKey,
               const BlobData* pBlob1, const BlobData* pBlob2, const BlobData* pBlob3);
// Wipes and frees the context. 0 (also for null).
u32 vobTlsUninit(hVobTls hTls);
// Prepares an abbreviated handshake on the same context (kept session id, master
// secret and suite); its flights go unprotected like a first handshake's.
u32 vobTlsSuspend(hVobTls hTls);
// One step of the handshake (see above). pOut receives a new buffer (vobTlsBufferFree)
// when the step hands out a flight; pIn holds the sensor's answer to the last flight.
u32 vobTlsEstablish(hVobTls hTls, BlobData* pOut, BlobData* pIn, u32* pDone);
// Established session: *pMsg becomes a new buffer holding the protected record (the
// caller's buffer stays the caller's). pReply->length grows by VOB_TLS_RECORD_OVERHEAD
// whenever pReply is given. Without an established session the message is left as it
// is and the result is 0: the caller decides whether clear frames are allowed.
u32 vobTlsWrap(hVobTls hTls, BlobData* pMsg, BlobData* pReply);
// Established session: checks and decrypts the records of *pMsg in place; the
// plaintext ends up at the start of the buffer and pMsg->length is its length.
// A failed check returns its result (202 for a bad record or a received alert, 204
// for a bad-certificate alert) and leaves the buffer undefined.
u32 vobTlsUnwrap(hVobTls hTls, BlobData* pMsg);
// The VOB_TLS_SESSION_DATA_LEN-byte session data (suite, type, session id, protected
// master secret), only usable inside this process. Nothing without a session id.
u32 vobTlsDataGet(hVobTls hTls, BlobData* pData);
// Installs session data on a context (for a resumed handshake). 114 for a wrong length.
u32 vobTlsDataSet(hVobTls hTls, const BlobData* pData);
u32 vobTlsIsInSecureSession(hVobTls hTls);     // 1 or 0
u32 vobTlsIsCloseAlertSent(hVobTls hTls);      // 1 or 0
u32 vobTlsGetSessionKeyLength(hVobTls hTls);   // bytes; 0 before the handshake is done
u32 vobTlsGetSecurityType(hVobTls hTls);       // 1, 2, or 0 for null
// Builds the (protected, once established) close-notify record, without the 0x44
// prefix, into a new buffer; pReply->length := VOB_TLS_ALERT_REPLY_LEN. Afterwards
// vobTlsWrap passes exactly that record through and refuses other frames.
u32 vobTlsAlertNotify(hVobTls hTls, BlobData* pOut, BlobData* pReply);
// Frees a buffer that the client handed out and clears the pointer. 0.
u32 vobTlsBufferFree(u8** ppData);

// Test hook: where the client takes its random bytes (client random, CBC IVs, GCM
// nonces). Null restores the platform generator. Not for production callers.
typedef u32 (*VobTlsRandomSource)(u8* pBuffer, u32 size, void* context);
void vobTlsSetRandomSource(VobTlsRandomSource source, void* context);
