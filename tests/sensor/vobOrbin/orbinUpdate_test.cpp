// Firmware update from the built-in image against the virtual sensor: the image
// itself, the update of an older build (mode words, reset, boot loader, patches, DFT
// exit, reset, new version), the cases that send nothing, the pause for a hard reset
// and for a failed remount, the malformed images, a sensor found in a boot loader,
// the pipe time-outs, and the update context of parameter blob 9.
#include <openssl/evp.h>

#include <algorithm>

#include "orbinVirtualSensor.h"
#include "secureChannelChecks.h"

namespace orbintest {
namespace {

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr));
    return out;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}
Bytes record(uint16_t tag, const Bytes& data) {
    Bytes r;
    zeltest::putLe16(r, tag);
    zeltest::putLe32(r, static_cast<uint32_t>(data.size()));
    append(r, data);
    return r;
}

// A patch in the virtual boot loader's form.
Bytes devicePatch(uint8_t index, uint8_t count, uint32_t build, size_t body, uint8_t fill) {
    Bytes p = hex("5A565054");
    p.push_back(index);
    p.push_back(count);
    p.push_back('A');
    p.push_back(0);
    zeltest::putLe32(p, build);
    p.push_back(10);
    p.push_back(1);
    zeltest::putLe16(p, 0);
    zeltest::putLe32(p, static_cast<uint32_t>(body));
    p.insert(p.end(), body, fill);
    append(p, sha256(p));
    return p;
}

// Meta record: product, format 1, 0, build, major, minor, 6 zero bytes.
Bytes meta(uint32_t product = 0x41, uint32_t build = 3235317) {
    Bytes m;
    zeltest::putLe32(m, product);
    zeltest::putLe32(m, 1);
    zeltest::putLe32(m, 0);
    zeltest::putLe32(m, build);
    m.push_back(10);
    m.push_back(1);
    m.resize(24, 0);
    return m;
}

Bytes mfwItem(const std::vector<Bytes>& patches) {
    Bytes item;
    for (const Bytes& p : patches) {
        zeltest::putLe32(item, static_cast<uint32_t>(p.size()));
        append(item, p);
    }
    return item;
}

// The items of the built-in image's container, read here without the module.
std::vector<std::pair<uint16_t, Bytes>> imageItems() {
    const Bytes image(g_orbinInbuiltMfwData, g_orbinInbuiltMfwData + g_orbinInbuiltMfwSize);
    std::vector<std::pair<uint16_t, Bytes>> items;
    size_t at = 0;
    const size_t end = image.size() - 256;
    while (at < end) {
        EXPECT_LE(at + 6, end);
        const uint16_t tag = static_cast<uint16_t>(image[at] | image[at + 1] << 8);
        const uint32_t length = kro::loadLe32(&image[at + 2]);
        EXPECT_LE(at + 6 + length, end);
        items.emplace_back(tag, Bytes(image.begin() + at + 6, image.begin() + at + 6 + length));
        at += 6 + length;
    }
    return items;
}

std::vector<Bytes> splitPatches(const Bytes& item) {
    std::vector<Bytes> patches;
    size_t at = 0;
    while (at + 4 <= item.size()) {
        const uint32_t length = kro::loadLe32(&item[at]);
        patches.emplace_back(item.begin() + at + 4, item.begin() + at + 4 + length);
        at += 4 + length;
    }
    return patches;
}

std::vector<Bytes> builtInPatches() { return splitPatches(imageItems().at(1).second); }

class OrbinUpdateTest : public OrbinVirtualTest {
protected:
    // Makes the update use this container (and a trailer) with its true SHA-256.
    void selectImage(const Bytes& container) {
        image_ = container;
        image_.insert(image_.end(), 256, 0x5A);
        digest_ = sha256(image_);
        const OrbinMfwImage descriptor = {image_.size(), image_.data()};
        orbinInbuiltMfwSelect(&descriptor, digest_.data());
    }
    void selectImageWithDigest(const Bytes& container, const Bytes& digest) {
        selectImage(container);
        digest_ = digest;
        const OrbinMfwImage descriptor = {image_.size(), image_.data()};
        orbinInbuiltMfwSelect(&descriptor, digest_.data());
    }

    // The patches the virtual boot loader took in its current download.
    std::vector<Bytes> patchesReceived() const {
        return splitPatches(sensor->flashExtra("bootloader.patches"));
    }

    static vsensor::FactorySettings olderBuild(uint32_t build = 3235000) {
        vsensor::FactorySettings factory;
        factory.buildNumber = build;
        return factory;
    }

    Bytes image_;
    Bytes digest_;
};

TEST_F(OrbinUpdateTest, TheBuiltInImageCarriesFirmware10Point1WithTwoPatches) {
    const Bytes image(g_orbinInbuiltMfwData, g_orbinInbuiltMfwData + g_orbinInbuiltMfwSize);
    EXPECT_EQ(Bytes(g_orbinInbuiltMfwDigest, g_orbinInbuiltMfwDigest + 32), sha256(image));
    const auto items = imageItems();
    ASSERT_EQ(2u, items.size());  // meta and main firmware; no configuration item
    EXPECT_EQ(1, items[0].first);
    // Product 0x41, format 1, 0, build 3235317 (0x315DF5), 10.1, six zero bytes.
    EXPECT_EQ(hex("41000000" "01000000" "00000000" "F55D3100" "0A01" "000000000000"), items[0].second);
    EXPECT_EQ(2, items[1].first);
    const std::vector<Bytes> patches = builtInPatches();
    ASSERT_EQ(2u, patches.size());
    for (uint8_t i = 0; i < 2; ++i) {
        const Bytes& p = patches[i];
        ASSERT_GT(p.size(), 52u);
        // "ZVPT", index, count 2, 'A', 0, build, 10.1, 0, body length; SHA-256 last.
        EXPECT_EQ(cat({hex("5A565054"), Bytes{i, 2, 'A', 0}, hex("F55D3100" "0A01" "0000")}), Bytes(p.begin(), p.begin() + 16));
        EXPECT_EQ(p.size() - 52, kro::loadLe32(&p[16]));
        EXPECT_EQ(sha256(Bytes(p.begin(), p.end() - 32)), Bytes(p.end() - 32, p.end()));
    }
}

TEST_F(OrbinUpdateTest, AnOlderBuildIsUpdatedAndReportsTheNewVersion) {
    for (bool paired : {false, true}) {
        SCOPED_TRACE(paired ? "paired" : "unpaired");
        openWith(olderBuild(), paired);
        EXPECT_EQ(3235000u, hSensor->deviceInfo.firmwareBuildNumber);
        const uint32_t bootsBefore = snapshot().boots;
        const size_t controlBefore = device->controlLog().size();
        zeltest::LogCapture log;

        std::vector<ActionInfo> actions;
        ASSERT_EQ(KRO_RESULT_OK, runUpdate(&actions));
        ASSERT_EQ(1u, actions.size());  // one call runs the whole machine
        EXPECT_EQ(ACTION_DONE, actions[0].action);

        // Mode words for the second boot loader, then (after the reset) the patches,
        // then the DFT exit and the reset back into the firmware. Paired, the mode
        // words go inside the session (a protected record); the boot loader has none.
        if (!paired) {
            EXPECT_EQ(std::vector<Bytes>{hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00000100" "00000000")},
                      wire.framesOf(KROFW_CMD_SENSOR_MODE_SET));
        }
        EXPECT_EQ(builtInPatches(), patchesReceived());  // byte for byte, in order
        EXPECT_EQ(2u, wire.framesOf(KROFW_CMD_BOOTLDR_PATCH).size());
        const vsensor::SensorSnapshot after = snapshot();
        EXPECT_EQ(vsensor::fw::BootMode::Firmware, after.mode);
        EXPECT_EQ(3235317u, after.build);
        EXPECT_EQ(0u, after.modeWords[1] & 0x00010000u);  // the DFT write cleared the boot-loader bit
        EXPECT_EQ(bootsBefore + 2, after.boots);            // into the boot loader and out again
        size_t dftWrites = 0;
        const auto control = device->controlLog();
        for (size_t i = controlBefore; i < control.size(); ++i)
            dftWrites += control[i].RequestType == 0x40 && control[i].Request == 0x15 && control[i].Length == 8;
        EXPECT_EQ(1u, dftWrites);
        // The module knows the new version, initialised again (with a new session when
        // paired).
        EXPECT_EQ(1u, hSensor->initialised);
        EXPECT_EQ('A', hSensor->deviceInfo.productId);
        EXPECT_EQ(3235317u, hSensor->deviceInfo.firmwareBuildNumber);
        EXPECT_EQ(paired, hSensor->hTls != nullptr);
        EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
        EXPECT_TRUE(log.contains("Start MFW update procedure"));
        // The pipe time-outs of the download were given back (and the handle was
        // opened again since).
        EXPECT_EQ(2000u, pipeTimeout(PAL_USB_PIPE_REQUEST));
        EXPECT_EQ(2000u, pipeTimeout(PAL_USB_PIPE_REPLY));

        // A module opened afresh reads the new version from the sensor.
        reopenModule();
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        EXPECT_EQ(3235317u, hSensor->deviceInfo.firmwareBuildNumber);
        EXPECT_EQ(10u, hSensor->deviceInfo.firmwareMajor);
        EXPECT_EQ(1u, hSensor->deviceInfo.firmwareMinor);
        // And a second update finds nothing to do.
        ActionInfo action;
        EXPECT_EQ(KRO_RESULT_OK, updateStep(&action));
        EXPECT_EQ(ACTION_DONE, action.action);
    }
}

TEST_F(OrbinUpdateTest, NothingIsSentWhenTheImageIsNotNewerOrOfAnotherLine) {
    struct Case {
        uint32_t build;
        uint8_t major, minor;
    } cases[] = {{3235317, 10, 1}, {3300000, 10, 1}, {3235000, 10, 2}, {3235000, 11, 1}, {3235000, 9, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " build " + std::to_string(c.build));
        vsensor::FactorySettings factory;
        factory.buildNumber = c.build;
        factory.major = c.major;
        factory.minor = c.minor;
        openWith(factory);
        const uint32_t frames = sensor->snapshot().framesHandled;
        ActionInfo action;
        EXPECT_EQ(KRO_RESULT_OK, updateStep(&action));
        EXPECT_EQ(ACTION_DONE, action.action);
        EXPECT_EQ(0, action.value);
        EXPECT_EQ(frames, sensor->snapshot().framesHandled);
        EXPECT_EQ(c.build, sensor->snapshot().build);
        EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
        closeAll();
    }
}

TEST_F(OrbinUpdateTest, AHardResetPauseResumesWithoutResettingTheSensorAgain) {
    openWith(olderBuild());
    const uint32_t bootsBefore = sensor->snapshot().boots;
    // The sensor reset after entering the boot loader fails: the caller hard-resets.
    winapi::faultSet("CM_Query_And_Remove_SubTreeA", 1, 0x13);
    ActionInfo action;
    ASSERT_EQ(KRO_RESULT_OK, updateStep(&action));
    EXPECT_EQ(ACTION_HARD_RESET, action.action);
    EXPECT_EQ(0, action.value);
    BlobData context = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &context));
    // State 3 (re-initialise), phase 1 (firmware), flag 0x01 (firmware update pending).
    EXPECT_EQ(cat({hex("03000000" "01000000" "01000000" "00000000"), Bytes(16, 0)}), blobBytesOf(context));
    orbinBlobFree(&context);

    std::vector<ActionInfo> actions;
    hardReset();
    ASSERT_EQ(KRO_RESULT_OK, runUpdate(&actions));
    ASSERT_EQ(1u, actions.size());
    EXPECT_EQ(ACTION_DONE, actions[0].action);
    // The caller's reset and the one after the DFT exit; none after the restore.
    EXPECT_EQ(bootsBefore + 2, sensor->snapshot().boots);
    EXPECT_EQ(3235317u, sensor->snapshot().build);
    EXPECT_EQ(builtInPatches(), patchesReceived());
}

TEST_F(OrbinUpdateTest, AFailedRemountKeepsTheUpdateWaitingInsteadOfReportingSuccess) {
    openWith(olderBuild());
    // After the next departure (the reset into the boot loader) no open succeeds.
    sensor->usb().failAfterReenumeration(1000000);
    ActionInfo action;
    ASSERT_EQ(KRO_RESULT_OK, updateStep(&action));
    EXPECT_EQ(ACTION_CALL_AGAIN_AFTER, action.action);
    EXPECT_EQ(100, action.value);
    EXPECT_NE(nullptr, hSensor->pUpdateCtx);
    EXPECT_TRUE(patchesReceived().empty());
    EXPECT_EQ(3235000u, sensor->snapshot().build);

    // Once the sensor can be reached again, the same update goes on to its end.
    sensor->usb().clearFaults();
    ASSERT_EQ(KRO_RESULT_OK, runUpdate());
    EXPECT_EQ(3235317u, sensor->snapshot().build);
    EXPECT_EQ(3235317u, hSensor->deviceInfo.firmwareBuildNumber);
}

TEST_F(OrbinUpdateTest, ARemountThatNeverComesBackFailsTheUpdate) {
    openWith(olderBuild());
    sensor->usb().failAfterReenumeration(1000000);
    std::vector<ActionInfo> actions;
    zeltest::LogCapture log;
    const u32 result = runUpdate(&actions);
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, result);
    EXPECT_EQ(6u, actions.size());  // five waits, then the initialisation gives up
    EXPECT_TRUE(log.contains("_orbinInitDevice failed with return value 203"));
    EXPECT_TRUE(patchesReceived().empty());
    EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
}

TEST_F(OrbinUpdateTest, APatchRunningPastTheItemAnswers114AndLeavesTheBootLoader) {
    openWith(olderBuild());
    const Bytes first = devicePatch(0, 2, 3235317, 100, 0x11);
    Bytes item = mfwItem({first});
    zeltest::putLe32(item, 5000);  // the last patch claims more than the item holds
    append(item, Bytes(40, 0x22));
    selectImage(cat({record(1, meta()), record(2, item)}));
    zeltest::LogCapture log;

    EXPECT_EQ(KRO_RESULT_GEN_UNEXPECTED_FORMAT, runUpdate());
    EXPECT_TRUE(log.contains("No enough data for retrieving patch data"));
    // The patch before it was sent; the sensor left the boot loader and runs its old
    // firmware.
    EXPECT_EQ(std::vector<Bytes>{first}, patchesReceived());
    const vsensor::SensorSnapshot after = sensor->snapshot();
    EXPECT_EQ(vsensor::fw::BootMode::Firmware, after.mode);
    EXPECT_EQ(3235000u, after.build);
    EXPECT_EQ('A', hSensor->deviceInfo.productId);
    EXPECT_EQ(1u, hSensor->initialised);
    EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
}

TEST_F(OrbinUpdateTest, APatchTheBootLoaderRefusesEndsTheUpdateWithItsResult) {
    openWith(olderBuild());
    Bytes bad = devicePatch(0, 1, 3235317, 64, 0x33);
    bad[30] ^= 0xFF;  // no longer matches the patch's own SHA-256
    selectImage(cat({record(1, meta()), record(2, mfwItem({bad}))}));
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, runUpdate());
    EXPECT_TRUE(log.contains("orbinCmdDownloadBootLoaderPatch failed with return value 111"));
    EXPECT_EQ(vsensor::fw::BootMode::Firmware, sensor->snapshot().mode);
    EXPECT_EQ(3235000u, sensor->snapshot().build);
}

TEST_F(OrbinUpdateTest, TheImageIsCheckedBeforeAnythingIsSent) {
    const Bytes good = mfwItem(builtInPatches());
    Bytes meta23 = meta();
    meta23.pop_back();
    struct Case {
        const char* name;
        Bytes container;
        bool wrongDigest;
        u32 result;
        const char* warning;
    } cases[] = {
        {"meta of 23 bytes", cat({record(1, meta23), record(2, good)}), false, 114, "The MFW meta data is not found"},
        {"no meta", record(2, good), false, 114, "The MFW meta data is not found"},
        {"another product", cat({record(1, meta(0x42)), record(2, good)}), false, 114, "The MFW is not compatible"},
        {"digest does not match", cat({record(1, meta()), record(2, good)}), true, 114,
         "The MFW integrity check failed"},
        {"record cut short", cat({record(1, meta()), hex("0200FFFF0000")}), false, 222,
         "Set data as blob failed with error: 222"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openWith(olderBuild());
        if (c.wrongDigest) {
            selectImageWithDigest(c.container, Bytes(32, 0x00));
        } else {
            selectImage(c.container);
        }
        const uint32_t frames = sensor->snapshot().framesHandled;
        zeltest::LogCapture log;
        ActionInfo action;
        EXPECT_EQ(c.result, updateStep(&action));
        EXPECT_TRUE(log.contains(c.warning));
        EXPECT_EQ(frames, sensor->snapshot().framesHandled);
        EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
        closeAll();
        orbinInbuiltMfwSelect(nullptr, nullptr);
    }
}

TEST_F(OrbinUpdateTest, ASensorFoundInTheSecondBootLoaderIsTakenOutOfIt) {
    vsensor::FactorySettings factory;
    factory.bootMode = vsensor::fw::BootMode::SecondBootLoader;
    openWith(factory);
    ASSERT_EQ('B', hSensor->deviceInfo.productId);
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, runUpdate());
    EXPECT_TRUE(log.contains("Sensor is in BL mode at initial state"));
    EXPECT_EQ(vsensor::fw::BootMode::Firmware, sensor->snapshot().mode);
    EXPECT_EQ('A', hSensor->deviceInfo.productId);
    EXPECT_TRUE(patchesReceived().empty());  // its firmware is current
}

// A paired sensor left in its boot loader: initialisation opens no channel there, so
// nothing that needs one is sent; the update still runs to its end (patches in clear,
// to the boot loader) and the channel is open again afterwards.
TEST_F(OrbinUpdateTest, APairedSensorLeftInItsBootLoaderGetsNothingButTheListAndIsUpdated) {
    openWith(olderBuild(), true);
    sensor->scenario().setBootLoader(true);
    reopenModule();
    ASSERT_EQ(KRO_RESULT_OK, initialise());  // resets the sensor: it starts in its boot loader
    ASSERT_EQ('B', hSensor->deviceInfo.productId);
    EXPECT_EQ(nullptr, hSensor->hTls);
    expectProtectedCommandsRefused(hSensor, [this] { return snapshot().framesHandled; });

    ASSERT_EQ(KRO_RESULT_OK, runUpdate());
    EXPECT_EQ(builtInPatches(), patchesReceived());
    EXPECT_EQ(vsensor::fw::BootMode::Firmware, snapshot().mode);
    EXPECT_EQ(3235317u, hSensor->deviceInfo.firmwareBuildNumber);
    ASSERT_NE(nullptr, hSensor->hTls);
    u32 value = 0;
    EXPECT_EQ(KRO_RESULT_OK, orbinCmdPeek(hSensor, 0x100, 0, &value));  // inside the session
    expectOnlyListedCommandsInClear(snapshot());
}

TEST_F(OrbinUpdateTest, ASensorWithoutFirmwareGetsTheImageWithoutTheVersionCheck) {
    vsensor::FactorySettings factory = olderBuild(1000);
    factory.bootMode = vsensor::fw::BootMode::RomBootLoader;
    openWith(factory);
    ASSERT_EQ('C', hSensor->deviceInfo.productId);
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, runUpdate());
    EXPECT_TRUE(log.contains("Failed to exit from BL mode, there is no MFW on sensor"));
    EXPECT_EQ(builtInPatches(), patchesReceived());
    EXPECT_EQ(vsensor::fw::BootMode::Firmware, sensor->snapshot().mode);
    EXPECT_EQ(3235317u, hSensor->deviceInfo.firmwareBuildNumber);
}

TEST_F(OrbinUpdateTest, ASensorThatCannotLeaveItsBootLoaderEndsWithTheFirstFailure) {
    vsensor::FactorySettings factory = olderBuild(1000);
    factory.bootMode = vsensor::fw::BootMode::RomBootLoader;
    openWith(factory);
    // The image is whole but the boot loader refuses its only patch: no firmware.
    Bytes bad = devicePatch(0, 1, 3235317, 64, 0x33);
    bad[0] = 'X';
    selectImage(cat({record(1, meta()), record(2, mfwItem({bad}))}));
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, runUpdate());
    EXPECT_TRUE(log.contains("Sensor Update failed, Force BL mode exit failed"));
    EXPECT_EQ(vsensor::fw::BootMode::RomBootLoader, sensor->snapshot().mode);
    EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
}

TEST_F(OrbinUpdateTest, ThePipeTimeoutsComeBackAfterTheDownloadWhetherItWorkedOrNot) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "download refused" : "download accepted");
        vsensor::FactorySettings factory;
        factory.bootMode = vsensor::fw::BootMode::SecondBootLoader;
        openWith(factory);
        if (refused) {
            Bytes bad = devicePatch(0, 1, 3235317, 64, 0x33);
            bad[0] = 'X';
            selectImage(cat({record(1, meta()), record(2, mfwItem({bad}))}));
        }
        setPipeTimeout(PAL_USB_PIPE_REQUEST, 3456);
        setPipeTimeout(PAL_USB_PIPE_REPLY, 4567);
        // An update that resumes at the re-initialisation of a sensor in its boot
        // loader goes straight to the download. Both DFT writes after it fail (the exit
        // and the forced exit), so the update ends without the handle being opened
        // again, with the time-outs as the download left them.
        const Bytes resume = cat({hex("03000000" "01000000" "01000000" "00000000"), Bytes(16, 0)});
        BlobData context = {32, const_cast<u8*>(resume.data())};
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &context));
        sensor->usb().failNext(vsensor::Endpoint::Control, 2);
        zeltest::LogCapture log;
        EXPECT_EQ(refused ? KRO_RESULT_GEN_BAD_PARAM : KRO_RESULT_SENSOR_MALFUNCTIONED, runUpdate());
        EXPECT_TRUE(log.contains("_orbinBootLoaderModeExit failed with return value 202"));
        EXPECT_EQ(refused ? 0u : 2u, patchesReceived().size());
        EXPECT_EQ(3456u, pipeTimeout(PAL_USB_PIPE_REQUEST));
        EXPECT_EQ(4567u, pipeTimeout(PAL_USB_PIPE_REPLY));
        closeAll();
        orbinInbuiltMfwSelect(nullptr, nullptr);
    }
}

TEST_F(OrbinUpdateTest, TheDownloadWaitsForSlowPatchRepliesWithTheLongTimeouts) {
    openWith(olderBuild());
    // Each patch reply comes ten times the reply pipe's usual 2000 ms late, and a
    // sixth of the 120000 ms the download allows.
    sensor->scenario().delayReply(KROFW_CMD_BOOTLDR_PATCH, 20000, 2);
    ASSERT_EQ(KRO_RESULT_OK, runUpdate());
    EXPECT_EQ(builtInPatches(), patchesReceived());
    EXPECT_EQ(3235317u, sensor->snapshot().build);
}

TEST_F(OrbinUpdateTest, TheUpdateContextIsRestoredOnlyWhenTheMachineCanRunIt) {
    openWith();
    BlobData blob = {0, nullptr};
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &blob));

    const Bytes valid = cat({hex("03000000" "01000000" "01000000" "72000000"), Bytes(16, 0)});
    BlobData in = {32, const_cast<u8*>(valid.data())};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &in));
    struct Case {
        const char* name;
        Bytes bytes;
    } refused[] = {
        {"31 bytes", Bytes(valid.begin(), valid.end() - 1)},
        {"state 11", cat({hex("0B000000" "01000000" "01000000" "00000000"), Bytes(16, 0)})},
        {"phase 4", cat({hex("03000000" "04000000" "01000000" "00000000"), Bytes(16, 0)})},
        {"flag 0x04", cat({hex("03000000" "01000000" "04000000" "00000000"), Bytes(16, 0)})},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.bytes;
        BlobData bad = {static_cast<u32>(bytes.size()), bytes.data()};
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &bad));
        // The context installed before is still the one in force.
        blob = {0, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &blob));
        EXPECT_EQ(valid, blobBytesOf(blob));
        orbinBlobFree(&blob);
    }
    EXPECT_TRUE(log.contains("Invalid update context (state 11, phase 1, flags 0x1)"));
    // A second restore replaces the first (the memory listener sees the old one freed).
    const Bytes other = cat({hex("09000000" "03000000" "00000000" "72000000"), Bytes(16, 0)});
    in = {32, const_cast<u8*>(other.data())};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &in));
    // State 9 in the forced-exit phase ends the update with the saved result.
    ActionInfo action;
    EXPECT_EQ(114u, updateStep(&action));
    EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
}

TEST_F(OrbinUpdateTest, NullArgumentsAreRefused) {
    openWith();
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnSensorUpdate(hSensor, nullptr, &updateIn, &updateOut));
    EXPECT_TRUE(log.contains("pActionInfo parameter is null"));
    ActionInfo action;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, ops().pfnSensorUpdate(nullptr, &action, &updateIn, &updateOut));
    EXPECT_TRUE(log.contains("hSensor is NULL"));
}

}  // namespace
}  // namespace orbintest
