// TLS client: the answers to its handshake flights and the records of a set-up
// session. Byte 0 picks the mode, byte 1 its settings (bit 0 certificates instead of
// the pre-shared key; bits 1-3 the suite; bit 4 sequence numbers under the CBC MAC;
// bit 5 session data installed first, so a ServerHello naming its id resumes); the
// rest are chunks.
//   mode 0  scripted answers: each flight is answered with the next chunk.
//   mode 1  the virtual sensor's server answers; each chunk edits one answer before the
//           client sees it ({u8 kind; u16 offset; bytes}: kind 0 xor at offset, 1 cut
//           to offset, 2 insert at offset, 3 replace whole).
//   mode 2  a session established with the server; each chunk {u8 kind; bytes}: kind 0
//           unwrap the bytes as they stand; 1 the server seals them, unwrap; 2 the same
//           with one byte changed (u16 offset, u8 xor first); 3 wrap them as a command
//           and the server opens it; 4 the server opens the bytes as a record and its
//           answer (an alert) is unwrapped; 5 close-notify both ways.
// Properties: the handshake loop ends (done) within its steps with a defined result;
// a record the server sealed unwraps to exactly its plaintext; a changed record never
// unwraps; a command the client wraps opens to itself on the server.
#include <cstring>

#include "fuzzTargets.h"
#include "palMem.h"
#include "tlsFuzzSupport.h"
#include "vobTlsInternal.h"

namespace zelfuzz {
namespace {

const uint16_t kPskSuites[] = {0x008D, 0x00A8, 0x00A9};
const uint16_t kEccSuites[] = {0xC005, 0xC02E};

struct Run : Findings {};

void installSessionData(hVobTls client, uint16_t suite) {
    Bytes data(VOB_TLS_SESSION_DATA_LEN, 0);
    data[0] = static_cast<uint8_t>(suite);
    data[1] = static_cast<uint8_t>(suite >> 8);
    data[2] = static_cast<uint8_t>(vobTlsGetSecurityType(client));
    for (size_t i = 0; i < VOB_TLS_SESSION_ID_LEN; ++i) data[6 + i] = static_cast<uint8_t>(0x51 + i);
    for (size_t i = 0; i < VOB_TLS_MASTER_SECRET_LEN; ++i) data[13 + i] = static_cast<uint8_t>(i);
    BlobData blob = {static_cast<u32>(data.size()), data.data()};
    vobTlsDataSet(client, &blob);
    vobTlsSuspend(client);
}

// Unwraps a copy of record; the result and the plaintext.
u32 unwrap(hVobTls client, const Bytes& record, Bytes* plain) {
    Bytes copy = record;
    if (copy.empty()) copy.push_back(0);
    BlobData msg = {static_cast<u32>(record.size()), copy.data()};
    const u32 result = vobTlsUnwrap(client, &msg);
    if (msg.length > record.size()) return 0xFFFFFFFFu;
    plain->assign(copy.data(), copy.data() + msg.length);
    return result;
}

// One step on the session; false once the session is over (a record failed its check,
// or a close-notify went out): the module drops the session there.
bool sessionStep(hVobTls client, vsensor::TlsServer& server, const Bytes& chunk, Run* run) {
    FuzzInput c(chunk.data(), chunk.size());
    const uint8_t kind = c.byte() % 6;
    if (kind == 2) {
        const size_t offset = c.le16();
        const uint8_t mask = c.byte();
        Bytes sealed;
        const Bytes plain = c.rest();
        if (mask == 0 || server.sealReply(plain, &sealed) != vsensor::TlsServerStatus::Ok) return true;
        sealed[offset % sealed.size()] ^= mask;
        Bytes out;
        const u32 result = unwrap(client, sealed, &out);
        run->check(result, "unwrap of a changed record");
        if (result == KRO_RESULT_OK) run->fail("a changed record unwrapped");
        return false;
    }
    const Bytes bytes = c.rest();
    switch (kind) {
        case 0: {
            Bytes out;
            const u32 result = unwrap(client, bytes, &out);
            run->check(result, "unwrap");
            return result == KRO_RESULT_OK;
        }
        case 1: {
            Bytes sealed, out;
            if (server.sealReply(bytes, &sealed) != vsensor::TlsServerStatus::Ok) return true;
            const u32 result = unwrap(client, sealed, &out);
            run->check(result, "unwrap of a sealed record");
            trace("sealed record: %u", result);
            if (result != KRO_RESULT_OK) run->fail("a record the server sealed did not unwrap (" + std::to_string(result) + ")");
            else if (out != bytes) run->fail("a sealed record unwrapped to other bytes");
            break;
        }
        case 3: {
            if (bytes.empty()) return true;
            Bytes command = bytes;
            BlobData msg = {static_cast<u32>(command.size()), command.data()};
            BlobData reply = {16, nullptr};
            const u32 result = vobTlsWrap(client, &msg, &reply);
            run->check(result, "wrap");
            if (result != KRO_RESULT_OK) return false;
            if (msg.pData == command.data()) {
                if (vobTlsIsInSecureSession(client)) run->fail("a command went out unprotected in a session");
                return false;
            }
            const Bytes record(msg.pData, msg.pData + msg.length);
            vobTlsBufferFree(&msg.pData);
            Bytes opened, answer;
            const vsensor::TlsServerStatus status = server.openRecord(record, &opened, &answer);
            if (status == vsensor::TlsServerStatus::Ok && opened != bytes) run->fail("a wrapped command opened to other bytes");
            if (status == vsensor::TlsServerStatus::Alert) run->fail("the server refused a wrapped command");
            return status == vsensor::TlsServerStatus::Ok;
        }
        case 4: {
            Bytes opened, answer, out;
            const vsensor::TlsServerStatus status = server.openRecord(bytes, &opened, &answer);
            if (!answer.empty()) run->check(unwrap(client, answer, &out), "unwrap of the server's answer");
            return status == vsensor::TlsServerStatus::Ok && answer.empty();
        }
        default: {
            BlobData alert = {0, nullptr}, reply = {0, nullptr};
            const u32 result = vobTlsAlertNotify(client, &alert, &reply);
            run->check(result, "close-notify");
            if (alert.pData == nullptr) return false;
            const Bytes record(alert.pData, alert.pData + alert.length);
            vobTlsBufferFree(&alert.pData);
            Bytes opened, answer, out;
            server.openRecord(record, &opened, &answer);
            if (!answer.empty()) run->check(unwrap(client, answer, &out), "unwrap of the close-notify answer");
            return false;
        }
    }
    return true;
}

}  // namespace

std::string tlsClient(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t mode = input.byte() % 3;
    const uint8_t settings = input.byte();
    const uint32_t type = (settings & 1) ? tlsSecurityTypeEcc : tlsSecurityTypePsk;
    const TlsMaterial* material = tlsMaterial(type);
    if (material == nullptr) return "no pairing material";
    const uint16_t suite = type == tlsSecurityTypeEcc ? kEccSuites[(settings >> 1) % 2] : kPskSuites[(settings >> 1) % 3];

    const uint64_t before = trackedBytes();
    Run run;
    hVobTls client = tlsNewClient(*material);
    if (client == nullptr) return "client context refused";
    if (settings & 0x20) installSessionData(client, suite);
    {
        vsensor::TlsServerSettings serverSettings;
        serverSettings.suite = suite;
        serverSettings.minorVersion = (settings & 0x10) ? 0x83 : 0x03;
        vsensor::TlsServer server(material->server, serverSettings);
        TlsLoopEnd end;
        if (mode == 0) {
            end = tlsHandshake(client, [&](size_t, const Bytes&, Bytes* reply) { return input.chunk(reply); });
        } else {
            end = tlsHandshake(client, [&](size_t, const Bytes& flight, Bytes* reply) {
                server.handleFlight(flight, reply);
                Bytes edit;
                if (mode == 1 && input.chunk(&edit)) editBytes(edit, reply);
                return true;
            });
        }
        run.check(end.status, "handshake");
        trace("handshake: %u done %d session %u", end.status, end.done ? 1 : 0, vobTlsIsInSecureSession(client));
        if (mode != 0 && !end.done) run.fail("the handshake loop did not end");
        if (mode == 2 && end.status == KRO_RESULT_OK && !vobTlsIsInSecureSession(client))
            run.fail("a handshake said done without a session");
        if (mode == 2 && end.status != KRO_RESULT_OK) run.fail("no session with the server (" + std::to_string(end.status) + ")");
        if (mode == 2 && run.failure.empty()) {
            Bytes chunk;
            for (int i = 0; i < 16 && input.chunk(&chunk); ++i)
                if (!sessionStep(client, server, chunk, &run)) break;
        }
    }
    vobTlsUninit(client);
    if (run.failure.empty() && trackedBytes() != before) run.fail("tracked memory left behind");
    return run.failure;
}

}  // namespace zelfuzz
