// A stand-in for the sensor module as the storage and matcher modules see it: a
// VobModuleInterface whose io-control 3 hands each frame to a small model of the
// sensor's database (commands 158-165 and the enrolment commit 150/3) or to replies a
// test scripted (the match-in-sensor commands), and records every exchange;
// io-control 34 keeps the pipe time-outs and parameter blob 8 the secure-bio nonce.
//
// It delivers replies the way the sensor module's send does: a reply buffer it
// allocates from tracked memory lands in the caller's empty reply blob, on success
// and on a mapped failure alike, and a non-zero firmware status becomes its result.
// A reply longer than the capacity the caller asked for is refused (202) and
// counted, as a short read on the reply pipe would be.
//
// Shared by the storage and matcher tests (header only).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kroBytes.h"
#include "kroResult.h"
#include "palMem.h"
#include "testBytes.h"
#include "vobOrbin.h"

namespace zeltest {

using Id = std::array<uint8_t, 16>;

inline Id idFrom(const uint8_t* p) {
    Id id;
    memcpy(id.data(), p, 16);
    return id;
}
inline Bytes bytesOf(const Id& id) { return Bytes(id.begin(), id.end()); }
inline Id filledId(uint8_t value) {
    Id id;
    id.fill(value);
    return id;
}
// A TUID of the tests: 16 bytes all of one value.
inline Bytes tuidOf(uint8_t value) { return Bytes(16, value); }

inline void putLe16(Bytes* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}
inline void putLe32(Bytes* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes le32Bytes(uint32_t value) {
    Bytes out;
    putLe32(&out, value);
    return out;
}
// A user id as the engine passes it: the name's bytes and its terminating zero.
inline Bytes userId(const std::string& name) {
    Bytes out(name.begin(), name.end());
    out.push_back(0);
    return out;
}
inline void putBytes(Bytes* out, const Bytes& bytes) { out->insert(out->end(), bytes.begin(), bytes.end()); }
inline uint32_t getLe32(const Bytes& b, size_t offset) {
    return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
           static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

// One tag-value record [u16 tag][u32 length][bytes], written by hand.
inline Bytes tagRecord(uint16_t tag, const Bytes& value) {
    Bytes out;
    putLe16(&out, tag);
    putLe32(&out, static_cast<uint32_t>(value.size()));
    putBytes(&out, value);
    return out;
}
// Finds the first record with the tag; false for a malformed container or no such tag.
inline bool findTag(const Bytes& container, uint16_t tag, Bytes* value) {
    size_t at = 0;
    while (at + 6 <= container.size()) {
        uint16_t t = static_cast<uint16_t>(container[at] | container[at + 1] << 8);
        uint32_t length = getLe32(container, at + 2);
        if (length > container.size() - at - 6) return false;
        if (t == tag) {
            value->assign(container.begin() + at + 6, container.begin() + at + 6 + length);
            return true;
        }
        at += 6 + length;
    }
    return false;
}

// The firmware status map of the sensor module's send.
inline uint32_t statusToResult(uint16_t status) {
    switch (status) {
    case 0: case 1042: case 1484: return KRO_RESULT_OK;
    case 1025: return KRO_RESULT_SENSOR_BAD_CMD;
    case 1028: return KRO_RESULT_GEN_OPERATION_DENIED;
    case 1029: case 1030: return KRO_RESULT_GEN_BAD_PARAM;
    case 1289: return KRO_RESULT_MATCHER_MATCH_FAILED;
    case 1462: return KRO_RESULT_SENSOR_FRAME_NOT_READY;
    case 1483: return KRO_RESULT_SENSOR_FRAME_PENDING;
    case 1664: return KRO_RESULT_DB_FULL;
    case 1760: return KRO_RESULT_SENSOR_STATUS_220;
    case 1770: return KRO_RESULT_SENSOR_ACQ_RETRY;
    default: return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
}

enum : uint16_t {
    FW_OK = 0,
    FW_BAD_PARAM = 1029,  // maps to 111
    FW_DB_FULL = 1664,    // maps to 501
};

// ---- the sensor's database, as far as the storage module can see it ----------------------
class FakeSensorDatabase {
public:
    struct Object {
        Id id;
        uint8_t type;
        Id parent;
        uint32_t userData;
        Bytes data;
        bool deleted;
    };

    uint16_t userSlots = 16;
    uint16_t templateSlots = 16;
    uint16_t payloadSlots = 64;
    uint32_t partitionVersion = 7;
    uint32_t malformedRequests = 0;  // frames of a wrong length or layout

    std::vector<Object> objects;  // creation order; deleted ones stay until a cleanup

    uint16_t live(uint8_t type) const { return count(type, false); }
    uint16_t deleted(uint8_t type) const { return count(type, true); }
    uint16_t available(uint8_t type) const {
        uint16_t slots = type == 1 ? userSlots : type == 2 ? templateSlots : payloadSlots;
        uint16_t used = static_cast<uint16_t>(live(type) + deleted(type));
        return used >= slots ? 0 : static_cast<uint16_t>(slots - used);
    }
    const Object* find(const Id& id) const {
        for (const Object& o : objects)
            if (!o.deleted && o.id == id) return &o;
        return nullptr;
    }
    std::vector<const Object*> children(uint8_t type, const Id& parent) const {
        std::vector<const Object*> out;
        for (const Object& o : objects) {
            if (o.deleted || o.type != type) continue;
            bool all = (type == 1 && parent == filledId(0x00)) || (type == 2 && parent == filledId(0xFF));
            if (all || o.parent == parent) out.push_back(&o);
        }
        return out;
    }
    // A template as an enrolment commit leaves it: user container, template, payload.
    Id createObject(uint8_t type, const Id& parent, uint32_t userData, const Bytes& data, const Id* pId = nullptr) {
        Object o;
        o.id = pId ? *pId : newId();
        o.type = type;
        o.parent = parent;
        o.userData = userData;
        o.data = data;
        o.deleted = false;
        objects.push_back(o);
        return o.id;
    }

    // Request frame in, reply frame (status word first) out.
    Bytes handle(const Bytes& frame) {
        switch (frame[0]) {
        case 158: return dbInfo(frame);
        case 159: return objectList(frame);
        case 160: return objectInfo(frame);
        case 161: return objectData(frame);
        case 162: return writeObject(frame);
        case 163: return deleteObject(frame);
        case 164: return cleanup(frame);
        case 165: return format(frame);
        case 150: return commit(frame);
        default: return status(1025);
        }
    }

private:
    uint32_t serial_ = 1;

    // Room for one more object of the type: a full pool takes its deleted slots back
    // first, as a cleanup of that pool, with a new partition version.
    bool reserve(uint8_t type) {
        if (available(type) == 0 && deleted(type) != 0) {
            std::vector<Object> kept;
            for (const Object& o : objects)
                if (!(o.deleted && o.type == type)) kept.push_back(o);
            objects.swap(kept);
            partitionVersion++;
        }
        return available(type) != 0;
    }
    uint16_t count(uint8_t type, bool deletedOnes) const {
        uint16_t n = 0;
        for (const Object& o : objects)
            if (o.type == type && o.deleted == deletedOnes) n++;
        return n;
    }
    Id newId() {
        Id id = {};
        id[0] = 0x0B;
        id[1] = 0x1D;
        uint32_t s = serial_++;
        for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(s >> (8 * i));
        return id;
    }
    static Bytes status(uint16_t value) {
        Bytes out;
        putLe16(&out, value);
        return out;
    }
    Bytes refuse() {
        malformedRequests++;
        return status(FW_BAD_PARAM);
    }

    Bytes dbInfo(const Bytes& frame) {
        if (frame.size() != 2 || frame[1] != 1) return refuse();
        Bytes out = status(FW_OK);
        putLe16(&out, 0);                 // dummy
        putLe16(&out, 2);                 // version_major
        putLe16(&out, 1);                 // version_minor
        putLe32(&out, partitionVersion);  // pversion
        putLe16(&out, userSlots);         // UOP_len
        putLe16(&out, templateSlots);     // TOP_len
        putLe16(&out, payloadSlots);      // POP_len
        putLe16(&out, 512);               // Template_obj_slot_size
        putLe16(&out, 256);               // Payload_obj_slot_size
        for (uint8_t type = 1; type <= 3; ++type) {
            putLe16(&out, live(type));
            putLe16(&out, deleted(type));
            putLe16(&out, available(type));
        }
        return out;
    }
    Bytes objectList(const Bytes& frame) {
        if (frame.size() != 21) return refuse();
        auto list = children(frame[1], idFrom(frame.data() + 5));
        Bytes out = status(FW_OK);
        putLe16(&out, static_cast<uint16_t>(list.size()));
        for (const Object* o : list) putBytes(&out, bytesOf(o->id));
        return out;
    }
    Bytes objectInfo(const Bytes& frame) {
        if (frame.size() != 21) return refuse();
        const Object* o = find(idFrom(frame.data() + 5));
        if (o == nullptr || o->type != frame[1]) return status(FW_BAD_PARAM);
        Bytes out = status(FW_OK);
        if (o->type == 1) {
            putLe16(&out, 0);
            putLe32(&out, o->userData);
            putLe32(&out, 0);
            return out;
        }
        Bytes record(50, 0);
        memcpy(record.data() + 2, o->id.data(), 16);
        memcpy(record.data() + 18, o->parent.data(), 16);
        kro::storeLe32(record.data() + 46, static_cast<uint32_t>(o->data.size()));
        putBytes(&out, record);
        return out;
    }
    Bytes objectData(const Bytes& frame) {
        if (frame.size() != 21) return refuse();
        const Object* o = find(idFrom(frame.data() + 5));
        if (o == nullptr || o->type != frame[1]) return status(FW_BAD_PARAM);
        Bytes out = status(FW_OK);
        putLe16(&out, 0);
        putLe32(&out, static_cast<uint32_t>(o->data.size()));
        putBytes(&out, o->data);
        return out;
    }
    Bytes writeObject(const Bytes& frame) {
        if (frame.size() < 37 || frame[2] != 1) return refuse();
        uint8_t type = frame[1];
        Id parent = idFrom(frame.data() + 5);
        uint32_t length = getLe32(frame, 29);
        Id newIdValue;
        if (type == 1) {
            if (frame.size() != 41) return refuse();
            if (!reserve(1)) return status(FW_DB_FULL);
            newIdValue = createObject(1, filledId(0), getLe32(frame, 5), Bytes());
        } else if (type == 2 || type == 3) {
            if (frame.size() != 37 + static_cast<size_t>(length)) return refuse();
            const Object* p = find(parent);
            if (p == nullptr) return status(FW_BAD_PARAM);
            if (!reserve(type)) return status(FW_DB_FULL);
            newIdValue = createObject(type, parent, 0, Bytes(frame.begin() + 33, frame.begin() + 33 + length));
        } else {
            return refuse();
        }
        Bytes out = status(FW_OK);
        putLe16(&out, 0);
        putBytes(&out, bytesOf(newIdValue));
        return out;
    }
    uint16_t removeTree(const Id& id) {
        uint16_t n = 0;
        for (Object& o : objects) {
            if (o.deleted) continue;
            if (o.id == id) {
                o.deleted = true;
                n++;
            }
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i].deleted && objects[i].parent == id && objects[i].type != 1)
                n = static_cast<uint16_t>(n + removeTree(objects[i].id));
        }
        return n;
    }
    Bytes deleteObject(const Bytes& frame) {
        if (frame.size() != 21) return refuse();
        const Object* o = find(idFrom(frame.data() + 5));
        if (o == nullptr || o->type != frame[1]) return status(FW_BAD_PARAM);
        uint16_t n = removeTree(o->id);
        Bytes out = status(FW_OK);
        putLe16(&out, n);
        return out;
    }
    Bytes cleanup(const Bytes& frame) {
        if (frame.size() != 2) return refuse();
        uint16_t erased = 0;
        std::vector<Object> kept;
        for (const Object& o : objects) {
            if (o.deleted) {
                erased++;
            } else {
                kept.push_back(o);
            }
        }
        objects.swap(kept);
        partitionVersion++;
        Bytes out = status(FW_OK);
        putLe16(&out, erased);
        putLe32(&out, partitionVersion);
        return out;
    }
    Bytes format(const Bytes& frame) {
        if (frame.size() != 13 || frame[1] != 1) return refuse();
        objects.clear();
        partitionVersion++;
        Bytes out = status(FW_OK);
        putLe16(&out, 0);
        putLe32(&out, partitionVersion);
        return out;
    }
    // 150/3: the payload names its template by tag 0 (the TUID of the enrolment
    // being committed).
    Bytes commit(const Bytes& frame) {
        if (frame.size() < 13 || getLe32(frame, 1) != 3 || getLe32(frame, 5) != 0) return refuse();
        uint32_t length = getLe32(frame, 9);
        if (frame.size() != 13 + static_cast<size_t>(length)) return refuse();
        Bytes payload(frame.begin() + 13, frame.end());
        Bytes tuid;
        if (!findTag(payload, 0, &tuid) || tuid.size() != 16) return status(FW_BAD_PARAM);
        Id templateId = idFrom(tuid.data());
        if (find(templateId) != nullptr) return status(FW_BAD_PARAM);
        if (!reserve(1) || !reserve(2) || !reserve(3)) return status(FW_DB_FULL);
        Id user = createObject(1, filledId(0), 0, Bytes());
        createObject(2, user, 0, Bytes(), &templateId);
        createObject(3, templateId, 0, payload);
        return status(FW_OK);
    }
};

// ---- the sensor module's operation table ---------------------------------------------------
class FakeSensor {
public:
    struct Exchange {
        Bytes request;
        uint32_t capacity;
        Bytes reply;  // as delivered
        uint32_t result;
    };

    FakeSensor() {
        memset(&table_, 0, sizeof(table_));
        table_.version = 0x10000;
        table_.pfnGetParameterBlob = &FakeSensor::getParameterBlob;
        table_.pfnIoctl = &FakeSensor::ioctl;
    }
    FakeSensor(const FakeSensor&) = delete;
    FakeSensor& operator=(const FakeSensor&) = delete;

    const VobModuleInterface* iface() const { return &table_; }
    OrbinSensorContext* handle() { return reinterpret_cast<OrbinSensorContext*>(this); }

    FakeSensorDatabase db;
    std::vector<Exchange> exchanges;
    uint32_t overflows = 0;       // replies longer than the capacity asked for
    uint32_t callerBuffers = 0;   // requests that came with a reply buffer of their own

    // The reply to the next frame of this command id, instead of the model's.
    void script(uint8_t commandId, const Bytes& reply) { scripted_[commandId].push_back(reply); }
    // The next frame of this command id fails with the result (after `skip` frames
    // of it went through); withReply leaves a status reply buffer in the reply blob.
    void failNext(uint8_t commandId, uint32_t result, uint32_t skip = 0, bool withReply = false) {
        failures_[commandId] = {skip, result, withReply, false};
    }
    // The next frame of this command id is carried out, and its reply is lost.
    void loseReplyOf(uint8_t commandId, uint32_t result = KRO_RESULT_SENSOR_MALFUNCTIONED) {
        failures_[commandId] = {0, result, false, true};
    }
    // A fault armed as the virtual sensor's scenario arms its reply faults: it hits the
    // replies of `command` after `skip` of them went by untouched, `count` times. A
    // status fault answers the status alone and the command does not run; otherwise
    // `bytes` are written over the reply from `offset` (as far as the reply reaches).
    struct ReplyFault {
        uint8_t command = 0;
        unsigned skip = 0;
        unsigned count = 1;
        bool statusOnly = false;
        uint16_t status = 0;
        size_t offset = 0;
        Bytes bytes;
    };
    void arm(const ReplyFault& fault) {
        if (fault.count != 0) armed_.push_back(fault);
    }
    void clearFaults() { armed_.clear(); }
    // Changes every reply before it is delivered (index counts the exchanges).
    std::function<void(size_t index, Bytes& reply)> mutate;
    // Changes a reply knowing its request (after `mutate`), as a reply damaged on its
    // way, or changes the database between the reply and the next frame, as another
    // host would.
    std::function<void(const Bytes& request, Bytes& reply)> onReply;

    // Io-control 34: the reply pipe's time-out, and every value set.
    uint32_t replyTimeout = 2000;
    std::vector<uint32_t> timeoutsSet;
    uint32_t failTimeoutCall = 0;  // 1-based call that fails; 0 none

    // Parameter blob 8.
    Bytes secureBioNonce;
    uint32_t nonceRequests = 0;

    // Commands seen, in order.
    std::vector<uint8_t> commandIds() const {
        std::vector<uint8_t> ids;
        for (const Exchange& e : exchanges) ids.push_back(e.request.empty() ? 0 : e.request[0]);
        return ids;
    }
    const Exchange& last(uint8_t commandId) const {
        for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it)
            if (!it->request.empty() && it->request[0] == commandId) return *it;
        static const Exchange none = {};
        ADD_FAILURE() << "no frame of command " << int(commandId);
        return none;
    }
    size_t countOf(uint8_t commandId) const {
        size_t n = 0;
        for (const Exchange& e : exchanges)
            if (!e.request.empty() && e.request[0] == commandId) n++;
        return n;
    }

private:
    struct Failure {
        uint32_t skip;
        uint32_t result;
        bool withReply;
        bool carriedOut;
    };
    VobModuleInterface table_;
    std::vector<ReplyFault> armed_;
    std::map<uint8_t, std::deque<Bytes>> scripted_;
    std::map<uint8_t, Failure> failures_;
    uint32_t timeoutCalls_ = 0;

    static FakeSensor* self(OrbinSensorContext* h) { return reinterpret_cast<FakeSensor*>(h); }

    static u32 ioctl(OrbinSensorContext* h, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut) {
        if (h == nullptr || pAction == nullptr || pOut == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
        pAction->action = 0;
        if (op == VOB_IOCTL_CODE_SEND_ANY_COMMAND) return self(h)->sendAny(pIn, pOut);
        if (op == VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT) return self(h)->pipeTimeouts(pIn, pOut);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }

    static u32 getParameterBlob(OrbinSensorContext* h, u32 id, BlobData* pData) {
        if (h == nullptr || pData == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
        if (id != VOB_PARAM_BLOB_SECURE_BIO_NONCE) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
        FakeSensor* s = self(h);
        s->nonceRequests++;
        if (s->secureBioNonce.empty()) {
            pData->length = 0;
            pData->pData = nullptr;
            return KRO_RESULT_OK;
        }
        if (pData->length != 0 || pData->pData != nullptr) return KRO_RESULT_GEN_BAD_PARAM;
        pData->pData = static_cast<u8*>(PAL_MEM_ALLOC(s->secureBioNonce.size()));
        pData->length = static_cast<u32>(s->secureBioNonce.size());
        memcpy(pData->pData, s->secureBioNonce.data(), s->secureBioNonce.size());
        s->secureBioNonce.clear();  // handed out once
        return KRO_RESULT_OK;
    }

    u32 pipeTimeouts(BlobData* pIn, BlobData* pOut) {
        if (pIn == nullptr || pIn->pData == nullptr || pOut->pData == nullptr || pIn->length < 4 || pOut->length < 4)
            return KRO_RESULT_GEN_BAD_PARAM;
        ++timeoutCalls_;
        uint32_t previous = replyTimeout;
        if (timeoutCalls_ == failTimeoutCall) {
            uint32_t zero = 0;
            memcpy(pOut->pData, &zero, 4);
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        memcpy(&replyTimeout, pIn->pData, 4);
        timeoutsSet.push_back(replyTimeout);
        memcpy(pOut->pData, &previous, 4);
        return KRO_RESULT_OK;
    }

    Bytes modelReply(const Bytes& frame) {
        uint8_t id = frame[0];
        auto scripted = scripted_.find(id);
        if (scripted != scripted_.end() && !scripted->second.empty()) {
            Bytes reply = scripted->second.front();
            scripted->second.pop_front();
            return reply;
        }
        if (id == 150 && frame.size() >= 5 && getLe32(frame, 1) == 3) return db.handle(frame);
        if (id == 150 || id == 153) return matcherDefault(frame);
        return db.handle(frame);
    }

    // Match-in-sensor commands nobody scripted: enrol start and finish succeed, an
    // identify finds nothing, an add image is refused.
    static Bytes matcherDefault(const Bytes& frame) {
        Bytes out;
        if (frame[0] == 150 && frame.size() == 13 && getLe32(frame, 1) == 1) {
            uint32_t nonceSize = getLe32(frame, 9);
            putLe16(&out, 0);
            putLe32(&out, nonceSize != 0 ? 1 : 0);
            for (uint32_t i = 0; i < nonceSize; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
            return out;
        }
        if (frame[0] == 150 && frame.size() == 5 && getLe32(frame, 1) == 4) {
            putLe16(&out, 0);
            return out;
        }
        if (frame[0] == 153) {
            putLe16(&out, 0);
            out.resize(2 + 16, 0);
            putLe32(&out, 36);
            putLe32(&out, 0);
            putLe32(&out, 0);
            out.resize(66, 0);
            return out;
        }
        putLe16(&out, 1025);
        return out;
    }

    u32 sendAny(BlobData* pIn, BlobData* pOut) {
        if (pIn == nullptr || pIn->pData == nullptr || pIn->length == 0) return KRO_RESULT_GEN_BAD_PARAM;
        if (pOut->pData != nullptr) callerBuffers++;
        Exchange exchange;
        exchange.request.assign(pIn->pData, pIn->pData + pIn->length);
        exchange.capacity = pOut->length;
        uint8_t id = exchange.request[0];

        auto failure = failures_.find(id);
        if (failure != failures_.end()) {
            if (failure->second.skip == 0) {
                Failure f = failure->second;
                failures_.erase(failure);
                exchange.result = f.result;
                if (f.carriedOut) modelReply(exchange.request);
                if (f.withReply) {
                    exchange.reply = {0x01, 0x04};
                    deliver(exchange.reply, pOut);
                }
                exchanges.push_back(exchange);
                return f.result;
            }
            failure->second.skip--;
        }

        std::vector<ReplyFault> hits = takeArmed(id);
        const ReplyFault* forced = nullptr;
        for (const ReplyFault& fault : hits)
            if (fault.statusOnly && forced == nullptr) forced = &fault;
        Bytes reply;
        if (forced != nullptr) {
            putLe16(&reply, forced->status);
        } else {
            reply = modelReply(exchange.request);
        }
        for (const ReplyFault& fault : hits) {
            if (fault.statusOnly) continue;
            for (size_t i = 0; i < fault.bytes.size() && fault.offset + i < reply.size(); ++i)
                reply[fault.offset + i] = fault.bytes[i];
        }
        if (mutate) mutate(exchanges.size(), reply);
        if (onReply) onReply(exchange.request, reply);
        exchange.reply = reply;
        if (reply.size() > exchange.capacity) {
            overflows++;
            exchange.result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            exchanges.push_back(exchange);
            return exchange.result;
        }
        deliver(reply, pOut);
        if (reply.size() >= 2) {
            exchange.result = statusToResult(static_cast<uint16_t>(reply[0] | reply[1] << 8));
        } else {
            exchange.result = reply.empty() ? KRO_RESULT_OK : KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        exchanges.push_back(exchange);
        return exchange.result;
    }

    // The armed faults that hit this reply of the command.
    std::vector<ReplyFault> takeArmed(uint8_t command) {
        std::vector<ReplyFault> taken;
        for (auto it = armed_.begin(); it != armed_.end();) {
            if (it->command != command) {
                ++it;
            } else if (it->skip > 0) {
                --it->skip;
                ++it;
            } else {
                taken.push_back(*it);
                if (--it->count == 0) {
                    it = armed_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return taken;
    }

    // The reply buffer is allocated at the capacity asked for, holds the reply and
    // belongs to the caller from here on.
    static void deliver(const Bytes& reply, BlobData* pOut) {
        uint32_t capacity = pOut->length > reply.size() ? pOut->length : static_cast<uint32_t>(reply.size());
        u8* pBuffer = static_cast<u8*>(PAL_MEM_ALLOC(capacity == 0 ? 1 : capacity));
        if (!reply.empty()) memcpy(pBuffer, reply.data(), reply.size());
        pOut->pData = pBuffer;
        pOut->length = static_cast<u32>(reply.size());
    }
};

// Bytes of a blob, for comparisons.
inline Bytes blobBytes(const BlobData& blob) {
    return blob.pData == nullptr ? Bytes() : Bytes(blob.pData, blob.pData + blob.length);
}

// True for a status the system defines: 0, a row of the result table, or one of the
// statuses without a row (220-223).
inline bool isDefinedStatus(uint32_t status) {
    switch (status) {
#define ZELTEST_RESULT_CASE(code, name) case code:
        KRO_RESULT_TABLE(ZELTEST_RESULT_CASE)
#undef ZELTEST_RESULT_CASE
    case 220: case 221: case 222: case 223:
        return true;
    default:
        return false;
    }
}

}  // namespace zeltest

namespace zeltest {

// Every variant of one reply that the mutation loops deliver in its place: the reply
// cut at each length, and each byte flipped and cleared in turn.
inline std::vector<Bytes> replyVariants(const Bytes& reply) {
    std::vector<Bytes> out;
    for (size_t length = 0; length < reply.size(); ++length) out.emplace_back(reply.begin(), reply.begin() + length);
    for (size_t i = 0; i < reply.size(); ++i) {
        Bytes flipped = reply;
        flipped[i] = static_cast<uint8_t>(~flipped[i]);
        out.push_back(flipped);
        if (reply[i] != 0) {
            Bytes cleared = reply;
            cleared[i] = 0;
            out.push_back(cleared);
        }
    }
    return out;
}

// The truncate-and-mutate loop. `run` builds a fresh sensor, installs the hook it is
// given, drives the module from init to uninit and returns every status it saw, and
// the replies of its sensor when cleanReplies is not null. Each reply of the clean
// run is replaced in turn by each of its variants; every status must be one the
// system defines and no tracked memory may stay behind. Returns the runs made.
using ReplyHook = std::function<void(size_t index, Bytes& reply)>;
inline size_t truncateAndMutate(const std::function<std::vector<u32>(ReplyHook, std::vector<Bytes>*)>& run) {
    std::vector<Bytes> clean;
    std::vector<u32> statuses = run(ReplyHook(), &clean);
    for (u32 status : statuses) EXPECT_EQ(status == 0 || isDefinedStatus(status), true);
    const u32 baseline = palMemGetCurrentAllocated();
    size_t runs = 0;
    for (size_t index = 0; index < clean.size(); ++index) {
        for (const Bytes& variant : replyVariants(clean[index])) {
            ReplyHook hook = [index, &variant](size_t at, Bytes& reply) {
                if (at == index) reply = variant;
            };
            statuses = run(hook, nullptr);
            runs++;
            for (u32 status : statuses) {
                if (!isDefinedStatus(status)) {
                    ADD_FAILURE() << "undefined status " << status << " with reply " << index << " changed";
                    return runs;
                }
            }
            if (palMemGetCurrentAllocated() != baseline) {
                ADD_FAILURE() << "tracked memory left behind with reply " << index << " changed (" << variant.size()
                              << " bytes)";
                return runs;
            }
        }
    }
    return runs;
}

}  // namespace zeltest
