// The directory that holds all machine state, created mode 0700 on first use, and the
// safe way to open the files in it.
//
// The directory is chosen and checked once (until stateDirReset()): it must be a
// directory owned by the user the process runs as and writable by nobody else, since
// whoever can write there can swap the registry hive or plant the data-protection key.
// A refused directory is reported on standard error (a setup failure the user must
// mend) and every caller then fails.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/internal.h"
#include "winapi/stateFile.h"

namespace winapi {
namespace {

struct StateDir {
    std::mutex lock;
    bool resolved = false;
    std::string path;  // absolute; empty when refused
    int error = 0;     // why it was refused
};

StateDir& cache() {
    static StateDir* s = new StateDir;
    return *s;
}

void refuse(const std::string& text) { stateNotice(text); }

// The home directory: $HOME, else the password database entry of the user the process
// runs as (never a shared directory such as /tmp).
bool homeDirectory(std::string* home) {
    const char* env = getenv("HOME");
    if (env != nullptr && env[0] != '\0') {
        *home = env;
        return true;
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') return false;
    *home = entry.pw_dir;
    return true;
}

// The configured directory, made absolute against the working directory of this first
// use (a later chdir must not move the state). 0 or an errno value, reported.
int chooseDirectory(std::string* path) {
    const char* explicitDir = getenv("ZEL_STATE_DIR");
    const char* xdg = getenv("XDG_STATE_HOME");
    std::string home;
    if (explicitDir != nullptr && explicitDir[0] != '\0') {
        *path = explicitDir;
    } else if (xdg != nullptr && xdg[0] == '/') {
        *path = std::string(xdg) + "/zelEngTest";
    } else if (homeDirectory(&home)) {
        *path = home + "/.local/state/zelEngTest";
    } else {
        refuse("no state directory: HOME is unset and the user has no home directory; set ZEL_STATE_DIR");
        return ENOENT;
    }
    if ((*path)[0] != '/') {
        std::vector<char> cwd(4096);
        while (getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE || cwd.size() >= (1u << 20)) {
                const int err = errno;
                refuse("state directory " + *path + " is relative and the working directory is unknown (" +
                       strerror(err) + ")");
                return err;
            }
            cwd.resize(cwd.size() * 2);
        }
        const std::string base = cwd.data();
        *path = (base == "/" ? "" : base) + "/" + *path;
    }
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    return 0;
}

// mkdir -p, each missing component with mode 0700. 0, or the errno of the mkdir that
// failed (the components after it are not tried).
int createWithParents(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        }
    }
    return 0;
}

// 0 when the directory exists and only its owner, this user, can change it. A missing
// directory is reported with the reason its making failed (`madeError`, the errno of
// createWithParents), which says more than the stat that then finds nothing.
int checkDirectory(const std::string& path, int madeError) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int err = madeError != 0 ? madeError : errno;
        refuse("state directory " + path + " cannot be made (" + strerror(err) + ")");
        return err;
    }
    if (!S_ISDIR(st.st_mode)) {
        refuse("state directory " + path + " is not a directory");
        return ENOTDIR;
    }
    if (st.st_uid != geteuid()) {
        refuse("state directory " + path + " is owned by another user; not used");
        return EACCES;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse("state directory " + path + " is writable by group or others; not used (chmod 700 it)");
        return EACCES;
    }
    return 0;
}

void resolve(StateDir& s) {
    s.resolved = true;
    std::string path;
    s.error = chooseDirectory(&path);
    if (s.error == 0) {
        const int madeError = createWithParents(path);
        s.error = checkDirectory(path, madeError);
    }
    s.path = s.error == 0 ? path : std::string();
}

}  // namespace

int stateDirUse(std::string* path) {
    StateDir& s = cache();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.resolved) resolve(s);
    *path = s.path;
    return s.error;
}

std::string stateDir() {
    std::string path;
    stateDirUse(&path);
    return path;
}

void stateDirReset() {
    StateDir& s = cache();
    std::lock_guard<std::mutex> guard(s.lock);
    s.resolved = false;
    s.path.clear();
    s.error = 0;
}

int stateDirHold(std::string* message) {
    std::string directory;
    int err = stateDirUse(&directory);
    if (err != 0) {
        *message = "the state directory cannot be used (see above)";  // said when it was refused
        return err;
    }
    static std::mutex* guard = new std::mutex;
    static StateLock* hold = new StateLock;  // never released: the process holds it to its end
    std::lock_guard<std::mutex> locked(*guard);
    if (hold->held()) return 0;
    const std::string path = directory + "/console.lock";
    err = hold->acquire(path, false);
    if (err == 0) return 0;
    if (err == EWOULDBLOCK) {
        *message = "state directory " + directory +
                   " is in use by another zelEngTest; one program at a time may use it: end the other one, or "
                   "give this one a directory of its own with ZEL_STATE_DIR";
        return err;
    }
    // A directory where nothing can be made: nobody can change the state in it either.
    if (err == EROFS || err == EACCES || err == ENOSPC || err == EDQUOT) return 0;
    *message = "lock file " + path + " cannot be used (" + stateFileError(err) + "); remove it";
    return err;
}

}  // namespace winapi
