// What the sensor tells about itself: version, start information, IOTA
// configuration records and operation information.
#include "../sensorFirmware.h"
#include "kroBytes.h"

namespace vsensor {
namespace {

// GET_VERSION: 36 data bytes, in every mode (the host reads it to learn the mode).
Reply getVersion(FirmwareContext& ctx, const Request&) {
    const int override = ctx.productOverride();
    const uint8_t product = override >= 0 ? static_cast<uint8_t>(override) : static_cast<uint8_t>(ctx.session().mode);
    return Reply::ok(ctx.flash().version.encode(product, ctx.flash().provisioning));
}

// GET_STARTINFO: 66 data bytes: u8 start type; u8 reset type; u32 start status;
// u32 sanity panic; u32 sanity code; u32 reset_nvinfo[13] (word 0: boots since the
// device was created; words 1 and 2: the mode words).
Reply getStartInfo(FirmwareContext& ctx, const Request&) {
    const SessionState& session = ctx.session();
    Bytes data;
    data.push_back(session.startType);
    data.push_back(session.resetType);
    putLe32(data, 0);
    putLe32(data, 0);
    putLe32(data, 0);
    putLe32(data, session.boots);
    putLe32(data, ctx.flash().modeWords[0]);
    putLe32(data, ctx.flash().modeWords[1]);
    for (int i = 3; i < 13; ++i) putLe32(data, 0);
    return Reply::ok(std::move(data));
}

// IOTA_FIND: u16 type; u16 flags (0x02: every record of the type, else the first);
// u32 0; u32 offset; u32 0. Data: u32 total length, then the records from the offset
// on, at most the chunk limit.
Reply iotaFind(FirmwareContext& ctx, const Request& request) {
    kro::ByteReader reader(request.payload, static_cast<u32>(request.length));
    u16 type = 0, flags = 0;
    u32 zero1 = 0, offset = 0, zero2 = 0;
    reader.le16(&type);
    reader.le16(&flags);
    reader.le32(&zero1);
    reader.le32(&offset);
    reader.le32(&zero2);
    if (zero1 != 0 || zero2 != 0) return Reply::error(fw::kStatusBadValue);

    Bytes found;
    const Bytes& iotas = ctx.flash().iotas;
    kro::ByteReader walk(iotas.data(), static_cast<u32>(iotas.size()));
    while (!walk.atEnd()) {
        const u8* start = walk.position();
        u16 length = 0, recordType = 0;
        if (!walk.le16(&length) || !walk.le16(&recordType) || !walk.skip(length)) break;  // checked at load
        if (recordType != type) continue;
        found.insert(found.end(), start, walk.position());
        if ((flags & 0x02) == 0) break;
    }
    if (offset > found.size()) return Reply::error(fw::kStatusBadValue);
    const size_t chunk = std::min<size_t>(found.size() - offset, ctx.iotaChunkLimit());
    Bytes data;
    putLe32(data, static_cast<uint32_t>(found.size()));
    data.insert(data.end(), found.begin() + offset, found.begin() + offset + chunk);
    return Reply::ok(std::move(data));
}

// Operation information items.
uint32_t infoItem(FirmwareContext& ctx, uint32_t id) {
    const SessionState& s = ctx.session();
    switch (id) {
        case 1: return s.boots;
        case 2: return s.frameCounter;
        case 3: return static_cast<uint32_t>(s.events.size());
        case 4: return s.eventsDropped;
        case 5: return s.tidle;
        default: return 0;
    }
}

// OPINFO_GET: byte 0 selects. 0: exactly 1 byte; data u32 boots, u32 frame counter,
// u32 queued events. 1 and 2: u8 selector, u8, u16 n, n u16 item ids (exactly
// 4 + 2n bytes); data: per id its u32 value (1), or {u16 id; u32 value} (2).
// 3: u8 selector, u8, u32 item id (exactly 6 bytes); data: the u32 value.
Reply opInfoGet(FirmwareContext& ctx, const Request& request) {
    const uint8_t* p = request.payload;
    const size_t n = request.length;
    Bytes data;
    switch (p[0]) {
        case 0:
            if (n != 1) return Reply::error(fw::kStatusBadLength);
            for (uint32_t id = 1; id <= 3; ++id) putLe32(data, infoItem(ctx, id));
            break;
        case 1:
        case 2: {
            if (n < 4 || n != 4 + 2u * kro::loadLe16(p + 2)) return Reply::error(fw::kStatusBadLength);
            const size_t items = kro::loadLe16(p + 2);
            for (size_t i = 0; i < items; ++i) {
                const uint16_t id = kro::loadLe16(p + 4 + 2 * i);
                if (p[0] == 2) putLe16(data, id);
                putLe32(data, infoItem(ctx, id));
            }
            break;
        }
        case 3:
            if (n != 6) return Reply::error(fw::kStatusBadLength);
            putLe32(data, infoItem(ctx, kro::loadLe32(p + 2)));
            break;
        default:
            return Reply::error(fw::kStatusBadValue);
    }
    return Reply::ok(std::move(data));
}

class InfoModule : public FirmwareModule {
public:
    const char* name() const override { return "info"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdGetVersion, "GET_VERSION", PayloadRule::none(), kInAnyMode, getVersion});
        registry.add({fw::kCmdGetStartInfo, "GET_STARTINFO", PayloadRule::none(), kInAnyMode, getStartInfo});
        registry.add({fw::kCmdIotaFind, "IOTA_FIND", PayloadRule::exactly(16), kInFirmware, iotaFind});
        registry.add({fw::kCmdOpInfoGet, "OPINFO_GET", PayloadRule::between(1, 4 + 2 * 0xFFFF), kInFirmware,
                      opInfoGet});
    }
};

}  // namespace

std::unique_ptr<FirmwareModule> makeInfoModule() { return std::unique_ptr<FirmwareModule>(new InfoModule); }

}  // namespace vsensor
