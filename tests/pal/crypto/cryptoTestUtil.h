// Helpers of the platform cryptography tests: byte strings, OpenSSL oracles and a
// fixture that holds the crypto context for one test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

#include "palCrypto.h"
#include "testBytes.h"
#include "winapi/hooks.h"

namespace cryptotest {

using zeltest::ascii;
using zeltest::Bytes;
using zeltest::hex;

inline Bytes reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

// TLS 1.2 PRF of OpenSSL (EVP_KDF "TLS1-PRF").
inline Bytes opensslTlsPrf(const char* digest, const Bytes& secret, const Bytes& label, const Bytes& seed,
                           size_t outLen) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    Bytes labelSeed = label;
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<u8*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(outLen);
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    EXPECT_EQ(ok, 1);
    return out;
}

inline Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// Holds the crypto context for the test's lifetime.
class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(palCryptoInitialize(), 0u); }
    void TearDown() override { palCryptoUninitialize(); }
};

}  // namespace cryptotest
