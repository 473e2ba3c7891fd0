// Loader: libraries registered in-process (virtual libraries) first, then shared
// objects from an absolute path or from the program's own directory. The current
// directory and the dynamic linker's search path are never searched.
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "core/internal.h"

namespace winapi {
namespace {

// An in-process library as registered: its name, kept as given for GetModuleFileNameA, and the
// caller's export table of count entries, held by pointer.
struct VirtualLibrary {
    std::string name;
    const VirtualExport* exports;
    size_t count;
};

struct LibraryRegistry {
    std::mutex lock;
    std::map<std::string, VirtualLibrary> byLowerName;
};

// Allocated once and never deleted, so it is not destroyed during static teardown.
LibraryRegistry& libraryRegistry() {
    static LibraryRegistry* r = new LibraryRegistry;
    return *r;
}

// Lowers only ASCII A-Z, so "KERNEL32.DLL" becomes "kernel32.dll" and every other byte is left as
// it is; this is what makes registry lookups case-insensitive.
std::string lower(const std::string& text) {
    std::string out = text;
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// The object behind an HMODULE. Its shared object is closed when the last reference goes, not when
// FreeLibrary returns.
class Module : public Object {
public:
    ~Module() override {
        if (dl != nullptr) dlclose(dl);
    }
    void* dl = nullptr;              // a shared object, or
    VirtualLibrary virtualLibrary{};  // a virtual library when dl is null
    std::string path;
};

// readlink does not terminate its output, so the returned count gives the length. A failure gives
// an empty string, and the result holds at most 4095 bytes.
std::string readLink(const char* link) {
    char buffer[4096];
    ssize_t n = readlink(link, buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

void registerVirtualLibrary(const char* name, const VirtualExport* exports, size_t count) {
    if (name == nullptr) return;
    LibraryRegistry& r = libraryRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Registering a name again, in any case, replaces the entry. Modules already loaded keep their
    // own copy of the old entry.
    r.byLowerName[lower(name)] = VirtualLibrary{name, exports, count};
}

void unregisterVirtualLibrary(const char* name) {
    if (name == nullptr) return;
    LibraryRegistry& r = libraryRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Affects later LoadLibraryA calls only.
    r.byLowerName.erase(lower(name));
}

}  // namespace winapi

HMODULE LoadLibraryA(LPCSTR fileName) {
    using namespace winapi;
    if (faultHit("LoadLibraryA")) return nullptr;
    if (fileName == nullptr || fileName[0] == '\0') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string path = slashes(fileName);
    // The text after the last '/', or the whole path when there is none, e.g. "lib/foo.dll" gives
    // "foo.dll".
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    auto module = std::make_shared<Module>();
    {
        LibraryRegistry& r = libraryRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        // The name as given is tried first, then its base name, both lowercased; a match returns
        // without touching the file system.
        auto it = r.byLowerName.find(lower(fileName));
        if (it == r.byLowerName.end()) it = r.byLowerName.find(lower(base));
        if (it != r.byLowerName.end()) {
            module->virtualLibrary = it->second;
            module->path = it->second.name;
            return reinterpret_cast<HMODULE>(handleInsert(module));
        }
    }
    // A relative name is resolved against the executable's directory, e.g. /opt/app/run and
    // "plugins/x.so" give "/opt/app/plugins/x.so". dlopen therefore always gets an absolute path.
    if (path[0] != '/') {
        std::string self = readLink("/proc/self/exe");
        size_t slash = self.find_last_of('/');
        if (slash == std::string::npos) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        path = self.substr(0, slash + 1) + path;
    }
    // RTLD_NOW resolves every symbol here, so a missing one fails the load rather than a later
    // call; RTLD_LOCAL keeps its symbols out of the global scope.
    module->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->dl == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    module->path = path;
    return reinterpret_cast<HMODULE>(handleInsert(module));
}

FARPROC GetProcAddress(HMODULE handle, LPCSTR procName) {
    using namespace winapi;
    if (faultHit("GetProcAddress")) return nullptr;
    std::shared_ptr<Module> module = handleLookupAs<Module>(reinterpret_cast<HANDLE>(handle));
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Ordinals (values below 0x10000) are not offered.
    if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // A virtual library is searched linearly, by exact case-sensitive name; entries with a null
    // name or null proc are skipped.
    if (module->dl == nullptr) {
        const VirtualLibrary& lib = module->virtualLibrary;
        for (size_t i = 0; i < lib.count; ++i) {
            if (lib.exports[i].name != nullptr && strcmp(lib.exports[i].name, procName) == 0 && lib.exports[i].proc)
                return lib.exports[i].proc;
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(module->dl, procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE handle) {
    using namespace winapi;
    if (faultHit("FreeLibrary")) return FALSE;
    // The type check comes first, so FreeLibrary never closes a handle of another kind, such as a
    // thread.
    if (!handleLookupAs<Module>(reinterpret_cast<HANDLE>(handle)) ||
        !handleRemove(reinterpret_cast<HANDLE>(handle))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE handle, LPSTR fileName, DWORD size) {
    using namespace winapi;
    if (faultHit("GetModuleFileNameA")) return 0;
    std::string path;
    // A null handle names the running executable.
    if (handle == nullptr) {
        path = readLink("/proc/self/exe");
        if (path.empty()) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
    } else {
        std::shared_ptr<Module> module = handleLookupAs<Module>(reinterpret_cast<HANDLE>(handle));
        if (!module) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        path = module->path;
    }
    // Checked after the path is found, so an invalid handle reports ERROR_INVALID_HANDLE first.
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equal length counts as too small, since the terminator would not fit. E.g. a 10-character
    // path and size 8 copy 7 characters plus '\0' and return 8.
    if (path.size() >= size) {
        // Cut and terminated; the full size and ERROR_INSUFFICIENT_BUFFER tell the caller.
        memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(fileName, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    // The length returned excludes the terminator.
    return static_cast<DWORD>(path.size());
}
