// Device access of the Windows-API layer over a small scripted backend: device files
// and sharing, the kernel-mode driver's request records, the configuration manager,
// the host access object and the WinUSB library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "winapi/cfgmgr32.h"
#include "winapi/fileio.h"
#include "winapi/hid.h"
#include "winapi/kmdriver.h"
#include "winapi/usbdevice.h"
#include "winapi/usbhostobject.h"
#include "winapi/winusb.h"
#include "winapiTest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// {0A1B2C3D-0000-4000-8000-00000000F00D}
const GUID kFakeClass = {0x0A1B2C3D, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x0D}};

// A device with a bulk OUT 0x01, bulk IN 0x82 and interrupt IN 0x83 pipe that records
// what reaches it and answers IN transfers from queues the test fills.
class FakeDevice : public winapi::UsbDeviceBackend {
public:
    // The serial is the only part that differs between devices; it goes into the instance id, the
    // interface path and the HID path, so "A1" and "B2" get distinct entries everywhere.
    explicit FakeDevice(std::string serial) : serial_(std::move(serial)) {}

    // For serial "A1" this gives "USB\VID_1234&PID_5678\A1", 24 characters, which the property
    // test counts as 50 bytes in UTF-16 with the terminator.
    std::string instanceId() const override { return "USB\\VID_1234&PID_5678\\" + serial_; }
    // The path ends with kFakeClass written in lower case; the tests open it as the device's
    // interface file and expect it in the interface list for that class.
    std::string interfacePath() const override {
        return "\\\\?\\USB#VID_1234&PID_5678#" + serial_ + "#{0a1b2c3d-0000-4000-8000-00000000f00d}";
    }
    GUID interfaceClass() const override { return kFakeClass; }
    // One HID collection path per device; the tests open it shared, unlike the interface path.
    std::vector<std::string> hidPaths() const override {
        return {"\\\\?\\HID#VID_1234&PID_5678&col04#" + serial_};
    }
    // Presence and generation are atomics because the layer and a second test thread read them
    // while the test thread changes them.
    bool present() const override { return present_.load(); }
    // Starts at 1 and grows by one on each removeNode call, never on setPresent.
    uint32_t generation() const override { return generation_.load(); }

    // Only the device descriptor request (type 1, index 0) succeeds, and the language is ignored.
    // Up to 18 bytes are filled with 0xD0, 0xD1, ...; a 4-byte buffer gets D0..D3. Anything else
    // returns ERROR_GEN_FAILURE.
    DWORD getDescriptor(UCHAR type, UCHAR index, USHORT, UCHAR* buffer, ULONG length, ULONG* n) override {
        if (type != 1 || index != 0) return ERROR_GEN_FAILURE;
        *n = std::min<ULONG>(length, 18);
        for (ULONG i = 0; i < *n; ++i) buffer[i] = static_cast<UCHAR>(0xD0 + i);
        return ERROR_SUCCESS;
    }
    // Only alternate setting 0 exists; it reports 3 endpoints and interface class 0xFF.
    bool interfaceSettings(UCHAR alternate, USB_INTERFACE_DESCRIPTOR* d) const override {
        if (alternate != 0) return false;
        *d = USB_INTERFACE_DESCRIPTOR{9, 4, 0, 0, 3, 0xFF, 0x00, 0x00, 0};
        return true;
    }
    // Indexes 0, 1 and 2 of setting 0 give bulk OUT 0x01 (64 bytes), bulk IN 0x82 (64) and
    // interrupt IN 0x83 (8). Index 3 or more, or another setting, returns false.
    bool pipeInformation(UCHAR alternate, UCHAR index, WINUSB_PIPE_INFORMATION* p) const override {
        static const WINUSB_PIPE_INFORMATION pipes[] = {
            {UsbdPipeTypeBulk, 0x01, 64, 0}, {UsbdPipeTypeBulk, 0x82, 64, 0}, {UsbdPipeTypeInterrupt, 0x83, 8, 1}};
        if (alternate != 0 || index >= 3) return false;
        *p = pipes[index];
        return true;
    }
    // Records every write with its short-packet flag under the lock and reports the whole length
    // as sent; this method has no failing path.
    DWORD writePipe(UCHAR pipeId, const UCHAR* data, ULONG length, bool spt, ULONG* n) override {
        std::lock_guard<std::mutex> guard(lock);
        writes.push_back({pipeId, Bytes(data, data + length), spt});
        *n = length;
        return ERROR_SUCCESS;
    }
    // Only pipe 0x82 answers, and only once a reply is queued; otherwise it returns
    // ERROR_IO_PENDING and the read waits. A reply longer than the buffer is cut and its rest
    // dropped: a 3-byte reply into 2 bytes yields 2.
    DWORD readPipe(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* n, DWORD*) override {
        std::lock_guard<std::mutex> guard(lock);
        if (pipeId != 0x82 || replies.empty()) return ERROR_IO_PENDING;
        Bytes r = replies.front();
        replies.pop_front();
        *n = std::min<ULONG>(length, static_cast<ULONG>(r.size()));
        std::memcpy(buffer, r.data(), *n);
        return ERROR_SUCCESS;
    }
    // Bit 7 of RequestType picks the direction. IN (0xC0) copies controlAnswer up to setup.Length,
    // so Length 2 gives {0x34, 0x12}. OUT (0x40) records setup.Length bytes taken from the buffer.
    DWORD controlTransfer(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG* n, DWORD*) override {
        std::lock_guard<std::mutex> guard(lock);
        setups.push_back(setup);
        if (setup.RequestType & 0x80) {
            *n = std::min<ULONG>(setup.Length, static_cast<ULONG>(controlAnswer.size()));
            std::memcpy(buffer, controlAnswer.data(), *n);
        } else {
            controlData.push_back(Bytes(buffer, buffer + setup.Length));
            *n = setup.Length;
        }
        return ERROR_SUCCESS;
    }
    // Pipe resets always succeed; HID report reads stay pending.
    DWORD resetPipe(UCHAR) override { return ERROR_SUCCESS; }
    DWORD readHidReport(size_t, UCHAR*, ULONG, ULONG*) override { return ERROR_IO_PENDING; }
    // Records the restart flag, moves the generation on, and sets presence to that flag, so a
    // removal without restart leaves the device absent. Waiters are notified after the lock is
    // released.
    DWORD removeNode(bool restart) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            removals.push_back(restart);
        }
        ++generation_;
        present_ = restart;  // a restarting node is back at once here
        winapi::usbDeviceNotify();
        return CR_SUCCESS;
    }
    // Counts calls and brings the device back; presence is set without a notification.
    DWORD setupNode() override {
        ++setupCount;
        present_ = true;
        return CR_SUCCESS;
    }

    // The reply is queued before the notification, and outside the lock, so a woken read can take
    // it at once.
    void queueReply(Bytes reply) {
        {
            std::lock_guard<std::mutex> guard(lock);
            replies.push_back(std::move(reply));
        }
        winapi::usbDeviceNotify();
    }
    // Changes presence only: no generation change, no notification.
    void setPresent(bool present) { present_ = present; }

    struct Write {
        UCHAR pipe;
        Bytes data;
        bool shortPacketTerminate;
    };
    // Guards the recorded vectors and the reply deque. The tests read them without the lock, once
    // the calls that fill them have returned.
    std::mutex lock;
    std::vector<Write> writes;
    std::deque<Bytes> replies;
    std::vector<WINUSB_SETUP_PACKET> setups;
    std::vector<Bytes> controlData;
    // Answer to every IN control transfer; the tests read it back as {0x34, 0x12}.
    Bytes controlAnswer = {0x34, 0x12};
    std::vector<bool> removals;
    std::atomic<int> setupCount{0};

private:
    std::string serial_;
    std::atomic<bool> present_{true};
    std::atomic<uint32_t> generation_{1};
};

class UsbAccess : public ::testing::Test {
protected:
    // Counts live handles before anything is opened, so TearDown can check that every handle the
    // test made is gone.
    void SetUp() override {
        handles = winapi::handleLiveCount();
        device = std::make_shared<FakeDevice>("A1");
        winapi::usbDeviceAdd(device);
    }
    // Handles are closed before the count is compared. Both devices are unregistered (the second
    // only if a test made one) before usbInstall is called.
    void TearDown() override {
        for (HANDLE h : opened) CloseHandle(h);
        EXPECT_EQ(handles, winapi::handleLiveCount());
        for (auto& d : {device, second})
            if (d) winapi::usbDeviceRemove(d.get());
        winapi::usbInstall();
    }
    // Defaults to an overlapped open. Only successful handles are kept, for TearDown to close.
    HANDLE openPath(const std::string& path, DWORD share, DWORD flags = FILE_FLAG_OVERLAPPED) {
        HANDLE h =
            CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) opened.push_back(h);
        return h;
    }
    // Drops the handle from opened first, so TearDown does not close it a second time.
    void closeFile(HANDLE h) {
        opened.erase(std::remove(opened.begin(), opened.end(), h), opened.end());
        CloseHandle(h);
    }

    size_t handles = 0;
    std::shared_ptr<FakeDevice> device;
    std::shared_ptr<FakeDevice> second;
    std::vector<HANDLE> opened;
};

// ---- Device files ---------------------------------------------------------------------------

TEST_F(UsbAccess, InterfacePathOpensExclusivelyAndHidPathsShared) {
    // Share mode 0 on a free interface path succeeds.
    HANDLE first = openPath(device->interfacePath(), 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    // While the first handle is open, any further open of the interface path fails with
    // ERROR_SHARING_VIOLATION, even one that offers read and write sharing.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openPath(device->interfacePath(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, openPath(device->interfacePath(), FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    closeFile(first);
    // Closing the first handle frees the path for an exclusive open again.
    EXPECT_NE(INVALID_HANDLE_VALUE, openPath(device->interfacePath(), 0));

    const std::string hid = device->hidPaths()[0];
    // The HID path takes two shared opens at the same time.
    EXPECT_NE(INVALID_HANDLE_VALUE, openPath(hid, FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_NE(INVALID_HANDLE_VALUE, openPath(hid, FILE_SHARE_READ | FILE_SHARE_WRITE));

    // A path no registered device has fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openPath("\\\\?\\USB#VID_0000&PID_0000#none", 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A registered device that is marked absent is treated as not there, even for its HID path.
    device->setPresent(false);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openPath(hid, FILE_SHARE_READ));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(UsbAccess, WinUsbNeedsAnOverlappedFileAndAppliesOnlyKnownPolicies) {
    // Flags 0 make a non-overlapped file, which WinUsb_Initialize refuses with
    // ERROR_INVALID_PARAMETER.
    HANDLE plain = openPath(device->interfacePath(), 0, 0);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    EXPECT_FALSE(WinUsb_Initialize(plain, &usb));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Closed first, because the exclusive interface path cannot be opened twice.
    closeFile(plain);
    HANDLE file = openPath(device->interfacePath(), 0);
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));

    ULONG timeout = 2000;
    UCHAR one = 1;
    // A time-out needs exactly 4 bytes and short-packet termination exactly 1. RAW_IO on 0x82 and
    // any policy on the unknown pipe 0x05 are refused. Each refusal sets ERROR_INVALID_PARAMETER.
    struct Case {
        UCHAR pipe;
        ULONG type, length;
        void* value;
        bool ok;
    } cases[] = {
        {0x82, PIPE_TRANSFER_TIMEOUT, 4, &timeout, true},  {0x01, SHORT_PACKET_TERMINATE, 1, &one, true},
        {0x82, PIPE_TRANSFER_TIMEOUT, 1, &timeout, false}, {0x01, SHORT_PACKET_TERMINATE, 4, &timeout, false},
        {0x82, RAW_IO, 1, &one, false},                    {0x05, PIPE_TRANSFER_TIMEOUT, 4, &timeout, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ok, WinUsb_SetPipePolicy(usb, c.pipe, c.type, c.length, c.value) != FALSE)
            << int(c.pipe) << " " << c.type;
        if (!c.ok) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        }
    }
    // A 2-byte buffer is too small for the 4-byte time-out: the call fails and size reports 4.
    ULONG got = 0, size = 2;
    EXPECT_FALSE(WinUsb_GetPipePolicy(usb, 0x82, PIPE_TRANSFER_TIMEOUT, &size, &got));
    EXPECT_EQ(4u, size);
    // The control pipe starts with a 5 s time-out; bulk pipes without limit.
    ASSERT_TRUE(WinUsb_GetPipePolicy(usb, 0x00, PIPE_TRANSFER_TIMEOUT, &size, &got));
    EXPECT_EQ(5000u, got);

    // The write carries the terminating-packet policy to the device.
    UCHAR data[3] = {1, 2, 3};
    ULONG n = 0;
    // Pipe 0x01 got short-packet termination set to 1 above, so the recorded write carries that
    // flag.
    ASSERT_TRUE(WinUsb_WritePipe(usb, 0x01, data, 3, &n, nullptr));
    ASSERT_EQ(1u, device->writes.size());
    EXPECT_TRUE(device->writes[0].shortPacketTerminate);
    EXPECT_FALSE(WinUsb_WritePipe(usb, 0x82, data, 3, &n, nullptr));  // an IN pipe
    EXPECT_TRUE(WinUsb_Free(usb));
    // A second Free of the same handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(WinUsb_Free(usb));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(UsbAccess, WinUsbLibraryExportsItsTwelveFunctions) {
    HMODULE library = LoadLibraryA("winusb.dll");
    ASSERT_NE(nullptr, library);
    const char* names[] = {"WinUsb_Initialize",      "WinUsb_Free",           "WinUsb_GetDescriptor",
                           "WinUsb_QueryInterfaceSettings", "WinUsb_QueryPipe", "WinUsb_ReadPipe",
                           "WinUsb_WritePipe",       "WinUsb_AbortPipe",      "WinUsb_ResetPipe",
                           "WinUsb_ControlTransfer", "WinUsb_SetPipePolicy",  "WinUsb_GetPipePolicy"};
    // Each of the twelve names must resolve in the loaded library.
    for (const char* name : names) EXPECT_NE(nullptr, GetProcAddress(library, name)) << name;
    // The exported WinUsb_ReadPipe must be the very function this test links against; the cast
    // through void(*)() makes the two pointer types comparable.
    EXPECT_EQ(reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&WinUsb_ReadPipe)),
              GetProcAddress(library, "WinUsb_ReadPipe"));
    FreeLibrary(library);
}

// ---- Kernel-mode driver codes ----------------------------------------------------------------

class KernelDriver : public UsbAccess {
protected:
    // Each driver test starts from its own exclusive, non-overlapped handle, so DeviceIoControl
    // completes with a null OVERLAPPED.
    void SetUp() override {
        UsbAccess::SetUp();
        file = openPath(device->interfacePath(), 0, 0);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
    }
    // The error (0 on success) and the output bytes.
    DWORD call(DWORD code, Bytes in, Bytes* out, DWORD outSize) {
        // Filled with 0xEE so bytes the call did not write stand out. On failure out keeps outSize
        // bytes of fill; on success it is cut to the count returned.
        out->assign(outSize, 0xEE);
        DWORD n = 0;
        // An empty input goes in as a null pointer with size 0.
        if (!DeviceIoControl(file, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                             out->data(), outSize, &n, nullptr))
            return GetLastError();
        out->resize(n);
        return 0;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
};

// Every record begins with these 8 zero bytes; a non-zero byte here is refused (the "non-zero
// lead" case).
const Bytes kZero8 = {0, 0, 0, 0, 0, 0, 0, 0};
// Joins the parts in order, for example cat({{1}, {2, 3}}) gives {1, 2, 3}.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(KernelDriver, CodesMirrorWinUsbFromHandWrittenRecords) {
    Bytes out;
    // These two codes are pinned to fixed values, so the raw codes used below stay tied to the
    // header names.
    EXPECT_EQ(0x938AC080u, KMDRV_IOCTL_INITIALIZE);
    EXPECT_EQ(0x938AC0A8u, KMDRV_IOCTL_ABORT_PIPE);
    // Nothing but the initialise code before the initialise code.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY),
              call(0x938AC08C, cat({kZero8, {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}}), &out, 12));
    // Initialise takes no input and answers with the 4-byte value 1.
    ASSERT_EQ(0u, call(0x938AC080, {}, &out, 4));
    EXPECT_EQ((Bytes{1, 0, 0, 0}), out);

    // Query pipe: simple record (setting 0, index 1).
    ASSERT_EQ(0u, call(0x938AC08C, cat({kZero8, {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}}), &out, 12));
    ASSERT_EQ(12u, out.size());
    WINUSB_PIPE_INFORMATION pipe;
    std::memcpy(&pipe, out.data(), 12);
    EXPECT_EQ(UsbdPipeTypeBulk, pipe.PipeType);
    EXPECT_EQ(0x82, pipe.PipeId);
    EXPECT_EQ(64, pipe.MaximumPacketSize);

    // Interface settings: simple record (setting 0), 9 bytes out.
    ASSERT_EQ(0u, call(0x938AC0B4, cat({kZero8, {0, 0, 0, 0, 0, 0, 0, 0}}), &out, 9));
    EXPECT_EQ((Bytes{9, 4, 0, 0, 3, 0xFF, 0, 0, 0}), out);

    // Device descriptor: simple record (type 1, index 0, language 0).
    ASSERT_EQ(0u, call(0x938AC088, cat({kZero8, {0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0}}), &out, 18));
    EXPECT_EQ(18u, out.size());
    EXPECT_EQ(0xD0, out[0]);

    // Pipe policy: time-out 2000 (0x7D0) on pipe 0x82, then read back.
    ASSERT_EQ(0u, call(0x938AC090,
                       cat({kZero8, {0x82, 0, 0, 0}, {0x03, 0, 0, 0}, {0x04, 0, 0, 0}, {0xD0, 0x07, 0, 0}, {0, 0, 0}}),
                       &out, 4));
    EXPECT_EQ((Bytes{1, 0, 0, 0}), out);
    // The read-back names the pipe and the policy type; the output is the stored 2000 as D0 07 00
    // 00.
    ASSERT_EQ(0u, call(0x938AC094, cat({kZero8, {0x82, 0x00, 0x00, 0x00, 0x03, 0, 0, 0}}), &out, 4));
    EXPECT_EQ((Bytes{0xD0, 0x07, 0, 0}), out);
    // Short-packet termination on pipe 0x01: a 1-byte value.
    ASSERT_EQ(0u, call(0x938AC090, cat({kZero8, {0x01, 0, 0, 0}, {0x01, 0, 0, 0}, {0x01, 0, 0, 0}, {0x01}, {0, 0, 0}}),
                       &out, 4));

    // Write: pipe 0x01, 3 data bytes, 7 zero bytes after them.
    ASSERT_EQ(0u, call(0x938AC09C, cat({kZero8, {0x01, 0, 0, 0}, {0x03, 0, 0, 0}, {0xAA, 0xBB, 0xCC}, Bytes(7, 0)}),
                       &out, 4));
    // The output is the byte count sent, 3. The write took the short-packet flag that the 1-byte
    // policy record just set.
    EXPECT_EQ((Bytes{3, 0, 0, 0}), out);
    ASSERT_EQ(1u, device->writes.size());
    EXPECT_EQ(0x01, device->writes[0].pipe);
    EXPECT_EQ((Bytes{0xAA, 0xBB, 0xCC}), device->writes[0].data);
    EXPECT_TRUE(device->writes[0].shortPacketTerminate);

    // Control OUT: {0x40, 0x15, 0, 0, 2} with two data bytes.
    ASSERT_EQ(0u, call(0x938AC0A0,
                       cat({kZero8, {0x02, 0, 0, 0}, {0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, {0x01, 0x02},
                            {0, 0, 0}}),
                       &out, 4));
    // The output is the number of data bytes sent, 2.
    EXPECT_EQ((Bytes{2, 0, 0, 0}), out);
    // Control IN: {0xC0, 0x14, 0, 0, 2}; the length field holds 8.
    ASSERT_EQ(0u, call(0x938AC0A0, cat({kZero8, {0x08, 0, 0, 0}, {0xC0, 0x14, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
                                         {0, 0, 0}}),
                       &out, 2));
    // The device's answer is limited by the setup length 2 and the 2-byte output buffer.
    EXPECT_EQ((Bytes{0x34, 0x12}), out);
    // Both transfers reached the device in the order they were made.
    ASSERT_EQ(2u, device->setups.size());
    EXPECT_EQ(0x15, device->setups[0].Request);
    EXPECT_EQ(2, device->setups[0].Length);
    EXPECT_EQ((Bytes{0x01, 0x02}), device->controlData[0]);
    EXPECT_EQ(0x14, device->setups[1].Request);

    // Read: pipe 0x82.
    device->queueReply({0x00, 0x00, 0x77});
    // The reply is queued before the read, so the read completes instead of waiting; the output is
    // cut to the 3 reply bytes.
    ASSERT_EQ(0u, call(0x938AC098, cat({kZero8, {0x82, 0, 0, 0, 0, 0, 0, 0}}), &out, 64));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x77}), out);
    // Abort on an idle pipe succeeds and answers 1.
    ASSERT_EQ(0u, call(0x938AC0A4, cat({kZero8, {0x82, 0, 0, 0, 0, 0, 0, 0}}), &out, 4));
    EXPECT_EQ((Bytes{1, 0, 0, 0}), out);
}

TEST_F(KernelDriver, MalformedRecordsAndUnknownCodesAreRefused) {
    Bytes out;
    ASSERT_EQ(0u, call(KMDRV_IOCTL_INITIALIZE, {}, &out, 4));
    const Bytes query = cat({kZero8, {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}});
    Bytes leadByte = query;
    // Byte 3 lies inside the 8-byte lead, so this record differs from a valid one in its lead
    // alone.
    leadByte[3] = 1;
    // One byte short and one byte long of the valid 16-byte query record.
    Bytes shortRecord(query.begin(), query.end() - 1);
    Bytes longRecord = query;
    longRecord.push_back(0);
    Bytes write = cat({kZero8, {0x01, 0, 0, 0}, {0x04, 0, 0, 0}, {0xAA, 0xBB, 0xCC}, Bytes(7, 0)});  // says 4, has 3
    // The same write as before, except that its last padding byte is 1.
    Bytes writePad = cat({kZero8, {0x01, 0, 0, 0}, {0x03, 0, 0, 0}, {0xAA, 0xBB, 0xCC}, Bytes(6, 0), {1}});
    Bytes controlIn = cat({kZero8, {0x02, 0, 0, 0}, {0xC0, 0x14, 0, 0, 0, 0, 0x02, 0}, {0, 0, 0}});  // IN needs 8
    struct Case {
        const char* name;
        DWORD code;
        Bytes in;
    } cases[] = {
        {"non-zero lead", KMDRV_IOCTL_QUERY_PIPE, leadByte},
        {"short simple record", KMDRV_IOCTL_QUERY_PIPE, shortRecord},
        {"long simple record", KMDRV_IOCTL_QUERY_PIPE, longRecord},
        {"length beyond the data", KMDRV_IOCTL_WRITE_PIPE, write},
        {"non-zero padding", KMDRV_IOCTL_WRITE_PIPE, writePad},
        {"IN control record length", KMDRV_IOCTL_CONTROL_TRANSFER, controlIn},
        {"initialise with input", KMDRV_IOCTL_INITIALIZE, {0}},
    };
    // Each malformed record fails with ERROR_INVALID_PARAMETER even with a 64-byte output.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), call(c.code, c.in, &out, 64)) << c.name;
    // Neither malformed write reached the device.
    EXPECT_TRUE(device->writes.empty());
    // Codes the driver does not handle give ERROR_INVALID_FUNCTION rather than
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), call(0x938AC0AC, {}, &out, 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), call(0x00220000, {}, &out, 4));
}

TEST_F(KernelDriver, AbortEndsAWaitingReadFromAnotherThread) {
    Bytes out;
    ASSERT_EQ(0u, call(KMDRV_IOCTL_INITIALIZE, {}, &out, 4));
    const Bytes pipe82 = cat({kZero8, {0x82, 0, 0, 0, 0, 0, 0, 0}});
    std::atomic<bool> done{false};
    DWORD error = 0;
    // No reply is queued, so the read on pipe 0x82 blocks until something ends it. error is read
    // only after join, which orders the two threads.
    std::thread reader([&] {
        Bytes data(64);
        DWORD n = 0;
        Bytes in = pipe82;
        if (!DeviceIoControl(file, KMDRV_IOCTL_READ_PIPE, in.data(), 16, data.data(), 64, &n, nullptr))
            error = GetLastError();
        done = true;
    });
    // Aborts repeat until the reader is done, because an abort sent before the reader begins
    // waiting finds nothing to end.
    while (!done) {
        Bytes in = pipe82;
        Bytes o(4);
        DWORD n = 0;
        DeviceIoControl(file, KMDRV_IOCTL_ABORT_PIPE, in.data(), 16, o.data(), 4, &n, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    // The waiting read fails with ERROR_OPERATION_ABORTED.
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), error);
}

// ---- Configuration manager --------------------------------------------------------------------

std::vector<std::string> splitList(const std::vector<char>& list) {
    // Walks a list of NUL-terminated strings that ends with an empty string: "a\0b\0\0" gives
    // {"a", "b"}. The list must contain that final empty string.
    std::vector<std::string> paths;
    for (const char* p = list.data(); *p != '\0'; p += std::strlen(p) + 1) paths.push_back(p);
    return paths;
}

TEST_F(UsbAccess, InterfaceListThatGrowsBetweenSizeAndListIsAskedAgain) {
    GUID cls = kFakeClass;
    ULONG size = 0;
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT));
    // The size counts characters: the one path, its terminator and the list's closing NUL, hence
    // +2.
    EXPECT_EQ(device->interfacePath().size() + 2, size);

    // A second device arrives between the size query and the list query.
    second = std::make_shared<FakeDevice>("B2");
    winapi::usbDeviceAdd(second);
    std::vector<char> list(size);
    // The old size no longer fits two paths, so the list call returns CR_BUFFER_SMALL.
    EXPECT_EQ(CR_BUFFER_SMALL, CM_Get_Device_Interface_ListA(&cls, nullptr, list.data(), size, 0));

    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &cls, nullptr, 0));
    // Filled with 'x' so the split relies only on the NULs the call writes.
    list.assign(size, 'x');
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_ListA(&cls, nullptr, list.data(), size, 0));
    // Paths come in registration order.
    EXPECT_EQ((std::vector<std::string>{device->interfacePath(), second->interfacePath()}), splitList(list));

    // Absent devices leave the list; an empty list is one zero.
    device->setPresent(false);
    second->setPresent(false);
    // Even with flags 0, absent devices drop out; the empty list takes one character.
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &cls, nullptr, 0));
    EXPECT_EQ(1u, size);
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_ListA(&cls, nullptr, list.data(), 1, 0));
    EXPECT_EQ('\0', list[0]);
    EXPECT_EQ(CR_INVALID_DEVICE_ID, CM_Get_Device_Interface_List_SizeA(&size, &cls, list.data(), 0));
}

TEST_F(UsbAccess, InstanceIdLeadsToTheNodeThatRemovesAndRestartsTheDevice) {
    std::u16string path;
    // The path is ASCII, so widening each character gives its UTF-16 form.
    for (char c : device->interfacePath()) path.push_back(static_cast<char16_t>(c));
    DEVPROPTYPE type = 0;
    BYTE buffer[400] = {};
    // A 4-byte buffer is too small: CR_BUFFER_SMALL, with size set to the 50 bytes needed.
    ULONG size = 4;
    EXPECT_EQ(CR_BUFFER_SMALL, CM_Get_Device_Interface_PropertyW(reinterpret_cast<LPCWSTR>(path.c_str()),
                                                                 &DEVPKEY_Device_InstanceId, &type, buffer, &size, 0));
    // "USB\VID_1234&PID_5678\A1": 24 characters and the terminator in UTF-16.
    EXPECT_EQ(50u, size);
    size = sizeof buffer;
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_PropertyW(reinterpret_cast<LPCWSTR>(path.c_str()),
                                                            &DEVPKEY_Device_InstanceId, &type, buffer, &size, 0));
    EXPECT_EQ(18u, type);
    EXPECT_EQ(50u, size);
    // The id is UTF-16 little-endian: it starts with "USB\", and bytes 44 to 49 hold "A1" and the
    // terminator.
    EXPECT_EQ((Bytes{'U', 0, 'S', 0, 'B', 0, '\\', 0}), Bytes(buffer, buffer + 8));
    EXPECT_EQ((Bytes{'A', 0, '1', 0, 0, 0}), Bytes(buffer + 44, buffer + 50));

    DEVINST node = 0;
    // The returned property string serves directly as the id for locating the node.
    ASSERT_EQ(CR_SUCCESS, CM_Locate_DevNodeW(&node, reinterpret_cast<DEVINSTID_W>(buffer), 0));
    EXPECT_NE(0u, node);
    std::u16string unknown = u"USB\\VID_0000&PID_0000\\X";
    DEVINST none = 7;
    // An id no device has gives CR_NO_SUCH_DEVNODE.
    EXPECT_EQ(CR_NO_SUCH_DEVNODE, CM_Locate_DevNodeW(&none, const_cast<DEVINSTID_W>(unknown.c_str()), 0));

    HANDLE file = openPath(device->interfacePath(), 0);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    // A WinUSB handle is taken before the removal, to see what removal does to it.
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));
    // The veto starts at 5 so the check below shows that the call overwrote it.
    PNP_VETO_TYPE veto = static_cast<PNP_VETO_TYPE>(5);
    ASSERT_EQ(CR_SUCCESS, CM_Query_And_Remove_SubTreeA(node, &veto, nullptr, 0, CM_REMOVE_NO_RESTART));
    EXPECT_EQ(PNP_VetoTypeUnknown, veto);
    // The removal reached the device as removeNode(false), which leaves it absent.
    EXPECT_EQ(std::vector<bool>{false}, device->removals);
    // The old handle is dead for good; a located absent node is a phantom.
    WINUSB_PIPE_INFORMATION pipe{};
    // The handle from before the removal fails with ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_FALSE(WinUsb_QueryPipe(usb, 0, 0, &pipe));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    // The same id no longer locates a node while its device is absent.
    EXPECT_EQ(CR_NO_SUCH_DEVNODE, CM_Locate_DevNodeW(&none, reinterpret_cast<DEVINSTID_W>(buffer), 0));
    // Setting the node up calls setupNode once and brings the device back, but the old WinUSB
    // handle still fails.
    ASSERT_EQ(CR_SUCCESS, CM_Setup_DevNode(node, CM_SETUP_DEVNODE_READY));
    EXPECT_EQ(1, device->setupCount.load());
    EXPECT_FALSE(WinUsb_QueryPipe(usb, 0, 0, &pipe));
    WinUsb_Free(usb);
    closeFile(file);
    EXPECT_NE(INVALID_HANDLE_VALUE, openPath(device->interfacePath(), 0));  // the dead file held nothing
}

// ---- Arrivals -----------------------------------------------------------------------------

// A device whose return is due at a moment fixed when it leaves, and which has no
// thread of its own to announce it: only an arrival wait that asks finds it back.
class ReturningDevice : public FakeDevice {
public:
    using FakeDevice::FakeDevice;
    using Clock = std::chrono::steady_clock;
    // Under the lock: marks the device absent, fixes the moment it is due back, and arms the
    // pending return.
    void leaveFor(std::chrono::milliseconds away) {
        std::lock_guard<std::mutex> guard(lock);
        setPresent(false);
        due_ = Clock::now() + away;
        pending_ = true;
    }
    // Returns INFINITE when no return is pending, or the milliseconds left, rounded up so a wait
    // that long does not wake early (29.2 ms left gives 30). Once due, it clears the pending flag,
    // marks the device present and returns 0.
    DWORD announceDueArrival() override {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!pending_) return INFINITE;
            const Clock::time_point now = Clock::now();
            if (now < due_) return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count());
            pending_ = false;
            setPresent(true);
        }
        // The arrival is announced after the lock is released.
        winapi::usbDeviceArrived(this);
        return 0;
    }

private:
    Clock::time_point due_{};
    // Both fields are guarded by the inherited lock.
    bool pending_ = false;
};

// A return that is due counts for an arrival wait although no thread announced it:
// the wait asks the device, and wakes by itself when the device says it is due, so
// how late the scheduler runs anybody else changes nothing. A look before then finds
// the device away.
TEST_F(UsbAccess, AnArrivalWaitSeesADueReturnThatNobodyAnnounced) {
    auto returning = std::make_shared<ReturningDevice>("R1");
    // Kept in second so TearDown unregisters it.
    second = returning;
    winapi::usbDeviceAdd(returning);
    const std::string path = returning->interfacePath();
    // The arrival count before leaving; the waits below look for an arrival after this mark.
    const uint64_t mark = winapi::usbArrivalCount();
    // Ten minutes away: a wait with time-out 0 returns ERROR_SEM_TIMEOUT and the device stays
    // absent.
    returning->leaveFor(std::chrono::minutes(10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), winapi::usbWaitArrival(path.c_str(), mark, 0));
    EXPECT_FALSE(returning->present());

    // A 30 ms absence: the unbounded wait returns 0 no earlier than 30 ms after it starts.
    returning->leaveFor(std::chrono::milliseconds(30));
    const auto start = ReturningDevice::Clock::now();
    EXPECT_EQ(0u, winapi::usbWaitArrival(path.c_str(), mark, INFINITE));
    EXPECT_LE(std::chrono::milliseconds(30), ReturningDevice::Clock::now() - start);
    EXPECT_TRUE(returning->present());
    EXPECT_GT(winapi::usbArrivalCount(), mark);
}

// ---- Host access object --------------------------------------------------------------------

// How a caller that sees only a table of functions taking the object first reaches
// the object: slot k of its vtable.
template <class Fn>
Fn slot(IUsbHostAccess* object, int index) {
    // Takes the object's first pointer as its vtable and entry index from that table, cast to a
    // free function that takes the object as its first argument.
    return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[index]);
}

TEST_F(UsbAccess, HostObjectMethodsSitInTheirOrder) {
    IUsbHostAccess* object = winapi::createUsbHostAccessObject(device->interfacePath().c_str());
    ASSERT_NE(nullptr, object);
    void* raw = nullptr;
    const GUID other = kFakeClass;
    // An unknown id gives E_NOINTERFACE and sets the out pointer to null.
    EXPECT_EQ(E_NOINTERFACE, slot<HRESULT (*)(IUsbHostAccess*, const GUID*, void**)>(object, 0)(object, &other, &raw));
    EXPECT_EQ(nullptr, raw);
    // QueryInterface takes a reference by reference in C++; slot 0 takes the id's address.
    ASSERT_EQ(S_OK, slot<HRESULT (*)(IUsbHostAccess*, const GUID*, void**)>(object, 0)(object, &IID_IUsbHostAccess,
                                                                                       &raw));
    EXPECT_EQ(object, raw);
    // 3 counts the reference from creation, the one QueryInterface added, and this AddRef; Release
    // brings it back to 2.
    EXPECT_EQ(3u, slot<ULONG (*)(IUsbHostAccess*)>(object, 1)(object));  // AddRef
    EXPECT_EQ(2u, slot<ULONG (*)(IUsbHostAccess*)>(object, 2)(object));  // Release

    ASSERT_TRUE(slot<BOOL (*)(IUsbHostAccess*)>(object, 3)(object));  // Initialize
    // After Initialize the object holds the exclusive interface file, so another open fails.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openPath(device->interfacePath(), 0));  // it holds the device
    UCHAR descriptor[18] = {};
    ULONG n = 0;
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG)>(object, 5)(
        object, 1, 0, 0, descriptor, 18, &n)));  // GetDescriptor
    EXPECT_EQ(0xD0, descriptor[0]);
    WINUSB_PIPE_INFORMATION pipe{};
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR, UCHAR, PWINUSB_PIPE_INFORMATION)>(object, 6)(object, 0, 2,
                                                                                                   &pipe)));
    // Pipe index 2 of setting 0 is the interrupt pipe 0x83.
    EXPECT_EQ(0x83, pipe.PipeId);  // QueryPipe
    ULONG timeout = 1234;
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR, ULONG, ULONG, PVOID)>(object, 7)(
        object, 0x82, PIPE_TRANSFER_TIMEOUT, 4, &timeout)));  // SetPipePolicy
    ULONG got = 0, size = 4;
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR, ULONG, PULONG, PVOID)>(object, 8)(
        object, 0x82, PIPE_TRANSFER_TIMEOUT, &size, &got)));  // GetPipePolicy
    EXPECT_EQ(1234u, got);
    // Queued first so the read completes instead of waiting.
    device->queueReply({9, 8, 7});
    UCHAR data[16];
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED)>(object, 9)(
        object, 0x82, data, 16, &n, nullptr)));  // ReadPipe
    EXPECT_EQ(3u, n);
    // Sends the first 2 bytes of the buffer, which the read just filled with 9, 8, 7.
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED)>(object, 10)(
        object, 0x01, data, 2, &n, nullptr)));  // WritePipe
    EXPECT_EQ((Bytes{9, 8}), device->writes.at(0).data);
    // A vendor OUT request with length 0, so no data buffer is passed.
    WINUSB_SETUP_PACKET setup{0x40, 0x1B, 0, 0, 0};
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG, LPOVERLAPPED)>(object, 11)(
        object, setup, nullptr, 0, &n, nullptr)));  // ControlTransfer
    EXPECT_EQ(0x1B, device->setups.at(0).Request);
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR)>(object, 12)(object, 0x82)));  // ResetPipe
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR)>(object, 13)(object, 0x82)));  // AbortPipe
    UCHAR suspend = 1;
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, ULONG, ULONG, PVOID)>(object, 14)(object, AUTO_SUSPEND, 1,
                                                                                   &suspend)));  // SetPowerPolicy
    UCHAR back = 0;
    size = 1;
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, ULONG, PULONG, PVOID)>(object, 15)(object, AUTO_SUSPEND, &size,
                                                                                    &back)));  // GetPowerPolicy
    EXPECT_EQ(1, back);
    USB_INTERFACE_DESCRIPTOR interface{};
    ASSERT_TRUE((slot<BOOL (*)(IUsbHostAccess*, UCHAR, PUSB_INTERFACE_DESCRIPTOR)>(object, 16)(
        object, 0, &interface)));  // QueryInterfaceSettings
    EXPECT_EQ(3, interface.bNumEndpoints);
    // ResetDevice reaches the device as removeNode(true), so it comes back at once.
    ASSERT_TRUE(slot<BOOL (*)(IUsbHostAccess*)>(object, 17)(object));  // ResetDevice
    EXPECT_EQ(std::vector<bool>{true}, device->removals);
    size = 4;
    // The 1234 ms time-out set before the reset still reads back afterwards.
    ASSERT_TRUE(object->GetPipePolicy(0x82, PIPE_TRANSFER_TIMEOUT, &size, &got));  // carried over the reset
    EXPECT_EQ(1234u, got);
    ASSERT_TRUE(slot<BOOL (*)(IUsbHostAccess*)>(object, 4)(object));  // Free
    // After Free, calls through the object fail with ERROR_INVALID_HANDLE, and the interface file
    // is released for a new open.
    EXPECT_FALSE(object->QueryPipe(0, 0, &pipe));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_NE(INVALID_HANDLE_VALUE, openPath(device->interfacePath(), 0));
    // The two remaining references go to 1 and then 0.
    EXPECT_EQ(1u, object->Release());
    EXPECT_EQ(0u, object->Release());
}

}  // namespace
