// The firmware behind the virtual USB device: what the device hands it and what it
// answers. The device owns transport (endpoints, endpoint-0 chunking, reply holding,
// interrupt queue, resets); the firmware owns meaning (commands, statuses, state).
//
// Calls into a Firmware are serialised by the device (one at a time, never with the
// device's own lock held), so a firmware needs no lock for its own state as long as
// only the device calls it; it may call its FirmwareHost from inside any of them.
#pragma once

#include <cstdint>
#include <vector>

namespace vsensor {

// The device, as its firmware sees it.
class FirmwareHost {
public:
    virtual ~FirmwareHost() = default;
    // Queue one 7-byte interrupt record for the host (interrupt pipe, or HID input
    // report 0x12 on a HID device). False when the queue is full: the record is
    // dropped (and counted).
    virtual bool raiseInterrupt(const uint8_t record[7]) = 0;
    // Leave the bus now and come back after the re-enumeration delay (for example a
    // switch to or from the boot loader). onReset follows when the device leaves.
    // Not from inside a call that holds a lock which onReset takes.
    virtual void reenumerate() = 0;

    // Replies that come later. Inside handleFrame: the ticket of the frame being
    // handled (0 elsewhere). A firmware that answers a frame with a pending reply
    // keeps the ticket and completes the reply with it once it has one (a scripted
    // touch, say); the host's reads wait until then (their own time-outs apply).
    virtual uint64_t frameTicket() const { return 0; }
    // Complete the pending reply of the frame with this ticket: the bytes become the
    // reply the host reads (the device's reply faults apply). False when that reply
    // is no longer awaited: a later frame replaced it, or the device left since. May
    // be called from any thread, also before handleFrame has returned.
    virtual bool completeReply(uint64_t ticket, std::vector<uint8_t> bytes) { return false; }
};

// One answer to one command frame.
struct FirmwareReply {
    std::vector<uint8_t> bytes;  // the whole reply frame (u16 status first)
    uint32_t delayMs = 0;        // ready for the host this long after the frame
                                 // arrived (scaled by the time-scale hook)
    bool pending = false;        // no reply yet: the firmware completes it later with
                                 // FirmwareHost::completeReply (bytes, delayMs unused)
    bool leaveAfterRead = false; // the device leaves the bus (as by a reset) once the
                                 // host has read this reply to its last byte
};

class Firmware {
public:
    virtual ~Firmware() = default;

    // The device takes this firmware; host stays valid until detach(). Default: kept
    // nowhere.
    virtual void attach(FirmwareHost* host) {}
    virtual void detach() {}

    // One command frame, exactly as one host write carried it (one bulk transfer, or
    // one endpoint-0 transfer reassembled and stripped of its padding). Never empty,
    // never longer than the device's maximum frame length (the device itself refuses
    // those). Every frame gets exactly one reply.
    virtual FirmwareReply handleFrame(const std::vector<uint8_t>& frame) = 0;

    // Vendor request 0x14 (device to host): the 2-byte TLS state word. False: stall.
    virtual bool tlsState(uint16_t* state) {
        *state = 0;
        return true;
    }
    // Vendor request 0x15 (host to device): DFT bytes. False: stall.
    virtual bool dftWrite(const std::vector<uint8_t>& data) { return true; }
    // Vendor request 0x19 (host to device, no data): start a sensor session; value
    // is the request's wValue. False: stall.
    virtual bool sessionStart(uint16_t value) { return true; }
    // Vendor request 0x1A (device to host): the 1-byte session state. False: stall.
    virtual bool sessionState(uint8_t* state) {
        *state = 0;
        return true;
    }
    // Vendor request 0x1B (host to device, no data): end the sensor session.
    virtual bool sessionEnd() { return true; }

    // The device left the bus (reset, re-enumeration, unplug): forget everything
    // volatile. Flash-backed state stays.
    virtual void onReset() {}
};

}  // namespace vsensor
