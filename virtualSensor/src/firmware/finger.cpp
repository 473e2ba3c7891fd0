// The finger on the sensor and navigation gestures, as the firmware sees them: each
// change queues its events, takes a frame when an acquisition waits for one, gives a
// reply held for a touch, and raises one interrupt record.
#include "sensorFirmware.h"

namespace vsensor {

void SensorFirmware::touch(const FingerTouch& touch) {
    FlashCall call(*this);
    uint8_t reasons = 0;
    const bool running = session_.mode == fw::BootMode::Firmware;
    if (world_.fingerPresent && running) queueEvent(*this, fw::kEventFingerUp, world_.fingerId, 0, &reasons);
    world_.fingerPresent = true;
    world_.fingerId = touch.finger;
    world_.quality = touch.quality > 100 ? 100 : touch.quality;
    // A touch without a placement of its own shows a view no other touch showed: the
    // sensor's own numbers lie above the ones scripts may choose.
    if (touch.placement == FingerTouch::kNewPlacement || touch.placement > FingerTouch::kMaxPlacement)
        world_.placement = (FingerTouch::kMaxPlacement + 1u) | (++placements_ & FingerTouch::kMaxPlacement);
    else
        world_.placement = touch.placement;
    world_.fixedPattern = touch.fixedPattern;
    if (!running) return;  // a boot loader does not watch the finger
    reasons |= fw::kReasonFinger;
    queueEvent(*this, fw::kEventFingerDown, world_.fingerId, world_.quality, &reasons);
    takeFrameIfArmed(*this, &reasons);
    releaseHeld(HoldUntil::Touch);
    raiseInterrupt(reasons);
}

void SensorFirmware::lift() {
    FlashCall call(*this);
    if (!world_.fingerPresent) return;
    world_.fingerPresent = false;
    if (session_.mode != fw::BootMode::Firmware) return;
    uint8_t reasons = fw::kReasonFinger;
    queueEvent(*this, fw::kEventFingerUp, world_.fingerId, 0, &reasons);
    raiseInterrupt(reasons);
}

void SensorFirmware::gesture(uint8_t eventId) {
    FlashCall call(*this);
    if (session_.mode != fw::BootMode::Firmware) return;
    uint8_t reasons = 0;
    if (queueEvent(*this, eventId, 0, 0, &reasons) && reasons != 0) raiseInterrupt(reasons);
}

}  // namespace vsensor
