// The flash state as flash sections, and back (every section checked before use).
#include <cstring>

#include "deviceState.h"
#include "kroBytes.h"
#include "sharedHelpers.h"

namespace vsensor {
namespace {

// The three prefixed names are completed by a decimal partition id, a key name or an extra name,
// for example "partition.3".
const char kVersionSection[] = "version";
const char kStateSection[] = "state";
const char kPartitionPrefix[] = "partition.";
const char kIotaSection[] = "iota";
const char kKeyPrefix[] = "key.";
const char kDatabaseSection[] = "database";
const char kExtraPrefix[] = "extra.";

// Byte 0 is provisioning and byte 1 the valid flag. The mode words are little-endian at bytes 4
// and 8; bytes 2–3 and 12–15 stay zero.
constexpr size_t kStateSize = 16;            // provisioning, valid, 2 reserved, 2 mode words, 4 reserved
// Byte 0 holds the id and byte 1 the type, followed by little-endian flags at 2, offset at 4 and
// size at 8. The partition data follows the header.
constexpr size_t kPartitionHeader = 12;      // id, type, flags, offset, size
// 16 << 20 is 16,777,216 bytes.
constexpr uint32_t kMaxPartitionSize = 16u << 20;

// A text shorter than the prefix compares unequal, so it does not match.
bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// IOTA records must tile the data exactly: {u16 length; u16 type; data[length]}.
bool iotasWellFormed(const Bytes& iotas) {
    // Example: 02 00 01 00 AA BB is one record of length 2. Dropping BB makes the skip run past
    // the end and the whole check fail. Empty data passes.
    kro::ByteReader reader(iotas.data(), static_cast<u32>(iotas.size()));
    while (!reader.atEnd()) {
        u16 length = 0, type = 0;
        if (!reader.le16(&length) || !reader.le16(&type) || !reader.skip(length)) return false;
    }
    return true;
}

}  // namespace

// ---- Version record --------------------------------------------------------------------

Bytes VersionRecord::encode(uint8_t productId, uint8_t provisioning) const {
    // Product id (byte 11) and the low provisioning nibble (byte 35) come from the caller, not
    // from the record.
    Bytes out(kSize, 0);
    kro::storeLe32(&out[0], word0);
    kro::storeLe32(&out[4], build);
    out[8] = major;
    out[9] = minor;
    out[10] = byte10;
    out[11] = productId;
    out[12] = byte12;
    out[13] = byte13;
    out[14] = flags14;
    out[15] = byte15;
    std::memcpy(&out[16], serial, sizeof serial);
    out[22] = flags22;
    out[23] = flags23;
    std::memcpy(&out[24], reserved24, sizeof reserved24);
    kro::storeLe16(&out[32], word32);
    out[34] = byte34;
    out[35] = static_cast<uint8_t>(provisioning & 0x0F);
    return out;
}

// On a size mismatch the record is left untouched. Bytes 11 and 35 are not read back, since encode
// fills them from its arguments.
bool VersionRecord::decode(const Bytes& bytes, VersionRecord* record) {
    if (bytes.size() != kSize) return false;
    const uint8_t* p = bytes.data();
    record->word0 = kro::loadLe32(p);
    record->build = kro::loadLe32(p + 4);
    record->major = p[8];
    record->minor = p[9];
    record->byte10 = p[10];
    record->byte12 = p[12];
    record->byte13 = p[13];
    record->flags14 = p[14];
    record->byte15 = p[15];
    std::memcpy(record->serial, p + 16, sizeof record->serial);
    record->flags22 = p[22];
    record->flags23 = p[23];
    std::memcpy(record->reserved24, p + 24, sizeof record->reserved24);
    record->word32 = kro::loadLe16(p + 32);
    record->byte34 = p[34];
    return true;
}

// ---- Flash state -----------------------------------------------------------------------

FlashState::~FlashState() {
    // Key material is wiped before the map frees it.
    for (auto& key : keys) wipe(key.second);
}

// Linear search returning the first partition with this id, or null when there is none.
Partition* FlashState::partition(uint8_t id) {
    for (Partition& p : partitions)
        if (p.id == id) return &p;
    return nullptr;
}

// Clearing first makes sections dropped from the state vanish from the image. The version is
// stored with product and provisioning 0, because provisioning lives in the state section.
void storeFlashState(const FlashState& state, FlashImage* image) {
    image->sections.clear();
    image->sections[kVersionSection] = state.version.encode(0, 0);

    Bytes core(kStateSize, 0);
    core[0] = state.provisioning;
    core[1] = state.firmwareValid ? 1 : 0;
    kro::storeLe32(&core[4], state.modeWords[0]);
    kro::storeLe32(&core[8], state.modeWords[1]);
    image->sections[kStateSection] = core;

    for (const Partition& p : state.partitions) {
        Bytes section(kPartitionHeader, 0);
        section[0] = p.id;
        section[1] = p.type;
        kro::storeLe16(&section[2], p.flags);
        kro::storeLe32(&section[4], p.offset);
        kro::storeLe32(&section[8], p.size);
        section.insert(section.end(), p.data.begin(), p.data.end());
        image->sections[kPartitionPrefix + std::to_string(p.id)] = section;
    }
    image->sections[kIotaSection] = state.iotas;
    for (const auto& key : state.keys) image->sections[kKeyPrefix + key.first] = key.second;
    image->sections[kDatabaseSection] = state.database;
    for (const auto& extra : state.extra) image->sections[kExtraPrefix + extra.first] = extra.second;
    // emplace never overwrites, so a known section already written keeps its contents.
    for (const auto& other : state.foreign) image->sections.emplace(other.first, other.second);
}

// Everything is decoded into a local state and copied out only after every check passes, so a
// failure leaves *state unchanged. The error text is optional.
bool loadFlashState(const FlashImage& image, FlashState* state, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    FlashState loaded;
    const Bytes* version = image.find(kVersionSection);
    if (version == nullptr || !VersionRecord::decode(*version, &loaded.version))
        return fail("flash section \"version\" missing or not 36 bytes");
    const Bytes* core = image.find(kStateSection);
    if (core == nullptr || core->size() != kStateSize) return fail("flash section \"state\" missing or not 16 bytes");
    // Provisioning must fit the low nibble (at most 0x0F) and the valid flag must be 0 or 1.
    if ((*core)[0] > 0x0F || (*core)[1] > 1) return fail("flash section \"state\" holds values out of range");
    loaded.provisioning = (*core)[0];
    loaded.firmwareValid = (*core)[1] == 1;
    loaded.modeWords[0] = kro::loadLe32(core->data() + 4);
    loaded.modeWords[1] = kro::loadLe32(core->data() + 8);

    for (const auto& section : image.sections) {
        const std::string& name = section.first;
        const Bytes& bytes = section.second;
        if (startsWith(name, kPartitionPrefix)) {
            if (bytes.size() < kPartitionHeader) return fail("flash section \"" + name + "\" too short");
            Partition p;
            p.id = bytes[0];
            p.type = bytes[1];
            p.flags = kro::loadLe16(&bytes[2]);
            p.offset = kro::loadLe32(&bytes[4]);
            p.size = kro::loadLe32(&bytes[8]);
            // Stored data is either absent (0 bytes) or exactly `size` bytes, and host-access
            // partitions must store every byte. The name must match the id exactly: id 3 under
            // "partition.03" fails because to_string gives "3".
            const size_t stored = bytes.size() - kPartitionHeader;
            if (name != kPartitionPrefix + std::to_string(p.id) || p.size > kMaxPartitionSize ||
                (stored != 0 && stored != p.size) || ((p.flags & kPartitionHostAccess) != 0 && stored != p.size))
                return fail("flash section \"" + name + "\" does not match its partition header");
            // A second partition with the same id is refused rather than shadowed.
            if (loaded.partition(p.id) != nullptr) return fail("flash partition listed twice");
            p.data.assign(bytes.begin() + kPartitionHeader, bytes.end());
            loaded.partitions.push_back(std::move(p));
        } else if (name == kIotaSection) {
            if (!iotasWellFormed(bytes)) return fail("flash section \"iota\" holds a record cut short");
            loaded.iotas = bytes;
        } else if (startsWith(name, kKeyPrefix)) {
            // A bare "key." section becomes a key with an empty name.
            loaded.keys[name.substr(strlen(kKeyPrefix))] = bytes;
        } else if (name == kDatabaseSection) {
            loaded.database = bytes;
        } else if (startsWith(name, kExtraPrefix)) {
            loaded.extra[name.substr(strlen(kExtraPrefix))] = bytes;
        } else if (name != kVersionSection && name != kStateSection) {
            // A section this build does not know (written by a later one): kept as it is.
            loaded.foreign[name] = bytes;
        }
    }
    *state = loaded;
    return true;
}

}  // namespace vsensor
