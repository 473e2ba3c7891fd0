// Virtual sensor flash file: the decoder (FlashStore::decode), the file load
// (FlashStore::load) and the flash state read from the decoded sections. Byte 0: bit 0
// set: the rest is a file body whose SHA-256 the target appends (so the fuzzer gets
// past the digest); clear: the rest is the whole file as it stands. Bit 1: the file
// is also written to a directory of its own and loaded from there; bit 2: that file
// is made larger than a load accepts (a hole at its end).
// Properties: a decoded image encodes into a file that decodes to the same sections;
// a flash state that loads stores into sections that load again and store the same.
// The load of a file agrees with the decoder (a file too large is refused unread); a
// refused file is left as it was; an image that loaded saves into a file that loads
// to the same sections.
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "firmware/deviceState.h"
#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "virtualSensor/flashStore.h"

namespace zelfuzz {
namespace {

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string throughFile(const Bytes& file, bool oversize) {
    const std::string dir = scratchDir("flash");
    if (dir.empty()) return "no scratch directory";
    const std::string path = dir + "/virtual-sensor-VS0001.flash";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const off_t grown = static_cast<off_t>(vsensor::FlashStore::kMaxFileSize + 1 + file.size());
    const bool written = fd >= 0 && write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()) &&
                         (!oversize || ftruncate(fd, grown) == 0);
    if (fd >= 0) close(fd);
    if (!written) return "";

    vsensor::FlashImage decoded, loaded;
    std::string error;
    const bool decodes = !oversize && vsensor::FlashStore::decode(file.data(), file.size(), &decoded, &error);
    vsensor::FlashStore store(path);
    error.clear();
    const vsensor::FlashLoad result = store.load(&loaded, &error);
    if (result == vsensor::FlashLoad::Missing) return "a flash file that exists loads as missing";
    if ((result == vsensor::FlashLoad::Loaded) != decodes) return "the file load and the decoder disagree";
    if (result == vsensor::FlashLoad::Refused || result == vsensor::FlashLoad::Damaged) {
        if (error.empty()) return "a refused flash file without a reason";
        struct stat st {};
        const bool same = oversize ? stat(path.c_str(), &st) == 0 && st.st_size == grown : fileBytes(path) == file;
        return same ? "" : "a refused flash file was changed";
    }
    if (loaded.sections != decoded.sections) return "the file load and the decoder give other sections";
    if (!store.save(loaded, &error)) return "an image that loaded does not save: " + error;
    vsensor::FlashImage again;
    if (store.load(&again, &error) != vsensor::FlashLoad::Loaded || again.sections != loaded.sections)
        return "a saved image does not load to the same sections";
    return "";
}

}  // namespace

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
    if (mode & 2) {
        const std::string failure = throughFile(file, (mode & 4) != 0);
        if (!failure.empty()) return failure;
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
