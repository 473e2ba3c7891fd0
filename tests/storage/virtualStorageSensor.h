// The storage tests' sensor end to end: the virtual sensor under the real sensor
// module and USB driver (virtualOrbin.h). A new template is enrolled through the
// matcher module, touch after touch of the scripted finger, each captured as the
// engine captures; the enrolment stays open so that the storage module's add commits
// its template, and the next newTemplate (or the end) finishes it. What a test looks
// at in the sensor is asked of the sensor itself, with database frames of its own.
#pragma once

#include "../../virtualSensor/src/firmware/modules/sensorDatabase.h"
#include "storageTestSupport.h"
#include "virtualOrbin.h"
#include "virtualSensor/flashStore.h"
#include "vumMisOrbin.h"

namespace zeltest {

// The matcher module's operation table.
inline const VumModuleInterface& mis() { return vumGetModuleDef(0)->iface; }

inline vsensor::VirtualSensorConfig virtualStorageConfig(const Capacity& capacity) {
    vsensor::VirtualSensorConfig config = virtualOrbinConfig();
    config.factory.databaseUserSlots = capacity.users;
    config.factory.databaseTemplateSlots = capacity.templates;
    config.factory.databasePayloadSlots = capacity.payloads;
    return config;
}

// The same sensor with its flash in a file of the state directory that VirtualOrbin
// makes, so that a test can change its database underneath (plant).
inline vsensor::VirtualSensorConfig virtualStorageFileConfig(const Capacity& capacity) {
    vsensor::VirtualSensorConfig config = virtualStorageConfig(capacity);
    config.flashInMemory = false;
    return config;
}

class VirtualStorageSensor : public StorageSensor {
public:
    explicit VirtualStorageSensor(const Capacity& capacity = Capacity(), bool flashFile = false)
        : orbin(flashFile ? virtualStorageFileConfig(capacity) : virtualStorageConfig(capacity)) {}
    // A sensor of this configuration (a flash file of an earlier one), with the pairing
    // data the earlier host kept, under the machine-state directory the caller keeps.
    VirtualStorageSensor(const vsensor::VirtualSensorConfig& config, const Bytes& pairing)
        : orbin(config, pairing, false) {}
    ~VirtualStorageSensor() override { finishEnrolment(); }

    const VobModuleInterface* iface() override { return orbin.iface(); }
    OrbinSensorContext* handle() override { return orbin.handle(); }

    Bytes newTemplate(uint32_t finger) override {
        EXPECT_EQ(0u, finishEnrolment());
        Bytes tuid;
        u32 result = enrol(finger, &tuid);
        EXPECT_EQ(0u, result) << "enrolment of finger " << finger;
        EXPECT_EQ(tuid.size(), 16u);
        return tuid;
    }

    // An enrolment of the finger through the matcher, left open for the commit: the
    // first failure, or 0 with the TUID the matcher hands out.
    u32 enrol(uint32_t finger, Bytes* pTuid) {
        finishEnrolment();
        const VumModuleInterface& mis = vumGetModuleDef(0)->iface;
        u32 result = mis.pfnInitModule(&matcher_);
        if (result != 0) return result;
        BlobData ifaceBlob = {8, reinterpret_cast<u8*>(const_cast<VobModuleInterface*>(orbin.iface()))};
        BlobData handleBlob = {8, reinterpret_cast<u8*>(orbin.handle())};
        result = mis.pfnSetParameterBlob(matcher_, VUM_PARAM_BLOB_SENSOR_INTERFACE, &ifaceBlob);
        if (result == 0) result = mis.pfnSetParameterBlob(matcher_, VUM_PARAM_BLOB_SENSOR_HANDLE, &handleBlob);
        if (result == 0) result = mis.pfnEnrollStart(matcher_, &session_);
        ZelEnrollStatus status = {};
        for (int touch = 0; result == 0 && status.state != 2 && touch < 20; ++touch) {
            result = orbin.capture(fingerTouch(finger));
            if (result == 0) result = mis.pfnEnrollAddImage(session_, nullptr, nullptr, status.matcherArea, &status);
        }
        if (result != 0) return result;
        BlobData tuid = {0, nullptr};
        result = mis.pfnGetParameterBlob(matcher_, VUM_PARAM_BLOB_ENROLL_TUID, &tuid);
        *pTuid = blobBytes(tuid);
        if (tuid.pData != nullptr) mis.pfnReleaseBlob(matcher_, 0, &tuid);
        return result;
    }

    size_t objectCount(uint8_t type, const Bytes& parent) override {
        Bytes frame = {159, type, 0, 0, 0};
        putBytes(&frame, parent);
        Bytes reply;
        EXPECT_EQ(0u, orbin.send(frame, &reply, 4096));
        return reply.size() >= 4 ? static_cast<size_t>(reply[2] | reply[3] << 8) : 0;
    }
    std::vector<Bytes> objectIds(uint8_t type, const Bytes& parent) override {
        Bytes frame = {159, type, 0, 0, 0};
        putBytes(&frame, parent);
        Bytes reply;
        EXPECT_EQ(0u, orbin.send(frame, &reply, 4096));
        std::vector<Bytes> ids;
        for (size_t at = 4; reply.size() >= 4 && at + 16 <= reply.size(); at += 16)
            ids.emplace_back(reply.begin() + at, reply.begin() + at + 16);
        return ids;
    }
    // OBJECT_DATA answers {u16 status; u16 type; u32 length; data}.
    Bytes payloadData(const Bytes& objectId) override {
        Bytes frame = {161, 3, 0, 0, 0};
        putBytes(&frame, objectId);
        Bytes reply;
        if (orbin.send(frame, &reply, 4096) != 0 || reply.size() < 8) return Bytes();
        return Bytes(reply.begin() + 8, reply.end());
    }
    // OBJECT_INFO of a user container: {u16 status; u16 type; u32 word; ...}.
    uint32_t userWord(const Bytes& objectId) override {
        Bytes frame = {160, 1, 0, 0, 0};
        putBytes(&frame, objectId);
        Bytes reply;
        if (orbin.send(frame, &reply, 12) != 0 || reply.size() < 8) return 0xFFFFFFFF;
        return getLe32(reply, 4);
    }
    bool holds(const Bytes& objectId) override {
        for (uint8_t type = 1; type <= 3; ++type) {
            Bytes frame = {160, type, 0, 0, 0};
            putBytes(&frame, objectId);
            if (orbin.send(frame, nullptr, 52) == 0) return true;
        }
        return false;
    }
    uint16_t deletedSlots(uint8_t type) override {
        Bytes reply;
        EXPECT_EQ(0u, orbin.send({158, 1}, &reply, 40));
        // OrbinDbInfo after the status word: deleted users, templates, payloads at 22, 28, 34.
        const size_t at = 2 + 22 + 6 * static_cast<size_t>(type - 1);
        return reply.size() >= at + 2 ? static_cast<uint16_t>(reply[at] | reply[at + 1] << 8) : 0xFFFF;
    }
    size_t commandsSent(uint8_t commandId) override {
        return commandId == 0 ? orbin.exchanges.size() : orbin.countOf(commandId);
    }
    std::vector<Bytes> requests() override {
        std::vector<Bytes> out;
        for (const auto& e : orbin.exchanges) out.push_back(e.request);
        return out;
    }
    uint32_t replyTimeout() override { return orbin.replyTimeout(); }
    uint32_t protocolFaults() override {
        const vsensor::SensorSnapshot s = orbin.sensor->snapshot();
        const vsensor::UsbCounters usb = orbin.sensor->usb().counters();
        return s.badLengths + s.unknownCommands + usb.malformedFrames + usb.requestsBeforeReplyRead;
    }

    void betweenExchanges(std::function<void(const Bytes& request)> act) override { orbin.afterReply = act; }
    void damage(const ReplyDamage& fault) override {
        vsensor::ReplyFault armed;
        armed.command = fault.command;
        armed.skip = fault.skip;
        armed.count = fault.count;
        if (fault.statusOnly) {
            armed.kind = vsensor::ReplyFault::Kind::Status;
            armed.status = fault.status;
            orbin.scenario().arm(armed);
            return;
        }
        // One byte fault each: every one of them hits the same reply.
        armed.kind = vsensor::ReplyFault::Kind::Corrupt;
        armed.setValue = true;
        for (size_t i = 0; i < fault.bytes.size(); ++i) {
            armed.offset = fault.offset + i;
            armed.value = fault.bytes[i];
            orbin.scenario().arm(armed);
        }
    }
    void clearDamage() override { orbin.scenario().clearFaults(); }
    // The flash file is changed as another process's firmware would change it; the
    // sensor reads it again at its next command.
    void plant(uint8_t type, const Bytes& id, const Bytes& parent, const Bytes& data) override {
        const std::string path = orbin.sensor->flashPath();
        ASSERT_FALSE(path.empty()) << "plant needs a sensor whose flash is a file";
        vsensor::FlashStore store(path);
        std::string error;
        ASSERT_EQ(0, store.lock(&error)) << error;
        vsensor::FlashImage image;
        ASSERT_EQ(vsensor::FlashLoad::Loaded, store.load(&image, &error)) << error;
        vsensor::db::Database database;
        const std::vector<uint8_t>* section = image.find("database");
        ASSERT_TRUE(section != nullptr && database.load(*section));
        vsensor::db::Object object;
        object.type = type;
        object.id = vsensor::db::idAt(id.data());
        object.parent = vsensor::db::idAt(parent.data());
        object.data = data;
        ASSERT_TRUE(database.reserve(type, 1));
        database.add(object);
        image.sections["database"] = database.store();
        EXPECT_TRUE(store.save(image, &error)) << error;
        store.unlock();
    }

    // Ends the enrolment that newTemplate left open: the finish's status (0 when
    // none was open).
    u32 finishEnrolment() {
        const VumModuleInterface& mis = vumGetModuleDef(0)->iface;
        u32 result = 0;
        if (session_ != nullptr) {
            result = mis.pfnEnrollFinish(session_);
            // A failed finish keeps the session open; a second one ends it.
            if (result != 0) mis.pfnEnrollFinish(session_);
        }
        session_ = nullptr;
        if (matcher_ != nullptr) mis.pfnUninitModule(matcher_);
        matcher_ = nullptr;
        return result;
    }

    VirtualOrbin orbin;

private:
    MisModuleContext* matcher_ = nullptr;
    MisEnrollSession* session_ = nullptr;
};

}  // namespace zeltest
