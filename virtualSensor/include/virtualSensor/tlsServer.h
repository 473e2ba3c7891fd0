// The sensor's side of its TLS 1.2 channel, on OpenSSL.
//
// The dialect: handshake flights travel inside firmware command 0x44 (0x44, three
// zero bytes, records) and are answered with bare records; a 7-byte session id; no
// server Certificate (the host holds the sensor certificate from pairing); a 4-byte
// CertificateRequest; unprefixed points, identities and signatures; the key-expansion
// seed in client-then-server order; a transcript without the Finished messages; record
// MACs over the sequence number only when the ServerHello's minor version has bit
// 0x80; a resumed session confirmed by the warning alert (1, 50).
//
// Standalone: the firmware feeds it the frames of command 0x44 (handleFlight), the
// protected records of every other command while a session is up (openRecord), and
// protects the replies (sealReply). A device reset ends the session (reset).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vsensor {

using TlsBytes = std::vector<uint8_t>;

// The pairing secrets the sensor keeps in its flash.
struct TlsPairingMaterial {
    uint32_t securityType = 1;  // 1: certificates (P-256), 2: pre-shared key
    // Security type 1.
    TlsBytes sensorPrivateKey;   // D of the sensor's key, 32 bytes big-endian
    TlsBytes sensorCertificate;  // the sensor's EccCert (400 bytes); not sent in the handshake
    TlsBytes hostCertificate;    // the host's EccCert as paired; its key checks CertificateVerify
    // Security type 2.
    TlsBytes psk;          // 64 bytes
    TlsBytes pskIdentity;  // the identity the host must present
};

struct TlsServerSettings {
    // Any row of the suite table, under either security type (the client offers all
    // six); 0: 0xC005 for certificates, 0x008D for a pre-shared key. The row gives the
    // record protection and the PRF hash; the security type gives the key exchange.
    uint16_t suite = 0;
    uint8_t minorVersion = 0x83;  // ServerHello minor version; 0x80 puts sequence numbers under the MAC
    bool sessionCache = true;     // offer resumption of cached sessions
    size_t cacheCapacity = 8;
};

// What a flight or a record did to the server.
enum class TlsServerStatus {
    Ok,
    Alert,          // the input was refused; the answer holds the server's fatal alert
    Closed,         // the host closed the session (close-notify); the answer holds ours
    NotInSession,   // a record arrived while no session is established
};

struct TlsServerCounters {
    uint32_t fullHandshakes = 0;
    uint32_t resumedHandshakes = 0;
    uint32_t alertsSent = 0;
    uint32_t recordsOpened = 0;
    uint32_t recordsSealed = 0;
};

class TlsServer {
public:
    TlsServer(const TlsPairingMaterial& material, const TlsServerSettings& settings = TlsServerSettings());
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // One frame of command 0x44: the answer records in *answer.
    TlsServerStatus handleFlight(const TlsBytes& frame, TlsBytes* answer);
    // One protected record (or several) from the host: the plaintext command in
    // *command. A close-notify ends the session and puts our own in *answer; a bad
    // record ends it with a fatal alert in *answer.
    TlsServerStatus openRecord(const TlsBytes& record, TlsBytes* command, TlsBytes* answer);
    // The reply frame as a protected application-data record.
    TlsServerStatus sealReply(const TlsBytes& reply, TlsBytes* record);

    // The in-session flag of vendor request 0x14.
    bool inSession() const;
    // A device reset: the session and every handshake in progress end, and the
    // session cache (volatile memory) is lost.
    void reset();

    const TlsServerCounters& counters() const;
    // The last alert this server sent: {level, description}, {0, 0} for none.
    std::pair<uint8_t, uint8_t> lastAlertSent() const;
    // Suite and minor version of the current (or last) session.
    uint16_t negotiatedSuite() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vsensor
