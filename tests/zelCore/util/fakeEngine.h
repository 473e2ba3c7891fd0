// A fake engine under the utility library (through its engine table): scripted
// answers for the device loops and capture steps, a device event thread that calls
// the armed callback when a test touches the "finger", an in-memory enrolment store
// with the engine's size protocol, a matcher that matches the finger's TUID, a
// template cache, every LED configuration sent (with the sending thread), and a
// fake clock for the library's tick source.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../zelCore/util/zelUtilPriv.h"
#include "testBytes.h"
#include "zelUtil.h"

namespace zelutiltest {

using zeltest::Bytes;

struct Step {
    u32 status;
    u32 action;
    i32 value;
    u32 captureStatus;  // capture steps only
};

struct LedSent {
    Bytes config;  // the 124 bytes sent
    u32 tick;      // fake clock at sending
    std::thread::id thread;
};

struct Enrolment {
    Bytes userId;
    Bytes tuid;
    Bytes subId;
};

class FakeEngine {
public:
    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    static FakeEngine& get();
    const ZelUtilEngineOps& ops() const { return ops_; }
    static ZelDevice* device();

    // ---- Script (set before the library runs, or under lock()) -----------------------
    std::mutex& lock() { return lock_; }
    u32 initializeStatus = 0;
    u32 enumerateStatus = 0;
    u32 openStatus = 0;
    std::deque<Step> initSteps;   // zelDeviceInitialize; empty: {0, done}
    u32 capabilityStatus = 0;
    u32 capLow = 0x37;
    std::deque<Step> updateSteps;  // status 116 with value = the output length asked
    std::deque<u32> hardResetStatus;  // empty: 0
    u32 ledStatus = 0;
    u32 enableCallbackStatus = 0;
    u32 captureStartStatus = 0;
    std::deque<Step> captureSteps;  // empty: {0, done, 0, image ready}
    u32 metricsStatus = 0;
    ZelImageMetrics metrics = {1, 2, 0x51, 77, 9, 10};
    std::deque<u32> finishStatus;
    std::deque<Step> addImageSteps;  // status, action = state, value = isRejected
    Bytes nextTuid = zeltest::hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    u32 stgOpenStatus = 0;
    u32 stgAddStatus = 0;
    u32 cacheStatus = 0;
    u32 cacheCleanupStatus = 0;  // non-zero: the template-cache cleanup answers it and keeps the cache
    u32 matchStatusOverride = 0;  // non-zero: answered instead of matching
    Bytes updatedTemplate;        // handed out by zelMatchPostProcess when not empty

    // ---- The device -------------------------------------------------------------------
    std::vector<Enrolment> store;  // the enrolments the sensor holds (and storage walks over)
    // What the storage module's enrolment cache serves in place of store while
    // staleHeld (a cache built from a damaged reply); an empty snapshot handed back
    // through the storage parameter blob 2 drops it, and walks read store again.
    std::vector<Enrolment> staleCache;
    bool staleHeld = false;
    Bytes finger;                  // TUID of the finger on the sensor (empty: none)
    // What a match's reply names in place of the matched enrolment's own user id, TUID
    // and sub-id, each when not empty (a reply damaged on its way).
    Enrolment replyDamage;
    // Delivers the armed callback from the fake device event thread (as a finger touch
    // would); waits until something is armed. False when nothing armed within the bound.
    bool touch();
    // Waits until a callback is armed (test synchronisation; the bound keeps a broken
    // test from hanging and asserts no timing).
    bool waitArmed();

    // ---- Clock ------------------------------------------------------------------------
    std::atomic<u32> tick{0};
    std::vector<u32> sleeps() const;

    // ---- Observation ------------------------------------------------------------------
    std::vector<std::string> calls() const;
    size_t count(const std::string& call) const;
    std::vector<LedSent> leds() const;
    // Waits until at least n LED configurations were sent (bound as above).
    bool waitLeds(size_t n);
    std::vector<u32> finishFlags() const;
    std::vector<std::vector<Bytes>> cacheBatches() const;  // TUIDs of each zelCacheTemplates
    std::vector<Bytes> matchedAgainst() const;            // TUIDs of the last match list
    std::vector<std::vector<u32>> startValues() const;
    std::vector<u32> updateOutLengths() const;            // output length of each update call
    std::vector<Bytes> stgParamBlobs() const;             // bytes of each storage parameter blob 2 set
    bool storageOpen() const;

    void record(const std::string& call);

    // Implementation state (used by the fake operations).
    std::mutex lock_;
    std::condition_variable changed_;
    ZelUtilEngineOps ops_;
    std::vector<std::string> calls_;
    std::vector<LedSent> leds_;
    std::vector<u32> sleeps_;
    std::vector<u32> finishFlags_;
    std::vector<std::vector<Bytes>> cacheBatches_;
    std::vector<Bytes> cachedTuids_;
    std::vector<Bytes> matchedAgainst_;
    std::vector<std::vector<u32>> startValues_;
    std::vector<u32> updateOutLengths_;
    std::vector<Bytes> stgParamBlobs_;
    bool stgOpen_ = false;
    size_t walk_ = 0;
    Bytes walkUser_;
    bool walkFiltered_ = false;
    bool pendingAllUsers_ = false;
    u32 pendingUserLength_ = 0;
    bool hasResult_ = false;
    Enrolment result_;
    PalUsbEventCallback armed_ = nullptr;
    void* armedContext_ = nullptr;
    std::mutex listenLock_;  // held while the callback runs, as the platform's listen lock
    std::vector<std::thread> deliveries_;
};

// Fixture: installs the fake engine, the fake clock and a 0.01 time scale; checks
// that the LED thread ended with each session.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A session (LED handling on unless the registry says otherwise) with its device open.
    void openSession(u32 flags = ZEL_UTIL_OPEN_NO_FW_UPDATE);
    void closeSession();

    FakeEngine fake;
    ZelUtilSession* session = nullptr;
    const ZelUtilEngineOps* previous_ = nullptr;
};

// Collects capture events (ids, statuses, data) raised on the capturing thread.
struct EventLog {
    struct Entry {
        u32 id;
        u32 status;
        Bytes data;
    };
    std::vector<Entry> entries;
    std::function<void(u32 id)> onEvent;
    static u32 callback(ZelUtilEvent* pEvent, void* pContext);
    std::vector<u32> ids() const;
};

// Which default LED event a sent configuration is (its bytes after the total), or -1.
int ledEventOf(const Bytes& config);
u32 ledTotal(const Bytes& config);

// A blob over test bytes (not owned).
inline BlobData blobOf(Bytes& bytes) { return {static_cast<u32>(bytes.size()), bytes.data()}; }
inline Bytes bytesOf(const BlobData& blob) {
    return blob.pData != nullptr ? Bytes(blob.pData, blob.pData + blob.length) : Bytes();
}
// User name bytes with the terminating zero, as the console gives them.
inline Bytes userName(const char* name) {
    Bytes bytes(name, name + strlen(name));
    bytes.push_back(0);
    return bytes;
}
inline Bytes subIdOf(u32 finger) { return {static_cast<u8>(finger), static_cast<u8>(finger >> 8), 0, 0}; }

}  // namespace zelutiltest
