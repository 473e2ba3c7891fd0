// Controls of our own that tests and the host use to steer the Windows-API layer:
// fault injection, time scale, machine-state directory, debugger-output sink,
// console keys and the table of in-process (virtual) libraries.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "winapi/wintypes.h"

namespace winapi {

// ---- Fault hook -------------------------------------------------------------
// Make the nth call (1-based, counted from this call) of the named function fail
// with the given last error (for functions returning NTSTATUS or HRESULT-like codes,
// the value is returned as the status). Several faults may be armed at once.
void faultSet(const char* function, unsigned nth, DWORD error);
void faultClear();
// Every function of the layer calls this first; true means "fail now" and the
// error to report is stored in *error (last error already set to it). While no fault
// is armed and nothing is recorded it is one load of a flag, inline.
namespace detail {
extern std::atomic<bool> g_faultsActive;  // a fault armed, or calls recorded
bool faultHitActive(const char* function, DWORD* error);
}  // namespace detail
inline bool faultHit(const char* function, DWORD* error = nullptr) {
    return detail::g_faultsActive.load(std::memory_order_acquire) && detail::faultHitActive(function, error);
}
// Record the names of the functions called (in order) while recording is on.
void faultRecord(bool on);
std::vector<std::string> faultRecordedCalls();

// ---- Time scale -------------------------------------------------------------
// Sleeps and wait time-outs last scale * the asked time; GetTickCount advances by
// real elapsed time / scale, so 0.01 makes a 20 s retry loop take 0.2 s.
void timeScaleSet(double scale);
double timeScale();
// Real milliseconds for a requested time-out (INFINITE stays INFINITE).
DWORD scaledTimeout(DWORD milliseconds);

// ---- Waits ------------------------------------------------------------------
// Threads blocked in WaitForSingleObject now, and how often such a thread has been
// woken in all (tests check that a change to one object wakes nobody waiting on
// another).
struct WaitFigures {
    size_t blocked;
    uint64_t wakeups;
};
WaitFigures waitFigures();

// ---- Machine state ----------------------------------------------------------
// Directory holding all machine state (registry hive, data-protection key, virtual
// sensor flash, debug log). $ZEL_STATE_DIR, else $XDG_STATE_HOME/zelEngTest, else
// <home>/.local/state/zelEngTest, where <home> is $HOME or, when that is unset, the
// user's entry in the password database. Chosen on first use: made absolute against
// the working directory of that moment, created with mode 0700 where missing, and
// refused unless it is a directory owned by the user the process runs as and not
// writable by group or others. A refusal is said once on standard error, naming the
// directory; stateDir() is then empty and every user of the state fails (registry
// writes answer ERROR_ACCESS_DENIED, or ERROR_PATH_NOT_FOUND when the directory
// cannot be made or is not one; data protection answers NTE_BAD_KEY).
std::string stateDir();
// Forget the cached directory so the next call reads the environment again (tests).
void stateDirReset();

// ---- Debugger output --------------------------------------------------------
// $ZEL_DEBUG_OUTPUT: "stderr", or a file path (opened append-only, mode 0600, one
// write per string; only a regular file: a symbolic link, FIFO or device there is
// refused, said on standard error); unset or empty: nothing. Re-read after
// debugOutputReset().
void debugOutputReset();
// True when OutputDebugStringA would write its text somewhere (the sink is resolved
// on first use), so a caller may skip building text that nothing would receive.
bool debugOutputActive();

// ---- Console keys -----------------------------------------------------------
// Keys injected here are served before the terminal's.
void consoleInjectKeys(const std::string& keys);
// Turn the controlling-terminal key source on or off (on by default).
void consoleUseTerminal(bool on);
// The first key test (_kbhit, _getch) switches the terminal to single unechoed keys;
// this gives it back to line input with its settings from before (nothing to do when
// no key test ran since the last release).
void consoleKeysRelease();
// True when keys can come from a keyboard now: the process has a controlling terminal
// and is in its foreground process group (and the terminal key source is on). Asked
// anew at each call: a job can be moved between the foreground and the background.
bool consoleHasKeyboard();

// ---- Virtual libraries ------------------------------------------------------
struct VirtualExport {
    const char* name;
    FARPROC proc;
};
// Register a library that LoadLibraryA finds by name (case-insensitive) before any
// file; the exports table must stay valid while registered.
void registerVirtualLibrary(const char* name, const VirtualExport* exports, size_t count);
void unregisterVirtualLibrary(const char* name);

// ---- Handles ----------------------------------------------------------------
// Number of live handles of every kind (tests check that nothing leaks).
size_t handleLiveCount();

// ---- Processor count --------------------------------------------------------
// Override what GetSystemInfo reports (0 restores the real count).
void processorCountOverride(DWORD count);

}  // namespace winapi
