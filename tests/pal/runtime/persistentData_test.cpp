/*
 * Checks the persistent-data API against the emulated Windows registry: reading and writing DWORD,
 * binary and string values, deleting values, falling back to the caller's defaults, and the status
 * codes and log lines of each path. The fixture reloads the registry from its hive before and
 * after each test. A registryReload inside a test reads back what was saved, as a new process
 * would. Log output goes through palDebugLogSetOutputFunc into g_lines, and logged compares line
 * endings only. plant writes values of any type through the registry API directly, and faultSet
 * makes a named registry call fail so the error paths run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kroResult.h"
#include "palDebugLog.h"
#include "palPersistentData.h"
#include "winapi/hooks.h"
#include "winapi/registry.h"
#include "zelTest.h"

namespace {

using Bytes = std::vector<u8>;

const char kKey[] = "SOFTWARE\\Brel";

// The output function is a plain function pointer with no context argument, so captured lines go
// into this global.
std::vector<std::string> g_lines;
void captureLine(const char* text) { g_lines.emplace_back(text); }

class PersistentDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::registryReload();
        g_lines.clear();
        // The output function is set after the reload and the clear, so g_lines starts empty for
        // each test.
        palDebugLogSetOutputFunc(captureLine);
    }
    void TearDown() override {
        // The output function is removed first, so g_lines gets nothing after the test. Then
        // injected faults are cleared and the registry is reloaded from disk.
        palDebugLogSetOutputFunc(nullptr);
        winapi::faultClear();
        winapi::registryReload();
    }

    // Store a value of any type directly, as another program could have.
    void plant(const char* name, DWORD type, const Bytes& data) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(h, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
        ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    }

    // Some captured line ends with "palRuntime: <LEVEL>: <text>\n".
    static bool logged(const std::string& level, const std::string& text) {
        // A header with varying fields comes before this tail, so only the end of each line is
        // compared.
        const std::string tail = "palRuntime: " + level + ": " + text + "\n";
        for (const std::string& line : g_lines)
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    }

    // Each test gets its own state directory, which holds the registry hive file.
    zeltest::ScopedStateDir state_;
};

TEST_F(PersistentDataTest, MissingKeyGivesTheDefaultAndTwoStatusLines) {
    u32 value = 99;
    // With the key absent, value becomes the default 0 instead of keeping 99, the status is 0, and
    // two STATUS lines are logged.
    EXPECT_EQ(palGetPersistentDataLongValue(kKey, "useWbf", 0, &value), 0u);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_TRUE(logged("STATUS", "Error opening Brel key registry: SOFTWARE\\Brel\\useWbf"));
    EXPECT_TRUE(logged("STATUS", "Default value (0) will be returned."));
}

TEST_F(PersistentDataTest, DwordReadTakesOnlyAFourByteRegDword) {
    struct Case {
        const char* name;
        DWORD type;
        Bytes data;
        u32 expected;
        bool warning;
    };
    // Only a REG_DWORD of exactly 4 bytes is read, little-endian: 2A 01 00 00 gives 0x12A, which
    // is 298. Any other type or size gives the default 7, status 0 and one WARNING.
    const Case cases[] = {
        {"dword", REG_DWORD, {0x2A, 0x01, 0, 0}, 0x12A, false},
        {"string zero", REG_SZ, {'0', 0}, 7, true},
        {"four-byte binary", REG_BINARY, {1, 0, 0, 0}, 7, true},
        {"two-byte dword", REG_DWORD, {5, 0}, 7, true},
        {"eight-byte dword", REG_DWORD, {5, 0, 0, 0, 0, 0, 0, 0}, 7, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        plant(tc.name, tc.type, tc.data);
        g_lines.clear();
        u32 value = 0xEEEEEEEE;
        EXPECT_EQ(palGetPersistentDataLongValue(kKey, tc.name, 7, &value), 0u);
        EXPECT_EQ(value, tc.expected);
        EXPECT_EQ(g_lines.size(), tc.warning ? 1u : 0u);
        if (tc.warning) {
            EXPECT_NE(g_lines[0].find("WARNING: Value SOFTWARE\\Brel\\" + std::string(tc.name) +
                                      " is not a 4-byte REG_DWORD"),
                      std::string::npos)
                << g_lines[0];
        }
    }
    u32 value = 0;
    g_lines.clear();
    // A missing value in an existing key gives the default without any line, unlike a missing key.
    EXPECT_EQ(palGetPersistentDataLongValue(kKey, "missing", 7, &value), 0u);  // key exists, value not
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(PersistentDataTest, DwordWriteCreatesTheKeyPathAndSurvivesARestart) {
    EXPECT_EQ(palSetPersistentDataLongValue("SOFTWARE\\Brel\\Deep\\Path", "connectDelay", 1000), 0u);
    winapi::registryReload();
    u32 value = 0;
    // After a reload the value is read with other letter case. This shows that key paths and value
    // names match regardless of case, and that the keys along the path were created.
    EXPECT_EQ(palGetPersistentDataLongValue("software\\brel\\deep\\path", "CONNECTDELAY", 0, &value), 0u);
    EXPECT_EQ(value, 1000u);
}

TEST_F(PersistentDataTest, BinaryReadTable) {
    const Bytes stored(300, 0x5A);
    ASSERT_EQ(palSetPersistentDataBinaryValue(kKey, "PairingData", stored.data(), 300), 0u);
    winapi::registryReload();  // read back as a new process would
    const Bytes fallback = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        bool buffer;
        u32 size;
        u32 status;
        u32 sizeAfter;
        size_t copied;  // bytes of stored (300) or of the default (8) now in the buffer
        const char* line;
    };
    // A stored value too big for the buffer gives 116 with size set to the needed 300. A default
    // too big gives 116 with size left at 4. A missing key is not an error: the default is copied
    // and a STATUS line logged.
    const Case cases[] = {
        {"size query", kKey, "PairingData", false, 0, 0, 300, 0, nullptr},
        {"exact buffer", kKey, "PairingData", true, 300, 0, 300, 300, nullptr},
        {"buffer too small", kKey, "PairingData", true, 100, 116, 300, 0,
         "WARNING: The buffer specified by binaryValue parameter is not large enough to hold the data."},
        {"missing, size query", kKey, "CalibrationData", false, 0, 0, 8, 0, nullptr},
        {"missing, default fits", kKey, "CalibrationData", true, 16, 0, 8, 8, nullptr},
        {"missing, buffer short of the default", kKey, "CalibrationData", true, 4, 116, 4, 0,
         "WARNING: Output buffer size smaller than default buffer size."},
        {"missing key", "SOFTWARE\\Nope", "PairingData", true, 16, 0, 8, 8,
         "STATUS: Error opening Brel key registry: SOFTWARE\\Nope\\PairingData"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        g_lines.clear();
        // The buffer is filled with 0xEE, so any byte written beyond the copied count shows.
        Bytes buffer(400, 0xEE);
        u32 size = tc.size;
        EXPECT_EQ(palGetPersistentDataBinaryValue(tc.key, tc.value, fallback.data(), 8, tc.buffer ? buffer.data() : nullptr,
                                                  &size),
                  tc.status);
        EXPECT_EQ(size, tc.sizeAfter);
        const Bytes expected = tc.copied == 300 ? stored : tc.copied == 8 ? fallback : Bytes{};
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + tc.copied), expected);
        EXPECT_EQ(Bytes(buffer.begin() + tc.copied, buffer.end()), Bytes(400 - tc.copied, 0xEE));
        if (tc.line != nullptr) {
            const std::string line = tc.line;
            // Each expected line is "LEVEL: text", split at the first ": " for logged.
            const size_t colon = line.find(": ");
            EXPECT_TRUE(logged(line.substr(0, colon), line.substr(colon + 2))) << line;
        }
    }
}

TEST_F(PersistentDataTest, StringReadAndDefault) {
    // Length 4 includes the terminator, and the read reports 4.
    ASSERT_EQ(palSetPersistentDataStringValue(kKey, "name", "abc", 4), 0u);
    char buffer[10] = {0};
    u32 size = sizeof(buffer);
    EXPECT_EQ(palGetPersistentDataStringValue(kKey, "name", "dflt", 5, buffer, &size), 0u);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(buffer, "abc");

    size = 3;
    // A missing value with a 3-byte buffer, short of the 5-byte default, gives 116, and size stays
    // 3.
    EXPECT_EQ(palGetPersistentDataStringValue(kKey, "other", "dflt", 5, buffer, &size), 116u);
    EXPECT_EQ(size, 3u);
    size = sizeof(buffer);
    // A missing key falls back to the default, copied with its size 5.
    EXPECT_EQ(palGetPersistentDataStringValue("SOFTWARE\\Nope", "other", "dflt", 5, buffer, &size), 0u);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(buffer, "dflt");
    EXPECT_TRUE(logged("STATUS", "Default value (dflt) will be returned."));
}

TEST_F(PersistentDataTest, DeleteValue) {
    ASSERT_EQ(palSetPersistentDataBinaryValue(kKey, "PairingData", "x", 1), 0u);
    EXPECT_EQ(palDeletePersistentDataValue(kKey, "PairingData"), 0u);
    // Deleting an absent value succeeds. Only a missing key gives 603, with a STATUS line.
    EXPECT_EQ(palDeletePersistentDataValue(kKey, "PairingData"), 0u);  // no longer there
    EXPECT_EQ(palDeletePersistentDataValue("SOFTWARE\\Nope", "PairingData"), 603u);
    EXPECT_TRUE(logged("STATUS", "Error opening registry key."));
    u32 size = 0;
    // After the delete, a read with a zero-length default reports size 0.
    EXPECT_EQ(palGetPersistentDataBinaryValue(kKey, "PairingData", "", 0, nullptr, &size), 0u);
    EXPECT_EQ(size, 0u);

    // A hive that cannot be read may still hold the value: a failure, never "no key".
    const std::string hive = state_.path() + "/registry.hive";
    std::remove(hive.c_str());
    // A directory in place of the hive file makes the hive unreadable. Delete then gives 601, not
    // the 603 of a missing key.
    ASSERT_EQ(mkdir(hive.c_str(), 0700), 0);
    winapi::registryReload();
    EXPECT_EQ(palDeletePersistentDataValue(kKey, "PairingData"), 601u);
    rmdir(hive.c_str());
}

TEST_F(PersistentDataTest, WriteFailures) {
    // A state directory that cannot exist (its parent is a regular file): creating the
    // key fails, 603.
    const std::string blocker = state_.path() + "/file";
    std::ofstream(blocker) << "x";
    const std::string unusable = blocker + "/state";
    // ZEL_STATE_DIR is pointed under a regular file, and stateDirReset makes the change take
    // effect.
    setenv("ZEL_STATE_DIR", unusable.c_str(), 1);
    winapi::stateDirReset();
    // The status is kept and the environment restored before any check, so a failing check cannot
    // leave later steps on the unusable directory.
    const u32 createStatus = palSetPersistentDataBinaryValue(kKey, "PairingData", "x", 1);
    setenv("ZEL_STATE_DIR", state_.path().c_str(), 1);
    winapi::stateDirReset();
    EXPECT_EQ(createStatus, 603u);
    EXPECT_TRUE(logged("STATUS", "Error opening Brel key registry: SOFTWARE\\Brel"));

    // The key exists but the directory is gone when the value is written: 604.
    ASSERT_EQ(palSetPersistentDataLongValue(kKey, "useWbf", 1), 0u);
    const std::string moved = state_.path() + ".moved";
    // The state directory is moved away after the key exists, and moved back before the checks.
    ASSERT_EQ(rename(state_.path().c_str(), moved.c_str()), 0);
    const u32 valueStatus = palSetPersistentDataLongValue(kKey, "useWbf", 2);
    ASSERT_EQ(rename(moved.c_str(), state_.path().c_str()), 0);
    EXPECT_EQ(valueStatus, 604u);
    EXPECT_TRUE(logged("WARNING", "Can't write value useWbf in the registry."));
    u32 value = 0;
    EXPECT_EQ(palGetPersistentDataLongValue(kKey, "useWbf", 0, &value), 0u);
    // The failed write left the earlier value 1 in place.
    EXPECT_EQ(value, 1u);
}

TEST_F(PersistentDataTest, CloseFailures) {
    // Each faultSet arms one failing call, so it is armed again before each call below.
    winapi::faultSet("RegCloseKey", 1, ERROR_INVALID_HANDLE);
    // A failing RegCloseKey in the setter gives 601 and a WARNING.
    EXPECT_EQ(palSetPersistentDataLongValue(kKey, "useWbf", 1), 601u);
    EXPECT_TRUE(logged("WARNING", "Can't close registry key."));
    winapi::faultSet("RegCloseKey", 1, ERROR_INVALID_HANDLE);
    u32 value = 0;
    EXPECT_EQ(palGetPersistentDataLongValue(kKey, "useWbf", 0, &value), 0u);
    // In a DWORD read, a failing close changes neither the status nor the value.
    EXPECT_EQ(value, 1u);
    winapi::faultSet("RegCloseKey", 1, ERROR_INVALID_HANDLE);
    u32 size = 0;
    EXPECT_EQ(palGetPersistentDataBinaryValue(kKey, "none", "", 0, nullptr, &size), 0u);
    // The binary read also succeeds, but it logs the warning, here without the trailing period.
    EXPECT_TRUE(logged("WARNING", "Can't close registry key"));
    winapi::faultSet("RegCloseKey", 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(palDeletePersistentDataValue(kKey, "useWbf"), 601u);
    // Deleting gives 601 both when the close fails and when RegDeleteValueA fails, the latter with
    // its own WARNING.
    winapi::faultSet("RegDeleteValueA", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(palDeletePersistentDataValue(kKey, "useWbf"), 601u);
    EXPECT_TRUE(logged("WARNING", "Can't delete value useWbf from the registry."));
}

TEST_F(PersistentDataTest, NullArgumentsGive112) {
    u32 value = 0;
    u32 size = 0;
    // All nine calls run before any check. Each passes null where a pointer is required, and each
    // gives 112.
    const u32 statuses[] = {
        palGetPersistentDataLongValue(nullptr, "v", 0, &value),
        palGetPersistentDataLongValue(kKey, nullptr, 0, &value),
        palGetPersistentDataLongValue(kKey, "v", 0, nullptr),
        palSetPersistentDataLongValue(kKey, nullptr, 1),
        palGetPersistentDataStringValue(kKey, "v", nullptr, 0, nullptr, &size),
        palGetPersistentDataBinaryValue(kKey, "v", "", 0, nullptr, nullptr),
        palSetPersistentDataStringValue(kKey, "v", nullptr, 0),
        palSetPersistentDataBinaryValue(nullptr, "v", "", 0),
        palDeletePersistentDataValue(kKey, nullptr),
    };
    for (u32 status : statuses) EXPECT_EQ(status, 112u);
    // Each refused call logs exactly one ERROR "Invalid pointer" line.
    ASSERT_EQ(g_lines.size(), std::size(statuses));
    for (const std::string& line : g_lines) EXPECT_NE(line.find("palRuntime: ERROR: Invalid pointer\n"), std::string::npos);
}

}  // namespace
