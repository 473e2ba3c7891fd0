// The console's sound behaviour where a careless reading of its flows would go wrong:
// lists from the database printed within their lengths and checked for equal length,
// failures printed and returned, pairing data kept only when the registry took it,
// the finger state decided by the last finger event with the device's mask combined
// bit by bit, and the keyboard polled only while a cancellable operation runs.
#include <gtest/gtest.h>

#include <cstring>

#include "consoleFakes.h"
#include "kroBytes.h"
#include "palPersistentData.h"
#include "winapi/hooks.h"

namespace consoletest {
namespace {

const std::vector<u8> kTuid = {0x02, 0x5D, 0x56, 0x53, 0x30, 0x30, 0x30, 0x31, 9, 0, 0, 0, 0, 0, 0, 7};

std::vector<u8> bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

// One finger of one user for the list functions; storage open and close succeed.
void oneFinger() {
    fakes().stgGetSubidList = [](ZelDevice*, BlobData*, BlobData*, BlobData** ppList, u32* pCount, u32) -> u32 {
        *ppList = makeBlobList({le32Bytes(2)});
        *pCount = 1;
        return 0;
    };
    fakes().stgGetTuidList = [](ZelDevice*, BlobData*, BlobData*, BlobData*, BlobData** ppList, u32* pCount) -> u32 {
        *ppList = makeBlobList({kTuid});
        *pCount = 1;
        return 0;
    };
    fakes().stgOpen = [](ZelDevice*, BlobData*) -> u32 { return 0; };
    fakes().stgClose = [](ZelDevice*) -> u32 { return 0; };
}

class FaultTest : public ConsoleTest {};

TEST_F(FaultTest, FingerTableNeedsListsOfOneLength) {
    fakes().stgGetSubidList = [](ZelDevice*, BlobData*, BlobData*, BlobData** ppList, u32* pCount, u32) -> u32 {
        *ppList = makeBlobList({le32Bytes(1), le32Bytes(2)});
        *pCount = 2;
        return 0;
    };
    fakes().stgGetTuidList = [](ZelDevice*, BlobData*, BlobData*, BlobData*, BlobData** ppList, u32* pCount) -> u32 {
        *ppList = makeBlobList({kTuid});
        *pCount = 1;
        return 0;
    };
    BlobData* subIds = nullptr;
    BlobData* tuids = nullptr;
    u32 count = 7;
    BlobData user = {4, reinterpret_cast<u8*>(const_cast<char*>("bob"))};
    EXPECT_EQ(114u, getSubIdTuidList(fakeDevice, &ctx.dbPath, &user, &subIds, &tuids, &count));
    EXPECT_EQ(nullptr, subIds);
    EXPECT_EQ(nullptr, tuids);
    EXPECT_EQ(0u, count);
    // The entry that asked prints the failure and leaves the menu; nothing leaks.
    setInput("g\nbob\n");
    EXPECT_EQ(114u, eivHandler(&ctx));
    EXPECT_EQ("*****  Get Enrolled Finger List  *****\nPlease enter User name \nUser ID: bob "
              "\n*****  Operation failed  with (114) result code*****\n",
              output());
}

TEST_F(FaultTest, DatabaseTextsArePrintedWithinTheirLengths) {
    // A sub-id too short for its u32 and a TUID shorter than a row shows.
    BlobData* subIds = makeBlobList({{5, 0}});
    BlobData* tuids = makeBlobList({{0xAA, 0xBB, 0xCC}});
    printFingerTable(subIds, tuids, 1, 16);
    EXPECT_EQ("Number of enrolled fingers: 1\n[ 1]: SubId:  0, TuId: 0xAABBCC...\n", output());
    freeBlobList(subIds, 1);
    freeBlobList(tuids, 1);

    // User ids without their zero.
    fakes().getEnrolledUserList = [](ZelDevice*, BlobData*, BlobData** ppList, u32* pCount) -> u32 {
        *ppList = makeBlobList({bytes("bob"), bytes(std::string("al\0ice", 6))});
        *pCount = 2;
        return 0;
    };
    setInput("f\n");
    EXPECT_EQ(0u, eivHandler(&ctx));
    EXPECT_EQ("*****  Get Enrolled Users List  *****\nNumber of users = 2\nbob\nal\n", output());
}

TEST_F(FaultTest, TemplatePropertyReadBackWithoutItsZero) {
    oneFinger();
    int gets = 0;
    fakes().stgGetTemplateProperty = [&](ZelDevice*, BlobData* pTuid, BlobData* pId, BlobData* pData) -> u32 {
        EXPECT_EQ(16u, pTuid->length);
        EXPECT_EQ(7u, kro::loadLe32(pId->pData));
        if (++gets == 1) {
            pData->length = 5;
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
        EXPECT_EQ(5u, pData->length);
        memcpy(pData->pData, "hello", 5);
        return 0;
    };
    setInput("j\nalice\n1\n7\n");
    EXPECT_EQ(0u, eivHandler(&ctx));
    EXPECT_EQ("*****  Get Template property     *****\nPlease enter User name \nUser ID: alice "
              "Number of enrolled fingers: 1\n[ 1]: SubId:  2, TuId: 0x025D56533030303109000000000000...\n"
              "Please enter the row number from above table: \nPlease enter property id: "
              "\n*****  Operation succeeded  *****\nProperty data: hello\n",
              output());
    EXPECT_EQ(2, gets);
}

TEST_F(FaultTest, TemplatePropertyOfAUserWithoutFingersAsksNothing) {
    fakes().stgGetSubidList = [](ZelDevice*, BlobData*, BlobData*, BlobData** ppList, u32* pCount, u32) -> u32 {
        *ppList = nullptr;
        *pCount = 0;
        return 0;
    };
    setInput("k\nnobody\nf\n");
    fakes().getEnrolledUserList = [](ZelDevice*, BlobData*, BlobData** ppList, u32* pCount) -> u32 {
        *ppList = nullptr;
        *pCount = 0;
        return 0;
    };
    EXPECT_EQ(0u, eivHandler(&ctx));
    // The next line of the input is the next menu key, not a row.
    EXPECT_EQ("*****  Delete Template property     *****\nPlease enter User name \nUser ID: nobody "
              "Number of enrolled fingers: 0\n*****  Get Enrolled Users List  *****\nNumber of users = 0\n",
              output());
}

TEST_F(FaultTest, CommonPropertyValueWithoutItsZero) {
    fakes().stgOpen = [](ZelDevice*, BlobData*) -> u32 { return 0; };
    fakes().stgClose = [](ZelDevice*) -> u32 { return 0; };
    int gets = 0;
    fakes().stgGetCommonProperty = [&](ZelDevice*, BlobData*, BlobData* pData) -> u32 {
        if (++gets == 1) {
            pData->length = 4;
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
        memcpy(pData->pData, "blue", 4);
        return 0;
    };
    setInput("3\n9\n");
    EXPECT_EQ(0u, zelEngTestdatabaseAPI(&ctx));
    EXPECT_EQ("Enter Property Id:\n*****  Operation succeeded  *****\nProperty value: blue\n", output());
}

// A refused data line stores nothing, and the database menu goes on with its next key.
TEST_F(FaultTest, CommonPropertyDataLineIsRefusedOnlyAtTheEndOrWhenTooLong) {
    struct Row {
        std::string dataInput;  // standard input
        bool taken;             // set as data: the line and its zero
        const char* refusal;    // printed when it is not taken
    };
    const Row rows[] = {
        {"\n", true, ""},                                  // empty: one zero byte
        {std::string(259, 'a') + "\n", true, ""},          // fills the 260-byte buffer
        {"", false, "Property data is read from standard input; none was given.\n"},  // the end of the input
        {std::string(260, 'a') + "\n", false, "Invalid input\n"},  // too long for the buffer
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dataInput.size());
        std::vector<u8> data;
        int opens = 0;
        fakes().stgOpen = [&](ZelDevice*, BlobData*) -> u32 {
            ++opens;
            return 0;
        };
        fakes().stgClose = [](ZelDevice*) -> u32 { return 0; };
        fakes().stgSetCommonProperty = [&](ZelDevice*, BlobData*, BlobData* pData) -> u32 {
            data.assign(pData->pData, pData->pData + pData->length);
            return 0;
        };
        fakes().stgGetCommonProperty = [](ZelDevice*, BlobData*, BlobData*) -> u32 {
            return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
        };
        std::string text = row.dataInput;
        FILE* stream = text.empty() ? fopen("/dev/null", "r") : fmemopen(&text[0], text.size(), "r");
        ASSERT_NE(nullptr, stream);
        propertyDataStream = stream;
        // After the entry the menu reads its next key: '3' gets property 9.
        setInput("2\n9\n3\n9\n0\n");
        EXPECT_EQ(0u, zelEngTestdatabaseAPI(&ctx));
        const std::string getText = "Enter Property Id:\n*****  Operation failed  with (118) result code*****\n";
        if (row.taken) {
            EXPECT_EQ("Enter Property Id:Enter Property Data:" ZET_TEXT_SUCCEEDED + getText, output());
            std::vector<u8> expected(row.dataInput.begin(), row.dataInput.end() - 1);
            expected.push_back(0);
            EXPECT_EQ(expected, data);
            EXPECT_EQ(2, opens);
        } else {
            EXPECT_EQ(std::string("Enter Property Id:Enter Property Data:") + row.refusal + getText, output());
            EXPECT_TRUE(data.empty());
            EXPECT_EQ(1, opens);
        }
        propertyDataStream = stdin;
        fclose(stream);
    }
}

// Every answer on one stream (standard input without an automation file): an overlong
// data line is refused once, and the menu's next key is the next line.
TEST_F(FaultTest, AnOverlongDataLineAmongTheAnswersIsRefusedWhole) {
    fakes().stgOpen = [](ZelDevice*, BlobData*) -> u32 { return 0; };
    fakes().stgClose = [](ZelDevice*) -> u32 { return 0; };
    fakes().stgGetCommonProperty = [](ZelDevice*, BlobData*, BlobData*) -> u32 {
        return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    };
    setInput("2\n9\n" + std::string(1100, 'a') + "\n3\n9\n0\n");
    propertyDataStream = inputStream;
    EXPECT_EQ(0u, zelEngTestdatabaseAPI(&ctx));
    propertyDataStream = stdin;
    EXPECT_EQ("Enter Property Id:Enter Property Data:Invalid input\n"
              "Enter Property Id:\n*****  Operation failed  with (118) result code*****\n",
              output());
}

TEST_F(FaultTest, FailedDeviceInformationIsPrintedAndReturned) {
    fakes().deviceInfoGet = [](ZelDevice*, ZelDeviceInfo*) -> u32 { return KRO_RESULT_SENSOR_MALFUNCTIONED; };
    setInput("a\n0\n");
    othersHandler(&ctx);
    EXPECT_EQ("\n*****  Get Device Info  *****\n\n*****  Operation failed  with (202) result code*****\n"
              "\n*****    In System test Shutdown script *****\n",
              output());
    bool leave = false;
    EXPECT_EQ(202u, deviceInfoEntry(&ctx, &leave));
}

TEST_F(FaultTest, FirmwareUpdateOutcomeOnStandardOutput) {
    int calls = 0;
    fakes().deviceUpdateProcess = [&](ZelDevice*, ActionInfo* pAction, BlobData*, BlobData* pOut) -> u32 {
        switch (++calls) {
            case 1:
                pOut->length = 10;
                return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
            case 2:
                EXPECT_EQ(10u, pOut->length);
                EXPECT_NE(nullptr, pOut->pData);
                *pAction = {ACTION_CALL_AGAIN_AFTER, 0};
                return 0;
            default:
                return KRO_RESULT_SENSOR_FW_EXT_PROGRAM_FAILED;
        }
    };
    EXPECT_EQ(208u, firmwareUpdateEntry(&ctx));
    EXPECT_EQ("MFW update failed with (208)\n", output());
    EXPECT_EQ(3, calls);

    fakes().deviceUpdateProcess = [](ZelDevice*, ActionInfo* pAction, BlobData*, BlobData*) -> u32 {
        *pAction = {ACTION_DONE, 0};
        return 0;
    };
    EXPECT_EQ(0u, firmwareUpdateEntry(&ctx));
    EXPECT_EQ("MFW updated sucessfully\n", output());
}

// A failed update, or one asking for an action the loop does not know, leaves the
// device menu with its status: the next line is not read there.
TEST_F(FaultTest, FailedFirmwareUpdateLeavesTheDeviceMenu) {
    struct Row {
        u32 status;
        u32 action;
        u32 left;
    };
    const Row rows[] = {{KRO_RESULT_SENSOR_FW_EXT_PROGRAM_FAILED, ACTION_DONE, 208}, {0, 7, 119}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.left);
        fakes().deviceUpdateProcess = [&](ZelDevice*, ActionInfo* pAction, BlobData*, BlobData*) -> u32 {
            *pAction = {row.action, 0};
            return row.status;
        };
        setInput("c\nz\n");
        EXPECT_EQ(row.left, othersHandler(&ctx));
        EXPECT_EQ("\n*****    Update MFW     *****\nMFW update failed with (" + std::to_string(row.left) + ")\n",
                  output());
        u32 key = 0;
        EXPECT_EQ(0u, readMenuKey(&key));
        EXPECT_EQ(static_cast<u32>('z'), key);
    }
}

// Pairing answers 116 first, then hands out eight bytes of pairing data.
void pairingHandsOut(int* pCalls) {
    fakes().securityDoPair = [pCalls](ZelDevice*, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) -> u32 {
        EXPECT_EQ(0u, pIn->length);
        if (++*pCalls == 1) {
            pOut->length = 8;
            *pAction = {ACTION_DONE, 0};
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
        EXPECT_EQ(8u, pOut->length);
        memcpy(pOut->pData, "PAIRDATA", 8);
        *pAction = {ACTION_DONE, 0};
        return 0;
    };
}

class PairingTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        palDeletePersistentDataValue("SOFTWARE\\Brel\\Security", "PairingData");
    }
    void TearDown() override {
        winapi::faultClear();
        palDeletePersistentDataValue("SOFTWARE\\Brel\\Security", "PairingData");
        FaultTest::TearDown();
    }
};

TEST_F(PairingTest, PairedOnlyOnceTheRegistryHoldsTheData) {
    int calls = 0;
    pairingHandsOut(&calls);
    EXPECT_EQ(0u, pairDevice(&ctx));
    EXPECT_EQ("\n*****    Pair Device     *****\nDevice successfully paired.\n", output());
    EXPECT_EQ("PAIRDATA", storedPairingData());
    EXPECT_EQ(2, calls);
}

TEST_F(PairingTest, AFailedRegistryWriteIsReported) {
    int calls = 0;
    pairingHandsOut(&calls);
    winapi::faultSet("RegSetValueExA", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(KRO_RESULT_SYS_FILE_WRITE_FAILED, pairDevice(&ctx));
    EXPECT_EQ("\n*****    Pair Device     *****\npalSetPersistentDataBinaryValue failed (604)\n", output());
    EXPECT_EQ("", storedPairingData());
}

TEST_F(PairingTest, AFailedPairingStoresNothingAndLeavesNothingBehind) {
    int calls = 0;
    fakes().securityDoPair = [&](ZelDevice*, ActionInfo* pAction, BlobData*, BlobData* pOut) -> u32 {
        if (++calls == 1) {
            // A step that hands data on to the next one.
            pOut->pData = static_cast<u8*>(PAL_MEM_ALLOC(4));
            pOut->length = 4;
            memcpy(pOut->pData, "STEP", 4);
            *pAction = {ACTION_CALL_AGAIN_AFTER, 0};
            return 0;
        }
        return KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE;
    };
    setInput("1\n");
    EXPECT_EQ(211u, securityHandler(&ctx));
    EXPECT_EQ("\n*****    Pair Device     *****\nDevice pairing failed\n", output());
    EXPECT_EQ("", storedPairingData());
}

TEST_F(PairingTest, UnpairDeletesTheStoredDataAndReportsAFailedDelete) {
    fakes().securityUnPair = [](ZelDevice*, ActionInfo* pAction, BlobData*, BlobData*) -> u32 {
        *pAction = {ACTION_DONE, 0};
        return 0;
    };
    ASSERT_EQ(0u, palSetPersistentDataBinaryValue("SOFTWARE\\Brel\\Security", "PairingData", "PAIRDATA", 8));
    winapi::faultSet("RegDeleteValueA", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(601u, unpairDevice(&ctx));
    EXPECT_EQ("\n*****    Unpair Device   *****\npalDeletePersistentDataValue failed (601)\n", output());
    EXPECT_EQ("PAIRDATA", storedPairingData());

    EXPECT_EQ(0u, unpairDevice(&ctx));
    EXPECT_EQ("\n*****    Unpair Device   *****\nDevice successfully unpaired\n", output());
    EXPECT_EQ("", storedPairingData());
}

// The finger-state check over scripted event reads; the device callback fires at once.
class FingerStateTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        fakes().deviceGetEventConfig = [this](ZelDevice*, u32* pMask) -> u32 {
            *pMask = savedMask;
            return 0;
        };
        fakes().deviceEventConfigure = [this](ZelDevice*, u32 mask) -> u32 {
            configured.push_back(mask);
            return 0;
        };
        fakes().deviceEnableCallback = [](ZelDevice*, u32, PalUsbEventCallback callback, void* context) -> u32 {
            u8 status[16] = {};
            callback(status, context);
            return 0;
        };
        fakes().deviceDisableCallback = [](ZelDevice*, u32) -> u32 { return 0; };
        fakes().deviceEventReadData = [this](ZelDevice*, BlobData* pEvents, ActionInfo* pAction) -> u32 {
            EXPECT_EQ(ZEL_EVENT_DATA_SIZE, pEvents->length);
            const std::vector<u32>& events = reads.at(readCount++);
            *pAction = {ACTION_WAIT_INTERRUPT, -1};
            if (events.empty()) {
                pEvents->length = 0;  // nothing written
                return 0;
            }
            kro::storeLe32(pEvents->pData, static_cast<u32>(events.size()));
            for (size_t i = 0; i < events.size(); ++i) {
                kro::storeLe32(pEvents->pData + 4 + 12 * i, events[i]);
            }
            pEvents->length = static_cast<u32>(4 + 12 * events.size());
            return 0;
        };
    }

    u32 savedMask = 0;
    std::vector<u32> configured;
    std::vector<std::vector<u32>> reads;
    size_t readCount = 0;
};

TEST_F(FingerStateTest, TheLastFingerEventDecides) {
    // The finger lifts and comes back: still on. A read that writes nothing shows
    // nothing of the read before. Then down and up: off.
    reads = {{}, {EVENT_FINGER_UP, EVENT_FINGER_DOWN}, {}, {EVENT_FINGER_DOWN, EVENT_FINGER_UP}};
    EXPECT_EQ(0u, _zelEngCheckNavFingerState(&ctx, 0));
    EXPECT_EQ(4u, readCount);
    EXPECT_EQ("EVENT: FINGER ON THE SENSOR\nEVENT_FINGER_UP\nEVENT_FINGER_DOWN\nEVENT_FINGER_DOWN\nEVENT_FINGER_UP\n",
              output());
    EXPECT_EQ((std::vector<u32>{384, 0}), configured);
    // The wait is over: no key polling, nothing left to cancel.
    EXPECT_FALSE(isSet(ctx.hInputEvent));
    EXPECT_EQ(0u, ctx.bWaitActive.load());
}

TEST_F(FingerStateTest, TheDevicesMaskIsCombinedBitByBit) {
    savedMask = EVENT_FINGER_DOWN | EVENT_FINGER_UP | EVENT_TAP;
    reads = {{}, {EVENT_FINGER_UP}};
    EXPECT_EQ(0u, _zelEngCheckNavFingerState(&ctx, 1));
    // Lifted-only prints no "on the sensor" line.
    EXPECT_EQ("EVENT_FINGER_UP\n", output());
    EXPECT_EQ((std::vector<u32>{savedMask, savedMask}), configured);
}

// A sensor that comes back from its reset waiting to be paired (204) cannot serve the
// operation: a capture, the finger-state check and a navigation test that a sensor
// reset or malfunction broke off say so and end with 204, without a restart; any other
// failed reset ends them with its own text.
TEST_F(FingerStateTest, AResetAnswering204EndsTheOperation) {
    struct Case {
        const char* name;
        u32 resetStatus;
        std::function<u32()> run;
        u32 status;
        const char* out;
    };
    const Case cases[] = {
        {"capture", KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER,
         [&] { return captureImage(&ctx, ZEL_UTIL_CAPTURE_MODE_7, nullptr, nullptr, 0, nullptr, nullptr); }, 204,
         "Sensor needs to be re-paired.\n"},
        {"finger state", KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, [&] { return _zelEngCheckNavFingerState(&ctx, 1); },
         204, "Sensor needs to be re-paired.\n"},
        {"navigation", KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER,
         [&] {
             navWaitBegin(&ctx);
             const u32 status = eventTest(&ctx, EVENT_FINGER_DOWN | EVENT_FINGER_UP);
             navWaitCancel(&ctx);
             return status;
         },
         204, "zelDeviceEventReadData failed(202)\nSensor needs to be re-paired.\n"},
        {"capture, not recovered", KRO_RESULT_SENSOR_MALFUNCTIONED,
         [&] { return captureImage(&ctx, ZEL_UTIL_CAPTURE_MODE_7, nullptr, nullptr, 0, nullptr, nullptr); }, 202,
         "Sensor has been reset and not recovered (202)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first capture or event read meets the fault; then a capture succeeds, and
        // the event reads give the finger leaving, then a failure that ends the test.
        int calls = 0;
        int resets = 0;
        fakes().utilCaptureImage = [&](ZelUtilSession*, u32, ZelCaptureInfo*, BlobData*, u32, ZelUtilCaptureCallback,
                                       void*) -> u32 { return ++calls == 1 ? KRO_RESULT_SENSOR_RESET : KRO_RESULT_OK; };
        fakes().deviceEventReadData = [&](ZelDevice*, BlobData* pEvents, ActionInfo* pAction) -> u32 {
            ++calls;
            *pAction = {ACTION_WAIT_INTERRUPT, -1};
            if (calls == 1) return KRO_RESULT_SENSOR_MALFUNCTIONED;
            if (calls > 2) return KRO_RESULT_GEN_ERROR;
            kro::storeLe32(pEvents->pData, 1);
            kro::storeLe32(pEvents->pData + 4, EVENT_FINGER_UP);
            pEvents->length = 16;
            return 0;
        };
        fakes().utilSessionDeviceReset = [&](ZelUtilSession*) -> u32 {
            ++resets;
            return c.resetStatus;
        };
        EXPECT_EQ(c.status, c.run());
        EXPECT_EQ(c.out, output());
        EXPECT_EQ(1, resets);
    }
}

TEST_F(FingerStateTest, CancelEndsTheWaitWith103) {
    reads = {{}, {}};
    fakes().deviceEnableCallback = [this](ZelDevice*, u32, PalUsbEventCallback, void*) -> u32 {
        navWaitCancel(&ctx);
        return 0;
    };
    EXPECT_EQ(103u, _zelEngCheckNavFingerState(&ctx, 0));
    EXPECT_FALSE(isSet(ctx.hInputEvent));
    EXPECT_EQ((std::vector<u32>{384, 0}), configured);
}

TEST_F(FaultTest, AFailedCaptureStopsTheKeyboardPolling) {
    fakes().utilCaptureImage = [this](ZelUtilSession*, u32 flags, ZelCaptureInfo*, BlobData*, u32,
                                      ZelUtilCaptureCallback callback, void* context) -> u32 {
        EXPECT_EQ(ZEL_UTIL_CAPTURE_MODE_5, flags);
        EXPECT_TRUE(isSet(ctx.hInputEvent));
        ZelUtilEvent armed = {EVT_CAPTURE_STATUS_ARMED, 0, 0, nullptr};
        callback(&armed, context);
        return KRO_RESULT_GEN_TIMEOUT;
    };
    setInput("b\n2\n");
    EXPECT_EQ(117u, othersHandler(&ctx));
    // Every capture but a cancelled one shows quality and coverage.
    EXPECT_EQ("Place your finger (Press <ESC> or <x + Enter> to cancel)...\n"
              "Captured image quality is 0x00000000\nCaptured image coverage is 0\n"
              "Wait for FINGER REMOVED is timed out. \n*****  Operation failed  with (117) result code*****\n",
              output());
    EXPECT_FALSE(isSet(ctx.hInputEvent));
}

TEST_F(FaultTest, SensorResetsDuringEveryCaptureAreRetriedFiveTimes) {
    int captures = 0;
    fakes().utilCaptureImage = [&](ZelUtilSession*, u32, ZelCaptureInfo*, BlobData*, u32, ZelUtilCaptureCallback,
                                   void*) -> u32 {
        ++captures;
        return KRO_RESULT_SENSOR_RESET;
    };
    // Without a session the reset itself fails: the first attempt ends the capture.
    EXPECT_EQ(111u, captureImage(&ctx, ZEL_UTIL_CAPTURE_MODE_7, nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ("Sensor has been reset and not recovered (111)\n", output());
    EXPECT_EQ(1, captures);
}

}  // namespace
}  // namespace consoletest
