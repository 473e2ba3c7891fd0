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
#include <vector>

#include "winapi/hooks.h"
#include "winapi/kernel32.h"
#include "winapi/wincrypt.h"

namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagSequence = 0x30;
constexpr size_t kMaxInteger = 256;  // value bytes of r or s

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool structTypeIsEccSignature(LPCSTR type) { return type == X509_ECC_SIGNATURE; }

bool encodingIsAsn(DWORD type) { return (type & 0xFFFFu) == X509_ASN_ENCODING; }

void putLength(std::vector<uint8_t>& out, size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

// Unsigned little-endian integer -> DER INTEGER content (big-endian, minimal).
std::vector<uint8_t> integerContent(const CRYPT_UINT_BLOB& value) {
    size_t len = value.cbData;
    while (len > 0 && value.pbData[len - 1] == 0) --len;  // high zero bytes
    std::vector<uint8_t> content;
    if (len == 0 || (value.pbData[len - 1] & 0x80) != 0) content.push_back(0x00);
    for (size_t i = len; i > 0; --i) content.push_back(value.pbData[i - 1]);
    return content;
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

    // A non-negative, minimal INTEGER as little-endian bytes (zero: one zero byte).
    DWORD integer(std::vector<uint8_t>* value) {
        size_t len = 0;
        const DWORD error = header(kTagInteger, &len);
        if (error != 0) return error;
        if (len == 0 || (p_[0] & 0x80) != 0) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        if (len > 1 && p_[0] == 0 && (p_[1] & 0x80) == 0) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        const uint8_t* digits = p_;
        size_t count = len;
        if (count > 1 && digits[0] == 0) {
            ++digits;
            --count;
        }
        if (count > kMaxInteger) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        value->assign(digits, digits + count);
        std::reverse(value->begin(), value->end());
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
    std::vector<uint8_t> body;
    for (const CRYPT_UINT_BLOB* blob : {&sig.r, &sig.s}) {
        const std::vector<uint8_t> content = integerContent(*blob);
        body.push_back(kTagInteger);
        putLength(body, content.size());
        body.insert(body.end(), content.begin(), content.end());
    }
    std::vector<uint8_t> der{kTagSequence};
    putLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return sizedOutput(pbEncoded, pcbEncoded, der.size(), [&] { memcpy(pbEncoded, der.data(), der.size()); });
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
    std::vector<uint8_t> r, s;
    if ((error = inner.integer(&r)) != 0 || (error = inner.integer(&s)) != 0) return fail(error);
    if (!inner.atEnd() || seqEnd != pbEncoded + cbEncoded) return fail(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));

    // CERT_ECC_SIGNATURE, then r's bytes, then s's bytes, in the caller's buffer.
    const size_t size = sizeof(CERT_ECC_SIGNATURE) + r.size() + s.size();
    return sizedOutput(pvStructInfo, pcbStructInfo, size, [&] {
        auto* base = static_cast<uint8_t*>(pvStructInfo);
        uint8_t* rBytes = base + sizeof(CERT_ECC_SIGNATURE);
        uint8_t* sBytes = rBytes + r.size();
        memcpy(rBytes, r.data(), r.size());
        memcpy(sBytes, s.data(), s.size());
        CERT_ECC_SIGNATURE sig = {{static_cast<DWORD>(r.size()), rBytes}, {static_cast<DWORD>(s.size()), sBytes}};
        memcpy(base, &sig, sizeof sig);
    });
}
