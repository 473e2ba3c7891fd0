// Virtual sensor TLS server: flights and records from the host are outside input to
// the device. Byte 0: bit 0 certificates instead of the pre-shared key, bits 1-3 the
// suite setting (0 the family's default), bit 4 sequence numbers under the CBC MAC,
// bit 5 no session cache. Then chunks {u8 kind; bytes}:
//   0 handleFlight(bytes)       1 openRecord(bytes)          2 sealReply(bytes)
//   3 the host's client runs a handshake with the server (a session for what follows)
//   4 the client wraps bytes as a command, openRecord of it   5 reset
//   6 the client wraps bytes, one byte changed (u16 offset, u8 xor first), openRecord
// Properties: every answer the server gives is whole records; a command the client
// wrapped opens to itself; a changed record is never opened; a refused record leaves
// the server out of session.
#include "fuzzTargets.h"
#include "kroResult.h"
#include "palMem.h"
#include "tlsFuzzSupport.h"

namespace zelfuzz {
namespace {

const uint16_t kSuites[] = {0, 0xC005, 0xC02E, 0x003D, 0x008D, 0x00A8, 0x00A9, 0x1234};

// Whole records: {u8 type; 3 3; u16 length; body} back to back.
bool wholeRecords(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 5 || bytes[at + 1] != 3 || bytes[at + 2] != 3) return false;
        const size_t length = static_cast<size_t>(bytes[at + 3]) << 8 | bytes[at + 4];
        if (length == 0 || length > bytes.size() - at - 5) return false;
        at += 5 + length;
    }
    return true;
}

// The client's record of a command; empty when the client has no session.
Bytes wrapped(hVobTls client, const Bytes& command) {
    if (client == nullptr || command.empty()) return Bytes();
    Bytes copy = command;
    BlobData msg = {static_cast<u32>(copy.size()), copy.data()};
    BlobData reply = {16, nullptr};
    if (vobTlsWrap(client, &msg, &reply) != KRO_RESULT_OK || msg.pData == copy.data()) return Bytes();
    Bytes record(msg.pData, msg.pData + msg.length);
    vobTlsBufferFree(&msg.pData);
    return record;
}

}  // namespace

std::string tlsServer(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t settings = input.byte();
    const uint32_t type = (settings & 1) ? tlsSecurityTypeEcc : tlsSecurityTypePsk;
    const TlsMaterial* material = tlsMaterial(type);
    if (material == nullptr) return "no pairing material";
    vsensor::TlsServerSettings serverSettings;
    serverSettings.suite = kSuites[(settings >> 1) & 7];
    serverSettings.minorVersion = (settings & 0x10) ? 0x83 : 0x03;
    serverSettings.sessionCache = (settings & 0x20) == 0;
    serverSettings.cacheCapacity = 2;

    const uint64_t before = trackedBytes();
    std::string failure;
    auto fail = [&](const std::string& why) {
        if (failure.empty()) failure = why;
    };
    hVobTls client = nullptr;
    {
        vsensor::TlsServer server(material->server, serverSettings);
        Bytes chunk;
        for (int i = 0; i < 24 && failure.empty() && input.chunk(&chunk); ++i) {
            FuzzInput c(chunk.data(), chunk.size());
            const uint8_t kind = c.byte() % 7;
            Bytes answer, command;
            switch (kind) {
                case 0:
                    server.handleFlight(c.rest(), &answer);
                    if (!wholeRecords(answer)) fail("a flight answer that is not whole records");
                    break;
                case 1: {
                    const vsensor::TlsServerStatus status = server.openRecord(c.rest(), &command, &answer);
                    if (!wholeRecords(answer)) fail("a record answer that is not whole records");
                    if (status == vsensor::TlsServerStatus::Alert && server.inSession())
                        fail("a refused record left the session up");
                    break;
                }
                case 2: {
                    const Bytes reply = c.rest();
                    if (server.sealReply(reply, &answer) == vsensor::TlsServerStatus::Ok && !wholeRecords(answer))
                        fail("a sealed reply that is not one record");
                    break;
                }
                case 3:
                    if (client != nullptr) vobTlsUninit(client);
                    client = tlsNewClient(*material);
                    if (client == nullptr) {
                        fail("client context refused");
                        break;
                    }
                    tlsHandshake(client, [&](size_t, const Bytes& flight, Bytes* reply) {
                        server.handleFlight(flight, reply);
                        if (!wholeRecords(*reply)) fail("a handshake answer that is not whole records");
                        return true;
                    });
                    break;
                case 4: {
                    const Bytes plain = c.rest();
                    const Bytes record = wrapped(client, plain);
                    if (record.empty()) break;
                    const vsensor::TlsServerStatus status = server.openRecord(record, &command, &answer);
                    if (status == vsensor::TlsServerStatus::Ok && command != plain) fail("a command opened to other bytes");
                    break;
                }
                case 5:
                    server.reset();
                    if (server.inSession()) fail("in session after a reset");
                    break;
                default: {
                    const size_t offset = c.le16();
                    const uint8_t mask = c.byte();
                    const Bytes plain = c.rest();
                    Bytes record = wrapped(client, plain);
                    if (record.empty() || mask == 0) break;
                    record[offset % record.size()] ^= mask;
                    if (server.openRecord(record, &command, &answer) == vsensor::TlsServerStatus::Ok)
                        fail("a changed record was opened");
                    break;
                }
            }
        }
    }
    if (client != nullptr) vobTlsUninit(client);
    if (failure.empty() && trackedBytes() != before) fail("tracked memory left behind");
    return failure;
}

}  // namespace zelfuzz
