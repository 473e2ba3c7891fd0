// The virtual sensor's USB device: endpoints, endpoint-0 vendor requests, the
// interrupt queue, resets and re-enumeration, presence, fault injection and checks
// of the host's behaviour. It registers itself in winapi's device list, so every
// device road of the Windows-API layer (WinUSB, the kernel-mode driver codes, the
// host access object, HID collections, the configuration manager) reaches it.
//
// Wire behaviour (see virtualSensor/README.md for the reasons):
// - Command frames: one host write is one frame. On the bulk OUT pipe a transfer
//   ends with a short packet, or with the zero-length packet that the host's
//   SHORT_PACKET_TERMINATE policy adds after a multiple of the packet size; without
//   it the bytes wait for the next write and join the same frame. On endpoint 0,
//   vendor request 0x16 (host to device) carries a frame in chunks: wValue bit 15 =
//   more chunks follow, bit 14 = continues the frame being assembled (clear: starts a
//   new frame), bits 0-2 of the last chunk = the frame length mod 8 (0: the chunk
//   carries no padding); every chunk is a multiple of 8 bytes, at most 4096.
// - Replies: one reply per frame, held until read, from the bulk IN pipe or with
//   vendor request 0x17 (device to host; wValue bit 14 clear starts reading the reply
//   from its beginning, set continues where the last chunk ended; a continuation
//   after the whole reply was read answers 0 bytes). A read shorter than the reply
//   takes its first bytes and leaves the rest for the next read. A request that
//   waits for a reply not produced yet stays pending (the host's time-out applies).
// - Other vendor requests: 0x14 TLS state (IN, 2 bytes), 0x15 DFT write (OUT),
//   0x19 session start (OUT, no data), 0x1A session state (IN, 1 byte), 0x1B session
//   end (OUT, no data), handed to the firmware; any other request stalls.
// - Interrupts: 7-byte records in a bounded FIFO; when full, new records are dropped
//   and counted. Read one per transfer from the interrupt IN pipe, or, on a HID
//   device, as input report 0x12 followed by the 7 bytes.
// - Malformed frames (empty, longer than maxFrameLength) are not passed to the
//   firmware: the device replies with status 0x0401 and counts them. A frame that
//   arrives while the previous reply has not been read completely replaces that reply
//   and is counted as a request sent before the reply was read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "virtualSensor/firmware.h"
#include "winapi/usbdevice.h"

namespace vsensor {

// Interface class the device's interface is listed under.
// {3DAD1A1C-7D52-4891-8CA3-EE9AA3902090}
extern const GUID kSensorInterfaceClass;

// Firmware status of a malformed frame's reply.
constexpr uint16_t kMalformedFrameStatus = 0x0401;

// Endpoint layout of the vendor interface (alternate setting 0).
enum class TransferMode {
    BulkPair,       // bulk OUT 0x01 (index 0), bulk IN 0x82 (index 1)[, interrupt IN 0x83]
    ReplyPipeOnly,  // bulk IN 0x82 (index 0)[, interrupt IN 0x83]; frames go by 0x16
    Endpoint0,      // no bulk pipe[, interrupt IN 0x83]; frames by 0x16, replies by 0x17
};

// Where interrupt records go.
enum class InterruptRoute {
    Pipe,  // interrupt IN 0x83, last pipe of the interface
    Hid,   // HID collections; interface subclass 0x81; no interrupt pipe
    None,  // nowhere (records still queue, nobody can read them)
};

struct UsbDeviceConfig {
    uint16_t vendorId = 0xF057;
    uint16_t productId = 0x5E45;
    uint16_t bcdDevice = 0x0100;
    std::string serial = "VS0001";  // part of the instance id and interface path
    TransferMode mode = TransferMode::BulkPair;
    InterruptRoute interrupts = InterruptRoute::Pipe;
    uint16_t bulkPacketSize = 64;          // wMaxPacketSize of the bulk pipes
    size_t interruptQueueCapacity = 16;    // records held until read
    uint32_t reenumerationDelayMs = 200;   // absent this long after a reset (scaled)
    size_t maxFrameLength = 65536;         // longer frames are malformed
    // HID device only: collection names, each part of one HID path
    // "\\?\HID#VID_vvvv&PID_pppp&MI_01&<name>#...", listed in this order; reports go to
    // the collection named hidReportCollection.
    std::vector<std::string> hidCollections = {"col01", "col04"};
    std::string hidReportCollection = "col04";
};

// Which transfers a fault hits.
enum class Endpoint {
    Request,    // frame writes (bulk OUT, or vendor request 0x16)
    Reply,      // reply reads (bulk IN, or vendor request 0x17)
    Interrupt,  // interrupt pipe reads and HID report reads
    Control,    // vendor requests 0x14, 0x15, 0x19, 0x1A, 0x1B
};

// What the device saw of the host (monotonic; reset by clearCounters).
struct UsbCounters {
    unsigned framesReceived = 0;           // frames passed to the firmware
    unsigned malformedFrames = 0;          // frames refused with kMalformedFrameStatus
    unsigned requestsBeforeReplyRead = 0;  // frames that arrived while a reply waited
    unsigned repliesRead = 0;              // replies read to their last byte
    unsigned stalls = 0;                   // requests the device stalled (unknown or refused)
    unsigned droppedInterrupts = 0;        // records dropped on a full queue
    unsigned departures = 0;               // times the device left (reset, unplug, removal)
};

class VirtualUsbDevice : public winapi::UsbDeviceBackend, public std::enable_shared_from_this<VirtualUsbDevice> {
public:
    // A device with this layout and firmware (attached at once), not plugged yet.
    static std::shared_ptr<VirtualUsbDevice> create(const UsbDeviceConfig& config, std::shared_ptr<Firmware> firmware);
    ~VirtualUsbDevice() override;

    // ---- Scripting: presence ----------------------------------------------------
    // Attach: registered in winapi's device list on first use and present at once
    // (a new generation with fresh volatile state). No effect while attached.
    void plug();
    // Detach at once: open files and handles die, pending transfers end with
    // ERROR_DEVICE_NOT_CONNECTED, the interface leaves the lists. Stays registered.
    void unplug();
    // Unplug and take the device out of winapi's device list (test teardown).
    void remove();
    // Device-side reset: leave now, present again after the re-enumeration delay.
    void reset();
    void setReenumerationDelay(uint32_t milliseconds);

    // ---- Scripting: interrupts ---------------------------------------------------
    // Queue a record (HID device: as report 0x12 + 7 bytes). False when the queue is full.
    bool injectInterrupt(const uint8_t record[7]);
    // HID device only: queue a raw input report (id first, at most the report size
    // of 8 bytes; shorter ones are zero-padded). False when full or not a HID device.
    bool injectHidReport(const std::vector<uint8_t>& report);
    size_t queuedInterrupts() const;

    // ---- Scripting: faults (each one-shot per count, cleared by clearFaults) ------
    // The next `count` transfers on the endpoint fail with `error` (default: a stall,
    // ERROR_GEN_FAILURE). A failed frame write leaves nothing behind.
    void failNext(Endpoint endpoint, unsigned count = 1, DWORD error = ERROR_GEN_FAILURE);
    // The next reply becomes readable only this long (scaled) after its frame.
    void delayNextReply(uint32_t milliseconds);
    // The next reply is cut to its first `length` bytes (a short transfer).
    void truncateNextReply(size_t length);
    // After the device next comes back from a departure, its first `count` interface
    // opens and transfers fail with ERROR_GEN_FAILURE.
    void failAfterReenumeration(unsigned count);
    // The transfer after the next `after` ones finds the device gone: it fails with
    // ERROR_DEVICE_NOT_CONNECTED and the device is unplugged. Every attempt of a
    // transfer counts, so `after` > 0 suits transfers that find their data ready (the
    // second chunk of a reply that waits in full).
    void vanishOnNextTransfer(unsigned after = 0);
    // The device answers the next `checks` presence checks (an interface list, an
    // open) as present and then leaves as by reset(), back after the re-enumeration
    // delay: a sensor that goes between the configuration manager's size query and
    // its list read.
    void leaveAfterPresenceChecks(unsigned checks);
    void clearFaults();

    // ---- Observation ---------------------------------------------------------
    UsbCounters counters() const;
    void clearCounters();
    // Every control transfer's set-up packet in arrival order (all requests).
    std::vector<WINUSB_SETUP_PACKET> controlLog() const;
    void clearControlLog();
    const UsbDeviceConfig& config() const { return config_; }
    Firmware& firmware() const { return *firmware_; }

    // ---- winapi::UsbDeviceBackend -------------------------------------------------
    std::string instanceId() const override;
    std::string interfacePath() const override;
    GUID interfaceClass() const override;
    std::vector<std::string> hidPaths() const override;
    bool present() const override;
    uint32_t generation() const override;
    DWORD openInterface() override;
    DWORD getDescriptor(UCHAR type, UCHAR index, USHORT languageId, UCHAR* buffer, ULONG length,
                        ULONG* transferred) override;
    bool interfaceSettings(UCHAR alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor) const override;
    bool pipeInformation(UCHAR alternateSetting, UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* pipe) const override;
    DWORD writePipe(UCHAR pipeId, const UCHAR* data, ULONG length, bool shortPacketTerminate,
                    ULONG* transferred) override;
    DWORD readPipe(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred, DWORD* retryAfterMs) override;
    DWORD controlTransfer(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG* transferred,
                          DWORD* retryAfterMs) override;
    DWORD resetPipe(UCHAR pipeId) override;
    DWORD readHidReport(size_t collection, UCHAR* buffer, ULONG length, ULONG* transferred) override;
    DWORD removeNode(bool restart) override;
    DWORD setupNode() override;
    DWORD announceDueArrival() override;

    // Size of a HID input report (report id + 7 bytes).
    static constexpr ULONG kHidReportSize = 8;

private:
    VirtualUsbDevice(const UsbDeviceConfig& config, std::shared_ptr<Firmware> firmware);
    struct State;
    class Host;
    struct Ops;  // the device's inner steps, shared by its source files
    friend struct Ops;

    UsbDeviceConfig config_;
    std::shared_ptr<Firmware> firmware_;
    std::unique_ptr<State> state_;
    std::unique_ptr<Host> host_;
};

}  // namespace vsensor
