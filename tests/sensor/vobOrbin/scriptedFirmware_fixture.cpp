/*
 * Plays a device behind the virtual USB link under one mutex. Each frame from the host is
 * recorded; then the oldest queued reply for its command byte is used, or else model() builds a
 * reply from the public device fields and a little state: enabled event ids, numbered events, the
 * frame counter and a pending acquisition. The test-thread calls take the same lock. burst builds
 * the interrupt record under it, and raise delivers it, after the lock is released, to the host
 * saved by attach. onReset clears event and frame state but keeps queued replies, recorded frames
 * and the device fields.
 */
#include "scriptedFirmware.h"

#include <algorithm>

#include "kroBytes.h"

namespace orbintest {
namespace {

// Return 0 when the frame is too short, so a truncated request reads as zero fields instead of
// past the end.
uint16_t get16(const Bytes& f, size_t at) { return at + 2 <= f.size() ? kro::loadLe16(f.data() + at) : 0; }
uint32_t get32(const Bytes& f, size_t at) { return at + 4 <= f.size() ? kro::loadLe32(f.data() + at) : 0; }

// Deterministic filler of seed + 7i, modulo 256; seed 0x30 gives 30 37 3E 45.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace

// Each stream is a record {u16 length; u16 type; data}. The config record is 4 + 4 + 2 + 6 = 16
// data bytes (20 in all), and the IPL record has 5 data bytes (9 in all).
ScriptedFirmware::ScriptedFirmware() {
    // Configuration version IOTA (type 9, 16 bytes) and an IPL IOTA (type 26).
    Bytes config;
    zeltest::putLe16(config, 16);
    zeltest::putLe16(config, 9);
    zeltest::putLe32(config, 0x00010203);
    zeltest::putLe32(config, 0x04050607);
    zeltest::putLe16(config, 0x0809);
    config.resize(config.size() + 6, 0);
    iotas[9] = config;
    Bytes ipl;
    zeltest::putLe16(ipl, 5);
    zeltest::putLe16(ipl, 26);
    for (uint8_t v : {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}) ipl.push_back(v);
    iotas[26] = ipl;
}

void ScriptedFirmware::queueReply(uint8_t command, const Bytes& reply) {
    std::lock_guard<std::mutex> guard(lock_);
    queued_[command].push_back(reply);
}

// Needs lock_ held. Ids not enabled by the last EVENT_CONFIG are dropped, and the return value
// says whether the event was queued.
bool ScriptedFirmware::queueEventLocked(uint8_t id, uint32_t data1, uint32_t data2) {
    if (enabled_.count(id) == 0) return false;
    events_.push_back(Event{id, data1, data2});
    return true;
}

// Bytes 0-4 are zero, byte 5 is the frame counter, and byte 6 is the queued event count modulo 32;
// for example 33 events report 1.
std::array<uint8_t, 7> ScriptedFirmware::recordLocked() const {
    return {0, 0, 0, 0, 0, frameCounter_, static_cast<uint8_t>(events_.size() & 0x1F)};
}

// The host pointer is copied under the lock and called after the lock is released, so no lock is
// held while the host handles the interrupt.
void ScriptedFirmware::raise(const std::array<uint8_t, 7>& record) {
    vsensor::FirmwareHost* host;
    {
        std::lock_guard<std::mutex> guard(lock_);
        host = host_;
    }
    if (host != nullptr) host->raiseInterrupt(record.data());
}

void ScriptedFirmware::gesture(uint8_t eventId) { burst(eventId, 1); }

// Event i carries data1 = i and data2 = 0x100 + i. The frame counter grows only for frame-ready
// events that were actually queued. One record is raised even when count is 0 or every event was
// dropped.
void ScriptedFirmware::burst(uint8_t eventId, unsigned count) {
    std::array<uint8_t, 7> record;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (unsigned i = 0; i < count; ++i) {
            // A frame-ready event comes with a new frame.
            if (queueEventLocked(eventId, i, 0x100 + i) && eventId == kFrameReadyEvent) ++frameCounter_;
        }
        record = recordLocked();
    }
    raise(record);
}

std::vector<Bytes> ScriptedFirmware::frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

std::vector<Bytes> ScriptedFirmware::framesOf(uint8_t command) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Bytes> out;
    for (const Bytes& f : frames_)
        if (!f.empty() && f[0] == command) out.push_back(f);
    return out;
}

Bytes ScriptedFirmware::lastFrame() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.empty() ? Bytes{} : frames_.back();
}

void ScriptedFirmware::clearFrames() {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.clear();
}

bool ScriptedFirmware::tlsState(uint16_t* state) {
    std::lock_guard<std::mutex> guard(lock_);
    *state = tlsStateWord;
    return true;
}

void ScriptedFirmware::attach(vsensor::FirmwareHost* host) {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = host;
}

void ScriptedFirmware::detach() {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = nullptr;
}

void ScriptedFirmware::onReset() {
    std::lock_guard<std::mutex> guard(lock_);
    enabled_.clear();
    events_.clear();
    frameCounter_ = 0;
    framePending_ = false;
}

// The frame is recorded before the reply is chosen, so frames() also shows the commands answered
// from the queue. Queued replies are used per command in first-in, first-out order.
vsensor::FirmwareReply ScriptedFirmware::handleFrame(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(frame);
    const uint8_t command = frame[0];
    Bytes reply;
    auto queued = queued_.find(command);
    if (queued != queued_.end() && !queued->second.empty()) {
        reply = queued->second.front();
        queued->second.pop_front();
    } else {
        reply = model(frame);
    }
    vsensor::FirmwareReply out;
    out.bytes = std::move(reply);
    return out;
}

// The reply is 38 bytes: status, a u32 constant, the build number, then single bytes from major at
// offset 10 to the provisioning byte at 37. The serial is at 18-23. The last byte is 0xA0 ORed
// with the state, so state 3 gives 0xA3.
Bytes ScriptedFirmware::versionReply() const {
    Bytes r = statusOnly(kFwOk);
    zeltest::putLe32(r, 0x01020304);
    zeltest::putLe32(r, buildNumber);
    r.push_back(major);
    r.push_back(minor);
    r.push_back(0x0A);
    r.push_back(productId);
    r.push_back(0x0C);
    r.push_back(0x0D);
    r.push_back(flags14);
    r.push_back(0x0F);
    r.insert(r.end(), serial.begin(), serial.end());
    r.push_back(flags22);
    r.push_back(flags23);
    for (int i = 0; i < 8; ++i) r.push_back(0xEE);
    zeltest::putLe16(r, 0x0001);
    r.push_back(0xEE);
    r.push_back(static_cast<uint8_t>(0xA0 | provisioningState));
    return r;
}

// Payload: u16 type; u16 flags; 4 bytes; u32 offset; u32 0. Reply: u32 total; chunk.
Bytes ScriptedFirmware::iotaReply(const Bytes& frame) const {
    const uint16_t type = get16(frame, 1);
    const uint32_t offset = get32(frame, 9);
    Bytes r = statusOnly(kFwOk);
    auto it = iotas.find(type);
    if (it == iotas.end()) {
        zeltest::putLe32(r, 0);
        return r;
    }
    const Bytes& stream = it->second;
    zeltest::putLe32(r, static_cast<uint32_t>(stream.size()));
    if (offset < stream.size()) {
        size_t end = std::min<size_t>(stream.size(), offset + 65536u);
        r.insert(r.end(), stream.begin() + offset, stream.begin() + end);
    }
    return r;
}

// seq is the first event number and wanted is the count asked for. Reading removes nothing, so the
// same seq returns the same events again. With 5 events, seq 2 and wanted 2, two events are sent
// and the remaining word is 3 for the 5-byte legacy form or 1 otherwise. Each event takes 12
// bytes.
Bytes ScriptedFirmware::eventReadReply(const Bytes& frame) {
    const bool legacyForm = frame.size() == 5;
    const uint16_t seq = get16(frame, 1);
    const uint16_t wanted = get16(frame, 3);
    const size_t available = seq < events_.size() ? events_.size() - seq : 0;
    const size_t count = std::min<size_t>(available, wanted);
    Bytes r = statusOnly(kFwOk);
    zeltest::putLe16(r, static_cast<uint16_t>(count));
    zeltest::putLe16(r, static_cast<uint16_t>(legacyForm ? available : available - count));
    for (size_t i = 0; i < count; ++i) {
        const Event& e = events_[seq + i];
        r.push_back(e.id);
        r.push_back(0x77);
        r.push_back(0x77);
        r.push_back(0x77);
        zeltest::putLe32(r, e.data1);
        zeltest::putLe32(r, e.data2);
    }
    return r;
}

// Every reply starts with status 0, except a repeated FRAME_ACQ.
Bytes ScriptedFirmware::model(const Bytes& frame) {
    Bytes r = statusOnly(kFwOk);
    switch (frame[0]) {
        case 1:  // GET_VERSION
            return versionReply();
        case 7:  // PEEK
            zeltest::putLe32(r, 0xCAFEF00D);
            return r;
        case 25:  // GET_STARTINFO
            r.push_back(1);
            r.push_back(2);
            zeltest::putLe32(r, 0x11223344);
            zeltest::putLe32(r, 0x55667788);
            zeltest::putLe32(r, 0x99AABBCC);
            for (uint32_t i = 0; i < 13; ++i) zeltest::putLe32(r, 0x1000 + i);
            return r;
        case 62: {  // STORAGE_INFO_GET
            for (uint16_t v : {1, 2, 3, 4, 5, 6, 2}) zeltest::putLe16(r, v);
            for (uint8_t id : {1, 2}) {
                r.push_back(id);
                r.push_back(0);
                zeltest::putLe16(r, 0);
                zeltest::putLe32(r, 0);
                zeltest::putLe32(r, id == 2 ? 0x800 : 0x1000);
            }
            return r;
        }
        case 64: {  // STORAGE_PART_READ: {u8 id; u8; u16; u32 offset; u32 length}
            // Answers as many bytes as the u32 length at frame byte 9 asks for. The id and offset
            // are not used.
            const uint32_t length = get32(frame, 9);
            zeltest::putLe32(r, length);
            zeltest::putLe16(r, 0);
            Bytes data = pattern(length, 0x30);
            r.insert(r.end(), data.begin(), data.end());
            return r;
        }
        case 65:  // STORAGE_PART_WRITE
            // The written count is the frame length beyond the 13-byte command header; shorter
            // frames report 0.
            zeltest::putLe32(r, frame.size() >= 13 ? static_cast<uint32_t>(frame.size() - 13) : 0);
            return r;
        case 127: {  // FRAME_READ
            zeltest::putLe16(r, 0x0003);
            zeltest::putLe16(r, 0);
            zeltest::putLe16(r, 7);
            zeltest::putLe16(r, 0);
            Bytes data = pattern(16, 0x40);
            r.insert(r.end(), data.begin(), data.end());
            return r;
        }
        case 128:  // FRAME_ACQ
            // A second acquisition before FRAME_FINISH gets the 0x5CB status alone and leaves
            // framePending_ set.
            if (framePending_) return statusOnly(kFwFramePending);
            framePending_ = true;
            return r;
        case 129:  // FRAME_FINISH
            framePending_ = false;
            return r;
        case 130: {  // FRAME_STATE_GET: selector at payload byte 7
            const uint8_t selector = frame.size() > 8 ? frame[8] : 0;
            // Selector 7 answers 12 zero bytes, the nine dimensions and a zero word. Selector 2
            // answers 12 bytes of 0x11 and 64 filler bytes. Any other selector gets the status
            // alone.
            if (selector == 7) {
                r.resize(r.size() + 12, 0);
                for (uint16_t v : frameDimension) zeltest::putLe16(r, v);
                zeltest::putLe16(r, 0);
            } else if (selector == 2) {
                r.resize(r.size() + 12, 0x11);
                Bytes data = pattern(64, 0x50);
                r.insert(r.end(), data.begin(), data.end());
            }
            return r;
        }
        case 134: {  // EVENT_CONFIG: bitmap of ids in payload bytes 0-15
            enabled_.clear();
            for (uint32_t id = 0; id < 128; ++id) {
                // Id n is bit n % 8 of frame byte 1 + n / 8, so frame byte 4 = 0x01 enables id 24.
                // Ids whose byte lies past the end of the frame stay disabled. The frame counter
                // is kept.
                if (1 + id / 8 < frame.size() && (frame[1 + id / 8] >> (id % 8)) & 1) enabled_.insert(static_cast<uint8_t>(id));
            }
            events_.clear();
            r.resize(r.size() + 32, 0);
            zeltest::putLe32(r, 0x11111111);
            r.resize(r.size() + 16, 0);
            zeltest::putLe32(r, 0x22222222);
            zeltest::putLe32(r, 0x33333333);
            zeltest::putLe16(r, 0x4444);
            zeltest::putLe16(r, 0);  // numbering restarts
            return r;
        }
        case 135:  // EVENT_READ
            return eventReadReply(frame);
        case 139: {  // FRAME_STREAM
            zeltest::putLe32(r, 0);
            zeltest::putLe32(r, 0);
            zeltest::putLe16(r, 0x0003);
            zeltest::putLe16(r, 5);
            Bytes data = pattern(8, 0x60);
            r.insert(r.end(), data.begin(), data.end());
            return r;
        }
        case 142:  // IOTA_FIND
            return iotaReply(frame);
        case 174:  // OPINFO_GET
            for (uint8_t v : {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}) r.push_back(v);
            return r;
        default:  // every other command: success without data
            return r;
    }
}

}  // namespace orbintest
