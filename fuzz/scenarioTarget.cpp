// Virtual sensor scenario scripts: the parser (Scenario::parse) over any text, and
// scripts run against a device while a host talks to it. Byte 0 bit 0 clear: the rest
// is a script for the parser. Set: a u16 (little-endian) script length, the script,
// then chunks, each a frame the host writes on the bulk pipe before it reads the
// reply and one interrupt record (the script file is read by Scenario::runFile, on a
// sensor whose flash is kept in memory).
// Properties: a refused script says which line and why; a parsed one gives steps that
// name lines of the text. A script file runs exactly when its text parses; a script
// without waits and delays has run whole when runFile returns; the host's transfers
// end (the faults of the script shorten, change, delay or hold replies, never hang
// the host past its time-outs); taking the sensor away ends the script and leaves no
// handle behind.
#include <algorithm>
#include <fstream>

#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "virtualSensor/scenario.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/fileio.h"
#include "winapi/hooks.h"
#include "winapi/winusb.h"

namespace zelfuzz {
namespace {

// More frames than a script needs to meet its waits; the rest are not sent.
constexpr int kMaxFrames = 16;
// Pipe time-out (scaled: a few real milliseconds), long enough for a reply the
// firmware answers at once.
constexpr ULONG kPipeTimeoutMs = 50000;

std::string parseOnly(const std::string& text) {
    std::vector<vsensor::ScenarioStep> steps;
    std::string error;
    if (!vsensor::Scenario::parse(text, &steps, &error)) {
        if (error.compare(0, 5, "line ") != 0) return "a refused script without its line: " + error;
        return "";
    }
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const vsensor::ScenarioStep& step : steps) {
        if (step.line == 0 || step.line > lines) return "a step names line " + std::to_string(step.line);
    }
    return "";
}

// The host's end: WinUSB on the device's bulk and interrupt pipes.
class Host {
public:
    explicit Host(const std::string& path) {
        file_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
        if (file_ == INVALID_HANDLE_VALUE || !WinUsb_Initialize(file_, &usb_)) return;
        ULONG timeout = kPipeTimeoutMs;
        for (UCHAR pipe : {0x82, 0x83}) WinUsb_SetPipePolicy(usb_, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
    }
    ~Host() {
        if (usb_ != nullptr) WinUsb_Free(usb_);
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // One frame out, its reply and an interrupt record in; each transfer's outcome traced.
    void exchange(const Bytes& frame) {
        if (usb_ == nullptr) return;
        ULONG n = 0;
        const BOOL wrote = WinUsb_WritePipe(usb_, 0x01, const_cast<PUCHAR>(frame.data()), static_cast<ULONG>(frame.size()),
                                            &n, nullptr);
        Bytes reply(4096);
        const BOOL read = WinUsb_ReadPipe(usb_, 0x82, reply.data(), static_cast<ULONG>(reply.size()), &n, nullptr);
        trace("frame %zu bytes: write %d, reply %d (%lu bytes)", frame.size(), wrote, read,
              static_cast<unsigned long>(read ? n : 0));
        UCHAR record[8];
        WinUsb_ReadPipe(usb_, 0x83, record, sizeof record, &n, nullptr);
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb_ = nullptr;
};

std::string runAgainstDevice(FuzzInput& input) {
    const uint16_t length = input.le16();
    Bytes scriptBytes;
    for (uint16_t i = 0; i < length && !input.empty(); ++i) scriptBytes.push_back(input.byte());
    const std::string text(scriptBytes.begin(), scriptBytes.end());
    const std::string dir = scratchDir("scenario");
    if (dir.empty()) return "no scratch directory";
    const std::string path = dir + "/script";
    std::ofstream(path, std::ios::binary) << text;

    std::vector<vsensor::ScenarioStep> steps;
    const bool parses = vsensor::Scenario::parse(text, &steps, nullptr);
    const size_t handles = winapi::handleLiveCount();
    std::string failure;
    {
        vsensor::VirtualSensorConfig config;
        config.flashInMemory = true;
        config.scenarioFromEnvironment = false;
        std::string error;
        std::shared_ptr<vsensor::VirtualSensor> sensor = vsensor::VirtualSensor::create(config, &error);
        if (sensor == nullptr) return "the virtual sensor could not be made: " + error;
        vsensor::Scenario& scenario = sensor->scenario();
        if (scenario.runFile(path, &error) != parses) failure = "the script file and its text disagree: " + error;
        const bool paced = std::any_of(steps.begin(), steps.end(), [](const vsensor::ScenarioStep& step) {
            return step.kind == vsensor::ScenarioStep::Kind::WaitFor || step.kind == vsensor::ScenarioStep::Kind::Delay;
        });
        if (parses && !paced && scenario.stepsRun() != steps.size())
            failure = "a script without waits or delays had not run whole";
        {
            Host host(sensor->usb().interfacePath());
            Bytes frame;
            for (int i = 0; i < kMaxFrames && input.chunk(&frame); ++i) host.exchange(frame);
        }
        trace("script: %zu steps, %zu run", steps.size(), scenario.stepsRun());
        if (scenario.stepsRun() > steps.size()) failure = "more steps ran than the script holds";
    }
    if (failure.empty() && winapi::handleLiveCount() != handles) failure = "handles left behind";
    return failure;
}

}  // namespace

std::string scenarioScript(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    if ((input.byte() & 1) == 0) {
        const Bytes rest = input.rest();
        return parseOnly(std::string(rest.begin(), rest.end()));
    }
    return runAgainstDevice(input);
}

}  // namespace zelfuzz
