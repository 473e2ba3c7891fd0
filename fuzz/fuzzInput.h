// The reading side of a fuzz input, shared by the targets and their seed test: a few
// leading control bytes, then the replies of a fake device as length-prefixed chunks
// ([u16 little-endian length][bytes], cut short at the end of the input). Reads past
// the end give zeros and empty chunks, so every input is a valid script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelfuzz {

using Bytes = std::vector<uint8_t>;

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : at_(data), end_(data == nullptr ? data : data + size) {}

    bool empty() const { return at_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - at_); }

    uint8_t byte() { return empty() ? 0 : *at_++; }
    uint16_t le16() {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    uint32_t le32() {
        const uint32_t low = le16();
        return low | static_cast<uint32_t>(le16()) << 16;
    }

    // The next chunk; false when the input has nothing left.
    bool chunk(Bytes* out) {
        out->clear();
        if (empty()) return false;
        size_t length = le16();
        if (length > remaining()) length = remaining();
        out->assign(at_, at_ + length);
        at_ += length;
        return true;
    }

    Bytes rest() {
        Bytes out(at_, end_);
        at_ = end_;
        return out;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

// Applies one edit chunk to bytes the target built: {u8 kind; u16 offset; bytes}, kind
// (mod 4) 0 xor the byte at offset with the first byte given (0xFF without one), 1 cut
// to offset, 2 insert the bytes at offset (at the end when beyond it), 3 replace the
// whole with the bytes. An empty chunk changes nothing.
inline void editBytes(const Bytes& change, Bytes* bytes) {
    if (change.empty()) return;
    FuzzInput e(change.data(), change.size());
    const uint8_t kind = e.byte() & 3;
    const size_t offset = e.le16();
    const Bytes given = e.rest();
    switch (kind) {
        case 0:
            if (offset < bytes->size()) (*bytes)[offset] ^= given.empty() ? 0xFF : given[0];
            break;
        case 1:
            if (offset < bytes->size()) bytes->resize(offset);
            break;
        case 2:
            bytes->insert(bytes->begin() + static_cast<std::ptrdiff_t>(std::min(offset, bytes->size())), given.begin(),
                          given.end());
            break;
        default:
            *bytes = given;
            break;
    }
}

// Appends one chunk in the input's form (seed writers and tests).
inline void putChunk(Bytes* out, const Bytes& chunk) {
    out->push_back(static_cast<uint8_t>(chunk.size()));
    out->push_back(static_cast<uint8_t>(chunk.size() >> 8));
    out->insert(out->end(), chunk.begin(), chunk.end());
}

}  // namespace zelfuzz
