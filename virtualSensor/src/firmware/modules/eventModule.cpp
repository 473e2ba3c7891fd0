// Firmware events: which ones are reported (EVENT_CONFIG), the numbered queue they
// wait in, and reading them (EVENT_READ, long and legacy request).
#include "../sensorFirmware.h"
#include "kroBytes.h"

namespace vsensor {
namespace {

constexpr size_t kBitmapBytes = 16;
constexpr uint32_t kAllEventsOff = 4;
constexpr size_t kMaxEventsPerRead = 64;

std::bitset<128> supportedEvents() {
    std::bitset<128> ids;
    for (uint8_t id = fw::kEventFingerDown; id <= fw::kEventSwipeRight; ++id) ids.set(id);
    ids.set(fw::kEventFrameReady);
    return ids;
}

// Four u32, bit (id mod 32) of word (id / 32).
std::bitset<128> readBitmap(const uint8_t* p) {
    std::bitset<128> ids;
    for (size_t word = 0; word < 4; ++word) {
        const uint32_t bits = kro::loadLe32(p + 4 * word);
        for (size_t bit = 0; bit < 32; ++bit)
            if ((bits >> bit) & 1u) ids.set(word * 32 + bit);
    }
    return ids;
}

void putBitmap(Bytes& out, const std::bitset<128>& ids) {
    for (size_t word = 0; word < 4; ++word) {
        uint32_t bits = 0;
        for (size_t bit = 0; bit < 32; ++bit)
            if (ids.test(word * 32 + bit)) bits |= 1u << bit;
        putLe32(out, bits);
    }
}

// EVENT_CONFIG: bitmap of the events to queue (bytes 0-15), bitmap of those that
// also raise an interrupt (16-31, a subset of the first), u32 flags (0, or 4 with
// both bitmaps empty: every event off). The numbering restarts at 0 with the oldest
// event kept: queued events of ids that stay enabled are kept unless a read has
// handed them out already (the host restarts its own numbering from the reply, so an
// event it read would come twice).
// Data (64 bytes): the enabled bitmap; the supported bitmap; u32 enabled count; 16
// zero bytes; u32 queue capacity; u32 events kept; u16 1 when a finger is on the
// sensor, else 0; u16 the sequence number of the oldest queued event (0).
Reply eventConfig(FirmwareContext& ctx, const Request& request) {
    const std::bitset<128> enable = readBitmap(request.payload);
    const std::bitset<128> interrupt = readBitmap(request.payload + kBitmapBytes);
    const uint32_t flags = kro::loadLe32(request.payload + 2 * kBitmapBytes);
    const std::bitset<128> supported = supportedEvents();
    if ((enable & ~supported).any() || (interrupt & ~enable).any()) return Reply::error(fw::kStatusBadValue);
    if (flags != 0 && (flags != kAllEventsOff || enable.any())) return Reply::error(fw::kStatusBadValue);

    SessionState& session = ctx.session();
    session.eventsEnabled = enable;
    session.eventsInterrupt = interrupt;
    std::deque<QueuedEvent> kept;
    for (const QueuedEvent& event : session.events)
        if (enable.test(event.id) && !event.answered) kept.push_back(event);
    session.events.swap(kept);
    session.firstSeq = 0;
    session.eventsKeptAtConfig = static_cast<uint32_t>(session.events.size());
    for (uint8_t id = fw::kEventFingerDown; id <= fw::kEventSwipeRight; ++id)
        if (enable.test(id)) {
            ctx.signal(signal::kEvents);
            break;
        }

    Bytes data;
    putBitmap(data, enable);
    putBitmap(data, supported);
    putLe32(data, static_cast<uint32_t>(enable.count()));
    data.insert(data.end(), 16, 0);
    putLe32(data, static_cast<uint32_t>(ctx.profile().eventCapacity));
    putLe32(data, session.eventsKeptAtConfig);
    putLe16(data, ctx.world().fingerPresent ? 1 : 0);
    putLe16(data, session.firstSeq);
    return Reply::ok(std::move(data));
}

// EVENT_READ: u16 sequence number; u16 most events wanted; then (long form) u32 1.
// The sequence number acknowledges every event before it (a number outside the
// queue acknowledges nothing); the events from there on are answered and stay queued,
// marked as answered, until a later read acknowledges them. Data: u16 count; u16
// pending (long form: the events left behind these; legacy form: all unacknowledged
// events, these included); count records {u8 id; 3 zero bytes; u32 data 1; u32 data 2}.
Reply eventRead(FirmwareContext& ctx, const Request& request) {
    const bool legacy = request.length == 4;
    if (!legacy && ctx.legacyEventReadOnly()) return Reply::error(fw::kStatusBadLength);
    if (!legacy && kro::loadLe32(request.payload + 4) != 1) return Reply::error(fw::kStatusBadValue);
    const uint16_t seq = kro::loadLe16(request.payload);
    const uint16_t wanted = kro::loadLe16(request.payload + 2);

    SessionState& session = ctx.session();
    const uint16_t acknowledged = static_cast<uint16_t>(seq - session.firstSeq);
    if (acknowledged <= session.events.size()) {
        session.events.erase(session.events.begin(), session.events.begin() + acknowledged);
        session.firstSeq = seq;
    }
    const size_t count = std::min({static_cast<size_t>(wanted), session.events.size(), kMaxEventsPerRead});
    const size_t pending = legacy ? session.events.size() : session.events.size() - count;
    Bytes data;
    putLe16(data, static_cast<uint16_t>(count));
    putLe16(data, static_cast<uint16_t>(pending));
    for (size_t i = 0; i < count; ++i) {
        QueuedEvent& event = session.events[i];
        event.answered = true;
        data.push_back(event.id);
        data.insert(data.end(), 3, 0);
        putLe32(data, event.data1);
        putLe32(data, event.data2);
    }
    return Reply::ok(std::move(data));
}

class EventModule : public FirmwareModule {
public:
    const char* name() const override { return "events"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdEventConfig, "EVENT_CONFIG", PayloadRule::exactly(2 * kBitmapBytes + 4), kInFirmware,
                      eventConfig});
        registry.add({fw::kCmdEventRead, "EVENT_READ", PayloadRule::oneOf({4, 8}), kInFirmware, eventRead});
    }
};

}  // namespace

bool queueEvent(FirmwareContext& ctx, uint8_t id, uint32_t data1, uint32_t data2, uint8_t* reasons) {
    SessionState& session = ctx.session();
    if (id >= session.eventsEnabled.size() || !session.eventsEnabled.test(id)) return false;
    if (session.events.size() >= ctx.profile().eventCapacity) {
        ++session.eventsDropped;
        return false;
    }
    session.events.push_back(QueuedEvent{id, data1, data2});
    if (session.eventsInterrupt.test(id)) *reasons |= fw::kReasonEvent;
    return true;
}

std::unique_ptr<FirmwareModule> makeEventModule() { return std::unique_ptr<FirmwareModule>(new EventModule); }

}  // namespace vsensor
