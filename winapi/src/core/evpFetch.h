// OpenSSL algorithms fetched once per process from the default library context and
// kept for its life, so that no call of the layer pays for a fetch (a name lookup
// in the provider's method store) again. The first use from any number of threads
// at once fetches exactly once. Null when the library lacks the algorithm.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstddef>

namespace winapi {
namespace evp {

// EVP calls take int lengths: long inputs go through in pieces of this size.
constexpr size_t kEvpChunk = size_t(1) << 30;

// AES-GCM and AES-CBC for a key of 16, 24 or 32 bytes (null for other lengths).
const EVP_CIPHER* aesGcm(size_t keyLength);
const EVP_CIPHER* aesCbc(size_t keyLength);
const EVP_CIPHER* aes256Xts();
const EVP_MD* sha256();
const EVP_MD* sha384();
EVP_MAC* hmac();
// A new HMAC context (the caller frees it) whose digest is already set to `digest`
// ("SHA256", "SHA384" or another digest name), to be keyed by EVP_MAC_init with no
// parameters; null when it could not be made. For the two usual digests it is a copy
// of a context made once per process under an empty key, so that no call resolves the
// digest by name again.
EVP_MAC_CTX* hmacContext(const char* digest);
// hmacContext, taken first from the calling thread's idle contexts of that digest.
EVP_MAC_CTX* hmacTake(const char* digest);
// Done with a context of hmacTake (null: nothing): it is keyed again under an empty
// key, which overwrites every state derived from the key it held (the library wipes
// the old key's copy), and kept idle for the thread's next hmacTake of that digest;
// a context that cannot be re-keyed or kept is freed (which wipes it).
void hmacGiveBack(EVP_MAC_CTX* ctx, const char* digest);
// An empty cipher context (no cipher, no key) for one operation, taken first from
// the calling thread's idle one (null when none could be made). Give it back with
// cipherGiveBack, which resets it: the reset frees the cipher's state, wiping its key
// schedule, so an idle context holds no key; it is kept for the thread's next
// operation (one at a time, a second one is freed).
EVP_CIPHER_CTX* cipherTake();
void cipherGiveBack(EVP_CIPHER_CTX* ctx);
EVP_KDF* tlsPrf();
EVP_KDF* hkdf();

}  // namespace evp
}  // namespace winapi
