// The program's entry: takes hold of the state directory, plugs the virtual sensor in,
// runs the console, takes the sensor out and turns the console's status into the exit
// status. A hang-up of the terminal ends the console (every wait as a cancel, every
// menu and prompt left, also one waiting for the operator); once all is shut down the
// program ends by the hang-up signal, as a program that does not catch it would.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "engTest.h"
#include "sensorHost.h"
#include "winapi/stateFile.h"

namespace {

// Exit status when the state directory cannot be used (another console holds it).
const int kExitStateDirectory = 2;

SensorHost* g_host = nullptr;

bool hostHasNothingToSend() { return g_host == nullptr || g_host->hasNothingToSend(); }

// Standard input, output or error closed at start (services and job runners start
// programs so): each is opened on the null device, input for reading, outputs for
// writing, before anything else opens a file or a pipe. Otherwise the next one opened
// would take the free number: the console would read its own pipe as its input, or
// write its menus and messages into a state file. A closed input then reads as ended
// (as /dev/null does), and closed outputs discard what is written to them.
void openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open by now, so the null device takes this number.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    openClosedStandardDescriptors();
    // Results appear line by line, also when standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    consoleWatchHangUp();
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
    g_host = &host;
    sensorHasNothingToSend = hostHasNothingToSend;
    const u32 status = zelEngTest(argc, argv, envp);
    sensorHasNothingToSend = nullptr;
    g_host = nullptr;
    host.stop();
    if (consoleHungUp()) {
        fflush(nullptr);
        signal(SIGHUP, SIG_DFL);
        raise(SIGHUP);
    }
    return zelEngTestExitCode(status);
}
