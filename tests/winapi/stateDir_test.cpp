// The machine-state directory: where it lies, which directories are refused, and how
// the files in it are opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winapi/dpapi.h"
#include "winapi/registry.h"
#include "winapiTest.h"
#include "zelTest.h"

namespace {

const char kHive[] = "; zelEngTest registry hive 1\n[SOFTWARE\\Brel]\nPairingData=binary:0102\n";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whether "PairingData" of SOFTWARE\Brel reads; the error otherwise.
LONG readPairing() {
    HKEY h = nullptr;
    LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel", 0, KEY_READ, &h);
    if (error != ERROR_SUCCESS) return error;
    DWORD size = 0;
    error = RegQueryValueExA(h, "PairingData", nullptr, nullptr, nullptr, &size);
    RegCloseKey(h);
    return error;
}

LONG writeValue() {
    HKEY h = nullptr;
    LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brel", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (error != ERROR_SUCCESS) return error;
    const BYTE one = 1;
    error = RegSetValueExA(h, "CalibrationData", 0, REG_BINARY, &one, 1);
    RegCloseKey(h);
    return error;
}

bool protectSomething() {
    BYTE secret[4] = {1, 2, 3, 4};
    DATA_BLOB in = {sizeof secret, secret}, out = {};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return false;
    LocalFree(out.pbData);
    return true;
}

// What the process writes to standard error while the object lives.
class StderrCapture {
public:
    StderrCapture() : file_(tmpfile()) {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        fclose(file_);
    }
    std::string text() {
        restore();
        std::string out;
        rewind(file_);
        for (int c; (c = fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_ = -1;
};

// Restores the working directory.
class ScopedCwd {
public:
    ScopedCwd() : saved_(std::filesystem::current_path()) {}
    ~ScopedCwd() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

class StateDirTest : public ::testing::Test {
protected:
    void SetUp() override { winapi::registryReload(); }
    void TearDown() override {
        winapi::stateDirReset();
        winapi::registryReload();
        winapi::debugOutputReset();
    }
    zeltest::ScopedStateDir state_;
};

TEST_F(StateDirTest, HomeComesFromThePasswordDatabaseWhenHomeIsUnset) {
    const struct passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    const std::string home = user->pw_dir;
    if (access(home.c_str(), W_OK) != 0) GTEST_SKIP() << "the home directory " << home << " cannot be written";
    const std::string expected = home + "/.local/state/zelEngTest";
    std::vector<std::string> made;  // directories this test creates, removed afterwards
    for (const std::string& dir : {home + "/.local", home + "/.local/state", expected})
        if (!std::filesystem::exists(dir)) made.insert(made.begin(), dir);
    {
        wtest::ScopedEnv a("ZEL_STATE_DIR", nullptr);
        wtest::ScopedEnv b("XDG_STATE_HOME", nullptr);
        wtest::ScopedEnv c("HOME", nullptr);
        winapi::stateDirReset();
        EXPECT_EQ(winapi::stateDir(), expected);
    }
    for (const std::string& dir : made) rmdir(dir.c_str());
}

// A directory another user could change is refused with a message naming it: no
// state is read from it or written to it.
TEST_F(StateDirTest, ADirectoryOthersCouldChangeIsRefused) {
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;  // false: cannot be set up here
        const char* message;                           // null: the directory is used
        LONG writeError;
    };
    auto directory = [](mode_t mode) {
        return [mode](const std::string& path) {
            return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
        };
    };
    const Case cases[] = {
        {"private", directory(0700), nullptr, ERROR_SUCCESS},
        {"readable by everyone", directory(0755), nullptr, ERROR_SUCCESS},
        {"writable by everyone", directory(0777), "is writable by group or others", ERROR_ACCESS_DENIED},
        {"writable by the group", directory(0770), "is writable by group or others", ERROR_ACCESS_DENIED},
        {"writable by others", directory(0702), "is writable by group or others", ERROR_ACCESS_DENIED},
        {"owned by another user",
         [](const std::string& path) {
             return geteuid() == 0 && mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), 65534, 65534) == 0;
         },
         "is owned by another user", ERROR_ACCESS_DENIED},
        {"a regular file",
         [](const std::string& path) {
             writeFile(path, "");
             return true;
         },
         "is not a directory", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        zeltest::TempDir base;
        const std::string dir = base.file("state");
        if (!tc.make(dir)) {
            std::cout << "skipped (needs root): " << tc.what << "\n";
            continue;
        }
        const bool isDirectory = std::filesystem::is_directory(dir);
        if (isDirectory) {  // a hive and a key file planted by whoever could write there
            writeFile(dir + "/registry.hive", kHive);
            writeFile(dir + "/dpapi.key", std::string(32, 'k'));
        }
        wtest::ScopedEnv env("ZEL_STATE_DIR", dir.c_str());
        winapi::stateDirReset();
        winapi::registryReload();
        StderrCapture errors;
        const std::string used = winapi::stateDir();
        const LONG readError = readPairing();
        const LONG writeError = writeValue();
        const bool sealed = protectSomething();
        const std::string message = errors.text();
        if (tc.message == nullptr) {
            EXPECT_EQ(used, dir);
            EXPECT_EQ(readError, ERROR_SUCCESS);
            EXPECT_EQ(writeError, ERROR_SUCCESS);
            EXPECT_TRUE(sealed);
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_EQ(used, "");
        EXPECT_EQ(readError, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(writeError, tc.writeError);
        EXPECT_FALSE(sealed);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
        EXPECT_NE(message.find("state directory " + dir + " " + tc.message), std::string::npos) << message;
        if (isDirectory) {
            EXPECT_EQ(readFile(dir + "/registry.hive"), kHive);
        }
        winapi::stateDirReset();  // the refusal is said once per choice, not per call
        StderrCapture again;
        winapi::stateDir();
        winapi::stateDir();
        const std::string repeated = again.text();
        EXPECT_EQ(std::count(repeated.begin(), repeated.end(), '\n'), 1) << repeated;
    }
}

// A directory that cannot be made is refused with the reason of the call that failed
// to make it, not with that of a later look at the directory it did not make.
TEST_F(StateDirTest, ADirectoryThatCannotBeMadeNamesWhyItsMakingFailed) {
    zeltest::TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    const std::string locked = base.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    struct statfs sys {};
    const bool sysfsMounted = statfs("/sys", &sys) == 0 && sys.f_type == SYSFS_MAGIC;
    struct Case {
        const char* what;
        std::string dir;
        const char* cannot;  // why the case cannot show the reason here, or null
    };
    const Case cases[] = {
        {"below a directory the user may not write", locked + "/missing/state",
         geteuid() == 0 ? "runs unprivileged only: root may write any directory" : nullptr},
        // Nobody makes a directory there, root included.
        {"below /sys", "/sys/zelEngTest-" + std::to_string(getpid()) + "/state",
         sysfsMounted ? nullptr : "/sys is not the sysfs file system here"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        if (tc.cannot != nullptr) {
            std::cout << "skipped: " << tc.what << ": " << tc.cannot << "\n";
            continue;
        }
        // The reason, from a try of the first directory that is missing.
        const std::string first = tc.dir.substr(0, tc.dir.rfind('/'));
        ASSERT_NE(mkdir(first.c_str(), 0700), 0);
        const int reason = errno;
        ASSERT_NE(reason, ENOENT);
        wtest::ScopedEnv env("ZEL_STATE_DIR", tc.dir.c_str());
        winapi::stateDirReset();
        StderrCapture errors;
        EXPECT_EQ(winapi::stateDir(), "");
        const std::string message = errors.text();
        EXPECT_NE(message.find("state directory " + tc.dir + " cannot be made (" + strerror(reason) + ")"),
                  std::string::npos)
            << message;
    }
    chmod(locked.c_str(), 0700);
}

// A relative $ZEL_STATE_DIR is taken from the working directory of the first use: a
// later change of directory does not move the state.
TEST_F(StateDirTest, ARelativeDirectoryIsMadeAbsoluteOnFirstUse) {
    zeltest::TempDir base;
    ScopedCwd cwd;
    std::filesystem::create_directory(base.file("elsewhere"));
    const std::pair<const char*, std::string> cases[] = {
        {"rel/state", base.file("rel/state")},
        {"trailing/", base.file("trailing")},
        {"name", base.file("name")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.first);
        std::filesystem::current_path(base.path());
        wtest::ScopedEnv env("ZEL_STATE_DIR", tc.first);
        winapi::stateDirReset();
        winapi::registryReload();
        EXPECT_EQ(winapi::stateDir(), tc.second);
        ASSERT_EQ(writeValue(), ERROR_SUCCESS);
        std::filesystem::current_path(base.file("elsewhere"));
        winapi::registryReload();
        ASSERT_EQ(writeValue(), ERROR_SUCCESS);
        EXPECT_TRUE(std::filesystem::exists(tc.second + "/registry.hive"));
        EXPECT_FALSE(std::filesystem::exists(base.file("elsewhere/") + tc.first));
        EXPECT_EQ(winapi::stateDir(), tc.second);
    }
}

// ---- Files of the state directory --------------------------------------------------

struct StateFile {
    const char* name;             // in the state directory
    bool read;                    // the call opens it for reading (else for writing)
    std::string content;          // what the call would accept from a regular file
    std::function<bool()> use;    // the call; true when it made use of the file
};

std::vector<StateFile> stateFiles(const std::string& dir) {
    const std::string debugLog = dir + "/debug.log";
    return {
        {"registry.hive", true, kHive, [] { return readPairing() == ERROR_SUCCESS; }},
        {"dpapi.key", true, std::string(32, 'k'), [] { return protectSomething(); }},
        {"debug.log", false, "earlier lines\n",
         [debugLog] {
             setenv("ZEL_DEBUG_OUTPUT", debugLog.c_str(), 1);
             winapi::debugOutputReset();
             OutputDebugStringA("a debug line\n");
             unsetenv("ZEL_DEBUG_OUTPUT");  // the sink stays as resolved until the next reset
             return false;
         }},
    };
}

// Runs the call on a thread while a FIFO stands in place of its file; true when the
// call opened the FIFO (alone, it would have waited there for the other end).
bool callOpensTheFifo(const std::string& fifo, const StateFile& file, bool* used) {
    // For a call that writes: a reader held open, so that the call cannot block and
    // what it wrote can be read back.
    const int reader = file.read ? -1 : open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        *used = file.use();
        returned = true;
    });
    bool opened = false;
    while (file.read) {
        // A call blocked opening the FIFO for reading counts as its reader, so a writer
        // opens without waiting (and releases the call); with no reader it fails.
        const bool done = returned.load();
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            opened = true;
            close(writer);
            break;
        }
        if (done) break;
        std::this_thread::yield();
    }
    caller.join();
    if (reader >= 0) {
        char byte;
        if (read(reader, &byte, 1) > 0) opened = true;
        winapi::debugOutputReset();  // closes a sink the call may have left on the FIFO
        close(reader);
    }
    return opened;
}

TEST_F(StateDirTest, AFifoInPlaceOfAStateFileIsRefusedWithoutWaiting) {
    for (const StateFile& file : stateFiles(state_.path())) {
        SCOPED_TRACE(file.name);
        const std::string path = state_.path() + "/" + file.name;
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        winapi::registryReload();
        bool used = true;
        EXPECT_FALSE(callOpensTheFifo(path, file, &used));
        EXPECT_FALSE(used);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        unlink(path.c_str());
    }
}

TEST_F(StateDirTest, ASymbolicLinkInPlaceOfAStateFileIsNotFollowed) {
    zeltest::TempDir elsewhere;
    for (const StateFile& file : stateFiles(state_.path())) {
        SCOPED_TRACE(file.name);
        const std::string path = state_.path() + "/" + file.name;
        const std::string target = elsewhere.file(file.name);
        writeFile(target, file.content);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        winapi::registryReload();
        EXPECT_FALSE(file.use());
        winapi::debugOutputReset();
        EXPECT_EQ(readFile(target), file.content);
        unlink(path.c_str());
    }
}

}  // namespace
