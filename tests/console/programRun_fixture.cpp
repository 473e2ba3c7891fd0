/*
 * Runs a program under test as a child process and collects what it writes: the child's
 * environment, arguments, standard input, optional pseudo-terminal, file-size limit and closed
 * descriptors are all set up around a fork, and the parent then polls the output pipes until
 * standard output ends or the time limit passes. While reading, Feeder objects write keys to the
 * terminal and answers to the input pipe once their trigger text has appeared in standard output,
 * and a signal can follow the last key. In background mode an intermediate session leader runs the
 * program in its own process group and turns its stop or death into its own exit status, which
 * runProgram decodes. readFile, writeFile, runEnvironment and memoryReportProblems are the helpers
 * the tests use to build a run's files and variables and to judge the debug log it leaves.
 */
#include "programRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace consoletest {

// A file that cannot be opened reads as an empty string, since the stream buffer then yields no
// characters.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates first, so the file holds exactly `text` afterwards; binary mode keeps line endings
// unchanged.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns an empty string when the log passes, otherwise the first problem found. rfind takes the
// last "Memory Leaks" header, so only the newest report counts, and the line two below it is the
// summary row. The corruption and double-free checks search the whole log, not just the text after
// that header.
std::string memoryReportProblems(const std::string& debugLog) {
    const size_t leaks = debugLog.rfind("Memory Leaks\n");
    if (leaks == std::string::npos) return "no memory report in the debug log";
    std::istringstream rest(debugLog.substr(leaks));
    std::string line;
    std::getline(rest, line);  // "Memory Leaks"
    std::getline(rest, line);  // the rule
    // This third line is the summary row whose ending decides whether any block is still held.
    std::getline(rest, line);
    // "none": every block was returned; "unknown": the tracker never held one.
    auto endsWith = [&](const std::string& tail) {
        // The size check comes first so a line shorter than the tail never gives compare an offset
        // below zero.
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Any other ending, such as a count of blocks, is passed back with the whole summary line.
    if (!endsWith("      none") && !endsWith("      unknown")) return "leaks: " + line;
    if (debugLog.find("Memory Guarding Corruptions") != std::string::npos) return "guard corruption reported";
    if (debugLog.find("guard value incorrect") != std::string::npos) return "guard corruption at a free";
    if (debugLog.find("No matching address found") != std::string::npos) return "a block freed twice or never allocated";
    return std::string();
}

// An empty value makes runProgram remove that variable from the inherited environment, so
// ZEL_SENSOR_FINGER and ZEL_NO_SENSOR are cleared rather than set to empty.
std::vector<std::pair<std::string, std::string>> runEnvironment(const std::string& stateDir,
                                                                const std::string& debugLog,
                                                                const std::string& scenario) {
    return {{"ZEL_STATE_DIR", stateDir},
            {"ZEL_DEBUG_OUTPUT", debugLog},
            {"ZEL_SENSOR_SCENARIO", scenario},
            {"ZEL_SENSOR_FINGER", ""},
            {"ZEL_NO_SENSOR", ""}};
}

namespace {

// Exit status of the background run's session leader when the program was stopped.
const int kStoppedExit = 255;

// Clamped at zero so poll never receives a negative timeout, which would make it wait without end;
// zero makes poll return at once.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes each text once `out` holds its trigger (after the previous one's place).
struct Feeder {
    // Pairs of trigger text and text to write, in the order they must happen; the vector belongs
    // to the caller and must outlive the Feeder.
    const std::vector<std::pair<std::string, std::string>>* items;
    // Index of the first pair not yet written.
    size_t next = 0;
    // Position in the output just past the last trigger matched, so each trigger must appear after
    // the one before it. With triggers "a" and "a" and output "a", the first matches at 0 and
    // searchFrom becomes 1, so the second waits for another "a".
    size_t searchFrom = 0;
    template <class Write>
    void feed(const std::string& out, Write write) {
        // Several pairs can be written in one call when all their triggers are already in the
        // output. An empty trigger matches at searchFrom at once, which is how answers that wait
        // for no text are given.
        while (next < items->size()) {
            const size_t at = out.find((*items)[next].first, searchFrom);
            if (at == std::string::npos) return;
            searchFrom = at + (*items)[next].first.size();
            write((*items)[next].second);
            ++next;
        }
    }
    bool done() const { return next == items->size(); }
};

}  // namespace

// Builds the environment and argv, opens standard input and the pipes, forks, then loops in the
// parent until standard output closes, the time limit passes or poll fails. Only then does it
// drain standard error, reap the child and decode its status. Each setup failure returns early
// with result.error set and no child started.
ProgramResult runProgram(const std::string& program, const ProgramRun& run) {
    ProgramResult result;
    // Everything the child needs is made before the fork.
    std::map<std::string, std::string> envMap;
    // The inherited environment goes into a sorted map so run.env entries can replace or remove
    // variables by name.
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        // Entries without '=' are dropped.
        if (eq != nullptr) envMap[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& kv : run.env) {
        // An empty value removes the variable, so a run cannot set a variable to the empty string.
        if (kv.second.empty()) {
            envMap.erase(kv.first);
        } else {
            envMap[kv.first] = kv.second;
        }
    }
    std::vector<std::string> envText;
    for (const auto& kv : envMap) envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    // The pointers stay valid because envText is not changed after this point; the same holds for
    // argText below.
    for (auto& text : envText) envp.push_back(&text[0]);
    envp.push_back(nullptr);
    // argv[0] is the program path itself.
    std::vector<std::string> argText = {program};
    argText.insert(argText.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& text : argText) argv.push_back(&text[0]);
    argv.push_back(nullptr);

    // With answers to give, standard input is a pipe the parent writes into; otherwise it is
    // run.stdinFile, or /dev/null when that is empty.
    const bool answering = !run.answersAfter.empty();
    int input = -1;
    int answerPipe = -1;
    if (answering) {
        int fds[2];
        // Close-on-exec keeps the parent's ends out of the executed program; dup2 onto 0, 1 and 2
        // in the child clears the flag on the copies the program gets.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            result.error = "pipe failed";
            return result;
        }
        input = fds[0];
        answerPipe = fds[1];
    } else {
        const std::string stdinPath = run.stdinFile.empty() ? "/dev/null" : run.stdinFile;
        input = open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            result.error = "cannot open " + stdinPath;
            return result;
        }
    }
    int outPipe[2];
    int errPipe[2];
    int pidPipe[2];
    // Each failure path closes what was already opened before returning.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(input);
        if (answerPipe >= 0) close(answerPipe);
        result.error = "pipe failed";
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(pidPipe, O_CLOEXEC) != 0) {
        close(input);
        if (answerPipe >= 0) close(answerPipe);
        close(outPipe[0]);
        close(outPipe[1]);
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
            close(errPipe[0]);
            close(errPipe[1]);
            result.error = "openpty failed";
            return result;
        }
        // The program must not inherit the master side; keys reach it only through the slave.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        // These attributes are compared after the run to tell whether the program put the terminal
        // modes back.
        tcgetattr(slave, &before);
    }

    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // without a terminal: no controlling terminal, so no keys
        // Standard input is the file or answer pipe unless stdinTerminal puts the terminal on 0
        // just below.
        dup2(input, 0);
        if (run.withTerminal) {
            // After setsid the child has no controlling terminal, so TIOCSCTTY can make the slave
            // its controlling terminal.
            ioctl(slave, TIOCSCTTY, 0);
            if (run.stdinTerminal) dup2(slave, 0);
            close(slave);
        }
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (run.fileSizeLimit != 0) {
            // A write beyond the limit then fails with EFBIG, as on a full disk, instead
            // of ending the program.
            signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limits are both set to the same byte count.
            struct rlimit limit = {run.fileSizeLimit, run.fileSizeLimit};
            // Exit code 127 marks any setup failure in the child, the same code as a failed
            // execve.
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (chdir(run.workDir.c_str()) != 0) _exit(127);
        // Lets a test run the program with some standard descriptors already closed.
        for (int fd : run.closedDescriptors) {
            // A closed output's pipe end stays open on a higher number (without
            // close-on-exec) until the program ends.
            if (fd == 1 || fd == 2) {
                // The duplicate is deliberately left open, so the parent sees end of file on that
                // pipe only when the program exits.
                const int kept = fcntl(fd, F_DUPFD, 10);
                if (kept < 0) _exit(127);
            }
            close(fd);
        }
        // In the foreground case the forked child becomes the program itself, so pid and job are
        // the same process.
        if (!run.background) {
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        // The session leader keeps the terminal's foreground group; the program runs in
        // a group of its own, and its end (or its stop) becomes this process's exit.
        pid_t job = fork();
        if (job == 0) {
            // Both sides call setpgid so the group exists whichever of them runs first.
            setpgid(0, 0);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        if (job < 0) _exit(127);
        setpgid(job, job);
        // The parent needs the program's own pid to send it keys' signals and kills, not the
        // leader's.
        ssize_t sent = write(pidPipe[1], &job, sizeof(job));
        (void)sent;
        int status = 0;
        // WUNTRACED makes waitpid return when the program stops, as well as when it ends; EINTR
        // restarts the wait.
        while (waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        // A stopped program is killed and reaped so nothing is left behind, and the leader reports
        // kStoppedExit instead.
        if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            waitpid(job, &status, 0);
            _exit(kStoppedExit);
        }
        // A death by signal becomes 128 plus its number: SIGKILL (9) gives 137, which the parent
        // turns back into signal 9.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // The parent closes its copies of the child's ends so end of file arrives once the child's
    // copies close.
    close(input);
    close(outPipe[1]);
    close(errPipe[1]);
    close(pidPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        close(pidPipe[0]);
        if (answerPipe >= 0) close(answerPipe);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        result.error = "fork failed";
        return result;
    }
    pid_t job = pid;
    if (run.background) {
        // If the leader ended before sending the pid, signals go to the leader instead.
        ssize_t got = read(pidPipe[0], &job, sizeof(job));
        if (got != sizeof(job)) job = pid;
    }
    close(pidPipe[0]);

    Feeder keys{&run.keysAfter};
    Feeder answers{&run.answersAfter};
    // A signal number of 0 means none was asked, so it counts as already sent.
    bool signalled = run.signalAfter.second == 0;
    auto writeAnswer = [&](const std::string& text) {
        ssize_t written = write(answerPipe, text.data(), text.size());
        (void)written;
    };
    // Closing the answer pipe after the last answer gives the program end of file on its standard
    // input.
    auto feedAnswers = [&]() {
        if (answerPipe < 0) return;
        answers.feed(result.out, writeAnswer);
        if (answers.done()) {
            close(answerPipe);
            answerPipe = -1;
        }
    };
    feedAnswers();  // answers that wait for no text
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeLimitMs);
    char buffer[4096];
    bool errOpen = true;
    for (;;) {
        // The log file is reread on every pass, and killed makes sure the program gets only one
        // kill.
        if (!run.killWhenLogShows.empty() && !result.killed &&
            readFile(run.logPath).find(run.killWhenLogShows) != std::string::npos) {
            kill(job, SIGKILL);
            result.killed = true;
        }
        // A run to be killed looks at its log every few milliseconds.
        const int limitMs = remainingMs(deadline);
        const bool watchLog = !run.killWhenLogShows.empty() && !result.killed;
        // poll ignores a negative descriptor, so standard error stops being watched once it has
        // closed.
        pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}, {master, POLLIN, 0}};
        // Without a terminal only the two pipes are passed to poll.
        const int count = master >= 0 ? 3 : 2;
        // While the log is watched poll waits at most 5 ms, otherwise for the whole time left.
        const int ready = poll(fds, count, watchLog && limitMs > 5 ? 5 : limitMs);
        // Any poll error other than an interrupt ends the loop without marking a timeout.
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // An empty 5 ms tick with time still left only means the log must be checked again.
        if (ready == 0 && watchLog && remainingMs(deadline) > 0) continue;
        // On a timeout the program is killed, and in background mode the leader too.
        if (ready == 0) {
            result.timedOut = true;
            kill(job, SIGKILL);
            if (job != pid) kill(pid, SIGKILL);
            break;
        }
        if (count == 3 && (fds[2].revents & POLLIN)) {
            ssize_t n = read(master, buffer, sizeof(buffer));
            if (n > 0) result.terminalOut.append(buffer, static_cast<size_t>(n));
        }
        // POLLHUP with nothing left reads as 0 bytes, which marks standard error closed.
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(errPipe[0], buffer, sizeof(buffer));
            if (n <= 0) {
                errOpen = false;
            } else {
                result.err.append(buffer, static_cast<size_t>(n));
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(outPipe[0], buffer, sizeof(buffer));
            // End of file or a read error on standard output ends the main loop, normally because
            // the program has exited.
            if (n <= 0) break;
            result.out.append(buffer, static_cast<size_t>(n));
            // Keys go to the terminal master, so they can only reach the program when withTerminal
            // is set.
            keys.feed(result.out, [&](const std::string& text) {
                ssize_t written = write(master, text.data(), text.size());
                (void)written;
            });
            feedAnswers();
            // The signal waits for every key and then for its own trigger, which must appear after
            // the last key's trigger; with no keys the search starts at 0.
            if (!signalled && keys.done() && result.out.find(run.signalAfter.first, keys.searchFrom) != std::string::npos) {
                kill(job, run.signalAfter.second);
                signalled = true;
            }
        }
    }
    close(outPipe[0]);
    // Standard error to its end (the program has closed standard output).
    while (errOpen && !result.timedOut) {
        ssize_t n = read(errPipe[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.err.append(buffer, static_cast<size_t>(n));
    }
    close(errPipe[0]);
    if (answerPipe >= 0) close(answerPipe);
    int status = 0;
    // For a background run this reaps the leader, whose exit status carries the program's outcome.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
        // A background program that itself exits with 255 is reported as stopped as well.
        if (run.background && result.exitCode == kStoppedExit) {
            result.stopped = true;
            result.exitCode = -1;
        } else if (run.background && result.exitCode > 128) {
            result.signal = result.exitCode - 128;
            result.exitCode = -1;
        }
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // These say whether every key and answer found its trigger before the run ended.
    result.keysTyped = keys.done();
    result.answersGiven = answers.done();
    if (run.withTerminal) {
        // What is still on its way from the terminal (its echo) is read first.
        for (;;) {
            pollfd p{master, POLLIN, 0};
            // A zero-timeout poll reads only what is already waiting on the master.
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
            ssize_t n = read(master, buffer, sizeof(buffer));
            if (n <= 0) break;
            result.terminalOut.append(buffer, static_cast<size_t>(n));
        }
        termios after{};
        // Only the input, output and local flags and the control characters are compared; c_cflag
        // and the speeds are not.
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
