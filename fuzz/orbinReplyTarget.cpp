// Sensor module replies: the module on a fake protocol io-control whose command
// exchange (code 103) answers each frame with the next chunk of the input. One
// operation per input (byte 0), with its argument (byte 1) and the device-info and
// device-state bytes the fake hands out (bytes 2-4):
//   0 device initialisation steps (version, device info, IOTA 9 and 26, start
//     information, frame dimension)        1 GET_VERSION     2 GET_STARTINFO
//   3 IOTA_FIND records (IOTA read, config-version and record search)
//   4 FRAME_STATE_GET (dimension, LNA baseline)   5 EVENT_READ    6 legacy EVENT_READ
//   7 FRAME_READ    8 FRAME_STREAM    9 partition read and write, storage info
//   10 peek, poke, provision, reset, LED, tidle, mode set (status word only)
//   11 io-control 3 with a module buffer and with the caller's (send path)
//   12 capture start, process steps, image, finish    13 event config and get
//   14 op-info get    15 event config reply
// Bit 7 of the transport byte runs the exchanges in a secure session with the virtual
// sensor's TLS server (bit 6 an AES-GCM suite, else AES-CBC): each reply chunk is
// sealed before the module sees it.
// Properties: every result is a defined code, an output never claims more bytes
// than its buffer holds, and no tracked memory stays behind.
#include <cstring>
#include <memory>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "tlsFuzzSupport.h"

namespace zelfuzz {
namespace {

// More exchanges than any operation makes with a well-behaved sensor; a script
// that asks for more is cut off like a sensor that stopped answering.
constexpr unsigned kMaxExchanges = 64;

// Stands in for the protocol context: orbinReplies stores its address in pProtoCtx, and
// fakeIoControl casts it back, so the module's protocol calls reach this state.
struct FakeProto {
    // Shared with orbinReplies, which has already taken the first five bytes; each command
    // exchange takes the next chunk.
    FuzzInput* input;
    // With a secure channel: the sensor's side, which opens every frame and seals
    // every reply chunk.
    vsensor::TlsServer* server;
    // Handed out by the device-info io-control: two 16-bit words at bytes 0 and 2, the whole
    // transport byte at byte 5, zeros elsewhere.
    u8 deviceInfo[ORBIN_DEVICE_INFO_SIZE];
    // Bytes 0 and 1 come from input bytes 3 and 4; byte 2 starts at zero.
    u8 deviceState[3];
    // Counts command exchanges against kMaxExchanges; zeroed by the value initialisation in
    // orbinReplies.
    unsigned exchanges;
};

// The fake lives on orbinReplies' stack, so closing has nothing to release.
u32 fakeClose(OrbinUsbProtoContext*) { return KRO_RESULT_OK; }

// Answers the module's protocol calls by code; any code not listed succeeds without touching the
// output.
u32 fakeIoControl(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength, void* pOut, u32 outLength,
                  u32* pReturned) {
    FakeProto* proto = reinterpret_cast<FakeProto*>(pContext);
    switch (code) {
        case KRODRV_IOCTL_SEND_CMD_DATA: {
            // The output must be exactly one BlobData whose length and pData describe the module's
            // receive buffer.
            if (pIn == nullptr || inLength == 0 || pOut == nullptr || outLength != sizeof(BlobData))
                return KRO_RESULT_GEN_BAD_PARAM;
            BlobData* reply = static_cast<BlobData*>(pOut);
            Bytes chunk;
            // The counter rises before the chunk is taken, so the 65th exchange times out even
            // with input left; running out of input also times out.
            if (++proto->exchanges > kMaxExchanges || !proto->input->chunk(&chunk)) return KRO_RESULT_GEN_TIMEOUT;
            // In a secure session the command frame is opened as a record first; the chunk then
            // goes out sealed, or as the server's alert, or as it is when sealing does not return
            // Ok.
            if (proto->server != nullptr) {
                Bytes command, answer, sealed;
                proto->server->openRecord(Bytes(pIn, pIn + inLength), &command, &answer);
                if (!answer.empty()) {
                    chunk = answer;  // the server refused the frame: its alert
                } else if (proto->server->sealReply(chunk, &sealed) == vsensor::TlsServerStatus::Ok) {
                    chunk = sealed;
                }
            }
            // The reply pipe delivers at most the buffer the module gave it.
            const u32 length = chunk.size() < reply->length ? static_cast<u32>(chunk.size()) : reply->length;
            // A zero-length reply skips the copy, so a module buffer with null data is never
            // written.
            if (length != 0) memcpy(reply->pData, chunk.data(), length);
            if (pReturned != nullptr) *pReturned = length;
            return KRO_RESULT_OK;
        }
        case KRODRV_IOCTL_DEVICE_INFO:
            if (pOut == nullptr || outLength < ORBIN_DEVICE_INFO_SIZE) return KRO_RESULT_GEN_BAD_PARAM;
            memcpy(pOut, proto->deviceInfo, ORBIN_DEVICE_INFO_SIZE);
            if (pReturned != nullptr) *pReturned = ORBIN_DEVICE_INFO_SIZE;
            return KRO_RESULT_OK;
        case KRODRV_IOCTL_GET_TLS_STATE:
            if (pOut == nullptr || outLength == 0) return KRO_RESULT_GEN_BAD_PARAM;
            // The TLS state always reads 0 in the first byte, and pReturned is left as it was.
            static_cast<u8*>(pOut)[0] = 0;
            return KRO_RESULT_OK;
        case KRODRV_IOCTL_GET_DEVICE_STATE:
            if (pOut == nullptr || outLength < ORBIN_DEVICE_STATE_SIZE) return KRO_RESULT_GEN_BAD_PARAM;
            // After the check, three bytes are copied: the mode byte and the two counters.
            memcpy(pOut, proto->deviceState, sizeof(proto->deviceState));
            // The next read sees a new frame and event counter.
            proto->deviceState[1]++;
            proto->deviceState[2]++;
            return KRO_RESULT_OK;
        case ORBIN_PROTO_GET_PIPE_TIMEOUT:
            if (pOut == nullptr || outLength < 4) return KRO_RESULT_GEN_BAD_PARAM;
            // The pipe timeout is always 2000, stored little-endian in the first four bytes.
            kro::storeLe32(static_cast<u8*>(pOut), 2000);
            return KRO_RESULT_OK;
        default:
            return KRO_RESULT_OK;
    }
}

// Collects the first property violation; result and fits leave an earlier failure in place, so the
// reported message names the earliest check that failed.
struct Checker {
    std::string failure;
    // Every result is traced; only a value rejected by definedResult counts as a failure.
    void result(u32 value, const char* what) {
        trace("%s: %u", what, value);
        if (failure.empty() && !definedResult(value)) failure = std::string(what) + " answered an undefined result " + std::to_string(value);
    }
    // A length equal to the capacity passes; only a larger one fails.
    void fits(u32 length, u32 capacity, const char* what) {
        if (failure.empty() && length > capacity) failure = std::string(what) + " claims more bytes than its buffer holds";
    }
};

// Releases a blob the module allocated, so the tracked-memory count can return to its starting
// value.
void blobFree(BlobData* blob) { orbinBlobFree(blob); }

// op is already reduced to 0-15; the default case takes op 15.
void runOperation(OrbinSensorContext* hSensor, u8 op, u8 arg, Checker* check) {
    switch (op) {
        case 0: {
            // At most four initialisation steps, stopping at the first error or when the module
            // reports ACTION_DONE.
            for (int step = 0; step < 4; ++step) {
                ActionInfo action = {0, 0};
                const u32 result = orbinInitDevice(hSensor, &action);
                check->result(result, "device initialisation");
                if (result != KRO_RESULT_OK || action.action == ACTION_DONE) break;
            }
            VobDeviceInfo info;
            orbinGetDeviceInfo(hSensor, &info);
            // The device info must not report an IPL IOTA length unless it also hands out data.
            if (info.iplIota.pData == nullptr && info.iplIota.length != 0)
                check->failure = "IPL IOTA length without data";
            break;
        }
        case 1: {
            OrbinFwVersion version = {};
            check->result(orbinCmdGetVersion(hSensor, &version), "GET_VERSION");
            check->result(_orbinDeviceInfoRefresh(hSensor), "device information refresh");
            break;
        }
        case 2: {
            OrbinStartInfo info = {};
            check->result(orbinCmdGetStartInfo(hSensor, &info), "GET_STARTINFO");
            break;
        }
        case 3: {
            BlobData data = {0, nullptr};
            // Reads the IOTA selected by arg; a failed read must hand out no data, and a
            // successful one must stay within ORBIN_IOTA_TOTAL_MAX.
            const u32 result = orbinCmdIotaRead(hSensor, &data, arg, 0);
            check->result(result, "IOTA_FIND");
            if (result != KRO_RESULT_OK && data.pData != nullptr) check->failure = "failed IOTA read handed data out";
            if (result == KRO_RESULT_OK && data.length > ORBIN_IOTA_TOTAL_MAX) check->failure = "IOTA beyond its bound";
            blobFree(&data);
            u32 config[3] = {};
            check->result(_orbinConfigVersionIotaGet(hSensor, config), "config-version IOTA");
            BlobData record = {0, nullptr};
            // Masking keeps the record id in 0-31; for example, arg 0x45 searches for 5.
            check->result(_orbinIotaGet(hSensor, static_cast<u16>(arg & 0x1F), &record), "IOTA record search");
            blobFree(&record);
            break;
        }
        case 4: {
            OrbinFrameDimension dimension = {};
            check->result(orbinCmdFrameDimensionGet(hSensor, &dimension), "FRAME_STATE_GET dimension");
            BlobData baseline = {0, nullptr};
            check->result(orbinCmdLnaBaselineGet(hSensor, &baseline), "FRAME_STATE_GET baseline");
            blobFree(&baseline);
            break;
        }
        case 5:
        case 6: {
            // The context flag picks the path; op 6 sets the flag to 1 and op 5 sets it to 0.
            hSensor->legacyEventRead = op == 6 ? 1 : 0;
            OrbinFwEvent events[40] = {};
            // Keeps the request within the 40-entry array; for example, arg 200 asks for 200 % 41
            // = 36 events.
            u32 count = arg % 41;
            const u32 asked = count;
            u32 pending = 0;
            // count goes in as the request and comes back as the number delivered, which must not
            // exceed asked.
            const u32 result = orbinCmdEventRead(hSensor, events, &count, &pending);
            check->result(result, "EVENT_READ");
            if (result == KRO_RESULT_OK && count > asked) check->failure = "EVENT_READ handed out more events than asked";
            BlobData blob = {0, nullptr};
            u32 more = 0;
            check->result(orbinEventDataGet(hSensor, &blob, &more, &pending), "event data");
            // The event blob may hold at most a 4-byte head plus 12 bytes for each of
            // VOB_EVENTS_PER_READ events.
            check->fits(blob.length, 4 + 12 * VOB_EVENTS_PER_READ, "event data");
            blobFree(&blob);
            break;
        }
        case 7: {
            // arg * 4 gives 0-1020 bytes; arg 0 passes a zero-length buffer with null data.
            Bytes buffer(static_cast<size_t>(arg) * 4);
            BlobData frame = {static_cast<u32>(buffer.size()), buffer.empty() ? nullptr : buffer.data()};
            u16 flags = 0, index = 0;
            check->result(orbinCmdFrameRead(hSensor, &frame, &flags, &index), "FRAME_READ");
            check->fits(frame.length, static_cast<u32>(buffer.size()), "FRAME_READ");
            break;
        }
        case 8: {
            Bytes buffer(static_cast<size_t>(arg) * 4);
            BlobData data = {static_cast<u32>(buffer.size()), buffer.empty() ? nullptr : buffer.data()};
            u32 eof = 0, eos = 0, lost = 0;
            u16 number = 0;
            check->result(orbinCmdFrameStream(hSensor, &data, &eof, &eos, &number, &lost), "FRAME_STREAM");
            check->fits(data.length, static_cast<u32>(buffer.size()), "FRAME_STREAM");
            break;
        }
        case 9: {
            // The buffer is arg + 1 bytes, so it is never empty (1-256); the write then sends back
            // whatever the read left in it.
            Bytes buffer(static_cast<size_t>(arg) + 1);
            BlobData read = {static_cast<u32>(buffer.size()), buffer.data()};
            check->result(orbinCmdPartitionRead(hSensor, 1, 0, 0, &read), "partition read");
            check->fits(read.length, static_cast<u32>(buffer.size()), "partition read");
            BlobData write = {static_cast<u32>(buffer.size()), buffer.data()};
            check->result(orbinCmdPartitionWrite(hSensor, 1, 0, 0, &write), "partition write");
            OrbinStorageInfo info = {};
            check->result(orbinCmdGetStorageInfo(hSensor, &info), "storage info");
            break;
        }
        case 10: {
            u32 value = 0;
            // Each of these commands checks only the status word of its reply.
            check->result(orbinCmdPeek(hSensor, 0x1000, 0, &value), "peek");
            check->result(orbinCmdPoke(hSensor, 0x1000, 1, 0), "poke");
            check->result(orbinCmdProvision(hSensor, arg), "provision");
            check->result(orbinCmdReset(hSensor, arg), "reset");
            u8 led[ORBIN_LED_CONFIG_SIZE] = {};
            check->result(orbinCmdLedConfig(hSensor, led), "LED");
            check->result(orbinCmdTidleSet(hSensor, 200), "tidle");
            const u32 masks[2] = {1, 2}, values[2] = {3, 4};
            check->result(orbinCmdSensorModeSet(hSensor, masks, values, arg), "mode set");
            // The second argument is 1 + arg % 3, which is always 1-3.
            check->result(orbinCmdFrameAcquire(hSensor, 0, 1 + arg % 3, 0, 0), "frame acquire");
            check->result(orbinCmdFrameFinish(hSensor), "frame finish");
            break;
        }
        case 11: {
            // A GET_VERSION frame carrying arg as its second byte.
            u8 frame[3] = {KROFW_CMD_GET_VERSION, arg, 0};
            BlobData command = {sizeof(frame), frame};
            ActionInfo action = {0, 0};
            // With null data the module supplies the reply buffer; capacity is saved first because
            // the call rewrites the length.
            BlobData reply = {static_cast<u32>(arg) + 1, nullptr};
            const u32 capacity = reply.length;
            check->result(orbinIoctl(hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &command, &reply),
                          "io-control 3");
            // The bound is checked only when the module handed data out; blobFree then releases
            // it.
            if (reply.pData != nullptr) check->fits(reply.length, capacity + 69, "io-control 3");
            blobFree(&reply);
            // A caller-owned buffer of 1-64 bytes filled with 0xEE; its length must stay within
            // its size.
            Bytes buffer(static_cast<size_t>(arg % 64) + 1, 0xEE);
            BlobData own = {static_cast<u32>(buffer.size()), buffer.data()};
            check->result(orbinCmdSend(hSensor, KROFW_CMD_GET_VERSION, &command, &own), "send into a caller buffer");
            check->fits(own.length, static_cast<u32>(buffer.size()), "send into a caller buffer");
            break;
        }
        case 12: {
            ActionInfo action = {0, 0};
            // The low nibble and 1 + (arg >> 4) % 3 are the two arguments; for example, arg 0x5A
            // gives 0x0A and 1 + 5 % 3 = 3.
            u32 result = orbinCaptureStart(hSensor, &action, arg & 0x0F, 1 + (arg >> 4) % 3, 0);
            check->result(result, "capture start");
            // Up to six process steps run while each succeeds; the image and finish calls run even
            // after a failure.
            for (int step = 0; result == KRO_RESULT_OK && step < 6; ++step) {
                u32 status = 0;
                result = orbinCaptureProcess(hSensor, &action, &status);
                check->result(result, "capture process");
                if (action.action == ACTION_DONE) break;
            }
            BlobData image = {0, nullptr};
            check->result(orbinCaptureGetImage(hSensor, &action, &image, nullptr), "capture image");
            // The image blob must not exceed VOB_IMAGE_HEADER_SIZE.
            check->fits(image.length, VOB_IMAGE_HEADER_SIZE, "capture image");
            blobFree(&image);
            check->result(orbinCaptureFinish(hSensor, &action), "capture finish");
            break;
        }
        case 13: {
            ActionInfo action = {0, 0};
            // arg 0 asks for every event through ORBIN_EVENT_MASK_ALL; any other arg is used as
            // the mask.
            check->result(orbinEventConfig(hSensor, &action, arg == 0 ? ORBIN_EVENT_MASK_ALL : arg), "event config");
            // Up to six event reads; each blob must fit VOB_EVENT_BLOB_MAX_SIZE and is freed
            // before the next read.
            for (int step = 0; step < 6; ++step) {
                BlobData events = {0, nullptr};
                const u32 result = orbinEventGet(hSensor, &action, &events);
                check->result(result, "event get");
                check->fits(events.length, VOB_EVENT_BLOB_MAX_SIZE, "event get");
                blobFree(&events);
                if (result != KRO_RESULT_OK || action.action == ACTION_DONE) break;
            }
            break;
        }
        case 14: {
            u8 param[6] = {3, 0, 0, 0, 0, 0};
            BlobData in = {sizeof(param), param};
            // The output is arg + 2 bytes (2-257), so it is never empty.
            Bytes buffer(static_cast<size_t>(arg) + 2);
            BlobData out = {static_cast<u32>(buffer.size()), buffer.data()};
            ActionInfo action = {0, 0};
            check->result(orbinIoctl(hSensor, &action, VOB_IOCTL_CODE_FW_OPINFO_GET, &in, &out), "op-info get");
            check->fits(out.length, static_cast<u32>(buffer.size()), "op-info get");
            break;
        }
        default: {
            // The third event id is masked to 0-127.
            const u8 ids[3] = {1, 2, static_cast<u8>(arg & 0x7F)};
            OrbinEventConfigReply reply = {};
            check->result(orbinCmdEventConfig(hSensor, ids, 3, &reply), "EVENT_CONFIG");
            break;
        }
    }
}

}  // namespace

// Reads op, arg, the transport and two device-state bytes, builds the sensor context by hand, runs
// one operation and closes the context. It returns "" on success or the first failure; setup
// failures return a message and skip the memory check.
std::string orbinReplies(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    // Byte 0 is reduced to 0-15, so every value selects an operation.
    const u8 op = input.byte() % 16;
    const u8 arg = input.byte();
    FakeProto proto = {};
    proto.input = &input;
    kro::storeLe16(proto.deviceInfo, 0x00BD);
    kro::storeLe16(proto.deviceInfo + 2, 0x06CB);
    const u8 transport = input.byte();
    // The fake reports the whole transport byte, while the context keeps only its low two bits.
    proto.deviceInfo[5] = transport;
    proto.deviceState[0] = input.byte();
    proto.deviceState[1] = input.byte();

    // The baseline is taken before the context is allocated, so the final comparison also covers
    // the context itself.
    const uint64_t before = trackedBytes();
    OrbinSensorContext* hSensor = static_cast<OrbinSensorContext*>(PAL_MEM_ALLOC(sizeof(OrbinSensorContext)));
    if (hSensor == nullptr) return "";
    // Zeroing leaves every field not set below at 0, for example hTls null and legacyEventRead 0.
    memset(hSensor, 0, sizeof(*hSensor));
    hSensor->pProtoCtx = reinterpret_cast<OrbinUsbProtoContext*>(&proto);
    hSensor->pfnProtoClose = fakeClose;
    hSensor->pfnProtoIoControl = fakeIoControl;
    // The context is preset as an opened device: firmware product, reset done, and frame dimension
    // values 100-108.
    hSensor->deviceInfo.productId = ORBIN_PRODUCT_FIRMWARE;
    hSensor->deviceInfo.transport = transport & 3;
    hSensor->resetDone = 1;
    for (u32 i = 0; i < 9; ++i) hSensor->frameDimension.value[i] = static_cast<u16>(100 + i);

    // Transport byte bit 7: the commands travel in a secure session (bit 6: an AES-GCM
    // suite, else AES-CBC), established with the virtual sensor's server first.
    std::unique_ptr<vsensor::TlsServer> server;
    // Bit 7 needs a completed handshake before any operation runs.
    if (transport & 0x80) {
        const TlsMaterial* material = tlsMaterial(tlsSecurityTypePsk);
        vsensor::TlsServerSettings settings;
        // Bit 6 picks between the two suite ids.
        settings.suite = (transport & 0x40) ? 0x00A8 : 0x008D;
        if (material != nullptr) server.reset(new vsensor::TlsServer(material->server, settings));
        hSensor->hTls = material != nullptr ? tlsNewClient(*material) : nullptr;
        if (hSensor->hTls != nullptr) {
            // Each client flight goes to the server and its answer comes straight back; server is
            // non-null here, because hTls exists only when material does.
            tlsHandshake(hSensor->hTls, [&](size_t, const Bytes& flight, Bytes* reply) {
                server->handleFlight(flight, reply);
                return true;
            });
        }
        // Without a secure session the operation is skipped, and the context is closed before
        // returning.
        if (hSensor->hTls == nullptr || !vobTlsIsInSecureSession(hSensor->hTls)) {
            orbinClose(hSensor, 0);
            return "no secure session with the server";
        }
        // Set only after the handshake, so only the operation's command exchanges are opened and
        // sealed.
        proto.server = server.get();
    }

    Checker check;
    runOperation(hSensor, op, arg, &check);
    orbinClose(hSensor, 0);
    // The count is compared only after close, so anything the module still holds then counts as
    // left behind.
    if (check.failure.empty() && trackedBytes() != before) check.failure = "tracked memory left behind";
    // An empty string means every property held.
    return check.failure;
}

}  // namespace zelfuzz
