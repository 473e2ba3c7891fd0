// crypt32 data protection: sealing stored secrets (CryptProtectData) and protecting
// key material in memory (CryptProtectMemory), plus LocalFree for the blobs that
// the sealing calls allocate.
//
// Backends (all OpenSSL 3):
// - CryptProtectData / CryptUnprotectData: AES-256-GCM under the per-user key file
//   "dpapi.key" in winapi::stateDir() (32 random bytes, mode 0600; made once, read
//   back afterwards; a key file of another size is set aside and a new key made, one
//   of another kind is refused with NTE_BAD_KEY; both said on standard error).
//   Sealed blob = 4-byte format tag | 12-byte random nonce | ciphertext | 16-byte tag,
//   so its size is always input length + DPAPI_SEALED_OVERHEAD. The optional entropy
//   is authenticated with the blob: unsealing needs the same entropy (none and an
//   empty entropy are the same). A changed blob, another key file or other entropy
//   fail with ERROR_INVALID_DATA. The description string is not stored.
// - CryptProtectMemory / CryptUnprotectMemory: AES-256-XTS, length preserving, in
//   place. CRYPTPROTECTMEMORY_SAME_PROCESS uses a random key and tweak made once per
//   process; CROSS_PROCESS and SAME_LOGON use a key and tweak derived (HKDF-SHA-256)
//   from the per-user key file, so every process of the user can undo them. The
//   length must be a multiple of CRYPTPROTECTMEMORY_BLOCK_SIZE (0 is a no-op).
//
// Every function calls winapi::faultHit first and fails with the armed error.
#pragma once

#include "winapi/wintypes.h"

typedef void* HLOCAL;

// A byte string: cbData bytes at pbData.
typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB, CRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB;

// Prompt settings of the platform's sealing UI; there is no UI here, the record is
// accepted and ignored.
typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    void* hwndApp;
    LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

// Flags of CryptProtectData / CryptUnprotectData (any other flag: ERROR_INVALID_PARAMETER).
#define CRYPTPROTECT_UI_FORBIDDEN 0x1u

// Bytes a sealed blob adds to its input (format tag, nonce, authentication tag).
#define DPAPI_SEALED_OVERHEAD 32u

// Seal pDataIn for the current user. On success pDataOut->pbData is a new block of
// pDataOut->cbData (= input + DPAPI_SEALED_OVERHEAD) bytes that the caller releases
// with LocalFree. szDataDescr and pPromptStruct are ignored; pvReserved must be null.
// Failures (FALSE, last error): ERROR_INVALID_PARAMETER (null pDataIn/pDataOut, null
// pbData with a non-zero length, unknown flags, length too large), NTE_BAD_KEY (key
// file unusable), ERROR_NOT_ENOUGH_MEMORY, NTE_FAIL (cipher failure).
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                      CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

// Undo CryptProtectData. On success pDataOut holds a new LocalAlloc'd block with the
// original bytes (cbData may be 0; pbData is then still a valid block to LocalFree).
// *ppszDataDescr, when asked for, is set to null (no description is kept).
// Failures: ERROR_INVALID_PARAMETER (null arguments, unknown flags), ERROR_INVALID_DATA
// (too short, unknown format, changed bytes, another key, other entropy), NTE_BAD_KEY,
// ERROR_NOT_ENOUGH_MEMORY. Nothing is allocated on failure.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                        CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

// Release a block allocated by CryptProtectData / CryptUnprotectData. The bytes are
// wiped before the memory goes back. Null: nothing, returns null. Success returns
// null; failure returns hMem (ERROR_INVALID_HANDLE for a block not made here).
HLOCAL LocalFree(HLOCAL hMem);

// Scopes of CryptProtectMemory.
#define CRYPTPROTECTMEMORY_BLOCK_SIZE 16u
#define CRYPTPROTECTMEMORY_SAME_PROCESS 0x00u
#define CRYPTPROTECTMEMORY_CROSS_PROCESS 0x01u
#define CRYPTPROTECTMEMORY_SAME_LOGON 0x02u

// Encrypt / decrypt cbDataIn bytes in place. Failures (FALSE, last error):
// ERROR_INVALID_PARAMETER (null buffer with a non-zero length, length not a multiple
// of 16, unknown scope), NTE_BAD_KEY (CROSS_PROCESS / SAME_LOGON key file unusable),
// NTE_FAIL (cipher failure). The buffer is unchanged on failure.
BOOL CryptProtectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags);
BOOL CryptUnprotectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags);
