// Per-module debug log and trace lines, written to the debugger output.
#pragma once

#include <atomic>

#include "kroTypes.h"

#if defined(__GNUC__)
#define PAL_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define PAL_PRINTF_FORMAT(fmtIndex, firstArg)
#endif

enum {
    PAL_LOG_LEVEL_VERBOSE = 1,
    PAL_LOG_LEVEL_STATUS = 2,
    PAL_LOG_LEVEL_WARNING = 3,
    PAL_LOG_LEVEL_ERROR = 4,
    PAL_LOG_LEVEL_SILENT = 5,
};

#define PAL_LOG_LINE_SIZE 512u

// One per source module. Mask bit L-1 enables messages of level L; messages below
// `level` are dropped. Read and changed from any thread, hence atomics.
typedef struct PalDebugLogCtx {
    std::atomic<u32> mask;
    std::atomic<u32> level;
    const char* name;
} PalDebugLogCtx;

// Static contexts of the platform layer.
extern PalDebugLogCtx g_palUtilLogCtx;
extern PalDebugLogCtx g_palRuntimeLogCtx;
extern PalDebugLogCtx g_palSensorLogCtx;
extern PalDebugLogCtx g_palCryptoLogCtx;

typedef void (*PalDebugOutputFunc)(const char* text);

void palDebugLogPrint(PalDebugLogCtx* ctx, u32 level, const char* tag, u32 messageId, const char* format, ...)
    PAL_PRINTF_FORMAT(5, 6);
// Compact printer: the type text is a blank-separated list of conversion letters
// (such as "lu s"); each argument is formatted by its own conversion, so nothing in
// the type text can make the printer write memory.
void palDebugLogPrintId(PalDebugLogCtx* ctx, u32 level, const char* tag, u32 messageId, const char* typeText,
                        ...);
void palDebugTraceEnter(PalDebugLogCtx* ctx, const char* tag, const char* functionName);
void palDebugTraceExit(PalDebugLogCtx* ctx, const char* tag, const char* functionName);
void palDebugTraceReturn(PalDebugLogCtx* ctx, const char* tag, const char* functionName, i32 value);

// A run-time context (tracked block, mask all ones, level 1, empty name): the
// creating module sets `name` to its module name, which must outlive the context.
PalDebugLogCtx* palDebugLogInit(void);
void palDebugLogUninit(PalDebugLogCtx* ctx);
u32 palDebugLogGetLevel(PalDebugLogCtx* ctx);
void palDebugLogSetLevel(PalDebugLogCtx* ctx, u32 level);

u32 palDebugLogSetOutputFunc(PalDebugOutputFunc function);
void palDebugOutputString(const char* text);

u32 palIsMultiProcessor(void);
u32 palDebugGetTickCount(void);
u32 palDebugGetThreadId(void);

// The caller's test made by every log statement before formatting.
static inline bool palDebugLogEnabled(const PalDebugLogCtx* ctx, u32 level) {
    return ctx != nullptr && level >= 1 && level <= 32 && (ctx->mask.load(std::memory_order_relaxed) >> (level - 1) & 1u) &&
           ctx->level.load(std::memory_order_relaxed) <= level;
}

// Message id of a log statement: a hash of its format text, so each text has its own.
constexpr u32 palMessageId(const char* text, u32 hash = 2166136261u) {
    return *text ? palMessageId(text + 1, (hash ^ static_cast<u8>(*text)) * 16777619u) : hash;
}

#define PAL_LOG(ctx, lvl, tag, fmt, ...)                                                      \
    do {                                                                                      \
        PalDebugLogCtx* _palLogCtx = (ctx);                                                   \
        if (palDebugLogEnabled(_palLogCtx, (lvl)))                                            \
            palDebugLogPrint(_palLogCtx, (lvl), (tag), palMessageId(fmt), fmt, ##__VA_ARGS__); \
    } while (0)

#define PAL_LOG_VERBOSE(ctx, tag, fmt, ...) PAL_LOG(ctx, PAL_LOG_LEVEL_VERBOSE, tag, fmt, ##__VA_ARGS__)
#define PAL_LOG_STATUS(ctx, tag, fmt, ...) PAL_LOG(ctx, PAL_LOG_LEVEL_STATUS, tag, fmt, ##__VA_ARGS__)
#define PAL_LOG_WARNING(ctx, tag, fmt, ...) PAL_LOG(ctx, PAL_LOG_LEVEL_WARNING, tag, fmt, ##__VA_ARGS__)
#define PAL_LOG_ERROR(ctx, tag, fmt, ...) PAL_LOG(ctx, PAL_LOG_LEVEL_ERROR, tag, fmt, ##__VA_ARGS__)

// Trace lines are written whenever the context exists, whatever its mask and level.
#define PAL_TRACE_ENTER(ctx, tag)                                        \
    do {                                                                 \
        if ((ctx) != nullptr) palDebugTraceEnter((ctx), (tag), __func__); \
    } while (0)
#define PAL_TRACE_EXIT(ctx, tag)                                        \
    do {                                                                \
        if ((ctx) != nullptr) palDebugTraceExit((ctx), (tag), __func__); \
    } while (0)

// Tag passed by the platform layer and most modules.
#define PAL_TAG "brelLib"
