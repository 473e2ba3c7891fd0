// The flash file: encoding, checked decoding and the atomic save.
#include "virtualSensor/flashStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kroBytes.h"
#include "sharedHelpers.h"
#include "winapi/hooks.h"

namespace vsensor {
namespace {

const char kMagic[8] = {'Z', 'V', 'S', 'F', 'L', 'A', 'S', 'H'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kMaxNameLength = 64;
constexpr uint32_t kMaxSections = 4096;

// The mutex is made with new and never destroyed, so setSaveHook and callHook can still lock it
// while static objects are torn down at exit.
std::mutex& hookLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// The hook is leaked for the same reason as hookLock. An empty SaveHook means no hook is set.
FlashStore::SaveHook& hook() {
    static FlashStore::SaveHook* h = new FlashStore::SaveHook;
    return *h;
}

// The hook is copied under hookLock and then called without it, so a hook may itself call
// setSaveHook without deadlocking. Returns true when no hook is set; the save goes on only while
// the hook returns true.
bool callHook(FlashStore::SaveStage stage, const std::string& tempPath) {
    FlashStore::SaveHook current;
    {
        std::lock_guard<std::mutex> guard(hookLock());
        current = hook();
    }
    return !current || current(stage, tempPath);
}

// Names are 1 to kMaxNameLength bytes of printable ASCII with no space (0x21 to 0x7E). Both decode
// and save check names this way, so a name that save accepts always loads again.
bool validName(const uint8_t* name, size_t length) {
    if (length == 0 || length > kMaxNameLength) return false;
    for (size_t i = 0; i < length; ++i)
        if (name[i] < 0x21 || name[i] > 0x7E) return false;
    return true;
}

// Reads errno, so it must be called before anything else that can change errno.
std::string systemError(const char* what, const std::string& path) {
    return std::string(what) + " \"" + path + "\": " + std::strerror(errno);
}

// write may take only part of the buffer, so this loops until everything is written. EINTR
// retries; any other error returns false with errno set for systemError.
bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// "flash" gives ".", "/flash" gives "/", and "a/b/flash" gives "a/b". This is the directory that
// holds the temporary copies and is synced after a rename.
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Image --------------------------------------------------------------------------

FlashImage& FlashImage::operator=(const FlashImage& other) {
    // The old section bytes are passed to wipe before the map is replaced. Self-assignment is
    // skipped because it would wipe the very bytes that are about to be copied.
    if (this != &other) {
        for (auto& section : sections) wipe(section.second);
        sections = other.sections;
    }
    return *this;
}

FlashImage::~FlashImage() {
    for (auto& section : sections) wipe(section.second);
}

// Returns a pointer into sections, which stays valid only until the image is changed or destroyed.
// Null when no section has this name.
const std::vector<uint8_t>* FlashImage::find(const std::string& name) const {
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

// ---- Encoding -----------------------------------------------------------------------

std::vector<uint8_t> FlashStore::encode(const FlashImage& image) {
    // The layout is the magic, a little-endian 32-bit version, a 32-bit section count, then each
    // section as a 16-bit name length, the name, a 32-bit data length and the data. The SHA-256 of
    // all of that comes last. An empty image is 8 + 8 + kDigestSize bytes, the smallest size
    // decode accepts.
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    auto put16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(kFormatVersion);
    put32(static_cast<uint32_t>(image.sections.size()));
    for (const auto& section : image.sections) {
        // The 16-bit length cast holds because save rejects any name longer than kMaxNameLength
        // first. A name "ab" with 3 data bytes adds 2 + 2 + 4 + 3 = 11 bytes.
        put16(static_cast<uint16_t>(section.first.size()));
        out.insert(out.end(), section.first.begin(), section.first.end());
        put32(static_cast<uint32_t>(section.second.size()));
        out.insert(out.end(), section.second.begin(), section.second.end());
    }
    uint8_t digest[kDigestSize];
    if (!sha256(out.data(), out.size(), digest)) {
        // Without a digest the file would be refused on load; better none at all.
        wipe(out);
        return {};
    }
    out.insert(out.end(), digest, digest + kDigestSize);
    return out;
}

// On any failure *image is left untouched and *error names the first check that failed. Every
// failure returns false.
bool FlashStore::decode(const uint8_t* data, size_t length, FlashImage* image, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (data == nullptr || length < sizeof kMagic + 8 + kDigestSize) return fail("flash file too short");
    if (length > kMaxFileSize) return fail("flash file too large");
    // The digest covers everything except the trailing digest itself, and it is checked before any
    // field is parsed.
    const size_t body = length - kDigestSize;
    uint8_t digest[kDigestSize];
    if (!sha256(data, body, digest)) return fail("flash digest could not be computed");
    // CRYPTO_memcmp takes the same time whichever byte differs.
    if (CRYPTO_memcmp(digest, data + body, kDigestSize) != 0) return fail("flash file damaged (digest mismatch)");

    // The reader sees only the body, so a section that runs into the digest bytes fails as cut
    // short.
    kro::ByteReader reader(data, static_cast<u32>(body));
    const u8* magic = nullptr;
    u32 version = 0, count = 0;
    if (!reader.take(sizeof kMagic, &magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
        return fail("not a flash file (bad magic)");
    if (!reader.le32(&version) || version != kFormatVersion) return fail("unknown flash format version");
    if (!reader.le32(&count) || count > kMaxSections) return fail("bad flash section count");

    // Sections are decoded into a local image, so a file that fails part way never leaves a
    // partial image in *image.
    FlashImage decoded;
    for (u32 i = 0; i < count; ++i) {
        u16 nameLength = 0;
        u32 dataLength = 0;
        const u8* name = nullptr;
        const u8* bytes = nullptr;
        if (!reader.le16(&nameLength) || !reader.take(nameLength, &name)) return fail("flash section name cut short");
        if (!validName(name, nameLength)) return fail("bad flash section name");
        if (!reader.le32(&dataLength) || !reader.take(dataLength, &bytes)) return fail("flash section data cut short");
        std::string key(reinterpret_cast<const char*>(name), nameLength);
        // A repeated name is refused rather than letting the later copy overwrite the earlier one.
        if (decoded.sections.count(key) != 0) return fail("flash section named twice");
        decoded.sections[key].assign(bytes, bytes + dataLength);
    }
    // Trailing bytes are refused, so the file must end exactly where the last section ends.
    if (!reader.atEnd()) return fail("bytes after the last flash section");
    *image = decoded;
    return true;
}

// ---- Store ----------------------------------------------------------------------------

FlashStore::FlashStore(std::string path) : path_(std::move(path)) {}

FlashStore::~FlashStore() { holdFile(-1); }

// Closes any descriptor held before and keeps fd in its place. Passing -1 only closes.
void FlashStore::holdFile(int fd) {
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = fd;
}

// In-memory stores need no file lock and return 0. Otherwise the result is the error code from the
// ".lock" file beside the flash file, with *error filled when it is not zero.
int FlashStore::lock(std::string* error) {
    if (inMemory()) return 0;
    const int err = lock_.acquire(path_ + ".lock", true);
    if (err != 0 && error) *error = "cannot lock flash file \"" + path_ + "\" (lock file \"" + path_ + ".lock\": " +
                                    winapi::stateFileError(err) + ")";
    return err;
}

void FlashStore::unlock() { lock_.release(); }

// Compares the identity recorded at the last load or save with what is at the path now. In-memory
// stores never report a change.
bool FlashStore::changedOnDisk() const {
    return !inMemory() && !winapi::sameVersion(identity_, winapi::identityOf(path_));
}

// Any character other than an ASCII letter, a digit, '-' or '_' becomes '_', so "AB:12 x" gives
// "virtual-sensor-AB_12_x.flash" in stateDir.
std::string FlashStore::defaultPath(const std::string& serial) {
    std::string name;
    for (char c : serial) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        name.push_back(plain ? c : '_');
    }
    return winapi::stateDir() + "/virtual-sensor-" + name + ".flash";
}

void FlashStore::setSaveHook(SaveHook newHook) {
    std::lock_guard<std::mutex> guard(hookLock());
    hook() = std::move(newHook);
}

// In memory, the result is Missing until the first save and is decoded from memory_ afterwards.
FlashLoad FlashStore::load(FlashImage* image, std::string* error) {
    if (inMemory()) {
        if (!memoryWritten_) return FlashLoad::Missing;
        return decode(memory_.data(), memory_.size(), image, error) ? FlashLoad::Loaded : FlashLoad::Refused;
    }
    // Without the lock (a directory where no lock file can be made) the file is only read.
    const bool lockedHere = !lock_.held() && lock(nullptr) == 0;
    // Stale copies are removed only while the lock is held. Any save also holds the lock, so no
    // other process can be part way through writing a ".tmp-" file of six random characters, which
    // matches the mkostemp template in saveFile.
    if (lock_.held()) {
        const std::string prefix = baseName(path_) + ".tmp-";
        winapi::removeStaleCopies(directoryOf(path_),
                                  [&](const std::string& name) { return winapi::hasRandomSuffix(name, prefix, 6); });
    }
    const FlashLoad result = loadFile(image, error);
    if (lockedHere) unlock();
    return result;
}

// Missing and a file that failed to decode each drop the held descriptor or record the absent
// path. An open or read error (Refused) and an oversized file (Damaged) leave the store's recorded
// state as it was.
FlashLoad FlashStore::loadFile(FlashImage* image, std::string* error) {
    struct stat info {};
    int fd = winapi::stateFileOpen(path_, O_RDONLY, 0, &info);
    if (fd < 0) {
        // The identity of the absent path is recorded, so saveFile's check can tell when another
        // process creates the file before this store saves.
        if (errno == ENOENT) {
            holdFile(-1);
            identity_ = winapi::identityOf(path_);
            return FlashLoad::Missing;
        }
        if (error) *error = "cannot open flash file \"" + path_ + "\": " + winapi::stateFileError(errno);
        return FlashLoad::Refused;
    }
    // An oversized file counts as Damaged, like a bad digest, and not as Refused. It is checked
    // before the size is used for the buffer.
    if (static_cast<uint64_t>(info.st_size) > kMaxFileSize) {
        ::close(fd);
        if (error) *error = "flash file \"" + path_ + "\" is larger than 64 MiB";
        return FlashLoad::Damaged;  // no flash is written that large
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A read that ends early, at end of file or on an error, refuses the load rather than decoding
    // a partial file.
    if (done != bytes.size()) {
        ::close(fd);
        wipe(bytes);
        if (error) *error = "flash file \"" + path_ + "\" could not be read whole";
        return FlashLoad::Refused;
    }
    std::string why;
    const bool ok = decode(bytes.data(), bytes.size(), image, &why);
    wipe(bytes);
    if (!ok) {
        ::close(fd);
        if (error) *error = "flash file \"" + path_ + "\" refused: " + why;
        return FlashLoad::Damaged;
    }
    // The descriptor stays open and the identity comes from the stat of that same descriptor, so
    // both describe the exact file that was decoded.
    holdFile(fd);
    identity_ = winapi::identityFromStat(info);
    return FlashLoad::Loaded;
}

bool FlashStore::save(const FlashImage& image, std::string* error) {
    // Never write what load would refuse.
    size_t total = sizeof kMagic + 8 + kDigestSize;
    // These limits mirror decode's checks. Each section adds 6 bytes of length fields plus its
    // name and data, so a valid total here is never too large for decode.
    for (const auto& section : image.sections) {
        const auto* name = reinterpret_cast<const uint8_t*>(section.first.data());
        total += 6 + section.first.size() + section.second.size();
        if (!validName(name, section.first.size()) || section.second.size() > kMaxFileSize) {
            if (error) *error = "flash section name \"" + section.first + "\" or size not storable";
            return false;
        }
    }
    if (image.sections.size() > kMaxSections || total > kMaxFileSize) {
        if (error) *error = "flash image too large";
        return false;
    }
    std::vector<uint8_t> bytes = encode(image);
    if (bytes.empty()) {
        if (error) *error = "flash image could not be encoded";
        return false;
    }
    // An in-memory store wipes the previous bytes and swaps the new ones in, so no extra copy is
    // left behind.
    if (inMemory()) {
        wipe(memory_);
        memory_.swap(bytes);
        memoryWritten_ = true;
        return true;
    }

    // The lock is taken only when the caller does not already hold it, and released only if it was
    // taken here. Unlike load, a failure to lock stops the save.
    const bool lockedHere = !lock_.held();
    if (lockedHere && lock(error) != 0) {
        wipe(bytes);
        return false;
    }
    const bool ok = saveFile(bytes, error);
    wipe(bytes);
    if (lockedHere) unlock();
    return ok;
}

// The order is: write the temporary file, fsync it, then rename it over the path. Readers
// therefore see either the old file or the whole new one. The hooks can stop the save at the two
// marked stages.
bool FlashStore::saveFile(const std::vector<uint8_t>& bytes, std::string* error) {
    // Another process saved since this store read the file: its change must not be lost.
    if (identity_.kind != winapi::FileIdentity::Unknown && changedOnDisk()) {
        if (error) *error = "flash file \"" + path_ + "\" was changed by another process since it was read; not overwritten";
        return false;
    }
    // mkostemp replaces the six X characters in place, so temp then holds the real name to rename
    // or unlink.
    std::string temp = path_ + ".tmp-XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = systemError("cannot create temporary flash file beside", path_);
        return false;
    }
    // The data must be synced before the rename, or the new name could point at data that has not
    // reached the disk yet.
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    if (!ok && error) *error = systemError("cannot write temporary flash file", temp);
    if (ok && !callHook(SaveStage::TempWritten, temp)) {
        ok = false;
        if (error) *error = "flash save stopped after writing \"" + temp + "\"";
    }
    if (ok && !callHook(SaveStage::BeforeRename, temp)) {
        ok = false;
        if (error) *error = "flash save stopped before renaming \"" + temp + "\"";
    }
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) {
        ok = false;
        if (error) *error = systemError("cannot rename temporary flash file onto", path_);
    }
    // On any failure the temporary file is removed and no descriptor is kept.
    struct stat info {};
    if (!ok || fstat(fd, &info) != 0) {
        ::close(fd);
        if (!ok) ::unlink(temp.c_str());
        // The rename happened but the new file could not be stat'ed. The next save then skips the
        // conflict check, because the identity is Unknown.
        if (ok) identity_ = winapi::FileIdentity{};  // written, but its version is not known
        holdFile(-1);
        return ok;
    }
    // The descriptor is the new file's: kept open, it marks the version now on disk.
    holdFile(fd);
    identity_ = winapi::identityFromStat(info);
    // The rename itself reaches the disk with the directory.
    const std::string directory = directoryOf(path_);
    // The directory sync is best effort. Its failure is ignored and the save still returns true.
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace vsensor
