// Matcher module replies: the module on a fake sensor table (fakeSensorTable.h) whose
// io-control 3 answers each command 150 and 153 frame with the next chunk of the input.
// Byte 0 picks the operations (bit 0 an enrolment, bit 1 an identification against
// every template with the secure-bio nonce, bit 2 one against a list of TUIDs), byte
// 1 the nonce size asked at enrol start, byte 2 the length of the secure-bio nonce
// (its bytes follow as one chunk); then the sensor's replies.
// Properties: every result is a defined code; what the module hands out fits the
// length it reports (TUIDs are 16 bytes, the status record 52); no tracked memory
// stays behind once the sessions are finished and the module uninitialised.
#include <cstring>

#include "fakeSensorTable.h"
#include "fuzzTargets.h"
#include "vumMisOrbin.h"

// Bytes of a TUID (the module's template handle).
#define ZELFUZZ_TUID_SIZE 16u

namespace zelfuzz {
namespace {

const VumModuleInterface& ops() { return vumGetModuleDef(0)->iface; }

struct Session : Findings {
    MisModuleContext* module = nullptr;
    FakeSensorTable* sensor = nullptr;

    // Parameter blob id into a module buffer, checked and released.
    void blob(u32 id, u32 expectedLength) {
        BlobData out = {0, nullptr};
        const u32 result = ops().pfnGetParameterBlob(module, id, &out);
        check(result, "parameter blob");
        if (result == KRO_RESULT_OK && out.pData != nullptr && expectedLength != 0 && out.length != expectedLength)
            fail("parameter blob " + std::to_string(id) + " has " + std::to_string(out.length) + " bytes");
        if (out.pData != nullptr) ops().pfnReleaseBlob(module, 0, &out);
    }

    void enrol() {
        MisEnrollSession* session = nullptr;
        u32 result = ops().pfnEnrollStart(module, &session);
        check(result, "enrol start");
        if (result != KRO_RESULT_OK || session == nullptr) return;
        blob(VUM_PARAM_BLOB_ENROLL_NONCE, 0);
        for (int image = 0; image < 12; ++image) {
            ZelEnrollStatus status = {};
            BlobData extra = {0, nullptr};
            result = ops().pfnEnrollAddImage(session, nullptr, &extra, status.matcherArea, &status);
            check(result, "add image");
            if (result != KRO_RESULT_OK && result != KRO_RESULT_MATCHER_ADD_IMAGE_FAILED) break;
            if (status.state == 2) break;
        }
        blob(VUM_PARAM_BLOB_ENROLL_TUID, ZELFUZZ_TUID_SIZE);
        blob(VUM_PARAM_BLOB_STATUS_RECORD, sizeof(MisStatusRecord));
        MisTemplate* handle = nullptr;
        check(ops().pfnEnrollGetTemplate(session, &handle), "enrol template");
        ops().pfnReleaseTemplate(module, handle);
        result = ops().pfnEnrollFinish(session);
        check(result, "enrol finish");
        if (result != KRO_RESULT_OK) {
            // The module keeps the session until the sensor confirms its end.
            sensor->answerSuccess();
            check(ops().pfnEnrollFinish(session), "enrol finish");
        }
    }

    void identify(const Bytes& tuids) {
        MisAuthSession* session = nullptr;
        u32 result = ops().pfnAuthStart(module, &session);
        check(result, "auth start");
        if (result != KRO_RESULT_OK || session == nullptr) return;
        std::vector<MisTemplate*> handles;
        for (size_t at = 0; at + ZELFUZZ_TUID_SIZE <= tuids.size(); at += ZELFUZZ_TUID_SIZE) {
            MisTemplate* handle = nullptr;
            if (ops().pfnDeserializeTemplate(module, tuids.data() + at, ZELFUZZ_TUID_SIZE, &handle) == KRO_RESULT_OK)
                handles.push_back(handle);
        }
        MatcherAuthResult auth = {};
        result = ops().pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, static_cast<u32>(handles.size()),
                                               handles.empty() ? nullptr : handles.data(), nullptr, &auth);
        check(result, "identify");
        // The two-call protocol: the needed length first (116), then the value.
        for (u32 id : {VUM_RESULT_TUID, VUM_RESULT_USER_ID, VUM_RESULT_SUB_ID}) {
            BlobData size = {0, nullptr};
            u32 value = ops().pfnAuthGetResult(session, id, nullptr, &size);
            check(value, "match result size");
            if (value != KRO_RESULT_GEN_BUFFER_TOO_SMALL) continue;
            if (id == VUM_RESULT_TUID && size.length != ZELFUZZ_TUID_SIZE) fail("matched TUID is not 16 bytes");
            Bytes buffer(size.length);
            BlobData out = {size.length, buffer.data()};
            value = ops().pfnAuthGetResult(session, id, nullptr, &out);
            if (value != KRO_RESULT_OK) fail("a match result refused the length it asked for");
        }
        blob(VUM_PARAM_BLOB_ADDITIONAL_DATA, 0);
        blob(VUM_PARAM_BLOB_MATCH_EXTRA, 0);
        blob(VUM_PARAM_BLOB_STATUS_RECORD, sizeof(MisStatusRecord));
        MisTemplate* updated = nullptr;
        check(ops().pfnAuthUpdateTemplate(session, &updated), "template update");
        ops().pfnReleaseTemplate(module, updated);
        check(ops().pfnAuthFinish(session), "auth finish");
        for (MisTemplate* handle : handles) ops().pfnReleaseTemplate(module, handle);
    }
};

}  // namespace

std::string matcherReplies(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const u8 which = input.byte();
    const u8 nonceSize = input.byte();
    const u8 secureNonceSize = input.byte();
    Bytes secureNonce;
    for (u8 i = 0; i < secureNonceSize; ++i) secureNonce.push_back(static_cast<u8>(0xA0 + i));
    Bytes tuids;
    if (which & 0x04) input.chunk(&tuids);

    const uint64_t before = trackedBytes();
    {
        FakeSensorTable sensor(&input, secureNonce);
        Session s;
        s.sensor = &sensor;
        u32 result = ops().pfnInitModule(&s.module);
        s.check(result, "init");
        if (result != KRO_RESULT_OK) return s.failure;
        BlobData iface = {8, reinterpret_cast<u8*>(const_cast<VobModuleInterface*>(sensor.iface()))};
        BlobData handle = {8, reinterpret_cast<u8*>(sensor.handle())};
        s.check(ops().pfnSetParameterBlob(s.module, VUM_PARAM_BLOB_SENSOR_INTERFACE, &iface), "sensor table");
        s.check(ops().pfnSetParameterBlob(s.module, VUM_PARAM_BLOB_SENSOR_HANDLE, &handle), "sensor handle");
        s.check(ops().pfnSetParameter(s.module, VUM_PARAM_NONCE_SIZE, nonceSize), "nonce size");
        if (which & 0x01) s.enrol();
        if (which & 0x02) s.identify(Bytes());
        if (which & 0x04) s.identify(tuids);
        const u32 uninit = ops().pfnUninitModule(s.module);
        s.check(uninit, "uninit");
        if (uninit != KRO_RESULT_OK) s.fail("uninit refused (" + std::to_string(uninit) + ")");
        if (!s.failure.empty()) return s.failure;
    }
    if (trackedBytes() != before) return "tracked memory left behind";
    return "";
}

}  // namespace zelfuzz
