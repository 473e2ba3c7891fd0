// The console input thread (ESC or 'x' cancel the wait or the capture, other keys are
// dropped, the thread is waited for at shut-down), the optical-emulation library (its
// load paths and the finger events around a capture) and the whole program in-process
// over the virtual sensor (the calibration data handed out at exit is stored).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "consoleFakes.h"
#include "palPersistentData.h"
#include "programRun.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/hooks.h"
#include "zelTest.h"

namespace consoletest {
namespace {

// Waits until the condition holds; the bound only keeps a broken test from hanging.
template <class Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class InputThreadTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // The thread makes its own event.
        palEventFree(ctx.hInputEvent);
        ctx.hInputEvent = nullptr;
    }
    void TearDown() override {
        consoleInputStop(&ctx);
        ctx.hInputEvent = palEventAlloc(1, 0, nullptr);  // freed by the fixture
        ConsoleTest::TearDown();
    }
};

TEST_F(InputThreadTest, EscapeCancelsTheWaitAndXTheCapture) {
    std::atomic<int> stops{0};
    fakes().utilStopCapture = [&](ZelUtilSession*, u32 deviceGone) -> u32 {
        EXPECT_EQ(0u, deviceGone);
        ++stops;
        return 0;
    };
    ASSERT_EQ(0u, consoleInputStart(&ctx));
    ASSERT_NE(nullptr, ctx.hInputThread);

    // While nothing cancellable runs, keys wait where they are.
    winapi::consoleInjectKeys("\x1b");
    navWaitBegin(&ctx);
    ASSERT_TRUE(eventually([&] { return ctx.bWaitCancelled.load() == 1; }));
    EXPECT_EQ(0u, ctx.bWaitActive.load());
    EXPECT_FALSE(isSet(ctx.hInputEvent));
    EXPECT_EQ(0, stops.load());

    // A capture (no wait active): other keys are dropped, 'x' stops it.
    winapi::consoleInjectKeys("qx");
    inputPollSet(&ctx);
    ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
    inputPollReset(&ctx);
    consoleInputStop(&ctx);
    EXPECT_EQ(nullptr, ctx.hInputThread);
    EXPECT_EQ(nullptr, ctx.hInputEvent);
    EXPECT_EQ("zelUtilStopCapture succeed\n", output());
}

TEST_F(InputThreadTest, AFailedStopIsPrinted) {
    fakes().utilStopCapture = [](ZelUtilSession*, u32) -> u32 { return KRO_RESULT_GEN_NULL_POINTER; };
    ASSERT_EQ(0u, consoleInputStart(&ctx));
    winapi::consoleInjectKeys("x");
    inputPollSet(&ctx);
    ASSERT_TRUE(eventually([&] { return output().find("zelUtilStopCapture failed: 112\n") != std::string::npos; }));
}

// ---- Optical emulation ------------------------------------------------------------------

typedef u32 (*SimulateFn)(u32);

class OpticalTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ctx.capabilities.capLow = 0x37 | ZEL_CAP_OPTICAL_EMULATION;
    }
    void TearDown() override {
        ujxLibraryUnload(&ctx);
        if (own_ != nullptr) palFreeLibrary(own_);
        ConsoleTest::TearDown();
    }
    // The library as the test sees it (the same instance as the console's).
    void* entry(const char* name) {
        if (own_ == nullptr) {
            char path[1024];
            EXPECT_EQ(0u, ujxLibraryPath(path, sizeof(path)));
            own_ = palLoadLibrary(path);
        }
        return own_ != nullptr ? palGetProcAddress(own_, name) : nullptr;
    }
    void simulate(u32 event) {
        SimulateFn fn = reinterpret_cast<SimulateFn>(entry("ujxEventNotifySimulate"));
        ASSERT_NE(nullptr, fn);
        ASSERT_EQ(0u, fn(event));
    }

private:
    PalModule own_ = nullptr;
};

TEST_F(OpticalTest, LoadsFromTheProgramsOwnDirectory) {
    char path[1024];
    ASSERT_EQ(0u, ujxLibraryPath(path, sizeof(path)));
    EXPECT_EQ('/', path[0]);
    EXPECT_NE(nullptr, strstr(path, "/ujxEvtNotifyLib.dll"));
    ASSERT_EQ(0u, ujxLibraryLoad(&ctx));
    EXPECT_NE(nullptr, ctx.pfnUjxOpen);
    ujxLibraryUnload(&ctx);
    EXPECT_EQ(nullptr, ctx.hUjxLibrary);
}

TEST_F(OpticalTest, LoadFailures) {
    EXPECT_EQ(601u, ujxLibraryLoadFrom(&ctx, "/nonexistent/ujxEvtNotifyLib.dll"));
    EXPECT_EQ(nullptr, ctx.hUjxLibrary);
    // A library without all four entry points: nothing of it is called.
    EXPECT_EQ(112u, ujxLibraryLoadFrom(&ctx, ZEL_UJX_PARTIAL_LIBRARY));
    EXPECT_EQ(nullptr, ctx.pfnUjxOpen);
    ujxLibraryUnload(&ctx);
    // An open that fails is printed and returned; the library is not closed later.
    auto failNextOpen = reinterpret_cast<void (*)(void)>(entry("ujxEventNotifyFailNextOpen"));
    ASSERT_NE(nullptr, failNextOpen);
    failNextOpen();
    EXPECT_EQ(1u, ujxLibraryLoad(&ctx));
    EXPECT_EQ("ujxEventNotifyOpen() failed(1)\n", output());
    EXPECT_EQ(nullptr, ctx.pfnUjxClose);
}

TEST_F(OpticalTest, CallbackSetsTheFingerEventAndWakesTheWait) {
    EXPECT_EQ(0u, ujxEventCallback(nullptr, 2, nullptr));
    EXPECT_EQ(0u, ujxEventCallback(&ctx, 2, nullptr));
    EXPECT_EQ(2u, ctx.ujxFingerEvent.load());
    EXPECT_EQ(0u, ujxEventCallback(&ctx, 9, nullptr));
    EXPECT_EQ(2u, ctx.ujxFingerEvent.load());
    EXPECT_EQ(0u, palEventWaitFor(ctx.hWaitEvent, 0));
}

TEST_F(OpticalTest, CaptureWaitsForTheFingerAndTakesItAgainWhenItLifted) {
    ASSERT_EQ(0u, ujxLibraryLoad(&ctx));
    int captures = 0;
    fakes().utilCaptureImage = [&](ZelUtilSession*, u32, ZelCaptureInfo* pInfo, BlobData*, u32,
                                   ZelUtilCaptureCallback, void*) -> u32 {
        pInfo->imageQuality = 0x55;
        pInfo->imageCoverage = 80;
        if (++captures == 1) {
            // The finger leaves during the first capture.
            simulate(UJX_EVENT_FINGER_LIFTED);
            EXPECT_TRUE(eventually([&] { return ctx.ujxFingerEvent.load() == UJX_EVENT_FINGER_LIFTED; }));
            // It comes back: the library keeps this until a finger-down wait asks.
            simulate(UJX_EVENT_FINGER_DOWN);
        }
        return 0;
    };
    simulate(UJX_EVENT_FINGER_DOWN);
    EXPECT_EQ(0u, captureImage(&ctx, ZEL_UTIL_CAPTURE_MODE_7, nullptr, nullptr, 0, captureEventCallback, &ctx));
    EXPECT_EQ(2, captures);
    const std::string place = "Place your finger (Press <ESC> or <x + Enter> to cancel)...\n";
    const std::string metrics = "Captured image quality is 0x00000055\nCaptured image coverage is 80\n";
    EXPECT_EQ(place + metrics + "FINGER LIFTED \n" + "ZELUTIL_TEST:EVT_EIV_STATUS_BAD_CAPTURE\n" + place + metrics,
              output());
    EXPECT_EQ(0u, ctx.bUjxCallbackEnabled);
    EXPECT_FALSE(isSet(ctx.hInputEvent));
}

TEST_F(OpticalTest, FingerStateWaitsForTheFingerToLift) {
    ASSERT_EQ(0u, ujxLibraryLoad(&ctx));
    simulate(UJX_EVENT_FINGER_LIFTED);
    EXPECT_EQ(0u, _zelEngCheckFingerState(&ctx, 1));
    EXPECT_EQ(0u, ctx.bWaitActive.load());
    EXPECT_FALSE(isSet(ctx.hInputEvent));
    // A wake-up without a finger event of the library ends the wait as well.
    palEventSet(ctx.hWaitEvent);
    EXPECT_EQ(0u, _zelEngCheckFingerState(&ctx, 0));
    EXPECT_EQ("Recieved event is not registered \n", output());
    EXPECT_EQ(0u, ctx.bUjxCallbackEnabled);
}

// ---- The whole program in-process ---------------------------------------------------------

// A virtual sensor for one run; provisioning state 3 is the factory default.
std::shared_ptr<vsensor::VirtualSensor> makeSensor(uint8_t provisioning = 3) {
    vsensor::VirtualSensorConfig config;
    config.flashInMemory = true;
    config.scenarioFromEnvironment = false;
    config.usb.reenumerationDelayMs = 0;
    config.factory.provisioningState = provisioning;
    std::string error;
    auto sensor = vsensor::VirtualSensor::create(config, &error);
    EXPECT_TRUE(sensor != nullptr) << error;
    return sensor;
}

// Runs the program with the automation keys given (menus hidden): its status, and its
// standard output after the automation file's line in *pOut.
u32 runInProcess(const std::string& keys, std::string* pOut) {
    zeltest::TempDir dir;
    writeFile(dir.file("auto.txt"), keys);
    std::string path = dir.file("auto.txt");
    char name[] = "zelEngTest";
    char hide[] = "-h";
    char* argv[] = {name, hide, &path[0], nullptr};
    char* out = nullptr;
    size_t outSize = 0;
    FILE* stream = open_memstream(&out, &outSize);
    consoleOutput = stream;
    const u32 status = zelEngTest(3, argv, nullptr);
    consoleOutput = stdout;
    fclose(stream);
    const std::string text(out, outSize);
    free(out);
    const std::string prefix = "Input file path for automation " + path + " \n";
    EXPECT_EQ(0u, text.find(prefix));
    *pOut = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
    return status;
}

TEST(ConsoleProgram, StoresTheCalibrationDataTheEngineHandsOutAtExit) {
    winapi::timeScaleSet(0.01);
    auto sensor = makeSensor();
    ASSERT_TRUE(sensor != nullptr);
    fakes() = ConsoleFakes();
    int asked = 0;
    fakes().getParamBlob = [&](ZelDevice*, u32 id, BlobData* pOut) -> u32 {
        if (id != ZEL_PARAM_ID_SENSOR_CALIBRATION) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
        if (++asked == 1) {
            pOut->length = 6;
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
        memcpy(pOut->pData, "CALIB!", 6);
        return 0;
    };
    // The memory tracker's mutex lives from the first allocation to the process end.
    PAL_MEM_FREE(PAL_MEM_ALLOC(1));
    const size_t handlesBefore = winapi::handleLiveCount();
    std::string out;
    EXPECT_EQ(0u, runInProcess("0\n", &out));
    EXPECT_EQ("Sensor needs to be re-paired.\n", out);
    // Everything the run made is gone, the input thread included.
    EXPECT_EQ(handlesBefore, winapi::handleLiveCount());
    EXPECT_EQ(2, asked);
    static const u8 none = 0;
    u8 stored[16] = {};
    u32 size = sizeof(stored);
    ASSERT_EQ(0u, palGetPersistentDataBinaryValue("SOFTWARE\\Brel\\Sensor", "CalibrationData", &none, 0, stored, &size));
    EXPECT_EQ("CALIB!", std::string(reinterpret_cast<char*>(stored), size));
    palDeletePersistentDataValue("SOFTWARE\\Brel\\Sensor", "CalibrationData");
    fakes() = ConsoleFakes();
    sensor.reset();
    winapi::timeScaleSet(1.0);
}

// Pairing a sensor that does not pair (provisioning state 4: no secure channel)
// answers 0 with nothing to keep: the console prints its success line and stores
// nothing; unpairing it answers 0 as well. With pairing data the engine was handed at
// start, pairing answers 104 and the stored data stays.
TEST(ConsoleProgram, PairingASensorThatDoesNotPairStoresNothing) {
    winapi::timeScaleSet(0.01);
    fakes() = ConsoleFakes();
    palDeletePersistentDataValue("SOFTWARE\\Brel\\Security", "PairingData");
    auto sensor = makeSensor(4);
    ASSERT_TRUE(sensor != nullptr);
    std::string out;
    runInProcess("5\n1\n2\n0\n0\n", &out);
    EXPECT_EQ(
        "\n*****  Device Security Operations ***** \n"
        "\n*****    Pair Device     *****\nDevice successfully paired.\n"
        "\n*****    Unpair Device   *****\nDevice successfully unpaired\n",
        out);
    EXPECT_EQ("", storedPairingData());

    ASSERT_EQ(0u, palSetPersistentDataBinaryValue("SOFTWARE\\Brel\\Security", "PairingData", "GOODDATA", 8));
    runInProcess("5\n1\n0\n0\n", &out);
    EXPECT_EQ(
        "\n*****  Device Security Operations ***** \n"
        "\n*****    Pair Device     *****\nDevice pairing failed\n",
        out);
    EXPECT_EQ("GOODDATA", storedPairingData());
    palDeletePersistentDataValue("SOFTWARE\\Brel\\Security", "PairingData");
    sensor.reset();
    winapi::timeScaleSet(1.0);
}

}  // namespace
}  // namespace consoletest
