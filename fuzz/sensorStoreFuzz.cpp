// libFuzzer target for what the sensor module reads from stores it does not control:
// the host partition image the sensor hands back (validation, record lookup and
// append) and a firmware image (its container and meta record, the update check).
// The first input byte picks the parser.
//   - a host partition image that validates must give back, for every record id, data
//     that lies inside the image; an append must leave the image valid;
//   - a firmware image is only read, and the check never sees a newer build where
//     the meta record does not hold one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "palCrypto.h"

namespace {

[[noreturn]] void failWith(const char* reason) {
    fprintf(stderr, "sensor store: %s\n", reason);
    abort();
}

void hostPartition(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return;
    OrbinSensorContext context;
    memset(&context, 0, sizeof(context));
    std::vector<u8> image(data, data + size);
    context.hostPartition.buffer = image.data();
    context.hostPartition.size = static_cast<u32>(image.size());
    if (orbinHostPartitionValidate(&context) != KRO_RESULT_OK) return;
    if (context.hostPartition.used > size) failWith("used past the image");
    for (u32 id : {0u, 1u, 2u, 0x7FFFu, 0xFFFEu}) {
        BlobData out = {0, nullptr};
        if (orbinHostPartitionTagGet(&context, static_cast<u16>(id), 0, &out) == KRO_RESULT_OK) {
            if (out.length > size) failWith("record longer than the image");
            orbinBlobFree(&out);
        }
    }
    u8 record[5] = {1, 2, 3, 4, 5};
    BlobData blob = {sizeof(record), record};
    if (orbinHostPartitionTagCreate(&context, 9, &blob, 0) == KRO_RESULT_OK &&
        orbinHostPartitionValidate(&context) != KRO_RESULT_OK) {
        failWith("an append broke the image");
    }
}

void firmwareImage(const uint8_t* data, size_t size) {
    u8 digest[32];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return;
    const OrbinMfwImage image = {size, data};
    orbinInbuiltMfwSelect(&image, digest);
    OrbinSensorContext context;
    memset(&context, 0, sizeof(context));
    context.deviceInfo.productId = ORBIN_PRODUCT_FIRMWARE;
    context.deviceInfo.firmwareMajor = 10;
    context.deviceInfo.firmwareMinor = 1;
    context.deviceInfo.firmwareBuildNumber = 0xFFFFFFFFu;  // nothing is newer
    u32 flags = 0;
    OrbinMfwImage taken = {0, nullptr};
    if (_orbinInbuiltMfwGet(&context, &taken) == KRO_RESULT_OK &&
        _orbinMfwUpdateCheck(&context, &taken, &flags) == KRO_RESULT_OK && flags != 0) {
        failWith("an update offered over the newest build");
    }
    orbinInbuiltMfwSelect(nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    palCryptoInitialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        hostPartition(data + 1, size - 1);
    } else {
        firmwareImage(data + 1, size - 1);
    }
    return 0;
}
