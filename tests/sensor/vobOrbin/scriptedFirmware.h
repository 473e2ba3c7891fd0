// A small scripted firmware for the sensor module's tests, behind the virtual USB
// device, for what the virtual sensor never sends: replies a test writes by hand per
// command (crafted IOTA streams, short or inconsistent replies, a TLS state word) and
// a burst of events behind one interrupt record. Between those it answers every
// command the module sends with a plain device model (version, start information,
// IOTAs, frame state, events, frame acquisition, storage) and records the frames the
// host sent.
//
// Choices of this model: EVENT_CONFIG restarts the event numbering at 0, drops every
// queued event and reports sequence number 0; only configured event ids are queued;
// a second acquisition before FRAME_FINISH answers 0x5CB (frame pending); a queued
// frame-ready event (id 24) counts a new frame.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "virtualSensor/firmware.h"

namespace orbintest {

using Bytes = std::vector<uint8_t>;

// Firmware statuses of the model's answers.
enum : uint16_t {
    kFwOk = 0x0000,
    kFwFramePending = 0x05CB,
};
enum : uint8_t { kFrameReadyEvent = 24 };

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
    // Vendor request 0x14: the TLS state word.
    uint16_t tlsStateWord = 0;

    // ---- Scripting (from the test thread) ------------------------------------------
    // The next replies to `command` (one per frame, in order) replace the model's.
    void queueReply(uint8_t command, const Bytes& reply);
    // One firmware event (a navigation gesture or any id); one interrupt record.
    void gesture(uint8_t eventId);
    // Queue `count` events of one id and raise a single interrupt record.
    void burst(uint8_t eventId, unsigned count);

    // ---- Observation ------------------------------------------------------------
    std::vector<Bytes> frames() const;
    std::vector<Bytes> framesOf(uint8_t command) const;
    Bytes lastFrame() const;
    void clearFrames();

    // ---- vsensor::Firmware ------------------------------------------------------
    void attach(vsensor::FirmwareHost* host) override;
    void detach() override;
    vsensor::FirmwareReply handleFrame(const std::vector<uint8_t>& frame) override;
    void onReset() override;
    bool tlsState(uint16_t* state) override;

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
    std::vector<Bytes> frames_;
    std::set<uint8_t> enabled_;
    std::vector<Event> events_;  // numbered from 0 since the last EVENT_CONFIG
    uint8_t frameCounter_ = 0;
    bool framePending_ = false;  // acquired, not finished yet
};

}  // namespace orbintest
