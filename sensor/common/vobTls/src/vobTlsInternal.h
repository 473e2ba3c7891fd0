// The client context and the routines shared by the three parts of the TLS client:
// the public operations and state machine (vobTls.cpp), the handshake messages and key
// schedule (vobTlsHandshake.cpp), the record layer and suite table (vobTlsRecord.cpp).
#pragma once

#include "kroResult.h"
#include "palCrypto.h"
#include "palDebugLog.h"
#include "vobTls.h"

extern PalDebugLogCtx g_vobTlsLogCtx;
#define VOB_TLS_TAG "olmuTlsLib"

#define TLS_LOG_VERBOSE(fmt, ...) PAL_LOG_VERBOSE(&g_vobTlsLogCtx, VOB_TLS_TAG, fmt, ##__VA_ARGS__)
#define TLS_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(&g_vobTlsLogCtx, VOB_TLS_TAG, fmt, ##__VA_ARGS__)
#define TLS_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(&g_vobTlsLogCtx, VOB_TLS_TAG, fmt, ##__VA_ARGS__)
#define TLS_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(&g_vobTlsLogCtx, VOB_TLS_TAG, fmt, ##__VA_ARGS__)

// Record content types.
enum {
    TLS_CT_CHANGE_CIPHER_SPEC = 20,
    TLS_CT_ALERT = 21,
    TLS_CT_HANDSHAKE = 22,
    TLS_CT_APPLICATION_DATA = 23,
};
// Handshake message types.
enum {
    TLS_HS_CLIENT_HELLO = 1,
    TLS_HS_SERVER_HELLO = 2,
    TLS_HS_CERTIFICATE = 11,
    TLS_HS_CERTIFICATE_REQUEST = 13,
    TLS_HS_SERVER_HELLO_DONE = 14,
    TLS_HS_CERTIFICATE_VERIFY = 15,
    TLS_HS_CLIENT_KEY_EXCHANGE = 16,
    TLS_HS_FINISHED = 20,
    TLS_EXPECT_ESTABLISHED = 255,
};
// Alert descriptions the client reports.
enum {
    TLS_ALERT_CLOSE_NOTIFY = 0,
    TLS_ALERT_UNEXPECTED_MESSAGE = 10,
    TLS_ALERT_BAD_RECORD_MAC = 20,
    TLS_ALERT_HANDSHAKE_FAILURE = 40,
    TLS_ALERT_BAD_CERTIFICATE = 42,
    TLS_ALERT_UNSUPPORTED_CERTIFICATE = 43,
    TLS_ALERT_ILLEGAL_PARAMETER = 47,
    TLS_ALERT_SESSION_RESUMED = 50,  // level 1: the sensor confirms a resumed session
};
// Context flags.
enum {
    TLS_FLAG_READ_PROTECTED = 0x1,
    TLS_FLAG_WRITE_PROTECTED = 0x2,
    TLS_FLAG_RESUMED = 0x4,
    TLS_FLAG_MAC_SEQUENCE = 0x100,
};
// Cipher-suite row flags.
enum {
    TLS_SUITE_AEAD = 0x01,
    TLS_SUITE_ECDH_ECDSA = 0x04,
    TLS_SUITE_RSA = 0x08,
    TLS_SUITE_PSK = 0x10,
    TLS_SUITE_PRF_SHA384 = 0x20,
};

#define TLS_HEADER_LEN 5u
#define TLS_VERSION_MAJOR 3u
#define TLS_VERSION_MINOR 3u
#define TLS_RANDOM_LEN 32u
#define TLS_MAC_LEN 32u
#define TLS_CBC_IV_LEN 16u
#define TLS_GCM_EXPLICIT_NONCE_LEN 8u
#define TLS_GCM_TAG_LEN 16u
#define TLS_VERIFY_DATA_LEN 12u
#define TLS_KEY_BLOCK_LEN 128u
#define TLS_HASH_LEN 32u
#define TLS_PREMASTER_BUFFER_LEN 256u
#define TLS_MAX_PLAINTEXT 65536u
#define TLS_CBC_BODY_OFFSET 21u  // header, IV
#define TLS_GCM_BODY_OFFSET 13u  // header, explicit nonce
#define TLS_STATE_FAILED 6u
#define TLS_STATE_DONE 7u

struct TLSClntCtx;
typedef u32 (*TlsKeyExchangeFunc)(TLSClntCtx* ctx, u8* pPremaster, u32* pPremasterLen, u8* pPoint, u32* pPointLen);
typedef u32 (*TlsSignFunc)(TLSClntCtx* ctx, const u8* pHash, u32 hashLen, u8* pOut, u32* pOutLen);

// One row of the cipher-suite table.
typedef struct TlsCipherSpec {
    u16 id;
    u16 zero;
    u8 macKeyLen;
    u8 keyLen;
    u8 fixedIvLen;
    u8 flags;
    TlsKeyExchangeFunc pk_keyexch_funcp;
    TlsSignFunc pk_signver_funcp;
} TlsCipherSpec;

// A secret copy kept protected: `length` meaningful bytes in a buffer rounded up to
// the protection block.
typedef struct TlsSecret {
    u32 length;
    u8* pData;
} TlsSecret;

// The size of the buffer that holds a secret of `length` bytes: whole protection blocks
// of 16 bytes.
inline u32 roundUp16(u32 length) { return (length + 15u) & ~15u; }

// The protocol state.
typedef struct TlsProtocolCtx {
    u8* sessionId;  // VOB_TLS_SESSION_ID_LEN bytes, null until a ServerHello gives one
    u8 masterSecret[VOB_TLS_MASTER_SECRET_LEN];
    u8* client_randomp;  // client random then server random (64 bytes)
    u8* server_randomp;
    u8 keyBlock[TLS_KEY_BLOCK_LEN];
    u8 writeSeq[8];
    u8 readSeq[8];
    const TlsCipherSpec* cipher_specp;
    u32 expectedMessage;
    TlsSecret server_certp;  // sensor certificate (type 1), protected
    TlsSecret pEncHPubkey;   // host certificate (type 1), protected
    TlsSecret pskp;          // pre-shared key (type 2), protected
    u32 pskIdLen;
    u8* pskIdp;
    PalDigestCtx* transcript;
    u32 flags;
    u32 outputLength;
    u8 flight[VOB_TLS_FLIGHT_BUFFER_LEN];
    u8* appRecord;
} TlsProtocolCtx;

typedef struct TLSClntCtx {
    TlsProtocolCtx TLSCtx;
    u32 securityType;
    u32 alertPending;
    u32 closeAlertSent;
    u8 rxAlertLevel;
    u8 rxAlertDescription;
    u8 ownAlertLevel;
    u8 ownAlertDescription;
    u8 state;
    u32 lastStatus;
    PalEccHandle* hHostPrivKey;
    PalEccHandle* hECCDomainParameters;
    u8 eccParams[VOB_TLS_ECC_PARAMS_LEN];
    u8 ssPubKey[VOB_TLS_SS_KEY_LEN];
    TlsSecret hostPrivKey;  // protected (type 1)
    u32 cryptoOwned;
    // Set when the server Finished of the running handshake was checked: only then can
    // the sensor's warning alert confirm a resumed session.
    u32 serverFinishedVerified;
    // Where the plaintext of the last application-data record starts (records check).
    u8* appPlaintext;
    // Length of the close-notify record built by vobTlsAlertNotify (the one frame that
    // wrap passes through afterwards).
    u32 closeAlertLength;
} TLSClntCtx;

// ---- shared helpers (vobTls.cpp) ----
u32 _vobTlsRandomGet(u8* pBuffer, u32 size);
// Protect or unprotect a context secret in place; failures are logged.
u32 _vobTlsProtect(u8* pBuffer, u32 length, bool protect);
// Free the copy of the random buffer and the session id, wiping them.
void _vobTlsWipeFree(u8** ppData, u32 length);

// ---- handshake (vobTlsHandshake.cpp) ----
u32 TlsPrepareValidate(TLSClntCtx* ctx);
u32 _vobTlsClientHelloSend(TLSClntCtx* ctx);
u32 _vobTlsRecordsProcess(TLSClntCtx* ctx, u8* pData, u32 length);
u32 _vobTlsAlertBuild(TLSClntCtx* ctx, u8* pPlace, u8 description);
u32 _vobTlsHandshakeHashInit(TLSClntCtx* ctx);
u32 _vobTlsHandshakeHashUpdate(TLSClntCtx* ctx, const u8* pData, u32 length);
u8 _vobTlsAlertLevel(u8 description);

// ---- record layer and suites (vobTlsRecord.cpp) ----
const TlsCipherSpec* _vobTlsCipherSpecFind(u16 id);
const TlsCipherSpec* _vobTlsNullCipherSpec(void);
// The offered suites in table order (the six non-null rows).
const TlsCipherSpec* _vobTlsCipherSpecAt(u32 index);
#define TLS_OFFERED_SUITES 6u
u32 _vobTlsReadCipherEnable(TLSClntCtx* ctx);
u32 _vobTlsWriteCipherEnable(TLSClntCtx* ctx);
u32 _vobTlsRecordWrite(TLSClntCtx* ctx, u8* pRecord, u8 type, u32 length);
// Checks and decrypts one record (read protection on), unprotecting a copy of the key
// block for it. *pPlainLen: plaintext length; *pDescription: the alert to report on a
// check failure (0 for none).
u32 _vobTlsRecordDecrypt(TLSClntCtx* ctx, u8* pRecord, u32 bodyLen, u32* pPlainLen, u8* pDescription);
u32 _vobTlsApplicationDataWrap(TLSClntCtx* ctx, const u8* pData, u32 length);
u32 _vobTlsBodyOffset(const TLSClntCtx* ctx);
// Largest plaintext that keeps a protected record's length within 16 bits.
u32 _vobTlsMaxPlaintext(const TLSClntCtx* ctx);
u32 _vobTlsEcdhKeyExchange(TLSClntCtx* ctx, u8* pSharedKey, u32* pSharedKeyLen, u8* pECDH_Yc, u32* pECDHYcLen);
u32 _vobTlsEcdsaSign(TLSClntCtx* ctx, const u8* pIn, u32 inLen, u8* pOut, u32* pOutputLen);
u32 _vobTlsBytesToUint(const u8* pBuf, u32 len);
void _vobTlsUintToBytes(u8* pBuf, u32 value, u32 len);
void _vobTlsSeqNumIncrement(u8 seq[8]);
