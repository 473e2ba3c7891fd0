// Console keys of the C runtime (_kbhit, _getch). Keys injected by tests come first;
// then the controlling terminal. A POSIX terminal echoes a key when it is typed, not
// when it is read, so the first key test switches the terminal to single unechoed keys
// (non-canonical, no echo) and it stays so until consoleKeysRelease() gives it back
// with its settings from before; a Ctrl-C, a quit key, a hang-up or a termination
// request that ends the process meanwhile gives them back too. A process outside the
// terminal's foreground process group leaves the terminal alone (no keys), so it is
// never stopped for touching it. Standard input is never read: it may carry the
// automation file or property data.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
    int tty = -2;          // -2: not opened yet; -1: no terminal
    bool keyMode = false;  // the terminal gives single unechoed keys; saved holds its settings
    termios saved{};
};

Console& console() {
    static Console* c = new Console;
    return *c;
}

// What a signal handler needs to give the terminal back: the descriptor (-1 while the
// terminal is not in key mode) and the settings from before.
volatile sig_atomic_t g_restoreFd = -1;
termios g_restoreSettings;

const int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

bool foreground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// Gives the terminal back and ends the process the way the signal would have.
void restoreAndDie(int sig) {
    const int fd = g_restoreFd;
    if (fd >= 0 && foreground(fd)) tcsetattr(fd, TCSANOW, &g_restoreSettings);
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    sigaction(sig, &dflt, nullptr);
    raise(sig);  // delivered when this handler returns
}

// Once per process, for the signals whose action is still the default one (an ignored
// or caught signal is the program's own business).
void installRestoreHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : kEndingSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction handler {};
        handler.sa_handler = restoreAndDie;
        sigemptyset(&handler.sa_mask);
        sigaction(sig, &handler, nullptr);
    }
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

// The terminal in key mode, when this process may use it now (it is in the terminal's
// foreground process group). False: no key can be taken.
bool enterKeyMode(Console& c, int fd) {
    if (!foreground(fd)) return false;
    if (c.keyMode) return true;
    termios saved;
    if (tcgetattr(fd, &saved) != 0) return false;
    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    g_restoreSettings = saved;
    g_restoreFd = fd;
    installRestoreHandlers();
    if (tcsetattr(fd, TCSANOW, &keys) != 0) {
        g_restoreFd = -1;
        return false;
    }
    c.saved = saved;
    c.keyMode = true;
    return true;
}

void leaveKeyMode(Console& c) {
    if (!c.keyMode) return;
    c.keyMode = false;
    // In the background the terminal belongs to another job, which set it as it wants.
    if (foreground(c.tty)) tcsetattr(c.tty, TCSANOW, &c.saved);
    g_restoreFd = -1;
}

// One key from the terminal in key mode; with block false only a key already typed.
// The key, or -1.
int readTerminalKey(int fd, bool block) {
    for (;;) {
        if (!block) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return -1;
        }
        unsigned char byte;
        ssize_t n = read(fd, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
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
    if (!on) leaveKeyMode(c);
    c.useTerminal = on;
}

void consoleKeysRelease() {
    faultNote("consoleKeysRelease");
    Console& c = console();
    std::lock_guard<std::mutex> guard(c.lock);
    leaveKeyMode(c);
}

bool consoleHasKeyboard() {
    faultNote("consoleHasKeyboard");
    Console& c = console();
    std::lock_guard<std::mutex> guard(c.lock);
    // A job in the background, or one whose terminal hung up, can never read a key.
    const int fd = terminal(c);
    return fd >= 0 && foreground(fd);
}

}  // namespace winapi

int _kbhit(void) {
    using namespace winapi;
    faultNote("_kbhit");
    Console& c = console();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.injected.empty() || !c.pending.empty()) return 1;
    int fd = terminal(c);
    if (fd < 0 || !enterKeyMode(c, fd)) return 0;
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
        // No key source (or not ours to read now): end of input rather than a wait forever.
        if (fd < 0 || !enterKeyMode(c, fd)) return -1;
    }
    return readTerminalKey(fd, true);
}
