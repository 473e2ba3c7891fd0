// Engine parameters over fake modules: the routing of parameter ids by range, the
// engine's size protocol on the module blobs, the latency records and the wrapped
// calibration blob.
#include <cstring>

#include "fakeModules.h"
#include "logCapture.h"
#include "palCrypto.h"

namespace zelfake {
namespace {

// Fixture whose fake sensor and matcher hold fixed blobs; wrap, unwrap, get and set return only
// status codes or bytes, so each test checks routing without handling buffers itself.
class ParamTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Like this family's sensor module: get serves blobs 1, 8, 9; set serves 2, 8, 9.
        sensor().getBlobs = {{1, Bytes(18, 0x11)}, {8, Bytes(8, 0x88)}, {9, Bytes(32, 0x99)}};
        sensor().settable = {2, 8, 9};
        // The matcher's blobs 4, 6 and 7 hold 6, 4 and 5 bytes.
        matcher().blobs = {{4, Bytes(6, 0x44)}, {6, Bytes(4, 0x66)}, {7, Bytes(5, 0x77)}};
    }

    // Two-call size protocol: a zero-length, null output first answers BUFFER_TOO_SMALL with the
    // needed length in size.length; the second call fills a buffer of that size, and the result is
    // cut to the length written.
    Bytes wrap(const Bytes& plain) {
        BlobData in = {static_cast<u32>(plain.size()), const_cast<u8*>(plain.data())};
        BlobData noKey = {0, nullptr};
        BlobData size = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, palSecureWrap(&in, &size, &noKey, nullptr, 0));
        Bytes out(size.length);
        BlobData wrapped = blobOf(out);
        EXPECT_EQ(KRO_RESULT_OK, palSecureWrap(&in, &wrapped, &noKey, nullptr, 0));
        out.resize(wrapped.length);
        return out;
    }

    // One call: the plain output buffer is given the wrapped blob's own size, and the result is
    // cut to plain.length.
    Bytes unwrap(const Bytes& wrapped) {
        BlobData in = {static_cast<u32>(wrapped.size()), const_cast<u8*>(wrapped.data())};
        Bytes out(wrapped.size());
        BlobData plain = blobOf(out);
        BlobData noKey = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_OK, palSecureUnwrap(&in, &plain, &noKey, nullptr));
        out.resize(plain.length);
        return out;
    }

    // The 256 bytes hold every blob here, including the 124-byte latency record, so the status is
    // never BUFFER_TOO_SMALL; the bytes read are dropped.
    u32 get(u32 id) {
        Bytes buffer(256);
        BlobData out = blobOf(buffer);
        return zelGetParamBlob(hDevice, id, &out);
    }
    // The value is copied, so nothing the engine does to the input blob reaches the caller's
    // bytes.
    u32 set(u32 id, const Bytes& value) {
        Bytes copy = value;
        BlobData in = blobOf(copy);
        return zelSetParamBlob(hDevice, id, &in);
    }
};

// Used to begin an enrolment, which gives the engine a matcher handle for the ids from 200.
const ZelEnrollParams kEnrollParams = {0, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET,
                                       ZEL_ENROLL_PARAM_UNSET, 0, 0, ZEL_ENROLL_PARAM_UNSET};

// Each id is tried for get and set, with and without a running enrolment; the 300 row is refused
// in every column.
TEST_F(ParamTest, IdsAreRoutedByRange) {
    struct Row {
        u32 id;
        u32 get;                // without matcher handle
        u32 set;                // without matcher handle
        u32 setWithMatcher;     // during an enrolment
    };
    // Short names keep the table aligned: ok, bad (BAD_PARAM), none (NULL_POINTER), no
    // (NOT_IMPLEMENTED).
    const u32 ok = KRO_RESULT_OK, bad = KRO_RESULT_GEN_BAD_PARAM, none = KRO_RESULT_GEN_NULL_POINTER,
              no = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    // Ids 0, 100 and 200 are refused on set in every phase; 201 and 250 answer NULL_POINTER only
    // while no matcher handle exists.
    const Row rows[] = {
        {0, no, bad, bad},    {1, no, no, no},      {2, no, no, no},        {99, no, no, no},
        {100, no, bad, bad},  {101, no, ok, ok},    {105, no, no, no},      {150, no, no, no},
        {200, no, bad, bad},  {201, none, none, no}, {250, no, none, no},   {300, bad, bad, bad},
    };
    // A set of 105 carries wrapped data; this sensor module then refuses blob 6.
    const Bytes value = wrap(Bytes(12, 0x42));
    // First pass, no enrolment running.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.get, get(r.id));
        EXPECT_EQ(r.set, set(r.id, value));
    }
    // From here on the matcher handle exists, so 201 and 250 now reach the matcher and answer
    // NOT_IMPLEMENTED on set.
    ASSERT_EQ(ok, zelEnrollBegin(hDevice, &kEnrollParams));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.setWithMatcher, set(r.id, value));
    }
    // During the enrolment a get of 201 is served.
    EXPECT_EQ(ok, get(201));
    EXPECT_EQ(ok, zelEnrollFinish(hDevice));

    // Sensor ids need the device's sensor handle.
    zelDeviceClose(hDevice, 1);
    // The closed handle is dropped before openDevice fills hDevice again.
    hDevice = nullptr;
    // The reopened device then has a null sensor handle, so sets of ids 101 and 150 answer
    // NULL_POINTER.
    sensor().nullSensorHandle = true;
    openDevice();
    EXPECT_EQ(none, set(150, value));
    EXPECT_EQ(none, set(101, value));
    // Id 0 still answers BAD_PARAM, so its check comes before the sensor-handle check.
    EXPECT_EQ(bad, set(0, value));
}

// The blob is checked before the device handle: a null device with an empty blob answers BAD_PARAM
// and logs no handle error.
TEST_F(ParamTest, AnEmptyBlobIsRefusedBeforeTheHandle) {
    zeltest::LogCapture log;
    BlobData empty = {0, nullptr};
    Bytes one = {1};
    // A length of 1 with a null pointer is refused like an empty blob.
    BlobData noData = {1, nullptr};
    for (u32 id : {1u, 101u, 201u, 300u}) {
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelSetParamBlob(nullptr, id, &empty));
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelSetParamBlob(hDevice, id, &noData));
    }
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelSetParamBlob(hDevice, 101, nullptr));
    EXPECT_TRUE(log.contains("ERROR: Invalid paramBlob !"));
    EXPECT_FALSE(log.contains("Invalid ZEL handle."));
}

// Scalar get and set are never served: ids below 300 answer NOT_IMPLEMENTED and leave the output
// at 5; id 300, a null output or a null device answer BAD_PARAM.
TEST_F(ParamTest, ScalarParametersAreNotServed) {
    u32 value = 5;
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelGetParam(hDevice, 1, &value));
    EXPECT_EQ(5u, value);
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelSetParam(hDevice, 299, 1));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetParam(hDevice, 300, &value));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelSetParam(hDevice, 300, 1));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetParam(hDevice, 1, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetParam(nullptr, 1, &value));
}

// Id 103 carries sensor blob 1 (18 bytes) and id 107 carries blob 9 (32 bytes); the answered
// length is the blob's own size, not the buffer's.
TEST_F(ParamTest, ModuleBlobsFollowTheEngineSizeProtocol) {
    BlobData out = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelGetParamBlob(hDevice, 103, &out));
    EXPECT_EQ(18u, out.length);
    Bytes buffer(40, 0);
    out = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelGetParamBlob(hDevice, 103, &out));
    EXPECT_EQ(18u, out.length);
    EXPECT_EQ(Bytes(18, 0x11), Bytes(buffer.begin(), buffer.begin() + 18));
    // The blob is reset to the full 40 bytes: after the last call its length is 18, too small for
    // the 32 bytes of blob 9.
    out = blobOf(buffer);
    ASSERT_EQ(KRO_RESULT_OK, zelGetParamBlob(hDevice, 107, &out));
    EXPECT_EQ(32u, out.length);
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelGetParamBlob(hDevice, 108, &out));
    // A set of 107 arrives at the sensor as blob 9.
    ASSERT_EQ(KRO_RESULT_OK, set(107, Bytes(32, 0x17)));
    EXPECT_EQ((std::pair<u32, Bytes>(9, Bytes(32, 0x17))), sensor().blobsSet.back());
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelGetParamBlob(hDevice, 103, nullptr));
}

// The latency records announce 32 bytes for id 1 and 124 bytes for id 2 when asked with an empty
// blob.
TEST_F(ParamTest, LatencyRecordsAskForTheirSizeFirst) {
    BlobData out = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelGetParamBlob(hDevice, 1, &out));
    EXPECT_EQ(32u, out.length);
    out = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelGetParamBlob(hDevice, 2, &out));
    EXPECT_EQ(124u, out.length);
}

TEST_F(ParamTest, LatencyRecordsCarryTheStampsAndTheModulesRecords) {
    Bytes timings;
    for (u8 i = 1; i <= 20; ++i) timings.push_back(i);
    // The sensor's blob 4 supplies the 20 timing bytes that the capture record copies.
    sensor().getBlobs[4] = timings;
    // A capture, then a match and its post-processing.
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 0, 0, 0));
    ActionInfo action;
    u32 status = 0;
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, nullptr));
    // A full capture, match and post-process sets the device ticks that the records report.
    ZelMatchParam match = {2, 0, 0, 1, 1, 0};
    matcher().matchedByPass = {1};
    ASSERT_EQ(KRO_RESULT_OK, zelMatchImageToTemplates(hDevice, &match, 0, nullptr));
    ASSERT_EQ(KRO_RESULT_OK, zelMatchPostProcess(hDevice, nullptr));

    ZelLatencyPrfCaptureData capture;
    BlobData out = {sizeof(capture), reinterpret_cast<u8*>(&capture)};
    ASSERT_EQ(KRO_RESULT_OK, zelGetParamBlob(hDevice, 1, &out));
    const ZelRemoteDevice* remote = hDevice->pRemoteDevice;
    EXPECT_EQ(remote->captureDoneTick - remote->captureStartTick, capture.captureMs);
    EXPECT_EQ(0, memcmp(timings.data(), capture.sensorTimings, 20));
    EXPECT_EQ(0u, capture.reserved[0] | capture.reserved[1]);

    ZelLatencyPrfAuthData auth;
    // Filled with 0xEE first, so the zero reserved words show that the engine clears them.
    memset(&auth, 0xEE, sizeof(auth));
    out = {sizeof(auth), reinterpret_cast<u8*>(&auth)};
    ASSERT_EQ(KRO_RESULT_OK, zelGetParamBlob(hDevice, 2, &out));
    EXPECT_EQ(124u, out.length);
    EXPECT_EQ(remote->matchEndTick - remote->captureStartTick, auth.authMs);
    // The auth record embeds a capture record equal to the one read from id 1.
    EXPECT_EQ(0, memcmp(&capture, &auth.capture, sizeof(capture)));
    EXPECT_EQ(remote->templateFetchMs, auth.templateFetchMs);
    EXPECT_EQ(remote->matchMs, auth.matchMs);
    EXPECT_EQ(Bytes(52, 0x5C), Bytes(reinterpret_cast<u8*>(auth.matcherStatus),
                                     reinterpret_cast<u8*>(auth.matcherStatus) + 52));
    for (u32 word : auth.reserved) EXPECT_EQ(0u, word);
}

// Id 105 maps to sensor blob 6: a get returns it wrapped, and a set unwraps it before it reaches
// the sensor.
TEST_F(ParamTest, CalibrationTravelsWrappedBothWays) {
    const Bytes calibration = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    sensor().getBlobs[6] = calibration;
    sensor().settable.insert(6);

    BlobData out = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelGetParamBlob(hDevice, 105, &out));
    Bytes wrapped(out.length);
    out = blobOf(wrapped);
    ASSERT_EQ(KRO_RESULT_OK, zelGetParamBlob(hDevice, 105, &out));
    // The wrapped length written may be shorter than the announced one, so the buffer is cut to
    // it.
    ASSERT_LE(out.length, wrapped.size());
    wrapped.resize(out.length);
    EXPECT_EQ(calibration, unwrap(wrapped));

    // The set unwraps into a buffer of its own: the caller's blob stays wrapped.
    Bytes input = wrapped;
    BlobData in = blobOf(input);
    ASSERT_EQ(KRO_RESULT_OK, zelSetParamBlob(hDevice, 105, &in));
    // The caller's bytes and length are unchanged after the set.
    EXPECT_EQ(wrapped, input);
    EXPECT_EQ(wrapped.size(), in.length);
    EXPECT_EQ((std::pair<u32, Bytes>(6, calibration)), sensor().blobsSet.back());

    // Data that is not a wrap never reaches the sensor.
    zeltest::LogCapture log;
    Bytes junk(64, 0x33);
    in = blobOf(junk);
    EXPECT_NE(KRO_RESULT_OK, zelSetParamBlob(hDevice, 105, &in));
    EXPECT_TRUE(log.contains("WARNING: palSecureUnWrap() failed with status : "));
    // The junk set added nothing: only the earlier good set is recorded.
    EXPECT_EQ(1u, sensor().blobsSet.size());
}

// The default fake sensor has no blob 6 to get, so the engine logs the module's status 113 and
// answers NOT_IMPLEMENTED.
TEST_F(ParamTest, ThisSensorRefusesTheCalibrationBlob) {
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, get(105));
    EXPECT_TRUE(log.contains("ERROR: getParameterBlob() failed with status : 113"));
}

}  // namespace
}  // namespace zelfake
