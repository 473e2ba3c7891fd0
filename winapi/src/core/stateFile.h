// The machine-state directory as the layer's sources use it, and the one way they
// open the files in it (not part of the layer's interface).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace winapi {

// The state directory chosen on first use (see stateDir()): 0 and its absolute path,
// or the errno value that refuses it (EACCES: owned by another user or writable by
// group or others; ENOTDIR: not a directory; else why it could not be found or made)
// with *path empty. The refusal was reported once on standard error, naming it.
int stateDirUse(std::string* path);

// Open a file of the state directory: `flags` as for open(2) (O_NOFOLLOW, O_NONBLOCK
// and O_CLOEXEC are added). Only a regular file is opened: a symbolic link fails with
// ELOOP, anything else that is not a regular file (a FIFO, a device, a directory) with
// EINVAL, both before it is opened, so a FIFO never blocks the caller. Answers the
// descriptor, its fstat in *st (may be null), or -1 with errno set.
int stateFileOpen(const std::string& path, int flags, mode_t mode, struct stat* st);

// Text for an error of stateFileOpen(), for messages.
std::string stateFileError(int err);

}  // namespace winapi
