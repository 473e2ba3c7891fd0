// The libFuzzer program of one target: ZEL_FUZZ_ENTRY names its entry (fuzzTargets.h)
// and ZEL_FUZZ_NAME the target. A property that fails aborts with the reason.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzStateDir.h"
#include "fuzzTargets.h"
#include "palCrypto.h"
#include "winapi/hooks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Registry, data-protection keys and flash live in a private directory, removed at
    // exit (or by the next run, when this one is killed).
    std::string error;
    const std::string stateDir = zelfuzz::stateDirCreate(&error);
    if (stateDir.empty()) {
        fprintf(stderr, "%s: no state directory: %s\n", ZEL_FUZZ_NAME, error.c_str());
        exit(1);
    }
    setenv("ZEL_STATE_DIR", stateDir.c_str(), 1);
    winapi::stateDirReset();
    atexit(zelfuzz::stateDirRemove);
    // Retry waits of the code under test cost nothing.
    winapi::timeScaleSet(0.0001);
    palCryptoInitialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = ZEL_FUZZ_ENTRY(data, size);
    if (!failure.empty()) {
        fprintf(stderr, "%s: %s\n", ZEL_FUZZ_NAME, failure.c_str());
        abort();
    }
    return 0;
}
