// Console: the readers of the automation file (menu key, number, text line, user name,
// payload), on a file opened as the console opens it. Byte 0: n, the number of reads;
// the next n bytes each pick one (mod 6: 0 key, 1 menu key, 2 number, 3 text line, 4
// user name, 5 payload; for a text line, byte / 6 mod 8 picks the buffer size); the
// rest is the file. Then menu keys are read until the end of the file.
// Properties: each reader answers one of its own results; what it hands out fits its
// form (a key is a character, a number has at most three digits, a line is not empty,
// has no newline and fits the buffer without a byte written beyond it, a user name or
// payload is its text and zero within its limit, without blanks at the ends for a user
// name); each read takes at least one byte until the end of the file; at the end every
// reader fails and the menu key reads as '0'; no tracked memory stays behind.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "engTest.h"
#include "fuzzInput.h"
#include "fuzzTargets.h"

namespace zelfuzz {
namespace {

const u32 kLineSizes[8] = {1, 2, 19, 20, 1023, 1024, 1025, 1200};

struct Reader {
    const char* name;
    u32 result;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

void checkBlob(const BlobData& blob, u32 limit, bool trimmed, const char* what, Findings* run) {
    const char* text = reinterpret_cast<const char*>(blob.pData);
    const size_t length = blob.pData == nullptr ? 0 : strnlen(text, blob.length);
    if (blob.pData == nullptr || blob.length == 0 || length + 1 != blob.length || blob.length > limit)
        return run->fail(std::string(what) + " is not its text and zero within its limit");
    if (trimmed && length != 0 && (blank(text[0]) || blank(text[length - 1])))
        run->fail(std::string(what) + " keeps blanks at its ends");
}

// One read; its result checked against the reader's form.
void readOnce(u8 choice, bool atEnd, Findings* run) {
    u32 result = 0;
    switch (choice % 6) {
        case 0:
        case 1: {
            u32 key = 0x1234;
            result = choice % 6 == 0 ? readKey(&key, inputStream) : readMenuKey(&key);
            run->check(result, "key");
            if (result != KRO_RESULT_OK && result != KRO_RESULT_GEN_INVALID) run->fail("a key read answered " + std::to_string(result));
            if (result == KRO_RESULT_OK && (key > 0xFF || key == '\n')) run->fail("a key that is no character");
            if (atEnd && (choice % 6 == 0 ? result == KRO_RESULT_OK : key != '0')) run->fail("a key read past the end");
            break;
        }
        case 2: {
            u32 number = 0;
            result = readNumber(&number, inputStream);
            run->check(result, "number");
            if (result != KRO_RESULT_OK && result != KRO_RESULT_GEN_BAD_PARAM) run->fail("a number read answered " + std::to_string(result));
            if (result == KRO_RESULT_OK && number > 999) run->fail("a number of more than three digits");
            if (atEnd && result == KRO_RESULT_OK) run->fail("a number read past the end");
            break;
        }
        case 3: {
            const u32 size = kLineSizes[choice / 6 % 8];
            Bytes buffer(size + 16, 0xEE);
            char* line = reinterpret_cast<char*>(buffer.data());
            result = readLine(line, size, inputStream);
            run->check(result, "line");
            const bool guardKept = std::all_of(buffer.begin() + size, buffer.end(), [](uint8_t b) { return b == 0xEE; });
            if (!guardKept) run->fail("a line read wrote beyond its buffer");
            if (result == KRO_RESULT_OK) {
                const size_t length = strnlen(line, size);
                if (length == 0 || length >= size || memchr(line, '\n', length) != nullptr)
                    run->fail("a line read handed out a line that is empty, too long or holds its newline");
            } else if (result != KRO_RESULT_GEN_BAD_PARAM) {
                run->fail("a line read answered " + std::to_string(result));
            } else if (line[0] != '\0') {
                run->fail("a refused line left text in the buffer");
            }
            if (atEnd && result == KRO_RESULT_OK) run->fail("a line read past the end");
            break;
        }
        default: {
            BlobData blob = {0, nullptr};
            const bool name = choice % 6 == 4;
            result = name ? readUserNameFromConsole(&blob) : _readBlobFromConsole(&blob, "payload\n");
            run->check(result, name ? "user name" : "payload");
            if (result == KRO_RESULT_OK)
                checkBlob(blob, name ? 20 : 1024, name, name ? "a user name" : "a payload", run);
            else if (blob.pData != nullptr)
                run->fail("a refused read handed data out");
            if (atEnd && result == KRO_RESULT_OK) run->fail("a user name or payload read past the end");
            if (blob.pData != nullptr) PAL_MEM_FREE(blob.pData);
            break;
        }
    }
}

}  // namespace

std::string automationFile(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const u8 reads = input.byte();
    Bytes choices;
    for (u8 i = 0; i < reads && !input.empty(); ++i) choices.push_back(input.byte());
    const Bytes content = input.rest();
    const std::string dir = scratchDir("automation");
    if (dir.empty()) return "no scratch directory";
    const std::string path = dir + "/script.txt";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));

    static PalFile* const nowhere = palFileOpen("/dev/null", "w");
    PalFile* const savedInput = inputStream;
    PalFile* const savedOutput = consoleOutput;
    inputStream = palFileOpen(path.c_str(), "r");
    if (inputStream == nullptr || nowhere == nullptr) {
        if (inputStream != nullptr) palFileClose(inputStream);
        inputStream = savedInput;
        return "the automation file does not open";
    }
    consoleOutput = nowhere;

    const uint64_t before = trackedBytes();
    Findings run;
    for (u8 choice : choices) {
        const bool atEnd = feof(inputStream) != 0;
        const long from = palFileTell(inputStream);
        readOnce(choice, atEnd, &run);
        if (!atEnd && palFileTell(inputStream) <= from && !feof(inputStream)) run.fail("a read took nothing from the file");
    }
    // The rest of the file as menu keys: it ends, and its end reads as '0'.
    bool ended = false;
    for (size_t i = 0; i <= content.size() + 1 && !ended; ++i) {
        u32 key = 0;
        const u32 result = readMenuKey(&key);
        ended = result == KRO_RESULT_OK && key == '0' && feof(inputStream) != 0;
    }
    if (!ended) run.fail("menu keys never reached the end of the file");
    for (u8 choice = 0; choice < 6; ++choice) readOnce(choice, true, &run);

    palFileClose(inputStream);
    inputStream = savedInput;
    consoleOutput = savedOutput;
    if (run.failure.empty() && trackedBytes() != before) run.fail("tracked memory left behind");
    return run.failure;
}

}  // namespace zelfuzz
