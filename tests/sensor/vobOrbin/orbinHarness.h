// Test harness of the sensor module: the platform USB driver opened on a virtual USB
// device by one of the three access roads, and the module opened on that driver handle,
// as the engine does it. Two devices stand behind it: the real virtual sensor
// (orbinSensorHarness.h, the end-to-end tests) and a small scripted firmware
// (OrbinTest below, for replies the real firmware never gives). The time scale is 0.01,
// so the module's retry waits and the driver's reopen budget cost no real time.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "../../../sensor/vobOrbin/src/orbinSensor.h"
#include "logCapture.h"
#include "scriptedFirmware.h"
#include "testBytes.h"
#include "virtualSensor/usbDevice.h"
#include "winapi/hooks.h"
#include "winapi/usbhostobject.h"

namespace orbintest {

using zeltest::hex;

// A USB access road of the platform driver, the endpoint layout it finds and the way
// interrupts reach the host.
struct Road {
    const char* name;
    u8 interfaceId;
    vsensor::InterruptRoute interrupts;
    vsensor::TransferMode mode = vsensor::TransferMode::BulkPair;
};

inline const Road kWinUsb = {"WinUsb", PAL_USB_IFACE_WINUSB, vsensor::InterruptRoute::Pipe};
inline const Road kHostObject = {"HostObject", PAL_USB_IFACE_HOST_OBJECT, vsensor::InterruptRoute::Pipe};
inline const Road kKernelDriver = {"KernelDriver", PAL_USB_IFACE_KERNEL_DRIVER, vsensor::InterruptRoute::Pipe};
inline const Road kWinUsbHid = {"WinUsbHid", PAL_USB_IFACE_WINUSB, vsensor::InterruptRoute::Hid};

inline std::string roadName(const ::testing::TestParamInfo<Road>& info) { return info.param.name; }
inline void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

// Counts the callbacks of the driver's event thread.
class InterruptWaiter {
public:
    static void callback(void* pEventData, void* pContext) {
        InterruptWaiter* self = static_cast<InterruptWaiter*>(pContext);
        std::lock_guard<std::mutex> guard(self->lock_);
        ++self->calls_;
        self->changed_.notify_all();
    }
    // Arms the driver's event listening (request 7) and waits for its one callback.
    // The bound only keeps a broken test from hanging; it is no timing assertion.
    bool armAndWait(PalWinUsbDevice* driver) {
        unsigned before;
        {
            std::lock_guard<std::mutex> guard(lock_);
            before = calls_;
        }
        PalUsbEventListenParams params = {&InterruptWaiter::callback, this, 0};
        if (palUsbDriverIoControl(driver, KRODRV_IOCTL_DEVICE_EVENT_LISTEN, &params, PAL_USB_EVENT_LISTEN_PARAMS_SIZE,
                                  nullptr, 0, nullptr) != KRO_RESULT_OK) {
            return false;
        }
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return calls_ > before; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned calls_ = 0;
};

// The module on a virtual USB device, whatever firmware stands behind the device.
class OrbinHostTest : public ::testing::Test {
protected:
    void SetUp() override { winapi::timeScaleSet(0.01); }

    void TearDown() override {
        closeAll();
        winapi::faultClear();
        winapi::timeScaleSet(1.0);
    }

    void closeAll() {
        if (hSensor != nullptr) ops().pfnClose(hSensor, 0);
        hSensor = nullptr;
        if (hModule != 0) ops().pfnUninitModule(hModule);
        hModule = 0;
        if (driver != nullptr) palUsbDriverClose(driver);
        driver = nullptr;
        if (host != nullptr) host->Release();
        host = nullptr;
        dropDevice();
    }

    static const VobModuleInterface& ops() { return vobGetModuleDef(0)->iface; }

    // The device of the test on `road`, plugged in.
    virtual void makeDevice(const Road& road) = 0;
    // Takes the device away (tear-down).
    virtual void dropDevice() = 0;
    // Called once the sensor context exists.
    virtual void sensorOpened() {}

    // The driver on the device, then the module and a sensor context on the driver.
    void openSensor() {
        if (!device) makeDevice(road_);
        if (road_.interfaceId == PAL_USB_IFACE_HOST_OBJECT) {
            host = winapi::createUsbHostAccessObject(device->interfacePath().c_str());
        }
        PalUsbDriverOpenParams params = {road_.interfaceId, host, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverOpen(device->interfacePath().c_str(), &driver, &params));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnInitModule(&hModule));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnOpen(hModule, driver, &hSensor));
        sensorOpened();
    }

    // One initialisation step: its result and action.
    u32 initStep(ActionInfo* pAction) {
        *pAction = ActionInfo{99, 99};
        return ops().pfnInitDevice(hSensor, pAction);
    }

    // Initialisation steps until one answers "done" or fails.
    u32 initialise() {
        for (int step = 0; step < 10; ++step) {
            ActionInfo action;
            u32 result = initStep(&action);
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) return result;
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    bool waitInterrupt() { return waiter_.armAndWait(driver); }

    // Capture process steps until one answers "done" or fails; a wait for the
    // interrupt takes the next record the sensor raised. The statuses reported.
    u32 processCapture(std::vector<u32>* pStatuses = nullptr, int maxSteps = 8) {
        for (int step = 0; step < maxSteps; ++step) {
            ActionInfo action = {99, 99};
            u32 status = 0;
            u32 result = ops().pfnCaptureProcess(hSensor, &action, &status);
            if (pStatuses != nullptr) pStatuses->push_back(status);
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) return result;
            if (action.action == ACTION_WAIT_INTERRUPT && !waitInterrupt()) return KRO_RESULT_GEN_TIMEOUT;
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    // Sends a raw frame through io-control 3; the reply (empty on failure).
    u32 sendAny(const Bytes& frame, Bytes* reply, u32 capacity = 64) {
        Bytes copy = frame;
        BlobData in = {static_cast<u32>(copy.size()), copy.data()};
        BlobData out = {capacity, nullptr};
        ActionInfo action;
        u32 result = ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &in, &out);
        if (reply != nullptr) reply->assign(out.pData, out.pData + (out.pData ? out.length : 0));
        orbinBlobFree(&out);
        return result;
    }

    std::shared_ptr<vsensor::VirtualUsbDevice> device;
    PalWinUsbDevice* driver = nullptr;
    IUsbHostAccess* host = nullptr;
    u64 hModule = 0;
    OrbinSensorContext* hSensor = nullptr;
    Road road_ = kWinUsb;

private:
    InterruptWaiter waiter_;
};

// The module against the scripted firmware: replies a test writes by hand.
class OrbinTest : public OrbinHostTest {
protected:
    // A plugged virtual device with the scripted firmware; back at once after a reset.
    void makeDevice(const Road& road = kWinUsb) override {
        road_ = road;
        vsensor::UsbDeviceConfig config;
        config.interrupts = road.interrupts;
        config.mode = road.mode;
        config.reenumerationDelayMs = 0;
        device = vsensor::VirtualUsbDevice::create(config, fw);
        device->plug();
    }

    void dropDevice() override {
        if (device) device->remove();
        device.reset();
    }

    void openInitialised(const Road& road = kWinUsb) {
        makeDevice(road);
        openSensor();
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        fw->clearFrames();
    }

    std::shared_ptr<ScriptedFirmware> fw = std::make_shared<ScriptedFirmware>();
};

inline Bytes blobBytes(const BlobData& blob) {
    return blob.pData ? Bytes(blob.pData, blob.pData + blob.length) : Bytes{};
}

}  // namespace orbintest
