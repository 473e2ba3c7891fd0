// Every reply of the list, delete and property paths cut short at each length, each of
// its bytes flipped (and, on the fake, set to 0 and to 1), and each object id of a list
// reply changed into each other id the sensor holds, in turn, one reply per run, on the
// fake sensor and on the virtual sensor (its own reply faults). Each run answers a
// status the system defines and leaves no tracked memory, and its answer agrees with
// what the sensor holds afterwards, as a module that reads it without faults finds it:
// a change is answered 0 exactly when it is there, a list answered whole is the
// sensor's, and no other owner's enrolment or value changes.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>

#include "storageTestSupport.h"
#include "virtualStorageSensor.h"
#include "zelTest.h"

using namespace zeltest;

// A namespace of its own: the storage tests are compiled together in batches.
namespace agreementsweep {

const Bytes kId5 = hex("05000000");
const Bytes kId6 = hex("06000000");
const Bytes kNoParent(16, 0x00);

// The enrolments a run starts from, and every object id the sensor holds then.
struct Seeded {
    Bytes ann, bo;
    std::vector<Bytes> ids;
};

// Every object the sensor holds: user containers, templates, and the payloads under
// each of them.
std::vector<Bytes> heldIds(StorageSensor& sensor) {
    std::vector<Bytes> ids = sensor.objectIds(1, kNoParent);
    const std::vector<Bytes> users = ids;
    const std::vector<Bytes> templates = sensor.objectIds(2, Bytes(16, 0xFF));
    ids.insert(ids.end(), templates.begin(), templates.end());
    for (const std::vector<Bytes>* parents : {&users, &templates})
        for (const Bytes& parent : *parents)
            for (const Bytes& payload : sensor.objectIds(3, parent)) ids.push_back(payload);
    return ids;
}

// What the sensor holds, as a module without faults reads it.
struct Held {
    bool ann = false;  // its template with its enrolment payload
    bool bo = false;
    std::vector<Bytes> listed;  // the enrolments a fresh module lists
    u32 get5 = 0, get6 = 0;
    Bytes value5, value6;
    u32 annGet = 0, boGet = 0;  // the template properties 5 of ann and bo
    Bytes annValue, boValue;
    size_t annValues = 0;       // payloads with property id 5 under ann's template
    size_t containers = 0;  // common-property containers
    size_t values5 = 0;     // payloads with property id 5 in them
};

Held heldBy(StorageSensor& sensor, const Seeded& seeded) {
    Held held;
    auto enrolmentKept = [&sensor](const Bytes& tuid) {
        if (!sensor.holds(tuid)) return false;
        size_t enrolments = 0;
        for (const Bytes& payload : sensor.objectIds(3, tuid)) {
            Bytes id;
            if (!findTag(sensor.payloadData(payload), 4, &id)) enrolments++;
        }
        return enrolments == 1;
    };
    held.ann = enrolmentKept(seeded.ann);
    held.bo = enrolmentKept(seeded.bo);
    for (const Bytes& payload : sensor.objectIds(3, seeded.ann)) {
        Bytes id;
        if (findTag(sensor.payloadData(payload), 4, &id) && id == kId5) held.annValues++;
    }
    for (const Bytes& user : sensor.objectIds(1, kNoParent)) {
        if (sensor.userWord(user) != 1) continue;
        held.containers++;
        for (const Bytes& payload : sensor.objectIds(3, user)) {
            Bytes id;
            if (findTag(sensor.payloadData(payload), 4, &id) && id == kId5) held.values5++;
        }
    }
    StorageClient reader(&sensor);
    EXPECT_EQ(0u, reader.init());
    EXPECT_EQ(0u, reader.open());
    for (const Enrolment& e : reader.enumerate()) held.listed.push_back(e.tuid);
    held.get5 = reader.getCommonProperty(kId5, &held.value5);
    held.get6 = reader.getCommonProperty(kId6, &held.value6);
    held.annGet = reader.getTemplateProperty(seeded.ann, kId5, &held.annValue);
    held.boGet = reader.getTemplateProperty(seeded.bo, kId5, &held.boValue);
    return held;
}

struct Path {
    const char* name;
    bool common;     // the common properties 5 = 61 and 6 = 70 are set first
    bool onVirtual;  // swept on the virtual sensor too (the fake sweeps every path)
    // Runs the path; its answer, and the enrolments a list handed out.
    std::function<u32(StorageClient&, const Seeded&, std::vector<Bytes>*)> run;
    // "" when the answer agrees with what the sensor holds, else what disagrees.
    std::function<std::string(u32 answer, const std::vector<Bytes>& listed, const Held&, const Seeded&)> agrees;
};

std::string expect(bool holds, const char* what) { return holds ? "" : what; }

// The enrolments and the other values as they were: bo's enrolment and template
// property always, ann's enrolment and template property unless the path changes
// them, and the common property 6 when it was set.
std::string othersKept(const Held& h, bool annToo, bool common, bool annValueToo = true) {
    if (!h.bo) return "bo changed";
    if (h.boGet != 0 || h.boValue != hex("b1")) return "bo's template property changed";
    if (annToo && !h.ann) return "ann changed";
    if (annToo && annValueToo && (h.annGet != 0 || h.annValue != hex("a1") || h.annValues != 1))
        return "ann's template property changed";
    if (common && (h.get6 != 0 || h.value6 != hex("70"))) return "property 6 changed";
    return "";
}

const Path kPaths[] = {
    {"list", false, true,
     [](StorageClient& c, const Seeded&, std::vector<Bytes>* listed) {
         u32 end = 0;
         for (const Enrolment& e : c.enumerate(nullptr, &end)) listed->push_back(e.tuid);
         return end;
     },
     [](u32 answer, const std::vector<Bytes>& listed, const Held& h, const Seeded& s) {
         if (answer == KRO_RESULT_GEN_NO_MORE_ENTRIES && listed != std::vector<Bytes>{s.ann, s.bo})
             return std::string("a list answered whole is not the sensor's");
         if (answer == 0) return std::string("a walk answered 0 at its end");
         return othersKept(h, true, false);
     }},
    {"delete ann", true, true, [](StorageClient& c, const Seeded& s, std::vector<Bytes>*) { return c.remove({s.ann}); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded& s) {
         std::string r = expect((answer == 0) == !h.ann, "answered 0 exactly when ann is gone");
         if (r.empty() && (answer == 0) != (h.listed == std::vector<Bytes>{s.bo})) r = "the list disagrees";
         return r.empty() ? othersKept(h, false, true) : r;
     }},
    {"list, then delete ann", true, false,
     [](StorageClient& c, const Seeded& s, std::vector<Bytes>*) {
         c.enumerate();
         return c.remove({s.ann});
     },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded&) {
         std::string r = expect((answer == 0) == !h.ann, "answered 0 exactly when ann is gone");
         return r.empty() ? othersKept(h, false, true) : r;
     }},
    {"set common property 5 over 61", true, true,
     [](StorageClient& c, const Seeded&, std::vector<Bytes>*) { return c.setCommonProperty(kId5, hex("62")); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded&) {
         if (h.get5 != 0) return std::string("property 5 is gone");
         std::string r = expect((answer == 0) == (h.value5 == hex("62")), "answered 0 exactly when 5 reads 62");
         if (r.empty() && answer != 0 && h.value5 != hex("61")) r = "a failed set changed the value";
         if (r.empty() && h.values5 != 1) r = "more than one value of 5";
         if (r.empty() && h.containers != 1) r = "a second container";
         return r.empty() ? othersKept(h, true, true) : r;
     }},
    {"delete common property 5", true, true,
     [](StorageClient& c, const Seeded&, std::vector<Bytes>*) { return c.deleteCommonProperty(kId5); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded&) {
         std::string r = expect((answer == 0) == (h.get5 == KRO_RESULT_GEN_OBJECT_DOESNT_EXIST),
                                "answered 0 exactly when 5 is gone");
         if (r.empty() && answer != 0 && h.value5 != hex("61")) r = "a failed delete changed the value";
         return r.empty() ? othersKept(h, true, true) : r;
     }},
    {"get common property 5", true, false,
     [](StorageClient& c, const Seeded&, std::vector<Bytes>*) {
         Bytes data;
         return c.getCommonProperty(kId5, &data);
     },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded&) {
         std::string r = expect(answer != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, "answered 118 while 5 is there");
         return r.empty() ? othersKept(h, true, true) : r;
     }},
    {"set ann's template property 5 over a1", true, true,
     [](StorageClient& c, const Seeded& s, std::vector<Bytes>*) { return c.setTemplateProperty(s.ann, kId5, hex("a2")); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded&) {
         if (h.annGet != 0) return std::string("ann's property 5 is gone");
         std::string r = expect((answer == 0) == (h.annValue == hex("a2")), "answered 0 exactly when it reads a2");
         if (r.empty() && answer != 0 && h.annValue != hex("a1")) r = "a failed set changed the value";
         if (r.empty() && h.annValues != 1) r = "more than one value of ann's property 5";
         if (r.empty() && (h.get5 != 0 || h.value5 != hex("61"))) r = "the common property 5 changed";
         return r.empty() ? othersKept(h, true, true, false) : r;
     }},
    {"delete ann's template property 5", true, true,
     [](StorageClient& c, const Seeded& s, std::vector<Bytes>*) { return c.deleteTemplateProperty(s.ann, kId5); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded&) {
         std::string r = expect((answer == 0) == (h.annGet == KRO_RESULT_GEN_OBJECT_DOESNT_EXIST),
                                "answered 0 exactly when ann's property 5 is gone");
         if (r.empty() && answer != 0 && h.annValue != hex("a1")) r = "a failed delete changed the value";
         if (r.empty() && (h.get5 != 0 || h.value5 != hex("61"))) r = "the common property 5 changed";
         return r.empty() ? othersKept(h, true, true, false) : r;
     }},
    {"first common property set", false, false,
     [](StorageClient& c, const Seeded&, std::vector<Bytes>*) { return c.setCommonProperty(kId5, hex("61")); },
     [](u32 answer, const std::vector<Bytes>&, const Held& h, const Seeded&) {
         std::string r = expect((answer == 0) == (h.get5 == 0 && h.value5 == hex("61")),
                                "answered 0 exactly when 5 reads 61");
         if (r.empty() && h.containers > 1) r = "a second container";
         return r.empty() ? othersKept(h, true, false) : r;
     }},
};

enum class Backend { Fake, Virtual };

struct Sweep {
    Path path;
    Backend backend;
};

std::string sweepName(const ::testing::TestParamInfo<Sweep>& info) {
    std::string name = info.param.backend == Backend::Fake ? "Fake_" : "Virtual_";
    for (const char* p = info.param.path.name; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}
void PrintTo(const Sweep& sweep, std::ostream* os) {
    *os << (sweep.backend == Backend::Fake ? "fake: " : "virtual: ") << sweep.path.name;
}

std::vector<Sweep> allSweeps() {
    std::vector<Sweep> out;
    for (Backend backend : {Backend::Fake, Backend::Virtual})
        for (const Path& path : kPaths)
            if (backend == Backend::Fake || path.onVirtual) out.push_back({path, backend});
    return out;
}

using PathExchanges = std::vector<VirtualOrbin::Exchange>;

// One damaged reply: the index-th reply of the path cut to `length` bytes (cut), or
// its byte `offset` XORed with 0xFF (flip), set to 0 (clear) or set to 1 (one: a
// count, flag or word that reads 1), or the id in slot `at` of a list reply written
// over with `id`, another object's (id).
struct Damage {
    size_t index;
    enum class Kind { Cut, Flip, Clear, One, Id } kind;
    size_t at;
    Bytes id;
};

// A list reply: {u16 status; u16 count; count x 16-byte ids}.
const size_t kListIds = 4;

// Every damage of every reply: each cut, then each byte flipped and (with `settings`)
// cleared and set to 1, where it holds another value, and each id of a list reply
// changed into each other id the sensor holds. The virtual sensor, whose runs cost
// more, gets the cuts, the flips and the ids; the fake gets all five.
std::vector<Damage> damagesOf(const PathExchanges& exchanges, const std::vector<Bytes>& ids, bool settings) {
    std::vector<Damage> out;
    for (size_t index = 0; index < exchanges.size(); ++index) {
        const Bytes& reply = exchanges[index].reply;
        for (size_t length = 0; length < reply.size(); ++length) out.push_back({index, Damage::Kind::Cut, length, {}});
        for (size_t i = 0; i < reply.size(); ++i) {
            out.push_back({index, Damage::Kind::Flip, i, {}});
            if (settings && reply[i] != 0) out.push_back({index, Damage::Kind::Clear, i, {}});
            if (settings && reply[i] != 1) out.push_back({index, Damage::Kind::One, i, {}});
        }
        if (exchanges[index].request.empty() || exchanges[index].request[0] != 159) continue;
        for (size_t slot = 0; kListIds + 16 * (slot + 1) <= reply.size(); ++slot) {
            const Bytes listed(reply.begin() + kListIds + 16 * slot, reply.begin() + kListIds + 16 * (slot + 1));
            for (const Bytes& id : ids)
                if (id != listed) out.push_back({index, Damage::Kind::Id, slot, id});
        }
    }
    return out;
}

std::string hexText(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

std::string describe(const Damage& d) {
    if (d.kind == Damage::Kind::Id)
        return "reply " + std::to_string(d.index) + " naming " + hexText(d.id) + " in slot " + std::to_string(d.at);
    const char* kind = d.kind == Damage::Kind::Cut    ? "cut to"
                       : d.kind == Damage::Kind::Flip ? "flipped at"
                       : d.kind == Damage::Kind::Clear ? "cleared at"
                                                       : "set to 1 at";
    return "reply " + std::to_string(d.index) + " " + kind + " " + std::to_string(d.at);
}

// One run of the path from a new sensor; with `damage`, one of the path's replies is
// damaged. The path's replies (from its first command on) go to *pReplies when given.
struct RunOutcome {
    u32 answer = 0;
    std::vector<Bytes> listed;
    Held held;
    Seeded seeded;
};

// The values a run starts from: the template properties 5 of ann (a1) and bo (b1)
// always, and the common properties 5 = 61 and 6 = 70 on the paths that want them.
void seedProperties(StorageClient& seeder, const Path& path, const Seeded& seeded) {
    EXPECT_EQ(0u, seeder.setTemplateProperty(seeded.ann, kId5, hex("a1")));
    EXPECT_EQ(0u, seeder.setTemplateProperty(seeded.bo, kId5, hex("b1")));
    if (path.common) {
        EXPECT_EQ(0u, seeder.setCommonProperty(kId5, hex("61")));
        EXPECT_EQ(0u, seeder.setCommonProperty(kId6, hex("70")));
    }
}

RunOutcome runOnFake(const Path& path, const Damage* pDamage, PathExchanges* pExchanges) {
    RunOutcome out;
    FakeStorageSensor sensor;
    {
        // Seeded through a module, as a host would have stored it.
        StorageClient seeder(&sensor);
        EXPECT_EQ(0u, seeder.init());
        EXPECT_EQ(0u, seeder.open());
        out.seeded.ann = sensor.newTemplate(1);
        out.seeded.bo = sensor.newTemplate(2);
        EXPECT_EQ(0u, seeder.add("ann", 1, out.seeded.ann));
        EXPECT_EQ(0u, seeder.add("bo", 2, out.seeded.bo));
        seedProperties(seeder, path, out.seeded);
    }
    out.seeded.ids = heldIds(sensor);
    const size_t mark = sensor.fake.exchanges.size();
    if (pDamage != nullptr) {
        const Damage damage = *pDamage;
        sensor.fake.mutate = [damage, mark](size_t at, Bytes& reply) {
            if (at != mark + damage.index) return;
            if (damage.kind == Damage::Kind::Cut) reply.resize(damage.at);
            if (damage.kind == Damage::Kind::Flip) reply[damage.at] ^= 0xFF;
            if (damage.kind == Damage::Kind::Clear) reply[damage.at] = 0;
            if (damage.kind == Damage::Kind::One) reply[damage.at] = 1;
            for (size_t i = 0; i < damage.id.size() && kListIds + 16 * damage.at + i < reply.size(); ++i)
                reply[kListIds + 16 * damage.at + i] = damage.id[i];
        };
    }
    {
        StorageClient client(&sensor);
        EXPECT_EQ(0u, client.init());
        out.answer = client.open();
        if (out.answer == 0) out.answer = path.run(client, out.seeded, &out.listed);
    }
    sensor.fake.mutate = nullptr;
    if (pExchanges != nullptr)
        for (size_t i = mark; i < sensor.fake.exchanges.size(); ++i)
            pExchanges->push_back({sensor.fake.exchanges[i].request, sensor.fake.exchanges[i].reply, 0});
    out.held = heldBy(sensor, out.seeded);
    return out;
}

// The virtual sensor with its frames in clear: the faults act on the plain reply,
// which the TLS session would carry unchanged, and a pairing per run would only cost
// time. The damage is the sensor's own reply fault, armed for the n-th reply of the
// damaged reply's command.
RunOutcome runOnVirtual(const Path& path, const Damage* pDamage, PathExchanges* pExchanges,
                        const PathExchanges* pClean) {
    RunOutcome out;
    vsensor::VirtualSensorConfig config = virtualStorageConfig(Capacity());
    config.factory.provisioningState = 0;
    VirtualStorageSensor sensor(config, Bytes());
    if (!sensor.orbin.ready()) {
        ADD_FAILURE() << "virtual sensor not ready";
        return out;
    }
    {
        StorageClient seeder(&sensor);
        EXPECT_EQ(0u, seeder.init());
        EXPECT_EQ(0u, seeder.open());
        out.seeded.ann = sensor.newTemplate(1);
        EXPECT_EQ(0u, seeder.add("ann", 1, out.seeded.ann));
        out.seeded.bo = sensor.newTemplate(2);
        EXPECT_EQ(0u, seeder.add("bo", 2, out.seeded.bo));
        EXPECT_EQ(0u, sensor.finishEnrolment());
        seedProperties(seeder, path, out.seeded);
    }
    out.seeded.ids = heldIds(sensor);
    const size_t mark = sensor.orbin.exchanges.size();
    if (pDamage != nullptr && pClean != nullptr) {
        const VirtualOrbin::Exchange& target = (*pClean)[pDamage->index];
        vsensor::ReplyFault fault;
        fault.command = target.request[0];
        for (size_t i = 0; i < pDamage->index; ++i)
            if ((*pClean)[i].request[0] == target.request[0]) fault.skip++;
        fault.kind = pDamage->kind == Damage::Kind::Cut ? vsensor::ReplyFault::Kind::Truncate
                                                        : vsensor::ReplyFault::Kind::Corrupt;
        fault.length = pDamage->at;
        fault.offset = pDamage->at;
        fault.setValue = pDamage->kind == Damage::Kind::Clear;
        fault.value = 0;
        if (pDamage->kind != Damage::Kind::Id) sensor.orbin.scenario().arm(fault);
        // An id written over: one byte fault each, all on the same reply.
        fault.setValue = true;
        for (size_t i = 0; i < pDamage->id.size(); ++i) {
            fault.offset = kListIds + 16 * pDamage->at + i;
            fault.value = pDamage->id[i];
            sensor.orbin.scenario().arm(fault);
        }
    }
    {
        StorageClient client(&sensor);
        EXPECT_EQ(0u, client.init());
        out.answer = client.open();
        if (out.answer == 0) out.answer = path.run(client, out.seeded, &out.listed);
    }
    sensor.orbin.scenario().clearFaults();
    if (pExchanges != nullptr)
        pExchanges->assign(sensor.orbin.exchanges.begin() + static_cast<std::ptrdiff_t>(mark),
                           sensor.orbin.exchanges.end());
    out.held = heldBy(sensor, out.seeded);
    return out;
}

class StorageAgreement : public ::testing::TestWithParam<Sweep> {};

INSTANTIATE_TEST_SUITE_P(Paths, StorageAgreement, ::testing::ValuesIn(allSweeps()), sweepName);

TEST_P(StorageAgreement, EveryReplyFaultAgreesWithTheSensor) {
    const Sweep& sweep = GetParam();
    const Path& path = sweep.path;
    std::unique_ptr<ScopedStateDir> machine;
    if (sweep.backend == Backend::Virtual) machine.reset(new ScopedStateDir());
    PathExchanges clean;
    const RunOutcome outcome = sweep.backend == Backend::Fake ? runOnFake(path, nullptr, &clean)
                                                              : runOnVirtual(path, nullptr, &clean, nullptr);
    ASSERT_EQ(path.agrees(outcome.answer, outcome.listed, outcome.held, outcome.seeded), "") << "without a fault";
    std::vector<Bytes> replies;
    for (const auto& e : clean) replies.push_back(e.reply);
    const u32 baseline = palMemGetCurrentAllocated();
    const std::vector<Damage> damages = damagesOf(clean, outcome.seeded.ids, sweep.backend == Backend::Fake);
    for (const Damage& damage : damages) {
        const RunOutcome run = sweep.backend == Backend::Fake ? runOnFake(path, &damage, nullptr)
                                                              : runOnVirtual(path, &damage, nullptr, &clean);
        const std::string disagreement = path.agrees(run.answer, run.listed, run.held, run.seeded);
        if (!isDefinedStatus(run.answer) || !disagreement.empty() || palMemGetCurrentAllocated() != baseline) {
            ADD_FAILURE() << describe(damage) << " of command " << int(clean[damage.index].request[0]) << " ("
                          << replies[damage.index].size() << " bytes): answer " << run.answer << "; " << disagreement
                          << (palMemGetCurrentAllocated() != baseline ? "; tracked memory left behind" : "");
            return;
        }
    }
    EXPECT_GT(damages.size(), 100u);
}

}  // namespace agreementsweep
