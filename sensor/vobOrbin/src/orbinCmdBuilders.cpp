// One builder per firmware command: check the arguments, lay out the request
// payload, send it, and turn the reply data into host values. Offsets in the
// comments count from the first payload byte (after the command id) and from the
// first reply data byte (after the u16 status). Every reply is checked to hold the
// data a builder reads before it reads it; a short reply is a malfunction (202).
#include "orbinSensor.h"

namespace {

// One request frame and its reply buffer, freed when the exchange goes away.
class CmdExchange {
public:
    // The frame buffer comes from orbinCmdBufferAlloc with the command id. Every builder checks
    // allocated() before it touches payload(). replyLength_ only records the reply capacity to ask
    // for; nothing is allocated for the reply here.
    CmdExchange(u8 commandId, u32 frameLength, u32 replyLength)
        : commandId_(commandId), replyLength_(replyLength) {
        frame_.length = frameLength;
        frame_.pData = orbinCmdBufferAlloc(commandId, frameLength);
    }
    // Frees the frame and any reply still held, so each early return in a builder releases both
    // buffers without further code.
    ~CmdExchange() {
        if (frame_.pData != nullptr) PAL_MEM_FREE(frame_.pData);
        dropReply();
    }
    // Copying is deleted because each copy would free the same two buffers a second time.
    CmdExchange(const CmdExchange&) = delete;
    CmdExchange& operator=(const CmdExchange&) = delete;

    bool allocated() const { return frame_.pData != nullptr; }
    // Frame byte 0 belongs to the command id, so every frame length below is 1 plus the payload
    // size. For example, peek is 1 + 4 address bytes + 1 option byte = 6.
    u8* payload() { return frame_.pData + 1; }
    // Shortens the frame (the legacy event read drops its last field).
    void setFrameLength(u32 length) { frame_.length = length; }

    // A previous reply is dropped first so that a resend (the LED retry, the legacy event
    // fallback, every pass of the iota loop) does not leak it. reply_.length goes in as the
    // expected capacity and is read back afterwards as the size received, so it must be set again
    // before every send.
    u32 send(OrbinSensorContext* hSensor) {
        dropReply();
        reply_.length = replyLength_;
        return orbinCmdSend(hSensor, commandId_, &frame_, &reply_);
    }

    // Reply data after the status word, which must hold at least `needed` bytes.
    u32 data(u32 needed, kro::ByteReader* pReader) const {
        // A missing reply or one shorter than status plus `needed` returns the malfunction code
        // and leaves the reader untouched. The caller's reads then never run past the checked
        // size.
        if (reply_.pData == nullptr || reply_.length < ORBIN_REPLY_STATUS_SIZE + needed) {
            ORBIN_LOG_ERROR("Reply of cmd %d is too short: %u bytes", (int)commandId_, (unsigned)reply_.length);
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        *pReader = kro::ByteReader(reply_.pData + ORBIN_REPLY_STATUS_SIZE, reply_.length - ORBIN_REPLY_STATUS_SIZE);
        return KRO_RESULT_OK;
    }
    // Gives the raw reply, status word included. Only the LNA baseline read uses it and skips its
    // own header.
    const BlobData& reply() const { return reply_; }

private:
    // Clearing both pointer and length lets send() and the destructor call this any number of
    // times.
    void dropReply() {
        if (reply_.pData != nullptr) PAL_MEM_FREE(reply_.pData);
        reply_.pData = nullptr;
        reply_.length = 0;
    }

    // Passed both to the buffer allocator and to orbinCmdSend, so one exchange always sends one
    // command.
    u8 commandId_;
    // Kept apart from reply_.length because that field is overwritten by each send.
    u32 replyLength_;
    BlobData frame_ = {0, nullptr};
    BlobData reply_ = {0, nullptr};
};

// Sends a command whose reply carries nothing but the status.
u32 _orbinCmdStatusOnly(OrbinSensorContext* hSensor, CmdExchange* pExchange) {
    // For these commands the send result is the whole outcome; there is no reply data to read.
    return pExchange->send(hSensor);
}

// Reply data needed by each reader below.
#define ORBIN_VERSION_DATA_SIZE 36u
#define ORBIN_STARTINFO_DATA_SIZE 66u
#define ORBIN_FRAME_DIMENSION_DATA_SIZE 30u
// The dimension values start 12 bytes into the reply data. 30 needed = 12 skipped + 18 bytes of
// u16 values.
#define ORBIN_FRAME_DIMENSION_OFFSET 12u
#define ORBIN_LNA_REPLY_HEADER 14u
#define ORBIN_LNA_BASELINE_SIZE 16128u
#define ORBIN_EVENT_CONFIG_DATA_SIZE 64u
// 36 = two 16-byte id bitmaps + one u32 flag word.
#define ORBIN_EVENT_CONFIG_PAYLOAD 36u
#define ORBIN_EVENT_IDS_MAX 128u
// 12 = u8 id + 3 skipped bytes + two u32 data words, matching the record read loop.
#define ORBIN_EVENT_RECORD_SIZE 12u
#define ORBIN_STORAGE_HEADER_SIZE 14u
// Counts the status too; the data after it is u16 flags, 2 bytes, u16 frame index, 2 bytes.
#define ORBIN_FRAME_READ_HEADER 10u
// Counts the status too; the data after it is u32 lost count, 4 bytes, u16 flags, u16 frame
// number.
#define ORBIN_FRAME_STREAM_HEADER 14u
// 12 = u8 id + u8 + u16 + u32 offset + u32 length, the layout written by _orbinPartitionPayload.
#define ORBIN_PARTITION_PAYLOAD 12u

}  // namespace

u32 orbinCmdGetVersion(OrbinSensorContext* hSensor, OrbinFwVersion* pVersion) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pVersion == nullptr) {
        ORBIN_LOG_ERROR("Invalid version parameter");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The frame is the command id alone. The reply capacity is the status plus the 36 data bytes
    // parsed below.
    CmdExchange exchange(KROFW_CMD_GET_VERSION, 1, ORBIN_REPLY_STATUS_SIZE + ORBIN_VERSION_DATA_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(ORBIN_VERSION_DATA_SIZE, &reader);
    // Fields are written only after data() confirmed 36 bytes. On any failure *pVersion is left
    // entirely as the caller had it.
    if (result == KRO_RESULT_OK) {
        // Bytes 24-31 and 34 are the firmware's and stay as the caller had them.
        reader.le32(&pVersion->word0);
        reader.le32(&pVersion->buildNum);
        reader.u8At(&pVersion->major);
        reader.u8At(&pVersion->minor);
        reader.u8At(&pVersion->byte10);
        reader.u8At(&pVersion->productId);
        reader.u8At(&pVersion->byte12);
        reader.u8At(&pVersion->byte13);
        reader.u8At(&pVersion->flags14);
        reader.u8At(&pVersion->byte15);
        // The serial bytes are copied raw, with no byte-order change.
        reader.copy(pVersion->serial, sizeof(pVersion->serial));
        reader.u8At(&pVersion->flags22);
        reader.u8At(&pVersion->flags23);
        // Skipping rather than copying keeps the reader in step, so word32 is read from data
        // offset 32 and byte35 from offset 35.
        reader.skip(sizeof(pVersion->notCopied24));
        reader.le16(&pVersion->word32);
        reader.skip(1);
        reader.u8At(&pVersion->byte35);
    }
    return result;
}

u32 orbinCmdReset(OrbinSensorContext* hSensor, u16 resetType) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 3 = command id + u16 reset type.
    CmdExchange exchange(KROFW_CMD_RESET, 3, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    // Types 0 and 1 are raised to 2, so resetType 1 sends 2 while 5 sends 5.
    kro::storeLe16(exchange.payload(), resetType < 2 ? 2 : resetType);
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

u32 orbinCmdPeek(OrbinSensorContext* hSensor, u32 address, u8 option, u32* pValue) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensorHandle handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pValue == nullptr) {
        ORBIN_LOG_ERROR("Invalid pValue parameter");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The reply must carry exactly one u32 after the status.
    CmdExchange exchange(KROFW_CMD_PEEK, 6, ORBIN_REPLY_STATUS_SIZE + 4);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    kro::storeLe32(exchange.payload(), address);
    exchange.payload()[4] = option;
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(4, &reader);
    // *pValue is written only when the reply held the 4 bytes.
    if (result == KRO_RESULT_OK) reader.le32(pValue);
    return result;
}

u32 orbinCmdPoke(OrbinSensorContext* hSensor, u32 address, u32 value, u8 option) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensorHandle handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 10 = id + u32 address + u32 value + u8 option.
    CmdExchange exchange(KROFW_CMD_POKE, 10, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    kro::storeLe32(exchange.payload(), address);
    kro::storeLe32(exchange.payload() + 4, value);
    exchange.payload()[8] = option;
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

u32 orbinCmdProvision(OrbinSensorContext* hSensor, u32 argument) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensorHandle handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 5 = id + one u32 argument.
    CmdExchange exchange(KROFW_CMD_PROVISION, 5, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    kro::storeLe32(exchange.payload(), argument);
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

u32 orbinCmdGetStartInfo(OrbinSensorContext* hSensor, OrbinStartInfo* pStartInfo) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pStartInfo == nullptr) {
        ORBIN_LOG_ERROR("Invalid start info param");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    CmdExchange exchange(KROFW_CMD_GET_STARTINFO, 1, ORBIN_REPLY_STATUS_SIZE + ORBIN_STARTINFO_DATA_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    // 66 = start type 1 + reset type 1 + three u32 (12) + thirteen u32 (52). All fields are read
    // only after that size is confirmed.
    if (result == KRO_RESULT_OK) result = exchange.data(ORBIN_STARTINFO_DATA_SIZE, &reader);
    if (result == KRO_RESULT_OK) {
        reader.u8At(&pStartInfo->start_type);
        reader.u8At(&pStartInfo->reset_type);
        reader.le32(&pStartInfo->start_status);
        reader.le32(&pStartInfo->sanityPanic);
        reader.le32(&pStartInfo->sanityCode);
        // The thirteen words are kept as they arrive.
        reader.copy(pStartInfo->reset_nvinfo, sizeof(pStartInfo->reset_nvinfo));
    }
    return result;
}

// LED configuration (124 bytes, same layout in and out): u32 total duration, then six
// steps of 20 bytes; of a step only its u16 at 0, its bytes 4-7 and the first two bytes
// of its groups at 8, 12 and 16 go out, every other byte as zero.
u32 orbinCmdLedConfig(OrbinSensorContext* hSensor, const u8* pLedConfig) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pLedConfig == nullptr) {
        ORBIN_LOG_ERROR("Invalid Led config param.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The frame is the id plus the whole configuration size, even though only selected bytes are
    // copied into it.
    CmdExchange exchange(KROFW_CMD_LED_EX2, 1 + ORBIN_LED_CONFIG_SIZE, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u8* payload = exchange.payload();
    // The leading u32 total duration is copied whole, before the step loop starts at offset 4.
    palMemCpy(payload, pLedConfig, 4);
    for (u32 step = 0; step < 6; ++step) {
        // Steps start at 4, 24, ... 104; the last one ends at 104 + 20 = 124, the configuration
        // size.
        const u32 at = 4 + step * 20;
        // Each pair is {offset inside the step, byte count}.
        static const u8 kCopied[][2] = {{0, 2}, {4, 4}, {8, 2}, {12, 2}, {16, 2}};
        for (const auto& part : kCopied) palMemCpy(payload + at + part[0], pLedConfig + at + part[0], part[1]);
    }
    u32 result = exchange.send(hSensor);
    // BAD_CMD earns exactly one resend of the same frame; any other result, and the second
    // attempt's result, goes straight back.
    if (result == KRO_RESULT_SENSOR_BAD_CMD) result = exchange.send(hSensor);
    return result;
}

u32 orbinCmdGetStorageInfo(OrbinSensorContext* hSensor, OrbinStorageInfo* pInfo) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pInfo == nullptr) {
        ORBIN_LOG_ERROR("Invalid pOrbinStorageInfo");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The capacity allows the header plus the full entry table, but data() below demands only the
    // header. A reply with fewer entries is still accepted.
    CmdExchange exchange(KROFW_CMD_STORAGE_INFO_GET, 1,
                         ORBIN_REPLY_STATUS_SIZE + ORBIN_STORAGE_HEADER_SIZE +
                             ORBIN_STORAGE_PARTITIONS_MAX * sizeof(OrbinPartitionEntry));
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(ORBIN_STORAGE_HEADER_SIZE, &reader);
    if (result == KRO_RESULT_OK) {
        // The u16 header words fill the 14-byte header, and header[6] is the count the firmware
        // announces.
        for (u16& field : pInfo->header) reader.le16(&field);
        // As many entries as announced, at most 16 and at most what the reply holds.
        u32 count = pInfo->header[6];
        if (count > ORBIN_STORAGE_PARTITIONS_MAX) count = ORBIN_STORAGE_PARTITIONS_MAX;
        for (u32 i = 0; i < count; ++i) {
            // The loop stops at the first entry the reply cannot supply (copy reports failure).
            // Entries past that point are not written. For example, 20 announced is clamped to the
            // maximum, and a reply holding 3 leaves after 3.
            if (!reader.copy(&pInfo->entries[i], sizeof(OrbinPartitionEntry))) break;
        }
    }
    return result;
}

u32 orbinCmdPartitionFormat(OrbinSensorContext* hSensor, u8 partitionId) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 2 = id + u8 partition id.
    CmdExchange exchange(KROFW_CMD_STORAGE_PART_FORMAT, 2, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    exchange.payload()[0] = partitionId;
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

namespace {

// Payload of the partition read and write: {u8 id; u8; u16 0xFFFF; u32 offset; u32 length}.
void _orbinPartitionPayload(u8* payload, u8 partitionId, u8 reserved, u32 offset, u32 length) {
    // Shared by partition read and write so both put offset and length at payload bytes 4 and 8.
    payload[0] = partitionId;
    payload[1] = reserved;
    kro::storeLe16(payload + 2, 0xFFFF);
    kro::storeLe32(payload + 4, offset);
    kro::storeLe32(payload + 8, length);
}

}  // namespace

u32 orbinCmdPartitionRead(OrbinSensorContext* hSensor, u8 partitionId, u8 reserved, u32 offset, BlobData* pRead) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pRead == nullptr) {
        ORBIN_LOG_ERROR("Null read blob");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pRead->pData == nullptr) {
        ORBIN_LOG_ERROR("Null pReadBlob->pData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pRead->length == 0) {
        ORBIN_LOG_ERROR("Read length is 0");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Keeps pRead->length + 8 below from wrapping in 32 bits.
    if (pRead->length > UINT32_MAX - 8) {
        ORBIN_LOG_ERROR("Read length is too big");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The capacity is the requested bytes plus 8: the u16 status, u32 length and 2 further header
    // bytes.
    CmdExchange exchange(KROFW_CMD_STORAGE_PART_READ, 1 + ORBIN_PARTITION_PAYLOAD, pRead->length + 8);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    // The requested length goes out as the read length, so the firmware is asked for exactly the
    // caller's buffer size.
    _orbinPartitionPayload(exchange.payload(), partitionId, reserved, offset, pRead->length);
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(6, &reader);
    if (result == KRO_RESULT_OK) {
        u32 lengthRead = 0;
        reader.le32(&lengthRead);
        reader.skip(2);
        // The length handed back is what was copied: at most the request, at most
        // what the reply carries.
        u32 copied = lengthRead;
        // For example, a request of 100 whose reply claims 120 but carries 90 copies 90, and
        // pRead->length becomes 90.
        if (copied > pRead->length) copied = pRead->length;
        if (copied > reader.remaining()) copied = static_cast<u32>(reader.remaining());
        reader.copy(pRead->pData, copied);
        // pRead->length is in/out: capacity on entry, bytes copied on success.
        pRead->length = copied;
    }
    return result;
}

u32 orbinCmdPartitionWrite(OrbinSensorContext* hSensor, u8 partitionId, u8 reserved, u32 offset, BlobData* pWrite) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pWrite == nullptr) {
        ORBIN_LOG_ERROR("Null write blob");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pWrite->pData == nullptr) {
        ORBIN_LOG_ERROR("Null pWriteBlob->pData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pWrite->length == 0) {
        ORBIN_LOG_ERROR("Write length is 0");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Keeps 1 + 12 + length, the frame length below, from wrapping in 32 bits.
    if (pWrite->length > UINT32_MAX - 1 - ORBIN_PARTITION_PAYLOAD) {
        ORBIN_LOG_ERROR("Write length is too big");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    CmdExchange exchange(KROFW_CMD_STORAGE_PART_WRITE, 1 + ORBIN_PARTITION_PAYLOAD + pWrite->length,
                         ORBIN_REPLY_STATUS_SIZE + 4);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    _orbinPartitionPayload(exchange.payload(), partitionId, reserved, offset, pWrite->length);
    // The data to write follows the 12-byte header inside the same frame.
    palMemCpy(exchange.payload() + ORBIN_PARTITION_PAYLOAD, pWrite->pData, pWrite->length);
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(4, &reader);
    // On success pWrite->length is replaced by the u32 the firmware returns, which may differ from
    // what was sent.
    if (result == KRO_RESULT_OK) reader.le32(&pWrite->length);
    return result;
}

u32 orbinCmdTidleSet(OrbinSensorContext* hSensor, u16 milliseconds) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensorHandle handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 3 = id + one u16.
    CmdExchange exchange(KROFW_CMD_TIDLE_SET, 3, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    // Units of 80 microseconds, kept to 16 bits.
    kro::storeLe16(exchange.payload(), static_cast<u16>(static_cast<u32>(milliseconds) * 1000u / 80u));
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

u32 orbinCmdDownloadBootLoaderPatch(OrbinSensorContext* hSensor, BlobData* pPatch) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPatch == nullptr) {
        ORBIN_LOG_ERROR("Patch blob data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPatch->pData == nullptr) {
        ORBIN_LOG_ERROR("Patch data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Keeps 1 + length from wrapping in 32 bits.
    if (pPatch->length > UINT32_MAX - 1) {
        ORBIN_LOG_ERROR("Patch data is too big");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    CmdExchange exchange(KROFW_CMD_BOOTLDR_PATCH, 1 + pPatch->length, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    // A zero-length patch sends the id alone; the copy is skipped.
    if (pPatch->length != 0) palMemCpy(exchange.payload(), pPatch->pData, pPatch->length);
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

u32 orbinCmdFrameRead(OrbinSensorContext* hSensor, BlobData* pFrame, u16* pFlags, u16* pFrameIndex) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // A null data pointer is accepted only together with zero length.
    if (pFrame == nullptr || (pFrame->pData == nullptr && pFrame->length != 0)) {
        ORBIN_LOG_ERROR("Invalid frame pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pFlags == nullptr) {
        ORBIN_LOG_ERROR("Invalid flags pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pFrameIndex == nullptr) {
        ORBIN_LOG_ERROR("Invalid frame index pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Keeps length + 10, the reply capacity below, from wrapping.
    if (pFrame->length > UINT32_MAX - ORBIN_FRAME_READ_HEADER) {
        ORBIN_LOG_ERROR("Invalid frame pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 9 = id + 8 payload bytes: sequence number at 0, 0xFFFF at 4, 3 at 6; bytes 2-3 are not
    // written here.
    CmdExchange exchange(KROFW_CMD_FRAME_READ, 9, pFrame->length + ORBIN_FRAME_READ_HEADER);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u8* payload = exchange.payload();
    // frameReadSeqNum is shared sensor state. Frame acquire resets it to 0, a successful frame
    // read or an end-of-frame stream chunk advances it, and it is read here.
    kro::storeLe16(payload, hSensor->frameReadSeqNum);
    kro::storeLe16(payload + 4, 0xFFFF);
    kro::storeLe16(payload + 6, 3);
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(ORBIN_FRAME_READ_HEADER - ORBIN_REPLY_STATUS_SIZE, &reader);
    if (result == KRO_RESULT_OK) {
        reader.le16(pFlags);
        reader.skip(2);
        reader.le16(pFrameIndex);
        reader.skip(2);
        // The frame data handed back is whatever follows the 8 header bytes, and pFrame->length is
        // set to that count.
        u32 length = static_cast<u32>(reader.remaining());
        reader.copy(pFrame->pData, length);
        pFrame->length = length;
        // The counter advances only on success and wraps at 16 bits, so a failed read is asked for
        // again with the same number.
        hSensor->frameReadSeqNum = static_cast<u16>(hSensor->frameReadSeqNum + 1);
    }
    return result;
}

u32 orbinCmdFrameAcquire(OrbinSensorContext* hSensor, u32 flags, u32 mode, u8 option, u32 argument) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The sequence resets before any argument check, so even a rejected mode leaves it at 0.
    hSensor->frameReadSeqNum = 0;

    // Option records follow the two words unless flags bit 0x02 is set: {u16 1; u8 0;
    // u8 tag; 4 data bytes}: tag 8 always, tag 12 for mode 3.
    u32 frameLength = 9;
    u8 a = 0, b = 0;
    // With flags bit 0x02 set, mode is not checked at all. flags 0x02 with mode 7 sends a 9-byte
    // frame without error.
    if ((flags & 0x02u) == 0) {
        // Mode 1 gives 17 bytes with a = b = 0; mode 2 gives 17 with a = b = 1; mode 3 gives 25
        // with a = 1, b = 0; any other mode is rejected before allocation.
        switch (mode) {
            case 1:
                frameLength = 17;
                break;
            case 2:
                frameLength = 17;
                a = 1;
                b = 1;
                break;
            case 3:
                frameLength = 25;
                a = 1;
                break;
            default:
                ORBIN_LOG_ERROR("Invalid frame acquisition mode %u", (unsigned)mode);
                return KRO_RESULT_GEN_BAD_PARAM;
        }
    }
    CmdExchange exchange(KROFW_CMD_FRAME_ACQ, frameLength, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u8* payload = exchange.payload();
    kro::storeLe32(payload, flags);
    kro::storeLe32(payload + 4, argument);
    // The first record sits at payload 8: u16 1 at 8, tag 8 at 11, and the data bytes a, option
    // and b at 12, 13 and 14.
    if (frameLength >= 17) {
        kro::storeLe16(payload + 8, 1);
        payload[11] = 8;
        payload[12] = a;
        payload[13] = option;
        payload[14] = b;
    }
    // The mode 3 record sits at payload 16: u16 1 at 16, tag 12 at 19, u16 20 at 20, and 2 at 22.
    if (frameLength == 25) {
        kro::storeLe16(payload + 16, 1);
        payload[19] = 12;
        kro::storeLe16(payload + 20, 20);
        payload[22] = 2;
    }

    // This initial value comes back only if the loop below never sends.
    u32 result = KRO_RESULT_GEN_INVALID;
    // The loop resends while the sensor asks for a retry, sleeping between attempts, up to
    // ORBIN_FRAME_ACQ_SENDS sends. Any other result ends it at once.
    for (u32 send = 0; send < ORBIN_FRAME_ACQ_SENDS; ++send) {
        result = exchange.send(hSensor);
        if (result != KRO_RESULT_SENSOR_ACQ_RETRY) break;
        palSleep(ORBIN_FRAME_ACQ_RETRY_MS);
    }
    return result;
}

u32 orbinCmdFrameFinish(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The frame is only the command id.
    CmdExchange exchange(KROFW_CMD_FRAME_FINISH, 1, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

namespace {

// KROFW_CMD_FRAME_STATE_GET payload: bytes 0-5 zero, byte 6 = 2, byte 7 = selector.
void _orbinFrameStatePayload(u8* payload, u8 selector) {
    // Selector 7 reads the frame dimensions and selector 2 the LNA baseline.
    payload[6] = 2;
    payload[7] = selector;
}

}  // namespace

u32 orbinCmdFrameDimensionGet(OrbinSensorContext* hSensor, OrbinFrameDimension* pDimension) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pDimension == nullptr) {
        ORBIN_LOG_ERROR("Invalid pointer to dimension structure");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 9 = id + 8 state bytes. The capacity is 32 data bytes, though 30 are required.
    CmdExchange exchange(KROFW_CMD_FRAME_STATE_GET, 9, ORBIN_REPLY_STATUS_SIZE + 32);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    _orbinFrameStatePayload(exchange.payload(), 7);
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(ORBIN_FRAME_DIMENSION_DATA_SIZE, &reader);
    if (result == KRO_RESULT_OK) {
        reader.skip(ORBIN_FRAME_DIMENSION_OFFSET);
        // Values are read from data offset 12 onward, inside the 30 checked bytes.
        for (u16& value : pDimension->value) reader.le16(&value);
    }
    return result;
}

u32 orbinCmdLnaBaselineGet(OrbinSensorContext* hSensor, BlobData* pBaseline) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pBaseline == nullptr) {
        ORBIN_LOG_ERROR("Invalid LNA baseline pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The capacity adds the 14-byte reply header, status included, to the baseline size.
    CmdExchange exchange(KROFW_CMD_FRAME_STATE_GET, 9, ORBIN_LNA_BASELINE_SIZE + ORBIN_LNA_REPLY_HEADER);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    _orbinFrameStatePayload(exchange.payload(), 2);
    u32 result = exchange.send(hSensor);
    if (result == KRO_RESULT_OK) {
        const BlobData& reply = exchange.reply();
        // The output is cleared only after a successful send. A failed send leaves pBaseline as
        // the caller had it, and a reply of 14 bytes or fewer yields an empty blob with success.
        pBaseline->length = 0;
        pBaseline->pData = nullptr;
        if (reply.length > ORBIN_LNA_REPLY_HEADER) {
            u32 length = reply.length - ORBIN_LNA_REPLY_HEADER;
            // The copy is a new buffer the caller then owns; the reply buffer itself is freed with
            // the exchange.
            u8* copy = static_cast<u8*>(PAL_MEM_ALLOC(length));
            if (copy == nullptr) {
                ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
                return KRO_RESULT_SYS_OUT_OF_MEMORY;
            }
            palMemCpy(copy, reply.pData + ORBIN_LNA_REPLY_HEADER, length);
            pBaseline->pData = copy;
            pBaseline->length = length;
        }
    }
    return result;
}

// Payload: two identical 128-bit bitmaps of event ids (four u32 each), then u32 4 when
// no id is listed (every event off), else 0.
u32 orbinCmdEventConfig(OrbinSensorContext* hSensor, const u8* pEventIds, u32 count, OrbinEventConfigReply* pReply) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pReply == nullptr) {
        ORBIN_LOG_ERROR("Invalid event config pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (count != 0 && pEventIds == nullptr) {
        ORBIN_LOG_ERROR("Invalid event id list");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    CmdExchange exchange(KROFW_CMD_EVENT_CONFIG, 1 + ORBIN_EVENT_CONFIG_PAYLOAD,
                         ORBIN_REPLY_STATUS_SIZE + ORBIN_EVENT_CONFIG_DATA_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u8* payload = exchange.payload();
    // An id outside 0-127 returns before anything is sent. Repeated ids are harmless because bits
    // are ORed.
    for (u32 i = 0; i < count; ++i) {
        const u8 id = pEventIds[i];
        if (id >= ORBIN_EVENT_IDS_MAX) {
            ORBIN_LOG_ERROR("Invalid event id %u", (unsigned)id);
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        // In little-endian word id / 32, the id sits at bit id % 32. For example, id 37 gives
        // byteIndex 1 * 4 + 5 / 8 = 4 and bit 1 << 5 = 0x20, which is bit 5 of word 1.
        const u32 byteIndex = (id / 32u) * 4u + (id % 32u) / 8u;
        const u8 bit = static_cast<u8>(1u << (id % 8u));
        payload[byteIndex] |= bit;
        payload[16 + byteIndex] |= bit;
    }
    kro::storeLe32(payload + 32, count == 0 ? 4u : 0u);

    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(ORBIN_EVENT_CONFIG_DATA_SIZE, &reader);
    if (result == KRO_RESULT_OK) {
        // The reply fields sit at data offsets 32, 52, 56, 60 and 62; the last u16 ends exactly at
        // the 64 checked bytes.
        reader.skip(32);
        reader.le32(&pReply->word0);
        reader.skip(16);
        reader.le32(&pReply->word1);
        reader.le32(&pReply->word2);
        reader.le16(&pReply->half0);
        reader.le16(&pReply->eventSeqNum);
        // The returned sequence number becomes the starting point the next event read sends.
        hSensor->eventSeqNum = pReply->eventSeqNum;
    }
    return result;
}

// Reply data: u16 count; u16 pending; count records {u8 id; 3 bytes; u32 data 1;
// u32 data 2}.
u32 orbinCmdEventRead(OrbinSensorContext* hSensor, OrbinFwEvent* pEvents, u32* pCount, u32* pPending) {
    if (hSensor == nullptr || pEvents == nullptr) {
        ORBIN_LOG_ERROR("Invalid event data pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pCount == nullptr) {
        ORBIN_LOG_ERROR("Invalid events number pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPending == nullptr) {
        ORBIN_LOG_ERROR("Invalid pending events number pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The count goes out as a u16, so requests above 65535 are clamped.
    const u32 wanted = *pCount > 0xFFFFu ? 0xFFFFu : *pCount;
    // The capacity is 12 bytes per wanted record plus 6 for status, count and pending; 12 * 65535
    // still fits in 32 bits.
    CmdExchange exchange(KROFW_CMD_EVENT_READ, 9, ORBIN_EVENT_RECORD_SIZE * wanted + 6);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u8* payload = exchange.payload();
    kro::storeLe16(payload, hSensor->eventSeqNum);
    kro::storeLe16(payload + 2, static_cast<u16>(wanted));
    // The full frame is 9 = id + u16 sequence + u16 wanted + u32 1. The legacy frame of 5 drops
    // that last u32.
    kro::storeLe32(payload + 4, 1);
    if (hSensor->legacyEventRead) exchange.setFrameLength(5);

    u32 result = exchange.send(hSensor);
    // The fallback runs only when the full frame is rejected as a bad parameter. The flag stays
    // set on the sensor, so later reads start with the 5-byte frame.
    if (result == KRO_RESULT_GEN_BAD_PARAM && !hSensor->legacyEventRead) {
        ORBIN_LOG_WARNING("Fall back to legacy event read cmd");
        hSensor->legacyEventRead = 1;
        exchange.setFrameLength(5);
        result = exchange.send(hSensor);
    }
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(4, &reader);
    if (result != KRO_RESULT_OK) return result;

    u16 count = 0, pending = 0;
    reader.le16(&count);
    reader.le16(&pending);
    // The count is clamped to what was asked for, so pEvents is never written past the caller's
    // *pCount entries.
    if (count > wanted) count = static_cast<u16>(wanted);
    // The product is taken in 64 bits. A short reply fails before any event or count is written.
    if (reader.remaining() < static_cast<u64>(count) * ORBIN_EVENT_RECORD_SIZE) {
        ORBIN_LOG_ERROR("Event read reply holds fewer than %u events", (unsigned)count);
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    for (u32 i = 0; i < count; ++i) {
        u8 id = 0;
        reader.u8At(&id);
        reader.skip(3);
        // Only the low byte of the caller's id field is replaced; its upper bits are kept.
        pEvents[i].id = (pEvents[i].id & ~0xFFu) | id;
        reader.le32(&pEvents[i].data1);
        reader.le32(&pEvents[i].data2);
    }
    *pCount = count;
    // The legacy reply counts every event the sensor holds, the ones just read included.
    if (hSensor->legacyEventRead) {
        *pPending = pending > count ? static_cast<u32>(pending - count) : 0u;
    } else {
        *pPending = pending;
    }
    // The sequence advances by the events actually read and wraps at 16 bits.
    hSensor->eventSeqNum = static_cast<u16>(hSensor->eventSeqNum + count);
    return KRO_RESULT_OK;
}

u32 orbinCmdFrameStream(OrbinSensorContext* hSensor, BlobData* pData, u32* pEof, u32* pEos, u16* pFrameNumber,
                        u32* pDataLost) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Rejects a null blob, a null pointer with nonzero length, and lengths that would wrap when 14
    // is added.
    if (pData == nullptr || (pData->pData == nullptr && pData->length != 0) ||
        pData->length > UINT32_MAX - ORBIN_FRAME_STREAM_HEADER) {
        ORBIN_LOG_ERROR("Invalid data pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pEof == nullptr) {
        ORBIN_LOG_ERROR("Invalid EOF pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pEos == nullptr) {
        ORBIN_LOG_ERROR("Invalid EOS pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pFrameNumber == nullptr) {
        ORBIN_LOG_ERROR("Invalid frame num pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pDataLost == nullptr) {
        ORBIN_LOG_ERROR("Invalid data lost pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    CmdExchange exchange(KROFW_CMD_FRAME_STREAM, 3, pData->length + ORBIN_FRAME_STREAM_HEADER);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    // The requested size goes out truncated to 16 bits, while the reply capacity uses the full
    // length.
    kro::storeLe16(exchange.payload(), static_cast<u16>(pData->length));
    u32 result = exchange.send(hSensor);
    kro::ByteReader reader(nullptr, 0);
    if (result == KRO_RESULT_OK) result = exchange.data(ORBIN_FRAME_STREAM_HEADER - ORBIN_REPLY_STATUS_SIZE, &reader);
    if (result == KRO_RESULT_OK) {
        u16 streamFlags = 0;
        reader.le32(pDataLost);
        reader.skip(4);
        reader.le16(&streamFlags);
        reader.le16(pFrameNumber);
        *pEos = (streamFlags & 0x01u) ? 1 : 0;
        *pEof = (streamFlags & 0x02u) ? 1 : 0;
        // The chunk handed back is everything after the 12 header bytes, and pData->length is set
        // to it.
        u32 length = static_cast<u32>(reader.remaining());
        reader.copy(pData->pData, length);
        pData->length = length;
        // The frame sequence advances only on an end-of-frame chunk. This keeps it in step with
        // orbinCmdFrameRead, which shares the counter.
        if (*pEof) hSensor->frameReadSeqNum = static_cast<u16>(hSensor->frameReadSeqNum + 1);
    }
    return result;
}

// Payload: u16 type; u16 flags | 0x02; 4 zero bytes; u32 offset; u32 0. Each reply:
// u32 total length, then a chunk of the records. The chunks are gathered into one
// buffer of the total length, which the caller owns; a failed read hands out nothing.
u32 orbinCmdIotaRead(OrbinSensorContext* hSensor, BlobData* pOut, u16 type, u16 flags) {
    if (hSensor == nullptr || pOut == nullptr) {
        ORBIN_LOG_ERROR("Invalid Iota data pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The output is emptied first, so every return, including a bad allocation, hands out a
    // defined blob.
    pOut->length = 0;
    pOut->pData = nullptr;
    // 17 = id + 16 payload bytes. The capacity is one chunk plus the 6 bytes of status and total
    // length.
    CmdExchange exchange(KROFW_CMD_IOTA_FIND, 17, ORBIN_IOTA_CHUNK_MAX + 6);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u8* payload = exchange.payload();
    kro::storeLe16(payload, type);
    kro::storeLe16(payload + 2, static_cast<u16>(flags | 0x02u));

    u32 result = KRO_RESULT_OK;
    u32 offset = 0;
    u32 total = 0;
    // Every pass rewrites the offset in the same frame and resends. The first reply's total fixes
    // the buffer size, and later replies have their total skipped.
    for (bool first = true;; first = false) {
        kro::storeLe32(payload + 8, offset);
        result = exchange.send(hSensor);
        kro::ByteReader reader(nullptr, 0);
        if (result == KRO_RESULT_OK) result = exchange.data(4, &reader);
        if (result != KRO_RESULT_OK) break;
        if (first) {
            reader.le32(&total);
            // Zero total returns success with the empty blob; nothing was allocated.
            if (total == 0) {
                ORBIN_LOG_STATUS("There isn't iota data with the specified type=%d", (int)type);
                return KRO_RESULT_OK;
            }
            if (total > ORBIN_IOTA_TOTAL_MAX) {
                ORBIN_LOG_ERROR("iota data length %u is too big", (unsigned)total);
                result = KRO_RESULT_SENSOR_MALFUNCTIONED;
                break;
            }
            pOut->pData = static_cast<u8*>(PAL_MEM_ALLOC(total));
            if (pOut->pData == nullptr) {
                ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
                result = KRO_RESULT_SYS_OUT_OF_MEMORY;
                break;
            }
            pOut->length = total;
        } else {
            reader.skip(4);
        }
        u32 chunk = static_cast<u32>(reader.remaining());
        // A reply carrying no data would otherwise repeat the same offset forever.
        if (chunk == 0) {
            ORBIN_LOG_ERROR("iota data reading is interrupted unexpectedly");
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            break;
        }
        // For example, with a total of 1000, offset 900 and a 200-byte chunk, only 100 bytes are
        // copied, offset reaches 1000, and the loop ends.
        if (chunk > total - offset) chunk = total - offset;
        reader.copy(pOut->pData + offset, chunk);
        offset += chunk;
        if (offset >= total) break;
    }
    // Any error, including one after the buffer was allocated, passes pOut to orbinBlobFree.
    if (result != KRO_RESULT_OK) orbinBlobFree(pOut);
    return result;
}

// Mode words (command 170): u32 mask 0; u32 mask 1; u32 value 0; u32 value 1; u32 argument.
u32 orbinCmdSensorModeSet(OrbinSensorContext* hSensor, const u32 masks[2], const u32 values[2], u32 argument) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (masks == nullptr || values == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor mode words");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // 21 = id + five u32 words.
    CmdExchange exchange(KROFW_CMD_SENSOR_MODE_SET, 21, ORBIN_REPLY_STATUS_SIZE);
    if (!exchange.allocated()) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    u8* payload = exchange.payload();
    kro::storeLe32(payload, masks[0]);
    kro::storeLe32(payload + 4, masks[1]);
    kro::storeLe32(payload + 8, values[0]);
    kro::storeLe32(payload + 12, values[1]);
    kro::storeLe32(payload + 16, argument);
    return _orbinCmdStatusOnly(hSensor, &exchange);
}

// The payload is the caller's parameter unchanged; the reply lands in the caller's
// output blob (status word first).
u32 orbinCmdOpInfoGet(OrbinSensorContext* hSensor, BlobData* pParam, BlobData* pOut) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pParam == nullptr || pParam->pData == nullptr) {
        ORBIN_LOG_ERROR("Null paramBlob.pData blob");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOut == nullptr) {
        ORBIN_LOG_ERROR("Null pOutInfoBlob");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOut->pData == nullptr) {
        ORBIN_LOG_ERROR("Null pOutInfoBlob->pData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOut->length == 0) {
        ORBIN_LOG_ERROR("pOutInfoBlob length is 0");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pParam->length == 0) {
        ORBIN_LOG_ERROR("paramBlob length is too small");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const u8* param = pParam->pData;
    bool valid;
    switch (param[0]) {
        case 0:
            valid = pParam->length == 1;
            break;
        case 1:
        case 2:
            // The length is checked to be at least 4 before bytes 2-3 are read. A u16 count of 3
            // then needs exactly 4 + 6 = 10 bytes.
            valid = pParam->length >= 4 && pParam->length == 4u + 2u * kro::loadLe16(param + 2);
            break;
        case 3:
            valid = pParam->length == 6;
            break;
        default:
            valid = false;
            break;
    }
    if (!valid) {
        ORBIN_LOG_ERROR("Incorrect paramBlob length");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The frame is built by hand so the reply goes straight into pOut. pOut->length serves as its
    // capacity, and the status word is included in it.
    u8* frame = orbinCmdBufferAlloc(KROFW_CMD_OPINFO_GET, 1 + pParam->length);
    if (frame == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    palMemCpy(frame + 1, param, pParam->length);
    BlobData command = {1 + pParam->length, frame};
    u32 result = orbinCmdSend(hSensor, KROFW_CMD_OPINFO_GET, &command, pOut);
    // The frame is freed whatever the send returned; the reply buffer belongs to the caller.
    PAL_MEM_FREE(frame);
    return result;
}
