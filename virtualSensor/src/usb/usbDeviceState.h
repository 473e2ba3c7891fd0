// Inner state of the virtual USB device, shared by its source files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "virtualSensor/usbDevice.h"

namespace vsensor {

using Clock = std::chrono::steady_clock;

// Endpoint addresses of the vendor interface.
constexpr UCHAR kRequestPipe = 0x01;
constexpr UCHAR kReplyPipe = 0x82;
constexpr UCHAR kInterruptPipe = 0x83;
constexpr ULONG kInterruptRecordSize = 7;
constexpr UCHAR kHidInterruptReportId = 0x12;
constexpr UCHAR kHidInterfaceSubClass = 0x81;

// Vendor requests.
constexpr UCHAR kRequestTlsState = 0x14;
constexpr UCHAR kRequestDftWrite = 0x15;
constexpr UCHAR kRequestFrameWrite = 0x16;
constexpr UCHAR kRequestReplyRead = 0x17;
constexpr UCHAR kRequestSessionStart = 0x19;
constexpr UCHAR kRequestSessionState = 0x1A;
constexpr UCHAR kRequestSessionEnd = 0x1B;
constexpr UCHAR kVendorOut = 0x40;
constexpr UCHAR kVendorIn = 0xC0;

// Endpoint-0 command transport.
constexpr USHORT kChunkMore = 0x8000;
constexpr USHORT kChunkContinues = 0x4000;
constexpr USHORT kChunkResidueMask = 0x0007;
constexpr ULONG kChunkMax = 4096;
constexpr ULONG kChunkAlign = 8;

struct VirtualUsbDevice::State {
    mutable std::mutex lock;                // everything below
    std::recursive_mutex firmwareLock;      // one firmware call at a time (re-entered by
                                            // FirmwareHost::reenumerate from inside a call)
    bool registered = false;                // in winapi's device list
    bool attached = false;                  // plugged in
    bool removedByHost = false;             // removed by the configuration manager
    std::atomic<uint32_t> generation{0};    // grows at every departure and plug
    Clock::time_point absentUntil{};        // re-enumeration end
    unsigned firmwareResetsDue = 0;         // departures whose firmware reset has not run
                                            // yet: the device is away until it has
    uint32_t reenumerationDelayMs = 0;

    // Volatile state: lost at every departure.
    std::vector<uint8_t> bulkFrame;         // bulk OUT bytes of a transfer not ended yet
    std::vector<uint8_t> ep0Frame;          // endpoint-0 chunks of a frame being assembled
    bool ep0Assembling = false;
    bool replyWaiting = false;              // a reply (or its rest) not read yet
    std::vector<uint8_t> reply;
    size_t replyCursor = 0;
    Clock::time_point replyReadyAt{};
    bool ep0ReadActive = false;             // a 0x17 read went through the current reply
    std::deque<std::vector<uint8_t>> interrupts;

    // Faults.
    unsigned failCount[4] = {0, 0, 0, 0};
    DWORD failError[4] = {0, 0, 0, 0};
    bool delayArmed = false;
    uint32_t delayMs = 0;
    bool truncateArmed = false;
    size_t truncateTo = 0;
    unsigned failAfterArmed = 0;   // waits for the next departure
    unsigned failAfterActive = 0;  // counting down since the device came back
    bool vanishArmed = false;
    unsigned vanishAfter = 0;      // gated transfers let through before the vanish
    unsigned leaveAfterChecks = 0; // presence checks answered before a reset (0: none armed)

    UsbCounters counters;
    std::vector<WINUSB_SETUP_PACKET> controlLog;

    // Replies that come later (FirmwareHost::completeReply) and departures that
    // follow a reply. Tickets number the frames handed to the firmware.
    uint64_t lastTicket = 0;
    uint64_t handlingTicket = 0;           // the frame inside handleFrame (0: none)
    uint64_t pendingTicket = 0;            // the frame whose reply comes later (0: none)
    uint64_t earlyTicket = 0;              // completed before handleFrame returned
    std::vector<uint8_t> earlyReply;
    bool leaveAfterRead = false;           // the held reply ends with a departure
    bool leaveNow = false;                 // that reply was read: the reader resets

    // Arrival announcement: a thread that tells winapi when the device is back
    // (started at the first departure that returns by itself; joined by the device).
    std::thread arrivalThread;
    std::condition_variable arrivalWake;   // with `lock`
    bool arrivalStop = false;
    bool arrivalDue = false;
    Clock::time_point arrivalAt{};
    uint32_t arrivalGeneration = 0;        // the generation that arrives
    std::shared_ptr<std::atomic<bool>> arrivalGone = std::make_shared<std::atomic<bool>>(false);

    bool presentLocked() const {
        return attached && !removedByHost && firmwareResetsDue == 0 && Clock::now() >= absentUntil;
    }
    void clearVolatileLocked();
};

}  // namespace vsensor
