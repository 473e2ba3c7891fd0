// A firmware for tests of the USB roads: echoes frames and records what came.
#include "virtualSensor/testFirmware.h"

namespace vsensor {

// Queued replies are returned one per frame, oldest first, by handleFrame, ahead of the default
// echo.
void EchoFirmware::queueReply(const FirmwareReply& reply) {
    std::lock_guard<std::mutex> guard(lock_);
    queued_.push_back(reply);
}

void EchoFirmware::setTlsState(uint16_t state) {
    std::lock_guard<std::mutex> guard(lock_);
    tlsState_ = state;
}

void EchoFirmware::setSessionState(uint8_t state) {
    std::lock_guard<std::mutex> guard(lock_);
    sessionState_ = state;
}

void EchoFirmware::refuseVendorRequests(bool refuse) {
    std::lock_guard<std::mutex> guard(lock_);
    refuse_ = refuse;
}

// Returns a copy made under the lock, so a test can inspect the frames while another thread keeps
// calling handleFrame.
std::vector<std::vector<uint8_t>> EchoFirmware::frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

std::vector<std::vector<uint8_t>> EchoFirmware::dftWrites() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dft_;
}

std::vector<int> EchoFirmware::sessionCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sessions_;
}

unsigned EchoFirmware::resets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return resets_;
}

FirmwareHost* EchoFirmware::host() const {
    std::lock_guard<std::mutex> guard(lock_);
    return host_;
}

void EchoFirmware::attach(FirmwareHost* host) {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = host;
}

void EchoFirmware::detach() {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = nullptr;
}

// Every frame is recorded, even when a queued reply answers it.
FirmwareReply EchoFirmware::handleFrame(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(frame);
    if (!queued_.empty()) {
        FirmwareReply reply = queued_.front();
        queued_.pop_front();
        return reply;
    }
    // The default reply is two zero bytes followed by the frame itself; for example, the frame
    // {0xAA, 0xBB} gives {0x00, 0x00, 0xAA, 0xBB}.
    FirmwareReply reply;
    reply.bytes = {0x00, 0x00};
    reply.bytes.insert(reply.bytes.end(), frame.begin(), frame.end());
    return reply;
}

// The state is written even when requests are refused; only the return value reports the refusal.
bool EchoFirmware::tlsState(uint16_t* state) {
    std::lock_guard<std::mutex> guard(lock_);
    *state = tlsState_;
    return !refuse_;
}

bool EchoFirmware::dftWrite(const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> guard(lock_);
    if (refuse_) return false;
    dft_.push_back(data);
    return true;
}

bool EchoFirmware::sessionStart(uint16_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (refuse_) return false;
    sessions_.push_back(value);
    return true;
}

bool EchoFirmware::sessionState(uint8_t* state) {
    std::lock_guard<std::mutex> guard(lock_);
    *state = sessionState_;
    return !refuse_;
}

bool EchoFirmware::sessionEnd() {
    std::lock_guard<std::mutex> guard(lock_);
    if (refuse_) return false;
    // The value -1 marks an end in the same list as the start values, so tests can see the order
    // of starts and ends.
    sessions_.push_back(-1);
    return true;
}

// Counts the reset and drops replies that are still queued; the recorded frames, writes and
// session calls are kept.
void EchoFirmware::onReset() {
    std::lock_guard<std::mutex> guard(lock_);
    ++resets_;
    queued_.clear();
}

}  // namespace vsensor
