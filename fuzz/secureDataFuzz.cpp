// libFuzzer target for stored and received secure data: the two secure-unwrap forms
// (stored pairing and calibration data) and the DER signature decoder (signatures
// from the sensor). The first input byte picks the parser.
//   - an unwrap of random bytes must never succeed (that would be a forged MAC or tag);
//   - a signature that decodes must encode back to exactly the same DER bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kroResult.h"
#include "palCrypto.h"
#include "winapi/hooks.h"
#include "winapi/wincrypt.h"

namespace {

[[noreturn]] void failWith(const char* reason) {
    fprintf(stderr, "secure data: %s\n", reason);
    abort();
}

void unwrap(const uint8_t* data, size_t size, bool keyed) {
    std::vector<u8> out(size + 64);
    BlobData in{static_cast<u32>(size), const_cast<u8*>(data)};
    BlobData result{static_cast<u32>(out.size()), out.data()};
    u8 encKey[16] = {1};
    u8 macKey[32] = {2};
    BlobData enc{sizeof(encKey), encKey};
    BlobData mac{sizeof(macKey), macKey};
    u32 status = keyed ? palSecureUnwrap(&in, &result, &enc, &mac) : palSecureUnwrapDpapi(&in, &result);
    if (status == KRO_RESULT_OK) failWith("random bytes unwrapped");
}

void signature(const uint8_t* data, size_t size) {
    DWORD needed = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, data, static_cast<DWORD>(size), 0, nullptr, &needed))
        return;
    std::vector<u8> decoded(needed);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, data, static_cast<DWORD>(size), 0, decoded.data(),
                           &needed))
        failWith("size query and decode disagree");
    DWORD encodedSize = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, decoded.data(), nullptr, &encodedSize))
        failWith("decoded signature does not encode");
    std::vector<u8> encoded(encodedSize);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, decoded.data(), encoded.data(), &encodedSize))
        failWith("decoded signature does not encode");
    encoded.resize(encodedSize);
    if (encoded != std::vector<u8>(data, data + size)) failWith("signature encodes to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keys of the data-protection form live in a private, throw-away state directory.
    char pattern[] = "/tmp/zelfuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 0;
    setenv("ZEL_STATE_DIR", pattern, 1);
    winapi::stateDirReset();
    palCryptoInitialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0:
            unwrap(data + 1, size - 1, true);
            break;
        case 1:
            unwrap(data + 1, size - 1, false);
            break;
        default:
            signature(data + 1, size - 1);
            break;
    }
    return 0;
}
