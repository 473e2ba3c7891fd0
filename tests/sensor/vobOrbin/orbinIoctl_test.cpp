// Parameters, parameter blobs and the io-control dispatch, on an initialised virtual
// sensor.
#include <cstring>
#include <functional>

#include "orbinSensorHarness.h"
#include "palTagVal.h"

namespace orbintest {
namespace {

// Each test runs on a sensor that openInitialised has opened and initialised.
class OrbinIoctlTest : public OrbinSensorTest {
protected:
    void SetUp() override {
        OrbinSensorTest::SetUp();
        openInitialised();
    }
    // Puts {99, 99} in the action before each dispatch, so a test can see whether the io-control
    // wrote its own action back.
    u32 ioctl(u32 op, BlobData* in, BlobData* out) {
        action = {99, 99};
        return ops().pfnIoctl(hSensor, &action, op, in, out);
    }
    ActionInfo action = {99, 99};
};

TEST_F(OrbinIoctlTest, ScalarParameterOneIsTheModulesLogLevel) {
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameter(hSensor, VOB_PARAM_LOG_LEVEL, PAL_LOG_LEVEL_ERROR));
    u32 value = 0;
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameter(hSensor, VOB_PARAM_LOG_LEVEL, &value));
    // After the error level is set, the getter reports 4.
    EXPECT_EQ(4u, value);
    log.clear();
    // Id 3 is refused and id 0 is not implemented. At the error level only the second one's
    // message reaches the log.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnGetParameter(hSensor, 3, &value));
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, ops().pfnGetParameter(hSensor, 0, &value));
    EXPECT_FALSE(log.contains("Invalid param ID: 3"));  // a warning, below the level
    EXPECT_TRUE(log.contains("ERROR: Not implemented ID: 0"));
    EXPECT_TRUE(log.contains("orbinGetParameter >>>>>>>>"));  // trace lines ignore the level
    // The verbose level is restored so the warning for the null handle further down is logged.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameter(hSensor, VOB_PARAM_LOG_LEVEL, PAL_LOG_LEVEL_VERBOSE));

    // Id 2 is not implemented for set and id 7 is refused. A null value pointer or a null handle
    // is a bad parameter.
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, ops().pfnSetParameter(hSensor, 2, 0));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnSetParameter(hSensor, 7, 0));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnGetParameter(hSensor, 1, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnSetParameter(nullptr, 1, 1));
    EXPECT_TRUE(log.contains("WARNING: Invalid pointer"));
}

TEST_F(OrbinIoctlTest, ImageDimensionSwapsTheSecondAndThirdAndTheSixthAndSeventhValues) {
    BlobData blob = {0, nullptr};
    // With no caller buffer the getter allocates one, which orbinBlobFree releases.
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_IMAGE_DIMENSION, &blob));
    // The sensor's {1, 144, 160, 8, 160, 144, 160, 8, 144} as d0 d2 d1 d3 d4 d6 d5 d7 d8.
    EXPECT_EQ(hex("0100" "A000" "9000" "0800" "A000" "A000" "9000" "0800" "9000"), blobBytes(blob));
    orbinBlobFree(&blob);
    u8 buffer[20];
    // A 20-byte caller buffer is filled in place and its length cut to the 18 bytes of nine 16-bit
    // values.
    blob = {20, buffer};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_IMAGE_DIMENSION, &blob));
    EXPECT_EQ(18u, blob.length);
    // A 10-byte buffer cannot hold the 18 bytes, so the get is refused.
    blob = {10, buffer};
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_IMAGE_DIMENSION, &blob));
    EXPECT_TRUE(log.contains("WARNING: Invalid pParamData"));
}

TEST_F(OrbinIoctlTest, TheSecureBioNonceIsHandedOutOnce) {
    u8 nonce[5] = {1, 2, 3, 4, 5};
    BlobData blob = {5, nonce};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_SECURE_BIO_NONCE, &blob));
    blob = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_SECURE_BIO_NONCE, &blob));
    EXPECT_EQ(Bytes(nonce, nonce + 5), blobBytes(blob));
    orbinBlobFree(&blob);
    // The second get, though offered a 7-byte buffer, gets length 0 and a null pointer back. So
    // after the nonce is handed out once, it is gone.
    blob = {7, nonce};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_SECURE_BIO_NONCE, &blob));
    EXPECT_EQ(0u, blob.length);
    EXPECT_EQ(nullptr, blob.pData);
}

TEST_F(OrbinIoctlTest, TheUpdateContextIsSavedAndRestored) {
    BlobData blob = {0, nullptr};
    // No update context has been set yet, so the get reports it missing.
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST,
              ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &blob));
    // State 3 (re-initialise), phase 1 (firmware), flag 0x01, saved result 0x0B0A0908.
    u8 context[32];
    // Bytes 12 to 31 keep their index as their value after the 12-byte head is copied over the
    // start.
    for (int i = 0; i < 32; ++i) context[i] = static_cast<u8>(i);
    const Bytes head = hex("03000000" "01000000" "01000000");
    std::copy(head.begin(), head.end(), context);
    // With 31 bytes the set is refused and no context is stored.
    blob = {31, context};
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &blob));
    EXPECT_TRUE(log.contains("WARNING: Invalid paramData size"));
    EXPECT_EQ(nullptr, hSensor->pUpdateCtx);
    blob = {32, context};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &blob));
    // Storing a context also sets resetDone to 1.
    EXPECT_EQ(1u, hSensor->resetDone);
    blob = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ops().pfnGetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &blob));
    // The get returns all 32 bytes in a blob the caller frees.
    EXPECT_EQ(Bytes(context, context + 32), blobBytes(blob));
    orbinBlobFree(&blob);
}

TEST_F(OrbinIoctlTest, BlobIdsOutsideTheTable) {
    u8 byte = 1;
    BlobData blob = {1, &byte};
    struct Row {
        u32 id;
        u32 get;
        u32 set;
    };
    // Id 2 is the only id whose set succeeds here; its byte becomes the pairing data checked at
    // the end. Id 1's get is refused with GEN_BAD_PARAM on the 1-byte buffer rather than answering
    // 113.
    for (Row row : {Row{0, 113, 113}, Row{2, 113, KRO_RESULT_OK}, Row{3, 113, 113}, Row{12, 113, 113},
                    Row{13, 111, 111}, Row{1, KRO_RESULT_GEN_BAD_PARAM, 113}}) {
        SCOPED_TRACE(row.id);
        // out is rebuilt on each pass because a get is handed its length and pointer to fill.
        BlobData out = {1, &byte};
        EXPECT_EQ(row.get, ops().pfnGetParameterBlob(hSensor, row.id, &out));
        EXPECT_EQ(row.set, ops().pfnSetParameterBlob(hSensor, row.id, &blob));
    }
    // A set of id 2 with zero length or with no blob is refused, as are a null output blob and a
    // null handle.
    BlobData empty = {0, &byte};
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnSetParameterBlob(hSensor, 2, &empty));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnSetParameterBlob(hSensor, 2, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnGetParameterBlob(hSensor, 1, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnGetParameterBlob(nullptr, 1, &blob));
    // The refused calls left the pairing data at the one byte stored by the set of id 2.
    EXPECT_EQ(hex("01"), blobBytes(hSensor->pairingData));
}

TEST_F(OrbinIoctlTest, OperationsOutsideTheTableAndTheOnesNotAvailableYet) {
    BlobData out = {0, nullptr};
    struct Row {
        u32 op;
        const char* message;  // null: none of the dispatch's own
    };
    // Ops 1 and 2 log none of the dispatch's own warnings, and 102 is turned away by
    // _orbinIoctlExt instead.
    const Row rows[] = {
        {0, "WARNING: Invalid opCode"},  {1, nullptr},  {2, nullptr},
        {8, "WARNING: Invalid opCode"},  {11, "WARNING: Invalid opCode"},  {19, "WARNING: Invalid opCode"},
        {24, "WARNING: Invalid opCode"}, {28, "WARNING: Invalid opCode"},  {30, "WARNING: Invalid opCode"},
        {35, "WARNING: Invalid opCode"}, {37, "WARNING: Invalid opCode"},  {40, "WARNING: Invalid opCode"},
        {99, "WARNING: Invalid opCode"}, {102, "WARNING: _orbinIoctlExt: Invalid opCode"},
        // Boot loader, pairing and secure-bio connect: their own tests.
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.op);
        zeltest::LogCapture log;
        // Each op answers NOT_IMPLEMENTED and sets the action to ACTION_DONE, replacing the 99 the
        // helper wrote.
        EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, ioctl(row.op, nullptr, &out));
        EXPECT_EQ(ACTION_DONE, action.action);
        EXPECT_TRUE(log.contains("orbinIoctl opCode: (" + std::to_string(row.op) + ")"));
        if (row.message != nullptr) {
            EXPECT_TRUE(log.contains(row.message));
        }
    }
    // None of these ops sent a frame to the sensor.
    EXPECT_TRUE(wire.frames().empty());
    zeltest::LogCapture log;
    // For op 3, a null action, a null output blob or a null handle is refused with GEN_BAD_PARAM.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnIoctl(hSensor, nullptr, 3, nullptr, &out));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnIoctl(hSensor, &action, 3, nullptr, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ops().pfnIoctl(nullptr, &action, 3, nullptr, &out));
    EXPECT_TRUE(log.contains("WARNING: Invalid pointer"));
}

TEST_F(OrbinIoctlTest, InputsAreCheckedBeforeTheyAreRead) {
    // The input buffer is as large as an LED configuration so the same bytes serve every row; only
    // the stated lengths vary.
    u8 bytes[ORBIN_LED_CONFIG_SIZE] = {};
    u8 outBytes[4];
    struct Row {
        u32 op;
        u32 inLength;
        u32 outLength;
        const char* message;
    };
    const Row rows[] = {
        {VOB_IOCTL_CODE_IOTA_READ, 1, 0, "VOB_IOCTL_CODE_IOTA_READ failed. Invalid inData.length: 1"},
        {VOB_IOCTL_CODE_LED_CONFIGURE, 123, 0, "VOB_IOCTL_CODE_LED_CONFIGURE failed. Invalid inData.length: 123"},
        {VOB_IOCTL_CODE_PARTITION_FORMAT, 0, 0, "VOB_IOCTL_CODE_PARTITION_FORMAT failed. Invalid inData.length: 0"},
        {VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT, 3, 4, " VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT: Invalid pointer"},
        {VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT, 4, 3, " VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT: Invalid pointer"},
        {VOB_IOCTL_CODE_GET_PIPE_TIMEOUT, 4, 3, "VOB_IOCTL_CODE_GET_PIPE_TIMEOUT failed. Invalid outData.length: 3"},
        {VOB_IOCTL_CODE_IS_IN_BOOT_LOADER, 0, 3, "Output data pointer is NULL"},
        {VOB_IOCTL_CODE_SEND_ANY_COMMAND, 0, 4, "Invalid command length."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        zeltest::LogCapture log;
        // Both blobs point at real buffers, so each refusal comes from a length check, not from a
        // null pointer.
        BlobData in = {row.inLength, bytes}, out = {row.outLength, outBytes};
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(row.op, &in, &out));
        EXPECT_TRUE(log.contains(row.message));
        // And with no input blob at all.
        if (row.inLength < 4 && row.op != VOB_IOCTL_CODE_GET_PIPE_TIMEOUT && row.op != VOB_IOCTL_CODE_IS_IN_BOOT_LOADER) {
            EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, ioctl(row.op, nullptr, &out));
        }
    }
    // No row sent anything to the sensor, so each input was refused before any command went out.
    EXPECT_TRUE(wire.frames().empty());
}

TEST_F(OrbinIoctlTest, CommandOperationsReachTheSensor) {
    // 7: IOTA data allocated for the caller.
    u8 type[2] = {9, 0};
    // out starts empty, so the call allocates the IOTA data, and pfnReleaseBlob frees it.
    BlobData in = {2, type}, out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_IOTA_READ, &in, &out));
    EXPECT_EQ(hex("1000" "0900" "01000200" "07000000" "1100" "000000000000"), blobBytes(out));
    EXPECT_EQ(hex("8E09000200000000000000000000000000"), wire.lastFrame());  // flags 0 with bit 0x02
    ops().pfnReleaseBlob(hModule, 0, &out);

    // 23: the LED configuration.
    u8 led[ORBIN_LED_CONFIG_SIZE] = {9, 8, 7, 6};
    in = {sizeof(led), led};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_LED_CONFIGURE, &in, &out));
    Bytes ledFrame = wire.lastFrame();
    // The LED frame is one command byte followed by the whole configuration, and the virtual
    // sensor records the configuration it received.
    ASSERT_EQ(1u + ORBIN_LED_CONFIG_SIZE, ledFrame.size());
    EXPECT_EQ(hex("3909080706"), Bytes(ledFrame.begin(), ledFrame.begin() + 5));
    ASSERT_EQ(1u, snapshot().ledConfigs.size());
    EXPECT_EQ(Bytes(ledFrame.begin() + 1, ledFrame.end()), snapshot().ledConfigs[0]);

    // 38: partition format.
    u8 partition = 2;
    in = {1, &partition};
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdPoke(hSensor, 0, 0, 0));
    BlobData write = {2, type};
    // Two bytes are written into partition 2 first, so the all-0xFF check after the format shows
    // that the format erased them.
    ASSERT_EQ(KRO_RESULT_OK, orbinCmdPartitionWrite(hSensor, 2, 0, 0, &write));
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_PARTITION_FORMAT, &in, &out));
    // The format frame is the command byte followed by the partition number 2 from the input.
    EXPECT_EQ(hex("3F02"), wire.lastFrame());
    EXPECT_EQ(Bytes(4096, 0xFF), sensor->partition(2));

    // 36: operation information into the caller's buffer: boots (2: power-on and the
    // initialisation's reset), frame counter 0, no event queued.
    u8 param = 0, info[16];
    in = {1, &param};
    out = {sizeof(info), info};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_FW_OPINFO_GET, &in, &out));
    EXPECT_EQ(hex("0000" "02000000" "00000000" "00000000"), blobBytes(out));

    // 3: a frame built elsewhere; a failure is logged and passed up.
    scenario().forceStatus(KROFW_CMD_DB2_FORMAT, 0x0680);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_DB_FULL, sendAny(hex("A5010000000000000000000000"), nullptr));
    EXPECT_TRUE(log.contains("ERROR: orbinSendAnyCommand failed. Result = 501"));

    // 39: clear reset context.
    out = {0, nullptr};
    // A non-zero attempt count lets the check show that the clear zeroes it; the clear also leaves
    // resetDone at 1.
    hSensor->initAttempts = 3;
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_CLEAR_RESET_CONTEXT, nullptr, &out));
    EXPECT_EQ(0u, hSensor->initAttempts);
    EXPECT_EQ(1u, hSensor->resetDone);
}

TEST_F(OrbinIoctlTest, PipeTimeoutsAreSetAndTheOldReplyTimeoutReturned) {
    u8 inBytes[8], outBytes[4];
    // Reads one pipe's timeout: the pipe id goes in and the milliseconds come out, each as a
    // little-endian word.
    auto pipeTimeout = [&](u32 pipe) {
        kro::storeLe32(inBytes, pipe);
        BlobData in = {4, inBytes}, out = {4, outBytes};
        EXPECT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_GET_PIPE_TIMEOUT, &in, &out));
        return kro::loadLe32(outBytes);
    };
    // Sets a timeout through SET_GET_PIPETIME_OUT and returns the value the call writes back.
    auto setGet = [&](u32 ms) {
        kro::storeLe32(inBytes, ms);
        BlobData in = {4, inBytes}, out = {4, outBytes};
        EXPECT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT, &in, &out));
        return kro::loadLe32(outBytes);
    };
    EXPECT_EQ(2000u, pipeTimeout(PAL_USB_PIPE_REPLY));
    // The set-and-get reports the reply pipe's old 2000 and moves only the reply pipe to 30000;
    // the request pipe keeps 2000.
    EXPECT_EQ(2000u, setGet(30000));
    EXPECT_EQ(30000u, pipeTimeout(PAL_USB_PIPE_REPLY));
    EXPECT_EQ(2000u, pipeTimeout(PAL_USB_PIPE_REQUEST));
    // Setting 2000 again reports the 30000 it replaces and puts the reply pipe back to 2000.
    EXPECT_EQ(30000u, setGet(2000));
    EXPECT_EQ(2000u, pipeTimeout(PAL_USB_PIPE_REPLY));

    // 21: set one pipe directly.
    kro::storeLe32(inBytes, PAL_USB_PIPE_REQUEST);
    // The direct set takes the pipe id in the first word and the milliseconds in the second, 8
    // bytes in all.
    kro::storeLe32(inBytes + 4, 1234);
    BlobData in = {8, inBytes}, out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_SET_PIPE_TIMEOUT, &in, &out));
    EXPECT_EQ(1234u, pipeTimeout(PAL_USB_PIPE_REQUEST));
    // The set-and-get restores the request pipe to 2000 ms.
    EXPECT_EQ(2000u, setGet(2000));
    EXPECT_EQ(2000u, pipeTimeout(PAL_USB_PIPE_REQUEST));
    zeltest::LogCapture log;
    in = {3, inBytes};
    // A 3-byte input is refused, and the protocol layer's failure to set the timeout is logged
    // with 111.
    EXPECT_NE(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_SET_PIPE_TIMEOUT, &in, &out));
    EXPECT_TRUE(log.contains("kirwenProtoIoControl failed to set pipe timeout: 111."));
}

// Items of a tag-value blob.
std::map<u16, Bytes> items(const BlobData& blob) {
    std::map<u16, Bytes> out;
    PalTagValContainer* container = nullptr;
    EXPECT_EQ(KRO_RESULT_OK, palTagValContainerInit(&container));
    EXPECT_EQ(KRO_RESULT_OK, palTagValSetBlobAsContainerData(container, blob.length, blob.pData));
    // Only tags 0 to 9 are probed, so the map holds the tags in that range that the container has.
    for (u16 tag = 0; tag < 10; ++tag) {
        u32 length = 0;
        u8* data = nullptr;
        // The by-reference call points into the container's own data, so the bytes are copied into
        // the map before the container is released.
        if (palTagValGetByteDataPropertyByRef(container, tag, &length, &data) == KRO_RESULT_OK) {
            out[tag] = Bytes(data, data + length);
        }
    }
    palTagValContainerUninit(container);
    return out;
}

TEST_F(OrbinIoctlTest, ThePlaybackContainerCarriesConfigurationDimensionAndIplIota) {
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_PLAYBACK_DATA_GET, nullptr, &out));
    std::map<u16, Bytes> tags = items(out);
    ops().pfnReleaseBlob(hModule, 0, &out);
    // A sensor in normal firmware gives three tags. Tag 2 holds the same 18 bytes as the dimension
    // parameter, and tag 6 holds the 64-byte IPL IOTA.
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(hex("01000200" "07000000" "41000000"), tags[1]);
    EXPECT_EQ(hex("0100" "A000" "9000" "0800" "A000" "A000" "9000" "0800" "9000"), tags[2]);
    ASSERT_EQ(64u, tags[6].size());
    EXPECT_EQ(hex("A0A1A2A3"), Bytes(tags[6].begin(), tags[6].begin() + 4));
}

TEST_F(OrbinIoctlTest, ThePlaybackContainerOfABootLoaderHasNoIplIota) {
    // The sensor from SetUp is closed so the one opened next is built with the ROM boot loader
    // mode.
    closeAll();
    config.factory.bootMode = vsensor::fw::BootMode::RomBootLoader;
    openInitialised();
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, ioctl(VOB_IOCTL_CODE_PLAYBACK_DATA_GET, nullptr, &out));
    std::map<u16, Bytes> tags = items(out);
    ops().pfnReleaseBlob(hModule, 0, &out);
    // In the boot loader, tag 6 is left out and the dimension tag is all zeros.
    ASSERT_EQ(2u, tags.size());
    EXPECT_EQ(hex("00000000" "00000000" "43000000"), tags[1]);
    EXPECT_EQ(Bytes(18, 0), tags[2]);
}

}  // namespace
}  // namespace orbintest
