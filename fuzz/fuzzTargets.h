// Entry points of the fuzz targets of this directory. Each takes one input, drives the
// parser it is named after through the code that owns it, and answers an empty
// string when every property held, otherwise what went wrong. Memory faults, leaks
// and undefined behaviour are left to the sanitizers; a leak of tracked memory is
// reported as a failure too.
//
// The fuzzer programs (fuzzMain.cpp) call one entry per input; the seed test
// (tests/fuzz) runs every committed seed of fuzz/corpus/<target> through the same
// entry. Both set up the process first: a private machine-state directory, the
// platform cryptography (palCryptoInitialize) and a tiny time scale, so retry waits
// cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelfuzz {

// Tag-value container: the parser and the getters, setters and removal on what it parsed.
std::string tagVal(const uint8_t* data, size_t size);
// Registry: the hive text parser and the hive file loader behind the registry calls.
std::string registryHive(const uint8_t* data, size_t size);
// Secure data: both secure-unwrap forms, data protection, both wraps round trip, and
// DER signatures (first byte: which).
std::string secureData(const uint8_t* data, size_t size);
// Sensor module: the reply parsers of every command builder, the send path's status
// word, device initialisation, capture and events, over a fake protocol io-control.
std::string orbinReplies(const uint8_t* data, size_t size);
// Sensor module: the pairing command's replies (advanced and basic mode).
std::string orbinPairing(const uint8_t* data, size_t size);
// TLS client: handshake answers (both security types) and records of a set-up session.
std::string tlsClient(const uint8_t* data, size_t size);
// Storage module: payloads, snapshots, object lists and database replies.
std::string storageReplies(const uint8_t* data, size_t size);
// Matcher module: enrolment and identification replies.
std::string matcherReplies(const uint8_t* data, size_t size);
// Virtual sensor: the flash file decoder and the flash file load.
std::string flashStore(const uint8_t* data, size_t size);
// Virtual sensor: the scenario script parser, and scripts run against the device.
std::string scenarioScript(const uint8_t* data, size_t size);
// Virtual sensor: the TLS server's flight and record parsers.
std::string tlsServer(const uint8_t* data, size_t size);
// Sensor module: the host partition image and the firmware image (first byte even:
// host partition, odd: firmware image).
std::string sensorStore(const uint8_t* data, size_t size);
// Sensor module: stored pairing data (unwrapped into the pairing container that sets up
// the TLS client), stored calibration data and the stored sensor-signing keys.
std::string storedSensorData(const uint8_t* data, size_t size);
// Console: the automation-file readers.
std::string automationFile(const uint8_t* data, size_t size);

// True for a result code the system defines (a row of the result table, or one of
// the sensor statuses 220-223).
bool definedResult(uint32_t result);
// Tracked memory currently allocated (the leak check of every entry).
uint64_t trackedBytes();
// A new, empty directory of this name in the machine-state directory, for the files an
// entry hands to the code under test (what an earlier input left there is removed);
// empty when it cannot be made.
std::string scratchDir(const char* name);
// One line to standard error when ZELFUZZ_TRACE is set: what an entry did with an
// input (for writing seeds that reach a path).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The first broken property an entry finds; later ones are not kept.
struct Findings {
    std::string failure;

    void fail(const std::string& why) {
        if (failure.empty()) failure = why;
    }
    // An operation's result, traced; one the system does not define is a finding.
    void check(uint32_t result, const char* what) {
        trace("%s: %u", what, result);
        if (!definedResult(result)) fail(std::string(what) + " answered an undefined result " + std::to_string(result));
    }
};

}  // namespace zelfuzz
