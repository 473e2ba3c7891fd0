// Helpers shared by the fuzz targets.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzzTargets.h"
#include "kroResult.h"
#include "palMem.h"
#include "winapi/hooks.h"

namespace zelfuzz {

// The X-macro expands to one case label per row of KRO_RESULT_TABLE, and they fall through with
// the four sensor statuses to the shared true, so only those codes count as defined.
bool definedResult(uint32_t result) {
    switch (result) {
#define ZELFUZZ_RESULT_CASE(code, name) case code:
        KRO_RESULT_TABLE(ZELFUZZ_RESULT_CASE)
#undef ZELFUZZ_RESULT_CASE
    case KRO_RESULT_SENSOR_STATUS_220:
    case KRO_RESULT_SENSOR_FRAME_PENDING:
    case KRO_RESULT_SENSOR_DATA_CORRUPTED:
    case KRO_RESULT_SENSOR_ACQ_RETRY:
        return true;
    default:
        return false;
    }
}

uint64_t trackedBytes() { return palMemGetCurrentAllocated(); }

// Whatever an earlier input left is removed first, with errors ignored. If anything survives,
// mkdir fails and the caller gets an empty path, as it does when no machine-state directory is
// known.
std::string scratchDir(const char* name) {
    const std::string base = winapi::stateDir();
    if (base.empty()) return "";
    const std::string dir = base + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return mkdir(dir.c_str(), 0700) == 0 ? dir : "";
}

void trace(const char* format, ...) {
    // The environment is read once, on the first call, so setting or clearing ZELFUZZ_TRACE later
    // has no effect.
    static const bool on = getenv("ZELFUZZ_TRACE") != nullptr;
    if (!on) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

}  // namespace zelfuzz
