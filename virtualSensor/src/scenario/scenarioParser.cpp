// The scenario file: one step per line, checked whole before anything runs.
//
//   # comment                  blank lines and text after '#' are ignored
//   wait acquire | events | boot | command <id>
//   delay <ms>
//   touch [finger=<n>] [quality=<0-100>] [placement=<n>] [fixed-pattern=on|off] [hold=<ms>]
//   lift
//   gesture tap | double-tap | long-press | swipe-up | swipe-down | swipe-left | swipe-right
//   status <cmd> <status> [count=<n>] [skip=<n>]
//   delay-reply <cmd> <ms> [count=<n>] [skip=<n>]
//   truncate <cmd> <length> [count=<n>] [skip=<n>] [layer=plain|wire]
//   corrupt <cmd> offset=<n> [xor=<byte> | value=<byte>] [count=<n>] [skip=<n>] [layer=plain|wire]
//   hold <cmd> [until=touch|release] [count=<n>] [skip=<n>]
//   release | clear-faults | reset | unplug | plug
//   product <A|B|C|...|0xNN|real>
//   boot-loader on|off
//   legacy-events on|off
//   iota-chunk <bytes>
//   enrol-touches <n>
//
// <cmd> is a command id (decimal or 0x hex) or "any". Numbers are decimal or 0x hex.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "virtualSensor/scenario.h"

namespace vsensor {
namespace {

// A line is refused when it is longer than this before any '#' comment is cut off.
constexpr size_t kMaxLineLength = 1024;
constexpr size_t kMaxSteps = 100000;
// Caps every millisecond value the parser accepts: delay, hold= and delay-reply.
constexpr uint64_t kMaxMs = 3600000;      // an hour of scenario time
constexpr uint64_t kMaxCount = 1000000;
// Caps truncate lengths and corrupt offsets.
constexpr uint64_t kMaxBytes = 1u << 20;

// Holds one line's words. Positional words have no '=', named settings are key=value, and error
// keeps the first failure with its line number.
struct LineParser {
    unsigned line;
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;
    std::string error;

    // Only the first failure is kept, and false is always returned, so a check can end with
    // "return fail(...)".
    bool fail(const std::string& why) {
        if (error.empty()) error = "line " + std::to_string(line) + ": " + why;
        return false;
    }

    // Takes decimal, or hexadecimal after 0x or 0X; no sign and no spaces. "0x" alone is read as
    // decimal and fails on the 'x'. Overflow is caught before it happens: for base 10 the check is
    // v > (UINT64_MAX - digit) / 10. *value is set only on success.
    static bool number(const std::string& text, uint64_t* value) {
        if (text.empty() || text.size() > 20) return false;
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        uint64_t v = 0;
        for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
            const char c = text[i];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (hex && c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            const uint64_t base = hex ? 16 : 10;
            if (v > (UINT64_MAX - digit) / base) return false;
            v = v * base + digit;
        }
        *value = v;
        return true;
    }

    // Both the bounds and the text are given back in the message. For example, "quality=120" fails
    // with "from 0 to 100 (got "120")".
    bool bounded(const std::string& what, const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
        if (!number(text, value) || *value < low || *value > high)
            return fail(what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
                        " (got \"" + text + "\")");
        return true;
    }

    bool positionals(size_t count, const char* usage) {
        if (positional.size() != count) return fail(std::string("expected: ") + usage);
        return true;
    }

    // Any setting not in the list fails the line, so a misspelt setting is not silently ignored.
    bool onlyNamed(std::initializer_list<const char*> allowed) {
        for (const auto& entry : named) {
            bool known = false;
            for (const char* name : allowed) known = known || entry.first == name;
            if (!known) return fail("unknown setting \"" + entry.first + "\"");
        }
        return true;
    }

    // When the setting is absent, *value keeps the default the caller put in it.
    bool namedNumber(const char* name, uint64_t low, uint64_t high, uint64_t* value) {
        auto it = named.find(name);
        if (it == named.end()) return true;
        return bounded(name, it->second, low, high, value);
    }

    // "any" gives kAnyCommand; anything else must be a command id from 0 to 255.
    bool command(const std::string& text, int* id) {
        if (text == "any") {
            *id = kAnyCommand;
            return true;
        }
        uint64_t v = 0;
        if (!bounded("command", text, 0, 255, &v)) return false;
        *id = static_cast<int>(v);
        return true;
    }

    bool onOff(const std::string& text, int64_t* value) {
        if (text == "on") return (*value = 1, true);
        if (text == "off") return (*value = 0, true);
        return fail("expected on or off (got \"" + text + "\")");
    }

    // Without layer=, fault->wire keeps the value it already has.
    bool layer(ReplyFault* fault) {
        auto it = named.find("layer");
        if (it == named.end()) return true;
        if (it->second == "plain") return (fault->wire = false, true);
        if (it->second == "wire") return (fault->wire = true, true);
        return fail("layer must be plain or wire");
    }

    // When the settings are absent, count defaults to 1 and skip to 0. count must be at least 1.
    bool count(ReplyFault* fault) {
        uint64_t n = 1;
        if (!namedNumber("count", 1, kMaxCount, &n)) return false;
        fault->count = static_cast<unsigned>(n);
        uint64_t skip = 0;
        if (!namedNumber("skip", 0, kMaxCount, &skip)) return false;
        fault->skip = static_cast<unsigned>(skip);
        return true;
    }
};

bool gestureNamed(const std::string& name, Gesture* gesture) {
    static const std::pair<const char*, Gesture> kNames[] = {
        {"tap", Gesture::Tap},           {"double-tap", Gesture::DoubleTap},   {"long-press", Gesture::LongPress},
        {"swipe-up", Gesture::SwipeUp},  {"swipe-down", Gesture::SwipeDown},   {"swipe-left", Gesture::SwipeLeft},
        {"swipe-right", Gesture::SwipeRight},
    };
    for (const auto& entry : kNames)
        if (name == entry.first) return (*gesture = entry.second, true);
    return false;
}

// One line's steps (a touch with hold= makes three).
bool parseLine(const std::string& verb, LineParser& p, std::vector<ScenarioStep>* out) {
    ScenarioStep step;
    step.line = p.line;
    using Kind = ScenarioStep::Kind;
    auto simple = [&](Kind kind) {
        // Used for verbs that take no words and no settings.
        if (!p.positionals(0, verb.c_str()) || !p.onlyNamed({})) return false;
        step.kind = kind;
        out->push_back(step);
        return true;
    };
    uint64_t v = 0;

    if (verb == "wait") {
        if (!p.onlyNamed({})) return false;
        step.kind = Kind::WaitFor;
        // A wait stores the signal name it waits for in what. "command <id>" becomes "command:"
        // followed by the decimal id, so "command 0x10" gives "command:16".
        if (p.positional.size() == 1 &&
            (p.positional[0] == "acquire" || p.positional[0] == "events" || p.positional[0] == "boot")) {
            step.what = p.positional[0];
        } else if (p.positional.size() == 2 && p.positional[0] == "command") {
            if (!p.bounded("command", p.positional[1], 0, 255, &v)) return false;
            step.what = "command:" + std::to_string(v);
        } else {
            return p.fail("expected: wait acquire | events | boot | command <id>");
        }
        out->push_back(step);
        return true;
    }
    if (verb == "delay") {
        if (!p.positionals(1, "delay <ms>") || !p.onlyNamed({}) || !p.bounded("delay", p.positional[0], 0, kMaxMs, &v))
            return false;
        step.kind = Kind::Delay;
        step.ms = static_cast<uint32_t>(v);
        out->push_back(step);
        return true;
    }
    if (verb == "touch") {
        // These defaults apply to settings that are not given: finger 1, quality 80, a new
        // placement, no hold, and fixed-pattern off.
        uint64_t finger = 1, quality = 80, hold = 0, placement = FingerTouch::kNewPlacement;
        int64_t fixedPattern = 0;
        if (!p.positionals(0, "touch [finger=<n>] [quality=<0-100>] [placement=<n>] [fixed-pattern=on|off] [hold=<ms>]") ||
            !p.onlyNamed({"finger", "quality", "placement", "fixed-pattern", "hold"}) ||
            !p.namedNumber("finger", 0, 0xFFFFFFFFu, &finger) || !p.namedNumber("quality", 0, 100, &quality) ||
            !p.namedNumber("placement", 1, FingerTouch::kMaxPlacement, &placement) ||
            !p.namedNumber("hold", 0, kMaxMs, &hold))
            return false;
        // fixed-pattern is the only touch setting that takes on or off rather than a number.
        if (p.named.count("fixed-pattern") != 0 && !p.onOff(p.named["fixed-pattern"], &fixedPattern)) return false;
        step.kind = Kind::Touch;
        step.finger = static_cast<uint32_t>(finger);
        step.quality = static_cast<uint32_t>(quality);
        step.placement = static_cast<uint32_t>(placement);
        step.fixedPattern = fixedPattern != 0;
        out->push_back(step);
        if (p.named.count("hold") != 0) {
            ScenarioStep wait = step;
            wait.kind = Kind::Delay;
            wait.ms = static_cast<uint32_t>(hold);
            out->push_back(wait);
            ScenarioStep up = step;
            up.kind = Kind::Lift;
            out->push_back(up);
        }
        return true;
    }
    if (verb == "lift") return simple(Kind::Lift);
    if (verb == "release") return simple(Kind::Release);
    if (verb == "clear-faults") return simple(Kind::ClearFaults);
    if (verb == "reset") return simple(Kind::Reset);
    if (verb == "unplug") return simple(Kind::Unplug);
    if (verb == "plug") return simple(Kind::Plug);
    if (verb == "gesture") {
        if (!p.positionals(1, "gesture <name>") || !p.onlyNamed({})) return false;
        if (!gestureNamed(p.positional[0], &step.gesture)) return p.fail("unknown gesture \"" + p.positional[0] + "\"");
        step.kind = Kind::Gesture;
        out->push_back(step);
        return true;
    }
    if (verb == "status" || verb == "delay-reply" || verb == "truncate" || verb == "corrupt" || verb == "hold") {
        step.kind = Kind::Fault;
        ReplyFault& fault = step.fault;
        // The command id and count= / skip= are parsed before the positional count and unknown
        // settings are checked. So a bad count= is reported before a wrong number of words.
        if (p.positional.empty()) return p.fail("expected a command id or \"any\" after " + verb);
        if (!p.command(p.positional[0], &fault.command) || !p.count(&fault)) return false;
        if (verb == "status") {
            if (!p.positionals(2, "status <cmd> <status> [count=<n>]") || !p.onlyNamed({"count", "skip"}) ||
                !p.bounded("status", p.positional[1], 0, 0xFFFF, &v))
                return false;
            fault.kind = ReplyFault::Kind::Status;
            fault.status = static_cast<uint16_t>(v);
        } else if (verb == "delay-reply") {
            if (!p.positionals(2, "delay-reply <cmd> <ms> [count=<n>]") || !p.onlyNamed({"count", "skip"}) ||
                !p.bounded("delay", p.positional[1], 0, kMaxMs, &v))
                return false;
            fault.kind = ReplyFault::Kind::Delay;
            fault.delayMs = static_cast<uint32_t>(v);
        } else if (verb == "truncate") {
            if (!p.positionals(2, "truncate <cmd> <length> [count=<n>] [layer=plain|wire]") ||
                !p.onlyNamed({"count", "skip", "layer"}) || !p.bounded("length", p.positional[1], 0, kMaxBytes, &v) ||
                !p.layer(&fault))
                return false;
            fault.kind = ReplyFault::Kind::Truncate;
            fault.length = static_cast<size_t>(v);
        } else if (verb == "corrupt") {
            // xor= and value= both parse into byte, which defaults to 0xFF. Both mask and value
            // get that byte, and setValue records which of them applies. For example, "corrupt 5
            // offset=2 value=0" sets setValue with value 0.
            uint64_t offset = 0, byte = 0xFF;
            if (!p.positionals(1, "corrupt <cmd> offset=<n> [xor=<byte> | value=<byte>]") ||
                !p.onlyNamed({"offset", "xor", "value", "count", "skip", "layer"}) || !p.layer(&fault))
                return false;
            if (p.named.count("offset") == 0) return p.fail("corrupt needs offset=<n>");
            if (p.named.count("xor") != 0 && p.named.count("value") != 0) return p.fail("give xor= or value=, not both");
            if (!p.namedNumber("offset", 0, kMaxBytes, &offset) || !p.namedNumber("xor", 0, 255, &byte) ||
                !p.namedNumber("value", 0, 255, &byte))
                return false;
            fault.kind = ReplyFault::Kind::Corrupt;
            fault.offset = static_cast<size_t>(offset);
            fault.setValue = p.named.count("value") != 0;
            fault.mask = static_cast<uint8_t>(byte);
            fault.value = static_cast<uint8_t>(byte);
        } else {
            // Without until=, the held reply is released on touch.
            if (!p.positionals(1, "hold <cmd> [until=touch|release] [count=<n>]") || !p.onlyNamed({"until", "count", "skip"}))
                return false;
            fault.kind = ReplyFault::Kind::Hold;
            auto until = p.named.find("until");
            if (until == p.named.end() || until->second == "touch")
                fault.release = ReplyRelease::OnTouch;
            else if (until->second == "release")
                fault.release = ReplyRelease::OnRelease;
            else
                return p.fail("until must be touch or release");
        }
        out->push_back(step);
        return true;
    }
    if (verb == "product") {
        if (!p.positionals(1, "product <letter|0xNN|real>") || !p.onlyNamed({})) return false;
        const std::string& text = p.positional[0];
        step.kind = Kind::Product;
        // "real" gives -1. Any single printable character gives its character code, digits
        // included, so "A" gives 65 and "7" gives 55. Only longer text is read as a number from 0
        // to 255.
        if (text == "real") {
            step.value = -1;
        } else if (text.size() == 1 && text[0] >= 0x21 && text[0] <= 0x7E) {
            step.value = static_cast<unsigned char>(text[0]);
        } else {
            if (!p.bounded("product", text, 0, 255, &v)) return false;
            step.value = static_cast<int64_t>(v);
        }
        out->push_back(step);
        return true;
    }
    if (verb == "boot-loader" || verb == "legacy-events") {
        if (!p.positionals(1, (verb + " on|off").c_str()) || !p.onlyNamed({}) || !p.onOff(p.positional[0], &step.value))
            return false;
        step.kind = verb == "boot-loader" ? Kind::BootLoader : Kind::LegacyEvents;
        out->push_back(step);
        return true;
    }
    // The chunk limit must be between 1 and 65536 bytes.
    if (verb == "iota-chunk") {
        if (!p.positionals(1, "iota-chunk <bytes>") || !p.onlyNamed({}) ||
            !p.bounded("iota-chunk", p.positional[0], 1, 65536, &v))
            return false;
        step.kind = Kind::IotaChunk;
        step.value = static_cast<int64_t>(v);
        out->push_back(step);
        return true;
    }
    if (verb == "enrol-touches") {
        if (!p.positionals(1, "enrol-touches <n>") || !p.onlyNamed({}) ||
            !p.bounded("enrol-touches", p.positional[0], 1, kMaxEnrolTouches, &v))
            return false;
        step.kind = Kind::EnrolTouches;
        step.value = static_cast<int64_t>(v);
        out->push_back(step);
        return true;
    }
    return p.fail("unknown step \"" + verb + "\"");
}

}  // namespace

// The whole text is checked before anything is returned. On the first error, *steps is left
// untouched and *error names the line. A final newline adds no empty line, because the loop stops
// when start reaches the end.
bool Scenario::parse(const std::string& text, std::vector<ScenarioStep>* steps, std::string* error) {
    std::vector<ScenarioStep> parsed;
    size_t start = 0;
    unsigned line = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++line;
        std::string content = text.substr(start, end - start);
        start = end + 1;
        LineParser p;
        p.line = line;
        if (content.size() > kMaxLineLength) {
            p.fail("line longer than 1024 characters");
            if (error) *error = p.error;
            return false;
        }
        // Text from '#' onwards is dropped before the control-character check, so control
        // characters inside a comment are allowed.
        const size_t hash = content.find('#');
        if (hash != std::string::npos) content.resize(hash);
        for (char c : content) {
            // Tab and carriage return are allowed, so tab-separated words and CRLF line endings
            // work; the word splitter treats both as whitespace.
            if (c == '\0' || (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r')) {
                p.fail("control character in the line");
                if (error) *error = p.error;
                return false;
            }
        }
        std::istringstream words(content);
        std::string verb, word;
        // A line that is blank, or has only a comment, has no verb and gives no step.
        if (!(words >> verb)) continue;
        while (words >> word) {
            const size_t equals = word.find('=');
            if (equals == std::string::npos) {
                p.positional.push_back(word);
            } else {
                const std::string key = word.substr(0, equals);
                // A repeated key, or a word starting with '=', fails the line. A key with an empty
                // value, such as "count=", is accepted here and refused later when it is read as a
                // number.
                if (key.empty() || p.named.count(key) != 0) {
                    p.fail("setting \"" + key + "\" empty or given twice");
                    break;
                }
                p.named[key] = word.substr(equals + 1);
            }
        }
        // The step limit is checked after each line. A touch with hold= counts as three steps
        // toward it.
        if (!p.error.empty() || !parseLine(verb, p, &parsed) || parsed.size() > kMaxSteps) {
            if (p.error.empty()) p.fail("more than 100000 steps");
            if (error) *error = p.error;
            return false;
        }
    }
    *steps = std::move(parsed);
    return true;
}

bool Scenario::loadFile(const std::string& path, std::vector<ScenarioStep>* steps, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (error) *error = "scenario file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // Only a regular file is read, so a directory or a pipe is refused.
    const bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    std::string text;
    if (regular) {
        char buffer[4096];
        size_t n;
        // Reading stops once the text has passed kMaxScriptSize, so an oversized file is not read
        // whole. The size check below then refuses it.
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= kMaxScriptSize)
            text.append(buffer, n);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (!regular || readError) {
        if (error) *error = "scenario file \"" + path + "\" is not a readable regular file";
        return false;
    }
    if (text.size() > kMaxScriptSize) {
        if (error) *error = "scenario file \"" + path + "\" is larger than 1 MiB";
        return false;
    }
    std::string why;
    if (!parse(text, steps, &why)) {
        if (error) *error = "scenario file \"" + path + "\", " + why;
        return false;
    }
    return true;
}

// Nothing runs unless the whole file parses, so a bad line anywhere leaves the sensor untouched.
bool Scenario::runFile(const std::string& path, std::string* error) {
    std::vector<ScenarioStep> steps;
    if (!loadFile(path, &steps, error)) return false;
    run(steps);
    return true;
}

}  // namespace vsensor
