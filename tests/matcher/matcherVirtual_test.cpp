// Matcher sessions end to end on the virtual sensor: the real sensor module and USB
// driver underneath, each touch captured as the engine captures it (FRAME_ACQ, the
// sensor's interrupts, FRAME_FINISH) and then added by the matcher; the enrolment
// committed through the storage module; identification of the last captured finger
// among offered templates, or among every template with the secure-bio nonce.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../storage/virtualStorageSensor.h"

using namespace zeltest;

namespace {

const VumModuleInterface& mis() { return vumGetModuleDef(0)->iface; }

class MatcherVirtual : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sensor.orbin.ready());
        ASSERT_EQ(0u, storage.init());
        ASSERT_EQ(0u, storage.open());
        ASSERT_EQ(0u, mis().pfnInitModule(&module));
        BlobData iface = {8, reinterpret_cast<u8*>(const_cast<VobModuleInterface*>(sensor.orbin.iface()))};
        BlobData handle = {8, reinterpret_cast<u8*>(sensor.orbin.handle())};
        ASSERT_EQ(0u, mis().pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_INTERFACE, &iface));
        ASSERT_EQ(0u, mis().pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_HANDLE, &handle));
    }
    void TearDown() override {
        if (enrolment != nullptr) {
            EXPECT_EQ(0u, mis().pfnEnrollFinish(enrolment));
        }
        if (auth != nullptr) {
            EXPECT_EQ(0u, mis().pfnAuthFinish(auth));
        }
        EXPECT_EQ(0u, mis().pfnUninitModule(module));
    }

    // One touch: the finger lands, the capture takes it, the matcher adds it.
    u32 touch(const vsensor::FingerTouch& finger, ZelEnrollStatus* pStatus) {
        EXPECT_EQ(0u, sensor.orbin.capture(finger));
        *pStatus = ZelEnrollStatus();
        return mis().pfnEnrollAddImage(enrolment, nullptr, nullptr, pStatus->matcherArea, pStatus);
    }
    Bytes enrolledTuid() {
        BlobData blob = {0, nullptr};
        EXPECT_EQ(0u, mis().pfnGetParameterBlob(module, VUM_PARAM_BLOB_ENROLL_TUID, &blob));
        Bytes out = blobBytes(blob);
        if (blob.pData != nullptr) mis().pfnReleaseBlob(module, 0, &blob);
        return out;
    }
    // A whole enrolment of the finger, committed under the name and finished.
    Bytes enrol(const std::string& name, uint32_t finger) {
        EXPECT_EQ(0u, mis().pfnEnrollStart(module, &enrolment));
        ZelEnrollStatus status = {};
        for (int i = 0; i < 10 && status.state != 2; ++i) EXPECT_EQ(0u, touch(fingerTouch(finger), &status));
        Bytes tuid = enrolledTuid();
        EXPECT_EQ(0u, storage.add(name, finger, tuid));
        EXPECT_EQ(0u, mis().pfnEnrollFinish(enrolment));
        enrolment = nullptr;
        return tuid;
    }
    // One identification of the finger on the sensor now, among the offered TUIDs
    // (none offered: every template).
    u32 identify(const std::vector<Bytes>& offered, MatcherAuthResult* pResult) {
        if (auth == nullptr) {
            EXPECT_EQ(0u, mis().pfnAuthStart(module, &auth));
        }
        std::vector<MisTemplate*> handles;
        for (const Bytes& tuid : offered) {
            MisTemplate* handle = nullptr;
            EXPECT_EQ(0u, mis().pfnDeserializeTemplate(module, tuid.data(), static_cast<u32>(tuid.size()), &handle));
            handles.push_back(handle);
        }
        *pResult = MatcherAuthResult();
        u32 result = mis().pfnAuthImageToTemplates(auth, nullptr, nullptr, nullptr, static_cast<u32>(handles.size()),
                                                   handles.empty() ? nullptr : handles.data(), nullptr, pResult);
        for (MisTemplate* handle : handles) mis().pfnReleaseTemplate(module, handle);
        return result;
    }
    // A match result through the engine's two calls.
    Bytes matchValue(u32 id) {
        BlobData blob = {0, nullptr};
        EXPECT_EQ(mis().pfnAuthGetResult(auth, id, nullptr, &blob), KRO_RESULT_GEN_BUFFER_TOO_SMALL);
        Bytes buffer(blob.length);
        blob.pData = buffer.data();
        EXPECT_EQ(0u, mis().pfnAuthGetResult(auth, id, nullptr, &blob));
        return buffer;
    }

    VirtualStorageSensor sensor;
    StorageClient storage{&sensor};
    MisModuleContext* module = nullptr;
    MisEnrollSession* enrolment = nullptr;
    MisAuthSession* auth = nullptr;
};

struct TouchCase {
    const char* name;
    vsensor::FingerTouch finger;
    u32 result;
    u32 state, progress, isRedundant, isRejected, isBadImage, isFixPatrnImage, quality;
};

TEST_F(MatcherVirtual, EnrolmentFromScriptedTouches) {
    ASSERT_EQ(0u, mis().pfnEnrollStart(module, &enrolment));
    const TouchCase cases[] = {
        {"accepted", fingerTouch(1, 80, 1), 0, 0, 25, 0, 0, 0, 0, 0},
        {"same placement again", fingerTouch(1, 85, 1), 305, 0, 25, 1, 1, 0, 0, 0},
        {"poor quality", fingerTouch(1, 20, 2), 305, 0, 25, 0, 1, 1, 0, 0},
        {"fixed pattern", fingerTouch(1, 80, 2, true), 305, 0, 25, 0, 1, 0, 1, 0},
        {"second view", fingerTouch(1, 90, 2), 0, 0, 50, 0, 0, 0, 0, 0},
        {"third view", fingerTouch(1, 70, 3), 0, 0, 75, 0, 0, 0, 0, 0},
        {"fourth view completes", fingerTouch(1, 60, 4), 0, 2, 100, 0, 0, 0, 0, 75},  // (80+90+70+60)/4
    };
    for (const TouchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZelEnrollStatus status;
        EXPECT_EQ(touch(c.finger, &status), c.result);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.progress, c.progress);
        EXPECT_EQ(status.isRedundant, c.isRedundant);
        EXPECT_EQ(status.isRejected, c.isRejected);
        EXPECT_EQ(status.isBadImage, c.isBadImage);
        EXPECT_EQ(status.isFixPatrnImage, c.isFixPatrnImage);
        EXPECT_EQ(status.quality, c.quality);
    }
    Bytes tuid = enrolledTuid();
    ASSERT_EQ(tuid.size(), 16u);
    EXPECT_NE(tuid, Bytes(16, 0));
    // Nothing goes into a complete enrolment; it is committed, then finished.
    ZelEnrollStatus status;
    EXPECT_EQ(touch(fingerTouch(1), &status), KRO_RESULT_GEN_OPERATION_DENIED);
    ASSERT_EQ(0u, storage.add("ann", 1, tuid));
    auto list = storage.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, tuid);
    EXPECT_EQ(sensor.protocolFaults(), 0u);
}

// The finish of a committed enrolment whose reply is cut after the sensor ended the
// enrolment: the finish answers 0 (asked once more, the sensor says nothing runs) and
// frees the session, so the module is free again; the enrolment stays stored.
TEST_F(MatcherVirtual, AFinishWhoseReplyIsLostIsAnsweredByTheSensor) {
    ASSERT_EQ(0u, mis().pfnEnrollStart(module, &enrolment));
    ZelEnrollStatus status = {};
    for (int i = 0; i < 10 && status.state != 2; ++i) ASSERT_EQ(0u, touch(fingerTouch(1), &status));
    const Bytes tuid = enrolledTuid();
    ASSERT_EQ(0u, storage.add("ann", 1, tuid));
    sensor.orbin.scenario().truncateReply(150, 1);
    EXPECT_EQ(0u, mis().pfnEnrollFinish(enrolment));
    enrolment = nullptr;  // freed: TearDown's uninit finds the module free
    auto list = storage.enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tuid, tuid);
    EXPECT_EQ(sensor.protocolFaults(), 0u);
}

TEST_F(MatcherVirtual, AnImageIsAddedOnceAndOnlyAfterACapture) {
    ASSERT_EQ(0u, mis().pfnEnrollStart(module, &enrolment));
    ZelEnrollStatus status = {};
    EXPECT_EQ(mis().pfnEnrollAddImage(enrolment, nullptr, nullptr, status.matcherArea, &status),
              KRO_RESULT_SENSOR_FRAME_NOT_READY);
    ASSERT_EQ(0u, touch(fingerTouch(1), &status));
    EXPECT_EQ(mis().pfnEnrollAddImage(enrolment, nullptr, nullptr, status.matcherArea, &status),
              KRO_RESULT_SENSOR_FRAME_NOT_READY);
    EXPECT_EQ(status.progress, 25u);
}

TEST_F(MatcherVirtual, MixedFingersFailAtCompletion) {
    ASSERT_EQ(0u, mis().pfnEnrollStart(module, &enrolment));
    ZelEnrollStatus status;
    for (uint32_t finger : {1u, 1u, 1u}) ASSERT_EQ(0u, touch(fingerTouch(finger), &status));
    EXPECT_EQ(touch(fingerTouch(2), &status), KRO_RESULT_MATCHER_ENROLL_FAILED);
    EXPECT_EQ(status.state, 0xFFFFFFFFu);
    EXPECT_EQ(status.progress, 100u);
    EXPECT_EQ(enrolledTuid(), Bytes(16, 0));  // the sensor names no template
    // No template to commit.
    EXPECT_EQ(storage.add("ann", 1, tuidOf(0x31)), KRO_RESULT_GEN_OPERATION_DENIED);
    EXPECT_TRUE(storage.enumerate().empty());
}

TEST_F(MatcherVirtual, FourthFixedPatternEndsTheEnrolment) {
    ASSERT_EQ(0u, mis().pfnEnrollStart(module, &enrolment));
    const vsensor::FingerTouch fixedPattern = fingerTouch(1, 80, vsensor::FingerTouch::kNewPlacement, true);
    ZelEnrollStatus status;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0u, touch(fingerTouch(1), &status));  // accepted images in between do not help
        EXPECT_EQ(touch(fixedPattern, &status), KRO_RESULT_MATCHER_ADD_IMAGE_FAILED);
        EXPECT_EQ(status.isFixPatrnImage, 1u);
    }
    EXPECT_EQ(touch(fixedPattern, &status), KRO_RESULT_MATCHER_ENROLL_FAILED);
}

TEST_F(MatcherVirtual, TheScenarioSetsTheTouchesAnEnrolmentNeeds) {
    std::string error;
    ASSERT_TRUE(sensor.orbin.scenario().runScript("enrol-touches 2\n", &error)) << error;
    ASSERT_EQ(0u, mis().pfnEnrollStart(module, &enrolment));
    ZelEnrollStatus status;
    ASSERT_EQ(0u, touch(fingerTouch(5), &status));
    EXPECT_EQ(status.progress, 50u);
    ASSERT_EQ(0u, touch(fingerTouch(5), &status));
    EXPECT_EQ(status.state, 2u);
    EXPECT_EQ(status.progress, 100u);
}

TEST_F(MatcherVirtual, IdentifiesTheSameFingerAmongTheOfferedTemplates) {
    Bytes ann = enrol("ann", 1);
    Bytes bo = enrol("bo", 2);
    MatcherAuthResult result;

    ASSERT_EQ(0u, sensor.orbin.capture(fingerTouch(2, 70)));
    ASSERT_EQ(0u, identify({ann, bo}, &result));
    EXPECT_EQ(result.matched, 1u);
    EXPECT_GT(static_cast<int32_t>(result.matchScore), 0);
    EXPECT_EQ(matchValue(VUM_RESULT_TUID), bo);
    EXPECT_EQ(matchValue(VUM_RESULT_USER_ID), userId("bo"));
    EXPECT_EQ(matchValue(VUM_RESULT_SUB_ID), le32Bytes(2));
    // The identify frame: [153][u32 1][u32 32][u32 0][ann][bo].
    const Bytes& frame = sensor.orbin.exchanges.back().request;
    Bytes expected = hex("99" "01000000" "20000000" "00000000");
    putBytes(&expected, ann);
    putBytes(&expected, bo);
    EXPECT_EQ(frame, expected);

    // The same finger, its template not offered: no match.
    ASSERT_EQ(0u, identify({ann}, &result));
    EXPECT_EQ(result.matched, 0u);
    EXPECT_EQ(result.matchScore, 0u);
    // A stranger: no match among either.
    ASSERT_EQ(0u, sensor.orbin.capture(fingerTouch(9)));
    ASSERT_EQ(0u, identify({ann, bo}, &result));
    EXPECT_EQ(result.matched, 0u);
    // A known finger in a poor image: no match.
    ASSERT_EQ(0u, sensor.orbin.capture(fingerTouch(1, 20)));
    ASSERT_EQ(0u, identify({ann, bo}, &result));
    EXPECT_EQ(result.matched, 0u);
    EXPECT_EQ(sensor.protocolFaults(), 0u);
    EXPECT_TRUE(sensor.orbin.inSecureSession());  // every frame went protected
}

TEST_F(MatcherVirtual, IdentifiesAgainstEveryTemplateWithTheNonce) {
    enrol("ann", 1);
    Bytes bo = enrol("bo", 2);
    Bytes nonce(32);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xC0 + i);
    BlobData nonceBlob = {32, nonce.data()};
    ASSERT_EQ(0u, VirtualOrbin::ops().pfnSetParameterBlob(sensor.orbin.handle(), VOB_PARAM_BLOB_SECURE_BIO_NONCE,
                                                          &nonceBlob));
    ASSERT_EQ(0u, sensor.orbin.capture(fingerTouch(2)));
    MatcherAuthResult result;
    ASSERT_EQ(0u, identify({}, &result));
    EXPECT_EQ(result.matched, 1u);
    EXPECT_EQ(matchValue(VUM_RESULT_TUID), bo);
    // The identify frame carries the nonce alone: [153][u32 1][u32 0][u32 32][nonce].
    Bytes expected = hex("99" "01000000" "00000000" "20000000");
    putBytes(&expected, nonce);
    EXPECT_EQ(sensor.orbin.exchanges.back().request, expected);
    // The extra data: SHA-256 over the nonce and the matched TUID, computed here apart.
    Bytes input = nonce;
    putBytes(&input, bo);
    Bytes digest(32);
    unsigned int size = 0;
    ASSERT_EQ(1, EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr));
    BlobData extra = {0, nullptr};
    ASSERT_EQ(0u, mis().pfnGetParameterBlob(module, VUM_PARAM_BLOB_MATCH_EXTRA, &extra));
    EXPECT_EQ(blobBytes(extra), digest);
    mis().pfnReleaseBlob(module, 0, &extra);
}

}  // namespace
