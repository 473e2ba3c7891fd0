// Inner steps of the virtual USB device, shared by its source files and its
// entry points.
#pragma once

#include "usbDeviceState.h"

namespace vsensor {

struct VirtualUsbDevice::Ops {
    // Gate every transfer: presence, then the armed faults, in this order: the device
    // vanishing, transient failures after re-enumeration, failures of the endpoint
    // (endpoint < 0: presence only). Called with the state lock held; *vanish tells
    // the caller to unplug the device once the lock is released.
    static DWORD gateLocked(State& state, int endpoint, bool* vanish);
    // After a gate failure that asked for it: unplug (outside the state lock).
    static DWORD afterGate(VirtualUsbDevice& device, DWORD result, bool vanish);
    // One complete frame from the host: check it, hand it to the firmware, hold the
    // reply. Called without the state lock; notifies winapi.
    static void deliverFrame(VirtualUsbDevice& device, std::vector<uint8_t> frame);
    // Hold a reply for the host (faults applied). State lock held.
    static void storeReplyLocked(State& state, std::vector<uint8_t> bytes, uint32_t delayMs);
    // Take up to length bytes of the held reply. State lock held.
    static ULONG takeReplyLocked(State& state, UCHAR* buffer, ULONG length);
    // Record a departure: new generation, volatile state gone, transient faults
    // armed for the return. State lock held; call afterDeparture once released: it
    // resets the firmware, and only then can the device be present again.
    static void departLocked(State& state);
    static void afterDeparture(VirtualUsbDevice& device);
    // Complete a reply that the firmware answered as pending (FirmwareHost).
    static bool completeReply(VirtualUsbDevice& device, uint64_t ticket, std::vector<uint8_t> bytes);
    // After a transfer that read a reply marked leave-after-read: reset now (called
    // without the state lock).
    static void leaveIfAsked(VirtualUsbDevice& device);
    // Announce the device's return to winapi once it is present again (state lock
    // held; the announcement comes from the arrival thread, or from an arrival wait
    // that finds the return due first).
    static void scheduleArrivalLocked(VirtualUsbDevice& device);
    static void arrivalLoop(VirtualUsbDevice* device);
    // The scheduled return, once due at `now` and the departure's firmware reset has
    // run: taken, and true when the device is back as scheduled (the caller announces
    // it after releasing the lock). State lock held.
    static bool takeDueArrivalLocked(State& state, Clock::time_point now);
    // Queue one interrupt item (counted as dropped when the device is absent or the
    // queue is full) and notify winapi. Called without the state lock.
    static bool queueInterrupt(VirtualUsbDevice& device, std::vector<uint8_t> item);
};

}  // namespace vsensor
