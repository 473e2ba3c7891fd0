// Runtime wrappers: bounded copies and formatting, constant-time compare,
// directories and the recursive file search.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "kroResult.h"
#include "palRuntime.h"
#include "zelTest.h"

namespace {

// palSnprintf returns the length written when the text fits and a negative value when it does not.
// In a 10-byte buffer, 9 characters plus the terminator fit exactly, and 10 characters are one
// byte over.
TEST(Formatting, ExactFitAndOneByteOver) {
    char buffer[10];
    EXPECT_EQ(palSnprintf(buffer, sizeof(buffer), "%s", "123456789"), 9);
    EXPECT_STREQ(buffer, "123456789");
    EXPECT_LT(palSnprintf(buffer, sizeof(buffer), "%s", "1234567890"), 0);
    // After an overflow the buffer still reads as the 9 characters that fit, terminated.
    EXPECT_STREQ(buffer, "123456789");
    EXPECT_LT(palSnprintf(buffer, sizeof(buffer), "%s", "12345678901234567890"), 0);
    EXPECT_STREQ(buffer, "123456789");
    // A zero size counts as a failure rather than a successful empty write.
    EXPECT_LT(palSnprintf(buffer, 0, "%s", "x"), 0);
}

// A 6-byte buffer holds 5 characters plus the terminator, so 6 are refused. A refused copy returns
// null and leaves an empty string, not a partial one. A nonzero count selects palStrNCpy with that
// length limit, and 0 selects palStrCpy of the whole source.
TEST(BoundedCopies, FitAndOneByteOver) {
    char buffer[6];
    const struct {
        const char* source;
        u32 count;  // 0: whole-string copy
        const char* expected;  // null: refused
    } cases[] = {
        {"abcde", 0, "abcde"}, {"abcdef", 0, nullptr}, {"abcdefgh", 5, "abcde"}, {"abcdefgh", 6, nullptr},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        // The 'X' fill makes a missing terminator or a leftover byte show up in the string checks.
        memset(buffer, 'X', sizeof(buffer));
        char* result = c.count ? palStrNCpy(buffer, sizeof(buffer), c.source, c.count)
                               : palStrCpy(buffer, sizeof(buffer), c.source);
        if (c.expected) {
            EXPECT_EQ(result, buffer) << c.source;
            EXPECT_STREQ(buffer, c.expected);
        } else {
            EXPECT_EQ(result, nullptr) << c.source;
            EXPECT_EQ(buffer[0], '\0');
        }
    }
    // text has room for 7 characters, so "abc" plus "defg" fills it exactly. Appending "h" is then
    // refused, and the contents stay as they were.
    char text[8] = "abc";
    EXPECT_EQ(palStrCat(text, sizeof(text), "defg"), text);
    EXPECT_STREQ(text, "abcdefg");
    EXPECT_EQ(palStrCat(text, sizeof(text), "h"), nullptr);
    EXPECT_STREQ(text, "abcdefg");
    // A null destination or a null source is rejected with the bad-parameter result.
    EXPECT_EQ(palMemCpyChecked(nullptr, text, 1), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(palMemCpyChecked(buffer, nullptr, 1), KRO_RESULT_GEN_BAD_PARAM);
}

// The compare answers 0 only when every byte matches. A one-bit difference in the last byte or in
// the first is still seen, and a zero length compares equal.
TEST(ConstantTimeCompare, EqualAndLastByteDifferent) {
    u8 a[64], b[64];
    memset(a, 0x5A, sizeof(a));
    memcpy(b, a, sizeof(b));
    EXPECT_EQ(palMemCmpConstTime(a, b, sizeof(a)), 0u);
    // Each byte is flipped and then restored, so each check differs from a by exactly one byte.
    b[63] ^= 0x01;
    EXPECT_NE(palMemCmpConstTime(a, b, sizeof(a)), 0u);
    b[63] ^= 0x01;
    b[0] ^= 0x80;
    EXPECT_NE(palMemCmpConstTime(a, b, sizeof(a)), 0u);
    EXPECT_EQ(palMemCmpConstTime(a, b, 0), 0u);
}

// The bytes 78 56 34 12, read as a little-endian u32, give 0x12345678 on any host, and the first
// two read as a u16 give 0x5678. Converting to little-endian and back returns the value unchanged.
TEST(ByteOrder, LittleEndianFieldsKeepTheirBytes) {
    u8 bytes[4] = {0x78, 0x56, 0x34, 0x12};
    u32 raw;
    memcpy(&raw, bytes, 4);
    EXPECT_EQ(palLeToHost32(raw), 0x12345678u);
    u16 raw16;
    memcpy(&raw16, bytes, 2);
    EXPECT_EQ(palLeToHost16(raw16), 0x5678u);
    EXPECT_EQ(palLeToHost32(palHostToLe32(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

// ASSERT_NE inside this void helper returns only from the helper; the calling test goes on.
void touch(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

struct Found {
    std::set<std::string> paths;
};

// Callback for palDirFindFiles: it adds each reported path to the Found passed as context, so the
// order of reports does not matter.
void collect(void* context, u32 count, const char* path) { static_cast<Found*>(context)->paths.insert(path); }

// palDirectoryCreate builds every missing level of a nested path. A path that already exists, with
// or without a trailing '/', answers KRO_RESULT_GEN_OBJECT_DOESNT_EXIST. A 300-character path is
// rejected as a bad parameter, an empty path fails as a system call, and a level that is a plain
// file also fails as a system call.
TEST(Directories, CreateWalksBothSeparatorsAndAnswers118WhenPresent) {
    zeltest::TempDir dir;
    std::string deep = dir.path() + "/a/b/c";
    EXPECT_EQ(palDirectoryCreate(deep.c_str()), KRO_RESULT_OK);
    struct stat st;
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(palDirectoryCreate(deep.c_str()), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(palDirectoryCreate((deep + "/").c_str()), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    EXPECT_EQ(palDirectoryCreate(std::string(300, 'x').c_str()), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(palDirectoryCreate(""), KRO_RESULT_SYS_CALL_FAILED);
    // The single-level create answers OK for a null path.
    EXPECT_EQ(palDirectoryCreateOne(nullptr), KRO_RESULT_OK);
    touch(dir.file("plain"));
    EXPECT_EQ(palDirectoryCreate((dir.path() + "/plain/sub").c_str()), KRO_RESULT_SYS_CALL_FAILED);
}

TEST(Directories, EnumerationWithAndWithoutTrailingSeparator) {
    zeltest::TempDir dir;
    touch(dir.file("one.bin"));
    mkdir(dir.file("sub").c_str(), 0700);
    for (const std::string& path : {dir.path(), dir.path() + "/"}) {
        PalDirSearch* search = palDirOpen(path.c_str());
        ASSERT_NE(search, nullptr) << path;
        std::set<std::string> names;
        std::set<std::string> directories;
        while (PalDirEntry* entry = palDirRead(search)) {
            names.insert(entry->name);
            if (entry->attributes & PAL_DIR_ATTRIBUTE_DIRECTORY) directories.insert(entry->name);
        }
        // Once exhausted, the search keeps answering null.
        EXPECT_EQ(palDirRead(search), nullptr);
        // palDirClose answers 1 for a search it closed and 0 for null.
        EXPECT_EQ(palDirClose(search), 1u);
        EXPECT_TRUE(names.count("one.bin") && names.count("sub")) << path;
        EXPECT_TRUE(directories.count("sub") && !directories.count("one.bin"));
    }
    EXPECT_EQ(palDirOpen(""), nullptr);
    EXPECT_EQ(palDirOpen(nullptr), nullptr);
    EXPECT_EQ(palDirOpen(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(palDirClose(nullptr), 0u);
}

// The search walks the whole tree and adds its matches to the count passed in.
TEST(Directories, RecursiveSearchBySuffix) {
    zeltest::TempDir dir;
    mkdir(dir.file("Logs").c_str(), 0700);
    mkdir(dir.file("data").c_str(), 0700);
    mkdir(dir.file("data/logs").c_str(), 0700);
    mkdir(dir.file("data/mylogs").c_str(), 0700);
    touch(dir.file("a.bin"));
    touch(dir.file(".bin"));
    touch(dir.file("data/B.BIN"));
    touch(dir.file("data/c.txt"));
    // A link back up the tree must not make the search loop.
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("data/loop").c_str()), 0);

    Found bins;
    // Suffix matching ignores case, so B.BIN matches ".bin". A file named only ".bin" is not among
    // the matches, and c.txt does not match.
    EXPECT_EQ(palDirFindFiles(dir.path().c_str(), ".bin", 0, collect, &bins), 2u);
    // No path under data/loop is reported, so the link back to the root is not followed.
    EXPECT_EQ(bins.paths, (std::set<std::string>{dir.file("a.bin"), dir.file("data/B.BIN")}));

    Found logs;
    // A suffix beginning with '/' matches a whole final name, ignoring case. Logs and data/logs
    // match, and data/mylogs does not.
    EXPECT_EQ(palDirFindFiles(dir.path().c_str(), "/logs", 0, collect, &logs), 2u);
    EXPECT_EQ(logs.paths, (std::set<std::string>{dir.file("Logs"), dir.file("data/logs")}));

    Found everyDirectory;
    // With no suffix the search starts at 10 and answers 15, so it reports 5 entries.
    EXPECT_EQ(palDirFindFiles(dir.path().c_str(), nullptr, 10, collect, &everyDirectory), 15u);

    // A root that cannot be opened adds nothing, and the starting count 3 comes back unchanged.
    EXPECT_EQ(palDirFindFiles(dir.file("missing").c_str(), ".bin", 3, collect, &bins), 3u);
}

TEST(Libraries, MissingLibraryIsReportedAndNothingLoads) {
    EXPECT_EQ(palLoadLibrary("noSuchLibrary.dll"), nullptr);
    EXPECT_EQ(palLoadLibrary("/nonexistent/libx.so"), nullptr);
}

TEST(Files, OpenWriteReadAndLines) {
    zeltest::TempDir dir;
    std::string path = dir.file("f.txt");
    PalFile* f = palFileOpen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(palFprintf(f, "line %d\nsecond\n", 1), 14);
    palFileClose(f);
    f = palFileOpen(path.c_str(), "r");
    char line[32];
    EXPECT_STREQ(palFileGets(line, sizeof(line), f), "line 1\n");
    // Reading continues right after the line that the gets call consumed.
    EXPECT_EQ(palFileGetc(f), 's');
    EXPECT_EQ(palFileSeek(f, 0, SEEK_END), 0);
    EXPECT_EQ(palFileTell(f), 14);
    palFileClose(f);
    EXPECT_EQ(palFileOpen(dir.file("missing").c_str(), "r"), nullptr);
}

}  // namespace
