#include "logCapture.h"

namespace zeltest {
namespace {
std::mutex g_lock;
std::vector<std::string> g_lines;
}  // namespace

LogCapture::LogCapture() {
    clear();
    palDebugLogSetOutputFunc(&LogCapture::output);
}

LogCapture::~LogCapture() { palDebugLogSetOutputFunc(nullptr); }

void LogCapture::output(const char* text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.emplace_back(text);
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
    for (const std::string& line : g_lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.clear();
}

}  // namespace zeltest
