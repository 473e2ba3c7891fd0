// Inside of the orbin sensor module: the per-device sensor context behind hSensor,
// the host copies of firmware records, the protocol codes, and the routines the
// module's files share. Everything here is private to sensor/vobOrbin; the TLS glue,
// pairing, boot-loader and host-partition files read and write the context directly.
//
// Threads: the module runs on the caller's thread and takes no lock (the engine's
// main thread; the utility library's LED thread sends its LED command under its own
// LED lock).
#pragma once

#include "kroBytes.h"
#include "kroResult.h"
#include "kroTypes.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "palTagVal.h"
#include "palRuntime.h"
#include "palUsb.h"
#include "vobEccCert.h"
#include "vobOrbin.h"

// The TLS client's context (hVobTls of the TLS client interface).
struct TLSClntCtx;

// ---- Log context ---------------------------------------------------------------
// Created by the first orbinInitModule, freed by orbinUninitModule; null means every
// log line of the module is skipped.
extern PalDebugLogCtx* g_orbinLogCtx;

#define ORBIN_LOG_VERBOSE(fmt, ...) PAL_LOG_VERBOSE(g_orbinLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define ORBIN_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(g_orbinLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define ORBIN_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(g_orbinLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define ORBIN_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(g_orbinLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define ORBIN_TRACE_ENTER() PAL_TRACE_ENTER(g_orbinLogCtx, PAL_TAG)
#define ORBIN_TRACE_EXIT() PAL_TRACE_EXIT(g_orbinLogCtx, PAL_TAG)

#define ORBIN_MEMORY_FAILED "Memory allocation failed.\n"

// Bytes of a SHA-256 digest (host-partition records, firmware images).
#define ORBIN_SHA256_SIZE 32u

// ---- Protocol io-control codes ---------------------------------------------------
// Codes of the sensor context's protocol io-control. They are not the platform
// driver's requests (palUsb.h), although codes 1, 4, 5 and 6 are forwarded to the
// driver requests of the same number.
enum OrbinProtoCode : u32 {
    ORBIN_PROTO_HARDWARE_RESET = 1,    // driver request 1, caller's buffers
    ORBIN_PROTO_DEVICE_REOPEN = 4,     // driver request 4 ("remount")
    ORBIN_PROTO_GET_PIPE_TIMEOUT = 5,  // in u32 pipe; out u32 ms
    ORBIN_PROTO_SET_PIPE_TIMEOUT = 6,  // in {u32 pipe; u32 ms}
    ORBIN_PROTO_DEVICE_RESET = 18,     // driver request 1, no data
    KRODRV_IOCTL_DEVICE_INFO = 101,    // out >= 6: u16 pid, u16 vid, u8 subclass, u8 transport
    KRODRV_IOCTL_GET_TLS_STATE = 102,  // out >= 1: low byte of vendor request 0x14
    KRODRV_IOCTL_SEND_CMD_DATA = 103,  // in frame; out BlobData* (length = capacity)
    KRODRV_IOCTL_WRITE_DFT = 104,      // in bytes for vendor request 0x15
    KRODRV_IOCTL_GET_DEVICE_STATE = 105,  // out >= 7: bytes 0-2 from interrupt record bytes 0, 5, 6
};

// Transports of VobDeviceInfo.transport.
enum {
    ORBIN_TRANSPORT_USB = 1,
    ORBIN_TRANSPORT_SPI = 2,
    ORBIN_TRANSPORT_SPI2 = 3,
};

#define ORBIN_DEVICE_INFO_SIZE 6u
#define ORBIN_DEVICE_STATE_SIZE 7u

// Protocol context: the platform USB driver's handle of the opened device.
typedef struct OrbinUsbProtoContext {
    PalWinUsbDevice* hDriver;
} OrbinUsbProtoContext;

typedef u32 (*OrbinProtoOpenFn)(PalWinUsbDevice* hDriver, OrbinUsbProtoContext** ppContext);
typedef u32 (*OrbinProtoCloseFn)(OrbinUsbProtoContext* pContext);
typedef u32 (*OrbinProtoIoControlFn)(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength,
                                     void* pOut, u32 outLength, u32* pReturned);

// ---- Firmware records (host copies) ----------------------------------------------

// KROFW_CMD_GET_VERSION reply data, same positions (36 bytes).
typedef struct OrbinFwVersion {
    u32 word0;
    u32 buildNum;
    u8 major;
    u8 minor;
    u8 byte10;
    u8 productId;  // 'A' firmware, 'B' or 'C' boot loader
    u8 byte12;
    u8 byte13;
    u8 flags14;  // bit 0x04
    u8 byte15;
    u8 serial[6];
    u8 flags22;  // bit 0x01 advanced security, bit 0x04
    u8 flags23;  // bit 0x20 key selection
    u8 notCopied24[8];
    u16 word32;  // bit 0: not a production part
    u8 notCopied34;
    u8 byte35;  // low four bits: provisioning state
} OrbinFwVersion;
static_assert(sizeof(OrbinFwVersion) == 36, "version record is 36 bytes");

#define ORBIN_STARTINFO_NVINFO_COUNT 13u

// KROFW_CMD_GET_STARTINFO reply data (66 bytes on the wire).
typedef struct OrbinStartInfo {
    u8 start_type;
    u8 reset_type;
    u32 start_status;
    u32 sanityPanic;
    u32 sanityCode;
    u32 reset_nvinfo[ORBIN_STARTINFO_NVINFO_COUNT];
} OrbinStartInfo;

// Nine u16 of KROFW_CMD_FRAME_STATE_GET selector 7 (reply data bytes 12-29).
typedef struct OrbinFrameDimension {
    u16 value[9];
} OrbinFrameDimension;

typedef struct OrbinEventConfigReply {
    u32 word0;  // reply data 32-35
    u32 word1;  // 52-55
    u32 word2;  // 56-59
    u16 half0;  // 60-61
    u16 eventSeqNum;  // 62-63
} OrbinEventConfigReply;

// One firmware event as the event read hands it on: the id in the low byte of `id`.
typedef struct OrbinFwEvent {
    u32 id;
    u32 data1;
    u32 data2;
} OrbinFwEvent;
static_assert(sizeof(OrbinFwEvent) == 12, "host event record is 12 bytes");

#define ORBIN_STORAGE_PARTITIONS_MAX 16u

typedef struct OrbinPartitionEntry {
    u8 partitionId;
    u8 byte1;
    u16 word2;
    u32 word4;
    u32 size;
} OrbinPartitionEntry;
static_assert(sizeof(OrbinPartitionEntry) == 12, "partition entry is 12 bytes");

typedef struct OrbinStorageInfo {
    u16 header[7];  // header[6]: number of partition entries
    OrbinPartitionEntry entries[ORBIN_STORAGE_PARTITIONS_MAX];
} OrbinStorageInfo;

// ---- Contexts ------------------------------------------------------------------

// Capture steps.
enum {
    ORBIN_CAPTURE_STEP_START = 0,
    ORBIN_CAPTURE_STEP_FRAME_EVENT = 1,
    ORBIN_CAPTURE_STEP_FRAME_STATUS = 2,
    ORBIN_CAPTURE_STEP_FRAME_READ = 3,
    ORBIN_CAPTURE_STEP_COMPLETE = 5,
};

typedef struct OrbinCaptureContext {
    BlobData imageHeader;
    u32 step;
    u32 flags;
    u32 mode;
    u32 frameEventData;
    u32 started;
    u32 fingerReportPending;
} OrbinCaptureContext;

// Event get steps.
enum {
    ORBIN_EVENT_STEP_START = 0,
    ORBIN_EVENT_STEP_STATUS = 1,
    ORBIN_EVENT_STEP_READ = 2,
};

typedef struct OrbinEventContext {
    u32 step;
    u32 pendingEvents;
} OrbinEventContext;

// Firmware update context (also the exact bytes of parameter blob 9).
typedef struct OrbinUpdateContext {
    u32 state;
    u32 phase;
    u32 flags;
    u32 savedResult;
    u8 unused[16];
} OrbinUpdateContext;
static_assert(sizeof(OrbinUpdateContext) == 32, "update context is 32 bytes");

typedef struct OrbinHostPartition {
    u32 opened;
    u32 changed;
    u32 used;
    u32 size;
    u8* buffer;
} OrbinHostPartition;

// Navigation states.
enum {
    ORBIN_NAV_IDLE = 0,
    ORBIN_NAV_CAPTURE = 1,
    ORBIN_NAV_EVENTS = 2,
};

// The sensor context behind hSensor, zero-filled at allocation.
struct OrbinSensorContext {
    OrbinUsbProtoContext* pProtoCtx;
    VobDeviceInfo deviceInfo;
    u8 deviceState[ORBIN_DEVICE_STATE_SIZE];  // 0 sensor state, 1 frame counter, 2 event counter
    OrbinFrameDimension frameDimension;
    OrbinUpdateContext* pUpdateCtx;
    u16 frameReadSeqNum;
    u16 eventSeqNum;
    u32 legacyEventRead;
    OrbinCaptureContext* pCaptureCtx;
    OrbinEventContext* pEventCtx;
    u32 initialised;
    u32 resetDone;
    u32 initAttempts;
    u32 navigationState;
    OrbinProtoOpenFn pfnProtoOpen;
    OrbinProtoCloseFn pfnProtoClose;
    OrbinProtoIoControlFn pfnProtoIoControl;
    u32 pairingOutputPending;
    TLSClntCtx* hTls;
    BlobData pairingData;
    BlobData secureBioNonce;
    OrbinHostPartition hostPartition;
    // 1 from a pairing until the next TLS establishment: a sensor paired while open
    // gets its session when a command first needs it, not only at the next
    // initialisation.
    u32 justPaired;
    // 1 after a reply failed its TLS check and the session was dropped: while the host
    // holds pairing data, commands are refused (never sent in clear) until a session
    // is established again or the sensor was reset.
    u32 tlsSessionLost;
    // 1 from a reset that the device did not answer (it left, or hangs) until it is
    // opened again: a command refused for want of a session then answers that the
    // sensor is unavailable (203), not that it needs pairing (204).
    u32 deviceAway;
};

// Module handle: one zeroed u64 record, no state.
#define ORBIN_PRODUCT_FIRMWARE 'A'
#define ORBIN_PRODUCT_BOOT_LOADER_B 'B'
#define ORBIN_PRODUCT_BOOT_LOADER_C 'C'

inline bool orbinIsBootLoader(const OrbinSensorContext* hSensor) {
    return hSensor->deviceInfo.productId == ORBIN_PRODUCT_BOOT_LOADER_B ||
           hSensor->deviceInfo.productId == ORBIN_PRODUCT_BOOT_LOADER_C;
}
inline bool orbinIsSpi(const OrbinSensorContext* hSensor) {
    return hSensor->deviceInfo.transport == ORBIN_TRANSPORT_SPI ||
           hSensor->deviceInfo.transport == ORBIN_TRANSPORT_SPI2;
}

// ---- Lifecycle (orbinModule.cpp) --------------------------------------------------
u32 orbinInitModule(u64* phModule);
u32 orbinUninitModule(u64 hModule);
u32 orbinOpen(u64 hModule, PalWinUsbDevice* hDriver, OrbinSensorContext** phSensor);
u32 orbinClose(OrbinSensorContext* hSensor, u32 sendCloseNotify);
u32 orbinInitDevice(OrbinSensorContext* hSensor, ActionInfo* pAction);
u32 _orbinInitDevice(OrbinSensorContext* hSensor, ActionInfo* pAction);
u32 orbinClearResetContext(OrbinSensorContext* hSensor);
u32 orbinGetCapability(OrbinSensorContext* hSensor, u64* pCapability);
u32 orbinGetDeviceInfo(OrbinSensorContext* hSensor, VobDeviceInfo* pInfo);
u32 orbinReleaseBlob(u64 hModule, u32 dataType, BlobData* pBlob);
u32 _orbinDeviceInfoRefresh(OrbinSensorContext* hSensor);
void _orbinDeviceInfoFree(VobDeviceInfo* pInfo);
u32 _orbinConfigVersionIotaGet(OrbinSensorContext* hSensor, u32 out[3]);
u32 _orbinIotaGet(OrbinSensorContext* hSensor, u16 type, BlobData* pOut);

// ---- Command frame and send (orbinCmdSend.cpp) -----------------------------------
u32 orbinCmdSend(OrbinSensorContext* hSensor, u32 commandId, BlobData* pCommand, BlobData* pReply);
u32 orbinSendAnyCommand(OrbinSensorContext* hSensor, BlobData* pCommand, BlobData* pReply);
u8* orbinCmdBufferAlloc(u16 commandId, u32 frameLength);
void orbinCmdNameLog(u32 commandId, u32 direction);
u32 orbinCmdStatusToResult(u16 firmwareStatus);

#define ORBIN_CMD_DIRECTION_SEND 1u
#define ORBIN_CMD_DIRECTION_REPLY 0u
#define ORBIN_REPLY_STATUS_SIZE 2u

// ---- Command builders (orbinCmdBuilders.cpp) --------------------------------------
u32 orbinCmdGetVersion(OrbinSensorContext* hSensor, OrbinFwVersion* pVersion);
u32 orbinCmdReset(OrbinSensorContext* hSensor, u16 resetType);
u32 orbinCmdPeek(OrbinSensorContext* hSensor, u32 address, u8 option, u32* pValue);
u32 orbinCmdPoke(OrbinSensorContext* hSensor, u32 address, u32 value, u8 option);
u32 orbinCmdProvision(OrbinSensorContext* hSensor, u32 argument);
u32 orbinCmdGetStartInfo(OrbinSensorContext* hSensor, OrbinStartInfo* pStartInfo);
u32 orbinCmdLedConfig(OrbinSensorContext* hSensor, const u8* pLedConfig);
u32 orbinCmdGetStorageInfo(OrbinSensorContext* hSensor, OrbinStorageInfo* pInfo);
u32 orbinCmdPartitionFormat(OrbinSensorContext* hSensor, u8 partitionId);
u32 orbinCmdPartitionRead(OrbinSensorContext* hSensor, u8 partitionId, u8 reserved, u32 offset, BlobData* pRead);
u32 orbinCmdPartitionWrite(OrbinSensorContext* hSensor, u8 partitionId, u8 reserved, u32 offset, BlobData* pWrite);
u32 orbinCmdTidleSet(OrbinSensorContext* hSensor, u16 milliseconds);
u32 orbinCmdDownloadBootLoaderPatch(OrbinSensorContext* hSensor, BlobData* pPatch);
u32 orbinCmdFrameRead(OrbinSensorContext* hSensor, BlobData* pFrame, u16* pFlags, u16* pFrameIndex);
u32 orbinCmdFrameAcquire(OrbinSensorContext* hSensor, u32 flags, u32 mode, u8 option, u32 argument);
u32 orbinCmdFrameFinish(OrbinSensorContext* hSensor);
u32 orbinCmdFrameDimensionGet(OrbinSensorContext* hSensor, OrbinFrameDimension* pDimension);
u32 orbinCmdLnaBaselineGet(OrbinSensorContext* hSensor, BlobData* pBaseline);
u32 orbinCmdEventConfig(OrbinSensorContext* hSensor, const u8* pEventIds, u32 count, OrbinEventConfigReply* pReply);
u32 orbinCmdEventRead(OrbinSensorContext* hSensor, OrbinFwEvent* pEvents, u32* pCount, u32* pPending);
u32 orbinCmdFrameStream(OrbinSensorContext* hSensor, BlobData* pData, u32* pEof, u32* pEos, u16* pFrameNumber,
                        u32* pDataLost);
u32 orbinCmdIotaRead(OrbinSensorContext* hSensor, BlobData* pOut, u16 type, u16 flags);
u32 orbinCmdSensorModeSet(OrbinSensorContext* hSensor, const u32 masks[2], const u32 values[2], u32 argument);
u32 orbinCmdOpInfoGet(OrbinSensorContext* hSensor, BlobData* pParam, BlobData* pOut);

#define ORBIN_LED_CONFIG_SIZE 124u
#define ORBIN_FRAME_ACQ_RETRY_MS 100u
#define ORBIN_FRAME_ACQ_SENDS 3u
// Largest IOTA data a sensor may announce; a larger total is refused as corrupt.
#define ORBIN_IOTA_TOTAL_MAX 0x100000u
#define ORBIN_IOTA_CHUNK_MAX 65536u

// ---- USB protocol (orbinUsbProto.cpp) --------------------------------------------
u32 _orbinProtoOpsSelect(OrbinSensorContext* hSensor);
u32 orbinUsbProtoOpen(PalWinUsbDevice* hDriver, OrbinUsbProtoContext** ppContext);
u32 orbinUsbProtoClose(OrbinUsbProtoContext* pContext);
u32 orbinUsbProtoIoControl(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength, void* pOut,
                           u32 outLength, u32* pReturned);
// The sensor context's installed protocol io-control (112 while none is installed).
u32 orbinProtoIoControl(OrbinSensorContext* hSensor, u32 code, const u8* pIn, u32 inLength, void* pOut,
                        u32 outLength, u32* pReturned);

// ---- Parameters and io-control (orbinIoctl.cpp) ---------------------------------
u32 orbinGetParameter(OrbinSensorContext* hSensor, u32 id, u32* pValue);
u32 orbinSetParameter(OrbinSensorContext* hSensor, u32 id, u32 value);
u32 orbinGetParameterBlob(OrbinSensorContext* hSensor, u32 id, BlobData* pData);
u32 orbinSetParameterBlob(OrbinSensorContext* hSensor, u32 id, BlobData* pData);
u32 orbinSensorTest(OrbinSensorContext* hSensor, void* pArg1, void* pArg2, void* pArg3);
u32 orbinIoctl(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut);
u32 _orbinIoctlExt(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 op, BlobData in, BlobData* pOut);

#define ORBIN_IMAGE_DIMENSION_SIZE 18u

// ---- Capture (orbinCapture.cpp) -------------------------------------------------
u32 orbinCaptureStart(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 flags, u32 mode, u32 option);
u32 orbinCaptureProcess(OrbinSensorContext* hSensor, ActionInfo* pAction, u32* pStatus);
u32 orbinCaptureGetImage(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pImage, BlobData* pExtra);
u32 orbinCaptureFinish(OrbinSensorContext* hSensor, ActionInfo* pAction);
u32 orbinCaptureFrameReadyStatusGet(OrbinSensorContext* hSensor, u32* pStatus);
void _orbinCaptureCtxFree(OrbinSensorContext* hSensor);

// ---- Events (orbinEvents.cpp) ---------------------------------------------------
u32 orbinEventConfig(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 eventMask);
u32 orbinEventGet(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pEvents);
u32 orbinEventDataGet(OrbinSensorContext* hSensor, BlobData* pEvents, u32* pMore, u32* pPending);
u32 _orbinEventConfigSend(OrbinSensorContext* hSensor, u32 eventMask);
void _orbinEventCtxFree(OrbinSensorContext* hSensor);

#define ORBIN_EVENT_MASK_ALL 0x1FFu
#define ORBIN_EVENT_MASK_NAVIGATION 0x7Fu
#define ORBIN_EVENT_COUNTER_MASK 0x1Fu

// ---- TLS session glue (orbinTlsGlue.cpp) -----------------------------------------
u32 orbinTlsEstablishSession(OrbinSensorContext* hSensor);
u32 orbinTlsWrap(OrbinSensorContext* hSensor, BlobData* pRecord, BlobData* pReply);
u32 orbinTlsUnwrap(OrbinSensorContext* hSensor, BlobData* pData);
u32 orbinTlsSessionClose(OrbinSensorContext* hSensor, u32 sendClose);
u32 orbinTlsSensorSessionStatusGet(OrbinSensorContext* hSensor, u32* pInSession);
u32 orbinTlsHostSessionStatusGet(OrbinSensorContext* hSensor, u32* pInSession);
// The decision for a frame that the wrap left in clear: 0 when it may go out as it
// stands (the sensor needs no channel and the host holds no pairing data for it, or
// the command runs without a session by design); 204, logged, otherwise.
u32 orbinTlsClearSendCheck(OrbinSensorContext* hSensor, const BlobData* pFrame);
// 1 when the frame is the close-notify record the TLS client built for the session
// close: its answer, the sensor's close alert, is no command reply.
u32 orbinTlsFrameIsCloseNotify(const OrbinSensorContext* hSensor, const BlobData* pFrame);
// 1 when a command must first establish the session: the sensor was paired since the
// last establishment, needs the channel, and no context exists nor was a session lost.
u32 orbinTlsSessionDueAfterPairing(const OrbinSensorContext* hSensor);
// Frees a protected record that orbinTlsWrap put in place of the caller's frame.
void orbinTlsRecordFree(BlobData* pRecord);
u32 orbinTlsSuspendSession(OrbinSensorContext* hSensor, u32 sendClose);
u32 orbinTlsDataGet(OrbinSensorContext* hSensor, BlobData* pData);
u32 orbinTlsDataRestore(OrbinSensorContext* hSensor, BlobData* pData);
TLSClntCtx* orbinTlsInitCtx(OrbinSensorContext* hSensor, u32 type);
u32 orbinTlsIsCloseAlertSent(OrbinSensorContext* hSensor);
u32 orbinTlsGetSessionKeyLength(OrbinSensorContext* hSensor, u8* pLength);
// The sensor was just reset, which ended its session: the host's side is dropped too
// (no close-notify), so the next command does not travel under stale keys.
void orbinTlsSensorReset(OrbinSensorContext* hSensor);

// ---- Pairing (orbinPairing.cpp) -------------------------------------------------
u32 orbinSecurityDoPair(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
u32 orbinSecurityDoUnPair(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
u32 orbinSecurityIsPairingDataPresent(OrbinSensorContext* hSensor);
// The sensor-signing public key for the sensor's firmware version and key-selection
// flag: X then Y (68 bytes each, little-endian) into pKey's buffer (at least
// ORBIN_SS_KEY_LEN bytes); pKey->length := ORBIN_SS_KEY_LEN. 111 when no row fits.
u32 orbinSecurityGetSSPubKey(const VobDeviceInfo* pInfo, BlobData* pKey);
// Unwraps the context's pairing data and parses it into the container (copied items).
u32 orbinSecurityGetPairingData(OrbinSensorContext* hSensor, PalTagValContainer* hContainer);
// The built-in P-256 domain-parameter record.
void orbinSecurityEccParamsGet(u8 params[420]);

#define ORBIN_ECC_PARAMS_LEN 420u
#define ORBIN_SS_KEY_LEN 136u            // X then Y, 68 bytes each
#define ORBIN_SS_ROW_LEN 259u            // major, minor, flag, 256-byte key field
#define ORBIN_SS_ROW_KEY_OFFSET 3u
// Tests only: the SS lookup searches these rows (ORBIN_SS_ROW_LEN bytes each, the
// caller's memory, kept until the next call) instead of the built-in table; null
// selects the built-in table again. The program never calls it.
void orbinSecuritySSKeysSelect(const u8* pRows, u32 rowCount);
// Pairing-data container tags.
enum {
    VOB_STORAGE_VERSION = 0,
    VOB_STORAGE_HOST_CERT = 1,
    VOB_STORAGE_HOST_PRIV_KEY = 2,
    VOB_STORAGE_SENSOR_CERT = 3,
    VOB_STORAGE_ECC_PARAMS = 4,
    VOB_STORAGE_PSK = 5,
    VOB_STORAGE_PSK_ID = 6,
};
#define ORBIN_PROVISIONING_PAIRABLE 3u
// Provisioning states 0, 1 and 4 have no secure channel; 2, 3 and 5 to 15 require it.
inline bool orbinTlsChannelRequired(u8 provisioningState) {
    return provisioningState != 0 && provisioningState != 1 && provisioningState != 4;
}

// ---- Boot loader, pipe time-outs, secure-bio (orbinBootLoader.cpp) ----------------
u32 _orbinBootLoaderModeEnter(OrbinSensorContext* hSensor);
u32 _orbinBootLoaderModeExit(OrbinSensorContext* hSensor);
u32 _orbinBootLoaderPatchLoad(OrbinSensorContext* hSensor, BlobData* pPatch);
u32 orbinSecureBioConnect(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
u32 _orbinSetPipeTimeouts(OrbinSensorContext* hSensor, u32 requestMs, u32 replyMs, u32* pOldRequestMs,
                          u32* pOldReplyMs);
u32 _orbinSecondBootloaderEnter(OrbinSensorContext* hSensor);
u32 _orbinDftWrite(OrbinSensorContext* hSensor);
u32 _orbinSblModeSet(OrbinSensorContext* hSensor, u32 reset);
u32 _orbinSblModeReset(OrbinSensorContext* hSensor, u32 reset);
// A mode-words frame (command 170) that carries one of the module's own updates
// (second boot loader, SBL mode set, SBL mode reset) with argument 0, as its own
// builder lays it out.
bool orbinModeWordsFrameIsOwn(const u8* frame, u32 length);

#define ORBIN_SECURE_BIO_INPUT_SIZE 176u
#define ORBIN_SECURE_BIO_OUTPUT_SIZE 4978u
// Registry value of the reconnect after an SBL-mode change, and the longest wait it
// may ask for.
#define ORBIN_DBG_KEY_PATH "SOFTWARE\\Brel\\Dbg"
#define ORBIN_CONNECT_DELAY_MAX_MS 10000u

// Device CA certificates of the secure-bio output (orbinSecureBioCerts.cpp).
extern const u8 g_orbinModelCaCertProduction[1023];
extern const u8 g_orbinModelCaCertPreProduction[1025];
extern const u8 g_orbinIntermediateCaCert[1114];

// ---- Firmware update (orbinUpdate.cpp) ------------------------------------------
u32 orbinSensorUpdate(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
u32 _orbinUpdateCtxGet(OrbinSensorContext* hSensor, BlobData* pData);
u32 _orbinUpdateCtxRestore(OrbinSensorContext* hSensor, BlobData* pData);

// A firmware image: a tag-value container followed by a 256-byte trailer.
typedef struct OrbinMfwImage {
    u64 size;
    const u8* data;
} OrbinMfwImage;

u32 _orbinInbuiltMfwGet(OrbinSensorContext* hSensor, OrbinMfwImage* pImage);
u32 _orbinMfwUpdateCheck(OrbinSensorContext* hSensor, const OrbinMfwImage* pImage, u32* pFlags);
u32 _orbinCfgUpdateCheck(OrbinSensorContext* hSensor, const OrbinMfwImage* pImage, u32* pFlags);
u32 _orbinMfwProductCompatible(OrbinSensorContext* hSensor, u32 imageProductId);
u32 _orbinMfwDownload(OrbinSensorContext* hSensor, const OrbinMfwImage* pImage, u32 configuration);
// The image the update uses from now on, with the SHA-256 it must have (tests); null
// selects the built-in image again.
void orbinInbuiltMfwSelect(const OrbinMfwImage* pImage, const u8 digest[32]);

// The built-in image, generated at build time (orbinInbuiltImage.cpp).
extern const u8 g_orbinInbuiltMfwData[];
extern const u64 g_orbinInbuiltMfwSize;
extern const u8 g_orbinInbuiltMfwDigest[32];

#define ORBIN_MFW_TRAILER_SIZE 256u
#define ORBIN_MFW_META_SIZE 24u

// ---- Host partition (orbinHostPartition.cpp) --------------------------------------
u32 orbinGetHostPartitionInfo(OrbinSensorContext* hSensor, u8 entry[12]);
u32 orbinHostPartitionFormat(OrbinSensorContext* hSensor);
u32 orbinHostPartitionRead(OrbinSensorContext* hSensor, u32 offset, BlobData* pRead);
u32 orbinHostPartitionWrite(OrbinSensorContext* hSensor, u32 offset, BlobData* pWrite);
u32 orbinHostPartitionOpen(OrbinSensorContext* hSensor, u32 create);
u32 orbinHostPartitionValidate(OrbinSensorContext* hSensor);
u32 orbinHostPartitionTagCreate(OrbinSensorContext* hSensor, u16 id, BlobData* pData, u32 unused);
u32 orbinHostPartitionTagGet(OrbinSensorContext* hSensor, u16 id, u32 unused, BlobData* pOut);
u32 orbinHostPartitionClose(OrbinSensorContext* hSensor);
// The pairing data kept in the host partition (record 2) into the sensor context.
u32 _isHostPartitionHasPairingInfo(OrbinSensorContext* hSensor);

#define ORBIN_HOST_PARTITION_ID 2u
#define ORBIN_HOST_RECORD_HEADER 36u  // u16 id; u16 length; SHA-256 of the data
#define ORBIN_HOST_RECORD_END 0xFFFFu
#define ORBIN_HOST_RECORD_VERSION 1u
#define ORBIN_HOST_RECORD_PAIRING 2u
// Largest host partition the module loads into memory.
#define ORBIN_HOST_PARTITION_SIZE_MAX 0x100000u

// ---- Small helpers ----------------------------------------------------------------
// Frees a blob's data (wiped first when wipe is set) and empties the blob.
inline void orbinBlobFree(BlobData* pBlob, bool wipe = false) {
    if (pBlob->pData != nullptr) {
        if (wipe) palMemWipe(pBlob->pData, pBlob->length);
        PAL_MEM_FREE(pBlob->pData);
    }
    pBlob->pData = nullptr;
    pBlob->length = 0;
}
