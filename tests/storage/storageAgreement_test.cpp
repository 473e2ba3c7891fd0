// Every reply of the list, delete and common-property paths cut short at each length,
// and each of its bytes flipped and cleared in turn, one reply per run, on the fake
// sensor. Each run answers a status the system defines and leaves no tracked memory,
// and its answer agrees with what the sensor holds afterwards, as a module that reads
// it without faults finds it: a change is answered 0 exactly when it is there, a list
// answered whole is the sensor's, and no other enrolment or value changes.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>

#include "storageTestSupport.h"

using namespace zeltest;

namespace {

const Bytes kAnn = tuidOf(0x11);
const Bytes kBo = tuidOf(0x12);
const Bytes kId5 = hex("05000000");
const Bytes kId6 = hex("06000000");

// ann (finger 1) and bo (finger 2); with `common`, the common properties 5 = 61 and
// 6 = 70 in their container.
void agreementSeed(FakeSensorDatabase& db, bool common) {
    uint32_t finger = 1;
    for (const Bytes* tuid : {&kAnn, &kBo}) {
        const Id user = db.createObject(1, filledId(0), 0, Bytes());
        const Id id = idFrom(tuid->data());
        db.createObject(2, user, 0, Bytes(), &id);
        Bytes payload = tagRecord(0, *tuid);
        putBytes(&payload, tagRecord(1, userId(finger == 1 ? "ann" : "bo")));
        putBytes(&payload, tagRecord(2, le32Bytes(finger++)));
        db.createObject(3, id, 0, payload);
    }
    if (!common) return;
    const Id container = db.createObject(1, filledId(0), 1, Bytes());
    for (const auto& value : {std::make_pair(kId5, hex("61")), std::make_pair(kId6, hex("70"))}) {
        Bytes property = tagRecord(4, value.first);
        putBytes(&property, tagRecord(5, value.second));
        db.createObject(3, container, 0, property);
    }
}

// What the sensor holds, as a module without faults reads it.
struct Held {
    bool ann = false;  // template, its user container and its enrolment payload
    bool bo = false;
    std::vector<Bytes> listed;  // the enrolments a fresh module lists
    u32 get5 = 0, get6 = 0;
    Bytes value5, value6;
    size_t containers = 0;  // common-property containers
    size_t values5 = 0;     // payloads with property id 5
};

Held heldBy(FakeStorageSensor& sensor) {
    Held held;
    FakeSensorDatabase& db = sensor.fake.db;
    auto whole = [&db](const Bytes& tuid) {
        const FakeSensorDatabase::Object* t = db.find(idFrom(tuid.data()));
        return t != nullptr && db.find(t->parent) != nullptr && db.children(3, t->id).size() == 1;
    };
    held.ann = whole(kAnn);
    held.bo = whole(kBo);
    for (const auto& o : db.objects) {
        Bytes id;
        if (o.deleted) continue;
        if (o.type == 1 && o.userData == 1) held.containers++;
        if (o.type == 3 && findTag(o.data, 4, &id) && id == kId5) held.values5++;
    }
    StorageClient reader(&sensor);
    EXPECT_EQ(0u, reader.init());
    EXPECT_EQ(0u, reader.open());
    for (const Enrolment& e : reader.enumerate()) held.listed.push_back(e.tuid);
    held.get5 = reader.getCommonProperty(kId5, &held.value5);
    held.get6 = reader.getCommonProperty(kId6, &held.value6);
    return held;
}

struct Path {
    const char* name;
    bool common;  // seeded with the common properties
    // Runs the path; its answer, and the enrolments a list handed out.
    std::function<u32(StorageClient&, std::vector<Bytes>*)> run;
    // "" when the answer agrees with what the sensor holds, else what disagrees.
    std::function<std::string(u32 answer, const std::vector<Bytes>& listed, const Held&)> agrees;
};

std::string expect(bool holds, const char* what) { return holds ? "" : what; }

// The enrolments and the other value as seeded.
std::string othersKept(const Held& h, bool annToo, bool common) {
    if (!h.bo) return "bo changed";
    if (annToo && !h.ann) return "ann changed";
    if (common && (h.get6 != 0 || h.value6 != hex("70"))) return "property 6 changed";
    return "";
}

const Path kPaths[] = {
    {"list", false,
     [](StorageClient& c, std::vector<Bytes>* listed) {
         u32 end = 0;
         for (const Enrolment& e : c.enumerate(nullptr, &end)) listed->push_back(e.tuid);
         return end;
     },
     [](u32 answer, const std::vector<Bytes>& listed, const Held& h) {
         if (answer == KRO_RESULT_GEN_NO_MORE_ENTRIES && listed != std::vector<Bytes>{kAnn, kBo})
             return std::string("a list answered whole is not the sensor's");
         if (answer == 0) return std::string("a walk answered 0 at its end");
         return othersKept(h, true, false);
     }},
    {"delete ann", true,
     [](StorageClient& c, std::vector<Bytes>*) { return c.remove({kAnn}); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h) {
         std::string s = expect((answer == 0) == !h.ann, "answered 0 exactly when ann is gone");
         if (s.empty() && (answer == 0) != (h.listed == std::vector<Bytes>{kBo})) s = "the list disagrees";
         return s.empty() ? othersKept(h, false, true) : s;
     }},
    {"list, then delete ann", true,
     [](StorageClient& c, std::vector<Bytes>*) {
         c.enumerate();
         return c.remove({kAnn});
     },
     [](u32 answer, const std::vector<Bytes>&, const Held& h) {
         std::string s = expect((answer == 0) == !h.ann, "answered 0 exactly when ann is gone");
         return s.empty() ? othersKept(h, false, true) : s;
     }},
    {"set common property 5 over 61", true,
     [](StorageClient& c, std::vector<Bytes>*) { return c.setCommonProperty(kId5, hex("62")); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h) {
         if (h.get5 != 0) return std::string("property 5 is gone");
         std::string s = expect((answer == 0) == (h.value5 == hex("62")), "answered 0 exactly when 5 reads 62");
         if (s.empty() && answer != 0 && h.value5 != hex("61")) s = "a failed set changed the value";
         if (s.empty() && h.values5 != 1) s = "more than one value of 5";
         if (s.empty() && h.containers != 1) s = "a second container";
         return s.empty() ? othersKept(h, true, true) : s;
     }},
    {"delete common property 5", true,
     [](StorageClient& c, std::vector<Bytes>*) { return c.deleteCommonProperty(kId5); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h) {
         std::string s = expect((answer == 0) == (h.get5 == KRO_RESULT_GEN_OBJECT_DOESNT_EXIST),
                                "answered 0 exactly when 5 is gone");
         if (s.empty() && answer != 0 && h.value5 != hex("61")) s = "a failed delete changed the value";
         return s.empty() ? othersKept(h, true, true) : s;
     }},
    {"get common property 5", true,
     [](StorageClient& c, std::vector<Bytes>*) {
         Bytes data;
         return c.getCommonProperty(kId5, &data);
     },
     [](u32 answer, const std::vector<Bytes>&, const Held& h) {
         std::string s = expect(answer != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, "answered 118 while 5 is there");
         return s.empty() ? othersKept(h, true, true) : s;
     }},
    {"first common property set", false,
     [](StorageClient& c, std::vector<Bytes>*) { return c.setCommonProperty(kId5, hex("61")); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h) {
         std::string s = expect((answer == 0) == (h.get5 == 0 && h.value5 == hex("61")),
                                "answered 0 exactly when 5 reads 61");
         if (s.empty() && h.containers > 1) s = "a second container";
         return s.empty() ? othersKept(h, true, false) : s;
     }},
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class StorageAgreement : public ::testing::TestWithParam<Path> {};

INSTANTIATE_TEST_SUITE_P(Paths, StorageAgreement, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_P(StorageAgreement, EveryReplyFaultAgreesWithTheSensor) {
    const Path& path = GetParam();
    // One run: a new sensor, the hook from the module's first command on, the path,
    // then what the sensor holds.
    auto runOnce = [&path](ReplyHook hook, std::vector<Bytes>* pReplies, u32* pAnswer, std::vector<Bytes>* pListed,
                           Held* pHeld) {
        FakeStorageSensor sensor;
        agreementSeed(sensor.fake.db, path.common);
        sensor.fake.mutate = hook;
        {
            StorageClient client(&sensor);
            EXPECT_EQ(0u, client.init());
            *pAnswer = client.open();
            if (*pAnswer == 0) *pAnswer = path.run(client, pListed);
        }
        if (pReplies != nullptr)
            for (const auto& e : sensor.fake.exchanges) pReplies->push_back(e.reply);
        sensor.fake.mutate = nullptr;
        *pHeld = heldBy(sensor);
        return sensor.fake.exchanges.size();
    };

    std::vector<Bytes> clean;
    u32 answer = 0;
    std::vector<Bytes> listed;
    Held held;
    runOnce(ReplyHook(), &clean, &answer, &listed, &held);
    ASSERT_EQ(path.agrees(answer, listed, held), "") << "without a fault";
    const u32 baseline = palMemGetCurrentAllocated();
    size_t runs = 0;
    for (size_t index = 0; index < clean.size(); ++index) {
        for (const Bytes& variant : replyVariants(clean[index])) {
            ReplyHook hook = [index, &variant](size_t at, Bytes& reply) {
                if (at == index) reply = variant;
            };
            listed.clear();
            runOnce(hook, nullptr, &answer, &listed, &held);
            ++runs;
            const std::string disagreement = path.agrees(answer, listed, held);
            if (!isDefinedStatus(answer) || !disagreement.empty() || palMemGetCurrentAllocated() != baseline) {
                std::ostringstream reply;
                for (uint8_t b : variant) reply << std::hex << (b >> 4) << (b & 0xF);
                ADD_FAILURE() << "reply " << index << " as " << reply.str() << " (clean: " << clean[index].size()
                              << " bytes): answer " << answer << "; " << disagreement
                              << (palMemGetCurrentAllocated() != baseline ? "; tracked memory left behind" : "");
                return;
            }
        }
    }
    EXPECT_GT(runs, 100u);
}

}  // namespace
