// Match-in-sensor: the sensor enrols and identifies fingers itself. Command 150 runs
// an enrolment (sub-commands 1 start, 2 add image, 3 commit, 4 finish); command 153
// (sub-command 1) identifies the finger of the last frame among the templates of the
// database. The images never leave the sensor: add image and identify take the last
// frame the capture commands took.
//
// The matcher's finger model: a frame carries the finger id, the image quality, the
// placement (which part of the finger the sensor saw) and whether it shows the
// sensor's fixed pattern, as the scenario's touch scripted them. An image is refused
// for a fixed pattern, for a quality below kQualityFloor, or as redundant when an
// image of the same placement was accepted before; every other image is accepted.
// The enrolment completes at the scenario's number of accepted images (default 4);
// when the accepted images are not all of one finger it fails at completion. An
// identification matches the first template (in the order offered, or in creation
// order) of the frame's finger, when the frame is good enough to be accepted.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "../sensorFirmware.h"
#include "kroBytes.h"
#include "sensorDatabase.h"
#include "sharedHelpers.h"

namespace vsensor {
namespace {

using db::ObjectId;

enum : uint32_t {
    kEnrolStart = 1,
    kEnrolAddImage = 2,
    kEnrolCommit = 3,
    kEnrolFinish = 4,
    kIdentifyMatch = 1,
};

constexpr uint32_t kQualityFloor = 40;    // images below this quality are refused
constexpr uint32_t kMaxNonce = 256;       // bytes
constexpr uint32_t kEnrolStatsSize = 60;  // MisEnrollStats
constexpr uint32_t kMatchStatsSize = 36;  // MisMatchStats
constexpr int32_t kMatchBase = 100;       // a match scores this plus the image quality
constexpr uint32_t kTemplateFormat = 1;
constexpr size_t kMaxCommitData = 65536;  // largest payload a commit may carry (a slot takes less)

// What the sensor keeps of a template (its object's data, 28 bytes): u32 format 1;
// u32 finger id; u16 final quality; u16 images; the id of its enrolment payload.
struct TemplateRecord {
    uint32_t finger = 0;
    uint16_t finalQuality = 0;
    uint16_t images = 0;
    ObjectId payload{};

    Bytes encode() const {
        Bytes out;
        putLe32(out, kTemplateFormat);
        putLe32(out, finger);
        putLe16(out, finalQuality);
        putLe16(out, images);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    bool decode(const Bytes& bytes) {
        if (bytes.size() != 28 || kro::loadLe32(bytes.data()) != kTemplateFormat) return false;
        finger = kro::loadLe32(bytes.data() + 4);
        finalQuality = kro::loadLe16(bytes.data() + 8);
        images = kro::loadLe16(bytes.data() + 10);
        payload = db::idAt(bytes.data() + 12);
        return true;
    }
};

// The TUID a committed payload names (tag 0 of its tag-value records [u16 tag][u32
// length][bytes]); false when the payload is not such a container or names none.
bool payloadTuid(const uint8_t* p, size_t length, Bytes* tuid) {
    size_t at = 0;
    bool found = false;
    while (at < length) {
        if (length - at < 6) return false;
        const uint16_t tag = kro::loadLe16(p + at);
        const uint32_t size = kro::loadLe32(p + at + 2);
        if (size > length - at - 6) return false;
        if (tag == 0 && !found) {
            tuid->assign(p + at + 6, p + at + 6 + size);
            found = true;
        }
        at += 6 + size;
    }
    return found;
}

class MatcherModule : public FirmwareModule {
public:
    const char* name() const override { return "matcher"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdMisEnroll, "MIS_ENROLL", PayloadRule::between(4, 12 + kMaxCommitData), kInFirmware,
                      [this](FirmwareContext& ctx, const Request& r) { return enrol(ctx, r); }});
        registry.add({fw::kCmdMisIdentify, "MIS_IDENTIFY", PayloadRule::between(12, 0xFFFF), kInFirmware,
                      [this](FirmwareContext& ctx, const Request& r) { return identify(ctx, r); }});
    }
    // An enrolment lives in RAM: a boot ends it, its template uncommitted.
    void onBoot(FirmwareContext&) override { enrolment_ = Enrolment(); }

private:
    enum class State { None, Collecting, Complete, Failed, Committed };

    struct Enrolment {
        State state = State::None;
        uint32_t required = kDefaultEnrolTouches;
        uint32_t finger = 0;               // finger of the first accepted image
        bool mixed = false;                // an accepted image of another finger
        std::vector<uint32_t> placements;  // of the accepted images
        uint32_t qualitySum = 0;           // of the accepted images
        uint32_t offered = 0;              // images added, refused ones included
        uint32_t lastFrame = 0;            // sequence of the last frame added
        uint16_t finalQuality = 0;
        ObjectId tuid{};                   // once complete
    };

    Reply enrol(FirmwareContext& ctx, const Request& request) {
        switch (kro::loadLe32(request.payload)) {
            case kEnrolStart: return start(ctx, request);
            case kEnrolAddImage: return addImage(ctx, request);
            case kEnrolCommit: return commit(ctx, request);
            case kEnrolFinish: return finish(request);
            default: return Reply::error(fw::kStatusBadValue);
        }
    }

    // Start: u32 1; u32 nonce wanted (1 exactly when a size follows); u32 nonce size.
    // Data: u32 1 when nonce bytes follow; the nonce. A running enrolment is dropped.
    Reply start(FirmwareContext& ctx, const Request& request) {
        if (request.length != 12) return Reply::error(fw::kStatusBadLength);
        const uint32_t wanted = kro::loadLe32(request.payload + 4);
        const uint32_t size = kro::loadLe32(request.payload + 8);
        if (wanted != (size != 0 ? 1u : 0u) || size > kMaxNonce) return Reply::error(fw::kStatusBadValue);
        Bytes data;
        putLe32(data, size != 0 ? 1 : 0);
        if (size != 0) {
            Bytes nonce(size);
            if (RAND_bytes(nonce.data(), static_cast<int>(size)) != 1) return Reply::error(fw::kStatusBadValue);
            data.insert(data.end(), nonce.begin(), nonce.end());
        }
        enrolment_ = Enrolment();
        enrolment_.state = State::Collecting;
        enrolment_.required = ctx.enrolTouches();
        return Reply::ok(std::move(data));
    }

    // Add image: u32 2. Data: the TUID (zero until the template is complete); u32 60;
    // the enrolment statistics.
    Reply addImage(FirmwareContext& ctx, const Request& request) {
        if (request.length != 4) return Reply::error(fw::kStatusBadLength);
        Enrolment& e = enrolment_;
        if (e.state != State::Collecting) return Reply::error(fw::kStatusDenied);
        const FrameInfo& frame = ctx.session().lastFrame;
        if (!frame.valid || frame.sequence == e.lastFrame) return Reply::error(fw::kStatusFrameNotReady);
        e.lastFrame = frame.sequence;
        ++e.offered;

        uint32_t rejected = 0, redundant = 0, fixedPattern = 0, failed = 0;
        bool seen = false;
        for (uint32_t placement : e.placements) seen = seen || placement == frame.placement;
        if (frame.fixedPattern) {
            rejected = fixedPattern = 1;
        } else if (frame.quality < kQualityFloor) {
            rejected = 1;
        } else if (seen) {
            rejected = redundant = 1;
        } else {
            if (e.placements.empty())
                e.finger = frame.fingerId;
            else if (frame.fingerId != e.finger)
                e.mixed = true;
            e.placements.push_back(frame.placement);
            e.qualitySum += frame.quality;
        }
        const uint32_t accepted = static_cast<uint32_t>(e.placements.size());
        uint8_t progress = static_cast<uint8_t>(accepted >= e.required ? 100 : accepted * 100 / e.required);
        if (progress == 100) {
            e.finalQuality = static_cast<uint16_t>(e.qualitySum / accepted);
            if (e.mixed) {
                failed = 1;
                e.state = State::Failed;
            } else {
                db::Edit database(ctx);
                if (!database) return Reply::error(fw::kStatusDenied);
                e.tuid = database->newId(db::kTemplate, ctx.flash().version.serial);
                database.save();  // the id counter moved on
                e.state = State::Complete;
            }
        }

        // MisEnrollStats: u16 layout 1 at 0, progress at 2, required images at 3, u32
        // images added at 4; the fields the host reads at 20 to 56.
        Bytes stats(kEnrolStatsSize, 0);
        kro::storeLe16(&stats[0], 1);
        stats[2] = progress;
        stats[3] = static_cast<uint8_t>(e.required);
        kro::storeLe32(&stats[4], e.offered);
        kro::storeLe32(&stats[20], frame.quality);
        kro::storeLe32(&stats[24], redundant);
        kro::storeLe32(&stats[28], rejected);
        kro::storeLe32(&stats[36], accepted);
        kro::storeLe16(&stats[40], progress == 100 ? e.finalQuality : 0);
        kro::storeLe32(&stats[48], failed);
        kro::storeLe32(&stats[56], fixedPattern);
        Bytes data;
        if (e.state == State::Complete)
            data.insert(data.end(), e.tuid.begin(), e.tuid.end());
        else
            data.insert(data.end(), 16, 0);
        putLe32(data, kEnrolStatsSize);
        data.insert(data.end(), stats.begin(), stats.end());
        return Reply::ok(std::move(data));
    }

    // Commit: u32 3; u32 0; u32 payload length; the payload. The completed template
    // goes into the database with a user container of its own and the payload under
    // it: all three or none. A payload that names a TUID (tag 0) must name this one.
    Reply commit(FirmwareContext& ctx, const Request& request) {
        if (request.length < 12) return Reply::error(fw::kStatusBadLength);
        const uint32_t length = kro::loadLe32(request.payload + 8);
        if (static_cast<uint64_t>(length) + 12 != request.length) return Reply::error(fw::kStatusBadLength);
        if (kro::loadLe32(request.payload + 4) != 0 || length == 0 || length > db::kPayloadSlotSize)
            return Reply::error(fw::kStatusBadValue);
        Enrolment& e = enrolment_;
        if (e.state != State::Complete) return Reply::error(fw::kStatusDenied);
        const uint8_t* payload = request.payload + 12;
        Bytes named;
        if (payloadTuid(payload, length, &named) && named != Bytes(e.tuid.begin(), e.tuid.end()))
            return Reply::error(fw::kStatusBadValue);

        // A refusal half way (a pool full after another's deleted slots were taken
        // back) leaves the edit unsaved, and so the database as it was.
        db::Edit database(ctx);
        if (!database) return Reply::error(fw::kStatusDenied);
        if (!database->reserve(db::kUser, 1) || !database->reserve(db::kTemplate, 1) ||
            !database->reserve(db::kPayload, 1))
            return Reply::error(fw::kStatusDatabaseFull);
        const uint8_t* serial = ctx.flash().version.serial;
        db::Object user;
        user.type = db::kUser;
        user.id = database->newId(db::kUser, serial);
        db::Object enrolPayload;
        enrolPayload.type = db::kPayload;
        enrolPayload.id = database->newId(db::kPayload, serial);
        enrolPayload.parent = e.tuid;
        enrolPayload.data.assign(payload, payload + length);
        TemplateRecord record;
        record.finger = e.finger;
        record.finalQuality = e.finalQuality;
        record.images = static_cast<uint16_t>(e.placements.size());
        record.payload = enrolPayload.id;
        db::Object tmpl;
        tmpl.type = db::kTemplate;
        tmpl.id = e.tuid;
        tmpl.parent = user.id;
        tmpl.data = record.encode();
        database->add(std::move(user));
        database->add(std::move(tmpl));
        database->add(std::move(enrolPayload));
        database.save();
        e.state = State::Committed;
        return Reply::ok();
    }

    // Finish: u32 4. Ends the enrolment; a template not committed is dropped. Nothing
    // running: success all the same (0x05CC).
    Reply finish(const Request& request) {
        if (request.length != 4) return Reply::error(fw::kStatusBadLength);
        const bool running = enrolment_.state != State::None;
        enrolment_ = Enrolment();
        return running ? Reply::ok() : Reply::error(fw::kStatusNothingToDo);
    }

    // Identify: u32 1; u32 L, the TUID list's length; u32 K, the nonce's length; the
    // list or the nonce (never both), then only zeros. Without a list every template
    // is a candidate. Data: the matched TUID (zero: no match); u32 36; u32 extra
    // length; u32 payload length; the statistics; the extra data (with a nonce: the
    // SHA-256 of nonce and TUID); the template's enrolment payload.
    Reply identify(FirmwareContext& ctx, const Request& request) {
        const uint8_t* p = request.payload;
        if (kro::loadLe32(p) != kIdentifyMatch) return Reply::error(fw::kStatusBadValue);
        const uint32_t listLength = kro::loadLe32(p + 4);
        const uint32_t nonceLength = kro::loadLe32(p + 8);
        if (listLength % 16 != 0 || (listLength != 0 && nonceLength != 0) || nonceLength > kMaxNonce)
            return Reply::error(fw::kStatusBadValue);
        const uint64_t used = 12ull + listLength + nonceLength;
        if (used > request.length) return Reply::error(fw::kStatusBadLength);
        if (!zeros(p + used, request.length - used)) return Reply::error(fw::kStatusBadValue);
        const FrameInfo& frame = ctx.session().lastFrame;
        if (!frame.valid) return Reply::error(fw::kStatusFrameNotReady);
        const db::Database* database = db::view(ctx);
        if (database == nullptr) return Reply::error(fw::kStatusDenied);

        std::vector<const db::Object*> candidates;
        if (listLength != 0) {
            candidates.reserve(listLength / 16);
            for (uint32_t at = 0; at < listLength; at += 16) {
                const db::Object* o = database->find(db::idAt(p + 12 + at));
                if (o != nullptr && o->type == db::kTemplate) candidates.push_back(o);
            }
        } else {
            candidates = database->list(db::kTemplate, db::filledId(0xFF));
        }
        const bool usable = !frame.fixedPattern && frame.quality >= kQualityFloor;
        const db::Object* matched = nullptr;
        TemplateRecord record;
        for (const db::Object* o : candidates) {
            if (usable && record.decode(o->data) && record.finger == frame.fingerId) {
                matched = o;
                break;
            }
        }

        Bytes stats(kMatchStatsSize, 0);
        kro::storeLe32(&stats[0], matched ? static_cast<uint32_t>(kMatchBase + static_cast<int32_t>(frame.quality)) : 0);
        kro::storeLe32(&stats[4], frame.quality);
        kro::storeLe32(&stats[8], static_cast<uint32_t>(candidates.size()));
        Bytes extra, payload;
        if (matched != nullptr) {
            if (const db::Object* stored = database->find(record.payload)) payload = stored->data;
            if (nonceLength != 0 && !attest(p + 12, nonceLength, matched->id, &extra))
                return Reply::error(fw::kStatusBadValue);
        }
        Bytes data;
        if (matched != nullptr)
            data.insert(data.end(), matched->id.begin(), matched->id.end());
        else
            data.insert(data.end(), 16, 0);
        putLe32(data, kMatchStatsSize);
        putLe32(data, static_cast<uint32_t>(extra.size()));
        putLe32(data, static_cast<uint32_t>(payload.size()));
        data.insert(data.end(), stats.begin(), stats.end());
        data.insert(data.end(), extra.begin(), extra.end());
        data.insert(data.end(), payload.begin(), payload.end());
        return Reply::ok(std::move(data));
    }

    // The extra data of a match in the nonce form: SHA-256(nonce || TUID).
    static bool attest(const uint8_t* nonce, size_t length, const ObjectId& tuid, Bytes* out) {
        Bytes input(nonce, nonce + length);
        input.insert(input.end(), tuid.begin(), tuid.end());
        out->assign(32, 0);
        unsigned int size = 0;
        return EVP_Digest(input.data(), input.size(), out->data(), &size, EVP_sha256(), nullptr) == 1 && size == 32;
    }

    Enrolment enrolment_;
};

}  // namespace

std::unique_ptr<FirmwareModule> makeMatcherModule() { return std::unique_ptr<FirmwareModule>(new MatcherModule); }

}  // namespace vsensor
