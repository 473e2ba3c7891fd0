// One reply that comes back whole but names the wrong thing, on the fake sensor and on
// the virtual sensor alike: a payload list that names another owner's payload, a
// success status on a refusal, an info reply with a smaller data size, a template list
// that leaves a template out. Each row runs its operation once on a sensor without
// faults to find which reply of its command to damage, then again on a new sensor
// with that reply damaged. What the operation answers must be what the sensor holds
// afterwards, and nothing of another owner may change. Also: two hosts setting one
// property at the same moment keep a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "logCapture.h"
#include "storageTestSupport.h"
#include "virtualStorageSensor.h"

using namespace zeltest;

namespace damagedreply {

const Bytes kProperty = hex("07000000");
const Bytes kNoParent(16, 0x00);

enum class Backend { Fake, Virtual };

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Fake ? "Fake" : "Virtual";
}
void PrintTo(Backend backend, std::ostream* os) { *os << (backend == Backend::Fake ? "Fake" : "Virtual"); }

// The property id a payload holds (empty for none).
Bytes propertyIdOf(const Bytes& payload) {
    Bytes id;
    findTag(payload, 4, &id);
    return id;
}

// What a module without faults finds on the sensor.
struct Held {
    std::vector<Bytes> listed;  // TUIDs, in list order
    u32 annGet = 0, boGet = 0, commonGet = 0;
    Bytes annValue, boValue, commonValue;
    size_t values = 0;  // payloads holding property 7, anywhere
};

class StorageDamagedReply : public ::testing::TestWithParam<Backend> {
public:
    void TearDown() override { drop(); }
    void drop() {
        virtualSensor = nullptr;
        sensor.reset();
    }

    // A new sensor holding ann (finger 1) and bo (2), each with template property 7
    // (a1, b1), and common property 7 (c1), stored by a module that is gone now.
    void seed() {
        drop();
        if (GetParam() == Backend::Fake) {
            sensor.reset(new FakeStorageSensor());
        } else {
            virtualSensor = new VirtualStorageSensor(Capacity(), true);
            sensor.reset(virtualSensor);
        }
        StorageClient seeder(sensor.get());
        ASSERT_EQ(0u, seeder.init());
        ASSERT_EQ(0u, seeder.open());
        ann = sensor->newTemplate(1);
        ASSERT_EQ(0u, seeder.add("ann", 1, ann));
        bo = sensor->newTemplate(2);
        ASSERT_EQ(0u, seeder.add("bo", 2, bo));
        if (virtualSensor != nullptr) {
            ASSERT_EQ(0u, virtualSensor->finishEnrolment());
        }
        ASSERT_EQ(0u, seeder.setTemplateProperty(ann, kProperty, hex("a1")));
        ASSERT_EQ(0u, seeder.setTemplateProperty(bo, kProperty, hex("b1")));
        ASSERT_EQ(0u, seeder.setCommonProperty(kProperty, hex("c1")));
    }
    std::unique_ptr<StorageClient> module() {
        std::unique_ptr<StorageClient> client(new StorageClient(sensor.get()));
        EXPECT_EQ(0u, client->init());
        EXPECT_EQ(0u, client->open());
        return client;
    }

    // Objects of the sensor, as its lists name them.
    Bytes enrolmentPayloadOf(const Bytes& tuid) { return payloadWith(tuid, false); }
    Bytes propertyPayloadOf(const Bytes& tuid) { return payloadWith(tuid, true); }
    Bytes payloadWith(const Bytes& parent, bool property) {
        for (const Bytes& id : sensor->objectIds(3, parent))
            if (propertyIdOf(sensor->payloadData(id)).empty() != property) return id;
        ADD_FAILURE() << "no such payload";
        return Bytes(16, 0);
    }
    Bytes commonContainer() {
        for (const Bytes& id : sensor->objectIds(1, kNoParent))
            if (sensor->userWord(id) == 1) return id;
        ADD_FAILURE() << "no common-property container";
        return Bytes(16, 0);
    }
    Bytes containerOf(const Bytes& tuid) {
        for (const Bytes& id : sensor->objectIds(1, kNoParent))
            for (const Bytes& held : sensor->objectIds(2, id))
                if (held == tuid) return id;
        ADD_FAILURE() << "no container holds the template";
        return Bytes(16, 0);
    }

    Held held() {
        Held h;
        std::vector<Bytes> parents = sensor->objectIds(1, kNoParent);
        for (const Bytes& tuid : sensor->objectIds(2, Bytes(16, 0xFF))) parents.push_back(tuid);
        for (const Bytes& parent : parents)
            for (const Bytes& payload : sensor->objectIds(3, parent))
                if (propertyIdOf(sensor->payloadData(payload)) == kProperty) h.values++;
        auto reader = module();
        for (const Enrolment& e : reader->enumerate()) h.listed.push_back(e.tuid);
        h.annGet = reader->getTemplateProperty(ann, kProperty, &h.annValue);
        h.boGet = reader->getTemplateProperty(bo, kProperty, &h.boValue);
        h.commonGet = reader->getCommonProperty(kProperty, &h.commonValue);
        return h;
    }

    // A row: the operation, the reply it damages (the `occurrence`-th request that
    // `pick` matches in a run without faults, hit `count` times from there on) and how.
    struct Row {
        const char* name;
        std::function<void(StorageDamagedReply&)> prepare;  // after the seed, before the fault (may be null)
        std::function<bool(StorageDamagedReply&, const Bytes& request)> pick;
        unsigned occurrence;
        unsigned count;
        std::function<ReplyDamage(StorageDamagedReply&)> fault;
        std::function<u32(StorageDamagedReply&, StorageClient&)> op;
        std::function<void(StorageDamagedReply&, u32 answer, const Held&)> expect;
    };

    void runRow(const Row& row) {
        SCOPED_TRACE(row.name);
        // Without faults: which reply of its command the damaged one is.
        seed();
        if (row.prepare) row.prepare(*this);
        size_t mark = 0;
        {
            // Counted from where the fault is armed below: after the module's open.
            auto client = module();
            mark = sensor->requests().size();
            row.op(*this, *client);
        }
        const std::vector<Bytes> sent = sensor->requests();
        unsigned seen = 0;
        int command = -1;
        unsigned skip = 0;
        for (size_t i = mark; i < sent.size() && command < 0; ++i) {
            if (!row.pick(*this, sent[i]) || seen++ != row.occurrence) continue;
            command = sent[i][0];
            for (size_t j = mark; j < i; ++j)
                if (sent[j][0] == command) skip++;
        }
        ASSERT_GE(command, 0) << "the run without faults sends no such request";
        // Again on a new sensor, with the reply damaged.
        seed();
        if (row.prepare) row.prepare(*this);
        ReplyDamage damage = row.fault(*this);
        damage.command = static_cast<uint8_t>(command);
        damage.skip = skip;
        damage.count = row.count;
        u32 answer = 0;
        {
            auto client = module();
            sensor->damage(damage);
            answer = row.op(*this, *client);
            sensor->clearDamage();
        }
        EXPECT_EQ(0u, sensor->protocolFaults());
        row.expect(*this, answer, held());
    }

    // Picks: a list of payloads under the parent, a request of the command (and type).
    static std::function<bool(StorageDamagedReply&, const Bytes&)> payloadListOf(
        std::function<Bytes(StorageDamagedReply&)> parent) {
        return [parent](StorageDamagedReply& t, const Bytes& r) {
            return r.size() == 21 && r[0] == 159 && r[1] == 3 && Bytes(r.begin() + 5, r.end()) == parent(t);
        };
    }
    static std::function<bool(StorageDamagedReply&, const Bytes&)> request(uint8_t command, int type = -1) {
        return [command, type](StorageDamagedReply&, const Bytes& r) {
            return !r.empty() && r[0] == command && (type < 0 || (r.size() > 1 && r[1] == type));
        };
    }
    // Faults: id slot `slot` of a list reply written over with another object's id; a
    // status answered alone; bytes set.
    static std::function<ReplyDamage(StorageDamagedReply&)> listNames(
        size_t slot, std::function<Bytes(StorageDamagedReply&)> other) {
        return [slot, other](StorageDamagedReply& t) {
            ReplyDamage d;
            d.offset = 4 + 16 * slot;
            d.bytes = other(t);
            return d;
        };
    }
    static std::function<ReplyDamage(StorageDamagedReply&)> statusAlone(uint16_t status) {
        return [status](StorageDamagedReply&) {
            ReplyDamage d;
            d.statusOnly = true;
            d.status = status;
            return d;
        };
    }
    static std::function<ReplyDamage(StorageDamagedReply&)> bytesAt(size_t offset, Bytes bytes) {
        return [offset, bytes](StorageDamagedReply&) {
            ReplyDamage d;
            d.offset = offset;
            d.bytes = bytes;
            return d;
        };
    }

    std::unique_ptr<StorageSensor> sensor;
    VirtualStorageSensor* virtualSensor = nullptr;
    Bytes ann, bo;
    Bytes pending;  // what a row's preparation leaves for its operation
    // What a row's operation saw beside its answer, for its expectations (the same
    // operation runs without faults first, where they do not hold).
    u32 opCount = 0;
    Bytes opValue;
    std::vector<Bytes> opListed;
};

INSTANTIATE_TEST_SUITE_P(Backends, StorageDamagedReply, ::testing::Values(Backend::Fake, Backend::Virtual),
                         backendName);

// Operations of the rows.
u32 listAll(StorageDamagedReply&, StorageClient& c) {
    u32 end = 0;
    c.enumerate(nullptr, &end);
    return end;
}

// A payload counts as a container's only when its own info names that container as
// its parent (and its kind fits there). A list reply that names another owner's
// payload is read once more; twice, and the operation answers 202 with nothing
// changed. The other owner's enrolment and values never change.
TEST_P(StorageDamagedReply, APayloadCountsOnlyWhereItsOwnInfoPutsIt) {
    using T = StorageDamagedReply;
    auto annList = payloadListOf([](T& t) { return t.ann; });
    auto commonList = payloadListOf([](T& t) { return t.commonContainer(); });
    auto bosEnrolment = listNames(0, [](T& t) { return t.enrolmentPayloadOf(t.bo); });
    auto bosProperty = listNames(1, [](T& t) { return t.propertyPayloadOf(t.bo); });
    auto annsProperty = listNames(0, [](T& t) { return t.propertyPayloadOf(t.ann); });
    auto othersKept = [](T& t, const Held& h) {
        EXPECT_EQ(h.boGet, 0u);
        EXPECT_EQ(h.boValue, hex("b1"));
        EXPECT_EQ(h.listed, (std::vector<Bytes>{t.ann, t.bo}));
    };
    const Row rows[] = {
        {"ann's list names bo's enrolment payload: a list", nullptr, annList, 0, 1, bosEnrolment, listAll,
         [](T& t, u32 answer, const Held&) { EXPECT_EQ(answer, KRO_RESULT_GEN_NO_MORE_ENTRIES); }},
        {"ann's list names bo's enrolment payload: a walk", nullptr, annList, 0, 1, bosEnrolment,
         [](T& t, StorageClient& c) {
             t.opListed.clear();
             u32 end = 0;
             for (const Enrolment& e : c.enumerate(nullptr, &end)) t.opListed.push_back(e.tuid);
             return end;
         },
         [](T& t, u32 answer, const Held&) {
             EXPECT_EQ(answer, KRO_RESULT_GEN_NO_MORE_ENTRIES);
             EXPECT_EQ(t.opListed, (std::vector<Bytes>{t.ann, t.bo}));
         }},
        {"ann's list names bo's enrolment payload: a delete of ann", nullptr, annList, 0, 1, bosEnrolment,
         [](T& t, StorageClient& c) { return c.remove({t.ann}, &t.opCount); },
         [](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(t.opCount, 1u);
             EXPECT_EQ(h.listed, (std::vector<Bytes>{t.bo}));
             EXPECT_EQ(h.boValue, hex("b1"));
         }},
        {"ann's list names bo's property payload: a get", nullptr, annList, 0, 1, bosProperty,
         [](T& t, StorageClient& c) { return c.getTemplateProperty(t.ann, kProperty, &t.opValue); },
         [othersKept](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(t.opValue, hex("a1"));
             othersKept(t, h);
         }},
        {"ann's list names bo's property payload: a set", nullptr, annList, 0, 1, bosProperty,
         [](T& t, StorageClient& c) { return c.setTemplateProperty(t.ann, kProperty, hex("a2")); },
         [othersKept](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(h.annValue, hex("a2"));
             EXPECT_EQ(h.values, 3u);
             othersKept(t, h);
         }},
        {"ann's list names bo's property payload: a delete", nullptr, annList, 0, 1, bosProperty,
         [](T& t, StorageClient& c) { return c.deleteTemplateProperty(t.ann, kProperty); },
         [othersKept](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(h.annGet, KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
             othersKept(t, h);
         }},
        {"ann's list names bo's property payload twice: a delete", nullptr, annList, 0, 2, bosProperty,
         [](T& t, StorageClient& c) { return c.deleteTemplateProperty(t.ann, kProperty); },
         [othersKept](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, KRO_RESULT_SENSOR_MALFUNCTIONED);
             EXPECT_EQ(h.annValue, hex("a1"));
             EXPECT_EQ(h.values, 3u);
             othersKept(t, h);
         }},
        {"ann's list names bo's enrolment payload twice: a list", nullptr, annList, 0, 2, bosEnrolment, listAll,
         [othersKept](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, KRO_RESULT_SENSOR_MALFUNCTIONED);
             othersKept(t, h);
         }},
        {"the common list names ann's property payload: a common set", nullptr, commonList, 0, 1, annsProperty,
         [](T&, StorageClient& c) { return c.setCommonProperty(kProperty, hex("c2")); },
         [othersKept](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(h.commonValue, hex("c2"));
             EXPECT_EQ(h.annValue, hex("a1"));
             EXPECT_EQ(h.values, 3u);
             othersKept(t, h);
         }},
        {"the common list names ann's property payload: a common delete", nullptr, commonList, 0, 1, annsProperty,
         [](T&, StorageClient& c) { return c.deleteCommonProperty(kProperty); },
         [othersKept](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(h.commonGet, KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
             EXPECT_EQ(h.annValue, hex("a1"));
             othersKept(t, h);
         }},
    };
    for (const Row& row : rows) runRow(row);
}

// A refusal (0x0404: the sensor did nothing) whose status reads as a success
// (0x0412) is no done change: a reply shorter than the command's success reply, or an
// enrolment the next DB-info request does not count, sends the operation to its
// read-back, and the answer is what the sensor holds.
TEST_P(StorageDamagedReply, ASuccessStatusThatTheReplyContradictsIsNoDoneChange) {
    using T = StorageDamagedReply;
    auto refused = statusAlone(0x0412);
    auto nothingChanged = [](T& t, u32 answer, const Held& h) {
        EXPECT_NE(answer, 0u);
        EXPECT_EQ(h.listed, (std::vector<Bytes>{t.ann, t.bo}));
        EXPECT_EQ(h.annValue, hex("a1"));
        EXPECT_EQ(h.boValue, hex("b1"));
        EXPECT_EQ(h.commonValue, hex("c1"));
        EXPECT_EQ(h.values, 3u);
    };
    const Row rows[] = {
        {"a delete of ann's enrolment", nullptr, request(163, 1), 0, 1, refused,
         [](T& t, StorageClient& c) { return c.remove({t.ann}, &t.opCount); },
         [nothingChanged](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(t.opCount, 0u);
             nothingChanged(t, answer, h);
         }},
        {"an enrolment commit", [](T& t) { t.pending = t.sensor->newTemplate(3); },
         [](T&, const Bytes& r) { return r.size() >= 5 && r[0] == 150 && getLe32(r, 1) == 3; }, 0, 1, refused,
         [](T& t, StorageClient& c) { return c.add("cy", 3, t.pending); }, nothingChanged},
        {"a format", nullptr, request(165), 0, 1, refused, [](T&, StorageClient& c) { return c.erase(); }, nothingChanged},
        {"a delete of ann's template property", nullptr, request(163, 3), 0, 1, refused,
         [](T& t, StorageClient& c) { return c.deleteTemplateProperty(t.ann, kProperty); }, nothingChanged},
        {"a write of ann's template property", nullptr, request(162, 3), 0, 1, refused,
         [](T& t, StorageClient& c) { return c.setTemplateProperty(t.ann, kProperty, hex("a2")); }, nothingChanged},
        {"a delete of the common property", nullptr, request(163, 3), 0, 1, refused,
         [](T&, StorageClient& c) { return c.deleteCommonProperty(kProperty); }, nothingChanged},
    };
    for (const Row& row : rows) runRow(row);
}

// A change the sensor refuses (0x0603: the flash could not be written, and the change
// did not happen) is read back before the operation answers, and it counts as done
// only when two readings agree that it is there. Each row damages one reply of the
// first reading so that it shows the change done: a template list without ann (its
// count read as 0, a byte of ann's id changed, ann's id read as bo's) or naming the new
// template in ann's place, a DB-info reply counting nothing, a payload list read empty.
// The refusal is answered and nothing changes. So is a set to the value held whose
// write is refused (0x0404): the payload that holds those bytes is the older one.
TEST_P(StorageDamagedReply, ARefusedChangeIsDoneOnlyWhenTwoReadingsAgree) {
    using T = StorageDamagedReply;
    auto refuse = [](uint8_t command) {
        return [command](T& t) {
            ReplyDamage refusal;
            refusal.command = command;
            refusal.statusOnly = true;
            refusal.status = 0x0603;
            t.sensor->damage(refusal);
        };
    };
    auto templateList = [](T&, const Bytes& r) {
        return r.size() == 21 && r[0] == 159 && r[1] == 2 && Bytes(r.begin() + 5, r.end()) == Bytes(16, 0xFF);
    };
    auto annList = payloadListOf([](T& t) { return t.ann; });
    auto commonList = payloadListOf([](T& t) { return t.commonContainer(); });
    auto removeAnn = [](T& t, StorageClient& c) { return c.remove({t.ann}, &t.opCount); };
    auto answeredUnchanged = [](u32 refusal) {
        return [refusal](T& t, u32 answer, const Held& h) {
            EXPECT_EQ(answer, refusal);
            EXPECT_TRUE(t.sensor->holds(t.ann));
            EXPECT_EQ(h.listed, (std::vector<Bytes>{t.ann, t.bo}));
            EXPECT_EQ(h.annGet, 0u);
            EXPECT_EQ(h.annValue, hex("a1"));
            EXPECT_EQ(h.boValue, hex("b1"));
            EXPECT_EQ(h.commonValue, hex("c1"));
            EXPECT_EQ(h.values, 3u);
        };
    };
    // 0x0603 maps to 202.
    auto nothingChanged = answeredUnchanged(KRO_RESULT_SENSOR_MALFUNCTIONED);
    auto annKept = [nothingChanged](T& t, u32 answer, const Held& h) {
        EXPECT_EQ(t.opCount, 0u);
        nothingChanged(t, answer, h);
    };
    // Template list reply: status, count, then the ids (ann's first); DB-info reply:
    // status, then the record, whose current user, template and payload counts lie at
    // record bytes 20, 26 and 32.
    const Row rows[] = {
        {"enrolment delete, the count reads 0", refuse(163), templateList, 1, 1, bytesAt(2, {0x00, 0x00}), removeAnn,
         annKept},
        {"enrolment delete, ann's first id byte reads ff", refuse(163), templateList, 1, 1, bytesAt(4, {0xFF}),
         removeAnn, annKept},
        {"enrolment delete, ann's last id byte reads ff", refuse(163), templateList, 1, 1, bytesAt(19, {0xFF}),
         removeAnn, annKept},
        {"enrolment delete, ann's id reads as bo's", refuse(163), templateList, 1, 1,
         listNames(0, [](T& t) { return t.bo; }), removeAnn, annKept},
        {"enrolment delete, the first two readings' counts read 0", refuse(163), templateList, 1, 2,
         bytesAt(2, {0x00, 0x00}), removeAnn, annKept},
        {"format, the counts read 0", refuse(165), request(158), 0, 1, bytesAt(2 + 20, Bytes(14, 0x00)),
         [](T&, StorageClient& c) { return c.erase(); }, nothingChanged},
        {"enrolment commit, ann's id reads as the new template's",
         [refuse](T& t) {
             t.pending = t.sensor->newTemplate(3);
             refuse(150)(t);
         },
         templateList, 1, 1, listNames(0, [](T& t) { return t.pending; }),
         [](T& t, StorageClient& c) { return c.add("cy", 3, t.pending); },
         [nothingChanged](T& t, u32 answer, const Held& h) {
             EXPECT_FALSE(t.sensor->holds(t.pending));
             nothingChanged(t, answer, h);
         }},
        {"template property delete, ann's payload list reads empty", refuse(163), annList, 1, 1,
         bytesAt(2, {0x00, 0x00}), [](T& t, StorageClient& c) { return c.deleteTemplateProperty(t.ann, kProperty); },
         nothingChanged},
        {"common property delete, the common payload list reads empty", refuse(163), commonList, 1, 1,
         bytesAt(2, {0x00, 0x00}), [](T&, StorageClient& c) { return c.deleteCommonProperty(kProperty); },
         nothingChanged},
        {"a set whose older value's delete is refused, the check after it finds ann's payloads empty", refuse(163),
         annList, 3, 1, bytesAt(2, {0x00, 0x00}),
         [](T& t, StorageClient& c) { return c.setTemplateProperty(t.ann, kProperty, hex("a2")); }, nothingChanged},
        {"a set to the value held, its write refused", nullptr, request(162, 3), 0, 1, statusAlone(0x0404),
         [](T& t, StorageClient& c) { return c.setTemplateProperty(t.ann, kProperty, hex("a1")); },
         answeredUnchanged(KRO_RESULT_GEN_OPERATION_DENIED)},
    };
    for (const Row& row : rows) runRow(row);
}

// A change the sensor carried out but whose reply reads as a refusal (its status word
// damaged into 0x0603) is read back, and a reading that does not add up (a template
// list naming a template twice, or fewer than the DB-info request counts) tells
// nothing either way: the next two readings find the change, and it is answered done.
TEST_P(StorageDamagedReply, AReadingThatDoesNotAddUpTellsNothing) {
    using T = StorageDamagedReply;
    auto commitReadAsRefused = [](T& t) {
        t.pending = t.sensor->newTemplate(3);
        ReplyDamage refusal;
        refusal.command = 150;
        refusal.offset = 0;
        refusal.bytes = {0x03, 0x06};
        t.sensor->damage(refusal);
    };
    auto templateList = [](T&, const Bytes& r) {
        return r.size() == 21 && r[0] == 159 && r[1] == 2 && Bytes(r.begin() + 5, r.end()) == Bytes(16, 0xFF);
    };
    auto addCy = [](T& t, StorageClient& c) { return c.add("cy", 3, t.pending); };
    auto committed = [](T& t, u32 answer, const Held& h) {
        EXPECT_EQ(answer, 0u);
        EXPECT_TRUE(t.sensor->holds(t.pending));
        EXPECT_EQ(h.listed, (std::vector<Bytes>{t.ann, t.bo, t.pending}));
    };
    // Template list reply: status, count, then the ids (ann, bo, the new one).
    const Row rows[] = {
        {"the first reading lists ann twice", commitReadAsRefused, templateList, 1, 1,
         listNames(2, [](T& t) { return t.ann; }), addCy, committed},
        {"the first reading counts two templates", commitReadAsRefused, templateList, 1, 1,
         bytesAt(2, {0x02, 0x00}), addCy, committed},
    };
    for (const Row& row : rows) runRow(row);
}

// A change the sensor carried out is answered done once two readings find it, also
// when the reply that should confirm it does not: a commit answered success whose first
// confirming template list has a byte of the new template's id changed, and a set whose
// write reply reads as a refusal (0x0603) after its first payload list read empty (so
// that the older value was hidden from it). The read-back finds the new payload, the
// older value goes, and a get answers the new one.
TEST_P(StorageDamagedReply, AChangeCarriedOutIsDoneWhenTwoReadingsFindIt) {
    using T = StorageDamagedReply;
    auto templateList = [](T&, const Bytes& r) {
        return r.size() == 21 && r[0] == 159 && r[1] == 2 && Bytes(r.begin() + 5, r.end()) == Bytes(16, 0xFF);
    };
    auto writeReadAsRefused = [](T& t) {
        ReplyDamage refusal;
        refusal.command = 162;
        refusal.bytes = {0x03, 0x06};
        t.sensor->damage(refusal);
    };
    // Template list reply: status, count, then the ids (ann, bo, the new one from byte 36).
    const Row rows[] = {
        {"a commit whose first confirming list changes a byte of its id",
         [](T& t) { t.pending = t.sensor->newTemplate(3); }, templateList, 1, 1, bytesAt(4 + 32 + 7, {0xEE}),
         [](T& t, StorageClient& c) { return c.add("cy", 3, t.pending); },
         [](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(h.listed, (std::vector<Bytes>{t.ann, t.bo, t.pending}));
         }},
        {"a set whose first payload list reads empty and whose write reads as refused", writeReadAsRefused,
         payloadListOf([](T& t) { return t.ann; }), 0, 1, bytesAt(2, {0x00, 0x00}),
         [](T& t, StorageClient& c) { return c.setTemplateProperty(t.ann, kProperty, hex("a2")); },
         [](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(h.annValue, hex("a2"));
             EXPECT_EQ(h.values, 3u);
             EXPECT_EQ(h.boValue, hex("b1"));
         }},
    };
    for (const Row& row : rows) runRow(row);
}

// A payload that another host deletes between this host's list and its read (the
// other host sets the property anew) costs one more list, not the operation: a get
// answers the other host's value, and a set made meanwhile replaces it.
TEST_P(StorageDamagedReply, APayloadDeletedBetweenAListAndItsReadCostsOneMoreList) {
    for (bool get : {true, false}) {
        SCOPED_TRACE(get ? "a get" : "a set");
        seed();
        auto mine = module();
        auto theirs = module();
        bool busy = false, done = false;
        u32 theirAnswer = 99;
        sensor->betweenExchanges([&](const Bytes& r) {
            if (busy || done || r.size() != 21 || r[0] != 159 || r[1] != 3 || Bytes(r.begin() + 5, r.end()) != ann)
                return;
            busy = true;
            theirAnswer = theirs->setTemplateProperty(ann, kProperty, hex("a9"));
            busy = false;
            done = true;
        });
        LogCapture log;
        Bytes value;
        const u32 answer = get ? mine->getTemplateProperty(ann, kProperty, &value)
                               : mine->setTemplateProperty(ann, kProperty, hex("a2"));
        sensor->betweenExchanges(nullptr);
        ASSERT_TRUE(done);
        EXPECT_EQ(theirAnswer, 0u);
        EXPECT_EQ(answer, 0u);
        EXPECT_TRUE(log.contains("they are listed once more.")) << log.text();
        if (get) {
            EXPECT_EQ(value, hex("a9"));
        }
        const Held h = held();
        EXPECT_EQ(h.annValue, get ? hex("a9") : hex("a2"));
        EXPECT_EQ(h.values, 3u);
        EXPECT_EQ(h.boValue, hex("b1"));
        EXPECT_EQ(h.listed, (std::vector<Bytes>{ann, bo}));
    }
}

// An info reply whose data size reads smaller than the object's data (its low byte
// 0) costs no more than its own operation: the data request leaves room for the
// largest object of a slot, so the reply is read whole and the secure session stays.
TEST_P(StorageDamagedReply, ASmallerDataSizeInAnInfoReplyCostsOnlyItsOperation) {
    using T = StorageDamagedReply;
    // Reply: status, then the 50-byte record with the data size at record byte 46.
    auto smaller = bytesAt(2 + 46, {0x00});
    const Row rows[] = {
        {"ann's enrolment payload, in a list", nullptr, request(160, 3), 0, 1, smaller, listAll,
         [](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, KRO_RESULT_GEN_NO_MORE_ENTRIES);
             EXPECT_EQ(h.listed, (std::vector<Bytes>{t.ann, t.bo}));
         }},
        {"ann's property payload, in a get", nullptr, request(160, 3), 1, 1, smaller,
         [](T& t, StorageClient& c) {
             u32 answer = c.getTemplateProperty(t.ann, kProperty, &t.opValue);
             // The same module's next operation works too.
             t.opCount = c.getTemplateProperty(t.bo, kProperty, &t.pending);
             return answer;
         },
         [](T& t, u32 answer, const Held& h) {
             EXPECT_EQ(answer, 0u);
             EXPECT_EQ(t.opValue, hex("a1"));
             EXPECT_EQ(t.opCount, 0u);
             EXPECT_EQ(t.pending, hex("b1"));
             EXPECT_EQ(h.annValue, hex("a1"));
         }},
    };
    for (const Row& row : rows) runRow(row);
}

// A sensor that keeps ann's template and another one under one user container: a
// template list of that container read as holding one template does not let the
// delete of ann remove the container (and the other template with it). The count that
// the container's user-info reply gives (where the sensor gives one), or a second
// reading of the list, must agree; otherwise nothing is deleted (202).
TEST_P(StorageDamagedReply, ASharedContainerIsNeverDeletedOnOneCount) {
    using T = StorageDamagedReply;
    const Bytes other = hex("025d00000000000000aa000000000000");
    auto plantOther = [other](T& t) {
        const Bytes container = t.containerOf(t.ann);
        t.sensor->plant(2, other, container, Bytes());
        t.sensor->plant(3, hex("035d00000000000000aa000000000000"), other, enrolmentPayload(other, "dee", 4));
    };
    const Row row = {
        "the container's template list counts one",
        [plantOther](T& t) {
            t.pending = t.containerOf(t.ann);
            plantOther(t);
        },
        [](T& t, const Bytes& r) {
            return r.size() == 21 && r[0] == 159 && r[1] == 2 && Bytes(r.begin() + 5, r.end()) == t.pending;
        },
        0, 1, bytesAt(2, {0x01, 0x00}),
        [](T& t, StorageClient& c) { return c.remove({t.ann}, &t.opCount); },
        [other](T& t, u32 answer, const Held& h) {
            EXPECT_EQ(answer, KRO_RESULT_SENSOR_MALFUNCTIONED);
            EXPECT_EQ(t.opCount, 0u);
            EXPECT_TRUE(t.sensor->holds(t.ann));
            EXPECT_TRUE(t.sensor->holds(other));
            EXPECT_EQ(h.listed, (std::vector<Bytes>{t.ann, t.bo, other}));
        }};
    runRow(row);
}

// Two hosts set one property at the same moment: the other host's whole set runs
// between two exchanges of this module's set. Both answer 0, and the sensor keeps
// exactly one value, the one set last (the later payload); no older value stays.
TEST_P(StorageDamagedReply, TwoHostsSettingOnePropertyAtOnceKeepAValue) {
    enum class Where { AfterFirstReading, AfterWrite, AfterOlderDeleted };
    const struct {
        const char* name;
        bool common;
        Where where;
        const char* survivor;  // whose value stays: "mine" or "theirs"
    } rows[] = {
        {"template property, theirs after my first reading", false, Where::AfterFirstReading, "mine"},
        {"template property, theirs after my write", false, Where::AfterWrite, "theirs"},
        {"template property, theirs after my deletes", false, Where::AfterOlderDeleted, "theirs"},
        {"common property, theirs after my first reading", true, Where::AfterFirstReading, "mine"},
        {"common property, theirs after my write", true, Where::AfterWrite, "theirs"},
        {"common property, theirs after my deletes", true, Where::AfterOlderDeleted, "theirs"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        seed();
        auto mine = module();
        auto theirs = module();
        const Bytes parent = row.common ? commonContainer() : ann;
        const Bytes older = propertyPayloadOf(parent);
        auto set = [&](StorageClient& c, const Bytes& value) {
            return row.common ? c.setCommonProperty(kProperty, value) : c.setTemplateProperty(ann, kProperty, value);
        };
        bool busy = false, done = false;
        u32 theirAnswer = 99;
        sensor->betweenExchanges([&](const Bytes& r) {
            if (busy || done) return;
            // My first reading ends with the data of the older value.
            const bool olderRead = r.size() == 21 && r[0] == 161 && Bytes(r.begin() + 5, r.end()) == older;
            const bool hit = (row.where == Where::AfterFirstReading && olderRead) ||
                             (row.where == Where::AfterWrite && r[0] == 162) ||
                             (row.where == Where::AfterOlderDeleted && r[0] == 163);
            if (!hit) return;
            busy = true;
            theirAnswer = set(*theirs, hex("f2"));
            busy = false;
            done = true;
        });
        const u32 myAnswer = set(*mine, hex("f1"));
        sensor->betweenExchanges(nullptr);
        EXPECT_TRUE(done);
        EXPECT_EQ(myAnswer, 0u);
        EXPECT_EQ(theirAnswer, 0u);
        const Held h = held();
        EXPECT_EQ(h.values, 3u);  // one value of the id under ann, bo and the common container each
        const Bytes expected = std::string(row.survivor) == "mine" ? hex("f1") : hex("f2");
        EXPECT_EQ(row.common ? h.commonValue : h.annValue, expected);
        EXPECT_EQ(row.common ? h.annValue : h.commonValue, row.common ? hex("a1") : hex("c1"));
        EXPECT_EQ(h.boValue, hex("b1"));
    }
}

}  // namespace damagedreply

namespace damagedreply {

// Ann's template and the common container hold property 5 beside property 7. A set or
// a delete of 7 whose read of 5's payload shows 5's id changed into 7's, in the reading
// before the change or in the check after it, leaves 5 as it was: a payload is
// deleted as a value of 7 only when a second read of it agrees.
TEST_P(StorageDamagedReply, APayloadIsDeletedAsAValueOnlyWhenTwoReadsAgree) {
    using T = StorageDamagedReply;
    const Bytes five = hex("05000000");
    // The read of 5's payload that is damaged: 0 in the reading before, 1 in the check after.
    for (bool common : {false, true})
        for (bool set : {true, false})
            for (unsigned occurrence : {0u, 1u}) {
                const std::string name = std::string(common ? "common" : "template") + " property, " +
                                         (set ? "set" : "delete") + ", " +
                                         (occurrence == 0 ? "the reading before" : "the check after");
                auto parentOf = [common](T& t) { return common ? t.commonContainer() : t.ann; };
                // 5's payload under the parent; its id's first byte is damaged in a data
                // reply (status, two bytes, u32 length, then the data from byte 8).
                auto fiveOf = [parentOf, five](T& t) {
                    for (const Bytes& id : t.sensor->objectIds(3, parentOf(t)))
                        if (propertyIdOf(t.sensor->payloadData(id)) == five) return id;
                    ADD_FAILURE() << "no value of 5";
                    return Bytes(16, 0);
                };
                const Row row = {
                    name.c_str(),
                    [common, five](T& t) {
                        auto c = t.module();
                        ASSERT_EQ(0u, common ? c->setCommonProperty(five, hex("c5"))
                                             : c->setTemplateProperty(t.ann, five, hex("55")));
                    },
                    [fiveOf](T& t, const Bytes& r) {
                        return r.size() == 21 && r[0] == 161 && r[1] == 3 && Bytes(r.begin() + 5, r.end()) == fiveOf(t);
                    },
                    occurrence,
                    1,
                    [fiveOf, five](T& t) {
                        const Bytes data = t.sensor->payloadData(fiveOf(t));
                        const auto at = std::search(data.begin(), data.end(), five.begin(), five.end());
                        ReplyDamage d;
                        d.offset = 8 + static_cast<size_t>(at - data.begin());
                        d.bytes = {0x07};
                        return d;
                    },
                    [common, set](T& t, StorageClient& c) {
                        if (set)
                            return common ? c.setCommonProperty(kProperty, hex("c2"))
                                          : c.setTemplateProperty(t.ann, kProperty, hex("a2"));
                        return common ? c.deleteCommonProperty(kProperty) : c.deleteTemplateProperty(t.ann, kProperty);
                    },
                    [common, set, five](T& t, u32 answer, const Held& h) {
                        EXPECT_EQ(answer, 0u);
                        const Bytes seven = common ? h.commonValue : h.annValue;
                        EXPECT_EQ(common ? h.commonGet : h.annGet, set ? 0u : KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
                        if (set) {
                            EXPECT_EQ(seven, common ? hex("c2") : hex("a2"));
                        }
                        EXPECT_EQ(h.values, set ? 3u : 2u);
                        EXPECT_EQ(h.boValue, hex("b1"));
                        auto reader = t.module();
                        Bytes value;
                        EXPECT_EQ(0u, common ? reader->getCommonProperty(five, &value)
                                             : reader->getTemplateProperty(t.ann, five, &value));
                        EXPECT_EQ(value, common ? hex("c5") : hex("55"));
                    }};
                runRow(row);
            }
}

}  // namespace damagedreply
