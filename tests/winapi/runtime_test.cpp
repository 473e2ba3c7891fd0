// Debugger output sink, console keys, strings and the machine-state directory.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "winapiTest.h"
#include "zelTest.h"

namespace {

// The log is read back only after every thread has joined. Each line carries a 200-letter filler,
// so a write split between two threads shows up as a line that fails the pattern below.
TEST(DebugOutput, FileSinkIsPrivateAndLinesOfThreadsNeverMix) {
    zeltest::TempDir dir;
    std::string path = dir.file("debug.log");
    {
        wtest::ScopedEnv env("ZEL_DEBUG_OUTPUT", path.c_str());
        // The reset comes after the variable is set, so the sink resolves its path from
        // ZEL_DEBUG_OUTPUT again rather than keeping an earlier choice.
        winapi::debugOutputReset();
        constexpr int kThreads = 8, kLines = 300;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                       std::string(200, static_cast<char>('a' + t)) + "\n";
                    OutputDebugStringA(line.c_str());
                }
            });
        }
        for (auto& th : threads) th.join();
        OutputDebugStringA(nullptr);  // ignored

        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Only the permission bits are compared. 0600 is read and write for the owner and nothing
        // for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(path);
        std::string line;
        int count = 0;
        // The back-reference \2{199} repeats the captured letter 199 more times, so all 200 filler
        // characters must be the same letter. m[1] is the thread digit 0-7 and m[2] is its letter
        // a-h.
        std::regex whole("thread ([0-7]) line [0-9]+ ([a-h])\\2{199}");
        while (std::getline(in, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, whole)) << "torn line: " << line.substr(0, 80);
            // Thread 3 writes 'd', which is 'a' + 3. Tying the letter to the digit in the same
            // line stops the head of one line and the tail of another from passing together.
            EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
            ++count;
        }
        // 8 threads times 300 lines is 2400. Any lost line makes the count fall short.
        EXPECT_EQ(count, kThreads * kLines);
    }
    // Unset: nothing is written anywhere.
    winapi::debugOutputReset();
    // The ScopedEnv above has restored the variable by now. Equal sizes before and after show that
    // the dropped line reached nothing written to this file.
    struct stat before, after;
    stat(path.c_str(), &before);
    OutputDebugStringA("dropped\n");
    stat(path.c_str(), &after);
    EXPECT_EQ(before.st_size, after.st_size);
}

TEST(Console, InjectedKeysComeFirstAndNoKeyDoesNotBlock) {
    // With the terminal off, an empty queue gives 0 from _kbhit and -1 from _getch at once instead
    // of waiting.
    winapi::consoleUseTerminal(false);
    EXPECT_EQ(_kbhit(), 0);
    EXPECT_EQ(_getch(), -1);
    // The escape byte 0x1b is queued as an ordinary key and comes out on its own, after 'a'.
    winapi::consoleInjectKeys("a\x1b");
    EXPECT_NE(_kbhit(), 0);
    EXPECT_EQ(_getch(), 'a');
    EXPECT_EQ(_getch(), 0x1b);
    EXPECT_EQ(_kbhit(), 0);
}

TEST(Strings, MultiByteToWideCharSizesAndConverts) {
    const char* text = "h\xC3\xA9\xF0\x9F\x98\x80";  // h, e-acute, one character outside the BMP
    // With length -1: h is one unit, e-acute is one, the emoji is a surrogate pair of two, and the
    // terminator is one, giving 5.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 5) << "terminator included";
    // The three bytes 'h', 0xC3 and 0xA9 count as two characters, so CP_ACP decodes them as UTF-8
    // here.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 3, nullptr, 0), 2);
    WCHAR wide[5];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 5), 5);
    // U+1F600 is split into the surrogates 0xD83D and 0xDE00.
    const WCHAR expected[5] = {u'h', 0x00E9, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(std::u16string(wide, 5), std::u16string(expected, 5));
    // A buffer of 4 is one unit short of the 5 needed. The call returns 0 rather than a truncated
    // string.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // C0 AF encodes '/' in two bytes where one would do. With MB_ERR_INVALID_CHARS the whole
    // conversion is rejected.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, wide, 5), 0) << "overlong form";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);

    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenA("abc"), 3);
    char copy[4];
    // lstrcpyA returns its destination. The buffer of 4 holds the three letters and the
    // terminator.
    EXPECT_EQ(lstrcpyA(copy, "xyz"), copy);
    EXPECT_STREQ(copy, "xyz");
}

TEST(StateDir, ChosenFromTheEnvironmentAndCreatedPrivate) {
    zeltest::TempDir dir;
    std::string zel = dir.file("explicit/state");
    std::string xdg = dir.file("xdg");
    std::string home = dir.file("home");
    // Each row gives ZEL_STATE_DIR, XDG_STATE_HOME and HOME (null unsets one) and the directory
    // expected. An explicit path is used as is, XDG gets /zelEngTest appended, and HOME gets
    // /.local/state/zelEngTest.
    const std::pair<std::vector<const char*>, std::string> table[] = {
        {{zel.c_str(), xdg.c_str(), home.c_str()}, zel},
        {{nullptr, xdg.c_str(), home.c_str()}, xdg + "/zelEngTest"},
        {{nullptr, nullptr, home.c_str()}, home + "/.local/state/zelEngTest"},
    };
    for (const auto& row : table) {
        wtest::ScopedEnv a("ZEL_STATE_DIR", row.first[0]);
        wtest::ScopedEnv b("XDG_STATE_HOME", row.first[1]);
        wtest::ScopedEnv c("HOME", row.first[2]);
        // This drops the cached choice, so the environment of this row is read afresh.
        winapi::stateDirReset();
        EXPECT_EQ(winapi::stateDir(), row.second);
        struct stat st;
        // None of these paths exist beforehand, and "explicit/state" is two levels deep. So
        // stateDir creates missing parents as well.
        ASSERT_EQ(stat(row.second.c_str(), &st), 0) << row.second;
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A final reset keeps later tests from reusing a path inside the temporary directory, which is
    // removed when this test ends.
    winapi::stateDirReset();
}

}  // namespace
