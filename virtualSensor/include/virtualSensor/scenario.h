// Scripting the virtual sensor: what happens on and to the sensor while a host talks
// to it. Tests call the operations directly (each acts at once) or hand over a script
// of steps that a thread of the scenario runs in order, waiting where a step says so.
// The console's end-to-end runs read the same script from the file named by
// $ZEL_SENSOR_SCENARIO (format in virtualSensor/README.md).
//
// Faults on replies (forced status, delay, truncation, corruption, holding back) are
// armed per command id, or for any command (kAnyCommand), and each hits the next
// `count` replies of that command; several armed faults may hit one reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsensor {

class SensorFirmware;
class SignalBoard;
class VirtualUsbDevice;

constexpr int kAnyCommand = -1;

enum class Gesture { Tap, DoubleTap, LongPress, SwipeUp, SwipeDown, SwipeLeft, SwipeRight };

// When a held reply goes to the host.
enum class ReplyRelease {
    OnTouch,    // the next touch lands (a capture that answers when the finger comes)
    OnRelease,  // Scenario::releaseHeld
};

// A finger landing on the sensor, as its images will show it. Placement says which
// part of the finger the sensor sees: two touches with one placement give the same
// view (an enrolment takes the second as redundant); kNewPlacement gives every touch
// a view of its own. A fixed-pattern touch shows the sensor surface's own pattern
// (an image the matcher refuses).
struct FingerTouch {
    static constexpr uint32_t kNewPlacement = 0;
    static constexpr uint32_t kMaxPlacement = 0x7FFFFFFF;  // larger values are the sensor's own
    uint32_t finger = 1;
    uint32_t quality = 80;  // 0-100
    uint32_t placement = kNewPlacement;
    bool fixedPattern = false;
};

// Accepted touches an enrolment needs unless the scenario says otherwise.
constexpr uint32_t kDefaultEnrolTouches = 4;
constexpr uint32_t kMaxEnrolTouches = 100;

// One armed fault on replies.
struct ReplyFault {
    enum class Kind {
        Status,    // answer `status` alone; the command is not run
        Delay,     // the reply becomes readable `delayMs` after its frame
        Truncate,  // the reply is cut to `length` bytes
        Corrupt,   // byte `offset` of the reply is XORed with `mask` (or set to `value`)
        Hold,      // the reply waits for `release`
    };
    Kind kind = Kind::Status;
    int command = kAnyCommand;
    unsigned count = 1;
    uint16_t status = 0;
    uint32_t delayMs = 0;
    size_t length = 0;
    size_t offset = 0;
    uint8_t mask = 0xFF;
    bool setValue = false;  // Corrupt: set the byte to `value` instead of XOR
    uint8_t value = 0;
    bool wire = false;      // Truncate/Corrupt: act on the bytes as sent (after the
                            // transport protected them); default: the plain reply
    ReplyRelease release = ReplyRelease::OnTouch;
    unsigned skip = 0;      // replies of the command that pass untouched before the fault hits
};

// One step of a script.
struct ScenarioStep {
    enum class Kind {
        WaitFor,    // block until `what` happens once more ("acquire", "events",
                    // "boot", "command:<id>")
        Delay,      // sleep `ms` (scaled by the time-scale hook)
        Touch,      // finger `finger` lands with image quality `quality`
        Lift,       // the finger leaves
        Gesture,    // a navigation gesture
        Fault,      // arm `fault`
        ClearFaults,
        Release,    // give the held reply
        Reset,      // the device resets (leaves, comes back after its delay)
        Unplug,
        Plug,
        Product,    // report `value` as product id (-1: the real one)
        BootLoader, // mode word: boot into the boot loader (`value` 1) or not (0), at the next reset
        LegacyEvents,  // refuse the long EVENT_READ request (`value` 1) or not (0)
        IotaChunk,  // largest IOTA_FIND chunk in bytes
        EnrolTouches,  // accepted touches that complete an enrolment (`value`)
    };
    Kind kind = Kind::Delay;
    std::string what;
    uint32_t ms = 0;
    uint32_t finger = 1;
    uint32_t quality = 80;
    uint32_t placement = FingerTouch::kNewPlacement;
    bool fixedPattern = false;
    Gesture gesture = Gesture::Tap;
    ReplyFault fault;
    int64_t value = 0;
    unsigned line = 0;  // line in the script text (0: built in code)
};

class Scenario {
public:
    Scenario(std::shared_ptr<SensorFirmware> firmware, std::shared_ptr<SignalBoard> signals,
             std::shared_ptr<VirtualUsbDevice> device);
    ~Scenario();  // stops the script
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // ---- At once --------------------------------------------------------------------
    // A finger lands (and stays until lift): finger-down event, a frame when an
    // acquisition is armed, replies held for a touch given. A second touch while a
    // finger is on lifts the first one.
    void touch(uint32_t finger = 1, uint32_t quality = 80);
    void touch(const FingerTouch& touch);
    void lift();
    void gesture(Gesture gesture);
    void arm(const ReplyFault& fault);
    void forceStatus(int command, uint16_t status, unsigned count = 1);
    void delayReply(int command, uint32_t ms, unsigned count = 1);
    void truncateReply(int command, size_t length, unsigned count = 1, bool wire = false);
    void corruptReply(int command, size_t offset, uint8_t mask = 0xFF, unsigned count = 1, bool wire = false);
    void holdReply(int command, ReplyRelease release = ReplyRelease::OnTouch, unsigned count = 1);
    void clearFaults();
    // Give the held reply now, whatever it waits for; false when none is held.
    bool releaseHeld();
    void reset();
    void unplug();
    void plug();
    void overrideProductId(int productId);  // -1: the real one
    void setBootLoader(bool on);
    void setLegacyEventReadOnly(bool on);
    void setIotaChunkLimit(uint32_t bytes);
    // Accepted touches that complete an enrolment (1 to kMaxEnrolTouches; from the
    // next enrolment start on).
    void setEnrolTouches(uint32_t touches);

    // ---- Scripts --------------------------------------------------------------------
    // Parse a script (false with "line N: why" in *error, nothing run) and queue its
    // steps behind those still to run. When nothing is queued, the steps ahead of the
    // first wait or delay act before the call returns.
    bool runScript(const std::string& text, std::string* error);
    bool runFile(const std::string& path, std::string* error);
    void run(const std::vector<ScenarioStep>& steps);
    // Wait until every queued step has run (false when timeoutMs real milliseconds
    // passed first). A test guard, not a clock.
    bool waitScriptDone(uint32_t timeoutMs) const;
    size_t stepsRun() const;
    // True when the script does nothing more unless the host acts: every step has
    // run, or the running one is a wait whose event has not come yet. Never waits.
    bool waitsForHost() const;

    static bool parse(const std::string& text, std::vector<ScenarioStep>* steps, std::string* error);
    // Read and parse a script file (at most kMaxScriptSize bytes); "scenario file
    // \"<path>\", line N: why" in *error.
    static bool loadFile(const std::string& path, std::vector<ScenarioStep>* steps, std::string* error);
    // Largest script accepted from a file.
    static constexpr size_t kMaxScriptSize = 1u << 20;

private:
    void apply(const ScenarioStep& step);
    void runner();

    std::shared_ptr<SensorFirmware> firmware_;
    std::shared_ptr<SignalBoard> signals_;
    std::shared_ptr<VirtualUsbDevice> device_;

    mutable std::mutex lock_;
    mutable std::condition_variable wake_;
    std::deque<ScenarioStep> queue_;
    bool busy_ = false;  // a step is running
    ScenarioStep current_;  // the running step (while busy_)
    size_t stepsRun_ = 0;
    std::atomic<bool> stop_{false};
    std::map<std::string, uint64_t> consumed_;  // signals taken by earlier waits
    std::thread thread_;
};

}  // namespace vsensor
