// Every reply of every storage command cut short or changed byte by byte: the module
// answers a defined status, reads nothing outside the reply (the sanitizer build
// checks) and leaves no tracked memory behind.
#include <gtest/gtest.h>

#include "storageTestSupport.h"

using namespace zeltest;

namespace {

// Builds one whole enrolment: a user container, a type-2 template with the given TUID under it,
// and a type-3 payload under the template holding tag 0 (the TUID), tag 1 (the user id) and tag 2
// (the finger as little-endian four bytes); returns the TUID.
Id seedEnrolment(FakeSensorDatabase& db, uint8_t tuidByte, const std::string& name, uint32_t finger) {
    Id user = db.createObject(1, filledId(0), 0, Bytes());
    Id tuid = filledId(tuidByte);
    db.createObject(2, user, 0, Bytes(), &tuid);
    Bytes payload = tagRecord(0, bytesOf(tuid));
    putBytes(&payload, tagRecord(1, userId(name)));
    putBytes(&payload, tagRecord(2, le32Bytes(finger)));
    db.createObject(3, tuid, 0, payload);
    return tuid;
}

// A property payload: tag 4 carries the property id, then tag 5 its data.
Bytes property(const Bytes& id, const Bytes& data) {
    Bytes out = tagRecord(4, id);
    putBytes(&out, tagRecord(5, data));
    return out;
}

// Runs the body against a fresh fake with the hook installed, between init/open and
// close/uninit, collecting every status.
std::vector<u32> runStorage(const std::function<void(FakeSensorDatabase&)>& seed,
                            const std::function<void(StorageClient&, std::vector<u32>&)>& body, ReplyHook hook,
                            std::vector<Bytes>* pReplies) {
    // A fresh sensor for each run, so every truncated or changed reply meets the same seeded
    // database.
    FakeStorageSensor sensor;
    seed(sensor.fake.db);
    // The hook is set before init, so the DB-info reply of the first open is mutated too.
    sensor.fake.mutate = hook;
    std::vector<u32> statuses;
    {
        StorageClient client(&sensor);
        statuses.push_back(client.init());
        statuses.push_back(client.open());
        // A run whose init or open fails still returns those two statuses, without the body.
        if (statuses.back() == 0) body(client, statuses);
    }
    if (pReplies != nullptr) {
        // Replies are copied in exchange order, one per exchange.
        for (const auto& e : sensor.fake.exchanges) pReplies->push_back(e.reply);
    }
    return statuses;
}

TEST(StorageMutation, EnumerationAndSnapshot) {
    auto seed = [](FakeSensorDatabase& db) {
        Id a = seedEnrolment(db, 0x11, "ann", 1);
        seedEnrolment(db, 0x12, "bo", 2);
        // A property payload under ann's template, so the cache build meets a payload that is not
        // an enrolment.
        db.createObject(3, a, 0, property(hex("10000000"), hex("01")));
    };
    auto body = [](StorageClient& client, std::vector<u32>& statuses) {
        u32 end = 0;
        client.enumerate(nullptr, &end);
        statuses.push_back(end);
        Bytes out;
        statuses.push_back(client.getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &out));
        statuses.push_back(client.getBlob(VYK_PARAM_BLOB_RECORD_COUNT, &out));
    };
    // Each mutated run goes through runStorage; the count returned must exceed 100, which shows
    // the replies were varied many times over.
    size_t runs = truncateAndMutate(
        [&](ReplyHook hook, std::vector<Bytes>* replies) { return runStorage(seed, body, hook, replies); });
    EXPECT_GT(runs, 100u);
}

TEST(StorageMutation, TemplateAndCommonProperties) {
    auto seed = [](FakeSensorDatabase& db) {
        Id t = seedEnrolment(db, 0x21, "cy", 3);
        db.createObject(3, t, 0, property(hex("10000000"), hex("01")));
    };
    auto body = [](StorageClient& client, std::vector<u32>& statuses) {
        Bytes data;
        // Template properties first, then common ones, each set before its get and delete, so the
        // get and delete find a value when no reply is damaged.
        statuses.push_back(client.setTemplateProperty(tuidOf(0x21), hex("10000000"), hex("0202")));
        statuses.push_back(client.getTemplateProperty(tuidOf(0x21), hex("10000000"), &data));
        statuses.push_back(client.deleteTemplateProperty(tuidOf(0x21), hex("10000000")));
        statuses.push_back(client.setCommonProperty(hex("01000000"), hex("a1")));
        statuses.push_back(client.getCommonProperty(hex("01000000"), &data));
        statuses.push_back(client.deleteCommonProperty(hex("01000000")));
    };
    size_t runs = truncateAndMutate(
        [&](ReplyHook hook, std::vector<Bytes>* replies) { return runStorage(seed, body, hook, replies); });
    EXPECT_GT(runs, 100u);
}

TEST(StorageMutation, EnrolDeleteCleanupAndErase) {
    auto seed = [](FakeSensorDatabase& db) {
        // No free user slot and one deleted user: the first DB info asks for a cleanup.
        db.userSlots = 4;
        seedEnrolment(db, 0x31, "dee", 1);
        Id gone = db.createObject(1, filledId(0), 0, Bytes());
        db.createObject(1, filledId(0), 0, Bytes());
        db.createObject(1, filledId(0), 0, Bytes());
        for (auto& o : db.objects)
            if (o.id == gone) o.deleted = true;
    };
    auto body = [](StorageClient& client, std::vector<u32>& statuses) {
        // The first add meets the full user slots left by the seed.
        statuses.push_back(client.add("eve", 2, tuidOf(0x32)));
        u32 end = 0;
        client.enumerate(nullptr, &end);
        statuses.push_back(end);
        statuses.push_back(client.add("eve", 3, tuidOf(0x33)));
        // Removes the seeded enrolment and the first one added here; 0x33 stays until the erase.
        statuses.push_back(client.remove({tuidOf(0x31), tuidOf(0x32)}));
        statuses.push_back(client.erase());
    };
    size_t runs = truncateAndMutate(
        [&](ReplyHook hook, std::vector<Bytes>* replies) { return runStorage(seed, body, hook, replies); });
    EXPECT_GT(runs, 100u);
}

}  // namespace
