// Helpers shared by every test binary.
#pragma once

#include <string>
#include <vector>

namespace zeltest {

// The next `count` guard corruptions are made on purpose by the running test; the
// memory listener accepts them instead of failing the test.
void expectGuardCorruptions(unsigned count);

// A fresh temporary directory, removed (recursively) when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The names of the entries of `directory` that start with `prefix`, sorted.
std::vector<std::string> namesStartingWith(const std::string& directory, const std::string& prefix);

// Point the machine-state directory ($ZEL_STATE_DIR) at a fresh temporary directory
// for the lifetime of the object, restoring the previous value afterwards.
class ScopedStateDir {
public:
    ScopedStateDir();
    ~ScopedStateDir();
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
    bool hadPrevious_;
};

}  // namespace zeltest
