// Console keys of the C runtime (_kbhit, _getch). Keys injected by tests come first;
// then the controlling terminal, switched to non-canonical, no-echo mode only for the
// duration of one poll or read. Standard input is never read: it may carry the
// automation file or property data.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/internal.h"

namespace winapi {
namespace {

struct Console {
    std::mutex lock;
    std::deque<unsigned char> injected;
    std::deque<unsigned char> pending;  // read from the terminal by _kbhit, not yet taken
    bool useTerminal = true;
    int tty = -2;  // -2: not opened yet; -1: no terminal
};

Console& console() {
    static Console* c = new Console;
    return *c;
}

int terminal(Console& c) {
    if (!c.useTerminal) return -1;
    if (c.tty == -2) {
        c.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (c.tty >= 0 && !isatty(c.tty)) {
            close(c.tty);
            c.tty = -1;
        }
    }
    return c.tty;
}

// Read one key from the terminal; with block false, only a key already typed.
// Returns the key or -1. The terminal's mode is restored before returning.
int readTerminalKey(int fd, bool block) {
    termios saved;
    if (tcgetattr(fd, &saved) != 0) return -1;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = block ? 1 : 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return -1;
    int key = -1;
    for (;;) {
        if (!block) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
        }
        unsigned char byte;
        ssize_t n = read(fd, &byte, 1);
        if (n == 1) key = byte;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    tcsetattr(fd, TCSANOW, &saved);
    return key;
}

}  // namespace

void consoleInjectKeys(const std::string& keys) {
    Console& c = console();
    std::lock_guard<std::mutex> guard(c.lock);
    for (char k : keys) c.injected.push_back(static_cast<unsigned char>(k));
}

void consoleUseTerminal(bool on) {
    Console& c = console();
    std::lock_guard<std::mutex> guard(c.lock);
    c.useTerminal = on;
}

}  // namespace winapi

int _kbhit(void) {
    using namespace winapi;
    faultNote("_kbhit");
    Console& c = console();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.injected.empty() || !c.pending.empty()) return 1;
    int fd = terminal(c);
    if (fd < 0) return 0;
    int key = readTerminalKey(fd, false);
    if (key < 0) return 0;
    c.pending.push_back(static_cast<unsigned char>(key));
    return 1;
}

int _getch(void) {
    using namespace winapi;
    faultNote("_getch");
    Console& c = console();
    int fd;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        for (auto* queue : {&c.injected, &c.pending}) {
            if (!queue->empty()) {
                int key = queue->front();
                queue->pop_front();
                return key;
            }
        }
        fd = terminal(c);
    }
    if (fd < 0) return -1;  // no key source: end of input rather than a wait forever
    return readTerminalKey(fd, true);
}
