// The console's readers over in-memory streams: menu keys, numbers, lines, user names
// and payloads, with CR LF line ends, the end of the input, over-long lines and lines
// holding a NUL byte; and the test whether the next answer is there, in memory, in a
// file and on a pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "consoleFakes.h"

namespace consoletest {
namespace {

class ReaderTest : public ConsoleTest {};

struct KeyCase {
    const char* input;
    u32 status;
    u32 key;
    const char* next;  // what the next key read gives (nullptr: the end of the input)
};

TEST_F(ReaderTest, MenuKeys) {
    const KeyCase cases[] = {
        {"1\n", 0, '1', nullptr},
        {"\n\n1\n", 0, '1', nullptr},           // empty lines before a key are skipped
        {"12\n3\n", 110, '1', "3"},             // two characters: the line goes whole
        {"1", 110, '1', nullptr},               // the end of the input instead of a newline
        {"", 110, static_cast<u32>(EOF), nullptr},
        {"1\r\n4\r\n", 0, '1', "4"},            // CR LF
        {"\r\n\r\nb\r\n", 0, 'b', nullptr},
        {"a\rb\nc\n", 110, 'a', "c"},           // a lone CR is a character of the line
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        setInput(c.input);
        u32 key = 0;
        EXPECT_EQ(c.status, readKey(&key, inputStream));
        EXPECT_EQ(c.key, key);
        u32 next = 0;
        if (c.next != nullptr) {
            EXPECT_EQ(0u, readKey(&next, inputStream));
            EXPECT_EQ(static_cast<u32>(c.next[0]), next);
        } else {
            EXPECT_EQ(110u, readKey(&next, inputStream));
            EXPECT_EQ(static_cast<u32>(EOF), next);
        }
    }
    EXPECT_EQ(110u, readKey(nullptr, inputStream));
}

struct NumberCase {
    const char* input;
    u32 status;
    u32 value;
    int nextKey;  // the key read after the number (EOF: the end of the input)
};

TEST_F(ReaderTest, Numbers) {
    const NumberCase cases[] = {
        {"7\n", 0, 7, EOF},
        {"42\n", 0, 42, EOF},
        {"100\na\n", 0, 100, 'a'},
        {"999\r\n", 0, 999, EOF},
        {"12\r\nb\r\n", 0, 12, 'b'},
        {"0\n", 0, 0, EOF},
        // Refused numbers take the rest of their line with them: it never becomes
        // the next menu key.
        {"1000\nc\n", 111, 1000, 'c'},
        {"12345678\nd\n", 111, 1234, 'd'},
        {"-5\ne\n", 111, 0, 'e'},
        {"a\nf\n", 111, 0, 'f'},
        {"4x\ng\n", 111, 4, 'g'},
        {"\nh\n", 111, 0, 'h'},   // an empty line is an answer, and a wrong one
        {"", 111, 0, EOF},
        {"5", 111, 5, EOF},       // no newline before the end
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        setInput(c.input);
        u32 value = 12345;
        EXPECT_EQ(c.status, readNumber(&value, inputStream));
        EXPECT_EQ(c.value, value);
        u32 key = 0;
        readKey(&key, inputStream);
        EXPECT_EQ(static_cast<u32>(c.nextKey), key);
    }
}

struct LineCase {
    std::string input;
    u32 size;
    u32 status;
    std::string text;
    std::string rest;  // what is left in the stream
};

TEST_F(ReaderTest, Lines) {
    const std::string name19(19, 'n');
    const std::string name20(20, 'n');
    const std::string long1023(1023, 'p');
    const LineCase cases[] = {
        {"abc\nnext\n", 20, 0, "abc", "next\n"},
        {"abc\r\nnext\n", 20, 0, "abc", "next\n"},
        {name19 + "\n", 20, 0, name19, ""},
        {name20 + "\n", 20, 111, "", ""},
        // Refused whole, also beyond what one read takes: the next line is the next answer.
        {std::string(1100, 'd') + "\nnext\n", 260, 111, "", "next\n"},
        {name19, 20, 0, name19, ""},          // the last line, without newline
        {name20, 20, 111, "", ""},            // not cut silently at the end either
        {"\nx\n", 20, 111, "", "x\n"},
        {"", 20, 111, "", ""},
        {"  in and out  \n", 1024, 0, "  in and out  ", ""},
        // A payload of 1023 characters is taken whole; a longer one is refused whole.
        {long1023 + "qq\nnext\n", 1024, 111, "", "next\n"},
        {long1023 + "\nnext\n", 1024, 0, long1023, "next\n"},
        {long1023 + "\r\nnext\n", 1024, 0, long1023, "next\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 40)));
        setInput(c.input);
        std::string buffer(c.size, 'z');
        EXPECT_EQ(c.status, readLine(&buffer[0], c.size, inputStream));
        EXPECT_EQ(c.text, std::string(buffer.c_str()));
        std::string rest;
        for (int ch = fgetc(inputStream); ch != EOF; ch = fgetc(inputStream)) rest += static_cast<char>(ch);
        EXPECT_EQ(c.rest, rest);
    }
    char buffer[8];
    EXPECT_EQ(112u, readLine(nullptr, 8, inputStream));
    EXPECT_EQ(112u, readLine(buffer, sizeof(buffer), nullptr));
}

TEST_F(ReaderTest, TrimBlanks) {
    char both[] = " \t five \t ";
    EXPECT_STREQ("five", trimBlanks(both));
    char inner[] = "a b";
    EXPECT_STREQ("a b", trimBlanks(inner));
    char blanks[] = "   ";
    EXPECT_STREQ("", trimBlanks(blanks));
    char empty[] = "";
    EXPECT_EQ(empty, trimBlanks(empty));
    EXPECT_EQ(nullptr, trimBlanks(nullptr));
}

struct NameCase {
    std::string input;
    u32 status;
    std::string name;  // without its zero
    std::string printed;
};

TEST_F(ReaderTest, UserNames) {
    const std::string name19 = "abcdefghijklmnopqrs";
    const std::string name20 = name19 + "t";
    const NameCase cases[] = {
        {"  alice  \n", 0, "alice", "Please enter User name \nUser ID: alice "},
        {name19 + "\n", 0, name19, "Please enter User name \nUser ID: " + name19 + " "},
        {name20 + "\n", 111, "", "Please enter User name \n*****  Invalid User Name.  *****\n"},
        {" \t \n", 0, "", "Please enter User name \nUser ID:  "},
        {"", 111, "", "Please enter User name \n*****  Invalid User Name.  *****\n"},
        {"bob\r\n", 0, "bob", "Please enter User name \nUser ID: bob "},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        setInput(c.input);
        BlobData userId = {0, nullptr};
        EXPECT_EQ(c.status, readUserNameFromConsole(&userId));
        EXPECT_EQ(c.printed, output());
        if (c.status == 0) {
            ASSERT_NE(nullptr, userId.pData);
            EXPECT_EQ(c.name.size() + 1, userId.length);
            EXPECT_EQ(c.name, std::string(reinterpret_cast<char*>(userId.pData), userId.length - 1));
            EXPECT_EQ(0, userId.pData[userId.length - 1]);
            PAL_MEM_FREE(userId.pData);
        } else {
            EXPECT_EQ(nullptr, userId.pData);
        }
    }
}

TEST_F(ReaderTest, Payloads) {
    setInput("  two  words \nnext\n");
    BlobData blob = {0, nullptr};
    ASSERT_EQ(0u, _readBlobFromConsole(&blob, "Enter property data: "));
    EXPECT_EQ("Enter property data: ", output());
    ASSERT_EQ(14u, blob.length);
    EXPECT_STREQ("  two  words ", reinterpret_cast<char*>(blob.pData));
    PAL_MEM_FREE(blob.pData);

    setInput("\n");
    blob = {0, nullptr};
    EXPECT_EQ(111u, _readBlobFromConsole(&blob, "Enter property data: "));
    EXPECT_EQ("Enter property data: Invalid payload", output());
    EXPECT_EQ(nullptr, blob.pData);
}

// What one reader made of the line it was given.
struct ReadOutcome {
    bool taken;
    std::string text;  // what was taken
    u32 status;        // what the reader answered
};

// Every reader of an answer, with the size its caller gives (counting the newline), the
// character its lines are made of, whether a last line without a newline is an answer
// (a key or a number needs its newline), and whether a refused line is asked for again.
struct LineReader {
    const char* name;
    u32 size;
    char fill;
    bool takesLastLine;
    bool asksAgain;
    std::function<ReadOutcome(ConsoleTest*)> read;
};

std::vector<LineReader> lineReaders(std::function<std::string()> output) {
    auto blobText = [](const BlobData& blob) {
        std::string text(reinterpret_cast<const char*>(blob.pData), blob.length - 1);
        PAL_MEM_FREE(blob.pData);
        return text;
    };
    return {
        {"menu key", 2, 'k', false, false,
         [](ConsoleTest*) {
             u32 key = 0;
             const u32 status = readKey(&key, inputStream);
             return ReadOutcome{status == 0, std::string(1, static_cast<char>(key)), status};
         }},
        {"number", 4, '7', false, false,
         [](ConsoleTest*) {
             u32 value = 0;
             const u32 status = readNumber(&value, inputStream);
             return ReadOutcome{status == 0, std::to_string(value), status};
         }},
        {"user name", 20, 'n', true, false,
         [blobText](ConsoleTest*) {
             BlobData userId = {0, nullptr};
             const u32 status = readUserNameFromConsole(&userId);
             if (status != 0) return ReadOutcome{false, "", status};
             return ReadOutcome{true, blobText(userId), status};
         }},
        {"payload", 1024, 'p', true, false,
         [blobText](ConsoleTest*) {
             BlobData blob = {0, nullptr};
             const u32 status = _readBlobFromConsole(&blob, "Enter property data: ");
             if (status != 0) return ReadOutcome{false, "", status};
             return ReadOutcome{true, blobText(blob), status};
         }},
        {"database data line", 260, 'd', true, false,
         [](ConsoleTest*) {
             char line[260];
             const u32 status = readDataLine(line, sizeof(line), inputStream);
             return ReadOutcome{status == 0, status == 0 ? std::string(line) : "", status};
         }},
        // Main menu 6: a line of 'a' asks for the capture table; a refused line says
        // "Invalid input" and the question is asked again.
        {"latency line", 200, 'a', true, true,
         [output](ConsoleTest*) {
             bLatencyEnabled = 0;
             const u32 status = setUpLatencyProfiling();
             const std::string printed = output();
             const bool taken = bLatencyEnabled == 1 && latencyOptions[1] == 1 && printed.empty();
             EXPECT_TRUE(taken || printed == "Invalid input\n") << printed;
             return ReadOutcome{taken, "", status};
         }},
    };
}

// A line longer than its reader's size (counting its newline) is refused and consumed
// whole: the next answer is the next line, whatever the line's length; a line that fits
// is taken whole. A last line without a newline is told apart from a longer one.
TEST_F(ReaderTest, EveryReaderTakesALineThatFitsAndRefusesALongerOneWhole) {
    for (const LineReader& reader : lineReaders([this] { return output(); })) {
        std::vector<u32> lengths = {reader.size - 1, reader.size, reader.size + 1, 1023, 1024, 1025, 5000};
        for (u32 length : lengths) {
            for (bool newline : {true, false}) {
                if (!newline && length > reader.size) continue;
                SCOPED_TRACE(std::string(reader.name) + ", " + std::to_string(length) + " characters" +
                             (newline ? "" : ", then the end of the input"));
                const std::string line(length, reader.fill);
                const bool fits = length + 1 <= reader.size;
                const bool taken = fits && (newline || reader.takesLastLine);
                std::string input = line;
                if (newline) {
                    input += "\n";
                    // A reader that asks again is answered 0 (the latency tables off).
                    if (!fits && reader.asksAgain) input += "0\n";
                    input += "q\n";
                }
                setInput(input);
                const ReadOutcome outcome = reader.read(this);
                output();
                EXPECT_EQ(taken, outcome.taken);
                if (taken && reader.fill != 'a') {
                    EXPECT_EQ(reader.fill == '7' ? std::to_string(std::stoul(line)) : line, outcome.text);
                }
                u32 next = 0;
                readKey(&next, inputStream);
                EXPECT_EQ(newline ? static_cast<u32>('q') : static_cast<u32>(EOF), next);
            }
        }
    }
}

// A line holding a NUL byte is refused whole by every reader, with the status and the
// text of a line that does not fit: taken, it would be cut short at the NUL (a user
// name "alice" NUL "zzz" would name alice). The next answer is the next line.
TEST_F(ReaderTest, EveryReaderRefusesALineHoldingANulByteWhole) {
    for (const LineReader& reader : lineReaders([this] { return output(); })) {
        SCOPED_TRACE(reader.name);
        // A reader that asks again is answered 0 (the latency tables off).
        const std::string again = reader.asksAgain ? "0\n" : "";
        setInput(std::string(reader.size, reader.fill) + "\n" + again + "q\n");
        const ReadOutcome tooLong = reader.read(this);
        const std::string tooLongPrinted = output();
        ASSERT_FALSE(tooLong.taken);
        // The longest line that fits, its middle character a NUL byte (a menu key's
        // line is the NUL alone).
        std::string line(reader.size - 1, reader.fill);
        line[line.size() / 2] = '\0';
        setInput(line + "\n" + again + "q\n");
        const ReadOutcome outcome = reader.read(this);
        EXPECT_FALSE(outcome.taken) << testing::PrintToString(outcome.text);
        EXPECT_EQ(tooLong.status, outcome.status);
        EXPECT_EQ(tooLongPrinted, output());
        u32 next = 0;
        readKey(&next, inputStream);
        EXPECT_EQ(static_cast<u32>('q'), next);
    }
}

TEST_F(ReaderTest, MenuKeyAtTheEndOfTheInputLeavesTheMenu) {
    setInput("x\n");
    u32 key = 0;
    EXPECT_EQ(0u, readMenuKey(&key));
    EXPECT_EQ(static_cast<u32>('x'), key);
    EXPECT_EQ(0u, readMenuKey(&key));
    EXPECT_EQ(static_cast<u32>('0'), key);
    // A last line without newline is refused, and then the input has ended.
    setInput("1");
    EXPECT_EQ(110u, readMenuKey(&key));
    EXPECT_EQ(0u, readMenuKey(&key));
    EXPECT_EQ(static_cast<u32>('0'), key);
}

// Every menu ends when its input ends, as if '0' had been chosen.
TEST_F(ReaderTest, EveryMenuEndsAtTheEndOfTheInput) {
    u32 (*const handlers[])(AppContext*) = {eivHandler, navModeHandler, othersHandler, securityHandler, sessionHandler,
                                           zelEngTestdatabaseAPI};
    for (auto handler : handlers) {
        setInput("");
        handler(&ctx);
    }
    // The device menu's '0' says so.
    EXPECT_EQ("\n*****    In System test Shutdown script *****\n", output());
    EXPECT_EQ(0u, inputReadFailed);
}

// A stream that gives its text and then fails every read.
FILE* failingAfter(std::string* pText) {
    cookie_io_functions_t io = {};
    io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
        std::string* text = static_cast<std::string*>(cookie);
        if (text->empty()) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min(size, text->size());
        text->copy(buffer, n);
        text->erase(0, n);
        return static_cast<ssize_t>(n);
    };
    return fopencookie(pText, "r", io);
}

// A failed read is not the end of the input: said once, every menu is left as at the
// end, and the program is to end with 605.
TEST_F(ReaderTest, AFailedReadIsNotTheEndOfTheInput) {
    std::string text = "d\n";
    FILE* stream = failingAfter(&text);
    ASSERT_NE(nullptr, stream);
    inputStream = stream;
    othersHandler(&ctx);
    EXPECT_EQ("\n*****    In System test Cal 8  *****\n"
              "Reading the input failed... Exiting \n"
              "\n*****    In System test Shutdown script *****\n",
              output());
    EXPECT_EQ(1u, inputReadFailed);
    u32 key = 0;
    EXPECT_EQ(0u, readMenuKey(&key));
    EXPECT_EQ(static_cast<u32>('0'), key);
    EXPECT_EQ("", output());
    fclose(stream);
}

// Without a keyboard (the tests have none) the next answer is there once a read would
// not wait: in memory and in a file always (a next line, or the end); on a pipe once a
// line was written or the writer is gone. The test reads nothing: the answer stays for
// the next reader.
TEST_F(ReaderTest, NextAnswerReadyWithoutKeyboard) {
    setInput("0\n");
    EXPECT_TRUE(answerReadyWithoutKeyboard());
    u32 key = 0;
    EXPECT_EQ(0u, readKey(&key, inputStream));
    EXPECT_EQ(static_cast<u32>('0'), key);
    EXPECT_TRUE(answerReadyWithoutKeyboard());  // the end of the input

    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(2u, fwrite("0\n", 1, 2, file));
    rewind(file);
    inputStreamPrepare(file);
    inputStream = file;
    EXPECT_TRUE(answerReadyWithoutKeyboard());
    EXPECT_EQ(0u, readKey(&key, inputStream));
    EXPECT_TRUE(answerReadyWithoutKeyboard());
    fclose(file);

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    FILE* pipeIn = fdopen(fds[0], "r");
    ASSERT_NE(nullptr, pipeIn);
    inputStreamPrepare(pipeIn);
    inputStream = pipeIn;
    EXPECT_FALSE(answerReadyWithoutKeyboard());  // nothing written yet
    ASSERT_EQ(4, write(fds[1], "a\nb\n", 4));
    EXPECT_TRUE(answerReadyWithoutKeyboard());
    EXPECT_EQ(0u, readKey(&key, inputStream));
    EXPECT_EQ(static_cast<u32>('a'), key);
    // The first read took nothing of the second line into a buffer of the stream.
    EXPECT_TRUE(answerReadyWithoutKeyboard());
    EXPECT_EQ(0u, readKey(&key, inputStream));
    EXPECT_EQ(static_cast<u32>('b'), key);
    EXPECT_FALSE(answerReadyWithoutKeyboard());  // the writer may still answer
    close(fds[1]);
    EXPECT_TRUE(answerReadyWithoutKeyboard());  // it is gone: the input has ended
    fclose(pipeIn);
}

}  // namespace
}  // namespace consoletest
