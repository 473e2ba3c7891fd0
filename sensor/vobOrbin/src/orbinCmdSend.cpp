// The firmware command frame and its one send routine: request [u8 command id]
// [payload], reply [u16 status][data], both little-endian; the TLS glue protects
// them while a session exists (and refuses what may not go out in clear), the USB
// protocol's code 103 carries them. Also the
// send for frames built outside the module (io-control 3), the command names of the
// log and the map from firmware status to result code.
#include "orbinSensor.h"

namespace {

struct OrbinCmdName {
    u32 id;
    const char* name;
};

const OrbinCmdName kCmdNames[] = {
    {KROFW_CMD_GET_VERSION, "KROFW_CMD_GET_VERSION"},
    {KROFW_CMD_RESET, "KROFW_CMD_RESET"},
    {KROFW_CMD_PEEK, "KROFW_CMD_PEEK"},
    {KROFW_CMD_POKE, "KROFW_CMD_POKE"},
    {KROFW_CMD_PROVISION, "KROFW_CMD_PROVISION"},
    {KROFW_CMD_RESET_OWNERSHIP, "KROFW_CMD_RESET_OWNERSHIP"},
    {KROFW_CMD_GET_STARTINFO, "KROFW_CMD_GET_STARTINFO"},
    {KROFW_CMD_LED_EX2, "KROFW_CMD_LED_EX2"},
    {KROFW_CMD_STORAGE_INFO_GET, "KROFW_CMD_STORAGE_INFO_GET"},
    {KROFW_CMD_STORAGE_PART_FORMAT, "KROFW_CMD_STORAGE_PART_FORMAT"},
    {KROFW_CMD_STORAGE_PART_READ, "KROFW_CMD_STORAGE_PART_READ"},
    {KROFW_CMD_STORAGE_PART_WRITE, "KROFW_CMD_STORAGE_PART_WRITE"},
    {KROFW_CMD_DB_OBJECT_CREATE, "KROFW_CMD_DB_OBJECT_CREATE"},
    {KROFW_CMD_TAKE_OWNERSHIP_EX2, "KROFW_CMD_TAKE_OWNERSHIP_EX2"},
    {KROFW_CMD_GET_CERTIFICATE_EX, "KROFW_CMD_GET_CERTIFICATE_EX"},
    {KROFW_CMD_TIDLE_SET, "KROFW_CMD_TIDLE_SET"},
    {KROFW_CMD_BOOTLDR_PATCH, "KROFW_CMD_BOOTLDR_PATCH"},
    {KROFW_CMD_FRAME_READ, "KROFW_CMD_FRAME_READ"},
    {KROFW_CMD_FRAME_ACQ, "KROFW_CMD_FRAME_ACQ"},
    {KROFW_CMD_FRAME_FINISH, "KROFW_CMD_FRAME_FINISH"},
    {KROFW_CMD_FRAME_STATE_GET, "KROFW_CMD_FRAME_STATE_GET"},
    {KROFW_CMD_EVENT_CONFIG, "KROFW_CMD_EVENT_CONFIG"},
    {KROFW_CMD_EVENT_READ, "KROFW_CMD_EVENT_READ"},
    {KROFW_CMD_FRAME_STREAM, "KROFW_CMD_FRAME_STREAM"},
    {KROFW_CMD_IOTA_FIND, "KROFW_CMD_IOTA_FIND"},
    {KROFW_CMD_DB2_GET_DB_INFO, "KROFW_CMD_DB2_GET_DB_INFO"},
    {KROFW_CMD_DB2_GET_OBJECT_LIST, "KROFW_CMD_DB2_GET_OBJECT_LIST"},
    {KROFW_CMD_DB2_GET_OBJECT_INFO, "KROFW_CMD_DB2_GET_OBJECT_INFO"},
    {KROFW_CMD_DB2_GET_OBJECT_DATA, "KROFW_CMD_DB2_GET_OBJECT_DATA"},
    {KROFW_CMD_DB2_WRITE_OBJECT, "KROFW_CMD_DB2_WRITE_OBJECT"},
    {KROFW_CMD_DB2_DELETE_OBJECT, "KROFW_CMD_DB2_DELETE_OBJECT"},
    {KROFW_CMD_DB2_CLEANUP, "KROFW_CMD_DB2_CLEANUP"},
    {KROFW_CMD_DB2_FORMAT, "KROFW_CMD_DB2_FORMAT"},
    {KROFW_CMD_SSO, "KROFW_CMD_SSO"},
    {KROFW_CMD_OPINFO_GET, "KROFW_CMD_OPINFO_GET"},
};

const char* _orbinCmdName(u32 commandId) {
    for (const OrbinCmdName& entry : kCmdNames) {
        if (entry.id == commandId) return entry.name;
    }
    return nullptr;
}

}  // namespace

u8* orbinCmdBufferAlloc(u16 commandId, u32 frameLength) {
    u8* frame = static_cast<u8*>(PAL_MEM_ALLOC(frameLength));
    if (frame == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        return nullptr;
    }
    palMemSet(frame, 0, frameLength);
    if (frameLength > 0) frame[0] = static_cast<u8>(commandId);
    return frame;
}

void orbinCmdNameLog(u32 commandId, u32 direction) {
    const char* name = _orbinCmdName(commandId);
    if (name == nullptr) {
        ORBIN_LOG_WARNING("Unknown cmd ID: %d", (int)commandId);
        return;
    }
    ORBIN_LOG_STATUS("%s %s", direction == ORBIN_CMD_DIRECTION_SEND ? "CMD SEND:" : "CMD REPLY:", name);
}

u32 orbinCmdStatusToResult(u16 firmwareStatus) {
    switch (firmwareStatus) {
        case 0:
        case 0x412:
        case 0x5CC:
            return KRO_RESULT_OK;
        case 0x401:
            return KRO_RESULT_SENSOR_BAD_CMD;
        case 0x404:
            return KRO_RESULT_GEN_OPERATION_DENIED;
        case 0x405:
        case 0x406:
            return KRO_RESULT_GEN_BAD_PARAM;
        case 0x509:
            return KRO_RESULT_MATCHER_MATCH_FAILED;
        case 0x5B6:
            return KRO_RESULT_SENSOR_FRAME_NOT_READY;
        case 0x5CB:
            return KRO_RESULT_SENSOR_FRAME_PENDING;
        case 0x680:
            return KRO_RESULT_DB_FULL;
        case 0x6E0:
            return KRO_RESULT_SENSOR_STATUS_220;
        case 0x6EA:
            return KRO_RESULT_SENSOR_ACQ_RETRY;
        default:
            ORBIN_LOG_ERROR("FW command reply failed with status= %d:", (int)firmwareStatus);
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
}

// pReply->length in: the largest reply expected (status included). pReply->pData
// null: the reply buffer is allocated here and is the caller's from then on, whatever
// the result, and a reply longer than expected answers 202; otherwise the reply is
// copied into the caller's buffer, and a reply that does not fit answers 116 with the
// caller's blob untouched.
u32 orbinCmdSend(OrbinSensorContext* hSensor, u32 commandId, BlobData* pCommand, BlobData* pReply) {
    u32 result = KRO_RESULT_GEN_INVALID;
    orbinCmdNameLog(commandId, ORBIN_CMD_DIRECTION_SEND);

    const u32 capacity = pReply->length;
    BlobData temporary = {pReply->length, nullptr};
    const bool useTemporary = pReply->pData != nullptr;
    BlobData* pReplyBlob = useTemporary ? &temporary : pReply;

    BlobData record = *pCommand;
    u32 returned = 0;
    bool closeNotify = false;  // the frame is the session's close-notify record
    do {
        result = orbinTlsWrap(hSensor, &record, pReplyBlob);
        if (result != KRO_RESULT_OK) break;
        if (record.pData == pCommand->pData && orbinTlsSessionDueAfterPairing(hSensor)) {
            // Paired while open: the session is established now, once, as the next
            // initialisation would, and the frame is wrapped in it.
            ORBIN_LOG_STATUS("Sensor paired since the last TLS establishment: establishing the session");
            result = orbinTlsEstablishSession(hSensor);
            if (result != KRO_RESULT_OK) break;
            result = orbinTlsWrap(hSensor, &record, pReplyBlob);
            if (result != KRO_RESULT_OK) break;
        }
        // A frame the wrap left as it stands would go out in clear: only where the
        // sensor needs no channel, or for a command that runs without a session.
        if (record.pData == pCommand->pData) {
            result = orbinTlsClearSendCheck(hSensor, pCommand);
            if (result != KRO_RESULT_OK) break;
            closeNotify = orbinTlsFrameIsCloseNotify(hSensor, pCommand) != 0;
        }

        pReplyBlob->pData = static_cast<u8*>(PAL_MEM_ALLOC(pReplyBlob->length));
        if (pReplyBlob->pData == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            result = KRO_RESULT_SYS_OUT_OF_MEMORY;
            break;
        }

        result = orbinProtoIoControl(hSensor, KRODRV_IOCTL_SEND_CMD_DATA, record.pData, record.length, pReplyBlob,
                                     sizeof(BlobData), &returned);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_ERROR("Failed to send command. Result= %d", (int)result);
            break;
        }

        pReplyBlob->length = returned;
        result = orbinTlsUnwrap(hSensor, pReplyBlob);
        if (result != KRO_RESULT_OK) {
            if (result == KRO_RESULT_SENSOR_MALFUNCTIONED) orbinTlsSessionClose(hSensor, 0);
            ORBIN_LOG_ERROR("TLS decryption failed with result. Result= %d", (int)result);
            break;
        }
        // The answer to the close-notify is the sensor's own close alert, which the
        // unwrap has checked: a TLS record that carries no command reply, so it has no
        // status word to check.
        if (closeNotify) break;

        const u32 replyLength = pReplyBlob->length;
        if (useTemporary) {
            if (pReply->length < replyLength) {
                result = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
                break;
            }
        } else if (replyLength > capacity) {
            // The protected record may carry more than was asked for (the buffer grew by
            // the record overhead): callers size their copies by the capacity.
            ORBIN_LOG_ERROR("FW command reply is too long (%u bytes, %u expected)", (unsigned)replyLength,
                            (unsigned)capacity);
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            break;
        }
        // Every reply starts with its status word: anything shorter is a broken reply.
        if (replyLength < ORBIN_REPLY_STATUS_SIZE) {
            ORBIN_LOG_ERROR("FW command reply is too short (%u bytes)", (unsigned)replyLength);
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            break;
        }
        u16 status = kro::loadLe16(pReplyBlob->pData);
        orbinCmdNameLog(commandId, ORBIN_CMD_DIRECTION_REPLY);
        result = orbinCmdStatusToResult(status);
        if (useTemporary) {
            palMemCpy(pReply->pData, temporary.pData, replyLength);
            pReply->length = replyLength;
        }
    } while (false);

    if (useTemporary && temporary.pData != nullptr) PAL_MEM_FREE(temporary.pData);
    if (record.pData != pCommand->pData) orbinTlsRecordFree(&record);
    return result;
}

u32 orbinSendAnyCommand(OrbinSensorContext* hSensor, BlobData* pCommand, BlobData* pReply) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid sensor handle");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pCommand == nullptr) {
        ORBIN_LOG_ERROR("Invalid command blob param.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pCommand->pData == nullptr) {
        ORBIN_LOG_ERROR("Invalid command data.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pCommand->length == 0) {
        ORBIN_LOG_ERROR("Invalid command length.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pReply == nullptr) {
        ORBIN_LOG_ERROR("Invalid reply blob.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return orbinCmdSend(hSensor, pCommand->pData[0], pCommand, pReply);
}
