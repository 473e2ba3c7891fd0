/*
 * Collects platform debug output into one process-wide list of lines behind one mutex; the
 * constructor empties the list and installs the output hook, the destructor removes it, and
 * waitFor sleeps on a condition that each written line signals.
 */
#include "logCapture.h"

#include <chrono>
#include <condition_variable>

namespace zeltest {
namespace {
std::mutex g_lock;
std::condition_variable g_written;  // with g_lock
std::vector<std::string> g_lines;

// The caller must hold g_lock.
bool anyLineHolds(const std::string& part) {
    for (const std::string& line : g_lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}
}  // namespace

LogCapture::LogCapture() {
    clear();
    palDebugLogSetOutputFunc(&LogCapture::output);
}

LogCapture::~LogCapture() { palDebugLogSetOutputFunc(nullptr); }

void LogCapture::output(const char* text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.emplace_back(text);
    // Wakes every waitFor so each one checks its part against the new line.
    g_written.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_lines;
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string all;
    for (const std::string& line : g_lines) all += line;
    return all;
}

bool LogCapture::contains(const std::string& part) const {
    std::lock_guard<std::mutex> hold(g_lock);
    return anyLineHolds(part);
}

bool LogCapture::waitFor(const std::string& part, int ms) const {
    std::unique_lock<std::mutex> hold(g_lock);
    // False when the time runs out without a matching line.
    return g_written.wait_for(hold, std::chrono::milliseconds(ms), [&] { return anyLineHolds(part); });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.clear();
}

}  // namespace zeltest
