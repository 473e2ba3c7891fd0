// Captures every debug line written through the platform log while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "palDebugLog.h"

namespace zeltest {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every string handed to the output, one entry per output call.
    std::vector<std::string> lines() const;
    // All output joined.
    std::string text() const;
    // True when some line contains `part`.
    bool contains(const std::string& part) const;
    void clear();

private:
    static void output(const char* text);
};

}  // namespace zeltest
