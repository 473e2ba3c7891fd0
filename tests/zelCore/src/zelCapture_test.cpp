// Engine capture, events and pairing over the fake sensor module: the resumable
// steps, the capture context and its image, the metrics, and the event buffer rules.
#include <cstring>

#include "fakeModules.h"
#include "logCapture.h"

namespace zelfake {
namespace {

using CaptureTest = EngineTest;

// An image header: frame word, two info words, the two dimensions and the format byte.
Bytes imageHeader(u32 frame, u32 info1, u32 info2, u16 dim0, u16 dim1, u8 format) {
    // The header is 24 bytes: the frame word at offset 0, the info words at 4 and 8, and the two
    // 16-bit dimensions at 12 and 14, all copied in host byte order, with the format byte at 20;
    // bytes 16 to 19 and 21 to 23 stay zero.
    Bytes h(24, 0);
    memcpy(&h[0], &frame, 4);
    memcpy(&h[4], &info1, 4);
    memcpy(&h[8], &info2, 4);
    memcpy(&h[12], &dim0, 2);
    memcpy(&h[14], &dim1, 2);
    h[20] = format;
    return h;
}

TEST_F(CaptureTest, ACaptureRunsToItsImageAndMetrics) {
    sensor().captureStartRepeats = 2;  // the engine repeats start, get-image and finish itself
    sensor().getImageRepeats = 1;
    sensor().finishRepeats = 1;
    sensor().image = imageHeader(0x51, 0, 0, 112, 88, 'P');
    // Each step gives the result, the action and the status of one zelCaptureProcess call, in
    // order: the first hands back action 1, the second status 2, and the last status 3, which is
    // the step that makes the engine fetch the image.
    sensor().processSteps = {{KRO_RESULT_OK, 1, 1}, {KRO_RESULT_OK, 2, 2}, {KRO_RESULT_OK, 0, 3}};
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 12, 1, 0));
    // With two repeats the fake needs three start calls in all: the first call plus two repeats,
    // which the engine makes itself within a single zelCaptureStart.
    EXPECT_EQ(3u, callCount("sensor.captureStart"));
    EXPECT_EQ(12u, sensor().captureArgs[0]);
    EXPECT_EQ(1u, sensor().captureArgs[1]);

    ActionInfo action;
    u32 status = 0;
    // The caller offers 16 bytes for the raw frame; the length coming back as 0 shows that none of
    // it was filled.
    Bytes raw(16, 0xFF);
    BlobData rawBlob = blobOf(raw);
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, &rawBlob));
    EXPECT_EQ(1u, action.action);
    EXPECT_EQ(0u, rawBlob.length);  // raw frames are never handed out
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, nullptr));
    EXPECT_EQ(2u, status);
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, nullptr));
    EXPECT_EQ(3u, status);
    // The image is fetched once and repeated once, and only on the third step, the one with status
    // 3.
    EXPECT_EQ(2u, callCount("sensor.captureGetImage"));

    // Finishing with 0 keeps the capture context, so the metrics below are still read from the
    // held image.
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureFinish(hDevice, 0));
    EXPECT_EQ(2u, callCount("sensor.captureFinish"));
    // The image outlives a finish that keeps it.
    ZelImageMetrics metrics;
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureGetImageMetrics(hDevice, &metrics));
    // The dimensions come from offsets 12 and 14, and the quality from the frame word at offset 0
    // (0x51 here), so each field traces back to a distinct header slot.
    EXPECT_EQ(112u, metrics.imageDim0);
    EXPECT_EQ(88u, metrics.imageDim1);
    EXPECT_EQ(0x51u, metrics.imageQuality);
    EXPECT_EQ(80u, metrics.imageCoverage);
    EXPECT_EQ(0u, metrics.imageInfo1);
    EXPECT_EQ(0u, metrics.imageInfo2);

    // Finishing with 1 drops the context, so the repeat finish and the metrics call that follow
    // both find nothing and answer GEN_NULL_POINTER.
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureFinish(hDevice, 1));
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelCaptureFinish(hDevice, 1));
    EXPECT_TRUE(log.contains("WARNING: No pending capture operation."));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelCaptureGetImageMetrics(hDevice, &metrics));
}

TEST_F(CaptureTest, AnImageReportWithoutCaptureContextIsRefused) {
    // The sensor reports an image although no capture was started here.
    sensor().processSteps = {{KRO_RESULT_OK, 0, 3}};
    ActionInfo action;
    u32 status = 0;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelCaptureProcess(hDevice, &action, &status, nullptr));
    EXPECT_EQ(0u, callCount("sensor.captureGetImage"));
}

TEST_F(CaptureTest, MetricsNeedAWholeImageHeader) {
    // Twenty bytes is four short of the 24-byte header; the start and the process step still
    // succeed, and only the metrics read rejects the image.
    sensor().image = Bytes(20, 1);  // shorter than the header
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 0, 0, 0));
    ActionInfo action;
    u32 status = 0;
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, nullptr));
    ZelImageMetrics metrics;
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelCaptureGetImageMetrics(hDevice, &metrics));
    EXPECT_TRUE(log.contains("ERROR: NULL imageData and pCaptureCtx"));
    // A null output is a parameter error, checked separately from the missing-image case above.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelCaptureGetImageMetrics(hDevice, nullptr));
}

TEST_F(CaptureTest, FailingStepsKeepTheCaptureAsItWas) {
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureStart(hDevice, 0, 0, 0));
    ActionInfo action;
    u32 status = 0;
    ASSERT_EQ(KRO_RESULT_OK, zelCaptureProcess(hDevice, &action, &status, nullptr));
    // The context pointer is kept so the failing start and finish below can be shown to leave the
    // very same context in place.
    ZelCaptureContext* held = hDevice->pRemoteDevice->pCaptureCtx;

    sensor().status["captureStart"] = KRO_RESULT_SENSOR_UNAVAILABLE;
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, zelCaptureStart(hDevice, 0, 0, 0));
    EXPECT_EQ(held, hDevice->pRemoteDevice->pCaptureCtx);
    sensor().status["captureFinish"] = KRO_RESULT_SENSOR_MALFUNCTIONED;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelCaptureFinish(hDevice, 1));
    EXPECT_EQ(held, hDevice->pRemoteDevice->pCaptureCtx);
    // A failed process step passes the sensor's status through unchanged, while a null action
    // pointer is refused as a bad parameter.
    sensor().processSteps = {{KRO_RESULT_SENSOR_FRAME_NOT_READY, 0, 0}};
    EXPECT_EQ(KRO_RESULT_SENSOR_FRAME_NOT_READY, zelCaptureProcess(hDevice, &action, &status, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelCaptureProcess(hDevice, nullptr, &status, nullptr));
}

TEST_F(CaptureTest, SensorTestIsAPassThrough) {
    Bytes in = {1}, out(4);
    BlobData inBlob = blobOf(in), outBlob = blobOf(out);
    // The sensor's status is passed through as is, including NOT_IMPLEMENTED.
    sensor().status["sensorTest"] = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelSensorTestExec(hDevice, &inBlob, &outBlob));
    sensor().status["sensorTest"] = KRO_RESULT_OK;
    sensor().testRepeats = 2;
    EXPECT_EQ(KRO_RESULT_OK, zelSensorTestExec(hDevice, &inBlob, &outBlob));
    // Four calls: one for the failed attempt, then one plus two repeats for the successful one.
    EXPECT_EQ(4u, callCount("sensor.sensorTest"));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelSensorTestExec(hDevice, nullptr, &outBlob));
}

using EventTest = EngineTest;

TEST_F(EventTest, TheMaskIsKeptOnlyWhenTheSensorTakesIt) {
    u32 mask = 99;
    // The 99 written in beforehand is replaced, so before any configuration the stored mask is 0.
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceGetEventConfig(hDevice, &mask));
    EXPECT_EQ(0u, mask);
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceEventConfigure(hDevice, 0x7F));
    sensor().status["eventConfig"] = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    // The sensor refuses 0x2000, so the engine keeps 0x7F instead of storing the refused mask.
    EXPECT_EQ(KRO_RESULT_GEN_NOT_IMPLEMENTED, zelDeviceEventConfigure(hDevice, 0x2000));
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceGetEventConfig(hDevice, &mask));
    EXPECT_EQ(0x7Fu, mask);
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceGetEventConfig(hDevice, nullptr));
}

TEST_F(EventTest, ReadsCopyTheSensorsEventsIntoAFullSizeBuffer) {
    ZelEventData data;
    BlobData small = {100, reinterpret_cast<u8*>(&data)};
    ActionInfo action;
    // A 100-byte buffer is refused before the sensor is asked, and its length is rewritten to the
    // 388 bytes the engine needs.
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelDeviceEventReadData(hDevice, &small, &action));
    EXPECT_EQ(388u, small.length);
    EXPECT_EQ(0u, callCount("sensor.eventGet"));

    // No events yet: length 0 and the sensor's action.
    sensor().eventAction = ActionInfo{1, -1};
    BlobData events = {sizeof(data), reinterpret_cast<u8*>(&data)};
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceEventReadData(hDevice, &events, &action));
    EXPECT_EQ(0u, events.length);
    EXPECT_EQ(1u, action.action);

    // Little-endian words: the count 1 and then the first event's mask 0x04; all 16 bytes are
    // copied and the length reports 16.
    Bytes blob = {1, 0, 0, 0, 0x04, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0};
    sensor().events = blob;
    sensor().eventAction = ActionInfo{0, 0};
    events = {sizeof(data), reinterpret_cast<u8*>(&data)};
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceEventReadData(hDevice, &events, &action));
    EXPECT_EQ(16u, events.length);
    EXPECT_EQ(1u, data.count);
    EXPECT_EQ(0x04u, data.events[0].eventMask);

    // A blob larger than the caller's buffer.
    sensor().events = Bytes(400, 0);
    events = {sizeof(data), reinterpret_cast<u8*>(&data)};
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_ERROR, zelDeviceEventReadData(hDevice, &events, &action));
    EXPECT_TRUE(log.contains("ERROR: Insufficient (400) pEvents buffer after eventGet()."));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelDeviceEventReadData(hDevice, nullptr, &action));
}

TEST_F(EventTest, PairingIsTheSensorsIoControlWithItsOwnArgumentRules) {
    Bytes input = {5}, output(8);
    BlobData in = blobOf(input), out = blobOf(output);
    ActionInfo action;
    // Only the three bytes the fake writes are reported in out.length, although the buffer holds
    // eight.
    sensor().ioctlOut = {0xD0, 0xD1, 0xD2};
    ASSERT_EQ(KRO_RESULT_OK, zelSecurityDoPair(hDevice, &action, &in, &out));
    EXPECT_EQ(3u, out.length);
    EXPECT_EQ(VOB_IOCTL_CODE_PAIR, sensor().ioctls.back().first);
    ASSERT_EQ(KRO_RESULT_OK, zelSecurityUnPair(hDevice, &action, &in, &out));
    EXPECT_EQ(VOB_IOCTL_CODE_UNPAIR, sensor().ioctls.back().first);
    sensor().ioctlStatus[VOB_IOCTL_CODE_PAIR] = KRO_RESULT_GEN_OPERATION_DENIED;
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, zelSecurityDoPair(hDevice, &action, &in, &out));
    // A missing output blob answers GEN_NULL_POINTER, while a missing action or device answers
    // GEN_BAD_PARAM.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelSecurityDoPair(hDevice, &action, &in, nullptr));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelSecurityDoPair(hDevice, nullptr, &in, &out));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelSecurityUnPair(nullptr, &action, &in, &out));
}

}  // namespace
}  // namespace zelfake
