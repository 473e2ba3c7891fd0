// The sensor's TLS channel as the firmware's frame transport.
//
// - Command 0x44 (a sensor whose provisioning state speaks TLS): a handshake flight
//   for the TLS server, built from what the last pairing left in flash and the
//   "tls.settings" of flash; a sensor that is not paired answers the fatal alert
//   bad_certificate (42), which tells the host to pair again.
// - While a session is up: every frame must be a protected record; its command is
//   dispatched and the reply sealed. A close-notify is answered with ours and ends the
//   session. A frame in clear is refused (status 0x0404) and not run.
// - Without a session: records are answered with the fatal alert unexpected_message
//   (10). A sensor whose provisioning state speaks TLS runs in clear only the commands
//   a host sends before a session exists (runsWithoutSession); any other is refused
//   (status 0x0404) and not run. In the other states every frame is a command in
//   clear.
// Vendor request 0x14 answers 1 while a session is up. A departure (reset, unplug)
// ends the session and empties the session cache.
#include <openssl/crypto.h>

#include "../sensorFirmware.h"
#include "kroBytes.h"
#include "securityStore.h"

namespace vsensor {
namespace {

constexpr uint8_t kCmdTlsHandshake = 0x44;
constexpr uint8_t kAlertRecord = 21;
constexpr uint8_t kApplicationDataRecord = 23;
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertBadCertificate = 42;

bool looksLikeRecord(const Bytes& frame) {
    return frame.size() >= 5 && (frame[0] == kAlertRecord || frame[0] == kApplicationDataRecord) && frame[1] == 3 &&
           frame[2] == 3;
}

Bytes fatalAlert(uint8_t description) { return Bytes{kAlertRecord, 3, 3, 0, 2, 2, description}; }

constexpr uint8_t kFrameStateDimension = 7;  // FRAME_STATE_GET selector of the frame dimension
constexpr uint8_t kHostPartition = 2;

// The mode-word updates a host makes without a session (mask 0, mask 1, value 0,
// value 1): boot into the second boot loader, SBL mode on, SBL mode off; always with
// argument 0.
struct ModeUpdate {
    uint32_t mask[2];
    uint32_t value[2];
};
constexpr ModeUpdate kHostModeUpdates[] = {
    {{0xFFFFFFFFu, ~fw::kModeSblClear}, {0, fw::kModeBootLoader}},
    {{0xFFFFFFFFu, ~fw::kModeSblClear}, {0, fw::kModeSblSet}},
    {{0xFFFFFFFFu, ~fw::kModeSblSet}, {0, fw::kModeSblClear}},
};

bool hostModeUpdate(const Bytes& frame) {
    if (frame.size() != 21) return false;
    const uint8_t* p = frame.data() + 1;
    if (kro::loadLe32(p + 16) != 0) return false;
    for (const ModeUpdate& u : kHostModeUpdates) {
        if (kro::loadLe32(p) == u.mask[0] && kro::loadLe32(p + 4) == u.mask[1] && kro::loadLe32(p + 8) == u.value[0] &&
            kro::loadLe32(p + 12) == u.value[1])
            return true;
    }
    return false;
}

// The commands a host sends before a session exists, or with none by design: version,
// start information, IOTA records, the frame dimension, pairing, reset, the boot
// loader's mode words (the host's own updates only) and patches, the secure-bio
// connect, and the storage information and partition commands of the host partition.
// The idle time-out is not among them: a host sends it before its session only over
// an SPI transport, and this device is on USB.
bool runsWithoutSession(const Bytes& frame) {
    switch (frame[0]) {
        case fw::kCmdGetVersion:
        case fw::kCmdReset:
        case fw::kCmdGetStartInfo:
        case fw::kCmdStorageInfoGet:
        case fw::kCmdBootLoaderPatch:
        case fw::kCmdIotaFind:
        case fw::kCmdPair:
        case fw::kCmdSecureBioConnect:
            return true;
        case fw::kCmdSensorMode:
            return hostModeUpdate(frame);
        case fw::kCmdFrameStateGet:
            return frame.size() > 8 && frame[8] == kFrameStateDimension;
        case fw::kCmdStoragePartFormat:
        case fw::kCmdStoragePartRead:
        case fw::kCmdStoragePartWrite:
            return frame.size() > 1 && frame[1] == kHostPartition;
        default:
            return false;
    }
}

void wipeMaterial(TlsPairingMaterial& m) {
    OPENSSL_cleanse(m.sensorPrivateKey.data(), m.sensorPrivateKey.size());
    OPENSSL_cleanse(m.psk.data(), m.psk.size());
    m = TlsPairingMaterial();
}

bool sameMaterial(const TlsPairingMaterial& a, const TlsPairingMaterial& b) {
    return a.securityType == b.securityType && a.sensorPrivateKey == b.sensorPrivateKey &&
           a.sensorCertificate == b.sensorCertificate && a.hostCertificate == b.hostCertificate && a.psk == b.psk &&
           a.pskIdentity == b.pskIdentity;
}

class TlsTransport : public FrameTransport {
public:
    ~TlsTransport() override { wipeMaterial(material_); }

    Inbound inbound(FirmwareContext& ctx, const Bytes& frame, Bytes* command, bool* wrapReply,
                    Bytes* answer) override {
        *wrapReply = false;
        if (frame[0] == kCmdTlsHandshake && security::usesTls(ctx.flash().provisioning)) {
            TlsPairingMaterial material;
            if (!security::pairingMaterial(ctx.flash(), &material)) {
                if (server_) server_->reset();
                *answer = fatalAlert(kAlertBadCertificate);
                return Inbound::Answered;
            }
            serverFor(material, security::tlsSettings(ctx.flash()));
            wipeMaterial(material);
            server_->handleFlight(frame, answer);
            return Inbound::Answered;
        }
        if (server_ && server_->inSession()) {
            if (!looksLikeRecord(frame)) {
                *answer = Reply::error(fw::kStatusDenied).frame();
                return Inbound::Answered;
            }
            const TlsServerStatus status = server_->openRecord(frame, command, answer);
            if (status == TlsServerStatus::Ok) {
                *wrapReply = true;
                return Inbound::Dispatch;
            }
            if (answer->empty()) *answer = Reply::error(fw::kStatusDenied).frame();
            return Inbound::Answered;
        }
        if (looksLikeRecord(frame)) {
            *answer = fatalAlert(kAlertUnexpectedMessage);
            return Inbound::Answered;
        }
        if (security::usesTls(ctx.flash().provisioning) && !runsWithoutSession(frame)) {
            ++clearRefused_;
            *answer = Reply::error(fw::kStatusDenied).frame();
            return Inbound::Answered;
        }
        *command = frame;
        return Inbound::Dispatch;
    }

    Bytes wrap(FirmwareContext& ctx, const Bytes& reply) override {
        Bytes record;
        if (server_ && server_->sealReply(reply, &record) == TlsServerStatus::Ok) return record;
        // A reply too large for one record: its failure status goes instead.
        if (server_ && server_->sealReply(Reply::error(fw::kStatusBadLength).frame(), &record) == TlsServerStatus::Ok)
            return record;
        return fatalAlert(kAlertUnexpectedMessage);
    }

    uint16_t sessionState(FirmwareContext& ctx) override { return server_ && server_->inSession() ? 1 : 0; }
    uint32_t clearRefused() const override { return clearRefused_; }

    void onDeparture(FirmwareContext& ctx) override {
        if (server_) server_->reset();
    }

private:
    // The server for this pairing and these settings; a new pairing or new settings
    // start a new server (no session or cached session of the old one survives).
    void serverFor(const TlsPairingMaterial& material, const TlsServerSettings& settings) {
        if (server_ && sameMaterial(material, material_) && settings.suite == settings_.suite &&
            settings.minorVersion == settings_.minorVersion)
            return;
        wipeMaterial(material_);
        material_ = material;
        settings_ = settings;
        server_.reset(new TlsServer(material, settings));
    }

    std::unique_ptr<TlsServer> server_;
    TlsPairingMaterial material_;
    TlsServerSettings settings_;
    uint32_t clearRefused_ = 0;
};

class TlsTransportModule : public FirmwareModule {
public:
    const char* name() const override { return "tls-transport"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.setTransport(std::unique_ptr<FrameTransport>(new TlsTransport));
    }
};

}  // namespace

std::unique_ptr<FirmwareModule> makeTlsTransportModule() {
    return std::unique_ptr<FirmwareModule>(new TlsTransportModule);
}

}  // namespace vsensor
