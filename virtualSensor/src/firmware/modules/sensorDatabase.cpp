// The object database and its flash image.
//
// Image (little-endian): "VSDB"; u8 format 1; 3 zero bytes; u16 pools[3] (users,
// templates, payloads); u16 deleted[3]; u32 partition version; u64 next id; u32
// object count; per object, in creation order: u8 type; 3 zero bytes; id[16];
// parent[16]; u32 user data; u32 data length; data.
#include "sensorDatabase.h"

#include <cstring>

#include "kroBytes.h"

namespace vsensor {
namespace db {
namespace {

const uint8_t kMagic[4] = {'V', 'S', 'D', 'B'};
constexpr uint8_t kFormat = 1;

bool knownType(uint8_t type) { return type >= kUser && type <= kPayload; }

void putId(Bytes& out, const ObjectId& id) { out.insert(out.end(), id.begin(), id.end()); }

}  // namespace

Bytes Database::fresh(const Pools& pools) {
    Database db;
    db.pools_[0] = pools.users;
    db.pools_[1] = pools.templates;
    db.pools_[2] = pools.payloads;
    return db.store();
}

bool Database::load(const Bytes& image) {
    Database loaded;
    if (image.empty()) {
        const Pools defaults;
        loaded.pools_[0] = defaults.users;
        loaded.pools_[1] = defaults.templates;
        loaded.pools_[2] = defaults.payloads;
        *this = std::move(loaded);
        return true;
    }
    kro::ByteReader reader(image.data(), static_cast<u32>(image.size()));
    uint8_t magic[4];
    u8 format = 0;
    u32 low = 0, high = 0, count = 0;
    if (!reader.copy(magic, 4) || std::memcmp(magic, kMagic, 4) != 0 || !reader.u8At(&format) ||
        format != kFormat || !reader.skip(3))
        return false;
    for (uint16_t& pool : loaded.pools_)
        if (!reader.le16(&pool)) return false;
    for (uint16_t& deleted : loaded.deleted_)
        if (!reader.le16(&deleted)) return false;
    if (!reader.le32(&loaded.partitionVersion_) || !reader.le32(&low) || !reader.le32(&high) || !reader.le32(&count))
        return false;
    loaded.nextId_ = static_cast<uint64_t>(high) << 32 | low;
    if (loaded.nextId_ == 0) return false;
    for (u32 i = 0; i < count; ++i) {
        Object o;
        u32 length = 0;
        const u8* bytes = nullptr;
        if (!reader.u8At(&o.type) || !knownType(o.type) || !reader.skip(3) || !reader.copy(o.id.data(), 16) ||
            !reader.copy(o.parent.data(), 16) || !reader.le32(&o.userData) || !reader.le32(&length) ||
            length > slotSize(o.type) || !reader.take(length, &bytes))
            return false;
        o.data.assign(bytes, bytes + length);
        // An id twice, or more objects than slots: the image does not hold together.
        if (loaded.find(o.id) != nullptr || loaded.live(o.type) >= loaded.pool(o.type)) return false;
        loaded.objects_.push_back(std::move(o));
    }
    if (!reader.atEnd()) return false;
    for (uint8_t type = kUser; type <= kPayload; ++type)
        if (static_cast<uint32_t>(loaded.live(type)) + loaded.deleted(type) > loaded.pool(type)) return false;
    *this = std::move(loaded);
    return true;
}

Bytes Database::store() const {
    Bytes out(kMagic, kMagic + 4);
    out.push_back(kFormat);
    out.insert(out.end(), 3, 0);
    for (uint16_t pool : pools_) putLe16(out, pool);
    for (uint16_t deleted : deleted_) putLe16(out, deleted);
    putLe32(out, partitionVersion_);
    putLe32(out, static_cast<uint32_t>(nextId_));
    putLe32(out, static_cast<uint32_t>(nextId_ >> 32));
    putLe32(out, static_cast<uint32_t>(objects_.size()));
    for (const Object& o : objects_) {
        out.push_back(o.type);
        out.insert(out.end(), 3, 0);
        putId(out, o.id);
        putId(out, o.parent);
        putLe32(out, o.userData);
        putLe32(out, static_cast<uint32_t>(o.data.size()));
        out.insert(out.end(), o.data.begin(), o.data.end());
    }
    return out;
}

uint16_t Database::pool(uint8_t type) const { return knownType(type) ? pools_[index(type)] : 0; }

uint16_t Database::live(uint8_t type) const {
    uint16_t n = 0;
    for (const Object& o : objects_)
        if (o.type == type) ++n;
    return n;
}

uint16_t Database::deleted(uint8_t type) const { return knownType(type) ? deleted_[index(type)] : 0; }

uint16_t Database::available(uint8_t type) const {
    const uint32_t used = static_cast<uint32_t>(live(type)) + deleted(type);
    return used >= pool(type) ? 0 : static_cast<uint16_t>(pool(type) - used);
}

uint16_t Database::slotSize(uint8_t type) {
    if (type == kTemplate) return kTemplateSlotSize;
    if (type == kPayload) return kPayloadSlotSize;
    return 0;
}

const Object* Database::find(const ObjectId& id) const {
    for (const Object& o : objects_)
        if (o.id == id) return &o;
    return nullptr;
}

std::vector<const Object*> Database::list(uint8_t type, const ObjectId& parent) const {
    const bool every = (type == kUser && parent == kZeroId) || (type == kTemplate && parent == filledId(0xFF));
    std::vector<const Object*> out;
    for (const Object& o : objects_)
        if (o.type == type && (every || (type != kUser && o.parent == parent))) out.push_back(&o);
    return out;
}

bool Database::reserve(uint8_t type, uint16_t count) {
    if (!knownType(type)) return false;
    if (available(type) < count) deleted_[index(type)] = 0;  // reclaimed, as a cleanup of this pool would
    return available(type) >= count;
}

ObjectId Database::newId(uint8_t type, const uint8_t serial[6]) {
    // [type][0x5D][sensor serial, 6 bytes][u64 counter]: never all zero, never all 0xFF.
    ObjectId id{};
    id[0] = type;
    id[1] = 0x5D;
    std::memcpy(&id[2], serial, 6);
    const uint64_t n = nextId_++;
    for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

void Database::add(Object object) { objects_.push_back(std::move(object)); }

uint16_t Database::remove(const ObjectId& id) {
    const Object* target = find(id);
    if (target == nullptr) return 0;
    // The object and its descendants, found before anything is erased.
    std::vector<ObjectId> doomed = {id};
    for (size_t i = 0; i < doomed.size(); ++i)
        for (const Object& o : objects_)
            if (o.type != kUser && o.parent == doomed[i] && o.id != doomed[i]) doomed.push_back(o.id);
    uint16_t removed = 0;
    for (auto it = objects_.begin(); it != objects_.end();) {
        bool gone = false;
        for (const ObjectId& d : doomed) gone = gone || it->id == d;
        if (!gone) {
            ++it;
            continue;
        }
        ++deleted_[index(it->type)];
        ++removed;
        it = objects_.erase(it);
    }
    return removed;
}

uint16_t Database::cleanup() {
    const uint32_t freed = static_cast<uint32_t>(deleted_[0]) + deleted_[1] + deleted_[2];
    for (uint16_t& d : deleted_) d = 0;
    ++partitionVersion_;
    return static_cast<uint16_t>(freed > 0xFFFF ? 0xFFFF : freed);
}

void Database::format() {
    objects_.clear();
    for (uint16_t& d : deleted_) d = 0;
    ++partitionVersion_;
}

bool loadDatabase(FirmwareContext& ctx, Database* db) { return db->load(ctx.flash().database); }

void storeDatabase(FirmwareContext& ctx, const Database& db) {
    ctx.flash().database = db.store();
    ctx.flashChanged();
}

}  // namespace db
}  // namespace vsensor
