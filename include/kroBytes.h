// Byte-order helpers and the one bounds-checked reader used by every parser of
// outside input (sensor replies, TLS messages, tag-value blobs, stored values).
//
// A reader holds a cursor and an end; every getter first checks that enough bytes
// remain, then reads and advances. A failed read leaves the cursor where it was.
#pragma once

#include <cstring>

#include "kroTypes.h"

namespace kro {

inline u16 loadLe16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 loadLe32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}
inline u16 loadBe16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u32 loadBe24(const u8* p) {
    return static_cast<u32>(p[0]) << 16 | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]);
}
inline u32 loadBe32(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 |
           static_cast<u32>(p[3]);
}

inline void storeLe16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline void storeLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}
inline void storeBe16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
inline void storeBe24(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 16);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v);
}
inline void storeBe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

class ByteReader {
public:
    ByteReader(const u8* data, u32 length) : cursor_(data), end_(data + length) {}

    u64 remaining() const { return static_cast<u64>(end_ - cursor_); }
    bool atEnd() const { return cursor_ == end_; }
    const u8* position() const { return cursor_; }

    bool u8At(u8* value) { return fixed(1, [&](const u8* p) { *value = p[0]; }); }
    bool le16(u16* value) { return fixed(2, [&](const u8* p) { *value = loadLe16(p); }); }
    bool le32(u32* value) { return fixed(4, [&](const u8* p) { *value = loadLe32(p); }); }
    bool be16(u16* value) { return fixed(2, [&](const u8* p) { *value = loadBe16(p); }); }
    bool be24(u32* value) { return fixed(3, [&](const u8* p) { *value = loadBe24(p); }); }
    bool be32(u32* value) { return fixed(4, [&](const u8* p) { *value = loadBe32(p); }); }

    // Hand out the next count bytes (the position of the first one) and skip them.
    bool take(u64 count, const u8** bytes) {
        if (count > remaining()) return false;
        *bytes = cursor_;
        cursor_ += count;
        return true;
    }
    // Copy the next count bytes out.
    bool copy(void* out, u32 count) {
        const u8* bytes;
        if (!take(count, &bytes)) return false;
        if (count) memcpy(out, bytes, count);
        return true;
    }
    bool skip(u64 count) {
        const u8* ignored;
        return take(count, &ignored);
    }

private:
    template <class Read>
    bool fixed(u32 size, Read read) {
        if (remaining() < size) return false;
        read(cursor_);
        cursor_ += size;
        return true;
    }

    const u8* cursor_;
    const u8* end_;
};

}  // namespace kro
