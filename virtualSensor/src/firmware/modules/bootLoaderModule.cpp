// The boot loader's firmware download: BOOTLDR_PATCH (125), known in both boot
// loaders. Patches arrive in order and are staged in flash; the last one completes
// the image, which replaces the firmware at the next boot (the version record then
// reports the image's version). Until then the old firmware stays whole: an
// interrupted download leaves the sensor running what it ran before.
//
// Patch (all little-endian):
//   0   4  magic "ZVPT"
//   4   1  patch index          5  1  patch count (1 or more)
//   6   1  product id 'A'       7  1  0
//   8   4  firmware build       12 1  major   13 1  minor   14 2  0
//   16  4  body length L
//   20  L  body
//   20+L 32 SHA-256 of bytes 0 .. 20+L-1
// Flash: extra "bootloader.patches" holds the patches of the current download,
// {u32 length; bytes} each, from patch 0 on; extra "bootloader.pending" {u32 build;
// u8 major; u8 minor} the version of a completed download not booted yet.
#include <cstring>

#include "../sensorFirmware.h"
#include "kroBytes.h"
#include "sharedHelpers.h"

namespace vsensor {
namespace {

const char kPatchesExtra[] = "bootloader.patches";
const char kPendingExtra[] = "bootloader.pending";
const uint8_t kPatchMagic[4] = {'Z', 'V', 'P', 'T'};
constexpr size_t kHeaderSize = 20;
constexpr size_t kPendingSize = 6;
constexpr uint8_t kFirmwarePartition = 1;

struct PatchHeader {
    uint8_t index = 0;
    uint8_t count = 0;
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
};

// The header of a well-formed patch (magic, product, reserved bytes, body length,
// digest all as laid out).
bool parsePatch(const Request& request, PatchHeader* header) {
    const uint8_t* p = request.payload;
    if (request.length < kHeaderSize + kDigestSize || std::memcmp(p, kPatchMagic, sizeof kPatchMagic) != 0)
        return false;
    if (p[6] != static_cast<uint8_t>(fw::BootMode::Firmware) || p[7] != 0 || p[14] != 0 || p[15] != 0) return false;
    const uint32_t body = kro::loadLe32(p + 16);
    if (body != request.length - kHeaderSize - kDigestSize) return false;
    uint8_t digest[kDigestSize];
    if (!sha256(p, kHeaderSize + body, digest) || std::memcmp(digest, p + kHeaderSize + body, kDigestSize) != 0)
        return false;
    header->index = p[4];
    header->count = p[5];
    header->build = kro::loadLe32(p + 8);
    header->major = p[12];
    header->minor = p[13];
    return header->count != 0 && header->index < header->count;
}

// The patches staged so far, each as it arrived.
std::vector<Bytes> stagedPatches(const FlashState& flash) {
    std::vector<Bytes> patches;
    auto it = flash.extra.find(kPatchesExtra);
    if (it == flash.extra.end()) return patches;
    kro::ByteReader reader(it->second.data(), static_cast<u32>(it->second.size()));
    while (!reader.atEnd()) {
        u32 length = 0;
        const u8* bytes = nullptr;
        if (!reader.le32(&length) || !reader.take(length, &bytes)) break;
        patches.emplace_back(bytes, bytes + length);
    }
    return patches;
}

// BOOTLDR_PATCH: patch 0 starts a new download; every other one must be the next of
// the same download (same count, build and version). 0x0406 refuses a patch that is
// malformed, out of order, of another download, or too large for the firmware area.
Reply patch(FirmwareContext& ctx, const Request& request) {
    PatchHeader header;
    if (!parsePatch(request, &header)) return Reply::error(fw::kStatusBadValue);
    FlashState& flash = ctx.flash();
    Bytes staged;
    if (header.index != 0) {
        const std::vector<Bytes> patches = stagedPatches(flash);
        PatchHeader first;
        Request firstRequest;
        if (patches.empty()) return Reply::error(fw::kStatusBadValue);
        firstRequest.payload = patches[0].data();
        firstRequest.length = patches[0].size();
        if (!parsePatch(firstRequest, &first) || patches.size() != header.index || first.count != header.count ||
            first.build != header.build || first.major != header.major || first.minor != header.minor)
            return Reply::error(fw::kStatusBadValue);
        staged = flash.extra[kPatchesExtra];
    }
    const Partition* area = flash.partition(kFirmwarePartition);
    if (area != nullptr && staged.size() + 4 + request.length > area->size) return Reply::error(fw::kStatusBadValue);
    putLe32(staged, static_cast<uint32_t>(request.length));
    staged.insert(staged.end(), request.payload, request.payload + request.length);
    flash.extra[kPatchesExtra] = std::move(staged);
    flash.extra.erase(kPendingExtra);
    if (header.index + 1 == header.count) {
        // The image is whole: it runs from the next boot on.
        Bytes pending;
        putLe32(pending, header.build);
        pending.push_back(header.major);
        pending.push_back(header.minor);
        flash.extra[kPendingExtra] = pending;
        flash.firmwareValid = true;
    }
    ctx.flashChanged();
    return Reply::ok();
}

class BootLoaderModule : public FirmwareModule {
public:
    const char* name() const override { return "bootLoader"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdBootLoaderPatch, "BOOTLDR_PATCH", PayloadRule::between(kHeaderSize + kDigestSize, 0xFFFF),
                      kInBootLoader, patch});
    }
    // A completed download replaces the firmware: its version is reported from now on.
    void onBoot(FirmwareContext& ctx) override {
        FlashState& flash = ctx.flash();
        auto it = flash.extra.find(kPendingExtra);
        if (it == flash.extra.end()) return;
        if (it->second.size() == kPendingSize) {
            flash.version.build = kro::loadLe32(it->second.data());
            flash.version.major = it->second[4];
            flash.version.minor = it->second[5];
        }
        flash.extra.erase(it);
        ctx.flashChanged();
    }
};

}  // namespace

std::unique_ptr<FirmwareModule> makeBootLoaderModule() { return std::unique_ptr<FirmwareModule>(new BootLoaderModule); }

}  // namespace vsensor
