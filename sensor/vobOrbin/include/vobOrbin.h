// The sensor module of the orbin family: its module definition and operation table,
// the device information record it hands out, and the numbers of its parameters
// and io-control operations. Every other subsystem reaches the sensor only through
// this table; hSensor is opaque outside the module.
#pragma once

#include "kroModule.h"
#include "kroTypes.h"

struct PalWinUsbDevice;
typedef struct OrbinSensorContext OrbinSensorContext;  // hSensor

// Device information record (copied whole by orbinGetDeviceInfo; its blobs stay the
// module's and are freed with the sensor context).
typedef struct VobDeviceInfo {
    u32 sensorType;            // 5
    u32 reserved;              // 0
    u8 serialNumber[8];        // version reply data bytes 16-21, then two zero bytes
    u8 productId;              // 'A' firmware; 'B' or 'C' boot loader
    u8 transport;              // 1 USB (2 and 3 are SPI transports)
    u8 keySelectionFlag;       // bit 0x20 of version reply data byte 23
    u8 flag14;                 // bit 0x04 of version reply data byte 14
    u8 advancedSecurity;       // bit 0x01 of version reply data byte 22
    u8 flag22;                 // bit 0x04 of version reply data byte 22
    u8 provisioningState;      // low four bits of version reply data byte 35
    u16 usbVendorId;
    u16 usbProductId;
    u16 firmwareMajor;         // version reply data byte 8
    u16 firmwareMinor;         // version reply data byte 9
    u32 firmwareBuildNumber;   // version reply data bytes 4-7
    u32 configVersion[3];      // from IOTA 9; zero in boot-loader mode
    BlobData iplIota;          // data of IOTA 26; empty in boot-loader mode
    BlobData extra[2];         // left empty by this module
} VobDeviceInfo;

// Operation table of the sensor module (slot order fixed). Every operation answers a
// u32 result code.
typedef struct VobModuleInterface {
    u64 version;  // KRO_MODULE_INTERFACE_VERSION
    // 0: module handle (a zeroed u64 record) into *phModule.
    u32 (*pfnInitModule)(u64* phModule);
    // 1: frees the module handle and the module's log context.
    u32 (*pfnUninitModule)(u64 hModule);
    // 2: a sensor context on an opened platform USB device.
    u32 (*pfnOpen)(u64 hModule, PalWinUsbDevice* hDriver, OrbinSensorContext** phSensor);
    // 3: closes the TLS session (with close-notify when asked) and frees the context.
    u32 (*pfnClose)(OrbinSensorContext* hSensor, u32 sendCloseNotify);
    // 4: one resumable device initialisation step.
    u32 (*pfnInitDevice)(OrbinSensorContext* hSensor, ActionInfo* pAction);
    // 5: fixed capability word.
    u32 (*pfnGetCapability)(OrbinSensorContext* hSensor, u64* pCapability);
    // 6: copy of the device information record (blobs borrowed).
    u32 (*pfnGetDeviceInfo)(OrbinSensorContext* hSensor, VobDeviceInfo* pInfo);
    // 7, 8: scalar parameters (VOB_PARAM_*).
    u32 (*pfnGetParameter)(OrbinSensorContext* hSensor, u32 id, u32* pValue);
    u32 (*pfnSetParameter)(OrbinSensorContext* hSensor, u32 id, u32 value);
    // 9, 10: parameter blobs (VOB_PARAM_BLOB_*).
    u32 (*pfnGetParameterBlob)(OrbinSensorContext* hSensor, u32 id, BlobData* pData);
    u32 (*pfnSetParameterBlob)(OrbinSensorContext* hSensor, u32 id, BlobData* pData);
    // 11-14: resumable capture steps.
    u32 (*pfnCaptureStart)(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 flags, u32 mode, u32 option);
    u32 (*pfnCaptureProcess)(OrbinSensorContext* hSensor, ActionInfo* pAction, u32* pStatus);
    u32 (*pfnCaptureGetImage)(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pImage, BlobData* pExtra);
    u32 (*pfnCaptureFinish)(OrbinSensorContext* hSensor, ActionInfo* pAction);
    // 15, 16: resumable event configuration and read.
    u32 (*pfnEventConfig)(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 eventMask);
    u32 (*pfnEventGet)(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pEvents);
    // 17: one resumable firmware update step (the two blobs are ignored).
    u32 (*pfnSensorUpdate)(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);
    // 18: always 113.
    u32 (*pfnSensorTest)(OrbinSensorContext* hSensor, void* pArg1, void* pArg2, void* pArg3);
    // 19: io-control operation (VOB_IOCTL_CODE_*).
    u32 (*pfnIoctl)(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut);
    // 20: frees data the module handed out (data type 0 only).
    u32 (*pfnReleaseBlob)(u64 hModule, u32 dataType, BlobData* pBlob);
} VobModuleInterface;

typedef ModuleDef<VobModuleInterface> VobModuleDef;

// The module definition for selector 0 or 1; null for any other.
const VobModuleDef* vobGetModuleDef(u32 selector);

// Scalar parameter ids.
enum {
    VOB_PARAM_LOG_LEVEL = 1,
};

// Parameter blob ids.
enum {
    VOB_PARAM_BLOB_IMAGE_DIMENSION = 1,  // get: 18 bytes
    VOB_PARAM_BLOB_PAIRING_DATA = 2,     // set: wrapped pairing data
    VOB_PARAM_BLOB_SECURE_BIO_NONCE = 8, // get (handed out once) / set
    VOB_PARAM_BLOB_UPDATE_CONTEXT = 9,   // get / set: 32-byte firmware update context
};

// Firmware command ids: byte 0 of every request frame. The storage and matcher
// modules build their own frames with these ids and send them through io-control 3.
// Request [u8 command id][payload], reply [u16 status][data], little-endian.
enum {
    KROFW_CMD_GET_VERSION = 1,
    KROFW_CMD_RESET = 5,
    KROFW_CMD_PEEK = 7,
    KROFW_CMD_POKE = 8,
    KROFW_CMD_PROVISION = 14,
    KROFW_CMD_RESET_OWNERSHIP = 16,
    KROFW_CMD_GET_STARTINFO = 25,
    KROFW_CMD_LED_EX2 = 57,
    KROFW_CMD_STORAGE_INFO_GET = 62,
    KROFW_CMD_STORAGE_PART_FORMAT = 63,
    KROFW_CMD_STORAGE_PART_READ = 64,
    KROFW_CMD_STORAGE_PART_WRITE = 65,
    KROFW_CMD_DB_OBJECT_CREATE = 71,
    KROFW_CMD_TAKE_OWNERSHIP_EX2 = 79,
    KROFW_CMD_GET_CERTIFICATE_EX = 80,
    KROFW_CMD_TIDLE_SET = 87,
    KROFW_CMD_BOOTLDR_PATCH = 125,
    KROFW_CMD_FRAME_READ = 127,
    KROFW_CMD_FRAME_ACQ = 128,
    KROFW_CMD_FRAME_FINISH = 129,
    KROFW_CMD_FRAME_STATE_GET = 130,
    KROFW_CMD_EVENT_CONFIG = 134,
    KROFW_CMD_EVENT_READ = 135,
    KROFW_CMD_FRAME_STREAM = 139,
    KROFW_CMD_IOTA_FIND = 142,
    KROFW_CMD_PAIR = 147,               // no log name
    KROFW_CMD_MIS_ENROLL = 150,         // no log name
    KROFW_CMD_MIS_IDENTIFY = 153,       // no log name
    KROFW_CMD_DB2_GET_DB_INFO = 158,
    KROFW_CMD_DB2_GET_OBJECT_LIST = 159,
    KROFW_CMD_DB2_GET_OBJECT_INFO = 160,
    KROFW_CMD_DB2_GET_OBJECT_DATA = 161,
    KROFW_CMD_DB2_WRITE_OBJECT = 162,
    KROFW_CMD_DB2_DELETE_OBJECT = 163,
    KROFW_CMD_DB2_CLEANUP = 164,
    KROFW_CMD_DB2_FORMAT = 165,
    KROFW_CMD_SECURE_BIO_CONNECT = 166, // no log name
    KROFW_CMD_SENSOR_MODE_SET = 170,    // no log name
    KROFW_CMD_SSO = 172,
    KROFW_CMD_OPINFO_GET = 174,
};

// Event mask bits of pfnEventConfig and of the VobEvent records of pfnEventGet.
// 0x001-0x040 are the navigation events; frame ready is the capture's own.
enum {
    EVENT_TAP = 0x001,
    EVENT_DTAP = 0x002,
    EVENT_SWIPE_UP = 0x004,
    EVENT_SWIPE_DOWN = 0x008,
    EVENT_SWIPE_LEFT = 0x010,
    EVENT_SWIPE_RIGHT = 0x020,
    EVENT_LONG_PRESS = 0x040,
    EVENT_FINGER_DOWN = 0x080,
    EVENT_FINGER_UP = 0x100,
    VOB_EVENT_FRAME_READY = 0x1000,
};

// One event of the blob pfnEventGet hands out: {u32 count; count VobEvent records}.
typedef struct VobEvent {
    u32 eventMask;  // one EVENT_* bit; 0 for an event this module does not know
    u32 data1;
    u32 data2;
} VobEvent;

// Most events in one event blob, and the blob's largest size (4 + 12 x 32).
#define VOB_EVENTS_PER_READ 32u
#define VOB_EVENT_BLOB_MAX_SIZE 388u

// Capture status written by pfnCaptureProcess.
enum {
    VOB_CAPTURE_STATUS_IN_PROGRESS = 1,
    VOB_CAPTURE_STATUS_FINGER_PRESENT = 2,
    VOB_CAPTURE_STATUS_IMAGE_READY = 3,
};

// Image header handed out by pfnCaptureGetImage (24 bytes): u32 frame event data at 0,
// u16 ninth and fifth frame dimension values at 12 and 14, 'P' at 20, zeros elsewhere.
#define VOB_IMAGE_HEADER_SIZE 24u

// Io-control operations of pfnIoctl.
enum {
    VOB_IOCTL_CODE_SEND_ANY_COMMAND = 3,
    VOB_IOCTL_CODE_BL_ENTER = 4,
    VOB_IOCTL_CODE_BL_EXIT = 5,
    VOB_IOCTL_CODE_BL_PATCH_LOAD = 6,
    VOB_IOCTL_CODE_IOTA_READ = 7,
    VOB_IOCTL_CODE_PAIR = 9,
    VOB_IOCTL_CODE_UNPAIR = 10,
    VOB_IOCTL_CODE_GET_PIPE_TIMEOUT = 20,
    VOB_IOCTL_CODE_SET_PIPE_TIMEOUT = 21,
    VOB_IOCTL_CODE_IS_IN_BOOT_LOADER = 22,
    VOB_IOCTL_CODE_LED_CONFIGURE = 23,
    VOB_IOCTL_CODE_SECURE_BIO_CONNECT = 29,
    VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT = 34,
    VOB_IOCTL_CODE_FW_OPINFO_GET = 36,
    VOB_IOCTL_CODE_PARTITION_FORMAT = 38,
    VOB_IOCTL_CODE_CLEAR_RESET_CONTEXT = 39,
    VOB_IOCTL_CODE_PLAYBACK_DATA_GET = 101,
};
