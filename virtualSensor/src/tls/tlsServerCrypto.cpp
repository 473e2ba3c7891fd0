// OpenSSL operations of the virtual sensor's TLS server (EVP interfaces only).
#include "tlsServerCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

namespace vsensor {
namespace tlscrypto {

namespace {

// P-256 key from parameters: the public point always, the private scalar when given.
EVP_PKEY* p256Key(const uint8_t* point, size_t pointLen, const uint8_t* privBe, size_t privLen) {
    // Fetches a fresh EC key-building context for each call; the caller owns the returned key and
    // frees it with EVP_PKEY_free, and nullptr means any step failed.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx == nullptr) return nullptr;
    EVP_PKEY* key = nullptr;
    // A writable array rather than a literal, because OSSL_PARAM_construct_utf8_string takes a
    // non-const char pointer.
    char group[] = "prime256v1";
    // Room for at most four entries: the group, the public point, the optional private scalar, and
    // the end marker.
    OSSL_PARAM params[4];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    // The const_cast only satisfies the OSSL_PARAM signature; EVP_PKEY_fromdata reads the point
    // and does not write it.
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), pointLen);
    BIGNUM* priv = nullptr;
    // The scalar is padded to exactly 32 native-endian bytes; BN_bn2nativepad returns -1 when the
    // value needs more than 32 bytes, so an oversized scalar fails here.
    uint8_t privNative[32];
    if (privBe != nullptr) {
        // OSSL_PARAM integers are native-endian.
        priv = BN_bin2bn(privBe, (int)privLen, nullptr);
        // On a failed conversion, frees what exists so far and returns nullptr before any key is
        // built.
        if (priv == nullptr || BN_bn2nativepad(priv, privNative, sizeof(privNative)) < 0) {
            BN_clear_free(priv);
            EVP_PKEY_CTX_free(ctx);
            return nullptr;
        }
        params[n++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, privNative, sizeof(privNative));
    }
    params[n] = OSSL_PARAM_construct_end();
    // With a private scalar, the key is imported as a full keypair so that it can sign or derive;
    // without one, it is imported as a public key only, for verifying or checking.
    int selection = privBe != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    // Both the init and the import must return 1; on any other result the function returns
    // nullptr.
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) key = nullptr;
    // Wipes the native-endian copy of the scalar whether or not the import succeeded;
    // BN_clear_free does the same for the BIGNUM.
    OPENSSL_cleanse(privNative, sizeof(privNative));
    BN_clear_free(priv);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// The public point of a private scalar.
bool publicPoint(const Bytes& privateKey, uint8_t point[65]) {
    // Computes Q = d·G on P-256 by passing the scalar as the generator multiplier, with no extra
    // point, and writes Q in 65-byte uncompressed form (0x04, then X and Y, each 32 bytes
    // big-endian).
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* d = BN_bin2bn(privateKey.data(), (int)privateKey.size(), nullptr);
    EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
    // The chain stops at the first failure, and each earlier null check keeps the later calls from
    // receiving a null group, scalar or point.
    bool ok = group != nullptr && d != nullptr && q != nullptr && EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point, 65, nullptr) == 65;
    EC_POINT_free(q);
    BN_clear_free(d);
    EC_GROUP_free(group);
    return ok;
}

}  // namespace

// RAND_bytes returns 1 only when it filled all `length` bytes; every other result becomes false.
bool randomBytes(uint8_t* out, size_t length) { return RAND_bytes(out, (int)length) == 1; }

bool prf(bool sha384, const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed, size_t seedLen,
         uint8_t* out, size_t outLen) {
    // Uses OpenSSL's TLS1-PRF KDF, which computes P_hash(secret, seed) with the chosen digest; the
    // caller supplies the label and seed separately.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // TLS 1.2 hashes the label and the seed together, so they are concatenated into one seed
    // parameter; for example, a 13-character label followed by a 64-byte seed gives a 77-byte
    // parameter.
    Bytes labelSeed(label, label + strlen(label));
    labelSeed.insert(labelSeed.end(), seed, seed + seedLen);
    // A 16-byte writable buffer holds the digest name, because the utf8 parameter needs a
    // non-const char pointer; "SHA384" uses 7 of the 16 bytes.
    char digest[16];
    strcpy(digest, sha384 ? "SHA384" : "SHA256");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret), secretLen),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
        OSSL_PARAM_construct_end()};
    // The parameters go straight to EVP_KDF_derive, so no separate set-params call is needed; a
    // missing KDF or context makes ok false before derive is called.
    bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out, outLen, params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok;
}

bool hmacSha256(const uint8_t key[32], const uint8_t* const parts[], const size_t lengths[], size_t count,
                uint8_t out[32]) {
    // The MAC implementation is fetched for each call and freed at the end; nothing is cached
    // between calls.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // The key length is always 32 bytes, whatever the caller's buffer holds.
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, 32, params) == 1;
    // Feeds the parts in order, which gives the same MAC as one update over their concatenation;
    // it stops at the first failed update, and a count of 0 gives the HMAC of empty input.
    for (size_t i = 0; ok && i < count; ++i) ok = EVP_MAC_update(ctx, parts[i], lengths[i]) == 1;
    size_t len = 0;
    // Requires exactly 32 output bytes, the size of a SHA-256 HMAC.
    ok = ok && EVP_MAC_final(ctx, out, &len, 32) == 1 && len == 32;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok;
}

bool aesCbc(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t iv[16], const uint8_t* in, size_t length,
            uint8_t* out) {
    // The key length selects the cipher: 16 bytes gives AES-128, 32 gives AES-256, and any other
    // length (24 included) is rejected.
    const EVP_CIPHER* cipher = keyLen == 16 ? EVP_aes_128_cbc() : keyLen == 32 ? EVP_aes_256_cbc() : nullptr;
    // With padding disabled, only whole 16-byte blocks can be processed; for example, 48 bytes
    // pass, while 50 bytes return false before any context is created.
    if (cipher == nullptr || length % 16 != 0) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // One update call handles every block; with padding off, it writes all `length` bytes at once,
    // so no Final call is needed, and the len check confirms the full count came out.
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &len, in, (int)length) == 1 &&
              (size_t)len == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool aesGcm(bool encrypt, const uint8_t* key, size_t keyLen, const uint8_t nonce[12], const uint8_t* aad, size_t aadLen,
            const uint8_t* in, size_t length, uint8_t* out, uint8_t tag[16]) {
    // Key length selects AES-128-GCM or AES-256-GCM, the same rule as aesCbc; the 12-byte nonce is
    // GCM's default IV length, so the IV length is never set explicitly.
    const EVP_CIPHER* cipher = keyLen == 16 ? EVP_aes_128_gcm() : keyLen == 32 ? EVP_aes_256_gcm() : nullptr;
    if (cipher == nullptr) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // An update with a null output buffer feeds the AAD into the authentication only.
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len, aad, (int)aadLen) == 1;
    // An empty payload skips the data update, so a message can be authenticated with AAD alone.
    if (ok && length != 0) ok = EVP_CipherUpdate(ctx, out, &len, in, (int)length) == 1;
    // When decrypting, the expected tag must be set before Final, because Final is the step that
    // compares it.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    // GCM produces no output at Final; `last` is only a place for the call to write to.
    uint8_t last[16];
    ok = ok && EVP_CipherFinal_ex(ctx, last, &len) == 1;
    // When encrypting, the tag exists only after Final has run.
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // On a failed decryption, wipes any plaintext already written to `out`, so output from a
    // message whose tag did not match does not stay there.
    if (!ok && !encrypt && length != 0) OPENSSL_cleanse(out, length);
    return ok;
}

bool ecdhP256(const Bytes& privateKey, const uint8_t* point, size_t pointLen, uint8_t shared[32]) {
    // Accepts only a 32-byte scalar and a 65-byte uncompressed point whose first byte is 0x04;
    // compressed points are rejected.
    if (privateKey.size() != 32 || pointLen != 65 || point[0] != 0x04) return false;
    uint8_t own[65];
    // The keypair import in p256Key always needs the public point, so it is recomputed from the
    // scalar first.
    if (!publicPoint(privateKey, own)) return false;
    EVP_PKEY* priv = p256Key(own, sizeof(own), privateKey.data(), privateKey.size());
    EVP_PKEY* peer = p256Key(point, pointLen, nullptr, 0);
    EVP_PKEY_CTX* ctx = priv != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr) : nullptr;
    // The buffer capacity passed to derive; the derived length must stay 32.
    size_t len = 32;
    // The peer's point is checked (on the curve) before it is used.
    EVP_PKEY_CTX* check = peer != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr) : nullptr;
    // The derivation happens only after EVP_PKEY_public_check has accepted the peer key; the
    // shared secret is the 32-byte x coordinate of the product point.
    bool ok = check != nullptr && EVP_PKEY_public_check(check) == 1 && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, shared, &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(check);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(priv);
    return ok;
}

bool ecdsaVerifyP256(const uint8_t xLe[32], const uint8_t yLe[32], const uint8_t* hash, size_t hashLen,
                     const uint8_t* sig, size_t sigLen) {
    uint8_t point[65];
    point[0] = 0x04;
    // Reverses each little-endian coordinate into big-endian form: xLe[31], the most significant
    // byte, becomes point[1], and xLe[0] becomes point[32]; Y fills point[33..64] the same way.
    for (int i = 0; i < 32; ++i) {
        point[1 + i] = xLe[31 - i];
        point[33 + i] = yLe[31 - i];
    }
    EVP_PKEY* key = p256Key(point, sizeof(point), nullptr, 0);
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    // EVP_PKEY_verify checks the DER signature against the given bytes as an already computed
    // hash; only a return of 1 counts as valid, so both 0 (a bad signature) and negative values
    // (errors) give false.
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, sig, sigLen, hash, hashLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
    unsigned len = 0;
    // A one-shot digest; the length check makes sure all 32 bytes were written.
    return EVP_Digest(data, length, out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

bool generateP256(Bytes* d, Bytes* x, Bytes* y) {
    // Generates a new random keypair on P-256.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIGNUM* priv = nullptr;
    // Sized and zeroed before filling, so D is always 32 bytes even when the scalar has leading
    // zero bytes.
    d->assign(32, 0);
    // BN_bn2binpad left-pads the scalar to 32 big-endian bytes; X and Y are then recomputed from D
    // through publicKeyP256 instead of being read from the generated key.
    bool ok = key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 &&
              BN_bn2binpad(priv, d->data(), 32) == 32 && publicKeyP256(*d, x, y);
    BN_clear_free(priv);
    EVP_PKEY_free(key);
    // On failure, D is wiped, so no partial scalar stays in the caller's buffer.
    if (!ok) OPENSSL_cleanse(d->data(), d->size());
    return ok;
}

bool publicKeyP256(const Bytes& privateKey, Bytes* x, Bytes* y) {
    uint8_t point[65];
    // Rejects any scalar that is not exactly 32 bytes before computing the point.
    if (privateKey.size() != 32 || !publicPoint(privateKey, point)) return false;
    // Skips the 0x04 prefix: bytes 1 to 32 are X and bytes 33 to 64 are Y, both big-endian.
    x->assign(point + 1, point + 33);
    y->assign(point + 33, point + 65);
    return true;
}

bool validPublicP256(const Bytes& x, const Bytes& y) {
    if (x.size() != 32 || y.size() != 32) return false;
    uint8_t point[65];
    // Builds the uncompressed form 0x04 || X || Y from the two big-endian coordinates.
    point[0] = 0x04;
    memcpy(point + 1, x.data(), 32);
    memcpy(point + 33, y.data(), 32);
    EVP_PKEY* key = p256Key(point, sizeof(point), nullptr, 0);
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    // The point counts as valid only when it could be imported and EVP_PKEY_public_check accepts
    // it.
    const bool ok = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool ecdsaSignP256(const Bytes& privateKey, const uint8_t* hash, size_t hashLen, Bytes* signature) {
    uint8_t point[65];
    if (privateKey.size() != 32 || !publicPoint(privateKey, point)) return false;
    // Imported as a full keypair, with its public point recomputed first, because p256Key always
    // needs the point.
    EVP_PKEY* key = p256Key(point, sizeof(point), privateKey.data(), privateKey.size());
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    size_t len = 0;
    // The first sign call, with a null buffer, only reports the maximum signature size.
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, hash, hashLen) == 1;
    if (ok) {
        signature->assign(len, 0);
        // The second call writes the DER signature and sets len to its real size, which can be
        // shorter than the maximum because DER integers vary in length; resize then trims the
        // vector to fit.
        ok = EVP_PKEY_sign(ctx, signature->data(), &len, hash, hashLen) == 1;
        signature->resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// If EVP_MD_CTX_new fails, ctx_ stays null and every member returns false; the result of the first
// reset is not checked here.
Transcript::Transcript() : ctx_(EVP_MD_CTX_new()) { reset(); }

Transcript::~Transcript() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Starts a new SHA-256 hash and discards everything hashed so far.
bool Transcript::reset() {
    return ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1;
}

bool Transcript::update(const uint8_t* data, size_t length) {
    return ctx_ != nullptr && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, length) == 1;
}

// Finalizes a copy of the running context, so the transcript itself keeps accepting update calls;
// for example, the hash can be read after one message and again after later ones.
bool Transcript::peek(uint8_t out[32]) const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned len = 0;
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) == 1 &&
              EVP_DigestFinal_ex(copy, out, &len) == 1 && len == 32;
    EVP_MD_CTX_free(copy);
    return ok;
}

}  // namespace tlscrypto
}  // namespace vsensor
