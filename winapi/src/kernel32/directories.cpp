// Directory enumeration (FindFirstFileA/FindNextFileA/FindClose), directory creation
// and the current directory. Both '\' and '/' separate path components.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"

namespace winapi {
namespace {

// Windows-style directory enumeration, directory creation and current-directory lookup, built on
// POSIX calls. FindFirstFileA splits the pattern into a directory and a mask, reads the directory
// once, keeps the names that match without regard to case, and sorts them. It describes each name
// with lstat and stores the results in a Find object registered as a handle. FindNextFileA hands
// out entries from that snapshot, so names created or removed later are never seen, and FindClose
// drops the handle.
class Find : public Object {
public:
    std::vector<WIN32_FIND_DATAA> entries;
    // Index of the entry FindNextFileA returns next; FindFirstFileA returns entry 0 itself and
    // sets this to 1.
    size_t next = 0;
};

// Example: the Unix epoch (0 s, 0 ns) gives 11644473600 × 10^7 = 116444736000000000, split into
// its low and high 32-bit halves.
FILETIME fileTime(const timespec& ts) {
    // 100-ns intervals since 1601-01-01.
    uint64_t value = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Fill an entry from lstat, so that a symbolic link is seen as a reparse point (and
// as a directory too when it leads to one): callers can refuse to descend into it.
bool describe(const std::string& path, const char* name, WIN32_FIND_DATAA* data) {
    size_t length = strlen(name);
    // cFileName holds MAX_PATH bytes with the terminator, so a longer name is skipped rather than
    // truncated.
    if (length >= MAX_PATH) return false;
    struct stat st;
    // A name removed between readdir and lstat is skipped the same way.
    if (lstat(path.c_str(), &st) != 0) return false;
    *data = WIN32_FIND_DATAA{};
    DWORD attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    data->dwFileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    // ftCreationTime takes st_ctim, the inode status-change time.
    data->ftCreationTime = fileTime(st.st_ctim);
    data->ftLastAccessTime = fileTime(st.st_atim);
    data->ftLastWriteTime = fileTime(st.st_mtim);
    // Directories keep size zero; a symbolic link gets the size lstat reports for the link itself.
    if (!S_ISDIR(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
    }
    memcpy(data->cFileName, name, length + 1);
    return true;
}

// Sort key that puts "." first and ".." second, ahead of every other name.
int order(const std::string& name) { return name == "." ? 0 : name == ".." ? 1 : 2; }

}  // namespace
}  // namespace winapi

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA findData) {
    using namespace winapi;
    if (faultHit("FindFirstFileA")) return INVALID_HANDLE_VALUE;
    if (pattern == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = slashes(pattern);
    size_t slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string mask = slash == std::string::npos ? path : path.substr(slash + 1);
    // A pattern ending in a separator leaves no mask.
    if (mask.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // To fnmatch, "*.*" would match only names that contain a dot.
    if (mask == "*.*") mask = "*";  // the platform's "every name", dotted or not

    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    bool root = directory == "/";
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (root && (name == "." || name == "..")) continue;  // a root has neither
        // Names match without regard to case, as on the platform.
        if (fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0) names.push_back(name);
    }
    closedir(dir);
    // Example: "b", "..", "a", "." sort to ".", "..", "a", "b"; other names sort in byte order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return order(a) != order(b) ? order(a) < order(b) : a < b;
    });

    auto find = std::make_shared<Find>();
    std::string prefix = directory == "/" ? "/" : directory + "/";
    for (const std::string& name : names) {
        WIN32_FIND_DATAA data;
        if (describe(prefix + name, name.c_str(), &data)) find->entries.push_back(data);
    }
    // Either no name matched or every match failed describe; no handle is made.
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = find->entries[0];
    find->next = 1;
    return handleInsert(find);
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA findData) {
    using namespace winapi;
    if (faultHit("FindNextFileA")) return FALSE;
    std::shared_ptr<Find> find = handleLookupAs<Find>(handle);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findData = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    using namespace winapi;
    if (faultHit("FindClose")) return FALSE;
    // The handle must name a Find, so a handle of another kind is refused rather than removed.
    if (!handleLookupAs<Find>(handle) || !handleRemove(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes) {
    using namespace winapi;
    if (faultHit("CreateDirectoryA")) return FALSE;
    if (path == nullptr || path[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The security attributes are ignored, and the mode 0777 is narrowed by the process umask.
    if (mkdir(slashes(path).c_str(), 0777) != 0) {
        int err = errno;
        SetLastError(err == EEXIST   ? ERROR_ALREADY_EXISTS
                     : err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                       : errorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    using namespace winapi;
    if (faultHit("GetCurrentDirectoryA")) return 0;
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) {
            SetLastError(errorFromErrno(errno));
            return 0;
        }
        // getcwd reports ERANGE while the path does not fit, so the buffer doubles until it does.
        cwd.resize(cwd.size() * 2);
    }
    size_t length = strlen(cwd.data());
    // Too small (or no) buffer: the size needed, terminator included.
    if (buffer == nullptr || size < length + 1) return static_cast<DWORD>(length + 1);
    memcpy(buffer, cwd.data(), length + 1);
    return static_cast<DWORD>(length);
}
