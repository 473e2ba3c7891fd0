// One frame in, one reply out: transport, armed faults, the command lookup with its
// mode and length checks, the flash write, and replies held for later.
#include "sensorFirmware.h"

namespace vsensor {
namespace {

// A fault set to kAnyCommand hits every command; otherwise the command byte is widened to int so
// it can be compared with the fault's stored command.
bool hits(const ReplyFault& fault, uint8_t command) {
    return fault.command == kAnyCommand || fault.command == static_cast<int>(command);
}

// Truncate only shortens: with length 4, a 10-byte reply keeps 4 bytes and a 3-byte reply stays as
// it is. Corrupt changes one byte, and only when the offset lies inside the reply. It either sets
// that byte or XORs it, so 0x12 with mask 0xFF becomes 0xED. Any other kind leaves the bytes
// alone.
void applyFault(const ReplyFault& fault, Bytes* bytes) {
    if (fault.kind == ReplyFault::Kind::Truncate) {
        if (bytes->size() > fault.length) bytes->resize(fault.length);
    } else if (fault.kind == ReplyFault::Kind::Corrupt && fault.offset < bytes->size()) {
        uint8_t& byte = (*bytes)[fault.offset];
        byte = fault.setValue ? fault.value : static_cast<uint8_t>(byte ^ fault.mask);
    }
}

}  // namespace

// Takes copies of every armed fault that hits this command, in their armed order. A fault with
// skip 2 lets the first two matching replies pass and hits the third. Each hit counts down
// `count`, and the fault is dropped at zero, so count 1 fires once.
std::vector<ReplyFault> SensorFirmware::takeFaults(uint8_t command) {
    std::vector<ReplyFault> taken;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (!hits(*it, command)) {
            ++it;
            continue;
        }
        if (it->skip > 0) {  // this reply passes; a later one of the command is hit
            --it->skip;
            ++it;
            continue;
        }
        taken.push_back(*it);
        // erase returns the next element, so the iterator is advanced only when the fault stays.
        if (--it->count == 0)
            it = faults_.erase(it);
        else
            ++it;
    }
    return taken;
}

// Faults without the wire flag shape the plain reply before the transport protects it. Wire faults
// are applied after wrapping, so they change the exact bytes the host receives.
Bytes SensorFirmware::finish(const Reply& reply, bool wrap, const std::vector<ReplyFault>& faults) {
    Bytes bytes = reply.frame();
    for (const ReplyFault& fault : faults)
        if (!fault.wire) applyFault(fault, &bytes);
    FrameTransport* transport = registry_.transport();
    if (wrap && transport != nullptr) bytes = transport->wrap(*this, bytes);
    for (const ReplyFault& fault : faults)
        if (fault.wire) applyFault(fault, &bytes);
    return bytes;
}

// Needs a non-empty command, because byte 0 is read unchecked; handleLocked answers empty frames
// before calling this. Every boot mode other than Firmware counts as boot loader.
Reply SensorFirmware::dispatch(const Bytes& command) {
    const CommandEntry* entry = registry_.find(command[0]);
    const uint8_t modeBit = session_.mode == fw::BootMode::Firmware ? kInFirmware : kInBootLoader;
    if (entry == nullptr || (entry->modes & modeBit) == 0) {
        ++unknownCommands_;
        return Reply::error(fw::kStatusUnknownCommand);
    }
    Request request;
    request.command = command[0];
    request.payload = command.data() + 1;
    request.length = command.size() - 1;
    if (!entry->rule.accepts(request.length)) {
        ++badLengths_;
        return Reply::error(fw::kStatusBadLength);
    }
    Reply reply = entry->handler(*this, request);
    // Handlers may still refuse a payload by its content, and those refusals are counted too.
    if (reply.status == fw::kStatusBadLength) ++badLengths_;
    if (reply.status == fw::kStatusBadValue) ++badValues_;
    return reply;
}

// The reply and any pending bus departure are taken inside the FlashCall scope. reenumerate runs
// only after that scope ends.
FirmwareReply SensorFirmware::handleFrame(const std::vector<uint8_t>& frame) {
    FirmwareReply out;
    FirmwareHost* leave;
    {
        FlashCall call(*this);
        out = handleLocked(frame);
        leave = takeLeave();
    }
    if (leave != nullptr) leave->reenumerate();
    return out;
}

FirmwareReply SensorFirmware::handleLocked(const Bytes& frame) {
    FirmwareReply out;
    ++framesHandled_;
    // A ticket of 0 (no host) means a deferred reply cannot be completed later, so it is built at
    // once (see below).
    const uint64_t ticket = host_ != nullptr ? host_->frameTicket() : 0;
    // A new frame replaces a reply still held back (the device flags the host).
    held_ = Held();

    Bytes command;
    bool wrap = false;
    if (FrameTransport* transport = registry_.transport()) {
        Bytes answer;
        // The transport may answer on its own, for example a handshake flight. Its flash changes
        // are still committed, but no faults or counters apply.
        if (transport->inbound(*this, frame, &command, &wrap, &answer) == FrameTransport::Inbound::Answered) {
            commitFlash();
            out.bytes = std::move(answer);
            return out;
        }
    } else {
        command = frame;
    }
    if (command.empty()) {
        ++unknownCommands_;
        out.bytes = finish(Reply::error(fw::kStatusUnknownCommand), wrap, {});
        return out;
    }

    const uint8_t id = command[0];
    // Records which command ids arrived unprotected, including every command when no transport is
    // installed.
    if (!wrap) clearCommands_.set(id);
    signal(signal::command(id));
    // Faults are taken before dispatch, so a forced status still uses up its skip and count.
    const std::vector<ReplyFault> faults = takeFaults(id);
    const ReplyFault* forced = nullptr;
    const ReplyFault* hold = nullptr;
    std::vector<ReplyFault> shaping;  // truncation and corruption
    // The first Status and the first Hold win, the last Delay wins, and every truncation and
    // corruption is kept in order.
    for (const ReplyFault& fault : faults) {
        if (fault.kind == ReplyFault::Kind::Status && forced == nullptr) forced = &fault;
        if (fault.kind == ReplyFault::Kind::Hold && hold == nullptr) hold = &fault;
        if (fault.kind == ReplyFault::Kind::Delay) out.delayMs = fault.delayMs;
        if (fault.kind == ReplyFault::Kind::Truncate || fault.kind == ReplyFault::Kind::Corrupt)
            shaping.push_back(fault);
    }

    // A forced status replaces the handler entirely: no handler state changes and no dispatch
    // counters move.
    Reply reply = forced != nullptr ? Reply::error(forced->status) : dispatch(command);
    if (!commitFlash()) reply = Reply::error(fw::kStatusFlashFailure);
    // An immediate reply is wrapped into a deferred one around a copy of it. A reply the handler
    // already deferred keeps its own condition.
    if (hold != nullptr && !reply.deferred) {
        const Reply now = reply;
        reply = Reply::deferredUntil(hold->release == ReplyRelease::OnTouch ? HoldUntil::Touch : HoldUntil::Release,
                                     [now](FirmwareContext&) { return now; });
    }
    // A reply that waits for a touch does not wait while a finger is on the sensor.
    if (reply.deferred && reply.until == HoldUntil::Touch && world_.fingerPresent) reply = reply.later(*this);
    // The delay is cleared because no bytes go out now. The shaping faults are stored so they
    // apply when the reply is finally built.
    if (reply.deferred && ticket != 0) {
        held_.active = true;
        held_.ticket = ticket;
        held_.command = id;
        held_.until = reply.until;
        held_.wrap = wrap;
        held_.build = std::move(reply.later);
        held_.faults = std::move(shaping);
        out.pending = true;
        out.delayMs = 0;
        return out;
    }
    if (reply.deferred) reply = reply.later(*this);  // nobody could complete it later
    out.bytes = finish(reply, wrap, shaping);
    out.leaveAfterRead = reply.leaveAfterRead;
    return out;
}

void SensorFirmware::releaseHeld(HoldUntil until) {
    // held_ is cleared before build runs, so a completed reply never stays marked as held. It is
    // then committed and finished with the wrap flag and faults saved when it was held.
    if (!held_.active || held_.until != until) return;
    Held held = std::move(held_);
    held_ = Held();
    Reply reply = held.build(*this);
    if (!commitFlash()) reply = Reply::error(fw::kStatusFlashFailure);
    Bytes bytes = finish(reply, held.wrap, held.faults);
    if (host_ != nullptr) host_->completeReply(held.ticket, std::move(bytes));
}

}  // namespace vsensor
