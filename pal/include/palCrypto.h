// Platform cryptography: the process-wide crypto context, digests, HMAC, random
// numbers, AES-CBC and AES-GCM, the PRF dispatcher, memory protection, key
// derivation (TLS 1.2 PRF, AES-CMAC, key generation, host keys), elliptic-curve keys
// with their attribute lists, and the two secure-wrap formats.
//
// Every function returns a u32 status of the shared result-code table unless its
// comment says otherwise. Elliptic-curve coordinates and scalars cross this interface
// little-endian; points, key blobs and DER encodings are big-endian.
#pragma once

#include "kroTypes.h"
#include "winapi/wintypes.h"

// ---- Mechanisms and modes ----------------------------------------------------

// Digest and HMAC mechanisms (also the hash selector of the TLS 1.2 PRF).
enum {
    PAL_CRYPTO_MECH_SHA256 = 0,
    PAL_CRYPTO_MECH_SHA384 = 1,
    PAL_CRYPTO_MECH_LIMIT = 4,  // 2 and 3 pass the range check but are not supported
};
#define PAL_CRYPTO_SHA256_LEN 32u
#define PAL_CRYPTO_SHA384_LEN 48u

// Cipher modes of palCryptoEncrypt/Decrypt and palCryptoEncryptAuth/DecryptAuth.
enum {
    PAL_CRYPTO_MODE_AES_CBC = 2,
    PAL_CRYPTO_MODE_AES_GCM = 3,
};
#define PAL_CRYPTO_AES_BLOCK_LEN 16u

// PRF kinds of palPRF.
enum {
    PAL_PRF_TLS12_SHA256 = 0,
    PAL_PRF_TLS12_SHA384 = 1,
    PAL_PRF_SECRET_SHA256 = 2,  // SHA-256 of an ECDH secret (secret handles only)
    PAL_PRF_AES_CMAC_128 = 3,   // AES-CMAC-PRF-128 (raw secrets only)
};

// Scopes of palCryptoProtectMemory; the length must be a multiple of 16.
enum {
    PAL_PROTECT_SAME_PROCESS = 0,
    PAL_PROTECT_CROSS_PROCESS = 1,
    PAL_PROTECT_SAME_LOGON = 2,
};
#define PAL_PROTECT_BLOCK_LEN 16u

// ---- Crypto context and primitives -------------------------------------------

typedef struct PalCryptoContext {
    ULONG_PTR hAesProv;  // CryptoAPI provider of the key container
} PalCryptoContext;

// Null while the layer is uninitialised.
extern PalCryptoContext* g_pCryptoCtx;

// A running digest; owned by the caller between init and final.
typedef struct PalDigestCtx {
    u32 mech;
    u8* pState;    // platform state: the CryptoAPI hash handle
    u32 stateLen;  // 8
} PalDigestCtx;

// A running HMAC; owned by the caller between init and final.
typedef struct PalMacCtx {
    u32 mech;
    ULONG_PTR hHash;  // CryptoAPI HMAC hash object
    ULONG_PTR hKey;   // CryptoAPI key holding the HMAC key
} PalMacCtx;

// The record of the wrapping-key file "fp.tek" (version 1, two 32-byte keys).
#define PAL_WRAPPING_KEY_FILE_NAME "fp.tek"
#define PAL_WRAPPING_KEY_VERSION 1u
#define PAL_WRAPPING_KEY_LEN 32u
typedef struct PalWrappingKeyFile {
    u32 version;  // little-endian
    u8 key1[PAL_WRAPPING_KEY_LEN];
    u8 key2[PAL_WRAPPING_KEY_LEN];
} PalWrappingKeyFile;
static_assert(sizeof(PalWrappingKeyFile) == 68, "wrapping-key file record is 68 bytes");

u32 palCryptoInitialize(void);
// 0 when the provider was released, 110 without one; 112 without a context.
u32 palCryptoUninitialize(void);

// Digests: init, any number of updates and duplicates, final. A final, and a failed
// update, end the context.
u32 palCryptoDigestInit(PalDigestCtx** phCtx, u32 mech);
u32 palCryptoDigestUpdate(PalDigestCtx* hCtx, const u8* pData, u32 dataLen);
// *pLen: capacity in, digest length (32 or 48) out.
u32 palCryptoDigestFinal(PalDigestCtx* hCtx, u8* pOut, u32* pLen);
u32 palCryptoDigestDuplicate(PalDigestCtx* hSrc, PalDigestCtx** phNew);
// One shot; pOut receives exactly 32 or 48 bytes.
u32 palCryptoDigest(const u8* pData, u32 dataLen, u8* pOut, u32 mech);

// HMAC: init, updates (length 0 accepted), final. A final, and a failed update, end
// the context.
u32 palCryptoMACInit(PalMacCtx** phCtx, const u8* pKey, u32 keyLen, u32 mech);
u32 palCryptoMACUpdate(PalMacCtx* hCtx, const u8* pData, u32 dataLen);
u32 palCryptoMACFinal(PalMacCtx* hCtx, u8* pOut, u32 outCapacity);
u32 palCryptoMAC(const u8* pData, u32 dataLen, const u8* pKey, u32 keyLen, u8* pOut, u32 outCapacity, u32 mech);

u32 palCryptoRng(u8* pBuffer, u32 length);

// The PRF dispatcher. The secret is either raw bytes or a PalSecretHandle that
// palCryptoECDH handed out; a handle is consumed by this call whatever its outcome
// (its CNG secret is destroyed, the caller's record is wiped and its length set to 0).
u32 palPRF(BlobData* pSecret, const u8* pLabel, u32 labelLen, BlobData* pSeed, u32 outLen, u8* pOut, i32 kind);

// AES-CBC without padding (mode 2). *pOutLen: capacity in, length out (the input
// length); the IV buffer is updated to continue the chain. In place is allowed.
u32 palCryptoEncrypt(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen, u8* pIv,
                     u32 mode);
u32 palCryptoDecrypt(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen, u8* pIv,
                     u32 mode);
// AES-GCM (mode 3). Input and output may both be null (with length 0) to
// authenticate additional data only. The output holds inLen bytes.
u32 palCryptoEncryptAuth(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen,
                         const u8* pNonce, u32 nonceLen, const u8* pAad, u32 aadLen, u8* pTag, u32 tagLen, u32 mode);
u32 palCryptoDecryptAuth(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen,
                         const u8* pNonce, u32 nonceLen, const u8* pAad, u32 aadLen, u8* pTag, u32 tagLen, u32 mode);

// Protect (protect != 0) or unprotect key material in place.
u32 palCryptoProtectMemory(u8* pBuffer, u32 length, u32 scope, u32 protect);

// Hooks of the engine's secure context; they do nothing and return 0.
u32 palSecureCtxCache(void);
u32 palSecureCtxRelease(void);

// Copy a secret into a new tracked buffer owned (and wiped before freeing) by the caller.
u32 palGetSecretKey(const BlobData* pSrc, BlobData* pDst);
// The two 32-byte keys of "fp.tek", made on first use; each output gets a new tracked
// buffer owned by the caller.
u32 palGetWrappingKeys(BlobData* pKey1, BlobData* pKey2);

// Inner operations.
u32 palCryptoAesCbc(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen, u8* pIv,
                    u32 encrypt);
u32 palCryptoAesGcm(const u8* pIn, u32 inLen, u8* pOut, u32* pOutLen, const u8* pKey, u32 keyLen,
                    const u8* pNonce, u32 nonceLen, const u8* pAad, u32 aadLen, u8* pTag, u32 tagLen, u32 encrypt);
// A CryptoAPI AES key handle (destroyed by the caller), 0 on any failure.
ULONG_PTR palCryptoAESConvertSessionKey(const u8* pKey, u32 keyLen);
void palCryptoDigestCtxFree(PalDigestCtx* hCtx);
void palCryptoMacCtxFree(PalMacCtx* hCtx);
u32 palGenerateWrappingKeys(PalWrappingKeyFile* pRecord);

// ---- Key derivation ----------------------------------------------------------

#define PAL_KM_KEY_LEN 32u
// Where the key-manager key may be set (REG_BINARY, 32 bytes, HKEY_LOCAL_MACHINE);
// without the value the system's built-in key stands.
#define PAL_KM_KEY_REG_PATH "SOFTWARE\\Brel\\Security"
#define PAL_KM_KEY_REG_VALUE "KeyManagerKey"
#define PAL_HOST_BINDING_LEN 2u

u32 prfTLS12(BlobData* pSecret, const u8* pLabel, u32 labelLen, BlobData* pSeed, u32 outLen, u8* pOut,
             u32 hashSel);
u32 prfAesCmac(const u8* pMsg, u32 msgLen, const u8* pKey, u32 keyLen, u8* pOut, u32 outLen);
u32 palCryptoAesCmac(const u8* pMsg, u32 msgLen, const u8* pKey, u32 keyLen, u8* pOut, u32 outLen);
u32 generateSubKey(const u8* pKey, u8* pK1, u8* pK2);
void shiftLeftAndXor(u8* pOut, const u8* pIn, u32 blockLen);
u32 palSymKeyGen(BlobData* pSecret, const char* pLabel, BlobData* pSeed, u32 outLen, u8* pOut);
u32 palCryptoKcf(BlobData* pShares, u32 shareCount, u8* pOut, u32* pOutLen, u32 prfKind);
// pKey: capacity and buffer in, 32 and the key out. The caller wipes the key.
u32 palBrelKmGet(BlobData* pKey);
// A new 2-byte tracked buffer owned by the caller.
u32 palGetHostBindingData(BlobData* pOut);
// pKey: the caller's buffer and the number of key bytes wanted. For 32 and 48 bytes
// the little-endian scalar lies in [1, n-1] of P-256 or P-384.
u32 palGenHSPrivKey(BlobData* pKey);
u32 palSecureSessionCacheSet(const BlobData* pBlob);
u32 palSecureSessionCacheGet(BlobData* pBlob);
u32 palSecureSessionCacheClear(void);

// ---- Elliptic-curve keys and attribute lists ---------------------------------

// Attribute types.
enum {
    PAL_ATTR_CURVE_PARAMS = 308,
    PAL_ATTR_CAPI_KEY = 312,
    PAL_ATTR_PRIVATE_KEY = 313,
    PAL_ATTR_PUBLIC_KEY = 314,
    PAL_ATTR_ECDH_ALG = 315,
    PAL_ATTR_ECDSA_ALG = 316,
    PAL_ATTR_PROVIDER = 317,
};

// Handle magics, four ASCII bytes in memory.
#define PAL_ECC_FOURCC(a, b, c, d) ((u32)(u8)(a) | (u32)(u8)(b) << 8 | (u32)(u8)(c) << 16 | (u32)(u8)(d) << 24)
#define PAL_ECC_MAGIC_CURVE PAL_ECC_FOURCC('P', 'D', 'C', 'E')
#define PAL_ECC_MAGIC_PUBLIC PAL_ECC_FOURCC('U', 'P', 'C', 'E')
#define PAL_ECC_MAGIC_PRIVATE PAL_ECC_FOURCC('R', 'P', 'C', 'E')

// Encodings of palCryptoEccEncodePublicKey / DecodePublicKey.
enum {
    PAL_ECC_FORMAT_DER = 1,    // SubjectPublicKeyInfo (P-256 only)
    PAL_ECC_FORMAT_POINT = 2,  // uncompressed point 0x04 || X || Y
};
#define PAL_ECC_CURVE_ID_P256 23u
#define PAL_ECC_MAX_FIELD_LEN 68u
#define PAL_ECC_DER_SIGNATURE_MAX 145u
#define PAL_ECC_SECRET_HANDLE_LEN 16u

typedef struct PalEccCurveParams {
    u32 curveId;    // TLS named-curve number (23 for P-256)
    u32 bits;       // 256, 384 or 521
    u32 param_len;  // coordinate length: bits rounded up to 32, divided by 8
} PalEccCurveParams;
static_assert(sizeof(PalEccCurveParams) == 12, "curve parameters are 12 bytes");

// Domain parameters as callers keep them; only curveId and bits are read here.
typedef struct PalEccCurveSpec {
    u32 curveId;
    u32 bits;
    u8 curveData[412];  // the curve's numbers as 68-byte little-endian fields
} PalEccCurveSpec;
static_assert(sizeof(PalEccCurveSpec) == 420, "domain parameters are 420 bytes");

typedef struct PalEccProvider {
    void* hEcdhAlg;   // CNG algorithm handle for ECDH
    void* hEcdsaAlg;  // CNG algorithm handle for ECDSA
    u32 ecdhPublicMagic;
    u32 ecdhPrivateMagic;
    u32 ecdsaPublicMagic;
    u32 ecdsaPrivateMagic;
} PalEccProvider;
static_assert(sizeof(PalEccProvider) == 32, "provider record is 32 bytes");

// One attribute: the record and its value in one tracked allocation.
typedef struct PalCryptoAttr {
    u32 type;
    void* pValue;  // the value right behind the record, null for length 0
    u32 ulValueLen;
} PalCryptoAttr;

typedef struct PalCryptoAttrNode {
    struct PalCryptoAttrNode* next;
    struct PalCryptoAttrNode* prev;
    PalCryptoAttr* pAttr;
} PalCryptoAttrNode;

typedef struct PalEccHandle {
    u32 magic;
    PalCryptoAttrNode** templates;  // separately allocated cell holding the list head
} PalEccHandle;

// What palCryptoECDH hands out in place of shared-secret bytes.
#define PAL_SECRET_HANDLE_TAG 0x21485342u  // "BSH!" little-endian
#define PAL_SECRET_HANDLE_KIND_CNG 8u
typedef struct PalSecretHandle {
    u32 tag;
    u8 kind;
    u8 reserved[3];
    u64 hSecret;  // CNG secret-agreement handle
} PalSecretHandle;
static_assert(sizeof(PalSecretHandle) == PAL_ECC_SECRET_HANDLE_LEN, "secret handle is 16 bytes");

u32 palCryptoEccEllipticCurveSet(const PalEccCurveSpec* pSpec, PalEccHandle** phCurve);
// Pointers into the handle's attributes, or null.
PalEccCurveParams* palCryptoEccGetDomainParams(PalEccHandle* hObj);
PalEccProvider* palCryptoEccGetProvider(PalEccHandle* hObj);
u32 palCryptoEccKeypairGenerate(PalEccHandle* hCurve, const BlobData* pSeed, PalEccHandle** phPublic,
                                PalEccHandle** phPrivate);
// *pLen: capacity per coordinate in, param_len out.
u32 palCryptoEccExportPublicKey(PalEccHandle* hCurve, u32* pLen, u8* pX, u8* pY, PalEccHandle* hPublic);
u32 palCryptoEccExportPrivateKey(PalEccHandle* hCurve, u32* pLen, u8* pD, PalEccHandle* hPrivate);
u32 palCryptoEccCreatePublicKeyHandle(PalEccHandle* hCurve, u32 fieldLen, const u8* pX, const u8* pY,
                                      PalEccHandle** phPublic);
u32 palCryptoEccCreatePrivateKeyHandle(PalEccHandle* hCurve, u32 length, const u8* pD, PalEccHandle** phPrivate);
// pOut null: *pOutLen becomes 16 and the result is 0.
u32 palCryptoECDH(PalEccHandle* hCurve, PalEccHandle* hPrivate, const u8* pPeerPoint, u32 peerLen, u8* pOut,
                  u32* pOutLen);
// *pSigLen: capacity in (at least 145), DER length out.
u32 palCryptoECDSASign(PalEccHandle* hCurve, PalEccHandle* hPrivate, const u8* pHash, u32 hashLen, u8* pSig,
                       u32* pSigLen);
u32 palCryptoECDSAVerify(PalEccHandle* hCurve, PalEccHandle* hPublic, const u8* pSig, u32 sigLen, const u8* pHash,
                         u32 hashLen);
// *pLen: capacity in, length out.
u32 palCryptoEccEncodePublicKey(PalEccHandle* hCurve, const u8* pX, const u8* pY, u32 fieldLen, i32 format,
                                u8* pOut, u32* pLen);
// *pLen: capacity per coordinate in, coordinate length out.
u32 palCryptoEccDecodePublicKey(PalEccHandle* hCurve, u32 format, const u8* pIn, u32 inLen, u8* pX, u8* pY,
                                u32* pLen);
u32 palCryptoEccEncodeDerPublicKey(u32 curveId, const u8* pPoint, u32 pointLen, u8* pOut, u32* pLen);
u32 palCryptoEccFreeHandle(PalEccHandle** phObj);
u32 palCryptoEccSetAttribute(u32 type, PalEccHandle* hObj, u32 length, const void* pValue);
// *pLen: capacity in, attribute length out.
u32 palCryptoEccGetAttribute(u32 type, PalEccHandle* hObj, u32* pLen, void* pValue);
void palCryptoReverseBytes(u8* pBuffer, u32 length);

// Attribute lists; pList is the handle's list cell.
u32 palCryptoAttrFind(PalCryptoAttrNode** pList, u32 type, PalCryptoAttr** ppAttr);  // 1 found, 0 not
u32 palCryptoAttrCreate(u32 type, const void* pValue, u32 length, PalCryptoAttr** ppAttr);
// Copies every entry of the array (one tracked allocation), then frees the array.
u32 palCryptoTemplateAdd(PalCryptoAttrNode** pList, PalCryptoAttr* pAttrs, u32 count);
// Takes the attribute over, replacing one of the same type.
u32 palCryptoTemplateSet(PalCryptoAttrNode** pList, PalCryptoAttr* pAttr);
u32 palCryptoTemplateFree(PalCryptoAttrNode** pList);
PalCryptoAttrNode* palCryptoListPush(PalCryptoAttrNode* pHead, PalCryptoAttr* pAttr);
PalCryptoAttrNode* palCryptoListRemove(PalCryptoAttrNode* pHead, PalCryptoAttrNode* pNode);

// ---- Secure wrap ---------------------------------------------------------------

typedef struct PalSecureWrapHeader {
    u8 versionMajor;  // 1
    u8 versionMinor;  // 0
    u8 reserved[2];
    u32 plainLen;  // leading payload bytes kept in the clear
    u32 dataLen;   // length of the protected section
    u32 hashLen;   // length of the integrity section
} PalSecureWrapHeader;
static_assert(sizeof(PalSecureWrapHeader) == 16, "wrap header is 16 bytes");
#define PAL_SECURE_WRAP_HEADER_LEN 16u
// Room a data-protection wrap asks for beyond the payload.
#define PAL_SECURE_WRAP_DPAPI_OVERHEAD 560u
#define PAL_SECURE_WRAP_MAC_LEN 32u

// Output blobs: capacity and buffer in, length out. The input and output may share
// one buffer (in place).
u32 palSecureWrap(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey, const BlobData* pMacKey,
                  u32 plainLen);
u32 palSecureUnwrap(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey, const BlobData* pMacKey);
u32 palSecureWrapDpapi(const BlobData* pIn, BlobData* pOut, u32 plainLen);
u32 palSecureUnwrapDpapi(const BlobData* pIn, BlobData* pOut);
u32 palCryptoEncryptAndSign(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey, const BlobData* pMacKey,
                            u32 plainLen);
u32 palCryptoVerifyAndDecrypt(const BlobData* pIn, BlobData* pOut, const BlobData* pEncKey,
                              const BlobData* pMacKey);
