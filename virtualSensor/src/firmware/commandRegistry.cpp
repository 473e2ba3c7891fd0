// The command registry, payload rules and reply frames.
#include <cstdio>

#include "firmwareCore.h"

namespace vsensor {

// The status comes first as two bytes written by putLe16, then the data bytes unchanged; reserving
// 2 + data size avoids regrowth while building.
Bytes Reply::frame() const {
    Bytes out;
    out.reserve(2 + data.size());
    putLe16(out, status);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A non-empty exact list overrides min and max, so only the listed lengths pass; otherwise both
// range ends are inclusive.
bool PayloadRule::accepts(size_t length) const {
    if (!exact.empty()) {
        for (size_t n : exact)
            if (n == length) return true;
        return false;
    }
    return length >= min && length <= max;
}

// A null handler or an id already taken leaves the registry unchanged and records a problem text
// (cut to fit 96 bytes), so the first registration of an id wins.
bool CommandRegistry::add(CommandEntry entry) {
    char text[96];
    if (!entry.handler) {
        std::snprintf(text, sizeof text, "command %u (%s) has no handler", entry.id, entry.name);
        problems_.push_back(text);
        return false;
    }
    if (commands_[entry.id]) {
        std::snprintf(text, sizeof text, "command %u (%s) registered twice (first as %s)", entry.id, entry.name,
                      commands_[entry.id]->name);
        problems_.push_back(text);
        return false;
    }
    // The id is copied before entry is moved from, so the index never reads a moved-from object.
    const uint8_t id = entry.id;
    commands_[id].reset(new CommandEntry(std::move(entry)));
    return true;
}

// Null when no command has this id.
const CommandEntry* CommandRegistry::find(uint8_t id) const { return commands_[id].get(); }

// Only one transport is kept: a second is refused and noted as a problem, and the first stays.
bool CommandRegistry::setTransport(std::unique_ptr<FrameTransport> transport) {
    if (transport_) {
        problems_.push_back("a second frame transport was installed");
        return false;
    }
    transport_ = std::move(transport);
    return true;
}

// For example, id 5 gives "command:5".
std::string signal::command(uint8_t id) { return "command:" + std::to_string(id); }

}  // namespace vsensor
