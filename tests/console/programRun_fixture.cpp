#include "programRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace consoletest {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string memoryReportProblems(const std::string& debugLog) {
    const size_t leaks = debugLog.rfind("Memory Leaks\n");
    if (leaks == std::string::npos) return "no memory report in the debug log";
    std::istringstream rest(debugLog.substr(leaks));
    std::string line;
    std::getline(rest, line);  // "Memory Leaks"
    std::getline(rest, line);  // the rule
    std::getline(rest, line);
    // "none": every block was returned; "unknown": the tracker never held one.
    auto endsWith = [&](const std::string& tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (!endsWith("      none") && !endsWith("      unknown")) return "leaks: " + line;
    if (debugLog.find("Memory Guarding Corruptions") != std::string::npos) return "guard corruption reported";
    if (debugLog.find("guard value incorrect") != std::string::npos) return "guard corruption at a free";
    if (debugLog.find("No matching address found") != std::string::npos) return "a block freed twice or never allocated";
    return std::string();
}

ProgramResult runProgram(const std::string& program, const ProgramRun& run) {
    ProgramResult result;
    // Everything the child needs is made before the fork.
    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq != nullptr) envMap[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& kv : run.env) {
        if (kv.second.empty()) {
            envMap.erase(kv.first);
        } else {
            envMap[kv.first] = kv.second;
        }
    }
    std::vector<std::string> envText;
    for (const auto& kv : envMap) envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(&text[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argText = {program};
    argText.insert(argText.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& text : argText) argv.push_back(&text[0]);
    argv.push_back(nullptr);

    const std::string stdinPath = run.stdinFile.empty() ? "/dev/null" : run.stdinFile;
    int input = open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        result.error = "cannot open " + stdinPath;
        return result;
    }
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(input);
        result.error = "pipe failed";
        return result;
    }
    int master = -1;
    int slave = -1;
    termios before{};
    if (run.withTerminal) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            close(input);
            close(outPipe[0]);
            close(outPipe[1]);
            result.error = "openpty failed";
            return result;
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        tcgetattr(slave, &before);
    }

    pid_t pid = fork();
    if (pid == 0) {
        if (run.withTerminal) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            close(slave);
        } else {
            setsid();  // no controlling terminal: no keys
        }
        dup2(input, 0);
        dup2(outPipe[1], 1);
        if (!run.stderrFile.empty()) {
            const int err = open(run.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0 || dup2(err, 2) < 0) _exit(127);
        }
        if (run.fileSizeLimit != 0) {
            // A write beyond the limit then fails with EFBIG, as on a full disk, instead
            // of ending the program.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {run.fileSizeLimit, run.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (chdir(run.workDir.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(input);
    close(outPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        result.error = "fork failed";
        return result;
    }

    size_t nextKey = 0;
    size_t searchFrom = 0;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
        const int count = master >= 0 ? 2 : 1;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) {
            // Whatever the program writes to its terminal (nothing is expected) is dropped.
            ssize_t ignored = read(master, buffer, sizeof(buffer));
            (void)ignored;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(outPipe[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            result.out.append(buffer, static_cast<size_t>(n));
            while (nextKey < run.keysAfter.size()) {
                const size_t at = result.out.find(run.keysAfter[nextKey].first, searchFrom);
                if (at == std::string::npos) break;
                searchFrom = at + run.keysAfter[nextKey].first.size();
                const std::string& keys = run.keysAfter[nextKey].second;
                ssize_t written = write(master, keys.data(), keys.size());
                (void)written;
                ++nextKey;
            }
        }
    }
    close(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.keysTyped = nextKey == run.keysAfter.size();
    if (run.withTerminal) {
        termios after{};
        tcgetattr(slave, &after);
        result.terminalRestored = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag &&
                                  after.c_oflag == before.c_oflag &&
                                  memcmp(after.c_cc, before.c_cc, sizeof(before.c_cc)) == 0;
        close(master);
        close(slave);
    }
    return result;
}

}  // namespace consoletest
