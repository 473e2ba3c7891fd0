// A small firmware for tests of the USB roads: it echoes every frame behind a success
// status, records what the host sent, and answers the vendor requests from values a
// test sets. It knows no command; the sensor's real firmware replaces it.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "virtualSensor/firmware.h"

namespace vsensor {

class EchoFirmware : public Firmware {
public:
    // Reply to a frame: the queued replies first (one per frame, in order), then
    // {0x00, 0x00} followed by the frame's bytes.
    void queueReply(const FirmwareReply& reply);
    // Vendor request answers; a request whose value is "refuse" stalls.
    void setTlsState(uint16_t state);
    void setSessionState(uint8_t state);
    void refuseVendorRequests(bool refuse);

    // What the host sent.
    std::vector<std::vector<uint8_t>> frames() const;
    std::vector<std::vector<uint8_t>> dftWrites() const;
    std::vector<int> sessionCalls() const;  // wValue of each 0x19, -1 for each 0x1B
    unsigned resets() const;
    FirmwareHost* host() const;

    void attach(FirmwareHost* host) override;
    void detach() override;
    FirmwareReply handleFrame(const std::vector<uint8_t>& frame) override;
    bool tlsState(uint16_t* state) override;
    bool dftWrite(const std::vector<uint8_t>& data) override;
    bool sessionStart(uint16_t value) override;
    bool sessionState(uint8_t* state) override;
    bool sessionEnd() override;
    void onReset() override;

private:
    mutable std::mutex lock_;
    FirmwareHost* host_ = nullptr;
    std::deque<FirmwareReply> queued_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<std::vector<uint8_t>> dft_;
    std::vector<int> sessions_;
    uint16_t tlsState_ = 0;
    uint8_t sessionState_ = 0;
    bool refuse_ = false;
    unsigned resets_ = 0;
};

}  // namespace vsensor
