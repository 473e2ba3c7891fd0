// The benchmarks' raw side of a small random draw.
#pragma once

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelbench {

// Small random draws as the platform serves them: from a block of OpenSSL output kept
// by the drawing thread, each byte wiped from the block as it is handed out, a new
// block drawn when the old one runs out; longer draws straight from OpenSSL. One
// thread draws from one block.
struct RandomBlock {
    static constexpr size_t kBlock = 512, kPooledDraw = 64;
    uint8_t bytes[kBlock];
    size_t left = 0;
    ~RandomBlock() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
    bool draw(uint8_t* out, size_t n) {
        if (n > kPooledDraw) return RAND_bytes(out, (int)n) == 1;
        if (left < n) {
            OPENSSL_cleanse(bytes, sizeof(bytes));
            if (RAND_bytes(bytes, (int)sizeof(bytes)) != 1) return false;
            left = sizeof(bytes);
        }
        uint8_t* next = bytes + sizeof(bytes) - left;
        memcpy(out, next, n);
        OPENSSL_cleanse(next, n);
        left -= n;
        return true;
    }
};

}  // namespace zelbench
