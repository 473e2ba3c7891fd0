// The virtual sensor this program plugs in at start-up, in the place of the USB
// sensor: its flash lives in the machine-state directory (so enrolments and pairing
// survive a restart), its scenario comes from the file named by $ZEL_SENSOR_SCENARIO.
// Without a scenario file a default one serves a person at the keyboard: shortly after
// each capture starts, finger $ZEL_SENSOR_FINGER (1 when unset) touches with a good
// image and lifts again; and when the host switches finger events on while no finger
// is on the sensor and no event waits, the finger touches and lifts once, so that a
// wait for "finger lifted" ends. $ZEL_SENSOR_BUILD gives a sensor made anew (no flash
// file yet) that firmware build instead of the current one. $ZEL_NO_SENSOR=1 plugs
// nothing in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vsensor {
class VirtualSensor;
}

// What the host reads of a sensor that runs a script, to tell whether it will send
// anything more by itself. The script runs on a thread of its own, so a step may act
// between any two of these reads.
struct ScriptReads {
    std::function<size_t()> stepsRun;      // the steps the script has run
    std::function<bool()> waitsForHost;    // every step has run, or a wait for the host runs
    std::function<size_t()> unreadEvents;  // events queued and not read yet
};

// True when the script waits for the host and no event waits to be read, both at one
// moment: every event a script queues comes from a step it runs, so the script is read
// before and after the events are counted, and a step that ran (or still runs) in
// between makes the answer false.
bool scriptedSensorQuiet(const ScriptReads& reads);

class SensorHost {
public:
    // Timings of the default scenario, in milliseconds.
    struct Timing {
        uint32_t pollMs = 20;
        uint32_t touchDelayMs = 300;
        uint32_t holdMs = 300;
    };

    SensorHost() = default;
    ~SensorHost();
    SensorHost(const SensorHost&) = delete;
    SensorHost& operator=(const SensorHost&) = delete;

    // Plugs the sensor in as the environment says. False with the reason in *error
    // (a flash or scenario file the sensor refuses, a bad $ZEL_SENSOR_FINGER or
    // $ZEL_SENSOR_BUILD).
    bool start(std::string* error);
    // Stops the default scenario and takes the sensor out.
    void stop();

    // True when the sensor sends nothing more unless the host acts: no event waits
    // to be read, and its scenario has run every step or waits for the host (the
    // default one: no finger is on and it has nothing to answer). True without a
    // sensor.
    bool hasNothingToSend() const;
    // The sensor (null with $ZEL_NO_SENSOR=1 or before start).
    vsensor::VirtualSensor* sensor() const { return sensor_.get(); }
    // Starts the default scenario on a sensor made elsewhere (tests).
    void serveDefault(std::shared_ptr<vsensor::VirtualSensor> sensor, uint32_t finger, const Timing& timing);

private:
    void defaultScenario();
    // Sleeps unless stopped; false when stopped.
    bool pause(uint32_t ms);

    std::shared_ptr<vsensor::VirtualSensor> sensor_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    uint32_t finger_ = 1;
    Timing timing_;
};
