// The database commands (158-165): database information, object lists, info and
// data, writing and deleting objects, cleanup and format. Every request is checked
// whole: its length, its object type and its reserved bytes, which must be zero.
// Templates come only from an enrolment commit (matcherModule.cpp).
#include "../sensorFirmware.h"
#include "kroBytes.h"
#include "sensorDatabase.h"
#include "sharedHelpers.h"

namespace vsensor {
namespace {

using db::Database;
using db::ObjectId;

constexpr uint16_t kDbVersionMajor = 2;
constexpr uint16_t kDbVersionMinor = 0;
constexpr size_t kObjectRequest = 20;   // type, 3 zero bytes, 16-byte id
constexpr size_t kWriteHeader = 36;     // the write request before and after its data
constexpr uint8_t kCleanupMode = 1;
constexpr size_t kMaxRequestData = 65536;  // largest data a request may carry (a slot takes less)

bool knownType(uint8_t type) { return type >= db::kUser && type <= db::kPayload; }

// [type][0 0 0][16-byte id]: the request of list, info, data and delete.
bool objectRequest(const Request& request, uint8_t* type, ObjectId* id) {
    *type = request.payload[0];
    *id = db::idAt(request.payload + 4);
    return knownType(*type) && zeros(request.payload + 1, 3);
}

// A damaged database answers every request with this status (a format mends it).
constexpr uint16_t kStatusDamaged = fw::kStatusDenied;

// DB_INFO: [1]. Data (38 bytes): u16 0; u16 version major; u16 minor; u32 partition
// version; u16 pool sizes (users, templates, payloads); u16 template and payload slot
// sizes; per type u16 current, deleted and available.
Reply dbInfo(FirmwareContext& ctx, const Request& request) {
    if (request.payload[0] != 1) return Reply::error(fw::kStatusBadValue);
    const Database* database = db::view(ctx);
    if (database == nullptr) return Reply::error(kStatusDamaged);
    Bytes data;
    putLe16(data, 0);
    putLe16(data, kDbVersionMajor);
    putLe16(data, kDbVersionMinor);
    putLe32(data, database->partitionVersion());
    for (uint8_t type = db::kUser; type <= db::kPayload; ++type) putLe16(data, database->pool(type));
    putLe16(data, db::kTemplateSlotSize);
    putLe16(data, db::kPayloadSlotSize);
    for (uint8_t type = db::kUser; type <= db::kPayload; ++type) {
        putLe16(data, database->live(type));
        putLe16(data, database->deleted(type));
        putLe16(data, database->available(type));
    }
    return Reply::ok(std::move(data));
}

// OBJECT_LIST: [type][0 0 0][parent]. Data: u16 count; the ids in creation order.
Reply objectList(FirmwareContext& ctx, const Request& request) {
    uint8_t type = 0;
    ObjectId parent;
    if (!objectRequest(request, &type, &parent)) return Reply::error(fw::kStatusBadValue);
    const Database* database = db::view(ctx);
    if (database == nullptr) return Reply::error(kStatusDamaged);
    const std::vector<const db::Object*> objects = database->list(type, parent);
    Bytes data;
    putLe16(data, static_cast<uint16_t>(objects.size()));
    for (const db::Object* o : objects) data.insert(data.end(), o->id.begin(), o->id.end());
    return Reply::ok(std::move(data));
}

// The object a request names, of the type it names; null when there is none.
const db::Object* named(const Database& database, uint8_t type, const ObjectId& id) {
    const db::Object* o = database.find(id);
    return o != nullptr && o->type == type ? o : nullptr;
}

// OBJECT_INFO: [type][0 0 0][id]. Data: a user container's 10 bytes {u16 type; u32
// user data word; u16 templates under it; u16 0}, or a template's or payload's 50
// bytes {u16 type; id; parent; u32 payloads under it; 8 zero bytes; u32 data size}.
Reply objectInfo(FirmwareContext& ctx, const Request& request) {
    uint8_t type = 0;
    ObjectId id;
    if (!objectRequest(request, &type, &id)) return Reply::error(fw::kStatusBadValue);
    const Database* database = db::view(ctx);
    if (database == nullptr) return Reply::error(kStatusDamaged);
    const db::Object* o = named(*database, type, id);
    if (o == nullptr) return Reply::error(fw::kStatusBadValue);
    Bytes data;
    putLe16(data, type);
    if (type == db::kUser) {
        putLe32(data, o->userData);
        putLe16(data, static_cast<uint16_t>(database->list(db::kTemplate, id).size()));
        putLe16(data, 0);
    } else {
        data.insert(data.end(), o->id.begin(), o->id.end());
        data.insert(data.end(), o->parent.begin(), o->parent.end());
        putLe32(data, static_cast<uint32_t>(database->list(db::kPayload, id).size()));
        data.insert(data.end(), 8, 0);
        putLe32(data, static_cast<uint32_t>(o->data.size()));
    }
    return Reply::ok(std::move(data));
}

// OBJECT_DATA: [type][0 0 0][id]. Data: u16 type; u32 length; the object's data (a
// user container has none: its word is in its info).
Reply objectData(FirmwareContext& ctx, const Request& request) {
    uint8_t type = 0;
    ObjectId id;
    if (!objectRequest(request, &type, &id)) return Reply::error(fw::kStatusBadValue);
    const Database* database = db::view(ctx);
    if (database == nullptr) return Reply::error(kStatusDamaged);
    const db::Object* o = named(*database, type, id);
    if (o == nullptr) return Reply::error(fw::kStatusBadValue);
    Bytes data;
    putLe16(data, type);
    putLe32(data, static_cast<uint32_t>(o->data.size()));
    data.insert(data.end(), o->data.begin(), o->data.end());
    return Reply::ok(std::move(data));
}

// WRITE_OBJECT: 36 bytes plus the data: [type][1][0 0], then for a user container
// the u32 user data word and 32 zero bytes; for a payload the parent id, 8 zero
// bytes, u32 data length, the data and 4 zero bytes. Data: u16 0; the new id.
// A payload lies under a user container or a template; templates are not written
// (an enrolment commit makes them).
Reply writeObject(FirmwareContext& ctx, const Request& request) {
    const uint8_t* p = request.payload;
    const uint8_t type = p[0];
    if (p[1] != 1 || !zeros(p + 2, 2) || !knownType(type) || type == db::kTemplate)
        return Reply::error(fw::kStatusBadValue);
    db::Object object;
    object.type = type;
    if (type == db::kUser) {
        if (request.length != kWriteHeader + 4) return Reply::error(fw::kStatusBadLength);
        object.userData = kro::loadLe32(p + 4);
        if (!zeros(p + 8, request.length - 8)) return Reply::error(fw::kStatusBadValue);
    } else {
        const uint32_t length = kro::loadLe32(p + 28);
        if (static_cast<uint64_t>(length) + kWriteHeader != request.length) return Reply::error(fw::kStatusBadLength);
        if (!zeros(p + 20, 8) || !zeros(p + 32 + length, 4) || length > db::kPayloadSlotSize)
            return Reply::error(fw::kStatusBadValue);
        object.parent = db::idAt(p + 4);
        object.data.assign(p + 32, p + 32 + length);
    }
    db::Edit database(ctx);
    if (!database) return Reply::error(kStatusDamaged);
    if (type == db::kPayload) {
        const db::Object* parent = database->find(object.parent);
        if (parent == nullptr || parent->type == db::kPayload) return Reply::error(fw::kStatusBadValue);
    }
    if (!database->reserve(type, 1)) return Reply::error(fw::kStatusDatabaseFull);
    object.id = database->newId(type, ctx.flash().version.serial);
    const ObjectId id = object.id;
    database->add(std::move(object));
    database.save();
    Bytes data;
    putLe16(data, 0);
    data.insert(data.end(), id.begin(), id.end());
    return Reply::ok(std::move(data));
}

// DELETE_OBJECT: [type][0 0 0][id]. The object goes with everything under it. Data:
// u16 the number of objects deleted.
Reply deleteObject(FirmwareContext& ctx, const Request& request) {
    uint8_t type = 0;
    ObjectId id;
    if (!objectRequest(request, &type, &id)) return Reply::error(fw::kStatusBadValue);
    db::Edit database(ctx);
    if (!database) return Reply::error(kStatusDamaged);
    if (named(*database, type, id) == nullptr) return Reply::error(fw::kStatusBadValue);
    const uint16_t removed = database->remove(id);
    database.save();
    Bytes data;
    putLe16(data, removed);
    return Reply::ok(std::move(data));
}

// CLEANUP: [mode 1]. Data: u16 slots freed; u32 new partition version.
Reply cleanup(FirmwareContext& ctx, const Request& request) {
    if (request.payload[0] != kCleanupMode) return Reply::error(fw::kStatusBadValue);
    db::Edit database(ctx);
    if (!database) return Reply::error(kStatusDamaged);
    const uint16_t freed = database->cleanup();
    database.save();
    Bytes data;
    putLe16(data, freed);
    putLe32(data, database->partitionVersion());
    return Reply::ok(std::move(data));
}

// FORMAT: [1][11 zero bytes]. Data: u16 0; u32 new partition version. A damaged
// database is formatted with the default pools.
Reply format(FirmwareContext& ctx, const Request& request) {
    if (request.payload[0] != 1 || !zeros(request.payload + 1, request.length - 1))
        return Reply::error(fw::kStatusBadValue);
    db::Edit database(ctx);
    if (!database) database.startEmpty();
    database->format();
    database.save();
    Bytes data;
    putLe16(data, 0);
    putLe32(data, database->partitionVersion());
    return Reply::ok(std::move(data));
}

class DatabaseModule : public FirmwareModule {
public:
    const char* name() const override { return "database"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdDbInfo, "DB2_GET_DB_INFO", PayloadRule::exactly(1), kInFirmware, dbInfo});
        registry.add({fw::kCmdDbObjectList, "DB2_GET_OBJECT_LIST", PayloadRule::exactly(kObjectRequest), kInFirmware,
                      objectList});
        registry.add({fw::kCmdDbObjectInfo, "DB2_GET_OBJECT_INFO", PayloadRule::exactly(kObjectRequest), kInFirmware,
                      objectInfo});
        registry.add({fw::kCmdDbObjectData, "DB2_GET_OBJECT_DATA", PayloadRule::exactly(kObjectRequest), kInFirmware,
                      objectData});
        registry.add({fw::kCmdDbWriteObject, "DB2_WRITE_OBJECT",
                      PayloadRule::between(kWriteHeader, kWriteHeader + kMaxRequestData), kInFirmware,
                      writeObject});
        registry.add({fw::kCmdDbDeleteObject, "DB2_DELETE_OBJECT", PayloadRule::exactly(kObjectRequest), kInFirmware,
                      deleteObject});
        registry.add({fw::kCmdDbCleanup, "DB2_CLEANUP", PayloadRule::exactly(1), kInFirmware, cleanup});
        registry.add({fw::kCmdDbFormat, "DB2_FORMAT", PayloadRule::exactly(12), kInFirmware, format});
    }
};

}  // namespace

std::unique_ptr<FirmwareModule> makeDatabaseModule() { return std::unique_ptr<FirmwareModule>(new DatabaseModule); }

}  // namespace vsensor
