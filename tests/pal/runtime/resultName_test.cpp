// Result-code names.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "palResult.h"

namespace {

struct NamedCode {
    unsigned code;
    const char* name;
};

// Every row of the table, written out from the published list.
const NamedCode kRows[] = {
    {0, "KRO_RESULT_OK"},
    {100, "KRO_RESULT_GEN_BASE"},
    {101, "KRO_RESULT_GEN_CORE_NOT_INITIALIZED"},
    {102, "KRO_RESULT_GEN_BUSY"},
    {103, "KRO_RESULT_GEN_OPERATION_CANCELED"},
    {104, "KRO_RESULT_GEN_OPERATION_DENIED"},
    {105, "KRO_RESULT_GEN_ALREADY_ENROLLED"},
    {106, "KRO_RESULT_GEN_AUTHENTICATION_REQUIRED"},
    {107, "KRO_RESULT_GEN_NO_MATCH"},
    {108, "KRO_RESULT_GEN_FINGER_NOT_ENROLLED"},
    {109, "KRO_RESULT_GEN_SIGNATURE_VERIFICATION_FAILED"},
    {110, "KRO_RESULT_GEN_INVALID"},
    {111, "KRO_RESULT_GEN_BAD_PARAM"},
    {112, "KRO_RESULT_GEN_NULL_POINTER"},
    {113, "KRO_RESULT_GEN_NOT_IMPLEMENTED"},
    {114, "KRO_RESULT_GEN_UNEXPECTED_FORMAT"},
    {115, "KRO_RESULT_GEN_NO_MORE_ENTRIES"},
    {116, "KRO_RESULT_GEN_BUFFER_TOO_SMALL"},
    {117, "KRO_RESULT_GEN_TIMEOUT"},
    {118, "KRO_RESULT_GEN_OBJECT_DOESNT_EXIST"},
    {119, "KRO_RESULT_GEN_ERROR"},
    {200, "KRO_RESULT_SENSOR_BASE"},
    {201, "KRO_RESULT_SENSOR_RESET"},
    {202, "KRO_RESULT_SENSOR_MALFUNCTIONED"},
    {203, "KRO_RESULT_SENSOR_UNAVAILABLE"},
    {204, "KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER"},
    {205, "KRO_RESULT_SENSOR_IN_AUTONOMOUS_MODE"},
    {206, "KRO_RESULT_SENSOR_NOT_READY_FOR_USE"},
    {207, "KRO_RESULT_SENSOR_OUT_OF_OTP_OWNERSHIP"},
    {208, "KRO_RESULT_SENSOR_FW_EXT_PROGRAM_FAILED"},
    {209, "KRO_RESULT_SENSOR_BAD_CMD"},
    {210, "KRO_RESULT_SENSOR_DRV_OPEN_FAILED"},
    {211, "KRO_RESULT_SENSOR_TLS_INTERNAL_FAILURE"},
    {212, "KRO_RESULT_SENSOR_PARTITION_NOT_OPENED"},
    {213, "KRO_RESULT_SENSOR_PARTITION_IS_FULL"},
    {214, "KRO_RESULT_SENSOR_CALIBRATION_FAIL"},
    {215, "KRO_RESULT_SENSOR_CALIBRATION_RETRY"},
    {216, "KRO_RESULT_SENSOR_INVALID_BASELINE"},
    {217, "KRO_RESULT_SENSOR_CAPTURE_RESET"},
    {218, "KRO_RESULT_SENSOR_FRAME_NOT_READY"},
    {300, "KRO_RESULT_MATCHER_BASE"},
    {301, "KRO_RESULT_MATCHER_OPEN_FAILED"},
    {302, "KRO_RESULT_MATCHER_MATCH_FAILED"},
    {303, "KRO_RESULT_MATCHER_EXTRACT_FAILED"},
    {304, "KRO_RESULT_MATCHER_ENROLL_FAILED"},
    {305, "KRO_RESULT_MATCHER_ADD_IMAGE_FAILED"},
    {306, "KRO_RESULT_MATCHER_FP_AREA_IMAGE_DISCARDED"},
    {307, "KRO_RESULT_MATCHER_SET_PARAMETER_FAILED"},
    {308, "KRO_RESULT_MATCHER_CLOSE_FAILED"},
    {400, "KRO_RESULT_IMGPROC_BASE"},
    {401, "KRO_RESULT_IMGPROC_COMPLETE"},
    {402, "KRO_RESULT_IMGPROC_IN_PROGRESS"},
    {403, "KRO_RESULT_IMGPROC_FINGER_SETTLED"},
    {404, "KRO_RESULT_IMGPROC_NO_IMAGE_CAPTURED"},
    {405, "KRO_RESULT_IMGPROC_FINGER_REMOVED"},
    {406, "KRO_RESULT_IMGPROC_FINGER_ON_SENSOR"},
    {407, "KRO_RESULT_IMGPROC_FINGER_DETECTED"},
    {408, "KRO_RESULT_IMGPROC_ACQUISITION_NO_IMAGE"},
    {500, "KRO_RESULT_DB_BASE"},
    {501, "KRO_RESULT_DB_FULL"},
    {502, "KRO_RESULT_DB_EMPTY"},
    {600, "KRO_RESULT_SYS_BASE"},
    {601, "KRO_RESULT_SYS_CALL_FAILED"},
    {602, "KRO_RESULT_SYS_OUT_OF_MEMORY"},
    {603, "KRO_RESULT_SYS_FILE_OPEN_FAILED"},
    {604, "KRO_RESULT_SYS_FILE_WRITE_FAILED"},
    {605, "KRO_RESULT_SYS_FILE_READ_FAILED"},
    {700, "KRO_RESULT_QXR_BASE"},
    {701, "KRO_RESULT_QXR_INVALID_OP_ID"},
    {702, "KRO_RESULT_QXR_BUFER_TO_BIG"},
    {703, "KRO_RESULT_QXR_INVALID_PARAM"},
};

TEST(ResultName, EveryRowOfTheTable) {
    // 71 is the number of rows written in kRows; checking it first makes a row added or dropped
    // from the table fail here, and the code streamed after each compare names the row that
    // differs.
    ASSERT_EQ(sizeof(kRows) / sizeof(kRows[0]), 71u);
    for (const NamedCode& row : kRows) EXPECT_STREQ(palGetResultName(row.code), row.name) << row.code;
}

// Codes in gaps of the table get the text "Unknown result code N": 5 lies below the first group,
// 120 just past the general group, and 220 to 223 past the sensor group. 0xFFFFFFFF comes back as
// -1, so the number is formatted as a signed value.
TEST(ResultName, CodesWithoutARowUseTheUnknownForm) {
    const struct {
        unsigned code;
        const char* text;
    } cases[] = {
        {220, "Unknown result code 220"}, {221, "Unknown result code 221"},
        {222, "Unknown result code 222"}, {223, "Unknown result code 223"},
        {5, "Unknown result code 5"},     {0xFFFFFFFFu, "Unknown result code -1"},
        {120, "Unknown result code 120"},
    };
    for (const auto& c : cases) EXPECT_STREQ(palGetResultName(c.code), c.text);
}

// Unknown-code text lives in one buffer per thread. A second call on the same thread returns the
// same pointer holding the newer text, while a call on another thread writes a buffer of its own.
TEST(ResultName, UnknownTextIsReusedOnOneThreadButNotSharedAcrossThreads) {
    const char* first = palGetResultName(222);
    const char* second = palGetResultName(5);
    // Same pointer: the call for 5 overwrote the text produced for 222.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Unknown result code 5");

    std::string otherThreadText;
    // The text is copied into a std::string while still on the other thread, so nothing here reads
    // that thread's buffer after it has ended.
    std::thread other([&] { otherThreadText = palGetResultName(999); });
    other.join();
    EXPECT_EQ(otherThreadText, "Unknown result code 999");
    // Still the text for 5: the other thread's call for 999 did not touch this thread's buffer.
    EXPECT_STREQ(first, "Unknown result code 5");
}

}  // namespace
