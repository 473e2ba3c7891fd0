// One user's view of a device's pipes: policies, aborts and the blocking transfers.
#include <cstring>

#include "usbInternal.h"

namespace winapi {
namespace {

// Id of the control endpoint; the policy and abort maps key it like any other pipe, and setPolicy,
// getPolicy and abortPipe accept it without looking it up through findPipe.
constexpr UCHAR kControlPipe = 0x00;
// Default time-out in ms of the control pipe while no policy is set; other pipes default to 0,
// which usbWait treats as no time-out.
constexpr ULONG kControlDefaultTimeout = 5000;

// Bit 0x80 of a pipe id marks the IN direction: 0x81 is an IN pipe, 0x02 an OUT pipe.
bool isIn(UCHAR pipeId) { return (pipeId & 0x80) != 0; }

}  // namespace

PipeSession::PipeSession(std::shared_ptr<DeviceFile> file) : file_(std::move(file)) {}

// A killed session answers 995 even when the file or device has also failed; otherwise the file's
// own state decides, so closing or unplugging ends every session on that file at once.
DWORD PipeSession::state() const {
    if (killed_.load()) return ERROR_OPERATION_ABORTED;
    return file_->state();
}

void PipeSession::kill() {
    // The flag is stored before the wake so that every waiter woken by usbWakeAll sees it through
    // interrupted(); in the other order a waiter could re-check too early and sleep on until its
    // time-out.
    killed_.store(true);
    usbWakeAll();
}

// Scans only alternate setting 0, from index 0 until the backend reports no pipe there; the 0xFF
// check stops the UCHAR index from wrapping back to 0, so at most 256 indexes are tried.
bool PipeSession::findPipe(UCHAR pipeId, WINUSB_PIPE_INFORMATION* pipe) const {
    for (UCHAR index = 0;; ++index) {
        WINUSB_PIPE_INFORMATION info{};
        if (!file_->backend->pipeInformation(0, index, &info)) return false;
        if (info.PipeId == pipeId) {
            *pipe = info;
            return true;
        }
        if (index == 0xFF) return false;
    }
}

// Returns a copy taken under lock_; a pipe with no stored policy gets the defaults (control: 5000
// ms, others: time-out 0, short-packet-terminate 0).
PipeSession::Policy PipeSession::policyOf(UCHAR pipeId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = policies_.find(pipeId);
    if (it != policies_.end()) return it->second;
    Policy policy;
    if (pipeId == kControlPipe) policy.timeout = kControlDefaultTimeout;
    return policy;
}

// Number of abortPipe calls on the pipe so far, 0 when it was never aborted.
uint64_t PipeSession::abortMark(UCHAR pipeId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = aborts_.find(pipeId);
    return it == aborts_.end() ? 0 : it->second;
}

// The interrupted callback of usbWait: a transfer that took mark 2 at its start ends with 995 once
// abortPipe raises the count to 3.
DWORD PipeSession::interrupted(UCHAR pipeId, uint64_t mark) const {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    if (abortMark(pipeId) != mark) return ERROR_OPERATION_ABORTED;
    return ERROR_SUCCESS;
}

// Only explicitly set policies are returned; defaults are not written into the map.
std::map<UCHAR, PipeSession::Policy> PipeSession::policies() const {
    std::lock_guard<std::mutex> guard(lock_);
    return policies_;
}

void PipeSession::setPolicies(const std::map<UCHAR, Policy>& policies) {
    std::lock_guard<std::mutex> guard(lock_);
    policies_ = policies;
}

DWORD PipeSession::getDescriptor(UCHAR type, UCHAR index, USHORT languageId, UCHAR* buffer, ULONG length,
                                 ULONG* transferred) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    if (buffer == nullptr || transferred == nullptr) return ERROR_INVALID_PARAMETER;
    ULONG count = 0;
    DWORD result = file_->backend->getDescriptor(type, index, languageId, buffer, length, &count);
    if (result == ERROR_SUCCESS) *transferred = count;
    return result;
}

DWORD PipeSession::queryInterfaceSettings(UCHAR alternateSetting, USB_INTERFACE_DESCRIPTOR* descriptor) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    if (descriptor == nullptr) return ERROR_INVALID_PARAMETER;
    return file_->backend->interfaceSettings(alternateSetting, descriptor) ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

DWORD PipeSession::queryPipe(UCHAR alternateSetting, UCHAR pipeIndex, WINUSB_PIPE_INFORMATION* pipe) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    if (pipe == nullptr) return ERROR_INVALID_PARAMETER;
    return file_->backend->pipeInformation(alternateSetting, pipeIndex, pipe) ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

DWORD PipeSession::setPolicy(UCHAR pipeId, ULONG type, ULONG valueLength, const void* value) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    WINUSB_PIPE_INFORMATION pipe{};
    if (value == nullptr || (pipeId != kControlPipe && !findPipe(pipeId, &pipe))) return ERROR_INVALID_PARAMETER;
    // Starting from the current policy keeps the field that this call does not set.
    Policy policy = policyOf(pipeId);
    // The length must match exactly: 4 bytes for the time-out, 1 byte for short-packet-terminate;
    // any other length or type answers 87.
    if (type == PIPE_TRANSFER_TIMEOUT && valueLength == sizeof(ULONG)) {
        std::memcpy(&policy.timeout, value, sizeof(ULONG));
    } else if (type == SHORT_PACKET_TERMINATE && valueLength == sizeof(UCHAR)) {
        // Any non-zero byte is stored as 1.
        policy.shortPacketTerminate = *static_cast<const UCHAR*>(value) != 0 ? 1 : 0;
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(lock_);
    policies_[pipeId] = policy;
    return ERROR_SUCCESS;
}

DWORD PipeSession::getPolicy(UCHAR pipeId, ULONG type, ULONG* valueLength, void* value) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    WINUSB_PIPE_INFORMATION pipe{};
    if (valueLength == nullptr || (pipeId != kControlPipe && !findPipe(pipeId, &pipe)))
        return ERROR_INVALID_PARAMETER;
    Policy policy = policyOf(pipeId);
    ULONG size;
    if (type == PIPE_TRANSFER_TIMEOUT)
        size = sizeof(ULONG);
    else if (type == SHORT_PACKET_TERMINATE)
        size = sizeof(UCHAR);
    else
        return ERROR_INVALID_PARAMETER;
    // Size protocol: asking for the time-out with *valueLength 1, or with a null value, writes 4
    // into *valueLength and answers 122.
    if (*valueLength < size || value == nullptr) {
        *valueLength = size;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (type == PIPE_TRANSFER_TIMEOUT)
        std::memcpy(value, &policy.timeout, size);
    else
        *static_cast<UCHAR*>(value) = policy.shortPacketTerminate;
    *valueLength = size;
    return ERROR_SUCCESS;
}

DWORD PipeSession::readPipe(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    WINUSB_PIPE_INFORMATION pipe{};
    // Only IN pipes of alternate setting 0 can be read; a null buffer is allowed for a zero-length
    // read.
    if (!isIn(pipeId) || !findPipe(pipeId, &pipe) || (buffer == nullptr && length != 0))
        return ERROR_INVALID_PARAMETER;
    // The mark is taken before waiting, so only an abortPipe issued during this wait ends it with
    // 995; earlier aborts do not.
    const uint64_t mark = abortMark(pipeId);
    const std::shared_ptr<UsbDeviceBackend> backend = file_->backend;
    ULONG count = 0;
    // usbWait retries the backend read while it answers ERROR_IO_PENDING, until it answers
    // anything else, the pipe's time-out passes (ERROR_SEM_TIMEOUT) or interrupted() reports a
    // kill, a dead file or a new abort.
    DWORD result = usbWait(
        policyOf(pipeId).timeout,
        [&](DWORD* retryAfter) { return backend->readPipe(pipeId, buffer, length, &count, retryAfter); },
        [&] { return interrupted(pipeId, mark); });
    // The count is reported only on success; any failure reports 0 bytes.
    if (transferred != nullptr) *transferred = result == ERROR_SUCCESS ? count : 0;
    return result;
}

DWORD PipeSession::writePipe(UCHAR pipeId, const UCHAR* data, ULONG length, ULONG* transferred) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    WINUSB_PIPE_INFORMATION pipe{};
    if (isIn(pipeId) || !findPipe(pipeId, &pipe) || (data == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
    ULONG count = 0;
    // A single backend call with no usbWait, so neither the pipe's time-out policy nor abortPipe
    // affects a write.
    DWORD result =
        file_->backend->writePipe(pipeId, data, length, policyOf(pipeId).shortPacketTerminate != 0, &count);
    if (transferred != nullptr) *transferred = result == ERROR_SUCCESS ? count : 0;
    return result;
}

DWORD PipeSession::controlTransfer(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG length,
                                   ULONG* transferred) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    // The setup's data length must fit the buffer: Length 18 with a buffer of 8 bytes answers 87.
    if (setup.Length > length || (buffer == nullptr && setup.Length != 0)) return ERROR_INVALID_PARAMETER;
    const uint64_t mark = abortMark(kControlPipe);
    const std::shared_ptr<UsbDeviceBackend> backend = file_->backend;
    ULONG count = 0;
    DWORD result = usbWait(
        policyOf(kControlPipe).timeout,
        [&](DWORD* retryAfter) { return backend->controlTransfer(setup, buffer, &count, retryAfter); },
        [&] { return interrupted(kControlPipe, mark); });
    if (transferred != nullptr) *transferred = result == ERROR_SUCCESS ? count : 0;
    return result;
}

DWORD PipeSession::resetPipe(UCHAR pipeId) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    WINUSB_PIPE_INFORMATION pipe{};
    // Unlike setPolicy and abortPipe, the control pipe gets no exemption here: the id must be
    // found in alternate setting 0.
    if (!findPipe(pipeId, &pipe)) return ERROR_INVALID_PARAMETER;
    return file_->backend->resetPipe(pipeId);
}

DWORD PipeSession::abortPipe(UCHAR pipeId) {
    DWORD s = state();
    if (s != ERROR_SUCCESS) return s;
    WINUSB_PIPE_INFORMATION pipe{};
    if (pipeId != kControlPipe && !findPipe(pipeId, &pipe)) return ERROR_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Raising the count, then waking, ends every transfer on this pipe that took the old mark;
        // transfers started afterwards take the new mark and run normally.
        ++aborts_[pipeId];
    }
    usbWakeAll();
    return ERROR_SUCCESS;
}

}  // namespace winapi
