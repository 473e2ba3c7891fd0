// The flash file: its format, what it refuses, the atomic save, and the flash seen by
// a second process (a real one: this test binary started again).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "childProcess.h"
#include "sensorLink.h"
#include "virtualSensor/flashStore.h"
#include "winapi/hooks.h"
#include "zelTest.h"

namespace vsensor {
namespace test {
namespace {

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

size_t strayTemporaries(const std::string& dir) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
}

VirtualSensorConfig fileConfig(const std::string& path) {
    VirtualSensorConfig config = memoryConfig("VSFL01");
    config.flashInMemory = false;
    config.flashPath = path;
    return config;
}

const Bytes kWriteHello = hex("41" "02" "00" "FFFF" "00000000" "05000000" "68656C6C6F");  // "hello" at 0

TEST(FlashFile, EncodingIsTheDocumentedLayout) {
    FlashImage image;
    image.sections["ab"] = {0x01, 0x02, 0x03};
    const Bytes encoded = FlashStore::encode(image);
    // Magic, version 1, one section {u16 2, "ab", u32 3, 01 02 03}, then 32 digest bytes.
    const Bytes body = hex("5A5653464C415348" "01000000" "01000000" "0200" "6162" "03000000" "010203");
    ASSERT_EQ(body.size() + 32, encoded.size());
    EXPECT_EQ(body, Bytes(encoded.begin(), encoded.begin() + body.size()));

    FlashImage decoded;
    std::string error;
    ASSERT_TRUE(FlashStore::decode(encoded.data(), encoded.size(), &decoded, &error)) << error;
    EXPECT_EQ(image.sections, decoded.sections);
}

TEST(FlashFile, DamagedFilesAreRefused) {
    FlashImage image;
    image.sections["version"] = Bytes(36, 7);
    const Bytes good = FlashStore::encode(image);
    FlashImage out;
    std::string error;
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(FlashStore::decode(good.data(), cut, &out, &error)) << "cut at " << cut;
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x20;
        EXPECT_FALSE(FlashStore::decode(bad.data(), bad.size(), &out, &error)) << "byte " << i;
    }
    EXPECT_TRUE(out.sections.empty());  // nothing taken from a refused file

    // A save never writes what load would refuse.
    zeltest::TempDir dir;
    FlashStore store(dir.file("f.flash"));
    FlashImage badName;
    badName.sections["has blank"] = {1};
    EXPECT_FALSE(store.save(badName, &error));
    EXPECT_FALSE(std::filesystem::exists(dir.file("f.flash")));
}

TEST(FlashFile, SensorRefusesADamagedFlashAndLeavesItAlone) {
    zeltest::TempDir dir;
    const std::string path = dir.file("sensor.flash");
    {
        SensorLink link(fileConfig(path));
        EXPECT_EQ(0, link.status(kWriteHello));
    }
    Bytes bytes = fileBytes(path);
    ASSERT_GT(bytes.size(), 40u);
    bytes[20] ^= 1;
    writeFile(path, bytes);
    std::string error;
    EXPECT_EQ(nullptr, VirtualSensor::create(fileConfig(path), &error));
    EXPECT_NE(std::string::npos, error.find("digest mismatch")) << error;
    EXPECT_EQ(bytes, fileBytes(path));
}

TEST(FlashFile, FlashSurvivesTheSensorAndIsWrittenPrivately) {
    zeltest::TempDir dir;
    const std::string path = dir.file("sensor.flash");
    {
        SensorLink link(fileConfig(path));
        EXPECT_EQ(0, link.status(kWriteHello));
        EXPECT_EQ(0, link.status(hex("0E03000000")));  // provisioning 3
    }
    struct stat info {};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    SensorLink again(fileConfig(path));
    const Bytes host = again.sensor->partition(2);
    ASSERT_EQ(4096u, host.size());
    EXPECT_EQ(hex("68656C6C6FFF"), Bytes(host.begin(), host.begin() + 6));
    EXPECT_EQ(3, again.sensor->snapshot().provisioningState);
    EXPECT_EQ(0u, strayTemporaries(dir.path()));
}

TEST(FlashFile, DefaultPathIsInTheStateDirectory) {
    zeltest::ScopedStateDir state;
    EXPECT_EQ(state.path() + "/virtual-sensor-VS_1.flash", FlashStore::defaultPath("VS/1"));
    VirtualSensorConfig config = memoryConfig("VSDEF1");
    config.flashInMemory = false;
    std::string error;
    auto sensor = VirtualSensor::create(config, &error);
    ASSERT_TRUE(sensor) << error;
    EXPECT_EQ(state.path() + "/virtual-sensor-VSDEF1.flash", sensor->flashPath());
    EXPECT_TRUE(std::filesystem::exists(sensor->flashPath()));  // programmed at creation
}

// ---- A second process ----------------------------------------------------------------

// Run this binary again for one child test with the given environment additions; its
// exit status.
int runChild(const std::string& action, const std::string& dir, const std::string& expect = "") {
    return zeltest::runSelf("FlashChildProcess.RunAsChild", {"VSENSOR_CHILD_ACTION=" + action, "VSENSOR_CHILD_DIR=" + dir,
                                                       "VSENSOR_CHILD_EXPECT=" + expect});
}

// The child's side: started by runChild only.
TEST(FlashChildProcess, RunAsChild) {
    const char* action = getenv("VSENSOR_CHILD_ACTION");
    const char* dir = getenv("VSENSOR_CHILD_DIR");
    if (action == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as the child of the flash tests";
    setenv("ZEL_STATE_DIR", dir, 1);
    winapi::stateDirReset();
    VirtualSensorConfig config = memoryConfig("VSCHLD");
    config.flashInMemory = false;  // the default file in the state directory
    SensorLink link(config);
    ASSERT_TRUE(link.sensor);
    const std::string what = action;
    if (what == "write") {
        EXPECT_EQ(0, link.status(hex("41" "02" "00" "FFFF" "00000000" "06000000" "6368696C6431")));  // "child1"
    } else if (what == "crash") {
        // Die between writing the new flash and renaming it over the old one.
        FlashStore::setSaveHook([](FlashStore::SaveStage stage, const std::string&) {
            if (stage == FlashStore::SaveStage::BeforeRename) _exit(42);
            return true;
        });
        link.status(hex("41" "02" "00" "FFFF" "00000000" "06000000" "435241534821"));  // "CRASH!"
        ADD_FAILURE() << "the save hook should have ended the process";
    } else if (what == "check") {
        const Bytes reply = link.exchange(hex("40" "02" "00" "FFFF" "00000000" "06000000"));
        ASSERT_EQ(14u, reply.size());
        EXPECT_EQ(getenv("VSENSOR_CHILD_EXPECT"), std::string(reply.begin() + 8, reply.end()));
    }
}

TEST(FlashFile, ASecondProcessSeesWhatTheFirstLeft) {
    zeltest::TempDir dir;
    ASSERT_EQ(0, runChild("write", dir.path()));
    // This process reads what the child wrote ...
    {
        VirtualSensorConfig config = memoryConfig("VSCHLD");
        config.flashInMemory = false;
        config.flashPath = dir.path() + "/virtual-sensor-VSCHLD.flash";
        SensorLink link(config);
        EXPECT_EQ(hex("0000" "06000000" "0000" "6368696C6431"),
                  link.exchange(hex("40" "02" "00" "FFFF" "00000000" "06000000")));
        // ... and leaves something for the next child.
        EXPECT_EQ(0, link.status(hex("41" "02" "00" "FFFF" "00000000" "06000000" "706172656E74")));  // "parent"
    }
    EXPECT_EQ(0, runChild("check", dir.path(), "parent"));
}

TEST(FlashFile, CrashBetweenWriteAndRenameLeavesTheOldFlashWhole) {
    zeltest::TempDir dir;
    ASSERT_EQ(0, runChild("write", dir.path()));
    const std::string path = dir.path() + "/virtual-sensor-VSCHLD.flash";
    const Bytes before = fileBytes(path);
    EXPECT_EQ(42, runChild("crash", dir.path()));
    EXPECT_EQ(before, fileBytes(path));
    EXPECT_EQ(1u, strayTemporaries(dir.path()));  // the dead process's new flash, never read
    EXPECT_EQ(0, runChild("check", dir.path(), "child1"));
    EXPECT_EQ(0u, strayTemporaries(dir.path()));  // removed when the next process loaded
}

// The copies "<flash file>.tmp-XXXXXX" of interrupted saves (whole images, keys
// included) go when the flash loads; other files stay.
TEST(FlashFile, StaleTemporaryCopiesAreRemovedOnLoad) {
    zeltest::TempDir dir;
    const std::string path = dir.file("sensor.flash");
    { SensorLink first(fileConfig(path)); }
    const std::pair<const char*, bool> files[] = {
        {"sensor.flash.tmp-a1B2c3", true},  {"sensor.flash.tmp-XXXXXX", true}, {"sensor.flash.tmp-abc", false},
        {"sensor.flash.tmp-a1B2c3d", false}, {"sensor.flash.tmp-a1-2c3", false}, {"other.flash.tmp-a1B2c3", false},
        {"sensor.flash.damaged-1", false},
    };
    for (const auto& file : files) writeFile(dir.file(file.first), fileBytes(path));
    SensorLink again(fileConfig(path));
    for (const auto& file : files)
        EXPECT_EQ(std::filesystem::exists(dir.file(file.first)), !file.second) << file.first;
}

// A process that keeps the sensor open while another one changes the flash reads the
// other's change before its own: no change of either is lost.
TEST(FlashFile, AChangeOfAnotherProcessIsReadBeforeTheNextOne) {
    zeltest::TempDir dir;
    VirtualSensorConfig config = memoryConfig("VSCHLD");
    config.flashInMemory = false;
    config.flashPath = dir.path() + "/virtual-sensor-VSCHLD.flash";
    SensorLink link(config);
    EXPECT_EQ(0, link.status(kWriteHello));
    ASSERT_EQ(0, runChild("write", dir.path()));  // "child1" at 0, while this sensor is open
    EXPECT_EQ(0, link.status(hex("41" "02" "00" "FFFF" "06000000" "06000000" "706172656E74")));  // "parent" at 6
    EXPECT_EQ(hex("0000" "0C000000" "0000" "6368696C6431" "706172656E74"),
              link.exchange(hex("40" "02" "00" "FFFF" "00000000" "0C000000")));
    EXPECT_EQ(0, runChild("check", dir.path(), "child1"));
}

// A write that fails (stopped before its rename, or refused by the system: here a file
// larger than the process may write) answers the flash failure, says why on standard
// error naming the file, and loses nothing stored before, in the file or in the
// firmware's copy.
TEST(FlashFile, FailedWriteAnswersFlashFailureNamesItAndKeepsTheOldFlash) {
    struct rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct Fault {
        const char* why;  // in the message
        std::function<void()> arm, disarm;
    };
    const Fault faults[] = {
        {"stopped before renaming", [] {
             FlashStore::setSaveHook([](FlashStore::SaveStage stage, const std::string&) {
                 return stage != FlashStore::SaveStage::BeforeRename;
             });
         },
         [] { FlashStore::setSaveHook(nullptr); }},
        {strerror(EFBIG), [&] {
             struct rlimit small = saved;
             small.rlim_cur = 1024;  // the flash file is larger
             signal(SIGXFSZ, SIG_IGN);
             ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
         },
         [&] {
             setrlimit(RLIMIT_FSIZE, &saved);
             signal(SIGXFSZ, SIG_DFL);
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.why);
        zeltest::TempDir dir;
        const std::string path = dir.file("sensor.flash");
        SensorLink link(fileConfig(path));
        EXPECT_EQ(0, link.status(kWriteHello));
        const Bytes before = fileBytes(path);
        ASSERT_GT(before.size(), 1024u);

        ::testing::internal::CaptureStderr();
        fault.arm();
        const int status = link.status(hex("41" "02" "00" "FFFF" "00000000" "02000000" "5858"));
        fault.disarm();
        const std::string said = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(0x0603, status);
        const size_t named = said.find("zelEngTest: virtual sensor: the flash was not written: ");
        ASSERT_NE(std::string::npos, named) << said;
        EXPECT_NE(std::string::npos, said.find("\"" + path + ".tmp-", named)) << said;
        EXPECT_NE(std::string::npos, said.find(fault.why, named)) << said;
        EXPECT_NE(std::string::npos, said.find("; it keeps what it held\n", named)) << said;
        EXPECT_NE(std::string::npos, link.sensor->lastFlashError().find(fault.why));
        EXPECT_EQ(before, fileBytes(path));
        EXPECT_EQ(0x68, link.sensor->partition(2).at(0));  // the firmware's copy was undone too
        EXPECT_EQ(0u, strayTemporaries(dir.path()));
    }
}

}  // namespace
}  // namespace test
}  // namespace vsensor
