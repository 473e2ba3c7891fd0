// The scenario: immediate actions on the sensor, and the thread that runs scripts.
#include "virtualSensor/scenario.h"

#include <chrono>

#include "../firmware/sensorFirmware.h"
#include "signalBoard.h"
#include "virtualSensor/usbDevice.h"
#include "winapi/hooks.h"

namespace vsensor {
namespace {

// Any value outside the listed gestures falls back to the tap event.
uint8_t gestureEvent(Gesture gesture) {
    switch (gesture) {
        case Gesture::Tap: return fw::kEventTap;
        case Gesture::DoubleTap: return fw::kEventDoubleTap;
        case Gesture::LongPress: return fw::kEventLongPress;
        case Gesture::SwipeUp: return fw::kEventSwipeUp;
        case Gesture::SwipeDown: return fw::kEventSwipeDown;
        case Gesture::SwipeLeft: return fw::kEventSwipeLeft;
        case Gesture::SwipeRight: return fw::kEventSwipeRight;
    }
    return fw::kEventTap;
}

}  // namespace

Scenario::Scenario(std::shared_ptr<SensorFirmware> firmware, std::shared_ptr<SignalBoard> signals,
                   std::shared_ptr<VirtualUsbDevice> device)
    : firmware_(std::move(firmware)), signals_(std::move(signals)), device_(std::move(device)) {}

// stop_ is set before the lock is taken and dropped. The runner is then either before its
// predicate check, where it sees stop_, or already waiting, where notify_all reaches it, so the
// wake-up cannot be lost. wakeAll ends a waitBeyond that may be blocking the runner outside the
// lock.
Scenario::~Scenario() {
    stop_ = true;
    signals_->wakeAll();
    {
        std::lock_guard<std::mutex> guard(lock_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// ---- At once ------------------------------------------------------------------------

void Scenario::touch(uint32_t finger, uint32_t quality) {
    FingerTouch t;
    t.finger = finger;
    t.quality = quality;
    touch(t);
}
void Scenario::touch(const FingerTouch& touch) { firmware_->touch(touch); }
void Scenario::lift() { firmware_->lift(); }
void Scenario::gesture(Gesture gesture) { firmware_->gesture(gestureEvent(gesture)); }
void Scenario::arm(const ReplyFault& fault) { firmware_->arm(fault); }

// These helpers each fill in one ReplyFault kind and arm it. skip and any fields not set here keep
// their defaults.
void Scenario::forceStatus(int command, uint16_t status, unsigned count) {
    ReplyFault fault;
    fault.kind = ReplyFault::Kind::Status;
    fault.command = command;
    fault.status = status;
    fault.count = count;
    arm(fault);
}

void Scenario::delayReply(int command, uint32_t ms, unsigned count) {
    ReplyFault fault;
    fault.kind = ReplyFault::Kind::Delay;
    fault.command = command;
    fault.delayMs = ms;
    fault.count = count;
    arm(fault);
}

void Scenario::truncateReply(int command, size_t length, unsigned count, bool wire) {
    ReplyFault fault;
    fault.kind = ReplyFault::Kind::Truncate;
    fault.command = command;
    fault.length = length;
    fault.count = count;
    fault.wire = wire;
    arm(fault);
}

void Scenario::corruptReply(int command, size_t offset, uint8_t mask, unsigned count, bool wire) {
    ReplyFault fault;
    fault.kind = ReplyFault::Kind::Corrupt;
    fault.command = command;
    fault.offset = offset;
    fault.mask = mask;
    fault.count = count;
    fault.wire = wire;
    arm(fault);
}

void Scenario::holdReply(int command, ReplyRelease release, unsigned count) {
    ReplyFault fault;
    fault.kind = ReplyFault::Kind::Hold;
    fault.command = command;
    fault.release = release;
    fault.count = count;
    arm(fault);
}

void Scenario::clearFaults() { firmware_->clearFaults(); }
bool Scenario::releaseHeld() { return firmware_->release(); }
void Scenario::reset() { device_->reset(); }
void Scenario::unplug() { device_->unplug(); }
void Scenario::plug() { device_->plug(); }
void Scenario::overrideProductId(int productId) { firmware_->setProductOverride(productId); }
void Scenario::setBootLoader(bool on) { firmware_->setBootLoader(on); }
void Scenario::setLegacyEventReadOnly(bool on) { firmware_->setLegacyEventReadOnly(on); }
void Scenario::setIotaChunkLimit(uint32_t bytes) { firmware_->setIotaChunkLimit(bytes); }
void Scenario::setEnrolTouches(uint32_t touches) { firmware_->setEnrolTouches(touches); }

// WaitFor and Delay do nothing here, because only runner knows how to wait.
void Scenario::apply(const ScenarioStep& step) {
    switch (step.kind) {
        case ScenarioStep::Kind::WaitFor:
        case ScenarioStep::Kind::Delay: break;  // the runner's own
        case ScenarioStep::Kind::Touch: {
            FingerTouch t;
            t.finger = step.finger;
            t.quality = step.quality;
            t.placement = step.placement;
            t.fixedPattern = step.fixedPattern;
            touch(t);
            break;
        }
        case ScenarioStep::Kind::Lift: lift(); break;
        case ScenarioStep::Kind::Gesture: gesture(step.gesture); break;
        case ScenarioStep::Kind::Fault: arm(step.fault); break;
        case ScenarioStep::Kind::ClearFaults: clearFaults(); break;
        case ScenarioStep::Kind::Release: releaseHeld(); break;
        case ScenarioStep::Kind::Reset: reset(); break;
        case ScenarioStep::Kind::Unplug: unplug(); break;
        case ScenarioStep::Kind::Plug: plug(); break;
        // The parser gives -1 for "real" and a number from 0 to 255 otherwise.
        case ScenarioStep::Kind::Product: overrideProductId(static_cast<int>(step.value)); break;
        case ScenarioStep::Kind::BootLoader: setBootLoader(step.value != 0); break;
        case ScenarioStep::Kind::LegacyEvents: setLegacyEventReadOnly(step.value != 0); break;
        case ScenarioStep::Kind::IotaChunk: setIotaChunkLimit(static_cast<uint32_t>(step.value)); break;
        case ScenarioStep::Kind::EnrolTouches: setEnrolTouches(static_cast<uint32_t>(step.value)); break;
    }
}

// ---- Scripts --------------------------------------------------------------------------

bool Scenario::runScript(const std::string& text, std::string* error) {
    std::vector<ScenarioStep> steps;
    if (!parse(text, &steps, error)) return false;
    run(steps);
    return true;
}

// Runs with lock_ held, so it cannot interleave with runner picking up the next step.
void Scenario::run(const std::vector<ScenarioStep>& steps) {
    std::lock_guard<std::mutex> guard(lock_);
    // A wait counts what happens from the moment its script was handed over.
    for (const ScenarioStep& step : steps)
        if (step.kind == ScenarioStep::Kind::WaitFor && consumed_.count(step.what) == 0)
            consumed_[step.what] = signals_->count(step.what);
    // Steps ahead of the first wait or delay act before this returns (when nothing
    // else is queued): faults at the head of a script are armed before the host's
    // first command.
    size_t first = 0;
    // Steps run at once only when nothing is queued or running. Otherwise they would overtake
    // steps from an earlier script, so they are queued in order behind them.
    if (queue_.empty() && !busy_) {
        for (; first < steps.size(); ++first) {
            const ScenarioStep::Kind kind = steps[first].kind;
            if (kind == ScenarioStep::Kind::WaitFor || kind == ScenarioStep::Kind::Delay) break;
            apply(steps[first]);
            ++stepsRun_;
        }
    }
    if (first == steps.size()) {
        wake_.notify_all();
        return;
    }
    queue_.insert(queue_.end(), steps.begin() + static_cast<std::ptrdiff_t>(first), steps.end());
    // The runner thread is started once, on the first script that needs it, and then serves every
    // later script.
    if (!thread_.joinable()) thread_ = std::thread(&Scenario::runner, this);
    wake_.notify_all();
}

// Every step except a Delay runs with lock_ released. This lets run, waitsForHost and stepsRun go
// ahead while the firmware acts or a signal is awaited.
void Scenario::runner() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_.load() || !queue_.empty(); });
        if (stop_.load()) return;
        ScenarioStep step = queue_.front();
        queue_.pop_front();
        busy_ = true;
        current_ = step;
        if (step.kind == ScenarioStep::Kind::Delay) {
            // The delay is scaled by winapi::scaledTimeout. The wait ends early only when stop_ is
            // set.
            const DWORD real = winapi::scaledTimeout(step.ms);
            wake_.wait_for(lock, std::chrono::milliseconds(real), [&] { return stop_.load(); });
        } else if (step.kind == ScenarioStep::Kind::WaitFor) {
            // waitBeyond advances the local count past the signal it consumed. consumed_ is
            // updated only when the signal really came, not when the wait ended because of stop.
            uint64_t consumed = consumed_[step.what];
            lock.unlock();
            const bool happened = signals_->waitBeyond(step.what, &consumed, stop_);
            lock.lock();
            if (happened) consumed_[step.what] = consumed;
        } else {
            lock.unlock();
            apply(step);
            lock.lock();
        }
        // On stop the runner returns with busy_ still set and stepsRun_ not counting the step it
        // was running.
        if (stop_.load()) return;
        busy_ = false;
        ++stepsRun_;
        wake_.notify_all();
    }
}

// True once the queue is empty and no step is running. A script whose steps all ran at once inside
// run is done before this is even called.
bool Scenario::waitScriptDone(uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(lock_);
    return wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return queue_.empty() && !busy_; });
}

// When idle, it answers "is nothing queued". When busy, only a WaitFor whose signal has not come
// yet counts as waiting. For example, if "acquire" has been signalled 4 times and 4 are consumed,
// the wait is still on the host; at 5 it is not.
bool Scenario::waitsForHost() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!busy_) return queue_.empty();
    if (current_.kind != ScenarioStep::Kind::WaitFor) return false;
    // A wait whose event came already goes on with the steps after it.
    const auto taken = consumed_.find(current_.what);
    return signals_->count(current_.what) <= (taken == consumed_.end() ? 0 : taken->second);
}

size_t Scenario::stepsRun() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stepsRun_;
}

}  // namespace vsensor
