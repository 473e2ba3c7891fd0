// Pairing material for both ends of the TLS channel and the handshake loop of the
// sensor module, for the TLS fuzz targets. The material is made once per process from
// fixed private keys (the signatures differ between processes; inputs never hold them).
#pragma once

#include <functional>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "fuzzInput.h"
#include "virtualSensor/tlsServer.h"
#include "vobTls.h"

namespace zelfuzz {

struct TlsMaterial {
    uint32_t type = tlsSecurityTypePsk;
    Bytes eccParams;   // 420 bytes
    Bytes ssKey;       // 256 bytes: X then Y, 68 bytes each, little-endian
    Bytes sensorCert;  // signed by the SS key
    Bytes hostCert;
    Bytes hostPrivateLe;
    Bytes psk, pskIdentity;
    vsensor::TlsPairingMaterial server;
};
// Certificates (tlsSecurityTypeEcc) or a pre-shared key (tlsSecurityTypePsk); null
// when the material could not be made.
const TlsMaterial* tlsMaterial(uint32_t type);
// A fixed private scalar for P-256 (below the group order), made from a seed; the
// sensor-signing key is seed 0x11.
Bytes tlsScalar(uint8_t seed);
// An EccCert (new form) of the key of `subject`, signed with `signer`.
bool tlsCertificate(const Bytes& subject, const Bytes& signer, Bytes* cert);
// The sensor-signing key of the material (scalar 0x11), for firmware 10.1 without key
// selection: the one row of the table the sensor module searches, selected once per
// process (the module's test call; the program has its keys built in).
bool tlsSsKeySelected();
// A sensor context on a fake protocol io-control (closing it does nothing): firmware
// 10.1 in the pairable provisioning state, pairing with certificates when `advanced`,
// else with a pre-shared key. Null when memory is short; orbinClose frees it.
OrbinSensorContext* tlsPairableSensor(void* proto, OrbinProtoIoControlFn ioControl, bool advanced);
// The fake protocol io-control of the pairing targets: KRODRV_IOCTL_GET_TLS_STATE
// answers `inSession`; KRODRV_IOCTL_SEND_CMD_DATA hands the frame to `exchange` and
// delivers its answer as the reply pipe would, at most the buffer the module gave
// (exchange false: a time-out); other codes succeed and do nothing.
using FakeExchange = std::function<bool(const Bytes& frame, Bytes* answer)>;
u32 fakeProtoIoControl(u32 code, const u8* pIn, u32 inLength, void* pOut, u32 outLength, u32* pReturned, bool inSession,
                       const FakeExchange& exchange);
// A client context for the material; null on failure.
hVobTls tlsNewClient(const TlsMaterial& material);

// The sensor module's handshake loop: answer(index, flight, &reply) gives the answer
// to each flight (false: no answer, the loop stops). At most `steps` steps; the
// client's last result, and whether it said done.
struct TlsLoopEnd {
    uint32_t status = 0;
    bool done = false;
};
using TlsAnswer = std::function<bool(size_t index, const Bytes& flight, Bytes* reply)>;
TlsLoopEnd tlsHandshake(hVobTls client, const TlsAnswer& answer, int steps = 16);

}  // namespace zelfuzz
