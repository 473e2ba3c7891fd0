// The console's readers: a menu key, a small number, a text line, a user name and a
// payload line, all taken from inputStream (the automation file or standard input).
// A line ending in CR LF reads like one ending in LF. Also the test whether the next
// answer is there, which ends the waits that only a cancel key could end when there
// is no keyboard, and the watch for a hang-up of the terminal, which ends every read
// that waits for the operator.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engTest.h"

PalFile* inputStream = nullptr;
PalFile* consoleOutput = stdout;
u32 inputReadFailed = 0;

namespace {

// Set by the signal handler, read by every thread: a lock-free atomic serves both.
std::atomic<bool> g_hungUp{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the hang-up flag is set in a signal handler");

// A pipe the hang-up handler writes one byte to, made before the handler is installed:
// a read that waits for the operator waits on its read end too, so that a hang-up ends
// the wait at once, on whichever thread the signal was taken. The byte stays, so every
// later wait ends at once as well.
int g_hangUpPipe[2] = {-1, -1};

void onHangUp(int) {
    const int savedErrno = errno;
    g_hungUp.store(true);
    if (g_hangUpPipe[1] >= 0) {
        const ssize_t written = write(g_hangUpPipe[1], "h", 1);
        (void)written;
    }
    errno = savedErrno;
}

// Characters put back into a stream (ungetc) wait in the stream itself, where no test
// of its descriptor sees them: the next read takes them without waiting.
struct PutBack {
    PalFile* stream;
    u32 count;
};
PutBack g_putBack[2] = {{nullptr, 0}, {nullptr, 0}};

bool takePutBack(PalFile* stream) {
    for (PutBack& p : g_putBack) {
        if (p.stream == stream && p.count != 0) {
            --p.count;
            return true;
        }
    }
    return false;
}

// True for a stream whose whole content is there to be read (a regular file, or a
// stream in memory, which has no descriptor).
bool wholeContentPresent(PalFile* stream) {
    const int fd = fileno(stream);
    if (fd < 0) return true;
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Waits until a read of the stream would not wait for the operator; false when the
// terminal hung up first. Only a stream without a buffer of its own (read unbuffered,
// inputStreamPrepare, or not read yet) is watched on its descriptor: a buffered one
// may hold what its descriptor no longer shows, and is read as it is.
bool waitForInput(PalFile* stream) {
    if (feof(stream) || ferror(stream) || __fbufsize(stream) > 1 || wholeContentPresent(stream)) return true;
    for (;;) {
        pollfd watched[2] = {{fileno(stream), POLLIN, 0}, {g_hangUpPipe[0], POLLIN, 0}};
        const int ready = poll(watched, 2, -1);
        if (consoleHungUp()) return false;
        // Data, the writer gone or an error: the read tells which.
        if (ready > 0 && watched[0].revents != 0) return true;
        if (ready < 0 && errno != EINTR) return true;
    }
}

}  // namespace

int inputGetc(PalFile* stream) {
    if (consoleHungUp()) return EOF;
    if (!takePutBack(stream) && !waitForInput(stream)) return EOF;
    return palFileGetc(stream);
}

void inputUngetc(int c, PalFile* stream) {
    if (c == EOF || ungetc(c, stream) == EOF) return;
    for (PutBack& p : g_putBack) {
        if (p.stream == stream) {
            ++p.count;
            return;
        }
    }
    for (PutBack& p : g_putBack) {
        if (p.count == 0) {
            p = {stream, 1};
            return;
        }
    }
}

namespace {

// Consumes the rest of the current line (up to and including its newline, or up to
// the end of the input), starting after the character already read.
void discardLine(int c, PalFile* stream) {
    while (c != '\n' && c != EOF) c = inputGetc(stream);
}

// The character after `c` when c is a CR: a CR directly before LF counts as the LF.
int foldCrLf(int c, PalFile* stream) {
    if (c != '\r') return c;
    int next = inputGetc(stream);
    if (next == '\n') return '\n';
    if (next != EOF) inputUngetc(next, stream);
    return c;
}

// One line into the caller's buffer as readLine does, except that an empty line is
// taken: 0 for a line that fits (an empty one included); 115 at the end of the input
// (nothing read); 111 for a line that does not fit or holds a NUL byte; 112 for a null
// buffer or stream. A line fits when its length counting its newline is at most the
// caller's size; a last line that the end of the input cuts short counts as if it had
// its newline. The line is read to its end whatever its length, so a refused line is
// consumed whole and nothing of it is read as the next answer. A NUL byte would end
// the text that the caller takes from the buffer, so the line would be taken cut short
// (a user name "alice" NUL "zzz" would name alice): such a line is refused instead.
u32 readLineAllowEmpty(char* pBuffer, u32 size, PalFile* stream) {
    if (pBuffer != nullptr) palMemSet(pBuffer, 0, size);
    if (pBuffer == nullptr || stream == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    if (size == 0) return KRO_RESULT_GEN_BAD_PARAM;
    flushBeforeRead();
    int c = inputGetc(stream);
    if (c == EOF) return KRO_RESULT_GEN_NO_MORE_ENTRIES;
    // The characters before the newline, counted up to `size`: from there on the line
    // does not fit, however long it is.
    u32 length = 0;
    bool holdsNul = false;
    for (; c != EOF; c = inputGetc(stream)) {
        c = foldCrLf(c, stream);
        if (c == '\n') break;
        if (c == '\0') holdsNul = true;
        if (length < size - 1) pBuffer[length] = static_cast<char>(c);
        if (length < size) ++length;
    }
    if (length > size - 1 || holdsNul) {
        palMemSet(pBuffer, 0, size);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_OK;
}

}  // namespace

void inputStreamPrepare(PalFile* stream) {
    if (stream == nullptr) return;
    // A stream about to be read for the first time has nothing put back (an earlier
    // stream at the same address may have left a count).
    for (PutBack& p : g_putBack) {
        if (p.stream == stream) p = {nullptr, 0};
    }
    if (wholeContentPresent(stream)) return;
    setvbuf(stream, nullptr, _IONBF, 0);
}

void consoleWatchHangUp(void) {
    struct sigaction current {};
    // An ignored hang-up (nohup) stays ignored: the program is meant to outlive it.
    if (sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    if (g_hangUpPipe[0] < 0 && pipe2(g_hangUpPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_hangUpPipe[0] = -1;
        g_hangUpPipe[1] = -1;
    }
    struct sigaction handler {};
    handler.sa_handler = onHangUp;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGHUP, &handler, nullptr);
}

bool consoleHungUp(void) { return g_hungUp.load(); }

bool answerReadyWithoutKeyboard(void) {
    if (consoleHungUp()) return true;
    if (palKbPresent() != 0) return false;
    PalFile* stream = inputStream;
    if (stream == nullptr || feof(stream) || ferror(stream)) return true;
    // A file holds its next line, or has ended: either way the next read does not wait.
    if (wholeContentPresent(stream)) return true;
    // A pipe or another device, read unbuffered (inputStreamPrepare): what the
    // console has not read yet is still behind the descriptor.
    pollfd p = {fileno(stream), POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // Data, the writer gone, or an error: a read would not wait.
    return ready != 0;
}

void flushBeforeRead(void) {
    if (consoleOutput != nullptr) palFileFlush(consoleOutput);
}

u32 readKey(u32* pKey, PalFile* stream) {
    if (pKey == nullptr || stream == nullptr) return KRO_RESULT_GEN_INVALID;
    flushBeforeRead();
    // Empty lines (LF or CR LF) before the key are skipped.
    int c;
    do {
        c = foldCrLf(inputGetc(stream), stream);
    } while (c == '\n');
    *pKey = static_cast<u32>(c);
    int next = foldCrLf(inputGetc(stream), stream);
    // A NUL byte is no key: its line is refused as every line holding one is.
    if (next == '\n') return c == '\0' ? KRO_RESULT_GEN_INVALID : KRO_RESULT_OK;
    // A line of more than one character is refused whole.
    if (c != EOF) discardLine(next, stream);
    return KRO_RESULT_GEN_INVALID;
}

u32 readNumber(u32* pNumber, PalFile* stream) {
    if (pNumber == nullptr || stream == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    flushBeforeRead();
    u32 value = 0;
    u32 digits = 0;
    for (u32 read = 0; read < 4; ++read) {
        int c = foldCrLf(inputGetc(stream), stream);
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<u32>(c - '0');
            ++digits;
            continue;
        }
        *pNumber = value;
        if (c == '\n' && digits != 0) return KRO_RESULT_OK;
        // A refused number takes the rest of its line with it, so that nothing of it
        // is read as the next answer.
        discardLine(c, stream);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Four digits: too long.
    *pNumber = value;
    discardLine(0, stream);
    return KRO_RESULT_GEN_BAD_PARAM;
}

u32 readLine(char* pBuffer, u32 size, PalFile* stream) {
    u32 status = readLineAllowEmpty(pBuffer, size, stream);
    // The end of the input and an empty line are refused alike.
    if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES || (status == KRO_RESULT_OK && pBuffer[0] == '\0')) {
        status = KRO_RESULT_GEN_BAD_PARAM;
    }
    return status;
}

u32 readDataLine(char* pBuffer, u32 size, PalFile* stream) { return readLineAllowEmpty(pBuffer, size, stream); }

char* trimBlanks(char* pText) {
    if (pText == nullptr || pText[0] == '\0') return pText;
    char* start = pText;
    while (*start == ' ' || *start == '\t') ++start;
    char* end = start + palStrLen(start);
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
    return start;
}

u32 readUserNameFromConsole(BlobData* pUserId) {
    ZET_TRACE_ENTER("readUserNameFromConsole");
    return _readUserNameFromConsole(pUserId, "Please enter User name \n");
}

u32 _readUserNameFromConsole(BlobData* pUserId, const char* pPrompt) {
    ZET_TRACE_ENTER("_readUserNameFromConsole");
    if (pUserId == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    CON_PRINT("%s", pPrompt);
    char name[20];
    u32 status = readLine(name, sizeof(name), inputStream);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("*****  Invalid User Name.  *****\n");
        return status;
    }
    char* trimmed = trimBlanks(name);
    CON_PRINT("User ID: %s ", trimmed);
    const u32 length = palStrLen(trimmed);
    memmove(name, trimmed, length + 1);
    u8* data = static_cast<u8*>(PAL_MEM_ALLOC(length + 1));
    if (data == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(data, name, length + 1);
    pUserId->length = length + 1;
    pUserId->pData = data;
    return KRO_RESULT_OK;
}

u32 _readBlobFromConsole(BlobData* pBlob, const char* pPrompt) {
    ZET_TRACE_ENTER("_readBlobFromConsole");
    if (pBlob == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    CON_PRINT("%s", pPrompt);
    char* line = static_cast<char*>(PAL_MEM_ALLOC(1024));
    if (line == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    u32 status = readLine(line, 1024, inputStream);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("Invalid payload");
        PAL_MEM_FREE(line);
        return status;
    }
    const u32 length = palStrLen(line);
    u8* data = static_cast<u8*>(PAL_MEM_ALLOC(length + 1));
    if (data == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        PAL_MEM_FREE(line);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(data, line, length + 1);
    pBlob->length = length + 1;
    pBlob->pData = data;
    PAL_MEM_FREE(line);
    return KRO_RESULT_OK;
}

u32 readMenuKey(u32* pKey) {
    if (pKey == nullptr) return KRO_RESULT_GEN_INVALID;
    // After a hang-up every menu is left: the program ends.
    if (consoleHungUp()) {
        *pKey = '0';
        return KRO_RESULT_OK;
    }
    u32 status = readKey(pKey, inputStream);
    if (status != KRO_RESULT_OK && *pKey == static_cast<u32>(EOF)) {
        // A failed read is not the end of the input: said once, and the program ends
        // with its own status once every menu has been left.
        if (ferror(inputStream) && inputReadFailed == 0) {
            inputReadFailed = 1;
            CON_PRINT("Reading the input failed... Exiting \n");
        }
        *pKey = '0';
        return KRO_RESULT_OK;
    }
    return status;
}

bool chooseFromMenu(const AppContext* ctx, const char* items, u32* pKey) {
    if (!ctx->bHideMenus) {
        CON_PRINT("\nChoose the function to be tested\n");
        CON_PRINT("%s", items);
    }
    if (readMenuKey(pKey) != KRO_RESULT_OK) {
        CON_PRINT("Invalid input\n");
        return false;
    }
    return true;
}

