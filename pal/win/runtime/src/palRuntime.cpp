// Wrappers over the C library and a few system services: memory, strings,
// formatting, time, files, libraries, console keys and byte order.
#include "palRuntime.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kroResult.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

// Logs through the runtime's shared log context. In this file it is used only for library load
// failures.
#define RT_LOG(level, fmt, ...) PAL_LOG(&g_palRuntimeLogCtx, level, PAL_TAG, fmt, ##__VA_ARGS__)

// ---- heap and memory --------------------------------------------------------

void* palMalloc(u32 size) { return HeapAlloc(GetProcessHeap(), 0, size); }

// Null is accepted and ignored. Any other block must come from palMalloc, since it is returned to
// the process heap.
void palFree(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// A zero count returns before memset is called, so a null destination with count 0 is allowed.
void palMemSet(void* destination, int value, u32 count) {
    if (count) memset(destination, value, count);
}

// memmove is used, so overlapping source and destination ranges are copied correctly. A zero count
// skips the call and tolerates null pointers.
void palMemCpy(void* destination, const void* source, u32 count) {
    if (count) memmove(destination, source, count);
}

// Performs the same copy as palMemCpy, but rejects null pointers with GEN_BAD_PARAM even when
// count is 0.
u32 palMemCpyChecked(void* destination, const void* source, u32 count) {
    if (destination == nullptr || source == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (count) memmove(destination, source, count);
    return KRO_RESULT_OK;
}

// Zero bytes compare equal without either pointer being touched.
int palMemCmp(const void* a, const void* b, u32 count) { return count ? memcmp(a, b, count) : 0; }

// Visits every byte no matter where the first difference is, so the time taken depends only on
// count; the volatile accesses keep the loop from being cut short. The result is the OR of all
// byte XORs, so 0 means equal; for example, 0x0F against 0x0C gives 0x03.
u32 palMemCmpConstTime(const void* a, const void* b, u32 count) {
    const volatile u8* left = static_cast<const volatile u8*>(a);
    const volatile u8* right = static_cast<const volatile u8*>(b);
    volatile u8 difference = 0;
    for (u32 i = 0; i < count; i++) difference = difference | (left[i] ^ right[i]);
    return difference;
}

void palMemWipe(void* destination, u32 count) {
    // explicit_bzero is used so the wipe is not dropped as a dead store before the memory is freed
    // or reused.
    if (destination != nullptr && count) explicit_bzero(destination, count);
}

// ---- strings ----------------------------------------------------------------

u32 palStrLen(const char* text) { return text ? static_cast<u32>(strlen(text)) : 0; }

// The const_cast gives the C-library shape of returning a writable pointer into the caller's text.
// A null text is not checked.
char* palStrChr(const char* text, int character) { return const_cast<char*>(strchr(text, character)); }

char* palStrRChr(const char* text, int character) { return const_cast<char*>(strrchr(text, character)); }

char* palStrStr(const char* text, const char* part) { return const_cast<char*>(strstr(text, part)); }

int palStrCmp(const char* a, const char* b) { return strcmp(a, b); }

int palStrICmp(const char* a, const char* b) { return strcasecmp(a, b); }

int palStrNCmp(const char* a, const char* b, u32 count) { return strncmp(a, b, count); }

// Only strlen(prefix) bytes are compared, so an empty prefix matches every text and returns 1.
u32 palStrStartsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

u32 palStrStartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

namespace {

// Copies at most `count` bytes of source and a terminator; null (and an empty
// destination) when that does not fit.
char* boundedCopy(char* destination, u32 destinationSize, const char* source, size_t count) {
    // On failure, the destination is left as an empty string whenever it has room for one, so
    // callers never see a half-copied result.
    if (destination == nullptr || destinationSize == 0) return nullptr;
    if (source == nullptr) {
        destination[0] = '\0';
        return nullptr;
    }
    // strnlen bounds the scan by count, so source need not be terminated within count bytes.
    // Example: "hello" with count 3 and size 4 gives length 3 and copies "hel" plus a NUL. With
    // size 3, the copy fails and empties the destination.
    size_t length = strnlen(source, count);
    if (length >= destinationSize) {
        destination[0] = '\0';
        return nullptr;
    }
    memcpy(destination, source, length);
    destination[length] = '\0';
    return destination;
}

char* boundedCat(char* destination, u32 destinationSize, const char* source) {
    if (destination == nullptr || source == nullptr) return nullptr;
    // A destination with no NUL within destinationSize is refused rather than appended to.
    size_t used = strnlen(destination, destinationSize);
    if (used == destinationSize) return nullptr;
    size_t length = strlen(source);
    // Example: a size-8 buffer holding "abc" (used 3) accepts "abcd", because 3+4=7 is below 8.
    // "abcde" (3+5=8) fails and leaves the destination unchanged.
    if (used + length >= destinationSize) return nullptr;
    // length+1 copies the terminator as well.
    memcpy(destination + used, source, length + 1);
    return destination;
}

}  // namespace

char* palStrCpy(char* destination, u32 destinationSize, const char* source) {
    // SIZE_MAX as the count means the whole source string is copied whenever it fits.
    return boundedCopy(destination, destinationSize, source, SIZE_MAX);
}

char* palStrNCpy(char* destination, u32 destinationSize, const char* source, u32 count) {
    return boundedCopy(destination, destinationSize, source, count);
}

char* palStrCat(char* destination, u32 destinationSize, const char* source) {
    return boundedCat(destination, destinationSize, source);
}

// strtok_r keeps its position in *state, so each tokenising loop needs its own state variable and
// loops on different threads do not interfere.
char* palStrTok(char* text, const char* delimiters, char** state) { return strtok_r(text, delimiters, state); }

// Casting to unsigned char first keeps bytes above 0x7F inside the range isspace accepts.
u32 palIsSpace(int character) { return isspace(static_cast<unsigned char>(character)) ? 1 : 0; }

long palStrToL(const char* text, char** end, int base) { return strtol(text, end, base); }

unsigned long palStrToUL(const char* text, char** end, int base) { return strtoul(text, end, base); }

// The A-suffixed functions below forward to the same code as the plain ones and behave
// identically.
char* palStrChrA(const char* text, int character) { return palStrChr(text, character); }

u32 palStrLenA(const char* text) { return palStrLen(text); }

char* palStrNCpyA(char* destination, u32 destinationSize, const char* source, u32 count) {
    return boundedCopy(destination, destinationSize, source, count);
}

char* palStrStrA(const char* text, const char* part) { return palStrStr(text, part); }

char* palStrCpyA(char* destination, u32 destinationSize, const char* source) {
    return boundedCopy(destination, destinationSize, source, SIZE_MAX);
}

char* palStrCatA(char* destination, u32 destinationSize, const char* source) {
    return boundedCat(destination, destinationSize, source);
}

long palStrToLA(const char* text, char** end, int base) { return strtol(text, end, base); }

char* palStrTokS(char* text, const char* delimiters, char** state) { return strtok_r(text, delimiters, state); }

// ---- formatting -------------------------------------------------------------

namespace {

int boundedFormat(char* buffer, u32 size, const char* format, va_list args) {
    // Returns -1 without writing when there is no buffer. Otherwise vsnprintf or the error path
    // always leaves the buffer terminated.
    if (buffer == nullptr || size == 0) return -1;
    // Example: size 4 and the text "hello" give a result of 5. Since 5 >= 4, -1 is returned while
    // the buffer holds the cut text "hel".
    int result = vsnprintf(buffer, size, format, args);
    if (result < 0) {
        buffer[0] = '\0';
        return result;
    }
    // A text cut at the buffer's end is a failure too.
    return static_cast<u32>(result) >= size ? -1 : result;
}

}  // namespace

int palSnprintf(char* buffer, u32 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = boundedFormat(buffer, size, format, args);
    va_end(args);
    return result;
}

// Bounded by size exactly like palSnprintf.
int palSprintf(char* buffer, u32 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = boundedFormat(buffer, size, format, args);
    va_end(args);
    return result;
}

int palSscanf(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = vsscanf(text, format, args);
    va_end(args);
    return result;
}

// ---- time -------------------------------------------------------------------

u32 palGetTime(void) {
    time_t now = time(nullptr);
    // A failed time() maps to 0, and the count is narrowed to 32 bits.
    return now == static_cast<time_t>(-1) ? 0 : static_cast<u32>(now);
}

i64 palTime(i64* seconds) {
    i64 now = static_cast<i64>(time(nullptr));
    if (seconds) *seconds = now;
    return now;
}

// localtime_r fills the caller's struct instead of a shared static, so concurrent calls do not
// overwrite each other.
struct tm* palLocalTime(struct tm* out, const i64* seconds) {
    if (out == nullptr || seconds == nullptr) return nullptr;
    time_t value = static_cast<time_t>(*seconds);
    return localtime_r(&value, out);
}

// All three tick functions return the same milliseconds-since-boot counter, which wraps to 0 after
// about 49.7 days.
u32 palGetTickCount(void) { return GetTickCount(); }

u32 palGetMilliseconds(void) { return GetTickCount(); }

u32 palGetTickCount32(void) { return GetTickCount(); }

void palSleep(u32 milliseconds) { Sleep(milliseconds); }

u32 palGetPackedLocalTime(void) {
    i64 now = palTime(nullptr);
    struct tm local;
    if (palLocalTime(&local, &now) == nullptr) return 0;
    // Packs the local time into 32 bits: seconds/2 in bits 0-4, minutes in 5-10, hours in 11-15,
    // years since 1900 masked to 7 bits in 16-22, month 1-12 in 23-26 and day in 27-31. Example:
    // 10:30:20 gives 10 | 30<<5 | 10<<11 in the low 16 bits, that is 10 + 960 + 20480.
    return static_cast<u32>(local.tm_sec / 2) | static_cast<u32>(local.tm_min) << 5 |
           static_cast<u32>(local.tm_hour) << 11 | static_cast<u32>(local.tm_year & 0x7F) << 16 |
           static_cast<u32>(local.tm_mon + 1) << 23 | static_cast<u32>(local.tm_mday) << 27;
}

u32 palGetLocalTimeString(char* buffer, u32 size, u32 timeOnly) {
    i64 now = palTime(nullptr);
    struct tm local;
    // The struct is zeroed first, so a failed conversion prints zeros instead of uninitialised
    // fields.
    palMemSet(&local, 0, sizeof(local));
    palLocalTime(&local, &now);
    if (timeOnly)
        palSnprintf(buffer, size, "%.2d:%.2d:%.2d", local.tm_hour, local.tm_min, local.tm_sec);
    else
        palSnprintf(buffer, size, "%.4d-%.2d-%.2d_%.2d-%.2d-%.2d", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Always returns 0, even when the formatted text did not fit in the buffer.
    return 0;
}

// ---- files ------------------------------------------------------------------

PalFile* palFileOpen(const char* path, const char* mode) {
    // Null arguments return null before fopen is reached. The handle returned is the C stream and
    // is closed with palFileClose.
    if (path == nullptr || mode == nullptr) return nullptr;
    return fopen(path, mode);
}

int palFileClose(PalFile* file) { return fclose(file); }

int palFileFlush(PalFile* file) { return fflush(file); }

u32 palFileRead(void* buffer, u32 elementSize, u32 count, PalFile* file) {
    // Returns the number of whole elements transferred, not bytes.
    return static_cast<u32>(fread(buffer, elementSize, count, file));
}

u32 palFileWrite(const void* buffer, u32 elementSize, u32 count, PalFile* file) {
    return static_cast<u32>(fwrite(buffer, elementSize, count, file));
}

// The offset is 32 bits, so positions beyond about 2 GiB cannot be reached through this call.
int palFileSeek(PalFile* file, i32 offset, int origin) { return fseek(file, offset, origin); }

i32 palFileTell(PalFile* file) { return static_cast<i32>(ftell(file)); }

char* palFileGets(char* buffer, u32 size, PalFile* file) {
    // fgets takes an int size, so larger sizes are clamped to keep the conversion from going
    // negative.
    if (size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
    return fgets(buffer, static_cast<int>(size), file);
}

char* palFileGetsA(char* buffer, u32 size, PalFile* file) { return palFileGets(buffer, size, file); }

int palFileGetc(PalFile* file) { return fgetc(file); }

int palFileDelete(const char* path) { return remove(path); }

int palFileRename(const char* oldPath, const char* newPath) { return rename(oldPath, newPath); }

int palFprintf(PalFile* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = vfprintf(file, format, args);
    va_end(args);
    return result;
}

// ---- libraries --------------------------------------------------------------

PalModule palLoadLibrary(const char* path) {
    // A bare name is looked for next to the program, never along a search path.
    HMODULE module = LoadLibraryA(path);
    // Failure is logged with GetLastError, and the null module is still returned for the caller to
    // check.
    if (module == nullptr) RT_LOG(PAL_LOG_LEVEL_ERROR, "File path: <%s> Error:0x%08X", path, GetLastError());
    return module;
}

void* palGetProcAddress(PalModule module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

BOOL palFreeLibrary(PalModule module) { return FreeLibrary(module); }

// ---- console and program ----------------------------------------------------

int palGetCh(void) { return _getch(); }

int palKbHit(void) { return _kbhit(); }

void palKbRelease(void) { winapi::consoleKeysRelease(); }

int palKbPresent(void) { return winapi::consoleHasKeyboard() ? 1 : 0; }

// A null module means the running executable. The return value is the character count written, or
// 0 on failure.
u32 palGetModuleFileName(char* buffer, u32 size) { return GetModuleFileNameA(nullptr, buffer, size); }

// ---- byte order -------------------------------------------------------------

namespace {
// Decided at compile time from the compiler's predefined byte-order macros, so on little-endian
// hosts the swaps below reduce to returning the value.
constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

// Converting from host to little-endian and back is the same operation: identity on little-endian
// hosts and a byte swap otherwise; for example, 0x12345678 becomes 0x78563412.
u16 palHostToLe16(u16 value) { return kLittleEndianHost ? value : __builtin_bswap16(value); }
u32 palHostToLe32(u32 value) { return kLittleEndianHost ? value : __builtin_bswap32(value); }
u16 palLeToHost16(u16 value) { return kLittleEndianHost ? value : __builtin_bswap16(value); }
u32 palLeToHost32(u32 value) { return kLittleEndianHost ? value : __builtin_bswap32(value); }
