// The program's entry: takes hold of the state directory, plugs the virtual sensor in,
// runs the console, takes the sensor out and turns the console's status into the exit
// status.
#include <cstdio>
#include <string>

#include "engTest.h"
#include "sensorHost.h"
#include "winapi/stateFile.h"

namespace {

// Exit status when the state directory cannot be used (another console holds it).
const int kExitStateDirectory = 2;

}  // namespace

int main(int argc, char** argv, char** envp) {
    // Results appear line by line, also when standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // One console at a time on a state directory: a second one would share the
    // sensor's flash and the registry with the first behind its back.
    std::string why;
    if (winapi::stateDirHold(&why) != 0) {
        fprintf(stderr, "zelEngTest: %s\n", why.c_str());
        return kExitStateDirectory;
    }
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
