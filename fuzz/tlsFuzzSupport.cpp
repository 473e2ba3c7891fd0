// Pairing material and the handshake loop of the TLS fuzz targets.
#include "tlsFuzzSupport.h"

#include <algorithm>
#include <cstring>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "kroBytes.h"
#include "palMem.h"
#include "palPersistentData.h"
#include "tls/tlsServerCrypto.h"

namespace zelfuzz {
namespace {

using vsensor::tlscrypto::Bytes;

// Reverses a 32-byte big-endian value into little-endian order and zero-pads it to 68 bytes, so
// byte 31 of the input becomes byte 0 and bytes 32 to 67 are zero.
Bytes field68(const Bytes& bigEndian32) {
    Bytes f(bigEndian32.rbegin(), bigEndian32.rend());
    f.resize(68, 0);
    return f;
}

// Fills the pairing material for one security type and returns false if a public key or
// certificate cannot be made, in which case m is left partly filled. Both types share the scalar
// from seed 0x11: its public point goes into ssKey, and in the ECC case it also signs the sensor
// certificate.
bool make(uint32_t type, TlsMaterial* m) {
    m->type = type;
    m->eccParams.assign(ORBIN_ECC_PARAMS_LEN, 0);
    orbinSecurityEccParamsGet(m->eccParams.data());
    const Bytes ss = tlsScalar(0x11);
    Bytes sx, sy;
    if (!vsensor::tlscrypto::publicKeyP256(ss, &sx, &sy)) return false;
    m->ssKey.assign(VOB_TLS_SS_KEY_LEN, 0);
    const Bytes fx = field68(sx), fy = field68(sy);
    // ssKey holds x in bytes 0 to 67 and y from byte 68 onward, each as a 68-byte little-endian
    // field.
    std::copy(fx.begin(), fx.end(), m->ssKey.begin());
    std::copy(fy.begin(), fy.end(), m->ssKey.begin() + 68);
    m->server.securityType = type;
    if (type == tlsSecurityTypeEcc) {
        const Bytes sensor = tlsScalar(0x22), host = tlsScalar(0x33), hostSigner = tlsScalar(0x44);
        if (!tlsCertificate(sensor, ss, &m->sensorCert) || !tlsCertificate(host, hostSigner, &m->hostCert)) return false;
        // The client gets the host key reversed into little-endian order, while the server keeps
        // the big-endian sensor scalar.
        m->hostPrivateLe.assign(host.rbegin(), host.rend());
        m->server.sensorPrivateKey = sensor;
        m->server.sensorCertificate = m->sensorCert;
        m->server.hostCertificate = m->hostCert;
    } else {
        // The PSK bytes run 0x40, 0x41 and so on, and the identity is 32 bytes starting at 0xA0.
        for (size_t i = 0; i < VOB_TLS_PSK_LEN; ++i) m->psk.push_back(static_cast<uint8_t>(0x40 + i));
        for (size_t i = 0; i < 32; ++i) m->pskIdentity.push_back(static_cast<uint8_t>(0xA0 + i));
        m->server.psk = m->psk;
        m->server.pskIdentity = m->pskIdentity;
    }
    return true;
}

}  // namespace

// Each byte is seed + 7*i modulo 256, so seed 0x22 gives d[1] = 0x29 and d[31] = 0xFB before byte
// 0 is overwritten.
Bytes tlsScalar(uint8_t seed) {
    Bytes d(32);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + 7 * i);
    d[0] = 0x3C;  // below the group order
    return d;
}

// The hash is taken only after the magic, the value 23 and both key fields are written, so the
// signature covers them. Signing fails if the signature does not fit between
// VOB_ECC_CERT_SIG_OFFSET and the end of the certificate.
bool tlsCertificate(const Bytes& subject, const Bytes& signer, Bytes* cert) {
    Bytes x, y;
    if (!vsensor::tlscrypto::publicKeyP256(subject, &x, &y)) return false;
    cert->assign(VOB_ECC_CERT_LEN, 0);
    kro::storeLe16(cert->data(), VOB_ECC_CERT_MAGIC);
    kro::storeLe16(cert->data() + 2, 23);
    const Bytes fx = field68(x), fy = field68(y);
    std::copy(fx.begin(), fx.end(), cert->begin() + VOB_ECC_CERT_X_OFFSET);
    std::copy(fy.begin(), fy.end(), cert->begin() + VOB_ECC_CERT_Y_OFFSET);
    uint8_t hash[32];
    Bytes signature;
    if (!vsensor::tlscrypto::sha256(cert->data(), VOB_ECC_CERT_SIGNED_LEN, hash) ||
        !vsensor::tlscrypto::ecdsaSignP256(signer, hash, sizeof hash, &signature) ||
        signature.size() > VOB_ECC_CERT_LEN - VOB_ECC_CERT_SIG_OFFSET)
        return false;
    kro::storeLe16(cert->data() + VOB_ECC_CERT_SIG_LEN_OFFSET, static_cast<uint16_t>(signature.size()));
    std::copy(signature.begin(), signature.end(), cert->begin() + VOB_ECC_CERT_SIG_OFFSET);
    return true;
}

// The static initialisers build each material once, on the first call. A failed build is
// remembered, so later calls keep returning null. Any type other than ECC gets the PSK material.
const TlsMaterial* tlsMaterial(uint32_t type) {
    static TlsMaterial ecc, psk;
    static const bool eccMade = make(tlsSecurityTypeEcc, &ecc);
    static const bool pskMade = make(tlsSecurityTypePsk, &psk);
    if (type == tlsSecurityTypeEcc) return eccMade ? &ecc : nullptr;
    return pskMade ? &psk : nullptr;
}

// Returns a zeroed context from PAL_MEM_ALLOC that the caller owns. The capture-less lambda
// converts to the close function pointer and always reports success.
OrbinSensorContext* tlsPairableSensor(void* proto, OrbinProtoIoControlFn ioControl, bool advanced) {
    OrbinSensorContext* hSensor = static_cast<OrbinSensorContext*>(PAL_MEM_ALLOC(sizeof(OrbinSensorContext)));
    if (hSensor == nullptr) return nullptr;
    memset(hSensor, 0, sizeof(*hSensor));
    hSensor->pProtoCtx = static_cast<OrbinUsbProtoContext*>(proto);
    hSensor->pfnProtoClose = [](OrbinUsbProtoContext*) -> u32 { return KRO_RESULT_OK; };
    hSensor->pfnProtoIoControl = ioControl;
    hSensor->deviceInfo.productId = ORBIN_PRODUCT_FIRMWARE;
    hSensor->deviceInfo.transport = ORBIN_TRANSPORT_USB;
    hSensor->deviceInfo.provisioningState = ORBIN_PROVISIONING_PAIRABLE;
    hSensor->deviceInfo.advancedSecurity = advanced ? 1 : 0;
    hSensor->deviceInfo.firmwareMajor = 10;
    hSensor->deviceInfo.firmwareMinor = 1;
    return hSensor;
}

// Send-cmd-data passes the input to exchange and copies the answer, cut to reply->length, into
// reply->pData. For example, a 10-byte answer with a 4-byte reply copies 4 bytes and sets
// *pReturned to 4. A failed exchange reports a timeout, and codes other than the two handled ones
// succeed without doing anything.
u32 fakeProtoIoControl(u32 code, const u8* pIn, u32 inLength, void* pOut, u32 outLength, u32* pReturned, bool inSession,
                       const FakeExchange& exchange) {
    if (code == KRODRV_IOCTL_GET_TLS_STATE) {
        if (pOut == nullptr || outLength == 0) return KRO_RESULT_GEN_BAD_PARAM;
        static_cast<u8*>(pOut)[0] = inSession ? 1 : 0;
        return KRO_RESULT_OK;
    }
    if (code != KRODRV_IOCTL_SEND_CMD_DATA) return KRO_RESULT_OK;
    if (pIn == nullptr || inLength == 0 || pOut == nullptr || outLength != sizeof(BlobData)) return KRO_RESULT_GEN_BAD_PARAM;
    Bytes answer;
    if (!exchange(Bytes(pIn, pIn + inLength), &answer)) return KRO_RESULT_GEN_TIMEOUT;
    BlobData* reply = static_cast<BlobData*>(pOut);
    const u32 length = answer.size() < reply->length ? static_cast<u32>(answer.size()) : reply->length;
    if (length != 0) memcpy(reply->pData, answer.data(), length);
    if (pReturned != nullptr) *pReturned = length;
    return KRO_RESULT_OK;
}

bool tlsSsKeySelected() {
    // row is static, so its bytes stay alive after the selecting lambda returns. Its layout is
    // three bytes 10, 1, 0 followed by the ECC ssKey.
    static Bytes row;
    static const bool selected = [] {
        const TlsMaterial* m = tlsMaterial(tlsSecurityTypeEcc);
        if (m == nullptr) return false;
        row = {10, 1, 0};
        row.insert(row.end(), m->ssKey.begin(), m->ssKey.end());
        // A length mismatch or missing material yields false, and that false is cached like a
        // success.
        if (row.size() != ORBIN_SS_ROW_LEN) return false;
        orbinSecuritySSKeysSelect(row.data(), 1);
        return true;
    }();
    return selected;
}

// The const_casts are needed only because BlobData holds a non-const pointer. Any status other
// than OK yields null.
hVobTls tlsNewClient(const TlsMaterial& m) {
    hVobTls tls = nullptr;
    u32 status;
    if (m.type == tlsSecurityTypeEcc) {
        BlobData sensor = {static_cast<u32>(m.sensorCert.size()), const_cast<u8*>(m.sensorCert.data())};
        BlobData host = {static_cast<u32>(m.hostCert.size()), const_cast<u8*>(m.hostCert.data())};
        BlobData priv = {static_cast<u32>(m.hostPrivateLe.size()), const_cast<u8*>(m.hostPrivateLe.data())};
        status = vobTlsInit(&tls, 0, m.type, m.eccParams.data(), m.ssKey.data(), &sensor, &host, &priv);
    } else {
        BlobData psk = {static_cast<u32>(m.psk.size()), const_cast<u8*>(m.psk.data())};
        BlobData id = {static_cast<u32>(m.pskIdentity.size()), const_cast<u8*>(m.pskIdentity.data())};
        BlobData none = {0, nullptr};
        // For PSK the ECC parameters are null and the third blob is empty.
        status = vobTlsInit(&tls, 0, m.type, nullptr, m.ssKey.data(), &psk, &id, &none);
    }
    return status == KRO_RESULT_OK ? tls : nullptr;
}

// Each step hands the previous reply to vobTlsEstablish, then frees it. If a flight came out, the
// loop copies it, frees the module's buffer and asks answer for a reply, passing the flight index.
// The loop stops when done is set, the status is not OK, steps run out, answer returns false, or
// allocation fails.
TlsLoopEnd tlsHandshake(hVobTls client, const TlsAnswer& answer, int steps) {
    TlsLoopEnd end;
    BlobData out = {0, nullptr};
    BlobData in = {0, nullptr};
    u32 done = 0;
    size_t flights = 0;
    for (int step = 0; step < steps && done == 0 && end.status == KRO_RESULT_OK; ++step) {
        end.status = vobTlsEstablish(client, &out, &in, &done);
        if (in.pData != nullptr) PAL_MEM_FREE(in.pData);
        in.pData = nullptr;
        if (end.status != KRO_RESULT_OK || out.pData == nullptr) continue;
        const Bytes flight(out.pData, out.pData + out.length);
        vobTlsBufferFree(&out.pData);
        out.length = 0;
        Bytes reply;
        if (!answer(flights++, flight, &reply)) break;
        // The module reads at most the buffer the client asked for.
        if (reply.size() > in.length) reply.resize(in.length);
        // An empty reply still gets a one-byte buffer, so in.pData is non-null while in.length is
        // 0.
        in.pData = static_cast<u8*>(PAL_MEM_ALLOC(reply.empty() ? 1 : static_cast<u32>(reply.size())));
        if (in.pData == nullptr) break;
        if (!reply.empty()) memcpy(in.pData, reply.data(), reply.size());
        in.length = static_cast<u32>(reply.size());
    }
    // These frees cover the paths that break out while a buffer is still held.
    if (in.pData != nullptr) PAL_MEM_FREE(in.pData);
    if (out.pData != nullptr) vobTlsBufferFree(&out.pData);
    // done is reported even when the status shows a failure.
    end.done = done != 0;
    return end;
}

}  // namespace zelfuzz
