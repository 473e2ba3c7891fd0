// Module definition and device lifecycle: the module table, module and sensor
// context open and close, and the resumable initialisation against the virtual
// sensor (reset, identity, start information, TLS decision, frame dimension), its
// retry and hard-reset actions, the boot loaders, and the device information record.
// IOTA streams the real firmware never sends come from the scripted firmware.
#include <cstring>

#include "orbinSensorHarness.h"
#include "winapi/cfgmgr32.h"

namespace orbintest {
namespace {

using OrbinLifecycleTest = OrbinTest;

TEST_F(OrbinLifecycleTest, TheModuleDefinitionIsPublishedForSelectors0And1) {
    const VobModuleDef* def = vobGetModuleDef(0);
    ASSERT_NE(nullptr, def);
    // Selectors 0 and 1 return the same table, and selector 2 returns null.
    EXPECT_EQ(def, vobGetModuleDef(1));
    EXPECT_EQ(nullptr, vobGetModuleDef(2));
    EXPECT_EQ(1u, def->marker);
    EXPECT_STREQ("Orbin Sensor Module", def->name);
    EXPECT_STREQ("tarn/sw/prerelease/6_0_9_1132_20201215-0-g213104a", def->version);
    EXPECT_EQ(1u, def->marker2);
    EXPECT_EQ(0x10000u, def->iface.version);
    // Slot order.
    EXPECT_EQ(&orbinInitModule, def->iface.pfnInitModule);
    EXPECT_EQ(&orbinOpen, def->iface.pfnOpen);
    EXPECT_EQ(&orbinInitDevice, def->iface.pfnInitDevice);
    EXPECT_EQ(&orbinCaptureStart, def->iface.pfnCaptureStart);
    EXPECT_EQ(&orbinEventGet, def->iface.pfnEventGet);
    EXPECT_EQ(&orbinSensorUpdate, def->iface.pfnSensorUpdate);
    EXPECT_EQ(&orbinIoctl, def->iface.pfnIoctl);
    EXPECT_EQ(&orbinReleaseBlob, def->iface.pfnReleaseBlob);
}

TEST_F(OrbinLifecycleTest, ModuleHandleAndBlobRelease) {
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, ops().pfnInitModule(nullptr));
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnInitModule(&hModule));
    EXPECT_NE(0u, hModule);
    EXPECT_TRUE(log.contains("orbin: STATUS: orbinInitModule >>>>>>>>"));
    EXPECT_TRUE(log.contains("vobOrbin version: tarn/sw/prerelease/6_0_9_1132_20201215-0-g213104a"));
    EXPECT_TRUE(log.contains("orbinInitModule <<<<<<<<"));

    BlobData blob = {4, static_cast<u8*>(PAL_MEM_ALLOC(4))};
    // Release selector 1 is refused and leaves the memory allocated; selector 0 frees it and nulls
    // pData.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnReleaseBlob(hModule, 1, &blob));
    EXPECT_NE(nullptr, blob.pData);  // not freed
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnReleaseBlob(hModule, 0, &blob));
    EXPECT_EQ(nullptr, blob.pData);
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnReleaseBlob(hModule, 0, &blob));  // nothing left to free
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, ops().pfnReleaseBlob(hModule, 0, nullptr));
    u64 capability = 0;
    // A null sensor handle makes the capability query a bad parameter, and the sensor test entry
    // is not implemented at all.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnGetCapability(nullptr, &capability));
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, ops().pfnSensorTest(nullptr, nullptr, nullptr, nullptr));

    // Uninit of handle 0 reports a null pointer. hModule is zeroed after the real uninit, since it
    // no longer names a live module.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, ops().pfnUninitModule(0));
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnUninitModule(hModule));
    hModule = 0;
}

TEST_F(OrbinLifecycleTest, OpenChecksItsArguments) {
    makeDevice();
    openSensor();
    OrbinSensorContext* other = nullptr;
    struct Row {
        u64 module;
        PalWinUsbDevice* driver;
        OrbinSensorContext** out;
        const char* message;
    };
    // Each row leaves one argument null and checks for the error that names it. Because no row
    // succeeds, other stays null.
    const Row rows[] = {
        {0, driver, &other, "Invalid pointer to module handle"},
        {hModule, nullptr, &other, "Invalid pointer to driver handle"},
        {hModule, driver, nullptr, "Invalid pointer to sensor handle"},
    };
    for (const Row& row : rows) {
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnOpen(row.module, row.driver, row.out));
        EXPECT_TRUE(log.contains(std::string("ERROR: ") + row.message)) << row.message;
    }
    EXPECT_EQ(nullptr, other);
    // Closing a null sensor reports success.
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnClose(nullptr, 1));
    ActionInfo action;
    // InitDevice refuses a null handle or a null action, device info refuses a null output, and
    // clearing the reset context refuses a null handle.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnInitDevice(nullptr, &action));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnInitDevice(hSensor, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnGetDeviceInfo(hSensor, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinClearResetContext(nullptr));
}

TEST_F(OrbinLifecycleTest, IotaRecordsAreCheckedAgainstTheDataReceived) {
    struct Case {
        const char* name;
        std::string config;  // IOTA 9 stream
        std::string ipl;     // IOTA 26 stream
        bool initialised;
        std::string iplData;
    };
    // The cases read an IOTA record as a 16-bit length and a 16-bit type followed by that many
    // data bytes. Type 9 with 16 bytes is the configuration record the initialisation accepts.
    const std::string goodConfig = "1000" "0900" "00000000000000000000000000000000";
    // A malformed configuration IOTA makes the step retry, while a missing one is accepted. In the
    // IPL stream, a later whole record of type 26 replaces the earlier one. A record claiming more
    // bytes than remain, or one of another type, stops the walk and keeps what was found. A
    // cut-off first record leaves no IPL data without failing the step.
    const Case cases[] = {
        {"config IOTA of another type", "1000" "0A00" "00000000000000000000000000000000", "", false, ""},
        {"config IOTA of another length", "0F00" "0900" "000000000000000000000000000000", "", false, ""},
        {"config IOTA longer than its stream", "1000" "0900" "0000000000", "", false, ""},
        {"no config IOTA", "", "", true, ""},
        {"IPL: the last whole record of the type wins", goodConfig, "0100" "1A00" "AA" "0200" "1A00" "BBCC", true,
         "BBCC"},
        {"IPL: a record cut off ends the walk", goodConfig, "0100" "1A00" "AA" "0900" "1A00" "BBCC", true, "AA"},
        {"IPL: another type ends the walk", goodConfig, "0100" "1A00" "AA" "0100" "1B00" "BB", true, "AA"},
        {"IPL: a first record cut off is refused", goodConfig, "0500" "1A00" "AABB", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets new firmware with only the IOTAs it lists, and a new device and sensor
        // context.
        fw = std::make_shared<ScriptedFirmware>();
        fw->iotas.clear();
        if (!c.config.empty()) fw->iotas[9] = hex(c.config);
        if (!c.ipl.empty()) fw->iotas[26] = hex(c.ipl);
        makeDevice();
        openSensor();
        ActionInfo action;
        EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
        EXPECT_EQ(c.initialised ? ACTION_DONE : ACTION_CALL_AGAIN_AFTER, action.action);
        // An empty expectation means the step kept no IPL data.
        EXPECT_EQ(hex(c.iplData), blobBytes(hSensor->deviceInfo.iplIota));
        closeAll();
    }
}


using OrbinSensorLifecycleTest = OrbinSensorTest;

TEST_F(OrbinSensorLifecycleTest, InitialisationReadsTheSensorsIdentity) {
    config.factory.advancedSecurity = true;
    config.factory.keySelection = true;
    makeDevice();
    openSensor();
    // Version data bytes 14 and 22 carry one more flag bit each (0x04).
    scenario().corruptReply(KROFW_CMD_GET_VERSION, 2 + 14, 0x04);
    scenario().corruptReply(KROFW_CMD_GET_VERSION, 2 + 22, 0x04);
    zeltest::LogCapture log;
    ActionInfo action;
    ASSERT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(0, action.value);
    EXPECT_EQ(2u, snapshot().boots);  // the sensor was reset once

    // GET_VERSION; IOTA_FIND of type 9 and 26 (flags 0x02, offset 0); GET_STARTINFO;
    // FRAME_STATE_GET selector 7.
    std::vector<Bytes> frames = wire.frames();
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(hex("01"), frames[0]);
    EXPECT_EQ(hex("8E09000200000000000000000000000000"), frames[1]);
    EXPECT_EQ(hex("8E1A000200000000000000000000000000"), frames[2]);
    EXPECT_EQ(hex("19"), frames[3]);
    EXPECT_EQ(hex("820000000000000207"), frames[4]);

    VobDeviceInfo info;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetDeviceInfo(hSensor, &info));
    EXPECT_EQ(5u, info.sensorType);
    EXPECT_EQ(hex("5653303030310000"), Bytes(info.serialNumber, info.serialNumber + 8));  // "VS0001"
    EXPECT_EQ('A', info.productId);
    EXPECT_EQ(1, info.transport);
    EXPECT_EQ(1, info.keySelectionFlag);
    EXPECT_EQ(1, info.flag14);
    EXPECT_EQ(1, info.advancedSecurity);
    EXPECT_EQ(1, info.flag22);
    EXPECT_EQ(0, info.provisioningState);
    EXPECT_EQ(0xF057, info.usbVendorId);
    EXPECT_EQ(0x5E45, info.usbProductId);
    EXPECT_EQ(10, info.firmwareMajor);
    EXPECT_EQ(1, info.firmwareMinor);
    EXPECT_EQ(3235317u, info.firmwareBuildNumber);
    EXPECT_EQ(0x00020001u, info.configVersion[0]);
    EXPECT_EQ(7u, info.configVersion[1]);
    EXPECT_EQ(0x11u, info.configVersion[2]);
    Bytes ipl(64);
    for (size_t i = 0; i < ipl.size(); ++i) ipl[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(ipl, blobBytes(info.iplIota));
    EXPECT_EQ(hSensor->deviceInfo.iplIota.pData, info.iplIota.pData);  // borrowed, not copied
    EXPECT_EQ(160, hSensor->frameDimension.value[4]);
    EXPECT_EQ(144, hSensor->frameDimension.value[8]);
    u64 capability = 0;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetCapability(hSensor, &capability));
    EXPECT_EQ(0x37u, capability);

    // Started again by a reset from outside; boot count and mode words in the first
    // three reset words.
    EXPECT_TRUE(log.contains(" ** STARTINFO ** \nstart_type = 2 \nreset_type = 0 \nstart_status = 0x00000000 "
                             "\nsanityPanic = 0x00000000 \nsanityCode = 0x00000000"));
    EXPECT_TRUE(log.contains(" reset_nvinfo[0] = 0x00000002"));
    EXPECT_TRUE(log.contains(" reset_nvinfo[12] = 0x00000000"));
    EXPECT_TRUE(log.contains("Device type: 5, FW major: 10, FW minor: 1, FW build num: 3235317"));
    EXPECT_TRUE(log.contains("SW release version - major: 6, minor: 0, subminor: 9999, build num: 1132"));
    EXPECT_TRUE(log.contains("Sensor is not provisioned. Unable to establish TLS"));

    // Again on an initialised context: reset and start information, identity kept.
    wire.clear();
    ASSERT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(3u, snapshot().boots);
    // Only the start information command goes out; version, IOTA and frame state are not asked for
    // again.
    EXPECT_EQ((std::vector<Bytes>{hex("19")}), wire.frames());
    EXPECT_EQ(1, hSensor->deviceInfo.flag14);
}

TEST_F(OrbinSensorLifecycleTest, AFailedResetAsksForAHardResetAndIsNotRepeated) {
    makeDevice();
    openSensor();
    zeltest::LogCapture log;
    // The device removal call fails once, so the sensor cannot be reset through the driver.
    winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, CR_FAILURE);
    ActionInfo action;
    EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
    // The failed reset asks the caller for a hard reset and sends no command. resetDone is set so
    // that the next step does not reset again.
    EXPECT_EQ(ACTION_HARD_RESET, action.action);
    EXPECT_EQ(0, action.value);
    EXPECT_TRUE(log.contains("WARNING: palDriverIoControl DEVICE_RESET failed (601)"));
    EXPECT_TRUE(log.contains("orbinProtoIoControl failed to reset sensor: 601."));
    EXPECT_TRUE(wire.frames().empty());
    EXPECT_EQ(1u, hSensor->resetDone);

    // The next step skips the reset, initialises and clears resetDone, so the sensor still reports
    // its power-on boot.
    EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(1u, snapshot().boots);  // the step after skips the sensor reset
    EXPECT_EQ(1u, hSensor->initialised);
    EXPECT_EQ(0u, hSensor->resetDone);
    EXPECT_TRUE(log.contains("start_type = 1 \nreset_type = 0"));  // still the power-on boot
}

// A reset the device did not answer marks it away until it is opened again: a command
// refused for want of a session answers 203 (unavailable) meanwhile, and 204 (pair
// again) once the next step opened the device.
TEST_F(OrbinSensorLifecycleTest, ASensorIsAwayOnlyUntilItIsOpenedAgain) {
    config.factory.provisioningState = 3;  // a secure channel is required; not paired
    makeDevice();
    openSensor();
    // Sends a raw command frame through SEND_ANY_COMMAND; the result shows how the module answers
    // while no secure session exists.
    auto dbInfo = [this]() {
        u8 frame[2] = {158, 1};
        BlobData in = {2, frame};
        BlobData out = {40, nullptr};
        ActionInfo action;
        const u32 result = ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &in, &out);
        orbinBlobFree(&out);
        return result;
    };
    ActionInfo action;
    // Provisioning state 3 with no pairing data ends the step with NEED_TO_RESET_OWNER.
    ASSERT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initStep(&action));  // the sensor's state is known
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, dbInfo());
    winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, CR_FAILURE);
    // A failed reset in this step asks for a hard reset and marks the device away, so the raw
    // command now answers SENSOR_UNAVAILABLE.
    ASSERT_EQ(KRO_RESULT_OK, initStep(&action));
    ASSERT_EQ(ACTION_HARD_RESET, action.action);
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, dbInfo());
    // The following step opens the device again, and the raw command goes back to
    // NEED_TO_RESET_OWNER.
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initStep(&action));
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, dbInfo());
}

TEST_F(OrbinSensorLifecycleTest, FiveFailedStepsGive203UntilTheResetContextIsCleared) {
    makeDevice();
    openSensor();
    // GET_VERSION gets the forced status for the next five sends, so five steps in a row fail at
    // the identity read.
    scenario().forceStatus(KROFW_CMD_GET_VERSION, 0x0401, 5);
    zeltest::LogCapture log;
    for (int step = 0; step < 5; ++step) {
        SCOPED_TRACE(step);
        ActionInfo action;
        EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
        EXPECT_EQ(ACTION_CALL_AGAIN_AFTER, action.action);
        EXPECT_EQ(100, action.value);
        EXPECT_TRUE(log.contains("Failed to init sensor: 209, attempt: " + std::to_string(step)));
        EXPECT_EQ(u32(step + 1), hSensor->initAttempts);
        EXPECT_EQ(0u, hSensor->resetDone);  // the next step resets the sensor again
    }
    EXPECT_EQ(6u, snapshot().boots);  // reset before every step
    EXPECT_TRUE(log.contains("orbinCmdGetVersion failed with status: 209"));
    wire.clear();
    ActionInfo action;
    // After five counted attempts, the step answers SENSOR_UNAVAILABLE with ACTION_DONE. It sends
    // nothing and resets nothing, and it keeps doing so on the next call.
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_TRUE(log.contains("ERROR: Failed to init sensor: 203"));
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, initStep(&action));
    EXPECT_TRUE(wire.frames().empty());
    EXPECT_EQ(6u, snapshot().boots);

    // The caller hard-resets the device and clears the reset context (io-control 39):
    // the next step starts again without resetting the sensor itself.
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_CLEAR_RESET_CONTEXT, nullptr, &out));
    EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ(6u, snapshot().boots);
    EXPECT_EQ(0u, hSensor->initAttempts);
    EXPECT_EQ(1u, hSensor->initialised);
}

TEST_F(OrbinSensorLifecycleTest, ASensorInABootLoaderIsInitialisedWithoutFirmwareCommands) {
    struct Case {
        vsensor::fw::BootMode mode;
        char product;
    };
    for (Case c : {Case{vsensor::fw::BootMode::SecondBootLoader, 'B'}, Case{vsensor::fw::BootMode::RomBootLoader, 'C'}}) {
        SCOPED_TRACE(c.product);
        // 'B': the firmware runs and is told to start its boot loader at the next
        // reset, the one of the initialisation; 'C': no valid firmware in flash.
        config.factory.bootMode =
            c.mode == vsensor::fw::BootMode::RomBootLoader ? c.mode : vsensor::fw::BootMode::Firmware;
        makeDevice();
        openSensor();
        if (c.mode == vsensor::fw::BootMode::SecondBootLoader) {
            EXPECT_EQ(vsensor::fw::BootMode::Firmware, snapshot().mode);
            scenario().setBootLoader(true);
        }
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        EXPECT_EQ(c.mode, snapshot().mode);
        // In a boot loader only GET_VERSION is sent; the IOTA, start information and frame state
        // commands are not.
        EXPECT_EQ((std::vector<Bytes>{hex("01")}), wire.frames());
        EXPECT_TRUE(log.contains("WARNING: Sensor is in Boot Loader mode"));
        EXPECT_TRUE(log.contains("Device type: 5, FW major: 10, FW minor: 1, FW build num: 3235317"));
        VobDeviceInfo info;
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetDeviceInfo(hSensor, &info));
        EXPECT_EQ(c.product, info.productId);
        // No configuration version or IPL IOTA is read in a boot loader.
        EXPECT_EQ(0u, info.configVersion[0] | info.configVersion[1] | info.configVersion[2]);
        EXPECT_EQ(nullptr, info.iplIota.pData);
        u8 word[4] = {};
        BlobData out = {4, word};
        ActionInfo action;
        // The boot loader query writes 1 as a little-endian word into the caller's 4-byte buffer
        // and needs no input blob.
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_IS_IN_BOOT_LOADER, nullptr, &out));
        EXPECT_EQ(hex("01000000"), Bytes(word, word + 4));
        // Closing lets the next case build its device with the other boot mode.
        closeAll();
    }
}

TEST_F(OrbinSensorLifecycleTest, AProductIdOtherThanABOrCMakesTheStepRetry) {
    makeDevice();
    openSensor();
    scenario().overrideProductId('D');
    zeltest::LogCapture log;
    ActionInfo action;
    EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_CALL_AGAIN_AFTER, action.action);
    EXPECT_EQ(100, action.value);
    // 68 is the character code of 'D'. The id is refused with 119 and counted as attempt 0, so the
    // step asks to be called again after 100.
    EXPECT_TRUE(log.contains("ERROR: Unexpected product id: 68"));
    EXPECT_TRUE(log.contains("Failed to init sensor: 119, attempt: 0"));
    EXPECT_EQ(0u, hSensor->initialised);
    EXPECT_EQ(0, hSensor->deviceInfo.productId);  // the old record stays

    // The real product id again: the next step (with a new reset) succeeds.
    scenario().overrideProductId(-1);
    EXPECT_EQ(KRO_RESULT_OK, initStep(&action));
    EXPECT_EQ(ACTION_DONE, action.action);
    EXPECT_EQ('A', hSensor->deviceInfo.productId);
}

TEST_F(OrbinSensorLifecycleTest, ASensorThatNeedsTlsAnswers204WithoutASession) {
    struct Case {
        uint8_t provisioning;
        bool pairingData;
        u32 result;
        const char* line;
    };
    // State 4 logs that TLS cannot be established yet still initialises. State 3 without pairing
    // data and state 2 with pairing data both fail the session start with 204,
    // NEED_TO_RESET_OWNER.
    const Case cases[] = {
        {4, false, KRO_RESULT_OK, "Sensor is not provisioned. Unable to establish TLS"},
        {3, false, KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, "Host doesn't have pairing data. Need to perform pairing"},
        {2, true, KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, "orbinTlsEstablishSession failed  with return value 204."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.provisioning));
        config.factory.provisioningState = c.provisioning;
        makeDevice();
        openSensor();
        if (c.pairingData) {
            u8 data[3] = {1, 2, 3};
            BlobData blob = {3, data};
            // With pairing data set before the step, the module tries to establish a session,
            // which fails with 204.
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
        }
        zeltest::LogCapture log;
        ActionInfo action;
        EXPECT_EQ(c.result, initStep(&action));
        EXPECT_EQ(ACTION_DONE, action.action);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(c.provisioning, hSensor->deviceInfo.provisioningState);
        EXPECT_EQ(c.result == KRO_RESULT_OK ? 1u : 0u, hSensor->initialised);
        EXPECT_EQ(0u, hSensor->initAttempts);  // a TLS failure is no counted attempt
        if (c.result != KRO_RESULT_OK) {
            EXPECT_TRUE(log.contains("orbinTlsSessionStart failed, return result: 204"));
            // A failed session ends the step before the frame dimension is asked for.
            EXPECT_TRUE(wire.framesOf(KROFW_CMD_FRAME_STATE_GET).empty());
        }
        closeAll();
    }
}

TEST_F(OrbinSensorLifecycleTest, CloseFreesEveryContextTheSensorStillHolds) {
    openInitialised();
    ActionInfo action;
    // An event configuration, a started capture with a processed touch, and the three blobs set
    // below each leave memory held by the sensor context.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnEventConfig(hSensor, &action, EVENT_FINGER_DOWN));
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnCaptureStart(hSensor, &action, 0, 0, 0));
    scenario().touch();
    ASSERT_EQ(KRO_RESULT_OK, processCapture());
    ASSERT_NE(nullptr, hSensor->pCaptureCtx->imageHeader.pData);
    ASSERT_NE(nullptr, hSensor->pEventCtx);
    u8 update[32] = {3};
    u8 nonce[8] = {1};
    BlobData blob = {32, update};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &blob));
    blob = {8, nonce};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_SECURE_BIO_NONCE, &blob));
    // The pairing data reuses the 8 nonce bytes.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
    // Close without finishing anything: the memory check after the test finds no block.
    EXPECT_EQ(KRO_RESULT_OK, ops().pfnClose(hSensor, 1));
    // The close has released the sensor context, so the handle is cleared.
    hSensor = nullptr;
}

}  // namespace
}  // namespace orbintest
