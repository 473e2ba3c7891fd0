// Registry hive: the text parser, and the file loader behind the registry calls. Byte
// 0: bit 0 the rest is the hive file of a machine-state directory of its own, which the
// registry calls load (else the text parser alone sees it); bit 1 the file is made
// larger than a load accepts (a hole at its end); bits 2-7 n: a comment line of n * 4
// KiB goes behind the first line, so the file is read in several pieces.
// Properties: text that parses gives saved text that parses to itself. Through the
// loader: a file that parses (and is not too large) gives every key and value it
// holds, byte for byte, through the registry calls and the platform's setting reads
// (a number only from a 4-byte REG_DWORD), and a value written then is kept with all of them across a
// reload; a file that does not parse or is too large reads as missing keys, and its
// bytes stay in the directory whatever is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzzInput.h"
#include "fuzzTargets.h"
#include "kroResult.h"
#include "palPersistentData.h"
#include "winapi/hooks.h"
#include "winapi/registry.h"

namespace zelfuzz {
namespace {

constexpr off_t kLoadLimit = 64 << 20;

struct HiveValue {
    std::string name;
    DWORD type;
    Bytes data;
};
struct HiveKey {
    std::string path;
    std::vector<HiveValue> values;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) << 4 | hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The keys and values of a saved hive text (the saver's own form: one "[path]" line
// per key, then "name=type:hex" lines).
std::vector<HiveKey> savedKeys(const std::string& text) {
    std::vector<HiveKey> keys;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            keys.push_back({unescape(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        if (keys.empty()) continue;
        const size_t equals = line.find('='), colon = line.find(':', equals);
        const std::string name = line.substr(0, equals), type = line.substr(equals + 1, colon - equals - 1);
        HiveValue value{name == "@" ? "" : unescape(name), type == "dword" ? REG_DWORD : type == "sz" ? REG_SZ : REG_BINARY,
                        {}};
        for (size_t i = colon + 1; i + 1 < line.size(); i += 2)
            value.data.push_back(static_cast<uint8_t>(hexDigit(line[i]) << 4 | hexDigit(line[i + 1])));
        keys.back().values.push_back(value);
    }
    return keys;
}

std::string fold(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The registry calls see `dir` as the machine-state directory while this lives.
class StateDirSwitch {
public:
    explicit StateDirSwitch(const std::string& dir) {
        const char* previous = getenv("ZEL_STATE_DIR");
        had_ = previous != nullptr;
        if (had_) previous_ = previous;
        setenv("ZEL_STATE_DIR", dir.c_str(), 1);
        winapi::stateDirReset();
        winapi::registryReload();
    }
    ~StateDirSwitch() {
        if (had_)
            setenv("ZEL_STATE_DIR", previous_.c_str(), 1);
        else
            unsetenv("ZEL_STATE_DIR");
        winapi::stateDirReset();
        winapi::registryReload();
    }

private:
    bool had_ = false;
    std::string previous_;
};

// "" when the platform's setting reads give every value of the key as saved: a 4-byte
// REG_DWORD as its number (anything else as the default), any value as its bytes.
std::string readBackAsSettings(const HiveKey& key) {
    const u32 kDefault = 0xD5FA017u;
    for (const HiveValue& value : key.values) {
        u32 number = 0;
        u32 expected = kDefault;
        if (value.type == REG_DWORD && value.data.size() == 4)
            expected = static_cast<u32>(value.data[0] | value.data[1] << 8 | value.data[2] << 16) |
                       static_cast<u32>(value.data[3]) << 24;
        if (palGetPersistentDataLongValue(key.path.c_str(), value.name.c_str(), kDefault, &number) != KRO_RESULT_OK ||
            number != expected)
            return "a setting reads as another number";
        const u8 fallback = 0;
        u32 size = 0;
        if (palGetPersistentDataBinaryValue(key.path.c_str(), value.name.c_str(), &fallback, 1, nullptr, &size) !=
                KRO_RESULT_OK ||
            size != value.data.size())
            return "a setting reads with another size";
        Bytes data(size + 1, 0xEE);
        if (palGetPersistentDataBinaryValue(key.path.c_str(), value.name.c_str(), &fallback, 1, data.data(), &size) !=
                KRO_RESULT_OK ||
            size != value.data.size() || !std::equal(value.data.begin(), value.data.end(), data.begin()))
            return "a setting reads as other bytes";
    }
    return "";
}

// "" when the key and every value read as saved, else what differs.
std::string readBack(const HiveKey& key) {
    HKEY handle = HKEY_LOCAL_MACHINE;
    if (!key.path.empty() && RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.path.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return "a key of the hive does not open";
    std::string failure;
    for (const HiveValue& value : key.values) {
        DWORD type = REG_NONE, size = 0;
        if (RegQueryValueExA(handle, value.name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != value.type || size != value.data.size()) {
            failure = "a value of the hive reads with another type or size";
            break;
        }
        Bytes data(size + 1, 0);
        if (RegQueryValueExA(handle, value.name.c_str(), nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS ||
            Bytes(data.begin(), data.begin() + size) != value.data) {
            failure = "a value of the hive reads as other bytes";
            break;
        }
    }
    RegCloseKey(handle);
    return failure.empty() ? readBackAsSettings(key) : failure;
}

// True when a regular file under dir holds exactly these bytes.
bool keptSomewhere(const std::string& dir, const std::string& bytes) {
    std::error_code failed;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, failed)) {
        if (!entry.is_regular_file() || entry.file_size() != bytes.size()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        if (std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == bytes) return true;
    }
    return false;
}

std::string throughLoader(const std::string& text, bool oversize) {
    const std::string dir = scratchDir("hive");
    if (dir.empty()) return "no scratch directory";
    {
        const int fd = open((dir + "/registry.hive").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             (!oversize || ftruncate(fd, kLoadLimit + 1 + static_cast<off_t>(text.size())) == 0);
        if (fd >= 0) close(fd);
        if (!written) return "";
    }
    std::string canonical;
    const bool loads = winapi::registryParseHiveText(text, &canonical) && !oversize;
    const std::vector<HiveKey> keys = savedKeys(loads ? canonical : "");

    StateDirSwitch use(dir);
    std::string failure;
    if (loads) {
        for (const HiveKey& key : keys)
            if (failure.empty()) failure = readBack(key);
    } else {
        // Every key the damaged text names reads as missing.
        size_t start = 0;
        while (failure.empty() && start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() < 3 || line[0] != '[' || line.back() != ']') continue;
            const std::string name = unescape(line.substr(1, line.size() - 2));
            if (name.empty() || name.find('\0') != std::string::npos) continue;  // no name a caller can give
            HKEY handle = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS) {
                RegCloseKey(handle);
                failure = "a key of a hive that does not load opens";
            }
        }
    }

    // A change, then the hive as the next process reads it.
    HKEY probe = nullptr;
    const BYTE mark[4] = {1, 2, 3, 4};
    const bool written = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "zelfuzz\\probe", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, nullptr, &probe, nullptr) == ERROR_SUCCESS &&
                         RegSetValueExA(probe, "mark", 0, REG_BINARY, mark, sizeof mark) == ERROR_SUCCESS;
    if (probe != nullptr) RegCloseKey(probe);
    winapi::registryReload();
    if (loads) {
        if (failure.empty() && !written) failure = "a value could not be written to a hive that loaded";
        for (HiveKey key : keys) {
            if (fold(key.path) == "zelfuzz\\probe") {  // the written value replaces its namesake
                for (size_t i = 0; i < key.values.size(); ++i)
                    if (fold(key.values[i].name) == "mark") key.values.erase(key.values.begin() + i);
            }
            if (failure.empty() && readBack(key) != "") failure = "a value of the hive was lost by a write";
        }
        if (failure.empty() && readBack({"zelfuzz\\probe", {{"mark", REG_BINARY, Bytes(mark, mark + 4)}}}) != "")
            failure = "a written value was lost";
    } else if (failure.empty() && !oversize && !keptSomewhere(dir, text)) {
        failure = "the bytes of a hive that does not load were lost";
    }
    return failure;
}

}  // namespace

std::string registryHive(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t control = input.byte();
    const Bytes rest = input.rest();
    std::string text(rest.begin(), rest.end());
    if (control >> 2 != 0) {
        const size_t firstLine = text.find('\n');
        const std::string comment = ";" + std::string((control >> 2) * 4096 - 2, 'c') + "\n";
        if (firstLine == std::string::npos)
            text += "\n" + comment;
        else
            text.insert(firstLine + 1, comment);
    }
    if (control & 1) return throughLoader(text, (control & 2) != 0);

    std::string first;
    if (!winapi::registryParseHiveText(text, &first)) return "";
    std::string second;
    if (!winapi::registryParseHiveText(first, &second)) return "saved text does not parse again";
    if (second != first) return "saved text changes on a second round";
    return "";
}

}  // namespace zelfuzz
