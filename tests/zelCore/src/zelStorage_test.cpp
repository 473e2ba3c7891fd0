// Engine storage over the fake storage module: the binding, open and close, the
// enrolment walk by the two-call protocol and its one pending slot, properties,
// lists, erase and parameter blobs.
#include <cstring>

#include "fakeModules.h"
#include "logCapture.h"
#include "winapi/hooks.h"

namespace zelfake {
namespace {

// Fixture that binds the storage module to the engine's device and opens storage before each test,
// so each test starts with an open handle over the fake module's empty database.
class StorageTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(KRO_RESULT_OK, zelStgModuleInit(hDevice));
        ASSERT_EQ(KRO_RESULT_OK, zelStgOpen(hDevice, nullptr));
    }
    // Some tests unbind the module themselves and leave no record; a second uninit would return
    // GEN_NULL_POINTER, so it runs only while the record is still there.
    void TearDown() override {
        if (hDevice != nullptr && hDevice->pStorageRecord != nullptr) {
            EXPECT_EQ(KRO_RESULT_OK, zelStgModuleUninit(hDevice));
        }
        EngineTest::TearDown();
    }
    // Puts an enrolment straight into the fake module's database without going through the engine,
    // so that reads can be checked against a known order of rows.
    void enrol(const std::string& user, u32 finger, u8 tuid) {
        storage().db.push_back({userId(user), subIdOf(finger), tuidOf(tuid)});
    }
    // True while the storage record keeps a result back from a BUFFER_TOO_SMALL answer; the record
    // has room for only one such result.
    bool pending() const { return hDevice->pStorageRecord->pPendingResult != nullptr; }
};

// Caller buffers for one enrolment read.
struct ReadBlobs {
    // Byte buffers that back the four blobs once allocate() has sized them.
    Bytes user, tuid, sub, ref;
    // Blobs start zero-length with no data, so the first read through them can only report the
    // lengths it needs.
    BlobData userBlob{0, nullptr}, tuidBlob{0, nullptr}, subBlob{0, nullptr}, refBlob{0, nullptr};
    // Buffers of the lengths the engine reported.
    void allocate() {
        // For each blob, sizes its buffer to the length the engine wrote back and points the blob
        // at it; with userBlob at 6, user becomes six zero bytes.
        for (auto pair : {std::make_pair(&user, &userBlob), std::make_pair(&tuid, &tuidBlob),
                          std::make_pair(&sub, &subBlob), std::make_pair(&ref, &refBlob)}) {
            pair.first->assign(pair.second->length, 0);
            *pair.second = blobOf(*pair.first);
        }
    }
};

// A second bind is refused and the record is left as it was; after uninit, open and uninit find no
// binding; a failing module init leaves no record behind.
TEST_F(StorageTest, TheModuleIsBoundOncePerDevice) {
    ZelStorageRecord* record = hDevice->pStorageRecord;
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, zelStgModuleInit(hDevice));
    EXPECT_TRUE(log.contains("WARNING: Storage module is already initialized."));
    EXPECT_EQ(record, hDevice->pStorageRecord);
    // Uninit closes the open storage first.
    ASSERT_EQ(KRO_RESULT_OK, zelStgModuleUninit(hDevice));
    // Uninit with storage still open closes it before the module is uninitialised.
    EXPECT_LT(callIndex("storage.close"), callIndex("storage.uninitModule"));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelStgOpen(hDevice, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelStgModuleUninit(hDevice));
    // The fake's status map makes the named module operation return the given code; clearing the
    // map restores success.
    storage().status["initModule"] = KRO_RESULT_SYS_OUT_OF_MEMORY;
    EXPECT_EQ(KRO_RESULT_SYS_OUT_OF_MEMORY, zelStgModuleInit(hDevice));
    EXPECT_EQ(nullptr, hDevice->pStorageRecord);
    storage().status.clear();
    ASSERT_EQ(KRO_RESULT_OK, zelStgModuleInit(hDevice));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelStgModuleInit(nullptr));
}

// Open hands the device's sensor and the engine's module interface to the module; opening twice
// keeps the same handle, and so does a failed close, so the later close can still succeed.
TEST_F(StorageTest, OpenHandsTheSensorToTheModuleAndCloseBracketsIt) {
    EXPECT_EQ(hDevice->pRemoteDevice->hSensor, storage().openData.hSensor);
    EXPECT_EQ(&g_pZelContext->pModuleDef->iface, storage().openData.pSensorInterface);
    OrbinStorageContext* hStorage = hDevice->pStorageRecord->hStorage;
    ASSERT_EQ(KRO_RESULT_OK, zelStgOpen(hDevice, nullptr));
    EXPECT_EQ(hStorage, hDevice->pStorageRecord->hStorage);
    storage().status["close"] = KRO_RESULT_SENSOR_MALFUNCTIONED;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelStgClose(hDevice));
    EXPECT_EQ(hStorage, hDevice->pStorageRecord->hStorage);
    storage().status.clear();
    ASSERT_EQ(KRO_RESULT_OK, zelStgClose(hDevice));
    zeltest::LogCapture log;
    // After a successful close the handle is gone, so both close and erase stop on the null handle
    // and log it.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelStgClose(hDevice));
    EXPECT_TRUE(log.contains("WARNING: Storage handle is null."));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelStgErase(hDevice));
    EXPECT_TRUE(log.contains("WARNING: NULL storage context handle."));
}

// A null template reaches the module as an empty one; adding the same names twice is refused, and
// a null TUID is a bad parameter.
TEST_F(StorageTest, EnrolmentsGoDownWithoutTemplate) {
    Bytes user = userId("alice"), sub = subIdOf(1), tuid = tuidOf(0x10);
    BlobData u = blobOf(user), s = blobOf(sub), t = blobOf(tuid);
    ASSERT_EQ(KRO_RESULT_OK, zelStgAddEnrollment(hDevice, &u, &s, nullptr, &t));
    EXPECT_EQ(0u, storage().addTemplateLength);  // an empty template blob in its place
    ASSERT_EQ(1u, storage().db.size());
    EXPECT_EQ(KRO_RESULT_GEN_ALREADY_ENROLLED, zelStgAddEnrollment(hDevice, &u, &s, nullptr, &t));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelStgAddEnrollment(hDevice, &u, &s, nullptr, nullptr));
    EXPECT_EQ(KRO_RESULT_OK, zelStgModifyEnrollment(hDevice, &u, &s, nullptr, &t));
    u32 count = 1;
    // Delete by TUID writes back through count how many enrolments it removed; one row matched, so
    // 1.
    ASSERT_EQ(KRO_RESULT_OK, zelStgDeleteEnrollment(hDevice, &t, &count));
    EXPECT_EQ(1u, count);
    EXPECT_TRUE(storage().db.empty());
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelStgDeleteEnrollment(hDevice, &t, nullptr));
}

// Two-call protocol: a first read with zero-length blobs gets BUFFER_TOO_SMALL and the lengths it
// needs, and the enrolment is held so the second call is answered without asking the module again.
TEST_F(StorageTest, AReadWithoutRoomIsHeldForTheSecondCall) {
    enrol("alice", 1, 0x11);
    enrol("bob", 2, 0x22);
    ReadBlobs r;
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL,
              zelStgGetFirstEnrollment(hDevice, &r.userBlob, &r.tuidBlob, &r.subBlob, &r.refBlob));
    // For alice the engine reports 6 bytes for the user id, 16 for the TUID, 4 for the sub-id and
    // 16 for the reference, which the fake fills with the TUID.
    EXPECT_EQ(6u, r.userBlob.length);
    EXPECT_EQ(16u, r.tuidBlob.length);
    EXPECT_EQ(4u, r.subBlob.length);
    EXPECT_EQ(16u, r.refBlob.length);
    r.allocate();
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetFirstEnrollment(hDevice, &r.userBlob, &r.tuidBlob, &r.subBlob, &r.refBlob));
    EXPECT_EQ(userId("alice"), r.user);
    EXPECT_EQ(tuidOf(0x11), r.tuid);
    EXPECT_EQ(subIdOf(1), r.sub);
    EXPECT_EQ(tuidOf(0x11), r.ref);
    // The module was asked once for both calls, and handing over the held enrolment empties the
    // pending slot.
    EXPECT_EQ(1u, callCount("storage.getFirstEnrollment"));
    EXPECT_FALSE(pending());

    ASSERT_EQ(KRO_RESULT_OK, zelStgGetNextEnrollment(hDevice, &r.userBlob, &r.tuidBlob, &r.subBlob, &r.refBlob));
    // bob's user id is 4 bytes, shorter than the 6-byte buffer left from alice: only the first 4
    // bytes are written and the length is cut to 4.
    EXPECT_EQ(userId("bob"), Bytes(r.user.begin(), r.user.begin() + 4));
    EXPECT_EQ(4u, r.userBlob.length);
    EXPECT_EQ(tuidOf(0x22), r.tuid);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES,
              zelStgGetNextEnrollment(hDevice, &r.userBlob, &r.tuidBlob, &r.subBlob, &r.refBlob));
    // Reaching the end of the walk is not logged as a failure.
    EXPECT_FALSE(log.contains("getEnrollment failed"));
}

TEST_F(StorageTest, TheHeldReadGoesToTheNextReadButNotToAnotherRequest) {
    enrol("alice", 1, 0x11);
    enrol("bob", 2, 0x22);
    enrol("alice", 3, 0x33);

    // A next read takes the first read's held enrolment.
    ReadBlobs r;
    // Sub-id and reference may be null; only the user id and TUID are asked for.
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &r.userBlob, &r.tuidBlob, nullptr, nullptr));
    r.allocate();
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetNextEnrollment(hDevice, &r.userBlob, &r.tuidBlob, nullptr, nullptr));
    EXPECT_EQ(tuidOf(0x11), r.tuid);
    // The next read is served from the enrolment held by the first read, so the module's
    // getNextEnrollment is never called.
    EXPECT_EQ(0u, callCount("storage.getNextEnrollment"));

    // A read for alice without room for the sub-id, then one for bob: bob's comes back.
    Bytes alice = userId("alice"), bob = userId("bob");
    BlobData aliceBlob = blobOf(alice), bobBlob = blobOf(bob);
    BlobData sub = {0, nullptr};
    // A first read filtered to alice, with no room for the sub-id, holds alice's first enrolment.
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &aliceBlob, nullptr, &sub, nullptr));
    Bytes subBuffer(4);
    sub = blobOf(subBuffer);
    // The held enrolment was read for another user, so it is dropped and the module is asked for
    // bob, whose sub-id is 2.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetFirstEnrollment(hDevice, &bobBlob, nullptr, &sub, nullptr));
    EXPECT_EQ(subIdOf(2), subBuffer);
    EXPECT_EQ(userId("bob"), bob);  // the named user stays as given

    // The same user asked again takes its held read.
    sub = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &aliceBlob, nullptr, &sub, nullptr));
    const size_t firsts = callCount("storage.getFirstEnrollment");
    sub = blobOf(subBuffer);
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetFirstEnrollment(hDevice, &aliceBlob, nullptr, &sub, nullptr));
    EXPECT_EQ(subIdOf(1), subBuffer);
    // The held read for alice answered the second call: getFirstEnrollment's count did not move.
    EXPECT_EQ(firsts, callCount("storage.getFirstEnrollment"));
    // The walk keeps the user given to the first read: after alice's finger 1 it passes over bob's
    // row and returns alice's finger 3.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetNextEnrollment(hDevice, nullptr, nullptr, &sub, nullptr));
    EXPECT_EQ(subIdOf(3), subBuffer);

    // A next read's held enrolment is no answer to a first read: that starts again.
    r = ReadBlobs{};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &r.userBlob, nullptr, nullptr, nullptr));
    r.allocate();
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetFirstEnrollment(hDevice, &r.userBlob, nullptr, nullptr, nullptr));
    BlobData tuid = {0, nullptr};
    // Leaves an enrolment held by a next read.
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetNextEnrollment(hDevice, nullptr, &tuid, nullptr, nullptr));
    r = ReadBlobs{};
    // A first read does not take what a next read holds; it asks the module and starts over from
    // the first row, alice's.
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &r.userBlob, nullptr, nullptr, nullptr));
    r.allocate();
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetFirstEnrollment(hDevice, &r.userBlob, nullptr, nullptr, nullptr));
    EXPECT_EQ(userId("alice"), r.user);
}

TEST_F(StorageTest, PropertyReadsAndEnrolmentReadsNeverTakeEachOthersHeldResult) {
    enrol("alice", 1, 0x11);
    Bytes tuid = tuidOf(0x11), id = subIdOf(5), value = {1, 2, 3, 4, 5, 6};
    // The fake keys template properties by TUID and the id the module receives, which is the
    // caller's id plus 15: id 5 is stored under 20.
    storage().templateProperties[{tuid, 5 + 15}] = value;
    BlobData tuidBlob = blobOf(tuid), idBlob = blobOf(id);

    // An enrolment is held; a property read gets the property and drops the enrolment.
    ReadBlobs r;
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &r.userBlob, nullptr, nullptr, nullptr));
    Bytes buffer(16, 0);
    BlobData data = blobOf(buffer);
    // The property read answers with the property and drops the held enrolment rather than passing
    // it on.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &data));
    EXPECT_EQ(6u, data.length);
    EXPECT_EQ(value, Bytes(buffer.begin(), buffer.begin() + 6));
    EXPECT_FALSE(pending());

    // A property is held; an enrolment read asks the module.
    data = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &data));
    EXPECT_EQ(6u, data.length);
    r = ReadBlobs{};
    // The enrolment read ignores the held property and asks the module; with the read at the start
    // of the test, getFirstEnrollment has now been called twice, the second call being served from
    // the hold.
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &r.userBlob, nullptr, nullptr, nullptr));
    r.allocate();
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetFirstEnrollment(hDevice, &r.userBlob, nullptr, nullptr, nullptr));
    EXPECT_EQ(userId("alice"), r.user);
    EXPECT_EQ(2u, callCount("storage.getFirstEnrollment"));
}

// A too-small answer holds the value: the zero-length probe, the 10-byte try and the 40-byte read
// together make one module call.
TEST_F(StorageTest, PropertyGetsAskTheModuleOnceForTwoCalls) {
    Bytes tuid = tuidOf(0x11), id = subIdOf(5), other = subIdOf(6), value(40, 0x4D);
    storage().templateProperties[{tuid, 20}] = value;
    storage().templateProperties[{tuid, 21}] = Bytes{7};
    BlobData tuidBlob = blobOf(tuid), idBlob = blobOf(id), otherBlob = blobOf(other);
    BlobData data = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &data));
    EXPECT_EQ(40u, data.length);
    Bytes small(10);
    data = blobOf(small);
    // A 10-byte buffer is still too small; the length comes back as the full 40 and the held value
    // stays for the next call.
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &data));
    EXPECT_EQ(40u, data.length);
    Bytes buffer(40);
    data = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &data));
    EXPECT_EQ(value, buffer);
    EXPECT_EQ(1u, callCount("storage.getTemplateProperty"));

    // A held property is not the answer to another id.
    data = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &data));
    data = blobOf(buffer);
    // The value held for id 5 does not answer id 6, whose stored value is the single byte 7 under
    // key 21.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTemplateProperty(hDevice, &tuidBlob, &otherBlob, &data));
    EXPECT_EQ(1u, data.length);
    EXPECT_EQ(7, buffer[0]);
}

// Ids must be exactly four bytes, and 15 is added before they reach the module: 0 and 0xFFFFFFF1
// are refused, while 0xFFFFFFF0 arrives as 0xFFFFFFFF.
TEST_F(StorageTest, PropertyIdsAreFourBytesAndShifted) {
    Bytes tuid = tuidOf(0x11), value = {9};
    BlobData tuidBlob = blobOf(tuid), valueBlob = blobOf(value);
    struct Case {
        Bytes id;
        u32 expected;
    };
    for (const Case& c : {Case{subIdOf(0), KRO_RESULT_GEN_BAD_PARAM}, Case{subIdOf(0xFFFFFFF1), KRO_RESULT_GEN_BAD_PARAM},
                          Case{Bytes{1, 0}, KRO_RESULT_GEN_BAD_PARAM}, Case{Bytes(8, 1), KRO_RESULT_GEN_BAD_PARAM},
                          Case{subIdOf(0xFFFFFFF0), KRO_RESULT_OK}}) {
        Bytes id = c.id;
        BlobData idBlob = blobOf(id);
        // Template and common setters apply the same check, so each case is tried on both.
        EXPECT_EQ(c.expected, zelStgSetTemplateProperty(hDevice, &tuidBlob, &idBlob, &valueBlob));
        EXPECT_EQ(c.expected, zelStgSetCommonProperty(hDevice, &idBlob, &valueBlob));
    }
    // One entry per setter, both from the last case.
    ASSERT_EQ(2u, storage().propertyIds.size());  // only the valid id reached the module
    EXPECT_EQ(subIdOf(0xFFFFFFFF), storage().propertyIds[0].second);
    EXPECT_EQ(subIdOf(0xFFFFFFFF), storage().propertyIds[1].second);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelStgDeleteCommonProperty(hDevice, nullptr));
    EXPECT_TRUE(log.contains("ERROR: pPropertyId is null."));
}

TEST_F(StorageTest, PropertyFamiliesReachTheirOperations) {
    Bytes user = userId("alice"), id = subIdOf(3), value = {5, 6};
    BlobData userBlob = blobOf(user), idBlob = blobOf(id), valueBlob = blobOf(value);
    ASSERT_EQ(KRO_RESULT_OK, zelStgSetUserProperty(hDevice, &userBlob, &idBlob, &valueBlob));
    Bytes buffer(4, 0xAA);
    BlobData data = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetUserProperty(hDevice, &userBlob, &idBlob, &data));
    EXPECT_EQ(0u, data.length);  // this storage module keeps no user properties
    ASSERT_EQ(KRO_RESULT_OK, zelStgDeleteUserProperty(hDevice, &userBlob, &idBlob));

    ASSERT_EQ(KRO_RESULT_OK, zelStgSetCommonProperty(hDevice, &idBlob, &valueBlob));
    data = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetCommonProperty(hDevice, &idBlob, &data));
    EXPECT_EQ(value, Bytes(buffer.begin(), buffer.begin() + 2));
    ASSERT_EQ(KRO_RESULT_OK, zelStgDeleteCommonProperty(hDevice, &idBlob));
    zeltest::LogCapture log;
    data = blobOf(buffer);
    // After the delete the module holds nothing for id 3, so the get fails and is logged as a
    // warning; the template-property failure below is logged as an error instead.
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, zelStgGetCommonProperty(hDevice, &idBlob, &data));
    EXPECT_TRUE(log.contains("WARNING: getCommonProperty failed (118)"));
    Bytes tuid = tuidOf(1);
    BlobData tuidBlob = blobOf(tuid);
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, zelStgGetTemplateProperty(hDevice, &tuidBlob, &idBlob, &data));
    EXPECT_TRUE(log.contains("ERROR: getTemplateProperty failed (118)"));
    // Each of these module operations has been reached at least once by the calls above.
    for (const char* op : {"setEnrollmentProperty", "getEnrollmentProperty", "deleteEnrollmentProperty",
                           "setCommonProperty", "getCommonProperty", "deleteCommonProperty"})
        EXPECT_GE(callCount(std::string("storage.") + op), 1u) << op;
}

// A list's entries as bytes; the array and the entries' data are freed here.
std::vector<Bytes> takeList(BlobData* list, u32 count) {
    // Copies each entry's bytes before freeing its data, then frees the array itself, even when
    // count is 0.
    std::vector<Bytes> out;
    for (u32 i = 0; i < count; ++i) {
        out.push_back(bytesOf(list[i]));
        PAL_MEM_FREE(list[i].pData);
    }
    PAL_MEM_FREE(list);
    return out;
}

// Rows X, Y, X, Z fold to X, Y, Z: a repeated user keeps the place where it was first met.
TEST_F(StorageTest, TheUserListFoldsDuplicatesInTheOrderFirstMet) {
    enrol("X", 1, 1);
    enrol("Y", 1, 2);
    enrol("X", 2, 3);
    enrol("Z", 1, 4);
    BlobData* list = nullptr;
    u32 count = 0;
    ASSERT_EQ(KRO_RESULT_OK, zelGetEnrolledUserList(hDevice, nullptr, &list, &count));
    EXPECT_EQ((std::vector<Bytes>{userId("X"), userId("Y"), userId("Z")}), takeList(list, count));
    EXPECT_EQ(nullptr, hDevice->pStorageRecord->hStorage);  // the list closed storage
    count = 0;
    // A null list pointer asks for the count only: three distinct users.
    ASSERT_EQ(KRO_RESULT_OK, zelGetEnrolledUserList(hDevice, nullptr, nullptr, &count));
    EXPECT_EQ(3u, count);
    // The count pointer is required.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetEnrolledUserList(hDevice, nullptr, &list, nullptr));
}

TEST_F(StorageTest, SubIdListsWithAndWithoutTheAllFlag) {
    enrol("alice", 2, 1);
    enrol("bob", 7, 2);
    enrol("alice", 5, 3);
    enrol("alice", 2, 4);
    Bytes alice = userId("alice");
    BlobData aliceBlob = blobOf(alice);
    BlobData* list = nullptr;
    u32 count = 0;
    // Flag 1 gives one sub-id per enrolment of alice, duplicates kept: 2, 5, 2.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetSubidList(hDevice, nullptr, &aliceBlob, &list, &count, 1));
    EXPECT_EQ((std::vector<Bytes>{subIdOf(2), subIdOf(5), subIdOf(2)}), takeList(list, count));
    // Flag 0 folds duplicates in first-met order: 2, 5.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetSubidList(hDevice, nullptr, &aliceBlob, &list, &count, 0));
    EXPECT_EQ((std::vector<Bytes>{subIdOf(2), subIdOf(5)}), takeList(list, count));
    // With no user, every user's sub-ids are listed and folded: 2 and 5 from alice, 7 from bob, in
    // row order 2, 7, 5.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetSubidList(hDevice, nullptr, nullptr, &list, &count, 0));
    EXPECT_EQ((std::vector<Bytes>{subIdOf(2), subIdOf(7), subIdOf(5)}), takeList(list, count));
}

TEST_F(StorageTest, TuidListsPerUserAndFinger) {
    enrol("alice", 5, 0x51);
    enrol("alice", 2, 0x21);
    enrol("bob", 5, 0xB5);
    enrol("alice", 5, 0x52);
    Bytes alice = userId("alice"), carol = userId("carol"), five = subIdOf(5), nine = subIdOf(9);
    BlobData aliceBlob = blobOf(alice), carolBlob = blobOf(carol), fiveBlob = blobOf(five), nineBlob = blobOf(nine);
    BlobData* list = nullptr;
    u32 count = 0;
    // alice's finger 5 gives both its TUIDs in row order, 0x51 then 0x52; bob's finger 5 is left
    // out.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTuidList(hDevice, nullptr, &aliceBlob, &fiveBlob, &list, &count));
    EXPECT_EQ((std::vector<Bytes>{tuidOf(0x51), tuidOf(0x52)}), takeList(list, count));
    // With no sub-id, all three of alice's enrolments are listed.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTuidList(hDevice, nullptr, &aliceBlob, nullptr, &list, &count));
    EXPECT_EQ(3u, count);
    takeList(list, count);
    // A null list pointer gives the count only.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTuidList(hDevice, nullptr, &aliceBlob, &fiveBlob, nullptr, &count));
    EXPECT_EQ(2u, count);

    // A finger the user never enrolled: count 0 and an empty array to free.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTuidList(hDevice, nullptr, &aliceBlob, &nineBlob, &list, &count));
    EXPECT_EQ(0u, count);
    ASSERT_NE(nullptr, list);
    takeList(list, count);

    zeltest::LogCapture log;
    count = 9;
    // An unknown user is not an error: OK, count 0 and a status line; count starts at 9 so the
    // zero must come from the call.
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTuidList(hDevice, nullptr, &carolBlob, nullptr, &list, &count));
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(log.contains("STATUS: Enrollment does not exist in database"));
}

TEST_F(StorageTest, ListsOverAnEmptyDatabaseAreEmpty) {
    // A non-null start, like count 9, so the null and zero seen after the call must have been
    // written by it.
    BlobData* list = reinterpret_cast<BlobData*>(0x1);
    u32 count = 9;
    // Over an empty database the user list returns a null array, unlike the TUID list for a finger
    // with no rows, which returns an array to free.
    ASSERT_EQ(KRO_RESULT_OK, zelGetEnrolledUserList(hDevice, nullptr, &list, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, list);
    count = 9;
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetSubidList(hDevice, nullptr, nullptr, &list, &count, 1));
    EXPECT_EQ(0u, count);
    count = 9;
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetTuidList(hDevice, nullptr, nullptr, nullptr, &list, &count));
    EXPECT_EQ(0u, count);
    ReadBlobs r;
    // The list calls closed storage, so it is opened again before walking.
    ASSERT_EQ(KRO_RESULT_OK, zelStgOpen(hDevice, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES,
              zelStgGetFirstEnrollment(hDevice, &r.userBlob, &r.tuidBlob, &r.subBlob, &r.refBlob));
}

// For each list call, the nth HeapAlloc is made to fail, n rising from 1, until the call gets
// through; every failure on the way must be clean.
TEST_F(StorageTest, AListWhoseMemoryRunsOutAnswers602WithCountZero) {
    // Six rows alternating bob (even i) and alice (odd i), with fingers 0 to 5 and TUIDs 1 to 6,
    // so alice has three enrolments with distinct sub-ids.
    for (int i = 0; i < 6; ++i) enrol(i % 2 ? "alice" : "bob", i, static_cast<u8>(i + 1));
    Bytes alice = userId("alice");
    BlobData aliceBlob = blobOf(alice);
    struct Call {
        const char* name;
        std::function<u32(BlobData**, u32*)> run;
    };
    const std::vector<Call> calls = {
        {"users", [&](BlobData** l, u32* c) { return zelGetEnrolledUserList(hDevice, nullptr, l, c); }},
        {"sub-ids", [&](BlobData** l, u32* c) { return zelStgGetSubidList(hDevice, nullptr, &aliceBlob, l, c, 1); }},
        {"TUIDs", [&](BlobData** l, u32* c) { return zelStgGetTuidList(hDevice, nullptr, &aliceBlob, nullptr, l, c); }},
    };
    for (const Call& call : calls) {
        bool failedOnce = false;
        for (unsigned nth = 1; nth < 60; ++nth) {
            SCOPED_TRACE(testing::Message() << call.name << ", allocation " << nth);
            // Bytes allocated before the call, so a failed call can be shown to release all it
            // took.
            const u32 before = palMemGetCurrentAllocated();
            BlobData* list = nullptr;
            u32 count = 99;
            winapi::faultSet("HeapAlloc", nth, 8 /* ERROR_NOT_ENOUGH_MEMORY */);
            const u32 status = call.run(&list, &count);
            winapi::faultClear();
            // Once a call succeeds, every earlier allocation it makes has been failed once; its
            // list is freed and the next call is tried.
            if (status == KRO_RESULT_OK) {
                takeList(list, count);
                break;
            }
            failedOnce = true;
            // Each failure answers out of memory with count 0, a null list, the allocation back
            // where it was and nothing held.
            EXPECT_EQ(KRO_RESULT_SYS_OUT_OF_MEMORY, status);
            EXPECT_EQ(0u, count);
            EXPECT_EQ(nullptr, list);
            EXPECT_EQ(before, palMemGetCurrentAllocated());
            EXPECT_FALSE(pending());
            // A failed call can leave storage open; closing it lets the next attempt start as the
            // first did.
            if (hDevice->pStorageRecord->hStorage != nullptr) zelStgClose(hDevice);
        }
        // At least one attempt must have failed, or the injected fault never reached the call.
        EXPECT_TRUE(failedOnce) << call.name;
    }
}

TEST_F(StorageTest, EraseEmptiesTheDatabase) {
    enrol("alice", 1, 1);
    ASSERT_EQ(KRO_RESULT_OK, zelStgErase(hDevice));
    EXPECT_TRUE(storage().db.empty());
    // A module failure on erase is passed back and logged as a warning.
    storage().status["databaseErase"] = KRO_RESULT_SENSOR_MALFUNCTIONED;
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelStgErase(hDevice));
    EXPECT_TRUE(log.contains("WARNING: databaseErase failed (202)"));
}

// Parameter blobs work with storage closed, needing only the module binding; nothing is held, so
// the probe and the read make two module calls.
TEST_F(StorageTest, ParameterBlobsNeedOnlyTheModuleBinding) {
    storage().paramBlobs[VYK_PARAM_BLOB_RECORD_COUNT] = {3, 0};
    ASSERT_EQ(KRO_RESULT_OK, zelStgClose(hDevice));
    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetParamBlob(hDevice, 3, &out));
    EXPECT_EQ(2u, out.length);
    Bytes buffer(2);
    out = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelStgGetParamBlob(hDevice, 3, &out));
    EXPECT_EQ((Bytes{3, 0}), buffer);
    EXPECT_EQ(2u, callCount("storage.getParameterBlob"));  // nothing held between calls
    // Get ids 0 and 1 are not implemented and 4 is out of range; set accepts id 1 but not 3.
    for (u32 id : {0u, 1u}) EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelStgGetParamBlob(hDevice, id, &out));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelStgGetParamBlob(hDevice, 4, &out));

    Bytes additional = {0xAD};
    BlobData in = blobOf(additional);
    ASSERT_EQ(KRO_RESULT_OK, zelStgSetParamBlob(hDevice, 1, &in));
    EXPECT_EQ((std::pair<u32, Bytes>(1, additional)), storage().paramBlobsSet.back());
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelStgSetParamBlob(hDevice, 3, &in));
    BlobData empty = {0, nullptr};
    // Zero-length data is refused.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelStgSetParamBlob(hDevice, 1, &empty));

    // Without the binding, get and set both stop on the null handle, each with its own message.
    ASSERT_EQ(KRO_RESULT_OK, zelStgModuleUninit(hDevice));
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelStgGetParamBlob(hDevice, 3, &out));
    EXPECT_TRUE(log.contains("ERROR: hStorage is NULL !"));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelStgSetParamBlob(hDevice, 1, &in));
    EXPECT_TRUE(log.contains("ERROR: hStorage is NULL!"));
}

// Uninit while a first read is held frees the held blobs: the fake counts none left alive.
TEST_F(StorageTest, UninitDropsAHeldRead) {
    enrol("alice", 1, 1);
    ReadBlobs r;
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelStgGetFirstEnrollment(hDevice, &r.userBlob, &r.tuidBlob, nullptr, nullptr));
    ASSERT_EQ(KRO_RESULT_OK, zelStgModuleUninit(hDevice));
    EXPECT_EQ(0, storage().liveBlobs);
}

}  // namespace
}  // namespace zelfake
