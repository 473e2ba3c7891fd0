// The directory that holds all machine state, created mode 0700 on first use.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/internal.h"

namespace winapi {
namespace {

struct StateDir {
    std::mutex lock;
    std::string path;  // empty until first use
};

StateDir& cache() {
    static StateDir* s = new StateDir;
    return *s;
}

std::string chooseDirectory() {
    const char* explicitDir = getenv("ZEL_STATE_DIR");
    if (explicitDir != nullptr && explicitDir[0] != '\0') return explicitDir;
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zelEngTest";
    const char* home = getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + "/.local/state/zelEngTest";
}

// mkdir -p, each missing component with mode 0700.
void createWithParents(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

}  // namespace

std::string stateDir() {
    StateDir& s = cache();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.path.empty()) {
        s.path = chooseDirectory();
        while (s.path.size() > 1 && s.path.back() == '/') s.path.pop_back();
        createWithParents(s.path);
    }
    return s.path;
}

void stateDirReset() {
    StateDir& s = cache();
    std::lock_guard<std::mutex> guard(s.lock);
    s.path.clear();
}

}  // namespace winapi
