// End-to-end runs of the real zelEngTest program against the virtual sensor: each case
// is one or more runs in one machine-state directory (so a later run finds what an
// earlier one stored: enrolments, pairing data). Each run is a row of files under
// e2e/<case>/:
//   <stem>.auto      the automation file (given as "auto.txt"; missing: a name that
//                    does not exist)
//   <stem>.scenario  the virtual sensor's script ($ZEL_SENSOR_SCENARIO; missing: an
//                    empty one, so that nothing touches the sensor; a case may ask
//                    for no scenario file at all, and so for the default one)
//   <stem>.expected  standard output, written from the console's texts
//   <stem>.stdin     standard input (the common-property data line), else /dev/null
//   <stem>.env       more environment, "NAME=value" per line
//   <stem>.keys      keys typed on a pseudo-terminal, "text<TAB>key" per line (ESC
//                    for the escape key): each once standard output shows the text
//   <stem>.stderr    standard error (missing: none at all)
//   <stem>.kill      a text of the debug log: the run is killed as soon as the log
//                    shows it (its exit code is then -1, and it leaves no memory
//                    report), as a kill or a power loss would end it at that step
// and, for the case, sensorCfg.bin in the working directory when the case has one.
// After every run the debug log's memory report must show no leak and no corruption.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "programRun.h"
#include "zelTest.h"

namespace consoletest {
namespace {

struct RunRow {
    const char* stem;  // "<case>/<stem>" under e2e/
    int exitCode;
};

struct E2eCase {
    const char* name;
    std::vector<RunRow> runs;
    bool hideMenus;
    bool noSensor;
    const char* needs;  // why the case cannot run yet, or null
    bool personScenario = false;  // no scenario file: the default one that serves a person
};

// The sensor of every run is a new one (provisioning state 3, not paired), which
// refuses whatever needs its secure channel: cases that use it start with the run
// "pairing/pair" (main menu 5, entry 1), and the next run opens the channel at
// start-up (a run that pairs opens it at its first command that needs it).
const E2eCase kCases[] = {
    // No sensor plugged in: start-up ends with the discovery status, no text.
    {"no_sensor", {{"no_sensor/run", 118}}, true, true, nullptr},
    // A missing automation file is reported before the sensor is opened (no
    // "Sensor needs to be re-paired.", which opening this unpaired sensor prints): 603.
    {"missing_automation", {{"missing_automation/run", 63}}, true, false, nullptr},
    // Every menu shown; invalid keys; the latency entry's two texts.
    {"menus", {{"menus/run", 0}}, false, false, nullptr},
    // Device information, the three capture modes, the LED, the placeholders.
    {"device", {{"pairing/pair", 0}, {"device/run", 0}}, true, false, nullptr},
    // "sensorCfg.bin" in the working directory goes to the engine, which refuses it.
    {"sensor_config", {{"sensor_config/run", 0}}, true, false, nullptr},
    // Latency tables switched on and off; with this sensor module they have no data.
    {"latency", {{"pairing/pair", 0}, {"latency/run", 0}}, true, false, nullptr},
    // Sensor sessions through the platform driver.
    {"session", {{"session/run", 0}}, true, false, nullptr},
    // Navigation events of the four entries, each ended with ESC; a failed event read.
    {"navigation", {{"pairing/pair", 0}, {"navigation/run", 0}}, true, false, nullptr},
    // A script (CR LF lines) that ends without choosing exit.
    {"no_exit", {{"no_exit/run", 0}}, true, false, nullptr},
    // No scenario file: the default one touches shortly after each capture starts, and
    // touches and lifts once when finger events are switched on.
    {"person", {{"pairing/pair", 0}, {"person/capture", 0}, {"person/navigation", 0}}, true, false, nullptr, true},
    // Enrolment with one refused touch, the lists; after a restart identify, verify,
    // a stranger (107), removal of the finger.
    {"enrol", {{"pairing/pair", 0}, {"enrol/1", 0}, {"enrol/2", 0}}, true, false, nullptr},
    // Replies cut to one byte: the commit of an enrolment (then the lists, an
    // identification and a new enrolment of the finger), after a restart the delete of
    // a finger; a last restart lists what the sensor holds.
    {"lost_reply", {{"lost_reply/1", 0}, {"lost_reply/2", 0}, {"lost_reply/3", 0}}, true, false, nullptr},
    // The README's worked examples: its scenario and automation file together.
    {"readme", {{"pairing/pair", 0}, {"readme/run", 0}}, true, false, nullptr},
    // Template and common properties, erase.
    {"properties", {{"pairing/pair", 0}, {"enrol/1", 0}, {"properties/2", 0}}, true, false, nullptr},
    // A new sensor refuses enrolment and identification until it is paired; after a
    // restart with the stored pairing data a capture, an enrolment and an
    // identification run over the channel; unpairing makes them refuse again, also
    // after a restart without pairing data.
    {"pairing", {{"pairing/1", 0}, {"pairing/2", 0}, {"pairing/3", 0}, {"pairing/4", 0}}, true, false, nullptr},
    // Firmware update: a sensor with an older build is updated; then its firmware is current.
    {"update", {{"update/older", 0}, {"update/current", 0}}, true, false, nullptr},
    // A capture during which the sensor resets itself, or is unplugged and plugged in
    // again, is taken again and completes: paired in the same run, paired from the
    // registry, and paired again after unpairing in the same run.
    {"recovery", {{"recovery/1", 0}, {"recovery/2", 0}, {"recovery/3", 0}, {"recovery/4", 0}}, true, false, nullptr},
    // A firmware update killed while the sensor is in its boot loader: the next start
    // says on standard error how to finish it, and the device menu's update does.
    {"interrupted_update", {{"interrupted_update/1", -1}, {"interrupted_update/2", 0}}, true, false, nullptr},
};

// Test names and failure lines show the case by its name.
void PrintTo(const E2eCase& c, std::ostream* os) { *os << c.name; }

std::string dataPath(const std::string& relative) { return std::string(ZEL_CONSOLE_E2E_DIR) + "/" + relative; }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// "Line N: expected ... / actual ..." at the first line that differs.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    std::istringstream e(expected);
    std::istringstream a(actual);
    std::string el;
    std::string al;
    for (int line = 1;; ++line) {
        const bool eMore = static_cast<bool>(std::getline(e, el));
        const bool aMore = static_cast<bool>(std::getline(a, al));
        if (!eMore && !aMore) return "(they differ in their last newline)";
        if (eMore != aMore || el != al) {
            return "line " + std::to_string(line) + ":\n  expected: " + (eMore ? "\"" + el + "\"" : "(end)") +
                   "\n  actual:   " + (aMore ? "\"" + al + "\"" : "(end)");
        }
    }
}

std::vector<std::pair<std::string, std::string>> readKeys(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string key = line.substr(tab + 1);
        if (key == "ESC") key = "\x1b";
        // A text's "\n" stands for a newline.
        std::string text;
        const std::string raw = line.substr(0, tab);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
                text += '\n';
                ++i;
            } else {
                text += raw[i];
            }
        }
        keys.emplace_back(text, key);
    }
    return keys;
}

class ConsoleE2eTest : public ::testing::TestWithParam<E2eCase> {};

TEST_P(ConsoleE2eTest, StandardOutputAndMemoryReport) {
    const E2eCase& c = GetParam();
    if (c.needs != nullptr) GTEST_SKIP() << c.needs;
    zeltest::TempDir dir;
    const std::string state = dir.file("state");
    ASSERT_EQ(0, mkdir(state.c_str(), 0700));
    const std::string work = dir.file("work");
    ASSERT_EQ(0, mkdir(work.c_str(), 0700));
    const std::string caseDir = dataPath(c.name);
    if (exists(caseDir + "/sensorCfg.bin")) {
        std::filesystem::copy_file(caseDir + "/sensorCfg.bin", work + "/sensorCfg.bin");
    }
    int index = 0;
    for (const RunRow& r : c.runs) {
        SCOPED_TRACE(r.stem);
        ++index;
        const std::string stem = dataPath(r.stem);
        ProgramRun run;
        run.workDir = work;
        std::filesystem::remove(work + "/auto.txt");
        if (exists(stem + ".auto")) std::filesystem::copy_file(stem + ".auto", work + "/auto.txt");
        if (c.hideMenus) run.args.push_back("-h");
        run.args.push_back("auto.txt");
        std::string scenario = stem + ".scenario";
        if (c.personScenario) {
            scenario = "";
        } else if (!exists(scenario)) {
            scenario = dir.file("empty.scenario");
            writeFile(scenario, "");
        }
        const std::string debugLog = dir.file("debug-" + std::to_string(index) + ".log");
        run.env = {{"ZEL_STATE_DIR", state},
                   {"ZEL_DEBUG_OUTPUT", debugLog},
                   {"ZEL_SENSOR_SCENARIO", scenario},
                   {"ZEL_SENSOR_FINGER", ""},
                   {"ZEL_NO_SENSOR", c.noSensor ? "1" : ""}};
        if (exists(stem + ".env")) {
            std::istringstream lines(readFile(stem + ".env"));
            std::string line;
            while (std::getline(lines, line)) {
                const size_t equals = line.find('=');
                if (equals != std::string::npos) run.env.emplace_back(line.substr(0, equals), line.substr(equals + 1));
            }
        }
        if (exists(stem + ".stdin")) run.stdinFile = stem + ".stdin";
        if (exists(stem + ".kill")) {
            run.killWhenLogShows = readFile(stem + ".kill");
            while (!run.killWhenLogShows.empty() && run.killWhenLogShows.back() == '\n') run.killWhenLogShows.pop_back();
            run.logPath = debugLog;
        }
        if (exists(stem + ".keys")) {
            run.withTerminal = true;
            run.keysAfter = readKeys(stem + ".keys");
        }
        const ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, run);
        ASSERT_TRUE(result.error.empty()) << result.error;
        const std::string expected = readFile(stem + ".expected");
        EXPECT_EQ(expected, result.out) << firstDifference(expected, result.out);
        const std::string expectedErr = exists(stem + ".stderr") ? readFile(stem + ".stderr") : std::string();
        EXPECT_EQ(expectedErr, result.err) << firstDifference(expectedErr, result.err);
        EXPECT_EQ(r.exitCode, result.exitCode);
        EXPECT_TRUE(result.keysTyped);
        EXPECT_TRUE(result.terminalRestored);
        EXPECT_EQ(!run.killWhenLogShows.empty(), result.killed);
        if (!result.killed) {
            EXPECT_EQ("", memoryReportProblems(readFile(debugLog)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleE2eTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<E2eCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace consoletest
