// Sensor module: what the host keeps and hands back to it. Stored pairing data goes in
// as engine parameter 101 (the sensor's parameter blob 2) and is unwrapped into the
// pairing container when the TLS session is set up, with the virtual sensor's server
// answering on a fake protocol io-control; stored calibration data goes in as engine
// parameter 105 (unwrapped by the engine, then offered to the sensor module). Byte 0:
// bit 0 the sensor pairs with certificates (else a pre-shared key); bits 1-3 the form
// (mod 5):
//   0 the rest is the pairing data as kept;
//   1 the target's pairing container for the material, edited by each chunk ({u8 kind;
//     u16 offset; bytes}: 0 xor at offset, 1 cut to offset, 2 insert at offset, 3
//     replace whole), then wrapped;   2 the rest is the pairing container, wrapped;
//   3 the rest is the calibration data as kept;   4 the rest is calibration data, wrapped.
// Properties: every result is a defined code; pairing data the target did not wrap
// never opens a session, and the target's own container opens one; a session counts
// only when the client says it is in one; calibration data the target did not wrap is
// refused, wrapped data reaches the sensor module (which refuses the blob), and the
// caller's blob stays as it was; no tracked memory stays behind.
#include <cstring>
#include <memory>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "../zelCore/src/zelCorePriv.h"
#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "palCrypto.h"
#include "tlsFuzzSupport.h"
#include "vobTls.h"

namespace zelfuzz {
namespace {

constexpr unsigned kMaxExchanges = 8;

struct FakeProto {
    vsensor::TlsServer* server;
    unsigned exchanges;
};

// The sensor's side of the handshake: every flight goes to the server.
u32 fakeIoControl(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength, void* pOut, u32 outLength,
                  u32* pReturned) {
    FakeProto* proto = reinterpret_cast<FakeProto*>(pContext);
    const bool inSession = proto->server != nullptr && proto->server->inSession();
    return fakeProtoIoControl(code, pIn, inLength, pOut, outLength, pReturned, inSession,
                              [&](const Bytes& frame, Bytes* answer) {
                                  if (proto->server == nullptr || ++proto->exchanges > kMaxExchanges) return false;
                                  proto->server->handleFlight(frame, answer);
                                  return true;
                              });
}

void putItem(Bytes* out, u16 tag, const Bytes& data) {
    const u32 length = static_cast<u32>(data.size());
    const u8 header[6] = {static_cast<u8>(tag), static_cast<u8>(tag >> 8), static_cast<u8>(length),
                          static_cast<u8>(length >> 8), static_cast<u8>(length >> 16), static_cast<u8>(length >> 24)};
    out->insert(out->end(), header, header + sizeof header);
    out->insert(out->end(), data.begin(), data.end());
}

// The pairing container as pairing leaves it, for the material.
Bytes pairingContainer(const TlsMaterial& m) {
    Bytes out;
    if (m.type == tlsSecurityTypeEcc) {
        putItem(&out, VOB_STORAGE_HOST_PRIV_KEY, m.hostPrivateLe);
        putItem(&out, VOB_STORAGE_HOST_CERT, m.hostCert);
        putItem(&out, VOB_STORAGE_ECC_PARAMS, m.eccParams);
        putItem(&out, VOB_STORAGE_SENSOR_CERT, m.sensorCert);
    } else {
        putItem(&out, VOB_STORAGE_PSK_ID, m.pskIdentity);
        putItem(&out, VOB_STORAGE_PSK, m.psk);
    }
    putItem(&out, VOB_STORAGE_VERSION, {0, 0});
    return out;
}

// The data-protection wrap the host keeps its secrets in (empty when it fails).
Bytes wrapped(const Bytes& plain) {
    if (plain.empty()) return {};
    BlobData in = {static_cast<u32>(plain.size()), const_cast<u8*>(plain.data())};
    BlobData size = {0, nullptr};
    if (palSecureWrap(&in, &size, nullptr, nullptr, 0) != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return {};
    Bytes out(size.length);
    BlobData blob = {size.length, out.data()};
    if (palSecureWrap(&in, &blob, nullptr, nullptr, 0) != KRO_RESULT_OK) return {};
    out.resize(blob.length);
    return out;
}

// Engine parameter 101 or 105 through the engine's own routing, on a device record
// that holds only the sensor context.
u32 setEngineParameter(OrbinSensorContext* hSensor, u32 id, Bytes* blob) {
    ZelRemoteDevice remote;
    memset(&remote, 0, sizeof remote);
    remote.hSensor = hSensor;
    ZelDevice device = {nullptr, &remote, {0, nullptr}, nullptr};
    BlobData data = {static_cast<u32>(blob->size()), blob->empty() ? nullptr : blob->data()};
    return zelSetParamBlob(&device, id, &data);
}

enum class Session { Never, Always, Maybe };

void storedPairing(const TlsMaterial& m, Bytes stored, Session expected, Findings* run) {
    vsensor::TlsServer server(m.server);
    FakeProto proto = {&server, 0};
    OrbinSensorContext* hSensor = tlsPairableSensor(&proto, fakeIoControl, m.type == tlsSecurityTypeEcc);
    if (hSensor == nullptr) return;
    const u32 set = setEngineParameter(hSensor, ZEL_PARAM_ID_SENSOR_PAIRING_DATA, &stored);
    run->check(set, "pairing data set");
    if (set != (stored.empty() ? KRO_RESULT_GEN_BAD_PARAM : KRO_RESULT_OK)) run->fail("pairing data set refused");
    const u32 result = orbinTlsEstablishSession(hSensor);
    run->check(result, "session");
    const bool inSession = hSensor->hTls != nullptr && vobTlsIsInSecureSession(hSensor->hTls);
    if (result == KRO_RESULT_OK && !inSession) run->fail("a session reported without one");
    if (expected == Session::Always && !inSession)
        run->fail("the pairing data of a pairing opens no session: " + std::to_string(result));
    if (expected == Session::Never && inSession) run->fail("pairing data the host never wrapped opened a session");
    orbinClose(hSensor, 0);
}

void storedCalibration(Bytes stored, bool wrappedByTarget, Findings* run) {
    FakeProto proto = {nullptr, 0};
    OrbinSensorContext* hSensor = tlsPairableSensor(&proto, fakeIoControl, false);
    if (hSensor == nullptr) return;
    const Bytes kept = stored;
    const u32 result = setEngineParameter(hSensor, ZEL_PARAM_ID_SENSOR_CALIBRATION, &stored);
    run->check(result, "calibration data set");
    if (stored != kept) run->fail("the caller's calibration data was changed");
    if (!wrappedByTarget && result == KRO_RESULT_OK) run->fail("calibration data the host never wrapped was taken");
    // The sensor module keeps no calibration data: it refuses the unwrapped blob.
    if (wrappedByTarget && result != KRO_RESULT_GEN_NOT_IMPLEMENTED)
        run->fail("wrapped calibration data did not reach the sensor module: " + std::to_string(result));
    orbinClose(hSensor, 0);
}

}  // namespace

std::string storedSensorData(const uint8_t* data, size_t size) {
    if (!tlsSsKeySelected()) return "the sensor-signing key table could not be made";
    FuzzInput input(data, size);
    const uint8_t flags = input.byte();
    const TlsMaterial* material = tlsMaterial((flags & 1) ? tlsSecurityTypeEcc : tlsSecurityTypePsk);
    if (material == nullptr) return "no pairing material";

    const uint64_t before = trackedBytes();
    Findings run;
    switch ((flags >> 1 & 7) % 5) {
        case 0:
            storedPairing(*material, input.rest(), Session::Never, &run);
            break;
        case 1: {
            Bytes container = pairingContainer(*material);
            Bytes change;
            bool edited = false;
            for (int i = 0; i < 8 && input.chunk(&change); ++i, edited = true) editBytes(change, &container);
            storedPairing(*material, wrapped(container), edited ? Session::Maybe : Session::Always, &run);
            break;
        }
        case 2:
            storedPairing(*material, wrapped(input.rest()), Session::Maybe, &run);
            break;
        case 3:
            storedCalibration(input.rest(), false, &run);
            break;
        default: {
            const Bytes blob = wrapped(input.rest());
            storedCalibration(blob, !blob.empty(), &run);
            break;
        }
    }
    if (run.failure.empty() && trackedBytes() != before) run.fail("tracked memory left behind");
    return run.failure;
}

}  // namespace zelfuzz
