// CNG (bcrypt) subset over OpenSSL 3: AES-GCM, ECDH and ECDSA on P-256/P-384/P-521,
// ECC key blobs, secret agreement with the "TLS_PRF" and "HASH" key derivations.
//
// Every handle (algorithm, key, secret) is an entry of the layer's live handle table:
// a stale, forged or wrong-kind handle answers STATUS_INVALID_HANDLE. Every function
// calls winapi::faultHit(<its name>) first; an armed fault is returned as the status.
// Functions return an NTSTATUS; NT_SUCCESS(status) tells success.
#pragma once

#include "winapi/wintypes.h"

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_KEY_HANDLE;
typedef PVOID BCRYPT_SECRET_HANDLE;

#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#endif
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008u)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000Du)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017u)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023u)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBu)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206u)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225u)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5u)
#define STATUS_INVALID_SIGNATURE ((NTSTATUS)0xC000A000u)
#define STATUS_AUTH_TAG_MISMATCH ((NTSTATUS)0xC000A002u)

// ---- Algorithm providers ----------------------------------------------------
// Algorithm identifiers (UTF-16, compared exactly).
#define BCRYPT_AES_ALGORITHM u"AES"
#define BCRYPT_ECDH_P256_ALGORITHM u"ECDH_P256"
#define BCRYPT_ECDH_P384_ALGORITHM u"ECDH_P384"
#define BCRYPT_ECDH_P521_ALGORITHM u"ECDH_P521"
#define BCRYPT_ECDSA_P256_ALGORITHM u"ECDSA_P256"
#define BCRYPT_ECDSA_P384_ALGORITHM u"ECDSA_P384"
#define BCRYPT_ECDSA_P521_ALGORITHM u"ECDSA_P521"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define BCRYPT_SHA384_ALGORITHM u"SHA384"

// Open one of the algorithms above (only AES and the ECDH/ECDSA curves can be
// opened). pszImplementation must be null (the default implementation); dwFlags 0.
// Failures: STATUS_INVALID_PARAMETER (null arguments, flags), STATUS_NOT_FOUND (other
// algorithm or implementation), STATUS_NO_MEMORY.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags);
// Keys made from the provider stay usable after it is closed. dwFlags must be 0.
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

// ---- Properties -------------------------------------------------------------
#define BCRYPT_CHAINING_MODE u"ChainingMode"
#define BCRYPT_CHAIN_MODE_GCM u"ChainingModeGCM"
#define BCRYPT_AUTH_TAG_LENGTH u"AuthTagLength"

typedef struct _BCRYPT_KEY_LENGTHS_STRUCT {
    ULONG dwMinLength;
    ULONG dwMaxLength;
    ULONG dwIncrement;
} BCRYPT_KEY_LENGTHS_STRUCT, BCRYPT_AUTH_TAG_LENGTHS_STRUCT;
static_assert(sizeof(BCRYPT_AUTH_TAG_LENGTHS_STRUCT) == 12, "BCRYPT_AUTH_TAG_LENGTHS_STRUCT is 12 bytes");

// AES provider only: BCRYPT_CHAINING_MODE with the UTF-16 string BCRYPT_CHAIN_MODE_GCM
// (cbInput counts its bytes, terminator included or not). Keys take the provider's
// mode when generated. AES starts without a mode that this layer can run (the
// platform's default CBC is not provided through CNG): set GCM first.
// Failures: STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER (null input, odd length,
// flags), STATUS_NOT_SUPPORTED (other property, other mode, not the AES provider).
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// AES provider in GCM mode only: BCRYPT_AUTH_TAG_LENGTH gives {12, 16, 1}. *pcbResult
// = 12 always; pbOutput null is a size query (success). Failures:
// STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER (null pcbResult, flags),
// STATUS_BUFFER_TOO_SMALL (cbOutput < 12), STATUS_NOT_SUPPORTED (other property / mode).
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags);

// ---- AES-GCM ----------------------------------------------------------------
// AES key from cbSecret (16, 24 or 32) bytes. pbKeyObject/cbKeyObject are accepted
// and not used (key objects are kept by the layer). Failures: STATUS_INVALID_HANDLE,
// STATUS_INVALID_PARAMETER (null phKey/pbSecret, key length, flags, not the AES
// provider), STATUS_NO_MEMORY.
NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject,
                                    ULONG cbKeyObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);

#define BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION 1u
#define BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG 0x00000001u
#define BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG 0x00000002u

typedef struct _BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO {
    ULONG cbSize;
    ULONG dwInfoVersion;
    PUCHAR pbNonce;
    ULONG cbNonce;
    PUCHAR pbAuthData;
    ULONG cbAuthData;
    PUCHAR pbTag;
    ULONG cbTag;
    PUCHAR pbMacContext;
    ULONG cbMacContext;
    ULONG cbAAD;
    ULONGLONG cbData;
    ULONG dwFlags;
} BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, *PBCRYPT_AUTHENTICATED_CIPHER_MODE_INFO;
static_assert(sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO) == 88, "BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO is 88 bytes");

// AES-GCM in one call (no chaining). pPaddingInfo -> BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO
// (cbSize 88, version 1, nonce 12 bytes, tag 12..16 bytes, additional data optional,
// dwFlags 0, cbMacContext/pbMacContext unused); pbIV null, cbIV 0, dwFlags 0.
// Input and output may be the same buffer. pbInput may be null only with cbInput 0;
// with pbOutput null and cbInput > 0 the call only answers *pcbResult = cbInput.
// Input and output both empty: only the additional data is authenticated (the tag is
// written, or checked). *pcbResult = cbInput on success.
// BCryptEncrypt writes the tag into pbTag. BCryptDecrypt checks it; a wrong tag answers
// STATUS_AUTH_TAG_MISMATCH and the output's cbInput bytes are wiped to zero (no
// unauthenticated plaintext ever reaches the output).
// Failures: STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER (null/malformed info,
// nonce/tag lengths, null pcbResult, null input with a length, IV given, flags),
// STATUS_NOT_SUPPORTED (chained calls, key not in GCM mode, not an AES key),
// STATUS_BUFFER_TOO_SMALL (cbOutput < cbInput), STATUS_AUTH_TAG_MISMATCH, STATUS_NO_MEMORY.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);

// ---- Elliptic-curve keys ----------------------------------------------------
// Key blob: BCRYPT_ECCKEY_BLOB, then X and Y (public) or X, Y and D (private), each
// cbKey bytes big-endian; cbKey is 32 (P-256), 48 (P-384) or 66 (P-521).
typedef struct _BCRYPT_ECCKEY_BLOB {
    ULONG dwMagic;
    ULONG cbKey;
} BCRYPT_ECCKEY_BLOB, *PBCRYPT_ECCKEY_BLOB;
static_assert(sizeof(BCRYPT_ECCKEY_BLOB) == 8, "BCRYPT_ECCKEY_BLOB is 8 bytes");

// Magics: the four ASCII bytes "ECK1".."ECK6" / "ECS1".."ECS6" read as a little-endian u32.
#define BCRYPT_ECDH_PUBLIC_P256_MAGIC 0x314B4345u
#define BCRYPT_ECDH_PRIVATE_P256_MAGIC 0x324B4345u
#define BCRYPT_ECDH_PUBLIC_P384_MAGIC 0x334B4345u
#define BCRYPT_ECDH_PRIVATE_P384_MAGIC 0x344B4345u
#define BCRYPT_ECDH_PUBLIC_P521_MAGIC 0x354B4345u
#define BCRYPT_ECDH_PRIVATE_P521_MAGIC 0x364B4345u
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345u
#define BCRYPT_ECDSA_PRIVATE_P256_MAGIC 0x32534345u
#define BCRYPT_ECDSA_PUBLIC_P384_MAGIC 0x33534345u
#define BCRYPT_ECDSA_PRIVATE_P384_MAGIC 0x34534345u
#define BCRYPT_ECDSA_PUBLIC_P521_MAGIC 0x35534345u
#define BCRYPT_ECDSA_PRIVATE_P521_MAGIC 0x36534345u

#define BCRYPT_ECCPUBLIC_BLOB u"ECCPUBLICBLOB"
#define BCRYPT_ECCPRIVATE_BLOB u"ECCPRIVATEBLOB"
// Import flag. Keys are always checked here (a private key's D must lie in [1, n-1]
// and given X,Y must equal D*G; a public point must lie on the curve): the flag is
// accepted and changes nothing.
#define BCRYPT_NO_KEY_VALIDATION 0x00000008u

// Start a key pair on an ECDH or ECDSA provider; dwLength must be the curve's size
// in bits (256, 384, 521), dwFlags 0. The key is usable after BCryptFinalizeKeyPair.
// Failures: STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED
// (AES provider), STATUS_NO_MEMORY.
NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, ULONG dwLength, ULONG dwFlags);
// Generate the pair (dwFlags 0). A second finalize: STATUS_INVALID_PARAMETER.
// Failures: STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER, STATUS_INTERNAL_ERROR.
NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE hKey, ULONG dwFlags);

// Import an ECC blob (hImportKey null, pszBlobType BCRYPT_ECCPUBLIC_BLOB or
// BCRYPT_ECCPRIVATE_BLOB, dwFlags 0 or BCRYPT_NO_KEY_VALIDATION). The magic must be the
// provider's (ECDH or ECDSA, public or private, this curve), cbKey the curve's and
// cbInput exactly 8 + 2*cbKey (public) or 8 + 3*cbKey (private). A private blob with
// X and Y all zero gets Q = D*G. Failures: STATUS_INVALID_HANDLE,
// STATUS_INVALID_PARAMETER (null arguments, magic, cbKey, length, D of 0 or >= n,
// X,Y not D*G, point not on the curve, flags), STATUS_NOT_SUPPORTED (blob type, AES
// provider), STATUS_NO_MEMORY.
NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                             BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// Export an ECC key as BCRYPT_ECCPUBLIC_BLOB or BCRYPT_ECCPRIVATE_BLOB (private only
// from a private key), with the provider's magic. *pcbResult = blob size always;
// pbOutput null is a size query (success). Failures: STATUS_INVALID_HANDLE,
// STATUS_INVALID_PARAMETER (null pcbResult, hExportKey given, flags, private blob of a
// public key, key not finalized), STATUS_NOT_SUPPORTED (blob type, AES key),
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType, PUCHAR pbOutput,
                         ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
// Wipes and releases the key. STATUS_INVALID_HANDLE for a dead handle.
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);

// ---- ECDH -------------------------------------------------------------------
// Agree on a secret: hPrivKey a private ECDH key, hPubKey any ECDH key of the same
// curve (dwFlags 0). The secret (the shared X coordinate) lives in the new handle
// until BCryptDestroySecret. Failures: STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER
// (null phSecret, public key as hPrivKey, curves differ, flags), STATUS_NOT_SUPPORTED
// (ECDSA or AES keys), STATUS_INTERNAL_ERROR, STATUS_NO_MEMORY.
NTSTATUS BCryptSecretAgreement(BCRYPT_KEY_HANDLE hPrivKey, BCRYPT_KEY_HANDLE hPubKey, BCRYPT_SECRET_HANDLE* phSecret,
                               ULONG dwFlags);
// Wipes and releases the secret. STATUS_INVALID_HANDLE for a dead handle.
NTSTATUS BCryptDestroySecret(BCRYPT_SECRET_HANDLE hSecret);

// Parameter list of BCryptDeriveKey.
typedef struct _BCryptBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    PVOID pvBuffer;
} BCryptBuffer, *PBCryptBuffer;
typedef struct _BCryptBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PBCryptBuffer pBuffers;
} BCryptBufferDesc, *PBCryptBufferDesc;
static_assert(sizeof(BCryptBuffer) == 8 + sizeof(void*), "BCryptBuffer layout");
static_assert(sizeof(BCryptBufferDesc) == 8 + sizeof(void*), "BCryptBufferDesc layout");

#define BCRYPTBUFFER_VERSION 0u
#define KDF_HASH_ALGORITHM 0u
#define KDF_SECRET_PREPEND 1u
#define KDF_SECRET_APPEND 2u
#define KDF_TLS_PRF_LABEL 4u
#define KDF_TLS_PRF_SEED 5u
#define KDF_TLS_PRF_PROTOCOL 7u
#define TLS1_2_PROTOCOL_VERSION 0x0303u
#define BCRYPT_KDF_HASH u"HASH"
#define BCRYPT_KDF_TLS_PRF u"TLS_PRF"

// Derive key bytes from a secret (dwFlags 0). Each buffer type at most once;
// KDF_HASH_ALGORITHM holds the UTF-16 name BCRYPT_SHA256_ALGORITHM or
// BCRYPT_SHA384_ALGORITHM (cbBuffer counts its bytes, terminator included or not).
// - BCRYPT_KDF_TLS_PRF: the TLS 1.2 PRF (RFC 5246) with the secret as the
//   pre-master secret: needs KDF_TLS_PRF_LABEL (the label bytes), KDF_TLS_PRF_SEED
//   (exactly 64 bytes), KDF_TLS_PRF_PROTOCOL (a ULONG, only TLS1_2_PROTOCOL_VERSION)
//   and KDF_HASH_ALGORITHM. The result is always 48 bytes: cbDerivedKey below 48 is
//   STATUS_BUFFER_TOO_SMALL, above 48 STATUS_INVALID_BUFFER_SIZE (so no caller takes
//   a partly written buffer for a whole one).
// - BCRYPT_KDF_HASH: hash of the shared X coordinate, big-endian, curve-size bytes;
//   needs KDF_HASH_ALGORITHM only (prepend/append are not provided). The result is the
//   hash size; a smaller cbDerivedKey gets its first cbDerivedKey bytes.
// pbDerivedKey null: *pcbResult = the result size, success. Otherwise *pcbResult =
// bytes written. Failures: STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER (null
// arguments, malformed list, version, seed length, duplicate or missing buffers,
// flags), STATUS_NOT_SUPPORTED (other KDF, hash, protocol or buffer type),
// STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_BUFFER_SIZE, STATUS_INTERNAL_ERROR.
NTSTATUS BCryptDeriveKey(BCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF, BCryptBufferDesc* pParameterList,
                         PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG* pcbResult, ULONG dwFlags);

// ---- ECDSA ------------------------------------------------------------------
// Sign cbInput bytes of hash as given (pPaddingInfo null, dwFlags 0) with a private
// ECDSA key: raw r | s, each cbKey bytes big-endian. *pcbResult = 2*cbKey always;
// pbOutput null is a size query (success). Failures: STATUS_INVALID_HANDLE,
// STATUS_INVALID_PARAMETER (null pbInput with a length, null pcbResult, public key,
// padding info, flags), STATUS_NOT_SUPPORTED (ECDH or AES key), STATUS_BUFFER_TOO_SMALL,
// STATUS_INTERNAL_ERROR.
NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput,
                        ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
// Verify raw r | s (cbSignature exactly 2*cbKey) over the hash with an ECDSA key.
// STATUS_INVALID_SIGNATURE when it does not match (r or s of 0 or >= n included).
// Other failures: STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER (null arguments,
// signature length, padding info, flags), STATUS_NOT_SUPPORTED (ECDH or AES key),
// STATUS_INTERNAL_ERROR.
NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                               PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags);
