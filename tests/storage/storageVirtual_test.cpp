// Storage end to end on the virtual sensor, for what only a sensor with a life of its
// own shows: the database outlives a device reset and the process (its flash), the
// enrolment in progress does not, ids are never given twice, and a failure after
// the sensor took a commit leaves no duplicate behind. The sensor is paired and every
// frame travels inside its TLS session.
#include <gtest/gtest.h>

#include "virtualStorageSensor.h"
#include "zelTest.h"

using namespace zeltest;

namespace {

// A matcher module bound to the sensor, as the engine binds it.
class Matcher {
public:
    explicit Matcher(VirtualOrbin& orbin) {
        EXPECT_EQ(0u, mis().pfnInitModule(&module));
        BlobData iface = {8, reinterpret_cast<u8*>(const_cast<VobModuleInterface*>(orbin.iface()))};
        BlobData handle = {8, reinterpret_cast<u8*>(orbin.handle())};
        EXPECT_EQ(0u, mis().pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_INTERFACE, &iface));
        EXPECT_EQ(0u, mis().pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_HANDLE, &handle));
    }
    ~Matcher() {
        if (session != nullptr) mis().pfnEnrollFinish(session);
        EXPECT_EQ(0u, mis().pfnUninitModule(module));
    }
    u32 addImage(ZelEnrollStatus* pStatus) {
        return mis().pfnEnrollAddImage(session, nullptr, nullptr, pStatus->matcherArea, pStatus);
    }
    MisModuleContext* module = nullptr;
    MisEnrollSession* session = nullptr;
};

TEST(StorageVirtual, DatabaseSurvivesAResetTheEnrolmentInProgressDoesNot) {
    VirtualStorageSensor sensor;
    ASSERT_TRUE(sensor.orbin.ready());
    StorageClient client(&sensor);
    ASSERT_EQ(0u, client.init());
    ASSERT_EQ(0u, client.open());
    Bytes ann = sensor.newTemplate(1);
    ASSERT_EQ(0u, client.add("ann", 1, ann));
    ASSERT_EQ(0u, client.setCommonProperty(hex("01000000"), hex("c0ffee")));
    sensor.finishEnrolment();

    // An enrolment half done when the device resets.
    Matcher matcher(sensor.orbin);
    ASSERT_EQ(0u, mis().pfnEnrollStart(matcher.module, &matcher.session));
    ZelEnrollStatus status = {};
    for (int touch = 0; touch < 2; ++touch) {
        ASSERT_EQ(0u, sensor.orbin.capture(fingerTouch(2)));
        ASSERT_EQ(0u, matcher.addImage(&status));
    }
    EXPECT_EQ(status.progress, 50u);
    const unsigned departures = sensor.orbin.sensor->usb().counters().departures;
    EXPECT_TRUE(sensor.orbin.inSecureSession());
    ASSERT_EQ(0u, sensor.orbin.resetDevice());
    EXPECT_GT(sensor.orbin.sensor->usb().counters().departures, departures);
    EXPECT_TRUE(sensor.orbin.inSecureSession());  // a new session after the reset

    // The sensor forgot the enrolment: no image goes into it, nothing can be committed.
    ASSERT_EQ(0u, sensor.orbin.capture(fingerTouch(2)));
    EXPECT_EQ(matcher.addImage(&status), KRO_RESULT_GEN_OPERATION_DENIED);
    EXPECT_EQ(client.add("bo", 2, tuidOf(0x22)), KRO_RESULT_GEN_OPERATION_DENIED);
    // Its finish still ends the host's session.
    EXPECT_EQ(0u, mis().pfnEnrollFinish(matcher.session));
    matcher.session = nullptr;

    // The database did not forget: a module that builds its cache from the sensor
    // finds the enrolment and the common property.
    StorageClient fresh(&sensor);
    ASSERT_EQ(0u, fresh.init());
    ASSERT_EQ(0u, fresh.open());
    auto list = fresh.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, ann);
    EXPECT_EQ(list[0].userId, userId("ann"));
    Bytes data;
    EXPECT_EQ(0u, fresh.getCommonProperty(hex("01000000"), &data));
    EXPECT_EQ(data, hex("c0ffee"));
}

TEST(StorageVirtual, DatabaseLivesInTheFlashAndIdsAreNeverGivenTwice) {
    ScopedStateDir machine;  // the host's keys, kept by both runs
    TempDir dir;
    vsensor::VirtualSensorConfig config = virtualOrbinConfig();
    config.flashInMemory = false;
    config.flashPath = dir.file("sensor.flash");
    Bytes ann, erased, pairing;
    {
        VirtualStorageSensor sensor(config, Bytes());
        ASSERT_TRUE(sensor.orbin.ready());
        StorageClient client(&sensor);
        ASSERT_EQ(0u, client.init());
        ASSERT_EQ(0u, client.open());
        erased = sensor.newTemplate(3);
        ASSERT_EQ(0u, client.add("gone", 3, erased));
        ASSERT_EQ(0u, client.erase());
        ann = sensor.newTemplate(1);
        ASSERT_EQ(0u, client.add("ann", 1, ann));
        ASSERT_EQ(0u, client.setTemplateProperty(ann, hex("10000000"), hex("5a5a")));
        pairing = sensor.orbin.pairingData;
    }
    // The next process: the same flash file, the pairing data the host kept.
    VirtualStorageSensor sensor(config, pairing);
    ASSERT_TRUE(sensor.orbin.ready());
    StorageClient client(&sensor);
    ASSERT_EQ(0u, client.init());
    ASSERT_EQ(0u, client.open());
    auto list = client.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, ann);
    Bytes data;
    EXPECT_EQ(0u, client.getTemplateProperty(ann, hex("10000000"), &data));
    EXPECT_EQ(data, hex("5a5a"));
    // A new template gets an id that no earlier object had, the erased ones included.
    Bytes next = sensor.newTemplate(2);
    EXPECT_NE(next, ann);
    EXPECT_NE(next, erased);
    EXPECT_NE(ann, erased);
    ASSERT_EQ(0u, client.add("bo", 2, next));
    EXPECT_EQ(client.enumerate().size(), 2u);
}

// A storage module with its cache built over an empty database, and a finished
// enrolment in the sensor waiting for its commit.
class StorageVirtualCommit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sensor.orbin.ready());
        ASSERT_EQ(0u, client.init());
        ASSERT_EQ(0u, client.open());
        ASSERT_TRUE(client.enumerate().empty());  // the cache is built
        t = sensor.newTemplate(1);
    }
    VirtualStorageSensor sensor;
    StorageClient client{&sensor};
    Bytes t;
};

TEST_F(StorageVirtualCommit, FailureAfterTheCommitLeavesNoDuplicate) {
    // The sensor takes the commit; the DB-info request that follows it fails.
    sensor.orbin.scenario().forceStatus(158, 0x0401);
    ASSERT_EQ(0u, client.add("ann", 1, t));
    auto list = client.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, t);
    // The retry is refused before anything is sent, and the sensor would refuse it too.
    EXPECT_EQ(client.add("ann", 1, t), KRO_RESULT_GEN_ALREADY_ENROLLED);
    EXPECT_EQ(sensor.commandsSent(150), 1u + 4 + 1);  // start, four images, one commit
    // A module that has not read the sensor yet reads it before committing, and finds
    // the enrolment there.
    StorageClient fresh(&sensor);
    ASSERT_EQ(0u, fresh.init());
    ASSERT_EQ(0u, fresh.open());
    EXPECT_EQ(fresh.add("ann", 1, t), KRO_RESULT_GEN_ALREADY_ENROLLED);
    EXPECT_EQ(sensor.commandsSent(150), 1u + 4 + 1);
    EXPECT_EQ(fresh.enumerate().size(), 1u);
}

// The sensor carries out a commit and a delete whose replies are cut to one byte:
// the host reports the failure, and then lists what the sensor holds; a retry of the
// commit finds the enrolment there and sends nothing.
TEST_F(StorageVirtualCommit, ChangeWithACutReplyLeavesTheCacheAgreeingWithTheSensor) {
    sensor.orbin.scenario().truncateReply(150, 1);
    EXPECT_EQ(client.add("ann", 1, t), KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_TRUE(sensor.holds(t));
    auto list = client.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, t);
    const size_t commits = sensor.commandsSent(150);
    EXPECT_EQ(client.add("ann", 1, t), KRO_RESULT_GEN_ALREADY_ENROLLED);
    EXPECT_EQ(sensor.commandsSent(150), commits);

    sensor.orbin.scenario().truncateReply(163, 1);
    u32 deleted = 9;
    EXPECT_EQ(client.remove({t}, &deleted), KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_FALSE(sensor.holds(t));
    EXPECT_TRUE(client.enumerate().empty());
    // Nothing is left to delete, and nothing fails.
    EXPECT_EQ(client.remove({t}, &deleted), 0u);
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(sensor.protocolFaults(), 0u);
}

}  // namespace
