// A small scripted firmware for the sensor module's tests, behind the virtual USB
// device: a plain device model that answers every command the module sends (version,
// start information, IOTAs, frame state, events, frame acquisition, storage), replies
// a test queues per command, a filter that may change any reply, the frames the host
// sent, and finger touches, lifts and gestures raised as interrupt records
// (byte 0 sensor state, byte 5 frame counter, byte 6 event counter).
//
// Choices of this model: EVENT_CONFIG restarts the event numbering at 0 and reports
// sequence number 0; only configured event ids are queued; one frame acquisition
// gives one frame, and a second acquisition before FRAME_FINISH answers 0x5CB (frame
// pending); a touch gives a frame only while an acquisition waits and event 24 is on.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "virtualSensor/firmware.h"

namespace orbintest {

using Bytes = std::vector<uint8_t>;

// Firmware statuses of the module's status map.
enum : uint16_t {
    kFwOk = 0x0000,
    kFwBadCmd = 0x0401,
    kFwDenied = 0x0404,
    kFwBadParam = 0x0405,
    kFwFramePending = 0x05CB,
    kFwAcqRetry = 0x06EA,
};

class ScriptedFirmware : public vsensor::Firmware {
public:
    ScriptedFirmware();

    // ---- Device model ------------------------------------------------------------
    uint8_t productId = 'A';
    uint8_t provisioningState = 0;
    uint8_t major = 10, minor = 1;
    uint32_t buildNumber = 3235000;
    std::array<uint8_t, 6> serial = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56};
    uint8_t flags14 = 0x04, flags22 = 0x05, flags23 = 0x20;
    std::array<uint16_t, 9> frameDimension = {101, 102, 103, 104, 105, 106, 107, 108, 109};
    // IOTA streams by type (records {u16 length; u16 type; data} back to back).
    std::map<uint16_t, Bytes> iotas;
    // Refuse the 9-byte EVENT_READ with 0x0405 (an older firmware).
    bool legacyEventReadOnly = false;
    // Vendor request 0x14: the TLS state word.
    uint16_t tlsStateWord = 0;

    // ---- Scripting (from the test thread) ------------------------------------------
    // The next replies to `command` (one per frame, in order) replace the model's.
    void queueReply(uint8_t command, const Bytes& reply);
    void queueStatus(uint8_t command, uint16_t status, unsigned times = 1);
    // Called with every reply before it leaves (after the queued or model reply).
    void setReplyFilter(std::function<void(uint8_t command, Bytes& reply)> filter);
    // Finger down (event 1) and, while an acquisition waits with event 24 on, a frame
    // (frame counter + 1, event 24 with data 2 = frameData). One interrupt record.
    void touch(uint32_t frameData = 0x00C0FFEE);
    // Finger up (event 2). One interrupt record.
    void lift();
    // One firmware event (a navigation gesture or any id); one interrupt record.
    void gesture(uint8_t eventId);
    // Queue `count` events of one id and raise a single interrupt record.
    void burst(uint8_t eventId, unsigned count);

    // ---- Observation ------------------------------------------------------------
    std::vector<Bytes> frames() const;
    std::vector<Bytes> framesOf(uint8_t command) const;
    Bytes lastFrame() const;
    void clearFrames();
    std::set<uint8_t> enabledEvents() const;
    unsigned resets() const;
    std::vector<Bytes> dftWrites() const;

    // ---- vsensor::Firmware ------------------------------------------------------
    void attach(vsensor::FirmwareHost* host) override;
    void detach() override;
    vsensor::FirmwareReply handleFrame(const std::vector<uint8_t>& frame) override;
    void onReset() override;
    bool tlsState(uint16_t* state) override;
    bool dftWrite(const std::vector<uint8_t>& data) override;

    static Bytes statusOnly(uint16_t status) { return {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)}; }

private:
    struct Event {
        uint8_t id;
        uint32_t data1;
        uint32_t data2;
    };
    Bytes model(const Bytes& frame);
    Bytes versionReply() const;
    Bytes iotaReply(const Bytes& frame) const;
    Bytes eventReadReply(const Bytes& frame);
    bool queueEventLocked(uint8_t id, uint32_t data1, uint32_t data2);
    std::array<uint8_t, 7> recordLocked() const;
    void raise(const std::array<uint8_t, 7>& record);

    mutable std::mutex lock_;
    vsensor::FirmwareHost* host_ = nullptr;
    std::map<uint8_t, std::deque<Bytes>> queued_;
    std::function<void(uint8_t, Bytes&)> filter_;
    std::vector<Bytes> frames_;
    std::vector<Bytes> dft_;
    std::set<uint8_t> enabled_;
    std::vector<Event> events_;  // numbered from 0 since the last EVENT_CONFIG
    uint8_t sensorState_ = 0;
    uint8_t frameCounter_ = 0;
    bool acquiring_ = false;  // an acquisition waits for a finger
    bool framePending_ = false;  // acquired, not finished yet
    unsigned resets_ = 0;
};

}  // namespace orbintest
