// The object database, its indexes and its flash image.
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

uint64_t le64At(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

size_t ObjectIdHash::operator()(const ObjectId& id) const {
    // Ids differ mostly in their counter (bytes 8-15) and type (byte 0).
    const uint64_t low = le64At(id.data()), high = le64At(id.data() + 8);
    return static_cast<size_t>((high * 0x9E3779B97F4A7C15ull) ^ (low + (low >> 29)));
}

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
        loaded.objects_.push_back(std::unique_ptr<Object>(new Object(std::move(o))));
        loaded.indexLast();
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
    for (const auto& object : objects_) {
        const Object& o = *object;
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
    return knownType(type) ? static_cast<uint16_t>(byType_[index(type)].size()) : 0;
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
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

std::vector<const Object*> Database::list(uint8_t type, const ObjectId& parent) const {
    if (!knownType(type)) return {};
    if ((type == kUser && parent == kZeroId) || (type == kTemplate && parent == filledId(0xFF)))
        return byType_[index(type)];
    std::vector<const Object*> out;
    if (type == kUser) return out;  // containers lie under the zero parent only
    auto it = children_.find(parent);
    if (it == children_.end()) return out;
    for (const Object* o : it->second)
        if (o->type == type) out.push_back(o);
    return out;
}

void Database::indexLast() {
    const Object* o = objects_.back().get();
    byId_[o->id] = o;
    byType_[index(o->type)].push_back(o);
    if (o->type != kUser) children_[o->parent].push_back(o);
}

void Database::reindex() {
    byId_.clear();
    children_.clear();
    for (auto& ofType : byType_) ofType.clear();
    std::vector<std::unique_ptr<Object>> objects;
    objects.swap(objects_);
    for (auto& o : objects) {
        objects_.push_back(std::move(o));
        indexLast();
    }
}

bool Database::reserve(uint8_t type, uint16_t count) {
    if (!knownType(type)) return false;
    if (available(type) < count && deleted_[index(type)] != 0) {
        // Reclaimed, as a cleanup of this pool would, with a new partition version: the
        // deleted count falls without a cleanup command, and a host that compares the
        // database's counts learns from the version that objects came and went.
        deleted_[index(type)] = 0;
        ++partitionVersion_;
    }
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

void Database::add(Object object) {
    objects_.push_back(std::unique_ptr<Object>(new Object(std::move(object))));
    indexLast();
}

uint16_t Database::remove(const ObjectId& id) {
    if (find(id) == nullptr) return 0;
    // The object and its descendants, found before anything is erased.
    std::unordered_map<ObjectId, bool, ObjectIdHash> doomed = {{id, true}};
    std::vector<ObjectId> pending = {id};
    while (!pending.empty()) {
        const ObjectId parent = pending.back();
        pending.pop_back();
        auto it = children_.find(parent);
        if (it == children_.end()) continue;
        for (const Object* o : it->second)
            if (o->id != parent && doomed.emplace(o->id, true).second) pending.push_back(o->id);
    }
    uint16_t removed = 0;
    std::vector<std::unique_ptr<Object>> kept;
    kept.reserve(objects_.size());
    for (auto& o : objects_) {
        if (doomed.count(o->id) == 0) {
            kept.push_back(std::move(o));
            continue;
        }
        ++deleted_[index(o->type)];
        ++removed;
    }
    objects_.swap(kept);
    reindex();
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
    reindex();
    for (uint16_t& d : deleted_) d = 0;
    ++partitionVersion_;
}

// ---- The resident copy ---------------------------------------------------------------

namespace {

// The resident database of the flash's current section, decoded again when the
// section no longer holds the bytes it stands for; null when the section is damaged.
std::shared_ptr<Resident> resident(FirmwareContext& ctx) {
    std::shared_ptr<Resident>& held = ctx.session().database;
    const Bytes& image = ctx.flash().database;
    if (held && held->image == image) return held;
    held.reset();
    std::shared_ptr<Resident> decoded = std::make_shared<Resident>();
    if (!decoded->database.load(image)) return nullptr;
    decoded->image = image;
    held = decoded;
    return held;
}

}  // namespace

const Database* view(FirmwareContext& ctx) {
    std::shared_ptr<Resident> held = resident(ctx);
    return held ? &held->database : nullptr;
}

Edit::Edit(FirmwareContext& ctx) : ctx_(ctx), resident_(resident(ctx)) {}

Edit::~Edit() {
    // A change left half way must not outlive the handler: the flash keeps the truth.
    if (resident_ && !saved_) ctx_.session().database.reset();
}

void Edit::startEmpty() {
    resident_ = std::make_shared<Resident>();
    resident_->database.load(Bytes());
    ctx_.session().database.reset();
}

void Edit::save() {
    if (!resident_) return;
    ctx_.flash().database = resident_->database.store();
    resident_->image = ctx_.flash().database;
    ctx_.session().database = resident_;
    ctx_.flashChanged();
    saved_ = true;
}

}  // namespace db
}  // namespace vsensor
