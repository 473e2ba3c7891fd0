// How the virtual sensor's firmware is put together. Every concern is a module
// (FirmwareModule, one source file each, listed in firmwareModules.cpp) that
// registers the commands it answers in the CommandRegistry; the dispatch looks the
// command up by byte 0 of the frame, checks the mode and the payload length, and
// calls the handler with the FirmwareContext (the shared device state and what a
// handler may ask of the device). A transport module (the TLS server) may install a
// FrameTransport that sees every frame before the dispatch and every reply after it.
//
// Locking: the firmware runs every handler, module hook and transport call under its
// one lock; handlers never block and never call the USB device themselves (they ask
// the context, which defers what must wait until the lock is released).
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "deviceState.h"

namespace vsensor {

// ---- Requests and replies -----------------------------------------------------------

struct Request {
    uint8_t command = 0;
    const uint8_t* payload = nullptr;  // the frame after its command byte
    size_t length = 0;                 // payload length (already checked against the rule)
};

class FirmwareContext;

// When a reply held back is given to the host.
enum class HoldUntil {
    Touch,    // the next scripted touch lands on the sensor
    Release,  // the scenario releases it
};

struct Reply {
    uint16_t status = fw::kStatusOk;
    Bytes data;                   // after the status word
    bool leaveAfterRead = false;  // the device leaves the bus once the host read it
    // A reply that comes later: `later` builds it when `until` happens.
    bool deferred = false;
    HoldUntil until = HoldUntil::Touch;
    std::function<Reply(FirmwareContext&)> later;

    static Reply ok(Bytes data = {}) {
        Reply r;
        r.data = std::move(data);
        return r;
    }
    static Reply error(uint16_t status) {
        Reply r;
        r.status = status;
        return r;
    }
    static Reply deferredUntil(HoldUntil until, std::function<Reply(FirmwareContext&)> build) {
        Reply r;
        r.deferred = true;
        r.until = until;
        r.later = std::move(build);
        return r;
    }
    // [u16 status][data]
    Bytes frame() const;
};

// Payload lengths a command accepts (the frame minus its command byte); any other
// length is answered kStatusBadLength without calling the handler.
struct PayloadRule {
    std::vector<size_t> exact;  // one of these, or (when empty) min..max
    size_t min = 0;
    size_t max = 0;
    bool accepts(size_t length) const;

    static PayloadRule none() { return exactly(0); }
    static PayloadRule exactly(size_t n) { return PayloadRule{{n}, 0, 0}; }
    static PayloadRule oneOf(std::initializer_list<size_t> sizes) { return PayloadRule{sizes, 0, 0}; }
    static PayloadRule between(size_t min, size_t max) { return PayloadRule{{}, min, max}; }
};

// Modes in which a command is known; in the others it is an unknown command.
enum ModeMask : uint8_t {
    kInFirmware = 0x01,
    kInBootLoader = 0x02,  // both boot loaders ('B' and 'C')
    kInAnyMode = 0x03,
};

using CommandHandler = std::function<Reply(FirmwareContext& ctx, const Request& request)>;

struct CommandEntry {
    uint8_t id = 0;
    const char* name = "";
    PayloadRule rule;
    uint8_t modes = kInFirmware;
    CommandHandler handler;
};

// ---- Transport ------------------------------------------------------------------------

// The layer between the wire and the dispatch (the TLS server): it unwraps what comes
// in and protects what goes out.
class FrameTransport {
public:
    virtual ~FrameTransport() = default;
    enum class Inbound {
        Dispatch,  // *command is the command frame to dispatch
        Answered,  // the transport answered the frame itself: *answer is the wire reply
    };
    // A frame from the host. For Dispatch, *wrapReply tells whether the reply goes
    // back through wrap() (a command that came protected) or as it is.
    virtual Inbound inbound(FirmwareContext& ctx, const Bytes& frame, Bytes* command, bool* wrapReply,
                            Bytes* answer) = 0;
    // Protect a reply frame of a command that came protected.
    virtual Bytes wrap(FirmwareContext& ctx, const Bytes& reply) = 0;
    // Vendor request 0x14: the 2-byte session state.
    virtual uint16_t sessionState(FirmwareContext& ctx) { return 0; }
    // The device left the bus: sessions end.
    virtual void onDeparture(FirmwareContext& ctx) {}
    // Frames refused because they came in clear where a session is required.
    virtual uint32_t clearRefused() const { return 0; }
};

// ---- Registry --------------------------------------------------------------------------

// Vendor requests on endpoint 0 that a module answers. False: the device stalls.
struct VendorHandlers {
    std::function<bool(FirmwareContext&, const Bytes&)> dftWrite;
    std::function<bool(FirmwareContext&, uint16_t)> sessionStart;
    std::function<bool(FirmwareContext&, uint8_t*)> sessionState;
    std::function<bool(FirmwareContext&)> sessionEnd;
};

class CommandRegistry {
public:
    // False (and nothing registered) when the id is taken or the entry has no handler.
    bool add(CommandEntry entry);
    const CommandEntry* find(uint8_t id) const;
    // False when a transport is installed already.
    bool setTransport(std::unique_ptr<FrameTransport> transport);
    FrameTransport* transport() const { return transport_.get(); }
    VendorHandlers& vendor() { return vendor_; }
    // Problems met while modules registered (an id taken twice, ...); empty when fine.
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::array<std::unique_ptr<CommandEntry>, 256> commands_;
    std::unique_ptr<FrameTransport> transport_;
    VendorHandlers vendor_;
    std::vector<std::string> problems_;
};

// ---- Context --------------------------------------------------------------------------

// What the scenario can wait for.
namespace signal {
const char kAcquire[] = "acquire";  // a frame acquisition was armed
const char kEvents[] = "events";    // finger or navigation events were configured
const char kBoot[] = "boot";        // the firmware booted after a departure
std::string command(uint8_t id);    // a frame with this command arrived
}  // namespace signal

class FirmwareContext {
public:
    virtual ~FirmwareContext() = default;
    virtual FlashState& flash() = 0;
    // The flash state changed: it is written to the flash file before the reply goes
    // out (a failed write answers kStatusFlashFailure and undoes the change).
    virtual void flashChanged() = 0;
    // Counts the times the flash state was replaced as a whole: read again because
    // another process saved the flash file, or put back after a failed write. What a
    // module keeps decoded from the flash is stale once this number moves.
    virtual uint64_t flashGeneration() const = 0;
    virtual SessionState& session() = 0;
    virtual const PhysicalState& world() const = 0;
    virtual const SensorProfile& profile() const = 0;
    // Scenario settings that change answers.
    virtual uint32_t iotaChunkLimit() const = 0;
    virtual bool legacyEventReadOnly() const = 0;
    virtual int productOverride() const = 0;  // -1: none
    // Accepted touches that complete an enrolment (scenario; from the next enrol start).
    virtual uint32_t enrolTouches() const = 0;

    // Queue an interrupt record made of the current state with these reasons.
    virtual void raiseInterrupt(uint8_t reasons) = 0;
    // Leave the bus and come back (after the current call).
    virtual void leaveBus() = 0;
    // Tell the scenario that something it may wait for happened.
    virtual void signal(const std::string& what) = 0;
    // Give a reply held until `until` (the held one, if it waits for that).
    virtual void releaseHeld(HoldUntil until) = 0;
};

// ---- Modules ----------------------------------------------------------------------------

class FirmwareModule {
public:
    virtual ~FirmwareModule() = default;
    virtual const char* name() const = 0;
    virtual void registerCommands(CommandRegistry& registry) = 0;
    // What a module keeps in flash lives in the shared FlashState (keys, database,
    // extra): change it there and call FirmwareContext::flashChanged.
    // The firmware started (power-on, and after every departure).
    virtual void onBoot(FirmwareContext& ctx) {}
    // The device left the bus: volatile state of the module is lost.
    virtual void onDeparture(FirmwareContext& ctx) {}
};

// Every module of this firmware, in registration order (firmwareModules.cpp).
std::vector<std::unique_ptr<FirmwareModule>> createFirmwareModules();

// The modules (one file each, under modules/).
std::unique_ptr<FirmwareModule> makeInfoModule();
std::unique_ptr<FirmwareModule> makeSystemModule();
std::unique_ptr<FirmwareModule> makeStorageModule();
std::unique_ptr<FirmwareModule> makeCaptureModule();
std::unique_ptr<FirmwareModule> makeEventModule();
std::unique_ptr<FirmwareModule> makeDatabaseModule();
std::unique_ptr<FirmwareModule> makeMatcherModule();
std::unique_ptr<FirmwareModule> makePairingModule();
std::unique_ptr<FirmwareModule> makeTlsTransportModule();
std::unique_ptr<FirmwareModule> makeBootLoaderModule();
std::unique_ptr<FirmwareModule> makeSecureBioModule();

// ---- Little-endian helpers for handlers --------------------------------------------

inline void putLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace vsensor
