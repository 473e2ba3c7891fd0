// Directory creation, enumeration and the recursive file search.
//
// Paths may use '\' or '/' as separators: both are walked, and a path written
// with slashes is extended with slashes.
#include <cstring>
#include <new>

#include "kroResult.h"
#include "palMem.h"
#include "palRuntime.h"
#include "winapi/kernel32.h"

// An open enumeration. It holds the find handle, the find data buffer with the next entry not yet
// reported, the entry palDirRead hands out (reused on every call), and whether the find data holds
// such an entry.
struct PalDirSearch {
    HANDLE find;
    WIN32_FIND_DATAA* findData;
    PalDirEntry entry;
    u32 more;
};

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The separator to add to a path: a slash when the path holds one, else a backslash.
char separatorFor(const char* path) { return strchr(path, '/') ? '/' : '\\'; }

// Case-insensitive test that the last suffixLength bytes of text equal suffix. A text shorter than
// the suffix never matches.
bool endsWithNoCase(const char* text, size_t textLength, const char* suffix, size_t suffixLength) {
    return textLength >= suffixLength && strncasecmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

}  // namespace

// Creates one directory level. A null path counts as success. An existing directory answers
// KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, which palDirectoryCreate accepts for intermediate levels;
// any other failure answers KRO_RESULT_SYS_CALL_FAILED.
u32 palDirectoryCreateOne(const char* path) {
    if (path == nullptr) return KRO_RESULT_OK;
    if (CreateDirectoryA(path, nullptr)) return KRO_RESULT_OK;
    return GetLastError() == ERROR_ALREADY_EXISTS ? KRO_RESULT_GEN_OBJECT_DOESNT_EXIST : KRO_RESULT_SYS_CALL_FAILED;
}

// Creates each level in turn by cutting the copied path at every separator and creating that
// prefix. For example "a/b/c/" loses its trailing slash, then "a", "a/b" and "a/b/c" are created.
// The last result is returned as is, so an already existing final directory answers
// KRO_RESULT_GEN_OBJECT_DOESNT_EXIST.
u32 palDirectoryCreate(const char* path) {
    if (path == nullptr || palStrLen(path) >= PAL_MAX_PATH) return KRO_RESULT_GEN_BAD_PARAM;
    char copy[PAL_MAX_PATH];
    palStrCpy(copy, sizeof(copy), path);
    size_t length = strlen(copy);
    if (length == 0) return KRO_RESULT_SYS_CALL_FAILED;
    // The length > 1 test keeps a lone "/" or "\" intact.
    if (length > 1 && isSeparator(copy[length - 1])) copy[--length] = '\0';
    // The scan starts at index 1 so a leading separator never yields an empty prefix.
    for (size_t i = 1; i < length; i++) {
        if (!isSeparator(copy[i])) continue;
        char separator = copy[i];
        copy[i] = '\0';
        u32 status = palDirectoryCreateOne(copy);
        // The separator is restored before the status is tested, so the copy is whole again for
        // the next level and the final call.
        copy[i] = separator;
        if (status != KRO_RESULT_OK && status != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST) return status;
    }
    return palDirectoryCreateOne(copy);
}

// Passes on GetCurrentDirectoryA's count unchanged: the length copied, the size needed when the
// buffer is too small, or 0 on failure.
u32 palGetCurrentDirectory(char* buffer, u32 size) { return GetCurrentDirectoryA(size, buffer); }

// FindFirstFileA already places the first entry in findData, so the returned search has one entry
// ready. Empty path, allocation failure or a failed find answer null; a search must be released
// with palDirClose.
PalDirSearch* palDirOpen(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    size_t length = strlen(path);
    // path, an optional separator, "*" and the terminator
    auto* pattern = static_cast<char*>(PAL_MEM_ALLOC(static_cast<u32>(length + 3)));
    if (pattern == nullptr) return nullptr;
    memcpy(pattern, path, length);
    size_t end = length;
    if (!isSeparator(path[length - 1])) pattern[end++] = separatorFor(path);
    pattern[end++] = '*';
    pattern[end] = '\0';

    PalDirSearch* search = nullptr;
    auto* findData = static_cast<WIN32_FIND_DATAA*>(PAL_MEM_ALLOC(sizeof(WIN32_FIND_DATAA)));
    if (findData != nullptr) {
        HANDLE find = FindFirstFileA(pattern, findData);
        if (find != INVALID_HANDLE_VALUE) {
            search = static_cast<PalDirSearch*>(PAL_MEM_ALLOC(sizeof(PalDirSearch)));
            if (search != nullptr) {
                search->find = find;
                search->findData = findData;
                search->more = 1;
                palMemSet(&search->entry, 0, sizeof(search->entry));
                // findData now belongs to the search; clearing the local pointer keeps the free
                // below from releasing it.
                findData = nullptr;
            } else {
                FindClose(find);
            }
        }
    }
    if (findData) PAL_MEM_FREE(findData);
    PAL_MEM_FREE(pattern);
    return search;
}

// Returns the entry fetched earlier and fetches the next one, so the call after the last entry
// answers null. Every call returns the same pointer, overwritten by the next call.
PalDirEntry* palDirRead(PalDirSearch* search) {
    if (search == nullptr || !search->more) return nullptr;
    search->entry.attributes = search->findData->dwFileAttributes;
    palStrNCpyA(search->entry.name, sizeof(search->entry.name), search->findData->cFileName, PAL_MAX_PATH - 1);
    search->more = FindNextFileA(search->find, search->findData) ? 1 : 0;
    return &search->entry;
}

// Answers 1 after closing and freeing, 0 for a null search.
u32 palDirClose(PalDirSearch* search) {
    if (search == nullptr) return 0;
    FindClose(search->find);
    PAL_MEM_FREE(search->findData);
    PAL_MEM_FREE(search);
    return 1;
}

// Walks the tree recursively and numbers each match by incrementing count. The callback receives
// that count and the full path, and the updated count is returned so recursive calls keep
// numbering. A directory that cannot be opened is logged to stderr and leaves count unchanged.
u32 palDirFindFiles(const char* directory, const char* suffix, u32 count, PalDirFindCallback callback,
                    void* context) {
    PalDirSearch* search = palDirOpen(directory);
    if (search == nullptr) {
        palFprintf(stderr, "cannot open directory: %s\n", directory ? directory : "");
        return count;
    }
    size_t suffixLength = suffix ? strlen(suffix) : 0;
    char separator = separatorFor(directory);
    PalDirEntry* entry;
    while ((entry = palDirRead(search)) != nullptr) {
        char path[PAL_MAX_PATH];
        // An entry whose path palSnprintf reports as failed is skipped.
        if (palSnprintf(path, sizeof(path), "%s%c%s", directory, separator, entry->name) < 0) continue;
        size_t nameLength = strlen(entry->name);
        if (entry->attributes & PAL_DIR_ATTRIBUTE_DIRECTORY) {
            // "." and ".." are skipped, so the walk never recurses into the same directory or its
            // parent.
            if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0) continue;
            if (suffix == nullptr) {
                count++;
                if (callback) callback(context, count, path);
            } else if (suffixLength > 0 && isSeparator(suffix[0])) {
                // The suffix names a directory: a short name is compared with the
                // suffix's own separator in front of it.
                char name[PAL_MAX_PATH + 1];
                // With suffix "\bin", the entry "bin" is compared as "\bin" and matches, while
                // "mybin" is compared as is and does not match.
                if (nameLength < suffixLength) {
                    name[0] = suffix[0];
                    memcpy(name + 1, entry->name, nameLength + 1);
                } else {
                    memcpy(name, entry->name, nameLength + 1);
                }
                if (endsWithNoCase(name, strlen(name), suffix, suffixLength)) {
                    count++;
                    if (callback) callback(context, count, path);
                }
            }
            // A link is listed but never followed, so a link loop cannot recurse.
            if (!(entry->attributes & PAL_DIR_ATTRIBUTE_REPARSE_POINT))
                count = palDirFindFiles(path, suffix, count, callback, context);
        } else if (suffix != nullptr && nameLength > suffixLength &&
                   endsWithNoCase(entry->name, nameLength, suffix, suffixLength)) {
            // nameLength must exceed suffixLength, so suffix ".txt" matches "a.txt" but not a file
            // named ".txt".
            count++;
            if (callback) callback(context, count, path);
        }
    }
    // Each level closes its own search after its loop, so only one search per level of the walk is
    // open at a time.
    palDirClose(search);
    return count;
}
