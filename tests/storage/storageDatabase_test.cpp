// Storage behaviour through the module's operation table against a sensor that
// keeps a database: enrolments, enumeration with and without a user filter,
// template and common properties, removal, erase, a full database and cleanup.
//
// The behaviour suite runs twice: against the fake sensor table, and end to end
// against the virtual sensor under the real sensor module and USB driver, where each
// template comes from an enrolment of scripted touches through the matcher. The
// tests after it need the fake's failure injection or direct access to its database.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "logCapture.h"
#include "storageTestSupport.h"
#include "virtualStorageSensor.h"

using namespace zeltest;

namespace {

const Bytes kAllUsers(16, 0x00);
const Bytes kAllTemplates(16, 0xFF);

enum class Backend { Fake, Virtual };

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Fake ? "Fake" : "Virtual";
}
// Test lines name the backend, not its bytes.
void PrintTo(Backend backend, std::ostream* os) { *os << (backend == Backend::Fake ? "Fake" : "Virtual"); }

class StorageBehaviour : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { useSensor(Capacity()); }
    void TearDown() override {
        client.reset();
        sensor.reset();
    }
    // A new sensor with these pools, and a storage module initialised and opened on it.
    void useSensor(const Capacity& capacity) {
        client.reset();
        sensor.reset();
        if (GetParam() == Backend::Fake)
            sensor.reset(new FakeStorageSensor(capacity));
        else
            sensor.reset(new VirtualStorageSensor(capacity));
        client.reset(new StorageClient(sensor.get()));
        ASSERT_EQ(0u, client->init());
        ASSERT_EQ(0u, client->open());
    }
    // A new template of the finger, added at once.
    Bytes enrol(const std::string& name, uint32_t finger) {
        Bytes tuid = sensor->newTemplate(finger);
        EXPECT_EQ(0u, client->add(name, finger, tuid));
        return tuid;
    }

    std::unique_ptr<StorageSensor> sensor;
    std::unique_ptr<StorageClient> client;
};

INSTANTIATE_TEST_SUITE_P(Backends, StorageBehaviour, ::testing::Values(Backend::Fake, Backend::Virtual), backendName);

TEST_P(StorageBehaviour, EnumeratesEveryEnrolmentOrOneUsersInInsertionOrder) {
    Bytes a1 = enrol("ann", 1), b2 = enrol("bo", 2), a3 = enrol("ann", 3);

    u32 end = 0;
    auto all = client->enumerate(nullptr, &end);
    EXPECT_EQ(end, KRO_RESULT_GEN_NO_MORE_ENTRIES);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].userId, userId("ann"));
    EXPECT_EQ(all[0].tuid, a1);
    EXPECT_EQ(all[0].tuid2, a1);
    EXPECT_EQ(all[0].subId, le32Bytes(1));
    EXPECT_EQ(all[1].userId, userId("bo"));
    EXPECT_EQ(all[1].tuid, b2);
    EXPECT_EQ(all[2].tuid, a3);

    Bytes filter = userId("ann");
    auto anns = client->enumerate(&filter, &end);
    EXPECT_EQ(end, KRO_RESULT_GEN_NO_MORE_ENTRIES);
    ASSERT_EQ(anns.size(), 2u);
    EXPECT_EQ(anns[0].tuid, a1);
    EXPECT_EQ(anns[1].tuid, a3);
    EXPECT_EQ(anns[1].userId, userId("ann"));  // the caller's filter bytes stay
    EXPECT_EQ(sensor->protocolFaults(), 0u);
}

// The cache outlives close and open: a later enumeration only checks the sensor's
// counts (one DB-info request) and lists nothing again while they are unchanged.
TEST_P(StorageBehaviour, CacheIsBuiltFromTheSensorOnceAndSurvivesCloseAndOpen) {
    enrol("ann", 1);
    // A second module on the same database builds its cache from the sensor.
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    ASSERT_EQ(other.enumerate().size(), 1u);
    ASSERT_EQ(0u, other.close());
    ASSERT_EQ(0u, other.open());
    size_t before = sensor->commandsSent(0);
    size_t infos = sensor->commandsSent(158);
    EXPECT_EQ(other.enumerate().size(), 1u);
    EXPECT_EQ(other.enumerate().size(), 1u);  // the same operation: nothing more
    EXPECT_EQ(sensor->commandsSent(0), before + 1);
    EXPECT_EQ(sensor->commandsSent(158), infos + 1);
}

// Two hosts on one database (two modules on one sensor). Once the first has built its
// cache, the second enrols and deletes: the first's next operation finds the sensor's
// counts changed and lists what the sensor holds.
TEST_P(StorageBehaviour, AnotherHostsEnrolmentsAndDeletionsAreSeen) {
    const Bytes ann = enrol("ann", 1);
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    const Bytes bo = sensor->newTemplate(2);
    ASSERT_EQ(0u, other.add("bo", 2, bo));
    ASSERT_EQ(0u, client->close());
    ASSERT_EQ(0u, client->open());
    auto list = client->enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].tuid, bo);

    ASSERT_EQ(0u, other.remove({ann}));
    const Bytes cy = sensor->newTemplate(3);
    ASSERT_EQ(0u, other.add("cy", 3, cy));  // the counts of users and templates are back
    ASSERT_EQ(0u, client->close());
    ASSERT_EQ(0u, client->open());
    list = client->enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].tuid, bo);
    EXPECT_EQ(list[1].tuid, cy);
    EXPECT_EQ(sensor->protocolFaults(), 0u);
}

// Two hosts on one database, in every order of events that leaves the sensor's counts
// as they were or that follows a change of the first host's own: A holds ann and cy,
// does something of its own, and ends the operation; B changes the enrolments; A's next
// list is the sensor's, as a module that never read it before lists it.
TEST_P(StorageBehaviour, TwoHostsAgreeWithTheSensorAfterEveryOrderOfEvents) {
    struct Host {
        StorageClient* a;
        StorageClient* b;
        StorageSensor* sensor;
        Bytes ann, cy;
    };
    using Step = std::function<void(Host&)>;
    const Step nothing = [](Host&) {};
    const Step templateProperty = [](Host& h) {
        ASSERT_EQ(0u, h.a->setTemplateProperty(h.ann, hex("10000000"), hex("01")));
    };
    const Step commonProperty = [](Host& h) { ASSERT_EQ(0u, h.a->setCommonProperty(hex("20000000"), hex("02"))); };
    // With every user slot taken, A's delete leaves a deleted slot that the DB-info
    // request after it cleans up.
    const Step cleanup = [](Host& h) {
        const Bytes dan = h.sensor->newTemplate(3);
        ASSERT_EQ(0u, h.a->add("dan", 3, dan));
        const size_t cleanups = h.sensor->commandsSent(164);
        ASSERT_EQ(0u, h.a->remove({dan}));
        ASSERT_EQ(h.sensor->commandsSent(164), cleanups + 1);
    };
    const Step restore = [](Host& h) {
        Bytes snapshot;
        ASSERT_EQ(0u, h.a->getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot));
        ASSERT_EQ(0u, h.a->setBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, snapshot));
    };
    const Step bEnrols = [](Host& h) { ASSERT_EQ(0u, h.b->add("bo", 4, h.sensor->newTemplate(4))); };
    const Step bDeletes = [](Host& h) { ASSERT_EQ(0u, h.b->remove({h.ann})); };
    // In a full user pool B's delete is cleaned up at once, and B's enrolment takes the
    // slot; in a full template pool the sensor takes the deleted slot back itself.
    const Step bReplaces = [](Host& h) {
        ASSERT_EQ(0u, h.b->remove({h.ann}));
        ASSERT_EQ(0u, h.b->add("bo", 4, h.sensor->newTemplate(4)));
    };
    const Step bFormatsAndEnrolsTwo = [](Host& h) {
        ASSERT_EQ(0u, h.b->erase());
        ASSERT_EQ(0u, h.b->add("bo", 4, h.sensor->newTemplate(4)));
        ASSERT_EQ(0u, h.b->add("eve", 5, h.sensor->newTemplate(5)));
    };
    const Step aAdds = [](Host& h) { ASSERT_EQ(0u, h.a->add("fay", 6, h.sensor->newTemplate(6))); };
    Capacity roomy;
    Capacity threeUsers;
    threeUsers.users = 3;
    Capacity twoUsers;
    twoUsers.users = 2;
    Capacity twoTemplates;
    twoTemplates.templates = 2;
    const struct {
        const char* name;
        Capacity capacity;
        Step a, b, aAfter;
    } cases[] = {
        {"template property, then B enrols", roomy, templateProperty, bEnrols, nothing},
        {"template property, then B deletes", roomy, templateProperty, bDeletes, nothing},
        {"common property, then B enrols", roomy, commonProperty, bEnrols, nothing},
        {"common property, then B deletes", roomy, commonProperty, bDeletes, nothing},
        {"cleanup, then B enrols", threeUsers, cleanup, bEnrols, nothing},
        {"cleanup, then B deletes", threeUsers, cleanup, bDeletes, nothing},
        {"snapshot restored, then B enrols", roomy, restore, bEnrols, nothing},
        {"snapshot restored, then B deletes", roomy, restore, bDeletes, nothing},
        {"B replaces ann in a full user pool", twoUsers, nothing, bReplaces, nothing},
        {"B replaces ann in a full template pool", twoTemplates, nothing, bReplaces, nothing},
        {"B formats and enrols two", roomy, nothing, bFormatsAndEnrolsTwo, nothing},
        {"B enrols, then A adds", roomy, nothing, bEnrols, aAdds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useSensor(c.capacity);
        Host h{client.get(), nullptr, sensor.get(), enrol("ann", 1), enrol("cy", 2)};
        ASSERT_EQ(client->enumerate().size(), 2u);
        c.a(h);
        ASSERT_EQ(0u, client->close());
        ASSERT_EQ(0u, client->open());
        StorageClient b(sensor.get());
        ASSERT_EQ(0u, b.init());
        ASSERT_EQ(0u, b.open());
        h.b = &b;
        c.b(h);
        c.aAfter(h);
        ASSERT_EQ(0u, client->close());
        ASSERT_EQ(0u, client->open());
        StorageClient fresh(sensor.get());
        ASSERT_EQ(0u, fresh.init());
        ASSERT_EQ(0u, fresh.open());
        std::vector<Bytes> listed, held;
        for (const auto& e : client->enumerate()) listed.push_back(e.tuid);
        for (const auto& e : fresh.enumerate()) held.push_back(e.tuid);
        EXPECT_EQ(listed, held);
        EXPECT_NE(held, (std::vector<Bytes>{h.ann, h.cy}));  // B changed the enrolments
        EXPECT_EQ(sensor->protocolFaults(), 0u);
    }
}

// A module that has not read the sensor yet deletes from the enrolments the sensor
// holds, not from an empty cache.
TEST_P(StorageBehaviour, ADeleteReadsTheSensorFirst) {
    const Bytes ann = enrol("ann", 1);
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    u32 deleted = 0;
    EXPECT_EQ(0u, other.remove({ann}, &deleted));
    EXPECT_EQ(deleted, 1u);
    EXPECT_FALSE(sensor->holds(ann));
}

// A cached enrolment that another host deleted: the delete finds no such object in the
// sensor and the cache is dropped at once, so that its next use reads the sensor.
TEST_P(StorageBehaviour, AnEnrolmentAnotherHostDeletedDropsTheCache) {
    const Bytes ann = enrol("ann", 1);
    enrol("bo", 2);
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    ASSERT_EQ(other.enumerate().size(), 2u);
    ASSERT_EQ(0u, other.remove({ann}));
    u32 deleted = 9;
    EXPECT_EQ(client->remove({ann}, &deleted), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(deleted, 0u);
    Bytes snapshot;
    ASSERT_EQ(0u, client->getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot));
    EXPECT_EQ(snapshot, Bytes({0, 0}));
    auto list = client->enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].userId, userId("bo"));
}

TEST_P(StorageBehaviour, EmptyDatabaseEnumeratesNothing) {
    u32 end = 0;
    EXPECT_TRUE(client->enumerate(nullptr, &end).empty());
    EXPECT_EQ(end, KRO_RESULT_GEN_NO_MORE_ENTRIES);
}

TEST_P(StorageBehaviour, TemplatePropertySetTwiceKeepsTheNewValueOnly) {
    Bytes t = enrol("ann", 1);
    ASSERT_EQ(0u, client->setTemplateProperty(t, hex("10000000"), hex("01")));
    ASSERT_EQ(0u, client->setTemplateProperty(t, hex("10000000"), hex("0202")));
    ASSERT_EQ(0u, client->setTemplateProperty(t, hex("11000000"), hex("33")));
    Bytes data;
    EXPECT_EQ(0u, client->getTemplateProperty(t, hex("10000000"), &data));
    EXPECT_EQ(data, hex("0202"));
    // The enrolment payload and one object per property id.
    EXPECT_EQ(sensor->objectCount(3, t), 3u);

    EXPECT_EQ(0u, client->deleteTemplateProperty(t, hex("10000000")));
    EXPECT_EQ(client->getTemplateProperty(t, hex("10000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(client->deleteTemplateProperty(t, hex("10000000")), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(0u, client->getTemplateProperty(t, hex("11000000"), &data));
    EXPECT_EQ(data, hex("33"));
    // The enumeration still finds the enrolment payload among the properties.
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    EXPECT_EQ(other.enumerate().size(), 1u);
    EXPECT_EQ(sensor->protocolFaults(), 0u);
}

TEST_P(StorageBehaviour, TemplatePropertyIdLengthAndTuidChecks) {
    Bytes t = enrol("ann", 1);
    EXPECT_EQ(0u, client->setTemplateProperty(t, hex("1000"), hex("01")));
    Bytes data;
    EXPECT_EQ(client->getTemplateProperty(t, hex("1000"), &data), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(client->deleteTemplateProperty(t, hex("1000")), KRO_RESULT_GEN_BAD_PARAM);
    Bytes shortTuid(t.begin(), t.end() - 1);
    EXPECT_EQ(client->setTemplateProperty(shortTuid, hex("10000000"), hex("01")), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(client->getTemplateProperty(shortTuid, hex("10000000"), &data), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(client->add("ann", 2, shortTuid), KRO_RESULT_GEN_BAD_PARAM);
}

TEST_P(StorageBehaviour, CommonPropertiesOnAFreshDatabase) {
    // The container and the first property are written after the counts were read:
    // the lists that follow must still have room for them.
    ASSERT_EQ(0u, client->setCommonProperty(hex("01000000"), hex("a1")));
    Bytes data;
    EXPECT_EQ(0u, client->getCommonProperty(hex("01000000"), &data));
    EXPECT_EQ(data, hex("a1"));
    ASSERT_EQ(0u, client->setCommonProperty(hex("01000000"), hex("b2b2")));
    ASSERT_EQ(0u, client->setCommonProperty(hex("02000000"), hex("c3")));
    EXPECT_EQ(0u, client->getCommonProperty(hex("01000000"), &data));
    EXPECT_EQ(data, hex("b2b2"));
    EXPECT_EQ(sensor->objectCount(1, kAllUsers), 1u);  // one container
    EXPECT_EQ(0u, client->deleteCommonProperty(hex("01000000")));
    EXPECT_EQ(client->getCommonProperty(hex("01000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(0u, client->getCommonProperty(hex("02000000"), &data));
    EXPECT_EQ(sensor->protocolFaults(), 0u);
}

TEST_P(StorageBehaviour, CommonPropertyWithoutContainerIsMissing) {
    Bytes data;
    EXPECT_EQ(client->getCommonProperty(hex("01000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(client->deleteCommonProperty(hex("01000000")), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(sensor->objectCount(1, kAllUsers), 0u);
}

TEST_P(StorageBehaviour, RemovingOneOfTwoFingersKeepsTheOther) {
    Bytes f1 = enrol("ann", 1), f2 = enrol("ann", 2);
    ASSERT_EQ(0u, client->setTemplateProperty(f1, hex("10000000"), hex("01")));
    u32 deleted = 0;
    ASSERT_EQ(0u, client->remove({f1}, &deleted));
    EXPECT_EQ(deleted, 1u);
    auto list = client->enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, f2);
    EXPECT_FALSE(sensor->holds(f1));
    EXPECT_TRUE(sensor->holds(f2));
    EXPECT_EQ(sensor->objectCount(3, f1), 0u);  // its payloads went with it
    // A fresh cache from the sensor agrees.
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    EXPECT_EQ(other.enumerate().size(), 1u);
}

TEST_P(StorageBehaviour, DeleteSkipsTuidsThatAreNotCached) {
    Bytes a = enrol("ann", 1);
    Bytes b = sensor->newTemplate(2);  // never added
    Bytes c = enrol("ann", 3);
    u32 deleted = 0;
    EXPECT_EQ(0u, client->remove({a, b, c}, &deleted));
    EXPECT_EQ(deleted, 2u);
    EXPECT_TRUE(client->enumerate().empty());
}

TEST_P(StorageBehaviour, WalkGoesOnAfterTheCurrentEntryIsDeleted) {
    enrol("ann", 1);
    Bytes b = enrol("ann", 2), c = enrol("ann", 3);
    const VykModuleInterface& ops = client->ops;
    OutBlob user, tuid;
    ASSERT_EQ(0u, ops.pfnGetFirstEnrollment(client->storage, &user, &tuid, nullptr, nullptr));
    user.release();
    tuid.release();
    ASSERT_EQ(0u, ops.pfnGetNextEnrollment(client->storage, &user, &tuid, nullptr, nullptr));
    EXPECT_EQ(tuid.bytes(), b);
    ASSERT_EQ(0u, client->remove({b}));
    user.release();
    tuid.release();
    ASSERT_EQ(0u, ops.pfnGetNextEnrollment(client->storage, &user, &tuid, nullptr, nullptr));
    EXPECT_EQ(tuid.bytes(), c);
    EXPECT_EQ(ops.pfnGetNextEnrollment(client->storage, &user, &tuid, nullptr, nullptr),
              KRO_RESULT_GEN_NO_MORE_ENTRIES);
    EXPECT_EQ(ops.pfnGetNextEnrollment(client->storage, &user, &tuid, nullptr, nullptr),
              KRO_RESULT_GEN_NO_MORE_ENTRIES);
}

// A walk whose cache is dropped under it (another host's enrolment, found by a
// property operation in the same open) goes on over the rebuilt list from where it
// stood: every enrolment is handed out once, the new one included, before 115.
TEST_P(StorageBehaviour, AWalkGoesOnOverTheRebuiltList) {
    const Bytes ann = enrol("ann", 1), bo = enrol("bo", 2), zed = enrol("zed", 3);
    const VykModuleInterface& ops = client->ops;
    std::vector<Bytes> walked;
    OutBlob user, tuid;
    ASSERT_EQ(0u, ops.pfnGetFirstEnrollment(client->storage, &user, &tuid, nullptr, nullptr));
    walked.push_back(tuid.bytes());
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    const Bytes cy = sensor->newTemplate(4);
    ASSERT_EQ(0u, other.add("cy", 4, cy));
    Bytes data;
    EXPECT_EQ(client->getTemplateProperty(ann, hex("10000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    u32 result = 0;
    for (int i = 0; i < 10; ++i) {
        user.release();
        tuid.release();
        result = ops.pfnGetNextEnrollment(client->storage, &user, &tuid, nullptr, nullptr);
        if (result != 0) break;
        walked.push_back(tuid.bytes());
    }
    EXPECT_EQ(result, KRO_RESULT_GEN_NO_MORE_ENTRIES);
    EXPECT_EQ(walked, (std::vector<Bytes>{ann, bo, zed, cy}));
}

// A restored snapshot stands for no known state of the sensor: one taken before
// another host's delete, restored after the cache followed that delete, is not served.
TEST_P(StorageBehaviour, AnOldSnapshotRestoredIsNotServed) {
    const Bytes ann = enrol("ann", 1), cy = enrol("cy", 2);
    ASSERT_EQ(client->enumerate().size(), 2u);
    Bytes snapshot;
    ASSERT_EQ(0u, client->getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot));
    StorageClient other(sensor.get());
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    ASSERT_EQ(0u, other.remove({ann}));
    ASSERT_EQ(0u, client->close());
    ASSERT_EQ(0u, client->open());
    ASSERT_EQ(client->enumerate().size(), 1u);
    ASSERT_EQ(0u, client->setBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, snapshot));
    ASSERT_EQ(0u, client->close());
    ASSERT_EQ(0u, client->open());
    auto list = client->enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, cy);
}

// The cache follows the module's own changes exactly: after its own enrolment, and
// after its own delete and the cleanup that follows it, the next operation asks for
// the counts and lists nothing.
TEST_P(StorageBehaviour, OwnChangesAreFollowedWithoutAList) {
    Capacity threeUsers;
    threeUsers.users = 3;
    useSensor(threeUsers);
    enrol("ann", 1);
    ASSERT_EQ(client->enumerate().size(), 1u);
    const struct {
        const char* name;
        std::function<void()> change;
    } rows[] = {
        {"own enrolment", [&] { enrol("cy", 2); }},
        {"own delete and cleanup",
         [&] {
             const Bytes dan = enrol("dan", 3);
             const size_t cleanups = sensor->commandsSent(164);
             ASSERT_EQ(0u, client->remove({dan}));
             ASSERT_EQ(sensor->commandsSent(164), cleanups + 1);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.change();
        ASSERT_EQ(0u, client->close());
        ASSERT_EQ(0u, client->open());
        const size_t lists = sensor->commandsSent(159);
        EXPECT_EQ(client->enumerate().size(), 2u);
        EXPECT_EQ(sensor->commandsSent(159), lists);
    }
}

TEST_P(StorageBehaviour, EraseEmptiesDatabaseAndCache) {
    enrol("ann", 1);
    ASSERT_EQ(0u, client->setCommonProperty(hex("01000000"), hex("a1")));
    ASSERT_EQ(1u, client->enumerate().size());
    ASSERT_EQ(0u, client->erase());
    EXPECT_EQ(sensor->objectCount(1, kAllUsers), 0u);
    EXPECT_EQ(sensor->objectCount(2, kAllTemplates), 0u);
    EXPECT_TRUE(client->enumerate().empty());
    EXPECT_EQ(sensor->replyTimeout(), 2000u);
    Bytes data;
    EXPECT_EQ(client->getCommonProperty(hex("01000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    // The database works on after the format.
    Bytes again = enrol("cy", 4);
    auto list = client->enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, again);
}

TEST_P(StorageBehaviour, FullDatabaseAnswers501AndCachesNothing) {
    Capacity capacity;
    capacity.templates = 1;
    useSensor(capacity);
    enrol("ann", 1);
    EXPECT_EQ(client->add("ann", 2, sensor->newTemplate(2)), KRO_RESULT_DB_FULL);
    EXPECT_EQ(client->enumerate().size(), 1u);
    EXPECT_EQ(sensor->objectCount(1, kAllUsers), 1u);  // nothing of the refused one stayed
}

TEST_P(StorageBehaviour, CleanupReclaimsDeletedUserSlots) {
    Capacity capacity;
    capacity.users = 2;
    useSensor(capacity);
    Bytes a = enrol("ann", 1);
    enrol("bo", 1);
    // Both user slots are used; deleting one leaves it deleted but not yet free, and
    // the DB-info refresh after the delete cleans it up.
    ASSERT_EQ(0u, client->remove({a}));
    EXPECT_GE(sensor->commandsSent(164), 1u);
    EXPECT_EQ(sensor->deletedSlots(1), 0u);
    enrol("cy", 1);
    EXPECT_EQ(client->enumerate().size(), 2u);
}

// ---- The fake sensor: failure injection and its database laid open ---------------------------

class StorageDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, client.init());
        ASSERT_EQ(0u, client.open());
    }
    FakeSensor& fake() { return sensor.fake; }

    FakeStorageSensor sensor;
    StorageClient client{&sensor};
};

TEST_F(StorageDatabase, FailedPropertyWriteKeepsTheOldValue) {
    Bytes t = sensor.newTemplate(1);
    ASSERT_EQ(0u, client.add("ann", 1, t));
    ASSERT_EQ(0u, client.setTemplateProperty(t, hex("10000000"), hex("01")));
    ASSERT_EQ(0u, client.setCommonProperty(hex("20000000"), hex("aa")));
    fake().failNext(162, KRO_RESULT_DB_FULL);
    EXPECT_EQ(client.setTemplateProperty(t, hex("10000000"), hex("02")), KRO_RESULT_DB_FULL);
    fake().failNext(162, KRO_RESULT_DB_FULL);
    EXPECT_EQ(client.setCommonProperty(hex("20000000"), hex("bb")), KRO_RESULT_DB_FULL);
    Bytes data;
    EXPECT_EQ(0u, client.getTemplateProperty(t, hex("10000000"), &data));
    EXPECT_EQ(data, hex("01"));
    EXPECT_EQ(0u, client.getCommonProperty(hex("20000000"), &data));
    EXPECT_EQ(data, hex("aa"));
}

TEST_F(StorageDatabase, DuplicatePropertiesOfAnOlderDatabaseAreReplacedTogether) {
    Bytes t = sensor.newTemplate(1);
    ASSERT_EQ(0u, client.add("ann", 1, t));
    for (const char* value : {"01", "02"}) {
        Bytes property = tagRecord(4, hex("10000000"));
        putBytes(&property, tagRecord(5, hex(value)));
        fake().db.createObject(3, idFrom(t.data()), 0, property);
    }
    ASSERT_EQ(0u, client.setTemplateProperty(t, hex("10000000"), hex("03")));
    Bytes data;
    EXPECT_EQ(0u, client.getTemplateProperty(t, hex("10000000"), &data));
    EXPECT_EQ(data, hex("03"));
    EXPECT_EQ(fake().db.children(3, idFrom(t.data())).size(), 2u);
}

TEST_F(StorageDatabase, FailedFormatRestoresTheTimeoutAndListsWhatTheSensorKept) {
    ASSERT_EQ(0u, client.add("ann", 1, sensor.newTemplate(1)));
    const size_t lists = fake().countOf(159);
    const size_t infos = fake().countOf(158);
    fake().failNext(165, KRO_RESULT_SENSOR_MALFUNCTIONED, 0, true);
    EXPECT_EQ(client.erase(), KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(fake().replyTimeout, 2000u);
    EXPECT_EQ(fake().timeoutsSet, std::vector<uint32_t>({30000, 2000}));
    // Before it answered, the erase read the sensor's counts again (nothing more),
    // which showed it did not format.
    EXPECT_EQ(fake().countOf(158), infos + 1);
    EXPECT_EQ(fake().countOf(159), lists);
    EXPECT_EQ(client.enumerate().size(), 1u);
}

TEST_F(StorageDatabase, EraseAnswersATimeoutFailure) {
    fake().failTimeoutCall = 1;
    EXPECT_EQ(client.erase(), KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(fake().countOf(165), 0u);
    // The time-out cannot be put back after the format: the database is formatted all
    // the same, and the erase answers so.
    fake().failTimeoutCall = 3;
    fake().timeoutsSet.clear();
    ASSERT_EQ(0u, client.add("ann", 1, sensor.newTemplate(1)));
    EXPECT_EQ(client.erase(), 0u);
    EXPECT_TRUE(client.enumerate().empty());  // formatted: the cache went with it
}

// A delete or a format that the sensor carried out answers 0 also when the DB-info
// request after it fails; the cache is built from the sensor at its next use.
TEST_F(StorageDatabase, ADoneDeleteOrFormatAnswers0WhenTheCountsCannotBeReadAfterIt) {
    const Bytes ann = sensor.newTemplate(1), bo = sensor.newTemplate(2);
    ASSERT_EQ(0u, client.add("ann", 1, ann));
    ASSERT_EQ(0u, client.add("bo", 2, bo));
    fake().failNext(158, KRO_RESULT_SENSOR_MALFUNCTIONED);
    u32 deleted = 0;
    EXPECT_EQ(0u, client.remove({ann}, &deleted));
    EXPECT_EQ(deleted, 1u);
    auto list = client.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, bo);
    fake().failNext(158, KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(0u, client.erase());
    EXPECT_TRUE(client.enumerate().empty());
}

// A format that did not happen is told by any object left, not only by templates.
TEST_F(StorageDatabase, AFormatIsReadBackAsDoneOnlyWhenNoObjectIsLeft) {
    ASSERT_EQ(0u, client.setCommonProperty(hex("20000000"), hex("aa")));
    fake().failNext(165, KRO_RESULT_SENSOR_MALFUNCTIONED, 0, true);
    EXPECT_EQ(client.erase(), KRO_RESULT_SENSOR_MALFUNCTIONED);
    Bytes data;
    EXPECT_EQ(0u, client.getCommonProperty(hex("20000000"), &data));
    EXPECT_EQ(data, hex("aa"));
}

// A change whose reply was lost after the sensor carried it out is read back through
// what its rule needs only: never the templates, which an unrelated enrolment could
// make unreadable.
TEST_F(StorageDatabase, ReadBacksReadOnlyWhatTheirRuleNeeds) {
    const Bytes ann = sensor.newTemplate(1);
    ASSERT_EQ(0u, client.add("ann", 1, ann));
    ASSERT_EQ(0u, client.setTemplateProperty(ann, hex("10000000"), hex("01")));
    auto templateLists = [this]() {
        size_t n = 0;
        for (const auto& e : fake().exchanges)
            if (e.request.size() > 1 && e.request[0] == 159 && e.request[1] == 2) n++;
        return n;
    };
    const struct {
        const char* name;
        uint8_t command;
        std::function<u32()> change;
    } cases[] = {
        {"property write", 162, [&] { return client.setTemplateProperty(ann, hex("11000000"), hex("02")); }},
        {"property delete", 163, [&] { return client.deleteTemplateProperty(ann, hex("10000000")); }},
        {"common-property container write", 162, [&] { return client.setCommonProperty(hex("20000000"), hex("03")); }},
        {"format", 165, [&] { return client.erase(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t lists = templateLists();
        fake().loseReplyOf(c.command);
        LogCapture log;
        EXPECT_EQ(0u, c.change());
        EXPECT_TRUE(log.contains("the sensor holds the change; it succeeded."));
        EXPECT_EQ(templateLists(), lists);
    }
}

// A set whose older value cannot be removed takes the new value away again: the set
// fails, the get answers the old value, and no second value stays.
TEST_F(StorageDatabase, ASetWhoseOlderValueStaysFailsWholeAndKeepsTheOldValue) {
    const Bytes ann = sensor.newTemplate(1);
    ASSERT_EQ(0u, client.add("ann", 1, ann));
    ASSERT_EQ(0u, client.setTemplateProperty(ann, hex("10000000"), hex("0909")));
    fake().failNext(163, KRO_RESULT_SENSOR_MALFUNCTIONED, 0, true);
    EXPECT_EQ(client.setTemplateProperty(ann, hex("10000000"), hex("010203")), KRO_RESULT_SENSOR_MALFUNCTIONED);
    Bytes data;
    EXPECT_EQ(0u, client.getTemplateProperty(ann, hex("10000000"), &data));
    EXPECT_EQ(data, hex("0909"));
    EXPECT_EQ(fake().db.children(3, idFrom(ann.data())).size(), 2u);  // the enrolment and one value
}

TEST_F(StorageDatabase, FailureAfterTheCommitStillAnswersSuccessWithoutDuplicates) {
    ASSERT_TRUE(client.enumerate().empty());  // the cache is built
    Bytes t = sensor.newTemplate(1);
    // The commit goes through, the DB-info refresh of the cache update fails.
    fake().failNext(158, KRO_RESULT_SENSOR_MALFUNCTIONED);
    ASSERT_EQ(0u, client.add("ann", 1, t));
    auto list = client.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, t);
    EXPECT_EQ(fake().countOf(150), 1u);
    // The same template again is refused before anything is sent.
    EXPECT_EQ(client.add("ann", 1, t), KRO_RESULT_GEN_ALREADY_ENROLLED);
    EXPECT_EQ(fake().countOf(150), 1u);
}

// An object's id as the module's log lines name it.
std::string idText(const Id& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytesOf(id)) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Objects damaged on the sensor: an enrolment payload that does not unpack, one whose
// info names more data than the host reads, a template that holds a property payload
// only and one that holds no payload. The payloads are read twice; the templates
// without an enrolment payload make the whole list read twice. Then each object is
// passed over with a warning that names it, and the other enrolments are still
// listed, added and deleted.
TEST_F(StorageDatabase, ObjectsDamagedOnTheSensorArePassedOverWithAWarning) {
    ASSERT_EQ(0u, client.add("ann", 1, sensor.newTemplate(1)));
    const Bytes bo = sensor.newTemplate(2);
    ASSERT_EQ(0u, client.add("bo", 2, bo));
    ASSERT_EQ(0u, client.add("cy", 3, sensor.newTemplate(3)));
    std::vector<Id> payloads;
    for (auto& o : fake().db.objects)
        if (o.type == 3) payloads.push_back(o.id);
    ASSERT_EQ(payloads.size(), 3u);
    for (auto& o : fake().db.objects) {
        if (o.id == payloads[0]) o.data = hex("0000ff");
        if (o.id == payloads[2]) o.data = Bytes(0x100001, 0);  // the host reads at most 1 MiB
    }
    Id user = fake().db.createObject(1, filledId(0), 0, Bytes());
    Id orphan = filledId(0x7E);
    fake().db.createObject(2, user, 0, Bytes(), &orphan);
    Bytes property = tagRecord(4, hex("10000000"));
    putBytes(&property, tagRecord(5, hex("01")));
    fake().db.createObject(3, orphan, 0, property);
    Id bare = filledId(0x7F);
    fake().db.createObject(2, fake().db.createObject(1, filledId(0), 0, Bytes()), 0, Bytes(), &bare);

    StorageClient other(&sensor);
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    LogCapture log;
    const size_t infos = fake().countOf(160);
    auto list = other.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, bo);
    // In each of the two readings: twice each damaged payload, once bo's and the
    // property.
    EXPECT_EQ(fake().countOf(160), infos + 2 * 6);
    for (const Id& damaged : {payloads[0], payloads[2]})
        EXPECT_TRUE(log.contains("Payload " + idText(damaged) + " is damaged on the sensor: it is passed over."));
    for (const Id& empty : {orphan, bare})
        EXPECT_TRUE(log.contains("Template " + idText(empty) + " holds no enrollment payload that can be read"));
    Bytes snapshot;
    ASSERT_EQ(0u, other.getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot));
    EXPECT_EQ(snapshot[0], 1);  // the count holds the linked entries only

    const Bytes dan = sensor.newTemplate(4);
    ASSERT_EQ(0u, other.add("dan", 4, dan));
    ASSERT_EQ(0u, other.remove({bo}));
    list = other.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, dan);
}

// A walk whose cache is dropped by a delete in it goes on with the entries it has not
// handed out: the delete's DB-info request fails, or the cache passed over a damaged
// payload (it serves one operation only).
TEST_F(StorageDatabase, AWalkGoesOnAfterADeleteDropsTheCache) {
    const struct {
        const char* name;
        bool damaged;
    } rows[] = {{"the DB-info request after the delete fails", false}, {"a damaged payload was passed over", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeStorageSensor fresh;
        StorageClient c(&fresh);
        ASSERT_EQ(0u, c.init());
        ASSERT_EQ(0u, c.open());
        const Bytes ann = fresh.newTemplate(1), bo = fresh.newTemplate(2), zed = fresh.newTemplate(3);
        for (const auto& e : {std::make_pair("ann", ann), std::make_pair("bo", bo), std::make_pair("zed", zed)})
            ASSERT_EQ(0u, c.add(e.first, e.second[0], e.second));
        if (row.damaged) {
            Id user = fresh.fake.db.createObject(1, filledId(0), 0, Bytes());
            Id broken = filledId(0x7D);
            fresh.fake.db.createObject(2, user, 0, Bytes(), &broken);
            fresh.fake.db.createObject(3, broken, 0, hex("0000ff"));
            ASSERT_EQ(0u, c.close());
            ASSERT_EQ(0u, c.open());
        }
        OutBlob user, tuid;
        ASSERT_EQ(0u, c.ops.pfnGetFirstEnrollment(c.storage, &user, &tuid, nullptr, nullptr));
        EXPECT_EQ(tuid.bytes(), ann);
        if (!row.damaged) fresh.fake.failNext(158, KRO_RESULT_SENSOR_MALFUNCTIONED);
        ASSERT_EQ(0u, c.remove({bo}));
        user.release();
        tuid.release();
        ASSERT_EQ(0u, c.ops.pfnGetNextEnrollment(c.storage, &user, &tuid, nullptr, nullptr));
        EXPECT_EQ(tuid.bytes(), zed);
        EXPECT_EQ(c.ops.pfnGetNextEnrollment(c.storage, &user, &tuid, nullptr, nullptr),
                  KRO_RESULT_GEN_NO_MORE_ENTRIES);
    }
}

// A delete of several TUIDs whose first delete went through a read-back (its reply was
// lost after the sensor carried it out) reads the sensor again for the next TUIDs.
TEST_F(StorageDatabase, TheTuidsAfterAReadBackAreStillDeleted) {
    const Bytes ann = sensor.newTemplate(1), bo = sensor.newTemplate(2), cy = sensor.newTemplate(3);
    ASSERT_EQ(0u, client.add("ann", 1, ann));
    ASSERT_EQ(0u, client.add("bo", 2, bo));
    ASSERT_EQ(0u, client.add("cy", 3, cy));
    fake().loseReplyOf(163);
    u32 deleted = 0;
    EXPECT_EQ(0u, client.remove({ann, bo}, &deleted));
    EXPECT_EQ(deleted, 2u);
    EXPECT_FALSE(sensor.holds(ann));
    EXPECT_FALSE(sensor.holds(bo));
    auto list = client.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, cy);
}

// The module's own cleanup is followed only when it erased as many slots as the DB-info
// record before it counted deleted: another host's delete and enrolment between that
// record and the cleanup leave the cleanup erasing more, and the cache is built again.
TEST_F(StorageDatabase, AnOwnCleanupAfterAnotherHostsChangesRebuildsTheCache) {
    FakeStorageSensor fresh(Capacity{3, 16, 64});
    StorageClient a(&fresh);
    ASSERT_EQ(0u, a.init());
    ASSERT_EQ(0u, a.open());
    const Bytes ann = fresh.newTemplate(1), cy = fresh.newTemplate(2), dan = fresh.newTemplate(3);
    ASSERT_EQ(0u, a.add("ann", 1, ann));
    ASSERT_EQ(0u, a.add("cy", 2, cy));
    ASSERT_EQ(0u, a.add("dan", 3, dan));
    ASSERT_EQ(a.enumerate().size(), 3u);
    // A's delete of dan leaves a deleted user slot in a full pool: the DB-info request
    // after it asks for a cleanup. Between that request's reply and the cleanup another
    // host deletes ann and enrols bo.
    const Bytes bo = fresh.newTemplate(4);
    bool done = false;
    fresh.fake.onReply = [&](const Bytes& request, Bytes&) {
        if (done || request[0] != 158 || fresh.fake.db.find(idFrom(dan.data())) != nullptr) return;
        done = true;
        FakeSensorDatabase& db = fresh.fake.db;
        const Id annId = idFrom(ann.data());
        const Id annUser = db.find(annId)->parent;
        for (auto& o : db.objects)
            if (o.id == annUser || o.id == annId || (o.type == 3 && o.parent == annId)) o.deleted = true;
        Id user = db.createObject(1, filledId(0), 0, Bytes());
        const Id boId = idFrom(bo.data());
        db.createObject(2, user, 0, Bytes(), &boId);
        Bytes payload = tagRecord(0, bo);
        putBytes(&payload, tagRecord(1, userId("bo")));
        putBytes(&payload, tagRecord(2, le32Bytes(4)));
        db.createObject(3, boId, 0, payload);
    };
    ASSERT_EQ(0u, a.remove({dan}));
    ASSERT_TRUE(done);
    fresh.fake.onReply = nullptr;
    ASSERT_EQ(0u, a.close());
    ASSERT_EQ(0u, a.open());
    std::vector<Bytes> listed;
    for (const auto& e : a.enumerate()) listed.push_back(e.tuid);
    EXPECT_EQ(listed, (std::vector<Bytes>{cy, bo}));
}

TEST_F(StorageDatabase, FailedCacheBuildLeavesNothingAndIsRetried) {
    ASSERT_EQ(0u, client.add("ann", 1, sensor.newTemplate(1)));
    StorageClient other(&sensor);
    ASSERT_EQ(0u, other.init());
    ASSERT_EQ(0u, other.open());
    fake().failNext(159, KRO_RESULT_SENSOR_MALFUNCTIONED, 1);
    u32 end = 0;
    EXPECT_TRUE(other.enumerate(nullptr, &end).empty());
    EXPECT_EQ(end, KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(other.enumerate().size(), 1u);
}

TEST_F(StorageDatabase, SnapshotInIsValidatedWhole) {
    ASSERT_EQ(0u, client.add("dan", 7, sensor.newTemplate(1)));
    Bytes good;
    ASSERT_EQ(0u, client.getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &good));
    Bytes twoEntries = good;
    twoEntries[0] = 2;  // claims an entry it does not hold
    Bytes trailing = good;
    trailing.push_back(0);
    // One entry: id, then the user id's length and bytes, then the reserved length.
    const size_t reservedAt = 2 + 16 + 4 + userId("dan").size();
    ASSERT_GE(good.size(), reservedAt + 4);
    Bytes reserved = good;
    reserved[reservedAt] = 1;  // reserved length must be 0
    for (const Bytes& bad : {twoEntries, trailing, reserved, Bytes(good.begin(), good.end() - 1), hex("01")}) {
        EXPECT_EQ(client.setBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, bad), KRO_RESULT_GEN_BAD_PARAM);
        EXPECT_EQ(client.enumerate().size(), 1u);
    }
    // A valid snapshot replaces the cache.
    ASSERT_EQ(0u, client.setBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, hex("0000")));
    EXPECT_TRUE(client.enumerate().empty());
}

TEST_F(StorageDatabase, ParameterBlobIds) {
    Bytes out;
    EXPECT_EQ(client.getBlob(0, &out), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(client.getBlob(1, &out), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(client.getBlob(4, &out), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(client.setBlob(0, hex("01")), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(client.setBlob(3, hex("01")), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(client.setBlob(4, hex("01")), KRO_RESULT_GEN_BAD_PARAM);
    BlobData empty = {0, nullptr};
    EXPECT_EQ(client.ops.pfnSetParameterBlob(client.module, 1, &empty), KRO_RESULT_GEN_NULL_POINTER);
    u32 value = 5;
    EXPECT_EQ(client.ops.pfnGetParameter(client.module, 1, &value), 0u);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(client.ops.pfnSetParameter(client.module, 1, 1), 0u);
    EXPECT_EQ(client.ops.pfnGetParameter(client.module, 1, nullptr), KRO_RESULT_GEN_BAD_PARAM);
}

TEST_F(StorageDatabase, ModuleDefinition) {
    const VykModuleDef* def = vykGetModuleDef(0);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def, vykGetModuleDef(1));
    EXPECT_EQ(vykGetModuleDef(2), nullptr);
    EXPECT_STREQ(def->name, "Orbin Storage Module");
    EXPECT_STREQ(def->version, "Unknown");
    EXPECT_EQ(def->iface.version, 0x10000u);
    EXPECT_EQ(def->iface.pfnReserved20, nullptr);
    Bytes data;
    EXPECT_EQ(client.ops.pfnGetEnrollmentProperty(client.storage, nullptr, nullptr, nullptr), 0u);
}

// Every operation given a null handle or pointer answers a failure, never 0.
TEST(StorageArguments, NullArgumentsNeverAnswerSuccess) {
    const VykModuleInterface& ops = vykGetModuleDef(0)->iface;
    OrbinStorageModule* module = nullptr;
    ASSERT_EQ(0u, ops.pfnInitModule(&module));
    BlobData b = {0, nullptr};
    u32 count = 3;
    struct Case {
        const char* name;
        u32 result;
        u32 expected;
    } cases[] = {
        {"init", ops.pfnInitModule(nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"uninit", ops.pfnUninitModule(nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"open", ops.pfnOpen(module, nullptr, nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"close", ops.pfnClose(nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"add", ops.pfnAddEnrollment(nullptr, &b, &b, &b, &b), KRO_RESULT_GEN_BAD_PARAM},
        {"modify", ops.pfnModifyEnrollment(nullptr, &b, &b, &b, &b), KRO_RESULT_GEN_ERROR},
        {"setEnrollmentProperty", ops.pfnSetEnrollmentProperty(nullptr, &b, &b, &b), KRO_RESULT_GEN_ERROR},
        {"getEnrollmentProperty", ops.pfnGetEnrollmentProperty(nullptr, &b, &b, &b), KRO_RESULT_GEN_ERROR},
        {"deleteEnrollmentProperty", ops.pfnDeleteEnrollmentProperty(nullptr, &b, &b), KRO_RESULT_GEN_ERROR},
        {"getTemplateProperty", ops.pfnGetTemplateProperty(nullptr, &b, &b, &b), KRO_RESULT_GEN_BAD_PARAM},
        {"setTemplateProperty", ops.pfnSetTemplateProperty(nullptr, &b, &b, &b), KRO_RESULT_GEN_BAD_PARAM},
        {"deleteTemplateProperty", ops.pfnDeleteTemplateProperty(nullptr, &b, &b), KRO_RESULT_GEN_BAD_PARAM},
        {"delete", ops.pfnDeleteEnrollment(nullptr, &b, &count), KRO_RESULT_GEN_NULL_POINTER},
        {"first", ops.pfnGetFirstEnrollment(nullptr, &b, &b, &b, &b), KRO_RESULT_GEN_NULL_POINTER},
        {"next", ops.pfnGetNextEnrollment(nullptr, &b, &b, &b, &b), KRO_RESULT_GEN_ERROR},
        {"setCommonProperty", ops.pfnSetCommonProperty(nullptr, &b, &b), KRO_RESULT_GEN_INVALID},
        {"getCommonProperty", ops.pfnGetCommonProperty(nullptr, &b, &b), KRO_RESULT_GEN_ERROR},
        {"deleteCommonProperty", ops.pfnDeleteCommonProperty(nullptr, &b), KRO_RESULT_GEN_ERROR},
        {"releaseBlob", ops.pfnReleaseBlob(nullptr, 0, nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"erase", ops.pfnDatabaseErase(nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"getParameter", ops.pfnGetParameter(nullptr, 0, nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"setParameter", ops.pfnSetParameter(nullptr, 0, 0), KRO_RESULT_GEN_NULL_POINTER},
        {"getParameterBlob", ops.pfnGetParameterBlob(module, 2, nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"setParameterBlob", ops.pfnSetParameterBlob(nullptr, 2, &b), KRO_RESULT_GEN_NULL_POINTER},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    EXPECT_EQ(count, 0u);
    // Storage opened but null pointer arguments.
    FakeStorageSensor sensor;
    ZelStorageOpenData pair = {sensor.handle(), sensor.iface()};
    BlobData in = {8, reinterpret_cast<u8*>(&pair)};
    OrbinStorageContext* storage = nullptr;
    ASSERT_EQ(0u, ops.pfnOpen(module, &in, &storage));
    EXPECT_EQ(ops.pfnDeleteEnrollment(storage, nullptr, &count), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(ops.pfnDeleteEnrollment(storage, &b, nullptr), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(ops.pfnAddEnrollment(storage, nullptr, &b, &b, &b), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(ops.pfnGetCommonProperty(storage, &b, nullptr), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(ops.pfnSetCommonProperty(storage, nullptr, &b), KRO_RESULT_GEN_BAD_PARAM);
    ZelStorageOpenData noSensor = {nullptr, sensor.iface()};
    BlobData noSensorBlob = {8, reinterpret_cast<u8*>(&noSensor)};
    EXPECT_EQ(ops.pfnOpen(module, &noSensorBlob, &storage), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(0u, ops.pfnClose(storage));
    // A closed storage sends nothing and says so.
    EXPECT_EQ(ops.pfnDatabaseErase(storage), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(0u, ops.pfnUninitModule(module));
    EXPECT_TRUE(sensor.fake.exchanges.size() == 1);
}

}  // namespace
