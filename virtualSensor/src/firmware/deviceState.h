// The virtual sensor's state, shared by every command family: what its flash keeps
// (FlashState, saved in the flash file), what a reset loses (SessionState), and the
// world around it that no reset touches (PhysicalState: the finger on the sensor).
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "virtualSensor/firmwareProtocol.h"
#include "virtualSensor/flashStore.h"

namespace vsensor {

using Bytes = std::vector<uint8_t>;

// ---- Flash ----------------------------------------------------------------------

// The identity the version reply reports (36 data bytes). Flash keeps it whole; the
// product id (byte 11) is the boot mode and byte 35 the provisioning state, both
// filled in when the reply is built.
struct VersionRecord {
    uint32_t word0 = 0x5FE1C5A0;   // bytes 0-3: firmware build time (seconds since 1970)
    uint32_t build = 3235317;      // bytes 4-7
    uint8_t major = 10;            // byte 8
    uint8_t minor = 1;             // byte 9
    uint8_t byte10 = 0;            // sensor silicon revision
    uint8_t byte12 = 0;
    uint8_t byte13 = 0;
    uint8_t flags14 = 0;           // bit 0x04 reported as a device-info flag
    uint8_t byte15 = 0;
    uint8_t serial[6] = {'V', 'S', '0', '0', '0', '1'};  // bytes 16-21
    uint8_t flags22 = 0;           // bit 0x01 advanced security, bit 0x04
    uint8_t flags23 = 0;           // bit 0x20 key selection
    uint8_t reserved24[8] = {};    // bytes 24-31
    uint16_t word32 = 0;           // bit 0: not a production part
    uint8_t byte34 = 0;

    static constexpr size_t kSize = 36;
    Bytes encode(uint8_t productId, uint8_t provisioning) const;
    static bool decode(const Bytes& bytes, VersionRecord* record);
};

// One flash partition. Only partitions marked host-accessible can be read, written
// and formatted by the storage commands; the others are listed but kept by the
// firmware (its own image, the database area).
struct Partition {
    uint8_t id = 0;
    uint8_t type = 0;
    uint16_t flags = 0;     // kPartitionHostAccess
    uint32_t offset = 0;    // place in the flash address space (reported only)
    uint32_t size = 0;
    Bytes data;             // size bytes when stored; empty for firmware-kept areas
};
constexpr uint16_t kPartitionHostAccess = 0x0001;

struct FlashState {
    VersionRecord version;
    uint8_t provisioning = 0;          // low four bits: the provisioning state
    uint32_t modeWords[2] = {0, 0};    // command 170
    bool firmwareValid = true;         // false: boots into the ROM boot loader
    std::vector<Partition> partitions;
    Bytes iotas;                       // IOTA records {u16 length; u16 type; data} back to back
    std::map<std::string, Bytes> keys; // key material by name (TLS server, pairing)
    Bytes database;                    // the database area (database engine)
    std::map<std::string, Bytes> extra;  // what later concerns keep, by name
    std::map<std::string, Bytes> foreign;  // sections this build does not know: kept as read

    FlashState() = default;
    FlashState(const FlashState&) = default;
    FlashState& operator=(const FlashState&) = default;
    ~FlashState();  // wipes the keys

    Partition* partition(uint8_t id);
};

// The flash image of a state and back. Sections: "version", "state" (provisioning,
// mode words, firmware valid), "partition.<id>" (one each), "iota", "key.<name>",
// "database", "extra.<name>"; sections of other names are carried over unchanged.
void storeFlashState(const FlashState& state, FlashImage* image);
bool loadFlashState(const FlashImage& image, FlashState* state, std::string* error);

// ---- Volatile ---------------------------------------------------------------------

namespace db {
struct Resident;  // modules/sensorDatabase.h
}

enum class Acquisition { Idle, Armed, FrameReady };

struct FrameInfo {
    bool valid = false;
    uint32_t fingerId = 0;
    uint32_t quality = 0;
    uint8_t counter = 0;
    uint32_t placement = 0;      // which part of the finger the sensor saw
    bool fixedPattern = false;   // the image shows the sensor surface's fixed pattern
    uint32_t sequence = 0;       // frames taken since boot, this one included (never 0 when valid)
};

struct QueuedEvent {
    uint8_t id = 0;
    uint32_t data1 = 0;
    uint32_t data2 = 0;
    bool answered = false;  // an EVENT_READ handed it out (it waits for its acknowledgement)
};

struct SessionState {
    fw::BootMode mode = fw::BootMode::Firmware;
    uint8_t startType = 1;             // 1 power-on, 2 after a reset
    uint8_t resetType = 0;             // type of the RESET command behind it, 0 external
    uint32_t boots = 0;                // boots since the device was created
    uint8_t resetRequested = 0;        // RESET type while the device is about to leave

    // Capture.
    Acquisition acquisition = Acquisition::Idle;
    uint32_t acqFlags = 0;
    uint32_t acqArgument = 0;
    uint8_t acqMode = 0;               // 0 no option records, 1-3 as the options say
    uint8_t acqOption = 0;
    uint8_t frameCounter = 0;          // 0 until the first frame; never 0 again
    uint32_t framesTaken = 0;          // frames taken since boot (FrameInfo::sequence)
    FrameInfo lastFrame;               // the last frame taken (the image stays here)
    uint32_t streamCursor = 0;         // FRAME_STREAM position in the last frame
    bool streamDone = false;

    // Events.
    std::bitset<128> eventsEnabled;    // queued when they happen
    std::bitset<128> eventsInterrupt;  // also raise an interrupt
    std::deque<QueuedEvent> events;    // oldest first
    uint16_t firstSeq = 0;             // sequence number of events.front()
    uint32_t eventsDropped = 0;        // queue full
    uint32_t eventsKeptAtConfig = 0;

    // Small settings.
    uint16_t tidle = 0;                // TIDLE_SET value (80 us units)
    std::deque<Bytes> ledConfigs;      // the last LED_EX2 payloads, oldest first
    std::map<uint32_t, uint32_t> registers;  // PEEK/POKE
    uint16_t sessionValue = 0;         // vendor request 0x19
    uint8_t sessionState = 0;          // vendor request 0x1A

    // The object database decoded from the flash's database section and indexed,
    // with the section's bytes it stands for (modules/sensorDatabase.cpp).
    std::shared_ptr<db::Resident> database;

    uint16_t nextSeq() const { return static_cast<uint16_t>(firstSeq + events.size()); }
};

// The world around the sensor: a reset does not lift the finger.
struct PhysicalState {
    bool fingerPresent = false;
    uint32_t fingerId = 0;
    uint32_t quality = 0;
    uint32_t placement = 0;      // where the finger lies on the sensor (never 0 while present)
    bool fixedPattern = false;   // the touch shows the sensor surface's fixed pattern
};

// Fixed properties of this sensor model.
struct SensorProfile {
    // FRAME_STATE_GET selector 7, reply data bytes 12-29. The image is d8 columns by
    // d4 rows of 8-bit pixels (the host's image header reports d8 and d4).
    uint16_t frameDimension[9] = {1, 144, 160, 8, 160, 144, 160, 8, 144};
    uint32_t imageWidth() const { return frameDimension[8]; }
    uint32_t imageHeight() const { return frameDimension[4]; }
    uint32_t baselineLength = 16128;   // FRAME_STATE_GET selector 2
    uint32_t frameReadChunk = 4096;    // FRAME_READ bytes per sequence number
    size_t eventCapacity = 64;
    size_t ledHistory = 16;
};

}  // namespace vsensor
