/*
 * Test helpers for temporary state: a sorted listing of names with a prefix, a temporary directory
 * removed with all its contents on destruction, and a scope that points ZEL_STATE_DIR at its own
 * directory and restores the earlier value afterwards.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "winapi/hooks.h"
#include "zelTest.h"

namespace zeltest {

std::vector<std::string> namesStartingWith(const std::string& directory, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 matches only at the start, so this is a prefix test.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zeltest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

ScopedStateDir::ScopedStateDir() {
    const char* previous = getenv("ZEL_STATE_DIR");
    hadPrevious_ = previous != nullptr;
    if (hadPrevious_) previous_ = previous;
    setenv("ZEL_STATE_DIR", dir_.path().c_str(), 1);
    winapi::stateDirReset();
    winapi::consoleUseTerminal(false);
}

ScopedStateDir::~ScopedStateDir() {
    if (hadPrevious_)
        setenv("ZEL_STATE_DIR", previous_.c_str(), 1);
    else
        unsetenv("ZEL_STATE_DIR");
    winapi::stateDirReset();
}

}  // namespace zeltest
