// Helpers of the storage tests: the sensor a test runs against and a client that
// drives the storage module through its operation table, as the engine does.
//
// Behaviour tests use only StorageSensor and StorageClient, so they run against any
// sensor that answers the database commands: the fake of this directory, and the
// virtual sensor under the real sensor module and USB driver (virtualStorageSensor.h,
// newTemplate enrolling a scripted finger through the matcher), end to end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakeOrbinSensor.h"
#include "vykOrbin.h"

namespace zeltest {

// Slots of the sensor database's pools.
struct Capacity {
    uint16_t users = 16;
    uint16_t templates = 16;
    uint16_t payloads = 64;
};

// A fault on the sensor's replies (see FakeSensor::ReplyFault).
using ReplyDamage = FakeSensor::ReplyFault;

class StorageSensor {
public:
    virtual ~StorageSensor() = default;
    virtual const VobModuleInterface* iface() = 0;
    virtual OrbinSensorContext* handle() = 0;
    // The TUID of a template that the sensor holds, not yet committed, as a finished
    // enrolment of the finger leaves it. The next add commits it; a later newTemplate
    // drops it when it was not added.
    virtual Bytes newTemplate(uint32_t finger) = 0;

    // What a test may look at in the sensor.
    // Objects of the type listed under the parent (all zero: every user container,
    // all 0xFF: every template).
    virtual size_t objectCount(uint8_t type, const Bytes& parent) = 0;
    virtual bool holds(const Bytes& objectId) = 0;
    // The ids listed under the parent, a payload's data, a user container's word.
    virtual std::vector<Bytes> objectIds(uint8_t type, const Bytes& parent) = 0;
    virtual Bytes payloadData(const Bytes& objectId) = 0;
    virtual uint32_t userWord(const Bytes& objectId) = 0;
    virtual uint16_t deletedSlots(uint8_t type) = 0;
    // Frames of the command the modules sent (0: of every command).
    virtual size_t commandsSent(uint8_t commandId) = 0;
    // Every frame the modules sent, in order.
    virtual std::vector<Bytes> requests() = 0;
    virtual uint32_t replyTimeout() = 0;
    // Replies that did not fit the capacity asked for, and requests that the sensor
    // found malformed: both mean a fault of the host side.
    virtual uint32_t protocolFaults() = 0;

    // Called with each frame the modules send once the sensor carried it out, before the
    // sender reads its reply: another host may act there. Null: nobody.
    virtual void betweenExchanges(std::function<void(const Bytes& request)> act) = 0;
    // Arms a fault on the sensor's replies, counted from now; disarms every fault.
    virtual void damage(const ReplyDamage& fault) = 0;
    virtual void clearDamage() = 0;
    // Puts an object into the sensor's database directly, as a firmware that keeps its
    // database another way would have left it (a template under a container it shares).
    virtual void plant(uint8_t type, const Bytes& id, const Bytes& parent, const Bytes& data) = 0;
};

class FakeStorageSensor : public StorageSensor {
public:
    explicit FakeStorageSensor(const Capacity& capacity = Capacity()) {
        fake.db.userSlots = capacity.users;
        fake.db.templateSlots = capacity.templates;
        fake.db.payloadSlots = capacity.payloads;
    }
    const VobModuleInterface* iface() override { return fake.iface(); }
    OrbinSensorContext* handle() override { return fake.handle(); }
    Bytes newTemplate(uint32_t finger) override {
        Bytes tuid = tuidOf(static_cast<uint8_t>(0x40 + next_++));
        tuid[0] = static_cast<uint8_t>(finger);
        return tuid;
    }
    size_t objectCount(uint8_t type, const Bytes& parent) override {
        return fake.db.children(type, idFrom(parent.data())).size();
    }
    bool holds(const Bytes& objectId) override { return fake.db.find(idFrom(objectId.data())) != nullptr; }
    std::vector<Bytes> objectIds(uint8_t type, const Bytes& parent) override {
        std::vector<Bytes> ids;
        for (const auto* o : fake.db.children(type, idFrom(parent.data()))) ids.push_back(bytesOf(o->id));
        return ids;
    }
    Bytes payloadData(const Bytes& objectId) override {
        const auto* o = fake.db.find(idFrom(objectId.data()));
        return o != nullptr ? o->data : Bytes();
    }
    uint32_t userWord(const Bytes& objectId) override {
        const auto* o = fake.db.find(idFrom(objectId.data()));
        return o != nullptr ? o->userData : 0xFFFFFFFF;
    }
    uint16_t deletedSlots(uint8_t type) override { return fake.db.deleted(type); }
    size_t commandsSent(uint8_t commandId) override {
        return commandId == 0 ? fake.exchanges.size() : fake.countOf(commandId);
    }
    std::vector<Bytes> requests() override {
        std::vector<Bytes> out;
        for (const auto& e : fake.exchanges) out.push_back(e.request);
        return out;
    }
    uint32_t replyTimeout() override { return fake.replyTimeout; }
    uint32_t protocolFaults() override { return fake.overflows + fake.db.malformedRequests; }
    void betweenExchanges(std::function<void(const Bytes& request)> act) override {
        if (!act) {
            fake.onReply = nullptr;
            return;
        }
        fake.onReply = [act](const Bytes& request, Bytes&) { act(request); };
    }
    void damage(const ReplyDamage& fault) override { fake.arm(fault); }
    void clearDamage() override { fake.clearFaults(); }
    void plant(uint8_t type, const Bytes& id, const Bytes& parent, const Bytes& data) override {
        const Id objectId = idFrom(id.data());
        fake.db.createObject(type, idFrom(parent.data()), 0, data, &objectId);
    }
    FakeSensor fake;

private:
    uint32_t next_ = 0;
};

// An enrolment payload as the module writes it: TUID, user id, sub-id.
inline Bytes enrolmentPayload(const Bytes& tuid, const std::string& name, uint32_t finger) {
    Bytes payload = tagRecord(0, tuid);
    putBytes(&payload, tagRecord(1, userId(name)));
    putBytes(&payload, tagRecord(2, le32Bytes(finger)));
    return payload;
}

// A blob the module fills; given back through the module's release operation.
class OutBlob {
public:
    OutBlob() = default;
    OutBlob(const OutBlob&) = delete;
    OutBlob& operator=(const OutBlob&) = delete;
    ~OutBlob() { release(); }
    BlobData* operator&() { return &blob; }
    Bytes bytes() const { return blobBytes(blob); }
    void release() {
        if (blob.pData != nullptr) vykGetModuleDef(0)->iface.pfnReleaseBlob(nullptr, 0, &blob);
        blob = {0, nullptr};
    }
    BlobData blob = {0, nullptr};
};

// A caller-owned blob over a byte vector.
inline BlobData blobOver(Bytes& bytes) { return BlobData{static_cast<u32>(bytes.size()), bytes.data()}; }


struct Enrolment {
    Bytes userId;
    Bytes tuid;
    Bytes subId;
    Bytes tuid2;
};

class StorageClient {
public:
    const VykModuleInterface& ops = vykGetModuleDef(0)->iface;
    OrbinStorageModule* module = nullptr;
    OrbinStorageContext* storage = nullptr;

    explicit StorageClient(StorageSensor* sensor) : sensor_(sensor) {}
    ~StorageClient() { shutdown(); }

    u32 init() { return ops.pfnInitModule(&module); }
    u32 open() {
        ZelStorageOpenData pair = {sensor_->handle(), sensor_->iface()};
        BlobData in = {8, reinterpret_cast<u8*>(&pair)};
        return ops.pfnOpen(module, &in, &storage);
    }
    u32 close() {
        u32 result = ops.pfnClose(storage);
        storage = nullptr;
        return result;
    }
    void shutdown() {
        if (storage != nullptr) close();
        if (module != nullptr) ops.pfnUninitModule(module);
        module = nullptr;
    }

    u32 add(const std::string& name, uint32_t finger, Bytes tuid) {
        Bytes user = userId(name);
        Bytes sub = le32Bytes(finger);
        BlobData u = blobOver(user), s = blobOver(sub), t = blobOver(tuid), tpl = {0, nullptr};
        return ops.pfnAddEnrollment(storage, &u, &s, &tpl, &t);
    }
    // Every enrolment of the walk (of one user when the filter is given); the status
    // that ended the walk goes to *pEnd.
    std::vector<Enrolment> enumerate(const Bytes* pFilter = nullptr, u32* pEnd = nullptr) {
        std::vector<Enrolment> out;
        Bytes filter = pFilter ? *pFilter : Bytes();
        u32 result = 0;
        for (bool first = true;; first = false) {
            OutBlob user, tuid, sub, tuid2;
            BlobData filterBlob = blobOver(filter);
            BlobData* pUser = pFilter ? &filterBlob : &user;
            result = first ? ops.pfnGetFirstEnrollment(storage, pUser, &tuid, &sub, &tuid2)
                           : ops.pfnGetNextEnrollment(storage, pUser, &tuid, &sub, &tuid2);
            if (result != 0) break;
            out.push_back({pFilter ? blobBytes(filterBlob) : user.bytes(), tuid.bytes(), sub.bytes(), tuid2.bytes()});
        }
        if (pEnd != nullptr) *pEnd = result;
        return out;
    }
    u32 remove(std::vector<Bytes> tuids, u32* pDeleted = nullptr) {
        std::vector<BlobData> blobs;
        for (Bytes& t : tuids) blobs.push_back(blobOver(t));
        u32 count = static_cast<u32>(blobs.size());
        u32 result = ops.pfnDeleteEnrollment(storage, blobs.data(), &count);
        if (pDeleted != nullptr) *pDeleted = count;
        return result;
    }
    u32 setTemplateProperty(Bytes tuid, Bytes id, Bytes data) {
        BlobData t = blobOver(tuid), i = blobOver(id), d = blobOver(data);
        return ops.pfnSetTemplateProperty(storage, &t, &i, &d);
    }
    u32 getTemplateProperty(Bytes tuid, Bytes id, Bytes* pData) {
        BlobData t = blobOver(tuid), i = blobOver(id);
        OutBlob out;
        u32 result = ops.pfnGetTemplateProperty(storage, &t, &i, &out);
        if (pData != nullptr) *pData = out.bytes();
        return result;
    }
    u32 deleteTemplateProperty(Bytes tuid, Bytes id) {
        BlobData t = blobOver(tuid), i = blobOver(id);
        return ops.pfnDeleteTemplateProperty(storage, &t, &i);
    }
    u32 setCommonProperty(Bytes id, Bytes data) {
        BlobData i = blobOver(id), d = blobOver(data);
        return ops.pfnSetCommonProperty(storage, &i, &d);
    }
    u32 getCommonProperty(Bytes id, Bytes* pData) {
        BlobData i = blobOver(id);
        OutBlob out;
        u32 result = ops.pfnGetCommonProperty(storage, &i, &out);
        if (pData != nullptr) *pData = out.bytes();
        return result;
    }
    u32 deleteCommonProperty(Bytes id) {
        BlobData i = blobOver(id);
        return ops.pfnDeleteCommonProperty(storage, &i);
    }
    u32 erase() { return ops.pfnDatabaseErase(storage); }
    u32 getBlob(u32 id, Bytes* pOut) {
        OutBlob out;
        u32 result = ops.pfnGetParameterBlob(module, id, &out);
        if (pOut != nullptr) *pOut = out.bytes();
        return result;
    }
    u32 setBlob(u32 id, Bytes data) {
        BlobData in = blobOver(data);
        return ops.pfnSetParameterBlob(module, id, &in);
    }

private:
    StorageSensor* sensor_;
};

}  // namespace zeltest
