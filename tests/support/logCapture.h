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
    // Waits until some line holding `part` has been written: the way to know that
    // another thread has reached a step. The limit only keeps a broken build from
    // hanging; no outcome depends on it.
    bool waitFor(const std::string& part, int ms = 60000) const;
    void clear();

private:
    static void output(const char* text);
};

}  // namespace zeltest
