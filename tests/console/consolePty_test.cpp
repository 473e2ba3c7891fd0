// The real program on a pseudo-terminal: ESC, and 'x', typed while a capture waits for
// a finger cancel it without showing up on the terminal (it gives single unechoed keys
// for the whole wait); the terminal's settings are those of before once the program
// has ended, also when a Ctrl-C or a hang-up ends it during the wait. A run in a
// background process group of the terminal's session is never stopped for touching
// the terminal, leaves it alone and has no keyboard.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "programRun.h"
#include "zelTest.h"

namespace consoletest {
namespace {

const std::string kPlace = "Place your finger (Press <ESC> or <x + Enter> to cancel)...\n";

// A run with the terminal in a fresh state and work directory, on a sensor paired by an
// earlier run; the automation file and the sensor's scenario as given.
class TerminalRun {
public:
    TerminalRun(const std::string& automation, const std::string& scenario) {
        EXPECT_EQ(0, mkdir(dir_.file("state").c_str(), 0700));
        EXPECT_EQ(0, mkdir(dir_.file("work").c_str(), 0700));
        writeFile(dir_.file("run.scenario"), scenario);
        run.workDir = dir_.file("work");
        run.args = {"-h", "auto.txt"};
        run.env = runEnvironment(dir_.file("state"), dir_.file("pairing.log"), dir_.file("run.scenario"));
        // The new sensor is paired first (main menu 5, entry 1), in a run of its own
        // without the terminal: captures need its channel.
        writeFile(dir_.file("work/auto.txt"), "5\n1\n0\n0\n");
        ProgramResult pairing = runProgram(ZEL_ENGTEST_PROGRAM, run);
        EXPECT_TRUE(pairing.error.empty()) << pairing.error;
        EXPECT_EQ(0, pairing.exitCode);
        EXPECT_NE(std::string::npos, pairing.out.find("Device successfully paired.\n")) << pairing.out;
        setAutomation(automation);
        run.env = runEnvironment(dir_.file("state"), dir_.file("debug.log"), dir_.file("run.scenario"));
        run.withTerminal = true;
    }
    std::string debugLog() const { return readFile(dir_.file("debug.log")); }
    void setAutomation(const std::string& automation) { writeFile(dir_.file("work/auto.txt"), automation); }

    ProgramRun run;

private:
    zeltest::TempDir dir_;
};

TEST(ConsoleTerminal, EscapeAndXCancelACaptureUnechoedAndTheTerminalIsRestored) {
    // Two captures in the device menu; nobody touches the sensor.
    TerminalRun t("4\nb\n1\n4\nb\n2\n0\n", "");
    t.run.keysAfter = {{kPlace, "\x1b"}, {kPlace, "x"}};
    ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, t.run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_TRUE(result.keysTyped);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_TRUE(result.terminalRestored);
    EXPECT_EQ("", result.terminalOut);

    // The input thread's line comes when its stop request was made: somewhere after the
    // prompt of each capture. Taken out, the rest is the main thread's in order.
    const std::string stopped = "zelUtilStopCapture succeed\n";
    std::string out = result.out;
    size_t searchFrom = 0;
    for (int capture = 0; capture < 2; ++capture) {
        const size_t prompt = out.find(kPlace, searchFrom);
        ASSERT_NE(std::string::npos, prompt);
        const size_t line = out.find(stopped, prompt);
        ASSERT_NE(std::string::npos, line) << out;
        out.erase(line, stopped.size());
        searchFrom = prompt + kPlace.size();
    }
    const std::string banner = "*****  Others (GetDeviceInfo, Capture Print, MFW update ...)  ***** \n";
    const std::string cancelled = kPlace + "ZELUTIL_TEST:EVT_CAPTURE_STATUS_COMPLETED\n" +
                                  "The fingerprint capture was stopped." +
                                  "\n*****  Operation failed  with (103) result code*****\n";
    EXPECT_EQ("Input file path for automation auto.txt \n" + banner + cancelled + banner + cancelled, out);
    EXPECT_EQ("", memoryReportProblems(t.debugLog()));
}

// A hang-up ends the wait as a cancel and the program shuts down (its memory report is
// written, the state directory given up) before it ends by the signal. So it does while
// the program waits for an answer typed on the terminal, at a menu or at a prompt, the
// terminal staying open.
TEST(ConsoleTerminal, ASignalThatEndsTheProgramDuringAWaitGivesTheTerminalBack) {
    const std::string capture = "4\nb\n1\n0\n0\n";
    const std::string mainMenu = "[ 8 ]  Session API\n[ 0 ]  Exit\n";
    struct Row {
        const char* what;
        const std::string& automation;  // empty: the answers are typed on the terminal
        const char* answers;  // typed on the terminal once the main menu shows, or null
        const char* during;  // the text after which the key or signal comes
        const char* typed;   // typed on the terminal, or null
        int sent;            // sent to the program, or 0
        int endedBy;
        bool shutsDown;
    };
    const std::string typed;
    const Row rows[] = {
        {"Ctrl-C", capture, nullptr, kPlace.c_str(), "\x03", 0, SIGINT, false},
        {"hang-up in a capture", capture, nullptr, kPlace.c_str(), nullptr, SIGHUP, SIGHUP, true},
        {"hang-up in a navigation wait", "2\na\n0\n0\n", nullptr, "Navigation Up/Down    ***** \n", nullptr, SIGHUP,
         SIGHUP, true},
        {"hang-up at the main menu", typed, nullptr, mainMenu.c_str(), nullptr, SIGHUP, SIGHUP, true},
        {"hang-up at the user-name prompt", typed, "1\na\n", "Please enter User name \n", nullptr, SIGHUP, SIGHUP,
         true},
        {"termination", capture, nullptr, kPlace.c_str(), nullptr, SIGTERM, SIGTERM, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TerminalRun t(row.automation, "");
        if (row.automation.empty()) {
            t.run.args = {};
            t.run.stdinTerminal = true;
        }
        if (row.answers != nullptr) t.run.keysAfter = {{mainMenu, row.answers}};
        if (row.typed != nullptr) t.run.keysAfter = {{row.during, row.typed}};
        if (row.sent != 0) t.run.signalAfter = {row.during, row.sent};
        ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, t.run);
        ASSERT_TRUE(result.error.empty()) << result.error;
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(row.endedBy, result.signal) << result.err;
        EXPECT_TRUE(result.terminalRestored);
        if (row.shutsDown) {
            EXPECT_EQ("", memoryReportProblems(t.debugLog()));
            // The next console on the state directory starts.
            t.setAutomation("0\n");
            t.run.withTerminal = false;
            t.run.signalAfter = {"", 0};
            EXPECT_EQ(0, runProgram(ZEL_ENGTEST_PROGRAM, t.run).exitCode);
        }
    }
}

TEST(ConsoleTerminal, ABackgroundRunCapturesWithoutBeingStoppedAndLeavesTheTerminalAlone) {
    TerminalRun t("4\nb\n1\n0\n0\n", "wait acquire\ndelay 100\ntouch finger=1 quality=85\n");
    t.run.background = true;
    ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, t.run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_FALSE(result.stopped);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.out.find(kPlace + "EVENT: FINGER DETECTED\n")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("\n*****  Operation succeeded  *****\n")) << result.out;
    EXPECT_TRUE(result.terminalRestored);
    EXPECT_EQ("", result.terminalOut);
    EXPECT_EQ("", memoryReportProblems(t.debugLog()));
}

// A job in the background of its terminal (standard input the terminal) has no
// keyboard: its identify loop ends after the first identification, as in a run
// without a terminal, and the program ends by itself.
TEST(ConsoleTerminal, ABackgroundJobHasNoKeyboardAndEndsByItself) {
    TerminalRun t("1\nc\n0\n0\n",
                  "wait events\ntouch finger=1 quality=85 hold=100\nwait acquire\ndelay 100\ntouch finger=1 quality=85\n");
    t.run.background = true;
    t.run.stdinTerminal = true;
    ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, t.run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_FALSE(result.stopped);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.out.find("zelUtilAuthImage is failed with error 107 \n")) << result.out;
    EXPECT_EQ("", memoryReportProblems(t.debugLog()));
}

}  // namespace
}  // namespace consoletest
