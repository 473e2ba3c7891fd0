// USB driver of the platform layer: opens the sensor by its device-interface path
// through one of three access tables (WinUSB, a host-supplied access object, the
// sensor's kernel-mode driver), moves bytes on its pipes or on endpoint 0, and
// serves the numbered driver requests (reset, reopen, ids, interrupt data, pipe
// time-outs, event listening, sensor sessions). Every opened device runs one event
// thread that reads the sensor's 7-byte interrupt records.
#pragma once

#include "kroTypes.h"

// Opaque device handle handed out by palUsbDriverOpen.
typedef struct PalWinUsbDevice PalWinUsbDevice;

// Interface ids of PalUsbDriverOpenParams.
enum {
    PAL_USB_IFACE_WINUSB = 1,         // WINUSB.DLL on the device path
    PAL_USB_IFACE_HOST_OBJECT = 2,    // an access object handed in by the host program
    PAL_USB_IFACE_KERNEL_DRIVER = 3,  // the sensor's kernel-mode driver
};

// Communication kind answered by palUsbDriverGetCommInterface.
#define PAL_COMM_INTERFACE_USB 2u

// Caller's choice of road for palUsbDriverOpen (null: WinUSB, or the kernel-mode
// driver when the registry switch "useWbf" is set).
typedef struct PalUsbDriverOpenParams {
    u8 interfaceId;                  // PAL_USB_IFACE_*
    void* pHostObject;               // COM-style host access object (interface id 2 only)
    PalWinUsbDevice* pSharedDevice;  // an open device to share, or null
} PalUsbDriverOpenParams;

// Pipe ids of palUsbDriverRead/Write and of the pipe time-out requests.
enum {
    PAL_USB_PIPE_REQUEST = 0,    // bulk OUT: command frames
    PAL_USB_PIPE_REPLY = 1,      // bulk IN: reply frames
    PAL_USB_PIPE_UNUSED = 2,     // never present
    PAL_USB_PIPE_INTERRUPT = 3,  // interrupt IN: 7-byte event records
    PAL_USB_PIPE_COUNT = 4,
};

// Default transfer time-out of the request and reply pipes, in ms.
#define PAL_USB_PIPE_TIMEOUT_DEFAULT 2000u

// Size of one interrupt record.
#define PAL_USB_INTERRUPT_DATA_SIZE 7u

// Called once per arming on the device's event thread, with the listen lock held.
// pEventData points at 16 zero bytes; the record itself is fetched with request 3.
typedef void (*PalUsbEventCallback)(void* pEventData, void* pContext);

// Input of KRODRV_IOCTL_DEVICE_EVENT_LISTEN. Callers pass it with an input length
// of PAL_USB_EVENT_LISTEN_PARAMS_SIZE (two pointers and one u32, packed); the driver
// reads the first two fields only.
typedef struct PalUsbEventListenParams {
    PalUsbEventCallback callback;
    void* context;
    u32 eventType2Flag;  // 1 when the engine registers for its event type 2
} PalUsbEventListenParams;

#define PAL_USB_EVENT_LISTEN_PARAMS_SIZE 20u

// Driver requests of palUsbDriverIoControl. 14, 15, 19 and 20 succeed without
// action; 9 to 13, 16 to 18 and any number not listed answer 113.
enum {
    KRODRV_IOCTL_HARDWARE_RESET = 1,       // none
    KRODRV_IOCTL_GET_VID_PID = 2,          // dst >= 5: u16 idProduct, u16 idVendor, u8 subclass
    KRODRV_IOCTL_INTERRUPT_DATA_GET = 3,   // dst >= 7: the last interrupt record
    KRODRV_IOCTL_DEVICE_REOPEN = 4,        // none
    KRODRV_IOCTL_GET_PIPE_TIMEOUT = 5,     // src u32 pipe id; dst u32 ms
    KRODRV_IOCTL_SET_PIPE_TIMEOUT = 6,     // src {u32 pipe id; u32 ms}
    KRODRV_IOCTL_DEVICE_EVENT_LISTEN = 7,  // src PalUsbEventListenParams
    KRODRV_IOCTL_DEVICE_EVENT_STOP = 8,    // none
    KRODRV_IOCTL_SET_HBM_READY = 11,       // not supported here (113)
    KRODRV_IOCTL_SET_TSIN = 16,            // not supported here (113)
    KRODRV_IOCTL_DEVICE_DISABLE = 19,      // no action
    KRODRV_IOCTL_DEVICE_ENABLE = 20,       // no action
    KRODRV_IOCTL_SESSION_START = 21,       // src u32 (1: wValue 1); dst >= 1 byte
    KRODRV_IOCTL_SESSION_END = 22,         // none
};

// Writes PAL_COMM_INTERFACE_USB; 111 for a null output.
u32 palUsbDriverGetCommInterface(u8* pKind);

// No work; 0.
u32 palUsbDriverInit(void);
u32 palUsbDriverUninit(void);

// Opens the device at pDevicePath (or shares pParams->pSharedDevice). 210 when the
// device cannot be opened or initialised, 202 for descriptor and pipe failures,
// 601/602 for system and memory failures, 111 for an unknown interface id.
u32 palUsbDriverOpen(const char* pDevicePath, PalWinUsbDevice** ppDevice, const PalUsbDriverOpenParams* pParams);

// Drops one user; the last close stops the event thread and frees the device. 0.
u32 palUsbDriverClose(PalWinUsbDevice* pDevice);

// Driver request; dstWritten (optional) is written by request 2 only.
u32 palUsbDriverIoControl(PalWinUsbDevice* pDevice, u32 request, const void* pSrc, u32 srcLength, void* pDst,
                          u32 dstLength, u32* pDstWritten);

// Transfers by pipe id. ep0Flags and ep0Request are used only when the device has
// no bulk pipe for the transfer (control transfers on endpoint 0).
u32 palUsbDriverRead(PalWinUsbDevice* pDevice, u32 pipeId, u32 ep0Flags, u8 ep0Request, u8* pBuffer, u32 length,
                     u32* pTransferred);
u32 palUsbDriverWrite(PalWinUsbDevice* pDevice, u32 pipeId, u32 ep0Flags, u8 ep0Request, const u8* pData,
                      u32 length);

// One vendor control transfer {bmRequestType, bRequest, wValue, 0, length}.
u32 palUsbDriverCtrlRequest(PalWinUsbDevice* pDevice, u8 bmRequestType, u8 bRequest, u16 wValue, u8* pBuffer,
                            u32 length);
