// The sensor's own settings: reset, registers, provisioning, LED, idle time-out, the
// mode words, and the endpoint-0 DFT and session requests.
#include "../sensorFirmware.h"
#include "kroBytes.h"

namespace vsensor {
namespace {

constexpr size_t kLedConfigSize = 124;
constexpr size_t kLedStepSize = 20;
constexpr size_t kLedSteps = 6;

// RESET: u16 type (2 or more). The reply goes out, then the device leaves the bus and
// comes back; GET_STARTINFO then reports start type 2 with this reset type.
Reply reset(FirmwareContext& ctx, const Request& request) {
    const uint16_t type = kro::loadLe16(request.payload);
    if (type < 2 || type > 0xFF) return Reply::error(fw::kStatusBadValue);
    ctx.session().resetRequested = static_cast<uint8_t>(type);
    Reply reply = Reply::ok();
    reply.leaveAfterRead = true;
    return reply;
}

// PEEK: u32 address (4-aligned); u8 option (0 or 1). Data: the u32 at the address
// (0 where nothing was poked since the boot).
Reply peek(FirmwareContext& ctx, const Request& request) {
    const uint32_t address = kro::loadLe32(request.payload);
    if ((address & 3) != 0 || request.payload[4] > 1) return Reply::error(fw::kStatusBadValue);
    auto it = ctx.session().registers.find(address);
    Bytes data;
    putLe32(data, it == ctx.session().registers.end() ? 0 : it->second);
    return Reply::ok(std::move(data));
}

// POKE: u32 address (4-aligned); u32 value; u8 option (0 or 1).
Reply poke(FirmwareContext& ctx, const Request& request) {
    const uint32_t address = kro::loadLe32(request.payload);
    if ((address & 3) != 0 || request.payload[8] > 1) return Reply::error(fw::kStatusBadValue);
    ctx.session().registers[address] = kro::loadLe32(request.payload + 4);
    return Reply::ok();
}

// PROVISION: u32 the new provisioning state (0-15), kept in flash.
Reply provision(FirmwareContext& ctx, const Request& request) {
    const uint32_t state = kro::loadLe32(request.payload);
    if (state > 0x0F) return Reply::error(fw::kStatusBadValue);
    if (ctx.flash().provisioning != state) {
        ctx.flash().provisioning = static_cast<uint8_t>(state);
        ctx.flashChanged();
    }
    return Reply::ok();
}

// LED_EX2: 124 bytes: u32 total duration, six 20-byte steps. In each step only bytes
// 0-1, 4-7, 8-9, 12-13 and 16-17 carry values; the others must be zero.
Reply ledConfig(FirmwareContext& ctx, const Request& request) {
    for (size_t step = 0; step < kLedSteps; ++step) {
        const uint8_t* s = request.payload + 4 + step * kLedStepSize;
        const size_t reserved[] = {2, 3, 10, 11, 14, 15, 18, 19};
        for (size_t i : reserved)
            if (s[i] != 0) return Reply::error(fw::kStatusBadValue);
    }
    SessionState& session = ctx.session();
    session.ledConfigs.emplace_back(request.payload, request.payload + request.length);
    while (session.ledConfigs.size() > ctx.profile().ledHistory) session.ledConfigs.pop_front();
    return Reply::ok();
}

// TIDLE_SET: u16 idle time-out in units of 80 microseconds (0: never idle).
Reply tidleSet(FirmwareContext& ctx, const Request& request) {
    ctx.session().tidle = kro::loadLe16(request.payload);
    return Reply::ok();
}

// Mode words (170): u32 mask 0; u32 mask 1; u32 value 0; u32 value 1; u32 argument.
// Each word becomes (word & mask) | value and is kept in flash; the boot mode follows
// at the next boot. Argument 0: nothing more; 1: the device resets once the reply was
// read, so the new mode applies at once.
Reply sensorMode(FirmwareContext& ctx, const Request& request) {
    kro::ByteReader reader(request.payload, static_cast<u32>(request.length));
    u32 mask[2], value[2], argument = 0;
    reader.le32(&mask[0]);
    reader.le32(&mask[1]);
    reader.le32(&value[0]);
    reader.le32(&value[1]);
    reader.le32(&argument);
    if (argument > 1) return Reply::error(fw::kStatusBadValue);
    FlashState& flash = ctx.flash();
    for (int i = 0; i < 2; ++i) {
        const uint32_t updated = (flash.modeWords[i] & mask[i]) | value[i];
        if (updated != flash.modeWords[i]) {
            flash.modeWords[i] = updated;
            ctx.flashChanged();
        }
    }
    Reply reply = Reply::ok();
    reply.leaveAfterRead = argument == 1;
    return reply;
}

// DFT write (vendor request 0x15): 8 bytes. All zero: leave the boot loader at the
// next boot; 00 00 00 00 00 00 01 00: stay in (or enter) the second boot loader at
// the next boot. Anything else is refused (the request stalls).
bool dftWrite(FirmwareContext& ctx, const Bytes& data) {
    static const uint8_t kStay[8] = {0, 0, 0, 0, 0, 0, 1, 0};
    if (data.size() != 8) return false;
    bool zero = true, stay = true;
    for (size_t i = 0; i < 8; ++i) {
        zero = zero && data[i] == 0;
        stay = stay && data[i] == kStay[i];
    }
    if (!zero && !stay) return false;
    uint32_t& word = ctx.flash().modeWords[1];
    const uint32_t updated = zero ? (word & ~fw::kModeBootLoader) : (word | fw::kModeBootLoader);
    if (updated != word) {
        word = updated;
        ctx.flashChanged();
    }
    return true;
}

class SystemModule : public FirmwareModule {
public:
    const char* name() const override { return "system"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdReset, "RESET", PayloadRule::exactly(2), kInAnyMode, reset});
        registry.add({fw::kCmdPeek, "PEEK", PayloadRule::exactly(5), kInFirmware, peek});
        registry.add({fw::kCmdPoke, "POKE", PayloadRule::exactly(9), kInFirmware, poke});
        registry.add({fw::kCmdProvision, "PROVISION", PayloadRule::exactly(4), kInFirmware, provision});
        registry.add({fw::kCmdLedEx2, "LED_EX2", PayloadRule::exactly(kLedConfigSize), kInFirmware, ledConfig});
        registry.add({fw::kCmdTidleSet, "TIDLE_SET", PayloadRule::exactly(2), kInFirmware, tidleSet});
        registry.add({fw::kCmdSensorMode, "SENSOR_MODE", PayloadRule::exactly(20), kInAnyMode, sensorMode});

        VendorHandlers& vendor = registry.vendor();
        vendor.dftWrite = dftWrite;
        vendor.sessionStart = [](FirmwareContext& ctx, uint16_t value) {
            ctx.session().sessionValue = value;
            ctx.session().sessionState = 1;
            return true;
        };
        vendor.sessionState = [](FirmwareContext& ctx, uint8_t* state) {
            *state = ctx.session().sessionState;
            return true;
        };
        vendor.sessionEnd = [](FirmwareContext& ctx) {
            ctx.session().sessionState = 0;
            return true;
        };
    }
};

}  // namespace

std::unique_ptr<FirmwareModule> makeSystemModule() { return std::unique_ptr<FirmwareModule>(new SystemModule); }

}  // namespace vsensor
