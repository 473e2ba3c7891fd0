// End-to-end harness of the sensor module: the real virtual sensor (its USB device,
// firmware, flash in memory and scenario) behind the platform USB driver, on any
// access road and endpoint layout, and a spy between the module and its USB protocol
// that records every command frame the module sends and every reply it gets back.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "orbinHarness.h"
#include "virtualSensor/virtualSensor.h"

namespace orbintest {

using vsensor::InterruptRoute;
using vsensor::TransferMode;

// Roads of the end-to-end tables: every access road with every endpoint layout, the
// interrupt records on the interrupt pipe or the HID collection.
inline const Road kSensorRoads[] = {
    {"WinUsbBulk", PAL_USB_IFACE_WINUSB, InterruptRoute::Pipe, TransferMode::BulkPair},
    {"WinUsbReplyPipeHid", PAL_USB_IFACE_WINUSB, InterruptRoute::Hid, TransferMode::ReplyPipeOnly},
    {"WinUsbEndpoint0", PAL_USB_IFACE_WINUSB, InterruptRoute::Pipe, TransferMode::Endpoint0},
    {"HostObjectBulkHid", PAL_USB_IFACE_HOST_OBJECT, InterruptRoute::Hid, TransferMode::BulkPair},
    {"HostObjectReplyPipe", PAL_USB_IFACE_HOST_OBJECT, InterruptRoute::Pipe, TransferMode::ReplyPipeOnly},
    {"HostObjectEndpoint0", PAL_USB_IFACE_HOST_OBJECT, InterruptRoute::Pipe, TransferMode::Endpoint0},
    {"KernelDriverBulk", PAL_USB_IFACE_KERNEL_DRIVER, InterruptRoute::Pipe, TransferMode::BulkPair},
    {"KernelDriverReplyPipe", PAL_USB_IFACE_KERNEL_DRIVER, InterruptRoute::Pipe, TransferMode::ReplyPipeOnly},
    {"KernelDriverEndpoint0Hid", PAL_USB_IFACE_KERNEL_DRIVER, InterruptRoute::Hid, TransferMode::Endpoint0},
};

// Every frame the module hands its USB protocol (code 103) and the reply that came
// back, recorded on the way through.
class WireSpy {
public:
    struct Exchange {
        Bytes frame;
        Bytes reply;  // empty when the exchange failed
        u32 result = 0;
    };

    void attach(OrbinSensorContext* hSensor) {
        real_ = hSensor->pfnProtoIoControl;
        active() = this;
        hSensor->pfnProtoIoControl = &WireSpy::ioControl;
    }
    ~WireSpy() {
        if (active() == this) active() = nullptr;
    }

    std::vector<Exchange> exchanges() const {
        std::lock_guard<std::mutex> guard(lock_);
        return exchanges_;
    }
    std::vector<Bytes> frames() const {
        std::vector<Bytes> out;
        for (const Exchange& e : exchanges()) out.push_back(e.frame);
        return out;
    }
    std::vector<Bytes> framesOf(u8 command) const {
        std::vector<Bytes> out;
        for (const Exchange& e : exchanges())
            if (e.frame[0] == command) out.push_back(e.frame);
        return out;
    }
    Bytes lastFrame() const {
        std::vector<Exchange> all = exchanges();
        return all.empty() ? Bytes{} : all.back().frame;
    }
    std::vector<u8> commands() const {
        std::vector<u8> out;
        for (const Exchange& e : exchanges()) out.push_back(e.frame[0]);
        return out;
    }
    // The longest reply seen per command.
    std::map<u8, size_t> replyLengths() const {
        std::map<u8, size_t> out;
        for (const Exchange& e : exchanges()) out[e.frame[0]] = std::max(out[e.frame[0]], e.reply.size());
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        exchanges_.clear();
    }

private:
    static WireSpy*& active() {
        static WireSpy* spy = nullptr;
        return spy;
    }

    static u32 ioControl(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength, void* pOut,
                         u32 outLength, u32* pReturned) {
        WireSpy* self = active();
        u32 result = self->real_(pContext, code, pIn, inLength, pOut, outLength, pReturned);
        if (code == KRODRV_IOCTL_SEND_CMD_DATA && pIn != nullptr && inLength != 0) {
            Exchange exchange;
            exchange.frame.assign(pIn, pIn + inLength);
            exchange.result = result;
            const BlobData* reply = static_cast<const BlobData*>(pOut);
            if (result == KRO_RESULT_OK && reply != nullptr && reply->pData != nullptr && pReturned != nullptr) {
                exchange.reply.assign(reply->pData, reply->pData + std::min(*pReturned, reply->length));
            }
            std::lock_guard<std::mutex> guard(self->lock_);
            self->exchanges_.push_back(std::move(exchange));
        }
        return result;
    }

    OrbinProtoIoControlFn real_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Exchange> exchanges_;
};

// The module against the real virtual sensor.
class OrbinSensorTest : public OrbinHostTest {
protected:
    OrbinSensorTest() {
        config.flashInMemory = true;
        config.scenarioFromEnvironment = false;
        // Back at once after a reset: the handle is opened again within the driver's
        // reopen budget however slowly the machine runs.
        config.usb.reenumerationDelayMs = 0;
        // No secure channel: these tests are about the commands themselves; the secure
        // channel has its own tests with paired sensors.
        config.factory.provisioningState = 0;
    }

    // The sensor of `config` on `road`, plugged in.
    void makeDevice(const Road& road = kWinUsb) override {
        road_ = road;
        config.usb.interrupts = road.interrupts;
        config.usb.mode = road.mode;
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
        device = sensor->usbDevice();
    }

    // The sensor checks the host: every request went out after the previous reply was
    // read whole, and none was malformed.
    void TearDown() override {
        if (device) {
            const vsensor::UsbCounters counters = device->counters();
            EXPECT_EQ(0u, counters.requestsBeforeReplyRead);
            EXPECT_EQ(0u, counters.malformedFrames);
        }
        OrbinHostTest::TearDown();
    }

    void dropDevice() override {
        device.reset();
        sensor.reset();  // stops the scenario and takes the device out of the device list
    }

    void sensorOpened() override {
        wire.clear();
        wire.attach(hSensor);
    }

    // Opened and initialised; the spy starts empty.
    void openInitialised(const Road& road = kWinUsb) {
        makeDevice(road);
        openSensor();
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        wire.clear();
    }

    vsensor::Scenario& scenario() { return sensor->scenario(); }
    vsensor::SensorSnapshot snapshot() { return sensor->snapshot(); }

    vsensor::VirtualSensorConfig config;
    std::shared_ptr<vsensor::VirtualSensor> sensor;
    WireSpy wire;
};

}  // namespace orbintest
