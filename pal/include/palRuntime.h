// Thin wrappers over the C library and a few system services: memory, strings,
// bounded formatting, time, files, libraries, directories, console keys, byte order.
#pragma once

#include <cstdio>
#include <ctime>

#include "kroTypes.h"
#include "palDebugLog.h"
#include "winapi/wintypes.h"

typedef FILE PalFile;
typedef HMODULE PalModule;

#define PAL_MAX_PATH 260u

typedef struct PalDirEntry {
    u32 attributes;
    char name[PAL_MAX_PATH];
} PalDirEntry;

typedef struct PalDirSearch PalDirSearch;

#define PAL_DIR_ATTRIBUTE_DIRECTORY 0x10u
#define PAL_DIR_ATTRIBUTE_REPARSE_POINT 0x400u

// heap (tracked memory only)
void* palMalloc(u32 size);
void palFree(void* block);

// memory
void palMemSet(void* destination, int value, u32 count);
void palMemCpy(void* destination, const void* source, u32 count);
// Copy count bytes into a destination of count bytes; 0 on success, 111 for null
// pointers.
u32 palMemCpyChecked(void* destination, const void* source, u32 count);
int palMemCmp(const void* a, const void* b, u32 count);
// 0 when equal, else non-zero; reads every byte whatever the data.
u32 palMemCmpConstTime(const void* a, const void* b, u32 count);
// Overwrite a secret with zeros in a way the compiler cannot drop.
void palMemWipe(void* destination, u32 count);

// strings
u32 palStrLen(const char* text);
char* palStrChr(const char* text, int character);
char* palStrRChr(const char* text, int character);
char* palStrStr(const char* text, const char* part);
int palStrCmp(const char* a, const char* b);
int palStrICmp(const char* a, const char* b);
int palStrNCmp(const char* a, const char* b, u32 count);
u32 palStrStartsWith(const char* text, const char* prefix);
u32 palStrStartsWithNoCase(const char* text, const char* prefix);
char* palStrCpy(char* destination, u32 destinationSize, const char* source);
char* palStrNCpy(char* destination, u32 destinationSize, const char* source, u32 count);
char* palStrCat(char* destination, u32 destinationSize, const char* source);
char* palStrTok(char* text, const char* delimiters, char** state);
u32 palIsSpace(int character);
long palStrToL(const char* text, char** end, int base);
unsigned long palStrToUL(const char* text, char** end, int base);

// plain byte-wise forms
char* palStrChrA(const char* text, int character);
u32 palStrLenA(const char* text);
char* palStrNCpyA(char* destination, u32 destinationSize, const char* source, u32 count);
char* palStrStrA(const char* text, const char* part);
char* palStrCpyA(char* destination, u32 destinationSize, const char* source);
char* palStrCatA(char* destination, u32 destinationSize, const char* source);
long palStrToLA(const char* text, char** end, int base);
char* palStrTokS(char* text, const char* delimiters, char** state);

// formatting: always terminated within size; the length written, or a negative
// value when the text was cut or the format could not be applied.
int palSnprintf(char* buffer, u32 size, const char* format, ...) PAL_PRINTF_FORMAT(3, 4);
int palSprintf(char* buffer, u32 size, const char* format, ...) PAL_PRINTF_FORMAT(3, 4);
int palSscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// time
u32 palGetTime(void);
i64 palTime(i64* seconds);
struct tm* palLocalTime(struct tm* out, const i64* seconds);
u32 palGetTickCount(void);
u32 palGetMilliseconds(void);
u32 palGetTickCount32(void);
void palSleep(u32 milliseconds);
u32 palGetPackedLocalTime(void);
u32 palGetLocalTimeString(char* buffer, u32 size, u32 timeOnly);

// files
PalFile* palFileOpen(const char* path, const char* mode);
int palFileClose(PalFile* file);
int palFileFlush(PalFile* file);
u32 palFileRead(void* buffer, u32 elementSize, u32 count, PalFile* file);
u32 palFileWrite(const void* buffer, u32 elementSize, u32 count, PalFile* file);
int palFileSeek(PalFile* file, i32 offset, int origin);
i32 palFileTell(PalFile* file);
char* palFileGets(char* buffer, u32 size, PalFile* file);
char* palFileGetsA(char* buffer, u32 size, PalFile* file);
int palFileGetc(PalFile* file);
int palFileDelete(const char* path);
int palFileRename(const char* oldPath, const char* newPath);
int palFprintf(PalFile* file, const char* format, ...) PAL_PRINTF_FORMAT(2, 3);

// libraries
PalModule palLoadLibrary(const char* path);
void* palGetProcAddress(PalModule module, const char* name);
BOOL palFreeLibrary(PalModule module);

// directories
u32 palDirectoryCreate(const char* path);
u32 palDirectoryCreateOne(const char* path);
u32 palGetCurrentDirectory(char* buffer, u32 size);
PalDirSearch* palDirOpen(const char* path);
PalDirEntry* palDirRead(PalDirSearch* search);
u32 palDirClose(PalDirSearch* search);
typedef void (*PalDirFindCallback)(void* context, u32 count, const char* path);
u32 palDirFindFiles(const char* directory, const char* suffix, u32 count, PalDirFindCallback callback,
                    void* context);

// console
int palGetCh(void);
int palKbHit(void);
// Ends a run of key tests: a terminal that the first palKbHit or palGetCh switched to
// single unechoed keys returns to line input with its settings from before.
void palKbRelease(void);
// Non-zero when keys can come from a keyboard now (the process has a controlling
// terminal and is in its foreground process group).
int palKbPresent(void);

// program
u32 palGetModuleFileName(char* buffer, u32 size);

// byte order
u16 palHostToLe16(u16 value);
u32 palHostToLe32(u32 value);
u16 palLeToHost16(u16 value);
u32 palLeToHost32(u32 value);
