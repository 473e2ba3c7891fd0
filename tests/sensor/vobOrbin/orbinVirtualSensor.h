// The end-to-end harness of the sensor module (orbinSensorHarness.h: the whole
// virtual sensor, the wire spy, the sensor's checks of the host) with what the
// firmware update, the boot-loader operations and the host partition need: sensors
// of chosen factory settings, unpaired (no secure channel) or paired (the session
// established from the pairing data the module handed out), the engine's update loop
// (wait, hard reset with the update context carried across it through parameter blob
// 9), and the pipe time-outs.
#pragma once

#include <string>
#include <vector>

#include "orbinSensorHarness.h"
#include "palCrypto.h"

namespace orbintest {

class OrbinVirtualTest : public OrbinSensorTest {
protected:
    void SetUp() override {
        OrbinSensorTest::SetUp();
        ASSERT_EQ(KRO_RESULT_OK, palCryptoInitialize());
    }

    void TearDown() override {
        OrbinSensorTest::TearDown();
        orbinInbuiltMfwSelect(nullptr, nullptr);
        palCryptoUninitialize();
    }

    // A sensor of these settings, opened and initialised. Unpaired: provisioning state
    // 0, commands in clear. Paired: provisioning state 3, paired through io-control 9,
    // the module opened again with the pairing data and its session established.
    void openWith(vsensor::FactorySettings factory = vsensor::FactorySettings(), bool paired = false) {
        closeAll();
        pairingData.clear();
        factory.provisioningState = paired ? 3 : 0;
        config.factory = factory;
        if (!paired) {
            openInitialised();
            return;
        }
        makeDevice(road_);
        openSensor();
        ASSERT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
        ActionInfo action = {99, 99};
        BlobData out = {0, nullptr};
        ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_PAIR, nullptr, &out));
        pairingData.assign(out.length, 0);
        out.pData = pairingData.data();
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_PAIR, nullptr, &out));
        pairingData.resize(out.length);
        reopenModule();
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        ASSERT_NE(nullptr, hSensor->hTls);
        wire.clear();
    }

    // A new sensor context on the same driver handle, given the kept pairing data.
    void reopenModule() {
        ops().pfnClose(hSensor, 0);
        hSensor = nullptr;
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnOpen(hModule, driver, &hSensor));
        if (!pairingData.empty()) {
            Bytes copy = pairingData;
            BlobData blob = {static_cast<u32>(copy.size()), copy.data()};
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
        }
        sensorOpened();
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

    Bytes pairingData;
    BlobData updateIn = {0, nullptr};
    BlobData updateOut = {0, nullptr};
};

inline Bytes blobBytesOf(const BlobData& blob) {
    return blob.pData ? Bytes(blob.pData, blob.pData + blob.length) : Bytes{};
}

}  // namespace orbintest
