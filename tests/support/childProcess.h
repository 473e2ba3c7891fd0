// The test binary started again as a second process, for tests of several processes
// on one state directory: the child runs one test of the same binary (its side of the
// story), which finds what to do in the environment given here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zeltest {

// Start this binary again for the one test `test` ("Suite.Name"), with `env`
// ("NAME=value" entries) added to this process's environment; its standard output
// goes nowhere when `quiet`. The child's pid, or -1.
pid_t startSelf(const std::string& test, const std::vector<std::string>& env, bool quiet = false);

// Wait for a child: its exit status, 128 + the signal that ended it, or -1.
int waitChild(pid_t pid);

// startSelf, then waitChild.
int runSelf(const std::string& test, const std::vector<std::string>& env);

}  // namespace zeltest
