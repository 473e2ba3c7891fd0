// The storage module's frames, pinned byte for byte (expected bytes written by hand
// from the command layouts), and the sizes of its payloads and cache snapshots.
#include <gtest/gtest.h>

#include "storageTestSupport.h"

using namespace zeltest;

namespace {

std::string repeat(const std::string& hexByte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += hexByte;
    return out;
}

class StorageFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, client.init());
        ASSERT_EQ(0u, client.open());
    }
    // A template as an enrolment commit leaves it, without going through the module.
    Id plantTemplate(uint8_t tuidByte, const Bytes& payload) {
        Id user = fake().db.createObject(1, filledId(0), 0, Bytes());
        Id tuid = filledId(tuidByte);
        fake().db.createObject(2, user, 0, Bytes(), &tuid);
        if (!payload.empty()) fake().db.createObject(3, tuid, 0, payload);
        return tuid;
    }
    FakeSensor& fake() { return sensor.fake; }

    FakeStorageSensor sensor;
    StorageClient client{&sensor};
};

TEST_F(StorageFrames, FirstOpenAsksForDbInfoOnce) {
    EXPECT_EQ(fake().commandIds(), std::vector<uint8_t>({158}));
    EXPECT_EQ(fake().exchanges[0].request, hex("9e01"));
    EXPECT_EQ(fake().exchanges[0].capacity, 40u);
    ASSERT_EQ(0u, client.open());
    EXPECT_EQ(fake().exchanges.size(), 1u);
}

TEST_F(StorageFrames, TemplatePropertyWriteOfFortyBytePayloadIs77Bytes) {
    plantTemplate(0x11, Bytes());
    Bytes data;
    for (uint8_t i = 0; i < 24; ++i) data.push_back(i);
    ASSERT_EQ(0u, client.setTemplateProperty(tuidOf(0x11), hex("10000000"), data));
    const Bytes expected = hex(
        "a203010000"
        "11111111111111111111111111111111"
        "0000000000000000"
        "28000000"
        "0400" "04000000" "10000000"
        "0500" "18000000" "000102030405060708090a0b0c0d0e0f1011121314151617"
        "00000000");
    EXPECT_EQ(expected.size(), 77u);
    EXPECT_EQ(fake().last(162).request, expected);
    EXPECT_EQ(fake().last(162).capacity, 20u);
}

TEST_F(StorageFrames, PropertyPayloadOfThreeBytesIs19) {
    plantTemplate(0x12, Bytes());
    ASSERT_EQ(0u, client.setTemplateProperty(tuidOf(0x12), hex("10000000"), hex("aabbcc")));
    const Bytes& frame = fake().last(162).request;
    ASSERT_EQ(frame.size(), 37u + 19u);
    EXPECT_EQ(Bytes(frame.begin() + 29, frame.begin() + 33), hex("13000000"));
    EXPECT_EQ(Bytes(frame.begin() + 33, frame.end() - 4), hex("0400" "04000000" "10000000" "0500" "03000000" "aabbcc"));
}

TEST_F(StorageFrames, UserContainerWriteIs41Bytes) {
    ASSERT_EQ(0u, client.setCommonProperty(hex("01000000"), hex("55")));
    const Bytes expected = hex("a201010000" "01000000" + repeat("00", 32));
    EXPECT_EQ(expected.size(), 41u);
    // The first write of a fresh database is the container.
    for (const auto& e : fake().exchanges) {
        if (e.request[0] == 162) {
            EXPECT_EQ(e.request, expected);
            break;
        }
    }
}

TEST_F(StorageFrames, CommitOfSixtyBytePayloadIs73Bytes) {
    // 21 letters and the zero: 22 bytes of user id; with the TUID and the sub-id the
    // payload is 22 + 28 + 10 = 60 bytes.
    ASSERT_EQ(0u, client.add("abcdefghijklmnopqrstu", 5, tuidOf(0x22)));
    const Bytes expected = hex(
        "96" "03000000" "00000000" "3c000000"
        "0000" "10000000" "22222222222222222222222222222222"
        "0100" "16000000" "6162636465666768696a6b6c6d6e6f7071727374" "7500"
        "0200" "04000000" "05000000");
    EXPECT_EQ(expected.size(), 73u);
    EXPECT_EQ(fake().last(150).request, expected);
    EXPECT_EQ(fake().last(150).capacity, 2u);
}

TEST_F(StorageFrames, EnrolmentPayloadOfThreeLetterNameIs42Bytes) {
    ASSERT_EQ(0u, client.add("bob", 2, tuidOf(0x23)));
    const Bytes& frame = fake().last(150).request;
    ASSERT_EQ(frame.size(), 13u + 42u);
    EXPECT_EQ(Bytes(frame.begin() + 13, frame.end()),
              hex("0000" "10000000" + repeat("23", 16) + "0100" "04000000" "626f6200" "0200" "04000000" "02000000"));
}

TEST_F(StorageFrames, AdditionalTemplateDataGoesIntoTheNextEnrolmentOnly) {
    ASSERT_EQ(0u, client.setBlob(VYK_PARAM_BLOB_ADDITIONAL_TEMPLATE_DATA, hex("c0ffee")));
    ASSERT_EQ(0u, client.add("amy", 1, tuidOf(0x31)));
    Bytes payload(fake().last(150).request.begin() + 13, fake().last(150).request.end());
    Bytes value;
    ASSERT_TRUE(findTag(payload, 3, &value));
    EXPECT_EQ(value, hex("c0ffee"));
    ASSERT_EQ(0u, client.add("amy", 2, tuidOf(0x32)));
    payload.assign(fake().last(150).request.begin() + 13, fake().last(150).request.end());
    EXPECT_FALSE(findTag(payload, 3, &value));
    // Set again after it was consumed: the new data, nothing of the old.
    ASSERT_EQ(0u, client.setBlob(VYK_PARAM_BLOB_ADDITIONAL_TEMPLATE_DATA, hex("beef")));
    ASSERT_EQ(0u, client.add("amy", 3, tuidOf(0x33)));
    payload.assign(fake().last(150).request.begin() + 13, fake().last(150).request.end());
    ASSERT_TRUE(findTag(payload, 3, &value));
    EXPECT_EQ(value, hex("beef"));
}

TEST_F(StorageFrames, ListReplyThatHoldsFewerIdsThanItCountsIsRefused) {
    plantTemplate(0x44, Bytes());
    Bytes reply = hex("0000" "0500");  // five ids announced, one carried
    putBytes(&reply, tuidOf(0x44));
    fake().script(159, reply);
    u32 end = 0;
    EXPECT_TRUE(client.enumerate(nullptr, &end).empty());
    EXPECT_EQ(end, KRO_RESULT_SENSOR_MALFUNCTIONED);
}

TEST_F(StorageFrames, DbInfoTriggersCleanupOnlyWithoutFreeUserSlots) {
    for (uint16_t available : {0, 1}) {
        SCOPED_TRACE(available);
        FakeStorageSensor other;
        other.fake.db.userSlots = static_cast<uint16_t>(3 + available);
        Id a = other.fake.db.createObject(1, filledId(0), 0, Bytes());
        other.fake.db.createObject(1, filledId(0), 0, Bytes());
        other.fake.db.createObject(1, filledId(0), 0, Bytes());
        for (auto& o : other.fake.db.objects)
            if (o.id == a) o.deleted = true;
        StorageClient second(&other);
        ASSERT_EQ(0u, second.init());
        ASSERT_EQ(0u, second.open());
        if (available == 0) {
            EXPECT_EQ(other.fake.commandIds(), std::vector<uint8_t>({158, 164}));
            EXPECT_EQ(other.fake.last(164).request, hex("a401"));
            EXPECT_EQ(other.fake.db.deleted(1), 0u);
        } else {
            EXPECT_EQ(other.fake.commandIds(), std::vector<uint8_t>({158}));
        }
    }
}

TEST_F(StorageFrames, TemplateListAsksForRoomOfEveryTemplate) {
    plantTemplate(0x41, tagRecord(0, tuidOf(0x41)));
    Bytes p1 = tagRecord(0, tuidOf(0x42));
    putBytes(&p1, tagRecord(1, userId("al")));
    putBytes(&p1, tagRecord(2, le32Bytes(1)));
    plantTemplate(0x42, p1);
    plantTemplate(0x43, Bytes());
    client.enumerate();
    const auto& list = fake().exchanges;
    bool seen = false;
    for (const auto& e : list) {
        if (e.request[0] == 159 && e.request[1] == 2) {
            EXPECT_EQ(e.request, hex("9f02000000" "ffffffffffffffffffffffffffffffff"));
            EXPECT_EQ(e.capacity, 4u + 16u * 16u);  // the sensor's 16 template slots
            EXPECT_EQ(e.reply.size(), 52u);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(fake().overflows, 0u);
}

// The cache build reads the counts once and sizes each of its lists from them: per
// template, its payload list, then each payload's info and data.
TEST_F(StorageFrames, CacheBuildReadsTheCountsOnceForAllItsLists) {
    for (uint8_t b : {0x45, 0x46, 0x47}) {
        Bytes payload = tagRecord(0, tuidOf(b));
        putBytes(&payload, tagRecord(1, userId("al")));
        putBytes(&payload, tagRecord(2, le32Bytes(b)));
        plantTemplate(b, payload);
    }
    ASSERT_EQ(0u, client.close());
    ASSERT_EQ(0u, client.open());
    fake().exchanges.clear();
    EXPECT_EQ(client.enumerate().size(), 3u);
    EXPECT_EQ(fake().commandIds(),
              std::vector<uint8_t>({158, 159, 159, 160, 161, 159, 160, 161, 159, 160, 161}));
    // Another host enrols (a fourth user container); the next operation reads the
    // counts again before its list of user containers, which has room for every slot.
    // Finding no common-property container, it looks once more (the counts serve both
    // looks).
    plantTemplate(0x48, Bytes());
    fake().exchanges.clear();
    Bytes data;
    EXPECT_EQ(client.getCommonProperty(hex("01000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(fake().commandIds(),
              std::vector<uint8_t>({158, 159, 160, 160, 160, 160, 159, 160, 160, 160, 160}));
    EXPECT_EQ(fake().last(159).capacity, 4u + 16u * 16u);
    EXPECT_EQ(fake().overflows, 0u);
}

// Another host enrols between the DB-info request of an operation and its lists (its
// user container, template and payload land right after the counts were read): every
// list has room for what the sensor may hold, so the lists are read whole and the
// cache finds the new enrolment.
TEST_F(StorageFrames, ListsThatGrewAfterTheCountsWereReadStillFit) {
    Bytes payload = tagRecord(0, tuidOf(0x45));
    putBytes(&payload, tagRecord(1, userId("al")));
    putBytes(&payload, tagRecord(2, le32Bytes(1)));
    plantTemplate(0x45, payload);
    ASSERT_EQ(0u, client.close());
    ASSERT_EQ(0u, client.open());
    fake().exchanges.clear();
    Bytes other = tagRecord(0, tuidOf(0x46));
    putBytes(&other, tagRecord(1, userId("bo")));
    putBytes(&other, tagRecord(2, le32Bytes(2)));
    fake().mutate = [&](size_t index, Bytes&) {
        if (fake().exchanges.size() == index && index == 0) plantTemplate(0x46, other);
    };
    auto list = client.enumerate();
    fake().mutate = nullptr;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(fake().overflows, 0u);
    EXPECT_EQ(fake().commandIds().front(), 158u);
    // Each list asks for room for every slot of its type.
    for (const auto& e : fake().exchanges) {
        if (e.request[0] != 159) continue;
        const uint32_t slots = e.request[1] == 1 ? 16u : e.request[1] == 2 ? 16u : 64u;
        EXPECT_EQ(e.capacity, 4u + 16u * slots) << int(e.request[1]);
    }
}

TEST_F(StorageFrames, DeleteRemovesTheTemplatesUserContainer) {
    ASSERT_EQ(0u, client.add("cy", 3, tuidOf(0x51)));
    const auto* tpl = fake().db.find(filledId(0x51));
    ASSERT_NE(tpl, nullptr);
    Id user = tpl->parent;
    fake().exchanges.clear();
    u32 deleted = 0;
    ASSERT_EQ(0u, client.remove({tuidOf(0x51)}, &deleted));
    EXPECT_EQ(deleted, 1u);
    // The template's info names its container; the templates listed under that
    // container must be this one alone before the container is deleted, by two
    // witnesses: the container's own info, which on this sensor counts no templates
    // (bytes 6-7 zero), so a second reading of the list.
    EXPECT_EQ(fake().commandIds(), std::vector<uint8_t>({160, 159, 160, 159, 163, 158}));
    EXPECT_EQ(fake().exchanges[0].request, hex("a002000000" "51515151515151515151515151515151"));
    EXPECT_EQ(fake().exchanges[0].capacity, 52u);
    Bytes list = hex("9f02000000");
    putBytes(&list, bytesOf(user));
    EXPECT_EQ(fake().exchanges[1].request, list);
    EXPECT_EQ(fake().exchanges[1].capacity, 4u + 16u * 16u);  // room for every template slot
    Bytes info = hex("a001000000");
    putBytes(&info, bytesOf(user));
    EXPECT_EQ(fake().exchanges[2].request, info);
    EXPECT_EQ(fake().exchanges[2].capacity, 12u);
    EXPECT_EQ(fake().exchanges[3].request, list);
    Bytes expected = hex("a301000000");
    putBytes(&expected, bytesOf(user));
    EXPECT_EQ(fake().exchanges[4].request, expected);
    EXPECT_EQ(fake().exchanges[4].capacity, 4u);
}

TEST_F(StorageFrames, EraseFormatsUnderLongReplyTimeout) {
    ASSERT_EQ(0u, client.erase());
    EXPECT_EQ(fake().last(165).request, hex("a501" "0000000000000000000000"));
    EXPECT_EQ(fake().last(165).capacity, 8u);
    EXPECT_EQ(fake().timeoutsSet, std::vector<uint32_t>({30000, 2000}));
}

TEST_F(StorageFrames, ObjectDataIsAskedOnlyAfterItsInfo) {
    plantTemplate(0x61, tagRecord(4, hex("10000000")));
    fake().exchanges.clear();
    fake().failNext(160, KRO_RESULT_SENSOR_MALFUNCTIONED);
    Bytes data;
    EXPECT_EQ(client.getTemplateProperty(tuidOf(0x61), hex("10000000"), &data), KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(fake().countOf(161), 0u);

    Bytes property = tagRecord(4, hex("20000000"));
    putBytes(&property, tagRecord(5, hex("99")));
    fake().db.createObject(3, filledId(0x61), 0, property);
    fake().exchanges.clear();
    EXPECT_EQ(client.getTemplateProperty(tuidOf(0x61), hex("20000000"), &data), 0u);
    EXPECT_EQ(data, hex("99"));
    // Each payload: its info (capacity 52), then its data: 8 + the larger of the size
    // in the info and the payload slot size (256 bytes on this sensor).
    for (size_t i = 0; i + 1 < fake().exchanges.size(); ++i) {
        if (fake().exchanges[i + 1].request[0] != 161) continue;
        EXPECT_EQ(fake().exchanges[i].request[0], 160);
        EXPECT_EQ(fake().exchanges[i + 1].request.size(), 21u);
        EXPECT_EQ(fake().exchanges[i + 1].request[1], 3);
    }
    EXPECT_EQ(fake().last(161).capacity, 8u + 256u);
}

// ---- snapshot -----------------------------------------------------------------------------

TEST_F(StorageFrames, SnapshotOfEmptyCacheIsTwoZeroBytes) {
    client.enumerate();
    Bytes snapshot;
    ASSERT_EQ(0u, client.getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot));
    EXPECT_EQ(snapshot, hex("0000"));
}

TEST_F(StorageFrames, SnapshotOfOneEntryIs58BytesAndRoundTrips) {
    ASSERT_EQ(0u, client.add("dan", 7, tuidOf(0x71)));
    Bytes snapshot;
    ASSERT_EQ(0u, client.getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &snapshot));
    const Bytes expected = hex(
        "0100"
        "71717171717171717171717171717171"
        "04000000" "64616e00"
        "00000000"
        "04000000" "07000000"
        "10000000" "71717171717171717171717171717171");
    EXPECT_EQ(expected.size(), 58u);
    EXPECT_EQ(snapshot, expected);

    // Into a fresh module: the restored cache enumerates without asking the sensor.
    FakeStorageSensor other;
    StorageClient second(&other);
    ASSERT_EQ(0u, second.init());
    ASSERT_EQ(0u, second.open());
    ASSERT_EQ(0u, second.setBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, snapshot));
    size_t before = other.fake.exchanges.size();
    auto list = second.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].userId, userId("dan"));
    EXPECT_EQ(list[0].subId, le32Bytes(7));
    EXPECT_EQ(list[0].tuid, tuidOf(0x71));
    EXPECT_EQ(other.fake.exchanges.size(), before);
    Bytes again;
    ASSERT_EQ(0u, second.getBlob(VYK_PARAM_BLOB_ENROLLMENT_CACHE, &again));
    EXPECT_EQ(again, snapshot);
}

TEST_F(StorageFrames, SnapshotIntoCallerBuffers) {
    ASSERT_EQ(0u, client.add("dan", 7, tuidOf(0x72)));
    Bytes small(10, 0xEE);
    BlobData blob = blobOver(small);
    EXPECT_EQ(client.ops.pfnGetParameterBlob(client.module, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &blob),
              KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(blob.length, 10u);
    EXPECT_EQ(small, Bytes(10, 0xEE));

    Bytes large(64, 0xEE);
    blob = blobOver(large);
    EXPECT_EQ(client.ops.pfnGetParameterBlob(client.module, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &blob), 0u);
    EXPECT_EQ(blob.length, 58u);
}

TEST_F(StorageFrames, RecordCountIsTheTemplateCount) {
    ASSERT_EQ(0u, client.add("eve", 1, tuidOf(0x81)));
    ASSERT_EQ(0u, client.add("eve", 2, tuidOf(0x82)));
    Bytes count;
    ASSERT_EQ(0u, client.getBlob(VYK_PARAM_BLOB_RECORD_COUNT, &count));
    EXPECT_EQ(count, hex("0200"));
    Bytes one(1, 0);
    BlobData blob = blobOver(one);
    EXPECT_EQ(client.ops.pfnGetParameterBlob(client.module, VYK_PARAM_BLOB_RECORD_COUNT, &blob),
              KRO_RESULT_GEN_BAD_PARAM);
}

}  // namespace
