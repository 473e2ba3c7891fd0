// The virtual USB device: identity, presence, descriptors, interrupts, faults and
// observation. Transfers are in usbTransfers.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "usbDeviceOps.h"
#include "winapi/cfgmgr32.h"

namespace vsensor {

const GUID kSensorInterfaceClass = {0x3DAD1A1C, 0x7D52, 0x4891, {0x8C, 0xA3, 0xEE, 0x9A, 0xA3, 0x90, 0x20, 0x90}};

namespace {

const char kInterfaceClassText[] = "{3dad1a1c-7d52-4891-8ca3-ee9aa3902090}";
const char kHidClassText[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char kManufacturer[] = "zelEngTest";
const char kProduct[] = "Virtual fingerprint sensor";

// Formats IDs as uppercase 4-digit hex; for example, vendor 0x1234 and product 0x00AB give
// "VID_1234&PID_00AB".
std::string vidPid(const UsbDeviceConfig& config) {
    char text[32];
    std::snprintf(text, sizeof text, "VID_%04X&PID_%04X", config.vendorId, config.productId);
    return text;
}

// Writes the value low byte first, which is the little-endian order of USB descriptor fields.
void putU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Each char becomes one 16-bit code unit with a zero high byte; the cast to uint8_t keeps bytes
// above 0x7F from sign-extending. For example, "AB" gives {6, type, 'A', 0, 'B', 0}.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(2 + 2 * text.size()));
    out.push_back(USB_STRING_DESCRIPTOR_TYPE);
    for (char c : text) putU16(out, static_cast<uint8_t>(c));
    return out;
}

}  // namespace

// Forwards the firmware's requests to its device.
class VirtualUsbDevice::Host : public FirmwareHost {
public:
    explicit Host(VirtualUsbDevice* device) : device_(device) {}
    // The firmware's interrupt takes the same path as an injected one, and so the same presence
    // and queue-capacity checks apply.
    bool raiseInterrupt(const uint8_t record[7]) override { return device_->injectInterrupt(record); }
    // A reenumeration requested by the firmware is a full reset: a departure, then an arrival
    // scheduled after the delay.
    void reenumerate() override { device_->reset(); }
    // Reads the ticket under the device's state lock, because transfers change handlingTicket
    // under that lock.
    uint64_t frameTicket() const override {
        std::lock_guard<std::mutex> guard(device_->state_->lock);
        return device_->state_->handlingTicket;
    }
    bool completeReply(uint64_t ticket, std::vector<uint8_t> bytes) override {
        return Ops::completeReply(*device_, ticket, std::move(bytes));
    }

private:
    VirtualUsbDevice* device_;
};

// The caller must hold the state lock; this drops in-flight frames, replies, interrupts and
// pending tickets, but leaves faults, counters and presence flags as they are.
void VirtualUsbDevice::State::clearVolatileLocked() {
    bulkFrame.clear();
    ep0Frame.clear();
    ep0Assembling = false;
    replyWaiting = false;
    reply.clear();
    replyCursor = 0;
    ep0ReadActive = false;
    interrupts.clear();
    pendingTicket = 0;
    earlyTicket = 0;
    earlyReply.clear();
    leaveAfterRead = false;
    leaveNow = false;
}

// ---- Inner steps shared with the transfers ----------------------------------------

DWORD VirtualUsbDevice::Ops::gateLocked(State& state, int endpoint, bool* vanish) {
    *vanish = false;
    // Absence is checked first; a negative endpoint only checks presence and never consumes any
    // armed fault.
    if (!state.presentLocked()) return ERROR_DEVICE_NOT_CONNECTED;
    if (endpoint < 0) return ERROR_SUCCESS;
    // Vanish counts down per gated transfer: with after = 2, two transfers pass and the third
    // returns not connected and sets *vanish, so the caller unplugs through afterGate once it has
    // released the lock.
    if (state.vanishArmed && state.vanishAfter > 0) {
        --state.vanishAfter;
    } else if (state.vanishArmed) {
        state.vanishArmed = false;
        *vanish = true;
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    // Failures armed by a reenumeration apply to every endpoint and are used up before the
    // per-endpoint failures.
    if (state.failAfterActive > 0) {
        --state.failAfterActive;
        return ERROR_GEN_FAILURE;
    }
    // Per-endpoint failures return the stored error; only ERROR_GEN_FAILURE is counted as a stall.
    if (state.failCount[endpoint] > 0) {
        --state.failCount[endpoint];
        if (state.failError[endpoint] == ERROR_GEN_FAILURE) ++state.counters.stalls;
        return state.failError[endpoint];
    }
    return ERROR_SUCCESS;
}

DWORD VirtualUsbDevice::Ops::afterGate(VirtualUsbDevice& device, DWORD result, bool vanish) {
    // The unplug happens here, outside the state lock, because unplug takes that lock itself.
    if (vanish) device.unplug();
    return result;
}

// The caller holds the state lock; the new generation makes any arrival scheduled earlier stale,
// and firmwareResetsDue stays nonzero until afterDeparture has reset the firmware.
void VirtualUsbDevice::Ops::departLocked(State& state) {
    ++state.generation;
    ++state.firmwareResetsDue;
    ++state.counters.departures;
    state.clearVolatileLocked();
    // A failure count armed by failAfterReenumeration becomes active at this departure, so it hits
    // the first transfers after the device comes back.
    if (state.failAfterArmed > 0) {
        state.failAfterActive = state.failAfterArmed;
        state.failAfterArmed = 0;
    }
}

// Records the generation at scheduling time, so a later departure makes this arrival stale; the
// arrival thread is started only once and is woken for each new schedule.
void VirtualUsbDevice::Ops::scheduleArrivalLocked(VirtualUsbDevice& device) {
    State& state = *device.state_;
    state.arrivalDue = true;
    state.arrivalAt = state.absentUntil;
    state.arrivalGeneration = state.generation.load();
    if (!state.arrivalThread.joinable()) state.arrivalThread = std::thread(arrivalLoop, &device);
    state.arrivalWake.notify_all();
}

void VirtualUsbDevice::Ops::arrivalLoop(VirtualUsbDevice* device) {
    State& state = *device->state_;
    // A copy of the shared flag stays valid even if the device is destroyed while the announcement
    // runs.
    const std::shared_ptr<std::atomic<bool>> gone = state.arrivalGone;
    std::unique_lock<std::mutex> lock(state.lock);
    while (!state.arrivalStop) {
        // With nothing due, the thread sleeps until a schedule, a completed reset or a stop wakes
        // it.
        if (!state.arrivalDue) {
            state.arrivalWake.wait(lock);
        } else if (Clock::now() < state.arrivalAt) {
            state.arrivalWake.wait_until(lock, state.arrivalAt);
        } else if (takeDueArrivalLocked(state, Clock::now())) {
            lock.unlock();
            winapi::usbDeviceArrived(device);
            if (gone->load()) return;
            lock.lock();
        } else if (state.arrivalDue) {
            state.arrivalWake.wait(lock);  // the firmware reset is still running
        }
    }
}

bool VirtualUsbDevice::Ops::takeDueArrivalLocked(State& state, Clock::time_point now) {
    // A pending firmware reset leaves the arrival due; once it is finished and the time has come,
    // the due flag is cleared whatever the outcome.
    if (!state.arrivalDue || now < state.arrivalAt || state.firmwareResetsDue != 0) return false;
    state.arrivalDue = false;
    // Only the return that was scheduled: a later departure schedules its own.
    return state.generation.load() == state.arrivalGeneration && state.presentLocked();
}

// The firmware is reset outside the state lock but under the recursive firmware lock; the count is
// decremented only after onReset returns.
void VirtualUsbDevice::Ops::afterDeparture(VirtualUsbDevice& device) {
    {
        std::lock_guard<std::recursive_mutex> guard(device.state_->firmwareLock);
        device.firmware_->onReset();
    }
    {
        // Back only now (when its time has come), however late this thread ran: a host
        // never talks to a firmware that a departure is still resetting.
        std::lock_guard<std::mutex> guard(device.state_->lock);
        --device.state_->firmwareResetsDue;
    }
    // Wakes the arrival thread, which may have been waiting for this reset to finish.
    device.state_->arrivalWake.notify_all();
    winapi::usbDeviceNotify();
}

// ---- Life ---------------------------------------------------------------------------

VirtualUsbDevice::VirtualUsbDevice(const UsbDeviceConfig& config, std::shared_ptr<Firmware> firmware)
    : config_(config), firmware_(std::move(firmware)), state_(new State), host_(new Host(this)) {
    // A copy of the delay, so setReenumerationDelay can change it later under the state lock.
    state_->reenumerationDelayMs = config_.reenumerationDelayMs;
}

std::shared_ptr<VirtualUsbDevice> VirtualUsbDevice::create(const UsbDeviceConfig& config,
                                                           std::shared_ptr<Firmware> firmware) {
    // A device without firmware is never created.
    if (!firmware) return nullptr;
    std::shared_ptr<VirtualUsbDevice> device(new VirtualUsbDevice(config, std::move(firmware)));
    // The firmware gets its host only once the device is owned by a shared_ptr, so later calls
    // such as shared_from_this in plug can work.
    device->firmware_->attach(device->host_.get());
    return device;
}

// Stops the arrival thread before the firmware is detached, so that no arrival runs during
// destruction.
VirtualUsbDevice::~VirtualUsbDevice() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->arrivalStop = true;
    }
    state_->arrivalWake.notify_all();
    if (state_->arrivalThread.joinable()) {
        // The announcement may drop the last reference itself (a file closed by it):
        // the thread then ends without touching the device again.
        if (state_->arrivalThread.get_id() == std::this_thread::get_id()) {
            state_->arrivalGone->store(true);
            state_->arrivalThread.detach();
        } else {
            state_->arrivalThread.join();
        }
    }
    // Detached last, so the firmware no longer holds a host pointer into this device.
    firmware_->detach();
}

// ---- Presence -------------------------------------------------------------------------

void VirtualUsbDevice::plug() {
    // Registers the device only once, and announces an arrival only when it was detached; the new
    // generation cancels any scheduled arrival, and both calls are made after the lock is
    // released.
    bool registerNow = false;
    bool arrived = false;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        registerNow = !state_->registered;
        state_->registered = true;
        if (!state_->attached) {
            state_->attached = true;
            state_->removedByHost = false;
            state_->absentUntil = Clock::now();
            state_->arrivalDue = false;
            ++state_->generation;
            state_->clearVolatileLocked();
            arrived = true;
        }
    }
    if (registerNow) winapi::usbDeviceAdd(shared_from_this());
    if (arrived) winapi::usbDeviceArrived(this);
    winapi::usbDeviceNotify();
}

void VirtualUsbDevice::unplug() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // A second unplug returns early, so afterDeparture runs once for each departure.
        if (!state_->attached) return;
        state_->attached = false;
        Ops::departLocked(*state_);
    }
    Ops::afterDeparture(*this);
}

void VirtualUsbDevice::remove() {
    // Unplugs first, then unregisters only if the device was registered, so repeated calls to
    // remove are harmless.
    unplug();
    bool wasRegistered;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        wasRegistered = state_->registered;
        state_->registered = false;
    }
    if (wasRegistered) winapi::usbDeviceRemove(this);
}

// The device stays attached but is marked absent until now plus the delay (after scaling by
// winapi::scaledTimeout), and its return is scheduled for that time.
void VirtualUsbDevice::reset() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!state_->attached) return;
        Ops::departLocked(*state_);
        state_->removedByHost = false;
        state_->absentUntil = Clock::now() + std::chrono::milliseconds(winapi::scaledTimeout(state_->reenumerationDelayMs));
        Ops::scheduleArrivalLocked(*this);
    }
    Ops::afterDeparture(*this);
}

void VirtualUsbDevice::setReenumerationDelay(uint32_t milliseconds) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->reenumerationDelayMs = milliseconds;
}

// Returns INFINITE when nothing is due or the arrival cannot be taken yet, the milliseconds left
// (rounded up) while waiting, and 0 after announcing; for example, 2.3 ms left gives 3.
DWORD VirtualUsbDevice::announceDueArrival() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        const Clock::time_point now = Clock::now();
        if (!state_->arrivalDue) return INFINITE;
        if (now < state_->arrivalAt) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(state_->arrivalAt - now).count();
            // Capped one below INFINITE, so a long real wait is never mistaken for no arrival at
            // all.
            return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
        }
        // Not back as scheduled, or the firmware reset still runs (it notifies when done).
        if (!Ops::takeDueArrivalLocked(*state_, now)) return INFINITE;
    }
    winapi::usbDeviceArrived(this);
    return 0;
}

bool VirtualUsbDevice::present() const {
    bool here;
    bool leave = false;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        here = state_->presentLocked();
        // Only checks that see the device count down; with 3, the third such check starts a reset,
        // while that check still returns true.
        if (here && state_->leaveAfterChecks > 0) leave = --state_->leaveAfterChecks == 0;
    }
    // Callers hold no lock of the layer here (lists, opens), so the departure may
    // notify at once; this check itself still saw the device.
    if (leave) const_cast<VirtualUsbDevice*>(this)->reset();
    return here;
}

uint32_t VirtualUsbDevice::generation() const { return state_->generation.load(); }

// With restart, this behaves like reset; without it, the device stays gone and is marked removed
// by the host until setupNode brings it back.
DWORD VirtualUsbDevice::removeNode(bool restart) {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!state_->attached) return CR_NO_SUCH_DEVNODE;
        Ops::departLocked(*state_);
        if (restart) {
            state_->removedByHost = false;
            state_->absentUntil =
                Clock::now() + std::chrono::milliseconds(winapi::scaledTimeout(state_->reenumerationDelayMs));
            Ops::scheduleArrivalLocked(*this);
        } else {
            state_->removedByHost = true;
        }
    }
    Ops::afterDeparture(*this);
    return CR_SUCCESS;
}

DWORD VirtualUsbDevice::setupNode() {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->attached) return CR_NO_SUCH_DEVNODE;
    // Schedules a return only for a device removed without restart; in every other case it just
    // reports success.
    if (state_->removedByHost) {
        state_->removedByHost = false;
        state_->absentUntil =
            Clock::now() + std::chrono::milliseconds(winapi::scaledTimeout(state_->reenumerationDelayMs));
        Ops::scheduleArrivalLocked(*this);
    }
    return CR_SUCCESS;
}

DWORD VirtualUsbDevice::openInterface() {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->presentLocked()) return ERROR_FILE_NOT_FOUND;
    // Opening consumes failures armed by a reenumeration, just as gated transfers do.
    if (state_->failAfterActive > 0) {
        --state_->failAfterActive;
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

// ---- Identity and descriptors ------------------------------------------------------------

std::string VirtualUsbDevice::instanceId() const { return "USB\\" + vidPid(config_) + "\\" + config_.serial; }

std::string VirtualUsbDevice::interfacePath() const {
    return "\\\\?\\USB#" + vidPid(config_) + "#" + config_.serial + "#" + kInterfaceClassText;
}

GUID VirtualUsbDevice::interfaceClass() const { return kSensorInterfaceClass; }

std::vector<std::string> VirtualUsbDevice::hidPaths() const {
    std::vector<std::string> paths;
    // The list is empty unless interrupts go through HID; otherwise there is one path per
    // collection, with the index as 4 decimal digits.
    if (config_.interrupts != InterruptRoute::Hid) return paths;
    for (size_t i = 0; i < config_.hidCollections.size(); ++i) {
        char instance[32];
        std::snprintf(instance, sizeof instance, "#8&2b7f1c3a&0&%04u#", static_cast<unsigned>(i));
        paths.push_back("\\\\?\\HID#" + vidPid(config_) + "&MI_01&" + config_.hidCollections[i] + instance +
                        kHidClassText);
    }
    return paths;
}

bool VirtualUsbDevice::interfaceSettings(UCHAR alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor) const {
    if (alternateSetting != 0 || descriptor == nullptr) return false;
    UCHAR endpoints = 0;
    WINUSB_PIPE_INFORMATION pipe{};
    while (pipeInformation(0, endpoints, &pipe)) ++endpoints;
    *descriptor = USB_INTERFACE_DESCRIPTOR{};
    descriptor->bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
    descriptor->bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    descriptor->bNumEndpoints = endpoints;
    // The interface class is 0xFF, the USB code for vendor-specific.
    descriptor->bInterfaceClass = 0xFF;
    descriptor->bInterfaceSubClass = config_.interrupts == InterruptRoute::Hid ? kHidInterfaceSubClass : 0x00;
    return true;
}

bool VirtualUsbDevice::pipeInformation(UCHAR alternateSetting, UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* pipe) const {
    if (alternateSetting != 0 || pipe == nullptr) return false;
    std::vector<WINUSB_PIPE_INFORMATION> pipes;
    // The pipe list is built on each call, in a fixed order: the request pipe (BulkPair only), the
    // reply pipe (every mode except Endpoint0), and the interrupt pipe (8-byte packets, interval
    // 1) when the route is Pipe.
    if (config_.mode == TransferMode::BulkPair)
        pipes.push_back({UsbdPipeTypeBulk, kRequestPipe, config_.bulkPacketSize, 0});
    if (config_.mode != TransferMode::Endpoint0)
        pipes.push_back({UsbdPipeTypeBulk, kReplyPipe, config_.bulkPacketSize, 0});
    if (config_.interrupts == InterruptRoute::Pipe) pipes.push_back({UsbdPipeTypeInterrupt, kInterruptPipe, 8, 1});
    if (pipeIndex >= pipes.size()) return false;
    *pipe = pipes[pipeIndex];
    return true;
}

DWORD VirtualUsbDevice::getDescriptor(UCHAR type, UCHAR index, USHORT languageId, UCHAR* buffer, ULONG length,
                                      ULONG* transferred) {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Presence is checked under the lock, which is then released, because the descriptors are
        // built from config_ alone.
        if (!state_->presentLocked()) return ERROR_DEVICE_NOT_CONNECTED;
    }
    std::vector<uint8_t> bytes;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
        // An 18-byte device descriptor: USB 2.0, device class/subclass/protocol 0, a 64-byte
        // endpoint-0 packet size, the IDs and bcdDevice, string indices 1, 2 and 3, and one
        // configuration.
        bytes = {18, USB_DEVICE_DESCRIPTOR_TYPE};
        putU16(bytes, 0x0200);
        bytes.insert(bytes.end(), {0x00, 0x00, 0x00, 64});
        putU16(bytes, config_.vendorId);
        putU16(bytes, config_.productId);
        putU16(bytes, config_.bcdDevice);
        bytes.insert(bytes.end(), {1, 2, 3, 1});
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
        USB_INTERFACE_DESCRIPTOR interface{};
        interfaceSettings(0, &interface);
        bytes = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE};
        // The total length is the configuration, interface and endpoint descriptors together; for
        // example, with three pipes, 9 + 9 + 21 = 39.
        putU16(bytes, static_cast<uint16_t>(9 + 9 + 7 * interface.bNumEndpoints));
        // One interface, configuration value 1, no configuration string, attributes 0x80 and
        // bMaxPower 50 (in 2 mA units).
        bytes.insert(bytes.end(), {1, 1, 0, 0x80, 50});
        const UCHAR* raw = reinterpret_cast<const UCHAR*>(&interface);
        // The interface structure's bytes are copied as its wire form.
        bytes.insert(bytes.end(), raw, raw + sizeof interface);
        WINUSB_PIPE_INFORMATION pipe{};
        for (UCHAR i = 0; pipeInformation(0, i, &pipe); ++i) {
            bytes.insert(bytes.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, pipe.PipeId, static_cast<uint8_t>(pipe.PipeType)});
            putU16(bytes, pipe.MaximumPacketSize);
            bytes.push_back(pipe.Interval);
        }
    } else if (type == USB_STRING_DESCRIPTOR_TYPE && index == 0) {
        // The language list holds a single language ID, 0x0409.
        bytes = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
    } else if (type == USB_STRING_DESCRIPTOR_TYPE && index >= 1 && index <= 3) {
        // Index 1 is the manufacturer, 2 the product and 3 the configured serial.
        bytes = stringDescriptor(index == 1 ? kManufacturer : index == 2 ? kProduct : config_.serial);
    } else {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Any other request stalls and is counted as a stall.
        ++state_->counters.stalls;
        return ERROR_GEN_FAILURE;
    }
    // Copies at most `length` bytes; a short buffer gets a truncated descriptor with success, and
    // *transferred gives the count actually copied.
    ULONG count = static_cast<ULONG>(std::min<size_t>(bytes.size(), length));
    if (count > 0) std::memcpy(buffer, bytes.data(), count);
    *transferred = count;
    return ERROR_SUCCESS;
}

// ---- Interrupts -------------------------------------------------------------------------

bool VirtualUsbDevice::Ops::queueInterrupt(VirtualUsbDevice& device, std::vector<uint8_t> item) {
    State& state = *device.state_;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // An interrupt that arrives while the device is absent or the queue is full is dropped and
        // counted, never queued.
        if (!state.presentLocked() || state.interrupts.size() >= device.config_.interruptQueueCapacity) {
            ++state.counters.droppedInterrupts;
            return false;
        }
        state.interrupts.push_back(std::move(item));
    }
    // Notifies only after the lock is released, since usbDeviceNotify is called outside the state
    // lock.
    winapi::usbDeviceNotify();
    return true;
}

bool VirtualUsbDevice::injectInterrupt(const uint8_t record[7]) {
    std::vector<uint8_t> item;
    // On the HID route, the record is prefixed with the report ID before it is queued.
    if (config_.interrupts == InterruptRoute::Hid) item.push_back(kHidInterruptReportId);
    item.insert(item.end(), record, record + kInterruptRecordSize);
    return Ops::queueInterrupt(*this, std::move(item));
}

bool VirtualUsbDevice::injectHidReport(const std::vector<uint8_t>& report) {
    // Accepts only a non-empty report no longer than kHidReportSize, and only on the HID route;
    // shorter reports are padded with zeros to the full size.
    if (config_.interrupts != InterruptRoute::Hid || report.empty() || report.size() > kHidReportSize) return false;
    std::vector<uint8_t> item = report;
    item.resize(kHidReportSize, 0);
    return Ops::queueInterrupt(*this, std::move(item));
}

size_t VirtualUsbDevice::queuedInterrupts() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->interrupts.size();
}

// ---- Faults -------------------------------------------------------------------------------

void VirtualUsbDevice::failNext(Endpoint endpoint, unsigned count, DWORD error) {
    std::lock_guard<std::mutex> guard(state_->lock);
    int e = static_cast<int>(endpoint);
    // Replaces, rather than adds to, any earlier count for the same endpoint.
    state_->failCount[e] = count;
    state_->failError[e] = error;
}

void VirtualUsbDevice::delayNextReply(uint32_t milliseconds) {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Only arms the delay here; nothing in this file reads delayArmed.
    state_->delayArmed = true;
    state_->delayMs = milliseconds;
}

void VirtualUsbDevice::truncateNextReply(size_t length) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->truncateArmed = true;
    state_->truncateTo = length;
}

void VirtualUsbDevice::failAfterReenumeration(unsigned count) {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Takes effect only at the next departure, when departLocked moves the count into
    // failAfterActive.
    state_->failAfterArmed = count;
}

void VirtualUsbDevice::vanishOnNextTransfer(unsigned after) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->vanishArmed = true;
    state_->vanishAfter = after;
}

void VirtualUsbDevice::leaveAfterPresenceChecks(unsigned checks) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->leaveAfterChecks = checks;
}

void VirtualUsbDevice::clearFaults() {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Disarms every fault kind but leaves the stored failError values, the counters and the
    // control log unchanged.
    for (int i = 0; i < 4; ++i) state_->failCount[i] = 0;
    state_->delayArmed = false;
    state_->truncateArmed = false;
    state_->failAfterArmed = 0;
    state_->failAfterActive = 0;
    state_->vanishArmed = false;
    state_->vanishAfter = 0;
    state_->leaveAfterChecks = 0;
}

// ---- Observation -------------------------------------------------------------------------

UsbCounters VirtualUsbDevice::counters() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->counters;
}

void VirtualUsbDevice::clearCounters() {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Resets every counter, stalls and dropped interrupts included.
    state_->counters = UsbCounters{};
}

std::vector<WINUSB_SETUP_PACKET> VirtualUsbDevice::controlLog() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->controlLog;
}

void VirtualUsbDevice::clearControlLog() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->controlLog.clear();
}

}  // namespace vsensor
