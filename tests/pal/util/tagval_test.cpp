/*
 * Tests the tag-value container: its setters and getters, the byte form it serialises to, the
 * parser that reads that form back, and the status codes and warning lines each refusal produces.
 * As the expected bytes show, each record is a 2-byte little-endian tag, a 4-byte little-endian
 * length, then the data, and records are kept in the order they were added. The fixture gives each
 * test a fresh container and routes debug output into g_lines, so a test can check the warning a
 * refused call writes. The last test runs the fuzz target's round-trip check over its seed files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../../fuzz/tagValRoundTrip.h"
#include "kroResult.h"
#include "palDebugLog.h"
#include "palTagVal.h"

namespace {

using Bytes = std::vector<u8>;

// Global because the output function is a plain function with no context argument; every line the
// library writes lands here, one entry per call.
std::vector<std::string> g_lines;
void captureLine(const char* text) { g_lines.emplace_back(text); }

class TagValTest : public ::testing::Test {
protected:
    // Capture is installed before the container is made, so a warning from init is already
    // collected; TearDown undoes both steps in reverse order.
    void SetUp() override {
        g_lines.clear();
        palDebugLogSetOutputFunc(captureLine);
        ASSERT_EQ(palTagValContainerInit(&c_), 0u);
    }
    void TearDown() override {
        palTagValContainerUninit(c_);
        palDebugLogSetOutputFunc(nullptr);
    }

    // Two calls: a size query with a null buffer and length 0 returns the byte count, then a
    // second call fills a buffer of exactly that size. The second call is skipped for an empty
    // container, which serialises to no bytes.
    Bytes serialise(PalTagValContainer* c) {
        u32 length = 0;
        EXPECT_EQ(palTagValGetContainerDataAsBlob(c, &length, nullptr), 0u);
        Bytes out(length);
        if (length != 0) {
            EXPECT_EQ(palTagValGetContainerDataAsBlob(c, &length, out.data()), 0u);
        }
        return out;
    }
    Bytes serialise() { return serialise(c_); }

    // The last captured log line ends with this warning text.
    bool lastWarningIs(const std::string& text) const {
        if (g_lines.empty()) return false;
        const std::string tail = "palUtil: WARNING: " + text + "\n";
        const std::string& line = g_lines.back();
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }

    PalTagValContainer* c_ = nullptr;
};

// ---- byte format (bytes written out by hand from the format description) ----------

TEST_F(TagValTest, DwordUnderTag7IsTheTenDocumentedBytes) {
    // 258 is 0x0102, so the record reads: tag 07 00, length 04 00 00 00, value 02 01 00 00.
    ASSERT_EQ(palTagValSetDwordProperty(c_, 7, 258), 0u);
    EXPECT_EQ(serialise(), (Bytes{0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00}));
}

TEST_F(TagValTest, ScalarAndElementSettersWriteLittleEndian) {
    // Tag 0x0102 is written as 02 01 and the value 0xA1B2 as B2 A1; the element blob with width 2
    // stores each u16 little-endian, so 0x1122 becomes 22 11.
    ASSERT_EQ(palTagValSetWordProperty(c_, 0x0102, 0xA1B2), 0u);
    ASSERT_EQ(palTagValSetByteProperty(c_, 3, 0x7F), 0u);
    const u16 words[2] = {0x1122, 0x3344};
    ASSERT_EQ(palTagValSetBlobDataProperty(c_, 4, 2, sizeof(words), words), 0u);
    EXPECT_EQ(serialise(), (Bytes{0x02, 0x01, 0x02, 0, 0, 0, 0xB2, 0xA1,  //
                                  0x03, 0x00, 0x01, 0, 0, 0, 0x7F,        //
                                  0x04, 0x00, 0x04, 0, 0, 0, 0x22, 0x11, 0x44, 0x33}));
}

// A second set with the same tag adds a record rather than replacing one; remove drops only the
// first match, which lets the second become visible to lookups.
TEST_F(TagValTest, RepeatedTagKeepsBothRecordsAndLookupsTakeTheFirst) {
    ASSERT_EQ(palTagValSetDwordProperty(c_, 5, 1), 0u);
    ASSERT_EQ(palTagValSetDwordProperty(c_, 5, 2), 0u);
    u32 value = 0;
    ASSERT_EQ(palTagValGetDwordProperty(c_, 5, &value), 0u);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(serialise(), (Bytes{5, 0, 4, 0, 0, 0, 1, 0, 0, 0, 5, 0, 4, 0, 0, 0, 2, 0, 0, 0}));

    ASSERT_EQ(palTagValRemoveProperty(c_, 5), 0u);
    ASSERT_EQ(palTagValGetDwordProperty(c_, 5, &value), 0u);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(serialise(), (Bytes{5, 0, 4, 0, 0, 0, 2, 0, 0, 0}));
    // Removing a tag that is absent still reports success and leaves the one 10-byte record in
    // place.
    EXPECT_EQ(palTagValRemoveProperty(c_, 99), 0u);  // nothing to remove
    EXPECT_EQ(serialise().size(), 10u);
}

// A zero-length item is only its 6-byte header, and every scalar getter reads it as 0.
TEST_F(TagValTest, ZeroLengthItemIsItsHeaderAloneAndReadsAsZero) {
    ASSERT_EQ(palTagValSetBlobDataProperty(c_, 9, 1, 0, nullptr), 0u);
    EXPECT_EQ(serialise(), (Bytes{9, 0, 0, 0, 0, 0}));
    u32 dword = 7;
    u16 word = 7;
    u8 byte = 7;
    EXPECT_EQ(palTagValGetDwordProperty(c_, 9, &dword), 0u);
    EXPECT_EQ(palTagValGetWordProperty(c_, 9, &word), 0u);
    EXPECT_EQ(palTagValGetByteProperty(c_, 9, &byte), 0u);
    EXPECT_EQ(dword, 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(byte, 0u);
    u32 length = 5;
    // data starts non-null, so the null check below proves the getter wrote it.
    u8* data = reinterpret_cast<u8*>(&length);
    EXPECT_EQ(palTagValGetByteDataPropertyByRef(c_, 9, &length, &data), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, nullptr);
}

// 0xFFEF is the largest tag any setter accepts; every tag from 0xFFF0 up is refused with 111, and
// a refused set adds nothing, so only the one byte record is serialised.
TEST_F(TagValTest, HighestTagIsAcceptedAndTheReservedRangeRefusedBySetters) {
    const u8 byte = 1;
    EXPECT_EQ(palTagValSetByteProperty(c_, 0xFFEF, 1), 0u);
    EXPECT_EQ(palTagValSetDwordProperty(c_, 0xFFF0, 1), 111u);
    EXPECT_TRUE(lastWarningIs("Tag is too big."));
    EXPECT_EQ(palTagValSetWordProperty(c_, 0xFFFF, 1), 111u);
    EXPECT_EQ(palTagValSetByteProperty(c_, 0xFFF0, 1), 111u);
    EXPECT_EQ(palTagValSetBlobDataProperty(c_, 0xFFF0, 1, 1, &byte), 111u);
    EXPECT_EQ(palTagValSetBlobDataPropertyByRef(c_, 0xFFF5, 1, &byte), 111u);
    EXPECT_EQ(serialise(), (Bytes{0xEF, 0xFF, 1, 0, 0, 0, 1}));
}

// ---- parsing ---------------------------------------------------------------------

TEST_F(TagValTest, ParseTable) {
    // keptSize is the number of leading blob bytes that serialise again after the parse: whole
    // records read before the error stay in the container.
    struct Case {
        const char* name;
        Bytes blob;
        u32 status;
        u32 keptSize;  // serialised size of the records that stayed
    };
    // Tag 5, length 2, data AA BB: one complete 8-byte record that most cases extend or cut.
    const Bytes good = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    auto plus = [&](Bytes extra) {
        Bytes b = good;
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    };
    // A cut inside the only record leaves nothing; trailing bytes too short for a header, a length
    // running past the end, or a reserved tag each fail after the good record is kept. An empty
    // blob gets its own status, 110.
    const Case cases[] = {
        {"one record", good, 0, 8},
        {"truncated data", Bytes(good.begin(), good.end() - 1), 222, 0},
        {"truncated header", Bytes(good.begin(), good.begin() + 5), 222, 0},
        {"one trailing byte", plus({0x01}), 222, 8},
        {"five trailing bytes", plus({0x01, 0x00, 0x00, 0x00, 0x00}), 222, 8},
        {"length past the end", plus({0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), 222, 8},
        {"tag 0xFFF0", plus({0xF0, 0xFF, 0x00, 0x00, 0x00, 0x00}), 111, 8},
        {"empty blob", Bytes{}, 110, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        PalTagValContainer* c = nullptr;
        ASSERT_EQ(palTagValContainerInit(&c), 0u);
        // A non-null pointer is passed for the empty blob so that case tests size 0 alone; a null
        // pointer is refused with 111, as the check after the loop shows.
        static const u8 none = 0;
        EXPECT_EQ(palTagValSetBlobAsContainerData(c, static_cast<u32>(tc.blob.size()),
                                                  tc.blob.empty() ? &none : tc.blob.data()),
                  tc.status);
        EXPECT_EQ(serialise(c), Bytes(tc.blob.begin(), tc.blob.begin() + tc.keptSize));
        palTagValContainerUninit(c);
    }
    const u8 blob[1] = {0};
    EXPECT_EQ(palTagValSetBlobAsContainerData(nullptr, 1, blob), 111u);
    EXPECT_EQ(palTagValSetBlobAsContainerData(c_, 1, nullptr), 111u);
    EXPECT_TRUE(lastWarningIs("pData is NULL."));
}

// Parsing appends to the records already present instead of clearing the container first.
TEST_F(TagValTest, ParseAddsToWhatTheContainerHolds) {
    ASSERT_EQ(palTagValSetByteProperty(c_, 1, 0x11), 0u);
    const u8 blob[] = {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x22};
    ASSERT_EQ(palTagValSetBlobAsContainerData(c_, sizeof(blob), blob), 0u);
    EXPECT_EQ(serialise(), (Bytes{1, 0, 1, 0, 0, 0, 0x11, 2, 0, 1, 0, 0, 0, 0x22}));
}

// The plain parse copies record data; the by-ref parse keeps pointers into the caller's array,
// which must therefore outlive byRef.
TEST_F(TagValTest, CopiedParseOwnsItsBytesAndByRefParsePointsIntoTheBlob) {
    u8 blob[] = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    PalTagValContainer* byRef = nullptr;
    ASSERT_EQ(palTagValContainerInit(&byRef), 0u);
    ASSERT_EQ(palTagValSetBlobAsContainerData(c_, sizeof(blob), blob), 0u);
    ASSERT_EQ(palTagValSetBlobAsContainerDataByRef(byRef, sizeof(blob), blob), 0u);

    u32 length = 0;
    u8* copied = nullptr;
    u8* referenced = nullptr;
    ASSERT_EQ(palTagValGetByteDataPropertyByRef(c_, 5, &length, &copied), 0u);
    ASSERT_EQ(palTagValGetByteDataPropertyByRef(byRef, 5, &length, &referenced), 0u);
    EXPECT_EQ(length, 2u);
    // The data of the single record starts after its 6-byte header, at blob + 6.
    EXPECT_EQ(referenced, blob + 6);
    EXPECT_NE(copied, blob + 6);

    // Changing the caller's byte shows through the by-ref container (0xBBCC) while the copy still
    // reads the parsed 0xBBAA.
    blob[6] = 0xCC;
    u16 word = 0;
    ASSERT_EQ(palTagValGetWordProperty(byRef, 5, &word), 0u);
    EXPECT_EQ(word, 0xBBCCu);
    ASSERT_EQ(palTagValGetWordProperty(c_, 5, &word), 0u);
    EXPECT_EQ(word, 0xBBAAu);
    palTagValContainerUninit(byRef);
}

// The by-ref setter stores the caller's pointer, so the change made after the set appears in the
// serialised bytes.
TEST_F(TagValTest, SetByRefReferencesTheCallersBytes) {
    u8 secret[3] = {1, 2, 3};
    ASSERT_EQ(palTagValSetBlobDataPropertyByRef(c_, 2, sizeof(secret), secret), 0u);
    secret[0] = 9;
    u32 length = 0;
    u8* data = nullptr;
    ASSERT_EQ(palTagValGetByteDataPropertyByRef(c_, 2, &length, &data), 0u);
    EXPECT_EQ(data, secret);
    EXPECT_EQ(serialise(), (Bytes{2, 0, 3, 0, 0, 0, 9, 2, 3}));
}

// ---- getters ---------------------------------------------------------------------

TEST_F(TagValTest, ScalarGetterTable) {
    const u8 blob[] = {
        1, 0, 3, 0, 0, 0, 0x01, 0x02, 0x03,              // tag 1: 3 bytes
        2, 0, 2, 0, 0, 0, 0x34, 0x12,                    // tag 2: 2 bytes
        3, 0, 1, 0, 0, 0, 0x56,                          // tag 3: 1 byte
        4, 0, 5, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05,  // tag 4: 5 bytes
    };
    ASSERT_EQ(palTagValSetBlobAsContainerData(c_, sizeof(blob), blob), 0u);
    struct Case {
        u16 tag;
        u32 width;  // 4 dword, 2 word, 1 byte getter
        u32 status;
        u32 value;
    };
    // A getter takes a record whose length fits its width and zero-extends it: the 3-byte tag 1
    // reads as dword 0x030201 but is too long for word or byte, and the 5-byte tag 4 fits no
    // getter. The absent tag 7 gives 118.
    const Case cases[] = {
        {1, 4, 0, 0x030201}, {1, 2, 111, 0}, {1, 1, 111, 0},     //
        {2, 4, 0, 0x1234},   {2, 2, 0, 0x1234}, {2, 1, 111, 0},  //
        {3, 4, 0, 0x56},     {3, 2, 0, 0x56},   {3, 1, 0, 0x56},  //
        {4, 4, 111, 0},      {7, 4, 118, 0},    {7, 1, 118, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "tag " << tc.tag << " width " << tc.width);
        // Sentinel that a refused getter must leave in place.
        u32 value = 0xEEEEEEEE;
        u32 status;
        if (tc.width == 4) {
            status = palTagValGetDwordProperty(c_, tc.tag, &value);
        } else if (tc.width == 2) {
            u16 v = 0xEEEE;
            status = palTagValGetWordProperty(c_, tc.tag, &v);
            value = status == 0 ? v : 0xEEEEEEEE;
        } else {
            u8 v = 0xEE;
            status = palTagValGetByteProperty(c_, tc.tag, &v);
            value = status == 0 ? v : 0xEEEEEEEE;
        }
        EXPECT_EQ(status, tc.status);
        if (tc.status == 0) {
            EXPECT_EQ(value, tc.value);
            continue;
        }
        EXPECT_EQ(value, 0xEEEEEEEEu);  // untouched on refusal
        // Refusals for size give the same DWORD message whichever width the getter has.
        EXPECT_TRUE(lastWarningIs(tc.status == 118 ? "No item with specified tag."
                                                   : "Data with specified tag can't fit in DWORD."));
    }
}

// Same query protocol as the serialiser: length 0 asks for the size and copies nothing, even with
// a buffer; otherwise the length must match the data exactly and a buffer must be given, and a
// refused call leaves the length as passed.
TEST_F(TagValTest, BlobGetterSizeQueryTable) {
    const u8 data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(palTagValSetBlobDataProperty(c_, 6, 1, sizeof(data), data), 0u);
    struct Case {
        const char* name;
        u32 length;
        bool buffer;
        u32 status;
        u32 lengthAfter;
    };
    const Case cases[] = {
        {"size query", 0, false, 0, 4},        {"size query with a buffer", 0, true, 0, 4},
        {"one byte short", 3, true, 111, 3},   {"one byte long", 5, true, 111, 5},
        {"exact, no buffer", 4, false, 111, 4}, {"exact", 4, true, 0, 4},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        u8 out[8] = {0};
        u32 length = tc.length;
        EXPECT_EQ(palTagValGetByteDataProperty(c_, 6, 1, &length, tc.buffer ? out : nullptr), tc.status);
        EXPECT_EQ(length, tc.lengthAfter);
        // Bytes are copied only for a successful call with a non-zero length, which in this table
        // is the exact case.
        const bool copied = tc.status == 0 && tc.length != 0;
        EXPECT_EQ(Bytes(out, out + 4), copied ? Bytes(data, data + 4) : Bytes(4, 0));
    }
    u32 length = 0;
    EXPECT_EQ(palTagValGetByteDataProperty(c_, 8, 1, &length, nullptr), 118u);
    EXPECT_EQ(palTagValGetByteDataProperty(c_, 6, 1, nullptr, nullptr), 111u);
    EXPECT_TRUE(lastWarningIs("pLength is NULL."));
}

// ---- serialising -----------------------------------------------------------------

TEST_F(TagValTest, SerialiserLengthTable) {
    // One byte item: 6 header bytes plus 1 data byte, hence 7.
    ASSERT_EQ(palTagValSetByteProperty(c_, 1, 0xAB), 0u);  // serialised size 7
    struct Case {
        u32 length;
        bool buffer;
        u32 status;
        u32 lengthAfter;
    };
    // A length that does not match, larger or smaller, is 116; the exact length without a buffer
    // is 111; only the exact length with a buffer succeeds.
    const Case cases[] = {{0, false, 0, 7}, {8, true, 116, 8}, {6, true, 116, 6}, {7, false, 111, 7}, {7, true, 0, 7}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << tc.length);
        u8 out[8] = {0};
        u32 length = tc.length;
        EXPECT_EQ(palTagValGetContainerDataAsBlob(c_, &length, tc.buffer ? out : nullptr), tc.status);
        EXPECT_EQ(length, tc.lengthAfter);
        if (tc.status == 116) {
            EXPECT_TRUE(lastWarningIs("Invalid buffer length."));
        }
    }
    u32 length = 0;
    EXPECT_EQ(palTagValGetContainerDataAsBlob(nullptr, &length, nullptr), 111u);
    EXPECT_TRUE(lastWarningIs("hContainer is NULL."));
}

// Covers tag 0, the highest accepted tag and a zero-length item, so parse and serialise must agree
// on each edge.
TEST_F(TagValTest, SerialiseParseSerialiseGivesTheSameBytes) {
    const u8 key[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(palTagValSetDwordProperty(c_, 0, 2), 0u);
    ASSERT_EQ(palTagValSetBlobDataProperty(c_, 2, 1, sizeof(key), key), 0u);
    ASSERT_EQ(palTagValSetWordProperty(c_, 0xFFEF, 0xBEEF), 0u);
    ASSERT_EQ(palTagValSetBlobDataProperty(c_, 3, 1, 0, nullptr), 0u);
    const Bytes blob = serialise();
    PalTagValContainer* parsed = nullptr;
    ASSERT_EQ(palTagValContainerInit(&parsed), 0u);
    ASSERT_EQ(palTagValSetBlobAsContainerData(parsed, static_cast<u32>(blob.size()), blob.data()), 0u);
    EXPECT_EQ(serialise(parsed), blob);
    palTagValContainerUninit(parsed);
}

// ---- refusals added for unsafe input ---------------------------------------------

TEST_F(TagValTest, SettersRefuseNullDataAndBadElementLayouts) {
    const u8 six[6] = {0};
    struct Case {
        const char* name;
        u32 width;
        u32 length;
        const void* data;
        u32 status;
    };
    // Width is the element size: 0 takes raw bytes, 3 is refused, and the length must be a whole
    // number of elements, so 3 bytes of width 2 and 6 bytes of width 4 fail.
    const Case cases[] = {
        {"null data with a length", 1, 4, nullptr, 111},
        {"width 3", 3, 6, six, 111},
        {"width 2, odd length", 2, 3, six, 111},
        {"width 4, length 6", 4, 6, six, 111},
        {"width 2, length 6", 2, 6, six, 0},
        {"width 0, raw bytes", 0, 6, six, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(palTagValSetBlobDataProperty(c_, 1, tc.width, tc.length, tc.data), tc.status);
    }
    EXPECT_EQ(palTagValSetBlobDataPropertyByRef(c_, 1, 4, nullptr), 111u);
    EXPECT_TRUE(lastWarningIs("pData is NULL."));
    // Each accepted item is a 6-byte header plus 6 data bytes, so 24 in all.
    EXPECT_EQ(serialise().size(), 2u * (6 + 6));  // only the two accepted items
}

TEST_F(TagValTest, NullHandleAndPointerMessages) {
    g_lines.clear();  // the memory tracker may have announced itself
    u32 value = 0;
    u32 length = 0;
    u8* data = nullptr;
    struct Case {
        const char* name;
        u32 status;
        const char* text;
    };
    // Braced initialisers run in order, so each call logs its one line before the next call runs
    // and g_lines[i] lines up with cases[i]. With both the handle and the output pointer null, the
    // getter names the output pointer. The expected texts must match the library's messages
    // exactly as written.
    const Case cases[] = {
        {"byte setter", palTagValSetByteProperty(nullptr, 1, 1), "hContaioner is NULL."},
        {"dword setter", palTagValSetDwordProperty(nullptr, 1, 1), "hContainer is NULL."},
        {"getter output first", palTagValGetDwordProperty(nullptr, 1, nullptr), "pValue is NULL."},
        {"getter handle", palTagValGetDwordProperty(nullptr, 1, &value), "hContainer is NULL."},
        {"by-ref pointer", palTagValGetByteDataPropertyByRef(c_, 1, &length, nullptr), "ppValue is NULL."},
        {"by-ref handle", palTagValGetByteDataPropertyByRef(nullptr, 1, &length, &data), "hContainer is NULL."},
        {"remove", palTagValRemoveProperty(nullptr, 1), "hContainer is NULL."},
        {"init", palTagValContainerInit(nullptr), "phContainer is NULL."},
    };
    // Each refused call must have written exactly one line.
    ASSERT_EQ(g_lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].status, 111u);
        EXPECT_NE(g_lines[i].find(std::string("palUtil: WARNING: ") + cases[i].text + "\n"), std::string::npos)
            << g_lines[i];
    }
    // Uninit must accept a null handle.
    palTagValContainerUninit(nullptr);
}

// ---- the fuzz target's property over its seed corpus ------------------------------

TEST(TagValSeeds, RoundTripHoldsForEverySeed) {
    // The corpus is found relative to this source file's path as the compiler gave it.
    const auto dir = std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus/tagVal";
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // tagValRoundTrip returns an empty string when the property holds, otherwise the text that
        // is printed with the failing file.
        EXPECT_EQ(tagValRoundTrip(bytes.data(), bytes.size()), "") << entry.path();
        ++seeds;
    }
    // A minimum count keeps a wrong or empty directory from passing silently.
    EXPECT_GE(seeds, 5u);
    EXPECT_EQ(tagValRoundTrip(nullptr, 0), "");
}

}  // namespace
