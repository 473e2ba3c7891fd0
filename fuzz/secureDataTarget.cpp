// Stored and received secure data: the two secure-unwrap forms (stored pairing and
// calibration data), the data protection beneath the first, both wraps, and the DER
// signature decoder (signatures from the sensor). Byte 0 picks the parser (mod 5):
//   0 keyed unwrap, 1 data-protection unwrap, 2 signature decode, 3 CryptUnprotectData,
//     each of the rest;
//   4 both wraps of the rest after two more bytes: byte 1 picks the clear part's length
//     (mod payload length + 1), byte 2 the byte changed in each wrapped blob.
// Properties: random bytes never unwrap (that would be a forged digest, MAC or tag);
// a wrapped payload unwraps to itself and, with any one byte changed, not at all; a
// signature that decodes encodes back to the same DER bytes; no tracked memory stays.
#include <vector>

#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "kroResult.h"
#include "palCrypto.h"
#include "winapi/dpapi.h"
#include "winapi/kernel32.h"
#include "winapi/wincrypt.h"

namespace zelfuzz {
namespace {

u8 g_encKey[16] = {1};
u8 g_macKey[32] = {2};

// Unwrap by the size protocol; the status and the payload.
u32 unwrap(const Bytes& blob, bool keyed, Bytes* payload) {
    BlobData in{static_cast<u32>(blob.size()), const_cast<u8*>(blob.data())};
    BlobData enc{sizeof g_encKey, g_encKey};
    BlobData mac{sizeof g_macKey, g_macKey};
    BlobData size{0, nullptr};
    u32 status = keyed ? palSecureUnwrap(&in, &size, &enc, &mac) : palSecureUnwrap(&in, &size, nullptr, nullptr);
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return status;
    payload->assign(size.length, 0);
    BlobData out{size.length, payload->data()};
    status = keyed ? palSecureUnwrap(&in, &out, &enc, &mac) : palSecureUnwrap(&in, &out, nullptr, nullptr);
    payload->resize(status == KRO_RESULT_OK ? out.length : 0);
    return status;
}

void randomUnwrap(const Bytes& bytes, bool keyed, Findings* run) {
    Bytes out(bytes.size() + 64);
    BlobData in{static_cast<u32>(bytes.size()), const_cast<u8*>(bytes.data())};
    BlobData result{static_cast<u32>(out.size()), out.data()};
    BlobData enc{sizeof g_encKey, g_encKey};
    BlobData mac{sizeof g_macKey, g_macKey};
    const u32 status = keyed ? palSecureUnwrap(&in, &result, &enc, &mac) : palSecureUnwrapDpapi(&in, &result);
    run->check(status, keyed ? "keyed unwrap" : "data-protection unwrap");
    if (status == KRO_RESULT_OK) run->fail("random bytes unwrapped");
}

void unprotect(const Bytes& bytes, Findings* run) {
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    DATA_BLOB out{0, nullptr};
    if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        LocalFree(out.pbData);
        run->fail("random bytes passed data protection");
    }
}

void signature(const Bytes& der, Findings* run) {
    DWORD needed = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, der.data(), static_cast<DWORD>(der.size()), 0,
                           nullptr, &needed))
        return;
    Bytes decoded(needed);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, der.data(), static_cast<DWORD>(der.size()), 0,
                           decoded.data(), &needed))
        return run->fail("size query and decode disagree");
    DWORD encodedSize = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, decoded.data(), nullptr, &encodedSize))
        return run->fail("decoded signature does not encode");
    Bytes encoded(encodedSize);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, decoded.data(), encoded.data(), &encodedSize))
        return run->fail("decoded signature does not encode");
    encoded.resize(encodedSize);
    if (encoded != der) run->fail("signature encodes to other bytes");
}

void roundTrip(const Bytes& payload, u8 clearChoice, u8 change, bool keyed, Findings* run) {
    const u32 plainLen = clearChoice % (payload.size() + 1);
    BlobData in{static_cast<u32>(payload.size()), const_cast<u8*>(payload.data())};
    BlobData enc{sizeof g_encKey, g_encKey};
    BlobData mac{sizeof g_macKey, g_macKey};
    BlobData size{0, nullptr};
    u32 status = keyed ? palSecureWrap(&in, &size, &enc, &mac, plainLen) : palSecureWrap(&in, &size, nullptr, nullptr, plainLen);
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return run->fail("a wrap size query answered " + std::to_string(status));
    Bytes blob(size.length);
    BlobData out{size.length, blob.data()};
    status = keyed ? palSecureWrap(&in, &out, &enc, &mac, plainLen) : palSecureWrap(&in, &out, nullptr, nullptr, plainLen);
    if (status != KRO_RESULT_OK || out.length > blob.size()) return run->fail("a wrap failed: " + std::to_string(status));
    blob.resize(out.length);

    Bytes back;
    status = unwrap(blob, keyed, &back);
    if (status != KRO_RESULT_OK || back != payload) return run->fail("a wrapped payload does not unwrap to itself");
    blob[change % blob.size()] ^= 0x01;
    status = unwrap(blob, keyed, &back);
    run->check(status, "unwrap of a changed blob");
    if (status == KRO_RESULT_OK) run->fail("a wrapped blob with a byte changed unwrapped");
}

}  // namespace

std::string secureData(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    if (input.empty()) return "";
    const uint64_t before = trackedBytes();
    Findings run;
    switch (input.byte() % 5) {
        case 0: randomUnwrap(input.rest(), true, &run); break;
        case 1: randomUnwrap(input.rest(), false, &run); break;
        case 2: signature(input.rest(), &run); break;
        case 3: unprotect(input.rest(), &run); break;
        default: {
            const u8 clearChoice = input.byte(), change = input.byte();
            const Bytes payload = input.rest();
            if (payload.empty()) break;
            roundTrip(payload, clearChoice, change, false, &run);
            roundTrip(payload, clearChoice, change, true, &run);
            break;
        }
    }
    if (run.failure.empty() && trackedBytes() != before) run.fail("tracked memory left behind");
    return run.failure;
}

}  // namespace zelfuzz
