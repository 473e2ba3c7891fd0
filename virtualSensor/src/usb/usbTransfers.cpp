// Transfers of the virtual USB device: frames in, replies out, vendor requests on
// endpoint 0, interrupt records and HID reports.
#include <algorithm>
#include <cstring>

#include "usbDeviceOps.h"

namespace vsensor {
namespace {

// Passed as the endpoint to gateLocked when a request should be checked for presence only, with
// none of the endpoint faults applied.
constexpr int kPresenceOnly = -1;

int endpointIndex(Endpoint endpoint) { return static_cast<int>(endpoint); }

// Rounds up: duration_cast truncates, so a due time 2.4 ms away gives a count of 2 and a result of
// 3, and a retry never comes before the reply is ready. A time already reached gives 0.
DWORD millisecondsUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left) + 1;
}

}  // namespace

// ---- Frames and replies ---------------------------------------------------------------

void VirtualUsbDevice::Ops::storeReplyLocked(State& state, std::vector<uint8_t> bytes, uint32_t delayMs) {
    // The armed delay is used once and replaces whatever delay the firmware asked for, even a
    // delay of 0.
    if (state.delayArmed) {
        state.delayArmed = false;
        delayMs = state.delayMs;
    }
    // Truncation is also used once and only shortens: with truncateTo 3, a 10-byte reply keeps 3
    // bytes and a 2-byte reply stays as it is.
    if (state.truncateArmed) {
        state.truncateArmed = false;
        if (bytes.size() > state.truncateTo) bytes.resize(state.truncateTo);
    }
    // Any reply still held is replaced and its read position restarts. leaveAfterRead is cleared,
    // so a caller that wants it must set it after this call, as deliverFrame does.
    state.reply = std::move(bytes);
    state.replyCursor = 0;
    state.replyWaiting = true;
    state.leaveAfterRead = false;
    // A delay of 0 makes the reply readable at once; any other delay goes through
    // winapi::scaledTimeout before readPipe and controlTransfer compare it with the clock.
    state.replyReadyAt = Clock::now() + std::chrono::milliseconds(delayMs == 0 ? 0 : winapi::scaledTimeout(delayMs));
}

ULONG VirtualUsbDevice::Ops::takeReplyLocked(State& state, UCHAR* buffer, ULONG length) {
    // count never exceeds what is left, so the cursor stops at the reply's end. A 10-byte reply
    // read with length 4 gives 4, 4 and then 2 bytes, and only the third read marks it read. An
    // empty reply is marked read by the first read, which returns 0 bytes.
    size_t left = state.reply.size() - state.replyCursor;
    ULONG count = static_cast<ULONG>(std::min<size_t>(left, length));
    if (count > 0) std::memcpy(buffer, state.reply.data() + state.replyCursor, count);
    state.replyCursor += count;
    if (state.replyCursor >= state.reply.size()) {
        state.replyWaiting = false;
        ++state.counters.repliesRead;
        // The departure cannot happen here under the state lock. It is handed on as leaveNow, and
        // the transfer resets through leaveIfAsked once the lock is released.
        if (state.leaveAfterRead) {
            state.leaveAfterRead = false;
            state.leaveNow = true;
        }
    }
    return count;
}

bool VirtualUsbDevice::Ops::completeReply(VirtualUsbDevice& device, uint64_t ticket, std::vector<uint8_t> bytes) {
    State& state = *device.state_;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Ticket 0 means no frame, since tickets start at 1, so it never matches.
        if (ticket == 0) return false;
        if (state.pendingTicket == ticket) {
            state.pendingTicket = 0;
            storeReplyLocked(state, std::move(bytes), 0);
        } else if (state.handlingTicket == ticket) {
            // handleFrame has not returned yet: deliverFrame stores it.
            state.earlyTicket = ticket;
            state.earlyReply = std::move(bytes);
            return true;
        } else {
            // The ticket is stale: the device left, or a newer request dropped the pending reply.
            return false;
        }
    }
    winapi::usbDeviceNotify();
    return true;
}

void VirtualUsbDevice::Ops::leaveIfAsked(VirtualUsbDevice& device) {
    {
        std::lock_guard<std::mutex> guard(device.state_->lock);
        // leaveNow is cleared under the lock, so only one caller resets for each read reply. reset
        // runs after the lock is released.
        if (!device.state_->leaveNow) return;
        device.state_->leaveNow = false;
    }
    device.reset();
}

void VirtualUsbDevice::Ops::deliverFrame(VirtualUsbDevice& device, std::vector<uint8_t> frame) {
    State& state = *device.state_;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Saved so that a departure during handleFrame, which bumps the generation, can be
        // detected afterwards.
        generation = state.generation.load();
        if (state.replyWaiting || state.pendingTicket != 0) {
            // The host sent a request before reading the previous reply (or before the
            // firmware gave it): that reply is dropped and the host is flagged.
            ++state.counters.requestsBeforeReplyRead;
            state.replyWaiting = false;
            state.reply.clear();
            state.pendingTicket = 0;
            state.leaveAfterRead = false;
        }
        // Stops a 0x17 continuation from carrying on into the new reply; reading it must start
        // with a fresh read.
        state.ep0ReadActive = false;
        // An empty or oversized frame never reaches the firmware. The host gets
        // kMalformedFrameStatus as a 2-byte little-endian reply and is still notified.
        if (frame.empty() || frame.size() > device.config_.maxFrameLength) {
            ++state.counters.malformedFrames;
            storeReplyLocked(state,
                             {static_cast<uint8_t>(kMalformedFrameStatus & 0xFF),
                              static_cast<uint8_t>(kMalformedFrameStatus >> 8)},
                             0);
            frame.clear();
        }
    }
    if (!frame.empty()) {
        FirmwareReply reply;
        uint64_t ticket;
        {
            // firmwareLock stays held across handleFrame, but the state lock is held only while
            // the ticket is issued. completeReply can therefore take the state lock while the call
            // runs, whether from inside it or from another thread. The order is firmwareLock, then
            // the state lock.
            std::lock_guard<std::recursive_mutex> guard(state.firmwareLock);
            {
                std::lock_guard<std::mutex> stateGuard(state.lock);
                ticket = ++state.lastTicket;
                state.handlingTicket = ticket;
            }
            reply = device.firmware_->handleFrame(frame);
        }
        std::lock_guard<std::mutex> guard(state.lock);
        state.handlingTicket = 0;
        std::vector<uint8_t> early;
        // The early reply is taken only if it belongs to this ticket. Both early fields are
        // cleared either way, so nothing stale is left for a later frame.
        if (state.earlyTicket == ticket) early.swap(state.earlyReply);
        const bool completedEarly = state.earlyTicket == ticket;
        state.earlyTicket = 0;
        state.earlyReply.clear();
        // A departure during the call cleared the volatile state. The reply is dropped, the frame
        // is not counted and the host is not notified.
        if (state.generation.load() != generation) return;  // the device left meanwhile
        ++state.counters.framesReceived;
        if (!reply.pending) {
            storeReplyLocked(state, std::move(reply.bytes), reply.delayMs);
            state.leaveAfterRead = reply.leaveAfterRead;
        } else if (completedEarly) {
            storeReplyLocked(state, std::move(early), 0);
        } else {
            // The host is not notified now; completeReply stores the reply and notifies when the
            // firmware finishes.
            state.pendingTicket = ticket;  // the firmware completes it later
            return;
        }
    }
    winapi::usbDeviceNotify();
}

// ---- Pipes ---------------------------------------------------------------------------------

DWORD VirtualUsbDevice::writePipe(UCHAR pipeId, const UCHAR* data, ULONG length, bool shortPacketTerminate,
                                  ULONG* transferred) {
    // The bulk request pipe exists only in BulkPair mode.
    if (pipeId != kRequestPipe || config_.mode != TransferMode::BulkPair) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> frame;
    bool vanish = false;
    DWORD result;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        result = Ops::gateLocked(*state_, endpointIndex(Endpoint::Request), &vanish);
        if (result != ERROR_SUCCESS) {
            // Clearing here also drops bytes that earlier writes of an unfinished frame had
            // gathered.
            state_->bulkFrame.clear();  // a failed transfer leaves nothing behind
        } else {
            if (length > 0) state_->bulkFrame.insert(state_->bulkFrame.end(), data, data + length);
            // A transfer ends with a short packet; one of a multiple of the packet size
            // ends only with the zero-length packet that the host adds (or sends alone).
            const ULONG packet = config_.bulkPacketSize == 0 ? 1 : config_.bulkPacketSize;
            // With 64-byte packets, a 100-byte write ends a frame at once. A 128-byte write waits
            // until a later zero-length write ends it with all 128 bytes. A packet size of 0
            // counts as 1, so every length is a multiple and only a zero-length write or
            // shortPacketTerminate ends the frame.
            if (length == 0 || length % packet != 0 || shortPacketTerminate) frame.swap(state_->bulkFrame);
            *transferred = length;
        }
    }
    // A zero-length write with nothing gathered delivers nothing. deliverFrame runs outside the
    // state lock because it takes firmwareLock first.
    if (result == ERROR_SUCCESS && !frame.empty()) Ops::deliverFrame(*this, std::move(frame));
    return Ops::afterGate(*this, result, vanish);
}

DWORD VirtualUsbDevice::readPipe(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred,
                                 DWORD* retryAfterMs) {
    // The reply pipe serves every mode except Endpoint0. The interrupt pipe serves only when
    // interrupts are routed to a pipe.
    const bool replyPipe = pipeId == kReplyPipe && config_.mode != TransferMode::Endpoint0;
    const bool interruptPipe = pipeId == kInterruptPipe && config_.interrupts == InterruptRoute::Pipe;
    if (!replyPipe && !interruptPipe) return ERROR_INVALID_PARAMETER;
    bool vanish = false;
    DWORD result;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Faults are chosen by the pipe being read: the reply endpoint or the interrupt endpoint.
        result = Ops::gateLocked(*state_, endpointIndex(replyPipe ? Endpoint::Reply : Endpoint::Interrupt), &vanish);
        if (result == ERROR_SUCCESS) {
            if (replyPipe) {
                if (!state_->replyWaiting) {
                    // No reply yet: the read waits without a retry hint, because the reply's ready
                    // time is not known.
                    result = ERROR_IO_PENDING;
                } else if (Clock::now() < state_->replyReadyAt) {
                    *retryAfterMs = millisecondsUntil(state_->replyReadyAt);
                    result = ERROR_IO_PENDING;
                } else {
                    *transferred = Ops::takeReplyLocked(*state_, buffer, length);
                }
            } else if (state_->interrupts.empty()) {
                result = ERROR_IO_PENDING;
            } else {
                const std::vector<uint8_t>& record = state_->interrupts.front();
                // A record longer than the buffer is cut short, and the rest is lost because the
                // record is popped whole.
                ULONG count = static_cast<ULONG>(std::min<size_t>(record.size(), length));
                if (count > 0) std::memcpy(buffer, record.data(), count);
                *transferred = count;
                state_->interrupts.pop_front();
            }
        }
    }
    // Runs after the lock is released, because the reset it may do calls back into the device.
    if (replyPipe && result == ERROR_SUCCESS) Ops::leaveIfAsked(*this);
    return Ops::afterGate(*this, result, vanish);
}

DWORD VirtualUsbDevice::resetPipe(UCHAR pipeId) {
    std::lock_guard<std::mutex> guard(state_->lock);
    // pipeId is not used and no fault applies; only presence decides the result.
    return state_->presentLocked() ? ERROR_SUCCESS : ERROR_DEVICE_NOT_CONNECTED;
}

DWORD VirtualUsbDevice::readHidReport(size_t collection, UCHAR* buffer, ULONG length, ULONG* transferred) {
    if (config_.interrupts != InterruptRoute::Hid) return ERROR_INVALID_FUNCTION;
    if (length < kHidReportSize) return ERROR_INSUFFICIENT_BUFFER;
    // Only the collection equal to hidReportCollection returns reports. A read on any other
    // collection stays pending for as long as the device is present.
    bool reportCollection = collection < config_.hidCollections.size() &&
                            config_.hidCollections[collection] == config_.hidReportCollection;
    bool vanish = false;
    DWORD result;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!reportCollection) {
            result = state_->presentLocked() ? ERROR_IO_PENDING : ERROR_DEVICE_NOT_CONNECTED;
        } else if (state_->interrupts.empty()) {
            // A waiting read sees the device leave; faults hit only a read that finds a report.
            result = state_->presentLocked() ? ERROR_IO_PENDING : ERROR_DEVICE_NOT_CONNECTED;
        } else {
            result = Ops::gateLocked(*state_, endpointIndex(Endpoint::Interrupt), &vanish);
            if (result == ERROR_SUCCESS) {
                std::memcpy(buffer, state_->interrupts.front().data(), kHidReportSize);
                *transferred = kHidReportSize;
                state_->interrupts.pop_front();
            }
        }
    }
    return Ops::afterGate(*this, result, vanish);
}

// ---- Endpoint 0 -----------------------------------------------------------------------------

DWORD VirtualUsbDevice::controlTransfer(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG* transferred,
                                        DWORD* retryAfterMs) {
    // setup.Length is the data-stage size, both for OUT data in buffer and for room for IN data.
    const ULONG length = setup.Length;
    *transferred = 0;
    DWORD result = ERROR_GEN_FAILURE;
    bool vanish = false;
    std::vector<uint8_t> frame;
    bool frameDone = false;

    // Call only with the state lock held, since it updates the shared counters.
    auto stallLocked = [&] {
        ++state_->counters.stalls;
        return static_cast<DWORD>(ERROR_GEN_FAILURE);
    };

    // Requests the firmware answers: gate under the lock, then call it outside.
    int firmwareRequest = -1;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        const UCHAR request = setup.Request;
        const bool vendorOut = setup.RequestType == kVendorOut;
        const bool vendorIn = setup.RequestType == kVendorIn;
        if (request == kRequestFrameWrite && vendorOut) {
            result = Ops::gateLocked(*state_, endpointIndex(Endpoint::Request), &vanish);
            if (result == ERROR_SUCCESS) {
                const USHORT value = setup.Value;
                // Each chunk must be 8 to 4096 bytes in steps of 8. A continuation with no frame
                // started is refused. Any refusal also throws away the frame being assembled.
                if (length == 0 || length % kChunkAlign != 0 || length > kChunkMax ||
                    ((value & kChunkContinues) != 0 && !state_->ep0Assembling)) {
                    state_->ep0Assembling = false;
                    state_->ep0Frame.clear();
                    result = stallLocked();
                } else {
                    // A chunk without the continues flag starts a new frame and drops any frame
                    // left unfinished.
                    if ((value & kChunkContinues) == 0) {
                        state_->ep0Frame.clear();
                        state_->ep0Assembling = true;
                    }
                    state_->ep0Frame.insert(state_->ep0Frame.end(), buffer, buffer + length);
                    *transferred = length;
                    if ((value & kChunkMore) == 0) {
                        // Last chunk: its low bits give the frame length mod 8.
                        const USHORT residue = value & kChunkResidueMask;
                        // For a 13-byte frame sent as two 8-byte chunks, the residue is 13 mod 8 =
                        // 5, and 16 − (8 − 5) leaves 13 bytes. A residue of 0 keeps the last chunk
                        // whole.
                        if (residue != 0) state_->ep0Frame.resize(state_->ep0Frame.size() - (kChunkAlign - residue));
                        frame.swap(state_->ep0Frame);
                        state_->ep0Assembling = false;
                        frameDone = true;
                    }
                }
            }
        } else if (request == kRequestReplyRead && vendorIn) {
            result = Ops::gateLocked(*state_, endpointIndex(Endpoint::Reply), &vanish);
            if (result == ERROR_SUCCESS) {
                const bool continues = (setup.Value & kChunkContinues) != 0;
                // A read without the continues flag starts the reply again from its beginning, so
                // the host can read it again. A continuation reads on from the cursor only while
                // an earlier read is active on this reply.
                if (!continues || !state_->ep0ReadActive) {
                    if (!state_->replyWaiting) return ERROR_IO_PENDING;
                    if (Clock::now() < state_->replyReadyAt) {
                        *retryAfterMs = millisecondsUntil(state_->replyReadyAt);
                        return ERROR_IO_PENDING;
                    }
                    if (!continues) state_->replyCursor = 0;
                    state_->ep0ReadActive = true;
                }
                // A continuation after the whole reply was read answers 0 bytes.
                *transferred = state_->replyWaiting ? Ops::takeReplyLocked(*state_, buffer, length) : 0;
            }
        } else if ((request == kRequestTlsState && vendorIn) || (request == kRequestDftWrite && vendorOut) ||
                   (request == kRequestSessionStart && vendorOut) || (request == kRequestSessionState && vendorIn) ||
                   (request == kRequestSessionEnd && vendorOut)) {
            // Every firmware-answered request shares the control endpoint's faults.
            result = Ops::gateLocked(*state_, endpointIndex(Endpoint::Control), &vanish);
            if (result == ERROR_SUCCESS) firmwareRequest = request;
        } else {
            // An unknown request or a wrong direction still checks for presence first, so an
            // absent device reports that rather than a stall.
            result = Ops::gateLocked(*state_, kPresenceOnly, &vanish);
            if (result == ERROR_SUCCESS) result = stallLocked();  // unknown request or direction
        }
        // Requests answered here are logged now. Firmware requests are logged after the call, once
        // the state lock is taken again.
        if (firmwareRequest < 0) state_->controlLog.push_back(setup);
    }

    if (firmwareRequest >= 0) {
        bool accepted = false;
        {
            // The state lock is not held during firmware calls; the recursive lock allows
            // FirmwareHost::reenumerate to re-enter from inside a call.
            std::lock_guard<std::recursive_mutex> guard(state_->firmwareLock);
            switch (firmwareRequest) {
                case kRequestTlsState: {
                    uint16_t word = 0;
                    accepted = firmware_->tlsState(&word);
                    // The word is sent little-endian. Room for fewer than 2 bytes cuts it short,
                    // and a refusal copies nothing.
                    const uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
                    *transferred = std::min<ULONG>(length, 2);
                    if (accepted && *transferred > 0) std::memcpy(buffer, bytes, *transferred);
                    break;
                }
                case kRequestDftWrite:
                    accepted = firmware_->dftWrite(std::vector<uint8_t>(buffer, buffer + length));
                    *transferred = length;
                    break;
                case kRequestSessionStart:
                    accepted = firmware_->sessionStart(setup.Value);
                    *transferred = length;
                    break;
                case kRequestSessionState: {
                    uint8_t value = 0;
                    accepted = firmware_->sessionState(&value);
                    *transferred = std::min<ULONG>(length, 1);
                    if (accepted && *transferred > 0) buffer[0] = value;
                    break;
                }
                case kRequestSessionEnd:
                    accepted = firmware_->sessionEnd();
                    *transferred = length;
                    break;
            }
        }
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->controlLog.push_back(setup);
        // A request the firmware refuses becomes a stall with nothing transferred.
        if (!accepted) {
            *transferred = 0;
            result = stallLocked();
        }
    }
    // A failed transfer always reports 0 bytes, whatever a branch set before.
    if (result != ERROR_SUCCESS) *transferred = 0;
    // A completed frame is delivered after all locks are released, and before any departure asked
    // for by a reply read.
    if (frameDone) Ops::deliverFrame(*this, std::move(frame));
    // Only a successful 0x17 read can have finished a reply marked leave-after-read.
    if (result == ERROR_SUCCESS && setup.Request == kRequestReplyRead) Ops::leaveIfAsked(*this);
    return Ops::afterGate(*this, result, vanish);
}

}  // namespace vsensor
