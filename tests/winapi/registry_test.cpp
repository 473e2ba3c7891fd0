/*
 * Tests the Windows registry functions over HKEY_LOCAL_MACHINE, which is kept in a text hive file
 * inside a state directory made afresh for each test. Each test starts and ends with
 * registryReload, so memory is re-read from the hive. The set and get helpers open and close a key
 * for each call, which also checks that handles close. The cases cover name case, query buffer
 * sizing, the hive's text format and persistence, damaged or unreadable hives, and refused or
 * oversized writes. They also cover fault injection and writers in several threads and in forked
 * processes that share one hive.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winapi/hooks.h"
#include "winapi/kernel32.h"
#include "winapi/registry.h"
#include "zelTest.h"

namespace {

using Bytes = std::vector<BYTE>;

// Reads the whole file in binary mode, so carriage returns and zero bytes are kept; a file that
// cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file with exactly the given text; used to plant hand-written or damaged hives.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Run fn in a second process (a fork sharing the state directory, starting from a
// hive it reads afresh); answers fn's result, or -1 when the process died.
int inOtherProcess(const std::function<int()>& fn) {
    // Flushes stdio buffers before forking, so text buffered here is not written twice, once by
    // each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child reloads so it starts from the hive on disk and not from the memory fork
        // copied.
        winapi::registryReload();
        _exit(fn());  // no exit handlers: the state directory belongs to this process
    }
    int status = 0;
    // A failed fork or wait, or a death by signal, answers -1, which callers treat as failure
    // since they expect 0.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Clears any fault a test left armed before the final reload, so the next test starts from the
// hive alone.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { winapi::registryReload(); }
    void TearDown() override {
        winapi::faultClear();
        winapi::registryReload();
    }

    // The hive file inside the test's state directory; tests read it to check the format and write
    // it to plant content.
    std::string hive() const { return state_.path() + "/registry.hive"; }

    // Create the key and set one value through it.
    LONG set(const char* key, const char* name, DWORD type, const Bytes& data) {
        HKEY h = nullptr;
        LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                     nullptr, &h, nullptr);
        if (error != ERROR_SUCCESS) return error;
        error = RegSetValueExA(h, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
        EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
        return error;
    }

    // Read a value through a freshly opened key: the error, and the bytes on success.
    LONG get(const char* key, const char* name, Bytes* data, DWORD* type = nullptr) {
        HKEY h = nullptr;
        LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h);
        if (error != ERROR_SUCCESS) return error;
        DWORD size = 0;
        error = RegQueryValueExA(h, name, nullptr, type, nullptr, &size);
        if (error == ERROR_SUCCESS) {
            data->assign(size, 0);
            error = RegQueryValueExA(h, name, nullptr, type, data->data(), &size);
        }
        EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
        return error;
    }

    // Owns the state directory for this test; the hive lives in it.
    zeltest::ScopedStateDir state_;
};

// The second create names the same key in another case with a trailing backslash. It reports the
// existing key, and writing PAIRINGDATA replaces the value instead of adding one.
TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel\\Security", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const Bytes pairing = {0x0A, 0x1B, 0x2C};
    ASSERT_EQ(RegSetValueExA(h, "PairingData", 0, REG_BINARY, pairing.data(), 3), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);

    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\BREL\\security\\", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    const Bytes replaced = {0x01};
    ASSERT_EQ(RegSetValueExA(h, "PAIRINGDATA", 0, REG_BINARY, replaced.data(), 1), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);

    Bytes data;
    DWORD type = 0;
    ASSERT_EQ(get("Software\\Brel\\Security", "pairingdata", &data, &type), ERROR_SUCCESS);
    EXPECT_EQ(data, replaced);
    EXPECT_EQ(type, REG_BINARY);
    const std::string text = readFile(hive());
    // The section and value line keep the spelling the key and value were first created with, and
    // binary data is written as hex digits.
    EXPECT_NE(text.find("\n[SOFTWARE\\Brel\\Security]\nPairingData=binary:01\n"), std::string::npos) << text;
}

// Stores 300 bytes of 0x5A and reads them into a 400-byte buffer filled with 0xEE, so any write
// past the reported data shows up.
TEST_F(RegistryTest, QueryEdgeCases) {
    ASSERT_EQ(set("SOFTWARE\\Brel", "blob", REG_BINARY, Bytes(300, 0x5A)), ERROR_SUCCESS);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel", 0, KEY_READ, &h), ERROR_SUCCESS);

    struct Case {
        const char* name;
        const char* value;
        bool buffer;
        DWORD size;
        LONG error;
        DWORD sizeAfter;
    };
    // A missing value leaves size at 400. A null buffer sets it to 300. A 100-byte buffer gives
    // ERROR_MORE_DATA with size 300 and copies nothing. Buffers of 300 or 400 bytes copy the data
    // and set size to 300.
    const Case cases[] = {
        {"missing value", "nothing", true, 400, ERROR_FILE_NOT_FOUND, 400},
        {"size query", "blob", false, 0, ERROR_SUCCESS, 300},
        {"buffer too small", "blob", true, 100, ERROR_MORE_DATA, 300},
        {"exact buffer", "blob", true, 300, ERROR_SUCCESS, 300},
        {"larger buffer", "BLOB", true, 400, ERROR_SUCCESS, 300},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes buffer(400, 0xEE);
        DWORD size = tc.size;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExA(h, tc.value, nullptr, &type, tc.buffer ? buffer.data() : nullptr, &size), tc.error);
        EXPECT_EQ(size, tc.sizeAfter);
        // The type is checked whenever the value exists, even when ERROR_MORE_DATA leaves the data
        // uncopied.
        if (tc.error != ERROR_FILE_NOT_FOUND) {
            EXPECT_EQ(type, REG_BINARY);
        }
        // Only a successful call with a buffer copies the 300 bytes; otherwise all 400 bytes must
        // still read 0xEE.
        const size_t copied = tc.error == ERROR_SUCCESS && tc.buffer ? 300 : 0;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied), Bytes(copied, 0x5A));
        EXPECT_EQ(Bytes(buffer.begin() + copied, buffer.end()), Bytes(400 - copied, 0xEE));  // rest untouched
    }
    BYTE one = 0;
    // A buffer given without a size pointer is refused.
    EXPECT_EQ(RegQueryValueExA(h, "blob", nullptr, nullptr, &one, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(h, "blob", 0, REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);  // opened for reading
    ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    // The handle was closed just before, so a second close fails.
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);

    // A leading or doubled backslash makes an empty name component and is refused, while a
    // trailing one was accepted in another case.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &h), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Brel", 0, KEY_READ, &h), ERROR_BAD_PATHNAME);
    EXPECT_EQ(set("SOFTWARE\\Brel", "x", 7 /* REG_MULTI_SZ */, Bytes{0, 0}), ERROR_INVALID_PARAMETER);
}

// Deleting by another case removes the value and a second delete finds nothing. After a reload the
// value is still gone, so the deletion reached the hive.
TEST_F(RegistryTest, DeleteValue) {
    ASSERT_EQ(set("SOFTWARE\\Brel", "PairingData", REG_BINARY, Bytes{1, 2}), ERROR_SUCCESS);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel", 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(h, "pairingData"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(h, "PairingData"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    winapi::registryReload();
    Bytes data;
    EXPECT_EQ(get("SOFTWARE\\Brel", "PairingData", &data), ERROR_FILE_NOT_FOUND);
}

// Writes a DWORD, a name with characters that are special in the hive format, an empty name, an
// empty value and a long name of non-ASCII bytes. Each is checked in the file and then reread
// after a reload.
TEST_F(RegistryTest, ValuesSurviveAProcessRestart) {
    ASSERT_EQ(set("SOFTWARE\\Brel\\Security", "PairingData", REG_BINARY, Bytes{0x00, 0xFF, 0x7E}), ERROR_SUCCESS);
    ASSERT_EQ(set("SOFTWARE\\Brel", "useWbf", REG_DWORD, Bytes{1, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(set("SOFTWARE\\Brel", "a=b;[@]", REG_SZ, Bytes{'x', 0}), ERROR_SUCCESS);
    ASSERT_EQ(set("SOFTWARE\\Brel", "", REG_SZ, Bytes{}), ERROR_SUCCESS);
    ASSERT_EQ(set("SOFTWARE\\Empty Key", "v", REG_BINARY, Bytes{}), ERROR_SUCCESS);
    // A long name of escaped bytes is three times longer in the file than the limit
    // allows for a name; it must still load.
    const std::string escapedKey = "SOFTWARE\\" + std::string(200, '\xC3');
    ASSERT_EQ(set(escapedKey.c_str(), "v", REG_BINARY, Bytes{7}), ERROR_SUCCESS);

    const std::string text = readFile(hive());
    // A DWORD is stored as its four bytes in memory order, so 1 becomes 01000000. "=", ";", "[",
    // "@" and "]" in a name become %3D, %3B, %5B, %40 and %5D. The empty name is written as @, and
    // an empty value leaves nothing after the type's colon.
    for (const char* line : {"\n[SOFTWARE\\Brel]\n", "\nuseWbf=dword:01000000\n", "\na%3Db%3B%5B%40%5D=sz:7800\n",
                             "\n@=sz:\n", "\n[SOFTWARE\\Empty Key]\nv=binary:\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;

    // Reloads so the reads below come from the file, not from memory.
    winapi::registryReload();
    struct Case {
        const char* key;
        const char* name;
        DWORD type;
        Bytes data;
    };
    const Case cases[] = {
        {"SOFTWARE\\Brel\\Security", "PairingData", REG_BINARY, {0x00, 0xFF, 0x7E}},
        {"SOFTWARE\\Brel", "useWbf", REG_DWORD, {1, 0, 0, 0}},
        {"SOFTWARE\\Brel", "a=b;[@]", REG_SZ, {'x', 0}},
        {"SOFTWARE\\Brel", "", REG_SZ, {}},
        {"SOFTWARE\\Empty Key", "v", REG_BINARY, {}},
        {escapedKey.c_str(), "v", REG_BINARY, {7}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes data;
        DWORD type = 0;
        ASSERT_EQ(get(tc.key, tc.name, &data, &type), ERROR_SUCCESS);
        EXPECT_EQ(type, tc.type);
        EXPECT_EQ(data, tc.data);
    }
}

// The loader must accept a first line ending in CRLF, comment and blank lines, mixed-case hex
// digits and a section name in any case. The parent key opens though it has no section of its own.
TEST_F(RegistryTest, ReadsAHandWrittenHive) {
    writeFile(hive(),
              "; zelEngTest registry hive 1\r\n"
              "; a comment\n"
              "\n"
              "[Software\\Brel\\Security]\n"
              "PairingData=binary:DEadbeef\n"
              "connectDelay=dword:e8030000\n");
    Bytes data;
    ASSERT_EQ(get("SOFTWARE\\BREL\\SECURITY", "pairingdata", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_EQ(get("SOFTWARE\\Brel\\Security", "connectDelay", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{0xE8, 0x03, 0, 0}));
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\brel", 0, KEY_READ, &h), ERROR_SUCCESS);  // parent implied
    ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

// The hive was 0644 before the save and must be 0600 after it, and no "registry.hive." file may
// remain in the state directory.
TEST_F(RegistryTest, HiveFileHasMode0600AndNoTemporaryFilesRemain) {
    writeFile(hive(), "; zelEngTest registry hive 1\n");
    ASSERT_EQ(chmod(hive().c_str(), 0644), 0);
    ASSERT_EQ(set("SOFTWARE\\Brel", "PairingData", REG_BINARY, Bytes{1}), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(hive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(state_.path())) {
        // rfind from position 0 is a starts-with test on the file name.
        EXPECT_EQ(entry.path().filename().string().rfind("registry.hive.", 0), std::string::npos) << entry.path();
        ++entries;
    }
    // At least the hive itself is listed.
    EXPECT_GE(entries, 1u);
}

// The copies a damaged hive was set aside to, by name.
std::vector<std::string> damagedCopies(const std::string& directory) {
    // Answers bare names, not paths; callers join them to the directory.
    return zeltest::namesStartingWith(directory, "registry.hive.damaged-");
}

// A hive whose content is damaged is never overwritten and never leaves the registry
// stuck: it is renamed aside whole, said on standard error and in the debug output,
// and the registry starts empty, so the next change is stored.
TEST_F(RegistryTest, DamagedHiveIsSetAsideAndTheRegistryStartsEmpty) {
    const std::string header = "; zelEngTest registry hive 1\n[SOFTWARE\\Brel]\n";
    const std::pair<std::string, int> corruptions[] = {
        {"", 1},                                                          // empty file
        {"[SOFTWARE\\Brel]\nuseWbf=dword:01000000\n", 1},                 // no header line
        {"; zelEngTest registry hive 2\n" + header.substr(29), 1},        // another magic line
        {"; zelEngTest registry hive 1\nuseWbf=dword:01000000\n", 2},     // value outside a section
        {header + "@=binary:0\n", 3},                                     // odd number of hex digits
        {header + "@=binary:zz\n", 3},                                    // not hex
        {header + "@=qword:0000000000000000\n", 3},                       // unknown type
        {header + "a=sz:00\nA=sz:00\n", 4},                               // value listed twice
        {header + "bad%4=sz:00\n", 3},                                    // broken escape
        {header + "[SOFTWARE\\\\x]\n", 3},                               // empty key name
        {header + "[software\\brel]\n", 3},                               // key listed twice
        {header + "no equals sign\n", 3},
        {header + "[SOFTWARE\\a%00b]\n", 3},                             // a name no caller can hold
        {header + std::string("[SOFT\0WARE]\n", 12), 3},                 // a raw zero byte in a name
        {header + "useWbf=dword:01000000\n" + std::string(4, '\0'), 4},  // zero bytes appended
    };
    // Debug output goes to a file beside the state directory; debugOutputReset is called after
    // each change of the variable, and both are undone at the end.
    const std::string debugLog = state_.path() + ".debug.log";
    setenv("ZEL_DEBUG_OUTPUT", debugLog.c_str(), 1);
    winapi::debugOutputReset();
    for (const auto& corruption : corruptions) {
        const std::string& bytes = corruption.first;
        SCOPED_TRACE(bytes);
        writeFile(hive(), bytes);
        // Loading the damaged hive sets it aside and leaves the registry empty, so the read below
        // finds nothing.
        winapi::registryReload();

        Bytes data;
        EXPECT_EQ(get("SOFTWARE\\Brel", "useWbf", &data), ERROR_FILE_NOT_FOUND);
        const std::vector<std::string> copies = damagedCopies(state_.path());
        // Exactly one copy is expected, so each round removes its copy at the end.
        ASSERT_EQ(copies.size(), 1u);
        // The copy holds the damaged bytes unchanged.
        EXPECT_EQ(readFile(state_.path() + "/" + copies[0]), bytes);
        EXPECT_NE(readFile(debugLog).find("registry hive " + hive() + " is damaged (corrupt at line " +
                                          std::to_string(corruption.second) + "); it was moved aside to " +
                                          state_.path() + "/" + copies[0]),
                  std::string::npos);
        // A write after the damage is stored and survives a reload, so the registry is not left
        // stuck.
        EXPECT_EQ(set("SOFTWARE\\Brel", "useWbf", REG_DWORD, Bytes{2, 0, 0, 0}), ERROR_SUCCESS);
        winapi::registryReload();
        ASSERT_EQ(get("SOFTWARE\\Brel", "useWbf", &data), ERROR_SUCCESS);
        EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
        std::filesystem::remove(state_.path() + "/" + copies[0]);
    }
    unsetenv("ZEL_DEBUG_OUTPUT");
    winapi::debugOutputReset();
    std::filesystem::remove(debugLog);
}

// A hive that cannot be read is left alone: it reads as empty, but a key opened to
// change it does not pass for a missing one, and every change is refused.
TEST_F(RegistryTest, UnreadableHiveIsLeftAloneAndRefusesChanges) {
    // A directory at the hive's path cannot be read as a file.
    ASSERT_TRUE(std::filesystem::create_directory(hive()));
    winapi::registryReload();
    Bytes data;
    HKEY h = nullptr;
    EXPECT_EQ(get("SOFTWARE\\Brel", "useWbf", &data), ERROR_FILE_NOT_FOUND);
    // Opening for change fails with ERROR_REGISTRY_CORRUPT instead of ERROR_FILE_NOT_FOUND, while
    // the read before it reported the key missing.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel", 0, KEY_SET_VALUE, &h), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_BINARY, nullptr, 0), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegDeleteValueA(HKEY_LOCAL_MACHINE, "x"), ERROR_REGISTRY_CORRUPT);
    // The directory is neither removed nor moved aside as a damaged copy.
    EXPECT_TRUE(std::filesystem::is_directory(hive()));
    EXPECT_TRUE(damagedCopies(state_.path()).empty());
}

TEST_F(RegistryTest, FailedWriteChangesNothing) {
    ASSERT_EQ(set("SOFTWARE\\Brel", "useWbf", REG_DWORD, Bytes{1, 0, 0, 0}), ERROR_SUCCESS);
    // Take the directory away under the registry: the temporary file cannot be made.
    const std::string moved = state_.path() + ".moved";
    // Errors are only collected while the directory is moved and checked after it is back, so no
    // assertion can return with the directory still renamed.
    ASSERT_EQ(rename(state_.path().c_str(), moved.c_str()), 0);
    const LONG setError = set("SOFTWARE\\Brel", "useWbf", REG_DWORD, Bytes{2, 0, 0, 0});
    HKEY h = nullptr;
    const LONG createError = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    Bytes data;
    const LONG getError = get("SOFTWARE\\Brel", "useWbf", &data);
    const LONG openNewError = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, KEY_READ, &h);
    ASSERT_EQ(rename(moved.c_str(), state_.path().c_str()), 0);

    EXPECT_EQ(setError, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(createError, ERROR_PATH_NOT_FOUND);
    // The failed set and create left memory unchanged: the old value still reads 1 and the new key
    // does not exist. The reload shows the hive unchanged too.
    EXPECT_EQ(getError, ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(openNewError, ERROR_FILE_NOT_FOUND);
    winapi::registryReload();
    ASSERT_EQ(get("SOFTWARE\\Brel", "useWbf", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
}

// A change the file system refuses (here: a file larger than the process may write)
// is said on standard error, naming the hive and the system error.
TEST_F(RegistryTest, AWriteTheSystemRefusesIsNamed) {
    ASSERT_EQ(set("SOFTWARE\\Brel", "useWbf", REG_DWORD, Bytes{1, 0, 0, 0}), ERROR_SUCCESS);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // The 512-byte value needs about 1024 hex digits, so a 256-byte file size limit makes the save
    // exceed RLIMIT_FSIZE.
    small.rlim_cur = 256;
    // With SIGXFSZ ignored, the oversized write fails with EFBIG instead of killing the process.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const LONG error = set("SOFTWARE\\Brel", "PairingData", REG_BINARY, Bytes(512, 7));
    // The limit is restored before stderr capture ends and before anything else writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    const std::string said = ::testing::internal::GetCapturedStderr();
    signal(SIGXFSZ, previous);
    EXPECT_NE(error, ERROR_SUCCESS);
    EXPECT_NE(said.find("zelEngTest: registry hive " + hive() + " not written: cannot write " + hive() + "."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(std::string("(") + strerror(EFBIG) + "); the change is not stored, the hive keeps what it held\n"),
              std::string::npos)
        << said;
    Bytes data;
    // The refused value is not in memory either.
    EXPECT_EQ(get("SOFTWARE\\Brel", "PairingData", &data), ERROR_FILE_NOT_FOUND);
}

// Four threads each write ten values under distinct names into one key at once. After a reload all
// forty must be in the hive with their data, so no save overwrote another's value.
TEST_F(RegistryTest, ConcurrentWritersAllLand) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(set("SOFTWARE\\Brel", name.c_str(), REG_BINARY, Bytes{BYTE(t), BYTE(i)}), ERROR_SUCCESS);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    winapi::registryReload();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            const std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
            Bytes data;
            ASSERT_EQ(get("SOFTWARE\\Brel", name.c_str(), &data), ERROR_SUCCESS) << name;
            EXPECT_EQ(data, (Bytes{BYTE(t), BYTE(i)}));
        }
    }
}

// Arms a fault for each function in turn and calls it once; every call, even closing the root key,
// must return the injected error. No hive file may exist at the end, so the faulted create saved
// nothing.
TEST_F(RegistryTest, EveryFunctionHonoursTheFaultHook) {
    const char* const functions[] = {"RegOpenKeyExA",    "RegCreateKeyExA", "RegQueryValueExA",
                                     "RegSetValueExA",   "RegDeleteValueA", "RegCloseKey"};
    for (const char* function : functions) {
        SCOPED_TRACE(function);
        winapi::faultSet(function, 1, ERROR_ACCESS_DENIED);
        HKEY h = nullptr;
        DWORD size = 0;
        LONG error = ERROR_SUCCESS;
        const std::string f = function;
        if (f == "RegOpenKeyExA") error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &h);
        if (f == "RegCreateKeyExA")
            error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
        if (f == "RegQueryValueExA") error = RegQueryValueExA(HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, &size);
        if (f == "RegSetValueExA") error = RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_BINARY, nullptr, 0);
        if (f == "RegDeleteValueA") error = RegDeleteValueA(HKEY_LOCAL_MACHINE, "x");
        if (f == "RegCloseKey") error = RegCloseKey(HKEY_LOCAL_MACHINE);
        EXPECT_EQ(error, ERROR_ACCESS_DENIED);
        winapi::faultClear();
    }
    EXPECT_FALSE(std::filesystem::exists(hive()));
}

// Two processes share the hive: what one writes, the other reads and keeps, without a
// reload, whatever either had loaded before.
TEST_F(RegistryTest, AnotherProcessesChangesAreSeenAndKept) {
    const char* const key = "SOFTWARE\\Brel\\Security";
    const Bytes pairing = {0x0A, 0x1B, 0x2C};
    struct Case {
        const char* what;
        std::function<void()> here;  // before the other process runs (the hive is loaded)
        std::function<int()> there;  // in the other process: 0 when it did its part
        std::function<void()> after;  // here again, without a reload
    };
    const Case cases[] = {
        {"a value written there reads here", [&] { ASSERT_EQ(set(key, "useWbf", REG_DWORD, Bytes(4, 0)), 0); },
         [&] { return set(key, "PairingData", REG_BINARY, pairing) == ERROR_SUCCESS ? 0 : 1; },
         [&] {
             Bytes data;
             ASSERT_EQ(get(key, "PairingData", &data), ERROR_SUCCESS);
             EXPECT_EQ(data, pairing);
         }},
        {"a write here keeps a value written there",
         [&] {
             Bytes data;
             ASSERT_EQ(get(key, "PairingData", &data), ERROR_FILE_NOT_FOUND);
         },
         [&] { return set(key, "PairingData", REG_BINARY, pairing) == ERROR_SUCCESS ? 0 : 1; },
         [&] {
             // This write starts from a copy loaded before the other process stored PairingData.
             // The reload below shows both values, so the save merged the other's write instead of
             // dropping it.
             ASSERT_EQ(set(key, "CalibrationData", REG_BINARY, Bytes{7}), ERROR_SUCCESS);
             winapi::registryReload();  // as the next process would
             Bytes data;
             ASSERT_EQ(get(key, "PairingData", &data), ERROR_SUCCESS);
             EXPECT_EQ(data, pairing);
             ASSERT_EQ(get(key, "CalibrationData", &data), ERROR_SUCCESS);
             EXPECT_EQ(data, Bytes{7});
         }},
        {"a value deleted there reads as missing here",
         [&] { ASSERT_EQ(set(key, "PairingData", REG_BINARY, pairing), ERROR_SUCCESS); },
         [&] {
             HKEY h = nullptr;
             if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) return 1;
             const LONG error = RegDeleteValueA(h, "PairingData");
             RegCloseKey(h);
             return error == ERROR_SUCCESS ? 0 : 1;
         },
         [&] {
             Bytes data;
             EXPECT_EQ(get(key, "PairingData", &data), ERROR_FILE_NOT_FOUND);
         }},
        {"a key created there opens here", [&] { ASSERT_EQ(set(key, "useWbf", REG_DWORD, Bytes(4, 0)), 0); },
         [&] { return set("SOFTWARE\\Other", "v", REG_BINARY, Bytes{1}) == ERROR_SUCCESS ? 0 : 1; },
         [&] {
             Bytes data;
             ASSERT_EQ(get("SOFTWARE\\Other", "v", &data), ERROR_SUCCESS);
             EXPECT_EQ(data, Bytes{1});
         }},
    };
    // Each case starts with no hive file and a reload, so cases do not see one another's values.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::remove(hive().c_str());
        winapi::registryReload();
        tc.here();
        // The other process must answer 0; -1 means it died.
        ASSERT_EQ(inOtherProcess(tc.there), 0);
        tc.after();
    }
}

// Writers in two processes at once: every write lands, none is lost to the other's.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesAllLand) {
    // Parent and child each write 40 values under distinct names at the same time. The pipe holds
    // the child back until the parent has loaded the hive.
    constexpr int kWrites = 40;
    auto writeAll = [this](int process) {
        int failures = 0;
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "p" + std::to_string(process) + "_" + std::to_string(i);
            if (set("SOFTWARE\\Brel", name.c_str(), REG_BINARY, Bytes{BYTE(process), BYTE(i)}) != ERROR_SUCCESS)
                ++failures;
        }
        return failures;
    };
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(start[1]);
        char go = 0;
        // If the pipe closes before a byte arrives, the child reports failure.
        const bool started = read(start[0], &go, 1) == 1;
        winapi::registryReload();
        // _exit skips exit handlers, as in inOtherProcess.
        _exit(started && writeAll(1) == 0 ? 0 : 1);
    }
    close(start[0]);
    ASSERT_EQ(set("SOFTWARE\\Brel", "first", REG_BINARY, Bytes{}), ERROR_SUCCESS);  // loaded before the other starts
    // Releases the child; the parent then writes its own values while the child writes.
    ASSERT_EQ(write(start[1], "g", 1), 1);
    close(start[1]);
    EXPECT_EQ(writeAll(0), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // After a reload all 80 values from both processes must be present.
    winapi::registryReload();
    for (int process = 0; process < 2; ++process) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "p" + std::to_string(process) + "_" + std::to_string(i);
            Bytes data;
            ASSERT_EQ(get("SOFTWARE\\Brel", name.c_str(), &data), ERROR_SUCCESS) << name;
            EXPECT_EQ(data, (Bytes{BYTE(process), BYTE(i)}));
        }
    }
}

// A change that would make the hive larger than a load accepts (64 MiB of text) is
// refused, and what was stored stays readable, in this process and the next.
TEST_F(RegistryTest, AChangeTheLoaderWouldRefuseIsNotStored) {
    const size_t kLimit = 64u << 20;
    ASSERT_EQ(set("SOFTWARE\\Brel\\Security", "PairingData", REG_BINARY, Bytes{1, 2, 3}), ERROR_SUCCESS);
    ASSERT_EQ(set("SOFTWARE\\Brel", "big", REG_BINARY, Bytes{}), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(hive().c_str(), &st), 0);
    // Each byte of "big" adds two hex digits to the file.
    const size_t fits = (kLimit - static_cast<size_t>(st.st_size)) / 2;
    struct Case {
        size_t size;
        LONG error;
    };
    const Case cases[] = {
        {33u << 20, ERROR_REGISTRY_QUOTA_LIMIT},
        {fits + 1, ERROR_REGISTRY_QUOTA_LIMIT},
        {fits, ERROR_SUCCESS},
    };
    // Sized for the largest case; each call passes only its own size.
    const Bytes bytes(std::max<size_t>(33u << 20, fits + 1), 0xA5);  // one buffer for every case
    HKEY big = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel", 0, KEY_ALL_ACCESS, &big), ERROR_SUCCESS);
    size_t stored = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.size);
        // Cleared so the check below shows that the refusal also set the last error.
        SetLastError(0);
        EXPECT_EQ(RegSetValueExA(big, "big", 0, REG_BINARY, bytes.data(), static_cast<DWORD>(tc.size)), tc.error);
        if (tc.error != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(tc.error));
        } else {
            stored = tc.size;
        }
        // After every case the file stays within the limit and the earlier value still reads after
        // a reload. "big" has the last size stored: 0 after the refusals and fits after the
        // success.
        ASSERT_EQ(stat(hive().c_str(), &st), 0);
        EXPECT_LE(static_cast<size_t>(st.st_size), kLimit);
        winapi::registryReload();
        Bytes data;
        ASSERT_EQ(get("SOFTWARE\\Brel\\Security", "PairingData", &data), ERROR_SUCCESS);
        EXPECT_EQ(data, (Bytes{1, 2, 3}));
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(big, "big", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, stored);
    }
    ASSERT_EQ(RegCloseKey(big), ERROR_SUCCESS);
}

// Temporary copies left by a save that was killed are removed when the hive is loaded;
// other files are left alone.
TEST_F(RegistryTest, StaleTemporaryCopiesAreRemovedOnLoad) {
    ASSERT_EQ(set("SOFTWARE\\Brel", "useWbf", REG_DWORD, Bytes{1, 0, 0, 0}), ERROR_SUCCESS);
    const std::string staleCopy = "; zelEngTest registry hive 1\n[SOFTWARE\\Brel]\nPairingData=binary:0102\n";
    // Names made of "registry.hive." and six letters or digits count as stale copies and are
    // removed. Names that are shorter or longer, use other characters, another separator or
    // another base name are kept.
    const std::pair<const char*, bool> files[] = {
        {"registry.hive.a1B2c3", true},   {"registry.hive.XXXXXX", true},  {"registry.hive.abc", false},
        {"registry.hive.abcdefg", false}, {"registry.hive.ab-cd_", false}, {"registry.hive-a1B2c3", false},
        {"other.hive.a1B2c3", false},
    };
    for (const auto& file : files) writeFile((state_.path() + "/" + file.first), staleCopy);
    winapi::registryReload();
    Bytes data;
    ASSERT_EQ(get("SOFTWARE\\Brel", "useWbf", &data), ERROR_SUCCESS);
    // The stale copies' PairingData was not merged into the registry.
    EXPECT_EQ(get("SOFTWARE\\Brel", "PairingData", &data), ERROR_FILE_NOT_FOUND);
    for (const auto& file : files)
        EXPECT_EQ(std::filesystem::exists((state_.path() + "/" + file.first)), !file.second) << file.first;
    // The hive itself holds nothing from the copies.
    EXPECT_EQ(readFile(hive()).find("PairingData"), std::string::npos);
}

}  // namespace
