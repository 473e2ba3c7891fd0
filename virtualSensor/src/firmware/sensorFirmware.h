// The virtual sensor's firmware: the Firmware the USB device hands its frames to.
// It owns the device state, the flash store, the modules and their registry, the
// armed reply faults and the reply held back; the dispatch is in dispatch.cpp.
#pragma once

#include <bitset>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmwareCore.h"
#include "virtualSensor/firmware.h"
#include "virtualSensor/scenario.h"
#include "virtualSensor/virtualSensor.h"

namespace vsensor {

class SignalBoard;

class SensorFirmware : public Firmware, private FirmwareContext {
public:
    // Puts the modules together and loads the flash (the factory state when there is
    // no file yet, which is then written). Null with *error on a refused flash file,
    // a failed first write, or modules that do not fit together.
    static std::shared_ptr<SensorFirmware> create(const FlashState& factory, std::unique_ptr<FlashStore> store,
                                                  std::shared_ptr<SignalBoard> signals, std::string* error);
    ~SensorFirmware() override;

    // ---- Firmware (called by the USB device) ------------------------------------------
    void attach(FirmwareHost* host) override;
    void detach() override;
    FirmwareReply handleFrame(const std::vector<uint8_t>& frame) override;
    bool tlsState(uint16_t* state) override;
    bool dftWrite(const std::vector<uint8_t>& data) override;
    bool sessionStart(uint16_t value) override;
    bool sessionState(uint8_t* state) override;
    bool sessionEnd() override;
    void onReset() override;

    // ---- Scenario side -----------------------------------------------------------------
    void touch(const FingerTouch& touch);
    void lift();
    void gesture(uint8_t eventId);
    void arm(const ReplyFault& fault);
    void clearFaults();
    bool release();
    void setProductOverride(int productId);
    void setLegacyEventReadOnly(bool on);
    void setIotaChunkLimit(uint32_t bytes);
    void setEnrolTouches(uint32_t touches);
    // Mode word 1 bit kModeBootLoader, written to flash; the next boot obeys it.
    bool setBootLoader(bool on);

    SensorSnapshot snapshot() const;
    Bytes partitionData(uint8_t id) const;
    Bytes flashExtra(const std::string& name) const;
    std::string lastFlashError() const;

private:
    SensorFirmware(std::unique_ptr<FlashStore> store, std::shared_ptr<SignalBoard> signals);

    // ---- FirmwareContext -----------------------------------------------------------
    FlashState& flash() override { return flash_; }
    void flashChanged() override { flashDirty_ = true; }
    uint64_t flashGeneration() const override { return flashGeneration_; }
    SessionState& session() override { return session_; }
    const PhysicalState& world() const override { return world_; }
    const SensorProfile& profile() const override { return profile_; }
    uint32_t iotaChunkLimit() const override { return iotaChunkLimit_; }
    bool legacyEventReadOnly() const override { return legacyEventRead_; }
    int productOverride() const override { return productOverride_; }
    uint32_t enrolTouches() const override { return enrolTouches_; }
    void raiseInterrupt(uint8_t reasons) override;
    void leaveBus() override { leaveBus_ = true; }
    void signal(const std::string& what) override;
    void releaseHeld(HoldUntil until) override;

    // One call that may read or change the flash: the firmware's lock, then the flash
    // file's lock (other processes share the file), with the firmware's copy of the
    // flash read again first when another process saved the file since.
    class FlashCall {
    public:
        explicit FlashCall(SensorFirmware& firmware);
        ~FlashCall();
        FlashCall(const FlashCall&) = delete;
        FlashCall& operator=(const FlashCall&) = delete;

    private:
        std::lock_guard<std::mutex> guard_;
        SensorFirmware& firmware_;
    };

    // ---- Inner steps (lock held) ------------------------------------------------------
    // Take the flash file's copy as the flash state (both locks held).
    void reloadFlash();
    // Say why the flash was not written or read again (standard error, debug output).
    void reportFlash(const std::string& what);
    void boot(uint8_t startType, uint8_t resetType);
    FirmwareReply handleLocked(const Bytes& frame);
    Reply dispatch(const Bytes& command);
    // Write the flash when a handler changed it; false (state restored) on failure.
    bool commitFlash();
    // The armed faults that hit a reply of this command (counts taken).
    std::vector<ReplyFault> takeFaults(uint8_t command);
    // Reply frame -> bytes for the wire: plain faults, transport, wire faults.
    Bytes finish(const Reply& reply, bool wrap, const std::vector<ReplyFault>& faults);
    // What must wait until the lock is released: the host to call (leaving the bus).
    FirmwareHost* takeLeave();

    struct Held {
        bool active = false;
        uint64_t ticket = 0;
        uint8_t command = 0;
        HoldUntil until = HoldUntil::Touch;
        bool wrap = false;
        std::function<Reply(FirmwareContext&)> build;
        std::vector<ReplyFault> faults;
    };

    mutable std::mutex lock_;
    FirmwareHost* host_ = nullptr;
    std::unique_ptr<FlashStore> store_;
    std::shared_ptr<SignalBoard> signals_;
    std::vector<std::unique_ptr<FirmwareModule>> modules_;
    CommandRegistry registry_;

    FlashState flash_;
    FlashImage saved_;            // what the flash file holds now
    bool flashDirty_ = false;
    uint64_t flashGeneration_ = 0;
    std::string lastFlashError_;
    SessionState session_;
    PhysicalState world_;
    SensorProfile profile_;
    Held held_;
    bool leaveBus_ = false;

    std::vector<ReplyFault> faults_;
    int productOverride_ = -1;
    bool legacyEventRead_ = false;
    uint32_t iotaChunkLimit_ = 65536;
    uint32_t enrolTouches_ = kDefaultEnrolTouches;
    uint32_t placements_ = 0;  // views handed to touches without a placement of their own

    // Observation.
    uint32_t unknownCommands_ = 0;
    uint32_t badLengths_ = 0;
    uint32_t badValues_ = 0;
    uint32_t framesHandled_ = 0;
    std::bitset<256> clearCommands_;  // command ids run in clear
    uint32_t flashWrites_ = 0;

    friend class FirmwareTestAccess;
};

// Sensor behaviour shared by the modules (defined where the module lives).
// Event queue (eventModule.cpp): queue an event when enabled; *reasons gains
// kReasonEvent when it raises an interrupt. False when the event is not enabled or
// the queue is full (counted).
bool queueEvent(FirmwareContext& ctx, uint8_t id, uint32_t data1, uint32_t data2, uint8_t* reasons);
// Capture (captureModule.cpp): take a frame of the finger on the sensor when an
// acquisition is armed; *reasons gains kReasonFrame.
bool takeFrameIfArmed(FirmwareContext& ctx, uint8_t* reasons);
// Byte 0 of the interrupt record.
uint8_t sensorStateByte(const SessionState& session, const PhysicalState& world);

}  // namespace vsensor
