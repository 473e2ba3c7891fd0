// The sensor's object database, as its flash keeps it: objects with 16-byte ids of
// three types (user container, template, payload), each under a parent, held in
// per-type slot pools. Deleting an object frees nothing at once: its slot stays
// counted as deleted until a cleanup (or a write that finds its pool without a free
// slot) reclaims it. Ids come from a counter that only grows, so an id never names a
// second object, not even after a format.
//
// The database lives in the flash state's `database` section. The firmware keeps it
// decoded and indexed in RAM (`Resident`, in the session state, so a boot starts
// from the flash again) together with the section's bytes it stands for: as long
// as the section holds those bytes, handlers read and change the decoded copy; when
// the section changed underneath (the flash state restored after a failed write, or
// reloaded), the section is decoded again. A change is stored back whole (the
// section's layout stays as below) and marks the flash changed, so a flash write
// that fails undoes it with the rest of the flash.
#pragma once

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "../firmwareCore.h"

namespace vsensor {
namespace db {

enum ObjectType : uint8_t {
    kUser = 1,      // user container: listed under the all-zero parent, carries a user data word
    kTemplate = 2,  // template: its id is the TUID, its parent a user container
    kPayload = 3,   // payload: bytes under a template or a user container
};

using ObjectId = std::array<uint8_t, 16>;
struct ObjectIdHash {
    size_t operator()(const ObjectId& id) const;
};
constexpr ObjectId kZeroId = {};
inline ObjectId filledId(uint8_t value) {
    ObjectId id;
    id.fill(value);
    return id;
}
inline ObjectId idAt(const uint8_t* p) {
    ObjectId id;
    std::copy(p, p + id.size(), id.begin());
    return id;
}

// Slots of each pool (what a new flash holds unless the factory settings say else).
struct Pools {
    uint16_t users = 10;
    uint16_t templates = 10;
    uint16_t payloads = 40;
};
// Largest data of one object, by type (a user container holds none).
constexpr uint16_t kTemplateSlotSize = 512;
constexpr uint16_t kPayloadSlotSize = 1024;

struct Object {
    uint8_t type = 0;
    ObjectId id{};
    ObjectId parent{};   // all zero for a user container
    uint32_t userData = 0;
    Bytes data;
};

class Database {
public:
    // The image of a formatted, empty database.
    static Bytes fresh(const Pools& pools);

    // The database from its image; an empty image is a fresh database with the
    // default pools. False for an image that does not hold together.
    bool load(const Bytes& image);
    Bytes store() const;

    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&&) = default;
    Database& operator=(Database&&) = default;

    uint16_t pool(uint8_t type) const;
    uint16_t live(uint8_t type) const;
    uint16_t deleted(uint8_t type) const;
    uint16_t available(uint8_t type) const;
    uint32_t partitionVersion() const { return partitionVersion_; }
    static uint16_t slotSize(uint8_t type);

    const Object* find(const ObjectId& id) const;
    // Objects of a type under a parent, in creation order: under the all-zero parent
    // every user container, under the all-0xFF parent every template.
    std::vector<const Object*> list(uint8_t type, const ObjectId& parent) const;

    // Room for `count` new objects of the type: when the pool has too few free slots,
    // its deleted slots are reclaimed first. False: the pool is full.
    bool reserve(uint8_t type, uint16_t count);
    // A new id for an object of the type (the counter that makes it is kept in the
    // database, so the caller stores the database afterwards).
    ObjectId newId(uint8_t type, const uint8_t serial[6]);
    // Appends the object (the caller reserved its slot).
    void add(Object object);
    // Removes the object and everything under it (a user container's templates and
    // payloads, a template's payloads); their slots count as deleted. The number of
    // objects removed.
    uint16_t remove(const ObjectId& id);
    // Frees every deleted slot; the number freed. The partition version grows.
    uint16_t cleanup();
    // Removes every object and frees every slot; pools and the id counter stay. The
    // partition version grows.
    void format();

private:
    static size_t index(uint8_t type) { return static_cast<size_t>(type - 1); }
    // Puts the last object of objects_ into the indexes.
    void indexLast();
    void reindex();

    uint16_t pools_[3] = {0, 0, 0};
    uint16_t deleted_[3] = {0, 0, 0};
    uint32_t partitionVersion_ = 1;
    uint64_t nextId_ = 1;
    // Objects in creation order, each in an allocation of its own, so that the
    // indexes may hold their addresses (a removal rebuilds the indexes).
    std::vector<std::unique_ptr<Object>> objects_;
    std::unordered_map<ObjectId, const Object*, ObjectIdHash> byId_;
    std::vector<const Object*> byType_[3];  // per type, creation order
    std::unordered_map<ObjectId, std::vector<const Object*>, ObjectIdHash> children_;  // templates and payloads by parent
};

// The database as the firmware holds it in RAM, and the flash section's bytes it
// stands for.
struct Resident {
    Database database;
    Bytes image;
};

// The database of the flash state for reading; null when its image is damaged.
const Database* view(FirmwareContext& ctx);

// One change of the database: the resident copy, changed in place and stored back by
// save(). An edit that ends without save() (a handler that refused the change half
// way) drops the resident copy, so that the next access decodes the flash again.
class Edit {
public:
    explicit Edit(FirmwareContext& ctx);
    ~Edit();
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;
    // False when the flash holds a damaged database (until startEmpty()).
    explicit operator bool() const { return resident_ != nullptr; }
    Database* operator->() { return &resident_->database; }
    Database& operator*() { return resident_->database; }
    // In place of a damaged database: an empty one with the default pools.
    void startEmpty();
    // Puts the database back into the flash state and marks the flash changed.
    void save();

private:
    FirmwareContext& ctx_;
    std::shared_ptr<Resident> resident_;
    bool saved_ = false;
};

}  // namespace db
}  // namespace vsensor
