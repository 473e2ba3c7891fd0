// The virtual sensor's TLS server: handshake flights, record protection, session
// cache and alerts, in the sensor's dialect (see tlsServer.h).
#include "virtualSensor/tlsServer.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "sharedHelpers.h"
#include "tlsServerCrypto.h"

namespace vsensor {

// The types that TlsServer::State holds are named outside the anonymous namespace, as
// the State itself is.
namespace tlsserver {

// One cipher suite the server can pick: its two-byte id and the lengths that lay out the key block
// (see clientMacKey through serverIv), while the flags byte chooses GCM or CBC with HMAC-SHA256,
// the key exchange and the PRF hash.
struct Suite {
    uint16_t id;
    uint8_t macKeyLen;
    uint8_t keyLen;
    uint8_t fixedIvLen;
    uint8_t flags;  // 0x01 GCM, 0x04 ECDH-ECDSA, 0x08 RSA, 0x10 PSK, 0x20 PRF with SHA-384
};

}  // namespace tlsserver

namespace {

using tlscrypto::Bytes;

// The suites findSuite knows; for example {0x00A9, 0, 32, 4, 0x31} has no MAC key, 32-byte keys
// and a 4-byte fixed IV, and its flags 0x31 mean GCM and PSK with the SHA-384 PRF.
const tlsserver::Suite kSuites[] = {
    {0xC005, 32, 32, 0, 0x04}, {0xC02E, 0, 32, 4, 0x25}, {0x003D, 32, 32, 0, 0x08},
    {0x008D, 32, 32, 0, 0x10}, {0x00A8, 0, 16, 4, 0x13}, {0x00A9, 0, 32, 4, 0x31},
};

// Linear search of kSuites; an id not in the table gives null, which clientHello refuses as a
// handshake failure.
const tlsserver::Suite* findSuite(uint16_t id) {
    for (const tlsserver::Suite& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

// Content types, the first byte of each record header.
enum : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};
// Handshake message types, the first byte of each handshake message.
enum : uint8_t {
    kClientHello = 1,
    kServerHello = 2,
    kCertificate = 11,
    kCertificateRequest = 13,
    kServerHelloDone = 14,
    kCertificateVerify = 15,
    kClientKeyExchange = 16,
    kFinished = 20,
};
// Alert descriptions, the second byte of an alert body.
enum : uint8_t {
    kCloseNotify = 0,
    kUnexpectedMessage = 10,
    kBadRecordMac = 20,
    kHandshakeFailure = 40,
    kBadCertificate = 42,
    kIllegalParameter = 47,
    kDecodeError = 50,
    kDecryptError = 51,
    // Shares its value with kDecodeError; only resumedFinished sends it, at level 1, while refuse
    // always sends level 2, so the level tells the two apart.
    kSessionResumed = 50,  // as a warning: the resumed session is confirmed
};

// Session ids are exactly this long both ways: clientHello refuses any other length and the cache
// is keyed on these bytes.
constexpr size_t kIdLen = 7;
constexpr size_t kMasterLen = 48;
constexpr uint8_t kCertTypeEcdsa = 64;

// Big-endian writers; bits above 16 or 24 are dropped, so callers must keep lengths in range.
void put16(Bytes& out, size_t v) {
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}
void put24(Bytes& out, size_t v) {
    out.push_back((uint8_t)(v >> 16));
    put16(out, v);
}
// Big-endian readers of 2 and 3 bytes with no bounds check; Reader does the checking before
// calling them.
uint32_t get16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t get24(const uint8_t* p) { return (uint32_t)p[0] << 16 | get16(p + 1); }

// A cursor over outside input: every read checks what is left.
class Reader {
public:
    Reader(const uint8_t* data, size_t length) : p_(data), end_(data + length) {}
    size_t left() const { return (size_t)(end_ - p_); }
    const uint8_t* pos() const { return p_; }
    // Hands out the next n bytes in place and moves past them; on a short input it fails without
    // moving, and the pointer it gives points into the caller's buffer.
    bool take(size_t n, const uint8_t** out) {
        if (n > left()) return false;
        *out = p_;
        p_ += n;
        return true;
    }
    bool u8(uint8_t* v) {
        const uint8_t* b;
        if (!take(1, &b)) return false;
        *v = b[0];
        return true;
    }
    bool u16(uint32_t* v) {
        const uint8_t* b;
        if (!take(2, &b)) return false;
        *v = get16(b);
        return true;
    }
    bool u24(uint32_t* v) {
        const uint8_t* b;
        if (!take(3, &b)) return false;
        *v = get24(b);
        return true;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// One record as readRecords split it: the type from its header, and plain holding the opened
// plaintext, or the raw protected body while sealed is set.
struct Record {
    uint8_t type;
    Bytes plain;
    bool sealed;  // still protected: behind a ChangeCipherSpec of the same flight
};

// A failed step: the alert to send.
struct Refusal {
    uint8_t description;
};

}  // namespace

namespace tlsserver {

// A session kept for resumption, keyed in State::cache by its 7-byte id; used is a stamp from
// useCounter, larger meaning more recently stored or resumed, and establish evicts the smallest.
struct CachedSession {
    std::array<uint8_t, kMasterLen> master;
    uint16_t suite;
    uint32_t securityType;
    uint64_t used;
};

}  // namespace tlsserver

// Everything behind TlsServer: one handshake or session at a time, plus the resumption cache,
// counters and last alert, which outlive wipeSession.
struct TlsServer::State {
    // Idle until a ClientHello; a full handshake goes to AwaitFlight2 and a resumed one to
    // AwaitResumedFinished, both ending at Established, and any refusal or wipeSession returns to
    // Idle.
    enum Phase { Idle, AwaitFlight2, AwaitResumedFinished, Established };

    TlsPairingMaterial material;
    TlsServerSettings settings;
    Phase phase = Idle;
    const tlsserver::Suite* suite = nullptr;
    // Id of the suite last picked by clientHello; wipeSession leaves it, so negotiatedSuite still
    // reports it after a close or a refusal.
    uint16_t lastSuite = 0;
    // When set, the 8-byte sequence number is the first input of each CBC record MAC; when clear
    // the MAC covers only header and plaintext. Taken from bit 0x80 of the configured minor
    // version.
    bool macSequence = false;
    bool resumed = false;
    uint8_t clientRandom[32] = {};
    uint8_t serverRandom[32] = {};
    uint8_t sessionId[kIdLen] = {};
    uint8_t master[kMasterLen] = {};
    // Derived key material, at most 2 * 32 + 64 = 128 bytes for 32-byte keys; see deriveKeyBlock.
    uint8_t keyBlock[128] = {};
    uint64_t readSeq = 0;
    uint64_t writeSeq = 0;
    bool readOn = false;
    bool writeOn = false;
    tlscrypto::Transcript transcript;
    // Survives wipeSession and every new handshake; only reset and ~State clear it.
    std::map<Bytes, tlsserver::CachedSession> cache;
    uint64_t useCounter = 0;
    TlsServerCounters counters;
    // Level and description of the last alert sent, fatal or warning; {0, 0} until one is sent.
    std::pair<uint8_t, uint8_t> lastAlert{0, 0};

    // Clears the session secrets, every cached master secret and the copied private key and PSK
    // before the memory is given back.
    ~State() {
        wipeSession();
        for (auto& entry : cache) OPENSSL_cleanse(entry.second.master.data(), kMasterLen);
        OPENSSL_cleanse(material.sensorPrivateKey.data(), material.sensorPrivateKey.size());
        OPENSSL_cleanse(material.psk.data(), material.psk.size());
    }

    // Forgets the current session but not the cache, counters, suite, lastSuite, sessionId or
    // macSequence; afterwards records are written and read in clear until a new ChangeCipherSpec.
    void wipeSession() {
        OPENSSL_cleanse(master, sizeof(master));
        OPENSSL_cleanse(keyBlock, sizeof(keyBlock));
        OPENSSL_cleanse(clientRandom, sizeof(clientRandom));
        OPENSSL_cleanse(serverRandom, sizeof(serverRandom));
        readSeq = writeSeq = 0;
        readOn = writeOn = false;
        resumed = false;
        phase = Idle;
    }

    // ---- keys --------------------------------------------------------------------
    bool aead() const { return (suite->flags & 0x01) != 0; }
    bool prf384() const { return (suite->flags & 0x20) != 0; }
    // The key block runs client MAC key, server MAC key, client key, server key, client fixed IV,
    // server fixed IV. For 0xC005 (32, 32, 0) that gives offsets 0, 32, 64, 96 and 128 for both
    // empty IVs; for 0x00A8 (0, 16, 4) it gives 0, 0, 0, 16, 32, 36.
    const uint8_t* clientMacKey() const { return keyBlock; }
    const uint8_t* serverMacKey() const { return keyBlock + suite->macKeyLen; }
    const uint8_t* clientKey() const { return keyBlock + 2 * suite->macKeyLen; }
    const uint8_t* serverKey() const { return clientKey() + suite->keyLen; }
    const uint8_t* clientIv() const { return serverKey() + suite->keyLen; }
    const uint8_t* serverIv() const { return clientIv() + suite->fixedIvLen; }

    // Expands the master secret into 2 * keyLen + 64 bytes, enough for two 32-byte MAC keys in CBC
    // suites and two 4-byte IVs in GCM ones; 16-byte keys fill 96 of the 128 bytes. Needs master,
    // both randoms and suite set first.
    bool deriveKeyBlock() {
        uint8_t seed[64];
        memcpy(seed, clientRandom, 32);  // client random first, as the sensor derives it
        memcpy(seed + 32, serverRandom, 32);
        return tlscrypto::prf(prf384(), master, kMasterLen, "key expansion", seed, sizeof(seed), keyBlock,
                              2u * suite->keyLen + 64u);
    }

    // Master secret from the premaster and both randoms, then the key block at once; false when
    // either PRF step fails.
    bool deriveMaster(const uint8_t* premaster, size_t length) {
        uint8_t seed[64];
        memcpy(seed, clientRandom, 32);
        memcpy(seed + 32, serverRandom, 32);
        return tlscrypto::prf(prf384(), premaster, length, "master secret", seed, sizeof(seed), master, kMasterLen) &&
               deriveKeyBlock();
    }

    // The 12 bytes of a Finished message: the PRF over the master secret with the client or server
    // label and a 32-byte transcript hash, read with peek so the transcript can still grow.
    bool verifyData(bool client, uint8_t out[12]) {
        uint8_t hash[32];
        return transcript.peek(hash) &&
               tlscrypto::prf(prf384(), master, kMasterLen, client ? "client finished" : "server finished", hash,
                              sizeof(hash), out, 12);
    }

    // ---- records -----------------------------------------------------------------
    static void header(uint8_t* h, uint8_t type, size_t length) {
        // Record header: type, version bytes 3 and 3, then the length as 16 bits big-endian;
        // callers keep length within 0xFFFF.
        h[0] = type;
        h[1] = 3;
        h[2] = 3;
        h[3] = (uint8_t)(length >> 8);
        h[4] = (uint8_t)length;
    }
    // The sequence number as 8 big-endian bytes, the form it takes in the AAD or MAC.
    static void seq(uint8_t out[8], uint64_t value) {
        for (int i = 7; i >= 0; --i, value >>= 8) out[i] = (uint8_t)value;
    }

    // Appends one record to out. Before our ChangeCipherSpec it is header and plaintext in clear;
    // after it, writeSeq numbers this record in the AAD or MAC and rises by one per record sealed.
    bool seal(uint8_t type, const Bytes& plain, Bytes& out) {
        uint8_t h[5];
        header(h, type, plain.size());
        if (!writeOn) {
            out.insert(out.end(), h, h + 5);
            out.insert(out.end(), plain.begin(), plain.end());
            return true;
        }
        uint8_t sq[8];
        seq(sq, writeSeq);
        Bytes body;
        if (aead()) {
            // GCM: the nonce is the 4-byte server fixed IV and 8 fresh random bytes that are sent
            // first, so the body is those 8 bytes, the ciphertext and a 16-byte tag, 24 bytes more
            // than plain; the AAD header carries the plaintext length.
            uint8_t nonce[12];
            memcpy(nonce, serverIv(), 4);
            if (!tlscrypto::randomBytes(nonce + 4, 8)) return false;
            uint8_t aad[13];
            memcpy(aad, sq, 8);
            memcpy(aad + 8, h, 5);
            body.assign(nonce + 4, nonce + 12);
            body.resize(8 + plain.size() + 16);
            if (!tlscrypto::aesGcm(true, serverKey(), suite->keyLen, nonce, aad, sizeof(aad), plain.data(), plain.size(),
                                   body.data() + 8, body.data() + 8 + plain.size()))
                return false;
        } else {
            // CBC: a 32-byte MAC then pad bytes each holding pad - 1, so pad runs 1 to 16 and
            // inner is a multiple of 16. A 5-byte plaintext gives 37 % 16 = 5, pad 11, inner 48;
            // an empty one gets sixteen bytes of 15.
            const size_t pad = 16 - (plain.size() + 32) % 16;
            Bytes inner(plain);
            inner.resize(plain.size() + 32);
            const uint8_t* parts[] = {sq, h, plain.data()};
            const size_t lengths[] = {8, 5, plain.size()};
            const size_t first = macSequence ? 0 : 1;
            if (!tlscrypto::hmacSha256(serverMacKey(), parts + first, lengths + first, 3 - first, inner.data() + plain.size()))
                return false;
            inner.insert(inner.end(), pad, (uint8_t)(pad - 1));
            body.resize(16 + inner.size());
            // A fresh random 16-byte IV leads the body and is the IV the encryption uses.
            if (!tlscrypto::randomBytes(body.data(), 16)) return false;
            if (!tlscrypto::aesCbc(true, serverKey(), suite->keyLen, body.data(), inner.data(), inner.size(), body.data() + 16))
                return false;
            OPENSSL_cleanse(inner.data(), inner.size());
        }
        ++writeSeq;
        // The header is rebuilt with the protected body's length, while the MAC and AAD took the
        // plaintext length.
        header(h, type, body.size());
        out.insert(out.end(), h, h + 5);
        out.insert(out.end(), body.begin(), body.end());
        return true;
    }

    // One protected body: the plaintext, or a refusal.
    bool open(uint8_t type, const uint8_t* body, size_t length, Bytes& plain, uint8_t* description) {
        // The AAD or MAC uses readSeq as it stands, before this record is counted.
        uint8_t sq[8];
        seq(sq, readSeq);
        uint8_t h[5];
        if (aead()) {
            // A GCM body is an 8-byte explicit nonce, the ciphertext and a 16-byte tag, so fewer
            // than 24 bytes cannot be a record.
            if (length < 24) {
                *description = kDecodeError;
                return false;
            }
            const size_t n = length - 24;
            header(h, type, n);
            uint8_t nonce[12];
            memcpy(nonce, clientIv(), 4);
            memcpy(nonce + 4, body, 8);
            uint8_t aad[13];
            memcpy(aad, sq, 8);
            memcpy(aad + 8, h, 5);
            uint8_t tag[16];
            memcpy(tag, body + 8 + n, 16);
            plain.resize(n);
            // The sequence number advances before the check, so a failed record still uses it up;
            // the caller then refuses, and wipeSession sets it back to 0.
            ++readSeq;
            if (!tlscrypto::aesGcm(false, clientKey(), suite->keyLen, nonce, aad, sizeof(aad), body + 8, n, plain.data(), tag)) {
                *description = kBadRecordMac;
                return false;
            }
            return true;
        }
        // A CBC body is a 16-byte IV and at least 48 more bytes (32-byte MAC plus padding to a
        // block), so 64 is the smallest, carrying an empty plaintext.
        if (length < 64 || length % 16 != 0) {
            *description = kDecodeError;
            return false;
        }
        Bytes inner(length - 16);
        ++readSeq;
        if (!tlscrypto::aesCbc(false, clientKey(), suite->keyLen, body, body + 16, inner.size(), inner.data())) {
            *description = kBadRecordMac;
            return false;
        }
        // Padding passes only when all pad + 1 trailing bytes equal the last one and MAC plus
        // padding fit; bad padding and a bad MAC draw the same bad-record-mac alert.
        const size_t pad = inner.back();
        bool good = pad < 16 && inner.size() >= 32 + pad + 1;
        for (size_t i = 0; good && i <= pad; ++i) good = inner[inner.size() - 1 - i] == pad;
        if (!good) {
            *description = kBadRecordMac;
            return false;
        }
        // For a 48-byte inner ending in 10, n = 48 - 32 - 10 - 1 = 5 bytes of plaintext.
        const size_t n = inner.size() - 32 - pad - 1;
        header(h, type, n);
        uint8_t mac[32];
        const uint8_t* parts[] = {sq, h, inner.data()};
        const size_t lengths[] = {8, 5, n};
        // The MAC is recomputed from the same inputs seal used and compared in constant time.
        const size_t first = macSequence ? 0 : 1;
        if (!tlscrypto::hmacSha256(clientMacKey(), parts + first, lengths + first, 3 - first, mac) ||
            CRYPTO_memcmp(mac, inner.data() + n, 32) != 0) {
            *description = kBadRecordMac;
            return false;
        }
        plain.assign(inner.begin(), inner.begin() + n);
        OPENSSL_cleanse(inner.data(), inner.size());
        return true;
    }

    // Split the input into records. Records under read protection are opened; those
    // behind a ChangeCipherSpec of this same input stay sealed until the keys of the
    // flight are known (openSealed).
    bool readRecords(const uint8_t* data, size_t length, std::vector<Record>& records, uint8_t* description) {
        // deferred turns on after the first clear ChangeCipherSpec; each later record of this
        // input is kept raw, because the keys that open it are derived only after the records
        // before it are handled.
        Reader r(data, length);
        bool deferred = false;
        while (r.left() > 0) {
            const uint8_t* h;
            // Each record needs a full 5-byte header with version bytes 3 and 3 and a nonzero body
            // that fits in what is left; one bad record refuses the whole input.
            if (!r.take(5, &h) || h[1] != 3 || h[2] != 3) {
                *description = kDecodeError;
                return false;
            }
            const uint8_t* body;
            const size_t bodyLen = get16(h + 3);
            if (bodyLen == 0 || !r.take(bodyLen, &body)) {
                *description = kDecodeError;
                return false;
            }
            Record rec{h[0], {}, false};
            if (deferred) {
                rec.plain.assign(body, body + bodyLen);
                rec.sealed = true;
            } else if (readOn) {
                if (!open(h[0], body, bodyLen, rec.plain, description)) return false;
            } else {
                rec.plain.assign(body, body + bodyLen);
            }
            // A clear ChangeCipherSpec must be the single byte 1 and may come only while reading
            // is still in clear; a second one, or one inside an established session, is an
            // unexpected message. Records after it are numbered again from 0.
            if (rec.type == kChangeCipherSpec && !rec.sealed) {
                if (readOn || rec.plain.size() != 1 || rec.plain[0] != 1) {
                    *description = kUnexpectedMessage;
                    return false;
                }
                readOn = true;
                readSeq = 0;
                deferred = true;
            }
            records.push_back(std::move(rec));
        }
        return true;
    }

    // Opens a record that readRecords left sealed, now that the flight's keys exist; open's alert
    // description is dropped, and callers treat false as a failed Finished.
    bool openSealed(Record& rec) {
        if (!rec.sealed) return true;
        Bytes body;
        body.swap(rec.plain);
        uint8_t description = 0;
        rec.sealed = false;
        return open(rec.type, body.data(), body.size(), rec.plain, &description);
    }

    // Appends our clear ChangeCipherSpec; everything sealed after it in the same answer is
    // protected, from sequence 0, so keys must be derived before.
    void changeCipherSpec(Bytes& out) {
        const uint8_t ccs[] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
        out.insert(out.end(), ccs, ccs + sizeof(ccs));
        writeOn = true;
        writeSeq = 0;
    }

    // Replaces the answer with a fatal alert (level 2) and ends the session. The alert is sealed
    // before wipeSession, so inside a session it goes out protected and before one it goes out in
    // clear.
    TlsServerStatus refuse(uint8_t description, TlsBytes* answer) {
        answer->clear();
        Bytes body = {2, description};
        seal(kAlert, body, *answer);
        lastAlert = {2, description};
        ++counters.alertsSent;
        wipeSession();
        return TlsServerStatus::Alert;
    }

    // ---- handshake ---------------------------------------------------------------
    static bool message(Reader& r, uint8_t type, const uint8_t** start, const uint8_t** body, uint32_t* bodyLen) {
        *start = r.pos();
        // Reads one handshake message of the given type: type byte, u24 length and body; start
        // points at the type byte so the caller can hash 4 + bodyLen bytes into the transcript.
        uint8_t t;
        return r.u8(&t) && t == type && r.u24(bodyLen) && r.take(*bodyLen, body);
    }

    // Handles a ClientHello that must fill its record exactly, picks a cached session or a fresh
    // suite, and answers with ServerHello plus, for a full handshake, CertificateRequest
    // (certificates only) and ServerHelloDone, or for a resumed one our ChangeCipherSpec and
    // Finished.
    TlsServerStatus clientHello(const Record& record, TlsBytes* answer) {
        Reader r(record.plain.data(), record.plain.size());
        const uint8_t* start;
        const uint8_t* body;
        uint32_t bodyLen = 0;
        if (!message(r, kClientHello, &start, &body, &bodyLen) || r.left() != 0) return refuse(kUnexpectedMessage, answer);
        Reader b(body, bodyLen);
        const uint8_t* version;
        const uint8_t* random;
        const uint8_t* id;
        const uint8_t* suites;
        uint8_t idLen = 0, compression = 0xFF;
        uint32_t suitesLen = 0;
        // Version must be 3,3, the session id exactly 7 bytes, the suite list an even length and
        // the compression list the single byte 0; any shortfall is an illegal parameter.
        if (!b.take(2, &version) || version[0] != 3 || version[1] != 3 || !b.take(32, &random) || !b.u8(&idLen) ||
            idLen != kIdLen || !b.take(idLen, &id) || !b.u16(&suitesLen) || suitesLen % 2 != 0 ||
            !b.take(suitesLen, &suites) || !b.u8(&compression) || compression != 0)
            return refuse(kIllegalParameter, answer);
        // Certificates need the curve extension naming P-256.
        if (material.securityType == 1) {
            // Compared byte for byte right after the compression byte, so any other extension
            // layout is refused.
            static const uint8_t kExtensions[] = {0x00, 0x0A, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17,
                                                  0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};
            const uint8_t* ext;
            if (!b.take(sizeof(kExtensions), &ext) || memcmp(ext, kExtensions, sizeof(kExtensions)) != 0)
                return refuse(kHandshakeFailure, answer);
        }
        // True when id16 is among the client's two-byte suite ids.
        auto offered = [&](uint16_t id16) {
            for (uint32_t i = 0; i < suitesLen; i += 2)
                if (get16(suites + i) == id16) return true;
            return false;
        };
        // The session is wiped before the client random is stored, since wipeSession clears the
        // randoms too.
        wipeSession();
        memcpy(clientRandom, random, 32);
        // The transcript starts again with this ClientHello, its 4-byte header included.
        if (!transcript.reset() || !transcript.update(start, 4 + bodyLen)) return refuse(kHandshakeFailure, answer);
        macSequence = (settings.minorVersion & 0x80) != 0;

        // Resumption: a cached session of this security type whose suite is offered.
        Bytes idKey(id, id + kIdLen);
        // The key is the 7 bytes the client sent; with the cache off no lookup happens, so every
        // hello runs a full handshake.
        auto cached = settings.sessionCache ? cache.find(idKey) : cache.end();
        if (cached != cache.end() && cached->second.securityType == material.securityType && offered(cached->second.suite)) {
            suite = findSuite(cached->second.suite);
            memcpy(master, cached->second.master.data(), kMasterLen);
            memcpy(sessionId, id, kIdLen);
            // A hit refreshes the entry's stamp so eviction in establish passes it over, and the
            // client's id is echoed back.
            cached->second.used = ++useCounter;
            resumed = true;
        } else {
            // Full handshake: the configured suite, or by default 0x008D when securityType is 2
            // and 0xC005 otherwise; a suite missing from the table or not offered is a handshake
            // failure, and a new random id is made.
            uint16_t chosen = settings.suite;
            if (chosen == 0) chosen = material.securityType == 2 ? 0x008D : 0xC005;
            suite = findSuite(chosen);
            if (suite == nullptr || !offered(chosen)) return refuse(kHandshakeFailure, answer);
            if (!tlscrypto::randomBytes(sessionId, kIdLen)) return refuse(kHandshakeFailure, answer);
        }
        lastSuite = suite->id;
        if (!tlscrypto::randomBytes(serverRandom, 32)) return refuse(kHandshakeFailure, answer);

        Bytes messages;
        messages.push_back(kServerHello);
        // ServerHello body: version 2, random 32, id length 1, id 7, suite 2, compression 1, i.e.
        // 45 bytes; the minor version byte goes out as configured, bit 0x80 included.
        put24(messages, 2 + 32 + 1 + kIdLen + 2 + 1);
        messages.push_back(3);
        messages.push_back(settings.minorVersion);
        messages.insert(messages.end(), serverRandom, serverRandom + 32);
        messages.push_back((uint8_t)kIdLen);
        messages.insert(messages.end(), sessionId, sessionId + kIdLen);
        put16(messages, suite->id);
        messages.push_back(0);
        if (!resumed && material.securityType == 1) {
            // CertificateRequest with a body of 4 bytes: one certificate type, ECDSA, and an empty
            // list of authorities.
            const uint8_t request[] = {kCertificateRequest, 0, 0, 4, 1, kCertTypeEcdsa, 0, 0};
            messages.insert(messages.end(), request, request + sizeof(request));
        }
        if (!resumed) {
            const uint8_t done[] = {kServerHelloDone, 0, 0, 0};
            messages.insert(messages.end(), done, done + sizeof(done));
        }
        if (!transcript.update(messages.data(), messages.size())) return refuse(kHandshakeFailure, answer);
        answer->clear();
        // writeOn is false after wipeSession, so this seal only frames the messages in clear.
        seal(kHandshake, messages, *answer);
        if (!resumed) {
            phase = AwaitFlight2;
            return TlsServerStatus::Ok;
        }
        // Abbreviated: our ChangeCipherSpec and Finished right away.
        uint8_t vd[12];
        // Abbreviated handshake: the cached master with the new randoms gives new keys, and our
        // Finished covers ClientHello and ServerHello as hashed so far.
        if (!deriveKeyBlock() || !verifyData(false, vd)) return refuse(kHandshakeFailure, answer);
        changeCipherSpec(*answer);
        Bytes finished = {kFinished, 0, 0, 12};
        finished.insert(finished.end(), vd, vd + 12);
        if (!seal(kHandshake, finished, *answer)) return refuse(kHandshakeFailure, answer);
        phase = AwaitResumedFinished;
        return TlsServerStatus::Ok;
    }

    // The client's Finished: one protected handshake record after its ChangeCipherSpec.
    bool clientFinished(std::vector<Record>& records, size_t index) {
        // Expects exactly two records from index on: a ChangeCipherSpec and a handshake record
        // kept sealed behind it, holding a 16-byte Finished (type 20, length 12, verify data) that
        // matches the client label.
        if (index + 2 != records.size() || records[index].type != kChangeCipherSpec ||
            records[index + 1].type != kHandshake || !openSealed(records[index + 1]))
            return false;
        const Bytes& f = records[index + 1].plain;
        uint8_t vd[12];
        return f.size() == 16 && f[0] == kFinished && get24(&f[1]) == 12 && verifyData(true, vd) &&
               CRYPTO_memcmp(vd, f.data() + 4, 12) == 0;
    }

    // Second flight of a full handshake: one clear handshake record with Certificate (certificates
    // only), ClientKeyExchange and CertificateVerify (certificates only), then ChangeCipherSpec
    // and the sealed Finished; each message enters the transcript in that order.
    TlsServerStatus flight2(std::vector<Record>& records, TlsBytes* answer) {
        if (records.empty() || records[0].type != kHandshake || records[0].sealed) return refuse(kUnexpectedMessage, answer);
        Reader r(records[0].plain.data(), records[0].plain.size());
        const uint8_t* start;
        const uint8_t* body;
        uint32_t bodyLen = 0;
        uint8_t hostX[32], hostY[32];
        if (material.securityType == 1) {
            // Certificate: u24 n, u24 n, two bytes, the host certificate (n bytes).
            if (!message(r, kCertificate, &start, &body, &bodyLen) || bodyLen < 8) return refuse(kUnexpectedMessage, answer);
            const uint32_t n = get24(body);
            // The host must show the very certificate held in the pairing material, 400 or 184
            // bytes, compared over its first n bytes; anything else is a bad certificate.
            if (get24(body + 3) != n || n + 8 != bodyLen || (n != 400 && n != 184)) return refuse(kIllegalParameter, answer);
            const uint8_t* cert = body + 8;
            if (material.hostCertificate.size() < n || memcmp(cert, material.hostCertificate.data(), n) != 0)
                return refuse(kBadCertificate, answer);
            // The first little-endian word picks the layout: the new form has the host key
            // coordinates at offsets 4 and 72, the other at 8 and 76, 32 bytes each.
            const bool newForm = (cert[0] | cert[1] << 8) == kCertMagic;
            memcpy(hostX, cert + (newForm ? 4 : 8), 32);
            memcpy(hostY, cert + (newForm ? 72 : 76), 32);
            transcript.update(start, 4 + bodyLen);
        }
        if (!message(r, kClientKeyExchange, &start, &body, &bodyLen)) return refuse(kUnexpectedMessage, answer);
        transcript.update(start, 4 + bodyLen);
        bool keys;
        if (material.securityType == 1) {
            uint8_t z[32];
            // ECDH of the sensor's private key with the ClientKeyExchange body as the peer point;
            // a body the ECDH rejects is an illegal parameter.
            keys = tlscrypto::ecdhP256(material.sensorPrivateKey, body, bodyLen, z);
            if (!keys) return refuse(kIllegalParameter, answer);
            keys = deriveMaster(z, sizeof(z));
            OPENSSL_cleanse(z, sizeof(z));
        } else {
            // With no PSK identity stored, the expected ClientKeyExchange body is two zero bytes;
            // otherwise it must equal the stored identity byte for byte.
            const Bytes expected = material.pskIdentity.empty() ? Bytes{0, 0} : material.pskIdentity;
            // A host whose pairing this sensor does not hold is told so the way the host
            // understands as "pair again": the bad-certificate alert, as for a host
            // certificate it does not know.
            if (bodyLen != expected.size() || memcmp(body, expected.data(), bodyLen) != 0)
                return refuse(kBadCertificate, answer);
            // Premaster: u16 length, that many zero bytes, u16 length, the PSK; a 16-byte PSK
            // gives 2 + 16 + 2 + 16 = 36 bytes.
            Bytes premaster;
            put16(premaster, material.psk.size());
            premaster.insert(premaster.end(), material.psk.size(), 0);
            put16(premaster, material.psk.size());
            premaster.insert(premaster.end(), material.psk.begin(), material.psk.end());
            keys = deriveMaster(premaster.data(), premaster.size());
            OPENSSL_cleanse(premaster.data(), premaster.size());
        }
        if (!keys) return refuse(kHandshakeFailure, answer);
        if (material.securityType == 1) {
            // The signature covers the transcript hash through ClientKeyExchange, peeked before
            // CertificateVerify itself is added.
            uint8_t hash[32];
            if (!message(r, kCertificateVerify, &start, &body, &bodyLen) || !transcript.peek(hash))
                return refuse(kUnexpectedMessage, answer);
            if (!tlscrypto::ecdsaVerifyP256(hostX, hostY, hash, sizeof(hash), body, bodyLen))
                return refuse(kDecryptError, answer);
            transcript.update(start, 4 + bodyLen);
        }
        // Nothing may follow the last expected message inside the handshake record.
        if (r.left() != 0) return refuse(kUnexpectedMessage, answer);
        // The ChangeCipherSpec must be records[1] and the Finished records[2]; any other record
        // count fails here.
        if (!clientFinished(records, 1)) return refuse(kDecryptError, answer);
        uint8_t vd[12];
        if (!verifyData(false, vd)) return refuse(kHandshakeFailure, answer);
        // The answer is our ChangeCipherSpec, then our Finished sealed under the new write keys.
        answer->clear();
        changeCipherSpec(*answer);
        Bytes finished = {kFinished, 0, 0, 12};
        finished.insert(finished.end(), vd, vd + 12);
        if (!seal(kHandshake, finished, *answer)) return refuse(kHandshakeFailure, answer);
        establish(false);
        return TlsServerStatus::Ok;
    }

    // Ends a resumed handshake: after the client's ChangeCipherSpec and Finished (records 0 and
    // 1), a protected warning alert confirms the resumption in place of another handshake message.
    TlsServerStatus resumedFinished(std::vector<Record>& records, TlsBytes* answer) {
        if (!clientFinished(records, 0)) return refuse(kDecryptError, answer);
        answer->clear();
        const Bytes confirm = {1, kSessionResumed};
        if (!seal(kAlert, confirm, *answer)) return refuse(kHandshakeFailure, answer);
        lastAlert = {1, kSessionResumed};
        establish(true);
        return TlsServerStatus::Ok;
    }

    // Marks the session live, counts it, and stores or refreshes its master secret under the
    // session id unless caching is off or capacity is 0.
    void establish(bool wasResumed) {
        phase = Established;
        if (wasResumed)
            ++counters.resumedHandshakes;
        else
            ++counters.fullHandshakes;
        if (!settings.sessionCache || settings.cacheCapacity == 0) return;
        Bytes idKey(sessionId, sessionId + kIdLen);
        // Eviction happens only when a new id would push the cache past capacity; an id already
        // present is overwritten in place. With capacity 2 and stamps 3 and 5, the entry stamped 3
        // is cleared and erased.
        if (cache.find(idKey) == cache.end() && cache.size() >= settings.cacheCapacity) {
            // Drop the least recently used entry.
            auto oldest = cache.begin();
            for (auto it = cache.begin(); it != cache.end(); ++it)
                if (it->second.used < oldest->second.used) oldest = it;
            OPENSSL_cleanse(oldest->second.master.data(), kMasterLen);
            cache.erase(oldest);
        }
        tlsserver::CachedSession& entry = cache[idKey];
        memcpy(entry.master.data(), master, kMasterLen);
        entry.suite = suite->id;
        entry.securityType = material.securityType;
        entry.used = ++useCounter;
    }
};

// Copies the pairing material and settings; the server starts Idle with an empty cache.
TlsServer::TlsServer(const TlsPairingMaterial& material, const TlsServerSettings& settings) : state_(new State) {
    state_->material = material;
    state_->settings = settings;
}

TlsServer::~TlsServer() = default;

// Takes one handshake frame: a 4-byte prefix that must be 0x44 and three zero bytes, then records;
// a ClientHello starts over, otherwise the phase decides between the second flight and the resumed
// Finished.
TlsServerStatus TlsServer::handleFlight(const TlsBytes& frame, TlsBytes* answer) {
    State& s = *state_;
    answer->clear();
    if (frame.size() < 4 || frame[0] != 0x44 || frame[1] != 0 || frame[2] != 0 || frame[3] != 0)
        return s.refuse(kDecodeError, answer);
    const uint8_t* records = frame.data() + 4;
    const size_t length = frame.size() - 4;
    // A clear ClientHello starts a new handshake whatever came before.
    if (length >= 6 && records[0] == kHandshake && records[5] == kClientHello) {
        // The test above looks at byte 0 (record type) and byte 5 (first byte of the handshake
        // body); wiping first puts reading in clear so the hello is parsed as plaintext.
        s.wipeSession();
        std::vector<Record> parsed;
        uint8_t description = 0;
        if (!s.readRecords(records, length, parsed, &description)) return s.refuse(description, answer);
        // The ClientHello must come alone in its frame.
        if (parsed.size() != 1) return s.refuse(kUnexpectedMessage, answer);
        return s.clientHello(parsed[0], answer);
    }
    // Any frame other than a hello outside a pending handshake, an established session included,
    // is refused and ends the session.
    if (s.phase != State::AwaitFlight2 && s.phase != State::AwaitResumedFinished) return s.refuse(kUnexpectedMessage, answer);
    std::vector<Record> parsed;
    uint8_t description = 0;
    if (!s.readRecords(records, length, parsed, &description)) return s.refuse(description, answer);
    return s.phase == State::AwaitFlight2 ? s.flight2(parsed, answer) : s.resumedFinished(parsed, answer);
}

// Opens one or more records of an established session: application data plaintexts are joined into
// command, a close_notify gets a protected close_notify back, and any other alert ends the session
// with no answer.
TlsServerStatus TlsServer::openRecord(const TlsBytes& record, TlsBytes* command, TlsBytes* answer) {
    State& s = *state_;
    command->clear();
    answer->clear();
    if (s.phase != State::Established) return TlsServerStatus::NotInSession;
    std::vector<Record> parsed;
    uint8_t description = 0;
    if (!s.readRecords(record.data(), record.size(), parsed, &description)) return s.refuse(description, answer);
    for (const Record& r : parsed) {
        if (r.type == kApplicationData) {
            ++s.counters.recordsOpened;
            command->insert(command->end(), r.plain.begin(), r.plain.end());
        } else if (r.type == kAlert && r.plain.size() == 2 && r.plain[1] == kCloseNotify) {
            const Bytes close = {1, kCloseNotify};
            s.seal(kAlert, close, *answer);
            s.lastAlert = {1, kCloseNotify};
            ++s.counters.alertsSent;
            s.wipeSession();
            return TlsServerStatus::Closed;
        } else if (r.type == kAlert) {
            s.wipeSession();
            return TlsServerStatus::Alert;
        } else {
            return s.refuse(kUnexpectedMessage, answer);
        }
    }
    // A zero-length input parses to no records and is refused here, as is one with no application
    // data.
    if (command->empty()) return s.refuse(kUnexpectedMessage, answer);
    return TlsServerStatus::Ok;
}

// Seals one reply as a single application-data record.
TlsServerStatus TlsServer::sealReply(const TlsBytes& reply, TlsBytes* record) {
    State& s = *state_;
    record->clear();
    if (s.phase != State::Established) return TlsServerStatus::NotInSession;
    // A sealed body is at most 64 bytes longer than the reply (CBC: 16 IV, 32 MAC, up to 16 pad),
    // so this bound keeps it within the 16-bit record length; empty or oversized replies fail with
    // no alert.
    if (reply.empty() || reply.size() > 0xFFFF - 69) return TlsServerStatus::Alert;
    if (!s.seal(kApplicationData, reply, *record)) return TlsServerStatus::Alert;
    ++s.counters.recordsSealed;
    return TlsServerStatus::Ok;
}

bool TlsServer::inSession() const { return state_->phase == State::Established; }

// Ends any session and empties the whole cache, so no earlier session can be resumed; counters and
// the last suite stay.
void TlsServer::reset() {
    state_->wipeSession();
    for (auto& entry : state_->cache) OPENSSL_cleanse(entry.second.master.data(), kMasterLen);
    state_->cache.clear();
}

const TlsServerCounters& TlsServer::counters() const { return state_->counters; }

std::pair<uint8_t, uint8_t> TlsServer::lastAlertSent() const { return state_->lastAlert; }

// The suite picked by the last ClientHello, kept after the session ends; 0 before any.
uint16_t TlsServer::negotiatedSuite() const { return state_->lastSuite; }

}  // namespace vsensor
