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
#include <string>

#include "core/stateFile.h"
#include "crypt32/crypt32Internal.h"
#include "winapi/dpapi.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"

namespace winapi {
namespace crypt32 {
namespace {

enum class ReadResult { Ok, Missing, Bad };

// A symbolic link, FIFO or anything else but a regular file is Bad, and never opened
// for reading (a FIFO would block).
ReadResult readKey(const std::string& path, uint8_t key[kUserKeyLength]) {
    struct stat st;
    int fd = winapi::stateFileOpen(path, O_RDONLY, 0, &st);
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Bad;
    ReadResult result = ReadResult::Bad;
    if (st.st_size == static_cast<off_t>(kUserKeyLength)) {
        size_t got = 0;
        while (got < kUserKeyLength) {
            ssize_t n = read(fd, key + got, kUserKeyLength - got);
            if (n < 0 && errno == EINTR) continue;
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

// Make the key file; true when it now exists (made by us or by a racing process).
bool createKey(const std::string& path) {
    uint8_t fresh[kUserKeyLength];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return false;
    uint8_t suffix[8];
    if (RAND_bytes(suffix, sizeof suffix) != 1) return false;
    char name[40];
    snprintf(name, sizeof name, ".tmp.%ld.%02x%02x%02x%02x", static_cast<long>(getpid()), suffix[0], suffix[1],
             suffix[2], suffix[3]);
    const std::string temp = path + name;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(fresh, sizeof fresh);
        return false;
    }
    bool ok = writeAll(fd, fresh, sizeof fresh) && fsync(fd) == 0;
    OPENSSL_cleanse(fresh, sizeof fresh);
    ok = close(fd) == 0 && ok;
    // link() never replaces: a key made meanwhile by another process wins.
    if (ok) ok = link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    unlink(temp.c_str());
    return ok;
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
    const std::string path = directory + "/dpapi.key";
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (readKey(path, key)) {
            case ReadResult::Ok: return 0;
            case ReadResult::Bad: return static_cast<DWORD>(NTE_BAD_KEY);
            case ReadResult::Missing:
                if (!createKey(path)) return static_cast<DWORD>(NTE_BAD_KEY);
                break;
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
