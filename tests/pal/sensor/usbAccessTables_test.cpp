// The three access tables: the kernel-mode driver's request records (bytes written
// out by hand from the record layouts), the host object's slot-to-method mapping,
// and the build failures of each road.
#include <cstring>
#include <functional>
#include <sstream>

#include "../../../pal/win/sensor/src/palUsbPriv.h"
#include "palMem.h"
#include "usbTestSupport.h"
#include "winapi/usbdevice.h"

namespace usbtest {
namespace {

// Builds seven records with the four record builders and compares each with bytes written out by
// hand: every record opens with eight zero bytes, then 32-bit little-endian fields, then zero
// padding. For example, the set-policy record is 8 zero bytes, pipe 0x82, type 3, length 4 and
// value 2000 (D0 07 00 00) as four 4-byte fields, and 3 zero bytes, 27 in all.
TEST(UsbKernelRecords, RecordsMatchTheDriverLayout) {
    u8 out[64];
    struct Case {
        const char* name;
        u32 length;
        Bytes bytes;
    };
    const u8 value4[] = {0xD0, 0x07, 0x00, 0x00};  // 2000
    const u8 data5[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    // Fields follow the setup packet's order (request type, request, value, index, length), so
    // value 0x4001 appears in the record as 01 40 and length 5 as 05 00.
    WINUSB_SETUP_PACKET out16 = {0x40, 0x16, 0x4001, 0, 5};
    // Asks for 4096 bytes with no data buffer (null at the call below), so the record carries only
    // the setup packet and no payload.
    WINUSB_SETUP_PACKET in17 = {0xC0, 0x17, 0x8000, 0, 4096};
    std::vector<Case> cases;

    // query pipe (alternate setting 0, index 2)
    u32 n = palWinUsbExtSimpleRecordPriv(out, sizeof(out), 0, 2, 0, 0);
    // The builder's return value is the record length, and the bytes are copied out now because
    // the next call reuses the same out buffer.
    cases.push_back({"query pipe", n, Bytes(out, out + n)});
    // get descriptor (type 1, index 0, language 0x0409)
    n = palWinUsbExtSimpleRecordPriv(out, sizeof(out), 1, 0, 0x0409, 0);
    cases.push_back({"get descriptor", n, Bytes(out, out + n)});
    // get pipe policy (pipe 0x82, PIPE_TRANSFER_TIMEOUT)
    n = palWinUsbExtSimpleRecordPriv(out, sizeof(out), 0x82, 0, 0, PIPE_TRANSFER_TIMEOUT);
    cases.push_back({"get policy", n, Bytes(out, out + n)});
    n = palWinUsbExtPolicyRecordPriv(out, sizeof(out), 0x82, PIPE_TRANSFER_TIMEOUT, 4, value4);
    cases.push_back({"set policy", n, Bytes(out, out + n)});
    n = palWinUsbExtWriteRecordPriv(out, sizeof(out), 0x01, data5, 5);
    cases.push_back({"write", n, Bytes(out, out + n)});
    n = palWinUsbExtControlRecordPriv(out, sizeof(out), &out16, data5, 5);
    cases.push_back({"control out", n, Bytes(out, out + n)});
    n = palWinUsbExtControlRecordPriv(out, sizeof(out), &in17, nullptr, 4096);
    cases.push_back({"control in", n, Bytes(out, out + n)});

    // Eight zero bytes that open every expected record.
    const Bytes z8(8, 0);
    // Joins the pieces so each expected record reads as header, fields and padding instead of one
    // long list.
    auto cat = [&](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The order here must match the order in which cases were pushed, since the two lists are
    // compared by index.
    const std::vector<Bytes> expected = {
        cat({z8, {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
        cat({z8, {0x01, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x00}}),
        cat({z8, {0x82, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}}),
        cat({z8, {0x82, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00},
             {0x00, 0x00, 0x00}}),
        cat({z8, {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
             {0, 0, 0, 0, 0, 0, 0}}),
        cat({z8, {0x05, 0x00, 0x00, 0x00, 0x40, 0x16, 0x01, 0x40, 0x00, 0x00, 0x05, 0x00},
             {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x00, 0x00, 0x00}}),
        cat({z8, {0x08, 0x00, 0x00, 0x00, 0xC0, 0x17, 0x00, 0x80, 0x00, 0x00, 0x00, 0x10}, {0x00, 0x00, 0x00}}),
    };
    // Stops the test if the counts differ so the loop below never indexes past either list.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The returned length must equal the record size: 16 for simple records, 27 for set
        // policy, 28 for write and control out, 23 for control in.
        EXPECT_EQ(expected[i].size(), cases[i].length) << cases[i].name;
        EXPECT_EQ(expected[i], cases[i].bytes) << cases[i].name;
    }
    // Records that do not fit are refused.
    EXPECT_EQ(0u, palWinUsbExtSimpleRecordPriv(out, 15, 0, 0, 0, 0));
    // The write record with five data bytes needs 28 bytes, so 27 bytes of room is refused, just
    // as 15 is refused for a 16-byte simple record.
    EXPECT_EQ(0u, palWinUsbExtWriteRecordPriv(out, 27, 0x01, data5, 5));
}

// Host object that records each call.
class RecordingHost : public IUsbHostAccess {
public:
    // Text of each call in order, such as "QueryPipe(0,2)"; take() joins it with spaces and
    // empties it, so each check sees only the calls since the previous one.
    std::vector<std::string> calls;
    // Starts at 1 for the reference the test holds; a successful QueryInterface and each AddRef
    // raise it, each Release lowers it.
    int refs = 1;
    // When set, QueryInterface fails for every id, which lets the open path be checked for leaked
    // references.
    bool refuse = false;

    std::string take() {
        std::string all;
        for (const std::string& c : calls) all += (all.empty() ? "" : " ") + c;
        calls.clear();
        return all;
    }

    // Answers only the one interface id below; any other id, or refuse set, yields a null object
    // and E_NOINTERFACE without touching refs, while success takes a reference.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        calls.push_back("QueryInterface");
        const GUID wanted = {0x5CD8D6F8, 0x3725, 0x4CFA, {0x98, 0xCA, 0x39, 0xC5, 0x74, 0x1A, 0x66, 0x9C}};
        if (refuse || !(iid == wanted)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ++refs;
        *object = this;
        return S_OK;
    }
    ULONG AddRef() override {
        calls.push_back("AddRef");
        return ++refs;
    }
    ULONG Release() override {
        calls.push_back("Release");
        return --refs;
    }
    BOOL Initialize() override { return note("Initialize"); }
    BOOL Free() override { return note("Free"); }
    BOOL GetDescriptor(UCHAR type, UCHAR index, USHORT language, PUCHAR, ULONG length, PULONG) override {
        return note("GetDescriptor", type, index, language, length);
    }
    BOOL QueryPipe(UCHAR alt, UCHAR index, PWINUSB_PIPE_INFORMATION) override { return note("QueryPipe", alt, index); }
    BOOL SetPipePolicy(UCHAR pipe, ULONG type, ULONG length, PVOID) override {
        return note("SetPipePolicy", pipe, type, length);
    }
    BOOL GetPipePolicy(UCHAR pipe, ULONG type, PULONG length, PVOID) override {
        // Logs the value behind length, so the caller must pass a readable length; the table test
        // passes n = 4 and expects "GetPipePolicy(130,3,4)".
        return note("GetPipePolicy", pipe, type, *length);
    }
    BOOL ReadPipe(UCHAR pipe, PUCHAR, ULONG length, PULONG, LPOVERLAPPED) override {
        return note("ReadPipe", pipe, length);
    }
    BOOL WritePipe(UCHAR pipe, PUCHAR, ULONG length, PULONG, LPOVERLAPPED) override {
        return note("WritePipe", pipe, length);
    }
    BOOL ControlTransfer(WINUSB_SETUP_PACKET setup, PUCHAR, ULONG length, PULONG, LPOVERLAPPED) override {
        // Logs request type, request, value and length but not the index, so only those four
        // fields are checked through this slot.
        return note("ControlTransfer", setup.RequestType, setup.Request, setup.Value, length);
    }
    BOOL ResetPipe(UCHAR pipe) override { return note("ResetPipe", pipe); }
    BOOL AbortPipe(UCHAR pipe) override { return note("AbortPipe", pipe); }
    BOOL SetPowerPolicy(ULONG type, ULONG length, PVOID) override { return note("SetPowerPolicy", type, length); }
    BOOL GetPowerPolicy(ULONG type, PULONG length, PVOID) override { return note("GetPowerPolicy", type, *length); }
    BOOL QueryInterfaceSettings(UCHAR alt, PUSB_INTERFACE_DESCRIPTOR) override {
        return note("QueryInterfaceSettings", alt);
    }
    BOOL ResetDevice() override { return note("ResetDevice"); }

private:
    // Formats name(arg,arg,...) with each argument cast to unsigned long, so a pipe of 0x82 prints
    // as 130; it returns TRUE for every call so each slot's success path is taken.
    template <typename... Args>
    BOOL note(const char* name, Args... args) {
        std::ostringstream s;
        s << name << "(";
        int index = 0;
        ((s << (index++ == 0 ? "" : ",") << static_cast<unsigned long>(args)), ...);
        s << ")";
        calls.push_back(s.str());
        return TRUE;
    }
};

// Opens the host-object road, which must call QueryInterface exactly once and take one reference,
// then drives each slot of the table and checks which host method it reached.
TEST(UsbHostTable, EverySlotReachesItsMethod) {
    RecordingHost host;
    PalWinUsbIface* t = nullptr;
    ASSERT_EQ(KRO_RESULT_OK, palWinUsbQueryInterface(&t, PAL_USB_IFACE_HOST_OBJECT, &host));
    EXPECT_EQ("QueryInterface", host.take());
    EXPECT_EQ(2, host.refs);

    // n starts at 4 and is the length passed to the two get-policy slots, which is why their log
    // lines end in 4.
    u8 buffer[16] = {};
    u32 n = 4;
    WINUSB_PIPE_INFORMATION info;
    USB_INTERFACE_DESCRIPTOR descriptor;
    // Request type 0xC0 and request 0x14 print in decimal as 192 and 20 in the expected
    // "ControlTransfer(192,20,3,2)".
    WINUSB_SETUP_PACKET setup = {0xC0, 0x14, 3, 0, 2};
    struct Row {
        const char* slot;
        std::function<void()> call;
        const char* expected;
    };
    // The last three rows expect an empty log and a zero result: these slots do nothing on the
    // host, and the reopen slot is even called with a null table.
    const Row rows[] = {
        {"pfnWinUsbInitialize", [&] { t->pfnWinUsbInitialize(t); }, "Initialize()"},
        {"pfnWinUsbFree", [&] { t->pfnWinUsbFree(t); }, "Free()"},
        {"pfnWinUsbQueryPipe", [&] { t->pfnWinUsbQueryPipe(t, 0, 2, &info); }, "QueryPipe(0,2)"},
        {"pfnWinUsbResetPipe", [&] { t->pfnWinUsbResetPipe(t, 0x82); }, "ResetPipe(130)"},
        {"pfnWinUsbReadPipe", [&] { t->pfnWinUsbReadPipe(t, 0x83, buffer, 7, &n, nullptr); }, "ReadPipe(131,7)"},
        {"pfnWinUsbWritePipe", [&] { t->pfnWinUsbWritePipe(t, 0x01, buffer, 9, &n, nullptr); }, "WritePipe(1,9)"},
        {"pfnWinUsbAbortPipe", [&] { t->pfnWinUsbAbortPipe(t, 0x83); }, "AbortPipe(131)"},
        {"pfnWinUsbSetPipePolicy", [&] { t->pfnWinUsbSetPipePolicy(t, 0x82, 3, 4, buffer); }, "SetPipePolicy(130,3,4)"},
        {"pfnWinUsbGetPipePolicy", [&] { t->pfnWinUsbGetPipePolicy(t, 0x82, 3, &n, buffer); }, "GetPipePolicy(130,3,4)"},
        {"pfnWinUsbControlTransfer", [&] { t->pfnWinUsbControlTransfer(t, setup, buffer, 2, &n, nullptr); },
         "ControlTransfer(192,20,3,2)"},
        {"pfnWinUsbGetDescriptor", [&] { t->pfnWinUsbGetDescriptor(t, 1, 0, 0, buffer, 16, &n); },
         "GetDescriptor(1,0,0,16)"},
        {"pfnWinUsbSetPowerPolicy", [&] { t->pfnWinUsbSetPowerPolicy(t, 0x81, 1, buffer); }, "SetPowerPolicy(129,1)"},
        {"pfnWinUsbGetPowerPolicy", [&] { t->pfnWinUsbGetPowerPolicy(t, 0x83, &n, buffer); }, "GetPowerPolicy(131,4)"},
        {"pfnWinUsbQueryInterfaceSettings", [&] { t->pfnWinUsbQueryInterfaceSettings(t, 0, &descriptor); },
         "QueryInterfaceSettings(0)"},
        {"pfnDeviceReset", [&] { t->pfnDeviceReset(t); }, "ResetDevice()"},
        {"pfnDeviceOpen", [&] { EXPECT_EQ(0u, t->pfnDeviceOpen(t)); }, ""},
        {"pfnDeviceClose", [&] { EXPECT_EQ(0u, t->pfnDeviceClose(t)); }, ""},
        {"pfnDeviceReopen", [&] { EXPECT_EQ(0u, t->pfnDeviceReopen(nullptr)); }, ""},
    };
    // take() after every row keeps one row's calls from being counted against the next.
    for (const Row& row : rows) {
        row.call();
        EXPECT_EQ(row.expected, host.take()) << row.slot;
    }

    // Counting: each add-reference takes an object reference and each release gives
    // one back; the reference QueryInterface took goes back with the clean-up, once
    // the device no longer uses the object.
    t->refCount = 1;
    // With refCount forced to 1, add-reference returns 2 and raises the host count from 2 to 3; of
    // the two releases that follow, only one reaches the host (the log shows one Release),
    // bringing it back to 2.
    EXPECT_EQ(2u, t->pfnAddRef(t));
    EXPECT_EQ(3, host.refs);
    EXPECT_EQ(1u, t->pfnRelease(t));
    EXPECT_EQ(0u, t->pfnRelease(t));
    EXPECT_EQ("AddRef Release", host.take());
    EXPECT_EQ(2, host.refs);
    // Freeing the table returns the reference QueryInterface took, so the host ends at the single
    // reference the test holds.
    palWinUsbIfaceFreePriv(t);
    EXPECT_EQ("Release", host.take());
    EXPECT_EQ(1, host.refs);
}

TEST(UsbHostTable, ATableThatNeverOpenedGivesItsReferenceBack) {
    RecordingHost host;
    PalWinUsbIface* t = nullptr;
    ASSERT_EQ(KRO_RESULT_OK, palWinUsbQueryInterface(&t, PAL_USB_IFACE_HOST_OBJECT, &host));
    palWinUsbIfaceFreePriv(t);
    EXPECT_EQ(1, host.refs);

    // With QueryInterface refused, the open must fail with a system-call failure and leave the
    // host count at 1, so a failed open keeps no reference.
    host.refuse = true;
    PalWinUsbDevice* handle = nullptr;
    // Fields are interface id, host object and a device to share; a null third field asks for a
    // new device.
    PalUsbDriverOpenParams params = {PAL_USB_IFACE_HOST_OBJECT, &host, nullptr};
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, palUsbDriverOpen("\\\\?\\USB#none", &handle, &params));
    EXPECT_EQ(1, host.refs);
}

class UsbRoadTest : public SensorFixture {};

// Runs the same checks on both roads: echoes of 1-, 64-, 200- and 5000-byte frames, a pipe
// time-out set and read back, the id bytes, the session end, and a vendor control read.
TEST_F(UsbRoadTest, TheHostObjectAndTheKernelDriverCarryFrames) {
    for (u8 road : {PAL_USB_IFACE_HOST_OBJECT, PAL_USB_IFACE_KERNEL_DRIVER}) {
        SCOPED_TRACE(testing::Message() << "road " << int(road));
        make();
        // A fresh host access object is made for each road and released only after the device
        // using it is closed.
        IUsbHostAccess* host = winapi::createUsbHostAccessObject(device->interfacePath().c_str());
        PalUsbDriverOpenParams params = {road, host, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverOpen(device->interfacePath().c_str(), &handle, &params));
        for (size_t length : {1u, 64u, 200u, 5000u}) {
            Bytes frame = pattern(length), reply;
            ASSERT_EQ(KRO_RESULT_OK, write(frame));
            // The reply is asked for two bytes longer than the frame because the echo adds two
            // bytes.
            ASSERT_EQ(KRO_RESULT_OK, read(&reply, length + 2));
            EXPECT_EQ(echoOf(frame), reply);
        }
        // Set takes eight bytes, pipe id then time-out, while get takes only the four-byte pipe id
        // and returns four bytes.
        u32 set[2] = {PAL_USB_PIPE_REPLY, 1234}, timeout = 0;
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_SET_PIPE_TIMEOUT, set, 8, nullptr, 0, nullptr));
        ASSERT_EQ(KRO_RESULT_OK,
                  palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_PIPE_TIMEOUT, &set[0], 4, &timeout, 4, nullptr));
        EXPECT_EQ(1234u, timeout);
        u8 ids[5] = {};
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(handle, KRODRV_IOCTL_GET_VID_PID, nullptr, 0, ids, 5, nullptr));
        // These bytes agree with the product and vendor bytes checked in the driver test's id
        // case.
        EXPECT_EQ(0x45, ids[0]);
        EXPECT_EQ(0xF0, ids[3]);
        // A control transfer without data cannot go through the kernel driver.
        u32 end = palUsbDriverIoControl(handle, KRODRV_IOCTL_SESSION_END, nullptr, 0, nullptr, 0, nullptr);
        EXPECT_EQ(road == PAL_USB_IFACE_KERNEL_DRIVER ? KRO_RESULT_SENSOR_MALFUNCTIONED : KRO_RESULT_OK, end);
        u8 tls[2] = {0xEE, 0xEE};
        // The control read of two bytes must overwrite the 0xEE fill, and its first byte reads 1
        // after this state is set.
        firmware->setTlsState(0x0101);
        EXPECT_EQ(KRO_RESULT_OK, palUsbDriverCtrlRequest(handle, 0xC0, 0x14, 0, tls, 2));
        EXPECT_EQ(1, tls[0]);
        palUsbDriverClose(handle);
        handle = nullptr;
        host->Release();
        // The handle is closed and cleared and the host released before the fixture is torn down,
        // so the next road starts from a new device made by make().
        TearDown();
    }
}

// Registers WINUSB.DLL with every export except WinUsb_AbortPipe, so resolving the entry points
// fails and open reports a system-call failure with a GetProcAddress message.
TEST_F(UsbRoadTest, AWinUsbWithoutAnEntryPointCannotOpen) {
    make();
    size_t count = 0;
    const winapi::VirtualExport* all = winapi::usbWinUsbExports(&count);
    std::vector<winapi::VirtualExport> reduced;
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(all[i].name, "WinUsb_AbortPipe") != 0) reduced.push_back(all[i]);
    winapi::registerVirtualLibrary("WINUSB.DLL", reduced.data(), reduced.size());
    LogCapture capture;
    EXPECT_EQ(KRO_RESULT_SYS_CALL_FAILED, open());
    // Reinstalls the full library before the log check; the final open succeeding shows the
    // missing entry point was the only cause.
    winapi::usbInstall();
    EXPECT_TRUE(capture.contains("GetProcAddress failed."));
    handle = nullptr;
    EXPECT_EQ(KRO_RESULT_OK, open());
}

}  // namespace
}  // namespace usbtest
