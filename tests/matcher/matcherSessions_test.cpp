// Matcher sessions: how the sensor's enrolment statistics become the engine's
// add-image status, the match decision and its checks, the match results, the
// parameters and the module's lifecycle.
#include <gtest/gtest.h>

#include "logCapture.h"
#include "matcherTestSupport.h"

using namespace zeltest;

namespace {

// Each test starts with an initialised module and an open enrolment. TearDown finishes the session
// only when a test has not set it to null, so no session is finished twice.
class EnrolSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, client.init());
        ASSERT_EQ(0u, client.ops.pfnEnrollStart(client.module, &session));
    }
    void TearDown() override {
        if (session != nullptr) {
            EXPECT_EQ(0u, client.ops.pfnEnrollFinish(session));
        }
    }
    // Scripts one command-150 reply with TUID 0x5A and the given stats. pStatus must not be null,
    // since its matcherArea is passed as the fourth argument.
    u32 addImage(const EnrollStats& stats, ZelEnrollStatus* pStatus) {
        client.sensor.script(150, addImageReply(tuidOf(0x5A), stats));
        return client.ops.pfnEnrollAddImage(session, nullptr, nullptr, pStatus->matcherArea, pStatus);
    }

    MatcherClient client;
    MisEnrollSession* session = nullptr;
};

// One row per add-image outcome: the stats sent, the expected return and the status record
// expected after it.
struct AddImageCase {
    const char* name;
    EnrollStats stats;
    u32 result;
    // expected status record
    u32 state, progress, isRedundant, isRejected, isBadImage, isFixPatrnImage, quality;
};

// Only the five arguments vary between rows. Quality 60, template count 3 and final quality 88 are
// fixed, so quality 88 appears in a row only when the module reports completion.
EnrollStats stats(uint8_t progress, uint32_t rejected, uint32_t redundant, uint32_t fixedPattern, uint32_t failed) {
    EnrollStats s;
    s.progress = progress;
    s.rejected = rejected;
    s.redundant = redundant;
    s.fixedPattern = fixedPattern;
    s.failed = failed;
    s.quality = 60;
    s.templateCount = 3;
    s.finalQuality = 88;
    return s;
}

// Worked rows: "bad quality" (rejected 1 alone) returns 305 with isBadImage 1. Adding redundant or
// fixedPattern moves the flag to isRedundant or isFixPatrnImage instead. "complete beats a
// reject": progress 100 returns 0 with state 2 and quality 88, yet still sets isRejected and
// isBadImage. "failed at completion" returns 304, state 0xFFFFFFFF and quality 0.
TEST_F(EnrolSession, AddImageInterpretation) {
    const AddImageCase cases[] = {
        {"accepted", stats(40, 0, 0, 0, 0), 0, 0, 40, 0, 0, 0, 0, 0},
        {"bad quality", stats(40, 1, 0, 0, 0), 305, 0, 40, 0, 1, 1, 0, 0},
        {"redundant", stats(40, 1, 1, 0, 0), 305, 0, 40, 1, 1, 0, 0, 0},
        {"fixed pattern", stats(40, 1, 0, 1, 0), 305, 0, 40, 0, 1, 0, 1, 0},
        {"complete", stats(100, 0, 0, 0, 0), 0, 2, 100, 0, 0, 0, 0, 88},
        {"complete beats a reject", stats(100, 1, 0, 0, 0), 0, 2, 100, 0, 1, 1, 0, 88},
        {"failed at completion", stats(100, 0, 0, 0, 1), 304, 0xFFFFFFFFu, 100, 0, 0, 0, 0, 0},
    };
    // The first pass finishes the session opened by SetUp, and TearDown finishes the last row's
    // session.
    for (const AddImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per row: a completed or failed one keeps its state.
        ASSERT_EQ(0u, client.ops.pfnEnrollFinish(session));
        // Cleared before the start, so that a failed start does not make TearDown finish an
        // already finished session.
        session = nullptr;
        ASSERT_EQ(0u, client.ops.pfnEnrollStart(client.module, &session));
        ZelEnrollStatus status = {};
        EXPECT_EQ(addImage(c.stats, &status), c.result);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.progress, c.progress);
        EXPECT_EQ(status.isRedundant, c.isRedundant);
        EXPECT_EQ(status.isRejected, c.isRejected);
        EXPECT_EQ(status.isBadImage, c.isBadImage);
        EXPECT_EQ(status.isFixPatrnImage, c.isFixPatrnImage);
        EXPECT_EQ(status.quality, c.quality);
        // No row sets stats that could raise these two flags, so they must stay 0 throughout.
        EXPECT_EQ(status.isFeatureExFailed, 0u);
        EXPECT_EQ(status.isPartialImage, 0u);
    }
}

TEST_F(EnrolSession, FourthFixedPatternRejectEndsTheEnrolment) {
    LogCapture log;
    // Each pass sends an accepted image and then a fixed-pattern reject at progress 10·i. The
    // reject is refused for i = 1…3 and ends the enrolment at i = 4.
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        ZelEnrollStatus status = {};
        // Sentinel values expose whether the module writes state and progress.
        status.state = 0xAA;
        status.progress = 0xBB;
        // Accepted images in between do not reset the count.
        ZelEnrollStatus accepted = {};
        ASSERT_EQ(0u, addImage(stats(static_cast<uint8_t>(10 * i), 0, 0, 0, 0), &accepted));
        // rejected 1 and fixedPattern 1 with redundant 0 is the case counted toward the limit of
        // four.
        u32 result = addImage(stats(static_cast<uint8_t>(10 * i), 1, 0, 1, 0), &status);
        EXPECT_EQ(status.isFixPatrnImage, 1u);
        if (i < 4) {
            EXPECT_EQ(result, KRO_RESULT_MATCHER_ADD_IMAGE_FAILED);
            EXPECT_EQ(status.progress, static_cast<u32>(10 * i));
        } else {
            // On the fourth reject the module returns ENROLL_FAILED and leaves the sentinels in
            // state and progress, though isFixPatrnImage is still set. TearDown's finish must
            // still return 0.
            EXPECT_EQ(result, KRO_RESULT_MATCHER_ENROLL_FAILED);
            EXPECT_EQ(status.state, 0xAAu);
            EXPECT_EQ(status.progress, 0xBBu);
        }
    }
    EXPECT_TRUE(log.contains("Fixed pattern exceeded limit 4. Aborting enrollment..."));
}

// With redundant and fixedPattern both set, only isRedundant is raised. Five such rejects
// therefore never reach the fourth-fixed-pattern abort, and each one stays ADD_IMAGE_FAILED.
TEST_F(EnrolSession, RedundantRejectDoesNotCountAsFixedPattern) {
    for (int i = 0; i < 5; ++i) {
        ZelEnrollStatus status = {};
        EXPECT_EQ(addImage(stats(20, 1, 1, 1, 0), &status), KRO_RESULT_MATCHER_ADD_IMAGE_FAILED);
        EXPECT_EQ(status.isRedundant, 1u);
        EXPECT_EQ(status.isFixPatrnImage, 0u);
    }
}

TEST_F(EnrolSession, SensorFailureLeavesTheStatusRecordAlone) {
    // The next command 150, the add-image below, is made to fail with SENSOR_MALFUNCTIONED.
    client.sensor.failNext(150, KRO_RESULT_SENSOR_MALFUNCTIONED, 0, true);
    ZelEnrollStatus status = {};
    status.state = 9;
    EXPECT_EQ(client.ops.pfnEnrollAddImage(session, nullptr, nullptr, nullptr, &status),
              KRO_RESULT_SENSOR_MALFUNCTIONED);
    // The sentinel state 9 shows the record is not touched on a sensor failure.
    EXPECT_EQ(status.state, 9u);
    // A null status record is refused with NULL_POINTER.
    EXPECT_EQ(client.ops.pfnEnrollAddImage(session, nullptr, nullptr, nullptr, nullptr), KRO_RESULT_GEN_NULL_POINTER);
}

// A finish that fails is asked once more (its reply may have been lost after the
// sensor ended the enrolment); when that fails too, the session stays open.
TEST_F(EnrolSession, FailingFinishKeepsTheSessionOpen) {
    // The first finish fails, and the repeat gets the scripted refusal. The method returns
    // OPERATION_DENIED, from that refusal.
    client.sensor.failNext(150, KRO_RESULT_SENSOR_MALFUNCTIONED);
    client.sensor.script(150, {0x04, 0x04});  // the second: refused
    EXPECT_EQ(client.ops.pfnEnrollFinish(session), KRO_RESULT_GEN_OPERATION_DENIED);
    EXPECT_EQ(client.sensor.countOf(150), 2u + 1);  // the start, two finishes
    LogCapture log;
    // The open session keeps the module busy, and the log names one open session. TearDown's later
    // finish, which gets no failure, is expected to close it before the client's destructor
    // uninitialises the module.
    EXPECT_EQ(client.ops.pfnUninitModule(client.module), KRO_RESULT_GEN_BUSY);
    EXPECT_TRUE(log.contains("MIS module busy - 1"));
    // The uninit freed the log context; the next init makes it again.
    MisModuleContext* other = nullptr;
    // A second module can be initialised and uninitialised while the first is still held busy.
    ASSERT_EQ(0u, client.ops.pfnInitModule(&other));
    EXPECT_EQ(0u, client.ops.pfnUninitModule(other));
}

// ---- identification ------------------------------------------------------------------------

class AuthSession : public ::testing::Test {
protected:
    // SetUp opens an identification session, and TearDown always finishes it and expects success,
    // whatever the test did.
    void SetUp() override {
        ASSERT_EQ(0u, client.init());
        ASSERT_EQ(0u, client.ops.pfnAuthStart(client.module, &session));
    }
    void TearDown() override { EXPECT_EQ(0u, client.ops.pfnAuthFinish(session)); }
    // Scripts one command-153 reply and offers the given TUIDs as deserialised handles. An empty
    // list passes size 0 and a null array, which is the nonce form. The handles are released when
    // the list leaves scope after the call.
    u32 identify(const Bytes& reply, MatcherAuthResult* pResult, const std::vector<Bytes>& offered = {}) {
        client.sensor.script(153, reply);
        TemplateList list(client, offered);
        return client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, list.size(), list.data(),
                                                  nullptr, pResult);
    }

    MatcherClient client;
    MisAuthSession* session = nullptr;
};

// The match decision is "score above 0". Scores -1 and 0 do not match and 1 does.
TEST_F(AuthSession, ThresholdAtMinusOneZeroAndOne) {
    const Bytes tuid = tuidOf(0x31);
    // Extra "ad" becomes tag 3, which is served as VUM_PARAM_BLOB_ADDITIONAL_DATA after a match.
    const Bytes payload = enrolmentPayload(tuid, userId("ann"), le32Bytes(2), hex("ad"));
    const struct {
        int32_t score;
        u32 matched;
    } cases[] = {{-1, 0}, {0, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        MatcherAuthResult result = {};
        EXPECT_EQ(0u, identify(identifyReply(tuid, c.score, Bytes(), payload), &result, {tuid}));
        EXPECT_EQ(result.matched, c.matched);
        // The score is reported as the raw 32-bit value even when there is no match, so -1 reads
        // 0xFFFFFFFF.
        EXPECT_EQ(result.matchScore, static_cast<u32>(c.score));
        Bytes value;
        if (c.matched) {
            EXPECT_EQ(0u, client.getResult(session, VUM_RESULT_USER_ID, &value));
            EXPECT_EQ(value, userId("ann"));
            EXPECT_EQ(0u, client.getResult(session, VUM_RESULT_SUB_ID, &value));
            EXPECT_EQ(value, le32Bytes(2));
            EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_ADDITIONAL_DATA, &value));
            EXPECT_EQ(value, hex("ad"));
        } else {
            // Nothing of a non-match is served.
            EXPECT_EQ(client.getResult(session, VUM_RESULT_TUID, &value), KRO_RESULT_GEN_BAD_PARAM);
        }
    }
}

TEST_F(AuthSession, MatchedTuidMustBeOfferedAndNamedByItsPayload) {
    const Bytes tuid = tuidOf(0x31);
    MatcherAuthResult result = {};
    // A TUID the host did not offer.
    Bytes payload = enrolmentPayload(tuid, userId("ann"), le32Bytes(2));
    // The reply names 0x31 while only 0x32 and 0x33 were offered. The module returns
    // SENSOR_MALFUNCTIONED and reports no match.
    EXPECT_EQ(identify(identifyReply(tuid, 5, Bytes(), payload), &result, {tuidOf(0x32), tuidOf(0x33)}),
              KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(result.matched, 0u);
    // A payload of another template.
    payload = enrolmentPayload(tuidOf(0x32), userId("ann"), le32Bytes(2));
    // The reply names the offered 0x31, but the payload's tag 0 names 0x32. Both checks must pass
    // for a match.
    EXPECT_EQ(identify(identifyReply(tuid, 5, Bytes(), payload), &result, {tuid}), KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(result.matched, 0u);
    // Against every template (nonce form) any TUID may match, if the payload agrees.
    payload = enrolmentPayload(tuid, userId("ann"), le32Bytes(2));
    EXPECT_EQ(0u, identify(identifyReply(tuid, 5, Bytes(), payload), &result));
    EXPECT_EQ(result.matched, 1u);
    Bytes value;
    // The served TUID is the one named in the reply.
    EXPECT_EQ(0u, client.getResult(session, VUM_RESULT_TUID, &value));
    EXPECT_EQ(value, tuid);
}

TEST_F(AuthSession, UserIdMustBeABoundedZeroTerminatedText) {
    const Bytes tuid = tuidOf(0x31);
    MatcherAuthResult result = {};
    Bytes unterminated = {'a', 'n', 'n'};
    // A user id without its terminating zero is refused as SENSOR_DATA_CORRUPTED, with no match.
    EXPECT_EQ(identify(identifyReply(tuid, 5, Bytes(), enrolmentPayload(tuid, unterminated, le32Bytes(2))), &result),
              KRO_RESULT_SENSOR_DATA_CORRUPTED);
    EXPECT_EQ(result.matched, 0u);
    // A terminated user id of 300 bytes is refused just the same, being too long.
    Bytes huge(300, 'a');
    huge.back() = 0;
    EXPECT_EQ(identify(identifyReply(tuid, 5, Bytes(), enrolmentPayload(tuid, huge, le32Bytes(2))), &result),
              KRO_RESULT_SENSOR_DATA_CORRUPTED);
    Bytes value;
    // After the refused identify, no user id is served.
    EXPECT_EQ(client.getResult(session, VUM_RESULT_USER_ID, &value), KRO_RESULT_GEN_BAD_PARAM);
}

TEST_F(AuthSession, SecondIdentifyReplacesTheFirstMatch) {
    MatcherAuthResult result = {};
    // The first match carries extra e1 and user id "a". The second carries no extra and user id
    // "bb".
    EXPECT_EQ(0u, identify(identifyReply(tuidOf(1), 5, hex("e1"), enrolmentPayload(tuidOf(1), userId("a"), le32Bytes(1))),
                           &result));
    EXPECT_EQ(0u, identify(identifyReply(tuidOf(2), 5, Bytes(), enrolmentPayload(tuidOf(2), userId("bb"), le32Bytes(2))),
                           &result));
    Bytes value;
    EXPECT_EQ(0u, client.getResult(session, VUM_RESULT_USER_ID, &value));
    EXPECT_EQ(value, userId("bb"));
    // The blob call succeeds and is empty: the first match's extra does not survive the second
    // identify.
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_MATCH_EXTRA, &value));
    EXPECT_TRUE(value.empty());
}

TEST_F(AuthSession, OversizedNonceIsRefusedBeforeSending) {
    MatcherAuthResult result = {};
    client.sensor.secureBioNonce = Bytes(300, 1);  // larger than any nonce the module sends
    // The 300-byte nonce is refused with BAD_PARAM before any command 153 goes out, so the
    // scripted reply is never used.
    EXPECT_EQ(identify(identifyReply(tuidOf(1), 0), &result), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(client.sensor.countOf(153), 0u);
}

TEST_F(AuthSession, ResultQueries) {
    Bytes out(16, 0);
    BlobData blob = {0, nullptr};
    // With no match yet, the user id is BAD_PARAM even before the null buffer is checked. A null
    // blob for the TUID is NULL_POINTER.
    EXPECT_EQ(client.ops.pfnAuthGetResult(session, VUM_RESULT_USER_ID, nullptr, &blob), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(client.ops.pfnAuthGetResult(session, VUM_RESULT_TUID, nullptr, nullptr), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(client.ops.pfnAuthGetResult(session, VUM_RESULT_SUB_ID, nullptr, nullptr), KRO_RESULT_GEN_BAD_PARAM);
    blob = {7, out.data()};
    // An unknown id answers 0 and leaves the caller's length of 7 unchanged.
    EXPECT_EQ(client.ops.pfnAuthGetResult(session, 4242, nullptr, &blob), 0u);
    EXPECT_EQ(blob.length, 7u);

    MatcherAuthResult result = {};
    ASSERT_EQ(0u, identify(identifyReply(tuidOf(7), 3, Bytes(), enrolmentPayload(tuidOf(7), userId("x"), le32Bytes(1))),
                           &result));
    blob = {0, nullptr};
    // The two-call protocol getResult uses: a zero length returns BUFFER_TOO_SMALL and sets the
    // needed length, 16 for a TUID. A length without a buffer is NULL_POINTER, and a sized buffer
    // receives the TUID.
    EXPECT_EQ(client.ops.pfnAuthGetResult(session, VUM_RESULT_TUID, nullptr, &blob), KRO_RESULT_GEN_BUFFER_TOO_SMALL);
    EXPECT_EQ(blob.length, 16u);
    EXPECT_EQ(client.ops.pfnAuthGetResult(session, VUM_RESULT_TUID, nullptr, &blob), KRO_RESULT_GEN_NULL_POINTER);
    blob.pData = out.data();
    EXPECT_EQ(client.ops.pfnAuthGetResult(session, VUM_RESULT_TUID, nullptr, &blob), 0u);
    EXPECT_EQ(out, tuidOf(7));
}

// ---- parameters and lifecycle ------------------------------------------------------------------

TEST(MatcherModule, DefinitionAndParameters) {
    // Indices 0 and 1 give the same definition, and index 2 gives none.
    EXPECT_EQ(vumGetModuleDef(0), vumGetModuleDef(1));
    EXPECT_EQ(vumGetModuleDef(2), nullptr);
    const VumModuleDef* def = vumGetModuleDef(0);
    EXPECT_STREQ(def->name, "Mis Matcher Module");
    EXPECT_STREQ(def->version, "tarn/sw/prerelease/6_0_9_1132_20201215-0-gbf719ff");
    EXPECT_EQ(def->iface.version, 0x10000u);

    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    const VumModuleInterface& ops = client.ops;
    u32 value = 77;
    // Parameter ids 0 and 23 are known but unimplemented, and 24 is out of range. Neither answer
    // writes the output, which keeps 77.
    EXPECT_EQ(ops.pfnGetParameter(client.module, 0, &value), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(ops.pfnGetParameter(client.module, 23, &value), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(ops.pfnGetParameter(client.module, 24, &value), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(ops.pfnSetParameter(client.module, 2, 5), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    // A nonce size above VUM_MAX_NONCE_SIZE is refused.
    EXPECT_EQ(ops.pfnSetParameter(client.module, VUM_PARAM_NONCE_SIZE, VUM_MAX_NONCE_SIZE + 1), KRO_RESULT_GEN_BAD_PARAM);

    Bytes untouched(8, 0xEE);
    BlobData blob = {8, untouched.data()};
    // With no enrolment or match, these blobs are denied, and the caller's buffer and length are
    // left as they were.
    EXPECT_EQ(ops.pfnGetParameterBlob(client.module, VUM_PARAM_BLOB_ENROLL_TUID, &blob), KRO_RESULT_GEN_OPERATION_DENIED);
    EXPECT_EQ(ops.pfnGetParameterBlob(client.module, VUM_PARAM_BLOB_MATCH_EXTRA, &blob), KRO_RESULT_GEN_OPERATION_DENIED);
    EXPECT_EQ(blob.length, 8u);
    EXPECT_EQ(untouched, Bytes(8, 0xEE));
    // Blob id 8 is unimplemented, and 10 is out of range.
    EXPECT_EQ(ops.pfnGetParameterBlob(client.module, 8, &blob), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(ops.pfnGetParameterBlob(client.module, 10, &blob), KRO_RESULT_GEN_BAD_PARAM);

    Bytes record;
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_STATUS_RECORD, &record));
    // Right after init, the status record is 52 zero bytes, served from a module buffer that
    // getBlob releases.
    EXPECT_EQ(record, Bytes(52, 0));
    Bytes sixty(60, 0xEE);
    blob = {60, sixty.data()};
    // A 60-byte caller buffer receives the record, and its length is cut to 52.
    EXPECT_EQ(0u, ops.pfnGetParameterBlob(client.module, VUM_PARAM_BLOB_STATUS_RECORD, &blob));
    EXPECT_EQ(blob.length, 52u);
    Bytes forty(40, 0xEE);
    blob = {40, forty.data()};
    // A 40-byte buffer is too short and is refused with BAD_PARAM. Its length stays 40.
    EXPECT_EQ(ops.pfnGetParameterBlob(client.module, VUM_PARAM_BLOB_STATUS_RECORD, &blob), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(blob.length, 40u);

    BlobData empty = {0, untouched.data()};
    // A zero-length sensor interface blob is refused.
    EXPECT_EQ(ops.pfnSetParameterBlob(client.module, VUM_PARAM_BLOB_SENSOR_INTERFACE, &empty), KRO_RESULT_GEN_BAD_PARAM);
    blob = {8, untouched.data()};
    EXPECT_EQ(ops.pfnSetParameterBlob(client.module, 3, &blob), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    // Release takes id 0, the id getBlob passes. Id 1 is BAD_PARAM.
    EXPECT_EQ(ops.pfnReleaseBlob(client.module, 1, &blob), KRO_RESULT_GEN_BAD_PARAM);

    char version[4] = {'x', 'x', 'x', 'x'};
    // A one-byte buffer receives only the terminating zero, and the call still succeeds.
    EXPECT_EQ(0u, ops.pfnGetVersionString(client.module, version, 1));
    EXPECT_EQ(version[0], '\0');
    // A zero-byte buffer is refused.
    EXPECT_EQ(ops.pfnGetVersionString(client.module, version, 0), KRO_RESULT_GEN_BAD_PARAM);
}

TEST(MatcherModule, TemplateHandles) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    const VumModuleInterface& ops = client.ops;
    MisTemplate* handle = nullptr;
    Bytes big(17, 1);
    // A template is a 16-byte TUID. Seventeen bytes are refused, and no handle is made.
    EXPECT_EQ(ops.pfnDeserializeTemplate(client.module, big.data(), 17, &handle), KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(0u, ops.pfnDeserializeTemplate(client.module, big.data(), 16, &handle));
    EXPECT_EQ(0u, ops.pfnReleaseTemplate(client.module, handle));
    // Releasing a null handle is a no-op that succeeds.
    EXPECT_EQ(0u, ops.pfnReleaseTemplate(client.module, nullptr));
    u32 size = 0;
    // Serialising with no template answers 0, and a null module answers NULL_POINTER.
    EXPECT_EQ(0u, ops.pfnSerializeTemplate(client.module, nullptr, nullptr, &size));
    EXPECT_EQ(ops.pfnSerializeTemplate(nullptr, nullptr, nullptr, &size), KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(0u, ops.pfnSerializeHandleCheck(client.module, nullptr, 0, nullptr));

    MisEnrollSession* session = nullptr;
    ASSERT_EQ(0u, ops.pfnEnrollStart(client.module, &session));
    // The enrolment's template, save and restore are unimplemented.
    EXPECT_EQ(ops.pfnEnrollGetTemplate(session, &handle), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(0u, ops.pfnReleaseTemplate(client.module, handle));
    EXPECT_EQ(ops.pfnEnrollSessionSave(session, nullptr), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(ops.pfnEnrollSessionRestore(session, nullptr), KRO_RESULT_GEN_NOT_IMPLEMENTED);
    EXPECT_EQ(0u, ops.pfnEnrollFinish(session));
}

TEST(MatcherModule, NullArgumentsNeverAnswerSuccess) {
    const VumModuleInterface& ops = vumGetModuleDef(0)->iface;
    MisModuleContext* module = nullptr;
    // This module gets no sensor blobs, unlike MatcherClient::init.
    ASSERT_EQ(0u, ops.pfnInitModule(&module));
    BlobData b = {0, nullptr};
    MatcherAuthResult result = {};
    MisEnrollSession* enrol = nullptr;
    MisAuthSession* auth = nullptr;
    u32 value = 0;
    // Each call runs while the array is built, in row order, and is checked afterwards by name. A
    // null module is BAD_PARAM for the parameter calls and NULL_POINTER for the rest.
    struct Case {
        const char* name;
        u32 result;
        u32 expected;
    } cases[] = {
        {"init", ops.pfnInitModule(nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"getParameter", ops.pfnGetParameter(nullptr, 0, &value), KRO_RESULT_GEN_BAD_PARAM},
        {"getParameter value", ops.pfnGetParameter(module, 0, nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"setParameter", ops.pfnSetParameter(nullptr, 21, 0), KRO_RESULT_GEN_BAD_PARAM},
        {"getParameterBlob", ops.pfnGetParameterBlob(module, 5, nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"setParameterBlob", ops.pfnSetParameterBlob(module, 1, nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"enrollStart", ops.pfnEnrollStart(nullptr, &enrol), KRO_RESULT_GEN_NULL_POINTER},
        {"enrollStart out", ops.pfnEnrollStart(module, nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"enrollAddImage", ops.pfnEnrollAddImage(nullptr, nullptr, nullptr, nullptr, nullptr),
         KRO_RESULT_GEN_NULL_POINTER},
        {"enrollGetTemplate", ops.pfnEnrollGetTemplate(nullptr, nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"enrollFinish", ops.pfnEnrollFinish(nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"authStart", ops.pfnAuthStart(nullptr, &auth), KRO_RESULT_GEN_NULL_POINTER},
        {"authImageToTemplates", ops.pfnAuthImageToTemplates(nullptr, nullptr, &b, &b, 0, nullptr, nullptr, &result),
         KRO_RESULT_GEN_NULL_POINTER},
        {"authGetResult", ops.pfnAuthGetResult(nullptr, VUM_RESULT_TUID, nullptr, &b), KRO_RESULT_GEN_NULL_POINTER},
        {"authUpdateTemplate", ops.pfnAuthUpdateTemplate(nullptr, nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"authFinish", ops.pfnAuthFinish(nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"deserializeTemplate", ops.pfnDeserializeTemplate(module, nullptr, 0, nullptr), KRO_RESULT_GEN_NULL_POINTER},
        {"releaseBlob", ops.pfnReleaseBlob(module, 0, nullptr), KRO_RESULT_GEN_BAD_PARAM},
        {"getVersionString", ops.pfnGetVersionString(nullptr, nullptr, 0), KRO_RESULT_GEN_NULL_POINTER},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    // Sessions on a module without a sensor send nothing.
    EXPECT_EQ(ops.pfnEnrollStart(module, &enrol), KRO_RESULT_GEN_BAD_PARAM);
    // An identification session opens without a sensor.
    ASSERT_EQ(0u, ops.pfnAuthStart(module, &auth));
    // A null result pointer is checked first (NULL_POINTER). With a result pointer, the missing
    // sensor gives BAD_PARAM.
    EXPECT_EQ(ops.pfnAuthImageToTemplates(auth, nullptr, &b, &b, 0, nullptr, nullptr, nullptr),
              KRO_RESULT_GEN_NULL_POINTER);
    EXPECT_EQ(ops.pfnAuthImageToTemplates(auth, nullptr, &b, &b, 0, nullptr, nullptr, &result),
              KRO_RESULT_GEN_BAD_PARAM);
    EXPECT_EQ(0u, ops.pfnAuthFinish(auth));
    EXPECT_EQ(ops.pfnUninitModule(nullptr), KRO_RESULT_GEN_NULL_POINTER);
    // With the session finished, the module uninitialises cleanly.
    EXPECT_EQ(0u, ops.pfnUninitModule(module));
}

}  // namespace
