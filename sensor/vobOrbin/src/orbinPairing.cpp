// Pairing and pairing data of the sensor context (io-controls 9 and 10).
//
// Pairing runs command 0x93 once. Advanced mode (certificates): the host sends its
// certificate (a fresh P-256 key signed with the host-signing key), the sensor returns
// it with its own certificate, which must verify under the sensor-signing (SS) key.
// Basic mode (pre-shared key): the host sends a fresh public key; the sensor answers
// two certificates (A signed by the SS key, B by A's key), a PSK identity and the PSK
// wrapped for the host (ECDH with B's key, SHA-256, the TLS PRF, AES-256-GCM).
//
// The result is the pairing data: a tag-value container of the secrets, serialised
// and wrapped with the platform's data protection, kept in the sensor context and
// handed out with the two-call size protocol (first call 116 and the size).
//
// Every reply is outside input: its length is checked before anything is read from
// it. Every secret (host private key, signing key, hashes, ECDH secret, K0, K, the
// PSK, serialised and unwrapped containers) is wiped before its memory is freed, and
// none is ever logged.
#include "orbinSensor.h"
#include "palCrypto.h"

namespace {

// Pairs the host with a sensor over command 0x93 and keeps the result as wrapped pairing data in
// the sensor context. orbinSecurityDoPair drives one pairing. It makes a host key pair, then
// builds and signs the host certificate in an OrbinPairingParams record. It then takes the
// advanced or basic path according to the device info, and each path fills a tag-value container
// with certificates or the PSK. The container is serialised, wrapped into the context's
// pairingData and handed out, possibly over two calls tracked by pairingOutputPending.
// orbinSecurityDoUnPair drops that state, orbinSecurityGetPairingData unwraps it back into a
// container, and orbinSecurityIsPairingDataPresent reports whether it exists.
#define ORBIN_CMD_PAIR 0x93u
#define ORBIN_PAIR_ALGORITHM_ECC 1u
#define ORBIN_PAIR_HOST_KEY_LEN 136u     // X then Y, 68 bytes each
#define ORBIN_PAIR_CERT_BUFFER_LEN 800u  // the host certificate, later the sensor's answer
// The advanced reply is the status followed by exactly 800 bytes: the host certificate as the
// sensor returns it, then the sensor certificate. Both are copied back over the 800-byte
// certificate buffer.
#define ORBIN_PAIR_ADVANCED_REPLY_LEN (ORBIN_REPLY_STATUS_SIZE + 800u)
#define ORBIN_PAIR_BASIC_REQUEST_LEN 180u
#define ORBIN_PAIR_BASIC_FIXED_LEN 836u  // certificate A, certificate B, identity, u32 n
#define ORBIN_PAIR_WRAPPED_PSK_MAX 256u
#define ORBIN_PAIR_BASIC_ANSWER_LEN (ORBIN_PAIR_WRAPPED_PSK_MAX + ORBIN_PAIR_BASIC_FIXED_LEN)
// The largest basic reply: status, the 836 fixed bytes and a wrapped PSK of at most 256 bytes.
// Shorter replies of exactly status + 836 + n bytes are also accepted.
#define ORBIN_PAIR_BASIC_REPLY_LEN (ORBIN_PAIR_WRAPPED_PSK_MAX + ORBIN_PAIR_BASIC_FIXED_LEN + ORBIN_REPLY_STATUS_SIZE)
// This offset and the two below count from the start of the answer, after the reply status is
// stripped: the identity at 800-831, the wrapped length n as a little-endian u32 at 832, and the
// wrapped PSK from 836 on.
#define ORBIN_PAIR_PSK_ID_OFFSET 800u
#define ORBIN_PAIR_PSK_ID_LEN 32u
#define ORBIN_PAIR_WRAPPED_LEN_OFFSET 832u
#define ORBIN_PAIR_WRAPPED_OFFSET 836u
// Rh is the random block that opens the basic request, at bytes 0-31.
#define ORBIN_PAIR_RH_LEN 32u
// The only plaintext length that _orbinDecVerifyWithAES_GCM accepts; any other length is refused
// before decryption.
#define ORBIN_PAIR_PSK_LEN 64u
// Wrapped PSK: ciphertext, IV (12), tag (16), u32 not read, u32 plaintext length.
#define ORBIN_PSK_WRAP_TRAILER_LEN 36u
#define ORBIN_PSK_GCM_IV_LEN 12u
#define ORBIN_PSK_GCM_TAG_LEN 16u
#define ORBIN_PSK_KEY_LEN 64u  // K: bytes 32-63 are the AES-256-GCM key
#define ORBIN_SHA256_LEN 32u
// The size of the stack buffer that receives the ECDH output in _orbinUnwrapPsk.
#define ORBIN_SECRET_HANDLE_LEN 16u
// The room for certificate B's encoded point; an encoding that would need more space is refused.
#define ORBIN_POINT_MAX 137u

// The label of the PSK-unwrap key derivation (4 characters).
const char kPskUnwrapLabel[] = "pskw";

// The working record of one pairing.
struct OrbinPairingParams {
    // Only ORBIN_PAIR_ALGORITHM_ECC passes the checks in _orbinSecurityPreparePairingParams and
    // _orbinSecuritySendPairingCommand.
    u32 algorithm;
    // Filled by orbinSecurityEccParamsGet and copied as a PalEccCurveSpec each time a curve handle
    // is made. Its first u32 is the curve id written into the host certificate and the basic
    // request; its second u32 is read as the key size in bits.
    u8 eccParams[ORBIN_ECC_PARAMS_LEN];
    u8* hostPublicKey;    // ORBIN_PAIR_HOST_KEY_LEN bytes: X then Y
    u8* hostCertificate;  // ORBIN_PAIR_CERT_BUFFER_LEN bytes
};

// Wipes and then frees a secret buffer of the given length, and always leaves the pointer null. A
// second call, or a call on a pointer that was never allocated, therefore only resets the pointer.
void _orbinSecretFree(u8** ppData, u32 length) {
    if (*ppData != nullptr) {
        palMemWipe(*ppData, length);
        PAL_MEM_FREE(*ppData);
    }
    *ppData = nullptr;
}

// Wipes and frees both buffers and then the record itself. A null record is ignored, which lets
// orbinSecurityDoPair call this at its end whether or not the record was already freed.
void _orbinSecurityFreePairingParams(OrbinPairingParams* pParams) {
    if (pParams == nullptr) return;
    _orbinSecretFree(&pParams->hostPublicKey, ORBIN_PAIR_HOST_KEY_LEN);
    _orbinSecretFree(&pParams->hostCertificate, ORBIN_PAIR_CERT_BUFFER_LEN);
    palMemWipe(pParams, sizeof(*pParams));
    PAL_MEM_FREE(pParams);
}

// Forgets a pairing. It frees the wrapped pairing data and clears both flags, so a pending
// hand-out or the fresh-pairing marker cannot outlive the data they refer to.
void _orbinPairingDataDrop(OrbinSensorContext* hSensor) {
    orbinBlobFree(&hSensor->pairingData, true);
    hSensor->pairingOutputPending = 0;
    hSensor->justPaired = 0;
}

// ---- Wrap and unwrap -------------------------------------------------------------

u32 _orbinWrapUnwrap(const BlobData* pIn, BlobData* pOut, bool wrap) {
    // Calls the platform's data protection in two passes. The first pass, with an empty output,
    // only learns the size and must report KRO_RESULT_GEN_BUFFER_TOO_SMALL; an OK there is taken
    // as an error, and any other failure is passed up. The second pass writes into a zeroed buffer
    // of that size. On success pOut owns the new buffer; on failure the buffer is wiped and freed,
    // and pOut is left untouched.
    if (pIn == nullptr || pIn->pData == nullptr || pOut == nullptr) {
        ORBIN_LOG_WARNING("Invalid param.");
        return KRO_RESULT_GEN_INVALID;
    }
    BlobData sized = {0, nullptr};
    u32 result = wrap ? palSecureWrap(pIn, &sized, nullptr, nullptr, 0) : palSecureUnwrap(pIn, &sized, nullptr, nullptr);
    if (result != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return result == KRO_RESULT_OK ? KRO_RESULT_GEN_ERROR : result;
    const u32 capacity = sized.length;
    u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(capacity));
    if (buffer == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(buffer, 0, capacity);
    BlobData out = {capacity, buffer};
    result = wrap ? palSecureWrap(pIn, &out, nullptr, nullptr, 0) : palSecureUnwrap(pIn, &out, nullptr, nullptr);
    // A reported length beyond the allocation would lead to reads past the buffer, so it is
    // refused like a failure.
    if (result != KRO_RESULT_OK || out.length > capacity) {
        palMemWipe(buffer, capacity);
        PAL_MEM_FREE(buffer);
        return result != KRO_RESULT_OK ? result : KRO_RESULT_GEN_ERROR;
    }
    pOut->pData = buffer;
    pOut->length = out.length;
    return KRO_RESULT_OK;
}

// Wraps the serialised container so it can be kept in the sensor context.
u32 _wrapPairingData(BlobData* pIn, BlobData* pOut) { return _orbinWrapUnwrap(pIn, pOut, true); }

// Reverses _wrapPairingData. The caller owns the plain buffer and must release it.
u32 _unwrapPairingData(BlobData* pIn, BlobData* pOut) { return _orbinWrapUnwrap(pIn, pOut, false); }

// ---- Certificates ----------------------------------------------------------------

// Checks the certificate's signature (bytes 144 on, length at 142) over SHA-256 of
// bytes 0-141 with the public key X, Y (68-byte little-endian fields).
u32 _orbinSecuritySensorCertificateValidateWithPubKey(PalTagValContainer* hContainer, const u8* pEccCert, const u8* pX,
                                                      const u8* pY, const u8* pEccParams) {
    // Each step runs inside a do-while(false), so any failure breaks to the shared cleanup. The
    // cleanup releases both handles and wipes the hash whichever step failed. The result is the
    // code of the first failing step, or the outcome of the verify.
    ORBIN_TRACE_ENTER();
    if (pEccCert == nullptr) {
        ORBIN_LOG_ERROR("pEccCert is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 result;
    PalEccHandle* hCurve = nullptr;
    PalEccHandle* hPublic = nullptr;
    u8 hash[ORBIN_SHA256_LEN];
    // The length word is read before any check, so pEccCert must hold a full certificate. With the
    // range check below, the end of the signature never passes VOB_ECC_CERT_LEN.
    const u32 signatureLength = kro::loadLe16(pEccCert + VOB_ECC_CERT_SIG_LEN_OFFSET);
    do {
        // The signature must lie inside the certificate.
        if (signatureLength == 0 || signatureLength > VOB_ECC_CERT_LEN - VOB_ECC_CERT_SIG_OFFSET) {
            ORBIN_LOG_WARNING("Certificate signature length %u is out of range", (unsigned)signatureLength);
            result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
            break;
        }
        result = palCryptoDigest(pEccCert, VOB_ECC_CERT_SIGNED_LEN, hash, PAL_CRYPTO_MECH_SHA256);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoDigest failed with return value %d", (int)result);
            break;
        }
        PalEccCurveSpec curve;
        // pEccParams is copied as a raw PalEccCurveSpec, so it must hold at least
        // sizeof(PalEccCurveSpec) bytes.
        palMemCpy(&curve, pEccParams, sizeof(curve));
        result = palCryptoEccEllipticCurveSet(&curve, &hCurve);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoEccEllipticCurveSet failed with return value %d", (int)result);
            break;
        }
        result = palCryptoEccCreatePublicKeyHandle(hCurve, VOB_ECC_CERT_FIELD_LEN, pX, pY, &hPublic);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoEccCreatePublicKeyHandle failed with return value %d", (int)result);
            break;
        }
        result = palCryptoECDSAVerify(hCurve, hPublic, pEccCert + VOB_ECC_CERT_SIG_OFFSET, signatureLength, hash,
                                      sizeof(hash));
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoECDSAVerify failed with return value %d", (int)result);
        }
    } while (false);
    palCryptoEccFreeHandle(&hPublic);
    palCryptoEccFreeHandle(&hCurve);
    palMemWipe(hash, sizeof(hash));
    ORBIN_TRACE_EXIT();
    return result;
}

u32 _orbinSecuritySensorCertificateValidate(OrbinSensorContext* hSensor, PalTagValContainer* hContainer,
                                            const u8* pEccCert) {
    // Verifies a sensor certificate under the sensor-signing public key derived from the device
    // info, with the curve taken from the container's VOB_STORAGE_ECC_PARAMS entry. That entry
    // must already be set, as _orbinSecurityAdvancedPairing does before calling here, and must be
    // exactly ORBIN_ECC_PARAMS_LEN bytes long; otherwise the result is
    // KRO_RESULT_GEN_UNEXPECTED_FORMAT.
    ORBIN_TRACE_ENTER();
    u8 ssKey[ORBIN_SS_KEY_LEN];
    BlobData key = {sizeof(ssKey), ssKey};
    VobDeviceInfo info = hSensor->deviceInfo;
    u32 result = orbinSecurityGetSSPubKey(&info, &key);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("orbinSecurityGetSSPubKey failed with return value %d", (int)result);
        ORBIN_TRACE_EXIT();
        return result;
    }
    u32 length = 0;
    u8* pParams = nullptr;
    result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_ECC_PARAMS, &length, &pParams);
    if (result == KRO_RESULT_OK && length != ORBIN_ECC_PARAMS_LEN) result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palTagValGetByteDataPropertyByRef failed with return value %d", (int)result);
        ORBIN_TRACE_EXIT();
        return result;
    }
    // The sensor-signing key holds X and then Y, each VOB_ECC_CERT_FIELD_LEN bytes long.
    result = _orbinSecuritySensorCertificateValidateWithPubKey(hContainer, pEccCert, ssKey,
                                                               ssKey + VOB_ECC_CERT_FIELD_LEN, pParams);
    ORBIN_TRACE_EXIT();
    return result;
}

// ---- Host key and certificate ------------------------------------------------------

// A fresh P-256 key pair: X and Y into the parameters, D into the container (tag 2).
u32 _orbinSecurityGenHostKeyPair(OrbinPairingParams* pParams, PalTagValContainer* hContainer) {
    // hostPublicKey must already point to ORBIN_PAIR_HOST_KEY_LEN bytes, because X and Y are
    // exported straight into it. All handles are freed, and D is wiped, on every path through the
    // shared cleanup.
    ORBIN_TRACE_ENTER();
    PalEccHandle* hCurve = nullptr;
    PalEccHandle* hPublic = nullptr;
    PalEccHandle* hPrivate = nullptr;
    u8* pD = nullptr;
    u32 dLength = 0;
    u32 result;
    do {
        PalEccCurveSpec curve;
        palMemCpy(&curve, pParams->eccParams, sizeof(curve));
        result = palCryptoEccEllipticCurveSet(&curve, &hCurve);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptEccEllipticCurveSet failed with return value %d", (int)result);
            break;
        }
        result = palCryptoEccKeypairGenerate(hCurve, nullptr, &hPublic, &hPrivate);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoEccKeypairGenerate failed with return value %d", (int)result);
            break;
        }
        u32 fieldLength = VOB_ECC_CERT_FIELD_LEN;
        result = palCryptoEccExportPublicKey(hCurve, &fieldLength, pParams->hostPublicKey,
                                             pParams->hostPublicKey + VOB_ECC_CERT_FIELD_LEN, hPublic);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoEccExportPublicKey failed with return value %d", (int)result);
            break;
        }
        // This first pass only sizes D. It must report BUFFER_TOO_SMALL with a length of 1 to
        // VOB_ECC_CERT_FIELD_LEN; an OK with no buffer is taken as an error, and any other failure
        // is passed up unchanged.
        result = palCryptoEccExportPrivateKey(hCurve, &dLength, nullptr, hPrivate);
        if (result == KRO_RESULT_GEN_BUFFER_TOO_SMALL && dLength != 0 && dLength <= VOB_ECC_CERT_FIELD_LEN) {
            pD = static_cast<u8*>(PAL_MEM_ALLOC(dLength));
            result = pD == nullptr ? (u32)KRO_RESULT_SYS_OUT_OF_MEMORY
                                   : palCryptoEccExportPrivateKey(hCurve, &dLength, pD, hPrivate);
        } else if (result == KRO_RESULT_OK) {
            result = KRO_RESULT_GEN_ERROR;
        }
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoEccExportPrivateKey failed with return value %d", (int)result);
            break;
        }
        // D is stored under VOB_STORAGE_HOST_PRIV_KEY. Only the basic path removes it again; on
        // the advanced path it stays in the container that becomes the pairing data.
        result = palTagValSetBlobDataProperty(hContainer, VOB_STORAGE_HOST_PRIV_KEY, 1, dLength, pD);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValSetBlobDataProperty is failed to set privKeyLen data: %d", (int)result);
        }
    } while (false);
    // Runs on every path. While pD is still null, this only resets the pointer.
    _orbinSecretFree(&pD, dLength);
    palCryptoEccFreeHandle(&hPrivate);
    palCryptoEccFreeHandle(&hPublic);
    palCryptoEccFreeHandle(&hCurve);
    ORBIN_TRACE_EXIT();
    return result;
}

// Signs the host certificate (SHA-256 of bytes 0-141) with the host-signing key.
u32 _orbinSecuritySignHPubK(OrbinPairingParams* pParams) {
    // The host-signing private key is fetched into a 32-byte stack buffer and used as the raw
    // private scalar. The hash covers VOB_ECC_CERT_SIGNED_LEN bytes, so the magic, curve id, X and
    // Y must be in place before this runs. The cleanup frees both handles and wipes the key, hash
    // and signature buffers on every path.
    PalEccHandle* hCurve = nullptr;
    PalEccHandle* hSigner = nullptr;
    u8 signingKey[ORBIN_SHA256_LEN];
    u8 hash[ORBIN_SHA256_LEN];
    u8 signature[PAL_ECC_DER_SIGNATURE_MAX];
    u8* pCert = pParams->hostCertificate;
    u32 result;
    do {
        BlobData key = {sizeof(signingKey), signingKey};
        result = palGenHSPrivKey(&key);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palGenHSPrivKey failed with return value %d", (int)result);
            break;
        }
        PalEccCurveSpec curve;
        palMemCpy(&curve, pParams->eccParams, sizeof(curve));
        result = palCryptoEccEllipticCurveSet(&curve, &hCurve);
        if (result == KRO_RESULT_OK) {
            result = palCryptoEccCreatePrivateKeyHandle(hCurve, sizeof(signingKey), signingKey, &hSigner);
        }
        if (result == KRO_RESULT_OK) {
            result = palCryptoDigest(pCert, VOB_ECC_CERT_SIGNED_LEN, hash, PAL_CRYPTO_MECH_SHA256);
        }
        u32 signatureLength = sizeof(signature);
        if (result == KRO_RESULT_OK) {
            result = palCryptoECDSASign(hCurve, hSigner, hash, sizeof(hash), signature, &signatureLength);
        }
        // This is the same bound that _orbinSecuritySensorCertificateValidateWithPubKey enforces
        // on received certificates.
        if (result == KRO_RESULT_OK && signatureLength > VOB_ECC_CERT_LEN - VOB_ECC_CERT_SIG_OFFSET) {
            result = KRO_RESULT_GEN_ERROR;
        }
        if (result != KRO_RESULT_OK) break;
        // The certificate is written only after every step has succeeded, so a failure leaves its
        // signature area zeroed.
        kro::storeLe16(pCert + VOB_ECC_CERT_SIG_LEN_OFFSET, static_cast<u16>(signatureLength));
        palMemCpy(pCert + VOB_ECC_CERT_SIG_OFFSET, signature, signatureLength);
    } while (false);
    palCryptoEccFreeHandle(&hSigner);
    palCryptoEccFreeHandle(&hCurve);
    palMemWipe(signingKey, sizeof(signingKey));
    palMemWipe(hash, sizeof(hash));
    palMemWipe(signature, sizeof(signature));
    return result;
}

// The host certificate: magic, curve id, X, Y, signed.
u32 _orbinSecurityPreparePairingParams(OrbinPairingParams* pParams) {
    // Must run after _orbinSecurityGenHostKeyPair, which fills hostPublicKey. The buffer is zeroed
    // so that every byte not written below, including the space after the signature, is 0. If
    // signing fails, the buffer stays allocated and is released together with the record.
    ORBIN_TRACE_ENTER();
    if (pParams->algorithm != ORBIN_PAIR_ALGORITHM_ECC) {
        ORBIN_LOG_WARNING("Only ECC the public key encryption algorithm is implemented.");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    pParams->hostCertificate = static_cast<u8*>(PAL_MEM_ALLOC(ORBIN_PAIR_CERT_BUFFER_LEN));
    if (pParams->hostCertificate == nullptr) {
        ORBIN_LOG_WARNING("Failed to alloc memory.");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    u8* pCert = pParams->hostCertificate;
    palMemSet(pCert, 0, ORBIN_PAIR_CERT_BUFFER_LEN);
    kro::storeLe16(pCert, VOB_ECC_CERT_MAGIC);
    // The curve id is the first u32 of eccParams, truncated to 16 bits.
    kro::storeLe16(pCert + 2, static_cast<u16>(kro::loadLe32(pParams->eccParams)));
    palMemCpy(pCert + VOB_ECC_CERT_X_OFFSET, pParams->hostPublicKey, VOB_ECC_CERT_FIELD_LEN);
    palMemCpy(pCert + VOB_ECC_CERT_Y_OFFSET, pParams->hostPublicKey + VOB_ECC_CERT_FIELD_LEN, VOB_ECC_CERT_FIELD_LEN);
    u32 result = _orbinSecuritySignHPubK(pParams);
    if (result != KRO_RESULT_OK) ORBIN_LOG_WARNING("_orbinSecuritySignHPubK failed with return value %d", (int)result);
    ORBIN_TRACE_EXIT();
    return result;
}

// ---- Advanced pairing ----------------------------------------------------------------

// 0x93 + the host certificate; the 800 answer bytes go over the certificate buffer.
u32 _orbinCmdDoPair(OrbinSensorContext* hSensor, u8* pCertificateBuffer) {
    // The payload is copied to frame + 1, and byte 0 is left as orbinCmdBufferAlloc prepared it.
    // The 800 answer bytes replace the caller's buffer only when the reply length is right, so on
    // any failure the host certificate there is unchanged. The reply buffer is wiped before it is
    // freed; the frame is freed without wiping.
    ORBIN_TRACE_ENTER();
    u32 result;
    u8* frame = orbinCmdBufferAlloc(ORBIN_CMD_PAIR, 1 + VOB_ECC_CERT_LEN);
    u8* replyBuffer = static_cast<u8*>(PAL_MEM_ALLOC(ORBIN_PAIR_ADVANCED_REPLY_LEN));
    if (frame == nullptr || replyBuffer == nullptr) {
        if (replyBuffer == nullptr) ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        result = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        palMemCpy(frame + 1, pCertificateBuffer, VOB_ECC_CERT_LEN);
        BlobData command = {1 + VOB_ECC_CERT_LEN, frame};
        BlobData reply = {ORBIN_PAIR_ADVANCED_REPLY_LEN, replyBuffer};
        result = orbinCmdSend(hSensor, ORBIN_CMD_PAIR, &command, &reply);
        // A reply of any other length, shorter or longer, is refused before a byte of it is read.
        if (result == KRO_RESULT_OK && reply.length != ORBIN_PAIR_ADVANCED_REPLY_LEN) {
            ORBIN_LOG_ERROR("Pairing reply has %u bytes, %u expected", (unsigned)reply.length,
                            (unsigned)ORBIN_PAIR_ADVANCED_REPLY_LEN);
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        if (result == KRO_RESULT_OK) {
            palMemCpy(pCertificateBuffer, replyBuffer + ORBIN_REPLY_STATUS_SIZE, ORBIN_PAIR_CERT_BUFFER_LEN);
        }
    }
    if (frame != nullptr) PAL_MEM_FREE(frame);
    _orbinSecretFree(&replyBuffer, ORBIN_PAIR_ADVANCED_REPLY_LEN);
    ORBIN_TRACE_EXIT();
    return result;
}

// Checks the handle, the algorithm and the certificate before the exchange. pParams itself is
// dereferenced without a check, so callers must pass a valid record.
u32 _orbinSecuritySendPairingCommand(OrbinSensorContext* hSensor, OrbinPairingParams* pParams) {
    ORBIN_TRACE_ENTER();
    u32 result;
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (pParams->algorithm != ORBIN_PAIR_ALGORITHM_ECC) {
        ORBIN_LOG_WARNING("Only ECC the public key encryption algorithm is implemented.");
        result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    } else if (pParams->hostCertificate == nullptr) {
        ORBIN_LOG_ERROR("Invalid HPubKey data");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        result = _orbinCmdDoPair(hSensor, pParams->hostCertificate);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Only a certificate that verifies is stored in the container. If validation fails, nothing is
// stored and validation's error is returned.
u32 _orbinSecurityGetCertificate(OrbinSensorContext* hSensor, PalTagValContainer* hContainer, const u8* pSensorCert) {
    ORBIN_TRACE_ENTER();
    u32 result = _orbinSecuritySensorCertificateValidate(hSensor, hContainer, pSensorCert);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("_orbinSecuritySensorCertificateValidate failed with return value %d", (int)result);
    } else {
        result = palTagValSetBlobDataProperty(hContainer, VOB_STORAGE_SENSOR_CERT, 1, VOB_ECC_CERT_LEN, pSensorCert);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValSetBlobDataProperty is failed to set sensor pub key data: %d", (int)result);
        }
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 _orbinSecurityAdvancedPairing(OrbinSensorContext* hSensor, OrbinPairingParams* pParams,
                                  PalTagValContainer* hContainer) {
    // After the exchange, the certificate buffer holds the sensor's answer, not the certificate
    // the host built. Its first VOB_ECC_CERT_LEN bytes are stored as the host certificate, and the
    // next VOB_ECC_CERT_LEN bytes are the sensor certificate, which is stored only once it
    // verifies.
    ORBIN_TRACE_ENTER();
    u32 result = _orbinSecuritySendPairingCommand(hSensor, pParams);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("_orbinSecuritySendPairingCommand failed with return value %d", (int)result);
        ORBIN_TRACE_EXIT();
        return result;
    }
    const u8* answer = pParams->hostCertificate;
    result = palTagValSetBlobDataProperty(hContainer, VOB_STORAGE_HOST_CERT, 1, VOB_ECC_CERT_LEN, answer);
    if (result == KRO_RESULT_OK) {
        // Must be stored before the sensor certificate is checked, because
        // _orbinSecuritySensorCertificateValidate reads this entry back from the container.
        result = palTagValSetBlobDataProperty(hContainer, VOB_STORAGE_ECC_PARAMS, 1, ORBIN_ECC_PARAMS_LEN,
                                              pParams->eccParams);
    }
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palTagValSetBlobDataProperty is failed to set pubKeySec data: %d", (int)result);
        ORBIN_TRACE_EXIT();
        return result;
    }
    result = _orbinSecurityGetCertificate(hSensor, hContainer, answer + VOB_ECC_CERT_LEN);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("_orbinSecurityVerifyCertificate failed with return value %d", (int)result);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// ---- Basic pairing -------------------------------------------------------------------

// 0x93 + the basic request; the answer (836 + n bytes) into pAnswer.
u32 _orbinCmdDoPairBasic(OrbinSensorContext* hSensor, const u8* pRequest, u8* pAnswer, u32* pWrappedLength) {
    // Sends the 180-byte request after byte 0 of the frame, then checks the reply. For example, n
    // = 100 needs a reply of exactly status + 936 bytes; those 936 answer bytes are copied to
    // pAnswer, which must have room for 836 + 256 bytes. *pWrappedLength is written only on
    // success, and the reply buffer is wiped on every path.
    ORBIN_TRACE_ENTER();
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pRequest == nullptr || pAnswer == nullptr) {
        ORBIN_LOG_WARNING("Invalid param.");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 result;
    u8* frame = orbinCmdBufferAlloc(ORBIN_CMD_PAIR, 1 + ORBIN_PAIR_BASIC_REQUEST_LEN);
    u8* replyBuffer = static_cast<u8*>(PAL_MEM_ALLOC(ORBIN_PAIR_BASIC_REPLY_LEN));
    if (frame == nullptr || replyBuffer == nullptr) {
        if (replyBuffer == nullptr) ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        result = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        palMemCpy(frame + 1, pRequest, ORBIN_PAIR_BASIC_REQUEST_LEN);
        BlobData command = {1 + ORBIN_PAIR_BASIC_REQUEST_LEN, frame};
        BlobData reply = {ORBIN_PAIR_BASIC_REPLY_LEN, replyBuffer};
        result = orbinCmdSend(hSensor, ORBIN_CMD_PAIR, &command, &reply);
        // The fixed part first, then the announced wrapped-PSK length, then that many
        // bytes: nothing is read that the reply does not hold.
        const u32 fixedEnd = ORBIN_REPLY_STATUS_SIZE + ORBIN_PAIR_BASIC_FIXED_LEN;
        if (result == KRO_RESULT_OK && reply.length < fixedEnd) {
            ORBIN_LOG_ERROR("Pairing reply has %u bytes, at least %u expected", (unsigned)reply.length,
                            (unsigned)fixedEnd);
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        if (result == KRO_RESULT_OK) {
            const u32 wrapped =
                kro::loadLe32(replyBuffer + ORBIN_REPLY_STATUS_SIZE + ORBIN_PAIR_WRAPPED_LEN_OFFSET);
            // A length above the 256 bytes that pAnswer has room for is reported as a bad
            // parameter rather than as a sensor malfunction.
            if (wrapped > ORBIN_PAIR_WRAPPED_PSK_MAX) {
                ORBIN_LOG_WARNING("Wrapped psk (size == %d) doesn't fit into provided buffer", (int)wrapped);
                result = KRO_RESULT_GEN_BAD_PARAM;
            } else if (reply.length != fixedEnd + wrapped) {
                ORBIN_LOG_ERROR("Pairing reply has %u bytes, %u expected", (unsigned)reply.length,
                                (unsigned)(fixedEnd + wrapped));
                result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            } else {
                palMemCpy(pAnswer, replyBuffer + ORBIN_REPLY_STATUS_SIZE, ORBIN_PAIR_BASIC_FIXED_LEN + wrapped);
                *pWrappedLength = wrapped;
            }
        }
    }
    if (frame != nullptr) PAL_MEM_FREE(frame);
    _orbinSecretFree(&replyBuffer, ORBIN_PAIR_BASIC_REPLY_LEN);
    ORBIN_TRACE_EXIT();
    return result;
}

// Checks and decrypts a wrapped PSK with the 32-byte AES key; a new buffer of the PSK.
u32 _orbinDecVerifyWithAES_GCM(const u8* pKey, const u8* pWrapped, u32 wrappedLength, BlobData* pPsk) {
    // For example, a wrappedLength of 100 passes only if its last word holds 64: the ciphertext is
    // bytes 0-63, the IV 64-75 and the tag 76-91. The tag is copied to the stack and the
    // decryption uses no additional data. On any failure the new buffer is wiped and freed, and
    // pPsk is left untouched.
    ORBIN_TRACE_ENTER();
    // The trailer must be there before its length word is read.
    if (wrappedLength < ORBIN_PSK_WRAP_TRAILER_LEN ||
        kro::loadLe32(pWrapped + wrappedLength - 4) != wrappedLength - ORBIN_PSK_WRAP_TRAILER_LEN) {
        ORBIN_LOG_WARNING("Encrypted data size doesn't match to the size placed in header");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    const u32 length = wrappedLength - ORBIN_PSK_WRAP_TRAILER_LEN;
    if (length != ORBIN_PAIR_PSK_LEN) {
        ORBIN_LOG_WARNING("Pre-shared key of %u bytes refused", (unsigned)length);
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    u8* psk = static_cast<u8*>(PAL_MEM_ALLOC(length));
    if (psk == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    u8 tag[ORBIN_PSK_GCM_TAG_LEN];
    palMemCpy(tag, pWrapped + length + ORBIN_PSK_GCM_IV_LEN, sizeof(tag));
    u32 outLength = length;
    u32 result = palCryptoDecryptAuth(pWrapped, length, psk, &outLength, pKey, 32, pWrapped + length,
                                      ORBIN_PSK_GCM_IV_LEN, nullptr, 0, tag, sizeof(tag), PAL_CRYPTO_MODE_AES_GCM);
    // An authenticated decryption that yields a different length from the ciphertext is treated as
    // an error.
    if (result == KRO_RESULT_OK && outLength != length) result = KRO_RESULT_GEN_ERROR;
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("PSK Decription failed %d", (int)result);
        _orbinSecretFree(&psk, length);
    } else {
        pPsk->pData = psk;
        pPsk->length = length;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// The PSK the sensor wrapped for the host: ECDH of the host key with certificate B's
// point, K0 = SHA-256 of the secret, K = PRF(K0, label, 4 zero bytes), AES-256-GCM with
// K bytes 32-63.
u32 _orbinUnwrapPsk(const u8* pEccParams, const u8* pX, const u8* pY, const BlobData* pHostPrivateKey,
                    const u8* pWrapped, u32 wrappedLength, BlobData* pPsk) {
    // Every intermediate value (encoded point, ECDH secret, K0 and K) lives on the stack and is
    // wiped on every exit, and both handles are freed. The point is encoded in two passes. Unlike
    // the other sizing calls in this file, an OK sizing pass is accepted here too; a required
    // length above 137 is refused.
    ORBIN_TRACE_ENTER();
    PalEccHandle* hCurve = nullptr;
    PalEccHandle* hPrivate = nullptr;
    u8 point[ORBIN_POINT_MAX];
    u8 secret[ORBIN_SECRET_HANDLE_LEN];
    u8 k0[ORBIN_SHA256_LEN];
    u8 k[ORBIN_PSK_KEY_LEN];
    u32 pointLength = 0;
    u32 result;
    palMemSet(point, 0, sizeof(point));
    do {
        PalEccCurveSpec curve;
        palMemCpy(&curve, pEccParams, sizeof(curve));
        result = palCryptoEccEllipticCurveSet(&curve, &hCurve);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptEccEllipticCurveSet failed with return value %d", (int)result);
            break;
        }
        result = palCryptoEccCreatePrivateKeyHandle(hCurve, pHostPrivateKey->length, pHostPrivateKey->pData, &hPrivate);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoEccCreatePrivateKeyHandle failed with return value %d", (int)result);
            break;
        }
        result = palCryptoEccEncodePublicKey(hCurve, pX, pY, VOB_ECC_CERT_FIELD_LEN, PAL_ECC_FORMAT_POINT, nullptr,
                                             &pointLength);
        if ((result == KRO_RESULT_OK || result == KRO_RESULT_GEN_BUFFER_TOO_SMALL) && pointLength <= sizeof(point)) {
            result = palCryptoEccEncodePublicKey(hCurve, pX, pY, VOB_ECC_CERT_FIELD_LEN, PAL_ECC_FORMAT_POINT, point,
                                                 &pointLength);
        } else if (result == KRO_RESULT_OK) {
            result = KRO_RESULT_GEN_ERROR;
        }
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoEccEncodePublicKey failed with return value %d", (int)result);
            break;
        }
        u32 secretLength = sizeof(secret);
        result = palCryptoECDH(hCurve, hPrivate, point, pointLength, secret, &secretLength);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoECDH failed with return value %d", (int)result);
            break;
        }
        BlobData secretBlob = {secretLength, secret};
        // K0 comes from palPRF with PAL_PRF_SECRET_SHA256 and no label or seed, over only the
        // secretLength bytes that ECDH wrote.
        result = palPRF(&secretBlob, nullptr, 0, nullptr, sizeof(k0), k0, PAL_PRF_SECRET_SHA256);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palPRF failed with return value %d", (int)result);
            break;
        }
        u8 zeroSeed[4] = {0, 0, 0, 0};
        BlobData k0Blob = {sizeof(k0), k0};
        BlobData seed = {sizeof(zeroSeed), zeroSeed};
        // K is 64 bytes derived from K0, the 4-character label and a 4-byte zero seed. Only its
        // upper half, bytes 32-63, is passed on as the AES-256 key.
        result = palSymKeyGen(&k0Blob, kPskUnwrapLabel, &seed, sizeof(k), k);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palSymKeyGen failed with return value %d", (int)result);
            break;
        }
        result = _orbinDecVerifyWithAES_GCM(k + 32, pWrapped, wrappedLength, pPsk);
        if (result != KRO_RESULT_OK) ORBIN_LOG_WARNING("palSecureUnwrap failed with return value %d", (int)result);
    } while (false);
    palMemWipe(k, sizeof(k));
    palMemWipe(k0, sizeof(k0));
    palMemWipe(secret, sizeof(secret));
    palMemWipe(point, sizeof(point));
    palCryptoEccFreeHandle(&hPrivate);
    palCryptoEccFreeHandle(&hCurve);
    ORBIN_TRACE_EXIT();
    return result;
}

u32 _orbinSecurityBasicPairing(OrbinSensorContext* hSensor, OrbinPairingParams* pParams,
                               PalTagValContainer* hContainer) {
    // Builds the 180-byte request, runs the exchange and then checks the chain. Certificate A must
    // verify under the sensor-signing key and certificate B under A's X and Y, before the host
    // private key is used to unwrap the PSK. Both certificates are checked with the curve from
    // pParams, not from the container.
    ORBIN_TRACE_ENTER();
    u8 request[ORBIN_PAIR_BASIC_REQUEST_LEN];
    u8* answer = nullptr;
    u32 wrappedLength = 0;
    BlobData psk = {0, nullptr};
    u32 result;
    palMemSet(request, 0, sizeof(request));
    do {
        result = palCryptoRng(request, ORBIN_PAIR_RH_LEN);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_ERROR("Failed to generate Rh.");
            break;
        }
        // The field size in bytes is rounded up to whole 32-bit words. For example, a bit size of
        // 256 gives (256 + 31) / 32 * 4 = 32, and 521 gives 17 * 4 = 68.
        const u32 bits = kro::loadLe32(pParams->eccParams + 4);
        kro::storeLe32(request + 32, kro::loadLe32(pParams->eccParams));
        kro::storeLe32(request + 36, ((bits + 31) / 32) * 4);
        kro::storeLe32(request + 40, 0);
        // The host's X and Y fill bytes 44-179, which ends exactly at the 180-byte request length.
        palMemCpy(request + 44, pParams->hostPublicKey, ORBIN_PAIR_HOST_KEY_LEN);

        answer = static_cast<u8*>(PAL_MEM_ALLOC(ORBIN_PAIR_BASIC_ANSWER_LEN));
        if (answer == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            result = KRO_RESULT_SYS_OUT_OF_MEMORY;
            break;
        }
        palMemSet(answer, 0, ORBIN_PAIR_BASIC_ANSWER_LEN);
        result = _orbinCmdDoPairBasic(hSensor, request, answer, &wrappedLength);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_ERROR("_orbinCmdDoPairBasic failed with return value %d", (int)result);
            break;
        }

        u8 ssKey[ORBIN_SS_KEY_LEN];
        BlobData key = {sizeof(ssKey), ssKey};
        VobDeviceInfo info = hSensor->deviceInfo;
        result = orbinSecurityGetSSPubKey(&info, &key);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinSecurityGetSSPubKey failed with return value %d", (int)result);
            break;
        }
        // Certificate A sits at the start of the answer and B directly after it. B is checked with
        // A's public key, so the chain runs from the sensor-signing key to A and then to B.
        const u8* certA = answer;
        const u8* certB = answer + VOB_ECC_CERT_LEN;
        result = _orbinSecuritySensorCertificateValidateWithPubKey(hContainer, certA, ssKey,
                                                                   ssKey + VOB_ECC_CERT_FIELD_LEN, pParams->eccParams);
        if (result == KRO_RESULT_OK) {
            result = _orbinSecuritySensorCertificateValidateWithPubKey(
                hContainer, certB, certA + VOB_ECC_CERT_X_OFFSET, certA + VOB_ECC_CERT_Y_OFFSET, pParams->eccParams);
        }
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("_orbinSecuritySensorCertificateValidateWithPubKey for sensor_cert failed with return value %d",
                              (int)result);
            break;
        }

        BlobData hostKey = {0, nullptr};
        result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_HOST_PRIV_KEY, &hostKey.length,
                                                   &hostKey.pData);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Failed to retrive private key blob %d", (int)result);
            break;
        }
        result = _orbinUnwrapPsk(pParams->eccParams, certB + VOB_ECC_CERT_X_OFFSET, certB + VOB_ECC_CERT_Y_OFFSET,
                                 &hostKey, answer + ORBIN_PAIR_WRAPPED_OFFSET, wrappedLength, &psk);
        // The host key has served its purpose: it does not stay in the pairing data.
        if (hostKey.pData != nullptr) palMemWipe(hostKey.pData, hostKey.length);
        palTagValRemoveProperty(hContainer, VOB_STORAGE_HOST_PRIV_KEY);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("_orbinUnwrapPsk failed with return value %d", (int)result);
            break;
        }

        // The identity is the 32 bytes at offset 800 of the answer. It and the PSK are stored only
        // after both certificates have verified and the unwrap has authenticated.
        result = palTagValSetBlobDataProperty(hContainer, VOB_STORAGE_PSK_ID, 1, ORBIN_PAIR_PSK_ID_LEN,
                                              answer + ORBIN_PAIR_PSK_ID_OFFSET);
        if (result == KRO_RESULT_OK) {
            result = palTagValSetBlobDataProperty(hContainer, VOB_STORAGE_PSK, 1, psk.length, psk.pData);
        }
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Adding PSK blob to pairing container failed with return value %d", (int)result);
        }
    } while (false);
    // Runs on every path: the PSK blob is freed, the whole 1092-byte answer buffer is wiped and
    // freed, and the request holding Rh is wiped.
    orbinBlobFree(&psk, true);
    _orbinSecretFree(&answer, ORBIN_PAIR_BASIC_ANSWER_LEN);
    palMemWipe(request, sizeof(request));
    ORBIN_TRACE_EXIT();
    return result;
}

// ---- Pairing data ----------------------------------------------------------------------

u32 _orbinSecuritySetPairingData(OrbinSensorContext* hSensor, PalTagValContainer* hContainer) {
    // Keeps existing pairing data and reports OK without touching the container. Otherwise it
    // serialises the container in two passes, treating an empty result as an error, then wraps it
    // into hSensor->pairingData and sets justPaired. The plain serialisation is wiped and freed on
    // every path.
    ORBIN_TRACE_ENTER();
    if (hSensor->pairingData.pData != nullptr) {
        ORBIN_LOG_VERBOSE("pairingData is already set");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_OK;
    }
    u32 length = 0;
    u8* serialised = nullptr;
    u32 result = palTagValGetContainerDataAsBlob(hContainer, &length, nullptr);
    if (result == KRO_RESULT_OK && length != 0) {
        serialised = static_cast<u8*>(PAL_MEM_ALLOC(length));
        result = serialised == nullptr ? (u32)KRO_RESULT_SYS_OUT_OF_MEMORY
                                       : palTagValGetContainerDataAsBlob(hContainer, &length, serialised);
    } else if (result == KRO_RESULT_OK) {
        result = KRO_RESULT_GEN_ERROR;
    }
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palTagValGetContainerDataAsBlob failed with return value %d", (int)result);
    } else {
        BlobData plain = {length, serialised};
        result = _wrapPairingData(&plain, &hSensor->pairingData);
        if (result != KRO_RESULT_OK) ORBIN_LOG_WARNING("_wrapPairingData failed with return value %d", (int)result);
        // No session was established with these secrets yet: the first command that
        // needs the channel establishes it (orbinCmdSend).
        if (result == KRO_RESULT_OK) hSensor->justPaired = 1;
    }
    _orbinSecretFree(&serialised, length);
    ORBIN_TRACE_EXIT();
    return result;
}

// Hands the pairing data out when the caller's buffer holds it; otherwise 116 with
// the size, and the hand-out stays pending for the next call.
u32 _orbinPairingDataHandOut(OrbinSensorContext* hSensor, BlobData* pOut) {
    // A null pOut->pData always gets the size back. For example, with 300 bytes of pairing data a
    // 256-byte buffer gets 300 and sets pending; a later call with 300 or more bytes gets the copy
    // and clears the flag.
    const u32 length = hSensor->pairingData.length;
    if (pOut->pData != nullptr && pOut->length >= length) {
        palMemCpy(pOut->pData, hSensor->pairingData.pData, length);
        pOut->length = length;
        hSensor->pairingOutputPending = 0;
        return KRO_RESULT_OK;
    }
    pOut->length = length;
    hSensor->pairingOutputPending = 1;
    return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
}

}  // namespace

// Handles three entry cases. If pairing data is present, a pending hand-out is retried and any
// other request is denied. If the sensor is not pairable, the call returns OK with no data.
// Otherwise a full pairing runs.
u32 orbinSecurityDoPair(OrbinSensorContext* hSensor, ActionInfo* pActionInfo, BlobData* pIn, BlobData* pOut) {
    ORBIN_TRACE_ENTER();
    if (pActionInfo == nullptr) {
        ORBIN_LOG_ERROR("pActionInfo parameter is null");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pOut == nullptr) {
        ORBIN_LOG_ERROR("pOut parameter is null");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Set before any outcome, so every return past this point reports ACTION_DONE with value 0.
    pActionInfo->action = ACTION_DONE;
    pActionInfo->value = 0;

    if (hSensor->pairingData.pData != nullptr) {
        u32 result;
        // This is the second call of the size protocol. It succeeds only once the caller's buffer
        // holds the whole wrapped data.
        if (hSensor->pairingOutputPending) {
            result = _orbinPairingDataHandOut(hSensor, pOut);
            if (result != KRO_RESULT_OK) {
                // The new pairing data stays: the caller asks again with the size given.
                ORBIN_LOG_ERROR(
                    "Invalid output buffer size, caller should have obtained correct buffer size from previous call");
            }
        } else {
            ORBIN_LOG_WARNING("Pairing invoked for already paired sensor. Unpair before invoking Pairing !");
            result = KRO_RESULT_GEN_OPERATION_DENIED;
        }
        ORBIN_TRACE_EXIT();
        return result;
    }

    // Only a sensor in the provisioning state that pairs can be paired: any other
    // answers 0 with the warning and hands out no pairing data.
    if (hSensor->deviceInfo.provisioningState != ORBIN_PROVISIONING_PAIRABLE) {
        ORBIN_LOG_WARNING("Skipping pairing: sensors is not secure");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_OK;
    }

    u32 result;
    // keep is set only after the pairing data has been stored and a hand-out attempted. Every
    // earlier break runs _orbinPairingDataDrop, which clears the flags as well.
    bool keep = false;
    PalTagValContainer* hContainer = nullptr;
    OrbinPairingParams* pParams = nullptr;
    do {
        result = palTagValContainerInit(&hContainer);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValContainerInit is failed with: %d", (int)result);
            break;
        }
        pParams = static_cast<OrbinPairingParams*>(PAL_MEM_ALLOC(sizeof(OrbinPairingParams)));
        u8* hostKey = static_cast<u8*>(PAL_MEM_ALLOC(ORBIN_PAIR_HOST_KEY_LEN));
        if (pParams == nullptr || hostKey == nullptr) {
            if (hostKey != nullptr) PAL_MEM_FREE(hostKey);
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            result = KRO_RESULT_SYS_OUT_OF_MEMORY;
            break;
        }
        palMemSet(pParams, 0, sizeof(*pParams));
        palMemSet(hostKey, 0, ORBIN_PAIR_HOST_KEY_LEN);
        pParams->algorithm = ORBIN_PAIR_ALGORITHM_ECC;
        orbinSecurityEccParamsGet(pParams->eccParams);
        pParams->hostPublicKey = hostKey;

        // The key pair comes first, then the certificate over its public half; both security modes
        // use the two.
        result = _orbinSecurityGenHostKeyPair(pParams, hContainer);
        if (result != KRO_RESULT_OK) break;
        result = _orbinSecurityPreparePairingParams(pParams);
        if (result != KRO_RESULT_OK) break;

        if (hSensor->deviceInfo.advancedSecurity != 0) {
            ORBIN_LOG_STATUS("Pairing in advanced security mode. ");
            result = _orbinSecurityAdvancedPairing(hSensor, pParams, hContainer);
        } else {
            ORBIN_LOG_STATUS("Pairing in basic security mode. ");
            result = _orbinSecurityBasicPairing(hSensor, pParams, hContainer);
        }
        // The record is freed as soon as the mode-specific exchange ends, whether it succeeded or
        // not. The pointer is cleared so the final cleanup does not free the record a second time.
        _orbinSecurityFreePairingParams(pParams);
        pParams = nullptr;
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Pairing failed. ");
            break;
        }

        // The version word is added last, just before serialisation, so it is part of the wrapped
        // data.
        result = palTagValSetWordProperty(hContainer, VOB_STORAGE_VERSION, 0);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValSetWordProperty is failed to set Pairing Data version: %d", (int)result);
            break;
        }
        result = _orbinSecuritySetPairingData(hSensor, hContainer);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("_orbinSecuritySetPairingData failed with return value %d", (int)result);
            break;
        }
        // keep is set even when the hand-out reports KRO_RESULT_GEN_BUFFER_TOO_SMALL. The wrapped
        // data and the pending flag must survive so the caller's second call can collect them.
        result = _orbinPairingDataHandOut(hSensor, pOut);
        keep = true;
    } while (false);

    if (!keep) _orbinPairingDataDrop(hSensor);
    _orbinSecurityFreePairingParams(pParams);
    palTagValContainerUninit(hContainer);
    ORBIN_TRACE_EXIT();
    return result;
}

// Returns OK in the first two cases. Only in the pairable case can the session close fail, and
// then the pairing data is kept.
u32 orbinSecurityDoUnPair(OrbinSensorContext* hSensor, ActionInfo* pActionInfo, BlobData* pIn, BlobData* pOut) {
    ORBIN_TRACE_ENTER();
    if (pActionInfo == nullptr) {
        ORBIN_LOG_ERROR("pActionInfo parameter is null");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    pActionInfo->action = ACTION_DONE;
    pActionInfo->value = 0;
    u32 result = KRO_RESULT_OK;
    if (!orbinTlsChannelRequired(hSensor->deviceInfo.provisioningState) && hSensor->pairingData.pData != nullptr) {
        // The host paired with this sensor, which now claims a state without a
        // channel: the host forgets the pairing, and the sensor is used as it claims.
        ORBIN_LOG_WARNING("Sensor claims provisioning state %d: the host's pairing data is dropped",
                          (int)hSensor->deviceInfo.provisioningState);
        // The result of this close is not checked, so the data is dropped even if closing fails.
        orbinTlsSessionClose(hSensor, 0);
        _orbinPairingDataDrop(hSensor);
    } else if (hSensor->deviceInfo.provisioningState != ORBIN_PROVISIONING_PAIRABLE) {
        // Nothing is changed: the pairing data and any session stay.
        ORBIN_LOG_WARNING("Skipping unpairing: sensor is not in a pairable provisioning state");
    } else {
        // This also runs when no pairing data is present; on success the flags are cleared all the
        // same.
        result = orbinTlsSessionClose(hSensor, 1);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinTlsSessionClose failed with status %d", (int)result);
        } else {
            _orbinPairingDataDrop(hSensor);
        }
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Fills the caller's container from a fresh unwrap on each call, then releases the plain copy. Any
// unwrap failure is reported as KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, whatever the platform's own
// error was. hSensor is used without a null check.
u32 orbinSecurityGetPairingData(OrbinSensorContext* hSensor, PalTagValContainer* hContainer) {
    ORBIN_TRACE_ENTER();
    if (hSensor->pairingData.pData == nullptr) {
        ORBIN_LOG_ERROR("no pairing data");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BlobData plain = {0, nullptr};
    u32 result = _unwrapPairingData(&hSensor->pairingData, &plain);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("_unwrapPairingData failed with return value %d", (int)result);
        ORBIN_LOG_WARNING("Need to unpair the senson");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    }
    // The container is loaded from the plain serialisation, the counterpart of the serialisation
    // done when the data was stored.
    result = palTagValSetBlobAsContainerData(hContainer, plain.length, plain.pData);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palTagValGetContainerDataAsBlob failed with return value %d", (int)result);
    }
    orbinBlobFree(&plain, true);
    ORBIN_TRACE_EXIT();
    return result;
}

// Returns 1 or 0 rather than a result code. A null context counts as having no pairing data.
u32 orbinSecurityIsPairingDataPresent(OrbinSensorContext* hSensor) {
    if (hSensor != nullptr && hSensor->pairingData.pData != nullptr) return 1;
    ORBIN_LOG_WARNING("Pairing data is not present. Need to perform pairing");
    return 0;
}
