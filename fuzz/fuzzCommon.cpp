// Helpers shared by the fuzz targets.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "fuzzTargets.h"
#include "kroResult.h"
#include "palMem.h"

namespace zelfuzz {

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

void trace(const char* format, ...) {
    static const bool on = getenv("ZELFUZZ_TRACE") != nullptr;
    if (!on) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

}  // namespace zelfuzz
