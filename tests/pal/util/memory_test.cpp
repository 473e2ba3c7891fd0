// Tracked memory: guards, corruption reports, double frees, statistics and threads.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logCapture.h"
#include "palMem.h"
#include "zelTest.h"

namespace {

// Assembles four bytes little-endian; the top byte is widened to u32 before its shift of 24. Bytes
// 78 56 34 12 give 0x12345678.
u32 readLe32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// Lines of the report between `title` and the next empty message line.
std::vector<std::string> reportSection(const std::vector<std::string>& lines, const std::string& title) {
    // Empty when the title never appears.
    std::vector<std::string> section;
    bool inside = false;
    for (const std::string& line : lines) {
        // The title line itself is not part of the section.
        if (line.find("STATUS: " + title + "\n") != std::string::npos) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        // A line ending in two newlines closes the section and is left out of it.
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\n\n") == 0) break;
        section.push_back(line);
    }
    return section;
}

// With no payload, the head guard ends at p and the tail guard starts at p.
TEST(TrackedMemory, ZeroByteBlockHasGuardsBackToBack) {
    auto* p = static_cast<u8*>(PAL_MEM_ALLOC(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(readLe32(p - 4), 0x12345678u);
    EXPECT_EQ(readLe32(p), 0x87654321u);
    // The whole-heap check returns 1 only if no corruption has been recorded yet, so the
    // expectation follows the corruption count left by earlier tests.
    EXPECT_EQ(palMemCheckGuards(), palMemCorruptedCount() == 0 ? 1u : 0u);
    zeltest::LogCapture capture;
    PAL_MEM_FREE(p);
    EXPECT_FALSE(capture.contains("guard value incorrect"));
}

// Guards are read little-endian. Offset 8 hits the lowest byte of the tail guard, so 0x87654321
// becomes 0x87654399; offset -1 hits the highest byte of the head guard, so 0x12345678 becomes
// 0xAB345678.
TEST(TrackedMemory, OverrunAndUnderrunAreReportedAndListed) {
    const struct {
        int offset;  // byte written relative to the caller's pointer
        const char* guard;
        const char* actual;
        const char* expected;
    } cases[] = {
        {8, "tail", "0x87654399", "0x87654321"},   // one byte past an 8-byte block
        {-1, "head", "0xAB345678", "0x12345678"},  // one byte before it
    };
    for (const auto& c : cases) {
        zeltest::expectGuardCorruptions(1);
        zeltest::LogCapture capture;
        auto* p = static_cast<u8*>(PAL_MEM_ALLOC(8));
        ASSERT_NE(p, nullptr);
        p[c.offset] = c.offset < 0 ? 0xAB : 0x99;
        // The live check sees the damage while the block is still allocated.
        EXPECT_EQ(palMemCheckLiveGuards(), 0u);
        PAL_MEM_FREE(p);
        std::string text = capture.text();
        EXPECT_NE(text.find(std::string(c.guard) + " guard value incorrect! (Actual:" + c.actual + " Expected:" +
                            c.expected + ").\n  Allocated:memory_test.cpp#"),
                  std::string::npos)
            << text;
        // After the free the corruption stays recorded for the whole-heap check, while the live
        // check, which now no longer covers the freed block, returns 1.
        EXPECT_EQ(palMemCheckGuards(), 0u);
        EXPECT_EQ(palMemCheckLiveGuards(), 1u);

        capture.clear();
        palMemPrintStatistics();
        std::vector<std::string> table = reportSection(capture.lines(), "Memory Guarding Corruptions");
        bool listed = false;
        char address[32];
        // Formatted with %p to match how the report prints addresses.
        snprintf(address, sizeof(address), "%p", static_cast<void*>(p));
        for (const std::string& row : table)
            if (row.find(address) != std::string::npos && row.find("     N/A       N/A     memory_test.cpp#") !=
                                                               std::string::npos)
                listed = true;
        EXPECT_TRUE(listed) << capture.text();
        // The record stays listed but its bytes no longer count as allocated.
        // A second free of the same pointer leaves the heap alone (ASan would
        // report a double free otherwise) and the counters unchanged.
        u32 before = palMemGetCurrentAllocated();
        capture.clear();
        PAL_MEM_FREE(p);
        EXPECT_TRUE(capture.contains("No matching address found"));
        EXPECT_EQ(palMemGetCurrentAllocated(), before);
    }
}

// Frees of the same block twice, of a stack address and of null: the count drops by 32 once, the
// second free and the stack address each give a no-match warning, and null gives its own warning.
TEST(TrackedMemory, DoubleFreeAndForeignPointersLeaveTheHeapAlone) {
    zeltest::LogCapture capture;
    void* p = PAL_MEM_ALLOC(32);
    u32 before = palMemGetCurrentAllocated();
    PAL_MEM_FREE(p);
    EXPECT_EQ(palMemGetCurrentAllocated(), before - 32);
    PAL_MEM_FREE(p);
    int local = 0;
    PAL_MEM_FREE(&local);
    PAL_MEM_FREE(nullptr);
    EXPECT_EQ(palMemGetCurrentAllocated(), before - 32);
    std::regex noMatch(R"(WARNING: No matching address found \(0x[0-9a-f]+\)\. memory_test\.cpp#\d+\n)");
    int warnings = 0;
    for (const std::string& line : capture.lines())
        if (std::regex_search(line, noMatch)) warnings++;
    EXPECT_EQ(warnings, 2);
    EXPECT_TRUE(capture.contains("WARNING: Attempting free of NULL pointer. memory_test.cpp#"));
}

TEST(TrackedMemory, FreedBytesAreFilled) {
    // Freed memory is filled before it goes back; look through a block that stays
    // allocated around a smaller one is not possible, so check the fill through the
    // record removal alone, which does not hand the block back.
    auto* p = static_cast<u8*>(PAL_MEM_ALLOC(16));
    // Filled with 0x11 first, so the 0xFE bytes read below can only come from the removal.
    memset(p, 0x11, 16);
    ASSERT_EQ(palMemRecordRemove(p, __FILE__, __LINE__), 1u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(p[i], 0xFE);
    // Removal leaves the block allocated, so the test hands it back itself; the underlying
    // allocation starts 8 bytes before the caller's pointer.
    free(p - 8);
}

TEST(TrackedMemory, ReportListsLeaksNewestFirstWithCutFileNames) {
    zeltest::LogCapture capture;
    // File names lose their directory, with either separator, and are cut to 31 characters: this
    // one becomes a_source_file_name_longer_than_.
    void* a = palMemAlloc(100, "C:\\src\\a_source_file_name_longer_than_31_chars.cpp", 77);
    void* b = palMemAlloc(50, "dir/short.cpp", 5);
    palMemPrintStatistics();
    std::vector<std::string> leaks = reportSection(capture.lines(), "Memory Leaks");
    std::string all;
    for (auto& l : leaks) all += l;
    char rowA[128], rowB[128];
    snprintf(rowA, sizeof(rowA), "  %p   100 a_source_file_name_longer_than_#77\n", a);
    snprintf(rowB, sizeof(rowB), "  %p    50 short.cpp#5\n", b);
    EXPECT_NE(all.find(rowA), std::string::npos) << all;
    EXPECT_NE(all.find(rowB), std::string::npos) << all;
    // b was allocated after a, so its row must come first.
    EXPECT_LT(all.find(rowB), all.find(rowA)) << "newest block first";
    EXPECT_NE(all.find("  address        size    file"), std::string::npos);

    PAL_MEM_FREE(a);
    PAL_MEM_FREE(b);
}

// The statistics lines of one report: high-water and current bytes, each with the
// record bytes beside it.
struct Figures {
    u32 highWater, highWaterRecords, current, currentRecords;
};

// Returns all zeros when either line is missing, after the failed expectation has printed the
// report.
Figures reportFigures() {
    zeltest::LogCapture capture;
    palMemPrintStatistics();
    const std::string text = capture.text();
    const std::regex highLine(R"(STATUS:   Allocated memory high water mark:  )"
                              R"((\d+) \(\+ (\d+) for tracking needs\)\n)");
    const std::regex currentLine(R"(STATUS:   Current memory allocated:          )"
                                 R"((\d+) \(\+ (\d+) for tracking needs\)\n)");
    std::smatch high, current;
    EXPECT_TRUE(std::regex_search(text, high, highLine)) << text;
    EXPECT_TRUE(std::regex_search(text, current, currentLine)) << text;
    if (high.empty() || current.empty()) return Figures{};
    return Figures{static_cast<u32>(std::stoul(high[1])), static_cast<u32>(std::stoul(high[2])),
                   static_cast<u32>(std::stoul(current[1])), static_cast<u32>(std::stoul(current[2]))};
}

TEST(TrackedMemory, HighWaterMarkKeepsTheLargestFigureWithItsRecordBytes) {
    // One record: three pointers, size, a 32-byte name, line and flag, padded to a pointer.
    constexpr u32 kPointer = sizeof(void*);
    // On 64-bit: 24 + 4 + 32 + 4 + 4 = 68 bytes, rounded up to 72; on 32-bit 56 rounds to 56.
    constexpr u32 kRecordBytes = (3 * kPointer + 4 + 32 + 4 + 4 + kPointer - 1) / kPointer * kPointer;
    const Figures start = reportFigures();
    ASSERT_GE(start.highWater, start.current);
    // A block that lifts the current figure 1000 bytes above the mark reached so far.
    const u32 size = start.highWater - start.current + 1000;
    void* big = PAL_MEM_ALLOC(size);
    ASSERT_NE(big, nullptr);
    const Figures peak = reportFigures();
    EXPECT_EQ(peak.current, start.current + size);
    EXPECT_EQ(peak.currentRecords, start.currentRecords + kRecordBytes);
    EXPECT_EQ(peak.highWater, start.current + size);
    EXPECT_EQ(peak.highWaterRecords, start.currentRecords + kRecordBytes);

    // Freed, then a small block and a second one of the same size: the mark stays.
    PAL_MEM_FREE(big);
    void* small = PAL_MEM_ALLOC(10);
    void* again = PAL_MEM_ALLOC(size);
    const Figures after = reportFigures();
    EXPECT_EQ(after.current, start.current + 10 + size);
    EXPECT_EQ(after.currentRecords, start.currentRecords + 2 * kRecordBytes);
    // small plus again is 10 bytes above the earlier peak, so the mark rises with its record
    // bytes.
    EXPECT_EQ(after.highWater, start.current + 10 + size) << "a new peak moves the mark";
    EXPECT_EQ(after.highWaterRecords, start.currentRecords + 2 * kRecordBytes);
    PAL_MEM_FREE(again);
    PAL_MEM_FREE(small);
    const Figures end = reportFigures();
    // Freeing lowers the current figures but never the mark.
    EXPECT_EQ(end.highWater, after.highWater);
    EXPECT_EQ(end.highWaterRecords, after.highWaterRecords);
    EXPECT_EQ(end.current, start.current);
    EXPECT_EQ(end.currentRecords, start.currentRecords);
}

TEST(TrackedMemory, AllocationThatCannotFitFails) {
    zeltest::LogCapture capture;
    // 0xFFFFFFF8 is 4294967288; the refusal writes a warning, a full statistics report and an
    // error line that prints the same size as signed, -8.
    EXPECT_EQ(PAL_MEM_ALLOC(0xFFFFFFF8u), nullptr);
    EXPECT_TRUE(capture.contains("WARNING: Failed to alloc 4294967288 bytes memory"));
    EXPECT_TRUE(capture.contains("STATUS: Memory Statistics"));
    EXPECT_TRUE(capture.contains("ERROR: Unable to allocate -8 bytes. memory_test.cpp#"));
}

// Whether blocks are freed in reverse or allocation order, the current figure returns to its
// start.
TEST(TrackedMemory, ReverseAndSameOrderFreesLeaveSameStatistics) {
    u32 start = palMemGetCurrentAllocated();
    void* a = PAL_MEM_ALLOC(10);
    void* b = PAL_MEM_ALLOC(20);
    PAL_MEM_FREE(b);
    PAL_MEM_FREE(a);
    EXPECT_EQ(palMemGetCurrentAllocated(), start);
    a = PAL_MEM_ALLOC(10);
    b = PAL_MEM_ALLOC(20);
    PAL_MEM_FREE(a);
    PAL_MEM_FREE(b);
    EXPECT_EQ(palMemGetCurrentAllocated(), start);
}

TEST(TrackedMemory, OutputFunctionThatAllocatesDoesNotDeadlockTheReport) {
    // Static so the lambda needs no capture; the first four blocks are held to stay allocated
    // during the report, the rest are freed inside the output function.
    static std::vector<void*> held;
    palDebugLogSetOutputFunc([](const char*) {
        void* p = PAL_MEM_ALLOC(4);
        if (held.size() < 4) held.push_back(p); else PAL_MEM_FREE(p);
    });
    void* leak = PAL_MEM_ALLOC(8);
    palMemPrintStatistics();
    // The output function is removed before the held blocks are freed, so those frees do not call
    // back into it.
    palDebugLogSetOutputFunc(nullptr);
    for (void* p : held) PAL_MEM_FREE(p);
    held.clear();
    PAL_MEM_FREE(leak);
}

TEST(TrackedMemory, ManyThreadsAllocateAndFree) {
    u32 start = palMemGetCurrentAllocated();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            std::vector<void*> blocks;
            for (int i = 0; i < 500; i++) {
                // Sizes run from 1 to 64 bytes; every third iteration frees the oldest block still
                // held, so frees interleave with allocations on each thread.
                blocks.push_back(PAL_MEM_ALLOC(static_cast<u32>(1 + (i * 7 + t) % 64)));
                if (i % 3 == 0) {
                    PAL_MEM_FREE(blocks.front());
                    blocks.erase(blocks.begin());
                }
            }
            for (void* p : blocks) PAL_MEM_FREE(p);
        });
    // Runs guard checks and counter reads while the workers change the heap.
    std::thread reporter([] {
        for (int i = 0; i < 5; i++) {
            palMemCheckGuards();
            palMemGetCurrentAllocated();
        }
    });
    for (auto& t : threads) t.join();
    reporter.join();
    EXPECT_EQ(palMemGetCurrentAllocated(), start);
    EXPECT_EQ(palMemCheckLiveGuards(), 1u);
}

}  // namespace
