// The engine test console (zelEngTest): the context record every handler takes, the
// program-wide input stream and latency switches, and the operations the console's
// files share. One file per menu or concern:
//   startup.cpp      start-up, main menu loop, shut-down
//   inputThread.cpp  the console input thread, the cancel-polling guard, the
//                    cancellable wait for a device event
//   consoleInput.cpp menu key, number, line, user-name and payload readers
//   eivMenu.cpp      enrol, identify and verify menu
//   capture.cpp      the capture wrapper and the finger-state checks
//   fingerList.cpp   enrolled-finger lists and template properties
//   deviceMenu.cpp   device menu (information, capture modes, update, LED, config)
//   navMenu.cpp      navigation and event menus, the capture callback
//   securityMenu.cpp pairing and sensor-session menus
//   databaseMenu.cpp database menu (erase, common properties)
//   latency.cpp      latency tables
//   ujxLibrary.cpp   the optical-emulation library
//   sensorHost.cpp   the virtual sensor this program plugs in at start-up
#pragma once

#include <atomic>
#include <cstdio>

#include "kroResult.h"
#include "kroTypes.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "palRuntime.h"
#include "palSync.h"
#include "zelApi.h"
#include "zelUtil.h"

// ---- Output and log ---------------------------------------------------------------

// Every text of the console goes to standard output through this one call (tests
// point consoleOutput at a stream of their own).
extern PalFile* consoleOutput;
#define CON_PRINT(...) palFprintf(consoleOutput, __VA_ARGS__)

// The console's own log context ("zelEngTest") and the tag of its lines.
extern PalDebugLogCtx g_zelEngTestLogCtx;
#define ZET_TAG PAL_TAG
#define ZET_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(&g_zelEngTestLogCtx, ZET_TAG, fmt, ##__VA_ARGS__)
#define ZET_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(&g_zelEngTestLogCtx, ZET_TAG, fmt, ##__VA_ARGS__)
#define ZET_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(&g_zelEngTestLogCtx, ZET_TAG, fmt, ##__VA_ARGS__)
#define ZET_TRACE_ENTER(name) palDebugTraceEnter(&g_zelEngTestLogCtx, ZET_TAG, name)
#define ZET_TRACE_EXIT(name) palDebugTraceExit(&g_zelEngTestLogCtx, ZET_TAG, name)

// The two result texts every menu prints.
#define ZET_TEXT_SUCCEEDED "\n*****  Operation succeeded  *****\n"
#define ZET_TEXT_FAILED "\n*****  Operation failed  with (%d) result code*****\n"

// ---- Context ----------------------------------------------------------------------

// Entry points of the optical-emulation library.
typedef u32 (*UjxEventCallback)(void* pContext, u32 event, void* pUnused);
typedef u32 (*UjxCallbackEnableFn)(u32 eventMask, UjxEventCallback pCallback, void* pContext);
typedef u32 (*UjxCallbackDisableFn)(void);
typedef u32 (*UjxOpenFn)(void);
typedef u32 (*UjxCloseFn)(void);

// Event masks of the optical-emulation library's callback.
enum {
    UJX_EVENT_FINGER_DOWN = 1,
    UJX_EVENT_FINGER_LIFTED = 2,
    UJX_EVENT_EITHER = 3,
};

// One record, zeroed at start, owned by zelEngTest and handed to every handler and
// callback. Fields that another thread reads or writes (the console input thread,
// the device's event thread, the optical library's thread) are atomics.
struct AppContext {
    std::atomic<u32> bStopInputThread{0};
    PalSyncObject* hInputEvent = nullptr;  // manual-reset: the input thread polls while set
    ZelUtilSession* hZelSession = nullptr;
    std::atomic<u32> bDeviceUnavailable{0};
    std::atomic<u32> bEnrollComplete{0};
    ZelDevice* hDevice = nullptr;
    PalSyncObject* hWaitEvent = nullptr;   // auto-reset: navigation, optical and cancel
    std::atomic<u32> waitStatus{0};
    std::atomic<u32> bWaitCancelled{0};
    std::atomic<u32> bWaitActive{0};
    BlobData dbPath = {0, nullptr};
    ZelDeviceCapabilities capabilities = {0, 0};
    u32 captureImageFlags = 0;
    u32 bUseTemplateCache = 0;
    PalModule hUjxLibrary = nullptr;
    UjxCallbackEnableFn pfnUjxCallbackEnable = nullptr;
    UjxCallbackDisableFn pfnUjxCallbackDisable = nullptr;
    UjxOpenFn pfnUjxOpen = nullptr;
    UjxCloseFn pfnUjxClose = nullptr;
    std::atomic<u32> ujxFingerEvent{0};
    u32 bHideMenus = 0;

    // Beside the record of the original layout: the input thread (waited for at
    // shut-down), the lock that orders its key tests with the end of polling, and
    // whether the optical library's callback is enabled now.
    PalSyncObject* hInputThread = nullptr;
    PalCriticalSection* hInputLock = nullptr;
    u32 bUjxCallbackEnabled = 0;
    // The running wait is one that only a cancel key ends (a navigation entry's, set once
    // its events are configured): without a keyboard the input thread ends it once
    // answerReadyWithoutKeyboard() and sensorHasNothingToSend() hold.
    std::atomic<u32> bWaitEndsOnAnswer{0};
};

// The database path the console sets: the 16 characters and their zero.
#define ZET_DB_PATH "zelEngTestTpl.db"

// ---- Program-wide state -------------------------------------------------------------

// Every menu key, number and line is read from here (the automation file or
// standard input).
extern PalFile* inputStream;
// Set when a read of inputStream failed (not its end): every menu is then left as at
// the end of the input, and the program ends with 605.
extern u32 inputReadFailed;
// Latency-table switches: words 1, 2 and 3 hold 1, 2 and 3 when their table is wanted.
extern u32 bLatencyEnabled;
extern u16 latencyOptions[5];

// ---- Start-up (startup.cpp) ---------------------------------------------------------

// The program: start-up, main loop, shut-down. The status of the failing start-up
// step, or 0 after the exit key (or the end of the input), or 605 when reading the
// input failed.
u32 zelEngTest(int argc, char** argv, char** envp);
// Exit status of the process for a console status: statuses below 256 as they are;
// the ranges from 300 on, whose codes end in one digit, as range / 10 + digit
// (305 -> 35, 603 -> 63), so the low byte never reads as success or as another status.
int zelEngTestExitCode(u32 status);

// ---- Input thread and waits (inputThread.cpp) ---------------------------------------

u32 ConsoleInputHandler(void* pArgument);
// Starts the input thread (input event and thread); 0 or the failing status.
u32 consoleInputStart(AppContext* ctx);
// Stops it: flag, signal, wait for its end, then the event is freed.
void consoleInputStop(AppContext* ctx);

// Keyboard polling for one cancellable operation: sets hInputEvent (unless setNow is
// false: the operation sets it itself where it begins to wait) and resets it when the
// operation ends, on every path. At that end a stop request that came after the
// capture it was meant for had ended is dropped, so that it cannot end the next
// capture at once.
class InputPollGuard {
public:
    explicit InputPollGuard(AppContext* ctx, bool setNow = true);
    ~InputPollGuard();
    InputPollGuard(const InputPollGuard&) = delete;
    InputPollGuard& operator=(const InputPollGuard&) = delete;

private:
    AppContext* ctx_;
};
// Polling on: the event is set and the keyboard gives single unechoed keys from now
// on. Polling off: the event is reset and the keyboard is back in line input; once it
// returns, the input thread takes no key until polling is set again.
void inputPollSet(AppContext* ctx);
void inputPollReset(AppContext* ctx);

void navWaitBegin(AppContext* ctx);
void navWaitCancel(AppContext* ctx);
void navEventCallback(void* pStatus, void* pContext);
u32 navWaitForEvent(AppContext* ctx);

// ---- Readers (consoleInput.cpp) -----------------------------------------------------

u32 readKey(u32* pKey, PalFile* stream);
u32 readNumber(u32* pNumber, PalFile* stream);
u32 readLine(char* pBuffer, u32 size, PalFile* stream);
// A data line: as readLine, but an empty line is an answer (0, an empty text); only the
// end of the input (115) and a line that does not fit or holds a NUL byte (111) are
// refused.
u32 readDataLine(char* pBuffer, u32 size, PalFile* stream);
// One character of an answer from the stream: EOF at the end of the input, and at once
// after a hang-up of the terminal (which also ends a read that waits for the operator).
// Every reader of inputStream and of the common-property data line reads through it.
int inputGetc(PalFile* stream);
// Puts a character read with inputGetc back (ungetc), so that the next inputGetc takes
// it without waiting for the operator.
void inputUngetc(int c, PalFile* stream);
// Everything printed so far reaches standard output (prompts without a newline too)
// before the program waits for input.
void flushBeforeRead(void);
char* trimBlanks(char* pText);
u32 readUserNameFromConsole(BlobData* pUserId);
u32 _readUserNameFromConsole(BlobData* pUserId, const char* pPrompt);
u32 _readBlobFromConsole(BlobData* pBlob, const char* pPrompt);
// The menu key of every menu: readKey on inputStream, where the end of the input
// reads as '0' (leave the menu), so a script that ends without '0' ends the program.
u32 readMenuKey(u32* pKey);
// Makes a stream that is not a regular file (a pipe, a terminal) unbuffered, so that
// nothing the console has not read yet waits in a buffer of its own where no test of
// the descriptor sees it (the test whether the next answer is there, and the wait of a
// read that a hang-up ends). Called before the stream's first read.
void inputStreamPrepare(PalFile* stream);
// Without a keyboard (no controlling terminal, or the console is not in its
// foreground process group) no cancel key can come, so a wait that only a cancel key
// can end ends as that cancel would once this answers true: the next answer of
// inputStream is there to be read, or the input has ended. It reads nothing (the
// answer is left for the menu that follows) and never waits: a file has its next line
// or has ended; a pipe is polled. False while there is a keyboard, true after a
// hang-up.
bool answerReadyWithoutKeyboard(void);
// From now on a hang-up of the terminal (SIGHUP, unless it is ignored) is noted
// instead of ending the process: every wait then ends as a cancel would, every menu
// reads '0', every other read of an answer ends as at the end of the input (a read
// that waits for the operator at once), and the program shuts down (main ends it by
// the signal afterwards).
void consoleWatchHangUp(void);
bool consoleHungUp(void);
// Whether the sensor has sent everything it had to send by itself (set by the program
// that plugs the sensor in; null: nobody can tell, the next answer alone decides).
// Without a keyboard a navigation wait ends at the next answer only once this holds.
extern bool (*sensorHasNothingToSend)(void);
// Shows a sub-menu's items (unless menus are hidden) and reads its key; a refused key
// prints "Invalid input" and answers false, so the menu is shown again.
bool chooseFromMenu(const AppContext* ctx, const char* items, u32* pKey);

// ---- Enrol, identify, verify (eivMenu.cpp, capture.cpp) -----------------------------

u32 eivHandler(AppContext* ctx);
u32 enrollUser(AppContext* ctx);
u32 identifyUser(AppContext* ctx);
u32 verifyUser(AppContext* ctx);
u32 captureImage(AppContext* ctx, u32 flags, ZelCaptureInfo* pInfo, BlobData* pImage, u32 timeoutMs,
                 ZelUtilCaptureCallback pCallback, void* pContext);
u32 _zelEngCheckFingerState(AppContext* ctx, u32 liftedOnly);
u32 _zelEngCheckNavFingerState(AppContext* ctx, u32 liftedOnly);
u32 _zelEngCheckUjxFingerState(AppContext* ctx, u32 eventMask);
// The device reset that follows a sensor reset or malfunction in a capture or an event
// wait (zelUtilSessionDeviceReset). A sensor that came back waiting to be paired (204)
// is said as at start-up, and the operation ends with that status: nothing that needs
// the secure channel can work until the operator pairs again.
u32 resetAfterSensorFault(AppContext* ctx);

// ---- Enrolled fingers (fingerList.cpp) ----------------------------------------------

u32 getSubIdTuidList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData** ppSubIds,
                     BlobData** ppTuids, u32* pCount);
u32 deleteTemplate(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pTuid);
// Frees every entry's data, then the array.
void freeBlobList(BlobData* pList, u32 count);
void printFingerTable(const BlobData* pSubIds, const BlobData* pTuids, u32 count, u32 tuidBytes);
u32 removeEnrolledFinger(AppContext* ctx, bool* pLeaveMenu);
u32 listEnrolledUsers(AppContext* ctx, bool* pLeaveMenu);
u32 listEnrolledFingers(AppContext* ctx, bool* pLeaveMenu);
// kind 'i' set, 'j' get, 'k' delete.
u32 templatePropertyEntry(AppContext* ctx, u32 kind, bool* pLeaveMenu);

// ---- Device menu (deviceMenu.cpp) ---------------------------------------------------

u32 othersHandler(AppContext* ctx);
u32 istTestHandler(AppContext* ctx, u32 key);
u32 quavIstTestHandler(AppContext* ctx);
u32 setSensorConfiguration(AppContext* ctx);
u32 sensorTestExec(AppContext* ctx, BlobData* pIn, BlobData* pOut);
u32 deviceInfoEntry(AppContext* ctx, bool* pLeaveMenu);
// The update loop: 0, or its failure (119 after an unexpected action); the device
// menu is left on a failure.
u32 firmwareUpdateEntry(AppContext* ctx);

// ---- Navigation (navMenu.cpp) -------------------------------------------------------

u32 navModeHandler(AppContext* ctx);
u32 softButtonHandler(AppContext* ctx);
u32 eventTest(AppContext* ctx, u32 eventMask);
u32 readNavEvents(AppContext* ctx, u32 mask, u32* pMorePending);
u32 printNavEvents(const u8* pBuffer, u32 mask);
const char* navEventName(u32 eventBit);
u32 captureEventCallback(ZelUtilEvent* pEvent, void* pContext);

// ---- Security and sessions (securityMenu.cpp) ---------------------------------------

u32 securityHandler(AppContext* ctx);
u32 sessionHandler(AppContext* ctx);
u32 pairDevice(AppContext* ctx);
u32 unpairDevice(AppContext* ctx);

// ---- Database (databaseMenu.cpp) ----------------------------------------------------

u32 zelEngTestdatabaseAPI(AppContext* ctx);
u32 zelEngDatabaseErase(AppContext* ctx);
u32 zelEngSetCommonProperty(AppContext* ctx, BlobData* pId, BlobData* pData);
u32 zelEngGetCommonProperty(AppContext* ctx, BlobData* pId, BlobData* pValue);
u32 zelEngDeleteCommonProperty(AppContext* ctx, BlobData* pId);
// The stream the common-property data line is read from: standard input.
extern PalFile* propertyDataStream;

// ---- Latency (latency.cpp) ----------------------------------------------------------

u32 setUpLatencyProfiling(void);
u32 showLatencyProfiling(AppContext* ctx, u32 phase);
u32 printLatencyTable(const void* pRecord, u32 table);

// ---- Optical-emulation library (ujxLibrary.cpp) -------------------------------------

#define UJX_LIBRARY_NAME "ujxEvtNotifyLib.dll"
u32 ujxLibraryLoad(AppContext* ctx);
// The same from a given absolute path (ujxLibraryLoad: ujxLibraryPath's).
u32 ujxLibraryLoadFrom(AppContext* ctx, const char* pPath);
void ujxLibraryUnload(AppContext* ctx);
u32 ujxEventCallback(void* pContext, u32 event, void* pUnused);
// Enables / disables the library's callback and keeps bUjxCallbackEnabled in step.
u32 ujxCallbackEnable(AppContext* ctx, u32 eventMask);
void ujxCallbackDisable(AppContext* ctx);
// The library's absolute path: the program's own directory and the library's name.
// 0; 111 when the program's path is unknown or the result does not fit.
u32 ujxLibraryPath(char* pBuffer, u32 size);

// True with the optical-emulation capability.
inline bool hasOpticalEmulation(const AppContext* ctx) {
    return (ctx->capabilities.capLow & ZEL_CAP_OPTICAL_EMULATION) != 0;
}
