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
//   <stem>.autodir   (empty) "auto.txt" is a directory instead of a file
//   <stem>.log       debug-log lines: "+text" must be in the debug log, "-text" must not
// and, for the case, sensorCfg.bin in the working directory when the case has one.
// After every run the debug log's memory report must show no leak and no corruption.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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
    // No sensor plugged in: start-up ends with the discovery status, no text (the
    // automation file, opened last, is not reached).
    {"no_sensor", {{"no_sensor/run", 118}}, true, true, nullptr},
    // A missing automation file is reported at its step, once the session is open
    // (after "Sensor needs to be re-paired."): 603.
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
    // touches and lifts once when finger events are switched on; without a keyboard the
    // navigation wait ends once both events were read.
    {"person",
     {{"pairing/pair", 0}, {"person/capture", 0}, {"person/navigation", 0}, {"person/navigation_unattended", 0}},
     true, false, nullptr, true},
    // Enrolment with one refused touch, the lists; after a restart identify, verify,
    // a stranger (107), removal of the finger.
    {"enrol", {{"pairing/pair", 0}, {"enrol/1", 0}, {"enrol/2", 0}}, true, false, nullptr},
    // Replies cut to one byte after the sensor carried the command out: the commit of an
    // enrolment (the lists and an identification find it); after a restart the finish
    // of an enrolment, and a second enrolment whose commit the sensor refuses; after a
    // restart the delete of a finger; a last restart lists what the sensor holds. An
    // enrolment is listed exactly when its run reported no failure.
    {"lost_reply", {{"lost_reply/1", 0}, {"lost_reply/2", 0}, {"lost_reply/3", 0}, {"lost_reply/4", 0}}, true, false,
     nullptr},
    // A failed read of an enrolment's payload while the users list is built (a cut
    // reply, a refusal, a damaged length): the list fails and leaves the menu; the next
    // one lists both users. A reply damaged so that the payload lacks a tag is read once
    // more: both lists show both users.
    {"failed_read",
     {{"failed_read/enrol", 0}, {"failed_read/data_cut", 0}, {"failed_read/info_refused", 0},
      {"failed_read/data_corrupt", 0}, {"failed_read/tag_corrupt", 0}, {"failed_read/tag_corrupt_high", 0}},
     true, false, nullptr},
    // A delete and an erase whose bookkeeping DB-info request fails, and a refused
    // erase: a failure before the change, or a change the sensor refused, is printed and
    // the next restart still lists the users; after the change the delete and the erase
    // are printed as done, and the next restart lists what the sensor holds.
    {"done_change",
     {{"failed_read/enrol", 0}, {"done_change/delete_refused", 0}, {"done_change/delete_done", 0},
      {"done_change/erase_refused", 0}, {"done_change/erase_done", 0}, {"done_change/list", 0}},
     true, false, nullptr},
    // A template-info reply that names another user's container, or one the sensor does
    // not hold: the delete reads it once more and removes the right container only; the
    // restarts list what the sensor holds.
    {"damaged_reply",
     {{"failed_read/enrol", 0}, {"damaged_reply/delete_other", 0}, {"damaged_reply/list_bob", 0},
      {"damaged_reply/delete_nowhere", 0}, {"done_change/list", 0}},
     true, false, nullptr},
    // An identification whose reply names bob's enrolment under another name or
    // finger (one byte changed: cob, enrolled too; bnb, nobody; bo, cut; cob's finger
    // 1) identifies nobody: 202, never the damaged name; an undamaged reply names bob.
    {"damaged_identify",
     {{"damaged_identify/enrol", 0}, {"damaged_identify/other_user", 0}, {"damaged_identify/nobody", 0},
      {"damaged_identify/cut_name", 0}, {"damaged_identify/finger", 0}, {"damaged_identify/identifies", 0}},
     true, false, nullptr},
    // A users list whose template list names fewer templates than the sensor counts, or
    // whose payload list of a template comes back empty, is read once more and shows
    // both users; one that is short twice fails whole. A list that reads bob's name
    // damaged into cob shows cob; bob's finger, identified in the same run, names bob,
    // and the next list shows bob again. Verified as cob instead, bob's finger is
    // refused (202), and the next list shows bob again too.
    {"damaged_list",
     {{"failed_read/enrol", 0}, {"damaged_list/count", 0}, {"damaged_list/payloads", 0},
      {"damaged_list/count_twice", 0}, {"damaged_list/name_identify", 0},
      {"damaged_list/name_verify", 0}},
     true, false, nullptr},
    // A common-property set whose container's user-info reply reads as an ordinary
    // container, or whose enrolment container's reply reads as the common one, looks
    // once more, replaces the value and makes no second container: the get, also after
    // a restart, reads the value set.
    {"damaged_common",
     {{"failed_read/enrol", 0}, {"damaged_common/set", 0}, {"damaged_common/set_hidden", 0},
      {"damaged_common/set_enrolment", 0}, {"damaged_common/get", 0}},
     true, false, nullptr},
    // Alice's template and the common container hold properties 5 and 7. A set of 7
    // whose read of 5 shows 5's id changed into 7's, and a delete of 7 whose read of the
    // common 5 does the same, leave 5 as it was: a second read shows it is 5's.
    {"damaged_property",
     {{"failed_read/enrol", 0}, {"damaged_property/set", 0}, {"damaged_property/template_set", 0},
      {"damaged_property/common_delete", 0}},
     true, false, nullptr},
    // The sensor leaves during an identification (its reply to the finger check's event
    // configuration held until then) and does not come back: the failed reset is
    // printed, and the list after it fails as the sensor being unavailable.
    {"unplugged", {{"failed_read/enrol", 0}, {"unplugged/identify", 0}}, true, false, nullptr},
    // The README's worked examples: its scenario and automation file together; then
    // its example of a refused row number (a trailing blank) that leaves the EIV menu,
    // so that the next lines erase the database, and a list that shows alice gone.
    {"readme", {{"pairing/pair", 0}, {"readme/run", 0}, {"readme/erase", 0}, {"readme/erased", 0}}, true, false,
     nullptr},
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
    // A failed firmware update leaves the device menu: the next line is a main-menu key.
    {"update_failed", {{"update_failed/run", 0}}, true, false, nullptr},
    // The common-property data line: an empty line is data; an overlong line and the
    // end of standard input are refused, and the database menu goes on with the next
    // answer (Get Common Property shows that nothing was stored).
    {"property_data", {{"property_data/run", 0}, {"property_data/stdin_ended", 0}}, true, false, nullptr},
    // Lines longer than their reader takes: a template-property line of 1024 and one of
    // 5000 characters, and a latency line of 200, are each refused whole (the latency
    // question is asked again); nothing of them is read as a menu key, so alice's
    // enrolment stays.
    {"long_lines", {{"pairing/pair", 0}, {"enrol/1", 0}, {"long_lines/run", 0}}, true, false, nullptr},
    // A user name holding a NUL byte ("alice" NUL "zzz") is refused whole, as a line
    // too long is: the EIV menu is left, the row number that follows is read as a main
    // menu key, and alice's finger stays.
    {"nul_line", {{"pairing/pair", 0}, {"enrol/1", 0}, {"nul_line/run", 0}}, true, false, nullptr},
    // A byte-order mark (and CR LF lines) of a file saved by a Windows editor; a
    // directory given as the automation file cannot be read: 603.
    {"automation_file", {{"automation_file/bom", 0}, {"automation_file/directory", 63}}, true, false, nullptr},
    // The identify loop without a keyboard: after each identification, an answer
    // waiting in the file, or the end of the file, ends the loop as a cancel would, and
    // the answer goes to the menu that follows. A failed finger check in it is printed
    // with its status; then (paired by the first run) a file that ends with the loop,
    // and one whose answers follow it, each identify a finger nobody enrolled once.
    {"identify_loop",
     {{"identify_loop/check_fails", 0}, {"identify_loop/identifies", 0}, {"identify_loop/answers_follow", 0}},
     true, false, nullptr},
    // A navigation wait without a keyboard ends as a cancel would once the file has its
    // next answer ready, or has ended, and the sensor's script waits for the host: at
    // once when nothing touches the sensor, after the tap when one comes later.
    {"navigation_unattended",
     {{"pairing/pair", 0},
      {"navigation_unattended/answers_follow", 0},
      {"navigation_unattended/input_ended", 0},
      {"navigation_unattended/tap", 0}},
     true, false, nullptr},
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
        std::filesystem::remove_all(work + "/auto.txt");
        if (exists(stem + ".auto")) std::filesystem::copy_file(stem + ".auto", work + "/auto.txt");
        if (exists(stem + ".autodir")) std::filesystem::create_directory(work + "/auto.txt");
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
        run.env = runEnvironment(state, debugLog, scenario);
        if (c.noSensor) run.env.emplace_back("ZEL_NO_SENSOR", "1");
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
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.keysTyped);
        EXPECT_TRUE(result.terminalRestored);
        EXPECT_EQ(!run.killWhenLogShows.empty(), result.killed);
        if (!result.killed) {
            const std::string log = readFile(debugLog);
            EXPECT_EQ("", memoryReportProblems(log));
            if (exists(stem + ".log")) {
                std::istringstream lines(readFile(stem + ".log"));
                std::string line;
                while (std::getline(lines, line)) {
                    if (line.size() < 2) continue;
                    const bool found = log.find(line.substr(1)) != std::string::npos;
                    EXPECT_EQ(line[0] == '+', found) << "debug log, " << line;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleE2eTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<E2eCase>& info) { return std::string(info.param.name); });

// A program that drives the console through pipes answers each prompt once it shows:
// every prompt reaches standard output before the console waits for its answer (the
// automation file and the common-property data line both come from standard input).
TEST(ConsoleThroughPipes, EachPromptIsShownBeforeItsAnswerIsRead) {
    zeltest::TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("state").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir.file("work").c_str(), 0700));
    // One touch completes an enrolment.
    writeFile(dir.file("run.scenario"),
              "enrol-touches 1\nwait events\ntouch finger=1 hold=100\nwait acquire\ndelay 100\n"
              "touch finger=1 quality=85\n");
    ProgramRun run;
    run.workDir = dir.file("work");
    run.args = {"-h", "/dev/stdin"};
    run.env = runEnvironment(dir.file("state"), dir.file("debug.log"), dir.file("run.scenario"));
    const std::string succeeded = "\n*****  Operation succeeded  *****\n";
    run.answersAfter = {
        // Pair, then set common property 7.
        {"Input file path for automation /dev/stdin \n", "5\n1\n0\n7\n2\n"},
        {"Enter Property Id:", "7\n"},
        {"Enter Property Data:", "blue sky\n"},
        // Enrol alice, finger 2.
        {succeeded, "0\n1\na\n"},
        {"Please enter User name \n", "alice\n"},
        {"User ID: alice ", "2\n"},
        // Set property 7 of her template.
        {"Progress: 100 \n", "i\n"},
        {"Please enter User name \n", "alice\n"},
        {"Please enter the row number from above table: \n", "1\n"},
        {"Please enter property id: ", "7\n"},
        {"Enter property data: ", "hello\n"},
        {succeeded, "0\n0\n"},
    };
    run.timeLimitMs = 60000;
    const ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_FALSE(result.timedOut) << result.out;
    EXPECT_TRUE(result.answersGiven);
    EXPECT_EQ(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.out.find("Enter property data: " + succeeded)) << result.out;
    EXPECT_EQ("", memoryReportProblems(readFile(dir.file("debug.log"))));
}

// Without a keyboard, a line written to the pipe ends the identify loop after the
// identification under way and ends a navigation wait, each as a cancel would; the
// line then goes to the menu. The pipe stays open until the menu shows again, so
// neither ends by the end of the input.
TEST(ConsoleThroughPipes, AnAnswerEndsTheIdentifyLoopAndTheNavigationWait) {
    zeltest::TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("state").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir.file("work").c_str(), 0700));
    ProgramRun run;
    run.workDir = dir.file("work");
    run.args = {"/dev/stdin"};  // menus shown: each one shows when a wait has ended
    // No scenario file: the default one touches for every identification, and touches
    // and lifts once when navigation entry a switches finger events on.
    run.env = runEnvironment(dir.file("state"), dir.file("debug.log"), "");
    const std::string eivMenuEnd = "[ k ]  Delete Template property\n[ 0 ]  Exit\n";
    const std::string navMenuEnd = "[ d ]  ALL (TDL and swipe)\n[ 0 ]  Exit\n";
    run.answersAfter = {
        // Pair, then the identify loop.
        {"Input file path for automation /dev/stdin \n", "5\n1\n0\n1\nc\n"},
        {"zelUtilAuthImage is failed with error 107 \n", "0\n"},
        // The loop has ended: the EIV menu reads the answer and is left; navigation a.
        {eivMenuEnd, "2\na\n"},
        {"EVENT_FINGER_UP\n", "0\n"},
        // The wait has ended: the navigation menu reads the answer and is left.
        {navMenuEnd, "0\n"},
    };
    run.timeLimitMs = 60000;
    const ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_FALSE(result.timedOut) << result.out;
    EXPECT_TRUE(result.answersGiven) << result.out;
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("", memoryReportProblems(readFile(dir.file("debug.log"))));
}

// Services and job runners start programs with standard input, output or error closed.
// The console then runs as with the null device in their place: a closed input reads
// as ended, so the run ends (here the common-property data line, which is read from
// standard input, is refused), and nothing meant for a closed output lands in a state
// file (the debug log goes to standard error). Each of the three closed alone, and all
// three.
TEST(ConsoleWithClosedDescriptors, TheRunEndsAndNoStateFileTakesAMessage) {
    const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}};
    const std::string banner = "\n*****  Database API   *****\n";
    const std::string refused = "Property data is read from standard input; none was given.";
    const std::string report = "Memory Statistics";
    for (const std::vector<int>& closed : cases) {
        std::string name = "closed:";
        for (int fd : closed) name += " " + std::to_string(fd);
        SCOPED_TRACE(name);
        auto isClosed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
        zeltest::TempDir dir;
        const std::string state = dir.file("state");
        ASSERT_EQ(0, mkdir(state.c_str(), 0700));
        ASSERT_EQ(0, mkdir(dir.file("work").c_str(), 0700));
        writeFile(dir.file("run.scenario"), "");
        // Database menu: set common property 7 (its data from standard input), leave.
        writeFile(dir.file("work/auto.txt"), "7\n2\n7\n0\n0\n");
        ProgramRun run;
        run.workDir = dir.file("work");
        run.args = {"-h", "auto.txt"};
        run.env = runEnvironment(state, "stderr", dir.file("run.scenario"));
        run.closedDescriptors = closed;
        run.timeLimitMs = 60000;
        const ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, run);
        ASSERT_TRUE(result.error.empty()) << result.error;
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(0, result.exitCode);
        if (!isClosed(1)) {
            EXPECT_NE(std::string::npos, result.out.find(banner + "Enter Property Id:Enter Property Data:" + refused))
                << result.out;
        }
        if (!isClosed(2)) {
            EXPECT_NE(std::string::npos, result.err.find(report)) << result.err;
            EXPECT_EQ("", memoryReportProblems(result.err));
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
            if (!entry.is_regular_file()) continue;
            const std::string text = readFile(entry.path().string());
            for (const std::string& message : {banner, refused, report})
                EXPECT_EQ(std::string::npos, text.find(message)) << entry.path() << " holds \"" << message << "\"";
        }
    }
}

}  // namespace
}  // namespace consoletest
