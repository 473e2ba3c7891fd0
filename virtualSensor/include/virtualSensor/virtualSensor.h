// The whole virtual sensor in one call: the USB device, its firmware, its flash and
// its scenario. Tests create one per case; the console creates one at start-up.
//
//   std::string error;
//   auto sensor = vsensor::VirtualSensor::create({}, &error);   // plugged in, flash
//   sensor->scenario().touch(3, 85);                            // loaded or created
//
// The flash lives in stateDir()/virtual-sensor-<serial>.flash unless the config says
// otherwise; a missing file is created from the factory settings; a damaged one makes
// create fail (the file is left as it is). With scenarioFromEnvironment, the script
// named by $ZEL_SENSOR_SCENARIO starts running at once (a bad script fails create).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "virtualSensor/firmwareProtocol.h"
#include "virtualSensor/scenario.h"
#include "virtualSensor/usbDevice.h"

namespace vsensor {

// What a new flash holds (ignored when a flash file exists).
struct FactorySettings {
    uint32_t buildNumber = 3235317;
    uint8_t major = 10;
    uint8_t minor = 1;
    std::string serial;               // 6 bytes of the version reply; empty: the USB serial
    // 0, 1, 4: no secure channel; 2, 3, 5-15: one required. 3 (the default): not
    // paired yet, and the host may pair it.
    uint8_t provisioningState = 3;
    bool advancedSecurity = false;    // version byte 22 bit 0x01
    bool keySelection = false;        // version byte 23 bit 0x20
    bool productionPart = true;       // version bytes 32-33 bit 0 clear
    fw::BootMode bootMode = fw::BootMode::Firmware;
    uint32_t configVersion[3] = {0x00020001, 0x00000007, 0x0011};  // IOTA type 9
    uint32_t hostPartitionSize = 4096;
    // Slots of the database's pools: user containers, templates, payloads.
    uint16_t databaseUserSlots = 10;
    uint16_t databaseTemplateSlots = 10;
    uint16_t databasePayloadSlots = 40;
    // TLS server: the suite chosen from the host's offer, any row of the table under
    // either security type (0: 0xC005 for certificates, 0x008D for a pre-shared key),
    // and the ServerHello minor version (bit 0x80: record MACs cover the sequence
    // number).
    uint16_t tlsSuite = 0;
    uint8_t tlsMinorVersion = 0x83;
};

struct VirtualSensorConfig {
    UsbDeviceConfig usb;
    FactorySettings factory;
    std::string flashPath;          // empty: FlashStore::defaultPath(usb.serial)
    bool flashInMemory = false;     // keep the flash in this process only (no file)
    bool plug = true;               // plugged in when created
    bool scenarioFromEnvironment = true;  // run $ZEL_SENSOR_SCENARIO's script
};

// A copy of what the firmware holds, for tests to look at.
struct SensorSnapshot {
    fw::BootMode mode = fw::BootMode::Firmware;
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t provisioningState = 0;
    uint32_t modeWords[2] = {0, 0};
    uint8_t startType = 0;
    uint8_t resetType = 0;
    uint32_t boots = 0;

    bool fingerPresent = false;
    int acquisition = 0;             // 0 idle, 1 armed, 2 frame ready
    uint32_t acquisitionFlags = 0;
    uint8_t acquisitionMode = 0;
    uint8_t frameCounter = 0;
    uint32_t lastFrameFinger = 0;
    uint32_t lastFrameQuality = 0;

    std::vector<uint8_t> enabledEvents;  // firmware event ids, ascending
    size_t queuedEvents = 0;
    size_t unreadEvents = 0;  // queued and not yet handed out by an EVENT_READ
    uint16_t firstEventSeq = 0;
    uint32_t droppedEvents = 0;

    uint16_t tidle = 0;
    std::vector<std::vector<uint8_t>> ledConfigs;  // the last LED_EX2 payloads
    uint16_t sessionValue = 0;
    uint8_t sessionState = 0;

    // What the device noticed of the host.
    uint32_t unknownCommands = 0;   // no such command (in this mode)
    uint32_t badLengths = 0;        // payload length wrong for the command
    uint32_t badValues = 0;         // a field out of range
    uint32_t framesHandled = 0;
    // Command ids that arrived in clear (outside a session) and were run, ascending;
    // and the frames refused because they came in clear where a session is required.
    std::vector<uint8_t> clearCommands;
    uint32_t clearRefused = 0;
    uint32_t flashWrites = 0;
    bool replyHeld = false;          // a reply waits for a touch or a release
};

class VirtualSensor {
public:
    // Null with *error when the flash file is refused, the scenario file cannot be
    // read or parsed, or the firmware cannot be put together.
    static std::shared_ptr<VirtualSensor> create(const VirtualSensorConfig& config = VirtualSensorConfig(),
                                                 std::string* error = nullptr);
    // Stops the scenario and takes the device out of the device list.
    ~VirtualSensor();
    VirtualSensor(const VirtualSensor&) = delete;
    VirtualSensor& operator=(const VirtualSensor&) = delete;

    VirtualUsbDevice& usb() const { return *device_; }
    const std::shared_ptr<VirtualUsbDevice>& usbDevice() const { return device_; }
    Scenario& scenario() const { return *scenario_; }

    SensorSnapshot snapshot() const;
    // A partition's bytes (empty when there is no such partition or it holds none).
    std::vector<uint8_t> partition(uint8_t id) const;
    // A flash section kept by a firmware concern ("extra.<name>" of the flash file;
    // empty when there is none).
    std::vector<uint8_t> flashExtra(const std::string& name) const;
    const std::string& flashPath() const { return flashPath_; }
    // Why the last flash write failed (empty when it did not).
    std::string lastFlashError() const;

private:
    VirtualSensor() = default;
    std::shared_ptr<SensorFirmware> firmware_;
    std::shared_ptr<VirtualUsbDevice> device_;
    std::unique_ptr<Scenario> scenario_;
    std::string flashPath_;
};

}  // namespace vsensor
