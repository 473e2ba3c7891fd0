// OpenSSL side of the pairing tests (see pairingSupport.h).
#include "pairingSupport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstring>

namespace pairtest {

namespace {

// Stores v in two bytes, low byte first.
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
// Appends v least significant byte first; for example 0x00000105 appends 05 01 00 00.
void appendLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}

// Builds an OpenSSL P-256 key from the big-endian coordinates, passed as the uncompressed point 04
// || x || y. With withPrivate the scalar is added and a key pair is made; otherwise only the
// public key is set. pkey stays null when OpenSSL rejects the data, which signatureVerifies checks
// for. The caller frees the result.
EVP_PKEY* pkeyOf(const EccKey& key, bool withPrivate) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    Bytes point = {0x04};
    point.insert(point.end(), key.x.begin(), key.x.end());
    point.insert(point.end(), key.y.begin(), key.y.end());
    Bytes dNative(key.d.rbegin(), key.d.rend());  // OSSL_PARAM integers are native (little) endian here
    char group[] = "prime256v1";
    OSSL_PARAM params[4];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // The parameter array holds three or four entries before the end marker, depending on
    // withPrivate.
    if (withPrivate) params[n++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, dNative.data(), dNative.size());
    params[n] = OSSL_PARAM_construct_end();
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

// Signs an already computed hash, with no hashing here. A P-256 DER signature is at most 72 bytes,
// so the 80-byte buffer is enough, and it is shrunk to the length OpenSSL reports.
Bytes sign(const EccKey& signer, const Bytes& hash) {
    EVP_PKEY* key = pkeyOf(signer, true);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes sig(80);
    size_t len = sig.size();
    EVP_PKEY_sign_init(ctx);
    EXPECT_EQ(1, EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()));
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

// Returns the raw ECDH shared secret, the 32-byte x coordinate of own.d times the peer point.
// basicAnswer hashes it into K0.
Bytes ecdh(const EccKey& own, const Bytes& peerX, const Bytes& peerY) {
    EVP_PKEY* mine = pkeyOf(own, true);
    EVP_PKEY* peer = pkeyOf(EccKey{{}, peerX, peerY}, false);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
    Bytes z(32);
    size_t len = z.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EXPECT_EQ(1, EVP_PKEY_derive(ctx, z.data(), &len));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(mine);
    return z;
}

// TLS 1.2 PRF with SHA-256. The label is not passed on its own, so labelAndSeed must already start
// with it, as basicAnswer does with "pskw" followed by four zero bytes.
Bytes tlsPrf(const Bytes& secret, const Bytes& labelAndSeed, size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(labelAndSeed.data()),
                                          labelAndSeed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    EXPECT_EQ(1, EVP_KDF_derive(ctx, out.data(), out.size(), params));
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

}  // namespace

// Computes the public point d·G. x and y are bytes 1-32 and 33-64 of the uncompressed encoding,
// after its 0x04 prefix. d is stored as given, without padding.
EccKey keyOf(const Bytes& d) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* bn = BN_bin2bn(d.data(), (int)d.size(), nullptr);
    EC_POINT* q = EC_POINT_new(group);
    EC_POINT_mul(group, q, bn, nullptr, nullptr, nullptr);
    uint8_t point[65];
    EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr);
    EC_POINT_free(q);
    BN_free(bn);
    EC_GROUP_free(group);
    return EccKey{d, Bytes(point + 1, point + 33), Bytes(point + 33, point + 65)};
}

// Keeps only the scalar of a fresh key, padded to 32 bytes so that leading zero bytes survive, and
// rebuilds x and y through keyOf.
EccKey generateKey() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes raw(32);
    BN_bn2binpad(d, raw.data(), 32);
    BN_clear_free(d);
    EVP_PKEY_free(pkey);
    return keyOf(raw);
}

// Reverses the 32 big-endian bytes to little-endian and zero-fills bytes 32-67; a coordinate
// ending in 0x01 puts 0x01 at byte 0.
Bytes field68(const Bytes& bigEndian) {
    Bytes f(bigEndian.rbegin(), bigEndian.rend());
    f.resize(68, 0);
    return f;
}

// Reads only the first 32 bytes of the field, reversed back to big-endian. The padding bytes are
// not looked at.
Bytes fromField68(const uint8_t* field) { return Bytes(std::make_reverse_iterator(field + 32), std::make_reverse_iterator(field)); }

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// The layout of the 400 zero-filled bytes is: two u16 words at 0 and 2, subject x at 4-71, y at
// 72-139, the signature length at 142 and the DER signature from 144. The signed hash covers bytes
// 0-141 only, so the length word and the signature lie outside it.
Bytes certificate(const EccKey& subject, const EccKey& signer) {
    Bytes cert(400, 0);
    putLe16(cert.data(), 0x5F3F);
    putLe16(cert.data() + 2, 23);
    Bytes x = field68(subject.x), y = field68(subject.y);
    std::copy(x.begin(), x.end(), cert.begin() + 4);
    std::copy(y.begin(), y.end(), cert.begin() + 72);
    const Bytes sig = sign(signer, sha256(Bytes(cert.begin(), cert.begin() + 142)));
    putLe16(cert.data() + 142, (uint16_t)sig.size());
    std::copy(sig.begin(), sig.end(), cert.begin() + 144);
    return cert;
}

bool signatureVerifies(const Bytes& hash, const Bytes& der, const Bytes& x, const Bytes& y) {
    EVP_PKEY* key = pkeyOf(EccKey{{}, x, y}, false);
    if (key == nullptr) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der.data(), der.size(), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool certificateVerifies(const Bytes& cert, const Bytes& x, const Bytes& y) {
    if (cert.size() < 400) return false;
    // Reads the little-endian signature length word; for example a length of 71 checks bytes
    // 144-214, and a length of 0 or one running past the end fails.
    const size_t sigLen = cert[142] | cert[143] << 8;
    if (sigLen == 0 || 144 + sigLen > cert.size()) return false;
    return signatureVerifies(sha256(Bytes(cert.begin(), cert.begin() + 142)),
                             Bytes(cert.begin() + 144, cert.begin() + 144 + sigLen), x, y);
}

// Host x and y come from bytes 44-75 and 112-143 of the request. Keys A and B are new on every
// call, so two answers never share certificates.
BasicAnswer basicAnswer(const Bytes& request, const EccKey& ss, const Bytes& psk, const Bytes& identity) {
    BasicAnswer answer;
    answer.a = generateKey();
    answer.b = generateKey();
    const Bytes hostX = fromField68(request.data() + 44);
    const Bytes hostY = fromField68(request.data() + 112);
    const Bytes k0 = sha256(ecdh(answer.b, hostX, hostY));
    Bytes labelSeed = {'p', 's', 'k', 'w', 0, 0, 0, 0};
    const Bytes k = tlsPrf(k0, labelSeed, 64);

    // A random 12-byte IV, so wrapping the same PSK twice gives different ciphertext.
    uint8_t iv[12];
    RAND_bytes(iv, sizeof iv);
    Bytes cipher(psk.size());
    uint8_t tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The key is K bytes 32-63; bytes 0-31 of K are not used here, and there is no additional
    // authenticated data.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data() + 32, iv);
    EVP_EncryptUpdate(ctx, cipher.data(), &len, psk.data(), (int)psk.size());
    EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);

    // The wrapped key is laid out as: ciphertext (same length as the PSK), 12-byte IV, 16-byte
    // tag, u32 0, u32 PSK length. A 32-byte PSK gives 32 + 12 + 16 + 8 = 68 bytes.
    Bytes wrapped = cipher;
    wrapped.insert(wrapped.end(), iv, iv + sizeof iv);
    wrapped.insert(wrapped.end(), tag, tag + sizeof tag);
    appendLe32(wrapped, 0);
    appendLe32(wrapped, (uint32_t)psk.size());

    // The answer is: certificate A (400 bytes, signed by ss), certificate B (400 bytes, signed by
    // A), identity, the u32 wrapped length, then the wrapped key. With a 32-byte identity and a
    // 32-byte PSK that is 400 + 400 + 32 + 4 + 68 = 904 bytes.
    answer.bytes = certificate(answer.a, ss);
    const Bytes certB = certificate(answer.b, answer.a);
    answer.bytes.insert(answer.bytes.end(), certB.begin(), certB.end());
    answer.bytes.insert(answer.bytes.end(), identity.begin(), identity.end());
    appendLe32(answer.bytes, (uint32_t)wrapped.size());
    answer.bytes.insert(answer.bytes.end(), wrapped.begin(), wrapped.end());
    return answer;
}

// Row layout: major, minor, flag, x field at 3-70, y field at 71-138, and zeros up to byte 258.
Bytes signingKeyRow(uint8_t major, uint8_t minor, uint8_t flag, const EccKey& key) {
    Bytes row(259, 0);
    row[0] = major;
    row[1] = minor;
    row[2] = flag;
    const Bytes x = field68(key.x), y = field68(key.y);
    std::copy(x.begin(), x.end(), row.begin() + 3);
    std::copy(y.begin(), y.end(), row.begin() + 3 + 68);
    return row;
}

// Each record is a u16 tag and a u32 length (both little-endian), then that many bytes. Empty
// input succeeds with an empty map. For example 01 00 02 00 00 00 AA BB gives tag 1 → AA BB. Fewer
// than 6 header bytes, a length past the end, or a repeated tag fails.
bool parseContainer(const Bytes& serialised, std::map<uint16_t, Bytes>* items) {
    items->clear();
    size_t at = 0;
    while (at < serialised.size()) {
        if (serialised.size() - at < 6) return false;
        const uint16_t tag = serialised[at] | serialised[at + 1] << 8;
        const uint32_t len = serialised[at + 2] | serialised[at + 3] << 8 | serialised[at + 4] << 16 |
                             (uint32_t)serialised[at + 5] << 24;
        at += 6;
        // The length is compared against the bytes left rather than computing at + len, so a huge
        // length cannot wrap around.
        if (serialised.size() - at < len || items->count(tag) != 0) return false;
        (*items)[tag] = Bytes(serialised.begin() + at, serialised.begin() + at + len);
        at += len;
    }
    return true;
}

// Writes the items in the given order. Repeated tags are written as they are, even though
// parseContainer rejects such output.
Bytes serialiseContainer(const std::vector<std::pair<uint16_t, Bytes>>& items) {
    Bytes out;
    for (const auto& item : items) {
        out.push_back((uint8_t)item.first);
        out.push_back((uint8_t)(item.first >> 8));
        appendLe32(out, (uint32_t)item.second.size());
        out.insert(out.end(), item.second.begin(), item.second.end());
    }
    return out;
}

// Setting an empty function sends 0x93 frames on to the scripted firmware again.
void PairingPeer::setPairAnswer(std::function<Bytes(const Bytes& frame)> answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = std::move(answer);
}

std::vector<Bytes> PairingPeer::pairFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pairFrames_;
}

// Every 0x93 frame is recorded, even when no answer is set. The answer is copied under the lock
// but called outside it, so the callback may use setPairAnswer or pairFrames without deadlocking.
// Frames not answered here go to inner_, which records them too.
vsensor::FirmwareReply PairingPeer::handleFrame(const std::vector<uint8_t>& frame) {
    std::function<Bytes(const Bytes&)> answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (frame[0] == 0x93) {
            pairFrames_.push_back(frame);
            answer = answer_;
        }
    }
    if (!answer) return inner_->handleFrame(frame);
    vsensor::FirmwareReply out;
    out.bytes = answer(frame);
    return out;
}

}  // namespace pairtest
