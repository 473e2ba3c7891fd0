// The factory of the whole virtual sensor: flash, firmware, USB device, scenario.
#include "virtualSensor/virtualSensor.h"

#include <cstdlib>
#include <cstring>

#include "firmware/modules/sensorDatabase.h"
#include "firmware/modules/securityStore.h"
#include "firmware/sensorFirmware.h"
#include "scenario/signalBoard.h"

namespace vsensor {
namespace {

// Names the environment variable holding a scenario script path; create reads it only when
// config.scenarioFromEnvironment is set.
const char kScenarioVariable[] = "ZEL_SENSOR_SCENARIO";
constexpr uint16_t kIotaConfigVersion = 9;
constexpr uint16_t kIotaIpl = 26;
constexpr size_t kIplLength = 64;

// Each record is a little-endian 16-bit data length, then the 16-bit type, then the data. For
// example, the 16-byte config9 record starts 10 00 09 00. Data over 65535 bytes would have its
// length truncated.
void putIota(Bytes& out, uint16_t type, const Bytes& data) {
    putLe16(out, static_cast<uint16_t>(data.size()));
    putLe16(out, type);
    out.insert(out.end(), data.begin(), data.end());
}

// A new sensor's flash, from the factory settings.
FlashState factoryFlash(const VirtualSensorConfig& config) {
    const FactorySettings& f = config.factory;
    FlashState flash;
    flash.version.build = f.buildNumber;
    flash.version.major = f.major;
    flash.version.minor = f.minor;
    // An empty factory serial falls back to the USB serial. The field is zero-padded past the
    // serial's end, and a longer serial is cut to the field's size.
    const std::string serial = f.serial.empty() ? config.usb.serial : f.serial;
    for (size_t i = 0; i < sizeof flash.version.serial; ++i)
        flash.version.serial[i] = i < serial.size() ? static_cast<uint8_t>(serial[i]) : 0;
    flash.version.flags22 = f.advancedSecurity ? 0x01 : 0x00;
    flash.version.flags23 = f.keySelection ? 0x20 : 0x00;
    flash.version.word32 = f.productionPart ? 0 : 1;
    // Only the low four bits of provisioningState are kept.
    flash.provisioning = f.provisioningState & 0x0F;
    flash.modeWords[1] = f.bootMode == fw::BootMode::SecondBootLoader ? fw::kModeBootLoader : 0;
    flash.firmwareValid = f.bootMode != fw::BootMode::RomBootLoader;

    Partition firmware;
    firmware.id = 1;
    firmware.type = 1;
    firmware.offset = 0;
    firmware.size = 0x40000;
    Partition host;
    host.id = 2;
    host.type = 2;
    host.flags = kPartitionHostAccess;
    // The partitions sit back to back. Firmware covers 0 to 0x40000 and host starts at 0x40000.
    // With a hostPartitionSize of 0x8000, the database starts at 0x48000.
    host.offset = firmware.offset + firmware.size;
    host.size = f.hostPartitionSize;
    host.data.assign(host.size, 0xFF);
    Partition database;
    database.id = 3;
    database.type = 3;
    database.offset = host.offset + host.size;
    database.size = 0x10000;
    flash.partitions = {firmware, host, database};
    db::Pools pools;
    pools.users = f.databaseUserSlots;
    pools.templates = f.databaseTemplateSlots;
    pools.payloads = f.databasePayloadSlots;
    flash.database = db::Database::fresh(pools);

    Bytes config9;
    putLe32(config9, f.configVersion[0]);
    putLe32(config9, f.configVersion[1]);
    putLe16(config9, static_cast<uint16_t>(f.configVersion[2]));
    // config9 is 16 bytes: two 32-bit words, the third version value cut to 16 bits, and six zero
    // bytes.
    config9.insert(config9.end(), 6, 0);
    putIota(flash.iotas, kIotaConfigVersion, config9);
    Bytes ipl(kIplLength);
    // Fills the 64 bytes with 0xA0, 0xA1, ... up to 0xDF.
    for (size_t i = 0; i < ipl.size(); ++i) ipl[i] = static_cast<uint8_t>(0xA0 + i);
    putIota(flash.iotas, kIotaIpl, ipl);
    security::programFactory(&flash, f.tlsSuite, f.tlsMinorVersion);
    return flash;
}

}  // namespace

std::shared_ptr<VirtualSensor> VirtualSensor::create(const VirtualSensorConfig& config, std::string* error) {
    // An empty path keeps the flash in memory. Otherwise the path is the configured one, or a
    // default derived from the USB serial.
    const std::string path =
        config.flashInMemory ? std::string() : (config.flashPath.empty() ? FlashStore::defaultPath(config.usb.serial)
                                                                          : config.flashPath);
    // The same board is handed to both the firmware and the scenario.
    auto signals = std::make_shared<SignalBoard>();
    std::shared_ptr<SensorFirmware> firmware =
        SensorFirmware::create(factoryFlash(config), std::unique_ptr<FlashStore>(new FlashStore(path)), signals, error);
    // Returns nullptr with whatever SensorFirmware::create wrote to error.
    if (!firmware) return nullptr;

    std::shared_ptr<VirtualSensor> sensor(new VirtualSensor);
    sensor->firmware_ = firmware;
    sensor->device_ = VirtualUsbDevice::create(config.usb, firmware);
    sensor->scenario_.reset(new Scenario(firmware, signals, sensor->device_));
    sensor->flashPath_ = path;

    // A bad script fails creation before the device appears.
    std::vector<ScenarioStep> steps;
    const char* file = config.scenarioFromEnvironment ? std::getenv(kScenarioVariable) : nullptr;
    // A missing or empty variable means no script.
    if (file != nullptr && file[0] != '\0' && !Scenario::loadFile(file, &steps, error)) return nullptr;
    if (config.plug) sensor->device_->plug();
    // Steps run after the plug call, so when config.plug is set they start with the device
    // present.
    if (!steps.empty()) sensor->scenario_->run(steps);
    return sensor;
}

VirtualSensor::~VirtualSensor() {
    // The scenario holds device_ and goes first, so it is gone before the device is removed.
    scenario_.reset();
    if (device_) device_->remove();
}

// Each accessor forwards to the firmware set in create.
SensorSnapshot VirtualSensor::snapshot() const { return firmware_->snapshot(); }

std::vector<uint8_t> VirtualSensor::partition(uint8_t id) const { return firmware_->partitionData(id); }

std::vector<uint8_t> VirtualSensor::flashExtra(const std::string& name) const { return firmware_->flashExtra(name); }

std::string VirtualSensor::lastFlashError() const { return firmware_->lastFlashError(); }

}  // namespace vsensor
