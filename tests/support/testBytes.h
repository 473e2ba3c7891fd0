// Byte-string helpers of the tests: hex and ASCII text to bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeltest {

using Bytes = std::vector<uint8_t>;

// Bytes of a hex string (two digits a byte, either case). A character that is not
// a hex digit, or an odd digit left over, throws: a typo in a test vector fails the
// test instead of testing other bytes.
inline Bytes hex(const std::string& text) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("not a hex digit in test vector");
    };
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length in test vector");
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

// The bytes of a text, without a terminator.
inline Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The parts one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Little-endian fields appended to a frame being written.
inline void putLe16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putLe32(Bytes& b, uint32_t v) {
    putLe16(b, static_cast<uint16_t>(v));
    putLe16(b, static_cast<uint16_t>(v >> 16));
}

}  // namespace zeltest
