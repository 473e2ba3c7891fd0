// The real program on a pseudo-terminal: ESC, and 'x', typed while a capture waits for
// a finger cancel it; the terminal's settings are those of before once the program
// has ended (the keyboard is only switched to single keys for each poll).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "programRun.h"
#include "zelTest.h"

namespace consoletest {
namespace {

TEST(ConsoleTerminal, EscapeAndXCancelACaptureAndTheTerminalIsRestored) {
    zeltest::TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("state").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir.file("work").c_str(), 0700));
    writeFile(dir.file("empty.scenario"), "");
    ProgramRun run;
    run.workDir = dir.file("work");
    run.args = {"-h", "auto.txt"};
    run.env = {{"ZEL_STATE_DIR", dir.file("state")},
               {"ZEL_DEBUG_OUTPUT", dir.file("debug.log")},
               {"ZEL_SENSOR_SCENARIO", dir.file("empty.scenario")},
               {"ZEL_NO_SENSOR", ""}};
    // The new sensor is paired first (main menu 5, entry 1): captures need its channel.
    writeFile(dir.file("work/auto.txt"), "5\n1\n0\n0\n");
    ProgramResult pairing = runProgram(ZEL_ENGTEST_PROGRAM, run);
    ASSERT_TRUE(pairing.error.empty()) << pairing.error;
    ASSERT_EQ(0, pairing.exitCode);
    ASSERT_NE(std::string::npos, pairing.out.find("Device successfully paired.\n")) << pairing.out;
    // Two captures in the device menu; nobody touches the sensor.
    writeFile(dir.file("work/auto.txt"), "4\nb\n1\n4\nb\n2\n0\n");
    run.withTerminal = true;
    const std::string place = "Place your finger (Press <ESC> or <x + Enter> to cancel)...\n";
    run.keysAfter = {{place, "\x1b"}, {place, "x"}};
    ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_TRUE(result.keysTyped);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_TRUE(result.terminalRestored);

    // The input thread's line comes when its stop request was made: somewhere after the
    // prompt of each capture. Taken out, the rest is the main thread's in order.
    const std::string stopped = "zelUtilStopCapture succeed\n";
    std::string out = result.out;
    size_t searchFrom = 0;
    for (int capture = 0; capture < 2; ++capture) {
        const size_t prompt = out.find(place, searchFrom);
        ASSERT_NE(std::string::npos, prompt);
        const size_t line = out.find(stopped, prompt);
        ASSERT_NE(std::string::npos, line) << out;
        out.erase(line, stopped.size());
        searchFrom = prompt + place.size();
    }
    const std::string banner = "*****  Others (GetDeviceInfo, Capture Print, MFW update ...)  ***** \n";
    const std::string cancelled = place + "ZELUTIL_TEST:EVT_CAPTURE_STATUS_COMPLETED\n" +
                                  "The fingerprint capture was stopped." +
                                  "\n*****  Operation failed  with (103) result code*****\n";
    EXPECT_EQ("Input file path for automation auto.txt \n" + banner + cancelled + banner + cancelled, out);
    EXPECT_EQ("", memoryReportProblems(readFile(dir.file("debug.log"))));
}

}  // namespace
}  // namespace consoletest
