// What the sensor's flash keeps for its secure channel, shared by the pairing module
// (which writes it) and the TLS transport (which reads it for every new handshake):
// the pairing secrets, the TLS settings, and the factory keys.
//
// FlashState::keys, by name:
//   "pairing.type"        1 byte: 1 certificates, 2 pre-shared key (absent: not paired)
//   "pairing.sensorKey"   D of the sensor's TLS key, 32 bytes big-endian (type 1)
//   "pairing.sensorCert"  the sensor's EccCert, 400 bytes (type 1)
//   "pairing.hostCert"    the host's EccCert as paired, 400 bytes (type 1)
//   "pairing.psk"         64 bytes (type 2)
//   "pairing.pskId"       32 bytes (type 2)
//   "factory.ss.<major>.<minor>.<flag>"  sensor-signing private keys, 32 bytes big-endian
//   "factory.hs.public"   the host-signing public key, X then Y, 32 bytes each big-endian
// FlashState::extra "tls.settings": u16 suite (0: the security type's default), u8
// ServerHello minor version.
#pragma once

#include "../deviceState.h"
#include "virtualSensor/tlsServer.h"

namespace vsensor {
namespace security {

constexpr const char* kType = "pairing.type";
constexpr const char* kSensorKey = "pairing.sensorKey";
constexpr const char* kSensorCert = "pairing.sensorCert";
constexpr const char* kHostCert = "pairing.hostCert";
constexpr const char* kPsk = "pairing.psk";
constexpr const char* kPskId = "pairing.pskId";
constexpr const char* kHostSigningPublic = "factory.hs.public";
constexpr const char* kTlsSettings = "tls.settings";

// The name of the sensor-signing key for a firmware version and key-selection flag.
std::string signingKeyName(uint8_t major, uint8_t minor, uint8_t flag);

// Provisioning states whose sensors speak TLS.
inline bool usesTls(uint8_t provisioning) {
    const uint8_t state = provisioning & 0x0F;
    return state != 0 && state != 1 && state != 4;
}

// The material of the last pairing; false when the sensor is not paired (or what its
// flash holds is incomplete).
bool pairingMaterial(const FlashState& flash, TlsPairingMaterial* material);
TlsServerSettings tlsSettings(const FlashState& flash);
Bytes encodeTlsSettings(uint16_t suite, uint8_t minorVersion);
// Puts the factory keys (sensor-signing private keys, host-signing public key) and the
// TLS settings into a new sensor's flash.
void programFactory(FlashState* flash, uint16_t tlsSuite, uint8_t tlsMinorVersion);
// Adds the factory keys that are missing; true when it added any.
bool addMissingFactoryKeys(FlashState* flash);

}  // namespace security
}  // namespace vsensor
