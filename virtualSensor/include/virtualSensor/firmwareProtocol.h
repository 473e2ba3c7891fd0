// What the virtual sensor's firmware speaks: command ids, the reply statuses it
// answers with, its event ids and its boot modes. The device keeps its own copy of
// these wire values, apart from the host's, so that a wrong value on one side shows
// up as a failure instead of cancelling itself out.
//
// Frames: request [u8 command id][payload], reply [u16 status][data], every
// multi-byte field little-endian.
#pragma once

#include <cstdint>

namespace vsensor {
namespace fw {

// ---- Command ids ------------------------------------------------------------------
constexpr uint8_t kCmdGetVersion = 1;
constexpr uint8_t kCmdReset = 5;
constexpr uint8_t kCmdPeek = 7;
constexpr uint8_t kCmdPoke = 8;
constexpr uint8_t kCmdProvision = 14;
constexpr uint8_t kCmdGetStartInfo = 25;
constexpr uint8_t kCmdLedEx2 = 57;
constexpr uint8_t kCmdStorageInfoGet = 62;
constexpr uint8_t kCmdStoragePartFormat = 63;
constexpr uint8_t kCmdStoragePartRead = 64;
constexpr uint8_t kCmdStoragePartWrite = 65;
constexpr uint8_t kCmdTidleSet = 87;
constexpr uint8_t kCmdBootLoaderPatch = 125;
constexpr uint8_t kCmdFrameRead = 127;
constexpr uint8_t kCmdFrameAcq = 128;
constexpr uint8_t kCmdFrameFinish = 129;
constexpr uint8_t kCmdFrameStateGet = 130;
constexpr uint8_t kCmdEventConfig = 134;
constexpr uint8_t kCmdEventRead = 135;
constexpr uint8_t kCmdFrameStream = 139;
constexpr uint8_t kCmdIotaFind = 142;
constexpr uint8_t kCmdPair = 147;
constexpr uint8_t kCmdMisEnroll = 150;      // sub-commands: 1 start, 2 add image, 3 commit, 4 finish
constexpr uint8_t kCmdMisIdentify = 153;    // sub-command 1: identify match
constexpr uint8_t kCmdDbInfo = 158;
constexpr uint8_t kCmdDbObjectList = 159;
constexpr uint8_t kCmdDbObjectInfo = 160;
constexpr uint8_t kCmdDbObjectData = 161;
constexpr uint8_t kCmdDbWriteObject = 162;
constexpr uint8_t kCmdDbDeleteObject = 163;
constexpr uint8_t kCmdDbCleanup = 164;
constexpr uint8_t kCmdDbFormat = 165;
constexpr uint8_t kCmdSecureBioConnect = 166;
constexpr uint8_t kCmdSensorMode = 170;
constexpr uint8_t kCmdOpInfoGet = 174;

// ---- Reply statuses ---------------------------------------------------------------
// The host maps 0, 0x0412 and 0x05CC to success; the others below to its own
// results (in brackets). kFlashFailure has no mapping: the host sees a malfunction.
constexpr uint16_t kStatusOk = 0x0000;
constexpr uint16_t kStatusNothingToDo = 0x05CC;      // success, nothing was pending [0]
constexpr uint16_t kStatusUnknownCommand = 0x0401;   // unknown command, malformed frame [209]
constexpr uint16_t kStatusDenied = 0x0404;           // not now, or not in this mode [104]
constexpr uint16_t kStatusBadLength = 0x0405;        // request length wrong for the command [111]
constexpr uint16_t kStatusBadValue = 0x0406;         // a field out of range [111]
constexpr uint16_t kStatusMatchFailed = 0x0509;      // [302]
constexpr uint16_t kStatusFrameNotReady = 0x05B6;    // no frame to read [218]
constexpr uint16_t kStatusFramePending = 0x05CB;     // the last frame is not finished [221]
constexpr uint16_t kStatusDatabaseFull = 0x0680;     // [501]
constexpr uint16_t kStatusAcquireRetry = 0x06EA;     // acquisition busy, try again [223]
constexpr uint16_t kStatusFlashFailure = 0x0603;     // the flash could not be written [202]

// ---- Firmware event ids (EVENT_CONFIG bitmaps, EVENT_READ records) -------------
constexpr uint8_t kEventFingerDown = 1;
constexpr uint8_t kEventFingerUp = 2;
constexpr uint8_t kEventTap = 3;
constexpr uint8_t kEventDoubleTap = 4;
constexpr uint8_t kEventLongPress = 5;
constexpr uint8_t kEventSwipeUp = 6;
constexpr uint8_t kEventSwipeDown = 7;
constexpr uint8_t kEventSwipeLeft = 8;
constexpr uint8_t kEventSwipeRight = 9;
constexpr uint8_t kEventFrameReady = 24;

// ---- Interrupt record (7 bytes) --------------------------------------------------
// byte 0 sensor state, byte 1 reasons, bytes 2-4 zero, byte 5 frame counter, byte 6
// event counter (the next event sequence number, low 5 bits).
constexpr uint8_t kSensorIdle = 0;            // no finger, no acquisition armed
constexpr uint8_t kSensorArmed = 1;           // acquisition armed, no finger
constexpr uint8_t kSensorFingerPresent = 2;
constexpr uint8_t kReasonFinger = 0x01;       // the finger came or went
constexpr uint8_t kReasonFrame = 0x02;        // a frame is ready
constexpr uint8_t kReasonEvent = 0x04;        // an event was queued

// ---- Boot modes: the product id of the version reply ------------------------------
enum class BootMode : uint8_t {
    Firmware = 'A',          // the main firmware runs
    SecondBootLoader = 'B',  // asked for by mode word 1 bit 0x10000
    RomBootLoader = 'C',     // no valid firmware image in flash
};

// Mode word 1 bits.
constexpr uint32_t kModeBootLoader = 0x00010000;  // boot into the second boot loader
constexpr uint32_t kModeSblSet = 0x00400000;      // secure-bio (SBL) mode
constexpr uint32_t kModeSblClear = 0x00800000;    // SBL mode explicitly off

}  // namespace fw
}  // namespace vsensor
