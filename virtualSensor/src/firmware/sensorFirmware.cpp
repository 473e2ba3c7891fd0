// The firmware's life: putting the modules together, loading the flash, booting,
// the vendor requests, departures, the scenario's settings and observation.
#include "sensorFirmware.h"

#include "../scenario/signalBoard.h"
#include "winapi/stateFile.h"

namespace vsensor {
namespace {

// A flash file whose content is refused stays as it is (what it holds may still be
// wanted); the reason is followed by the way to a new sensor instead.
std::string damagedFlash(const std::string& path, const std::string& why) {
    return why + ". The file is left as it is. To start with a new sensor instead, move it aside (for example to \"" +
           path + ".damaged\"): the new sensor must be paired again and holds no enrolments.";
}

}  // namespace

SensorFirmware::SensorFirmware(std::unique_ptr<FlashStore> store, std::shared_ptr<SignalBoard> signals)
    : store_(std::move(store)), signals_(std::move(signals)) {}

SensorFirmware::~SensorFirmware() = default;

std::shared_ptr<SensorFirmware> SensorFirmware::create(const FlashState& factory, std::unique_ptr<FlashStore> store,
                                                       std::shared_ptr<SignalBoard> signals, std::string* error) {
    // Every failure leaves through here: the reason goes to error only when the caller passed one,
    // and the caller gets nullptr.
    auto fail = [&](const std::string& why) -> std::shared_ptr<SensorFirmware> {
        if (error) *error = why;
        return nullptr;
    };
    if (!store || !signals) return fail("virtual sensor firmware needs a flash store and a signal board");
    std::shared_ptr<SensorFirmware> firmware(new SensorFirmware(std::move(store), std::move(signals)));
    // lock_ is held for the whole setup, so no other call reaches the firmware before its first
    // boot.
    std::lock_guard<std::mutex> guard(firmware->lock_);
    // Held from the first load to the first boot's write: a second process that starts
    // at the same time finds the flash this one programmed, never programs it again.
    // Without it (no lock file can be made) the file is only read.
    struct StoreLock {
        FlashStore& store;
        // Runs on every return out of create, failed or not, so the store lock never outlives
        // creation; it is destroyed after the first boot returns, so that boot's flash write still
        // happens under it.
        ~StoreLock() { store.unlock(); }
    } storeLock{*firmware->store_};
    firmware->store_->lock(nullptr);

    firmware->modules_ = createFirmwareModules();
    for (auto& module : firmware->modules_) module->registerCommands(firmware->registry_);
    // Problems the registry collected while modules registered stop creation before the flash file
    // is read or written.
    if (!firmware->registry_.problems().empty()) {
        std::string why = "virtual sensor firmware modules do not fit together:";
        for (const std::string& problem : firmware->registry_.problems()) why += " " + problem + ";";
        return fail(why);
    }

    FlashImage image;
    std::string why;
    switch (firmware->store_->load(&image, &why)) {
        case FlashLoad::Loaded:
            // A file that loads but whose content does not parse is refused like a damaged one;
            // nothing is written over it.
            if (!loadFlashState(image, &firmware->flash_, &why))
                return fail(damagedFlash(firmware->store_->path(),
                                         "flash file \"" + firmware->store_->path() + "\" refused: " + why));
            // saved_ holds the last image known to be on disk; commitFlash falls back to it when a
            // write fails.
            firmware->saved_ = image;
            break;
        case FlashLoad::Missing:
            // Factory-fresh: the flash is programmed once, so the next process finds it.
            firmware->flash_ = factory;
            // Marking the copy dirty forces commitFlash to write it even though nothing changed
            // yet.
            firmware->flashDirty_ = true;
            if (!firmware->commitFlash()) return fail("flash could not be written: " + firmware->lastFlashError_);
            // The factory write is not counted, so observation starts with zero flash writes.
            firmware->flashWrites_ = 0;
            break;
        case FlashLoad::Damaged:
            return fail(damagedFlash(firmware->store_->path(), why));
        case FlashLoad::Refused:
            return fail(why);
    }
    // A first boot reports start type 1 and reset type 0; a later reset boots with start type 2.
    firmware->boot(1, 0);
    return firmware;
}

void SensorFirmware::boot(uint8_t startType, uint8_t resetType) {
    // The boot count is taken before session_ is replaced, since the fresh SessionState would lose
    // it.
    const uint32_t boots = session_.boots + 1;
    session_ = SessionState();
    session_.boots = boots;
    session_.startType = startType;
    session_.resetType = resetType;
    // Firmware that is not valid always boots the ROM boot loader; otherwise the boot-loader bit
    // of mode word 1 picks the second boot loader over the firmware.
    if (!flash_.firmwareValid)
        session_.mode = fw::BootMode::RomBootLoader;
    else if ((flash_.modeWords[1] & fw::kModeBootLoader) != 0)
        session_.mode = fw::BootMode::SecondBootLoader;
    else
        session_.mode = fw::BootMode::Firmware;
    held_ = Held();
    for (auto& module : modules_) module->onBoot(*this);
    // Modules may change the flash in onBoot; this writes it only if they did, and its result is
    // not checked here.
    commitFlash();
}

FirmwareHost* SensorFirmware::takeLeave() {
    // A requested departure is handed out once: the flag is cleared so a second call returns
    // nullptr.
    if (!leaveBus_) return nullptr;
    leaveBus_ = false;
    return host_;
}

// ---- Firmware ----------------------------------------------------------------------------

void SensorFirmware::attach(FirmwareHost* host) {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = host;
}

void SensorFirmware::detach() {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = nullptr;
}

bool SensorFirmware::tlsState(uint16_t* state) {
    FlashCall call(*this);
    FrameTransport* transport = registry_.transport();
    *state = transport ? transport->sessionState(*this) : 0;
    return true;
}

bool SensorFirmware::dftWrite(const std::vector<uint8_t>& data) {
    FirmwareHost* leave;
    bool accepted = false;
    {
        FlashCall call(*this);
        auto& handler = registry_.vendor().dftWrite;
        // Accepted only if a handler exists, it accepts the data and the flash write succeeds; a
        // failed write has already restored the old flash copy.
        accepted = handler && handler(*this, data);
        if (accepted && !commitFlash()) accepted = false;
        leave = takeLeave();
    }
    // Re-enumeration runs after the FlashCall scope has ended, so the host is called without lock_
    // or the store lock held.
    if (leave) leave->reenumerate();
    return accepted;
}

bool SensorFirmware::sessionStart(uint16_t value) {
    FlashCall call(*this);
    auto& handler = registry_.vendor().sessionStart;
    // A vendor request with no handler registered is refused.
    return handler && handler(*this, value);
}

bool SensorFirmware::sessionState(uint8_t* state) {
    FlashCall call(*this);
    auto& handler = registry_.vendor().sessionState;
    return handler && handler(*this, state);
}

bool SensorFirmware::sessionEnd() {
    FlashCall call(*this);
    auto& handler = registry_.vendor().sessionEnd;
    return handler && handler(*this);
}

void SensorFirmware::onReset() {
    FlashCall call(*this);
    // The transport hears of the departure before the modules, then the device boots again.
    if (FrameTransport* transport = registry_.transport()) transport->onDeparture(*this);
    for (auto& module : modules_) module->onDeparture(*this);
    // Read before boot, which replaces session_ and would reset it.
    const uint8_t resetType = session_.resetRequested;
    boot(2, resetType);
    // The reset is itself the departure, so a leave requested by the last reply must not trigger
    // another one.
    leaveBus_ = false;  // already gone
    signal(signal::kBoot);
}

// ---- Context services -------------------------------------------------------------------

void SensorFirmware::raiseInterrupt(uint8_t reasons) {
    // Without an attached host the interrupt is dropped.
    if (host_ == nullptr) return;
    // Seven bytes: sensor state, reasons, three zero bytes, frame counter and the sequence value
    // cut to its low five bits (0-31).
    const uint8_t record[7] = {sensorStateByte(session_, world_),
                               reasons,
                               0,
                               0,
                               0,
                               session_.frameCounter,
                               static_cast<uint8_t>(session_.nextSeq() & 0x1F)};
    host_->raiseInterrupt(record);
}

void SensorFirmware::signal(const std::string& what) { signals_->raise(what); }

uint8_t sensorStateByte(const SessionState& session, const PhysicalState& world) {
    // A finger on the sensor wins over the acquisition state.
    if (world.fingerPresent) return fw::kSensorFingerPresent;
    return session.acquisition == Acquisition::Armed ? fw::kSensorArmed : fw::kSensorIdle;
}

// ---- Flash --------------------------------------------------------------------------------

SensorFirmware::FlashCall::FlashCall(SensorFirmware& firmware) : guard_(firmware.lock_), firmware_(firmware) {
    // Without the lock (no lock file can be made) this process's copy serves; a write
    // then fails, naming the lock file.
    if (firmware_.store_->lock(nullptr) == 0 && firmware_.store_->changedOnDisk()) firmware_.reloadFlash();
}

// The store lock is released in the body, before lock_ is released with the guard member.
SensorFirmware::FlashCall::~FlashCall() { firmware_.store_->unlock(); }

void SensorFirmware::reloadFlash() {
    FlashImage image;
    FlashState state;
    std::string why;
    switch (store_->load(&image, &why)) {
        case FlashLoad::Loaded:
            // Parsing goes into a separate state, so a file that does not parse leaves flash_ as
            // it was.
            if (!loadFlashState(image, &state, &why)) break;
            flash_ = state;
            saved_ = image;
            flashDirty_ = false;
            // The generation changes whenever flash_ is replaced wholesale, on reload or on
            // restore.
            ++flashGeneration_;
            return;
        case FlashLoad::Missing:
            return;  // removed meanwhile: the next change writes this copy again
        case FlashLoad::Refused:
        case FlashLoad::Damaged:
            break;
    }
    // This copy serves on; it is not written over the file it could not read.
    reportFlash("the flash file changed on disk and cannot be read again: " + why);
}

void SensorFirmware::reportFlash(const std::string& what) { winapi::stateNotice("virtual sensor: " + what); }

bool SensorFirmware::commitFlash() {
    if (!flashDirty_) return true;
    // Cleared before the save, so a failed write is not retried until something changes again.
    flashDirty_ = false;
    FlashImage image;
    storeFlashState(flash_, &image);
    std::string why;
    if (store_->save(image, &why)) {
        saved_ = image;
        ++flashWrites_;
        lastFlashError_.clear();
        return true;
    }
    // The flash keeps what it held: so does the firmware's copy of it.
    lastFlashError_ = why;
    reportFlash("the flash was not written: " + why + "; it keeps what it held");
    FlashState restored;
    // If saved_ itself does not parse, flash_ keeps the values that were not written.
    if (loadFlashState(saved_, &restored, nullptr)) {
        flash_ = restored;
        ++flashGeneration_;
    }
    return false;
}

// ---- Scenario settings ----------------------------------------------------------------------

void SensorFirmware::arm(const ReplyFault& fault) {
    std::lock_guard<std::mutex> guard(lock_);
    // A fault with a count of zero is never queued.
    if (fault.count > 0) faults_.push_back(fault);
}

void SensorFirmware::clearFaults() {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

bool SensorFirmware::release() {
    FlashCall call(*this);
    // Returns false when no reply is being held.
    if (!held_.active) return false;
    releaseHeld(held_.until);
    return true;
}

void SensorFirmware::setProductOverride(int productId) {
    std::lock_guard<std::mutex> guard(lock_);
    // Anything outside 0-255 clears the override: 300 gives -1.
    productOverride_ = productId < 0 || productId > 0xFF ? -1 : productId;
}

void SensorFirmware::setLegacyEventReadOnly(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    legacyEventRead_ = on;
}

void SensorFirmware::setIotaChunkLimit(uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // Clamped to 1-65536: 0 becomes 1, 70000 becomes 65536.
    iotaChunkLimit_ = bytes == 0 ? 1 : (bytes > 65536 ? 65536 : bytes);
}

void SensorFirmware::setEnrolTouches(uint32_t touches) {
    std::lock_guard<std::mutex> guard(lock_);
    // Clamped the same way to 1 through kMaxEnrolTouches.
    enrolTouches_ = touches == 0 ? 1 : (touches > kMaxEnrolTouches ? kMaxEnrolTouches : touches);
}

bool SensorFirmware::setBootLoader(bool on) {
    FlashCall call(*this);
    if (on)
        flash_.modeWords[1] |= fw::kModeBootLoader;
    else
        flash_.modeWords[1] &= ~fw::kModeBootLoader;
    // Marked dirty even if the bit already had this value, so the file is written either way.
    flashDirty_ = true;
    return commitFlash();
}

// ---- Observation ----------------------------------------------------------------------------

SensorSnapshot SensorFirmware::snapshot() const {
    // Only lock_ is taken, not the store lock, so a snapshot shows this process's copy without
    // reloading a file changed on disk.
    std::lock_guard<std::mutex> guard(lock_);
    SensorSnapshot s;
    s.mode = session_.mode;
    s.build = flash_.version.build;
    s.major = flash_.version.major;
    s.minor = flash_.version.minor;
    s.provisioningState = flash_.provisioning;
    s.modeWords[0] = flash_.modeWords[0];
    s.modeWords[1] = flash_.modeWords[1];
    s.startType = session_.startType;
    s.resetType = session_.resetType;
    s.boots = session_.boots;
    s.fingerPresent = world_.fingerPresent;
    s.acquisition = static_cast<int>(session_.acquisition);
    s.acquisitionFlags = session_.acqFlags;
    s.acquisitionMode = session_.acqMode;
    s.frameCounter = session_.frameCounter;
    s.lastFrameFinger = session_.lastFrame.fingerId;
    s.lastFrameQuality = session_.lastFrame.quality;
    // The enabled-event bitset is turned into a list of the ids that are set.
    for (size_t id = 0; id < session_.eventsEnabled.size(); ++id)
        if (session_.eventsEnabled.test(id)) s.enabledEvents.push_back(static_cast<uint8_t>(id));
    s.queuedEvents = session_.events.size();
    for (const QueuedEvent& event : session_.events)
        if (!event.answered) ++s.unreadEvents;
    s.firstEventSeq = session_.firstSeq;
    s.droppedEvents = session_.eventsDropped;
    s.tidle = session_.tidle;
    s.ledConfigs.assign(session_.ledConfigs.begin(), session_.ledConfigs.end());
    s.sessionValue = session_.sessionValue;
    s.sessionState = session_.sessionState;
    s.unknownCommands = unknownCommands_;
    s.badLengths = badLengths_;
    s.badValues = badValues_;
    s.framesHandled = framesHandled_;
    for (size_t id = 0; id < clearCommands_.size(); ++id)
        if (clearCommands_.test(id)) s.clearCommands.push_back(static_cast<uint8_t>(id));
    // Stays at its default when no transport is registered.
    if (const FrameTransport* transport = registry_.transport()) s.clearRefused = transport->clearRefused();
    s.flashWrites = flashWrites_;
    s.replyHeld = held_.active;
    return s;
}

Bytes SensorFirmware::partitionData(uint8_t id) const {
    std::lock_guard<std::mutex> guard(lock_);
    // The first partition with this id; an unknown id gives an empty result.
    for (const Partition& p : flash_.partitions)
        if (p.id == id) return p.data;
    return {};
}

Bytes SensorFirmware::flashExtra(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = flash_.extra.find(name);
    // A name not in the flash gives empty bytes.
    return it == flash_.extra.end() ? Bytes() : it->second;
}

std::string SensorFirmware::lastFlashError() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastFlashError_;
}

}  // namespace vsensor
