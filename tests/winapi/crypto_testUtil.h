// Small helpers of the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

// Reads pairs of hex digits in either case, so "Af" gives 0xaf. A trailing odd digit is dropped,
// and non-hex characters are not checked.
inline Bytes hex(const std::string& text) {
    Bytes out;
    // For letters, c | 0x20 lower-cases the character before 'a' is subtracted.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

// Copies the characters as bytes, with no terminating zero.
inline Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace cryptotest
