// Engine matching, template cache and packed enrolment data over the fake matcher:
// the match passes and their templates, the results by the size protocol, the
// post-match step, the cache, and the packed form checked with OpenSSL.
#include <openssl/evp.h>

#include <cstring>

#include "fakeModules.h"
#include "logCapture.h"
#include "palCrypto.h"
#include "palTagVal.h"

namespace zelfake {
namespace {

// Enrolment records whose blobs live in the test.
struct Enrolments {
    // The three vectors run in parallel, one entry per enrolment, and hold the bytes that the
    // records' blobs point into.
    std::vector<Bytes> tuids, users, subs;
    std::vector<ZelEnrollment> list;

    void add(u8 tuid, const std::string& user, u32 finger) {
        tuids.push_back(tuidOf(tuid));
        users.push_back(userId(user));
        subs.push_back(subIdOf(finger));
    }
    // Rebuilds the record list on every call so that each blob points at the current bytes; the
    // fourth blob repeats the TUID.
    ZelEnrollment* records() {
        list.clear();
        for (size_t i = 0; i < tuids.size(); ++i)
            list.push_back({blobOf(tuids[i]), blobOf(users[i]), blobOf(subs[i]), blobOf(tuids[i])});
        return list.data();
    }
    u32 count() const { return static_cast<u32>(tuids.size()); }
};

// Base match parameters; tests copy this record and set matchMethods to 3 to ask for both match
// passes.
const ZelMatchParam kIdentify = {2, 0, 0, 1, 1, 0};

class MatchTest : public EngineTest {
protected:
    // Each match test begins with a capture started and one frame processed, but not finished, so
    // an image is ready to match.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 4, 0, 0));
        ActionInfo action;
        u32 status = 0;
        ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, nullptr));
    }
    // Computes SHA-256 with OpenSSL's one-shot digest, independently of the engine, so that
    // binding digests can be checked.
    Bytes sha256(const Bytes& data) {
        Bytes out(32);
        unsigned int length = 0;
        EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr));
        return out;
    }
    // Unwraps a packed blob with an empty key into a buffer as large as the input, then trims it
    // to the length the unwrap reports.
    Bytes unwrap(const Bytes& wrapped) {
        BlobData in = {static_cast<u32>(wrapped.size()), const_cast<u8*>(wrapped.data())};
        Bytes out(wrapped.size());
        BlobData plain = blobOf(out);
        BlobData noKey = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_OK, palSecureUnwrap(&in, &plain, &noKey, nullptr));
        out.resize(plain.length);
        return out;
    }
};

// With no enrolments, the matcher is still offered one pass with an empty template list, and no
// template is released because none was built.
TEST_F(MatchTest, AMatchAgainstAnEmptyListOffersNoTemplates) {
    EXPECT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    ASSERT_EQ(1u, matcher().offered.size());
    EXPECT_TRUE(matcher().offered[0].empty());
    EXPECT_EQ(0u, callCount("matcher.releaseTemplate"));
    // The no-match outcome still carries the score and the tail word.
    ZelMatchResult result;
    memset(&result, 0, sizeof(result));
    // A null first argument is accepted here; the fake matcher's score 77 and tail word 0x7A11
    // survive the no-match, but no TUID is held.
    ASSERT_EQ(KRO_RESULT_OK, zelGetMatchResults(hDevice, nullptr, &result));
    EXPECT_EQ(77u, result.matchScore);
    EXPECT_EQ(0x7A11u, result.matchTail[0]);
    EXPECT_EQ(0u, result.tuid.length);
    EXPECT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, nullptr));
    // A null match parameter record is refused.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelMatchImageToTemplates(hDevice, nullptr, 0, nullptr));
}

TEST_F(MatchTest, AMatchOffersEveryEnrolmentAndHandsOutItsResultByTheSizeProtocol) {
    Enrolments e;
    e.add(0x11, "alice", 3);
    e.add(0x22, "bob", 5);
    matcher().matchedByPass = {1};
    matcher().index = 1;
    matcher().resultTuid = tuidOf(0x11);
    // Both enrolments are offered in list order in one pass; templates built for this match are
    // released afterwards, so none stay live.
    ASSERT_EQ(KRO_RESULT_OK, zelMatchImageToTemplates(hDevice, &kIdentify, e.count(), e.records()));
    ASSERT_EQ(1u, matcher().offered.size());
    EXPECT_EQ((std::vector<Bytes>{tuidOf(0x11), tuidOf(0x22)}), matcher().offered[0]);
    EXPECT_EQ(0, matcher().liveTemplates);  // made for this match, released after it

    ZelMatchResult result;
    memset(&result, 0, sizeof(result));
    // Size protocol: with no buffers the call fails and reports each needed length, e.g. 6 for the
    // user id "alice" (five bytes plus its terminating zero) and 16 for the TUID.
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelGetMatchResults(hDevice, nullptr, &result));
    EXPECT_EQ(4u, result.subId.length);
    EXPECT_EQ(6u, result.userId.length);
    EXPECT_EQ(16u, result.tuid.length);
    Bytes sub(result.subId.length), user(result.userId.length), tuid(result.tuid.length);
    result.subId.pData = sub.data();
    result.userId.pData = user.data();
    result.tuid.pData = tuid.data();
    // The second call, with buffers of the reported sizes, fills them and the score, index and
    // tail words.
    ASSERT_EQ(KRO_RESULT_OK, zelGetMatchResults(hDevice, nullptr, &result));
    EXPECT_EQ(subIdOf(3), sub);
    EXPECT_EQ(userId("alice"), user);
    EXPECT_EQ(tuidOf(0x11), tuid);
    EXPECT_EQ(77u, result.matchScore);
    EXPECT_EQ(1u, result.matchIndex);
    EXPECT_EQ(0x7A11u, result.matchTail[0]);
    EXPECT_EQ(0u, result.matchTail[1]);
    // Post-processing marks the device as done and releases both the matcher module and the
    // authentication session.
    ASSERT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, nullptr));
    EXPECT_EQ(1u, hDevice->pRemoteDevice->postProcessDone);
    EXPECT_EQ(0, matcher().liveModules);
    EXPECT_EQ(0, matcher().liveAuthSessions);
}

// The matcher takes the user id and sub-id from the sensor's reply, which may come
// damaged. A match counts only for an enrolment of the list, under the user id and
// sub-id the list holds for its TUID: a name one byte from another enrolled user's, a
// name nobody has, a cut or emptied name, another finger or a TUID the list does not
// hold identifies nobody (202), and the engine holds no name for it.
TEST_F(MatchTest, AMatchNamesOnlyWhatTheListHoldsForItsTuid) {
    Enrolments e;
    e.add(0x11, "bob", 2);
    e.add(0x22, "cob", 1);
    const std::string kMismatch = "WARNING: Matched user id differs from the one enrolled under its Tuid.";
    const std::string kOtherFinger = "WARNING: Matched sub id differs from the one enrolled under its Tuid.";
    const std::string kNotOffered = "WARNING: Matched Tuid is not one of the enrollments matched against.";
    // The user id of the reply: its bytes with the terminating zero.
    const struct {
        const char* what;
        u8 tuid;
        Bytes user;
        u32 finger;
        u32 status;
        std::string warning;
    } rows[] = {
        {"as enrolled", 0x11, {'b', 'o', 'b', 0}, 2, KRO_RESULT_OK, ""},
        {"another enrolled user", 0x11, {'c', 'o', 'b', 0}, 2, KRO_RESULT_SENSOR_MALFUNCTIONED, kMismatch},
        {"a name nobody has", 0x11, {'b', 'n', 'b', 0}, 2, KRO_RESULT_SENSOR_MALFUNCTIONED, kMismatch},
        {"a cut name", 0x11, {'b', 'o', 0, 0}, 2, KRO_RESULT_SENSOR_MALFUNCTIONED, kMismatch},
        {"an emptied name", 0x11, {0, 'o', 'b', 0}, 2, KRO_RESULT_SENSOR_MALFUNCTIONED, kMismatch},
        {"a shortened name", 0x11, {'b', 'o', 0}, 2, KRO_RESULT_SENSOR_MALFUNCTIONED, kMismatch},
        {"another finger", 0x11, {'b', 'o', 'b', 0}, 1, KRO_RESULT_SENSOR_MALFUNCTIONED, kOtherFinger},
        {"another finger of nobody", 0x11, {'b', 'o', 'b', 0}, 0x10002, KRO_RESULT_SENSOR_MALFUNCTIONED, kOtherFinger},
        {"a Tuid not in the list", 0x33, {'b', 'o', 'b', 0}, 2, KRO_RESULT_SENSOR_MALFUNCTIONED, kNotOffered},
    };
    // Each row scripts the matcher's reply, runs one match and then checks either the full result
    // through the size protocol or the warning and an empty result.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        matcher().matchedByPass = {1};
        matcher().resultTuid = tuidOf(row.tuid);
        matcher().resultUser = row.user;
        // The finger number 0x10002 is used only as a value that no enrolment in the list holds.
        matcher().resultSub = subIdOf(row.finger);
        zeltest::LogCapture log;
        EXPECT_EQ(row.status, zelMatchImageToTemplates(hDevice, &kIdentify, e.count(), e.records()));
        ZelMatchResult result;
        memset(&result, 0, sizeof(result));
        if (row.status == KRO_RESULT_OK) {
            EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelGetMatchResults(hDevice, nullptr, &result));
            Bytes sub(result.subId.length), user(result.userId.length), tuid(result.tuid.length);
            result.subId.pData = sub.data();
            result.userId.pData = user.data();
            result.tuid.pData = tuid.data();
            EXPECT_EQ(KRO_RESULT_OK, zelGetMatchResults(hDevice, nullptr, &result));
            EXPECT_EQ(userId("bob"), user);
            EXPECT_EQ(subIdOf(2), sub);
            EXPECT_EQ(tuidOf(0x11), tuid);
        } else {
            EXPECT_TRUE(log.contains(row.warning));
            // Nothing is held for the caller to take as identified.
            EXPECT_EQ(KRO_RESULT_OK, zelGetMatchResults(hDevice, nullptr, &result));
            EXPECT_EQ(0u, result.userId.length);
            EXPECT_EQ(0u, result.subId.length);
            EXPECT_EQ(0u, result.tuid.length);
        }
        // Each row ends with post-processing, so no authentication session carries over into the
        // next row.
        EXPECT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, nullptr));
        EXPECT_EQ(0, matcher().liveAuthSessions);
    }
}

// Asking for both passes with nothing cached still makes only one call to the matcher.
TEST_F(MatchTest, WithAnEmptyCacheOnlyOnePassRuns) {
    ZelMatchParam both = kIdentify;
    both.matchMethods = 3;
    EXPECT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, zelMatchImageToTemplates(hDevice, &both, 0, nullptr));
    EXPECT_EQ(1u, callCount("matcher.authImageToTemplates"));
}

TEST_F(MatchTest, ANewSessionEndsTheOneBeforeIt) {
    // The second match finishes the first session before starting its own, so only one session is
    // ever live and the module is loaded once.
    ASSERT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    ASSERT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    EXPECT_EQ(1u, callCount("matcher.authFinish"));
    EXPECT_EQ(1, matcher().liveAuthSessions);
    EXPECT_EQ(1u, callCount("matcher.initModule"));  // the context's module serves both
    // Dropping the authentication data releases what the match still holds.
    ASSERT_EQ(KRO_RESULT_OK, zelAuthDataInvalidate(hDevice));
    EXPECT_EQ(0, matcher().liveAuthSessions);
    EXPECT_EQ(0, matcher().liveModules);
    EXPECT_EQ(nullptr, hDevice->pRemoteDevice->pAuthSessionCtx);
    ZelMatchResult result;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelGetMatchResults(hDevice, nullptr, &result));
}

// A match started while an enrolment is open reuses the enrolment's matcher module rather than
// loading a second one.
TEST_F(MatchTest, AMatchDuringAnEnrolmentUsesTheEnrolmentsMatcher) {
    const ZelEnrollParams params = {0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 0xFFFFFF};
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &params));
    matcher().matchedByPass = {1};
    ASSERT_EQ(KRO_RESULT_OK, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    EXPECT_EQ(1u, callCount("matcher.initModule"));
    ZelMatchResult result;
    memset(&result, 0, sizeof(result));
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelGetMatchResults(hDevice, nullptr, &result));
    EXPECT_EQ(16u, result.tuid.length);
    // The enrolment ends its match's session before it lets the matcher go.
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));
    EXPECT_EQ(0, matcher().liveModules);
}

// Without a template update, post-processing empties the caller's output and logs a warning, while
// the session's 52-byte status record stays held with every byte 0x5C.
TEST_F(MatchTest, PostProcessingWithoutTemplateUpdateEmptiesTheOutput) {
    matcher().matchedByPass = {1};
    ASSERT_EQ(KRO_RESULT_OK, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    Bytes buffer(64, 0xAA);
    BlobData out = blobOf(buffer);
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, &out));
    EXPECT_EQ(0u, out.length);
    EXPECT_TRUE(log.contains("WARNING: authUpdateTemplate no updated template"));
    EXPECT_EQ(Bytes(52, 0x5C), Bytes(hDevice->pRemoteDevice->pAuthSessionCtx->statusRecord,
                                     hDevice->pRemoteDevice->pAuthSessionCtx->statusRecord + 52));
}

TEST_F(MatchTest, AnUpdateWithoutSerialisedTemplateIsNoUpdate) {
    matcher().matchedByPass = {1};
    // The matcher reports an update but provides no serialised bytes, and that is treated as no
    // update.
    matcher().templateUpdate = 1;  // this family's matcher serialises nothing
    ASSERT_EQ(KRO_RESULT_OK, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    Bytes buffer(64, 0xAA);
    BlobData out = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, &out));
    EXPECT_EQ(0u, out.length);
}

// An updated template is packed as a tag-value container bound to the matched sub-id, user id and
// TUID, then wrapped.
TEST_F(MatchTest, AnUpdatedTemplateIsPackedWithItsBinding) {
    matcher().matchedByPass = {1};
    matcher().templateUpdate = 1;
    matcher().serialized = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
    ASSERT_EQ(KRO_RESULT_OK, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    Bytes buffer(4096, 0);
    BlobData out = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, &out));
    ASSERT_GT(out.length, 0u);
    // The length handed out is the wrap's own: the blob unwraps exactly.
    Bytes packed(buffer.begin(), buffer.begin() + out.length);
    Bytes container = unwrap(packed);

    Bytes bound = subIdOf(3);
    const Bytes user = userId("alice"), tuid = tuidOf(0xA1);
    bound.insert(bound.end(), user.begin(), user.end());
    bound.insert(bound.end(), tuid.begin(), tuid.end());
    // [u16 1][u32 5][template][u16 2][u32 32][digest]
    Bytes expected = {1, 0, 5, 0, 0, 0, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 2, 0, 32, 0, 0, 0};
    // The binding digest covers the matched sub-id, user id and TUID in that order, here those of
    // the fake's default result.
    const Bytes digest = sha256(bound);
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(expected, container);
    EXPECT_EQ(5u + 44u, container.size());

    // Without room the output stays as it was.
    matcher().matchedByPass = {1};
    ASSERT_EQ(KRO_RESULT_OK, zelMatchImageToTemplates(hDevice, &kIdentify, 0, nullptr));
    Bytes small(16, 0xAA);
    out = blobOf(small);
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, &out));
    // A 16-byte buffer cannot hold the wrapped blob, so its length and bytes are left as they were
    // and a status line is logged.
    EXPECT_EQ(16u, out.length);
    EXPECT_EQ(Bytes(16, 0xAA), small);
    EXPECT_TRUE(log.contains("STATUS: Template updated by matcher but no room to save!"));
}

TEST_F(MatchTest, PaymentRequestsAreAcceptedAndIgnored) {
    // Payment requests return OK even with a null device and null buffers.
    EXPECT_EQ(KRO_RESULT_OK, zelPaymentRequest(hDevice, 3, nullptr, nullptr));
    EXPECT_EQ(KRO_RESULT_OK, zelPaymentRequest(nullptr, 0, nullptr, nullptr));
}

using CacheTest = MatchTest;

TEST_F(CacheTest, ThisFamilysMatcherRefusesTheCache) {
    Enrolments e;
    e.add(1, "alice", 1);
    zeltest::LogCapture log;
    // Without acceptNullModule the fake matcher fails template deserialisation, so caching fails
    // and nothing is counted in the cache.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelCacheTemplates(hDevice, e.count(), e.records()));
    EXPECT_TRUE(log.contains("ERROR: Template deserialize failed (112)"));
    EXPECT_EQ(0u, hDevice->pRemoteDevice->cacheCount);
    // A zero enrolment count is refused before any record is read, and cleaning an empty cache
    // still succeeds.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelCacheTemplates(hDevice, 0, e.records()));
    EXPECT_TRUE(log.contains("ERROR: Invalid nEnrollments parameter"));
    EXPECT_EQ(KRO_RESULT_OK, zelTemplateCacheCleanup(hDevice));
}

TEST_F(CacheTest, EveryEnrolmentIsCheckedBeforeAnythingIsBuilt) {
    matcher().acceptNullModule = true;
    Enrolments e;
    e.add(1, "alice", 1);
    e.add(2, "bob", 2);
    ZelEnrollment* records = e.records();
    // Only the second record is damaged, yet deserialisation never starts: every record is
    // validated before any template is built.
    records[1].tuid.length = 0;
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelCacheTemplates(hDevice, e.count(), records));
    EXPECT_TRUE(log.contains("WARNING: Null tuid is received."));
    EXPECT_EQ(0u, callCount("matcher.deserializeTemplate"));
}

TEST_F(CacheTest, TuidListsKeepTheOrderAndLeaveTheCache) {
    Enrolments e;
    e.add(3, "alice", 1);
    e.add(1, "bob", 2);
    e.add(2, "carol", 3);
    std::vector<Bytes> buffers(3, Bytes(32, 0));
    std::vector<BlobData> out;
    for (Bytes& b : buffers) out.push_back(blobOf(b));
    // Each TUID is copied into the output buffer at the same index, in list order, with the length
    // set to 16; the template cache stays empty.
    ASSERT_EQ(KRO_RESULT_OK, zelCacheTuidList(hDevice, e.count(), e.records(), out.data()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(16u, out[i].length);
        EXPECT_EQ(e.tuids[i], Bytes(buffers[i].begin(), buffers[i].begin() + 16));
    }
    EXPECT_EQ(0u, hDevice->pRemoteDevice->cacheCount);

    // A buffer too short for its TUID: its needed length, and nothing written.
    Bytes short1(8, 0);
    out[1] = blobOf(short1);
    out[0] = blobOf(buffers[0]);
    buffers[0].assign(32, 0);
    // The too-short buffer gets its needed length of 16, and the first buffer, which is large
    // enough, stays zero, so no output is written.
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelCacheTuidList(hDevice, e.count(), e.records(), out.data()));
    EXPECT_EQ(16u, out[1].length);
    EXPECT_EQ(Bytes(32, 0), buffers[0]);
    // A null output array is refused.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelCacheTuidList(hDevice, e.count(), e.records(), nullptr));
}

TEST_F(CacheTest, CachedTemplatesServeMatchesUntilCleaned) {
    matcher().acceptNullModule = true;
    Enrolments cached;
    cached.add(1, "alice", 1);
    cached.add(2, "bob", 2);
    // Caching builds one live template per enrolment and keeps them after the call returns.
    ASSERT_EQ(KRO_RESULT_OK, zelCacheTemplates(hDevice, cached.count(), cached.records()));
    EXPECT_EQ(2u, hDevice->pRemoteDevice->cacheCount);
    EXPECT_EQ(2, matcher().liveTemplates);

    // Both passes run against the cached templates, which stay cached.
    ZelMatchParam both = kIdentify;
    both.matchMethods = 3;
    Enrolments wanted;
    wanted.add(2, "bob", 2);
    // Both passes run, and the second is offered only the cached template whose TUID is in the
    // requested list; cached templates are not released afterwards.
    EXPECT_EQ(KRO_RESULT_MATCHER_MATCH_FAILED, zelMatchImageToTemplates(hDevice, &both, wanted.count(), wanted.records()));
    ASSERT_EQ(2u, matcher().offered.size());
    EXPECT_EQ(std::vector<Bytes>{tuidOf(2)}, matcher().offered[1]);
    EXPECT_EQ(2, matcher().liveTemplates);

    Enrolments unknown;
    unknown.add(9, "zed", 1);
    zeltest::LogCapture log;
    // A requested TUID that has no cached template fails the match with a generic error.
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, zelMatchImageToTemplates(hDevice, &kIdentify, unknown.count(), unknown.records()));
    EXPECT_TRUE(log.contains("ERROR: Invalid cached templates"));
    // Cleanup releases every cached template and resets the count.
    ASSERT_EQ(KRO_RESULT_OK, zelTemplateCacheCleanup(hDevice));
    EXPECT_EQ(0u, hDevice->pRemoteDevice->cacheCount);
    EXPECT_EQ(0, matcher().liveTemplates);
}

// The packing and unpacking routines themselves.
using PackTest = MatchTest;

TEST_F(PackTest, TheBindingDigestCoversEachPartWithItsLength) {
    Bytes sub = subIdOf(7), user = userId("dave"), tuid = tuidOf(0x5A), extra = {1, 2};
    // Builds the engine's binding digest for the fixed parts plus an optional extra blob; the
    // digest buffer is allocated by the engine and freed here.
    auto digestOf = [&](const Bytes* optional) {
        BlobData s = blobOf(sub), u = blobOf(user), t = blobOf(tuid), o = {0, nullptr};
        Bytes opt;
        if (optional != nullptr) {
            opt = *optional;
            o = blobOf(opt);
        }
        BlobData out = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_OK, _zelCalculateEnrollmentBoundData(&s, &u, &t, optional ? &o : nullptr, &out));
        Bytes result = bytesOf(out);
        PAL_MEM_FREE(out.pData);
        return result;
    };
    Bytes all = sub;
    all.insert(all.end(), user.begin(), user.end());
    all.insert(all.end(), tuid.begin(), tuid.end());
    // The digest is the SHA-256 of sub-id, user id and TUID concatenated, and an empty extra blob
    // gives the same digest as none.
    EXPECT_EQ(sha256(all), digestOf(nullptr));
    const Bytes empty;
    EXPECT_EQ(digestOf(nullptr), digestOf(&empty));
    Bytes withExtra = all;
    withExtra.insert(withExtra.end(), extra.begin(), extra.end());
    EXPECT_EQ(sha256(withExtra), digestOf(&extra));
    const Bytes base = digestOf(nullptr);
    // Flipping one bit in the first byte of any part changes the digest, and each flip is undone
    // before the next part.
    for (Bytes* part : {&sub, &user, &tuid}) {
        (*part)[0] ^= 1;
        EXPECT_NE(base, digestOf(nullptr));
        (*part)[0] ^= 1;
    }
}

TEST_F(PackTest, PackingRefusesAnEmptyTemplateAndUnpackingHandsBackTheTuid) {
    Bytes sub = subIdOf(1), user = userId("eve"), tuid = tuidOf(0x33), packed = {9};
    BlobData s = blobOf(sub), u = blobOf(user), t = blobOf(tuid), p = blobOf(packed), empty = {0, nullptr};
    BlobData out = {0, nullptr};
    // The allocation count taken here shows that the refused pack leaves no memory allocated and
    // no output pointer set.
    const u32 before = palMemGetCurrentAllocated();
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, _zelEnrollmentDataPack(&s, &u, &t, &empty, nullptr, 0, &out));
    EXPECT_TRUE(log.contains("WARNING: Null pTplData is received!\n"));
    EXPECT_EQ(before, palMemGetCurrentAllocated());
    EXPECT_EQ(nullptr, out.pData);

    // Unpacking a 1-byte packed blob succeeds and hands back an engine-allocated copy of the TUID
    // passed in.
    ASSERT_EQ(KRO_RESULT_OK, _zelEnrollmentDataUnPack(&p, &s, &u, &t, nullptr, &out));
    EXPECT_EQ(tuid, bytesOf(out));
    PAL_MEM_FREE(out.pData);
    // An empty packed blob or a null output is refused.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, _zelEnrollmentDataUnPack(&empty, &s, &u, &t, nullptr, &out));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, _zelEnrollmentDataUnPack(&p, &s, &u, &t, nullptr, nullptr));
}

TEST_F(PackTest, PackAndUnwrapRoundTrip) {
    // A 300-byte template wraps and unwraps into a container of 300 + 44 bytes, whose two tags are
    // then parsed back out.
    Bytes sub = subIdOf(2), user = userId("frank"), tuid = tuidOf(0x44), tpl(300, 0x6B);
    BlobData s = blobOf(sub), u = blobOf(user), t = blobOf(tuid), tp = blobOf(tpl);
    BlobData packed = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, _zelEnrollmentDataPack(&s, &u, &t, &tp, nullptr, 0, &packed));
    Bytes wrapped = bytesOf(packed);
    PAL_MEM_FREE(packed.pData);
    Bytes container = unwrap(wrapped);
    ASSERT_EQ(300u + 44u, container.size());

    PalTagValContainer* parsed = nullptr;
    ASSERT_EQ(KRO_RESULT_OK, palTagValContainerInit(&parsed));
    ASSERT_EQ(KRO_RESULT_OK, palTagValSetBlobAsContainerData(parsed, static_cast<u32>(container.size()), container.data()));
    u32 length = 0;
    u8* value = nullptr;
    // Tag 1 holds the template bytes and tag 2 the SHA-256 of sub-id, user id and TUID.
    ASSERT_EQ(KRO_RESULT_OK, palTagValGetByteDataPropertyByRef(parsed, 1, &length, &value));
    EXPECT_EQ(tpl, Bytes(value, value + length));
    ASSERT_EQ(KRO_RESULT_OK, palTagValGetByteDataPropertyByRef(parsed, 2, &length, &value));
    Bytes bound = sub;
    bound.insert(bound.end(), user.begin(), user.end());
    bound.insert(bound.end(), tuid.begin(), tuid.end());
    EXPECT_EQ(sha256(bound), Bytes(value, value + length));
    palTagValContainerUninit(parsed);
}

}  // namespace
}  // namespace zelfake
