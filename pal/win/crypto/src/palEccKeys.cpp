// Elliptic-curve keys over CNG: curve handles (P-256, P-384, P-521), key pairs, key
// handles from raw coordinates, key export, ECDH handed out as a secret handle, and
// ECDSA with DER signatures. Key handles keep key bytes only; every operation imports
// its CNG key from them and destroys it before returning.
#include <initializer_list>

#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"
#include "winapi/bcrypt.h"
#include "winapi/kernel32.h"
#include "winapi/wincrypt.h"

namespace {

// One supported curve: its size in bits, the CNG algorithm names for its ECDH and ECDSA providers,
// and the four blob magic values that palCryptoEccEllipticCurveSet copies into the curve's
// provider attribute in the order listed.
struct CurveRow {
    u32 bits;
    LPCWSTR ecdhAlg;
    LPCWSTR ecdsaAlg;
    u32 magics[4];  // ECDH public, ECDH private, ECDSA public, ECDSA private
};

// Searched by bit size only. A spec asking for any other size, such as 224, matches no row, and
// the curve is refused with GEN_BAD_PARAM.
const CurveRow kCurves[] = {
    {256, BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECDSA_P256_ALGORITHM,
     {BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC, BCRYPT_ECDSA_PUBLIC_P256_MAGIC,
      BCRYPT_ECDSA_PRIVATE_P256_MAGIC}},
    {384, BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_ECDSA_P384_ALGORITHM,
     {BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC, BCRYPT_ECDSA_PUBLIC_P384_MAGIC,
      BCRYPT_ECDSA_PRIVATE_P384_MAGIC}},
    {521, BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_ECDSA_P521_ALGORITHM,
     {BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC, BCRYPT_ECDSA_PUBLIC_P521_MAGIC,
      BCRYPT_ECDSA_PRIVATE_P521_MAGIC}},
};

// The CNG blob header is two 32-bit fields (magic, cbKey), so it is 8 bytes. Key bytes start right
// after it in every blob built or parsed here.
const u32 kEccBlobHeaderLen = sizeof(BCRYPT_ECCKEY_BLOB);

// Takes the pointer by reference and nulls it, so cleanup paths can call it again or on a buffer
// that was never allocated. `length` must be the size the buffer was allocated with, or part of it
// stays unwiped.
void freeWiped(u8*& buffer, u32 length) {
    if (buffer == nullptr) return;
    palMemWipe(buffer, length);
    PAL_MEM_FREE(buffer);
    buffer = nullptr;
}

// A handle with an empty attribute list.
PalEccHandle* newHandle(u32 magic) {
    // The list head lives in its own allocation, and a null head means no attributes yet. If that
    // allocation fails the handle itself is freed, so callers see either null or a complete empty
    // handle.
    PalEccHandle* handle = (PalEccHandle*)PAL_MEM_ALLOC(sizeof(PalEccHandle));
    if (handle == nullptr) return nullptr;
    handle->magic = magic;
    handle->templates = (PalCryptoAttrNode**)PAL_MEM_ALLOC(sizeof(PalCryptoAttrNode*));
    if (handle->templates == nullptr) {
        PAL_MEM_FREE(handle);
        return nullptr;
    }
    *handle->templates = nullptr;
    return handle;
}

// Creates the attribute and appends it to the handle's list. A creation failure is returned
// without touching the list; otherwise the add's status is returned.
u32 attach(PalEccHandle* handle, u32 type, const void* value, u32 length) {
    PalCryptoAttr* attr = nullptr;
    u32 status = palCryptoAttrCreate(type, value, length, &attr);
    if (status != KRO_RESULT_OK) return status;
    return palCryptoTemplateAdd(handle->templates, attr, 1);
}

// Hand out a new key handle whose one attribute is a copy of `value` (the caller's
// buffer, null when its allocation failed; the caller wipes and frees it).
u32 handOutKey(u32 magic, u32 type, const u8* value, u32 length, PalEccHandle** phKey) {
    // The handle and the caller's buffer are both checked after the attempt, so either failed
    // allocation yields SYS_OUT_OF_MEMORY.
    PalEccHandle* handle = newHandle(magic);
    u32 status = KRO_RESULT_OK;
    if (value == nullptr || handle == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        status = attach(handle, type, value, length);
    }
    // On success the local pointer is cleared so the free below does nothing. On any failure the
    // free releases the part-built handle, and *phKey keeps whatever the caller stored, which the
    // callers here set to null first.
    if (status == KRO_RESULT_OK) {
        *phKey = handle;
        handle = nullptr;
    }
    palCryptoEccFreeHandle(&handle);
    return status;
}

// True only when both handles exist and each has its attribute list; the key operations use it as
// their null check.
bool listsPresent(const PalEccHandle* a, const PalEccHandle* b) {
    return a != nullptr && a->templates != nullptr && b != nullptr && b->templates != nullptr;
}

// A CNG key blob {magic, cbKey = L} followed by the key attribute, which must be
// exactly `parts` x L bytes (a key of another curve is refused before any copy).
u8* buildKeyBlob(PalEccHandle* key, u32 type, u32 magic, u32 L, u32 parts, u32* pBlobLen, u32* pStatus) {
    // Example: a P-256 public key has L 32 and two parts, so 64 value bytes and a 72-byte blob. A
    // private key has three parts, so 96 value bytes and 104 in all.
    const u32 valueLen = parts * L;
    u8* blob = (u8*)PAL_MEM_ALLOC(kEccBlobHeaderLen + valueLen);
    if (blob == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        *pStatus = KRO_RESULT_SYS_OUT_OF_MEMORY;
        return nullptr;
    }
    BCRYPT_ECCKEY_BLOB header = {magic, L};
    palMemCpy(blob, &header, sizeof(header));
    u32 len = valueLen;
    // len goes in as the room available and comes back as the attribute's real length. Any
    // difference means the key does not fit this curve.
    u32 status = palCryptoEccGetAttribute(type, key, &len, blob + kEccBlobHeaderLen);
    if (status != KRO_RESULT_OK || len != valueLen) {
        CRYPTO_LOG_ERROR("pDP->param_len has invalid size.");
        freeWiped(blob, kEccBlobHeaderLen + valueLen);
        *pStatus = KRO_RESULT_GEN_BAD_PARAM;
        return nullptr;
    }
    *pBlobLen = kEccBlobHeaderLen + valueLen;
    *pStatus = KRO_RESULT_OK;
    return blob;
}

// A CNG key imported from a key handle's bytes (without validation: they were
// checked when the handle was made). The blob is wiped and freed before returning.
u32 importKey(PalEccHandle* key, BCRYPT_ALG_HANDLE alg, bool isPrivate, u32 magic, u32 L,
              BCRYPT_KEY_HANDLE* phKey) {
    *phKey = nullptr;
    // Overwritten by buildKeyBlob on both of its paths before it is read.
    u32 status = KRO_RESULT_GEN_INVALID;
    u32 blobLen = 0;
    // Public bytes are X then Y (two parts); private bytes are X, Y then D (three parts). The
    // magic comes from the caller, so the same stored bytes import as an ECDH key or an ECDSA key
    // depending on which provider and magic are passed.
    u8* blob = buildKeyBlob(key, isPrivate ? PAL_ATTR_PRIVATE_KEY : PAL_ATTR_PUBLIC_KEY, magic, L, isPrivate ? 3 : 2,
                            &blobLen, &status);
    if (blob == nullptr) return status;
    NTSTATUS nt = BCryptImportKeyPair(alg, nullptr, isPrivate ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, phKey,
                                      blob, blobLen, BCRYPT_NO_KEY_VALIDATION);
    // The blob is wiped whether or not the import worked, since it holds the raw key.
    freeWiped(blob, blobLen);
    // On failure *phKey is reset, so callers that destroy it in their cleanup never touch a value
    // left by a failed import.
    if (!NT_SUCCESS(nt)) {
        *phKey = nullptr;
        if (isPrivate)
            CRYPTO_LOG_WARNING("Could not import private key, ntstatus = 0x%X.", (unsigned)nt);
        else
            CRYPTO_LOG_WARNING("Could not import public key, ntstatus = 0x%X.", (unsigned)nt);
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    return KRO_RESULT_OK;
}

// Read a key attribute of exactly `parts` x L bytes into a new tracked buffer.
u32 readKeyAttribute(PalEccHandle* key, u32 type, u32 L, u32 parts, u8** pBuffer) {
    const u32 valueLen = parts * L;
    u8* buffer = (u8*)PAL_MEM_ALLOC(valueLen);
    if (buffer == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    u32 len = valueLen;
    u32 status = palCryptoEccGetAttribute(type, key, &len, buffer);
    // A BAD_PARAM from the attribute read is passed through as is. Any other failure, or a length
    // that is not exactly parts x L, is turned into BAD_PARAM here.
    if (status == KRO_RESULT_GEN_BAD_PARAM) {
        freeWiped(buffer, valueLen);
        return status;  // "Bad Key param." already logged
    }
    if (status != KRO_RESULT_OK || len != valueLen) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        freeWiped(buffer, valueLen);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *pBuffer = buffer;
    // The caller now owns the buffer and must release it with freeWiped and the same parts x L
    // length.
    return KRO_RESULT_OK;
}

// Checks shared by the key exports (handles, length pointer, curve), then the key's
// `parts` x L bytes in a new tracked buffer; *pL receives the curve's L.
u32 exportKeyBytes(PalEccHandle* hCurve, PalEccHandle* hKey, const u32* pLen, u32 type, u32 parts, u32* pL,
                   u8** pBuffer) {
    // Only the pointer pLen is checked here; the callers compare *pLen with L after the read.
    if (!listsPresent(hCurve, hKey) || pLen == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    if (dp == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    *pL = dp->param_len;
    // L is taken from the curve, not from the key, so a key made for a curve of another size fails
    // the exact length check in readKeyAttribute.
    return readKeyAttribute(hKey, type, *pL, parts, pBuffer);
}

}  // namespace

u32 palCryptoEccEllipticCurveSet(const PalEccCurveSpec* pSpec, PalEccHandle** phCurve) {
    if (pSpec == nullptr || phCurve == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *phCurve = nullptr;
    u32 status = KRO_RESULT_GEN_INVALID;
    BCRYPT_ALG_HANDLE ecdh = nullptr;
    BCRYPT_ALG_HANDLE ecdsa = nullptr;
    bool ecdhAttached = false;
    bool ecdsaAttached = false;
    const CurveRow* row = nullptr;
    PalEccCurveParams params;
    PalEccProvider provider;
    NTSTATUS nt;
    // Both structs are zeroed, so fields not set below, and any padding, are zero in the attribute
    // copies.
    palMemSet(&params, 0, sizeof(params));
    palMemSet(&provider, 0, sizeof(provider));

    // *phCurve was cleared before this first allocation, so every failure from here on returns
    // with it null.
    PalEccHandle* curve = newHandle(PAL_ECC_MAGIC_CURVE);
    if (curve == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    params.curveId = pSpec->curveId;
    params.bits = pSpec->bits;
    // Bytes per coordinate, the bit size rounded up to whole 32-bit words: 256 gives (287/32)*4 =
    // 32, and 384 gives (415/32)*4 = 48.
    params.param_len = ((pSpec->bits + 31) / 32) * 4;
    for (const CurveRow& r : kCurves)
        if (r.bits == pSpec->bits) row = &r;
    if (row == nullptr) {
        CRYPTO_LOG_WARNING("Unsupported strength curve parameter.");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    // Each provider opened here must be closed exactly once: by the cleanup at out while it is not
    // yet attached, and by palCryptoEccFreeHandle once it is.
    nt = BCryptOpenAlgorithmProvider(&ecdh, row->ecdhAlg, nullptr, 0);
    if (!NT_SUCCESS(nt)) {
        // Kept null after a failed open, so the cleanup does not close it.
        ecdh = nullptr;
        CRYPTO_LOG_WARNING("Error during BCryptOpenAlgorithmProvider(ECDH), ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    nt = BCryptOpenAlgorithmProvider(&ecdsa, row->ecdsaAlg, nullptr, 0);
    if (!NT_SUCCESS(nt)) {
        ecdsa = nullptr;
        CRYPTO_LOG_WARNING("Error during BCryptOpenAlgorithmProvider(ECDSA), ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // The provider record repeats both algorithm handles. palCryptoEccFreeHandle closes providers
    // only through the ECDH_ALG and ECDSA_ALG attributes, so this copy adds no second close.
    provider.hEcdhAlg = ecdh;
    provider.hEcdsaAlg = ecdsa;
    provider.ecdhPublicMagic = row->magics[0];
    provider.ecdhPrivateMagic = row->magics[1];
    provider.ecdsaPublicMagic = row->magics[2];
    provider.ecdsaPrivateMagic = row->magics[3];

    status = attach(curve, PAL_ATTR_CURVE_PARAMS, &params, sizeof(params));
    if (status != KRO_RESULT_OK) goto out;
    status = attach(curve, PAL_ATTR_ECDH_ALG, &ecdh, sizeof(ecdh));
    if (status != KRO_RESULT_OK) goto out;
    // Set only after the attach succeeds; from here the handle owns the ECDH provider, and freeing
    // the handle closes it.
    ecdhAttached = true;
    status = attach(curve, PAL_ATTR_ECDSA_ALG, &ecdsa, sizeof(ecdsa));
    if (status != KRO_RESULT_OK) goto out;
    ecdsaAttached = true;
    status = attach(curve, PAL_ATTR_PROVIDER, &provider, sizeof(provider));
    if (status != KRO_RESULT_OK) goto out;
    *phCurve = curve;
    return KRO_RESULT_OK;

out:
    // Providers the handle does not own yet are closed here, the others with it.
    if (ecdh != nullptr && !ecdhAttached) BCryptCloseAlgorithmProvider(ecdh, 0);
    if (ecdsa != nullptr && !ecdsaAttached) BCryptCloseAlgorithmProvider(ecdsa, 0);
    // Frees the curve on every failure, which closes whichever providers it already owns.
    palCryptoEccFreeHandle(&curve);
    return status;
}

u32 palCryptoEccFreeHandle(PalEccHandle** phObj) {
    // A null pointer or an already freed handle is accepted and reports OK, which lets cleanup
    // paths call this unconditionally.
    if (phObj == nullptr || *phObj == nullptr) return KRO_RESULT_OK;
    PalEccHandle* handle = *phObj;
    if (handle->templates != nullptr) {
        PalCryptoAttr* capiKey = nullptr;
        PalCryptoAttr* ecdhAlg = nullptr;
        PalCryptoAttr* ecdsaAlg = nullptr;
        palCryptoAttrFind(handle->templates, PAL_ATTR_CAPI_KEY, &capiKey);
        palCryptoAttrFind(handle->templates, PAL_ATTR_ECDH_ALG, &ecdhAlg);
        palCryptoAttrFind(handle->templates, PAL_ATTR_ECDSA_ALG, &ecdsaAlg);
        // Each of these attributes must hold exactly 8 bytes. Any other length stops the free with
        // BAD_PARAM before anything is released, leaving the handle and its list in place.
        for (PalCryptoAttr* attr : {capiKey, ecdhAlg, ecdsaAlg}) {
            if (attr != nullptr && attr->ulValueLen != 8) {
                CRYPTO_LOG_ERROR("pAttr->ulValueLen has invalid size.");
                return KRO_RESULT_GEN_BAD_PARAM;
            }
        }
        if (capiKey != nullptr) {
            HCRYPTKEY key;
            palMemCpy(&key, capiKey->pValue, sizeof(key));
            // A stored zero key handle is skipped.
            if (key != 0) CryptDestroyKey(key);
        }
        // Null provider handles are skipped.
        for (PalCryptoAttr* attr : {ecdhAlg, ecdsaAlg}) {
            if (attr == nullptr) continue;
            BCRYPT_ALG_HANDLE alg;
            palMemCpy(&alg, attr->pValue, sizeof(alg));
            if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
        }
        palCryptoTemplateFree(handle->templates);
    }
    // The handle struct is wiped before release and the caller's pointer is cleared, so a second
    // call on the same variable is a no-op.
    palMemWipe(handle, sizeof(*handle));
    PAL_MEM_FREE(handle);
    *phObj = nullptr;
    return KRO_RESULT_OK;
}

u32 palCryptoEccKeypairGenerate(PalEccHandle* hCurve, const BlobData* pSeed, PalEccHandle** phPublic,
                                PalEccHandle** phPrivate) {
    if (hCurve == nullptr || phPublic == nullptr || phPrivate == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Any seed, even an empty one, is refused before the outputs are written.
    if (pSeed != nullptr) {
        CRYPTO_LOG_WARNING("Seed received. Key derived from seed not implemented.");
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    *phPublic = nullptr;
    *phPrivate = nullptr;
    // Both come from the curve handle's attributes; a curve missing either one is reported as
    // SYS_CALL_FAILED.
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    PalEccProvider* prov = palCryptoEccGetProvider(hCurve);
    if (dp == nullptr || prov == nullptr) return KRO_RESULT_SYS_CALL_FAILED;

    u32 status = KRO_RESULT_GEN_INVALID;
    BCRYPT_KEY_HANDLE key = nullptr;
    PalEccHandle* pub = nullptr;
    PalEccHandle* priv = nullptr;
    u8* blob = nullptr;
    ULONG blobLen = 0;
    ULONG written = 0;
    BCRYPT_ECCKEY_BLOB header;
    // The pair is made with the ECDH provider. Because handles keep only bytes, the ECDSA
    // functions later import the same bytes under the ECDSA magic.
    NTSTATUS nt = BCryptGenerateKeyPair(prov->hEcdhAlg, &key, dp->bits, 0);
    if (!NT_SUCCESS(nt)) {
        key = nullptr;
        CRYPTO_LOG_WARNING("Could not generate asymmetric key pair, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    nt = BCryptFinalizeKeyPair(key, 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_WARNING("Could not finalize asymmetric key pair generation, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // Both handles are made before the export, so an allocation failure stops the work before any
    // key bytes are copied out.
    pub = newHandle(PAL_ECC_MAGIC_PUBLIC);
    priv = newHandle(PAL_ECC_MAGIC_PRIVATE);
    if (pub == nullptr || priv == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    // This first call only asks for the blob size in blobLen; the second call fills the blob and
    // reports the bytes written.
    nt = BCryptExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &blobLen, 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_WARNING("Could not export private key blob, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    blob = (u8*)PAL_MEM_ALLOC(blobLen);
    if (blob == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    nt = BCryptExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob, blobLen, &written, 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_WARNING("Could not export private key blob, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    palMemCpy(&header, blob, sizeof(header));
    // The blob must be a header plus exactly three coordinates of the curve's length. Example for
    // P-256: cbKey is 32 and written is 8 + 96 = 104.
    if (written < kEccBlobHeaderLen || header.cbKey != dp->param_len ||
        written != kEccBlobHeaderLen + 3 * header.cbKey) {
        CRYPTO_LOG_ERROR("pDP->param_len has invalid size.");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    // Both attributes start at the same body offset. The public key is the first 2 x cbKey bytes
    // (X, Y), and the private key is all 3 x cbKey bytes (X, Y, D).
    status = attach(pub, PAL_ATTR_PUBLIC_KEY, blob + kEccBlobHeaderLen, 2 * header.cbKey);
    if (status == KRO_RESULT_OK)
        status = attach(priv, PAL_ATTR_PRIVATE_KEY, blob + kEccBlobHeaderLen, 3 * header.cbKey);
    if (status != KRO_RESULT_OK) goto out;
    *phPublic = pub;
    *phPrivate = priv;
    // Cleared after the hand-off so the frees below release nothing the caller now owns. The
    // success path falls through into the same cleanup.
    pub = nullptr;
    priv = nullptr;

out:
    // The CNG key is destroyed on every path, success included, since the handles keep only the
    // bytes.
    if (key != nullptr) BCryptDestroyKey(key);
    // Uses blobLen, the allocated size, so the whole private blob is wiped; a null blob is
    // skipped.
    freeWiped(blob, blobLen);
    palCryptoEccFreeHandle(&pub);
    palCryptoEccFreeHandle(&priv);
    return status;
}

u32 palCryptoEccExportPublicKey(PalEccHandle* hCurve, u32* pLen, u8* pX, u8* pY, PalEccHandle* hPublic) {
    u32 L = 0;
    u8* xy = nullptr;
    // Two parts: X then Y, L bytes each.
    u32 status = exportKeyBytes(hCurve, hPublic, pLen, PAL_ATTR_PUBLIC_KEY, 2, &L, &xy);
    if (status != KRO_RESULT_OK) return status;
    // A null destination, or a *pLen below L, reports L in *pLen with BUFFER_TOO_SMALL, so a
    // caller can learn the size first. For example, *pLen 32 on a P-384 curve comes back as 48.
    if (pX == nullptr || pY == nullptr || *pLen < L) {
        *pLen = L;
        status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    } else {
        // Each coordinate is byte-reversed separately, undoing the reversal
        // palCryptoEccCreatePublicKeyHandle applies on input.
        palCryptoReverseBytes(xy, L);
        palCryptoReverseBytes(xy + L, L);
        palMemCpy(pX, xy, L);
        palMemCpy(pY, xy + L, L);
        *pLen = L;
    }
    // Wiped on both paths; 2 x L is the size readKeyAttribute allocated.
    freeWiped(xy, 2 * L);
    return status;
}

u32 palCryptoEccExportPrivateKey(PalEccHandle* hCurve, u32* pLen, u8* pD, PalEccHandle* hPrivate) {
    u32 L = 0;
    u8* xyd = nullptr;
    // Only D, the third L-byte part at offset 2 x L, is given out; X and Y are read but not
    // returned.
    u32 status = exportKeyBytes(hCurve, hPrivate, pLen, PAL_ATTR_PRIVATE_KEY, 3, &L, &xyd);
    if (status != KRO_RESULT_OK) return status;
    if (pD == nullptr || *pLen < L) {
        *pLen = L;
        status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    } else {
        // The reversal undoes the one palCryptoEccCreatePrivateKeyHandle applies to D, so D
        // round-trips in the caller's byte order.
        palCryptoReverseBytes(xyd + 2 * L, L);
        palMemCpy(pD, xyd + 2 * L, L);
        *pLen = L;
    }
    freeWiped(xyd, 3 * L);
    return status;
}

u32 palCryptoEccCreatePublicKeyHandle(PalEccHandle* hCurve, u32 fieldLen, const u8* pX, const u8* pY,
                                      PalEccHandle** phPublic) {
    if (phPublic == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *phPublic = nullptr;
    // Checked after *phPublic is cleared, so these failures also leave the output null.
    if (hCurve == nullptr || hCurve->templates == nullptr || pX == nullptr || pY == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // fieldLen is bounded both ways: above by PAL_ECC_MAX_FIELD_LEN and below by the curve's L.
    if (fieldLen > PAL_ECC_MAX_FIELD_LEN) {
        CRYPTO_LOG_WARNING("Invalid signature received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    if (dp == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    const u32 L = dp->param_len;
    if (fieldLen < L) {
        CRYPTO_LOG_WARNING("Invalid signature received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Only the first L bytes of pX and of pY are read, whatever fieldLen is. For example, fieldLen
    // 40 on P-256 takes 32 bytes of each.
    u8* xy = (u8*)PAL_MEM_ALLOC(2 * L);
    if (xy != nullptr) {
        palMemCpy(xy, pX, L);
        palCryptoReverseBytes(xy, L);
        palMemCpy(xy + L, pY, L);
        palCryptoReverseBytes(xy + L, L);
    }
    // A null xy from a failed allocation is passed on, and handOutKey turns it into
    // SYS_OUT_OF_MEMORY.
    u32 status = handOutKey(PAL_ECC_MAGIC_PUBLIC, PAL_ATTR_PUBLIC_KEY, xy, 2 * L, phPublic);
    freeWiped(xy, 2 * L);
    return status;
}

u32 palCryptoEccCreatePrivateKeyHandle(PalEccHandle* hCurve, u32 length, const u8* pD, PalEccHandle** phPrivate) {
    if (phPrivate == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *phPrivate = nullptr;
    if (hCurve == nullptr || hCurve->templates == nullptr || pD == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    if (dp == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    const u32 L = dp->param_len;
    // Unlike the public key, the scalar must be exactly L bytes; longer input is refused.
    if (length != L) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Same layout as a generated private key, X, Y, D, so buildKeyBlob accepts it as three parts.
    u8* xyd = (u8*)PAL_MEM_ALLOC(3 * L);
    if (xyd != nullptr) {
        // X and Y unknown (zero); D given big-endian.
        palMemSet(xyd, 0, 2 * L);
        palMemCpy(xyd + 2 * L, pD, L);
        palCryptoReverseBytes(xyd + 2 * L, L);
    }
    u32 status = handOutKey(PAL_ECC_MAGIC_PRIVATE, PAL_ATTR_PRIVATE_KEY, xyd, 3 * L, phPrivate);
    freeWiped(xyd, 3 * L);
    return status;
}

u32 palCryptoECDH(PalEccHandle* hCurve, PalEccHandle* hPrivate, const u8* pPeerPoint, u32 peerLen, u8* pOut,
                  u32* pOutLen) {
    // A zero peerLen is refused along with the null pointers.
    if (!listsPresent(hCurve, hPrivate) || pPeerPoint == nullptr || peerLen == 0 || pOutLen == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Only a private key handle is accepted; a public handle carries a different magic and is
    // refused.
    if (hPrivate->magic != PAL_ECC_MAGIC_PRIVATE) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    PalEccProvider* prov = palCryptoEccGetProvider(hCurve);
    if (dp == nullptr || prov == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    // With no output buffer this is a size query: it reports the secret handle record's size and
    // returns OK, not BUFFER_TOO_SMALL, without doing any key work.
    if (pOut == nullptr) {
        *pOutLen = sizeof(PalSecretHandle);
        return KRO_RESULT_OK;
    }
    const u32 L = dp->param_len;
    u32 status = KRO_RESULT_GEN_INVALID;
    BCRYPT_KEY_HANDLE privKey = nullptr;
    BCRYPT_KEY_HANDLE pubKey = nullptr;
    BCRYPT_SECRET_HANDLE secret = nullptr;
    u8* pubBlob = nullptr;
    const u32 pubBlobLen = kEccBlobHeaderLen + 2 * L;
    u32 coordLen = 0;
    NTSTATUS nt;
    PalSecretHandle record;

    status = importKey(hPrivate, prov->hEcdhAlg, true, prov->ecdhPrivateMagic, L, &privKey);
    if (status != KRO_RESULT_OK) goto out;

    // The peer's point: one uncompressed point with coordinates of the curve's length.
    status = palCryptoEccDecodePublicKey(hCurve, PAL_ECC_FORMAT_POINT, pPeerPoint, peerLen, nullptr, nullptr,
                                         &coordLen);
    // The first decode passes null outputs and is expected to answer BUFFER_TOO_SMALL with the
    // coordinate length. Any other status, or a length other than L, rejects the point.
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL || coordLen != L) {
        CRYPTO_LOG_ERROR("pPubKeyBlob->cbKey has invalid size.");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    pubBlob = (u8*)PAL_MEM_ALLOC(pubBlobLen);
    if (pubBlob == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    {
        // The peer's X lands right after the header and Y lands L bytes later, matching a public
        // blob of 8 + 2 x L bytes. Both are then byte-reversed in place.
        BCRYPT_ECCKEY_BLOB header = {prov->ecdhPublicMagic, L};
        palMemCpy(pubBlob, &header, sizeof(header));
        status = palCryptoEccDecodePublicKey(hCurve, PAL_ECC_FORMAT_POINT, pPeerPoint, peerLen,
                                             pubBlob + kEccBlobHeaderLen, pubBlob + kEccBlobHeaderLen + L, &coordLen);
        if (status != KRO_RESULT_OK) {
            CRYPTO_LOG_ERROR("pPubKeyBlob->cbKey has invalid size.");
            status = KRO_RESULT_GEN_BAD_PARAM;
            goto out;
        }
        palCryptoReverseBytes(pubBlob + kEccBlobHeaderLen, L);
        palCryptoReverseBytes(pubBlob + kEccBlobHeaderLen + L, L);
    }
    // The peer's point is outside input: import it with validation (on the curve).
    nt = BCryptImportKeyPair(prov->hEcdhAlg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &pubKey, pubBlob, pubBlobLen, 0);
    if (!NT_SUCCESS(nt)) {
        pubKey = nullptr;
        CRYPTO_LOG_WARNING("Could not import public key, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    nt = BCryptSecretAgreement(privKey, pubKey, &secret, 0);
    if (!NT_SUCCESS(nt)) {
        secret = nullptr;
        CRYPTO_LOG_WARNING("Could not create secret agreement, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // Registered so that palPRF accepts this secret once and removes it from the registry when it
    // uses it. If registration fails, the secret is destroyed at once, since nothing could consume
    // it.
    status = palCryptoSecretRegister((u64)(uintptr_t)secret);
    if (status != KRO_RESULT_OK) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        BCryptDestroySecret(secret);
        goto out;
    }
    palMemSet(&record, 0, sizeof(record));
    // The record is the secret's only outside form: the tag stored little-endian, the kind, and
    // the CNG secret value. palPRF recognises a blob by exactly these fields and this size.
    record.tag = palHostToLe32(PAL_SECRET_HANDLE_TAG);
    record.kind = PAL_SECRET_HANDLE_KIND_CNG;
    record.hSecret = (u64)(uintptr_t)secret;
    palMemCpy(pOut, &record, sizeof(record));
    *pOutLen = sizeof(record);
    status = KRO_RESULT_OK;

out:
    // Both keys are destroyed on every path. On success the secret stays alive, and releasing it
    // is left to the palPRF call that takes the record.
    if (privKey != nullptr) BCryptDestroyKey(privKey);
    if (pubKey != nullptr) BCryptDestroyKey(pubKey);
    freeWiped(pubBlob, pubBlobLen);
    return status;
}

u32 palCryptoECDSASign(PalEccHandle* hCurve, PalEccHandle* hPrivate, const u8* pHash, u32 hashLen, u8* pSig,
                       u32* pSigLen) {
    if (!listsPresent(hCurve, hPrivate) || pHash == nullptr || pSigLen == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (hPrivate->magic != PAL_ECC_MAGIC_PRIVATE) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The buffer must hold the largest possible DER signature even when the real one is shorter;
    // the check runs before any key work.
    if (pSig == nullptr || *pSigLen < PAL_ECC_DER_SIGNATURE_MAX) {
        *pSigLen = PAL_ECC_DER_SIGNATURE_MAX;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    PalEccProvider* prov = palCryptoEccGetProvider(hCurve);
    if (dp == nullptr || prov == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    const u32 L = dp->param_len;
    u32 status = KRO_RESULT_GEN_INVALID;
    BCRYPT_KEY_HANDLE key = nullptr;
    u8* r = nullptr;
    u8* s = nullptr;
    // Sized for the largest field length. BCryptSignHash writes r then s, L bytes each.
    u8 raw[2 * PAL_ECC_MAX_FIELD_LEN];
    ULONG rawLen = 0;
    DWORD derLen = 0;
    NTSTATUS nt;
    CERT_ECC_SIGNATURE sig;

    status = importKey(hPrivate, prov->hEcdsaAlg, true, prov->ecdsaPrivateMagic, L, &key);
    if (status != KRO_RESULT_OK) goto out;
    nt = BCryptSignHash(key, nullptr, (PUCHAR)pHash, hashLen, raw, sizeof(raw), &rawLen, 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_WARNING("Could not create signature, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    // For example, on P-256 rawLen must be 64.
    if (rawLen != 2 * L) {
        CRYPTO_LOG_ERROR("pDP->param_len has invalid size.");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    r = (u8*)PAL_MEM_ALLOC(L);
    s = (u8*)PAL_MEM_ALLOC(L);
    if (r == nullptr || s == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    // The encoder takes r and s as little-endian unsigned integers.
    palMemCpy(r, raw, L);
    palCryptoReverseBytes(r, L);
    palMemCpy(s, raw + L, L);
    palCryptoReverseBytes(s, L);
    sig.r.cbData = L;
    sig.r.pbData = r;
    sig.s.cbData = L;
    sig.s.pbData = s;
    // derLen enters as the caller's capacity and comes back as the encoded length, which is what
    // *pSigLen receives.
    derLen = *pSigLen;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, &sig, pSig, &derLen)) {
        CRYPTO_LOG_WARNING("Could not create signature, error = %d.", (int)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    *pSigLen = derLen;
    status = KRO_RESULT_OK;

out:
    if (key != nullptr) BCryptDestroyKey(key);
    // raw is wiped on every path; r and s are wiped with their L-byte sizes, and null ones are
    // skipped.
    palMemWipe(raw, sizeof(raw));
    freeWiped(r, L);
    freeWiped(s, L);
    return status;
}

u32 palCryptoECDSAVerify(PalEccHandle* hCurve, PalEccHandle* hPublic, const u8* pSig, u32 sigLen, const u8* pHash,
                         u32 hashLen) {
    if (!listsPresent(hCurve, hPublic) || pSig == nullptr || pHash == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (hPublic->magic != PAL_ECC_MAGIC_PUBLIC) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalEccCurveParams* dp = palCryptoEccGetDomainParams(hCurve);
    PalEccProvider* prov = palCryptoEccGetProvider(hCurve);
    if (dp == nullptr || prov == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    const u32 L = dp->param_len;
    u32 status = KRO_RESULT_GEN_INVALID;
    BCRYPT_KEY_HANDLE key = nullptr;
    u8* decoded = nullptr;
    DWORD decodedLen = 0;
    u8* rs = nullptr;
    const CERT_ECC_SIGNATURE* sig = nullptr;
    NTSTATUS nt;

    // The key is imported before the signature is parsed, so a key of the wrong length fails
    // first.
    status = importKey(hPublic, prov->hEcdsaAlg, false, prov->ecdsaPublicMagic, L, &key);
    if (status != KRO_RESULT_OK) goto out;
    // Two-call decode: the first call only reports the size of the decoded structure, and the
    // second fills the zeroed buffer, with the CERT_ECC_SIGNATURE at its start.
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, pSig, sigLen, 0, nullptr, &decodedLen)) {
        CRYPTO_LOG_WARNING("Could not decode signature, error = %d.", (int)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    decoded = (u8*)PAL_MEM_ALLOC(decodedLen);
    if (decoded == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    palMemSet(decoded, 0, decodedLen);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, pSig, sigLen, 0, decoded, &decodedLen)) {
        CRYPTO_LOG_WARNING("Could not decode signature, error = %d.", (int)GetLastError());
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    sig = (const CERT_ECC_SIGNATURE*)decoded;
    // An integer longer than L cannot fit its half of the r||s buffer and is refused; shorter ones
    // are padded below.
    if (sig->r.cbData > L) {
        CRYPTO_LOG_ERROR("pDP->param_len is less then pRS->r.cbData.");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    if (sig->s.cbData > L) {
        CRYPTO_LOG_ERROR("pDP->param_len is less then pRS->s.cbData.");
        status = KRO_RESULT_GEN_BAD_PARAM;
        goto out;
    }
    rs = (u8*)PAL_MEM_ALLOC(2 * L);
    if (rs == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto out;
    }
    // Little-endian integers into the low end of each half, then each half turned
    // big-endian: shorter integers get leading zeros.
    palMemSet(rs, 0, 2 * L);
    // A zero-length integer copies nothing, and its half stays zero. Example: a 31-byte r on P-256
    // fills bytes 0 to 30 and leaves byte 31 at 0; after reversal, that zero leads the big-endian
    // half.
    if (sig->r.cbData != 0) palMemCpy(rs, sig->r.pbData, sig->r.cbData);
    if (sig->s.cbData != 0) palMemCpy(rs + L, sig->s.pbData, sig->s.cbData);
    palCryptoReverseBytes(rs, L);
    palCryptoReverseBytes(rs + L, L);
    // A signature that does not verify is reported like any failed system call, as
    // SYS_CALL_FAILED; there is no separate mismatch code.
    nt = BCryptVerifySignature(key, nullptr, (PUCHAR)pHash, hashLen, rs, 2 * L, 0);
    if (!NT_SUCCESS(nt)) {
        CRYPTO_LOG_WARNING("ECDSA verify failed, ntstatus = 0x%X.", (unsigned)nt);
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto out;
    }
    status = KRO_RESULT_OK;

out:
    if (key != nullptr) BCryptDestroyKey(key);
    // Both buffers are wiped and freed on every path; null ones are skipped.
    freeWiped(decoded, decodedLen);
    freeWiped(rs, 2 * L);
    return status;
}
