// Storage end to end on the virtual sensor, for what only a sensor with a life of its
// own shows: the database outlives a device reset and the process (its flash), the
// enrolment in progress does not, ids are never given twice, and a failure after
// the sensor took a commit leaves no duplicate behind. The sensor is paired and every
// frame travels inside its TLS session.
#include <gtest/gtest.h>

#include <functional>

#include "logCapture.h"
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

// A virtual sensor holding the enrolments of ann and bo, added by `client`.
class StorageVirtualTwoUsers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sensor.orbin.ready());
        ASSERT_EQ(0u, client.init());
        ASSERT_EQ(0u, client.open());
        ASSERT_EQ(0u, client.add("ann", 1, sensor.newTemplate(1)));
        ASSERT_EQ(0u, client.add("bo", 2, sensor.newTemplate(2)));
        sensor.finishEnrolment();
    }
    VirtualStorageSensor sensor;
    StorageClient client{&sensor};
};

// A cache build whose read of an enrolment payload fails: the info or the data
// request (160, 161) of the first or the second enrolment, its reply cut, refused, or
// failing its checks. The enumeration fails whole instead of listing one user; the
// cache stays unbuilt, and the next enumeration lists both. An info that came whole
// but names a data size beyond what the host reads is read once more, and the good
// second reply lists both at once.
TEST_F(StorageVirtualTwoUsers, AFailedReadFailsTheCacheBuildWhole) {
    for (uint8_t command : {160, 161}) {
        for (unsigned object : {0u, 1u}) {
            for (auto kind : {vsensor::ReplyFault::Kind::Truncate, vsensor::ReplyFault::Kind::Status,
                              vsensor::ReplyFault::Kind::Corrupt}) {
                SCOPED_TRACE("command " + std::to_string(command) + ", object " + std::to_string(object) +
                             ", fault " + std::to_string(static_cast<int>(kind)));
                StorageClient fresh(&sensor);
                ASSERT_EQ(0u, fresh.init());
                ASSERT_EQ(0u, fresh.open());
                vsensor::ReplyFault fault;
                fault.command = command;
                fault.skip = object;
                fault.kind = kind;
                fault.length = 1;
                fault.status = 0x0404;
                // The info's data size, or the data's length: a size the reply cannot hold.
                fault.offset = command == 160 ? 51 : 6;
                sensor.orbin.scenario().arm(fault);
                u32 end = 0;
                if (command == 160 && kind == vsensor::ReplyFault::Kind::Corrupt) {
                    EXPECT_EQ(fresh.enumerate(nullptr, &end).size(), 2u);
                    EXPECT_EQ(end, static_cast<u32>(KRO_RESULT_GEN_NO_MORE_ENTRIES));
                } else {
                    EXPECT_TRUE(fresh.enumerate(nullptr, &end).empty());
                    EXPECT_NE(end, 0u);
                    EXPECT_NE(end, static_cast<u32>(KRO_RESULT_GEN_NO_MORE_ENTRIES));
                }
                sensor.orbin.scenario().clearFaults();
                EXPECT_EQ(fresh.enumerate().size(), 2u);
            }
        }
    }
    EXPECT_EQ(sensor.protocolFaults(), 0u);
}

// A reply of an enrolment payload damaged on its way, so that its data still unpacks
// but lacks a tag (a tag byte) or does not unpack (a length byte): the payload is read
// once more and both users are listed. The same damage on both reads stands for a
// payload damaged on the sensor: it is passed over with a warning and the other user
// is listed; the next operation reads it again and, with good replies, lists both.
TEST_F(StorageVirtualTwoUsers, ADamagedPayloadReplyIsReadOnceMore) {
    // Reply bytes: [u16 status][2 bytes][u32 length][data]; the data's first record is
    // [u16 tag][u32 length][bytes].
    const struct {
        size_t offset;
        unsigned skip;
        unsigned count;
        size_t listed;
    } cases[] = {{8, 0, 1, 2}, {9, 0, 1, 2}, {12, 1, 1, 2}, {8, 0, 2, 1}, {12, 1, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", skip " + std::to_string(c.skip) + ", count " +
                     std::to_string(c.count));
        StorageClient fresh(&sensor);
        ASSERT_EQ(0u, fresh.init());
        ASSERT_EQ(0u, fresh.open());
        vsensor::ReplyFault fault;
        fault.kind = vsensor::ReplyFault::Kind::Corrupt;
        fault.command = 161;
        fault.offset = c.offset;
        fault.skip = c.skip;
        fault.count = c.count;
        sensor.orbin.scenario().arm(fault);
        LogCapture log;
        u32 end = 0;
        EXPECT_EQ(fresh.enumerate(nullptr, &end).size(), c.listed);
        EXPECT_EQ(end, static_cast<u32>(KRO_RESULT_GEN_NO_MORE_ENTRIES));
        EXPECT_EQ(log.contains("is damaged on the sensor: it is passed over."), c.listed == 1);
        sensor.orbin.scenario().clearFaults();
        ASSERT_EQ(0u, fresh.close());
        ASSERT_EQ(0u, fresh.open());
        EXPECT_EQ(fresh.enumerate().size(), 2u);
    }
    EXPECT_EQ(sensor.protocolFaults(), 0u);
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
    Bytes t2;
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

// A change whose frame reached the sensor but whose answer is a failure: the reply
// was cut after the sensor carried the change out, or the sensor refused it (a
// status alone: the command did not run). The storage module reads back what the
// sensor holds before it answers, so the answer is 0 exactly when the sensor holds
// the change, and the enumeration that follows agrees with the sensor.
TEST_F(StorageVirtualCommit, AChangeIsAnswered0ExactlyWhenTheSensorHoldsIt) {
    const Bytes kId = hex("10000000");
    const Bytes kAllTemplates(16, 0xFF);
    struct Row {
        const char* name;
        uint8_t command;
        unsigned skip;                      // replies of the command that pass first
        std::function<void()> before;       // sets the stage (not faulted)
        std::function<u32()> change;
        std::function<bool()> sensorHolds;  // asked of the sensor itself
    };
    // Every row starts from "ann" enrolled (template t) with one template property, on
    // a cache built from the sensor, and a finished enrolment (t2) waiting for its commit.
    auto objects = [this](const Bytes& parent) { return sensor.objectCount(3, parent); };
    const Row rows[] = {
        {"enrolment commit", 150, 0, [] {}, [&] { return client.add("bo", 2, t2); }, [&] { return sensor.holds(t2); }},
        {"template property write", 162, 0, [] {},
         [&] { return client.setTemplateProperty(t, hex("20000000"), hex("beef")); },
         [&] { return objects(t) == 3; }},
        {"common property container write", 162, 0, [] {},
         [&] { return client.setCommonProperty(kId, hex("77")); },
         [&] { return sensor.objectCount(1, Bytes(16, 0)) == 2; }},
        {"common property write", 162, 0, [&] { ASSERT_EQ(0u, client.setCommonProperty(kId, hex("02"))); },
         [&] { return client.setCommonProperty(kId, hex("77")); },
         [&] { Bytes data; return client.getCommonProperty(kId, &data) == 0 && data == hex("77"); }},
        {"enrolment delete", 163, 0, [] {}, [&] { return client.remove({t}); }, [&] { return !sensor.holds(t); }},
        {"template property delete", 163, 0, [] {}, [&] { return client.deleteTemplateProperty(t, kId); },
         [&] { return objects(t) == 1; }},
        {"common property delete", 163, 0, [&] { ASSERT_EQ(0u, client.setCommonProperty(kId, hex("02"))); },
         [&] { return client.deleteCommonProperty(kId); },
         [&] { Bytes data; return client.getCommonProperty(kId, &data) == KRO_RESULT_GEN_OBJECT_DOESNT_EXIST; }},
        {"database format", 165, 0, [] {}, [&] { return client.erase(); },
         [&] { return sensor.objectCount(2, kAllTemplates) == 0; }},
    };
    for (const Row& row : rows) {
        for (bool carriedOut : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (carriedOut ? ", reply cut" : ", refused"));
            ASSERT_EQ(0u, client.erase());
            t = sensor.newTemplate(1);
            ASSERT_EQ(0u, client.add("ann", 1, t));
            ASSERT_EQ(0u, client.setTemplateProperty(t, kId, hex("01")));
            t2 = sensor.newTemplate(2);  // waits for its commit
            row.before();
            vsensor::ReplyFault fault;
            fault.command = row.command;
            fault.skip = row.skip;
            if (carriedOut) {
                fault.kind = vsensor::ReplyFault::Kind::Truncate;
                fault.length = 1;
            } else {
                fault.kind = vsensor::ReplyFault::Kind::Status;
                fault.status = 0x0404;
            }
            sensor.orbin.scenario().arm(fault);
            LogCapture log;
            EXPECT_EQ(row.change(), carriedOut ? 0u : static_cast<u32>(KRO_RESULT_GEN_OPERATION_DENIED));
            EXPECT_TRUE(log.contains("reading back what the sensor holds")) << log.text();
            sensor.orbin.scenario().clearFaults();
            EXPECT_EQ(row.sensorHolds(), carriedOut);
            // The host's list is the sensor's.
            std::vector<Bytes> listed;
            for (const Enrolment& e : client.enumerate()) listed.push_back(e.tuid);
            std::vector<Bytes> held;
            for (const Bytes& tuid : {t, t2})
                if (sensor.holds(tuid)) held.push_back(tuid);
            EXPECT_EQ(listed, held);
        }
    }
    EXPECT_EQ(sensor.protocolFaults(), 0u);
}

// When the read-back fails too, the change's failure is answered and the cache left
// unbuilt: the next enumeration reads the sensor, and a retry of the commit finds
// the enrolment there and sends nothing.
TEST_F(StorageVirtualCommit, AFailedReadBackAnswersTheFailureAndLeavesTheCacheUnbuilt) {
    sensor.orbin.scenario().truncateReply(150, 1);
    sensor.orbin.scenario().forceStatus(158, 0x0401);
    EXPECT_EQ(client.add("ann", 1, t), KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_TRUE(sensor.holds(t));
    auto list = client.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, t);
    const size_t commits = sensor.commandsSent(150);
    EXPECT_EQ(client.add("ann", 1, t), KRO_RESULT_GEN_ALREADY_ENROLLED);
    EXPECT_EQ(sensor.commandsSent(150), commits);
    EXPECT_EQ(sensor.protocolFaults(), 0u);
}

}  // namespace
