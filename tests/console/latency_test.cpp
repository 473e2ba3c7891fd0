// Latency tables: the choice line of the main menu's entry 6, the tables' texts, and
// what an enabled table prints when the engine has no latency record.
#include <gtest/gtest.h>

#include "consoleFakes.h"

namespace consoletest {
namespace {

// The fixture adds nothing to ConsoleTest; its input and output helpers (setInput, output) are
// used as they are.
class LatencyTest : public ConsoleTest {};

// One choice line for setUpLatencyProfiling, with the enabled flag, the five option slots and the
// text it should leave behind.
struct ChoiceCase {
    const char* input;
    u32 enabled;
    // In the cases, 'a' sets slot 1 to 1, 'b' sets slot 2 to 2 and 'c' sets slot 3 to 3; slots 0
    // and 4 stay 0.
    u16 options[5];
    const char* printed;
};

// The cases include spaces, CR-LF, a missing final newline, end of input, an unsupported letter
// and invalid lines, which are answered by reading the next line.
TEST_F(LatencyTest, ChoiceLines) {
    const ChoiceCase cases[] = {
        {"ab\n", 1, {0, 1, 2, 0, 0}, ""},
        {"a b\n", 1, {0, 1, 2, 0, 0}, ""},
        {"  c  \n", 1, {0, 0, 0, 3, 0}, ""},
        {"abc\r\n", 1, {0, 1, 2, 3, 0}, ""},
        {"0\n", 0, {0, 0, 0, 0, 0}, ""},
        {"\n", 1, {0, 0, 0, 0, 0}, ""},  // an empty line is accepted and wants no table
        {"d\n", 1, {0, 0, 0, 0, 0}, "\nThe Average Latency Profiling is not supported yet\n"},
        {"x\nb\n", 1, {0, 0, 2, 0, 0}, "Invalid input\n"},
        {"ax\n0\n", 0, {0, 0, 0, 0, 0}, "Invalid input\n"},
        {"b", 1, {0, 0, 2, 0, 0}, ""},   // the last line keeps its last character
        {"", 0, {0, 0, 0, 0, 0}, ""},    // the end of the input: tables off
        {"x", 0, {0, 0, 0, 0, 0}, "Invalid input\n"},
    };
    // The globals are shared by every case, so each iteration starts from values no case expects.
    for (const ChoiceCase& c : cases) {
        // The input is printed quoted, so that a failure names the case even when its text is only
        // whitespace or empty.
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        setInput(c.input);
        // Seeding 7 and 9 proves that each expected 0 or 1 was written by the call, not left over.
        // For "  c  \n", slot 1 must drop from 9 to 0.
        bLatencyEnabled = 7;
        latencyOptions[1] = 9;
        // Every case answers 0, even the invalid ones. After "x\nb\n" the 'b' of the second line
        // is taken. After "x" at end of input the tables are turned off.
        EXPECT_EQ(0u, setUpLatencyProfiling());
        EXPECT_EQ(c.enabled, bLatencyEnabled);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(c.options[i], latencyOptions[i]) << i;
        EXPECT_EQ(c.printed, output());
    }
}

// A null record and a table number of 5 are both refused with 111, and nothing is printed.
TEST_F(LatencyTest, TableArguments) {
    u32 record[31] = {};
    EXPECT_EQ(111u, printLatencyTable(nullptr, 1));
    EXPECT_EQ(111u, printLatencyTable(record, 5));
    EXPECT_EQ("", output());
}

TEST_F(LatencyTest, CaptureTable) {
    u32 record[31] = {};
    // With word i holding 1000+i, each printed value names its word. Table 1 prints words 2, 3 and
    // 4 as the phases and word 1 as the overall time.
    for (u32 i = 0; i < 31; ++i) record[i] = 1000 + i;
    ASSERT_EQ(0u, printLatencyTable(record, 1));
    EXPECT_EQ(
        "\n+------------------------------------------------------------------------------+\n"
        "|                                 Image Capture                                |\n"
        "+---------------+-------------------+------------+------------------+----------+\n"
        "|               |  Data generation  |  Data read | Image processing |  Overall |\n"
        "+---------------+-------------------+------------+------------------+----------+\n"
        "|  Duration(ms) |              1002 |       1003 |             1004 |     1001 |\n"
        "+---------------+-------------------+------------+------------------+----------+\n\n",
        output());
}

TEST_F(LatencyTest, AuthenticationTables) {
    u32 record[31] = {};
    // With word i holding i, each value names its word: capture 1, unwrap 9, matching 10, SAP 24
    // and overall 0.
    for (u32 i = 0; i < 31; ++i) record[i] = i;
    ASSERT_EQ(0u, printLatencyTable(record, 2));
    EXPECT_EQ(
        "\n+-------------------------------------+-----------------------+\n"
        "|         Authentication cycle        |          Duration(ms) |\n"
        "+-------------------------------------+-----------------------+\n"
        "|         Image capture               |                    1  |\n"
        "+-------------------------------------+-----------------------+\n"
        "|         All templates unwrap        |                    9  |\n"
        "+-------------------------------------+-----------------------+\n"
        "|         Matching                    |                   10  |\n"
        "+-------------------------------------+-----------------------+\n"
        "|         SAP processing              |                   24  |\n"
        "+-------------------------------------+-----------------------+\n"
        "|         Overall                     |                    0  |\n"
        "+-------------------------------------+-----------------------+\n\n",
        output());
    // Tables 0, 3 and 4 are the detailed one; "All templates match" sums words 14-23.
    ASSERT_EQ(0u, printLatencyTable(record, 4));
    // "All templates match" prints 14+15+…+23 = (14+23)·10/2 = 185, and feature extraction prints
    // word 12.
    EXPECT_EQ(
        "\n+------------------------------------------+------------------+\n"
        "|         Authentication cycle             |    Duration(ms)  |\n"
        "+------------------------------------------+------------------+\n"
        "|                    |  Data generation    |               2  |\n"
        "|   Image capture    |  Data read          |               3  |\n"
        "|                    |  Image processing   |               4  |\n"
        "|                    |  Overall            |               1  |\n"
        "+------------------------------------------+------------------+\n"
        "|   All templates unwrap                   |               9  |\n"
        "+------------------------------------------+------------------+\n"
        "|                    |  Feature extraction |              12  |\n"
        "|   Matching         |  All templates match|             185  |\n"
        "|                    |  Overall            |              10  |\n"
        "+------------------------------------------+------------------+\n"
        "|   SAP processing                         |              24  |\n"
        "+------------------------------------------+------------------+\n"
        "|   Overall                                |               0  |\n"
        "+------------------------------------------+------------------+\n\n",
        output());
}

TEST_F(LatencyTest, EnabledTablesAfterEachPhase) {
    std::vector<u32> asked;
    // The fake records each id it is asked for. The capture record fails with NOT_IMPLEMENTED; any
    // other id gets 31 words of 7 in its 124-byte (31·4) buffer.
    fakes().getParamBlob = [&](ZelDevice*, u32 id, BlobData* pOut) -> u32 {
        asked.push_back(id);
        if (id == ZEL_PARAM_ID_GEN_LATENCY_PRF_CAPTURE) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
        EXPECT_EQ(124u, pOut->length);
        for (u32 i = 0; i < 31; ++i) reinterpret_cast<u32*>(pOut->pData)[i] = 7;
        return KRO_RESULT_OK;
    };
    // Nothing wanted: nothing asked.
    EXPECT_EQ(0u, showLatencyProfiling(&ctx, 1));
    EXPECT_TRUE(asked.empty());

    latencyOptions[1] = 1;
    latencyOptions[2] = 2;
    // With slots 1 and 2 wanted, phase 1 asks only for the capture record. That record's failure
    // (113) is printed and also returned.
    EXPECT_EQ(113u, showLatencyProfiling(&ctx, 1));
    EXPECT_EQ("\nzelGetParamBlob for ZEL_PARAM_ID_GEN_LATENCY_PRF_CAPTURE failed(113)\n", output());
    // After an authentication only the authentication table.
    EXPECT_EQ(0u, showLatencyProfiling(&ctx, 2));
    EXPECT_NE(std::string::npos, output().find("|         Overall                     |                    7  |\n"));
    // Exactly two requests were made, the capture id first and then the authentication id, whose
    // values are 1 and 2.
    EXPECT_EQ((std::vector<u32>{1, 2}), asked);
}

// In these cases a status below 300 passes through unchanged. From 300 up, the exit code is the
// hundreds digit followed by the last digit, so 305 gives 35 and 703 gives 73.
TEST(ExitCode, LowByteNamesTheStatus) {
    const std::pair<u32, int> cases[] = {{0, 0}, {118, 118}, {204, 204}, {223, 223},
                                         {305, 35}, {501, 51}, {603, 63}, {703, 73}};
    for (const auto& c : cases) EXPECT_EQ(c.second, zelEngTestExitCode(c.first)) << c.first;
}

}  // namespace
}  // namespace consoletest
