// Mode changes of the sensor: the second boot loader in and out (mode words and the
// DFT write), boot-loader patches, the SBL mode around the secure-bio connect with
// its reconnect, the secure-bio connect itself, and the routine that sets both USB
// pipe time-outs at once.
//
// A mode change that resets the sensor ends its TLS session: the context is marked
// not initialised, so the next device initialisation reads the sensor afresh and
// establishes a new session.
#include "orbinSensor.h"
#include "palPersistentData.h"

namespace {

// Mode-word updates (word 0 mask and value, word 1 mask and value).
const u32 kBootLoaderMasks[2] = {0xFFFFFFFFu, 0xFF7FFFFFu};
const u32 kBootLoaderValues[2] = {0u, 0x00010000u};
const u32 kSblSetMasks[2] = {0xFFFFFFFFu, 0xFF7FFFFFu};
const u32 kSblSetValues[2] = {0u, 0x00400000u};
const u32 kSblResetMasks[2] = {0xFFFFFFFFu, 0xFFBFFFFFu};
const u32 kSblResetValues[2] = {0u, 0x00800000u};

#define ORBIN_DFT_SIZE 8u
const u8 kDftLeaveBootLoader[ORBIN_DFT_SIZE] = {0, 0, 0, 0, 0, 0, 0, 0};
const u8 kDftStayInBootLoader[ORBIN_DFT_SIZE] = {0, 0, 0, 0, 0, 0, 1, 0};

// Secure-bio input: 32 opaque bytes, u32 n, n opaque bytes (at most 140).
#define ORBIN_SBIO_INPUT_N_OFFSET 32u
#define ORBIN_SBIO_INPUT_DATA_OFFSET 36u
#define ORBIN_SBIO_INPUT_DATA_MAX 140u
#define ORBIN_SBIO_REPLY_SIZE 2234u
#define ORBIN_SBIO_BLOCK_SIZE 32u

// One length-prefixed field of the sensor's answer and where it lands in the output.
struct SecureBioField {
    u32 lengthOffset;  // in the reply (status word at 0)
    u32 max;           // largest length the output field holds
    u32 outOffset;
};
const SecureBioField kSbioFields[5] = {
    {68, 1536, 80}, {1608, 65, 1616}, {1752, 65, 1681}, {1928, 64, 1778}, {2080, 64, 1842},
};
#define ORBIN_SBIO_REPLY_COUNT 2u
#define ORBIN_SBIO_REPLY_BLOCK1 4u
#define ORBIN_SBIO_REPLY_BLOCK2 36u
#define ORBIN_SBIO_REPLY_BLOCK3 1896u
#define ORBIN_SBIO_OUT_COUNT 0u
#define ORBIN_SBIO_OUT_L1 4u
#define ORBIN_SBIO_OUT_MODEL_LENGTH 8u
#define ORBIN_SBIO_OUT_PCA_LENGTH 12u
#define ORBIN_SBIO_OUT_BLOCK1 16u
#define ORBIN_SBIO_OUT_BLOCK2 48u
#define ORBIN_SBIO_OUT_BLOCK3 1746u
#define ORBIN_SBIO_OUT_MODEL_CERT 1906u
#define ORBIN_SBIO_OUT_PCA_CERT 3442u

u32 _orbinDftSend(OrbinSensorContext* hSensor, const u8* bytes) {
    return orbinProtoIoControl(hSensor, KRODRV_IOCTL_WRITE_DFT, bytes, ORBIN_DFT_SIZE, nullptr, 0, nullptr);
}

// The sensor was reset (or is about to boot into another mode): its session is gone,
// so the host's goes too, and the next initialisation starts over.
void _orbinMarkNotInitialised(OrbinSensorContext* hSensor) {
    hSensor->initialised = 0;
    hSensor->resetDone = 0;
}

// After an SBL-mode change: reset and remount the sensor (reset 1), wait the
// configured delay and read the version record again.
u32 _orbinSblReconnect(OrbinSensorContext* hSensor, u32 reset) {
    u32 result = KRO_RESULT_OK;
    if (reset == 1) {
        result = orbinProtoIoControl(hSensor, ORBIN_PROTO_DEVICE_RESET, nullptr, 0, nullptr, 0, nullptr);
        if (result != KRO_RESULT_OK) {
            // Reported: the mode change does not apply until the sensor resets.
            ORBIN_LOG_WARNING("Failed to reset the sensor. Result = %d", (int)result);
            return result;
        }
        orbinTlsSensorReset(hSensor);
        _orbinMarkNotInitialised(hSensor);
        result = orbinProtoIoControl(hSensor, ORBIN_PROTO_DEVICE_REOPEN, nullptr, 0, nullptr, 0, nullptr);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Failed to remount the sensor. Result = %d", (int)result);
        }
    }
    u32 delay = 0;
    palGetPersistentDataLongValue(ORBIN_DBG_KEY_PATH, "connectDelay", 0, &delay);
    if (delay > ORBIN_CONNECT_DELAY_MAX_MS) {
        ORBIN_LOG_WARNING("connectDelay of %u ms is above the limit, %u ms used", delay, ORBIN_CONNECT_DELAY_MAX_MS);
        delay = ORBIN_CONNECT_DELAY_MAX_MS;
    }
    if (delay != 0) palSleep(delay);
    ORBIN_LOG_WARNING("Delay Connect for %d ms after Reset", (int)delay);
    OrbinFwVersion version = {};
    orbinCmdGetVersion(hSensor, &version);
    ORBIN_LOG_WARNING("ProductId = %d", (int)version.productId);
    return result;
}

u32 _orbinSblModeChange(OrbinSensorContext* hSensor, const u32 masks[2], const u32 values[2], u32 reset,
                        const char* failure) {
    u32 result = orbinCmdSensorModeSet(hSensor, masks, values, 0);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING(failure, (int)result);
        return result;
    }
    return _orbinSblReconnect(hSensor, reset);
}

// The answer's fields fit both the reply that came and the output record.
u32 _orbinSecureBioAnswerCheck(const BlobData& reply, u32* pCount) {
    if (reply.length < ORBIN_SBIO_REPLY_BLOCK1 + ORBIN_SBIO_BLOCK_SIZE) {
        ORBIN_LOG_ERROR("Secure-bio answer is too short: %u bytes", reply.length);
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    *pCount = kro::loadLe16(reply.pData + ORBIN_SBIO_REPLY_COUNT);
    if (*pCount == 0) return KRO_RESULT_OK;
    if (reply.length < ORBIN_SBIO_REPLY_BLOCK3 + ORBIN_SBIO_BLOCK_SIZE) {
        ORBIN_LOG_ERROR("Secure-bio answer is too short: %u bytes", reply.length);
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    for (const SecureBioField& field : kSbioFields) {
        if (reply.length < field.lengthOffset + 4) {
            ORBIN_LOG_ERROR("Secure-bio answer is too short: %u bytes", reply.length);
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        const u32 length = kro::loadLe32(reply.pData + field.lengthOffset);
        // A field longer than its place in the output is refused, never cut.
        if (length > field.max) {
            ORBIN_LOG_ERROR("Secure-bio field at %u is %u bytes long, at most %u fit", field.lengthOffset, length,
                            field.max);
            return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
        }
        if (reply.length - (field.lengthOffset + 4) < length) {
            ORBIN_LOG_ERROR("Secure-bio field at %u runs past the answer", field.lengthOffset);
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
    }
    return KRO_RESULT_OK;
}

void _orbinSecureBioOutput(const BlobData& reply, u32 count, bool production, u8* out) {
    kro::storeLe16(out + ORBIN_SBIO_OUT_COUNT, static_cast<u16>(count));
    palMemCpy(out + ORBIN_SBIO_OUT_BLOCK1, reply.pData + ORBIN_SBIO_REPLY_BLOCK1, ORBIN_SBIO_BLOCK_SIZE);
    if (count == 0) return;
    palMemCpy(out + ORBIN_SBIO_OUT_BLOCK2, reply.pData + ORBIN_SBIO_REPLY_BLOCK2, ORBIN_SBIO_BLOCK_SIZE);
    for (const SecureBioField& field : kSbioFields) {
        const u32 length = kro::loadLe32(reply.pData + field.lengthOffset);
        if (length != 0) palMemCpy(out + field.outOffset, reply.pData + field.lengthOffset + 4, length);
    }
    kro::storeLe32(out + ORBIN_SBIO_OUT_L1, kro::loadLe32(reply.pData + kSbioFields[0].lengthOffset));
    palMemCpy(out + ORBIN_SBIO_OUT_BLOCK3, reply.pData + ORBIN_SBIO_REPLY_BLOCK3, ORBIN_SBIO_BLOCK_SIZE);
    const u8* model = production ? g_orbinModelCaCertProduction : g_orbinModelCaCertPreProduction;
    const u32 modelLength =
        production ? sizeof(g_orbinModelCaCertProduction) : sizeof(g_orbinModelCaCertPreProduction);
    kro::storeLe32(out + ORBIN_SBIO_OUT_MODEL_LENGTH, modelLength);
    palMemCpy(out + ORBIN_SBIO_OUT_MODEL_CERT, model, modelLength);
    kro::storeLe32(out + ORBIN_SBIO_OUT_PCA_LENGTH, sizeof(g_orbinIntermediateCaCert));
    palMemCpy(out + ORBIN_SBIO_OUT_PCA_CERT, g_orbinIntermediateCaCert, sizeof(g_orbinIntermediateCaCert));
}

}  // namespace

bool orbinModeWordsFrameIsOwn(const u8* frame, u32 length) {
    // Command id, mask 0, mask 1, value 0, value 1, argument.
    if (frame == nullptr || length != 21 || frame[0] != KROFW_CMD_SENSOR_MODE_SET) return false;
    if (kro::loadLe32(frame + 17) != 0) return false;
    const u32 masks[2] = {kro::loadLe32(frame + 1), kro::loadLe32(frame + 5)};
    const u32 values[2] = {kro::loadLe32(frame + 9), kro::loadLe32(frame + 13)};
    const u32* const own[][2] = {
        {kBootLoaderMasks, kBootLoaderValues}, {kSblSetMasks, kSblSetValues}, {kSblResetMasks, kSblResetValues}};
    for (const auto& update : own) {
        if (masks[0] == update[0][0] && masks[1] == update[0][1] && values[0] == update[1][0] &&
            values[1] == update[1][1])
            return true;
    }
    return false;
}

u32 _orbinSecondBootloaderEnter(OrbinSensorContext* hSensor) {
    u32 result = orbinCmdSensorModeSet(hSensor, kBootLoaderMasks, kBootLoaderValues, 0);
    if (result != KRO_RESULT_OK) ORBIN_LOG_WARNING("Failed to enter Second Bootloader. Result = %d", (int)result);
    return result;
}

// The mode words ask for the second boot loader at the next boot; the next device
// initialisation resets the sensor into it.
u32 _orbinBootLoaderModeEnter(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    u32 result = _orbinSecondBootloaderEnter(hSensor);
    if (result == KRO_RESULT_OK) _orbinMarkNotInitialised(hSensor);
    return result;
}

// Eight zero bytes by DFT write: the next boot leaves the boot loader.
u32 _orbinBootLoaderModeExit(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    u32 result = _orbinDftSend(hSensor, kDftLeaveBootLoader);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("VOB_IOCTL_CODE_BL_ENTER failed. Result = %d", (int)result);
        return result;
    }
    _orbinMarkNotInitialised(hSensor);
    return result;
}

u32 _orbinDftWrite(OrbinSensorContext* hSensor) {
    u32 result = _orbinDftSend(hSensor, kDftStayInBootLoader);
    if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("orbinProtoIoControl(KRODRV_IOCTL_WRITE_DFT). Result = %d", (int)result);
    return result;
}

// Io-control 6: one boot-loader patch, sent as it is.
u32 _orbinBootLoaderPatchLoad(OrbinSensorContext* hSensor, BlobData* pPatch) {
    return orbinCmdDownloadBootLoaderPatch(hSensor, pPatch);
}

u32 _orbinSblModeSet(OrbinSensorContext* hSensor, u32 reset) {
    return _orbinSblModeChange(hSensor, kSblSetMasks, kSblSetValues, reset, "Failed to set SBL mode. Result = %d");
}

u32 _orbinSblModeReset(OrbinSensorContext* hSensor, u32 reset) {
    return _orbinSblModeChange(hSensor, kSblResetMasks, kSblResetValues, reset,
                               "Failed to reset SBL mode. Result = %d");
}

// Command 0xA6 with the caller's 176 bytes, inside SBL mode when the input carries
// data (n != 0); the answer, with the device CA certificates, into the caller's
// 4978-byte record. Output bytes that no field covers keep the caller's values.
u32 orbinSecureBioConnect(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    if (hSensor == nullptr || pAction == nullptr || pIn == nullptr || pOut == nullptr) {
        ORBIN_LOG_ERROR("Invalid pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pIn->length != ORBIN_SECURE_BIO_INPUT_SIZE || pIn->pData == nullptr) {
        ORBIN_LOG_ERROR("Invalid size of input buffer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOut->length != ORBIN_SECURE_BIO_OUTPUT_SIZE || pOut->pData == nullptr) {
        ORBIN_LOG_ERROR("Invalid size of output buffer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const u32 n = kro::loadLe32(pIn->pData + ORBIN_SBIO_INPUT_N_OFFSET);
    if (n > ORBIN_SBIO_INPUT_DATA_MAX) {
        ORBIN_LOG_ERROR("Invalid size of input data: %u", n);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const bool sbl = n != 0;

    u32 result;
    if (sbl) {
        result = orbinTlsSessionClose(hSensor, 1);
        if (result != KRO_RESULT_OK) ORBIN_LOG_WARNING("orbinTlsSessionClose failed with return value");
        OrbinFwVersion version = {};
        orbinCmdGetVersion(hSensor, &version);
        ORBIN_LOG_WARNING("ProductId = %d", (int)version.productId);
        result = _orbinSblModeSet(hSensor, 1);
        if (result != KRO_RESULT_OK) return result;
    }

    // 0xA6, the 36 fixed bytes, the n data bytes, zeros up to 177 bytes.
    BlobData request = {1 + ORBIN_SECURE_BIO_INPUT_SIZE,
                        orbinCmdBufferAlloc(KROFW_CMD_SECURE_BIO_CONNECT, 1 + ORBIN_SECURE_BIO_INPUT_SIZE)};
    if (request.pData == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    palMemCpy(request.pData + 1, pIn->pData, ORBIN_SBIO_INPUT_DATA_OFFSET + n);
    BlobData reply = {ORBIN_SBIO_REPLY_SIZE, nullptr};
    result = orbinCmdSend(hSensor, KROFW_CMD_SECURE_BIO_CONNECT, &request, &reply);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("orbinSecureBioConnect() failed with return value %d", (int)result);
    }
    if (result == KRO_RESULT_OK && sbl) result = _orbinSblModeReset(hSensor, 1);

    u32 count = 0;
    if (result == KRO_RESULT_OK) result = _orbinSecureBioAnswerCheck(reply, &count);
    bool production = true;
    if (result == KRO_RESULT_OK && count != 0) {
        // The production mark chooses the model CA certificate: without it there is
        // no answer to give.
        OrbinFwVersion version = {};
        result = orbinCmdGetVersion(hSensor, &version);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_ERROR("orbinCmdGetVersion failed with status: %d", (int)result);
        } else {
            production = (version.word32 & 0x0001u) == 0;
            ORBIN_LOG_WARNING("ProductId = %d, prodcert = %d", (int)version.productId, production ? 1 : 0);
        }
    }
    if (result == KRO_RESULT_OK) _orbinSecureBioOutput(reply, count, production, pOut->pData);

    PAL_MEM_FREE(request.pData);
    orbinBlobFree(&reply);
    return result;
}

namespace {

u32 _orbinPipeTimeoutGet(OrbinSensorContext* hSensor, u32 pipe, u32* pMs) {
    u8 in[4];
    u8 out[4] = {};
    kro::storeLe32(in, pipe);
    u32 result = orbinProtoIoControl(hSensor, ORBIN_PROTO_GET_PIPE_TIMEOUT, in, sizeof(in), out, sizeof(out), nullptr);
    if (result == KRO_RESULT_OK) *pMs = kro::loadLe32(out);
    return result;
}

u32 _orbinPipeTimeoutSet(OrbinSensorContext* hSensor, u32 pipe, u32 ms) {
    u8 in[8];
    kro::storeLe32(in, pipe);
    kro::storeLe32(in + 4, ms);
    return orbinProtoIoControl(hSensor, ORBIN_PROTO_SET_PIPE_TIMEOUT, in, sizeof(in), nullptr, 0, nullptr);
}

}  // namespace

// Pipe 0 is the request pipe, pipe 1 the reply pipe. Each time-out is set only when it
// differs; the old values are reported only when every step succeeded.
u32 _orbinSetPipeTimeouts(OrbinSensorContext* hSensor, u32 requestMs, u32 replyMs, u32* pOldRequestMs,
                          u32* pOldReplyMs) {
    u32 oldRequest = 0, oldReply = 0;
    u32 result = _orbinPipeTimeoutGet(hSensor, PAL_USB_PIPE_REQUEST, &oldRequest);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("orbinProtoIoControl failed to get request pipe timeout value (%d)", (int)result);
        return result;
    }
    result = _orbinPipeTimeoutGet(hSensor, PAL_USB_PIPE_REPLY, &oldReply);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("orbinProtoIoControl failed to get reply pipe timeout value (%d)", (int)result);
        return result;
    }
    if (oldReply != replyMs) {
        result = _orbinPipeTimeoutSet(hSensor, PAL_USB_PIPE_REPLY, replyMs);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinProtoIoControl failed with return value %d", (int)result);
            return result;
        }
    }
    if (oldRequest != requestMs) {
        result = _orbinPipeTimeoutSet(hSensor, PAL_USB_PIPE_REQUEST, requestMs);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinProtoIoControl failed with return value %d", (int)result);
            return result;
        }
    }
    if (pOldRequestMs != nullptr) *pOldRequestMs = oldRequest;
    if (pOldReplyMs != nullptr) *pOldReplyMs = oldReply;
    return KRO_RESULT_OK;
}
