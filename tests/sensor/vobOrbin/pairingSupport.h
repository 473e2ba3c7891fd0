// Pairing on the test's side, made with OpenSSL alone (never through the platform
// layer or the virtual sensor): P-256 keys, EccCerts, the basic-pairing answer with
// its wrapped pre-shared key, and the pairing data taken apart. Also a firmware that
// answers command 0x93 from the host's request and forwards every other frame to
// the scripted firmware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scriptedFirmware.h"

namespace pairtest {

using Bytes = std::vector<uint8_t>;

// A P-256 key; d, x, y big-endian, 32 bytes each.
struct EccKey {
    Bytes d, x, y;
};
EccKey generateKey();
// The key of a private scalar (big-endian).
EccKey keyOf(const Bytes& d);

// 68-byte little-endian field of a 32-byte big-endian coordinate, and back.
Bytes field68(const Bytes& bigEndian);
Bytes fromField68(const uint8_t* field);

// An EccCert of subject's public key, signed with signer; sigLength overrides the
// signature length word when not 0.
Bytes certificate(const EccKey& subject, const EccKey& signer);
// ECDSA check of an EccCert's signature (SHA-256 of bytes 0-141) with (x, y).
bool certificateVerifies(const Bytes& cert, const Bytes& x, const Bytes& y);
// ECDSA check of a DER signature over a 32-byte hash.
bool signatureVerifies(const Bytes& hash, const Bytes& der, const Bytes& x, const Bytes& y);

Bytes sha256(const Bytes& data);

// What the sensor answers to a basic request (180 bytes), built here:
// certificate A (signed by ss), certificate B (signed by A), identity, u32 n, the PSK
// wrapped for the request's public key: ECDH(B, host), K0 = SHA-256, K = TLS1-PRF
// (SHA-256, "pskw", 4 zero bytes, 64 bytes), AES-256-GCM with K bytes 32-63.
struct BasicAnswer {
    EccKey a, b;
    Bytes bytes;  // 836 + n
};
BasicAnswer basicAnswer(const Bytes& request, const EccKey& ss, const Bytes& psk, const Bytes& identity);

// One row of a sensor-signing key table (259 bytes; orbinSecuritySSKeysSelect).
Bytes signingKeyRow(uint8_t major, uint8_t minor, uint8_t flag, const EccKey& key);

// Tag-value records of a serialised container, parsed here; false on a malformed one.
bool parseContainer(const Bytes& serialised, std::map<uint16_t, Bytes>* items);
Bytes serialiseContainer(const std::vector<std::pair<uint16_t, Bytes>>& items);

// A firmware that answers 0x93 through `pair` (the whole reply frame) and hands every
// other frame to the scripted firmware.
class PairingPeer : public vsensor::Firmware {
public:
    explicit PairingPeer(std::shared_ptr<orbintest::ScriptedFirmware> inner) : inner_(std::move(inner)) {}
    void setPairAnswer(std::function<Bytes(const Bytes& frame)> answer);
    std::vector<Bytes> pairFrames() const;

    void attach(vsensor::FirmwareHost* host) override { inner_->attach(host); }
    void detach() override { inner_->detach(); }
    vsensor::FirmwareReply handleFrame(const std::vector<uint8_t>& frame) override;
    void onReset() override { inner_->onReset(); }
    bool tlsState(uint16_t* state) override { return inner_->tlsState(state); }
    bool dftWrite(const std::vector<uint8_t>& data) override { return inner_->dftWrite(data); }

private:
    std::shared_ptr<orbintest::ScriptedFirmware> inner_;
    mutable std::mutex lock_;
    std::function<Bytes(const Bytes&)> answer_;
    std::vector<Bytes> pairFrames_;
};

}  // namespace pairtest
