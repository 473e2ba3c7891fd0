// The virtual sensor's object database and match-in-sensor commands, driven through
// its USB device with frames written by hand from their layouts; expected replies
// are written out byte by byte. Object ids are [type][0x5D][serial "VS0001"][u64
// counter], the counter counting every id the sensor ever gave.
#include <gtest/gtest.h>

#include "sensorLink.h"
#include "virtualSensor/flashStore.h"
#include "zelTest.h"

namespace vsensor {
namespace test {
namespace {

using zeltest::ascii;
using zeltest::TempDir;

const Bytes kZeroParent(16, 0x00);
const Bytes kAllTemplates(16, 0xFF);
const Bytes kDbInfo = hex("9E01");
const Bytes kFrameAcq = hex("80" "02000000" "00000000");  // no option records

// The id the sensor gives as its n-th id, to an object of the type.
Bytes idOf(uint8_t type, uint8_t n) { return cat({Bytes{type, 0x5D}, ascii("VS0001"), Bytes{n}, Bytes(7, 0)}); }

Bytes writeUser(uint32_t word) { return cat({hex("A2" "01" "01" "0000"), le32(word), Bytes(32, 0)}); }
Bytes writePayload(const Bytes& parent, const Bytes& data) {
    return cat({hex("A2" "03" "01" "0000"), parent, Bytes(8, 0), le32(static_cast<uint32_t>(data.size())), data,
                Bytes(4, 0)});
}
Bytes objectFrame(uint8_t command, uint8_t type, const Bytes& id) { return cat({Bytes{command, type, 0, 0, 0}, id}); }
Bytes listFrame(uint8_t type, const Bytes& parent) { return objectFrame(0x9F, type, parent); }
Bytes withoutLastByte(Bytes b) {
    b.pop_back();
    return b;
}

// The u16 at an offset of the DB-info record (after the status word).
uint16_t infoField(const Bytes& reply, size_t offset) { return u16At(reply, 2 + offset); }

TEST(VirtualDatabase, InfoOfAFreshSensor) {
    SensorLink link;
    EXPECT_EQ(hex("0000"
                  "0000" "0200" "0000" "01000000"  // dummy, version 2.0, partition version 1
                  "0A00" "0A00" "2800"            // pools: users, templates, payloads
                  "0002" "0004"                   // template and payload slot sizes
                  "0000" "0000" "0A00"            // users: current, deleted, available
                  "0000" "0000" "0A00"            // templates
                  "0000" "0000" "2800"),          // payloads
              link.exchange(kDbInfo));
}

TEST(VirtualDatabase, ObjectsWrittenListedReadAndDeletedWithWhatLiesUnderThem) {
    SensorLink link;
    const Bytes user = idOf(1, 1), payload = idOf(3, 2);
    const Bytes request = writeUser(1);
    ASSERT_EQ(41u, request.size());
    EXPECT_EQ(cat({hex("0000" "0000"), user}), link.exchange(request));
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const Bytes write = writePayload(user, data);
    ASSERT_EQ(77u, write.size());
    EXPECT_EQ(cat({hex("0000" "0000"), payload}), link.exchange(write));

    EXPECT_EQ(cat({hex("0000" "0100"), user}), link.exchange(listFrame(1, kZeroParent)));
    EXPECT_EQ(hex("0000" "0000"), link.exchange(listFrame(1, user)));  // containers only under the zero parent
    EXPECT_EQ(cat({hex("0000" "0100"), payload}), link.exchange(listFrame(3, user)));
    EXPECT_EQ(hex("0000" "0000"), link.exchange(listFrame(2, kAllTemplates)));
    // Info: {type; user data word; templates under it; 0} and {type; id; parent;
    // payloads under it; 8 zero bytes; data size}.
    EXPECT_EQ(hex("0000" "0100" "01000000" "0000" "0000"), link.exchange(objectFrame(0xA0, 1, user)));
    EXPECT_EQ(cat({hex("0000" "0300"), payload, user, hex("00000000"), Bytes(8, 0), hex("28000000")}),
              link.exchange(objectFrame(0xA0, 3, payload)));
    EXPECT_EQ(cat({hex("0000" "0300" "28000000"), data}), link.exchange(objectFrame(0xA1, 3, payload)));
    EXPECT_EQ(hex("0000" "0100" "00000000"), link.exchange(objectFrame(0xA1, 1, user)));

    // The container goes with its payload; both slots stay counted as deleted.
    EXPECT_EQ(hex("0000" "0200"), link.exchange(objectFrame(0xA3, 1, user)));
    EXPECT_EQ(hex("0000" "0000"), link.exchange(listFrame(1, kZeroParent)));
    EXPECT_EQ(hex("0604"), link.exchange(objectFrame(0xA0, 3, payload)));
    const Bytes info = link.exchange(kDbInfo);
    EXPECT_EQ(1, infoField(info, 22));  // deleted users
    EXPECT_EQ(9, infoField(info, 24));  // available users
    EXPECT_EQ(1, infoField(info, 34));  // deleted payloads
}

TEST(VirtualDatabase, RequestsAreCheckedWhole) {
    SensorLink link;
    const Bytes user = link.exchange(writeUser(0));
    ASSERT_EQ(20u, user.size());
    const Bytes userId(user.begin() + 4, user.end());
    struct Case {
        const char* name;
        Bytes request;
        int status;
    } cases[] = {
        {"info without its byte", hex("9E"), 0x0405},
        {"info byte not 1", hex("9E02"), 0x0406},
        {"list one byte short", withoutLastByte(listFrame(1, kZeroParent)), 0x0405},
        {"list with a reserved byte set", cat({hex("9F01000100"), kZeroParent}), 0x0406},
        {"list of type 4", listFrame(4, kZeroParent), 0x0406},
        {"info of a type the object is not", objectFrame(0xA0, 3, userId), 0x0406},
        {"data of an unknown id", objectFrame(0xA1, 3, idOf(3, 99)), 0x0406},
        {"delete of an unknown id", objectFrame(0xA3, 1, idOf(1, 99)), 0x0406},
        {"user write one byte short", withoutLastByte(writeUser(0)), 0x0405},
        {"user write with trailing data", cat({hex("A2010100" "00" "00000000"), Bytes(31, 0), hex("01")}), 0x0406},
        {"write without its create byte", cat({hex("A2010000" "00" "00000000"), Bytes(32, 0)}), 0x0406},
        {"template written directly", cat({hex("A2020100" "00"), userId, Bytes(8, 0), hex("01000000" "AA"), Bytes(4, 0)}),
         0x0406},
        {"payload length word wrong", cat({hex("A2030100" "00"), userId, Bytes(8, 0), hex("02000000" "AA"), Bytes(4, 0)}),
         0x0405},
        {"payload trailing bytes not zero", cat({hex("A2030100" "00"), userId, Bytes(8, 0), hex("01000000" "AA" "00000001")}),
         0x0406},
        {"payload under no object", writePayload(idOf(1, 99), hex("AA")), 0x0406},
        {"payload larger than its slot", writePayload(userId, Bytes(1025, 1)), 0x0406},
        {"cleanup mode 2", hex("A402"), 0x0406},
        {"format one byte short", cat({hex("A501"), Bytes(10, 0)}), 0x0405},
        {"format with a reserved byte set", cat({hex("A501"), Bytes(10, 0), hex("01")}), 0x0406},
        {"enrol sub-command 9", hex("96" "09000000"), 0x0406},
        {"enrol start, nonce wanted without a size", hex("96" "01000000" "01000000" "00000000"), 0x0406},
        {"enrol start, nonce of 257 bytes", hex("96" "01000000" "01000000" "01010000"), 0x0406},
        {"enrol start one byte short", hex("96" "01000000" "00000000" "000000"), 0x0405},
        {"add image without an enrolment", hex("96" "02000000"), 0x0404},
        {"commit without an enrolment", hex("96" "03000000" "00000000" "01000000" "AA"), 0x0404},
        {"commit length word wrong", hex("96" "03000000" "00000000" "02000000" "AA"), 0x0405},
        {"commit larger than a slot", cat({hex("96" "03000000" "00000000" "01040000"), Bytes(1025, 1)}), 0x0406},
        {"finish without an enrolment", hex("96" "04000000"), 0x05CC},
        {"identify sub-command 2", hex("99" "02000000" "00000000" "00000000"), 0x0406},
        {"identify list of 15 bytes", cat({hex("99" "01000000" "0F000000" "00000000"), Bytes(15, 1)}), 0x0406},
        {"identify list and nonce", cat({hex("99" "01000000" "10000000" "04000000"), Bytes(20, 1)}), 0x0406},
        {"identify list cut short", cat({hex("99" "01000000" "20000000" "00000000"), Bytes(16, 1)}), 0x0405},
        {"identify with data after the list", cat({hex("99" "01000000" "10000000" "00000000"), Bytes(16, 1), hex("01")}),
         0x0406},
        {"identify before any frame", hex("99" "01000000" "00000000" "00000000"), 0x05B6},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, link.status(c.request)) << c.name;
    // Nothing of that reached the database.
    EXPECT_EQ(cat({hex("0000" "0100"), userId}), link.exchange(listFrame(1, kZeroParent)));
    EXPECT_EQ(hex("0000" "0000"), link.exchange(listFrame(3, userId)));
}

TEST(VirtualDatabase, FullPoolsAnswerDatabaseFullUntilDeletedSlotsAreReclaimed) {
    VirtualSensorConfig config = memoryConfig();
    config.factory.databaseUserSlots = 2;
    SensorLink link(config);
    EXPECT_EQ(0, link.status(writeUser(0)));
    EXPECT_EQ(0, link.status(writeUser(0)));
    EXPECT_EQ(hex("8006"), link.exchange(writeUser(0)));  // 0x0680: full
    EXPECT_EQ(0, link.status(objectFrame(0xA3, 1, idOf(1, 1))));
    Bytes info = link.exchange(kDbInfo);
    EXPECT_EQ(1, infoField(info, 20));  // current
    EXPECT_EQ(1, infoField(info, 22));  // deleted
    EXPECT_EQ(0, infoField(info, 24));  // available
    // Cleanup frees the slot: one slot erased, partition version 2.
    EXPECT_EQ(hex("0000" "0100" "02000000"), link.exchange(hex("A401")));
    info = link.exchange(kDbInfo);
    EXPECT_EQ(0, infoField(info, 22));
    EXPECT_EQ(1, infoField(info, 24));
    // A write that finds no free slot takes back the deleted ones itself.
    EXPECT_EQ(0, link.status(objectFrame(0xA3, 1, idOf(1, 2))));
    EXPECT_EQ(0, link.status(writeUser(0)));
    EXPECT_EQ(0, link.status(writeUser(0)));
    EXPECT_EQ(0x0680, link.status(writeUser(0)));
}

TEST(VirtualDatabase, FormatEmptiesTheDatabaseButIdsGoOnGrowing) {
    SensorLink link;
    EXPECT_EQ(cat({hex("0000" "0000"), idOf(1, 1)}), link.exchange(writeUser(0)));
    EXPECT_EQ(hex("0000" "0000" "02000000"), link.exchange(cat({hex("A501"), Bytes(11, 0)})));
    EXPECT_EQ(hex("0000" "0000"), link.exchange(listFrame(1, kZeroParent)));
    EXPECT_EQ(10, infoField(link.exchange(kDbInfo), 24));
    EXPECT_EQ(cat({hex("0000" "0000"), idOf(1, 2)}), link.exchange(writeUser(0)));
}

// An enrolment of one touch, up to a completed template that waits for its commit.
class VirtualEnrolment : public ::testing::Test {
protected:
    void SetUp() override {
        link.sensor->scenario().setEnrolTouches(1);
        ASSERT_EQ(hex("0000" "00000000"), link.exchange(hex("96" "01000000" "00000000" "00000000")));
        EXPECT_EQ(hex("B605"), link.exchange(hex("96" "02000000")));  // no frame yet
        captureFinger(3, 85);
        const Bytes reply = link.exchange(hex("96" "02000000"));
        // Stats: layout 1, progress 100, 1 image needed, 1 added; quality 85; not
        // redundant, not rejected; 1 image in the template; final quality 85; not
        // failed; no fixed pattern.
        EXPECT_EQ(cat({hex("0000"), tuid, hex("3C000000"),
                       hex("0100" "64" "01" "01000000"), Bytes(12, 0), hex("55000000" "00000000" "00000000"),
                       Bytes(4, 0), hex("01000000" "5500"), Bytes(6, 0), Bytes(12, 0)}),
                  reply);
    }
    void captureFinger(uint32_t finger, uint32_t quality) {
        link.sensor->scenario().lift();
        link.status(kFrameFinish);
        ASSERT_EQ(0, link.status(kFrameAcq));
        link.sensor->scenario().touch(finger, quality);
    }
    // A 60-byte payload naming the TUID: tag 0 (16 bytes), tag 1 (32 bytes).
    static Bytes payloadNaming(const Bytes& id) {
        return cat({hex("0000" "10000000"), id, hex("0100" "20000000"), Bytes(32, 0x7A)});
    }
    static Bytes commitFrame(const Bytes& payload) {
        return cat({hex("96" "03000000" "00000000"), le32(static_cast<uint32_t>(payload.size())), payload});
    }

    SensorLink link;
    const Bytes tuid = idOf(2, 1);
};

TEST_F(VirtualEnrolment, CommitStoresContainerTemplateAndPayloadTogether) {
    const Bytes payload = payloadNaming(tuid);
    ASSERT_EQ(60u, payload.size());
    ASSERT_EQ(73u, commitFrame(payload).size());
    EXPECT_EQ(hex("0604"), link.exchange(commitFrame(payloadNaming(idOf(2, 9)))));  // another template's payload
    EXPECT_EQ(hex("0000"), link.exchange(commitFrame(payload)));
    const Bytes user = idOf(1, 2), stored = idOf(3, 3);
    EXPECT_EQ(cat({hex("0000" "0100"), user}), link.exchange(listFrame(1, kZeroParent)));
    EXPECT_EQ(cat({hex("0000" "0100"), tuid}), link.exchange(listFrame(2, kAllTemplates)));
    EXPECT_EQ(cat({hex("0000" "0100"), tuid}), link.exchange(listFrame(2, user)));
    EXPECT_EQ(cat({hex("0000" "0100"), stored}), link.exchange(listFrame(3, tuid)));
    EXPECT_EQ(cat({hex("0000" "0300" "3C000000"), payload}), link.exchange(objectFrame(0xA1, 3, stored)));
    const Bytes info = link.exchange(objectFrame(0xA0, 2, tuid));
    ASSERT_EQ(52u, info.size());
    EXPECT_EQ(user, Bytes(info.begin() + 2 + 18, info.begin() + 2 + 34));  // its parent: its own container
    // Committed once only; the finish ends the enrolment.
    EXPECT_EQ(hex("0404"), link.exchange(commitFrame(payload)));
    EXPECT_EQ(hex("0000"), link.exchange(hex("96" "04000000")));
    EXPECT_EQ(hex("0404"), link.exchange(hex("96" "02000000")));

    // Identify among offered TUIDs: [u16 status][TUID][u32 36][u32 extra][u32 payload]
    // [stats: score 100 + quality 70, quality, 1 candidate][the enrolment payload].
    captureFinger(3, 70);
    const Bytes identify = cat({hex("99" "01000000" "10000000" "00000000"), tuid});
    const Bytes matched = cat({hex("0000"), tuid, hex("24000000" "00000000" "3C000000"),
                               hex("AA000000" "46000000" "01000000"), Bytes(24, 0), payload});
    EXPECT_EQ(matched, link.exchange(identify));
    // Three TUIDs offered (two the sensor does not hold) with room for a 32-byte
    // nonce that is not sent: 93 bytes, L = 48, K = 0.
    const Bytes three = cat({hex("99" "01000000" "30000000" "00000000"), idOf(2, 50), tuid, idOf(2, 51), Bytes(32, 0)});
    ASSERT_EQ(93u, three.size());
    EXPECT_EQ(matched, link.exchange(three));
    // A stranger: no TUID, no lengths, score 0.
    captureFinger(4, 70);
    EXPECT_EQ(cat({hex("0000"), Bytes(16, 0), hex("24000000" "00000000" "00000000"), hex("00000000" "46000000" "01000000"),
                   Bytes(24, 0)}),
              link.exchange(identify));
}

TEST_F(VirtualEnrolment, CommitIntoFullPoolsLeavesNothingBehind) {
    // Fill the user pool but one slot... then all of it: a commit needs a container.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, link.status(writeUser(0)));
    EXPECT_EQ(hex("8006"), link.exchange(commitFrame(payloadNaming(tuid))));
    EXPECT_EQ(hex("0000" "0000"), link.exchange(listFrame(2, kAllTemplates)));
    EXPECT_EQ(10, infoField(link.exchange(kDbInfo), 20));
    EXPECT_EQ(0, infoField(link.exchange(kDbInfo), 32));
    // The template still waits: with a slot free the commit goes through.
    EXPECT_EQ(0, link.status(objectFrame(0xA3, 1, idOf(1, 2))));
    EXPECT_EQ(hex("0000"), link.exchange(commitFrame(payloadNaming(tuid))));
    EXPECT_EQ(cat({hex("0000" "0100"), tuid}), link.exchange(listFrame(2, kAllTemplates)));
}

TEST_F(VirtualEnrolment, NonceFormIdentifiesAmongEveryTemplate) {
    ASSERT_EQ(hex("0000"), link.exchange(commitFrame(payloadNaming(tuid))));
    captureFinger(3, 90);
    const Bytes nonce(32, 0x4E);
    const Bytes request = cat({hex("99" "01000000" "00000000" "20000000"), nonce});
    ASSERT_EQ(45u, request.size());
    const Bytes reply = link.exchange(request);
    ASSERT_EQ(2u + 16 + 12 + 36 + 32 + 60, reply.size());
    EXPECT_EQ(tuid, Bytes(reply.begin() + 2, reply.begin() + 18));
    EXPECT_EQ(32u, u32At(reply, 22));  // extra: the attestation of nonce and TUID
    EXPECT_EQ(60u, u32At(reply, 26));
    EXPECT_EQ(190u, u32At(reply, 30));
}

// The firmware keeps the database decoded in memory; it must never answer from a
// change that the flash does not hold: one whose flash write failed, or one that a
// handler refused half way.
TEST(VirtualDatabase, TheDatabaseInMemoryHoldsOnlyWhatTheFlashKeeps) {
    TempDir dir;
    VirtualSensorConfig config = memoryConfig();
    config.flashInMemory = false;
    config.flashPath = dir.file("sensor.flash");
    config.factory.databaseTemplateSlots = 0;  // every commit is refused for want of a template slot
    SensorLink link(config);
    EXPECT_EQ(cat({hex("0000" "0000"), idOf(1, 1)}), link.exchange(writeUser(0)));
    FlashStore::setSaveHook([](FlashStore::SaveStage stage, const std::string&) {
        return stage != FlashStore::SaveStage::BeforeRename;
    });
    EXPECT_EQ(hex("0306"), link.exchange(writeUser(0)));  // 0x0603: the flash write failed
    FlashStore::setSaveHook(nullptr);
    EXPECT_EQ(cat({hex("0000" "0100"), idOf(1, 1)}), link.exchange(listFrame(1, kZeroParent)));
    EXPECT_EQ(cat({hex("0000" "0000"), idOf(1, 2)}), link.exchange(writeUser(0)));  // the id is given again

    // Users full, one of them deleted: the commit takes its slot back, then finds no
    // template slot and is refused; the deleted slot stays as it was.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(0, link.status(writeUser(0)));
    ASSERT_EQ(0, link.status(objectFrame(0xA3, 1, idOf(1, 1))));
    link.sensor->scenario().setEnrolTouches(1);
    ASSERT_EQ(0, link.status(hex("96" "01000000" "00000000" "00000000")));
    ASSERT_EQ(0, link.status(kFrameAcq));
    link.sensor->scenario().touch(3, 85);
    ASSERT_EQ(0, link.status(hex("96" "02000000")));
    const Bytes payload = cat({hex("0100" "04000000"), ascii("ann"), Bytes(1, 0)});
    EXPECT_EQ(hex("8006"), link.exchange(cat({hex("96" "03000000" "00000000"), le32(10), payload})));
    const Bytes info = link.exchange(kDbInfo);
    EXPECT_EQ(9, infoField(info, 20));  // users: current
    EXPECT_EQ(1, infoField(info, 22));  // deleted
    EXPECT_EQ(0, infoField(info, 24));  // available
}

TEST(VirtualDatabase, ADamagedDatabaseIsRefusedUntilFormatted) {
    TempDir dir;
    VirtualSensorConfig config = memoryConfig();
    config.flashInMemory = false;
    config.flashPath = dir.file("sensor.flash");
    {
        SensorLink link(config);
        EXPECT_EQ(0, link.status(writeUser(0)));
    }
    FlashStore store(config.flashPath);
    FlashImage image;
    std::string error;
    ASSERT_EQ(FlashLoad::Loaded, store.load(&image, &error)) << error;
    image.sections["database"][0] ^= 0xFF;
    ASSERT_TRUE(store.save(image, &error)) << error;

    SensorLink link(config);
    EXPECT_EQ(hex("0404"), link.exchange(kDbInfo));
    EXPECT_EQ(hex("0404"), link.exchange(listFrame(1, kZeroParent)));
    EXPECT_EQ(hex("0000" "0000" "02000000"), link.exchange(cat({hex("A501"), Bytes(11, 0)})));
    EXPECT_EQ(0, link.status(kDbInfo));
    EXPECT_EQ(hex("0000" "0000"), link.exchange(listFrame(1, kZeroParent)));
}

}  // namespace
}  // namespace test
}  // namespace vsensor
