// Tag-value container: the parser and the accessors its callers use on what it parsed.
// The input is the blob.
// Properties: the round trip of tagValRoundTrip.h; on the container parsed from the
// blob, every getter answers from the first record with its tag (the blob getter's
// size query and copy, the by-reference getter, the scalar getters for records that
// fit) and 118 for a tag no record has; removing a tag takes out exactly its first
// record; a setter appends exactly its record; no tracked memory stays behind.
#include <cstring>
#include <set>
#include <vector>

#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "tagValRoundTrip.h"

namespace zelfuzz {
namespace {

// More distinct tags than any caller's container holds; the rest are not looked up.
constexpr size_t kMaxTagsChecked = 32;

struct Record {
    u16 tag;
    size_t offset;  // of the record header in the blob
    u32 length;
};

// The records the parser accepts: the walk of the format, to its first bad record.
std::vector<Record> acceptedRecords(const uint8_t* data, size_t size) {
    std::vector<Record> records;
    size_t at = 0;
    while (size - at >= PAL_TAG_VAL_HEADER_SIZE) {
        const u16 tag = static_cast<u16>(data[at] | data[at + 1] << 8);
        const u32 length = static_cast<u32>(data[at + 2] | data[at + 3] << 8 | data[at + 4] << 16) |
                           static_cast<u32>(data[at + 5]) << 24;
        if (tag > PAL_TAG_VAL_MAX_TAG || length > size - at - PAL_TAG_VAL_HEADER_SIZE) break;
        records.push_back({tag, at, length});
        at += PAL_TAG_VAL_HEADER_SIZE + length;
    }
    return records;
}

const Record* firstWithTag(const std::vector<Record>& records, u16 tag, size_t skip = 0) {
    for (const Record& record : records) {
        if (record.tag != tag) continue;
        if (skip-- == 0) return &record;
    }
    return nullptr;
}

Bytes serialised(PalTagValContainer* container) {
    u32 length = 0;
    if (palTagValGetContainerDataAsBlob(container, &length, nullptr) != KRO_RESULT_OK) return {0xFF};
    Bytes blob(length);
    if (length != 0 && palTagValGetContainerDataAsBlob(container, &length, blob.data()) != KRO_RESULT_OK) return {0xFF};
    return blob;
}

// Every getter for one tag, against the record that should answer it (null: none).
void checkGetters(PalTagValContainer* container, u16 tag, const Record* record, const uint8_t* data, Findings* run) {
    const std::string name = "tag " + std::to_string(tag) + ": ";
    const uint8_t* bytes = record != nullptr ? data + record->offset + PAL_TAG_VAL_HEADER_SIZE : nullptr;
    u32 length = 0;
    u8* pointer = nullptr;
    u32 status = palTagValGetByteDataPropertyByRef(container, tag, &length, &pointer);
    if (record == nullptr) {
        if (status != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST) run->fail(name + "the by-reference getter found a missing tag");
    } else if (status != KRO_RESULT_OK || length != record->length || (length == 0) != (pointer == nullptr) ||
               (length != 0 && std::memcmp(pointer, bytes, length) != 0)) {
        run->fail(name + "the by-reference getter answers other data than the first record's");
    }

    length = 0;
    status = palTagValGetByteDataProperty(container, tag, 1, &length, nullptr);
    if (record == nullptr) {
        if (status != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST) run->fail(name + "the blob getter found a missing tag");
    } else if (status != KRO_RESULT_OK || length != record->length) {
        run->fail(name + "the blob getter's size query answers another length");
    } else if (length != 0) {
        Bytes copy(length + 1, 0);
        if (palTagValGetByteDataProperty(container, tag, 1, &length, copy.data()) != KRO_RESULT_OK ||
            std::memcmp(copy.data(), bytes, length) != 0 || copy[length] != 0)
            run->fail(name + "the blob getter copies other bytes than the first record's");
        u32 wrong = length + 1;
        if (palTagValGetByteDataProperty(container, tag, 1, &wrong, copy.data()) != KRO_RESULT_GEN_BAD_PARAM ||
            wrong != length + 1)
            run->fail(name + "the blob getter takes a buffer of another length");
    }

    // Scalar getters: the record's bytes as a little-endian number when they fit.
    const u32 widths[3] = {4, 2, 1};
    for (u32 width : widths) {
        u32 value = 0xA5A5A5A5u;
        if (width == 4) {
            status = palTagValGetDwordProperty(container, tag, &value);
        } else if (width == 2) {
            u16 word = 0;
            status = palTagValGetWordProperty(container, tag, &word);
            value = word;
        } else {
            u8 byte = 0;
            status = palTagValGetByteProperty(container, tag, &byte);
            value = byte;
        }
        u32 expected = KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
        u32 number = 0;
        if (record != nullptr) {
            expected = record->length <= width ? KRO_RESULT_OK : KRO_RESULT_GEN_BAD_PARAM;
            for (u32 i = 0; i < record->length && i < width; ++i) number |= static_cast<u32>(bytes[i]) << (8 * i);
        }
        if (status != expected || (status == KRO_RESULT_OK && value != number))
            run->fail(name + "the " + std::to_string(width) + "-byte getter answers " + std::to_string(status));
    }
}

void checkAccessors(const uint8_t* data, size_t size, Findings* run) {
    const std::vector<Record> records = acceptedRecords(data, size);
    PalTagValContainer* container = nullptr;
    if (palTagValContainerInit(&container) != KRO_RESULT_OK) return run->fail("container init failed");
    palTagValSetBlobAsContainerData(container, static_cast<u32>(size), data);

    std::set<u16> tags;
    for (const Record& record : records) tags.insert(record.tag);
    size_t checked = 0;
    for (u16 tag : tags) {
        if (checked++ == kMaxTagsChecked) break;
        checkGetters(container, tag, firstWithTag(records, tag), data, run);
    }
    u16 missing = 0;
    while (tags.count(missing) != 0) ++missing;
    checkGetters(container, missing, nullptr, data, run);
    if (palTagValRemoveProperty(container, missing) != KRO_RESULT_OK) run->fail("removing a missing tag failed");

    if (!records.empty()) {
        // Removal takes out the first record with the tag; the next one answers then.
        const Record& first = records.front();
        Bytes expected(data, data + records.back().offset + PAL_TAG_VAL_HEADER_SIZE + records.back().length);
        expected.erase(expected.begin(), expected.begin() + PAL_TAG_VAL_HEADER_SIZE + first.length);
        if (palTagValRemoveProperty(container, first.tag) != KRO_RESULT_OK || serialised(container) != expected)
            run->fail("removing a tag did not take out exactly its first record");
        checkGetters(container, first.tag, firstWithTag(records, first.tag, 1), data, run);

        // A setter appends its record behind the parsed ones.
        const u8 tail[10] = {static_cast<u8>(first.tag), static_cast<u8>(first.tag >> 8), 4, 0, 0, 0, 4, 3, 2, 1};
        expected.insert(expected.end(), tail, tail + sizeof tail);
        if (palTagValSetDwordProperty(container, first.tag, 0x01020304u) != KRO_RESULT_OK ||
            serialised(container) != expected)
            run->fail("a dword set did not append exactly its record");
    }
    if (palTagValSetByteProperty(container, PAL_TAG_VAL_MAX_TAG + 1, 1) != KRO_RESULT_GEN_BAD_PARAM)
        run->fail("a tag above the highest was accepted");
    palTagValContainerUninit(container);
}

}  // namespace

std::string tagVal(const uint8_t* data, size_t size) {
    const uint64_t before = trackedBytes();
    Findings run;
    run.fail(tagValRoundTrip(data, size));
    if (run.failure.empty() && data != nullptr && size <= 0xFFFFFFFFu) checkAccessors(data, size, &run);
    if (run.failure.empty() && trackedBytes() != before) run.fail("tracked memory left behind");
    return run.failure;
}

}  // namespace zelfuzz
