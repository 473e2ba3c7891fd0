// OutputDebugStringA: the debugger output goes to the sink named by $ZEL_DEBUG_OUTPUT:
// "stderr", or a file (append-only, mode 0600, one write per string so that lines of
// different threads never mix), or nowhere when unset or empty. Never standard output.
// The file is opened as the files of the state directory are: a symbolic link, a FIFO
// or anything else but a regular file is refused (said once on standard error), so
// that a name planted in a shared directory can neither redirect the log nor block.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "winapi/stateFile.h"

namespace winapi {
namespace {

struct Sink {
    std::mutex lock;
    bool resolved = false;
    int fd = -1;
    bool ownsFd = false;
};

// -1 until the sink is resolved, then 1 with a sink, 0 without: read on every log and
// trace statement, so it is read without reaching the sink itself.
std::atomic<int> g_active{-1};

Sink& sink() {
    static Sink* s = new Sink;
    return *s;
}

void resolveTarget(Sink& s) {
    const char* target = getenv("ZEL_DEBUG_OUTPUT");
    if (target == nullptr || target[0] == '\0') return;
    if (strcmp(target, "stderr") == 0) {
        s.fd = STDERR_FILENO;
        return;
    }
    int fd = stateFileOpen(target, O_WRONLY | O_APPEND | O_CREAT, 0600, nullptr);
    if (fd < 0) {  // no sink rather than a wrong one
        const std::string why = stateFileError(errno);
        fprintf(stderr, "zelEngTest: debug output file %s cannot be used (%s); debug output off\n", target,
                why.c_str());
        return;
    }
    s.fd = fd;
    s.ownsFd = true;
}

void resolveSink(Sink& s) {
    s.resolved = true;
    resolveTarget(s);
    g_active.store(s.fd >= 0 ? 1 : 0, std::memory_order_release);
}

}  // namespace

void debugOutputReset() {
    Sink& s = sink();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.ownsFd) close(s.fd);
    s.fd = -1;
    s.ownsFd = false;
    s.resolved = false;
    g_active.store(-1, std::memory_order_release);
}

bool debugOutputActive() {
    const int known = g_active.load(std::memory_order_acquire);
    if (known >= 0) return known == 1;
    Sink& s = sink();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.resolved) resolveSink(s);
    return s.fd >= 0;
}

}  // namespace winapi

void OutputDebugStringA(LPCSTR text) {
    winapi::faultNote("OutputDebugStringA");
    if (text == nullptr) return;
    winapi::Sink& s = winapi::sink();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.resolved) winapi::resolveSink(s);
    if (s.fd < 0) return;
    size_t left = strlen(text);
    const char* p = text;
    while (left > 0) {  // one write unless the kernel takes less
        ssize_t n = write(s.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}
