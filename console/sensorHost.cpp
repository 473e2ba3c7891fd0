// The virtual sensor of the console process and its default scenario.
#include "sensorHost.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "virtualSensor/virtualSensor.h"

namespace {

// Every touch of the default scenario uses this image quality.
const uint32_t kDefaultQuality = 85;
const uint32_t kLargestFinger = 1000;
const uint32_t kLargestBuild = 0xFFFFFFFFu;

bool environmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// A decimal number of 1 to `largest`; false for anything else.
bool parseNumber(const char* text, uint32_t largest, uint32_t* pValue) {
    if (text == nullptr || text[0] == '\0') return false;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > largest) return false;
    }
    if (value == 0) return false;
    *pValue = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

SensorHost::~SensorHost() { stop(); }

bool SensorHost::start(std::string* error) {
    const char* noSensor = std::getenv("ZEL_NO_SENSOR");
    // Only the exact value "1" skips the sensor; start then succeeds with no sensor, and sensor()
    // stays null.
    if (noSensor != nullptr && std::string(noSensor) == "1") return true;
    uint32_t finger = 1;
    // An unset or empty variable keeps finger 1; a set value that does not parse fails the start.
    if (environmentSet("ZEL_SENSOR_FINGER") && !parseNumber(std::getenv("ZEL_SENSOR_FINGER"), kLargestFinger, &finger)) {
        if (error != nullptr) *error = "ZEL_SENSOR_FINGER must be a finger number from 1 to 1000";
        return false;
    }
    vsensor::VirtualSensorConfig config;
    // A sensor made anew may carry an older firmware build, which the update replaces.
    if (environmentSet("ZEL_SENSOR_BUILD") &&
        !parseNumber(std::getenv("ZEL_SENSOR_BUILD"), kLargestBuild, &config.factory.buildNumber)) {
        if (error != nullptr) *error = "ZEL_SENSOR_BUILD must be a firmware build number from 1 to 4294967295";
        return false;
    }
    std::string reason;
    std::shared_ptr<vsensor::VirtualSensor> sensor = vsensor::VirtualSensor::create(config, &reason);
    if (!sensor) {
        if (error != nullptr) *error = reason;
        return false;
    }
    // With a scenario file, no default thread runs, and hasNothingToSend reads the sensor's own
    // scenario instead.
    if (environmentSet("ZEL_SENSOR_SCENARIO")) {
        sensor_ = sensor;
    } else {
        serveDefault(sensor, finger, Timing());
    }
    return true;
}

void SensorHost::serveDefault(std::shared_ptr<vsensor::VirtualSensor> sensor, uint32_t finger, const Timing& timing) {
    // Stopping first joins any earlier scenario thread and releases its sensor before the new one
    // is taken.
    stop();
    sensor_ = std::move(sensor);
    finger_ = finger;
    timing_ = timing;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // stop_ is cleared before the thread starts; otherwise its first pause would see a stop
        // and end it at once.
        stop_ = false;
    }
    thread_ = std::thread(&SensorHost::defaultScenario, this);
}

void SensorHost::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The flag is set under the lock that pause waits with, so a waiting pause cannot miss it.
        stop_ = true;
    }
    wake_.notify_all();
    // The thread is joined before the sensor is released, so it never uses a released sensor. A
    // second stop finds nothing joinable and nothing to release.
    if (thread_.joinable()) thread_.join();
    sensor_.reset();
}

bool SensorHost::pause(uint32_t ms) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate also covers spurious wake-ups: the call returns true only after the full wait
    // with no stop.
    return !wake_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return stop_; });
}

namespace {

// A capture waits for a finger, or a wait for finger events has nothing to see: the
// default scenario touches and lifts.
bool defaultScenarioTouches(const vsensor::SensorSnapshot& now) {
    // Nothing is done while a finger is on; an acquisition value of 1 alone is enough to touch.
    if (now.fingerPresent) return false;
    if (now.acquisition == 1) return true;
    const auto& enabled = now.enabledEvents;
    const bool fingerEvents =
        std::find(enabled.begin(), enabled.end(), vsensor::fw::kEventFingerDown) != enabled.end() ||
        std::find(enabled.begin(), enabled.end(), vsensor::fw::kEventFingerUp) != enabled.end();
    // With finger events on, the scenario touches only when no event is queued, so one touch and
    // lift answers each switch-on.
    return fingerEvents && now.queuedEvents == 0;
}

}  // namespace

bool scriptedSensorQuiet(const ScriptReads& reads) {
    const size_t steps = reads.stepsRun();
    if (!reads.waitsForHost() || reads.unreadEvents() != 0) return false;
    // The script is read before and after the event count; any step that runs in between changes
    // stepsRun or waitsForHost, and the answer is false.
    return reads.waitsForHost() && reads.stepsRun() == steps;
}

bool SensorHost::hasNothingToSend() const {
    if (!sensor_) return true;
    if (thread_.joinable()) {
        // The default scenario acts on what one snapshot shows; it holds the finger on
        // between its touch and its lift.
        const vsensor::SensorSnapshot now = sensor_->snapshot();
        // All three conditions come from one snapshot, so they describe a single moment.
        return now.unreadEvents == 0 && !now.fingerPresent && !defaultScenarioTouches(now);
    }
    const vsensor::Scenario& scenario = sensor_->scenario();
    const vsensor::VirtualSensor& sensor = *sensor_;
    return scriptedSensorQuiet({[&scenario] { return scenario.stepsRun(); },
                                [&scenario] { return scenario.waitsForHost(); },
                                [&sensor] { return sensor.snapshot().unreadEvents; }});
}

void SensorHost::defaultScenario() {
    vsensor::Scenario& scenario = sensor_->scenario();
    // The sensor is polled every pollMs. With the defaults (20, 300, 300), a capture gets a finger
    // about 300 ms after it is seen, and the finger lifts 300 ms later. A stop during any pause
    // ends the thread.
    while (pause(timing_.pollMs)) {
        const vsensor::SensorSnapshot now = sensor_->snapshot();
        if (!defaultScenarioTouches(now)) continue;
        if (now.acquisition == 1 && !pause(timing_.touchDelayMs)) return;
        scenario.touch(finger_, kDefaultQuality);
        if (!pause(timing_.holdMs)) return;
        scenario.lift();
    }
}
