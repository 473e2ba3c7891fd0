// Checks of the rule that nothing needing the secure channel travels in clear: every
// door through which such a command leaves the sensor module answers 204 without a
// frame reaching the sensor, and what the virtual sensor received in clear holds only
// commands that run without a session by design (the list written here by hand from
// the command layouts, apart from the module's own).
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "orbinHarness.h"
#include "virtualSensor/virtualSensor.h"

namespace orbintest {

// Ids that may arrive in clear: version, reset, start information, storage
// information, partition format/read/write (host partition), idle time-out, patch,
// frame state (frame dimension), IOTA, pairing, secure-bio connect, mode words.
inline const std::vector<uint8_t> kClearCommandIds = {1, 5, 25, 62, 63, 64, 65, 87, 125, 130, 142, 147, 166, 170};

// The sensor never had to refuse a frame in clear, and what it ran in clear is all on
// the list.
inline void expectOnlyListedCommandsInClear(const vsensor::SensorSnapshot& s) {
    EXPECT_EQ(0u, s.clearRefused);
    for (uint8_t id : s.clearCommands) {
        EXPECT_TRUE(std::find(kClearCommandIds.begin(), kClearCommandIds.end(), id) != kClearCommandIds.end())
            << "command " << int(id) << " ran in clear";
    }
}

// Every door of a command that needs the channel answers 204 and writes nothing.
inline void expectProtectedCommandsRefused(OrbinSensorContext* hSensor, const std::function<uint32_t()>& framesHandled) {
    const VobModuleInterface& ops = vobGetModuleDef(0)->iface;
    auto ioctl = [&](u32 op, Bytes input) {
        BlobData in = {static_cast<u32>(input.size()), input.empty() ? nullptr : input.data()};
        Bytes reply(64);
        BlobData out = {static_cast<u32>(reply.size()), reply.data()};
        ActionInfo action = {99, 99};
        return ops.pfnIoctl(hSensor, &action, op, &in, &out);
    };
    struct Door {
        const char* name;
        std::function<u32()> call;
    };
    const Door doors[] = {
        {"database information (io-control 3)", [&] { return ioctl(VOB_IOCTL_CODE_SEND_ANY_COMMAND, hex("9E01")); }},
        {"enrolment start (io-control 3)",
         [&] { return ioctl(VOB_IOCTL_CODE_SEND_ANY_COMMAND, hex("96" "01000000" "00000000" "00000000")); }},
        {"identification (io-control 3)",
         [&] { return ioctl(VOB_IOCTL_CODE_SEND_ANY_COMMAND, hex("99" "01000000" "00000000" "00000000")); }},
        {"a frame state other than the frame dimension (io-control 3)",
         [&] { return ioctl(VOB_IOCTL_CODE_SEND_ANY_COMMAND, hex("82" "000000000000" "02" "02")); }},
        {"LED configuration", [&] { return ioctl(VOB_IOCTL_CODE_LED_CONFIGURE, Bytes(ORBIN_LED_CONFIG_SIZE, 0)); }},
        {"format of the database partition", [&] { return ioctl(VOB_IOCTL_CODE_PARTITION_FORMAT, hex("03")); }},
        {"operation information", [&] { return ioctl(VOB_IOCTL_CODE_FW_OPINFO_GET, hex("00")); }},
        {"capture start",
         [&] {
             ActionInfo action = {99, 99};
             return ops.pfnCaptureStart(hSensor, &action, 0, 1, 0);
         }},
        {"event configuration",
         [&] {
             ActionInfo action = {99, 99};
             return ops.pfnEventConfig(hSensor, &action, EVENT_TAP);
         }},
        {"register read", [&] {
             u32 value = 0;
             return orbinCmdPeek(hSensor, 0x100, 0, &value);
         }},
    };
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        const uint32_t before = framesHandled();
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, door.call());
        EXPECT_EQ(before, framesHandled());
        EXPECT_TRUE(log.contains("refused: no secure session"));
    }
}

}  // namespace orbintest
