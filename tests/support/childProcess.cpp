/*
 * Runs this test binary again as a child that executes one test, and collects its exit code:
 * startSelf merges the environment, forks and execs /proc/self/exe, waitChild reaps the child, and
 * runSelf chains both.
 */
#include "childProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

extern char** environ;

namespace zeltest {

pid_t startSelf(const std::string& test, const std::vector<std::string>& env, bool quiet) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> entries = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Inherited entries whose name a given entry already sets are dropped: with PATH=/x given,
        // the inherited PATH is skipped.
        for (const std::string& given : env) replaced = replaced || given.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) entries.push_back(entry);
    }
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    // Flushes stdio so the forked child does not write the parent's pending output a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
        }
        execve(self.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; 127 is then what waitChild returns.
        _exit(127);
    }
    return pid;
}

int waitChild(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) return -1;
    // A child killed by signal 9 yields 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runSelf(const std::string& test, const std::vector<std::string>& env) { return waitChild(startSelf(test, env)); }

}  // namespace zeltest
