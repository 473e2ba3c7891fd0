// The fuzzer programs' state directories: a run removes its own, and a run that starts
// removes those of runs that ended without doing so, never one whose run still lives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../fuzz/fuzzStateDir.h"
#include "zelTest.h"

namespace {

namespace fs = std::filesystem;

// Runs' directories go under a temporary directory of the test ($TMPDIR).
class FuzzStateDir : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = getenv("TMPDIR");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        setenv("TMPDIR", temp_.path().c_str(), 1);
    }
    void TearDown() override {
        zelfuzz::stateDirRemove();
        if (hadPrevious_)
            setenv("TMPDIR", previous_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // A child process that makes a run directory (its path in *dir); with `stay` it
    // then lives until endChild. It ends with _exit, as a killed run would: nothing of
    // its own removes the directory.
    struct Child {
        pid_t pid;
        int release;  // closing it lets a staying child end
    };
    Child childRun(bool stay, std::string* dir) {
        int toParent[2], toChild[2];
        EXPECT_EQ(pipe(toParent), 0);
        EXPECT_EQ(pipe(toChild), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(toParent[0]);
            close(toChild[1]);
            std::string error;
            const std::string path = zelfuzz::stateDirCreate(&error);
            if (write(toParent[1], path.data(), path.size()) < 0) _exit(2);
            close(toParent[1]);
            char byte;
            if (stay) (void)!read(toChild[0], &byte, 1);
            _exit(0);
        }
        close(toParent[1]);
        close(toChild[0]);
        char buffer[512];
        const ssize_t n = read(toParent[0], buffer, sizeof buffer);
        close(toParent[0]);
        dir->assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        return {pid, toChild[1]};
    }
    static void endChild(const Child& child) {
        close(child.release);
        int status = 0;
        waitpid(child.pid, &status, 0);
    }

    zeltest::TempDir temp_;
    std::string previous_;
    bool hadPrevious_ = false;
};

TEST_F(FuzzStateDir, ARunsDirectoryIsPrivateAndRemovedByItsRun) {
    std::string error;
    const std::string dir = zelfuzz::stateDirCreate(&error);
    ASSERT_FALSE(dir.empty()) << error;
    EXPECT_EQ(fs::path(dir).parent_path().string(), zelfuzz::stateDirRoot());
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::ofstream(dir + "/key") << "secret";
    zelfuzz::stateDirRemove();
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(FuzzStateDir, TheNextRunRemovesWhatAnEndedRunLeftAndKeepsALiveOnes) {
    std::string ended, live;
    const Child running = childRun(true, &live);
    endChild(childRun(false, &ended));
    ASSERT_TRUE(fs::exists(ended));
    ASSERT_TRUE(fs::exists(live));
    // A directory whose set-up never finished (no lock file) is left over too.
    const std::string unfinished = zelfuzz::stateDirRoot() + "/run-abcdef";
    fs::create_directory(unfinished);

    std::string error;
    const std::string mine = zelfuzz::stateDirCreate(&error);
    ASSERT_FALSE(mine.empty()) << error;
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_TRUE(fs::exists(live));
    endChild(running);

    // The live run has ended now: the next start takes its directory away.
    zelfuzz::stateDirRemove();
    ASSERT_FALSE(zelfuzz::stateDirCreate(&error).empty()) << error;
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(FuzzStateDir, ARootOthersMayWriteIsRefused) {
    fs::create_directory(zelfuzz::stateDirRoot());
    chmod(zelfuzz::stateDirRoot().c_str(), 0777);
    std::string error;
    EXPECT_EQ(zelfuzz::stateDirCreate(&error), "");
    EXPECT_NE(error.find("not a private directory"), std::string::npos) << error;
}

}  // namespace
