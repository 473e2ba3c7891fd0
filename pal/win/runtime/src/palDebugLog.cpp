// Debug log and trace lines.
//
// Every line is built in a buffer of its own call and handed to the output in one
// piece, so lines of different threads never mix. Filtering by mask and level is the
// caller's test (palDebugLogEnabled); the printers print what they are given, and
// build nothing when no output function is installed and the debugger output goes
// nowhere.
#include "palDebugLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "palMem.h"
#include "palRuntime.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

PalDebugLogCtx g_palUtilLogCtx = {{0xFFFFFFFFu}, {1u}, "palUtil"};
PalDebugLogCtx g_palRuntimeLogCtx = {{0xFFFFFFFFu}, {1u}, "palRuntime"};
PalDebugLogCtx g_palSensorLogCtx = {{0xFFFFFFFFu}, {1u}, "palSensor"};
PalDebugLogCtx g_palCryptoLogCtx = {{0xFFFFFFFFu}, {1u}, "palCrypto"};

namespace {

const char* const kLevelNames[] = {"", "VERBOSE: ", "STATUS: ", "WARNING: ", "ERROR: ", "SILENT: "};
constexpr u32 kLevelNameCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);

// A line (header, message and newline) must stay below this many bytes.
constexpr int kLongLineLimit = 510;
constexpr int kCutLength = 509;

std::atomic<PalDebugOutputFunc> g_outputFunc{nullptr};
std::atomic<i32> g_multiProcessor{-1};

const char* levelName(u32 level) { return level < kLevelNameCount ? kLevelNames[level] : kLevelNames[0]; }

// True when a finished line would reach someone: an output function is installed, or
// the debugger output writes somewhere. A line nobody would receive is not built: its
// header alone costs more than most logged or traced calls.
bool somebodyListens() { return g_outputFunc.load() != nullptr || winapi::debugOutputActive(); }

// Writes the fixed header; answers its length (never more than the buffer holds).
int formatHeader(char* line, PalDebugLogCtx* ctx, u32 level, const char* tag) {
    int written = snprintf(line, PAL_LOG_LINE_SIZE, "[%lu] %08lu: %lu: %s: %s: %s",
                           static_cast<unsigned long>(palIsMultiProcessor()),
                           static_cast<unsigned long>(palDebugGetTickCount()),
                           static_cast<unsigned long>(palDebugGetThreadId()), tag ? tag : "",
                           (ctx && ctx->name) ? ctx->name : "", levelName(level));
    if (written < 0) return 0;
    return written < static_cast<int>(PAL_LOG_LINE_SIZE) ? written : static_cast<int>(PAL_LOG_LINE_SIZE) - 1;
}

void reportFormatFailure(int result) {
    char text[PAL_LOG_LINE_SIZE];
    snprintf(text, sizeof(text), "Error occurred when applying arguments to the format string - %d\n", result);
    palDebugOutputString(text);
}

// Finishes a line whose header and message are in `line`: `total` is the length the
// whole line would have had, `messageResult` the formatter's result.
void finishLine(char* line, int messageResult, int total) {
    if (messageResult < 0) {
        reportFormatFailure(messageResult);
        return;
    }
    if (total < kLongLineLimit) {
        line[total] = '\n';
        line[total + 1] = '\0';
    } else {
        palDebugOutputString("Error - debug message string too long to display\n");
        line[kCutLength] = '\n';
        line[kCutLength + 1] = '\0';
    }
    palDebugOutputString(line);
}

void traceLine(PalDebugLogCtx* ctx, const char* tag, const char* functionName, const char* suffix) {
    if (!somebodyListens()) return;
    char line[PAL_LOG_LINE_SIZE];
    palMemSet(line, 0, sizeof(line));
    int length = formatHeader(line, ctx, PAL_LOG_LEVEL_STATUS, tag);
    int suffixLength = static_cast<int>(strlen(suffix));
    // The name is cut so that the suffix and its newline always fit.
    int room = static_cast<int>(PAL_LOG_LINE_SIZE) - 1 - length - suffixLength;
    if (room < 0) room = 0;
    int nameLength = functionName ? static_cast<int>(strnlen(functionName, static_cast<size_t>(room))) : 0;
    if (nameLength > 0) {  // a missing name copies nothing (and hands memcpy no null source)
        memcpy(line + length, functionName, static_cast<size_t>(nameLength));
        length += nameLength;
    }
    int copy = suffixLength < static_cast<int>(PAL_LOG_LINE_SIZE) - 1 - length
                   ? suffixLength
                   : static_cast<int>(PAL_LOG_LINE_SIZE) - 1 - length;
    memcpy(line + length, suffix, static_cast<size_t>(copy));
    line[length + copy] = '\0';
    palDebugOutputString(line);
}

// One conversion of the compact printer's type text, checked before it is used:
// flags, width and precision digits, a length modifier and one of d i u o x X c s p.
// Anything else (such as n or *) is refused.
bool compactConversion(const char* word, size_t length, char* format, size_t formatSize, char* conversion,
                       int* longness) {
    if (length == 0 || length + 2 > formatSize) return false;
    size_t i = 0;
    while (i < length && strchr("-+ #0", word[i])) i++;
    while (i < length && (word[i] >= '0' && word[i] <= '9')) i++;
    if (i < length && word[i] == '.') {
        i++;
        while (i < length && (word[i] >= '0' && word[i] <= '9')) i++;
    }
    int l = 0;
    if (i < length && word[i] == 'h') {
        i++;
        if (i < length && word[i] == 'h') i++;
    } else if (i < length && word[i] == 'z') {
        i++;
        l = 3;
    } else {
        while (i < length && word[i] == 'l' && l < 2) {
            i++;
            l++;
        }
    }
    if (i + 1 != length || !strchr("diuoxXcsp", word[i])) return false;
    if (l == 3 && (word[i] == 'c' || word[i] == 's' || word[i] == 'p')) return false;
    if (l != 0 && (word[i] == 'c' || word[i] == 's' || word[i] == 'p')) return false;
    format[0] = '%';
    memcpy(format + 1, word, length);
    format[length + 1] = '\0';
    *conversion = word[i];
    *longness = l;
    return true;
}

}  // namespace

void palDebugOutputString(const char* text) {
    PalDebugOutputFunc function = g_outputFunc.load();
    if (function != nullptr)
        function(text);
    else
        OutputDebugStringA(text);
}

u32 palDebugLogSetOutputFunc(PalDebugOutputFunc function) {
    g_outputFunc.store(function);
    return 0;
}

u32 palIsMultiProcessor(void) {
    i32 flag = g_multiProcessor.load();
    if (flag < 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        u32 count = info.dwNumberOfProcessors < 1 ? 1 : info.dwNumberOfProcessors;
        flag = count >= 2 ? 1 : 0;
        g_multiProcessor.store(flag);
    }
    return static_cast<u32>(flag);
}

u32 palDebugGetTickCount(void) { return GetTickCount(); }

u32 palDebugGetThreadId(void) { return GetCurrentThreadId(); }

void palDebugLogPrint(PalDebugLogCtx* ctx, u32 level, const char* tag, u32 messageId, const char* format, ...) {
    if (!somebodyListens()) return;
    char line[PAL_LOG_LINE_SIZE];
    palMemSet(line, 0, sizeof(line));
    int headerLength = formatHeader(line, ctx, level, tag);
    va_list args;
    va_start(args, format);
    int result = vsnprintf(line + headerLength, PAL_LOG_LINE_SIZE - static_cast<u32>(headerLength), format, args);
    va_end(args);
    finishLine(line, result, headerLength + (result < 0 ? 0 : result));
}

void palDebugLogPrintId(PalDebugLogCtx* ctx, u32 level, const char* tag, u32 messageId, const char* typeText, ...) {
    if (!somebodyListens()) return;
    char line[PAL_LOG_LINE_SIZE];
    palMemSet(line, 0, sizeof(line));
    int length = formatHeader(line, ctx, level, tag);
    // `total` counts what the line would hold without a limit; the buffer keeps
    // what fits.
    long total = length;
    auto append = [&](int result) {
        if (result < 0) return;
        total += result;
        length = total < static_cast<long>(PAL_LOG_LINE_SIZE) - 1 ? static_cast<int>(total)
                                                                   : static_cast<int>(PAL_LOG_LINE_SIZE) - 1;
    };
    append(snprintf(line + length, PAL_LOG_LINE_SIZE - static_cast<u32>(length), "[0x%08x]", messageId));
    int failure = 0;
    if (typeText != nullptr && typeText[0] != '\0') {
        append(snprintf(line + length, PAL_LOG_LINE_SIZE - static_cast<u32>(length), " - "));
        va_list args;
        va_start(args, typeText);
        const char* cursor = typeText;
        while (*cursor != '\0' && failure == 0) {
            if (*cursor == ' ') {
                append(snprintf(line + length, PAL_LOG_LINE_SIZE - static_cast<u32>(length), " "));
                cursor++;
                continue;
            }
            size_t wordLength = strcspn(cursor, " ");
            char format[32];
            char conversion = 0;
            int longness = 0;
            char* out = line + length;
            u32 room = PAL_LOG_LINE_SIZE - static_cast<u32>(length);
            if (!compactConversion(cursor, wordLength, format, sizeof(format), &conversion, &longness)) {
                // An unknown conversion: its argument's type is unknown too, so
                // nothing after it can be read safely.
                append(snprintf(out, room, "<bad type %.*s>", static_cast<int>(wordLength), cursor));
                break;
            }
            int result;
            switch (conversion) {
                case 's': {
                    const char* text = va_arg(args, const char*);
                    result = snprintf(out, room, format, text ? text : "(null)");
                    break;
                }
                case 'p':
                    result = snprintf(out, room, format, va_arg(args, void*));
                    break;
                case 'c':
                    result = snprintf(out, room, format, va_arg(args, int));
                    break;
                default:
                    if (longness == 3)
                        result = snprintf(out, room, format, va_arg(args, size_t));
                    else if (longness == 2)
                        result = snprintf(out, room, format, va_arg(args, long long));
                    else if (longness == 1)
                        result = snprintf(out, room, format, va_arg(args, long));
                    else
                        result = snprintf(out, room, format, va_arg(args, int));
                    break;
            }
            if (result < 0) failure = result;
            append(result);
            cursor += wordLength;
        }
        va_end(args);
    }
    finishLine(line, failure, static_cast<int>(total < 0x7FFFFFFF ? total : 0x7FFFFFFF));
}

void palDebugTraceEnter(PalDebugLogCtx* ctx, const char* tag, const char* functionName) {
    traceLine(ctx, tag, functionName, " >>>>>>>>\n");
}

void palDebugTraceExit(PalDebugLogCtx* ctx, const char* tag, const char* functionName) {
    traceLine(ctx, tag, functionName, " <<<<<<<<\n");
}

void palDebugTraceReturn(PalDebugLogCtx* ctx, const char* tag, const char* functionName, i32 value) {
    char suffix[48];
    snprintf(suffix, sizeof(suffix), " return value - %d\n", value);
    traceLine(ctx, tag, functionName, suffix);
}

PalDebugLogCtx* palDebugLogInit(void) {
    void* block = PAL_MEM_ALLOC(sizeof(PalDebugLogCtx));
    if (block == nullptr) {
        palDebugOutputString("brelLib: palRuntime: palDebugLogInit: Allocation of debug context object failed\n");
        return nullptr;
    }
    return new (block) PalDebugLogCtx{{0xFFFFFFFFu}, {1u}, ""};
}

void palDebugLogUninit(PalDebugLogCtx* ctx) {
    if (ctx == nullptr) return;
    ctx->~PalDebugLogCtx();
    PAL_MEM_FREE(ctx);
}

u32 palDebugLogGetLevel(PalDebugLogCtx* ctx) { return ctx ? ctx->level.load() : 0; }

void palDebugLogSetLevel(PalDebugLogCtx* ctx, u32 level) {
    if (ctx != nullptr) ctx->level.store(level);
}
