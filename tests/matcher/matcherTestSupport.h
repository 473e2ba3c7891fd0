// Helpers of the matcher tests: a matcher module bound to the fake sensor as the
// engine binds it, and the sensor's replies to the match-in-sensor commands written
// field by field from their layouts.
#pragma once

#include <gtest/gtest.h>

#include "../storage/fakeOrbinSensor.h"
#include "vumMisOrbin.h"

namespace zeltest {

// MisEnrollStats (60 bytes) with the fields the host reads.
struct EnrollStats {
    uint8_t progress = 0;
    uint32_t quality = 0;
    uint32_t redundant = 0;
    uint32_t rejected = 0;
    uint32_t templateCount = 0;
    uint16_t finalQuality = 0;
    uint32_t failed = 0;
    uint32_t fixedPattern = 0;

    Bytes bytes() const {
        Bytes out(60, 0);
        out[2] = progress;
        kro::storeLe32(out.data() + 20, quality);
        kro::storeLe32(out.data() + 24, redundant);
        kro::storeLe32(out.data() + 28, rejected);
        kro::storeLe32(out.data() + 36, templateCount);
        kro::storeLe16(out.data() + 40, finalQuality);
        kro::storeLe32(out.data() + 48, failed);
        kro::storeLe32(out.data() + 56, fixedPattern);
        return out;
    }
};

// [u16 status][TUID 16][u32 60][stats 60]
inline Bytes addImageReply(const Bytes& tuid, const EnrollStats& stats, uint32_t statsSize = 60) {
    Bytes out;
    putLe16(&out, 0);
    putBytes(&out, tuid);
    putLe32(&out, statsSize);
    putBytes(&out, stats.bytes());
    return out;
}

// [u16 status][TUID 16][u32 36][u32 extra length][u32 payload length][stats 36][extra][payload]
inline Bytes identifyReply(const Bytes& tuid, int32_t score, const Bytes& extra = Bytes(),
                           const Bytes& payload = Bytes(), uint32_t templateUpdate = 0, uint32_t updateValue = 0) {
    Bytes out;
    putLe16(&out, 0);
    putBytes(&out, tuid);
    putLe32(&out, 36);
    putLe32(&out, static_cast<uint32_t>(extra.size()));
    putLe32(&out, static_cast<uint32_t>(payload.size()));
    Bytes stats(36, 0);
    kro::storeLe32(stats.data(), static_cast<uint32_t>(score));
    kro::storeLe32(stats.data() + 20, templateUpdate);
    kro::storeLe32(stats.data() + 28, updateValue);
    putBytes(&out, stats);
    putBytes(&out, extra);
    putBytes(&out, payload);
    return out;
}

// An enrolment payload as the storage module stores it: tags 0, 1, 2 (and 3).
inline Bytes enrolmentPayload(const Bytes& tuid, const Bytes& eid, const Bytes& subId, const Bytes& extra = Bytes()) {
    Bytes out = tagRecord(0, tuid);
    putBytes(&out, tagRecord(1, eid));
    putBytes(&out, tagRecord(2, subId));
    if (!extra.empty()) putBytes(&out, tagRecord(3, extra));
    return out;
}

// A matcher module initialised and bound to the fake sensor.
class MatcherClient {
public:
    const VumModuleInterface& ops = vumGetModuleDef(0)->iface;
    FakeSensor sensor;
    MisModuleContext* module = nullptr;

    MatcherClient() {}
    ~MatcherClient() {
        if (module != nullptr) {
            EXPECT_EQ(0u, ops.pfnUninitModule(module));
        }
    }
    u32 init(uint32_t nonceSize = 0) {
        u32 result = ops.pfnInitModule(&module);
        if (result != 0) return result;
        BlobData iface = {8, reinterpret_cast<u8*>(const_cast<VobModuleInterface*>(sensor.iface()))};
        BlobData handle = {8, reinterpret_cast<u8*>(sensor.handle())};
        result = ops.pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_INTERFACE, &iface);
        if (result == 0) result = ops.pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_HANDLE, &handle);
        if (result == 0 && nonceSize != 0) result = ops.pfnSetParameter(module, VUM_PARAM_NONCE_SIZE, nonceSize);
        return result;
    }
    // A parameter blob into a module buffer, given back at once.
    u32 getBlob(u32 id, Bytes* pOut) {
        BlobData blob = {0, nullptr};
        u32 result = ops.pfnGetParameterBlob(module, id, &blob);
        if (pOut != nullptr) *pOut = blobBytes(blob);
        if (blob.pData != nullptr) ops.pfnReleaseBlob(module, 0, &blob);
        return result;
    }
    // One match result through the engine's two-call protocol.
    u32 getResult(MisAuthSession* session, u32 id, Bytes* pOut) {
        BlobData blob = {0, nullptr};
        u32 result = ops.pfnAuthGetResult(session, id, nullptr, &blob);
        if (result != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return result;
        Bytes buffer(blob.length);
        blob.pData = buffer.data();
        result = ops.pfnAuthGetResult(session, id, nullptr, &blob);
        if (result == 0) *pOut = buffer;
        return result;
    }
};

// Template handles over TUIDs, as the engine makes them through deserialise.
class TemplateList {
public:
    TemplateList(MatcherClient& client, const std::vector<Bytes>& tuids) : client_(client) {
        for (const Bytes& tuid : tuids) {
            MisTemplate* handle = nullptr;
            EXPECT_EQ(0u, client.ops.pfnDeserializeTemplate(client.module, tuid.data(),
                                                             static_cast<u32>(tuid.size()), &handle));
            handles_.push_back(handle);
        }
    }
    ~TemplateList() {
        for (MisTemplate* handle : handles_) client_.ops.pfnReleaseTemplate(client_.module, handle);
    }
    MisTemplate* const* data() const { return handles_.empty() ? nullptr : handles_.data(); }
    u32 size() const { return static_cast<u32>(handles_.size()); }

private:
    MatcherClient& client_;
    std::vector<MisTemplate*> handles_;
};

}  // namespace zeltest
