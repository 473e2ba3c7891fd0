// The files of the state directory: the safe open, lock files, file identities, the
// removal of stale temporary copies and the setting aside of a damaged file.
#include "winapi/stateFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "winapi/kernel32.h"

namespace winapi {

// Opens only regular files. lstat refuses a link with ELOOP and any other kind of file with EINVAL
// before opening it. A missing name passes only when O_CREAT lets open make it; any other lstat
// error is returned with its own errno.
int stateFileOpen(const std::string& path, int flags, mode_t mode, struct stat* st) {
    struct stat before;
    if (lstat(path.c_str(), &before) == 0) {
        if (!S_ISREG(before.st_mode)) {
            errno = S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
            return -1;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    // Checked again on the descriptor: the name may have changed in between, and
    // O_NONBLOCK keeps a FIFO put there meanwhile from blocking the open.
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat after;
    // A failed fstat keeps its own errno. A file on the descriptor that is not regular, such as
    // one swapped in after the lstat, becomes EINVAL just as in the earlier check.
    int err = fstat(fd, &after) != 0 ? errno : S_ISREG(after.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        close(fd);
        // errno is set again after close, since close may change it.
        errno = err;
        return -1;
    }
    // O_NONBLOCK was only for the open itself, so it is cleared to give the caller blocking reads
    // and writes. If F_GETFL fails, the descriptor is still returned with the flag left on.
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    if (st != nullptr) *st = after;
    return fd;
}

// Maps the two refusals that stateFileOpen makes itself to words about the file. Every other value
// goes through strerror, so an ELOOP or EINVAL coming from the system gets these same words.
std::string stateFileError(int err) {
    if (err == ELOOP) return "a symbolic link";
    if (err == EINVAL) return "not a regular file";
    return strerror(err);
}

// Each notice is one prefixed line, written to standard error and flushed at once, and the same
// line is passed to OutputDebugStringA.
void stateNotice(const std::string& text) {
    const std::string line = "zelEngTest: " + text + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
    OutputDebugStringA(line.c_str());
}

// ---- Identities ---------------------------------------------------------------------

bool sameVersion(const FileIdentity& a, const FileIdentity& b) {
    // An Unknown identity never matches, not even itself, so a failed stat never reads as
    // unchanged. Two Missing identities match without any field being compared.
    if (a.kind == FileIdentity::Unknown || a.kind != b.kind) return false;
    // Present files match only when device, inode, size and both timestamps agree to the
    // nanosecond.
    return a.kind == FileIdentity::Missing ||
           (a.device == b.device && a.inode == b.inode && a.size == b.size &&
            a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
            a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec);
}

FileIdentity identityFromStat(const struct stat& st) {
    FileIdentity id;
    id.kind = FileIdentity::Present;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

// Uses lstat, so a symbolic link gives the link's own identity. ENOENT or ENOTDIR mark the file
// Missing; any other error leaves the kind a default FileIdentity holds.
FileIdentity identityOf(const std::string& file) {
    struct stat st;
    if (lstat(file.c_str(), &st) == 0) return identityFromStat(st);
    FileIdentity id;
    if (errno == ENOENT || errno == ENOTDIR) id.kind = FileIdentity::Missing;
    return id;
}

// ---- Lock files ---------------------------------------------------------------------

int StateLock::acquire(const std::string& path, bool wait) {
    // Any lock held before is dropped first, so a second acquire never holds two descriptors.
    release();
    for (;;) {
        struct stat st;
        int fd = stateFileOpen(path, O_RDWR | O_CREAT, 0600, &st);
        // A lock file already there on a read-only file system locks as well.
        if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = stateFileOpen(path, O_RDONLY, 0, &st);
        // errno here comes from the last open tried, which is the read-only retry when that ran.
        if (fd < 0) return errno;
        int rc;
        // Retried only on EINTR. With wait false, a lock held elsewhere fails at once instead of
        // blocking.
        while ((rc = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        struct stat now;
        // After locking, the path is checked again. An lstat failure, such as the file having been
        // removed meanwhile, is returned as the error.
        const int err = rc != 0 ? errno : lstat(path.c_str(), &now) != 0 ? errno : 0;
        if (err != 0) {
            close(fd);
            return err;
        }
        // The same device and inode mean the lock covers the file now at the path. Only then is
        // the descriptor kept, and it stays open until release().
        if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            fd_ = fd;
            return 0;
        }
        close(fd);  // removed and made again while this process waited: lock the new one
    }
}

void StateLock::release() {
    if (fd_ >= 0) close(fd_);  // releases the lock
    fd_ = -1;
}

// ---- Stale copies and damaged files -------------------------------------------------

bool hasRandomSuffix(const std::string& name, const std::string& prefix, size_t count) {
    // Example with prefix "x." and count 4: "x.a9Z0" passes, "x.a9Z" fails on length and "x.a9-0"
    // fails on the '-'. Only ASCII letters and digits count.
    if (name.size() != prefix.size() + count || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void removeStaleCopies(const std::string& directory, const std::function<bool(const std::string& name)>& isCopy) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    // Each entry that isCopy accepts is checked without following links, and only a regular file
    // is unlinked. A failed removal passes silently; only successes are logged.
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (!isCopy(name) || fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            OutputDebugStringA(("state: removed " + directory + "/" + name + ", left by an interrupted save\n").c_str());
    }
    closedir(dir);
}

int setAside(const std::string& path, std::string* aside) {
    // The stamp is local time to the second. If localtime_r fails, the name carries "unknown-time"
    // instead.
    const time_t now = time(nullptr);
    struct tm local {};
    char stamp[32] = "unknown-time";
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".damaged-" + stamp;
    // RENAME_NOREPLACE never overwrites an earlier damaged copy. Names already taken move on to
    // base-2, base-3 and so on up to base-999, after which EEXIST is returned.
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            *aside = name;
            return 0;
        }
        // Any failure other than a taken name, such as the file being gone, ends the search with
        // that errno and leaves *aside unset.
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

}  // namespace winapi
