// The secure-bio connect (0xA6) and the SBL mode it may need. SBL mode is mode word 1
// bit 0x400000 as it stood at the last boot (the host sets it, or clears it with bit
// 0x800000, by the mode words and then resets the sensor).
//
// Request (176 bytes): 32 opaque bytes; u32 n (at most 140); n opaque bytes; zeros.
// A request with n != 0 is served only in SBL mode (else 0x0404). The answer's
// content means nothing to the host beyond its layout; this sensor fills it from
// SHA-256 streams of its serial and the request:
//   count 1; block 1 = the request's first 32 bytes; block 2, block 3 = digests of the
//   request; field 1 (256 bytes), fields 2 and 3 (65 bytes, 0x04 and 64 bytes), fields
//   4 and 5 (64 bytes).
#include <openssl/evp.h>

#include <string>

#include "../sensorFirmware.h"
#include "kroBytes.h"

namespace vsensor {
namespace {

constexpr size_t kRequestSize = 176;
constexpr uint32_t kDataMax = 140;
constexpr size_t kAnswerSize = 2232;  // reply data after the status word
constexpr uint32_t kField1Length = 256;

// Offsets in the reply data (the host counts them from the status word: +2).
constexpr size_t kCount = 0;
constexpr size_t kBlock1 = 2;
constexpr size_t kBlock2 = 34;
constexpr size_t kLength1 = 66;
constexpr size_t kLength2 = 1606;
constexpr size_t kLength3 = 1750;
constexpr size_t kBlock3 = 1894;
constexpr size_t kLength4 = 1926;
constexpr size_t kLength5 = 2078;

// n bytes of SHA-256(label || seed || u32 counter) blocks.
Bytes stream(const std::string& label, const Bytes& seed, size_t n) {
    Bytes out;
    for (uint32_t counter = 0; out.size() < n; ++counter) {
        Bytes input(label.begin(), label.end());
        input.insert(input.end(), seed.begin(), seed.end());
        putLe32(input, counter);
        uint8_t block[32];
        unsigned int size = 0;
        if (EVP_Digest(input.data(), input.size(), block, &size, EVP_sha256(), nullptr) != 1) return {};
        out.insert(out.end(), block, block + size);
    }
    out.resize(n);
    return out;
}

void putSizedField(Bytes& answer, size_t lengthOffset, const Bytes& field) {
    kro::storeLe32(&answer[lengthOffset], static_cast<uint32_t>(field.size()));
    std::copy(field.begin(), field.end(), answer.begin() + lengthOffset + 4);
}

class SecureBioModule : public FirmwareModule {
public:
    const char* name() const override { return "secureBio"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdSecureBioConnect, "SECURE_BIO_CONNECT", PayloadRule::exactly(kRequestSize), kInFirmware,
                      [this](FirmwareContext& ctx, const Request& request) { return connect(ctx, request); }});
    }
    void onBoot(FirmwareContext& ctx) override { sbl_ = (ctx.flash().modeWords[1] & fw::kModeSblSet) != 0; }

private:
    Reply connect(FirmwareContext& ctx, const Request& request) {
        const uint8_t* p = request.payload;
        const uint32_t n = kro::loadLe32(p + 32);
        if (n > kDataMax) return Reply::error(fw::kStatusBadValue);
        for (size_t i = 36 + n; i < kRequestSize; ++i)
            if (p[i] != 0) return Reply::error(fw::kStatusBadValue);
        if (n != 0 && !sbl_) return Reply::error(fw::kStatusDenied);

        const Bytes input(p, p + kRequestSize);
        const uint8_t* serial = ctx.flash().version.serial;
        const Bytes identity(serial, serial + sizeof ctx.flash().version.serial);
        Bytes answer(kAnswerSize, 0);
        kro::storeLe16(&answer[kCount], 1);
        std::copy(p, p + 32, answer.begin() + kBlock1);
        const Bytes block2 = stream("block2", input, 32);
        const Bytes block3 = stream("block3", input, 32);
        std::copy(block2.begin(), block2.end(), answer.begin() + kBlock2);
        std::copy(block3.begin(), block3.end(), answer.begin() + kBlock3);
        putSizedField(answer, kLength1, stream("field1", identity, kField1Length));
        Bytes point = {0x04};
        const Bytes x2 = stream("field2", identity, 64);
        point.insert(point.end(), x2.begin(), x2.end());
        putSizedField(answer, kLength2, point);
        point.resize(1);
        const Bytes x3 = stream("field3", input, 64);
        point.insert(point.end(), x3.begin(), x3.end());
        putSizedField(answer, kLength3, point);
        putSizedField(answer, kLength4, stream("field4", input, 64));
        putSizedField(answer, kLength5, stream("field5", input, 64));
        return Reply::ok(std::move(answer));
    }

    bool sbl_ = false;
};

}  // namespace

std::unique_ptr<FirmwareModule> makeSecureBioModule() { return std::unique_ptr<FirmwareModule>(new SecureBioModule); }

}  // namespace vsensor
