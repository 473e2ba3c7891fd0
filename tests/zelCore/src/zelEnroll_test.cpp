// Engine enrolment over the fake matcher: binding, the matcher parameters, the
// add-image status record and the TUID at completion, and the template request.
#include <cstring>

#include "fakeModules.h"
#include "logCapture.h"

namespace zelfake {
namespace {

// Sentinel for a parameter word the caller leaves unset; the tests below show that most unset
// fields send no matcher parameter at all.
const u32 U = ZEL_ENROLL_PARAM_UNSET;
// Parameters with the first, sixth and seventh fields at zero and the rest unset; the first test
// traces them to exactly the words {2,0}, {23,0} and the fixed {9,2}.
const ZelEnrollParams kConsoleParams = {0, U, U, U, U, 0, 0, U};

class EnrollTest : public EngineTest {
protected:
    // Runs one whole capture (start, one process call, finish) so that the engine holds a captured
    // image for add-image to use.
    void capture() {
        ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 12, 0, 0));
        ActionInfo action;
        u32 status = 0;
        ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, nullptr));
        ASSERT_EQ(KRO_RESULT_OK, zelCaptureFinish(hDevice, 0));
    }
};

// Traced field by field, {U,1,2,3,4,5,6,7} maps to words 2←U, 5←1, 4←2, 3←3, 8←4, 23←5, 21←6 and
// 7←7, with word 9 always 2; a zero seventh field sends no word 21.
TEST_F(EnrollTest, BeginBindsTheMatcherAndSendsTheSetWords) {
    using Params = std::vector<std::pair<u32, u32>>;
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &kConsoleParams));
    EXPECT_EQ((Params{{2, 0}, {23, 0}, {9, 2}}), matcher().params);
    // Exactly two blobs are bound: id 1 carries the loaded module's interface and id 2 the remote
    // device's sensor handle, compared by address.
    ASSERT_EQ(2u, matcher().blobsSet.size());
    EXPECT_EQ((std::pair<u32, const void*>(1, &g_pZelContext->pModuleDef->iface)), matcher().blobsSet[0]);
    EXPECT_EQ((std::pair<u32, const void*>(2, hDevice->pRemoteDevice->hSensor)), matcher().blobsSet[1]);
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));

    // Word 0 goes out even unset; the nonce size is set before the session starts.
    matcher().params.clear();
    // The call log is cleared so the order check below sees only calls made by the second begin.
    callLog().clear();
    const ZelEnrollParams all = {U, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &all));
    EXPECT_EQ((Params{{21, 6}, {2, U}, {3, 3}, {4, 2}, {5, 1}, {7, 7}, {8, 4}, {23, 5}, {9, 2}}), matcher().params);
    EXPECT_LT(callIndex("matcher.setParameter"), callIndex("matcher.enrollStart"));
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));
    // A null parameter record is refused before anything is bound.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelEnrollBegin(hDevice, nullptr));
}

// While one enrolment is open, a second begin is denied without starting another matcher session;
// the first still finishes normally.
TEST_F(EnrollTest, ASecondBeginAnswers104AndTheFirstGoesOn) {
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &kConsoleParams));
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, zelEnrollBegin(hDevice, &kConsoleParams));
    EXPECT_EQ(1u, callCount("matcher.enrollStart"));
    EXPECT_EQ(1, matcher().liveEnrollSessions);
    EXPECT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));
    zeltest::LogCapture log;
    // After the first finish the enrolment context is gone, so a second finish reports a null
    // pointer and logs it.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelEnrollFinish(hDevice));
    EXPECT_TRUE(log.contains("ERROR: Null pointer received."));
}

// Each failure path must release the matcher module it loaded: a failing session start and a
// failing blob binding both leave no live module and no enrolment context.
TEST_F(EnrollTest, AFailedStartLeavesNothingBound) {
    matcher().status["enrollStart"] = KRO_RESULT_SENSOR_MALFUNCTIONED;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelEnrollBegin(hDevice, &kConsoleParams));
    EXPECT_EQ(nullptr, hDevice->pRemoteDevice->pEnrollCtx);
    EXPECT_EQ(0, matcher().liveModules);
    matcher().status.clear();
    matcher().status["setParameterBlob"] = KRO_RESULT_GEN_BAD_PARAM;
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelEnrollBegin(hDevice, &kConsoleParams));
    EXPECT_TRUE(log.contains("ERROR: Failed to set sensor interface (111)"));
    EXPECT_EQ(0, matcher().liveModules);
}

// Add-image needs a captured image, so a call before capture() fails with a null pointer.
TEST_F(EnrollTest, ImagesAreAddedUntilTheTemplateIsComplete) {
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &kConsoleParams));
    ZelEnrollStatus status;
    Bytes tuid(20, 0);
    BlobData tuidBlob = blobOf(tuid);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelEnrollAddImage(hDevice, &status, &tuidBlob));
    EXPECT_TRUE(log.contains("ERROR: Capture context or image is null"));

    capture();
    // Each add-image call consumes one scripted step of status, state and progress: more images, a
    // rejected image, then completion with state 2 at 100.
    matcher().addSteps = {{KRO_RESULT_OK, 0, 25},
                          {KRO_RESULT_MATCHER_ADD_IMAGE_FAILED, 0, 25},
                          {KRO_RESULT_OK, 2, 100}};
    // The record is filled with 0xFF first, so the zero fields checked below prove that the engine
    // clears it before filling it in.
    memset(&status, 0xFF, sizeof(status));
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollAddImage(hDevice, &status, &tuidBlob));
    EXPECT_EQ(25u, status.progress);
    EXPECT_EQ(0u, status.isRejected);  // the record starts from zeros
    EXPECT_EQ(0u, status.quality);
    EXPECT_TRUE(log.contains("STATUS: More images needed"));
    // A failed add is reported through both the return code and the record's isRejected flag.
    EXPECT_EQ(KRO_RESULT_MATCHER_ADD_IMAGE_FAILED, zelEnrollAddImage(hDevice, &status, &tuidBlob));
    EXPECT_EQ(1u, status.isRejected);
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollAddImage(hDevice, &status, &tuidBlob));
    EXPECT_EQ(2u, status.state);
    // Completion writes the matcher's 16-byte TUID into the front of the 20-byte buffer; with no
    // TUID set on the fake, it comes out as tuidOf(0xE1).
    EXPECT_EQ(tuidOf(0xE1), Bytes(tuid.begin(), tuid.begin() + 16));
    EXPECT_EQ(20u, tuidBlob.length);  // left as the caller set it
    EXPECT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));
}

// Three separate guards on completion: the add must succeed, the TUID must be exactly whole, and
// the caller's buffer must be long enough.
TEST_F(EnrollTest, CompletionNeedsASuccessfulAddAndAWholeTuid) {
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &kConsoleParams));
    capture();
    ZelEnrollStatus status;
    Bytes tuid(16, 0);
    BlobData tuidBlob = blobOf(tuid);

    // A failed add-image never completes the enrolment, whatever the record says.
    matcher().addSteps = {{KRO_RESULT_MATCHER_ENROLL_FAILED, 2, 100}};
    EXPECT_EQ(KRO_RESULT_MATCHER_ENROLL_FAILED, zelEnrollAddImage(hDevice, &status, &tuidBlob));
    // After a failed add the engine never asks the matcher for the TUID blob.
    EXPECT_EQ(0u, callCount("matcher.getParameterBlob"));

    // A TUID of the wrong length from the matcher is not copied.
    matcher().enrollTuid = Bytes(8, 0xE2);
    matcher().addSteps = {{KRO_RESULT_OK, 2, 100}};
    zeltest::LogCapture log;
    // An 8-byte TUID is reported as a sensor malfunction, and the caller's zeroed buffer stays
    // untouched.
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelEnrollAddImage(hDevice, &status, &tuidBlob));
    EXPECT_TRUE(log.contains("ERROR: Invalid tuid length (8)"));
    EXPECT_EQ(Bytes(16, 0), tuid);

    // A caller buffer shorter than the TUID gets nothing.
    matcher().enrollTuid = tuidOf(0xE3);
    matcher().addSteps = {{KRO_RESULT_OK, 2, 100}};
    Bytes small(8, 0);
    BlobData smallBlob = blobOf(small);
    // The 16-byte TUID does not fit an 8-byte buffer, so the call fails and nothing is written.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelEnrollAddImage(hDevice, &status, &smallBlob));
    EXPECT_EQ(Bytes(8, 0), small);
    // A null status record is rejected as a bad parameter.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelEnrollAddImage(hDevice, nullptr, &tuidBlob));
    EXPECT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));
}

// With no enrolment open the request fails with a null pointer; once an enrolment is open it
// succeeds but only records the ids.
TEST_F(EnrollTest, TheTemplateRequestRecordsTheIdsAndHandsOutNothing) {
    Bytes sub = subIdOf(4), user = userId("carol"), tpl = {1, 2, 3};
    BlobData subBlob = blobOf(sub), userBlob = blobOf(user), tplBlob = blobOf(tpl);
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelGetTemplate(hDevice, &subBlob, &userBlob, &tplBlob));
    ASSERT_EQ(KRO_RESULT_OK, zelEnrollBegin(hDevice, &kConsoleParams));
    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, zelGetTemplate(hDevice, &subBlob, &userBlob, &tplBlob));
    EXPECT_TRUE(log.contains("ERROR: Serialized template data empty"));
    // With no serialised template, the output blob keeps its length and bytes.
    EXPECT_EQ(3u, tplBlob.length);
    EXPECT_EQ((Bytes{1, 2, 3}), tpl);
    // The sub-id is copied into the enrolment context and the user id into the authentication
    // session's result.
    EXPECT_EQ(sub, bytesOf(hDevice->pRemoteDevice->pEnrollCtx->subId));
    EXPECT_EQ(user, bytesOf(hDevice->pRemoteDevice->pAuthSessionCtx->result.userId));
    BlobData empty = {0, nullptr};
    // An empty sub-id, an empty user id or a null output is refused as a bad parameter.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetTemplate(hDevice, &empty, &userBlob, &tplBlob));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetTemplate(hDevice, &subBlob, &empty, &tplBlob));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetTemplate(hDevice, &subBlob, &userBlob, nullptr));
    EXPECT_EQ(KRO_RESULT_OK, zelEnrollFinish(hDevice));
}

}  // namespace
}  // namespace zelfake
