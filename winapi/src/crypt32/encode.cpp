// CryptEncodeObject / CryptDecodeObject for X509_ECC_SIGNATURE:
//
//   SEQUENCE {            30 len
//     INTEGER r,          02 len bytes   (big-endian, minimal, non-negative)
//     INTEGER s           02 len bytes
//   }
//
// CERT_ECC_SIGNATURE carries r and s as unsigned little-endian byte strings.
#include <algorithm>
#include <cstring>

#include "core/internal.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"
#include "winapi/wincrypt.h"

namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagSequence = 0x30;
constexpr size_t kMaxInteger = 256;  // value bytes of r or s

using winapi::fail;

bool structTypeIsEccSignature(LPCSTR type) { return type == X509_ECC_SIGNATURE; }

bool encodingIsAsn(DWORD type) { return (type & 0xFFFFu) == X509_ASN_ENCODING; }

// A DER length at p; its size (at most 3 bytes).
size_t putLength(uint8_t* p, size_t len) {
    if (len < 0x80) {
        p[0] = static_cast<uint8_t>(len);
        return 1;
    }
    if (len < 0x100) {
        p[0] = 0x81;
        p[1] = static_cast<uint8_t>(len);
        return 2;
    }
    p[0] = 0x82;
    p[1] = static_cast<uint8_t>(len >> 8);
    p[2] = static_cast<uint8_t>(len);
    return 3;
}

// Unsigned little-endian integer -> DER INTEGER (tag, length, big-endian minimal
// content) at p; its size.
size_t putInteger(uint8_t* p, const CRYPT_UINT_BLOB& value) {
    size_t len = value.cbData;
    while (len > 0 && value.pbData[len - 1] == 0) --len;  // high zero bytes
    const size_t pad = (len == 0 || (value.pbData[len - 1] & 0x80) != 0) ? 1 : 0;
    p[0] = kTagInteger;
    size_t at = 1 + putLength(p + 1, len + pad);
    if (pad) p[at++] = 0x00;
    for (size_t i = len; i > 0; --i) p[at++] = value.pbData[i - 1];
    return at;
}

// Bounds-checked DER reader.
class DerReader {
public:
    DerReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    bool atEnd() const { return p_ == end_; }

    // Read a tag and a definite, minimally encoded length whose content fits.
    DWORD header(uint8_t tag, size_t* len) {
        if (p_ == end_) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
        if (*p_ != tag) return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
        ++p_;
        if (p_ == end_) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
        const uint8_t first = *p_++;
        if (first < 0x80) {
            *len = first;
        } else {
            const size_t count = first & 0x7F;
            if (count == 0 || count > 2) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
            if (static_cast<size_t>(end_ - p_) < count) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
            size_t value = 0;
            for (size_t i = 0; i < count; ++i) value = value << 8 | *p_++;
            if (value < (count == 1 ? 0x80u : 0x100u)) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
            *len = value;
        }
        if (static_cast<size_t>(end_ - p_) < *len) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
        return 0;
    }

    // A non-negative, minimal INTEGER as little-endian bytes (zero: one zero byte)
    // into value (kMaxInteger bytes); *count gets their number.
    DWORD integer(uint8_t* value, size_t* count) {
        size_t len = 0;
        const DWORD error = header(kTagInteger, &len);
        if (error != 0) return error;
        if (len == 0 || (p_[0] & 0x80) != 0) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        if (len > 1 && p_[0] == 0 && (p_[1] & 0x80) == 0) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        const uint8_t* digits = p_;
        size_t n = len;
        if (n > 1 && digits[0] == 0) {
            ++digits;
            --n;
        }
        if (n > kMaxInteger) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        for (size_t i = 0; i < n; ++i) value[i] = digits[n - 1 - i];
        *count = n;
        p_ += len;
        return 0;
    }

    const uint8_t* position() const { return p_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Hand out `size` bytes by the size protocol: null buffer -> size only; too small ->
// ERROR_MORE_DATA with the size; else fill() and the size.
template <class Fill>
BOOL sizedOutput(void* out, DWORD* capacity, size_t size, Fill fill) {
    const DWORD have = *capacity;
    *capacity = static_cast<DWORD>(size);
    if (out == nullptr) return TRUE;
    if (have < size) return fail(ERROR_MORE_DATA);
    fill();
    return TRUE;
}

}  // namespace

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded) {
    DWORD err;
    if (winapi::faultHit("CryptEncodeObject", &err)) return FALSE;
    if (pvStructInfo == nullptr || pcbEncoded == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (!encodingIsAsn(dwCertEncodingType) || !structTypeIsEccSignature(lpszStructType))
        return fail(ERROR_INVALID_PARAMETER);
    CERT_ECC_SIGNATURE sig;
    memcpy(&sig, pvStructInfo, sizeof sig);
    for (const CRYPT_UINT_BLOB* blob : {&sig.r, &sig.s}) {
        if (blob->pbData == nullptr && blob->cbData != 0) return fail(ERROR_INVALID_PARAMETER);
        if (blob->cbData > kMaxInteger) return fail(ERROR_INVALID_PARAMETER);
    }
    // SEQUENCE header (at most 4 bytes) and two INTEGERs of at most 1 + 3 + 257 bytes.
    uint8_t body[2 * (1 + 3 + kMaxInteger + 1)];
    size_t bodyLen = putInteger(body, sig.r);
    bodyLen += putInteger(body + bodyLen, sig.s);
    uint8_t head[4] = {kTagSequence};
    const size_t headLen = 1 + putLength(head + 1, bodyLen);
    return sizedOutput(pbEncoded, pcbEncoded, headLen + bodyLen, [&] {
        memcpy(pbEncoded, head, headLen);
        memcpy(pbEncoded + headLen, body, bodyLen);
    });
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
    DWORD err;
    if (winapi::faultHit("CryptDecodeObject", &err)) return FALSE;
    if (pcbStructInfo == nullptr || (pbEncoded == nullptr && cbEncoded != 0) || dwFlags != 0)
        return fail(ERROR_INVALID_PARAMETER);
    if (!encodingIsAsn(dwCertEncodingType) || !structTypeIsEccSignature(lpszStructType))
        return fail(ERROR_INVALID_PARAMETER);

    DerReader reader(pbEncoded, cbEncoded);
    size_t seqLen = 0;
    DWORD error = reader.header(kTagSequence, &seqLen);
    if (error != 0) return fail(error);
    const uint8_t* seqEnd = reader.position() + seqLen;
    DerReader inner(reader.position(), seqLen);
    uint8_t r[kMaxInteger], s[kMaxInteger];
    size_t rLen = 0, sLen = 0;
    if ((error = inner.integer(r, &rLen)) != 0 || (error = inner.integer(s, &sLen)) != 0) return fail(error);
    if (!inner.atEnd() || seqEnd != pbEncoded + cbEncoded) return fail(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));

    // CERT_ECC_SIGNATURE, then r's bytes, then s's bytes, in the caller's buffer.
    const size_t size = sizeof(CERT_ECC_SIGNATURE) + rLen + sLen;
    return sizedOutput(pvStructInfo, pcbStructInfo, size, [&] {
        auto* base = static_cast<uint8_t*>(pvStructInfo);
        uint8_t* rBytes = base + sizeof(CERT_ECC_SIGNATURE);
        uint8_t* sBytes = rBytes + rLen;
        memcpy(rBytes, r, rLen);
        memcpy(sBytes, s, sLen);
        CERT_ECC_SIGNATURE sig = {{static_cast<DWORD>(rLen), rBytes}, {static_cast<DWORD>(sLen), sBytes}};
        memcpy(base, &sig, sizeof sig);
    });
}
