// Frames: arming an acquisition, finishing it, the frame state, and reading the
// image of the last frame (whole chunks or a stream).
#include "../imageSynth.h"
#include "../sensorFirmware.h"
#include "kroBytes.h"

namespace vsensor {
namespace {

constexpr uint32_t kKnownAcqFlags = 0x1F;
constexpr uint32_t kAcqNoOptions = 0x02;
constexpr uint8_t kOptionAcquire = 8;
constexpr uint8_t kOptionTiming = 12;
constexpr uint16_t kMaxStreamPiece = 65535;

// One option record: u16 1; u8 0; u8 tag; 4 data bytes.
bool optionRecord(const uint8_t* p, uint8_t tag, const uint8_t** data) {
    if (kro::loadLe16(p) != 1 || p[2] != 0 || p[3] != tag) return false;
    *data = p + 4;
    return true;
}

// FRAME_ACQ: u32 flags; u32 argument; then, unless flags has 0x02, the acquisition
// record (tag 8, data {a, option, b, 0}: (0,0) mode 1, (1,1) mode 2, (1,0) mode 3)
// and, for mode 3 only, the timing record (tag 12). The frame is taken when the finger
// is on the sensor: at once when it already is, else when it lands.
Reply frameAcquire(FirmwareContext& ctx, const Request& request) {
    const uint8_t* p = request.payload;
    const uint32_t flags = kro::loadLe32(p);
    const uint32_t argument = kro::loadLe32(p + 4);
    if ((flags & ~kKnownAcqFlags) != 0) return Reply::error(fw::kStatusBadValue);
    uint8_t mode = 0, option = 0;
    if ((flags & kAcqNoOptions) != 0) {
        if (request.length != 8) return Reply::error(fw::kStatusBadLength);
    } else {
        if (request.length == 8) return Reply::error(fw::kStatusBadLength);
        const uint8_t* acquire = nullptr;
        if (!optionRecord(p + 8, kOptionAcquire, &acquire) || acquire[3] != 0 || acquire[1] > 1)
            return Reply::error(fw::kStatusBadValue);
        if (acquire[0] == 0 && acquire[2] == 0)
            mode = 1;
        else if (acquire[0] == 1 && acquire[2] == 1)
            mode = 2;
        else if (acquire[0] == 1 && acquire[2] == 0)
            mode = 3;
        else
            return Reply::error(fw::kStatusBadValue);
        option = acquire[1];
        const bool timing = request.length == 24;
        if ((mode == 3) != timing) return Reply::error(fw::kStatusBadValue);
        const uint8_t* timingData = nullptr;
        if (timing && !optionRecord(p + 16, kOptionTiming, &timingData)) return Reply::error(fw::kStatusBadValue);
    }

    SessionState& session = ctx.session();
    if (session.acquisition == Acquisition::FrameReady) return Reply::error(fw::kStatusFramePending);
    session.acquisition = Acquisition::Armed;
    session.acqFlags = flags;
    session.acqArgument = argument;
    session.acqMode = mode;
    session.acqOption = option;
    ctx.signal(signal::kAcquire);
    uint8_t reasons = 0;
    if (takeFrameIfArmed(ctx, &reasons)) ctx.raiseInterrupt(reasons);
    return Reply::ok();
}

// Queued frame-ready events belong to the frame just finished: they go (the events
// behind them move up).
void dropFrameReadyEvents(SessionState& session) {
    for (auto it = session.events.begin(); it != session.events.end();) {
        if (it->id == fw::kEventFrameReady)
            it = session.events.erase(it);
        else
            ++it;
    }
}

// FRAME_FINISH: the acquisition ends (its frame stays readable). Nothing armed:
// success all the same (0x05CC).
Reply frameFinish(FirmwareContext& ctx, const Request&) {
    SessionState& session = ctx.session();
    if (session.acquisition == Acquisition::Idle) return Reply::error(fw::kStatusNothingToDo);
    session.acquisition = Acquisition::Idle;
    dropFrameReadyEvents(session);
    return Reply::ok();
}

// FRAME_STATE_GET: bytes 0-5 zero, byte 6 = 2, byte 7 the selector.
//  7: 32 data bytes: u32 acquisition state (0 idle, 1 armed, 2 frame ready); u32
//     frame counter; u32 flags of the acquisition; nine u16 frame dimension values;
//     2 zero bytes.
//  2: 12-byte header {u32 2; u32 baseline length; u32 0}, then the baseline.
Reply frameState(FirmwareContext& ctx, const Request& request) {
    const uint8_t* p = request.payload;
    for (int i = 0; i < 6; ++i)
        if (p[i] != 0) return Reply::error(fw::kStatusBadValue);
    if (p[6] != 2) return Reply::error(fw::kStatusBadValue);
    const SessionState& session = ctx.session();
    Bytes data;
    if (p[7] == 7) {
        putLe32(data, static_cast<uint32_t>(session.acquisition));
        putLe32(data, session.frameCounter);
        putLe32(data, session.acqFlags);
        for (uint16_t value : ctx.profile().frameDimension) putLe16(data, value);
        putLe16(data, 0);
    } else if (p[7] == 2) {
        const Bytes baseline = baselineImage(ctx.profile(), ctx.flash().version);
        putLe32(data, 2);
        putLe32(data, static_cast<uint32_t>(baseline.size()));
        putLe32(data, 0);
        data.insert(data.end(), baseline.begin(), baseline.end());
    } else {
        return Reply::error(fw::kStatusBadValue);
    }
    return Reply::ok(std::move(data));
}

// FRAME_READ: u16 chunk number; u16 0; u16 0xFFFF; u16 3. Data: u16 flags (0x01
// last chunk); u16 the chunk number; u16 frame counter; u16 chunk count; then chunk
// `n` of the last frame's image (frameReadChunk bytes, the last one shorter).
Reply frameRead(FirmwareContext& ctx, const Request& request) {
    const uint8_t* p = request.payload;
    const uint16_t chunk = kro::loadLe16(p);
    if (kro::loadLe16(p + 2) != 0 || kro::loadLe16(p + 4) != 0xFFFF || kro::loadLe16(p + 6) != 3)
        return Reply::error(fw::kStatusBadValue);
    const SessionState& session = ctx.session();
    if (!session.lastFrame.valid) return Reply::error(fw::kStatusFrameNotReady);
    const Bytes image = frameImage(ctx.profile(), session.lastFrame);
    const size_t size = ctx.profile().frameReadChunk;
    const size_t chunks = (image.size() + size - 1) / size;
    if (chunk >= chunks) return Reply::error(fw::kStatusBadValue);
    const size_t start = chunk * size;
    const size_t count = std::min(size, image.size() - start);
    Bytes data;
    putLe16(data, static_cast<size_t>(chunk) + 1 == chunks ? 0x01 : 0x00);
    putLe16(data, chunk);
    putLe16(data, session.lastFrame.counter);
    putLe16(data, static_cast<uint16_t>(chunks));
    data.insert(data.end(), image.begin() + start, image.begin() + start + count);
    return Reply::ok(std::move(data));
}

// FRAME_STREAM: u16 largest piece. Data: u32 bytes lost (0); u32 image size; u16
// flags (0x01 end of stream, 0x02 end of frame: both with the last piece); u16 frame
// counter; the next piece of the last frame. After the last piece: not ready until a
// new frame.
Reply frameStream(FirmwareContext& ctx, const Request& request) {
    const uint16_t largest = kro::loadLe16(request.payload);
    if (largest == 0 || largest > kMaxStreamPiece) return Reply::error(fw::kStatusBadValue);
    SessionState& session = ctx.session();
    if (!session.lastFrame.valid || session.streamDone) return Reply::error(fw::kStatusFrameNotReady);
    const Bytes image = frameImage(ctx.profile(), session.lastFrame);
    const size_t count = std::min<size_t>(largest, image.size() - session.streamCursor);
    Bytes data;
    putLe32(data, 0);
    putLe32(data, static_cast<uint32_t>(image.size()));
    const bool last = session.streamCursor + count >= image.size();
    putLe16(data, last ? 0x03 : 0x00);
    putLe16(data, session.lastFrame.counter);
    data.insert(data.end(), image.begin() + session.streamCursor, image.begin() + session.streamCursor + count);
    session.streamCursor += static_cast<uint32_t>(count);
    session.streamDone = last;
    return Reply::ok(std::move(data));
}

class CaptureModule : public FirmwareModule {
public:
    const char* name() const override { return "capture"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdFrameAcq, "FRAME_ACQ", PayloadRule::oneOf({8, 16, 24}), kInFirmware, frameAcquire});
        registry.add({fw::kCmdFrameFinish, "FRAME_FINISH", PayloadRule::none(), kInFirmware, frameFinish});
        registry.add({fw::kCmdFrameStateGet, "FRAME_STATE_GET", PayloadRule::exactly(8), kInFirmware, frameState});
        registry.add({fw::kCmdFrameRead, "FRAME_READ", PayloadRule::exactly(8), kInFirmware, frameRead});
        registry.add({fw::kCmdFrameStream, "FRAME_STREAM", PayloadRule::exactly(2), kInFirmware, frameStream});
    }
};

}  // namespace

bool takeFrameIfArmed(FirmwareContext& ctx, uint8_t* reasons) {
    SessionState& session = ctx.session();
    const PhysicalState& world = ctx.world();
    if (session.acquisition != Acquisition::Armed || !world.fingerPresent) return false;
    // The counter runs 1..255: a host that zeroes its copy sees every frame as new.
    session.frameCounter = session.frameCounter == 0xFF ? 1 : static_cast<uint8_t>(session.frameCounter + 1);
    session.lastFrame.valid = true;
    session.lastFrame.fingerId = world.fingerId;
    session.lastFrame.quality = world.quality;
    session.lastFrame.counter = session.frameCounter;
    session.lastFrame.placement = world.placement;
    session.lastFrame.fixedPattern = world.fixedPattern;
    session.lastFrame.sequence = ++session.framesTaken;
    session.acquisition = Acquisition::FrameReady;
    session.streamCursor = 0;
    session.streamDone = false;
    *reasons |= fw::kReasonFrame;
    queueEvent(ctx, fw::kEventFrameReady, session.frameCounter, world.quality, reasons);
    return true;
}

std::unique_ptr<FirmwareModule> makeCaptureModule() { return std::unique_ptr<FirmwareModule>(new CaptureModule); }

}  // namespace vsensor
