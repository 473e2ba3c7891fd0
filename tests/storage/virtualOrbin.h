// The real stack under the storage and matcher modules, for end-to-end tests: a
// virtual sensor (its own firmware answers every command), the platform USB driver
// opened on it through WinUSB, and the sensor module opened and initialised on that
// driver, as the engine does it. A sensor that needs a secure channel (the factory
// default) is paired first, and every frame then travels inside the TLS session. The modules under test get the sensor module's
// table through a thin recorder that notes the frames of io-control 3 and the values
// of io-control 34 and forwards every call unchanged; damage to replies comes from
// the virtual sensor's own scenario faults, never from the recorder.
//
// Captures run as the engine runs them: capture start (FRAME_ACQ), process steps that
// wait for the sensor's interrupts, get image, finish.
//
// The time scale is 0.01 while one exists, so retry waits cost no real time. One
// VirtualOrbin at a time per process (the recorder is reached through a global).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../sensor/vobOrbin/src/orbinSensor.h"
#include "kroBytes.h"
#include "kroResult.h"
#include "palCrypto.h"
#include "palMem.h"
#include "palUsb.h"
#include "testBytes.h"
#include "virtualSensor/virtualSensor.h"
#include "vobOrbin.h"
#include "winapi/hooks.h"
#include "zelTest.h"

namespace zeltest {

// A sensor with its flash in memory and no scenario file; the device comes back at
// once after a reset.
inline vsensor::VirtualSensorConfig virtualOrbinConfig() {
    vsensor::VirtualSensorConfig config;
    config.usb.serial = "VS0E2E";
    config.usb.reenumerationDelayMs = 0;
    config.flashInMemory = true;
    config.scenarioFromEnvironment = false;
    return config;
}

inline vsensor::FingerTouch fingerTouch(uint32_t finger, uint32_t quality = 80,
                                        uint32_t placement = vsensor::FingerTouch::kNewPlacement,
                                        bool fixedPattern = false) {
    vsensor::FingerTouch t;
    t.finger = finger;
    t.quality = quality;
    t.placement = placement;
    t.fixedPattern = fixedPattern;
    return t;
}

class VirtualOrbin {
public:
    // One exchange of io-control 3 as the module saw it.
    struct Exchange {
        Bytes request;
        Bytes reply;  // empty when none was delivered
        u32 result;
    };

    // pairing: what an earlier host kept of its pairing with this sensor (a flash file
    // that outlives the object); empty: pair when the sensor asks for it. The pairing
    // data is protected under a key of the machine-state directory: by default a
    // fresh one of this object's own; with ownStateDir false the caller points
    // $ZEL_STATE_DIR at one that outlives both hosts.
    explicit VirtualOrbin(const vsensor::VirtualSensorConfig& config = virtualOrbinConfig(),
                          const Bytes& pairing = Bytes(), bool ownStateDir = true)
        : pairingData(pairing) {
        if (ownStateDir) stateDir_.reset(new ScopedStateDir);
        winapi::timeScaleSet(0.01);
        active() = this;
        EXPECT_EQ(KRO_RESULT_OK, palCryptoInitialize());
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        if (!sensor) {
            ADD_FAILURE() << "virtual sensor: " << error;
            return;
        }
        if (!openModule()) return;
        u32 result = initialise();
        if (result == KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER && pairingData.empty()) {
            // Not paired yet: pair, then start over with the pairing data, as the
            // console does.
            pairingData = pair();
            closeModule();
            if (!openModule()) return;
            result = initialise();
        }
        EXPECT_EQ(KRO_RESULT_OK, result) << "sensor initialisation";
        table_ = ops();
        table_.pfnIoctl = &VirtualOrbin::recordIoctl;
        ready_ = result == KRO_RESULT_OK;
    }
    ~VirtualOrbin() {
        closeModule();
        sensor.reset();
        palCryptoUninitialize();
        active() = nullptr;
        winapi::timeScaleSet(1.0);
    }
    VirtualOrbin(const VirtualOrbin&) = delete;
    VirtualOrbin& operator=(const VirtualOrbin&) = delete;

    bool ready() const { return ready_; }
    static const VobModuleInterface& ops() { return vobGetModuleDef(0)->iface; }
    // The sensor module's table as the storage and matcher modules get it.
    const VobModuleInterface* iface() const { return &table_; }
    OrbinSensorContext* handle() const { return hSensor_; }
    vsensor::Scenario& scenario() const { return sensor->scenario(); }

    // Device initialisation steps until one answers "done" or fails.
    u32 initialise() {
        for (int step = 0; step < 20; ++step) {
            ActionInfo action = {99, 99};
            u32 result = ops().pfnInitDevice(hSensor_, &action);
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) return result;
            if (action.action == ACTION_HARD_RESET)
                palUsbDriverIoControl(driver_, KRODRV_IOCTL_HARDWARE_RESET, nullptr, 0, nullptr, 0, nullptr);
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    // The finger lands, one capture takes its image, the finger lifts.
    u32 capture(const vsensor::FingerTouch& touch) {
        scenario().touch(touch);
        u32 result = captureOnce();
        scenario().lift();
        return result;
    }

    // The device resets (as by a bus reset); the sensor module is initialised again.
    u32 resetDevice() {
        scenario().reset();
        return initialise();
    }

    // Io-control 3 with a frame built by the test; the reply (empty on failure).
    u32 send(const Bytes& frame, Bytes* reply, u32 capacity) {
        Bytes copy = frame;
        BlobData in = {static_cast<u32>(copy.size()), copy.data()};
        BlobData out = {capacity, nullptr};
        ActionInfo action = {0, 0};
        u32 result = ops().pfnIoctl(hSensor_, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &in, &out);
        if (reply != nullptr) *reply = out.pData != nullptr ? Bytes(out.pData, out.pData + out.length) : Bytes();
        if (out.pData != nullptr) PAL_MEM_FREE(out.pData);
        return result;
    }

    // What the modules sent through the recorder.
    std::vector<Exchange> exchanges;
    // Called with each frame of io-control 3 once its reply is in (another host may act
    // here, between two exchanges of the module under test).
    std::function<void(const Bytes& request)> afterReply;
    std::vector<uint32_t> timeoutsSet;  // io-control 34 inputs
    size_t countOf(uint8_t commandId) const {
        size_t n = 0;
        for (const Exchange& e : exchanges)
            if (!e.request.empty() && e.request[0] == commandId) ++n;
        return n;
    }
    // The reply pipe's time-out as the driver holds it now.
    uint32_t replyTimeout() const {
        u32 pipe = PAL_USB_PIPE_REPLY, ms = 0;
        palUsbDriverIoControl(driver_, KRODRV_IOCTL_GET_PIPE_TIMEOUT, &pipe, 4, &ms, 4, nullptr);
        return ms;
    }

    // Both ends in a TLS session: every frame travels protected.
    bool inSecureSession() const {
        u32 host = 0, device = 0;
        return orbinTlsHostSessionStatusGet(hSensor_, &host) == KRO_RESULT_OK && host == 1 &&
               orbinTlsSensorSessionStatusGet(hSensor_, &device) == KRO_RESULT_OK && device == 1;
    }

    std::shared_ptr<vsensor::VirtualSensor> sensor;
    Bytes pairingData;

private:
    bool openModule() {
        PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        if (palUsbDriverOpen(sensor->usb().interfacePath().c_str(), &driver_, &params) != KRO_RESULT_OK ||
            ops().pfnInitModule(&module_) != KRO_RESULT_OK || ops().pfnOpen(module_, driver_, &hSensor_) != KRO_RESULT_OK) {
            ADD_FAILURE() << "sensor module could not be opened on the virtual sensor";
            return false;
        }
        if (!pairingData.empty()) {
            Bytes copy = pairingData;
            BlobData blob = {static_cast<u32>(copy.size()), copy.data()};
            EXPECT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor_, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
        }
        return true;
    }
    void closeModule() {
        if (hSensor_ != nullptr) ops().pfnClose(hSensor_, 0);
        hSensor_ = nullptr;
        if (module_ != 0) ops().pfnUninitModule(module_);
        module_ = 0;
        if (driver_ != nullptr) palUsbDriverClose(driver_);
        driver_ = nullptr;
    }
    // Pairing with the two-call size protocol; the pairing data handed out.
    Bytes pair() {
        ActionInfo action = {0, 0};
        BlobData out = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, ops().pfnIoctl(hSensor_, &action, VOB_IOCTL_CODE_PAIR, nullptr, &out));
        Bytes data(out.length);
        out.pData = data.data();
        EXPECT_EQ(KRO_RESULT_OK, ops().pfnIoctl(hSensor_, &action, VOB_IOCTL_CODE_PAIR, nullptr, &out));
        data.resize(out.length);
        return data;
    }

    static VirtualOrbin*& active() {
        static VirtualOrbin* current = nullptr;
        return current;
    }

    static u32 recordIoctl(OrbinSensorContext* h, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut) {
        VirtualOrbin* self = active();
        if (op == VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT && self != nullptr && pIn != nullptr && pIn->pData != nullptr &&
            pIn->length >= 4)
            self->timeoutsSet.push_back(kro::loadLe32(pIn->pData));
        u32 result = ops().pfnIoctl(h, pAction, op, pIn, pOut);
        if (op == VOB_IOCTL_CODE_SEND_ANY_COMMAND && self != nullptr && pIn != nullptr && pIn->pData != nullptr) {
            Exchange e;
            e.request.assign(pIn->pData, pIn->pData + pIn->length);
            if (pOut != nullptr && pOut->pData != nullptr) e.reply.assign(pOut->pData, pOut->pData + pOut->length);
            e.result = result;
            self->exchanges.push_back(e);
            if (self->afterReply) self->afterReply(e.request);
        }
        return result;
    }

    // Arms the driver's event listening and waits for its one callback. The bound
    // only keeps a broken test from hanging; it is no timing assertion.
    bool waitInterrupt() {
        unsigned before;
        {
            std::lock_guard<std::mutex> guard(lock_);
            before = interrupts_;
        }
        PalUsbEventListenParams params = {&VirtualOrbin::onInterrupt, this, 0};
        if (palUsbDriverIoControl(driver_, KRODRV_IOCTL_DEVICE_EVENT_LISTEN, &params, PAL_USB_EVENT_LISTEN_PARAMS_SIZE,
                                  nullptr, 0, nullptr) != KRO_RESULT_OK)
            return false;
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return interrupts_ > before; });
    }
    static void onInterrupt(void* pEventData, void* pContext) {
        VirtualOrbin* self = static_cast<VirtualOrbin*>(pContext);
        std::lock_guard<std::mutex> guard(self->lock_);
        ++self->interrupts_;
        self->changed_.notify_all();
    }

    u32 captureOnce() {
        ActionInfo action = {0, 0};
        u32 result = ops().pfnCaptureStart(hSensor_, &action, 0, 0, 0);
        for (int step = 0; result == KRO_RESULT_OK && step < 16; ++step) {
            u32 status = 0;
            action = {99, 99};
            result = ops().pfnCaptureProcess(hSensor_, &action, &status);
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) break;
            if (action.action == ACTION_WAIT_INTERRUPT && !waitInterrupt()) result = KRO_RESULT_GEN_TIMEOUT;
        }
        if (result == KRO_RESULT_OK) {
            BlobData image = {0, nullptr};
            result = ops().pfnCaptureGetImage(hSensor_, &action, &image, nullptr);
            ops().pfnReleaseBlob(module_, 0, &image);
        }
        u32 finished = ops().pfnCaptureFinish(hSensor_, &action);
        return result != KRO_RESULT_OK ? result : finished;
    }

    std::unique_ptr<ScopedStateDir> stateDir_;  // data protection keys of the pairing data
    PalWinUsbDevice* driver_ = nullptr;
    u64 module_ = 0;
    OrbinSensorContext* hSensor_ = nullptr;
    VobModuleInterface table_ = {};
    bool ready_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned interrupts_ = 0;
};

}  // namespace zeltest
