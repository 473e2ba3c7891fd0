// Device control codes of the sensor's kernel-mode driver, sent with DeviceIoControl
// on the device-interface path (opened with CreateFileA, overlapped or not). Each
// mirrors one WinUSB function and is answered from the same device. All codes are
// buffered (METHOD_BUFFERED), device type 0x938A, read and write access.
//
// Request records (little-endian; every record starts with 8 zero bytes; the
// driver checks lengths and the zero fields exactly and answers a malformed record
// with ERROR_INVALID_PARAMETER):
//   simple record, 16 bytes:
//     [0..7] 0  [8] u8 arg1  [9] u8 arg2  [10..11] u16 arg3  [12..15] u32 arg4
//   pipe-policy record, valueLength + 23 bytes:
//     [0..7] 0  [8] u8 pipe id  [9..11] 0  [12..15] u32 policy type
//     [16..19] u32 value length  [20..] value  then 3 zero bytes
//   write record, length + 23 bytes:
//     [0..7] 0  [8] u8 pipe id  [9..11] 0  [12..15] u32 length  [16..] data
//     then 7 zero bytes
//   control record, OUT (bmRequestType bit 7 clear), length + 23 bytes:
//     [0..7] 0  [8..11] u32 data length  [12..19] set-up packet  [20..] data
//     then 3 zero bytes
//   control record, IN, 23 bytes:
//     [0..7] 0  [8..11] u32 8  [12..19] set-up packet  then 3 zero bytes
//
// Codes, their record and their output:
//   INITIALIZE       no input (0 bytes)                  u32 1 (4-byte output)
//   FREE             no input                            u32 1
//   GET_DESCRIPTOR   simple (type, index, language id)   descriptor bytes
//   QUERY_PIPE       simple (alternate setting, index)   12-byte WINUSB_PIPE_INFORMATION
//   SET_PIPE_POLICY  pipe-policy record                  u32 1
//   GET_PIPE_POLICY  simple (pipe id, -, -, policy type) the value in its own size
//                    (outBufferSize at least that; bytesReturned tells the size)
//   READ_PIPE        simple (pipe id)                    the bytes read (may be 0);
//                    waits like WinUsb_ReadPipe under this file's pipe policies
//   WRITE_PIPE       write record                        u32 bytes written
//   CONTROL_TRANSFER control record                      IN: the bytes read;
//                                                        OUT: u32 bytes sent
//   RESET_PIPE       simple (pipe id)                    u32 1
//   ABORT_PIPE       simple (pipe id)                    u32 1; ends waiting READ_PIPE
//                                                        calls on that pipe with 995
//   QUERY_INTERFACE_SETTINGS simple (alternate setting)  9-byte USB_INTERFACE_DESCRIPTOR
// Every code except INITIALIZE fails with ERROR_NOT_READY until INITIALIZE has been
// sent on the file (and again after FREE). Pipe policies belong to the file (defaults
// as for a new WinUSB interface handle).
#pragma once

#include "winapi/fileio.h"

#define KMDRV_DEVICE_TYPE 0x938Au
#define KMDRV_CODE(function) CTL_CODE(KMDRV_DEVICE_TYPE, (function), METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

#define KMDRV_IOCTL_INITIALIZE KMDRV_CODE(0x020)                // 0x938AC080
#define KMDRV_IOCTL_FREE KMDRV_CODE(0x021)                      // 0x938AC084
#define KMDRV_IOCTL_GET_DESCRIPTOR KMDRV_CODE(0x022)            // 0x938AC088
#define KMDRV_IOCTL_QUERY_PIPE KMDRV_CODE(0x023)                // 0x938AC08C
#define KMDRV_IOCTL_SET_PIPE_POLICY KMDRV_CODE(0x024)           // 0x938AC090
#define KMDRV_IOCTL_GET_PIPE_POLICY KMDRV_CODE(0x025)           // 0x938AC094
#define KMDRV_IOCTL_READ_PIPE KMDRV_CODE(0x026)                 // 0x938AC098
#define KMDRV_IOCTL_WRITE_PIPE KMDRV_CODE(0x027)                // 0x938AC09C
#define KMDRV_IOCTL_CONTROL_TRANSFER KMDRV_CODE(0x028)          // 0x938AC0A0
#define KMDRV_IOCTL_RESET_PIPE KMDRV_CODE(0x029)                // 0x938AC0A4
#define KMDRV_IOCTL_ABORT_PIPE KMDRV_CODE(0x02A)                // 0x938AC0A8
#define KMDRV_IOCTL_QUERY_INTERFACE_SETTINGS KMDRV_CODE(0x02D)  // 0x938AC0B4

static_assert(KMDRV_IOCTL_INITIALIZE == 0x938AC080u, "driver code layout");
static_assert(KMDRV_IOCTL_QUERY_INTERFACE_SETTINGS == 0x938AC0B4u, "driver code layout");

#define KMDRV_SIMPLE_RECORD_SIZE 16u
#define KMDRV_RECORD_OVERHEAD 23u
