// The libFuzzer program of one target: ZEL_FUZZ_ENTRY names its entry (fuzzTargets.h)
// and ZEL_FUZZ_NAME the target. A property that fails aborts with the reason.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzzTargets.h"
#include "palCrypto.h"
#include "winapi/hooks.h"

namespace {

std::string g_stateDir;

void removeStateDir() {
    std::error_code ignored;
    if (!g_stateDir.empty()) std::filesystem::remove_all(g_stateDir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Registry, data-protection keys and flash live in a private, throw-away directory.
    char pattern[] = "/tmp/zelfuzz-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        g_stateDir = pattern;
        setenv("ZEL_STATE_DIR", pattern, 1);
        winapi::stateDirReset();
        atexit(removeStateDir);
    }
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
