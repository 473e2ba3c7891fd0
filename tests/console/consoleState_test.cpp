// The real zelEngTest program on one machine-state directory as users meet it: a
// second console on the same directory, damaged state files, a sensor paired again
// behind the host's back, a file system that refuses writes. Standard output is
// compared with the console's own texts; standard error must name the file at fault
// and the way out; the next run must work without files deleted by hand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "engTest.h"
#include "programRun.h"
#include "sensorHost.h"
#include "virtualSensor/flashStore.h"
#include "winapi/hooks.h"
#include "winapi/registry.h"
#include "zelTest.h"

namespace consoletest {
namespace {

const char kStarted[] = "Input file path for automation auto.txt \n";
const char kNeedsPairing[] = "Sensor needs to be re-paired.\n";
const char kSecurityMenu[] = "\n*****  Device Security Operations ***** \n";
const char kPaired[] = "\n*****    Pair Device     *****\nDevice successfully paired.\n";
const char kUnpaired[] = "\n*****    Unpair Device   *****\nDevice successfully unpaired\n";

// Automation files.
const char kPair[] = "5\n1\n0\n0\n";
const char kUnpairAndPair[] = "5\n2\n1\n0\n0\n";
const char kNothing[] = "0\n";

// A finger that enrols (four good touches, each after the console's finger check).
std::string enrolScenario(int finger) {
    const std::string touch = "touch finger=" + std::to_string(finger) + " quality=85";
    std::string text = "wait events\n" + touch + " hold=5\n";
    for (int i = 0; i < 4; ++i) text += "wait acquire\n" + touch + "\nwait events\nlift\n";
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Outcome {
    std::string out;
    std::string err;
    int exitCode = -1;
};

class ConsoleStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = dir_.file("state");
        work_ = dir_.file("work");
        ASSERT_EQ(0, mkdir(state_.c_str(), 0700));
        ASSERT_EQ(0, mkdir(work_.c_str(), 0700));
    }

    std::string stateFile(const std::string& name) const { return state_ + "/" + name; }

    std::vector<std::pair<std::string, std::string>> environment(const std::string& scenario,
                                                                  const std::string& debugLog) const {
        return {{"ZEL_STATE_DIR", state_},   {"ZEL_DEBUG_OUTPUT", debugLog}, {"ZEL_SENSOR_SCENARIO", scenario},
                {"ZEL_SENSOR_FINGER", ""},   {"ZEL_NO_SENSOR", ""},          {"ZEL_SENSOR_BUILD", ""}};
    }

    // One run of the program with this automation file and sensor scenario. Its memory
    // report must show no leak, unless it is refused at once (no report is printed) or
    // may write only files up to `fileSizeLimit` bytes (the debug log would not fit).
    Outcome run(const std::string& automation, const std::string& scenario = "", unsigned long fileSizeLimit = 0,
                bool refused = false) {
        ++runs_;
        const std::string scenarioFile = dir_.file("run" + std::to_string(runs_) + ".scenario");
        const std::string debugLog =
            fileSizeLimit == 0 && !refused ? dir_.file("run" + std::to_string(runs_) + ".log") : "";
        writeFile(scenarioFile, scenario);
        writeFile(work_ + "/auto.txt", automation);
        ProgramRun program;
        program.workDir = work_;
        program.args = {"-h", "auto.txt"};
        program.env = environment(scenarioFile, debugLog);
        program.fileSizeLimit = fileSizeLimit;
        const ProgramResult result = runProgram(ZEL_ENGTEST_PROGRAM, program);
        EXPECT_TRUE(result.error.empty()) << result.error;
        if (!debugLog.empty()) {
            EXPECT_EQ("", memoryReportProblems(readFile(debugLog)));
        }
        return {result.out, result.err, result.exitCode};
    }

    // Pairs the sensor; the next start finds the pairing.
    void pair() {
        const Outcome paired = run(kPair);
        ASSERT_EQ(std::string(kNeedsPairing) + kStarted + kSecurityMenu + kPaired, paired.out);
        ASSERT_EQ(0, paired.exitCode);
    }

    // A start that finds everything in order, and no temporary file left anywhere.
    void expectCleanStart() {
        const Outcome clean = run(kNothing);
        EXPECT_EQ(kStarted, clean.out);
        EXPECT_EQ("", clean.err);
        EXPECT_EQ(0, clean.exitCode);
        for (const auto& entry : std::filesystem::directory_iterator(state_))
            EXPECT_FALSE(contains(entry.path().filename().string(), ".tmp")) << entry.path();
    }

    zeltest::TempDir dir_;
    std::string state_;
    std::string work_;
    int runs_ = 0;
};

// A console keeps its state directory for its whole life: a second one started on it
// is refused at once, touching nothing, with a message naming the directory.
TEST_F(ConsoleStateTest, ASecondConsoleOnTheStateDirectoryIsRefused) {
    pair();
    // The first console waits for its menu keys on standard input.
    int keys[2];
    ASSERT_EQ(0, pipe2(keys, O_CLOEXEC));
    const std::string debugLog = dir_.file("first.log");
    const std::string scenario = dir_.file("first.scenario");
    writeFile(scenario, "");
    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        envMap[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    for (const auto& kv : environment(scenario, debugLog)) {
        if (kv.second.empty())
            envMap.erase(kv.first);
        else
            envMap[kv.first] = kv.second;
    }
    std::vector<std::string> envText;
    for (const auto& kv : envMap) envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(&text[0]);
    envp.push_back(nullptr);
    const std::string program = ZEL_ENGTEST_PROGRAM;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t first = fork();
    if (first == 0) {
        dup2(keys[0], 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    close(keys[0]);
    ASSERT_GT(first, 0);
    // Until the first console holds the directory.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < end) {
        const int fd = open(stateFile("console.lock").c_str(), O_RDONLY | O_CLOEXEC);
        held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) close(fd);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(held);

    const Outcome second = run(kPair, "", 0, true);
    EXPECT_EQ(2, second.exitCode);
    EXPECT_EQ("", second.out);
    EXPECT_EQ("zelEngTest: state directory " + state_ +
                  " is in use by another zelEngTest; one program at a time may use it: end the other one, or give "
                  "this one a directory of its own with ZEL_STATE_DIR\n",
              second.err);

    close(keys[1]);  // the end of its input ends the first console
    int status = 0;
    ASSERT_EQ(first, waitpid(first, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("", memoryReportProblems(readFile(debugLog)));
    expectCleanStart();
}

// A damaged registry hive is named on standard error and set aside whole; the registry
// starts empty, so pairing works again at once and the next start is clean.
TEST_F(ConsoleStateTest, ADamagedHiveIsNamedSetAsideAndPairingWorksAgain) {
    const std::pair<const char*, std::function<std::string(const std::string&)>> damages[] = {
        {"truncated in a value", [](const std::string& hive) {
             return hive.substr(0, hive.find("PairingData=binary:") + 19 + 11);
         }},
        {"magic line changed", [](const std::string& hive) { return "# " + hive.substr(2); }},
        {"not a hex digit", [](const std::string& hive) {
             std::string bad = hive;
             bad[bad.find("PairingData=binary:") + 25] = 'g';
             return bad;
         }},
        {"zero bytes appended", [](const std::string& hive) { return hive + std::string(16, '\0'); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.first);
        std::filesystem::remove_all(state_);
        ASSERT_EQ(0, mkdir(state_.c_str(), 0700));
        pair();
        const std::string hive = stateFile("registry.hive");
        const std::string damaged = damage.second(readFile(hive));
        writeFile(hive, damaged);

        const Outcome again = run(kPair);
        EXPECT_EQ(std::string(kNeedsPairing) + kStarted + kSecurityMenu + kPaired, again.out);
        EXPECT_EQ(0, again.exitCode);
        const std::vector<std::string> aside = zeltest::namesStartingWith(state_, "registry.hive.damaged-");
        ASSERT_EQ(1u, aside.size());
        EXPECT_EQ(damaged, readFile(stateFile(aside[0])));
        EXPECT_TRUE(contains(again.err, "zelEngTest: registry hive " + hive + " is damaged (corrupt at line "))
            << again.err;
        EXPECT_TRUE(contains(again.err, "it was moved aside to " + stateFile(aside[0]) +
                                            " and the registry starts empty. The pairing data it held is not "
                                            "used: pair the sensor again (main menu 5, entry 1).\n"))
            << again.err;
        expectCleanStart();
    }
}

// A data-protection key file of the wrong size is named and set aside whole, and a new
// key made. Pairing data sealed under the old key no longer opens the sensor: the
// start says so with the way out, and unpairing then pairing works.
TEST_F(ConsoleStateTest, ADamagedKeyFileIsNamedSetAsideAndPairingWorksAgain) {
    pair();
    const std::string key = stateFile("dpapi.key");
    writeFile(key, std::string(16, 'k'));

    const Outcome again = run(kUnpairAndPair);
    EXPECT_EQ(std::string(kNeedsPairing) + kStarted + kSecurityMenu + kUnpaired + kPaired, again.out);
    EXPECT_EQ(0, again.exitCode);
    const std::vector<std::string> aside = zeltest::namesStartingWith(state_, "dpapi.key.damaged-");
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(std::string(16, 'k'), readFile(stateFile(aside[0])));
    EXPECT_TRUE(contains(again.err, "zelEngTest: data-protection key " + key +
                                        " is damaged (16 bytes, not 32); it was moved aside to " +
                                        stateFile(aside[0]) + " and a new key is made."))
        << again.err;
    EXPECT_TRUE(contains(again.err, "zelEngTest: the sensor does not accept the pairing data kept in the registry"))
        << again.err;
    expectCleanStart();

    // Without stored pairing data, pairing alone works at once.
    ASSERT_EQ(std::string(kStarted) + kSecurityMenu + kUnpaired, run("5\n2\n0\n0\n").out);
    writeFile(key, "");
    const Outcome fresh = run(kPair);
    EXPECT_EQ(std::string(kNeedsPairing) + kStarted + kSecurityMenu + kPaired, fresh.out);
    EXPECT_TRUE(contains(fresh.err, "zelEngTest: data-protection key " + key + " is damaged (0 bytes, not 32)"));
    expectCleanStart();
}

// A sensor that no longer holds the host's pairing (its flash from before a later
// pairing) refuses the channel: the start says what failed and the way out, and
// unpairing then pairing works without files deleted by hand.
TEST_F(ConsoleStateTest, APairingTheSensorNoLongerHoldsIsNamedWithTheWayOut) {
    pair();
    const std::string flash = stateFile("virtual-sensor-VS0001.flash");
    const std::string before = readFile(flash);
    ASSERT_EQ(std::string(kStarted) + kSecurityMenu + kUnpaired + kPaired, run(kUnpairAndPair).out);
    writeFile(flash, before);

    const Outcome refused = run(kNothing);
    EXPECT_EQ(std::string(kNeedsPairing) + kStarted, refused.out);
    EXPECT_EQ(0, refused.exitCode);
    EXPECT_EQ("zelEngTest: the sensor does not accept the pairing data kept in the registry (SOFTWARE\\Brel\\Security, "
              "PairingData): the sensor was paired again since, or the data can no longer be unsealed. Unpair, then "
              "pair again: main menu 5, entry 2, then entry 1.\n",
              refused.err);
    EXPECT_EQ(std::string(kNeedsPairing) + kStarted + kSecurityMenu + kUnpaired + kPaired, run(kUnpairAndPair).out);
    expectCleanStart();
}

// A flash file whose digest does not match is refused and left as it is: the program
// ends with status 1, naming the file and the way to a new sensor. Following it (the
// file moved aside), the next start makes a new sensor, which is paired again: unpair,
// then pair, as the start says for the pairing data the registry still holds.
TEST_F(ConsoleStateTest, ADamagedFlashFileIsNamedWithTheWayToANewSensor) {
    pair();
    const std::string flash = stateFile("virtual-sensor-VS0001.flash");
    std::string damaged = readFile(flash);
    ASSERT_GT(damaged.size(), 40u);
    damaged[20] ^= 1;
    writeFile(flash, damaged);

    const Outcome refused = run(kNothing, "", 0, true);
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_EQ("", refused.out);
    EXPECT_EQ("zelEngTest: the virtual sensor cannot be plugged in: flash file \"" + flash +
                  "\" refused: flash file damaged (digest mismatch). The file is left as it is. To start with a new "
                  "sensor instead, move it aside (for example to \"" + flash +
                  ".damaged\"): the new sensor must be paired again and holds no enrolments.\n",
              refused.err);
    EXPECT_EQ(damaged, readFile(flash));

    ASSERT_EQ(0, rename(flash.c_str(), (flash + ".damaged").c_str()));
    const Outcome fresh = run(kUnpairAndPair);
    EXPECT_EQ(std::string(kNeedsPairing) + kStarted + kSecurityMenu + kUnpaired + kPaired, fresh.out);
    EXPECT_EQ(0, fresh.exitCode);
    EXPECT_TRUE(contains(fresh.err, "zelEngTest: the sensor does not accept the pairing data kept in the registry"))
        << fresh.err;
    expectCleanStart();
}

// A file system that refuses writes (here the files may not grow beyond 2 KiB, which
// the flash file already has) fails the change that needs one, names the file and the
// system error, and loses nothing stored before.
TEST_F(ConsoleStateTest, AWriteTheFileSystemRefusesNamesTheFileAndLosesNothing) {
    pair();
    const char enrolAlice[] = "1\na\nalice\n2\n0\n0\n";
    const char listUsers[] = "1\nf\n0\n0\n";
    ASSERT_TRUE(contains(run(enrolAlice, enrolScenario(2)).out, "Progress: 100 \n"));

    const Outcome full = run("1\na\nbob\n3\n0\n0\n", enrolScenario(3), 2048);
    EXPECT_EQ(0, full.exitCode);
    EXPECT_FALSE(contains(full.out, "Progress: 100 \n"));
    EXPECT_TRUE(contains(full.err, "zelEngTest: virtual sensor: the flash was not written: cannot write temporary "
                                   "flash file \"" + stateFile("virtual-sensor-VS0001.flash.tmp-")))
        << full.err;
    EXPECT_TRUE(contains(full.err, std::string(strerror(EFBIG)) + "; it keeps what it held\n")) << full.err;

    const Outcome after = run(listUsers);
    EXPECT_TRUE(contains(after.out, "Number of users = 1\nalice\n")) << after.out;
    expectCleanStart();
}

// ---- Kills at random moments ---------------------------------------------------------

const char kCrashDirVariable[] = "ZEL_CRASH_WORK_DIR";
const char kCrashAutomationVariable[] = "ZEL_CRASH_AUTOMATION";

// The child's side of the crash loop: the whole console in this process (the time-scale
// hook makes its waits short), on the state directory and automation file the parent
// prepared, until the parent kills it or it ends.
TEST(ConsoleCrashChild, RunAsChild) {
    const char* work = getenv(kCrashDirVariable);
    if (work == nullptr) GTEST_SKIP() << "runs only as a child of the crash loop";
    setenv("ZEL_STATE_DIR", (std::string(work) + "/state").c_str(), 1);
    winapi::stateDirReset();
    winapi::timeScaleSet(0.01);
    SensorHost host;
    std::string error;
    ASSERT_TRUE(host.start(&error)) << error;
    const char* named = getenv(kCrashAutomationVariable);
    const std::string automation = named != nullptr ? named : std::string(work) + "/crash.auto";
    char* argv[] = {const_cast<char*>("zelEngTest"), const_cast<char*>("-h"), const_cast<char*>(automation.c_str()),
                    nullptr};
    EXPECT_EQ(0u, zelEngTest(3, argv, environ));
    host.stop();
}

// Consoles killed at random moments of unpairing and pairing, of an enrolment and of a
// firmware update leave no temporary copy behind and a state that loads: the next
// console starts on it, finds every file whole, and sets nothing aside. Each round
// begins with a new sensor of an older firmware build, so that the update has work to
// do until a run completes it, and kills one console in each of kSlices equal parts of
// a whole run (measured at the round's start), at a random moment of its part. Rounds
// go on while the wall-time budget lasts, up to kMaxRounds; the first one always runs,
// so every part of the run is killed at least once however loaded the machine is.
TEST(ConsoleCrashLoop, KillsAtRandomMomentsLeaveNoCopyAndAStateThatLoads) {
    using Clock = std::chrono::steady_clock;
    const int kSlices = 25;
    const int kMaxRounds = 8;
    const auto kBudget = std::chrono::seconds(40);
    const auto begun = Clock::now();
    zeltest::TempDir work;
    writeFile(work.file("crash.auto"), "5\n2\n1\n0\n1\na\nuser\n2\n0\n4\nc\n0\n0\n");
    writeFile(work.file("crash.scenario"), enrolScenario(2));
    // The next console: first the update again (a killed one leaves the sensor in its
    // boot loader), then a new pairing.
    writeFile(work.file("final.auto"), "4\nc\n0\n5\n2\n1\n0\n0\n");
    const std::vector<std::string> env = {std::string(kCrashDirVariable) + "=" + work.path(),
                                          "ZEL_SENSOR_SCENARIO=" + work.file("crash.scenario"),
                                          "ZEL_SENSOR_BUILD=3235000", "ZEL_SENSOR_FINGER=", "ZEL_DEBUG_OUTPUT="};
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    const std::string state = work.file("state");
    int rounds = 0, kills = 0;
    for (; rounds < kMaxRounds && (rounds == 0 || Clock::now() - begun < kBudget); ++rounds) {
        // How long a whole run takes now (on a directory of its own): the kills fall
        // within it.
        std::filesystem::remove_all(state);
        ASSERT_EQ(0, mkdir(state.c_str(), 0700));
        const auto started = Clock::now();
        ASSERT_EQ(0, zeltest::runSelf("ConsoleCrashChild.RunAsChild", env)) << "round " << rounds;
        std::chrono::duration<double, std::micro> whole = Clock::now() - started;
        std::filesystem::remove_all(state);
        ASSERT_EQ(0, mkdir(state.c_str(), 0700));
        int killed = 0;
        for (int slice = 0; slice < kSlices; ++slice) {
            const auto moment = whole * ((slice + within(random)) / kSlices);
            const pid_t child = zeltest::startSelf("ConsoleCrashChild.RunAsChild", env, true);
            ASSERT_GT(child, 0);
            std::this_thread::sleep_for(moment);
            kill(child, SIGKILL);
            if (zeltest::waitChild(child) == 128 + SIGKILL) {
                ++killed;
            } else {
                // This run was done sooner: the parts that follow fall within it.
                whole = moment;
            }
        }
        kills += killed;
        // Not vacuous: most moments fell within a console's run.
        EXPECT_LE(kSlices / 2, killed) << "round " << rounds;
        // The next console finds a state that loads, and works on it.
        std::vector<std::string> finalEnv = env;
        finalEnv.push_back(std::string(kCrashAutomationVariable) + "=" + work.file("final.auto"));
        EXPECT_EQ(0, zeltest::runSelf("ConsoleCrashChild.RunAsChild", finalEnv)) << "round " << rounds;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(state)) {
            const std::string name = entry.path().filename().string();
            if (contains(name, ".tmp") || contains(name, ".damaged") || name.rfind("registry.hive.", 0) == 0)
                left.push_back(name);
        }
        EXPECT_EQ(std::vector<std::string>(), left) << "round " << rounds;
        std::string canonical;
        EXPECT_TRUE(winapi::registryParseHiveText(readFile(state + "/registry.hive"), &canonical));
        EXPECT_TRUE(contains(canonical, "PairingData=binary:")) << "round " << rounds;
        vsensor::FlashStore flash(state + "/virtual-sensor-VS0001.flash");
        vsensor::FlashImage image;
        std::string why;
        EXPECT_EQ(vsensor::FlashLoad::Loaded, flash.load(&image, &why)) << why;
    }
    RecordProperty("rounds", rounds);
    RecordProperty("kills", kills);
}

// A sensor that runs a script is quiet (an unattended wait may end) only when its
// script waits for the host and no event waits to be read at one moment. The script's
// thread may act between any two of the host's reads: a step that ran, or still runs,
// when the host looks at the script again keeps the wait going, the one that queued
// its event right after the events were counted too.
TEST(ScriptedSensorQuiet, AStepBetweenTheReadsKeepsTheWaitGoing) {
    struct Script {
        size_t steps = 3;
        bool waiting = true;
        size_t unread = 0;
    };
    const struct {
        const char* name;
        std::function<void(Script&)> act;
    } steps[] = {
        {"a gesture step runs whole", [](Script& s) { s.steps++, s.unread++; }},
        {"a gesture step has queued its event and runs on", [](Script& s) { s.waiting = false, s.unread++; }},
    };
    for (const auto& step : steps) {
        // The step acts right before the host's read number `before` (counted from 0)
        // takes its value: before the first, ..., before the script is read again.
        for (int before = 0; before < 4; ++before) {
            SCOPED_TRACE(std::string(step.name) + " before read " + std::to_string(before));
            Script script;
            int done = 0;
            auto read = [&](auto value) {
                if (done++ == before) step.act(script);
                return value(script);
            };
            const ScriptReads view = {[&] { return read([](const Script& s) { return s.steps; }); },
                                      [&] { return read([](const Script& s) { return s.waiting; }); },
                                      [&] { return read([](const Script& s) { return s.unread; }); }};
            EXPECT_FALSE(scriptedSensorQuiet(view));
        }
    }
    const struct {
        const char* name;
        Script script;
        bool quiet;
    } states[] = {
        {"every step has run, nothing unread", {3, true, 0}, true},
        {"an event waits to be read", {3, true, 1}, false},
        {"a delay or another step runs", {3, false, 0}, false},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        Script script = state.script;
        const ScriptReads reads = {[&] { return script.steps; }, [&] { return script.waiting; },
                                   [&] { return script.unread; }};
        EXPECT_EQ(state.quiet, scriptedSensorQuiet(reads));
    }
}

}  // namespace
}  // namespace consoletest
