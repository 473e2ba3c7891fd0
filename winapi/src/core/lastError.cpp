// Per-thread last error, and the mapping from POSIX errno values.
#include <cerrno>

#include "core/internal.h"

namespace {
// Each thread keeps its own value, so a SetLastError on one thread never changes what another
// thread reads; a new thread starts at ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError(void) { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

namespace winapi {

// Several errno values share one Windows error (EACCES, EPERM and EROFS all give
// ERROR_ACCESS_DENIED); any value not listed, EIO for example, gives ERROR_GEN_FAILURE.
DWORD errorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOMEM:
        case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENAMETOOLONG: return ERROR_BAD_PATHNAME;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case ENODEV:
        case ENXIO: return ERROR_DEV_NOT_EXIST;
        case EPIPE: return ERROR_BROKEN_PIPE;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace winapi
