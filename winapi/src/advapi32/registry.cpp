// Registry keys and values under HKEY_LOCAL_MACHINE, kept in memory and in the hive
// file "registry.hive" of the machine-state directory (format in winapi/registry.h).
//
// Several processes share the hive. Each call that reads or changes it holds the lock
// file "registry.lock" beside it (flock) for its whole length, and first reads the
// file again when it is not the one this process read or wrote last (device, inode,
// size, modification and change times differ), so every call sees the latest hive and
// no change is made on a stale copy. Every change is made on a copy, written to the
// file atomically, and only then becomes the hive in memory, so a failed write changes
// nothing.
#include "winapi/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/internal.h"
#include "winapi/stateFile.h"

namespace winapi {
namespace {

const char kHiveFileName[] = "registry.hive";
const char kLockFileName[] = "registry.lock";
const char kHiveMagic[] = "; zelEngTest registry hive 1";
const size_t kMaxHiveBytes = 64u << 20;
const size_t kMaxKeyNameLength = 255;
const size_t kMaxValueNameLength = 16383;

struct RegValue {
    std::string name;  // as created
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct RegKey {
    std::string path;  // full path under HKEY_LOCAL_MACHINE, as created ("" for the root)
    std::vector<RegValue> values;
};

// Keys by folded path; the root ("") always exists.
typedef std::map<std::string, RegKey> Hive;

enum class HiveState { Unloaded, Loaded, Unusable };

struct Registry {
    std::mutex lock;
    HiveState state = HiveState::Unloaded;
    std::string file;         // the hive file the state was read from ("" without a state directory)
    FileIdentity identity;    // of that file as last read or written
    int heldFd = -1;          // that file, held open so that no later save can reuse its inode
    LONG unusableWriteError = ERROR_REGISTRY_CORRUPT;  // what changes answer while Unusable
    int lockError = 0;        // why the running call holds no lock file (0: it holds it)
    Hive hive;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may still call at exit
    return *r;
}

// An open key: the folded path it names and the access it was opened with.
class RegistryKeyObject : public Object {
public:
    RegistryKeyObject(std::string path, REGSAM access) : path(std::move(path)), access(access) {}
    const std::string path;
    const REGSAM access;
};

std::string fold(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void debugLine(const std::string& text) { OutputDebugStringA(("registry: " + text + "\n").c_str()); }

Hive emptyHive() {
    Hive hive;
    hive[""] = RegKey{};
    return hive;
}

// ---- names and paths --------------------------------------------------------------

// Split a relative key path at backslashes. A single trailing backslash is allowed;
// an empty component (leading or doubled backslash) is not.
LONG splitKeyPath(const char* subKey, std::vector<std::string>* components) {
    components->clear();
    if (subKey == nullptr || subKey[0] == '\0') return ERROR_SUCCESS;
    std::string path = subKey;
    if (path.back() == '\\') path.pop_back();
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        components->push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

std::string childPath(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "\\" + name;
}

// ---- hive file: encoding -----------------------------------------------------------

const char kHexDigits[] = "0123456789abcdef";
const char kUpperHexDigits[] = "0123456789ABCDEF";

bool needsEscape(unsigned char c) {
    return c < 0x20 || c > 0x7E || c == '%' || c == '=' || c == '[' || c == ']' || c == '@' || c == ';';
}

std::string encodeName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (needsEscape(c)) {
            out += '%';
            out += kUpperHexDigits[c >> 4];
            out += kUpperHexDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Names of the hive are C strings for every caller, so a decoded zero byte is refused.
bool decodeName(const std::string& text, std::string* name) {
    name->clear();
    if (text.find('\0') != std::string::npos) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *name += text[i];
            continue;
        }
        int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        if (high == 0 && low == 0) return false;
        *name += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

const char* typeName(DWORD type) {
    switch (type) {
        case REG_DWORD: return "dword";
        case REG_SZ: return "sz";
        case REG_BINARY: return "binary";
        default: return nullptr;
    }
}

bool typeFromName(const std::string& name, DWORD* type) {
    for (DWORD t : {REG_DWORD, REG_SZ, REG_BINARY}) {
        if (name == typeName(t)) {
            *type = t;
            return true;
        }
    }
    return false;
}

// The text of the hive file. With `size`, the hex digits of the values are not written
// but counted: *size is then the length the text would have (cheap for a large hive).
std::string serializeHive(const Hive& hive, size_t* size = nullptr) {
    size_t hexDigits = 0;
    for (const auto& entry : hive)
        for (const RegValue& value : entry.second.values) hexDigits += 2 * value.data.size();
    std::string out;
    out.reserve((size == nullptr ? hexDigits : 0) + 4096);
    out = kHiveMagic;
    out += "\n; HKEY_LOCAL_MACHINE: one [key path] section per key, values as name=type:hex\n";
    for (const auto& entry : hive) {
        const RegKey& key = entry.second;
        if (key.path.empty() && key.values.empty()) continue;  // the root exists anyway
        out += "[";
        std::vector<std::string> components;
        splitKeyPath(key.path.c_str(), &components);
        for (size_t i = 0; i < components.size(); ++i) {
            if (i != 0) out += "\\";
            out += encodeName(components[i]);
        }
        out += "]\n";
        for (const RegValue& value : key.values) {
            out += value.name.empty() ? std::string("@") : encodeName(value.name);
            out += "=";
            out += typeName(value.type);
            out += ":";
            if (size != nullptr) {
                out += "\n";
                continue;
            }
            const size_t at = out.size();
            out.resize(at + 2 * value.data.size());
            char* hex = &out[0] + at;
            for (BYTE b : value.data) {
                *hex++ = kHexDigits[b >> 4];
                *hex++ = kHexDigits[b & 15];
            }
            out += "\n";
        }
    }
    if (size != nullptr) *size = out.size() + hexDigits;
    return out;
}

// ---- hive file: parsing ------------------------------------------------------------

// Add a key and every missing parent.
RegKey& addKeyWithParents(Hive* hive, const std::vector<std::string>& components) {
    std::string path;
    RegKey* key = &(*hive)[""];
    for (const std::string& component : components) {
        path = childPath(path, component);
        auto it = hive->find(fold(path));
        if (it == hive->end()) {
            RegKey fresh;
            fresh.path = path;
            it = hive->emplace(fold(path), fresh).first;
        }
        key = &it->second;
        path = key->path;  // keep the case the key was created with
    }
    return *key;
}

// Parse the text of a hive file; on failure *badLine is the 1-based line at fault.
bool parseHive(const std::string& text, Hive* hive, size_t* badLine) {
    *hive = emptyHive();
    std::map<std::string, bool> sectionSeen;
    RegKey* current = nullptr;
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        *badLine = lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lineNumber == 1) {
            if (line != kHiveMagic) return false;
            continue;
        }
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 2) return false;
            std::string inner = line.substr(1, line.size() - 2);
            std::vector<std::string> components;
            if (!inner.empty()) {
                if (inner.back() == '\\') return false;
                // Split the escaped text without a length check: the limit applies to
                // the decoded name, and an escaped name is up to three times longer.
                std::vector<std::string> encoded;
                for (size_t from = 0;;) {
                    size_t cut = inner.find('\\', from);
                    encoded.push_back(inner.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
                    if (cut == std::string::npos) break;
                    from = cut + 1;
                }
                for (const std::string& part : encoded) {
                    std::string name;
                    if (!decodeName(part, &name) || name.empty() || name.size() > kMaxKeyNameLength ||
                        name.find('\\') != std::string::npos)
                        return false;
                    components.push_back(name);
                }
            }
            std::string path;
            for (const std::string& c : components) path = childPath(path, c);
            if (sectionSeen[fold(path)]) return false;  // a key listed twice
            sectionSeen[fold(path)] = true;
            current = &addKeyWithParents(hive, components);
            continue;
        }
        if (current == nullptr) return false;  // a value outside any section
        size_t equals = line.find('=');
        size_t colon = equals == std::string::npos ? std::string::npos : line.find(':', equals);
        if (equals == std::string::npos || colon == std::string::npos) return false;
        RegValue value;
        const std::string encodedName = line.substr(0, equals);
        if (encodedName != "@") {
            if (encodedName.empty() || !decodeName(encodedName, &value.name) ||
                value.name.size() > kMaxValueNameLength)
                return false;
        }
        if (!typeFromName(line.substr(equals + 1, colon - equals - 1), &value.type)) return false;
        const size_t digits = line.size() - colon - 1;
        if (digits % 2 != 0) return false;
        value.data.resize(digits / 2);
        const char* hex = line.data() + colon + 1;
        for (BYTE& byte : value.data) {
            int high = hexValue(*hex++);
            int low = hexValue(*hex++);
            if (high < 0 || low < 0) return false;
            byte = static_cast<BYTE>(high << 4 | low);
        }
        for (const RegValue& existing : current->values)
            if (fold(existing.name) == fold(value.name)) return false;  // a value listed twice
        current->values.push_back(std::move(value));
    }
    if (lineNumber == 0) {  // an empty file is not a hive
        *badLine = 1;
        return false;
    }
    return true;
}

// ---- hive file: reading and writing ------------------------------------------------

// Remove the temporary copies "registry.hive.XXXXXX" that a save killed before its
// rename left behind (each a full copy of the hive, wrapped pairing data included).
// Called only with the lock file held, when no save of any process is under way.
void removeStaleHiveCopies(const std::string& directory) {
    removeStaleCopies(directory, [](const std::string& name) {
        // mkostemp() puts six ASCII letters or digits in place of "XXXXXX".
        return hasRandomSuffix(name, std::string(kHiveFileName) + ".", 6);
    });
}

// Keep the hive file of r.identity open (or none: -1). While it is open its inode
// number cannot go to a file saved later, so an equal inode means the same file.
void holdFile(Registry& r, int fd) {
    if (r.heldFd >= 0) close(r.heldFd);
    r.heldFd = fd;
}

// A hive file that cannot be used as it is: keys read as missing, changes refused,
// said on standard error (and in the debug output) with what to do.
void markUnusable(Registry& r, const std::string& why, const std::string& remedy) {
    stateNotice("registry hive " + r.file + " " + why + ": its values read as missing and changes are refused; " +
                remedy);
    r.state = HiveState::Unusable;
}

// A hive file whose content is damaged is set aside under a name of its own (nothing is
// lost) and the registry starts empty, so that it can be written again at once. Only
// with the lock file held: no other process is saving meanwhile.
void setDamagedHiveAside(Registry& r, const std::string& why, bool locked) {
    std::string aside;
    const int err = locked ? setAside(r.file, &aside) : EWOULDBLOCK;
    if (err != 0) {
        markUnusable(r, "is damaged (" + why + ")", "move it away to start with an empty registry");
        return;
    }
    stateNotice("registry hive " + r.file + " is damaged (" + why + "); it was moved aside to " + aside +
                " and the registry starts empty. The pairing data it held is not used: pair the sensor again "
                "(main menu 5, entry 1).");
    holdFile(r, -1);
    r.identity = identityOf(r.file);
}

// Read the hive file into r (r.lock held; the lock file too when `locked`). A missing
// file is an empty hive; a damaged one is set aside (an empty hive then); a file that
// cannot be read, or that is not a regular file, makes the hive unusable until it is
// repaired.
void loadHive(Registry& r, const std::string& directory, bool locked) {
    r.file = directory + "/" + kHiveFileName;
    r.hive = emptyHive();
    r.state = HiveState::Loaded;
    r.unusableWriteError = ERROR_REGISTRY_CORRUPT;
    if (locked) removeStaleHiveCopies(directory);
    struct stat st;
    int fd = stateFileOpen(r.file, O_RDONLY, 0, &st);
    if (fd < 0) {
        const int err = errno;
        holdFile(r, -1);
        r.identity = identityOf(r.file);
        if (err == ENOENT || err == ENOTDIR) return;
        markUnusable(r, "cannot be read (" + stateFileError(err) + ")", "make it a readable regular file again");
        return;
    }
    holdFile(r, fd);
    r.identity = identityFromStat(st);
    if (static_cast<size_t>(st.st_size) > kMaxHiveBytes) {
        setDamagedHiveAside(r, "larger than " + std::to_string(kMaxHiveBytes) + " bytes", locked);
        return;
    }
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    std::vector<char> buffer(1u << 16);
    int readError = 0;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = errno;
        if (n <= 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxHiveBytes) {
            setDamagedHiveAside(r, "larger than " + std::to_string(kMaxHiveBytes) + " bytes", locked);
            return;
        }
        text.append(buffer.data(), static_cast<size_t>(n));
    }
    if (readError != 0) {
        markUnusable(r, "cannot be read (" + std::string(strerror(readError)) + ")",
                     "make it a readable regular file again");
        return;
    }
    size_t badLine = 0;
    Hive parsed;
    if (!parseHive(text, &parsed, &badLine)) {
        setDamagedHiveAside(r, "corrupt at line " + std::to_string(badLine), locked);
        return;
    }
    r.hive = std::move(parsed);
}

// A write that fails because the directory is missing reports a missing path, not a
// missing value (ERROR_FILE_NOT_FOUND means "no such key or value" to callers).
LONG saveError(int err) {
    return static_cast<LONG>(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : errorFromErrno(err));
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The answer to a change that would make the hive larger than a load accepts: nothing
// is stored (the next load would refuse the whole hive).
LONG refuseOversize(const Registry& r, size_t bytes) {
    debugLine("hive " + r.file + " would hold " + std::to_string(bytes) + " bytes, more than the " +
              std::to_string(kMaxHiveBytes) + " a load accepts; change refused");
    SetLastError(static_cast<DWORD>(ERROR_REGISTRY_QUOTA_LIMIT));
    return ERROR_REGISTRY_QUOTA_LIMIT;
}

// A change that could not be saved: the hive file keeps what it held.
void reportUnsaved(const Registry& r, const std::string& what, int err) {
    stateNotice("registry hive " + r.file + " not written: " + what + " (" + stateFileError(err) +
                "); the change is not stored, the hive keeps what it held");
}

// Write the hive to a temporary file beside the hive file (mode 0600), flush it to
// disk and rename it over the hive file.
LONG saveHive(const Registry& r, const Hive& hive) {
    size_t size = 0;
    serializeHive(hive, &size);
    if (size > kMaxHiveBytes) return refuseOversize(r, size);
    const std::string text = serializeHive(hive);
    std::string temporary = r.file + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        reportUnsaved(r, "cannot create " + temporary, err);
        return saveError(err);
    }
    int err = 0;
    if (fchmod(fd, 0600) != 0 || !writeAll(fd, text) || fsync(fd) != 0) err = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temporary.c_str(), r.file.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temporary.c_str());
        reportUnsaved(r, "cannot write " + temporary, err);
        return saveError(err);
    }
    const std::string directory = r.file.substr(0, r.file.rfind('/'));
    int dirFd = open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return ERROR_SUCCESS;
}

// ---- keys and values -----------------------------------------------------------------

struct OpenKey {
    std::string path;  // folded
    REGSAM access;
};

LONG resolveKey(HKEY hKey, OpenKey* key) {
    if (hKey == HKEY_LOCAL_MACHINE) {
        *key = OpenKey{"", KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    auto object = handleLookupAs<RegistryKeyObject>(reinterpret_cast<HANDLE>(hKey));
    if (object == nullptr) return ERROR_INVALID_HANDLE;
    *key = OpenKey{object->path, object->access};
    return ERROR_SUCCESS;
}

RegValue* findValue(RegKey& key, const char* valueName) {
    const std::string wanted = fold(valueName != nullptr ? valueName : "");
    for (RegValue& value : key.values)
        if (fold(value.name) == wanted) return &value;
    return nullptr;
}

HKEY newKeyHandle(const std::string& foldedPath, REGSAM access) {
    return reinterpret_cast<HKEY>(handleInsert(std::make_shared<RegistryKeyObject>(foldedPath, access)));
}

// Common start of the key calls: the open key under which they work (which must
// still exist). An unusable hive fails with `unusableError` (none when it is
// ERROR_SUCCESS) before the key is looked up. The hive is loaded; r.lock is held.
LONG baseKey(Registry& r, HKEY hKey, LONG unusableError, OpenKey* base, RegKey** key) {
    LONG error = resolveKey(hKey, base);
    if (error != ERROR_SUCCESS) return error;
    if (unusableError != ERROR_SUCCESS && r.state == HiveState::Unusable) return unusableError;
    auto it = r.hive.find(base->path);
    if (it == r.hive.end()) return ERROR_KEY_DELETED;
    *key = &it->second;
    return ERROR_SUCCESS;
}

// Common start of the value calls: the open key (which must still exist) and the
// access it needs; an unusable hive then fails with `unusableError`. The hive is
// loaded; r.lock is held.
LONG valueKey(Registry& r, HKEY hKey, REGSAM needed, LONG unusableError, RegKey** key, std::string* foldedPath) {
    OpenKey open;
    LONG error = resolveKey(hKey, &open);
    if (error != ERROR_SUCCESS) return error;
    if ((open.access & needed) != needed) return ERROR_ACCESS_DENIED;
    auto it = r.hive.find(open.path);
    if (it == r.hive.end()) return ERROR_KEY_DELETED;
    if (r.state == HiveState::Unusable) return unusableError;
    *key = &it->second;
    *foldedPath = open.path;
    return ERROR_SUCCESS;
}

// A changed copy of the hive replaces the hive once it is on disk. Only a call that
// holds the lock file saves: without it another process's change could be lost.
LONG commitHive(Registry& r, Hive& changed) {
    if (r.lockError != 0) {
        reportUnsaved(r, "its lock file cannot be taken", r.lockError);
        return r.lockError == ELOOP || r.lockError == EINVAL ? ERROR_ACCESS_DENIED : saveError(r.lockError);
    }
    LONG error = saveHive(r, changed);
    if (error != ERROR_SUCCESS) return error;
    r.hive = std::move(changed);
    // The file just written (still ours: the lock file is held).
    struct stat st;
    const int fd = stateFileOpen(r.file, O_RDONLY, 0, &st);
    holdFile(r, fd);
    r.identity = fd >= 0 ? identityFromStat(st) : FileIdentity{};
    return ERROR_SUCCESS;
}

// One call's hold on the hive: this process's lock (threads), the lock file
// (processes), then the hive as the file holds it now. Without a state directory the
// hive is unusable; without the lock file the hive this process holds is served and
// changes are refused.
class HiveCall {
public:
    explicit HiveCall(Registry& r) : guard_(r.lock) {
        std::string directory;
        const int dirError = stateDirUse(&directory);
        if (dirError != 0) {
            r.file.clear();
            r.identity = FileIdentity{};
            holdFile(r, -1);
            r.hive = emptyHive();
            r.state = HiveState::Unusable;
            r.unusableWriteError = dirError == EACCES ? ERROR_ACCESS_DENIED : saveError(dirError);
            r.lockError = dirError;
            return;
        }
        const bool otherFile = r.state == HiveState::Unloaded || r.file != directory + "/" + kHiveFileName;
        r.lockError = lock_.acquire(directory + "/" + kLockFileName, true);
        if (r.lockError != 0) {
            if (otherFile) loadHive(r, directory, false);
            return;
        }
        if (otherFile || !sameVersion(r.identity, identityOf(r.file))) loadHive(r, directory, true);
    }
    HiveCall(const HiveCall&) = delete;
    HiveCall& operator=(const HiveCall&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
    StateLock lock_;  // the lock file, released when the call ends
};

}  // namespace

void registryReload() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.state = HiveState::Unloaded;
    r.hive.clear();
    r.file.clear();
    r.identity = FileIdentity{};
    holdFile(r, -1);
}

bool registryParseHiveText(const std::string& text, std::string* canonical) {
    Hive hive;
    size_t badLine = 0;
    if (!parseHive(text, &hive, &badLine)) return false;
    if (canonical != nullptr) *canonical = serializeHive(hive);
    return true;
}

}  // namespace winapi

using winapi::Registry;

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    DWORD fault = 0;
    if (winapi::faultHit("RegOpenKeyExA", &fault)) return static_cast<LONG>(fault);
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> components;
    LONG error = winapi::splitKeyPath(lpSubKey, &components);
    if (error != ERROR_SUCCESS) return error;

    Registry& r = winapi::registry();
    winapi::HiveCall call(r);
    winapi::OpenKey base;
    winapi::RegKey* parent = nullptr;
    // An unusable hive reads as empty, but a key opened to change it must not look
    // missing: the change would then pass for one with nothing to do.
    const LONG unusableError = components.empty()                                  ? ERROR_SUCCESS
                               : (samDesired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) ? r.unusableWriteError
                                                                                     : ERROR_FILE_NOT_FOUND;
    error = winapi::baseKey(r, hKey, unusableError, &base, &parent);
    if (error != ERROR_SUCCESS) return error;
    std::string path = parent->path;
    for (const std::string& component : components) path = winapi::childPath(path, component);
    if (r.hive.find(winapi::fold(path)) == r.hive.end()) return ERROR_FILE_NOT_FOUND;
    *phkResult = winapi::newKeyHandle(winapi::fold(path), samDesired);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
    DWORD fault = 0;
    if (winapi::faultHit("RegCreateKeyExA", &fault)) return static_cast<LONG>(fault);
    if (phkResult == nullptr || lpSubKey == nullptr || Reserved != 0 || dwOptions != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> components;
    LONG error = winapi::splitKeyPath(lpSubKey, &components);
    if (error != ERROR_SUCCESS) return error;

    Registry& r = winapi::registry();
    winapi::HiveCall call(r);
    winapi::OpenKey base;
    winapi::RegKey* parent = nullptr;
    error = winapi::baseKey(r, hKey, r.unusableWriteError, &base, &parent);
    if (error != ERROR_SUCCESS) return error;

    // Full path in the parent's own case, then each new component as given.
    std::vector<std::string> fullComponents;
    winapi::splitKeyPath(parent->path.c_str(), &fullComponents);
    fullComponents.insert(fullComponents.end(), components.begin(), components.end());
    std::string path = parent->path;
    for (const std::string& component : components) path = winapi::childPath(path, component);
    const std::string folded = winapi::fold(path);

    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (r.hive.find(folded) == r.hive.end()) {
        if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
        winapi::Hive changed = r.hive;
        winapi::addKeyWithParents(&changed, fullComponents);
        error = winapi::commitHive(r, changed);
        if (error != ERROR_SUCCESS) return error;
        disposition = REG_CREATED_NEW_KEY;
    }
    *phkResult = winapi::newKeyHandle(folded, samDesired);
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    DWORD fault = 0;
    if (winapi::faultHit("RegQueryValueExA", &fault)) return static_cast<LONG>(fault);
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;

    Registry& r = winapi::registry();
    winapi::HiveCall call(r);
    winapi::RegKey* key = nullptr;
    std::string folded;
    LONG error = winapi::valueKey(r, hKey, KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND, &key, &folded);
    if (error != ERROR_SUCCESS) return error;
    const winapi::RegValue* value = winapi::findValue(*key, lpValueName);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    const DWORD size = static_cast<DWORD>(value->data.size());
    if (lpType != nullptr) *lpType = value->type;
    if (lpData == nullptr) {  // size query
        if (lpcbData != nullptr) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    DWORD fault = 0;
    if (winapi::faultHit("RegSetValueExA", &fault)) return static_cast<LONG>(fault);
    if (Reserved != 0 || winapi::typeName(dwType) == nullptr || (lpData == nullptr && cbData != 0))
        return ERROR_INVALID_PARAMETER;
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    if (name.size() > winapi::kMaxValueNameLength) return ERROR_INVALID_PARAMETER;

    Registry& r = winapi::registry();
    winapi::HiveCall call(r);
    winapi::RegKey* key = nullptr;
    std::string folded;
    LONG error = winapi::valueKey(r, hKey, KEY_SET_VALUE, r.unusableWriteError, &key, &folded);
    if (error != ERROR_SUCCESS) return error;
    // Two hex digits a byte: a value this large can never be saved, so it is not copied.
    if (cbData > winapi::kMaxHiveBytes / 2) return winapi::refuseOversize(r, 2 * static_cast<size_t>(cbData));

    winapi::Hive changed = r.hive;
    winapi::RegKey& changedKey = changed[folded];
    winapi::RegValue* value = winapi::findValue(changedKey, lpValueName);
    if (value == nullptr) {
        changedKey.values.push_back(winapi::RegValue{});
        value = &changedKey.values.back();
        value->name = name;
    }
    value->type = dwType;
    value->data.assign(lpData, lpData + cbData);
    return winapi::commitHive(r, changed);
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    DWORD fault = 0;
    if (winapi::faultHit("RegDeleteValueA", &fault)) return static_cast<LONG>(fault);

    Registry& r = winapi::registry();
    winapi::HiveCall call(r);
    winapi::RegKey* key = nullptr;
    std::string folded;
    LONG error = winapi::valueKey(r, hKey, KEY_SET_VALUE, r.unusableWriteError, &key, &folded);
    if (error != ERROR_SUCCESS) return error;
    if (winapi::findValue(*key, lpValueName) == nullptr) return ERROR_FILE_NOT_FOUND;

    winapi::Hive changed = r.hive;
    winapi::RegKey& changedKey = changed[folded];
    const winapi::RegValue* doomed = winapi::findValue(changedKey, lpValueName);
    changedKey.values.erase(changedKey.values.begin() + (doomed - changedKey.values.data()));
    return winapi::commitHive(r, changed);
}

LONG RegCloseKey(HKEY hKey) {
    DWORD fault = 0;
    if (winapi::faultHit("RegCloseKey", &fault)) return static_cast<LONG>(fault);
    if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    HANDLE handle = reinterpret_cast<HANDLE>(hKey);
    if (winapi::handleLookupAs<winapi::RegistryKeyObject>(handle) == nullptr) return ERROR_INVALID_HANDLE;
    winapi::handleRemove(handle);
    return ERROR_SUCCESS;
}
