// WinUSB subset: descriptors, pipe information, pipe policies and the functions of
// "WINUSB.DLL". The functions are reachable two ways: linked directly (declared
// below) and through LoadLibraryA("WINUSB.DLL") + GetProcAddress, which is how the
// platform layer reaches them. The library is registered in the virtual-library table
// when the first USB device is added to the device list (winapi/usbdevice.h).
//
// Behaviour shared by every function:
// - A stale, closed or forged interface handle fails with ERROR_INVALID_HANDLE.
// - A handle whose device has left since WinUsb_Initialize (reset, re-enumeration,
//   unplug) fails with ERROR_DEVICE_NOT_CONNECTED; it stays dead for good, the
//   caller frees it and initialises a new one on a newly opened device file.
// - Every function consults the fault hook first under its own name
//   (winapi::faultHit("WinUsb_ReadPipe"), ...).
#pragma once

#include "winapi/fileio.h"
#include "winapi/wintypes.h"

typedef PVOID WINUSB_INTERFACE_HANDLE;
typedef WINUSB_INTERFACE_HANDLE* PWINUSB_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;
static_assert(sizeof(USBD_PIPE_TYPE) == 4, "pipe type is a 32-bit enum");

// Pipe information (12 bytes): PipeId is the endpoint address (bit 7 set: IN).
typedef struct _WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
} WINUSB_PIPE_INFORMATION, *PWINUSB_PIPE_INFORMATION;
static_assert(sizeof(WINUSB_PIPE_INFORMATION) == 12, "WINUSB_PIPE_INFORMATION is 12 bytes");

// Standard USB interface descriptor (9 bytes).
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB_INTERFACE_DESCRIPTOR is 9 bytes");

// Standard USB device descriptor (18 bytes, little-endian on the wire and here).
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR is 18 bytes");

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// Control set-up packet (8 bytes).
typedef struct _WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
} WINUSB_SETUP_PACKET, *PWINUSB_SETUP_PACKET;
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8, "WINUSB_SETUP_PACKET is 8 bytes");

// Pipe policy types. Implemented (really applied): SHORT_PACKET_TERMINATE (UCHAR,
// value length 1: a write whose length is a non-zero multiple of the pipe's maximum
// packet size is followed by a zero-length packet, so the device sees the transfer
// end) and PIPE_TRANSFER_TIMEOUT (ULONG, value length 4, milliseconds, 0 = no limit;
// scaled by the time-scale hook). Defaults per interface handle: no terminating
// packet; time-out 0 on bulk and interrupt pipes, 5000 ms on the control pipe (id 0).
// Any other policy type fails with ERROR_INVALID_PARAMETER.
#define SHORT_PACKET_TERMINATE 0x01
#define AUTO_CLEAR_STALL 0x02
#define PIPE_TRANSFER_TIMEOUT 0x03
#define IGNORE_SHORT_PACKETS 0x04
#define ALLOW_PARTIAL_READS 0x05
#define AUTO_FLUSH 0x06
#define RAW_IO 0x07
#define MAXIMUM_TRANSFER_SIZE 0x08
#define RESET_PIPE_ON_RESUME 0x09

// Power policy types (host access object only; stored, never acted on).
#define AUTO_SUSPEND 0x81
#define SUSPEND_DELAY 0x83

// ---- Functions --------------------------------------------------------------
// WinUsb_Initialize: deviceHandle must be a device-interface file opened by
// CreateFileA with FILE_FLAG_OVERLAPPED (else ERROR_INVALID_PARAMETER); a device
// that has left gives ERROR_DEVICE_NOT_CONNECTED; null out pointer
// ERROR_INVALID_PARAMETER. Each call gives a fresh interface handle with default
// policies.
typedef BOOL (*PFN_WinUsb_Initialize)(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle);
// WinUsb_Free: releases the handle (pending transfers on it end with 995).
typedef BOOL (*PFN_WinUsb_Free)(WINUSB_INTERFACE_HANDLE interfaceHandle);
// WinUsb_GetDescriptor: the device's descriptor bytes (device descriptor: 18 bytes;
// a shorter buffer gets the first bytes). Unknown type/index: ERROR_GEN_FAILURE.
typedef BOOL (*PFN_WinUsb_GetDescriptor)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR descriptorType, UCHAR index,
                                         USHORT languageId, PUCHAR buffer, ULONG bufferLength,
                                         PULONG lengthTransferred);
// WinUsb_QueryInterfaceSettings: alternate setting 0 only; other: ERROR_NO_MORE_ITEMS.
typedef BOOL (*PFN_WinUsb_QueryInterfaceSettings)(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                  UCHAR alternateInterfaceNumber,
                                                  PUSB_INTERFACE_DESCRIPTOR descriptor);
// WinUsb_QueryPipe: pipe index 0 .. bNumEndpoints-1; beyond: ERROR_NO_MORE_ITEMS.
typedef BOOL (*PFN_WinUsb_QueryPipe)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateInterfaceNumber,
                                     UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation);
// WinUsb_ReadPipe: blocks until data (count in *lengthTransferred, TRUE), the pipe's
// PIPE_TRANSFER_TIMEOUT passes (ERROR_SEM_TIMEOUT), WinUsb_AbortPipe/WinUsb_Free/
// CloseHandle of the device file from another thread (ERROR_OPERATION_ABORTED), the
// device leaves (ERROR_DEVICE_NOT_CONNECTED) or the device stalls (ERROR_GEN_FAILURE).
// An unknown or OUT pipe id: ERROR_INVALID_PARAMETER. With an OVERLAPPED the
// transfer still runs to its end before the call returns, and the OVERLAPPED and
// its event carry the outcome as a completed operation.
typedef BOOL (*PFN_WinUsb_ReadPipe)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                                    ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
// WinUsb_WritePipe: the device accepts the bytes at once; SHORT_PACKET_TERMINATE
// decides whether a transfer of a multiple of the packet size ends there. Unknown or
// IN pipe id: ERROR_INVALID_PARAMETER. Failures as for reads.
typedef BOOL (*PFN_WinUsb_WritePipe)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                                     ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
// WinUsb_AbortPipe: every transfer waiting on that pipe of this interface handle
// ends with ERROR_OPERATION_ABORTED; safe from any thread.
typedef BOOL (*PFN_WinUsb_AbortPipe)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
// WinUsb_ResetPipe: clears the pipe's halt in the device; keeps the policies.
typedef BOOL (*PFN_WinUsb_ResetPipe)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
// WinUsb_ControlTransfer: one control transfer on endpoint 0 (direction from bit 7
// of RequestType; SetupPacket.Length must not exceed bufferLength, else
// ERROR_INVALID_PARAMETER). An IN request may wait in the device, up to the control
// pipe's time-out (ERROR_SEM_TIMEOUT). A request the device refuses: ERROR_GEN_FAILURE.
typedef BOOL (*PFN_WinUsb_ControlTransfer)(WINUSB_INTERFACE_HANDLE interfaceHandle, WINUSB_SETUP_PACKET setupPacket,
                                           PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                           LPOVERLAPPED overlapped);
// WinUsb_SetPipePolicy / WinUsb_GetPipePolicy: see the policy types above. Get with
// a *valueLength smaller than the policy's size: ERROR_INSUFFICIENT_BUFFER and
// *valueLength := the size.
typedef BOOL (*PFN_WinUsb_SetPipePolicy)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                                         ULONG valueLength, PVOID value);
typedef BOOL (*PFN_WinUsb_GetPipePolicy)(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                                         PULONG valueLength, PVOID value);

BOOL WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR descriptorType, UCHAR index,
                          USHORT languageId, PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred);
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateInterfaceNumber,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor);
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateInterfaceNumber, UCHAR pipeIndex,
                      PWINUSB_PIPE_INFORMATION pipeInformation);
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer, ULONG bufferLength,
                     PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer, ULONG bufferLength,
                      PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle, WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                            ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG valueLength,
                          PVOID value);
BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          PULONG valueLength, PVOID value);
