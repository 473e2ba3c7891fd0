// The program's entry: plugs the virtual sensor in, runs the console, takes the
// sensor out and turns the console's status into the exit status.
#include <cstdio>
#include <string>

#include "engTest.h"
#include "sensorHost.h"

int main(int argc, char** argv, char** envp) {
    // Results appear line by line, also when standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    SensorHost host;
    std::string error;
    if (!host.start(&error)) {
        fprintf(stderr, "zelEngTest: the virtual sensor cannot be plugged in: %s\n", error.c_str());
        return 1;
    }
    const u32 status = zelEngTest(argc, argv, envp);
    host.stop();
    return zelEngTestExitCode(status);
}
