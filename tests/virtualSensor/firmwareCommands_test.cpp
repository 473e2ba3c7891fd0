// The virtual sensor's firmware driven through its USB device with frames written by
// hand from the command layouts; expected replies are written out byte by byte.
#include <gtest/gtest.h>

#include "sensorLink.h"

namespace vsensor {
namespace test {
namespace {

const Bytes kGetVersion = hex("01");
const Bytes kEventConfigNone = cat({hex("86"), Bytes(32, 0), hex("04000000")});
// Only frame-ready (id 24: bit 24 of word 0) in both bitmaps.
const Bytes kEventConfigFrameReady = cat({hex("86"), hex("00000001"), Bytes(12, 0), hex("00000001"), Bytes(12, 0),
                                          hex("00000000")});
const Bytes kFrameAcqMode2 = hex("80" "04000000" "01000000" "01000008" "01010100");
const Bytes kFrameAcqMode3 = hex("80" "01000000" "00000000" "01000008" "01000000" "0100000C" "14000200");
const Bytes kFrameAcqNoOptions = hex("80" "02000000" "00000000");
const Bytes kEventReadLong = hex("87" "0000" "2000" "01000000");  // seq 0, up to 32
const Bytes kStatusOk = hex("0000");

TEST(FirmwareCommands, GetVersionReportsTheFactoryIdentity) {
    VirtualSensorConfig config = memoryConfig();
    config.factory = FactorySettings();
    SensorLink link(config);
    // Status; build time; build 3235317 (0x315DF5); 10.1; byte 10; 'A'; bytes 12-15;
    // serial "VS0001"; flags 22, 23; bytes 24-31; u16 32; byte 34; provisioning 3 (not
    // paired yet, pairable).
    EXPECT_EQ(hex("0000" "A0C5E15F" "F55D3100" "0A01" "0041" "00000000" "565330303031" "0000" "0000000000000000"
                  "0000" "00" "03"),
              link.exchange(kGetVersion));
}

TEST(FirmwareCommands, GetVersionCarriesTheSecurityAndProvisioningFields) {
    VirtualSensorConfig config = memoryConfig();
    config.factory.provisioningState = 3;
    config.factory.advancedSecurity = true;
    config.factory.keySelection = true;
    config.factory.productionPart = false;
    config.factory.serial = "ABCDEF";
    SensorLink link(config);
    const Bytes reply = link.exchange(kGetVersion);
    ASSERT_EQ(38u, reply.size());
    EXPECT_EQ(hex("414243444546"), Bytes(reply.begin() + 18, reply.begin() + 24));  // data 16-21
    EXPECT_EQ(0x01, reply[2 + 22]);
    EXPECT_EQ(0x20, reply[2 + 23]);
    EXPECT_EQ(hex("0100"), Bytes(reply.begin() + 34, reply.begin() + 36));  // data 32-33: not a production part
    EXPECT_EQ(0x03, reply[2 + 35]);
}

TEST(FirmwareCommands, SimpleCommandsAnswerAsLaidOut) {
    SensorLink link;
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"TIDLE 200 ms", hex("57C409"), kStatusOk},
        {"EVENT_CONFIG, no events",
         kEventConfigNone,
         cat({kStatusOk, Bytes(16, 0), hex("FE030001"), Bytes(12, 0), hex("00000000"), Bytes(16, 0), hex("40000000"),
              hex("00000000"), hex("0000"), hex("0000")})},
        {"FRAME_STATE_GET selector 7", hex("82" "000000000000" "02" "07"),
         hex("0000" "00000000" "00000000" "00000000" "0100" "9000" "A000" "0800" "A000" "9000" "A000" "0800" "9000"
             "0000")},
        {"FRAME_FINISH with nothing armed", kFrameFinish, hex("CC05")},
        {"POKE", hex("08" "10000000" "78563412" "00"), kStatusOk},
        {"PEEK", hex("07" "10000000" "00"), hex("0000" "78563412")},
        {"PEEK never poked", hex("07" "20000000" "00"), hex("0000" "00000000")},
        {"OPINFO_GET 0", hex("AE00"), hex("0000" "01000000" "00000000" "00000000")},
        {"OPINFO_GET 1 with one id", hex("AE01000100" "0100"), hex("0000" "01000000")},
        {"OPINFO_GET 3", hex("AE03000100" "0000"), hex("0000" "01000000")},
        {"STORAGE_INFO_GET", hex("3E"),
         hex("0000" "0100" "0010" "0002" "0000" "0000" "0000" "0300"
             "01010000" "00000000" "00000400"
             "02020100" "00000400" "00100000"
             "03030000" "00100400" "00000100")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.reply, link.exchange(c.request)) << c.name;
    EXPECT_EQ(2500u, link.sensor->snapshot().tidle);
}

TEST(FirmwareCommands, MalformedRequestsGetTheErrorStatusAndAreCounted) {
    SensorLink link;
    Bytes led(125, 0);
    led[0] = 0x39;
    led[1 + 4 + 2] = 1;  // a reserved byte of the first step
    struct Case {
        const char* name;
        Bytes request;
        int status;
    } cases[] = {
        {"command 0", hex("00"), 0x0401},
        {"command 255", hex("FF"), 0x0401},
        {"boot-loader patch in firmware mode", hex("7D00"), 0x0401},
        {"GET_VERSION with a payload", hex("0100"), 0x0405},
        {"TIDLE one byte short", hex("57C4"), 0x0405},
        {"EVENT_READ of 7 bytes", hex("87000020000100"), 0x0405},
        {"EVENT_READ long form, last word 2", hex("87" "0000" "2000" "02000000"), 0x0406},
        {"FRAME_ACQ 9 bytes without flag 0x02", hex("80" "11000000" "00000000"), 0x0405},
        {"FRAME_ACQ 17 bytes with flag 0x02", hex("80" "02000000" "00000000" "01000008" "00000000"), 0x0405},
        {"FRAME_ACQ mode 3 without its timing record", hex("80" "01000000" "00000000" "01000008" "01000000"),
         0x0406},
        {"FRAME_ACQ mode 1 with a timing record",
         hex("80" "01000000" "00000000" "01000008" "00000000" "0100000C" "14000200"), 0x0406},
        {"FRAME_ACQ record tag 9", hex("80" "11000000" "00000000" "01000009" "00000000"), 0x0406},
        {"FRAME_ACQ unknown flag", hex("80" "20000000" "00000000" "01000008" "00000000"), 0x0406},
        {"FRAME_STATE_GET selector 5", hex("82" "000000000000" "02" "05"), 0x0406},
        {"FRAME_STATE_GET byte 6 not 2", hex("82" "000000000000" "01" "07"), 0x0406},
        {"EVENT_CONFIG id 10", cat({hex("86"), hex("00040000"), Bytes(12, 0), hex("00040000"), Bytes(12, 0),
                                    hex("00000000")}),
         0x0406},
        {"EVENT_CONFIG interrupt bitmap beyond the enabled one",
         cat({hex("86"), hex("02000000"), Bytes(12, 0), hex("06000000"), Bytes(12, 0), hex("00000000")}), 0x0406},
        {"EVENT_CONFIG all-off flag with ids",
         cat({hex("86"), hex("02000000"), Bytes(12, 0), hex("02000000"), Bytes(12, 0), hex("04000000")}), 0x0406},
        {"IOTA_FIND reserved word set", hex("8E" "0900" "0200" "01000000" "00000000" "00000000"), 0x0406},
        {"IOTA_FIND offset past the data", hex("8E" "0900" "0200" "00000000" "00010000" "00000000"), 0x0406},
        {"PART_READ length 0", hex("40" "02" "00" "FFFF" "00000000" "00000000"), 0x0406},
        {"PART_READ unknown partition", hex("40" "09" "00" "FFFF" "00000000" "10000000"), 0x0406},
        {"PART_READ firmware partition", hex("40" "01" "00" "FFFF" "00000000" "10000000"), 0x0404},
        {"PART_READ without the 0xFFFF marker", hex("40" "02" "00" "FEFF" "00000000" "10000000"), 0x0406},
        {"PART_WRITE length word not the data", hex("41" "02" "00" "FFFF" "00000000" "05000000" "01020304"), 0x0405},
        {"PART_FORMAT database partition", hex("3F03"), 0x0404},
        {"LED_EX2 reserved byte set", led, 0x0406},
        {"LED_EX2 one byte short", Bytes(led.begin(), led.end() - 1), 0x0405},
        {"RESET type 1", hex("050100"), 0x0406},
        {"PROVISION state 16", hex("0E10000000"), 0x0406},
        {"OPINFO_GET {1, x, 3, 0} needs 10 bytes", hex("AE01000300" "0100" "0200"), 0x0405},
        {"OPINFO_GET selector 4", hex("AE04"), 0x0406},
        {"mode words, argument 2", cat({hex("AA"), Bytes(16, 0), hex("02000000")}), 0x0406},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, link.status(c.request)) << c.name;
    const SensorSnapshot s = link.sensor->snapshot();
    EXPECT_EQ(3u, s.unknownCommands);
    EXPECT_EQ(8u, s.badLengths);
    EXPECT_EQ(20u, s.badValues);
}

TEST(FirmwareCommands, OverlongFrameIsRefusedByTheDevice) {
    VirtualSensorConfig config = memoryConfig();
    config.usb.maxFrameLength = 16;
    SensorLink link(config);
    EXPECT_EQ(0x0401, link.status(Bytes(17, 0x01)));
    EXPECT_EQ(1u, link.sensor->usb().counters().malformedFrames);
    EXPECT_EQ(0u, link.sensor->snapshot().framesHandled);  // never reached the firmware
}

TEST(FirmwareCommands, SecondRequestBeforeTheReplyWasReadIsFlagged) {
    SensorLink link;
    ASSERT_EQ(0u, link.write(hex("57C409")));
    Bytes reply = link.exchange(kGetVersion);
    EXPECT_EQ(38u, reply.size());  // the reply of the second request
    EXPECT_EQ(1u, link.sensor->usb().counters().requestsBeforeReplyRead);
}

TEST(FirmwareCommands, RandomFramesAlwaysGetAStatus) {
    SensorLink link;
    uint32_t state = 0x2545F491u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int command = 0; command < 256; ++command) {
        // RESET and the mode words may make the device leave: tested on their own.
        if (command == fw::kCmdReset || command == fw::kCmdSensorMode) continue;
        for (size_t length : {0, 1, 2, 4, 5, 8, 9, 12, 16, 20, 24, 36, 37, 124, 300}) {
            Bytes frame(1 + length);
            frame[0] = static_cast<uint8_t>(command);
            for (size_t i = 1; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(next());
            const Bytes reply = link.exchange(frame);
            ASSERT_GE(reply.size(), 2u) << "command " << command << " length " << length;
        }
    }
    EXPECT_TRUE(link.sensor->usb().present());
}

// ---- Capture and events -------------------------------------------------------------

TEST(FirmwareCommands, CaptureTouchFrameReadyInterruptAndEvent) {
    SensorLink link;
    EXPECT_EQ(0, link.status(kEventConfigFrameReady));
    EXPECT_EQ(kStatusOk, link.exchange(kFrameAcqMode1));
    EXPECT_EQ(1, link.sensor->snapshot().acquisition);
    EXPECT_EQ(0u, link.sensor->usb().queuedInterrupts());

    link.sensor->scenario().touch(3, 85);
    // Finger present; finger, frame and event reasons; frame counter 1; event counter 1.
    EXPECT_EQ(hex("02070000000101"), link.interrupt());
    // One frame-ready event: id 24, data 1 = frame counter, data 2 = quality 85.
    EXPECT_EQ(hex("0000" "0100" "0000" "18000000" "01000000" "55000000"), link.exchange(kEventReadLong));
    // Reading from sequence number 1 acknowledges it.
    EXPECT_EQ(hex("0000" "0000" "0000"), link.exchange(hex("87" "0100" "2000" "01000000")));

    EXPECT_EQ(hex("CB05"), link.exchange(kFrameAcqMode1));  // the frame is not finished yet
    EXPECT_EQ(kStatusOk, link.exchange(kFrameFinish));
    EXPECT_EQ(hex("CC05"), link.exchange(kFrameFinish));
    const SensorSnapshot s = link.sensor->snapshot();
    EXPECT_EQ(3u, s.lastFrameFinger);
    EXPECT_EQ(85u, s.lastFrameQuality);
    EXPECT_EQ(1, s.frameCounter);
}

TEST(FirmwareCommands, FrameAcquisitionFormsAndAFingerAlreadyThere) {
    SensorLink link;
    struct Case {
        Bytes request;
        uint32_t flags;
        uint8_t mode;
    } cases[] = {{kFrameAcqNoOptions, 0x02, 0}, {kFrameAcqMode1, 0x11, 1}, {kFrameAcqMode2, 0x04, 2},
                 {kFrameAcqMode3, 0x01, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(kStatusOk, link.exchange(c.request));
        const SensorSnapshot s = link.sensor->snapshot();
        EXPECT_EQ(1, s.acquisition);
        EXPECT_EQ(c.flags, s.acquisitionFlags);
        EXPECT_EQ(c.mode, s.acquisitionMode);
        EXPECT_EQ(kStatusOk, link.exchange(kFrameFinish));
    }
    // A second acquisition before any frame arms anew with its own settings.
    EXPECT_EQ(kStatusOk, link.exchange(kFrameAcqMode1));
    EXPECT_EQ(kStatusOk, link.exchange(kFrameAcqMode2));
    EXPECT_EQ(2, link.sensor->snapshot().acquisitionMode);
    EXPECT_EQ(kStatusOk, link.exchange(kFrameFinish));
    // A finger on the sensor before the acquisition: the frame is taken at once.
    link.sensor->scenario().touch(7, 60);
    EXPECT_EQ(hex("02010000000000"), link.interrupt());  // finger only: nothing armed, no events enabled
    EXPECT_EQ(kStatusOk, link.exchange(kFrameAcqMode1));
    EXPECT_EQ(hex("02020000000100"), link.interrupt());
    EXPECT_EQ(2, link.sensor->snapshot().acquisition);
}

TEST(FirmwareCommands, EventReadLegacyFormPendingAndSequenceWrap) {
    SensorLink link;
    // Tap (3) and swipe up (6) enabled.
    EXPECT_EQ(0, link.status(cat({hex("86"), hex("48000000"), Bytes(12, 0), hex("48000000"), Bytes(12, 0),
                                  hex("00000000")})));
    Scenario& scenario = link.sensor->scenario();
    scenario.gesture(Gesture::SwipeUp);
    EXPECT_EQ(hex("00040000000001"), link.interrupt());
    scenario.gesture(Gesture::SwipeDown);  // not enabled: nothing
    scenario.gesture(Gesture::Tap);
    EXPECT_EQ(hex("00040000000002"), link.interrupt());
    EXPECT_EQ(0u, link.sensor->usb().queuedInterrupts());

    // Long form, one wanted: one event, one pending behind it.
    EXPECT_EQ(hex("0000" "0100" "0100" "06000000" "00000000" "00000000"),
              link.exchange(hex("87" "0000" "0100" "01000000")));
    // Legacy form from sequence 1: pending counts every unacknowledged event.
    EXPECT_EQ(hex("0000" "0100" "0100" "03000000" "00000000" "00000000"), link.exchange(hex("87" "0100" "2000")));
    // A sequence number outside the queue acknowledges nothing.
    EXPECT_EQ(hex("0000" "0100" "0000" "03000000" "00000000" "00000000"),
              link.exchange(hex("87" "9000" "2000" "01000000")));
    EXPECT_EQ(hex("0000" "0000" "0000"), link.exchange(hex("87" "0200" "2000" "01000000")));

    // A firmware that knows only the legacy request refuses the long one (111 on the host).
    scenario.setLegacyEventReadOnly(true);
    EXPECT_EQ(0x0405, link.status(kEventReadLong));
    EXPECT_EQ(0, link.status(hex("87" "0200" "2000")));
}

TEST(FirmwareCommands, EventConfigKeepsEnabledEventsAndRestartsNumbering) {
    SensorLink link;
    // Finger down and up (ids 1, 2).
    const Bytes downUp = cat({hex("86"), hex("06000000"), Bytes(12, 0), hex("06000000"), Bytes(12, 0),
                              hex("00000000")});
    EXPECT_EQ(0, link.status(downUp));
    link.sensor->scenario().touch(4, 70);
    link.sensor->scenario().lift();
    EXPECT_EQ(2u, link.sensor->snapshot().queuedEvents);
    // Finger up only: the finger-down event goes, the finger-up one stays as number 0.
    const Bytes reply = link.exchange(cat({hex("86"), hex("04000000"), Bytes(12, 0), hex("04000000"), Bytes(12, 0),
                                           hex("00000000")}));
    ASSERT_EQ(66u, reply.size());
    EXPECT_EQ(1u, u32At(reply, 2 + 32));  // one id enabled
    EXPECT_EQ(1u, u32At(reply, 2 + 56));  // one event kept
    EXPECT_EQ(0u, u16At(reply, 2 + 60));  // no finger on the sensor
    EXPECT_EQ(0u, u16At(reply, 2 + 62));  // numbering restarts
    EXPECT_EQ(hex("0000" "0100" "0000" "02000000" "04000000" "00000000"), link.exchange(kEventReadLong));

    // The finger-up event was handed out (not yet acknowledged): the next configuration
    // drops it although its id stays enabled, or a host that restarts its numbering
    // from the reply would read it twice.
    link.sensor->scenario().touch(4, 70);
    const Bytes withFinger = link.exchange(downUp);
    EXPECT_EQ(1u, u16At(withFinger, 2 + 60));
    EXPECT_EQ(0u, u32At(withFinger, 2 + 56));  // nothing kept
    EXPECT_EQ(0u, link.sensor->snapshot().queuedEvents);
}

// ---- Information, storage, settings -------------------------------------------------

TEST(FirmwareCommands, IotaFindReturnsRecordsOfOneTypeInChunks) {
    SensorLink link;
    // Type 9: one 16-byte record {0x00020001, 7, 0x11, six zero bytes}.
    EXPECT_EQ(hex("0000" "14000000" "1000" "0900" "01000200" "07000000" "1100" "000000000000"),
              link.exchange(hex("8E" "0900" "0200" "00000000" "00000000" "00000000")));
    // No record of type 5: total 0.
    EXPECT_EQ(hex("0000" "00000000"), link.exchange(hex("8E" "0500" "0200" "00000000" "00000000" "00000000")));

    // Type 26 (64 data bytes) in chunks of 30: 68 bytes come as 30 + 30 + 8.
    link.sensor->scenario().setIotaChunkLimit(30);
    Bytes whole;
    for (uint32_t offset = 0; offset < 68;) {
        const Bytes reply = link.exchange(cat({hex("8E" "1A00" "0200" "00000000"), le32(offset), hex("00000000")}));
        ASSERT_GE(reply.size(), 6u);
        EXPECT_EQ(68u, u32At(reply, 2));
        const size_t chunk = reply.size() - 6;
        EXPECT_EQ(offset + 30 <= 68 ? 30u : 68u - offset, chunk);
        whole.insert(whole.end(), reply.begin() + 6, reply.end());
        offset += static_cast<uint32_t>(chunk);
    }
    ASSERT_EQ(68u, whole.size());
    EXPECT_EQ(hex("4000" "1A00"), Bytes(whole.begin(), whole.begin() + 4));
    EXPECT_EQ(0xA0, whole[4]);
    EXPECT_EQ(0xDF, whole[67]);
}

TEST(FirmwareCommands, PartitionWriteReadFormat) {
    SensorLink link;
    EXPECT_EQ(hex("0000" "04000000"), link.exchange(hex("41" "02" "00" "FFFF" "10000000" "04000000" "DEADBEEF")));
    EXPECT_EQ(hex("0000" "08000000" "0000" "FFFFDEADBEEFFFFF"),
              link.exchange(hex("40" "02" "00" "FFFF" "0E000000" "08000000")));
    // A read running past the end stops there.
    EXPECT_EQ(hex("0000" "04000000" "0000" "FFFFFFFF"), link.exchange(hex("40" "02" "00" "FFFF" "FC0F0000" "10000000")));
    // A write running past the end is refused whole.
    EXPECT_EQ(0x0406, link.status(hex("41" "02" "00" "FFFF" "FE0F0000" "04000000" "01020304")));
    EXPECT_EQ(0xDE, link.sensor->partition(2).at(16));

    EXPECT_EQ(0, link.status(hex("3F02")));
    EXPECT_EQ(Bytes(4096, 0xFF), link.sensor->partition(2));
}

TEST(FirmwareCommands, LedConfigurationsAreKept) {
    SensorLink link;
    Bytes led(125, 0);
    led[0] = 0x39;
    led[1] = 0xE8;  // total duration 1000
    led[2] = 0x03;
    led[5] = 0x11;  // step 0, bytes 0-1
    led[9] = 0x22;  // step 0, bytes 4-7
    EXPECT_EQ(0, link.status(led));
    const SensorSnapshot s = link.sensor->snapshot();
    ASSERT_EQ(1u, s.ledConfigs.size());
    EXPECT_EQ(Bytes(led.begin() + 1, led.end()), s.ledConfigs[0]);
}

TEST(FirmwareCommands, ModeWordsAndDftDecideTheNextBoot) {
    SensorLink link;
    // Enter the second boot loader: word 0 kept, word 1 := (w & 0xFF7FFFFF) | 0x10000.
    EXPECT_EQ(0, link.status(hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00000100" "00000000")));
    EXPECT_EQ(0x10000u, link.sensor->snapshot().modeWords[1]);
    EXPECT_EQ(0x41, link.exchange(kGetVersion).at(13));  // still 'A' until the next boot

    const uint64_t mark = winapi::usbArrivalCount();
    link.close();
    link.sensor->scenario().reset();
    ASSERT_EQ(0u, winapi::usbWaitArrival(link.sensor->usb().interfacePath().c_str(), mark, SensorLink::kGuardMs));
    ASSERT_TRUE(link.open());
    EXPECT_EQ(0x42, link.exchange(kGetVersion).at(13));  // 'B'
    EXPECT_EQ(0x0401, link.status(kFrameAcqMode1));       // the boot loader knows no capture

    // DFT write of eight zero bytes: back to the firmware at the next boot.
    Bytes zeros(8, 0);
    WINUSB_SETUP_PACKET setup{0x40, 0x15, 0, 0, 8};
    ULONG n = 0;
    ASSERT_TRUE(WinUsb_ControlTransfer(link.usb, setup, zeros.data(), 8, &n, nullptr));
    EXPECT_EQ(0u, link.sensor->snapshot().modeWords[1]);
    // Any other DFT content is refused (the request stalls).
    Bytes other(8, 0x55);
    EXPECT_FALSE(WinUsb_ControlTransfer(link.usb, setup, other.data(), 8, &n, nullptr));

    // SBL mode on, then off again.
    EXPECT_EQ(0, link.status(hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00004000" "00000000")));
    EXPECT_EQ(0x400000u, link.sensor->snapshot().modeWords[1]);
    EXPECT_EQ(0, link.status(hex("AA" "FFFFFFFF" "FFFFBFFF" "00000000" "00008000" "00000000")));
    EXPECT_EQ(0x800000u, link.sensor->snapshot().modeWords[1]);
}

TEST(FirmwareCommands, ResetLeavesAfterTheReplyAndStartInfoTellsIt) {
    SensorLink link;
    Bytes info = link.exchange(hex("19"));
    ASSERT_EQ(68u, info.size());
    EXPECT_EQ(1, info[2]);               // power-on start
    EXPECT_EQ(0, info[3]);
    EXPECT_EQ(1u, u32At(info, 2 + 14));  // first boot

    const uint64_t mark = winapi::usbArrivalCount();
    EXPECT_EQ(kStatusOk, link.exchange(hex("050200")));
    EXPECT_FALSE(link.sensor->usb().present());  // gone once its reply was read
    link.close();
    ASSERT_EQ(0u, winapi::usbWaitArrival(link.sensor->usb().interfacePath().c_str(), mark, SensorLink::kGuardMs));
    ASSERT_TRUE(link.open());
    info = link.exchange(hex("19"));
    ASSERT_EQ(68u, info.size());
    EXPECT_EQ(2, info[2]);  // started after a reset
    EXPECT_EQ(2, info[3]);  // of type 2
    EXPECT_EQ(2u, u32At(info, 2 + 14));
}

TEST(FirmwareCommands, ProvisioningIsKeptInFlash) {
    SensorLink link;
    EXPECT_EQ(0, link.status(hex("0E04000000")));
    EXPECT_EQ(4, link.exchange(kGetVersion).at(2 + 35));
    EXPECT_EQ(4, link.sensor->snapshot().provisioningState);
    EXPECT_EQ(1u, link.sensor->snapshot().flashWrites);
}

// A sensor whose provisioning state requires the secure channel runs in clear only
// what a host sends before a session exists; everything else is refused (0x0404) and
// not run. Without a channel every command runs in clear. The idle time-out is not
// among them (a host sends it before a session only over SPI; this device is on USB),
// and mode words only with the host's own three updates and argument 0.
TEST(FirmwareCommands, WithoutASessionASecureSensorRunsOnlyWhatComesBeforeOne) {
    struct Frame {
        const char* name;
        Bytes request;
        bool beforeSession;  // sent before a session exists
    };
    const Frame frames[] = {
        {"GET_VERSION", hex("01"), true},
        {"GET_STARTINFO", hex("19"), true},
        {"IOTA_FIND type 9", hex("8E" "0900" "0200" "00000000" "00000000" "00000000"), true},
        {"FRAME_STATE_GET frame dimension", hex("82" "000000000000" "02" "07"), true},
        {"STORAGE_INFO_GET", hex("3E"), true},
        // Mode words: masks FFFFFFFF and FF7FFFFF or FFBFFFFF, values 0 and 0x10000,
        // 0x400000 or 0x800000, argument 0; all little-endian.
        {"SENSOR_MODE second boot loader", hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00000100" "00000000"), true},
        {"SENSOR_MODE SBL on", hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00004000" "00000000"), true},
        {"SENSOR_MODE SBL off", hex("AA" "FFFFFFFF" "FFFFBFFF" "00000000" "00008000" "00000000"), true},
        {"SENSOR_MODE SBL off under the SBL-on mask", hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00008000" "00000000"),
         false},
        {"SENSOR_MODE word 0 changed", hex("AA" "FFFFFFFF" "FFFF7FFF" "01000000" "00000100" "00000000"), false},
        {"SENSOR_MODE all of word 1", hex("AA" "FFFFFFFF" "00000000" "00000000" "FFFFFFFF" "00000000"), false},
        {"TIDLE_SET 200 ms", hex("57C409"), false},
        {"PART_READ host partition", hex("40" "02" "00" "FFFF" "00000000" "04000000"), true},
        {"FRAME_STATE_GET LNA baseline", hex("82" "000000000000" "02" "02"), false},
        {"PART_READ database area", hex("40" "03" "00" "FFFF" "00000000" "04000000"), false},
        {"PEEK", hex("07" "10000000" "00"), false},
        {"PROVISION 4", hex("0E04000000"), false},
        {"DB2_GET_DB_INFO", hex("9E01"), false},
        {"MIS_ENROLL start", hex("96" "01000000" "00000000" "00000000"), false},
        {"LED_EX2", cat({hex("39"), Bytes(124, 0)}), false},
    };
    for (uint8_t provisioning : {0, 1, 2, 3, 4, 5, 15}) {
        SCOPED_TRACE(int(provisioning));
        const bool secure = provisioning != 0 && provisioning != 1 && provisioning != 4;
        VirtualSensorConfig config = memoryConfig();
        config.factory.provisioningState = provisioning;
        SensorLink link(config);
        uint32_t refused = 0;
        for (const Frame& f : frames) {
            SCOPED_TRACE(f.name);
            const uint32_t before = link.sensor->snapshot().framesHandled;
            const Bytes reply = link.exchange(f.request);
            EXPECT_EQ(before + 1, link.sensor->snapshot().framesHandled);
            if (secure && !f.beforeSession) {
                ++refused;
                EXPECT_EQ(hex("0404"), reply);
            } else {
                ASSERT_GE(reply.size(), 2u);
            }
            EXPECT_EQ(refused, link.sensor->snapshot().clearRefused);
        }
        // What ran in clear, by command id.
        const std::vector<uint8_t> ran = link.sensor->snapshot().clearCommands;
        const std::vector<uint8_t> expected =
            secure ? std::vector<uint8_t>{0x01, 0x19, 0x3E, 0x40, 0x82, 0x8E, 0xAA}
                   : std::vector<uint8_t>{0x01, 0x07, 0x0E, 0x19, 0x39, 0x3E, 0x40, 0x57, 0x82, 0x8E, 0x96, 0x9E, 0xAA};
        EXPECT_EQ(expected, ran);
        // PROVISION ran only where the sensor needs no channel.
        EXPECT_EQ(secure ? provisioning : 4, link.sensor->snapshot().provisioningState);
    }
}

TEST(FirmwareCommands, RomBootLoaderAnswersVersionAndNothingOfTheFirmware) {
    VirtualSensorConfig config = memoryConfig();
    config.factory.bootMode = fw::BootMode::RomBootLoader;
    SensorLink link(config);
    EXPECT_EQ(0x43, link.exchange(kGetVersion).at(13));  // 'C'
    EXPECT_EQ(0x0401, link.status(hex("3E")));
    EXPECT_EQ(0x0401, link.status(kEventReadLong));
}

// ---- Image data -------------------------------------------------------------------------

TEST(FirmwareCommands, FrameReadAndStreamGiveTheSameImage) {
    SensorLink link;
    EXPECT_EQ(0x05B6, link.status(hex("7F" "0000" "0000" "FFFF" "0300")));  // no frame yet
    link.sensor->scenario().touch(2, 90);
    EXPECT_EQ(0, link.status(kFrameAcqMode1));

    Bytes chunked;
    for (uint16_t seq = 0;; ++seq) {
        const Bytes reply = link.exchange(cat({hex("7F"), le16(seq), hex("0000" "FFFF" "0300")}));
        ASSERT_GE(reply.size(), 10u);
        EXPECT_EQ(seq, u16At(reply, 4));
        EXPECT_EQ(1u, u16At(reply, 6));  // frame counter
        chunked.insert(chunked.end(), reply.begin() + 10, reply.end());
        if (u16At(reply, 2) & 0x01) break;
        ASSERT_LT(seq, 10);
    }
    EXPECT_EQ(144u * 160u, chunked.size());

    Bytes streamed;
    for (int piece = 0;; ++piece) {
        const Bytes reply = link.exchange(hex("8B" "0020"));  // up to 8192 bytes
        ASSERT_GE(reply.size(), 14u);
        EXPECT_EQ(0u, u32At(reply, 2));
        streamed.insert(streamed.end(), reply.begin() + 14, reply.end());
        if (u16At(reply, 10) == 0x03) break;
        ASSERT_LT(piece, 10);
    }
    EXPECT_EQ(chunked, streamed);
    EXPECT_EQ(0x05B6, link.status(hex("8B" "0020")));  // streamed whole

    // The baseline: 12-byte header, then 16128 bytes.
    const Bytes baseline = link.exchange(hex("82" "000000000000" "02" "02"));
    ASSERT_EQ(16128u + 14u, baseline.size());
    EXPECT_EQ(2u, u32At(baseline, 2));
    EXPECT_EQ(16128u, u32At(baseline, 6));
}

// ---- Reply faults --------------------------------------------------------------------------

TEST(FirmwareCommands, ArmedFaultsShapeTheNextReplies) {
    SensorLink link;
    Scenario& scenario = link.sensor->scenario();
    scenario.forceStatus(fw::kCmdFrameAcq, fw::kStatusAcquireRetry, 2);
    EXPECT_EQ(hex("EA06"), link.exchange(kFrameAcqMode1));
    EXPECT_EQ(hex("EA06"), link.exchange(kFrameAcqMode1));
    EXPECT_EQ(0, link.sensor->snapshot().acquisition);  // a forced status runs nothing
    EXPECT_EQ(kStatusOk, link.exchange(kFrameAcqMode1));

    scenario.truncateReply(fw::kCmdGetVersion, 3);
    EXPECT_EQ(hex("0000A0"), link.exchange(kGetVersion));
    scenario.corruptReply(fw::kCmdGetVersion, 13, 0x03);  // product id 'A' -> 'B'
    EXPECT_EQ(0x42, link.exchange(kGetVersion).at(13));
    scenario.truncateReply(kAnyCommand, 1);
    EXPECT_EQ(hex("00"), link.exchange(hex("57C409")));
    EXPECT_EQ(38u, link.exchange(kGetVersion).size());

    // A reply held far longer than the reader waits.
    scenario.delayReply(fw::kCmdGetVersion, 600000);
    ASSERT_TRUE(link.setTimeout(0x82, 50));
    Bytes reply;
    ASSERT_EQ(0u, link.write(kGetVersion));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), link.read(&reply));
}

}  // namespace
}  // namespace test
}  // namespace vsensor
