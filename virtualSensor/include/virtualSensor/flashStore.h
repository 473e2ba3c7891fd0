// The virtual sensor's flash: named sections of bytes kept in one file under the
// machine-state directory, so that one process finds what the last one left (enrol
// in one console run, identify in the next).
//
// A save never leaves a half-written flash behind: the new image goes to a temporary
// file "<file>.tmp-XXXXXX" in the same directory, which is flushed to disk (fsync) and
// then renamed over the old file; the directory is flushed after the rename. A crash
// before the rename leaves the old file whole and a stray temporary file (a whole
// flash image, keys included), which the next load removes. The file ends with the
// SHA-256 of its content, so a damaged file is refused on load instead of being taken
// for factory-fresh flash.
//
// Several processes share the file (as the registry hive): the lock file
// "<file>.lock" beside it (flock) is held around every load and save, and by a caller
// around a whole load-modify-save (lock()). A store knows the version of the file it
// last loaded or saved (device, inode, size and times of the file it keeps open), tells
// when another process has saved since (changedOnDisk()), and never saves over a
// version it has not read: such a save fails, so no change of another process is lost.
//
// File layout (little-endian): "ZVSFLASH"; u32 format version 1; u32 section count;
// per section {u16 name length (1-64); name (printable ASCII, no blank); u32 data
// length; data}; the 32-byte SHA-256 of everything before it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "winapi/stateFile.h"

namespace vsensor {

// The flash's content: sections by name. The bytes are wiped when the image goes
// away (the sensor's keys live here).
struct FlashImage {
    std::map<std::string, std::vector<uint8_t>> sections;

    FlashImage() = default;
    FlashImage(const FlashImage&) = default;
    FlashImage& operator=(const FlashImage&);
    ~FlashImage();
    // Section bytes, or null when the section is absent.
    const std::vector<uint8_t>* find(const std::string& name) const;
};

enum class FlashLoad {
    Loaded,   // the file was read and checked
    Missing,  // no file (factory-fresh flash)
    Refused,  // the file cannot be read; *error says why; nothing changed
    Damaged,  // the file was read whole, its content is refused; *error says why; nothing changed
};

class FlashStore {
public:
    // A store for this file; an empty path keeps the flash in this process only.
    explicit FlashStore(std::string path);
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    const std::string& path() const { return path_; }
    bool inMemory() const { return path_.empty(); }

    // Read and check the file; with the lock held (taken here for the call when the
    // caller holds none), first remove the temporary copies of interrupted saves.
    FlashLoad load(FlashImage* image, std::string* error);
    // Write the whole image atomically, under the lock. False with *error (naming the
    // file and the system error) when it could not be written, or when the file is not
    // the version this store last loaded or saved: the old flash stays as it was.
    bool save(const FlashImage& image, std::string* error);

    // Take the lock file for a whole load-modify-save: 0, or the errno value why it
    // cannot be taken (with *error naming it). Always 0 for a store in memory.
    int lock(std::string* error);
    void unlock();
    // True when the file is not the version this store last loaded or saved (never
    // for a store in memory).
    bool changedOnDisk() const;

    // stateDir() + "/virtual-sensor-<serial>.flash" (characters of the serial other
    // than letters, digits, '-' and '_' become '_').
    static std::string defaultPath(const std::string& serial);

    // The file's bytes for an image, and back (checked; false with *error).
    static std::vector<uint8_t> encode(const FlashImage& image);
    static bool decode(const uint8_t* data, size_t length, FlashImage* image, std::string* error);

    // Largest file accepted on load.
    static constexpr size_t kMaxFileSize = 64u << 20;

    // Test hook: called during every file save, once the temporary file is written
    // and flushed (TempWritten) and right before the rename (BeforeRename). Answering
    // false makes the save fail there (the temporary file is removed); a hook may also
    // end the process to show a crash. An empty function removes the hook.
    enum class SaveStage { TempWritten, BeforeRename };
    using SaveHook = std::function<bool(SaveStage stage, const std::string& tempPath)>;
    static void setSaveHook(SaveHook hook);

private:
    FlashLoad loadFile(FlashImage* image, std::string* error);
    bool saveFile(const std::vector<uint8_t>& bytes, std::string* error);
    // Keep the file of `identity_` open (or none: -1), so that its inode number cannot
    // go to a later version.
    void holdFile(int fd);

    std::string path_;
    winapi::StateLock lock_;
    winapi::FileIdentity identity_;  // Unknown until the first load or save
    int heldFd_ = -1;
    std::vector<uint8_t> memory_;  // the in-memory flash (empty path)
    bool memoryWritten_ = false;
};

}  // namespace vsensor
