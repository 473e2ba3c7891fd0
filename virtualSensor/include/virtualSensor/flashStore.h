// The virtual sensor's flash: named sections of bytes kept in one file under the
// machine-state directory, so that one process finds what the last one left (enrol
// in one console run, identify in the next).
//
// A save never leaves a half-written flash behind: the new image goes to a temporary
// file in the same directory, which is flushed to disk (fsync) and then renamed over
// the old file; the directory is flushed after the rename. A crash before the rename
// leaves the old file whole (and a stray temporary file, which is never read). The
// file ends with the SHA-256 of its content, so a damaged file is refused on load
// instead of being taken for factory-fresh flash.
//
// File layout (little-endian): "ZVSFLASH"; u32 format version 1; u32 section count;
// per section {u16 name length (1-64); name (printable ASCII, no blank); u32 data
// length; data}; the 32-byte SHA-256 of everything before it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
    Refused,  // the file is damaged or unreadable; *error says why; nothing changed
};

class FlashStore {
public:
    // A store for this file; an empty path keeps the flash in this process only.
    explicit FlashStore(std::string path);

    const std::string& path() const { return path_; }
    bool inMemory() const { return path_.empty(); }

    FlashLoad load(FlashImage* image, std::string* error) const;
    // Write the whole image atomically. False with *error when it could not be
    // written: the old flash stays as it was.
    bool save(const FlashImage& image, std::string* error);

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
    std::string path_;
    std::vector<uint8_t> memory_;  // the in-memory flash (empty path)
    bool memoryWritten_ = false;
};

}  // namespace vsensor
