// Names of result codes.
#include "palResult.h"

#include "palRuntime.h"

namespace {

struct ResultRow {
    u32 code;
    const char* name;
};

// 200 rows: the 71 codes in table order, then spare capacity (code 0, no name).
// A lookup stops at the first matching row, so 0 always finds row 0.
const ResultRow g_resultTable[200] = {
#define KRO_RESULT_NAME_ROW(code, name) {code, #name},
    KRO_RESULT_TABLE(KRO_RESULT_NAME_ROW)
#undef KRO_RESULT_NAME_ROW
};

constexpr u32 kUnknownNameSize = 100;

}  // namespace

const char* palGetResultName(u32 result) {
    for (const ResultRow& row : g_resultTable) {
        if (row.code == result) return row.name;
    }
    // One buffer per thread: a code named on one thread never changes the text
    // another thread is still printing.
    static thread_local char unknownName[kUnknownNameSize];
    palMemSet(unknownName, 0, kUnknownNameSize);
    palSnprintf(unknownName, kUnknownNameSize, "Unknown result code %d", static_cast<i32>(result));
    return unknownName;
}
