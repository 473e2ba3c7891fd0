// Fake sensor, storage and matcher modules for the engine tests, installed through the
// engine's module table, and a fixture that opens an engine device on them.
//
// Every buffer, handle and session a fake hands out is counted while it is live (the
// fixture checks that all are given back); the fakes allocate outside tracked memory,
// so a test can make the engine's own allocations fail. Statuses are set per operation; every call is logged by name in one
// shared call log, so tests can check the order of calls across the three modules.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../../zelCore/src/zelCorePriv.h"
#include "testBytes.h"
#include "virtualSensor/testFirmware.h"
#include "virtualSensor/usbDevice.h"

namespace zelfake {

using zeltest::Bytes;

// A tracked copy of bytes into an empty blob (the module's buffer).
void handOut(const Bytes& bytes, BlobData* pOut);
Bytes bytesOf(const BlobData& blob);
inline Bytes bytesOf(const BlobData* blob) { return bytesOf(*blob); }
// A user id as the engine passes it: the name's bytes and the terminating zero.
Bytes userId(const std::string& name);
inline Bytes tuidOf(uint8_t value) { return Bytes(16, value); }
inline Bytes subIdOf(uint32_t finger) {
    return Bytes{static_cast<uint8_t>(finger), static_cast<uint8_t>(finger >> 8), static_cast<uint8_t>(finger >> 16),
                 static_cast<uint8_t>(finger >> 24)};
}
// A blob over a test's bytes (not owned).
inline BlobData blobOf(Bytes& bytes) { return BlobData{static_cast<u32>(bytes.size()), bytes.data()}; }

// The shared log of module calls ("sensor.close", "matcher.authFinish", ...).
std::vector<std::string>& callLog();
size_t callCount(const std::string& name);
// Index of the first call of the name in the log; -1 when absent.
long callIndex(const std::string& name);

struct ProcessStep {
    u32 status;
    u32 action;
    u32 captureStatus;
};

struct FakeSensor {
    std::map<std::string, u32> status;  // by operation name: its answer (0 unless set)
    bool nullSensorHandle = false;      // open writes a null hSensor
    u64 capability = 0x37;
    VobDeviceInfo info{};
    std::deque<ActionInfo> initActions;  // actions of the init steps (then done)
    std::map<u32, Bytes> getBlobs;       // parameter blobs served by get (others 113)
    std::set<u32> settable = {2, 8, 9};  // parameter blobs served by set
    std::vector<std::pair<u32, Bytes>> blobsSet;
    std::map<u32, u32> ioctlStatus;  // by operation code
    std::vector<std::pair<u32, Bytes>> ioctls;
    u32 bootLoader = 0;  // io-control 22's answer
    Bytes ioctlOut;      // written into the output of io-controls 9, 10 and 36
    u32 captureArgs[3] = {0, 0, 0};
    int captureStartRepeats = 0, getImageRepeats = 0, finishRepeats = 0, testRepeats = 0;
    std::deque<ProcessStep> processSteps;
    Bytes image = Bytes(24, 0);
    u32 eventMaskSet = 0;
    Bytes events;             // handed out by event get when not empty
    ActionInfo eventAction{0, 0};
    u32 closeNotify = 0xFFFFFFFF;
    int liveHandles = 0, liveBlobs = 0;
};

struct StoredEnrollment {
    Bytes userId, subId, tuid;
};

struct FakeStorage {
    std::map<std::string, u32> status;
    std::vector<StoredEnrollment> db;
    std::map<std::pair<Bytes, u32>, Bytes> templateProperties;
    std::map<u32, Bytes> commonProperties;
    std::map<u32, Bytes> paramBlobs;
    std::vector<std::pair<u32, Bytes>> paramBlobsSet;
    std::vector<std::pair<std::string, Bytes>> propertyIds;  // op and the id blob's bytes
    ZelStorageOpenData openData{};
    u32 addTemplateLength = 0xFFFFFFFF;  // length of the template blob add received
    bool open = false;
    bool filtered = false;
    Bytes filter;
    size_t cursor = 0;
    int liveHandles = 0, liveBlobs = 0;
};

struct AddImageStep {
    u32 status;
    u32 state;
    u32 progress;
};

struct FakeMatcher {
    std::map<std::string, u32> status;
    std::deque<AddImageStep> addSteps;
    Bytes enrollTuid = tuidOf(0xE1);  // parameter blob 3 at completion
    std::vector<std::pair<u32, u32>> params;
    std::vector<std::pair<u32, const void*>> blobsSet;
    bool acceptNullModule = false;  // deserialise without module handle (this family's refuses)
    // Outcome of the next image-to-templates passes.
    std::deque<u32> matchedByPass;  // matched flag per pass (then 0)
    u32 score = 77, tail = 0x7A11, templateUpdate = 0, index = 0;
    Bytes resultTuid = tuidOf(0xA1), resultUser, resultSub = subIdOf(3);
    std::vector<std::vector<Bytes>> offered;  // templates offered, per pass
    Bytes serialized;                         // what serialise writes (this family: nothing)
    Bytes statusRecord = Bytes(52, 0x5C);
    std::map<u32, Bytes> blobs;  // parameter blobs 4, 6, 7
    int liveModules = 0, liveEnrollSessions = 0, liveAuthSessions = 0, liveTemplates = 0, liveBlobs = 0;
};

FakeSensor& sensor();
FakeStorage& storage();
FakeMatcher& matcher();
// Clears all three fakes and the call log.
void resetFakes();

// The module table of the fakes; each getter answers null while its flag is set.
extern bool g_noSensorModule, g_noStorageModule, g_noMatcherModule;
const ZelModuleTable* fakeModuleTable();

// A virtual USB device (echo firmware) for the driver, the fakes installed, the
// engine initialised and a device opened on them.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the engine device (done by SetUp unless openInSetUp is false).
    void openDevice();
    // Checks that every module object the fakes handed out has been given back.
    void expectNothingLive();

    bool openInSetUp = true;
    std::shared_ptr<vsensor::EchoFirmware> firmware;
    std::shared_ptr<vsensor::VirtualUsbDevice> device;
    const ZelModuleTable* previousTable = nullptr;
    ZelDevice* hDevice = nullptr;
};

}  // namespace zelfake
