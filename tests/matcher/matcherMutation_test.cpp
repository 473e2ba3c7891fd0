// Every reply of the match-in-sensor commands cut short or changed byte by byte: the
// matcher answers a defined status, reads nothing outside the reply (the sanitizer
// build checks) and leaves no tracked memory behind.
#include <gtest/gtest.h>

#include "matcherTestSupport.h"

using namespace zeltest;

namespace {

// Builds the reply to the start's command 150: the zero u16 status that the other reply builders
// also write, four more fixed bytes, then `size` bytes counting up from 0. nonceReply(16) is
// therefore 22 bytes long and ends 00 01 … 0f.
Bytes nonceReply(uint32_t size) {
    Bytes out = hex("0000" "01000000");
    for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(i));
    return out;
}

// Fresh module and sensor, hook installed; finishes what it started so that only
// what the module itself keeps could leak.
std::vector<u32> runMatcher(const std::function<void(MatcherClient&, std::vector<u32>&)>& body, ReplyHook hook,
                            std::vector<Bytes>* pReplies) {
    // The first status is always the init result, and the statuses from the body follow in call
    // order.
    std::vector<u32> statuses;
    MatcherClient client;
    // The hook is installed before any module call, so it can act on every reply of the run.
    client.sensor.mutate = hook;
    // Nonce size 16 sets VUM_PARAM_NONCE_SIZE after both sensor blobs. A nonzero init result skips
    // the body.
    statuses.push_back(client.init(16));
    if (statuses.back() == 0) body(client, statuses);
    // Replies are copied out while the client, and with it the sensor's exchange log, still
    // exists. The client's destructor uninitialises the module on return.
    if (pReplies != nullptr) {
        for (const auto& e : client.sensor.exchanges) pReplies->push_back(e.reply);
    }
    return statuses;
}

TEST(MatcherMutation, Enrolment) {
    auto body = [](MatcherClient& client, std::vector<u32>& statuses) {
        // Three command-150 replies, in the order the body asks for them: the start's nonce, then
        // two add-images. The second add-image is at progress 100, so the enrolment completes.
        client.sensor.script(150, nonceReply(16));
        EnrollStats stats;
        stats.progress = 60;
        client.sensor.script(150, addImageReply(tuidOf(0x44), stats));
        stats.progress = 100;
        stats.finalQuality = 70;
        client.sensor.script(150, addImageReply(tuidOf(0x44), stats));
        MisEnrollSession* session = nullptr;
        statuses.push_back(client.ops.pfnEnrollStart(client.module, &session));
        // A changed start reply may leave no session, and every later call needs one.
        if (session == nullptr) return;
        for (int i = 0; i < 2; ++i) {
            ZelEnrollStatus status = {};
            // Statuses are recorded, not asserted, because any reply may be cut or changed and
            // make this call fail.
            statuses.push_back(client.ops.pfnEnrollAddImage(session, nullptr, nullptr, nullptr, &status));
        }
        Bytes value;
        statuses.push_back(client.getBlob(VUM_PARAM_BLOB_ENROLL_TUID, &value));
        statuses.push_back(client.getBlob(VUM_PARAM_BLOB_ENROLL_NONCE, &value));
        // A failed finish leaves the session open; the next one (unchanged) ends it.
        u32 finished = client.ops.pfnEnrollFinish(session);
        statuses.push_back(finished);
        if (finished != 0) statuses.push_back(client.ops.pfnEnrollFinish(session));
    };
    // The lambda adapts runMatcher to the hook-and-collector shape truncateAndMutate takes. The
    // test only demands more than 100 runs.
    size_t runs = truncateAndMutate([&](ReplyHook hook, std::vector<Bytes>* replies) {
        return runMatcher(body, hook, replies);
    });
    EXPECT_GT(runs, 100u);
}

TEST(MatcherMutation, Identification) {
    auto body = [](MatcherClient& client, std::vector<u32>& statuses) {
        const Bytes tuid = tuidOf(0x55);
        // The same four tags enrolmentPayload builds: TUID, user id "ann", sub id 4 and a two-byte
        // extra.
        Bytes payload = tagRecord(0, tuid);
        putBytes(&payload, tagRecord(1, userId("ann")));
        putBytes(&payload, tagRecord(2, le32Bytes(4)));
        putBytes(&payload, tagRecord(3, hex("a0a1")));
        // The first identify carries a three-byte extra and template-update fields 1 and 9. The
        // second carries neither, so both shapes of reply are cut and changed.
        client.sensor.script(153, identifyReply(tuid, 7, hex("e0e1e2"), payload, 1, 9));
        client.sensor.script(153, identifyReply(tuid, 3, Bytes(), payload));
        // A 16-byte nonce, equal to the nonce size set at init, for the template-less identify
        // below.
        client.sensor.secureBioNonce = Bytes(16, 0x5C);
        MisAuthSession* session = nullptr;
        statuses.push_back(client.ops.pfnAuthStart(client.module, &session));
        {
            // The braces release both template handles right after the call, before the result
            // queries.
            TemplateList list(client, {tuidOf(0x54), tuid});
            MatcherAuthResult result = {};
            statuses.push_back(client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, list.size(),
                                                                  list.data(), nullptr, &result));
        }
        Bytes value;
        for (u32 id : {VUM_RESULT_TUID, VUM_RESULT_USER_ID, VUM_RESULT_SUB_ID})
            statuses.push_back(client.getResult(session, id, &value));
        statuses.push_back(client.getBlob(VUM_PARAM_BLOB_ADDITIONAL_DATA, &value));
        statuses.push_back(client.getBlob(VUM_PARAM_BLOB_MATCH_EXTRA, &value));
        MatcherAuthResult result = {};
        // With no templates the call takes the nonce form and consumes the second scripted reply.
        // The user id is then read again from the replacing match.
        statuses.push_back(
            client.ops.pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &result));
        statuses.push_back(client.getResult(session, VUM_RESULT_USER_ID, &value));
        statuses.push_back(client.ops.pfnAuthFinish(session));
    };
    size_t runs = truncateAndMutate([&](ReplyHook hook, std::vector<Bytes>* replies) {
        return runMatcher(body, hook, replies);
    });
    EXPECT_GT(runs, 100u);
}

}  // namespace
