// The match-in-sensor frames, pinned byte for byte (expected bytes written by hand
// from the command layouts), and how the replies' fields are taken.
#include <gtest/gtest.h>

#include "logCapture.h"
#include "matcherTestSupport.h"

using namespace zeltest;

namespace {

// Joins `count` copies of a two-digit hex byte, for building expected frames.
std::string repeat(const std::string& hexByte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += hexByte;
    return out;
}

// The 32 bytes 0xC0 to 0xDF.
Bytes nonce32() {
    Bytes out;
    for (uint8_t i = 0; i < 32; ++i) out.push_back(static_cast<uint8_t>(0xC0 + i));
    return out;
}

TEST(MatcherFrames, EnrolStartWithoutNonce) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    MisEnrollSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnEnrollStart(client.module, &session));
    // Command byte 0x96 (150, the number the sensor records it under) followed by three 32-bit
    // little-endian words, with the nonce flag and length both zero.
    EXPECT_EQ(client.sensor.last(150).request, hex("96" "01000000" "00000000" "00000000"));
    // With no nonce the reply room is 6 bytes; 716 shows it grows by the nonce length.
    EXPECT_EQ(client.sensor.last(150).capacity, 6u);
    Bytes nonce;
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_ENROLL_NONCE, &nonce));
    EXPECT_TRUE(nonce.empty());
    ASSERT_EQ(0u, client.ops.pfnEnrollFinish(session));
    EXPECT_EQ(client.sensor.last(150).request, hex("96" "04000000"));
    EXPECT_EQ(client.sensor.last(150).capacity, 2u);
}

TEST(MatcherFrames, EnrolStartWithNonceHandsOutTheAskedBytes) {
    MatcherClient client;
    // init(32) asks for a 32-byte nonce, which appears in the request as "20000000", 32 in
    // little-endian order, and raises the capacity from 6 to 38.
    ASSERT_EQ(0u, client.init(32));
    // Two status bytes and a 32-bit indicator, followed by the 32 nonce bytes.
    Bytes reply = hex("0000" "07000000");  // any non-zero indicator
    putBytes(&reply, nonce32());
    client.sensor.script(150, reply);
    MisEnrollSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnEnrollStart(client.module, &session));
    EXPECT_EQ(client.sensor.last(150).request, hex("96" "01000000" "01000000" "20000000"));
    EXPECT_EQ(client.sensor.last(150).capacity, 38u);
    Bytes nonce;
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_ENROLL_NONCE, &nonce));
    EXPECT_EQ(nonce, nonce32());
    ASSERT_EQ(0u, client.ops.pfnEnrollFinish(session));
}

TEST(MatcherFrames, EnrolStartWithoutNonceInTheReply) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init(32));
    // A zero indicator with nothing after it leaves no nonce, so the blob reads as absent.
    client.sensor.script(150, hex("0000" "00000000"));
    MisEnrollSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnEnrollStart(client.module, &session));
    Bytes nonce;
    EXPECT_EQ(client.getBlob(VUM_PARAM_BLOB_ENROLL_NONCE, &nonce), KRO_RESULT_GEN_OBJECT_DOESNT_EXIST);
    ASSERT_EQ(0u, client.ops.pfnEnrollFinish(session));
    // A reply that announces a nonce it does not carry is malformed.
    client.sensor.script(150, hex("0000" "01000000" "0102"));
    EXPECT_EQ(client.ops.pfnEnrollStart(client.module, &session), KRO_RESULT_SENSOR_MALFUNCTIONED);
}

TEST(MatcherFrames, AddImageAndTheTuidAtCompletion) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    MisEnrollSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnEnrollStart(client.module, &session));
    EnrollStats stats;
    stats.progress = 50;
    // The reply carries TUID 0x99 at progress 50.
    client.sensor.script(150, addImageReply(tuidOf(0x99), stats));
    ZelEnrollStatus status = {};
    EXPECT_EQ(0u, client.ops.pfnEnrollAddImage(session, nullptr, nullptr, status.matcherArea, &status));
    EXPECT_EQ(client.sensor.last(150).request, hex("96" "02000000"));
    // An add-image request of 5 bytes allows an 82-byte reply.
    EXPECT_EQ(client.sensor.last(150).capacity, 82u);
    Bytes tuid;
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_ENROLL_TUID, &tuid));
    EXPECT_TRUE(tuid.empty());  // below 100 the TUID is not taken

    // At progress 100 the TUID from the reply is kept.
    stats.progress = 100;
    client.sensor.script(150, addImageReply(tuidOf(0x5A), stats));
    EXPECT_EQ(0u, client.ops.pfnEnrollAddImage(session, nullptr, nullptr, status.matcherArea, &status));
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_ENROLL_TUID, &tuid));
    EXPECT_EQ(tuid, tuidOf(0x5A));
    // Into a caller buffer of 16 bytes, as the engine asks for it.
    Bytes buffer(16, 0);
    // The blob carries its size and the caller's buffer, and the TUID is copied into that buffer.
    BlobData blob = {16, buffer.data()};
    EXPECT_EQ(0u, client.ops.pfnGetParameterBlob(client.module, VUM_PARAM_BLOB_ENROLL_TUID, &blob));
    EXPECT_EQ(buffer, tuidOf(0x5A));
    ASSERT_EQ(0u, client.ops.pfnEnrollFinish(session));
}

TEST(MatcherFrames, StatisticsOfAnotherSizeAreAnError) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    MisEnrollSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnEnrollStart(client.module, &session));
    EnrollStats stats;
    stats.progress = 100;
    // The last argument sets the statistics size in the reply to 56.
    client.sensor.script(150, addImageReply(tuidOf(0x5A), stats, 56));
    ZelEnrollStatus status = {};
    status.state = 7;
    LogCapture log;
    EXPECT_EQ(client.ops.pfnEnrollAddImage(session, nullptr, nullptr, status.matcherArea, &status),
              KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_TRUE(log.contains("Mismatch of qm struct size on host and MFW."));
    // state stays 7, so the status is not written when the reply is refused.
    EXPECT_EQ(status.state, 7u);
    Bytes tuid;
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_ENROLL_TUID, &tuid));
    EXPECT_TRUE(tuid.empty());

    MisAuthSession* auth = nullptr;
    ASSERT_EQ(0u, client.ops.pfnAuthStart(client.module, &auth));
    Bytes reply = identifyReply(tuidOf(1), 5);
    // Changing byte 18 of an identify reply to 32 makes it refused in the same way.
    reply[18] = 32;
    client.sensor.script(153, reply);
    MatcherAuthResult result = {};
    EXPECT_EQ(client.ops.pfnAuthImageToTemplates(auth, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &result),
              KRO_RESULT_SENSOR_MALFUNCTIONED);
    EXPECT_EQ(result.matched, 0u);
    EXPECT_EQ(0u, client.ops.pfnAuthFinish(auth));
    ASSERT_EQ(0u, client.ops.pfnEnrollFinish(session));
}

TEST(MatcherFrames, IdentifyWithThreeTuidsAndANonceIs93Bytes) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    client.sensor.secureBioNonce = nonce32();
    MisAuthSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnAuthStart(client.module, &session));
    TemplateList templates(client, {tuidOf(0x01), tuidOf(0x02), tuidOf(0x03)});
    MatcherAuthResult result = {};
    EXPECT_EQ(0u, client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, templates.size(),
                                                      templates.data(), nullptr, &result));
    // 13 header bytes plus three 16-byte TUIDs (48, written "30000000") plus 32 zero bytes make
    // 93.
    const Bytes expected = hex("99" "01000000" "30000000" "00000000" + repeat("01", 16) + repeat("02", 16) +
                               repeat("03", 16) + repeat("00", 32));
    EXPECT_EQ(expected.size(), 93u);
    EXPECT_EQ(client.sensor.last(153).request, expected);
    // The sensor records one nonce request for this identify.
    EXPECT_EQ(client.sensor.last(153).capacity, 1602u);
    EXPECT_EQ(client.sensor.nonceRequests, 1u);
    EXPECT_EQ(result.matched, 0u);
    EXPECT_EQ(0u, client.ops.pfnAuthFinish(session));
}

TEST(MatcherFrames, IdentifyWithTheNonceOnlyIs45Bytes) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    client.sensor.secureBioNonce = nonce32();
    MisAuthSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnAuthStart(client.module, &session));
    MatcherAuthResult result = {};
    EXPECT_EQ(0u, client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                      &result));
    // 13 header bytes plus the 32-byte nonce, its length written "20000000", make 45.
    Bytes expected = hex("99" "01000000" "00000000" "20000000");
    putBytes(&expected, nonce32());
    EXPECT_EQ(expected.size(), 45u);
    EXPECT_EQ(client.sensor.last(153).request, expected);
    // Without a stored nonce: 13 bytes, both lengths 0.
    EXPECT_EQ(0u, client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                      &result));
    // The second identify sends only the 13-byte header, so the nonce goes out with one request
    // only.
    EXPECT_EQ(client.sensor.last(153).request, hex("99" "01000000" "00000000" "00000000"));
    EXPECT_EQ(0u, client.ops.pfnAuthFinish(session));
}

TEST(MatcherFrames, IdentifyReplyExtraAndPayloadAreTakenAfterTheStatistics) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    MisAuthSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnAuthStart(client.module, &session));
    // 22 + 18 = 40 payload bytes: TUID and an 11-letter user id; no sub-id.
    Bytes payload = tagRecord(0, tuidOf(0x21));
    putBytes(&payload, tagRecord(1, hex("6162636465666768696a6b00")));
    ASSERT_EQ(payload.size(), 40u);
    // The expected reply is 114 bytes, with the 8 extra bytes placed at offsets 66 to 73.
    Bytes reply = identifyReply(tuidOf(0x21), 9, hex("e0e1e2e3e4e5e6e7"), payload, 1, 0x1234);
    ASSERT_EQ(reply.size(), 114u);
    client.sensor.script(153, reply);
    MatcherAuthResult result = {};
    ASSERT_EQ(0u, client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                      &result));
    EXPECT_EQ(result.matched, 1u);
    EXPECT_EQ(result.matchScore, 9u);
    EXPECT_EQ(result.templateUpdate, 1u);
    EXPECT_EQ(result.updateValue, 0x1234u);
    EXPECT_EQ(result.matchStrength, 0u);
    Bytes extra, user, tuid;
    EXPECT_EQ(0u, client.getBlob(VUM_PARAM_BLOB_MATCH_EXTRA, &extra));
    // The extra blob is exactly the bytes at offsets 66 to 73 of the reply.
    EXPECT_EQ(extra, Bytes(reply.begin() + 66, reply.begin() + 74));
    EXPECT_EQ(0u, client.getResult(session, VUM_RESULT_USER_ID, &user));
    EXPECT_EQ(user, hex("6162636465666768696a6b00"));
    EXPECT_EQ(0u, client.getResult(session, VUM_RESULT_TUID, &tuid));
    EXPECT_EQ(tuid, tuidOf(0x21));
    Bytes sub;
    EXPECT_EQ(client.getResult(session, VUM_RESULT_SUB_ID, &sub), KRO_RESULT_GEN_BAD_PARAM);  // none stored
    EXPECT_EQ(0u, client.ops.pfnAuthFinish(session));
}

TEST(MatcherFrames, IdentifyLengthsRunningPastTheReplyAreRefused) {
    MatcherClient client;
    ASSERT_EQ(0u, client.init());
    MisAuthSession* session = nullptr;
    ASSERT_EQ(0u, client.ops.pfnAuthStart(client.module, &session));
    Bytes payload = enrolmentPayload(tuidOf(0x21), hex("6100"), le32Bytes(1));
    Bytes reply = identifyReply(tuidOf(0x21), 9, Bytes(), payload);
    // One length wraps past the end of the reply when added to its offset; the other is one byte
    // longer than the payload. Each is written at offset 26.
    for (uint32_t bad : {0xFFFFFFF0u, static_cast<uint32_t>(payload.size() + 1)}) {
        Bytes changed = reply;
        kro::storeLe32(changed.data() + 26, bad);
        client.sensor.script(153, changed);
        MatcherAuthResult result = {};
        EXPECT_EQ(client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &result),
                  KRO_RESULT_SENSOR_MALFUNCTIONED);
        EXPECT_EQ(result.matched, 0u);
        Bytes tuid;
        // After a refused reply no TUID result is kept for the session.
        EXPECT_EQ(client.getResult(session, VUM_RESULT_TUID, &tuid), KRO_RESULT_GEN_BAD_PARAM);
    }
    EXPECT_EQ(0u, client.ops.pfnAuthFinish(session));
}

}  // namespace
