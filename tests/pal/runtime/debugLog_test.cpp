// Debug log and trace lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logCapture.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "winapi/hooks.h"
#include "zelTest.h"

namespace {

// Every mask bit is set and the level is 1, the lowest named level, so no line is filtered.
PalDebugLogCtx g_testCtx = {{0xFFFFFFFFu}, {1u}, "testMod"};

// Matches the header up to the message: a bracketed 0 or 1, a number of at least eight digits,
// another number, "brelLib:" and the module name.
const std::regex kHeader(R"(^\[[01]\] \d{8,}: \d+: brelLib: testMod: )");

// The header as the printer writes it for the current moment is unknown; measure
// it from a line with an empty message.
size_t headerLength(u32 level) {
    zeltest::LogCapture capture;
    // The level name is part of the measured header, so the caller passes the level it will print
    // at.
    palDebugLogPrint(&g_testCtx, level, PAL_TAG, 1, "%s", "");
    std::string line = capture.lines().at(0);
    return line.size() - 1;  // without the newline
}

TEST(DebugLog, HeaderFormatAndLevelNames) {
    const struct {
        u32 level;
        const char* name;
    } cases[] = {{1, "VERBOSE: "}, {2, "STATUS: "}, {3, "WARNING: "}, {4, "ERROR: "}, {5, "SILENT: "}, {9, ""}};
    for (const auto& c : cases) {
        zeltest::LogCapture capture;
        palDebugLogPrint(&g_testCtx, c.level, PAL_TAG, 7, "value %d", 42);
        ASSERT_EQ(capture.lines().size(), 1u);
        std::string line = capture.lines()[0];
        EXPECT_TRUE(std::regex_search(line, kHeader)) << line;
        EXPECT_NE(line.find(std::string("testMod: ") + c.name + "value 42\n"), std::string::npos) << line;
    }
}

TEST(DebugLog, LinesAt509AreWholeAndLongerOnesAreCut) {
    // Under a slow tick the header length can change between calls by at most the
    // width of the tick count; retry until two measurements agree.
    for (int attempt = 0; attempt < 5; attempt++) {
        size_t header = headerLength(4);
        zeltest::LogCapture capture;
        // For example, if the header measures 45 characters, 464 'a's follow, and the line is 510
        // characters with its newline.
        std::string fits(509 - header, 'a');  // header + message = 509: written whole
        palDebugLogPrint(&g_testCtx, 4, PAL_TAG, 1, "%s", fits.c_str());
        std::string tooLong(510 - header, 'b');  // header + message = 510: cut
        palDebugLogPrint(&g_testCtx, 4, PAL_TAG, 1, "%s", tooLong.c_str());
        std::vector<std::string> lines = capture.lines();
        // Three lines and a first line of 510 characters mean the header kept its length.
        // Otherwise the measurement is taken again.
        if (lines.size() != 3 || lines[0].size() != 510) continue;
        EXPECT_EQ(lines[0].substr(508), "a\n");
        // The error line has no header and comes before the cut line. The cut line keeps the first
        // 509 characters and then the newline.
        EXPECT_EQ(lines[1], "Error - debug message string too long to display\n");
        EXPECT_EQ(lines[2].size(), 510u);
        EXPECT_EQ(lines[2].substr(508), "b\n");
        return;
    }
    FAIL() << "header length kept changing";
}

TEST(DebugLog, MessageFarBeyondTheBufferIsCut) {
    zeltest::LogCapture capture;
    std::string huge(5000, 'c');
    palDebugLogPrint(&g_testCtx, 4, PAL_TAG, 1, "%s", huge.c_str());
    auto lines = capture.lines();
    // 5000 characters give the same pair: the error line and then a line cut to 510.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].size(), 510u);
}

TEST(DebugLog, FormatFailureIsReported) {
    zeltest::LogCapture capture;
    // A wide character that has no multibyte form in the C locale fails the formatter.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    palDebugLogPrint(&g_testCtx, 4, PAL_TAG, 1, "%ls", bad);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The error line has no header and ends with " - " and the formatter's negative result.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Error occurred when applying arguments to the format "
                                                      "string - -\\d+\n")))
        << lines[0];
}

TEST(DebugLog, MaskAndLevelFilterLogLinesButNotTraces) {
    // Level 3 drops the verbose and status lines.
    PalDebugLogCtx ctx = {{0xFFFFFFFFu}, {3u}, "testMod"};
    zeltest::LogCapture capture;
    PAL_LOG_VERBOSE(&ctx, PAL_TAG, "verbose");
    PAL_LOG_STATUS(&ctx, PAL_TAG, "status");
    PAL_LOG_WARNING(&ctx, PAL_TAG, "warning");
    PAL_LOG_ERROR(&ctx, PAL_TAG, "error");
    // Trace lines print at STATUS, below the context's level 3, and the exit trace runs with mask
    // 0, so traces pass both filters.
    palDebugTraceEnter(&ctx, PAL_TAG, "someFunction");
    ctx.mask = 0;
    PAL_LOG_ERROR(&ctx, PAL_TAG, "masked");
    palDebugTraceExit(&ctx, PAL_TAG, "someFunction");
    // Bit 3 admits level 4 only, so a level's mask bit is the level minus 1. The warning is
    // dropped by the mask even at level 1.
    ctx.mask = 1u << 3;  // errors only
    ctx.level = 1;
    PAL_LOG_WARNING(&ctx, PAL_TAG, "warning-not-in-mask");
    PAL_LOG_ERROR(&ctx, PAL_TAG, "error-in-mask");
    // A null context prints nothing.
    PAL_LOG_ERROR(static_cast<PalDebugLogCtx*>(nullptr), PAL_TAG, "no context");

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("WARNING: warning\n"), std::string::npos);
    EXPECT_NE(lines[1].find("ERROR: error\n"), std::string::npos);
    EXPECT_NE(lines[2].find("testMod: STATUS: someFunction >>>>>>>>\n"), std::string::npos);
    EXPECT_NE(lines[3].find("testMod: STATUS: someFunction <<<<<<<<\n"), std::string::npos);
    EXPECT_NE(lines[4].find("ERROR: error-in-mask\n"), std::string::npos);
}

TEST(DebugLog, TraceReturnAndOverlongNames) {
    zeltest::LogCapture capture;
    // A trace return prints the name, "return value - " and the signed value.
    palDebugTraceReturn(&g_testCtx, PAL_TAG, "fn", -5);
    std::string name(600, 'n');
    palDebugTraceEnter(&g_testCtx, PAL_TAG, name.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("STATUS: fn return value - -5\n"), std::string::npos);
    // A 600-character name is cut so the line is 511 characters, keeping the " >>>>>>>>" marker
    // and the newline at its end.
    EXPECT_EQ(lines[1].size(), 511u);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 10), " >>>>>>>>\n");
}

TEST(DebugLog, TraceLinesWithoutAFunctionName) {
    zeltest::LogCapture capture;
    // A null name prints like an empty one, leaving two spaces after "STATUS:".
    palDebugTraceEnter(&g_testCtx, PAL_TAG, nullptr);
    palDebugTraceExit(&g_testCtx, PAL_TAG, nullptr);
    palDebugTraceReturn(&g_testCtx, PAL_TAG, nullptr, 3);
    palDebugTraceEnter(&g_testCtx, PAL_TAG, "");
    const char* const endings[] = {"testMod: STATUS:  >>>>>>>>\n", "testMod: STATUS:  <<<<<<<<\n",
                                   "testMod: STATUS:  return value - 3\n", "testMod: STATUS:  >>>>>>>>\n"};
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_TRUE(std::regex_search(lines[i], kHeader)) << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - strlen(endings[i])), endings[i]);
    }
}

TEST(DebugLog, CompactPrinterFormatsEachArgumentByItsOwnType) {
    zeltest::LogCapture capture;
    // The id prints as [0x%08x]. The format is a space-separated list of conversions without '%',
    // each taking one argument of its own type, and " - " joins the results to the id.
    palDebugLogPrintId(&g_testCtx, 2, PAL_TAG, 0xABCD, "lu s 08x", 12ul, "text", 0x1Fu);
    // An empty format prints only the id, without " - ".
    palDebugLogPrintId(&g_testCtx, 2, PAL_TAG, 1, "");
    // A conversion that would write memory or read an unknown type is refused.
    palDebugLogPrintId(&g_testCtx, 2, PAL_TAG, 2, "d n s", 5, nullptr, "x");
    palDebugLogPrintId(&g_testCtx, 2, PAL_TAG, 3, "*d", 5, 6);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("STATUS: [0x0000abcd] - 12 text 0000001f\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("STATUS: [0x00000001]\n"), std::string::npos) << lines[1];
    // After a refused conversion the rest of the list is not printed, so "s" and its "x" are
    // dropped.
    EXPECT_NE(lines[2].find("[0x00000002] - 5 <bad type n>\n"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("[0x00000003] - <bad type *d>\n"), std::string::npos) << lines[3];
}

TEST(DebugLog, RunTimeContexts) {
    PalDebugLogCtx* ctx = palDebugLogInit();
    ASSERT_NE(ctx, nullptr);
    // A new context has every mask bit set and level 1.
    EXPECT_EQ(ctx->mask.load(), 0xFFFFFFFFu);
    EXPECT_EQ(palDebugLogGetLevel(ctx), 1u);
    palDebugLogSetLevel(ctx, 4);
    EXPECT_EQ(palDebugLogGetLevel(ctx), 4u);
    palDebugLogUninit(ctx);
    // A null context reads as level 0, and setting a level on it does nothing visible.
    EXPECT_EQ(palDebugLogGetLevel(nullptr), 0u);
    palDebugLogSetLevel(nullptr, 3);
}

// With no output function and a debugger output that goes nowhere, no printer builds
// its line (none reads the tick count or thread id of a header); with a listener the
// same calls deliver their lines.
TEST(DebugLog, NothingIsBuiltWhenNothingListens) {
    // Clearing the variable and resetting leaves the debugger output going nowhere.
    unsetenv("ZEL_DEBUG_OUTPUT");
    winapi::debugOutputReset();
    const struct {
        const char* what;
        void (*print)();
    } printers[] = {
        {"log line", [] { palDebugLogPrint(&g_testCtx, PAL_LOG_LEVEL_STATUS, PAL_TAG, 1, "value %d", 42); }},
        {"compact line", [] { palDebugLogPrintId(&g_testCtx, PAL_LOG_LEVEL_STATUS, PAL_TAG, 1, "d", 42); }},
        {"trace line", [] { palDebugTraceEnter(&g_testCtx, PAL_TAG, "function"); }},
    };
    for (const auto& p : printers) {
        SCOPED_TRACE(p.what);
        // faultRecord lists the hooked API calls made while it is on, so an empty list means no
        // header was built.
        winapi::faultRecord(true);
        p.print();
        winapi::faultRecord(false);
        EXPECT_EQ(winapi::faultRecordedCalls(), std::vector<std::string>{});
        zeltest::LogCapture capture;
        p.print();
        // The same call with a listener prints one line, so the silence above did not come from
        // the context's filters.
        EXPECT_EQ(capture.lines().size(), 1u);
    }
}

TEST(DebugLog, EightThreadsWriteWholeLinesToTheFileSink) {
    // Through the real debugger output (a file written by every thread at once), so
    // that a line handed over in more than one piece would show up torn.
    zeltest::TempDir dir;
    const std::string path = dir.file("debug.log");
    // Every thread writes through this one debugger output file.
    ASSERT_EQ(setenv("ZEL_DEBUG_OUTPUT", path.c_str(), 1), 0);
    winapi::debugOutputReset();
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                PAL_LOG_STATUS(&g_testCtx, PAL_TAG, "thread %d line %d %s", t, i, "payload-payload-payload");
        });
    for (auto& thread : threads) thread.join();
    // Resetting after all threads have joined turns the file sink off before the file is read.
    unsetenv("ZEL_DEBUG_OUTPUT");
    winapi::debugOutputReset();

    std::ifstream in(path);
    const std::regex whole(
        R"(^\[[01]\] \d{8,}: \d+: brelLib: testMod: STATUS: thread (\d) line (\d+) payload-payload-payload$)");
    int next[kThreads] = {};
    int count = 0;
    for (std::string line; std::getline(in, line); count++) {
        std::smatch m;
        // A line with text from two threads mixed in fails this whole-line match.
        ASSERT_TRUE(std::regex_match(line, m, whole)) << "torn line: " << line;
        int thread = std::stoi(m[1]);
        // next counts each thread's lines, so each thread's order must hold while the threads
        // interleave freely.
        EXPECT_EQ(std::stoi(m[2]), next[thread]++) << "each thread's lines in its own order";
    }
    // 8 threads times 200 lines: all 1600 lines arrived.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
