// Virtual sensor flash file: the decoder (FlashStore::decode) and the flash state read
// from the decoded sections. Byte 0 bit 0 set: the rest is a file body whose SHA-256
// the target appends (so the fuzzer gets past the digest); clear: the rest is the
// whole file as it stands.
// Properties: a decoded image encodes into a file that decodes to the same sections;
// a flash state that loads stores into sections that load again and store the same.
#include <openssl/evp.h>

#include "firmware/deviceState.h"
#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "virtualSensor/flashStore.h"

namespace zelfuzz {

std::string flashStore(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t mode = input.byte();
    Bytes file = input.rest();
    if (mode & 1) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
        file.insert(file.end(), digest, digest + length);
    }
    vsensor::FlashImage image;
    std::string error;
    if (!vsensor::FlashStore::decode(file.data(), file.size(), &image, &error)) {
        if (error.empty()) return "a refused file without a reason";
        return "";
    }
    const Bytes encoded = vsensor::FlashStore::encode(image);
    vsensor::FlashImage again;
    if (!vsensor::FlashStore::decode(encoded.data(), encoded.size(), &again, &error))
        return "an encoded image does not decode: " + error;
    if (again.sections != image.sections) return "an image changes on a round trip";

    vsensor::FlashState state;
    if (!vsensor::loadFlashState(image, &state, &error)) return "";
    vsensor::FlashImage stored;
    vsensor::storeFlashState(state, &stored);
    vsensor::FlashState reloaded;
    if (!vsensor::loadFlashState(stored, &reloaded, &error)) return "a stored flash state does not load: " + error;
    vsensor::FlashImage storedAgain;
    vsensor::storeFlashState(reloaded, &storedAgain);
    if (storedAgain.sections != stored.sections) return "a flash state changes on a round trip";
    return "";
}

}  // namespace zelfuzz
