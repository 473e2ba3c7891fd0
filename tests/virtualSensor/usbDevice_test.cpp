// The virtual USB device through the Windows-API layer's device roads.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "virtualSensor/testFirmware.h"
#include "virtualSensor/usbDevice.h"
#include "winapi/cfgmgr32.h"
#include "winapi/fileio.h"
#include "winapi/hid.h"
#include "winapi/hooks.h"
#include "winapi/winusb.h"

namespace vsensor {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7·i modulo 256; seed 1 gives 01 08 0F 16 …. Different seeds give different
// frames, so joined writes can be told apart.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Builds the reply the echo firmware is expected to give: two zero status bytes, then the frame,
// so {0x42} gives {00 00 42}.
Bytes echoOf(const Bytes& frame) {
    Bytes r(2 + frame.size(), 0x00);  // status 0, then the frame
    std::copy(frame.begin(), frame.end(), r.begin() + 2);
    return r;
}

// make() must run before open(). TearDown closes the handles before removing the device and sets
// the time scale back to 1.0, so a scaled clock does not leak into the next test.
class UsbDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        close();
        if (device) device->remove();
        winapi::timeScaleSet(1.0);
    }

    // Each call makes a fresh EchoFirmware and plugs the device, so its interface path exists for
    // open().
    void make(UsbDeviceConfig config = {}) {
        firmware = std::make_shared<EchoFirmware>();
        device = VirtualUsbDevice::create(config, firmware);
        device->plug();
    }

    // Opens the device overlapped and unshared (share mode 0). If WinUsb_Initialize fails, the
    // file stays open and close() releases it.
    bool open() {
        file = CreateFileA(device->interfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        return WinUsb_Initialize(file, &usb) != FALSE;
    }

    // Can be called repeatedly, because both handles are reset to their empty values after being
    // released.
    void close() {
        if (usb != nullptr) WinUsb_Free(usb);
        if (file != INVALID_HANDLE_VALUE && file != nullptr) CloseHandle(file);
        usb = nullptr;
        file = INVALID_HANDLE_VALUE;
    }

    // The timeout is a 4-byte ULONG in milliseconds; the read test uses 0 to mean no limit.
    BOOL setTimeout(UCHAR pipe, ULONG ms) { return WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, 4, &ms); }

    // Writes to bulk OUT pipe 0x01 and returns the WinUSB result; GetLastError holds the reason on
    // failure.
    BOOL write(const Bytes& data) {
        ULONG n = 0;
        return WinUsb_WritePipe(usb, 0x01, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), &n,
                                nullptr);
    }

    // Read from a pipe; the error (0 on success) and the bytes.
    DWORD read(UCHAR pipe, Bytes* out, ULONG size = 8192) {
        // The buffer is sized to the largest read, then shrunk to the count received; on failure
        // it keeps its full zeroed size.
        out->assign(size, 0);
        ULONG n = 0;
        if (!WinUsb_ReadPipe(usb, pipe, out->data(), size, &n, nullptr)) return GetLastError();
        out->resize(n);
        return 0;
    }

    // wIndex is 0 and wLength is the buffer size. For IN requests the size is the most to receive,
    // and *transferred gets the actual count.
    DWORD control(UCHAR type, UCHAR request, USHORT value, Bytes* data, ULONG* transferred = nullptr) {
        WINUSB_SETUP_PACKET setup{type, request, value, 0, static_cast<USHORT>(data->size())};
        ULONG n = 0;
        if (!WinUsb_ControlTransfer(usb, setup, data->data(), static_cast<ULONG>(data->size()), &n, nullptr))
            return GetLastError();
        if (transferred) *transferred = n;
        return 0;
    }

    std::shared_ptr<EchoFirmware> firmware;
    std::shared_ptr<VirtualUsbDevice> device;
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
};

// ---- Frames ----------------------------------------------------------------------------

TEST_F(UsbDeviceTest, BulkWriteIsOneFrameAndShortPacketTerminateDecidesItsEnd) {
    make();
    ASSERT_TRUE(open());
    UCHAR on = 1, off = 0;
    Bytes reply;

    // 64 bytes = one full packet: with the terminating packet it is a frame of its own.
    ASSERT_TRUE(WinUsb_SetPipePolicy(usb, 0x01, SHORT_PACKET_TERMINATE, 1, &on));
    // With SHORT_PACKET_TERMINATE on, the 64-byte write, one full packet, is closed by a
    // zero-length packet and so ends the frame.
    ASSERT_TRUE(write(pattern(64)));
    ASSERT_EQ(0u, read(0x82, &reply));
    EXPECT_EQ(echoOf(pattern(64)), reply);

    // Without it the device cannot see the end: the next write joins the same frame.
    ASSERT_TRUE(WinUsb_SetPipePolicy(usb, 0x01, SHORT_PACKET_TERMINATE, 1, &off));
    ASSERT_TRUE(write(pattern(64, 3)));
    // The 10-byte short packet finally closes the frame: 64 + 10 = 74 bytes.
    ASSERT_TRUE(write(pattern(10, 9)));
    ASSERT_EQ(0u, read(0x82, &reply));
    Bytes joined = pattern(64, 3);
    Bytes tail = pattern(10, 9);
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(echoOf(joined), reply);
    // Two frames reached the firmware, 64 and 74 bytes. Each reply was read before the next frame
    // ended, so no early request is counted.
    ASSERT_EQ(2u, firmware->frames().size());
    EXPECT_EQ(0u, device->counters().requestsBeforeReplyRead);
}

// Endpoint-0 frame writes: set-up packets written out by hand from the chunk codec.
TEST_F(UsbDeviceTest, EndpointZeroChunksReassembleOneFrame) {
    UsbDeviceConfig config;
    config.mode = TransferMode::Endpoint0;
    make(config);
    ASSERT_TRUE(open());
    struct Chunk {
        USHORT value;
        ULONG length;  // bytes on the wire, padding included
    };
    struct Case {
        size_t frameLength;
        std::vector<Chunk> chunks;
    } cases[] = {
        {13, {{13, 16}}},                      // single transfer: wValue = length, padded to 16
        {4096, {{0x0000, 4096}}},              // exactly one chunk, no padding
        {5001, {{0x8000, 4096}, {0x4001, 912}}},  // 905 data bytes + 7 zero bytes
        {8192, {{0x8000, 4096}, {0x4000, 4096}}},
    };
    for (const Case& c : cases) {
        Bytes frame = pattern(c.frameLength, static_cast<uint8_t>(c.frameLength));
        Bytes wire = frame;
        // The wire length rounds up to a multiple of 8 with zero bytes, so 13 becomes 16 and 5001
        // becomes 5008 = 4096 + 912.
        wire.resize((frame.size() + 7) / 8 * 8, 0);
        size_t at = 0;
        for (const Chunk& chunk : c.chunks) {
            Bytes piece(wire.begin() + at, wire.begin() + at + chunk.length);
            // Vendor OUT request 0x16 carries each piece with the wValue from the table.
            ASSERT_EQ(0u, control(0x40, 0x16, chunk.value, &piece)) << c.frameLength;
            at += chunk.length;
        }
        // The pieces must cover the padded frame exactly.
        ASSERT_EQ(wire.size(), at);
        ASSERT_FALSE(firmware->frames().empty());
        // The firmware receives the frame without its padding bytes.
        EXPECT_EQ(frame, firmware->frames().back()) << c.frameLength;

        // Reply by request 0x17: 4096-byte chunks, bit 14 on the later ones, until short.
        Bytes expected = echoOf(frame);
        Bytes got;
        // The first read uses 0x8000 and later ones 0x4000, stopping at a chunk shorter than 4096.
        // For example, the 8192-byte frame's reply is 8194 bytes, read as 4096 + 4096 + 2.
        for (USHORT value = 0x8000;; value = 0x4000) {
            Bytes chunk(4096);
            ULONG n = 0;
            ASSERT_EQ(0u, control(0xC0, 0x17, value, &chunk, &n));
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
            if (n < 4096) break;
        }
        EXPECT_EQ(expected, got) << c.frameLength;
    }
    // Four frames were sent, so four replies were read.
    EXPECT_EQ(4u, device->counters().repliesRead);
}

// In this mode the interface shows only the reply pipe 0x82 and the interrupt pipe, and index 2
// does not exist. Frames go by control request 0x16, here with wValue 3, the frame length, padded
// to 8.
TEST_F(UsbDeviceTest, ReplyPipeOnlyTakesFramesByControlAndRepliesOnBulk) {
    UsbDeviceConfig config;
    config.mode = TransferMode::ReplyPipeOnly;
    make(config);
    ASSERT_TRUE(open());
    WINUSB_PIPE_INFORMATION pipe{};
    ASSERT_TRUE(WinUsb_QueryPipe(usb, 0, 0, &pipe));
    EXPECT_EQ(0x82, pipe.PipeId);
    ASSERT_TRUE(WinUsb_QueryPipe(usb, 0, 1, &pipe));
    EXPECT_EQ(UsbdPipeTypeInterrupt, pipe.PipeType);
    EXPECT_FALSE(WinUsb_QueryPipe(usb, 0, 2, &pipe));

    Bytes frame = {0x01, 0xAA, 0xBB};
    Bytes wire = frame;
    wire.resize(8, 0);
    ASSERT_EQ(0u, control(0x40, 0x16, 3, &wire));
    Bytes reply;
    ASSERT_EQ(0u, read(0x82, &reply));
    EXPECT_EQ(echoOf(frame), reply);
}

TEST_F(UsbDeviceTest, DeviceChecksTheHost) {
    UsbDeviceConfig config;
    config.maxFrameLength = 16;
    make(config);
    ASSERT_TRUE(open());
    Bytes reply;

    // Too long a frame: refused with an error status, never reaching the firmware.
    ASSERT_TRUE(write(pattern(17)));
    ASSERT_EQ(0u, read(0x82, &reply));
    // A 17-byte frame exceeds maxFrameLength 16. It is answered with only a two-byte status,
    // counted as malformed and never passed to the firmware.
    EXPECT_EQ((Bytes{0x01, 0x04}), reply);
    EXPECT_EQ(1u, device->counters().malformedFrames);
    EXPECT_TRUE(firmware->frames().empty());

    // A second request before the first reply was read: flagged; the newest reply stays.
    ASSERT_TRUE(write({0x01}));
    ASSERT_TRUE(write({0x02}));
    ASSERT_EQ(0u, read(0x82, &reply));
    // The second frame's reply replaces the unread first one, and the overlap is counted once.
    EXPECT_EQ((Bytes{0x00, 0x00, 0x02}), reply);
    EXPECT_EQ(1u, device->counters().requestsBeforeReplyRead);
}

// ---- Blocking reads: reply, time-out, abort -------------------------------------------------

TEST_F(UsbDeviceTest, ReplyReadWaitsForTheReplyTimesOutOrIsAborted) {
    make();
    ASSERT_TRUE(open());
    // Simulated waits now run at one hundredth of their nominal time, so the 1000 ms reply delay
    // is short in real time.
    winapi::timeScaleSet(0.01);
    struct Case {
        const char* name;
        uint32_t replyDelayMs;  // 0: no frame sent at all
        ULONG timeoutMs;        // pipe policy, 0 = no limit
        bool abort;
        DWORD expected;
    } cases[] = {
        {"late reply within the time-out", 1000, 60000, false, 0},
        // Never ready within the test: a reply left behind must not answer the next case.
        {"reply past the time-out", 4000000000u, 2000, false, ERROR_SEM_TIMEOUT},
        {"aborted from another thread", 0, 0, true, ERROR_OPERATION_ABORTED},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(setTimeout(0x82, c.timeoutMs));
        ULONG got = 0, size = 4;
        // The policy is read back to confirm that the device stored the value just set.
        ASSERT_TRUE(WinUsb_GetPipePolicy(usb, 0x82, PIPE_TRANSFER_TIMEOUT, &size, &got));
        EXPECT_EQ(c.timeoutMs, got);
        // The abort case writes nothing, so its read can only end by the abort.
        if (c.replyDelayMs != 0) {
            device->delayNextReply(c.replyDelayMs);
            ASSERT_TRUE(write({0x42}));
        }
        std::atomic<bool> done{false};
        DWORD error = 0;
        Bytes reply;
        std::thread reader([&] {
            error = read(0x82, &reply);
            done = true;
        });
        // The abort is repeated every 2 ms until the reader reports done, so it takes effect
        // whether or not the read had started when the first abort was issued.
        while (c.abort && !done) {
            WinUsb_AbortPipe(usb, 0x82);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reader.join();
        EXPECT_EQ(c.expected, error) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ((Bytes{0x00, 0x00, 0x42}), reply) << c.name;
        }
        // Faults are cleared between cases, and the device must still be present afterwards.
        device->clearFaults();
        ASSERT_TRUE(device->present());
    }
}

TEST_F(UsbDeviceTest, ClosingTheFileEndsAPendingRead) {
    make();
    ASSERT_TRUE(open());
    DWORD error = 0;
    std::thread reader([&] {
        Bytes reply;
        error = read(0x82, &reply);
    });
    // Closing the file from the main thread ends the blocked read. The file field is reset so
    // TearDown does not close it again, while the WinUSB handle is still freed there.
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    reader.join();
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), error);
}

// ---- Interrupts ------------------------------------------------------------------------------

TEST_F(UsbDeviceTest, InterruptQueueIsBoundedAndFifo) {
    UsbDeviceConfig config;
    // With a capacity of 3, the fourth inject returns false and is counted as dropped; the queued
    // records come out in injection order.
    config.interruptQueueCapacity = 3;
    make(config);
    ASSERT_TRUE(open());
    winapi::timeScaleSet(0.01);
    for (uint8_t i = 1; i <= 4; ++i) {
        const uint8_t record[7] = {i, 0, 0, 0, 0, i, static_cast<uint8_t>(i * 2)};
        EXPECT_EQ(i <= 3, device->injectInterrupt(record)) << int(i);
    }
    EXPECT_EQ(1u, device->counters().droppedInterrupts);
    ASSERT_TRUE(setTimeout(0x83, 1000));
    for (uint8_t i = 1; i <= 3; ++i) {
        Bytes record;
        // Each read asks for 7 bytes, exactly one record.
        ASSERT_EQ(0u, read(0x83, &record, 7));
        EXPECT_EQ((Bytes{i, 0, 0, 0, 0, i, static_cast<uint8_t>(i * 2)}), record);
    }
    Bytes none;
    // With the queue empty, the read ends by the pipe timeout.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), read(0x83, &none, 7));
}

// In the Hid route there is no interrupt pipe; interrupt records arrive as HID input reports with
// id 0x12 on the col04 collection.
TEST_F(UsbDeviceTest, HidDeviceDeliversReport0x12OnCollection4) {
    UsbDeviceConfig config;
    config.interrupts = InterruptRoute::Hid;
    make(config);
    ASSERT_TRUE(open());
    USB_INTERFACE_DESCRIPTOR interface{};
    ASSERT_TRUE(WinUsb_QueryInterfaceSettings(usb, 0, &interface));
    EXPECT_EQ(0x81, interface.bInterfaceSubClass);
    EXPECT_EQ(2, interface.bNumEndpoints);  // no interrupt pipe

    // The HID class list holds both collections; col04 is the one that reports.
    GUID hid = GUID_DEVINTERFACE_HID;
    ULONG size = 0;
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &hid, nullptr, 0));
    std::vector<char> list(size);
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_ListA(&hid, nullptr, list.data(), size, 0));
    // The list is NUL-separated, so the second path starts right after the first path's NUL.
    std::string first(list.data());
    std::string second(list.data() + first.size() + 1);
    EXPECT_NE(std::string::npos, first.find("\\\\?\\HID#VID_F057&PID_5E45"));
    EXPECT_NE(std::string::npos, first.find("col01"));
    EXPECT_NE(std::string::npos, second.find("\\\\?\\HID#VID_F057&PID_5E45"));
    EXPECT_NE(std::string::npos, second.find("col04"));

    HANDLE hidFile = CreateFileA(second.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hidFile);
    // The event is manual-reset and starts signalled; ReadFile resets it when the read is queued,
    // so a later signal shows a completion.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    uint8_t buffer[516] = {};
    DWORD n = 0;
    // The read asks for 62 bytes, but a report delivers 8: the id plus the 7-byte record.
    ASSERT_FALSE(ReadFile(hidFile, buffer, 62, &n, &ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    // bWait is FALSE, so the still-pending read reports ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(hidFile, &ov, &n, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());

    const uint8_t record[7] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    ASSERT_TRUE(device->injectInterrupt(record));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    ASSERT_TRUE(GetOverlappedResult(hidFile, &ov, &n, TRUE));
    ASSERT_EQ(8u, n);
    EXPECT_EQ((Bytes{0x12, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}), Bytes(buffer, buffer + 8));

    // A device that vanishes while a read waits ends that read.
    {
        OVERLAPPED pending{};
        pending.hEvent = event;
        ASSERT_FALSE(ReadFile(hidFile, buffer, 62, &n, &pending));
        // The inject is the transfer that makes the device vanish, so the waiting read ends with
        // ERROR_DEVICE_NOT_CONNECTED.
        device->vanishOnNextTransfer();
        ASSERT_TRUE(device->injectInterrupt(record));
        EXPECT_FALSE(GetOverlappedResult(hidFile, &pending, &n, TRUE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
        EXPECT_FALSE(device->present());
        CloseHandle(hidFile);
        // After replugging, the collection is reopened for reading only, to run the cancellation
        // loop.
        device->plug();
        hidFile = CreateFileA(second.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hidFile);
    }

    // A pending read is cancelled by CancelIo and by closing the file.
    for (bool byClose : {false, true}) {
        OVERLAPPED pending{};
        pending.hEvent = event;
        ASSERT_FALSE(ReadFile(hidFile, buffer, 62, &n, &pending));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        if (byClose) {
            // After the close, only the event and the OVERLAPPED status are checked, since the
            // handle is no longer valid.
            ASSERT_TRUE(CloseHandle(hidFile));
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
            EXPECT_NE(static_cast<ULONG_PTR>(STATUS_PENDING), pending.Internal);
        } else {
            ASSERT_TRUE(CancelIo(hidFile));
            EXPECT_FALSE(GetOverlappedResult(hidFile, &pending, &n, TRUE));
            EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
        }
    }
    CloseHandle(event);
}

// ---- Vendor requests -----------------------------------------------------------------------

TEST_F(UsbDeviceTest, VendorRequestsReachTheFirmwareAndUnknownOnesStall) {
    make();
    ASSERT_TRUE(open());
    // The TLS state 0x0201 comes back low byte first as {01 02}, and the session state 7 comes
    // back from request 0x1A.
    firmware->setTlsState(0x0201);
    firmware->setSessionState(7);
    Bytes two(2), one(1), none, dft = {1, 2, 3};
    ULONG n = 0;
    ASSERT_EQ(0u, control(0xC0, 0x14, 0, &two, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ((Bytes{0x01, 0x02}), two);
    ASSERT_EQ(0u, control(0x40, 0x15, 0, &dft));
    ASSERT_EQ(0u, control(0x40, 0x19, 1, &none));
    ASSERT_EQ(0u, control(0xC0, 0x1A, 0, &one));
    EXPECT_EQ(7, one[0]);
    ASSERT_EQ(0u, control(0x40, 0x1B, 0, &none));
    EXPECT_EQ((std::vector<Bytes>{{1, 2, 3}}), firmware->dftWrites());
    // Requests 0x19 with wValue 1 and then 0x1B produced the session calls 1 and -1; request 0x15
    // delivered its three bytes as the only DFT write.
    EXPECT_EQ((std::vector<int>{1, -1}), firmware->sessionCalls());

    struct Stall {
        UCHAR type, request;
    } stalls[] = {{0x40, 0x33}, {0xC0, 0x18}, {0xC0, 0x16}, {0x40, 0x14}, {0x41, 0x19}, {0x00, 0x09}};
    for (const Stall& s : stalls) {
        Bytes data(2);
        EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), control(s.type, s.request, 0, &data)) << int(s.request);
    }
    EXPECT_EQ(6u, device->counters().stalls);
    // Once the firmware refuses vendor requests, a request that worked before also stalls.
    firmware->refuseVendorRequests(true);
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), control(0xC0, 0x14, 0, &two));
    EXPECT_EQ(7u, device->counters().stalls);
    // The log records every control request, answered or stalled: 5 + 7 = 12.
    EXPECT_EQ(12u, device->controlLog().size());  // 5 answered, 7 stalled
}

// ---- Resets, re-enumeration, unplugging ------------------------------------------------------

TEST_F(UsbDeviceTest, ResetKillsHandlesAndTheDeviceReturnsAfterItsDelay) {
    UsbDeviceConfig config;
    config.reenumerationDelayMs = 5000;
    make(config);
    ASSERT_TRUE(open());
    winapi::timeScaleSet(0.02);  // the 5 s delay passes in 100 ms
    const uint8_t record[7] = {1, 2, 3, 4, 5, 6, 7};
    // This queued record shows, after the return, that queued interrupts do not survive a reset.
    ASSERT_TRUE(device->injectInterrupt(record));

    // A read waiting on the old handle ends when the device leaves.
    DWORD pendingError = 0;
    std::thread reader([&] {
        Bytes reply;
        pendingError = read(0x82, &reply);
    });

    // Restart the node the way the configuration manager does.
    std::u16string id;
    // The instance id is widened character by character for CM_Locate_DevNodeW.
    for (char c : device->instanceId()) id.push_back(static_cast<char16_t>(c));
    DEVINST node = 0;
    ASSERT_EQ(CR_SUCCESS, CM_Locate_DevNodeW(&node, const_cast<DEVINSTID_W>(id.c_str()), 0));
    // Removing the node makes the device depart, which ends the pending read with
    // ERROR_DEVICE_NOT_CONNECTED.
    ASSERT_EQ(CR_SUCCESS, CM_Query_And_Remove_SubTreeA(node, nullptr, nullptr, 0, CM_REMOVE_NO_RESTART));
    reader.join();
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), pendingError);
    // Setup succeeds, but the device stays away for its 5000 ms re-enumeration delay.
    ASSERT_EQ(CR_SUCCESS, CM_Setup_DevNode(node, CM_SETUP_DEVNODE_READY));

    WINUSB_PIPE_INFORMATION pipe{};
    // The WinUSB handle opened before the departure no longer works.
    EXPECT_FALSE(WinUsb_QueryPipe(usb, 0, 0, &pipe));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    EXPECT_FALSE(device->present());
    ULONG size = 0;
    GUID sensor = kSensorInterfaceClass;
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &sensor, nullptr, 0));
    // Size 1 is an empty list: only its terminating NUL.
    EXPECT_EQ(1u, size);
    close();

    // The loop polls up to 2000 times, about 4 s of real time, while the device is expected back
    // after 50 polls.
    int polls = 0;
    while (!device->present() && polls++ < 2000) Sleep(5000 / 50);  // scaled: 2 ms per poll
    ASSERT_TRUE(device->present());
    ASSERT_TRUE(open());
    EXPECT_EQ(0u, device->queuedInterrupts());  // volatile state is lost
    EXPECT_EQ(1u, firmware->resets());
    // Exactly one firmware reset and one departure are counted for the whole removal.
    EXPECT_EQ(1u, device->counters().departures);
}

// An echo firmware whose reset after a departure waits until the test lets it go on:
// a firmware reset that the scheduler runs late.
class SlowResetFirmware : public EchoFirmware {
public:
    // Runs the echo reset, announces that the reset is in progress, then blocks until release();
    // inReset_ is cleared when it finally returns.
    void onReset() override {
        EchoFirmware::onReset();
        std::unique_lock<std::mutex> guard(lock_);
        inReset_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return released_; });
        inReset_ = false;
    }
    // Waits up to 60 real seconds, unaffected by the time scale, for onReset to start; returns
    // false on timeout.
    bool waitInReset() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(60), [this] { return inReset_; });
    }
    // Sets released_ under the lock and wakes the blocked onReset, which then finishes the reset.
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool inReset_ = false;
    bool released_ = false;
};

// A device that returns at once after a reset is still away while its firmware
// resets, however late that reset runs: no host ever reaches the firmware of the
// session before the departure, nor sees the device back early. It is back, and its
// return announced, once the reset is over.
TEST_F(UsbDeviceTest, ADeviceIsBackOnlyOnceItsFirmwareHasReset) {
    auto slow = std::make_shared<SlowResetFirmware>();
    UsbDeviceConfig config;
    config.reenumerationDelayMs = 0;
    device = VirtualUsbDevice::create(config, slow);
    device->plug();
    const uint64_t mark = winapi::usbArrivalCount();
    // reset() blocks inside onReset until release(), so it must run on its own thread.
    std::thread resetting([this] { device->reset(); });
    ASSERT_TRUE(slow->waitInReset());
    EXPECT_FALSE(device->present());
    EXPECT_FALSE(open());
    // A timeout of 0 checks once; no arrival has been announced while the firmware is still
    // resetting.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT),
              winapi::usbWaitArrival(device->interfacePath().c_str(), mark, 0));
    slow->release();
    resetting.join();
    // INFINITE is used because the reset has already finished, so the arrival must already be
    // announced.
    EXPECT_EQ(0u, winapi::usbWaitArrival(device->interfacePath().c_str(), mark, INFINITE));
    EXPECT_TRUE(device->present());
    ASSERT_TRUE(open());
    ASSERT_TRUE(write({0x07}));
    Bytes reply;
    ASSERT_EQ(0u, read(0x82, &reply));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x07}), reply);
}

TEST_F(UsbDeviceTest, UnplugAndReplug) {
    make();
    ASSERT_TRUE(open());
    device->unplug();
    Bytes data;
    // A read on a handle opened before the unplug fails with ERROR_DEVICE_NOT_CONNECTED, and a new
    // open fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), read(0x82, &data));
    HANDLE again = CreateFileA(device->interfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, again);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    close();
    device->plug();
    ASSERT_TRUE(open());  // the dead file no longer holds the device
    ASSERT_TRUE(write({0x05}));
    ASSERT_EQ(0u, read(0x82, &data));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x05}), data);
}

TEST_F(UsbDeviceTest, InjectedFaults) {
    make();
    ASSERT_TRUE(open());
    Bytes reply;

    // The failed write is refused before the firmware, which has seen no frame.
    device->failNext(Endpoint::Request);
    EXPECT_FALSE(write({0x01}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_TRUE(firmware->frames().empty());

    // The echo of a 4-byte frame would be 6 bytes; the reply is cut to its first 3.
    device->truncateNextReply(3);
    ASSERT_TRUE(write({0x01, 0x02, 0x03, 0x04}));
    ASSERT_EQ(0u, read(0x82, &reply));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01}), reply);

    // Transient failure after re-enumeration: the first open after the return fails.
    device->failAfterReenumeration(1);
    device->setReenumerationDelay(0);
    close();
    // With a delay of 0 the device returns at once, and the one scripted failure hits only the
    // first open.
    device->reset();
    EXPECT_FALSE(open());
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    ASSERT_TRUE(open());

    // The next transfer, this write, fails and takes the device away.
    device->vanishOnNextTransfer();
    EXPECT_FALSE(write({0x01}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    EXPECT_FALSE(device->present());
}

TEST_F(UsbDeviceTest, ScriptedDeparturesHitTheCallTheyName) {
    make();
    ASSERT_TRUE(open());
    Bytes reply;

    // The second transfer finds the device gone, the first still works.
    device->vanishOnNextTransfer(1);
    // A skip count of 1 lets the write through; the read is the transfer that finds the device
    // gone.
    ASSERT_TRUE(write({0x07}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), read(0x82, &reply));
    EXPECT_FALSE(device->present());
    close();
    device->plug();
    ASSERT_TRUE(open());

    // Present for the size query, then gone as by a reset: back after its
    // re-enumeration delay (none here).
    GUID sensor = kSensorInterfaceClass;
    ULONG size = 0;
    device->setReenumerationDelay(0);
    device->clearCounters();
    // The device leaves after one presence check. With a delay of 0 it is back at once, so the
    // size query still succeeds and the device is present afterwards.
    device->leaveAfterPresenceChecks(1);
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &sensor, nullptr, 0));
    EXPECT_EQ(1u, device->counters().departures);
    EXPECT_TRUE(device->present());

    // Present for the size query, gone for the list read: an empty list. The device
    // stays away, so the list read finds it gone however late it runs.
    device->setReenumerationDelay(60000000);
    device->clearCounters();
    device->leaveAfterPresenceChecks(1);
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &sensor, nullptr, 0));
    // The size is the path, its NUL and the list's final NUL, so the device was seen during the
    // size query.
    EXPECT_EQ(device->interfacePath().size() + 2, size);
    // The buffer is filled with 'x', so a written empty list shows as a NUL at index 0.
    std::vector<char> list(size, 'x');
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_Interface_ListA(&sensor, nullptr, list.data(), size, 0));
    EXPECT_EQ('\0', list[0]);
    EXPECT_EQ(1u, device->counters().departures);
    EXPECT_FALSE(device->present());
}

}  // namespace
}  // namespace vsensor
