// The machine-state directory of one fuzzer process. The code under test keeps its
// registry hive, data-protection key, pairing data and flash there, so no run may
// leave one behind: a run removes its own at exit, and a run that starts removes
// those of earlier runs that ended without doing so (killed, crashed, timed out).
//
// Every run's directory lies in "<temp>/zelfuzz-<uid>" (mode 0700, made on first use)
// and holds the lock file ".owner", which its run keeps locked (flock) until it ends.
// Directories are made and stale ones removed only while the parent directory itself
// is locked, so a starting run never takes a directory that is still being set up for
// one that has not locked it yet.
#pragma once

#include <string>

namespace zelfuzz {

// Removes the directories whose run has ended, then makes and locks a new one. Its
// path, or empty with *error saying why.
std::string stateDirCreate(std::string* error);
// Removes the directory stateDirCreate made (nothing when there is none).
void stateDirRemove();
// The parent of every run's directory: $TMPDIR (else /tmp) + "/zelfuzz-<uid>".
std::string stateDirRoot();

}  // namespace zelfuzz
