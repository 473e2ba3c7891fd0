// What one reply that comes back whole but wrong may do, on the fake sensor whose
// replies a test rewrites knowing their request (FakeSensor::onReply): it never makes
// a delete remove another enrolment, a list leave one out while answering success, or
// a common-property set leave a second value behind; what the sensor itself holds
// damaged is passed over by name, and the answer always agrees with the sensor.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "logCapture.h"
#include "storageTestSupport.h"

using namespace zeltest;

namespace {

const Id kUsersParent = filledId(0x00);
const Id kTemplatesParent = filledId(0xFF);

// An object id as the module's log lines name it.
std::string replyChecksIdText(const Id& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : id) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// A fake sensor holding ann (finger 1) and bo (finger 2), added through a storage
// module that is open on it.
class StorageReplyChecks : public ::testing::Test {
public:
    void SetUp() override { reset(); }
    void reset() {
        client.reset();
        sensor.reset(new FakeStorageSensor());
        client.reset(new StorageClient(sensor.get()));
        ASSERT_EQ(0u, client->init());
        ASSERT_EQ(0u, client->open());
        ann = sensor->newTemplate(1);
        bo = sensor->newTemplate(2);
        ASSERT_EQ(0u, client->add("ann", 1, ann));
        ASSERT_EQ(0u, client->add("bo", 2, bo));
    }
    FakeSensor& fake() { return sensor->fake; }
    Id idOf(const Bytes& tuid) const { return idFrom(tuid.data()); }
    // The user container the sensor holds the template under (all zero: no template).
    Id containerOf(const Bytes& tuid) {
        const FakeSensorDatabase::Object* o = fake().db.find(idOf(tuid));
        return o != nullptr ? o->parent : Id{};
    }
    // A second module on the same sensor, whose cache is built from it.
    std::unique_ptr<StorageClient> freshClient() {
        std::unique_ptr<StorageClient> other(new StorageClient(sensor.get()));
        EXPECT_EQ(0u, other->init());
        EXPECT_EQ(0u, other->open());
        return other;
    }
    std::vector<Bytes> listedBy(StorageClient& c, u32* pEnd = nullptr) {
        std::vector<Bytes> out;
        for (const Enrolment& e : c.enumerate(nullptr, pEnd)) out.push_back(e.tuid);
        return out;
    }
    // Rewrites the replies to requests that `match` picks, the first `times` of them.
    void rewrite(std::function<bool(const Bytes&)> match, std::function<void(Bytes&)> edit, unsigned times) {
        auto left = std::make_shared<unsigned>(times);
        fake().onReply = [match, edit, left](const Bytes& request, Bytes& reply) {
            if (*left == 0 || !match(request)) return;
            --*left;
            edit(reply);
        };
    }
    // Common-property containers, and payloads holding the property id, on the sensor.
    size_t commonContainers() {
        size_t n = 0;
        for (const auto& o : fake().db.objects)
            if (!o.deleted && o.type == 1 && o.userData == 1) n++;
        return n;
    }
    size_t valuesOf(const Bytes& propertyId) {
        size_t n = 0;
        for (const auto& o : fake().db.objects) {
            Bytes id;
            if (!o.deleted && o.type == 3 && findTag(o.data, 4, &id) && id == propertyId) n++;
        }
        return n;
    }
    static std::function<bool(const Bytes&)> request(uint8_t command, uint8_t type, const Id& id) {
        return [command, type, id](const Bytes& r) {
            return r.size() == 21 && r[0] == command && r[1] == type && idFrom(r.data() + 5) == id;
        };
    }

    std::unique_ptr<FakeStorageSensor> sensor;
    std::unique_ptr<StorageClient> client;
    Bytes ann, bo;
};

// A delete removes only the user container that holds the template being deleted, and
// that container only when it holds nothing else: a template-info reply that names
// another container is read once more; named twice, nothing is deleted (202). What
// the sensor holds damaged (a template whose container is missing, a container that
// holds two templates) is never answered as deleted, and loses no other enrolment.
TEST_F(StorageReplyChecks, ADeleteRemovesOnlyTheContainerThatHoldsTheTemplate) {
    enum class Named { Bo, Nowhere, Common };
    const struct {
        const char* name;
        Named named;
        unsigned times;
        u32 expected;
    } rows[] = {
        {"the info names bo's container", Named::Bo, 1, 0},
        {"the info names a container the sensor does not hold", Named::Nowhere, 1, 0},
        {"the info names the common-property container", Named::Common, 1, 0},
        {"both reads name bo's container", Named::Bo, 2, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"both reads name a container the sensor does not hold", Named::Nowhere, 2, KRO_RESULT_SENSOR_MALFUNCTIONED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        ASSERT_EQ(0u, client->setCommonProperty(hex("05000000"), hex("61")));
        const Id boContainer = containerOf(bo);
        Id named = filledId(0x3C);
        if (row.named == Named::Bo) named = boContainer;
        if (row.named == Named::Common) {
            for (const auto& o : fake().db.objects)
                if (o.type == 1 && o.userData == 1) named = o.id;
        }
        rewrite(request(160, 2, idOf(ann)), [named](Bytes& reply) { memcpy(reply.data() + 20, named.data(), 16); },
                row.times);
        u32 deleted = 9;
        EXPECT_EQ(client->remove({ann}, &deleted), row.expected);
        EXPECT_EQ(deleted, row.expected == 0 ? 1u : 0u);
        EXPECT_EQ(sensor->holds(ann), row.expected != 0);
        EXPECT_TRUE(sensor->holds(bo));
        EXPECT_EQ(containerOf(bo), boContainer);
        EXPECT_TRUE(sensor->holds(bytesOf(boContainer)));
        Bytes data;
        EXPECT_EQ(0u, client->getCommonProperty(hex("05000000"), &data));
        EXPECT_EQ(data, hex("61"));
        fake().onReply = nullptr;
        auto fresh = freshClient();
        EXPECT_EQ(listedBy(*client), listedBy(*fresh));
    }
}

TEST_F(StorageReplyChecks, ADamagedDatabaseIsNeverAnsweredAsDeleted) {
    const struct {
        const char* name;
        std::function<void(StorageReplyChecks&)> damage;
        u32 expected;
    } rows[] = {
        {"ann's user container is missing",
         [](StorageReplyChecks& t) {
             const Id container = t.containerOf(t.ann);
             for (auto& o : t.fake().db.objects)
                 if (o.id == container) o.deleted = true;
         },
         KRO_RESULT_GEN_BAD_PARAM},
        {"ann's user container holds a second template",
         [](StorageReplyChecks& t) {
             const Id second = filledId(0x5E);
             t.fake().db.createObject(2, t.containerOf(t.ann), 0, Bytes(), &second);
             t.fake().db.createObject(3, second, 0, enrolmentPayload(bytesOf(second), "ann", 3));
         },
         KRO_RESULT_SENSOR_MALFUNCTIONED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        row.damage(*this);
        std::vector<Id> before;
        for (const auto& o : fake().db.objects)
            if (!o.deleted) before.push_back(o.id);
        auto other = freshClient();
        u32 deleted = 9;
        EXPECT_EQ(other->remove({ann}, &deleted), row.expected);
        EXPECT_EQ(deleted, 0u);
        std::vector<Id> after;
        for (const auto& o : fake().db.objects)
            if (!o.deleted) after.push_back(o.id);
        EXPECT_EQ(after, before);
    }
}

// The template list of a cache build is checked against the DB-info request of the
// same build: a list that names fewer templates or one template twice, a count that
// reads higher or lower than the list, or a template whose payloads are not listed, is
// read once more, and the second reading is checked the same way; a list that does not
// add up twice fails whole (202), and so does a template without payload found only in
// the second reading, while a template read twice without an enrolment payload is
// passed over by name for this operation only. The record count is the sensor's.
TEST_F(StorageReplyChecks, AListThatDoesNotAddUpIsReadOnceMore) {
    struct Row {
        const char* name;
        std::function<bool(const Bytes&)> match;
        // The edit of the n-th matching reply (0 first), or none.
        std::function<void(unsigned n, Bytes&)> edit;
        u32 end;           // how the walk ends
        size_t listed;     // enrolments listed
        bool annNamed;     // the warning names ann's template
    };
    const Id annId = idOf(ann);
    const Id boId = idOf(bo);
    auto templateList = request(159, 2, kTemplatesParent);
    auto annPayloads = request(159, 3, annId);
    auto boPayloads = request(159, 3, boId);
    auto dbInfo = [](const Bytes& r) { return r.size() == 2 && r[0] == 158; };
    // The edit for the first `times` matching replies.
    auto first = [](unsigned times, std::function<void(Bytes&)> edit) {
        return [times, edit](unsigned n, Bytes& reply) {
            if (n < times) edit(reply);
        };
    };
    auto countOne = [](Bytes& reply) { reply[2] = 1; };
    auto countZero = [](Bytes& reply) { reply[2] = 0; };
    // The second id of a template list written over with the first.
    auto firstTwice = [](Bytes& reply) { memcpy(reply.data() + 4 + 16, reply.data() + 4, 16); };
    auto secondTwice = [](Bytes& reply) { memcpy(reply.data() + 4, reply.data() + 4 + 16, 16); };
    const Row rows[] = {
        {"the template list names one template", templateList, first(1, countOne), KRO_RESULT_GEN_NO_MORE_ENTRIES, 2,
         false},
        {"the template list names none", templateList, first(1, countZero), KRO_RESULT_GEN_NO_MORE_ENTRIES, 2, false},
        {"a listed template id is damaged", templateList, first(1, [](Bytes& reply) { reply[4 + 5] ^= 0xFF; }),
         KRO_RESULT_GEN_NO_MORE_ENTRIES, 2, false},
        {"the template list names ann twice", templateList, first(1, firstTwice), KRO_RESULT_GEN_NO_MORE_ENTRIES, 2,
         false},
        {"the template list names bo twice", templateList, first(1, secondTwice), KRO_RESULT_GEN_NO_MORE_ENTRIES, 2,
         false},
        {"the DB info counts three templates", dbInfo, first(1, [](Bytes& reply) { reply[2 + 26] = 3; }),
         KRO_RESULT_GEN_NO_MORE_ENTRIES, 2, false},
        {"the DB info counts one template", dbInfo, first(1, [](Bytes& reply) { reply[2 + 26] = 1; }),
         KRO_RESULT_GEN_NO_MORE_ENTRIES, 2, false},
        {"ann's payload list is empty", annPayloads, first(1, countZero), KRO_RESULT_GEN_NO_MORE_ENTRIES, 2, false},
        {"the template list names one template twice", templateList, first(2, countOne),
         KRO_RESULT_SENSOR_MALFUNCTIONED, 0, false},
        {"the template list names ann twice, twice", templateList, first(2, firstTwice),
         KRO_RESULT_SENSOR_MALFUNCTIONED, 0, false},
        {"one template, then ann twice", templateList,
         [countOne, firstTwice](unsigned n, Bytes& reply) { n == 0 ? countOne(reply) : firstTwice(reply); },
         KRO_RESULT_SENSOR_MALFUNCTIONED, 0, false},
        {"ann's payload list is empty, then bo's", [annPayloads, boPayloads](const Bytes& r) {
             return annPayloads(r) || boPayloads(r);
         },
         [](unsigned n, Bytes& reply) {
             // ann's list of the first reading (n 0), bo's of the second (n 3).
             if (n == 0 || n == 3) reply[2] = 0;
         },
         KRO_RESULT_SENSOR_MALFUNCTIONED, 0, false},
        {"ann's payload list is empty twice", annPayloads, first(2, countZero), KRO_RESULT_GEN_NO_MORE_ENTRIES, 1,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto other = freshClient();
        auto seen = std::make_shared<unsigned>(0);
        const auto match = row.match;
        const auto edit = row.edit;
        fake().onReply = [match, edit, seen](const Bytes& request, Bytes& reply) {
            if (match(request)) edit((*seen)++, reply);
        };
        LogCapture log;
        u32 end = 0;
        const std::vector<Bytes> listed = listedBy(*other, &end);
        EXPECT_EQ(end, row.end);
        EXPECT_EQ(listed.size(), row.listed);
        if (row.listed == 1) {
            EXPECT_EQ(listed[0], bo);
        }
        EXPECT_EQ(log.contains("Template " + replyChecksIdText(annId) + " holds no enrollment payload"),
                  row.annNamed);
        if (row.end == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
            Bytes records;
            ASSERT_EQ(0u, other->getBlob(VYK_PARAM_BLOB_RECORD_COUNT, &records));
            EXPECT_EQ(records, hex("0200"));
        }
        // The next operation reads the sensor again and lists both.
        fake().onReply = nullptr;
        ASSERT_EQ(0u, other->close());
        ASSERT_EQ(0u, other->open());
        EXPECT_EQ(listedBy(*other), (std::vector<Bytes>{ann, bo}));
        EXPECT_EQ(0u, fake().overflows);
    }
}

// The common-property container is created only when a second look finds none. Where
// more than one exists, a set writes into the first listed and removes every other
// value of the id, a delete removes them all, and a get reads the first listed: the
// answer always agrees with what a later get reads.
TEST_F(StorageReplyChecks, OneCommonPropertyValueWhateverTheContainerReplies) {
    const struct {
        const char* name;
        unsigned hidden;     // user-info replies of the container that read as ordinary
        size_t containers;   // common-property containers afterwards
    } rows[] = {
        {"the container reads as ordinary once", 1, 1},
        {"the container reads as ordinary on both looks", 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        ASSERT_EQ(0u, client->setCommonProperty(hex("05000000"), hex("61")));
        ASSERT_EQ(0u, client->setCommonProperty(hex("06000000"), hex("70")));
        Id container = {};
        for (const auto& o : fake().db.objects)
            if (o.type == 1 && o.userData == 1) container = o.id;
        rewrite(request(160, 1, container), [](Bytes& reply) { reply[4] = 0; }, row.hidden);
        EXPECT_EQ(0u, client->setCommonProperty(hex("05000000"), hex("62")));
        fake().onReply = nullptr;
        EXPECT_EQ(commonContainers(), row.containers);
        auto fresh = freshClient();
        Bytes data;
        EXPECT_EQ(0u, fresh->getCommonProperty(hex("05000000"), &data));
        EXPECT_EQ(data, hex("62"));
        EXPECT_EQ(0u, fresh->getCommonProperty(hex("06000000"), &data));
        EXPECT_EQ(data, hex("70"));
        EXPECT_EQ(valuesOf(hex("05000000")), 1u);
        EXPECT_EQ(0u, fresh->deleteCommonProperty(hex("05000000")));
        EXPECT_EQ(client->getCommonProperty(hex("05000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
        EXPECT_EQ(0u, client->getCommonProperty(hex("06000000"), &data));
    }
}

// Which containers are the common-property containers is what two looks agree on.
// One damaged user-info reply (an enrolment's container that reads as the common one,
// or either of two common containers that reads as ordinary) is settled by a third
// look: a get reads the first listed container's value, and a set or delete answers
// what a later get reads, with no other value of the id left behind. Three looks that
// all differ answer 202 and change nothing.
TEST_F(StorageReplyChecks, TheCommonPropertyContainersAreWhatTwoLooksAgreeOn) {
    enum Op { Get, Set, Delete };
    enum Container { Anns, First, Second };
    struct Damage {
        Container container;  // ann's reads as common; a common one reads as ordinary
        unsigned look;        // in the look (0, 1, 2) that reads it
    };
    const struct {
        const char* name;
        std::vector<Damage> damage;
        Op op;
        u32 result;
    } rows[] = {
        {"get, ann's container reads as common once", {{Anns, 0}}, Get, 0},
        {"set, ann's container reads as common once", {{Anns, 0}}, Set, 0},
        {"set, ann's container reads as common on the second look", {{Anns, 1}}, Set, 0},
        {"delete, ann's container reads as common once", {{Anns, 0}}, Delete, 0},
        {"get, the first container reads as ordinary once", {{First, 0}}, Get, 0},
        {"set, the first container reads as ordinary once", {{First, 0}}, Set, 0},
        {"delete, the first container reads as ordinary once", {{First, 0}}, Delete, 0},
        {"set, the second container reads as ordinary on the second look", {{Second, 1}}, Set, 0},
        {"get, three looks that differ", {{Anns, 0}, {First, 1}}, Get, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"set, three looks that differ", {{First, 0}, {Anns, 1}}, Set, KRO_RESULT_SENSOR_MALFUNCTIONED},
        {"delete, three looks that differ", {{Second, 0}, {First, 1}}, Delete, KRO_RESULT_SENSOR_MALFUNCTIONED},
    };
    const Bytes id = hex("05000000");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        // Two common-property containers, each with a value of the id: 61 in the first
        // listed (the one a get reads), 63 in the second, as two hosts racing leave them.
        ASSERT_EQ(0u, client->setCommonProperty(id, hex("61")));
        const Id second = fake().db.createObject(1, kUsersParent, 1, Bytes());
        Bytes property = tagRecord(4, id);
        putBytes(&property, tagRecord(5, hex("63")));
        fake().db.createObject(3, second, 0, property);
        Id first = {};
        for (const auto& o : fake().db.objects)
            if (o.type == 1 && o.userData == 1 && o.id != second) first = o.id;
        const Id containers[] = {containerOf(ann), first, second};
        // Each look reads every user container's info once: the n-th read of one
        // container belongs to look n.
        auto reads = std::make_shared<std::map<Id, unsigned>>();
        const std::vector<Damage> damage = row.damage;
        fake().onReply = [=](const Bytes& request, Bytes& reply) {
            if (request.size() != 21 || request[0] != 160 || request[1] != 1) return;
            const Id container = idFrom(request.data() + 5);
            const unsigned look = (*reads)[container]++;
            for (const Damage& d : damage)
                if (containers[d.container] == container && d.look == look) reply[4] = d.container == Anns ? 1 : 0;
        };
        Bytes data;
        u32 result = 0;
        if (row.op == Get) result = client->getCommonProperty(id, &data);
        if (row.op == Set) result = client->setCommonProperty(id, hex("62"));
        if (row.op == Delete) result = client->deleteCommonProperty(id);
        fake().onReply = nullptr;
        EXPECT_EQ(result, row.result);
        if (row.op == Get && row.result == 0) {
            EXPECT_EQ(data, hex("61"));
        }
        EXPECT_EQ(commonContainers(), 2u);
        // A later get reads what the operation answered: the first container's value
        // when nothing changed.
        const bool changed = row.op != Get && row.result == 0;
        Bytes later;
        const u32 got = freshClient()->getCommonProperty(id, &later);
        if (changed && row.op == Delete) {
            EXPECT_EQ(got, KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
            EXPECT_EQ(valuesOf(id), 0u);
        } else {
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(later, changed ? hex("62") : hex("61"));
            EXPECT_EQ(valuesOf(id), changed ? 1u : 2u);
        }
        EXPECT_EQ(listedBy(*freshClient()), (std::vector<Bytes>{ann, bo}));
    }
}

// Two hosts making their first common-property set at the same moment: between this
// module's second look (none found) and its write of a container, another host
// creates one and writes its value there. Both containers stay; this module's set,
// answered last, is the value every later get reads, and no second value of the id
// stays behind, nor after the next set or a delete.
TEST_F(StorageReplyChecks, TwoHostsCreatingTheContainerAtOnceAgreeOnOneValue) {
    auto lists = std::make_shared<unsigned>(0);
    FakeSensorDatabase* db = &fake().db;
    fake().onReply = [lists, db](const Bytes& request, Bytes&) {
        if (request.size() != 21 || request[0] != 159 || request[1] != 1 || ++*lists != 2) return;
        const Id other = db->createObject(1, filledId(0), 1, Bytes());
        Bytes property = tagRecord(4, hex("05000000"));
        putBytes(&property, tagRecord(5, hex("62")));
        db->createObject(3, other, 0, property);
    };
    ASSERT_EQ(0u, client->setCommonProperty(hex("05000000"), hex("61")));
    fake().onReply = nullptr;
    EXPECT_EQ(commonContainers(), 2u);
    EXPECT_EQ(valuesOf(hex("05000000")), 1u);
    auto other = freshClient();
    Bytes data;
    EXPECT_EQ(0u, other->getCommonProperty(hex("05000000"), &data));
    EXPECT_EQ(data, hex("61"));
    ASSERT_EQ(0u, other->setCommonProperty(hex("05000000"), hex("63")));
    EXPECT_EQ(0u, client->getCommonProperty(hex("05000000"), &data));
    EXPECT_EQ(data, hex("63"));
    EXPECT_EQ(valuesOf(hex("05000000")), 1u);
    ASSERT_EQ(0u, client->deleteCommonProperty(hex("05000000")));
    EXPECT_EQ(other->getCommonProperty(hex("05000000"), &data), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(valuesOf(hex("05000000")), 0u);
}

// A set writes under the first common-property container listed, and its second
// reading removes a value under the second one that a damaged list reply hid from the
// first reading (its payload list read empty): one value stays, the one written.
TEST_F(StorageReplyChecks, ASetWritesUnderTheFirstContainerAndLeavesNoHiddenValue) {
    const Bytes id = hex("05000000");
    ASSERT_EQ(0u, client->setCommonProperty(id, hex("61")));
    Id first = {};
    for (const auto& o : fake().db.objects)
        if (o.type == 1 && o.userData == 1) first = o.id;
    const Id second = fake().db.createObject(1, kUsersParent, 1, Bytes());
    Bytes property = tagRecord(4, id);
    putBytes(&property, tagRecord(5, hex("63")));
    fake().db.createObject(3, second, 0, property);
    rewrite(request(159, 3, second), [](Bytes& reply) { reply[2] = reply[3] = 0; }, 1);
    EXPECT_EQ(0u, client->setCommonProperty(id, hex("62")));
    fake().onReply = nullptr;
    const Bytes& write = fake().last(162).request;
    ASSERT_GE(write.size(), 21u);
    EXPECT_EQ(idFrom(write.data() + 5), first);
    EXPECT_EQ(valuesOf(id), 1u);
    Bytes data;
    EXPECT_EQ(0u, freshClient()->getCommonProperty(id, &data));
    EXPECT_EQ(data, hex("62"));
    EXPECT_EQ(commonContainers(), 2u);
}

// An enrolment delete whose reply comes whole but counts no object deleted, while
// the sensor did nothing, is a failure: the enrolment stays listed.
TEST_F(StorageReplyChecks, AnEnrolmentDeleteThatCountsNothingDeletedIsAFailure) {
    fake().script(163, hex("00000000"));
    u32 deleted = 9;
    EXPECT_NE(client->remove({ann}, &deleted), 0u);
    EXPECT_EQ(deleted, 0u);
    EXPECT_NE(fake().db.find(idOf(ann)), nullptr);
    EXPECT_EQ(listedBy(*client), (std::vector<Bytes>{ann, bo}));
    EXPECT_EQ(listedBy(*freshClient()), (std::vector<Bytes>{ann, bo}));
}

// An enrolment commit (whose reply is its status alone) counts as done only when the
// template it committed is listed: a template count that moved may be another host's
// enrolment made in the same moment. With another host enrolling between the commit
// and its check, or also between the check's DB-info request and its list (a check
// that cannot tell), a refusal whose status reads as a success (0x0404 damaged into
// 0x0412) answers a failure and a commit carried out answers 0; either way this host's
// enrolments are then the sensor's.
TEST_F(StorageReplyChecks, ACommitIsDoneOnlyWhenItsTemplateIsListed) {
    for (bool carriedOut : {false, true}) {
        for (bool withinCheck : {false, true}) {
            SCOPED_TRACE(std::string(carriedOut ? "carried out" : "refused, its status read as a success") +
                         (withinCheck ? ", the other host also within the check" : ""));
            reset();
            ASSERT_EQ(listedBy(*client), (std::vector<Bytes>{ann, bo}));  // the cache is built
            auto other = freshClient();
            const Bytes cy = sensor->newTemplate(3);
            // The other host enrols after the commit, and, within the check, also after
            // the DB-info requests that follow it (the cache's and the check's own).
            std::vector<Bytes> theirs = {sensor->newTemplate(4)};
            if (withinCheck) {
                theirs.push_back(sensor->newTemplate(5));
                theirs.push_back(sensor->newTemplate(6));
            }
            if (!carriedOut) {
                ReplyDamage refusal;
                refusal.command = 150;
                refusal.statusOnly = true;
                refusal.status = 0x0412;
                sensor->damage(refusal);
            }
            bool committed = false, busy = false;
            size_t enrolled = 0;
            sensor->betweenExchanges([&](const Bytes& r) {
                if (busy || r.empty() || enrolled == theirs.size()) return;
                const bool hit = r[0] == 150 || (committed && withinCheck && r[0] == 158);
                committed = committed || r[0] == 150;
                if (!hit) return;
                busy = true;
                EXPECT_EQ(0u, other->add("dee", 4, theirs[enrolled]));
                enrolled++;
                busy = false;
            });
            const u32 answer = client->add("cy", 3, cy);
            sensor->betweenExchanges(nullptr);
            ASSERT_EQ(enrolled, theirs.size());
            EXPECT_EQ(answer == 0, carriedOut) << answer;
            EXPECT_EQ(fake().db.find(idOf(cy)) != nullptr, carriedOut);
            const std::vector<Bytes> held = sensor->objectIds(2, bytesOf(kTemplatesParent));
            EXPECT_EQ(held.size(), 2u + theirs.size() + (carriedOut ? 1u : 0u));
            EXPECT_EQ(listedBy(*client), held);
            EXPECT_EQ(listedBy(*other), held);
        }
    }
}

// A set whose older value's removal the sensor refuses fails whole: its new value is
// taken away again, and the get answers what it answered before. A template property
// over two older values (either delete refused) keeps the first listed. A common
// property whose older value lives under the second of two common-property containers
// (the first holds none of it) keeps that value: the check after the refusal looks
// for older values under every container, not only up to the first value it finds,
// which is the new one under the first container.
TEST_F(StorageReplyChecks, AFailedSetKeepsTheValueAGetReads) {
    const struct {
        const char* name;
        bool common;
        std::vector<const char*> older;  // values of the id before the set, in list order
        unsigned refused;                // deletes of the set that go through first
        size_t values;                   // values of the id the sensor holds afterwards
    } rows[] = {
        {"template property, the later of two older values refused", false, {"01", "02"}, 0, 2},
        {"template property, the earlier of two older values refused", false, {"01", "02"}, 1, 1},
        {"common property, its older value under the second container refused", true, {"01"}, 0, 1},
    };
    const Bytes id = hex("10000000");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        Id parent = idOf(ann);
        if (row.common) {
            // The first container, made by a set of another property; the second, as
            // another host racing for the first one leaves it, holds the older value.
            ASSERT_EQ(0u, client->setCommonProperty(hex("06000000"), hex("70")));
            parent = fake().db.createObject(1, kUsersParent, 1, Bytes());
            ASSERT_EQ(commonContainers(), 2u);
        }
        for (const char* value : row.older) {
            Bytes property = tagRecord(4, id);
            putBytes(&property, tagRecord(5, hex(value)));
            fake().db.createObject(3, parent, 0, property);
        }
        auto get = [&](Bytes* pData) {
            return row.common ? client->getCommonProperty(id, pData) : client->getTemplateProperty(ann, id, pData);
        };
        auto set = [&](const Bytes& value) {
            return row.common ? client->setCommonProperty(id, value) : client->setTemplateProperty(ann, id, value);
        };
        Bytes data;
        ASSERT_EQ(0u, get(&data));
        ASSERT_EQ(data, hex("01"));
        fake().failNext(163, KRO_RESULT_SENSOR_MALFUNCTIONED, row.refused, true);
        EXPECT_EQ(set(hex("03")), KRO_RESULT_SENSOR_MALFUNCTIONED);
        EXPECT_EQ(0u, get(&data));
        EXPECT_EQ(data, hex("01"));
        EXPECT_EQ(valuesOf(id), row.values);
    }
}

// What an enrolment payload may hold: its TUID (its template's id), user id and
// sub-id, AdditionalTemplateData, and tags the module does not know (ignored, as by
// the unpacking); never a property's tags, never another template's TUID. A payload
// that breaks the rule is read twice and passed over by name; the other user is listed.
TEST_F(StorageReplyChecks, WhatAnEnrolmentPayloadMayHold) {
    const struct {
        const char* name;
        Bytes extra;     // a tag record after TUID, user id and sub-id
        bool otherTuid;  // the TUID names another template
        bool listed;
    } rows[] = {
        {"an unknown extra tag", tagRecord(9, hex("ab")), false, true},
        {"AdditionalTemplateData", tagRecord(3, hex("cdcd")), false, true},
        {"a property id beside the enrolment tags", tagRecord(4, hex("10000000")), false, false},
        {"property data beside the enrolment tags", tagRecord(5, hex("99")), false, false},
        {"another template's TUID", Bytes(), true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        for (auto& o : fake().db.objects)
            if (o.type == 3 && o.parent == idOf(ann)) {
                o.data = enrolmentPayload(bytesOf(row.otherTuid ? filledId(0x66) : idOf(ann)), "ann", 1);
                putBytes(&o.data, row.extra);
            }
        auto other = freshClient();
        LogCapture log;
        const size_t reads = fake().countOf(161);
        const std::vector<Bytes> listed = listedBy(*other);
        EXPECT_EQ(listed, row.listed ? (std::vector<Bytes>{ann, bo}) : (std::vector<Bytes>{bo}));
        EXPECT_EQ(log.contains("is damaged on the sensor: it is passed over."), !row.listed);
        if (!row.listed) {
            EXPECT_GE(fake().countOf(161), reads + 3);  // ann's payload twice, bo's once
        }
    }
}

// A payload whose two reads are both unusable but differ (a damaged reply, not a
// damaged object), be they the same size, fails the build with 202; the same bytes
// twice are an object damaged on the sensor and are passed over.
TEST_F(StorageReplyChecks, TwoUnusableReadsThatDifferFailTheBuild) {
    Id payload = {};
    for (const auto& o : fake().db.objects)
        if (o.type == 3 && o.parent == idOf(ann)) payload = o.id;
    const struct {
        const char* name;
        size_t second;  // reply byte flipped by the second read (the first flips byte 8)
        u32 end;
    } rows[] = {
        {"the same byte twice", 8, KRO_RESULT_GEN_NO_MORE_ENTRIES},
        {"another byte of the same reply", 9, KRO_RESULT_SENSOR_MALFUNCTIONED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto other = freshClient();
        auto reads = std::make_shared<unsigned>(0);
        const size_t second = row.second;
        fake().onReply = [payload, reads, second](const Bytes& request, Bytes& reply) {
            if (request.size() != 21 || request[0] != 161 || idFrom(request.data() + 5) != payload) return;
            const unsigned read = (*reads)++;
            if (read < 2) reply[read == 0 ? 8 : second] ^= 0xFF;
        };
        u32 end = 0;
        const std::vector<Bytes> listed = listedBy(*other, &end);
        EXPECT_EQ(end, row.end);
        EXPECT_EQ(listed.size(), row.end == KRO_RESULT_GEN_NO_MORE_ENTRIES ? 1u : 0u);
        fake().onReply = nullptr;
        ASSERT_EQ(0u, other->close());
        ASSERT_EQ(0u, other->open());
        EXPECT_EQ(listedBy(*other).size(), 2u);
    }
}

// What a property payload may hold: its id and its data, and tags the module does not
// know; never an enrolment tag. One that holds one is damaged on the sensor (read
// twice the same way): a get passes it over and answers 118.
TEST_F(StorageReplyChecks, WhatAPropertyPayloadMayHold) {
    const struct {
        const char* name;
        Bytes extra;  // a tag record after the property id and data
        bool found;
    } rows[] = {
        {"an unknown extra tag", tagRecord(9, hex("ab")), true},
        {"a TUID", tagRecord(0, bytesOf(filledId(0x66))), false},
        {"a user id", tagRecord(1, userId("ann")), false},
        {"a sub-id", tagRecord(2, le32Bytes(1)), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        Bytes property = tagRecord(4, hex("10000000"));
        putBytes(&property, tagRecord(5, hex("99")));
        putBytes(&property, row.extra);
        fake().db.createObject(3, idOf(ann), 0, property);
        Bytes data;
        EXPECT_EQ(client->getTemplateProperty(ann, hex("10000000"), &data),
                  row.found ? 0u : KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
        EXPECT_EQ(data, row.found ? hex("99") : Bytes());
    }
}

// A property's second reading: a delete or a set over two values of one id, the first
// reading's list cut short so that it names only the first value, still removes the
// second; a set to the value the property already holds keeps exactly one value of it,
// the new payload, never taking the older one (same bytes) for it.
TEST_F(StorageReplyChecks, TheSecondReadingRemovesWhatTheFirstMissed) {
    enum Op { Delete, SetOther, SetSame };
    const struct {
        const char* name;
        Op op;
        unsigned values;  // of the id on the sensor before (each 01)
        bool hidden;      // the first reading's list names one payload less
        u32 get;          // what a get answers afterwards
        Bytes value;
    } rows[] = {
        {"a delete over two values, the second hidden", Delete, 2, true, KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, Bytes()},
        {"a set over two values, the second hidden", SetOther, 2, true, 0, hex("02")},
        {"a set to the same value", SetSame, 1, false, 0, hex("01")},
        {"a set to the same value, the older one hidden", SetSame, 1, true, 0, hex("01")},
    };
    const Bytes id = hex("10000000");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        std::vector<Id> older;
        for (unsigned i = 0; i < row.values; ++i) {
            Bytes property = tagRecord(4, id);
            putBytes(&property, tagRecord(5, hex("01")));
            older.push_back(fake().db.createObject(3, idOf(ann), 0, property));
        }
        if (row.hidden) rewrite(request(159, 3, idOf(ann)), [](Bytes& reply) { reply[2]--; }, 1);
        u32 answer = 0;
        if (row.op == Delete) answer = client->deleteTemplateProperty(ann, id);
        if (row.op == SetOther) answer = client->setTemplateProperty(ann, id, hex("02"));
        if (row.op == SetSame) answer = client->setTemplateProperty(ann, id, hex("01"));
        fake().onReply = nullptr;
        EXPECT_EQ(answer, 0u);
        Bytes data;
        EXPECT_EQ(freshClient()->getTemplateProperty(ann, id, &data), row.get);
        EXPECT_EQ(data, row.value);
        EXPECT_EQ(valuesOf(id), row.get == 0 ? 1u : 0u);
        for (const Id& o : older) EXPECT_EQ(fake().db.find(o), nullptr);
    }
}

}  // namespace

namespace {

// Another host enrols between this host's DB-info request and its template list,
// several times in a row: each such reading of the templates cannot tell, and it uses
// up none of the readings that decide. A commit carried out, and an enrolment delete
// carried out whose status reads as a refusal (0x0603), still answer 0 and leave this
// host's list the sensor's; only another host enrolling at every one of a read-back's
// readings makes it end, with the failure. Each change runs exactly at its edge: the
// most enrolments that still leave the read-back the two readings that agree within
// its ten, and one more.
TEST_F(StorageReplyChecks, ReadingsThatCannotTellDecideNothing) {
    for (bool commit : {true, false}) {
        // Of a read-back's ten readings, the last two must agree: eight may be spent on
        // readings that cannot tell. The delete's read-back starts right after its
        // reply. A commit answered success makes two DB-info requests before its
        // read-back, each followed by the other host's enrolment too: the cache's own,
        // and the check's that its template is listed (a check that then cannot tell,
        // and so sends the commit to its read-back).
        const unsigned edge = commit ? 10u : 8u;
        for (unsigned times : {1u, 2u, 3u, 5u, edge, edge + 1, 12u}) {
            SCOPED_TRACE(std::string(commit ? "a commit" : "a delete") + ", another host enrols " +
                         std::to_string(times) + " times");
            reset();
            ASSERT_EQ(listedBy(*client), (std::vector<Bytes>{ann, bo}));  // the cache is built
            auto other = freshClient();
            std::vector<Bytes> theirs;
            for (unsigned i = 0; i < times; ++i) theirs.push_back(sensor->newTemplate(5));
            const Bytes cy = sensor->newTemplate(3);
            if (!commit) {
                ReplyDamage readAsRefused;
                readAsRefused.command = 163;
                readAsRefused.bytes = {0x03, 0x06};
                sensor->damage(readAsRefused);
            }
            bool changeSent = false, busy = false;
            unsigned enrolled = 0;
            sensor->betweenExchanges([&](const Bytes& r) {
                if (busy || r.empty()) return;
                changeSent = changeSent || r[0] == (commit ? 150 : 163);
                if (!changeSent || r[0] != 158 || enrolled == times) return;
                busy = true;
                EXPECT_EQ(0u, other->add("dee", 5, theirs[enrolled]));
                enrolled++;
                busy = false;
            });
            u32 deleted = 0;
            const u32 answer = commit ? client->add("cy", 3, cy) : client->remove({ann}, &deleted);
            sensor->betweenExchanges(nullptr);
            const bool bounded = times > edge;
            if (times <= edge + 1) {
                EXPECT_EQ(enrolled, times);
            }
            EXPECT_EQ(answer == 0, !bounded) << answer;
            EXPECT_EQ(fake().db.find(idOf(commit ? cy : ann)) != nullptr, commit);
            const std::vector<Bytes> held = sensor->objectIds(2, bytesOf(kTemplatesParent));
            EXPECT_EQ(held.size(), (commit ? 3u : 1u) + enrolled);
            EXPECT_EQ(listedBy(*client), held);
        }
    }
}

}  // namespace
