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
#include "logCapture.h"
#include "palPersistentData.h"
#include "programRun.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/hooks.h"
#include "zelTest.h"

namespace consoletest {

// The real functions behind two wrapped calls, for fakes that add to them.
u32 realCaptureImage(ZelUtilSession*, u32, ZelCaptureInfo*, BlobData*, u32, ZelUtilCaptureCallback, void*) asm(
    "__real__Z19zelUtilCaptureImageP14ZelUtilSessionjP14ZelCaptureInfoP8BlobDatajPFjP12ZelUtilEventPvES7_");
u32 realStopCapture(ZelUtilSession*, u32) asm("__real__Z18zelUtilStopCaptureP14ZelUtilSessionj");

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

// Without a keyboard, a wait that only a cancel key ends (a navigation entry's) ends as
// that cancel would once the automation input has its next answer; the answer is left
// for the menu that follows.
TEST_F(InputThreadTest, WithoutAKeyboardTheNextAnswerEndsAWaitThatOnlyACancelEnds) {
    fakes().deviceEnableCallback = [](ZelDevice*, u32, PalUsbEventCallback, void*) -> u32 { return 0; };
    fakes().deviceDisableCallback = [](ZelDevice*, u32) -> u32 { return 0; };
    setInput("0\n");
    ASSERT_EQ(0u, consoleInputStart(&ctx));
    ctx.bWaitEndsOnAnswer.store(1);
    navWaitBegin(&ctx);
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_CANCELED, navWaitForEvent(&ctx));
    EXPECT_EQ(0u, ctx.bWaitActive.load());
    EXPECT_FALSE(isSet(ctx.hInputEvent));
    ctx.bWaitEndsOnAnswer.store(0);
    u32 key = 0;
    EXPECT_EQ(0u, readKey(&key, inputStream));
    EXPECT_EQ(static_cast<u32>('0'), key);
    EXPECT_EQ("", output());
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
    // A library without all four entry points (this one has only its open): its open
    // is not called, nor a close it lacks.
    EXPECT_EQ(112u, ujxLibraryLoadFrom(&ctx, ZEL_UJX_PARTIAL_LIBRARY));
    EXPECT_EQ(nullptr, ctx.pfnUjxOpen);
    EXPECT_EQ(nullptr, ctx.pfnUjxClose);
    ujxLibraryUnload(&ctx);
    // An open that fails is printed and returned; the library is still closed at
    // unload (ours answers 1 to a close without an open, which is logged).
    auto failNextOpen = reinterpret_cast<void (*)(void)>(entry("ujxEventNotifyFailNextOpen"));
    ASSERT_NE(nullptr, failNextOpen);
    failNextOpen();
    EXPECT_EQ(1u, ujxLibraryLoad(&ctx));
    EXPECT_EQ("ujxEventNotifyOpen() failed(1)\n", output());
    zeltest::LogCapture log;
    ujxLibraryUnload(&ctx);
    EXPECT_TRUE(log.contains("ujxEventNotifyClose() failed"));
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

// zelEngTest run in this process over a virtual sensor of its own (flash in memory),
// with an automation file and hidden menus; its standard output is collected.
class ConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::timeScaleSet(0.01);
        plugSensor(3);  // the factory's provisioning state
        fakes() = ConsoleFakes();
        // The memory tracker's mutex lives from the first allocation to the process end.
        PAL_MEM_FREE(PAL_MEM_ALLOC(1));
        handlesBefore_ = winapi::handleLiveCount();
    }
    void TearDown() override {
        // Everything a run made is gone, the input thread included.
        EXPECT_EQ(handlesBefore_, winapi::handleLiveCount());
        fakes() = ConsoleFakes();
        sensor_.reset();
        winapi::timeScaleSet(1.0);
    }
    // Plugs in a new sensor in the given provisioning state instead of the one before.
    void plugSensor(uint8_t provisioning) {
        sensor_.reset();
        vsensor::VirtualSensorConfig config;
        config.flashInMemory = true;
        config.scenarioFromEnvironment = false;
        config.usb.reenumerationDelayMs = 0;
        config.factory.provisioningState = provisioning;
        std::string error;
        sensor_ = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor_ != nullptr) << error;
    }
    // The console's status; *pOut receives what it printed.
    u32 run(const std::string& automation, std::string* pOut) {
        writeFile(dir_.file("auto.txt"), automation);
        path_ = dir_.file("auto.txt");
        char name[] = "zelEngTest";
        char hide[] = "-h";
        char* argv[] = {name, hide, &path_[0], nullptr};
        char* out = nullptr;
        size_t outSize = 0;
        FILE* stream = open_memstream(&out, &outSize);
        consoleOutput = stream;
        const u32 status = zelEngTest(3, argv, nullptr);
        consoleOutput = stdout;
        fclose(stream);
        *pOut = std::string(out, outSize);
        free(out);
        return status;
    }
    const std::string& path() const { return path_; }
    // The first lines of every run of an unpaired sensor.
    std::string opening() const { return "Sensor needs to be re-paired.\nInput file path for automation " + path_ + " \n"; }

    std::shared_ptr<vsensor::VirtualSensor> sensor_;

private:
    zeltest::TempDir dir_;
    std::string path_;
    size_t handlesBefore_ = 0;
};

TEST_F(ConsoleProgram, StoresTheCalibrationDataTheEngineHandsOutAtExit) {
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
    std::string out;
    EXPECT_EQ(0u, run("0\n", &out));
    EXPECT_EQ(opening(), out);
    EXPECT_EQ(2, asked);
    static const u8 none = 0;
    u8 stored[16] = {};
    u32 size = sizeof(stored);
    ASSERT_EQ(0u, palGetPersistentDataBinaryValue("SOFTWARE\\Brel\\Sensor", "CalibrationData", &none, 0, stored, &size));
    EXPECT_EQ("CALIB!", std::string(reinterpret_cast<char*>(stored), size));
    palDeletePersistentDataValue("SOFTWARE\\Brel\\Sensor", "CalibrationData");
}

// A device with the optical-emulation capability whose library fails to open: start-up
// ends with the open's answer, and the library is still closed at shut-down (ours
// answers a close without an open with 1, which is logged).
TEST_F(ConsoleProgram, ClosesTheOpticalLibraryWhoseOpenFailed) {
    fakes().deviceCapabilityGet = [](ZelDevice*, ZelDeviceCapabilities* pCaps) -> u32 {
        *pCaps = {0x37 | ZEL_CAP_OPTICAL_EMULATION, 0};
        return 0;
    };
    char path[1024];
    ASSERT_EQ(0u, ujxLibraryPath(path, sizeof(path)));
    PalModule library = palLoadLibrary(path);
    ASSERT_NE(nullptr, library);
    auto failNextOpen = reinterpret_cast<void (*)(void)>(palGetProcAddress(library, "ujxEventNotifyFailNextOpen"));
    ASSERT_NE(nullptr, failNextOpen);
    failNextOpen();
    zeltest::LogCapture log;
    std::string out;
    EXPECT_EQ(1u, run("0\n", &out));
    EXPECT_EQ("Sensor needs to be re-paired.\nujxEventNotifyOpen() failed(1)\n Optical emulation failed(1)\n", out);
    EXPECT_TRUE(log.contains("ujxEventNotifyClose() failed"));
    palFreeLibrary(library);
}

// An ESC that arrives after a device-menu capture ended (its cancel flag already
// cleared) but while the keyboard is still polled cancels nothing later: the next
// capture takes its finger.
TEST_F(ConsoleProgram, AStopRequestAfterTheCaptureEndedDoesNotEndTheNextCapture) {
    std::string error;
    ASSERT_TRUE(sensor_->scenario().runScript("wait acquire\ndelay 50\ntouch finger=1 quality=85 hold=50\n"
                                              "wait acquire\ndelay 50\ntouch finger=1 quality=85 hold=50\n",
                                              &error))
        << error;
    std::atomic<int> stops{0};
    fakes().utilStopCapture = [&](ZelUtilSession* session, u32 deviceGone) -> u32 {
        const u32 status = realStopCapture(session, deviceGone);
        ++stops;
        return status;
    };
    int captures = 0;
    fakes().utilCaptureImage = [&](ZelUtilSession* session, u32 flags, ZelCaptureInfo* pInfo, BlobData* pImage,
                                   u32 timeout, ZelUtilCaptureCallback callback, void* context) -> u32 {
        const u32 status = realCaptureImage(session, flags, pInfo, pImage, timeout, callback, context);
        if (++captures == 1) {
            // The capture is over; the operator's ESC comes now.
            winapi::consoleInjectKeys("\x1b");
            EXPECT_TRUE(eventually([&] { return stops.load() == 1; }));
        }
        return status;
    };
    std::string out;
    // Paired first in the run (main menu 5, entry 1): captures need the channel.
    EXPECT_EQ(0u, run("5\n1\n0\n4\nb\n1\nb\n1\n0\n0\n", &out));
    EXPECT_EQ(2, captures);
    const std::string place = "Place your finger (Press <ESC> or <x + Enter> to cancel)...\n";
    const std::string captured = place + "EVENT: FINGER DETECTED\nEVENT: FINGER SETTLED\n"
                                         "ZELUTIL_TEST:EVT_CAPTURE_STATUS_COMPLETED\n"
                                         "Captured image quality is 0x00000055\nCaptured image coverage is 80\n"
                                         "\n*****  Operation succeeded  *****\n";
    const std::string stopped = "zelUtilStopCapture succeed\n";
    std::string first = captured;
    first.insert(first.find("Captured image quality"), stopped);
    EXPECT_EQ(opening() + "\n*****  Device Security Operations ***** \n\n*****    Pair Device     *****\n" +
                  "Device successfully paired.\n*****  Others (GetDeviceInfo, Capture Print, MFW update ...)  ***** \n" +
                  first + captured +
                  "\n*****    In System test Shutdown script *****\n",
              out);
}

// Pairing a sensor that does not pair (provisioning state 4: no secure channel)
// answers 0 with nothing to keep: the console prints its success line and stores
// nothing; unpairing it answers 0 as well. With pairing data the engine was handed at
// start, pairing answers 104 and the stored data stays.
TEST_F(ConsoleProgram, PairingASensorThatDoesNotPairStoresNothing) {
    palDeletePersistentDataValue("SOFTWARE\\Brel\\Security", "PairingData");
    plugSensor(4);
    std::string out;
    run("5\n1\n2\n0\n0\n", &out);
    EXPECT_EQ(
        "Input file path for automation " + path() + " \n"
        "\n*****  Device Security Operations ***** \n"
        "\n*****    Pair Device     *****\nDevice successfully paired.\n"
        "\n*****    Unpair Device   *****\nDevice successfully unpaired\n",
        out);
    EXPECT_EQ("", storedPairingData());

    ASSERT_EQ(0u, palSetPersistentDataBinaryValue("SOFTWARE\\Brel\\Security", "PairingData", "GOODDATA", 8));
    run("5\n1\n0\n0\n", &out);
    EXPECT_EQ(
        "Input file path for automation " + path() + " \n"
        "\n*****  Device Security Operations ***** \n"
        "\n*****    Pair Device     *****\nDevice pairing failed\n",
        out);
    EXPECT_EQ("GOODDATA", storedPairingData());
    palDeletePersistentDataValue("SOFTWARE\\Brel\\Security", "PairingData");
}

}  // namespace
}  // namespace consoletest
