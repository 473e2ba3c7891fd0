// Sensor module pairing: the replies to command 0x93 in both modes, through the
// module's pairing io-control on a fake protocol io-control. Byte 0: bit 0 advanced
// mode (certificates) instead of basic (pre-shared key); bit 1 the target builds a
// reply that verifies (the module searches a sensor-signing key table of the target's
// own, so the target can sign certificates and wrap a PSK for the host key of the
// request) and
// each following chunk edits it ({u8 kind; u16 offset; bytes}: 0 xor at offset, 1 cut
// to offset, 2 insert at offset, 3 replace whole); clear: the next chunk is the reply.
// Properties: a defined result; pairing data handed out only on success, with the
// size protocol (116 and the size, then the data); no tracked memory stays behind.
#include <algorithm>
#include <cstring>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "tls/tlsServerCrypto.h"
#include "tlsFuzzSupport.h"

namespace zelfuzz {
namespace {

namespace crypto = vsensor::tlscrypto;

constexpr size_t kField = VOB_ECC_CERT_FIELD_LEN;

Bytes scalar(uint8_t seed) {
    Bytes d(32);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + 5 * i);
    d[0] = 0x2B;  // below the group order
    return d;
}

// A reply that verifies, for the request frame.
Bytes validReply(const u8* frame, u32 length, bool advanced) {
    Bytes reply = {0, 0};
    if (advanced) {
        Bytes sensorCert;
        if (length < 1 + VOB_ECC_CERT_LEN || !tlsCertificate(scalar(0x55), tlsScalar(0x11), &sensorCert)) return reply;
        reply.insert(reply.end(), frame + 1, frame + 1 + VOB_ECC_CERT_LEN);
        reply.insert(reply.end(), sensorCert.begin(), sensorCert.end());
        return reply;
    }
    if (length < 1 + 44 + 2 * kField) return reply;
    const u8* hostKey = frame + 1 + 44;
    uint8_t point[65] = {0x04};
    std::reverse_copy(hostKey, hostKey + 32, point + 1);
    std::reverse_copy(hostKey + kField, hostKey + kField + 32, point + 33);
    const Bytes dA = scalar(0x66), dB = scalar(0x77);
    Bytes certA, certB;
    uint8_t z[32], k0[32], k[64], tag[16];
    const uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint8_t seed[4] = {0, 0, 0, 0};
    Bytes psk(64), wrapped(64);
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xC0 + i);
    if (!tlsCertificate(dA, tlsScalar(0x11), &certA) || !tlsCertificate(dB, dA, &certB) ||
        !crypto::ecdhP256(dB, point, sizeof point, z) || !crypto::sha256(z, sizeof z, k0) ||
        !crypto::prf(false, k0, sizeof k0, "pskw", seed, sizeof seed, k, sizeof k) ||
        !crypto::aesGcm(true, k + 32, 32, iv, nullptr, 0, psk.data(), psk.size(), wrapped.data(), tag))
        return reply;
    wrapped.insert(wrapped.end(), iv, iv + sizeof iv);
    wrapped.insert(wrapped.end(), tag, tag + sizeof tag);
    for (uint32_t word : {0u, 64u})
        for (int i = 0; i < 4; ++i) wrapped.push_back(static_cast<uint8_t>(word >> (8 * i)));
    reply.insert(reply.end(), certA.begin(), certA.end());
    reply.insert(reply.end(), certB.begin(), certB.end());
    for (uint8_t i = 0; i < 32; ++i) reply.push_back(static_cast<uint8_t>(0xD0 + i));  // PSK identity
    for (int i = 0; i < 4; ++i) reply.push_back(static_cast<uint8_t>(wrapped.size() >> (8 * i)));
    reply.insert(reply.end(), wrapped.begin(), wrapped.end());
    return reply;
}

struct FakeProto {
    FuzzInput* input;
    bool advanced;
    bool build;
    unsigned exchanges;
};

u32 fakeIoControl(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength, void* pOut, u32 outLength,
                  u32* pReturned) {
    FakeProto* proto = reinterpret_cast<FakeProto*>(pContext);
    return fakeProtoIoControl(code, pIn, inLength, pOut, outLength, pReturned, false, [&](const Bytes& frame, Bytes* answer) {
        if (++proto->exchanges > 4) return false;
        if (!proto->build) return proto->input->chunk(answer);
        *answer = validReply(frame.data(), static_cast<u32>(frame.size()), proto->advanced);
        Bytes change;
        for (int i = 0; i < 8 && proto->input->chunk(&change); ++i) editBytes(change, answer);
        return true;
    });
}

}  // namespace

std::string orbinPairing(const uint8_t* data, size_t size) {
    if (!tlsSsKeySelected()) return "the sensor-signing key table could not be made";
    FuzzInput input(data, size);
    const uint8_t flags = input.byte();
    FakeProto proto = {&input, (flags & 1) != 0, (flags & 2) != 0, 0};

    const uint64_t before = trackedBytes();
    OrbinSensorContext* hSensor = tlsPairableSensor(&proto, fakeIoControl, proto.advanced);
    if (hSensor == nullptr) return "";

    std::string failure;
    ActionInfo action = {0, 0};
    BlobData out = {0, nullptr};
    u32 result = orbinIoctl(hSensor, &action, VOB_IOCTL_CODE_PAIR, nullptr, &out);
    trace("pairing: %u (%u bytes)", result, out.length);
    if (!definedResult(result)) failure = "pairing answered an undefined result " + std::to_string(result);
    if (result == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
        // The size protocol: the second call with a buffer of the size given.
        if (out.length == 0 || hSensor->pairingData.pData == nullptr) failure = "a pairing size without pairing data";
        Bytes buffer(out.length);
        BlobData second = {static_cast<u32>(buffer.size()), buffer.data()};
        result = orbinIoctl(hSensor, &action, VOB_IOCTL_CODE_PAIR, nullptr, &second);
        if (result != KRO_RESULT_OK && failure.empty()) failure = "the pairing data hand-out failed: " + std::to_string(result);
        // What pairing left must open as a container with the items of its mode.
        PalTagValContainer* container = nullptr;
        if (failure.empty() && palTagValContainerInit(&container) == KRO_RESULT_OK) {
            if (orbinSecurityGetPairingData(hSensor, container) != KRO_RESULT_OK) failure = "pairing data does not open";
            u32 length = 0;
            u8* item = nullptr;
            const u16 tag = proto.advanced ? VOB_STORAGE_SENSOR_CERT : VOB_STORAGE_PSK;
            if (failure.empty() && palTagValGetByteDataPropertyByRef(container, tag, &length, &item) != KRO_RESULT_OK)
                failure = "pairing data without its key item";
            palTagValContainerUninit(container);
        }
    } else if (result == KRO_RESULT_OK && failure.empty()) {
        failure = "pairing handed data into an empty blob";
    } else if (hSensor->pairingData.pData != nullptr && failure.empty()) {
        failure = "a failed pairing kept pairing data";
    }
    orbinClose(hSensor, 0);
    if (failure.empty() && trackedBytes() != before) failure = "tracked memory left behind";
    return failure;
}

}  // namespace zelfuzz
