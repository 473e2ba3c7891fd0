// The host access object: a COM-style object that reaches one device by its
// interface path through a pipe session of its own.
#include <atomic>
#include <cstring>

#include "winapi/usbhostobject.h"
#include "winusb/usbInternal.h"

// QueryInterface accepts only these two identifiers. Any other gets E_NOINTERFACE, with *object
// set to null.
const GUID IID_IUsbHostAccess = {0x5CD8D6F8, 0x3725, 0x4CFA, {0x98, 0xCA, 0x39, 0xC5, 0x74, 0x1A, 0x66, 0x9C}};
const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace winapi {
namespace {

// ResetDevice gives the reopening loop kResetWaitMs, and asks for a retry after kResetPollMs each
// time an open fails.
constexpr DWORD kResetWaitMs = 5000;
constexpr DWORD kResetPollMs = 10;

// Reference-counted, starting at 1 on creation. The final Release closes the session and deletes
// the object, so the destructor is private. lock_ guards session_ and power_. Device calls copy
// session_ under the lock and run without it.
class HostAccess final : public IUsbHostAccess {
public:
    explicit HostAccess(const char* path) : path_(path) {}

    // A successful query adds a reference the caller must Release. A null out pointer gives
    // E_POINTER and writes nothing.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid != IID_IUsbHostAccess && iid != IID_IUnknown) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IUsbHostAccess*>(this);
        return S_OK;
    }

    ULONG AddRef() override { return ++refs_; }

    ULONG Release() override {
        // refs_ is atomic, so only the Release that takes the count to 0 deletes. The value
        // returned is the local copy, never a member read after delete.
        ULONG left = --refs_;
        if (left == 0) {
            closeSession();
            delete this;
        }
        return left;
    }

    // Any earlier session is closed (killed, its file closed) before the open. A failed Initialize
    // therefore leaves no session, and later device calls set ERROR_INVALID_HANDLE.
    BOOL Initialize() override {
        if (faultHit("IUsbHostAccess::Initialize")) return FALSE;
        closeSession();
        DWORD error = ERROR_SUCCESS;
        // Opened with share mode 0. While this file is open, no other interface file of the device
        // can be opened, and this open fails with ERROR_SHARING_VIOLATION if one is already open.
        auto file = deviceFileOpen(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, &error);
        if (!file) return finish(error);
        std::lock_guard<std::mutex> guard(lock_);
        session_ = std::make_shared<PipeSession>(file);
        return TRUE;
    }

    BOOL Free() override {
        if (faultHit("IUsbHostAccess::Free")) return FALSE;
        closeSession();
        return TRUE;
    }

    BOOL GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, PUCHAR buffer, ULONG length,
                       PULONG transferred) override {
        auto s = start("IUsbHostAccess::GetDescriptor");
        return s ? finish(s->getDescriptor(type, index, languageId, buffer, length, transferred)) : FALSE;
    }
    BOOL QueryPipe(UCHAR alternate, UCHAR index, PWINUSB_PIPE_INFORMATION pipe) override {
        auto s = start("IUsbHostAccess::QueryPipe");
        return s ? finish(s->queryPipe(alternate, index, pipe)) : FALSE;
    }
    BOOL SetPipePolicy(UCHAR pipeId, ULONG type, ULONG valueLength, PVOID value) override {
        auto s = start("IUsbHostAccess::SetPipePolicy");
        return s ? finish(s->setPolicy(pipeId, type, valueLength, value)) : FALSE;
    }
    BOOL GetPipePolicy(UCHAR pipeId, ULONG type, PULONG valueLength, PVOID value) override {
        auto s = start("IUsbHostAccess::GetPipePolicy");
        return s ? finish(s->getPolicy(pipeId, type, valueLength, value)) : FALSE;
    }
    // Reads, writes and control transfers finish synchronously; transfer then fills transferred
    // and any OVERLAPPED.
    BOOL ReadPipe(UCHAR pipeId, PUCHAR buffer, ULONG length, PULONG transferred, LPOVERLAPPED overlapped) override {
        auto s = start("IUsbHostAccess::ReadPipe");
        if (!s) return FALSE;
        ULONG count = 0;
        DWORD result = s->readPipe(pipeId, buffer, length, &count);
        return transfer(result, count, transferred, overlapped);
    }
    BOOL WritePipe(UCHAR pipeId, PUCHAR buffer, ULONG length, PULONG transferred, LPOVERLAPPED overlapped) override {
        auto s = start("IUsbHostAccess::WritePipe");
        if (!s) return FALSE;
        ULONG count = 0;
        DWORD result = s->writePipe(pipeId, buffer, length, &count);
        return transfer(result, count, transferred, overlapped);
    }
    BOOL ControlTransfer(WINUSB_SETUP_PACKET setup, PUCHAR buffer, ULONG length, PULONG transferred,
                         LPOVERLAPPED overlapped) override {
        auto s = start("IUsbHostAccess::ControlTransfer");
        if (!s) return FALSE;
        ULONG count = 0;
        DWORD result = s->controlTransfer(setup, buffer, length, &count);
        return transfer(result, count, transferred, overlapped);
    }
    BOOL ResetPipe(UCHAR pipeId) override {
        auto s = start("IUsbHostAccess::ResetPipe");
        return s ? finish(s->resetPipe(pipeId)) : FALSE;
    }
    BOOL AbortPipe(UCHAR pipeId) override {
        auto s = start("IUsbHostAccess::AbortPipe");
        return s ? finish(s->abortPipe(pipeId)) : FALSE;
    }

    // Power policy is kept only in this object, per type, as 1 to 4 bytes. It never reaches the
    // session, and ResetDevice and Initialize leave it untouched.
    BOOL SetPowerPolicy(ULONG type, ULONG valueLength, PVOID value) override {
        if (faultHit("IUsbHostAccess::SetPowerPolicy")) return FALSE;
        if (value == nullptr || valueLength == 0 || valueLength > 4) return finish(ERROR_INVALID_PARAMETER);
        std::lock_guard<std::mutex> guard(lock_);
        const UCHAR* bytes = static_cast<const UCHAR*>(value);
        power_[type] = std::vector<UCHAR>(bytes, bytes + valueLength);
        return TRUE;
    }
    BOOL GetPowerPolicy(ULONG type, PULONG valueLength, PVOID value) override {
        if (faultHit("IUsbHostAccess::GetPowerPolicy")) return FALSE;
        if (valueLength == nullptr) return finish(ERROR_INVALID_PARAMETER);
        std::lock_guard<std::mutex> guard(lock_);
        auto it = power_.find(type);
        if (it == power_.end()) return finish(ERROR_NOT_FOUND);
        ULONG size = static_cast<ULONG>(it->second.size());
        // Size query: a null value or a short *valueLength gives ERROR_INSUFFICIENT_BUFFER, with
        // the needed size put in *valueLength. Example: a 4-byte policy asked for with length 2
        // answers 4.
        if (value == nullptr || *valueLength < size) {
            *valueLength = size;
            return finish(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(value, it->second.data(), size);
        *valueLength = size;
        return TRUE;
    }

    BOOL QueryInterfaceSettings(UCHAR alternate, PUSB_INTERFACE_DESCRIPTOR descriptor) override {
        auto s = start("IUsbHostAccess::QueryInterfaceSettings");
        return s ? finish(s->queryInterfaceSettings(alternate, descriptor)) : FALSE;
    }

    // Saves the pipe policies, asks the backend to remove its node and drops the old session. It
    // then waits for the same path to open again and gives a new session the saved policies.
    BOOL ResetDevice() override {
        if (faultHit("IUsbHostAccess::ResetDevice")) return FALSE;
        std::shared_ptr<PipeSession> old;
        {
            std::lock_guard<std::mutex> guard(lock_);
            old = session_;
        }
        // With no session, the device is found by path, and the saved policies stay empty.
        std::shared_ptr<UsbDeviceBackend> device = old ? old->file()->backend : usbFindByInterfacePath(path_);
        if (!device) return finish(ERROR_DEVICE_NOT_CONNECTED);
        std::map<UCHAR, PipeSession::Policy> policies;
        if (old) policies = old->policies();
        // When removeNode answers non-zero, the call fails before the old session is closed, so
        // that session stays usable.
        if (device->removeNode(true) != 0) return finish(ERROR_GEN_FAILURE);
        // Closing the old file marks it closed, so it no longer counts in the sharing check of the
        // reopen.
        closeSession();
        // Wait for the device to come back and open it again.
        std::shared_ptr<DeviceFile> file;
        DWORD result = usbWait(
            kResetWaitMs,
            [&](DWORD* retryAfter) -> DWORD {
                DWORD error = ERROR_SUCCESS;
                file = deviceFileOpen(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, &error);
                if (file) return ERROR_SUCCESS;
                *retryAfter = kResetPollMs;
                return ERROR_IO_PENDING;
            },
            [] { return static_cast<DWORD>(ERROR_SUCCESS); });
        // Any wait failure, time-out included, is reported as ERROR_DEVICE_NOT_CONNECTED.
        if (result != ERROR_SUCCESS) return finish(ERROR_DEVICE_NOT_CONNECTED);
        auto session = std::make_shared<PipeSession>(file);
        session->setPolicies(policies);
        std::lock_guard<std::mutex> guard(lock_);
        session_ = session;
        return TRUE;
    }

private:
    ~HostAccess() = default;

    // Shared start of the device calls. When faultHit answers true, the call yields null. When
    // there is no session, it sets ERROR_INVALID_HANDLE and yields null. The returned copy keeps
    // the session alive even if Free or ResetDevice drops it meanwhile.
    std::shared_ptr<PipeSession> start(const char* name) {
        if (faultHit(name)) return nullptr;
        std::lock_guard<std::mutex> guard(lock_);
        if (!session_) SetLastError(ERROR_INVALID_HANDLE);
        return session_;
    }

    static BOOL transfer(DWORD result, ULONG count, PULONG transferred, LPOVERLAPPED overlapped) {
        if (transferred != nullptr) *transferred = count;
        // The OVERLAPPED gets the count only on success, while transferred gets it either way.
        if (overlapped != nullptr) overlappedComplete(overlapped, result, result == ERROR_SUCCESS ? count : 0);
        return finish(result);
    }

    // The session is taken out under lock_ but killed, and its file closed, outside the lock. A
    // second call finds nothing and does nothing.
    void closeSession() {
        std::shared_ptr<PipeSession> session;
        {
            std::lock_guard<std::mutex> guard(lock_);
            session = std::move(session_);
        }
        if (session) {
            session->kill();
            session->file()->close();
        }
    }

    std::atomic<ULONG> refs_{1};
    const std::string path_;
    std::mutex lock_;
    std::shared_ptr<PipeSession> session_;
    std::map<ULONG, std::vector<UCHAR>> power_;
};

}  // namespace

// The new object holds one reference, owned by the caller; a null path gives no object.
IUsbHostAccess* createUsbHostAccessObject(const char* devicePath) {
    if (devicePath == nullptr) return nullptr;
    return new HostAccess(devicePath);
}

}  // namespace winapi
