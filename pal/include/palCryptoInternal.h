// Helpers shared by the two halves of the platform cryptography (and by its tests);
// not for callers outside the platform layer.
#pragma once

#include "kroBytes.h"
#include "kroResult.h"
#include "kroTypes.h"
#include "palCrypto.h"
#include "palDebugLog.h"

#define CRYPTO_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(&g_palCryptoLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define CRYPTO_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(&g_palCryptoLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define CRYPTO_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(&g_palCryptoLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)

// Entry and exit trace lines of a front end, the exit line on every return path.
class PalCryptoTrace {
public:
    explicit PalCryptoTrace(const char* name) : name_(name) { palDebugTraceEnter(&g_palCryptoLogCtx, PAL_TAG, name_); }
    ~PalCryptoTrace() { palDebugTraceExit(&g_palCryptoLogCtx, PAL_TAG, name_); }
    PalCryptoTrace(const PalCryptoTrace&) = delete;
    PalCryptoTrace& operator=(const PalCryptoTrace&) = delete;

private:
    const char* name_;
};
#define PAL_CRYPTO_TRACE() PalCryptoTrace _palCryptoTrace(__func__)

// Allocation failures keep the status of an earlier step unless it is still 0 or 110.
inline u32 palCryptoOutOfMemory(u32 status) {
    return (status == KRO_RESULT_OK || status == KRO_RESULT_GEN_INVALID) ? (u32)KRO_RESULT_SYS_OUT_OF_MEMORY : status;
}

// Wrap header <-> its 16 stored bytes. Reading checks the version (1.0) and answers
// KRO_RESULT_GEN_ERROR, logged, for any other; the caller has checked that the 16
// bytes are there.
void palSecureWrapHeaderWrite(u8* pOut, u32 plainLen, u32 dataLen, u32 hashLen);
u32 palSecureWrapHeaderRead(const u8* pIn, PalSecureWrapHeader* pHeader);

// 1 when the little-endian scalar of `length` bytes lies in [1, n-1], n being the
// big-endian group order of orderLen bytes; 0 otherwise.
u32 palCryptoScalarInRange(const u8* pScalarLe, u32 length, const u8* pOrderBe, u32 orderLen);
// Big-endian group order of the curve whose coordinate length is `length` (32: P-256,
// 48: P-384), or null with *pOrderLen 0.
const u8* palCryptoCurveOrderForLength(u32 length, u32* pOrderLen);

// Live ECDH secrets handed out by palCryptoECDH. Register adds a handle; Take removes
// it and answers 1 when it was live (a handle is taken once).
u32 palCryptoSecretRegister(u64 hSecret);
u32 palCryptoSecretTake(u64 hSecret);
// Number of live registered secrets (tests).
u32 palCryptoSecretLiveCount(void);
