// Scenario scripts: the file format, its errors, and scripts that wait for the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sensorLink.h"
#include "zelTest.h"

namespace vsensor {
namespace test {
namespace {

using Kind = ScenarioStep::Kind;

// Parses a script that the test expects to be valid; a parse failure is only a non-fatal failure
// that carries the parser's message. On failure the parser leaves the vector empty, so callers
// check the size before they index into it.
std::vector<ScenarioStep> parsed(const std::string& text) {
    std::vector<ScenarioStep> steps;
    std::string error;
    EXPECT_TRUE(Scenario::parse(text, &steps, &error)) << error;
    return steps;
}

TEST(ScenarioParse, EveryStepOfTheFormat) {
    const auto steps = parsed(
        "# a comment line\n"
        "\n"
        "wait acquire\n"
        "wait command 0x87   # trailing comment\n"
        "delay 150\n"
        "touch finger=2 quality=85 hold=300\n"
        "lift\n"
        "gesture swipe-left\n"
        "status 128 0x06EA count=2\n"
        "delay-reply any 500\n"
        "truncate 1 4 layer=wire\n"
        "corrupt 1 offset=13 value=0x44\n"
        "hold 128 until=release\n"
        "release\n"
        "clear-faults\n"
        "reset\n"
        "unplug\n"
        "plug\n"
        "product D\n"
        "product real\n"
        "boot-loader on\n"
        "legacy-events off\n"
        "iota-chunk 0x100\n");
    // There are 21 step lines but 23 steps, because "touch ... hold=300" expands into touch, delay
    // 300 and lift, which adds two.
    ASSERT_EQ(23u, steps.size());
    EXPECT_EQ(Kind::WaitFor, steps[0].kind);
    EXPECT_EQ("acquire", steps[0].what);
    EXPECT_EQ(3u, steps[0].line);
    // The id is written as 0x87 and stored in decimal: 0x87 = 135, so `what` reads "command:135".
    EXPECT_EQ("command:135", steps[1].what);
    EXPECT_EQ(Kind::Delay, steps[2].kind);
    EXPECT_EQ(150u, steps[2].ms);
    // touch with hold: touch, delay, lift
    EXPECT_EQ(Kind::Touch, steps[3].kind);
    EXPECT_EQ(2u, steps[3].finger);
    EXPECT_EQ(85u, steps[3].quality);
    EXPECT_EQ(Kind::Delay, steps[4].kind);
    EXPECT_EQ(300u, steps[4].ms);
    EXPECT_EQ(Kind::Lift, steps[5].kind);
    // steps[5] is the lift produced by hold=, and steps[6] is the script's own "lift" line.
    EXPECT_EQ(Kind::Lift, steps[6].kind);
    EXPECT_EQ(Gesture::SwipeLeft, steps[7].gesture);
    EXPECT_EQ(ReplyFault::Kind::Status, steps[8].fault.kind);
    EXPECT_EQ(128, steps[8].fault.command);
    EXPECT_EQ(0x06EA, steps[8].fault.status);
    EXPECT_EQ(2u, steps[8].fault.count);
    // The word "any" becomes kAnyCommand instead of a command number.
    EXPECT_EQ(kAnyCommand, steps[9].fault.command);
    EXPECT_EQ(500u, steps[9].fault.delayMs);
    // layer=wire sets the wire flag, and the second number, 4, becomes the length.
    EXPECT_TRUE(steps[10].fault.wire);
    EXPECT_EQ(4u, steps[10].fault.length);
    // value= sets setValue together with the byte to write; offset=13 is kept as the position.
    EXPECT_TRUE(steps[11].fault.setValue);
    EXPECT_EQ(0x44, steps[11].fault.value);
    EXPECT_EQ(13u, steps[11].fault.offset);
    EXPECT_EQ(ReplyRelease::OnRelease, steps[12].fault.release);
    EXPECT_EQ(Kind::Release, steps[13].kind);
    EXPECT_EQ(Kind::ClearFaults, steps[14].kind);
    EXPECT_EQ(Kind::Reset, steps[15].kind);
    EXPECT_EQ(Kind::Unplug, steps[16].kind);
    EXPECT_EQ(Kind::Plug, steps[17].kind);
    // "product D" stores the letter itself, and "product real" stores -1.
    EXPECT_EQ('D', steps[18].value);
    EXPECT_EQ(-1, steps[19].value);
    // on gives 1 and off gives 0; iota-chunk 0x100 is stored as 256.
    EXPECT_EQ(1, steps[20].value);
    EXPECT_EQ(0, steps[21].value);
    EXPECT_EQ(256, steps[22].value);
}

// Every bad script must fail, give an error that begins with the expected text, and leave the
// steps empty. This holds for "lift\nwait forever" as well, whose valid first line is not kept.
TEST(ScenarioParse, MistakesNameTheirLineAndNothingIsTaken) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"jump", "line 1: unknown step \"jump\""},
        {"lift\nwait forever", "line 2: expected: wait acquire | events | boot | command <id>"},
        {"touch quality=101", "line 1: quality must be a number from 0 to 100 (got \"101\")"},
        {"touch finger=x", "line 1: finger must be a number"},
        {"touch size=3", "line 1: unknown setting \"size\""},
        {"touch finger=1 finger=2", "line 1: setting \"finger\" empty or given twice"},
        {"status 256 0", "line 1: command must be a number from 0 to 255"},
        {"status 1", "line 1: expected: status <cmd> <status> [count=<n>]"},
        {"status 1 0x10000", "line 1: status must be a number"},
        {"status 1 0 count=0", "line 1: count must be a number from 1"},
        {"delay 99999999999999999999999", "line 1: delay must be a number"},
        {"corrupt 1 xor=1", "line 1: corrupt needs offset=<n>"},
        {"corrupt 1 offset=1 xor=1 value=2", "line 1: give xor= or value=, not both"},
        {"truncate 1 4 layer=tls", "line 1: layer must be plain or wire"},
        {"hold 1 until=later", "line 1: until must be touch or release"},
        {"gesture wave", "line 1: unknown gesture \"wave\""},
        {"boot-loader maybe", "line 1: expected on or off"},
        {"iota-chunk 0", "line 1: iota-chunk must be a number from 1 to 65536"},
        {"lift now", "line 1: expected: lift"},
        {"lift\x01", "line 1: control character in the line"},
    };
    for (const auto& c : cases) {
        std::vector<ScenarioStep> steps;
        std::string error;
        EXPECT_FALSE(Scenario::parse(c.text, &steps, &error)) << c.text;
        // find() == 0 requires the expected text to be a prefix, so the parser may append more
        // after it.
        EXPECT_EQ(0u, error.find(c.error)) << c.text << " gave: " << error;
        EXPECT_TRUE(steps.empty());
    }
    std::vector<ScenarioStep> steps;
    std::string error;
    // 1100 characters exceed the 1024-character limit; this message is compared whole, not only by
    // prefix.
    EXPECT_FALSE(Scenario::parse(std::string(1100, 'x'), &steps, &error));
    EXPECT_EQ("line 1: line longer than 1024 characters", error);
}

// runScript returns before any step runs, so stepsRun is 0 until the acquisition command satisfies
// "wait acquire" and the touch follows.
TEST(ScenarioScript, TouchWaitsForTheAcquisition) {
    SensorLink link;
    std::string error;
    ASSERT_TRUE(link.sensor->scenario().runScript("wait acquire\ntouch finger=5 quality=90\n", &error)) << error;
    EXPECT_EQ(0u, link.sensor->scenario().stepsRun());
    EXPECT_EQ(0, link.status(kFrameAcqMode1));
    ASSERT_TRUE(link.sensor->scenario().waitScriptDone(SensorLink::kGuardMs));
    // The interrupt record is read only after the script has finished, so the touch has already
    // been delivered.
    EXPECT_EQ(hex("02030000000100"), link.interrupt());  // finger and frame
    EXPECT_EQ(5u, link.sensor->snapshot().lastFrameFinger);
    EXPECT_EQ(90u, link.sensor->snapshot().lastFrameQuality);
}

// "wait command 87" uses decimal: 87 is 0x57, the first byte of the frame 57C409. The status fault
// is added only once that frame has arrived.
TEST(ScenarioScript, FaultsFromAScriptHitTheCommandsAfterTheirWait) {
    SensorLink link;
    std::string error;
    ASSERT_TRUE(link.sensor->scenario().runScript("wait command 87\nstatus 1 0x0404\n", &error)) << error;
    // Before the wait is satisfied, command 1 answers in full with 38 bytes.
    EXPECT_EQ(38u, link.exchange(hex("01")).size());
    EXPECT_EQ(0, link.status(hex("57C409")));
    ASSERT_TRUE(link.sensor->scenario().waitScriptDone(SensorLink::kGuardMs));
    // After the wait, the fault hits the next command 1 with the scripted status.
    EXPECT_EQ(0x0404, link.status(hex("01")));
}

// The hold is set before "wait acquire", so the capture reply stays held until the script's own
// touch releases it.
TEST(ScenarioScript, FileNamedByTheEnvironmentRunsWhenTheSensorIsCreated) {
    zeltest::TempDir dir;
    const std::string path = dir.file("scenario.txt");
    {
        std::ofstream out(path);
        out << "# hold the capture for a touch that the script gives after the acquisition\n"
               "hold 128 until=touch\n"
               "wait acquire\n"
               "touch finger=9 quality=40\n";
    }
    setenv("ZEL_SENSOR_SCENARIO", path.c_str(), 1);
    VirtualSensorConfig config = memoryConfig();
    config.scenarioFromEnvironment = true;
    {
        SensorLink link(config);
        ASSERT_TRUE(link.sensor);
        // The read inside exchange blocks until the script's touch releases the held reply;
        // kGuardMs only limits a hang.
        EXPECT_EQ(hex("0000"), link.exchange(kFrameAcqMode1));  // answered once the touch came
        EXPECT_EQ(9u, link.sensor->snapshot().lastFrameFinger);
    }

    {
        std::ofstream out(path);
        out << "touch\nwait nothing\n";
    }
    std::string error;
    EXPECT_EQ(nullptr, VirtualSensor::create(config, &error));
    EXPECT_EQ("scenario file \"" + path + "\", line 2: expected: wait acquire | events | boot | command <id>", error);

    // A file that cannot be read also fails creation, and the error names the path.
    setenv("ZEL_SENSOR_SCENARIO", dir.file("missing.txt").c_str(), 1);
    EXPECT_EQ(nullptr, VirtualSensor::create(config, &error));
    EXPECT_NE(std::string::npos, error.find("missing.txt")) << error;
    unsetenv("ZEL_SENSOR_SCENARIO");
}

// "product B" runs only after "wait boot". The mark is taken before the script, so the arrival
// caused by its reset is counted.
TEST(ScenarioScript, ResetInAScriptAndWaitForTheBoot) {
    SensorLink link;
    link.sensor->usb().setReenumerationDelay(10);
    const uint64_t mark = winapi::usbArrivalCount();
    std::string error;
    ASSERT_TRUE(link.sensor->scenario().runScript("reset\nwait boot\nproduct B\n", &error)) << error;
    ASSERT_TRUE(link.sensor->scenario().waitScriptDone(SensorLink::kGuardMs));
    // The old handle is released first. The wait uses the earlier mark, so an arrival that already
    // happened ends it at once.
    link.close();
    ASSERT_EQ(0u, winapi::usbWaitArrival(link.sensor->usb().interfacePath().c_str(), mark, SensorLink::kGuardMs));
    ASSERT_TRUE(link.open());
    // Byte 13 of the version reply holds the product letter, and 0x42 is 'B'.
    EXPECT_EQ(0x42, link.exchange(hex("01")).at(13));  // reported 'B', firmware still running
    EXPECT_EQ(2, link.sensor->snapshot().startType);
}

}  // namespace
}  // namespace test
}  // namespace vsensor
