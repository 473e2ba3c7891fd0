// The files of the machine-state directory as this layer and the virtual sensor keep
// them (not Windows interfaces: our own, like hooks.h): the safe open, the lock files
// under which several processes share a file, the identity that tells one saved
// version of a file from the next, the removal of the temporary copies an interrupted
// save left behind, and the setting aside of a damaged file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>

namespace winapi {

// The state directory chosen on first use (see stateDir()): 0 and its absolute path,
// or the errno value that refuses it (EACCES: owned by another user or writable by
// group or others; ENOTDIR: not a directory; else why it could not be found or made)
// with *path empty. The refusal was reported once on standard error, naming it.
int stateDirUse(std::string* path);

// Hold the state directory for the rest of the process: the lock file "console.lock"
// in it, taken without waiting and never released (the system drops it when the
// process ends, however it ends). 0 when held (or when the directory is read-only and
// the lock file cannot be made: no other process can change the state either); else
// an errno value with *message saying why, naming the directory: EWOULDBLOCK when
// another process holds it.
int stateDirHold(std::string* message);

// Open a file of the state directory: `flags` as for open(2) (O_NOFOLLOW, O_NONBLOCK
// and O_CLOEXEC are added). Only a regular file is opened: a symbolic link fails with
// ELOOP, anything else that is not a regular file (a FIFO, a device, a directory) with
// EINVAL, both before it is opened, so a FIFO never blocks the caller. Answers the
// descriptor, its fstat in *st (may be null), or -1 with errno set.
int stateFileOpen(const std::string& path, int flags, mode_t mode, struct stat* st);

// Text for an error of stateFileOpen(), for messages.
std::string stateFileError(int err);

// "zelEngTest: <text>" as one line on standard error, and the same text in the debug
// output: what the user must know about the machine state (a file that cannot be
// written, a damaged file set aside, a directory in use).
void stateNotice(const std::string& text);

// What tells one version of a state file from another: every save renames a new file
// into place. Equal identities of a file that the process keeps open (so that its
// inode number cannot go to a later file) mean the same version.
struct FileIdentity {
    enum Kind { Missing, Present, Unknown } kind = Unknown;  // Unknown never matches
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    struct timespec changed = {};
};
bool sameVersion(const FileIdentity& a, const FileIdentity& b);
FileIdentity identityFromStat(const struct stat& st);
// The file as it is now (not followed through a symbolic link).
FileIdentity identityOf(const std::string& file);

// A lock file (flock), shared by the processes that use one state file: whoever holds
// it alone loads, saves and removes stale copies.
class StateLock {
public:
    StateLock() = default;
    ~StateLock() { release(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Take the lock file at `path` (made with mode 0600 when missing; an existing one
    // on a read-only file system is locked through a read-only descriptor): 0, or an
    // errno value (EWOULDBLOCK: `wait` was false and another process holds it). A
    // lock file removed and made again while this process waited is locked anew.
    int acquire(const std::string& path, bool wait);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// True when `name` is `prefix` followed by exactly `count` ASCII letters or digits
// (the part mkostemp() fills in).
bool hasRandomSuffix(const std::string& name, const std::string& prefix, size_t count);

// Remove the regular files of `directory` whose names `isCopy` accepts: the temporary
// copies that a save killed before its rename left behind (each may hold secrets).
// Call it only while holding the lock under which such copies are made, so that no
// save of any process is under way. Each removal goes to the debug output.
void removeStaleCopies(const std::string& directory, const std::function<bool(const std::string& name)>& isCopy);

// Set a damaged file aside, beside it: renamed to "<path>.damaged-<YYYYMMDD-HHMMSS>"
// (local time; "-2", "-3", ... appended when that name is taken), never over another
// file. 0 and the new name in *aside, or an errno value (the file stays where it is).
int setAside(const std::string& path, std::string* aside);

}  // namespace winapi
