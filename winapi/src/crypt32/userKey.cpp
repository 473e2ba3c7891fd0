// The per-user data-protection key file and the LocalFree'd blocks of crypt32.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "winapi/stateFile.h"
#include "crypt32/crypt32Internal.h"
#include "winapi/dpapi.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace winapi {
namespace crypt32 {
namespace {

const char kKeyFileName[] = "dpapi.key";
const char kLockFileName[] = "dpapi.lock";

enum class ReadResult { Ok, Missing, WrongSize, Unusable };

// The key file into `key`. A file of another size is WrongSize (*size); a symbolic
// link, FIFO or anything else but a regular file, or a failed read, is Unusable
// (*error) and never opened for reading (a FIFO would block).
ReadResult readKey(const std::string& path, uint8_t key[kUserKeyLength], off_t* size, int* error) {
    struct stat st;
    int fd = winapi::stateFileOpen(path, O_RDONLY, 0, &st);
    if (fd < 0) {
        *error = errno;
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unusable;
    }
    ReadResult result = ReadResult::WrongSize;
    *size = st.st_size;
    *error = EIO;
    if (st.st_size == static_cast<off_t>(kUserKeyLength)) {
        result = ReadResult::Unusable;
        size_t got = 0;
        while (got < kUserKeyLength) {
            ssize_t n = read(fd, key + got, kUserKeyLength - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) *error = errno;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == kUserKeyLength) result = ReadResult::Ok;
    }
    close(fd);
    if (result != ReadResult::Ok) OPENSSL_cleanse(key, kUserKeyLength);
    return result;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The temporary files of createKey: "dpapi.key.tmp.<pid>.<8 hex digits>".
bool isKeyCopy(const std::string& name) {
    static const std::string prefix = std::string(kKeyFileName) + ".tmp.";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t dot = name.find('.', prefix.size());
    if (dot == std::string::npos || dot == prefix.size() || name.size() != dot + 9) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        const bool digit = c >= '0' && c <= '9';
        if (i < dot ? !digit : i > dot && !(digit || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Make the key file: 0 when it now exists (made by us or by a racing process), else
// an errno value.
int createKey(const std::string& path) {
    uint8_t fresh[kUserKeyLength];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return EIO;
    uint8_t suffix[8];
    if (RAND_bytes(suffix, sizeof suffix) != 1) return EIO;
    char name[40];
    snprintf(name, sizeof name, ".tmp.%ld.%02x%02x%02x%02x", static_cast<long>(getpid()), suffix[0], suffix[1],
             suffix[2], suffix[3]);
    const std::string temp = path + name;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        OPENSSL_cleanse(fresh, sizeof fresh);
        return err;
    }
    int err = writeAll(fd, fresh, sizeof fresh) && fsync(fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
    OPENSSL_cleanse(fresh, sizeof fresh);
    if (close(fd) != 0 && err == 0) err = errno;
    // link() never replaces: a key made meanwhile by another process wins.
    if (err == 0 && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
    unlink(temp.c_str());
    return err;
}

// The directories whose stale temporary key files this process has removed.
bool sweptAlready(const std::string& directory, bool mark) {
    static std::mutex* guard = new std::mutex;
    static std::set<std::string>* swept = new std::set<std::string>;
    std::lock_guard<std::mutex> locked(*guard);
    if (mark) swept->insert(directory);
    return swept->count(directory) != 0;
}

// LocalAlloc-style block header, in front of the caller's bytes.
struct LocalHeader {
    uint64_t magic;
    uint64_t size;
};
constexpr uint64_t kLocalMagic = 0x6c6f63616c626c6bull;
static_assert(sizeof(LocalHeader) == 16, "keeps the caller's bytes 16-byte aligned");

}  // namespace

DWORD userKeyLoad(uint8_t key[kUserKeyLength]) {
    std::string directory;
    if (winapi::stateDirUse(&directory) != 0) return static_cast<DWORD>(NTE_BAD_KEY);  // refused, said on stderr
    const std::string path = directory + "/" + kKeyFileName;
    off_t size = 0;
    int error = 0;
    // The usual case: the key is there and whole, and this process has swept already.
    if (sweptAlready(directory, false) && readKey(path, key, &size, &error) == ReadResult::Ok) return 0;

    // Under the lock no other process makes, sets aside or sweeps the key meanwhile.
    winapi::StateLock lock;
    const int lockError = lock.acquire(directory + "/" + kLockFileName, true);
    if (lockError == 0) {
        winapi::removeStaleCopies(directory, isKeyCopy);
        sweptAlready(directory, true);
    }
    // At most: a damaged key set aside, a new one made, then read.
    for (int attempt = 0; attempt < 3; ++attempt) {
        switch (readKey(path, key, &size, &error)) {
            case ReadResult::Ok:
                return 0;
            case ReadResult::Missing:
                error = createKey(path);
                if (error != 0) {
                    winapi::stateNotice("data-protection key " + path + " cannot be made (" +
                                        winapi::stateFileError(error) + "): nothing can be sealed or unsealed");
                    return static_cast<DWORD>(NTE_BAD_KEY);
                }
                break;
            case ReadResult::WrongSize: {
                std::string aside;
                error = lockError == 0 ? winapi::setAside(path, &aside) : lockError;
                if (error != 0) {
                    winapi::stateNotice("data-protection key " + path + " is damaged (" + std::to_string(size) +
                                        " bytes, not " + std::to_string(kUserKeyLength) +
                                        ") and cannot be moved aside (" + winapi::stateFileError(error) +
                                        "): move it away");
                    return static_cast<DWORD>(NTE_BAD_KEY);
                }
                winapi::stateNotice("data-protection key " + path + " is damaged (" + std::to_string(size) +
                                    " bytes, not " + std::to_string(kUserKeyLength) + "); it was moved aside to " +
                                    aside +
                                    " and a new key is made. Data sealed under the old key (the stored pairing "
                                    "data) can no longer be read: unpair, then pair the sensor again (main menu "
                                    "5, entry 2, then entry 1).");
                break;
            }
            case ReadResult::Unusable:
                winapi::stateNotice("data-protection key " + path + " cannot be read (" +
                                    winapi::stateFileError(error) + "): nothing can be sealed or unsealed; make it "
                                    "a readable regular file again");
                return static_cast<DWORD>(NTE_BAD_KEY);
        }
    }
    return static_cast<DWORD>(NTE_BAD_KEY);
}

void* localAlloc(size_t size) {
    if (size > SIZE_MAX - sizeof(LocalHeader)) return nullptr;
    auto* header = static_cast<LocalHeader*>(malloc(sizeof(LocalHeader) + size));
    if (header == nullptr) return nullptr;
    header->magic = kLocalMagic;
    header->size = size;
    return header + 1;
}

}  // namespace crypt32
}  // namespace winapi

HLOCAL LocalFree(HLOCAL hMem) {
    DWORD err;
    if (winapi::faultHit("LocalFree", &err)) return hMem;
    if (hMem == nullptr) return nullptr;
    auto* header = static_cast<winapi::crypt32::LocalHeader*>(hMem) - 1;
    if (header->magic != winapi::crypt32::kLocalMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    OPENSSL_cleanse(header, sizeof(*header) + header->size);
    free(header);
    return nullptr;
}
