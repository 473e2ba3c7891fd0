// CryptoAPI (advapi32) and crypt32 encoding subset over OpenSSL 3: one key-container
// provider, random numbers, SHA-256/SHA-384 hashes, HMAC, plaintext key import and
// AES-CBC without padding; DER encoding of ECDSA signatures. Data protection lives in
// winapi/dpapi.h (included here).
//
// Every handle (HCRYPTPROV, HCRYPTHASH, HCRYPTKEY) is an entry of the layer's live
// handle table: a stale, forged or wrong-kind handle fails with ERROR_INVALID_HANDLE.
// Every function calls winapi::faultHit(<its name>) first and then fails with the
// armed error. Failures return FALSE and set the last error (GetLastError).
#pragma once

#include "winapi/dpapi.h"
#include "winapi/wintypes.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTKEY;
typedef unsigned int ALG_ID;

// ---- Providers and key containers ------------------------------------------
#define PROV_RSA_AES 24u
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"
#define CRYPT_NEWKEYSET 0x00000008u

#define NTE_BAD_VER 0x80090007L
#define NTE_BAD_HASH_STATE 0x8009000BL
#define NTE_BAD_PROV_TYPE 0x80090014L
#define NTE_KEYSET_NOT_DEF 0x80090019L
#define NTE_BAD_KEYSET_PARAM 0x8009001FL

// Open the key container szContainer (null: the default container "") of the one
// provider. szProvider: null (the type's default) or MS_ENH_RSA_AES_PROV_A; dwProvType
// must be PROV_RSA_AES. dwFlags 0 opens an existing container; CRYPT_NEWKEYSET creates
// it. Containers persist across runs as files under winapi::stateDir()/"keysets" (one
// empty file per container, named by the hex of the container name; created with
// O_EXCL so a concurrent creation is decided by the file system).
// Failures: ERROR_INVALID_PARAMETER (null phProv), NTE_BAD_PROV_TYPE, NTE_KEYSET_NOT_DEF
// (unknown provider name), NTE_BAD_FLAGS, NTE_BAD_KEYSET_PARAM (container name longer
// than 127 bytes), NTE_BAD_KEYSET (flags 0 and the container does not exist),
// NTE_EXISTS (CRYPT_NEWKEYSET and it exists), NTE_FAIL (state directory unusable).
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
// Close a provider handle (dwFlags must be 0: NTE_BAD_FLAGS). Hashes and keys made
// from it stay usable until destroyed. ERROR_INVALID_HANDLE for a dead handle.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// dwLen random bytes from OpenSSL's generator into pbBuffer (draws of up to 64 bytes
// come from a block of its output kept per thread, wiped as it is handed out, at
// thread end and in a child after fork); dwLen 0 succeeds. Failures:
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (null buffer, non-zero length), NTE_FAIL.
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// ---- Hashes and HMAC --------------------------------------------------------
#define CALG_HMAC 0x00008009u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_RC2 0x00006602u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_192 0x0000660Fu
#define CALG_AES_256 0x00006610u

// CryptGetHashParam / CryptSetHashParam parameters.
#define HP_HASHVAL 0x0002u
#define HP_HASHSIZE 0x0004u
#define HP_HMAC_INFO 0x0005u

// HMAC set-up: HashAlgid (CALG_SHA_256 or CALG_SHA_384) selects the hash; the pad
// strings must be null/0 (the standard 0x36/0x5C pads), others are not supported.
typedef struct _HMAC_INFO {
    ALG_ID HashAlgid;
    BYTE* pbInnerString;
    DWORD cbInnerString;
    BYTE* pbOuterString;
    DWORD cbOuterString;
} HMAC_INFO, *PHMAC_INFO;
static_assert(sizeof(HMAC_INFO) == 5 * sizeof(void*), "HMAC_INFO layout");

// New hash object. Algid CALG_SHA_256 / CALG_SHA_384 with hKey 0, or CALG_HMAC with an
// HMAC key (CryptImportKey of CALG_RC2 with CRYPT_IPSEC_HMAC_KEY); an HMAC object needs
// CryptSetHashParam(HP_HMAC_INFO) before data. The object keeps its own copy of the
// key: destroying the key first is harmless. dwFlags must be 0.
// Failures: ERROR_INVALID_HANDLE (hProv, or hKey not live), ERROR_INVALID_PARAMETER
// (null phHash), NTE_BAD_ALGID, NTE_BAD_KEY (key missing for HMAC, given for a plain
// hash, or not an HMAC key), NTE_BAD_FLAGS, NTE_NO_MEMORY.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
// Only HP_HMAC_INFO (pbData -> HMAC_INFO) on an HMAC object before any data; may be
// repeated until data is hashed. Failures: ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER
// (null pbData), NTE_BAD_TYPE (other parameter, or not an HMAC object), NTE_BAD_ALGID,
// ERROR_NOT_SUPPORTED (custom pad strings), NTE_BAD_HASH_STATE (data already hashed),
// NTE_BAD_FLAGS.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// Feed dwDataLen bytes (0 is accepted, pbData may then be null). Failures:
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS, NTE_BAD_HASH_STATE
// (value already read, or HMAC without HP_HMAC_INFO), NTE_FAIL.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// Independent copy of a hash object in its current state (pdwReserved null, dwFlags
// 0). Failures: ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS,
// NTE_NO_MEMORY, NTE_FAIL.
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
// HP_HASHSIZE: a DWORD (32 or 48). HP_HASHVAL: the digest / MAC; reading it finishes
// the object (later CryptHashData fails with NTE_BAD_HASH_STATE, the value can be read
// again). Size protocol: pbData null -> *pdwDataLen = size, TRUE, nothing finished;
// *pdwDataLen below the size -> ERROR_MORE_DATA with *pdwDataLen = size; else the
// value is written and *pdwDataLen = size. Failures: ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER (null pdwDataLen), NTE_BAD_TYPE (other parameter),
// NTE_BAD_HASH_STATE (HMAC without HP_HMAC_INFO), NTE_BAD_FLAGS, ERROR_MORE_DATA.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// ERROR_INVALID_HANDLE for a dead handle.
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// ---- Keys and AES-CBC -------------------------------------------------------
#define PLAINTEXTKEYBLOB 0x8u
#define CUR_BLOB_VERSION 2u
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_IPSEC_HMAC_KEY 0x00000100u

// Key parameters and cipher modes.
#define KP_IV 1u
#define KP_MODE 4u
#define CRYPT_MODE_CBC 1u

// Header of a key blob; a PLAINTEXTKEYBLOB is BLOBHEADER | u32 key length (LE) | key.
typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;
static_assert(sizeof(BLOBHEADER) == 8, "BLOBHEADER is 8 bytes");

// Import a PLAINTEXTKEYBLOB (bVersion CUR_BLOB_VERSION, hPubKey 0); dwDataLen must be
// exactly 12 + key length. aiKeyAlg CALG_AES_128/192/256 with a key of exactly 16/24/32
// bytes gives an AES key (mode CBC, IV zero); CALG_RC2 with CRYPT_IPSEC_HMAC_KEY gives
// an HMAC key of any length (0 included). Flags: CRYPT_EXPORTABLE (no effect),
// CRYPT_IPSEC_HMAC_KEY. Failures: ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (null
// pbData/phKey), NTE_BAD_TYPE (blob type), NTE_BAD_VER, NTE_BAD_KEY (hPubKey given),
// NTE_BAD_DATA (lengths), NTE_BAD_ALGID (other algorithms, RC2 without the HMAC flag),
// NTE_BAD_FLAGS, NTE_NO_MEMORY.
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey);
// AES keys only: KP_MODE (pbData -> DWORD, only CRYPT_MODE_CBC) and KP_IV (pbData -> 16
// bytes; restarts the CBC chain). Failures: ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER
// (null pbData), NTE_BAD_KEY (HMAC key), NTE_BAD_TYPE (other parameter), NTE_BAD_DATA
// (other mode), NTE_BAD_FLAGS.
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// AES-CBC in place over *pdwDataLen bytes of pbData, no padding: only Final FALSE,
// hHash 0, dwFlags 0. The chain continues across calls on the same key (the last
// ciphertext block becomes the next IV) until KP_IV sets a new one. A length that is
// not a multiple of 16 fails with NTE_BAD_DATA; CryptEncrypt needs dwBufLen >=
// *pdwDataLen (else ERROR_MORE_DATA); pbData null only answers the output size in
// *pdwDataLen. Output and chain change only on success. Other failures:
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (null pdwDataLen), NTE_BAD_KEY (HMAC
// key), NTE_BAD_HASH (hHash given), ERROR_NOT_SUPPORTED (Final TRUE), NTE_BAD_FLAGS,
// NTE_FAIL.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
// The key bytes are wiped. ERROR_INVALID_HANDLE for a dead handle.
BOOL CryptDestroyKey(HCRYPTKEY hKey);

// ---- crypt32 encoding -------------------------------------------------------
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u
#define X509_ECC_SIGNATURE ((LPCSTR)(uintptr_t)47)

#define CRYPT_E_ASN1_EOD 0x80093102L
#define CRYPT_E_ASN1_CORRUPT 0x80093103L
#define CRYPT_E_ASN1_BADTAG 0x8009310BL

// ECDSA signature values as unsigned little-endian integers.
typedef struct _CERT_ECC_SIGNATURE {
    CRYPT_UINT_BLOB r;
    CRYPT_UINT_BLOB s;
} CERT_ECC_SIGNATURE, *PCERT_ECC_SIGNATURE;
static_assert(sizeof(CRYPT_UINT_BLOB) == 2 * sizeof(void*), "CRYPT_UINT_BLOB layout");

// X509_ECC_SIGNATURE only: pvStructInfo -> CERT_ECC_SIGNATURE; writes the DER
// SEQUENCE { INTEGER r, INTEGER s } (minimal integers, a 0x00 byte before a high bit,
// an integer of no bytes or all zero bytes is 0). dwCertEncodingType must include
// X509_ASN_ENCODING. Size protocol: pbEncoded null -> *pcbEncoded = size, TRUE;
// *pcbEncoded too small -> ERROR_MORE_DATA with *pcbEncoded = size.
// Failures: ERROR_INVALID_PARAMETER (null arguments, blob with null data and non-zero
// length, other struct types or encodings), ERROR_MORE_DATA.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded);
// X509_ECC_SIGNATURE only (dwFlags 0): decodes the DER signature into a
// CERT_ECC_SIGNATURE followed, in the same output buffer, by the bytes of r and s
// (little-endian, minimal: no high zero bytes, the value 0 as one zero byte). Strict
// DER: definite minimal lengths, no negative or non-minimal integers, nothing after
// the SEQUENCE, integers of at most 256 bytes. Size protocol as CryptEncodeObject
// (pvStructInfo null -> *pcbStructInfo = size). Failures: ERROR_INVALID_PARAMETER,
// CRYPT_E_ASN1_BADTAG (not SEQUENCE/INTEGER), CRYPT_E_ASN1_EOD (truncated),
// CRYPT_E_ASN1_CORRUPT (bad length, negative or non-minimal integer, trailing bytes),
// ERROR_MORE_DATA.
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);
