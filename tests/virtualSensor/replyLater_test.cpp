// Replies that wait for the scenario, and the device announcing its return.
#include <gtest/gtest.h>

#include <thread>

#include "sensorLink.h"
#include "winapi/cfgmgr32.h"
#include "winapi/usbdevice.h"

namespace vsensor {
namespace test {
namespace {

TEST(ReplyLater, CaptureReplyComesOnlyWithTheTouch) {
    SensorLink link;
    link.sensor->scenario().holdReply(fw::kCmdFrameAcq, ReplyRelease::OnTouch);
    ASSERT_EQ(0u, link.write(kFrameAcqMode1));
    EXPECT_TRUE(link.sensor->snapshot().replyHeld);
    EXPECT_EQ(1, link.sensor->snapshot().acquisition);  // armed: the command ran

    // Nothing to read before the finger comes.
    ASSERT_TRUE(link.setTimeout(0x82, 30));
    Bytes reply;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), link.read(&reply));

    // A reader blocked on the reply gets it once the touch lands.
    ASSERT_TRUE(link.setTimeout(0x82, SensorLink::kGuardMs));
    DWORD readError = 1;
    std::thread reader([&] { readError = link.read(&reply); });
    link.sensor->scenario().touch(1, 75);
    reader.join();
    EXPECT_EQ(0u, readError);
    EXPECT_EQ(hex("0000"), reply);
    EXPECT_FALSE(link.sensor->snapshot().replyHeld);
    EXPECT_EQ(2, link.sensor->snapshot().acquisition);  // and the frame was taken
    EXPECT_EQ(0u, link.sensor->usb().counters().requestsBeforeReplyRead);
}

TEST(ReplyLater, HeldReplyWithAFingerAlreadyThereIsGivenAtOnce) {
    SensorLink link;
    link.sensor->scenario().touch(1, 75);
    link.sensor->scenario().holdReply(fw::kCmdFrameAcq, ReplyRelease::OnTouch);
    EXPECT_EQ(hex("0000"), link.exchange(kFrameAcqMode1));
}

TEST(ReplyLater, ReleaseGivesAHeldReplyAndANewFrameReplacesIt) {
    SensorLink link;
    Scenario& scenario = link.sensor->scenario();
    EXPECT_FALSE(scenario.releaseHeld());

    scenario.holdReply(fw::kCmdGetVersion, ReplyRelease::OnRelease);
    ASSERT_EQ(0u, link.write(hex("01")));
    scenario.touch(1, 80);  // not what this reply waits for
    EXPECT_TRUE(link.sensor->snapshot().replyHeld);
    EXPECT_TRUE(scenario.releaseHeld());
    Bytes reply;
    ASSERT_EQ(0u, link.read(&reply));
    EXPECT_EQ(38u, reply.size());

    // A host that sends again without waiting for the held reply is flagged; the held
    // reply is gone and the new command answers.
    scenario.holdReply(fw::kCmdGetVersion, ReplyRelease::OnRelease);
    ASSERT_EQ(0u, link.write(hex("01")));
    EXPECT_EQ(hex("0000"), link.exchange(hex("57C409")));
    EXPECT_EQ(1u, link.sensor->usb().counters().requestsBeforeReplyRead);
    EXPECT_FALSE(scenario.releaseHeld());
}

TEST(ReplyLater, HeldReplyIsLostWhenTheDeviceLeaves) {
    SensorLink link;
    link.sensor->scenario().holdReply(fw::kCmdGetVersion, ReplyRelease::OnRelease);
    ASSERT_EQ(0u, link.write(hex("01")));
    link.sensor->scenario().unplug();
    EXPECT_FALSE(link.sensor->scenario().releaseHeld());
    Bytes reply;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), link.read(&reply));
}

// A firmware that answers every frame later, through the device's reply-later road.
class LaterFirmware : public Firmware {
public:
    void attach(FirmwareHost* host) override { host_ = host; }
    void detach() override { host_ = nullptr; }
    FirmwareReply handleFrame(const std::vector<uint8_t>& frame) override {
        ticket = host_->frameTicket();
        FirmwareReply reply;
        reply.pending = true;
        // Completed before handleFrame returns: the device must keep it all the same.
        if (frame.at(0) == 0xEE) host_->completeReply(ticket, {0x00, 0x00, 0xEE});
        return reply;
    }
    FirmwareHost* host_ = nullptr;
    uint64_t ticket = 0;
};

TEST(ReplyLater, DeviceKeepsCompletionsByTicket) {
    auto firmware = std::make_shared<LaterFirmware>();
    UsbDeviceConfig config;
    config.serial = "LATER1";
    auto device = VirtualUsbDevice::create(config, firmware);
    device->plug();
    HANDLE file = CreateFileA(device->interfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));
    ULONG timeout = SensorLink::kGuardMs, n = 0;
    ASSERT_TRUE(WinUsb_SetPipePolicy(usb, 0x82, PIPE_TRANSFER_TIMEOUT, 4, &timeout));
    Bytes reply(16);

    Bytes early = {0xEE};
    ASSERT_TRUE(WinUsb_WritePipe(usb, 0x01, early.data(), 1, &n, nullptr));
    ASSERT_TRUE(WinUsb_ReadPipe(usb, 0x82, reply.data(), 16, &n, nullptr));
    EXPECT_EQ(hex("0000EE"), Bytes(reply.begin(), reply.begin() + n));

    Bytes first = {0x01};
    ASSERT_TRUE(WinUsb_WritePipe(usb, 0x01, first.data(), 1, &n, nullptr));
    const uint64_t stale = firmware->ticket;
    ASSERT_TRUE(WinUsb_WritePipe(usb, 0x01, first.data(), 1, &n, nullptr));  // replaces the first
    EXPECT_FALSE(firmware->host_->completeReply(stale, {0x00, 0x00, 0x01}));
    EXPECT_TRUE(firmware->host_->completeReply(firmware->ticket, {0x00, 0x00, 0x02}));
    EXPECT_FALSE(firmware->host_->completeReply(firmware->ticket, {0x00, 0x00, 0x03}));  // once only
    ASSERT_TRUE(WinUsb_ReadPipe(usb, 0x82, reply.data(), 16, &n, nullptr));
    EXPECT_EQ(hex("000002"), Bytes(reply.begin(), reply.begin() + n));
    EXPECT_EQ(1u, device->counters().requestsBeforeReplyRead);

    WinUsb_Free(usb);
    CloseHandle(file);
    device->remove();
}

// ---- Arrival notification ------------------------------------------------------------------

TEST(Arrival, WaitBlocksUntilTheDeviceIsBackAfterAReset) {
    SensorLink link;
    const std::string path = link.sensor->usb().interfacePath();
    link.close();
    const uint64_t mark = winapi::usbArrivalCount();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), winapi::usbWaitArrival(path.c_str(), mark, 0));

    link.sensor->usb().setReenumerationDelay(600000);  // far beyond the look below
    link.sensor->scenario().reset();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), winapi::usbWaitArrival(path.c_str(), mark, 20));
    EXPECT_FALSE(link.sensor->usb().present());

    // A second reset with a short delay: the announcement ends the wait.
    link.sensor->usb().setReenumerationDelay(50);
    link.sensor->scenario().reset();
    EXPECT_EQ(0u, winapi::usbWaitArrival(path.c_str(), mark, SensorLink::kGuardMs));
    EXPECT_TRUE(link.sensor->usb().present());
    EXPECT_GT(winapi::usbArrivalCount(), mark);
    // An arrival before the wait counts too.
    EXPECT_EQ(0u, winapi::usbWaitArrival(path.c_str(), mark, 0));
    EXPECT_TRUE(link.open());
    EXPECT_EQ(38u, link.exchange(hex("01")).size());
}

TEST(Arrival, PlugAndNodeSetupAnnounceUnplugDoesNot) {
    SensorLink link;
    const std::string path = link.sensor->usb().interfacePath();
    link.close();
    uint64_t mark = winapi::usbArrivalCount();
    link.sensor->scenario().unplug();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), winapi::usbWaitArrival(path.c_str(), mark, 0));
    link.sensor->scenario().plug();
    EXPECT_EQ(0u, winapi::usbWaitArrival(path.c_str(), mark, 0));

    // Removed by the configuration manager without restart: back only after set-up.
    link.sensor->usb().setReenumerationDelay(10);
    mark = winapi::usbArrivalCount();
    EXPECT_EQ(static_cast<DWORD>(CR_SUCCESS), link.sensor->usb().removeNode(false));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), winapi::usbWaitArrival(path.c_str(), mark, 30));
    EXPECT_EQ(static_cast<DWORD>(CR_SUCCESS), link.sensor->usb().setupNode());
    EXPECT_EQ(0u, winapi::usbWaitArrival(path.c_str(), mark, SensorLink::kGuardMs));

    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), winapi::usbWaitArrival(nullptr, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), winapi::usbWaitArrival("\\\\?\\USB#nothing", 0, 0));
}

}  // namespace
}  // namespace test
}  // namespace vsensor
