// The benchmarks' raw side of P-256 keys made from their bytes.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zelbench {

// What raw EVP makes once and reuses, none of it holding a key: a context for
// EVP_PKEY_fromdata, a key generation context set to the curve (faster per key than
// one made from a key of the domain parameters), and that key of the domain
// parameters alone, the template of public keys.
struct RawKeys {
    EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_CTX* keygen = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* domain = nullptr;
    RawKeys() {
        EVP_PKEY_CTX* paramgen = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        const bool ok = fromdata != nullptr && EVP_PKEY_fromdata_init(fromdata) == 1 && keygen != nullptr &&
                        EVP_PKEY_keygen_init(keygen) == 1 && EVP_PKEY_CTX_set_group_name(keygen, "P-256") == 1 &&
                        paramgen != nullptr && EVP_PKEY_paramgen_init(paramgen) == 1 &&
                        EVP_PKEY_CTX_set_group_name(paramgen, "P-256") == 1 &&
                        EVP_PKEY_paramgen(paramgen, &domain) == 1;
        EVP_PKEY_CTX_free(paramgen);
        if (!ok) {
            fprintf(stderr, "raw P-256 key contexts unavailable\n");
            exit(1);
        }
    }
    ~RawKeys() {
        EVP_PKEY_CTX_free(fromdata);
        EVP_PKEY_CTX_free(keygen);
        EVP_PKEY_free(domain);
    }
    RawKeys(const RawKeys&) = delete;
    RawKeys& operator=(const RawKeys&) = delete;
    // The private key of a little-endian scalar (the native order of this host) alone,
    // as the client has it; null on failure.
    EVP_PKEY* privateKey(const uint8_t* dLe) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
            OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(dLe), 32),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* key = nullptr;
        return EVP_PKEY_fromdata(fromdata, &key, EVP_PKEY_KEYPAIR, params) == 1 ? key : nullptr;
    }
    // The public key of an uncompressed point (65 bytes): a copy of the domain key given
    // the point, whose decoding checks that it lies on the curve (whose cofactor is 1,
    // so no further check is needed). Null on failure.
    EVP_PKEY* publicKey(const uint8_t* point) {
        EVP_PKEY* key = EVP_PKEY_dup(domain);
        if (key != nullptr && EVP_PKEY_set_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                              const_cast<uint8_t*>(point), 65) != 1) {
            EVP_PKEY_free(key);
            key = nullptr;
        }
        return key;
    }
    EVP_PKEY* publicKey(const std::vector<uint8_t>& point) {
        return point.size() == 65 ? publicKey(point.data()) : nullptr;
    }
};
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the raw side hands little-endian scalars over as native ones"
#endif

}  // namespace zelbench
