// Harness of the sensor module against the whole virtual sensor (its firmware, flash
// and USB device), as the engine drives it: the platform USB driver on WinUSB, the
// module opened on the driver handle, initialised, and the update loop of the engine
// (wait, hard reset with the update context carried across it through parameter
// blob 9). The time scale is 0.01; the flash lives in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../sensor/vobOrbin/src/orbinSensor.h"
#include "logCapture.h"
#include "palCrypto.h"
#include "testBytes.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/hooks.h"

namespace orbintest {

using zeltest::hex;
using Bytes = std::vector<uint8_t>;

class OrbinVirtualTest : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::timeScaleSet(0.01);
        ASSERT_EQ(KRO_RESULT_OK, palCryptoInitialize());
    }

    void TearDown() override {
        closeModule();
        sensor.reset();
        orbinInbuiltMfwSelect(nullptr, nullptr);
        winapi::faultClear();
        palCryptoUninitialize();
        winapi::timeScaleSet(1.0);
    }

    static const VobModuleInterface& ops() { return vobGetModuleDef(0)->iface; }

    // A new sensor with these factory settings, plugged in.
    void makeSensor(const vsensor::FactorySettings& factory = vsensor::FactorySettings()) {
        vsensor::VirtualSensorConfig config;
        config.usb.serial = "VSUPD1";
        config.flashInMemory = true;
        config.scenarioFromEnvironment = false;
        config.factory = factory;
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
    }

    void openModule() {
        PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverOpen(sensor->usb().interfacePath().c_str(), &driver, &params));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnInitModule(&hModule));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnOpen(hModule, driver, &hSensor));
    }

    void closeModule() {
        if (hSensor != nullptr) ops().pfnClose(hSensor, 0);
        hSensor = nullptr;
        if (hModule != 0) ops().pfnUninitModule(hModule);
        hModule = 0;
        if (driver != nullptr) palUsbDriverClose(driver);
        driver = nullptr;
    }

    // Initialisation steps as the engine's device loop runs them.
    u32 initialise() {
        for (int step = 0; step < 20; ++step) {
            ActionInfo action = {0, 0};
            u32 result = ops().pfnInitDevice(hSensor, &action);
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) return result;
            if (action.action == ACTION_HARD_RESET) hardReset();
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    void openInitialised(const vsensor::FactorySettings& factory = vsensor::FactorySettings()) {
        makeSensor(factory);
        openModule();
        ASSERT_EQ(KRO_RESULT_OK, initialise());
    }

    // The engine's hard reset, with the update context saved before and restored
    // after it when one exists.
    void hardReset() {
        BlobData context = {0, nullptr};
        const bool saved = ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &context) == KRO_RESULT_OK;
        palUsbDriverIoControl(driver, KRODRV_IOCTL_HARDWARE_RESET, nullptr, 0, nullptr, 0, nullptr);
        if (saved) {
            EXPECT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &context));
        }
        orbinBlobFree(&context);
    }

    // One update call.
    u32 updateStep(ActionInfo* pAction) {
        *pAction = ActionInfo{0, 0};
        return ops().pfnSensorUpdate(hSensor, pAction, &updateIn, &updateOut);
    }

    // The engine's update loop: call again after the wait or the hard reset the
    // action asks for, until the update is done or fails. The actions seen.
    u32 runUpdate(std::vector<ActionInfo>* pActions = nullptr, int maxCalls = 20) {
        for (int call = 0; call < maxCalls; ++call) {
            ActionInfo action;
            u32 result = updateStep(&action);
            if (pActions != nullptr) pActions->push_back(action);
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) return result;
            if (action.action == ACTION_HARD_RESET) {
                hardReset();
            } else if (action.action == ACTION_CALL_AGAIN_AFTER) {
                palSleep(static_cast<u32>(action.value));
            } else {
                return KRO_RESULT_GEN_ERROR;
            }
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    u32 pipeTimeout(u32 pipe) {
        u8 in[4], out[4] = {};
        kro::storeLe32(in, pipe);
        EXPECT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(driver, KRODRV_IOCTL_GET_PIPE_TIMEOUT, in, 4, out, 4, nullptr));
        return kro::loadLe32(out);
    }
    void setPipeTimeout(u32 pipe, u32 ms) {
        u8 in[8];
        kro::storeLe32(in, pipe);
        kro::storeLe32(in + 4, ms);
        EXPECT_EQ(KRO_RESULT_OK, palUsbDriverIoControl(driver, KRODRV_IOCTL_SET_PIPE_TIMEOUT, in, 8, nullptr, 0, nullptr));
    }

    std::shared_ptr<vsensor::VirtualSensor> sensor;
    PalWinUsbDevice* driver = nullptr;
    u64 hModule = 0;
    OrbinSensorContext* hSensor = nullptr;
    BlobData updateIn = {0, nullptr};
    BlobData updateOut = {0, nullptr};
};

inline Bytes blobBytesOf(const BlobData& blob) {
    return blob.pData ? Bytes(blob.pData, blob.pData + blob.length) : Bytes{};
}

}  // namespace orbintest
