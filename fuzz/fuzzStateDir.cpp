// The machine-state directory of one fuzzer process (fuzzStateDir.h).
#include "fuzzStateDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zelfuzz {
namespace {

const char kOwnerFile[] = ".owner";
const char kRunPrefix[] = "run-";

// The current run's directory and its open, locked owner file. The flock lasts only while this
// descriptor stays open.
std::string g_runDir;
int g_ownerFd = -1;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// True when the run that made the directory `name` of the (locked) root has ended: its
// lock file is missing or nobody holds it.
bool abandoned(int rootFd, const char* name) {
    // With O_NOFOLLOW, an entry that is a symlink or not a directory fails to open and is kept,
    // not removed.
    const int dirFd = openat(rootFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return false;
    const int fd = openat(dirFd, kOwnerFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    close(dirFd);
    if (fd < 0) return errno == ENOENT;  // its set-up never finished
    // A non-blocking lock succeeds only when no live run holds it. Closing the descriptor drops
    // this probe's lock at once.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

void removeAbandoned(const std::string& root, int rootFd) {
    // The descriptor is duplicated because closedir closes the one it was given, and rootFd stays
    // with the caller.
    DIR* dir = fdopendir(dup(rootFd));
    if (dir == nullptr) return;
    while (const struct dirent* entry = readdir(dir)) {
        // Only entries whose name begins with "run-" are examined; the size minus one leaves out
        // the terminator.
        if (std::strncmp(entry->d_name, kRunPrefix, sizeof kRunPrefix - 1) != 0) continue;
        if (!abandoned(rootFd, entry->d_name)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(root + "/" + entry->d_name, ignored);
    }
    closedir(dir);
}

}  // namespace

std::string stateDirRoot() {
    std::error_code failed;
    std::filesystem::path temp = std::filesystem::temp_directory_path(failed);
    if (failed) temp = "/tmp";
    return (temp / ("zelfuzz-" + std::to_string(getuid()))).string();
}

std::string stateDirCreate(std::string* error) {
    const std::string root = stateDirRoot();
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = systemError("cannot make " + root);
        return "";
    }
    // Only a directory of this user that nobody else may write holds the runs' keys.
    struct stat st;
    // lstat refuses a symlink standing in for the root, and any group or other permission bit
    // rejects it.
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        *error = root + " is not a private directory of this user";
        return "";
    }
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // This is a blocking lock, so it waits while another starting run is cleaning up or setting up
    // its directory.
    if (rootFd < 0 || flock(rootFd, LOCK_EX) != 0) {
        *error = systemError("cannot lock " + root);
        if (rootFd >= 0) close(rootFd);
        return "";
    }
    removeAbandoned(root, rootFd);
    std::string run = root + "/" + kRunPrefix + "XXXXXX";
    int ownerFd = -1;
    // mkdtemp replaces the XXXXXX in place, in the string's own writable buffer.
    if (mkdtemp(&run[0]) == nullptr) {
        *error = systemError("cannot make a directory in " + root);
    } else {
        // The owner file is locked before the root lock is released below, so no other run can see
        // this directory unlocked and remove it.
        ownerFd = open((run + "/" + kOwnerFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (ownerFd < 0 || flock(ownerFd, LOCK_EX | LOCK_NB) != 0) {
            *error = systemError("cannot lock " + run);
            if (ownerFd >= 0) close(ownerFd);
            ownerFd = -1;
            std::error_code ignored;
            std::filesystem::remove_all(run, ignored);
        }
    }
    close(rootFd);
    if (ownerFd < 0) return "";
    // A second successful call first removes the directory made before.
    stateDirRemove();
    g_runDir = run;
    g_ownerFd = ownerFd;
    return run;
}

void stateDirRemove() {
    if (g_runDir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(g_runDir, ignored);
    g_runDir.clear();
    // Closing after removal releases the flock.
    close(g_ownerFd);
    g_ownerFd = -1;
}

}  // namespace zelfuzz
