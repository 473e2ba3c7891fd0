// String helpers: lstrlenA, lstrcpyA and UTF-8 to UTF-16 conversion.
#include <cstring>
#include <vector>

#include "core/internal.h"


int lstrlenA(LPCSTR text) {
    winapi::faultNote("lstrlenA");
    // A null string counts as length 0.
    return text == nullptr ? 0 : static_cast<int>(strlen(text));
}

LPSTR lstrcpyA(LPSTR destination, LPCSTR source) {
    if (winapi::faultHit("lstrcpyA")) return nullptr;
    if (destination == nullptr || source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // memmove copies overlapping buffers correctly, terminator included.
    memmove(destination, source, strlen(source) + 1);
    return destination;
}

namespace {

// Decode one UTF-8 sequence at p (n bytes left). Returns its length and the code
// point, or 0 for an invalid sequence (overlong forms, surrogates and values above
// U+10FFFF included).
size_t decodeUtf8(const unsigned char* p, size_t n, uint32_t* cp) {
    // The lead byte picks the length, the payload bits and the least value that length may encode.
    // E.g. C3 A9 gives value 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so
    // U+00E9 of length 2.
    unsigned char b = p[0];
    size_t length;
    uint32_t value, minimum;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, value = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, value = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, value = b & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte from F8 to FF cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the input is invalid.
    if (length > n) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogate values and anything above
    // U+10FFFF.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return length;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount) {
    if (winapi::faultHit("MultiByteToWideChar")) return 0;
    // The code page of this host is UTF-8.
    if ((codePage != CP_ACP && codePage != CP_UTF8) || multiByte == nullptr || multiByteCount == 0 ||
        multiByteCount < -1 || wideCount < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A count of -1 means NUL-terminated, with the terminator counted, so the output includes
    // L'\0'.
    size_t n = multiByteCount == -1 ? strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
    auto* p = reinterpret_cast<const unsigned char*>(multiByte);
    std::vector<WCHAR> out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t used = decodeUtf8(p + i, n - i, &cp);
        // Without MB_ERR_INVALID_CHARS each bad byte becomes U+FFFD and decoding resumes at the
        // next byte. E.g. a trailing E2 82 gives two U+FFFD.
        if (used == 0) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = 0xFFFD;
            used = 1;
        }
        i += used;
        // Split into a surrogate pair. E.g. U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D
        // = D83D and 0xDC00 + 0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(cp));
        }
    }
    // The result must fit the int return type.
    if (out.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int needed = static_cast<int>(out.size());
    // A size query still converts everything; a buffer too small below gets nothing written.
    if (wide == nullptr || wideCount == 0) return needed;  // size query
    if (wideCount < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
    return needed;
}
