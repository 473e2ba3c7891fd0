// The sensor module's operation table as the storage and matcher modules see it, for
// their fuzz targets: io-control 3 answers every frame with the next chunk of the
// input, delivered the way the sensor module's send delivers a reply (a module buffer
// of the capacity asked for lands in an empty reply blob whatever the result; a
// caller's buffer receives the reply when it fits, else 116; the firmware status word
// maps to the result with the module's own table). A script that has run out answers
// like a sensor that stopped answering. Io-control 34 keeps the pipe time-out and
// parameter blob 8 hands out a secure-bio nonce once.
#pragma once

#include <cstring>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "fuzzInput.h"

namespace zelfuzz {

class FakeSensorTable {
public:
    FakeSensorTable(FuzzInput* input, const Bytes& nonce) : input_(input), nonce_(nonce) {
        memset(&table_, 0, sizeof(table_));
        table_.version = KRO_MODULE_INTERFACE_VERSION;
        table_.pfnGetParameterBlob = &FakeSensorTable::getParameterBlob;
        table_.pfnIoctl = &FakeSensorTable::ioctl;
    }
    FakeSensorTable(const FakeSensorTable&) = delete;
    FakeSensorTable& operator=(const FakeSensorTable&) = delete;

    const VobModuleInterface* iface() const { return &table_; }
    OrbinSensorContext* handle() { return reinterpret_cast<OrbinSensorContext*>(this); }

    // More exchanges than any operation makes with a sensor that answers well.
    static constexpr unsigned kMaxExchanges = 256;

    // From now on every frame is answered with a bare success status: the clean-up
    // after the script (a session the module keeps until the sensor confirms its end).
    void answerSuccess() { succeed_ = true; }

private:
    static FakeSensorTable* self(OrbinSensorContext* h) { return reinterpret_cast<FakeSensorTable*>(h); }

    static u32 ioctl(OrbinSensorContext* h, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut) {
        if (h == nullptr || pAction == nullptr || pIn == nullptr || pOut == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
        pAction->action = ACTION_DONE;
        pAction->value = 0;
        if (op == VOB_IOCTL_CODE_SEND_ANY_COMMAND) return self(h)->send(pIn, pOut);
        if (op == VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT) return self(h)->pipeTimeout(pIn, pOut);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }

    static u32 getParameterBlob(OrbinSensorContext* h, u32 id, BlobData* pData) {
        if (h == nullptr || pData == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
        if (id != VOB_PARAM_BLOB_SECURE_BIO_NONCE) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
        FakeSensorTable* s = self(h);
        pData->length = 0;
        pData->pData = nullptr;
        if (s->nonce_.empty()) return KRO_RESULT_OK;
        pData->pData = static_cast<u8*>(PAL_MEM_ALLOC(static_cast<u32>(s->nonce_.size())));
        if (pData->pData == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
        memcpy(pData->pData, s->nonce_.data(), s->nonce_.size());
        pData->length = static_cast<u32>(s->nonce_.size());
        s->nonce_.clear();  // handed out once
        return KRO_RESULT_OK;
    }

    u32 pipeTimeout(BlobData* pIn, BlobData* pOut) {
        if (pIn->pData == nullptr || pIn->length < 4 || pOut->pData == nullptr || pOut->length < 4)
            return KRO_RESULT_GEN_BAD_PARAM;
        const u32 previous = timeout_;
        timeout_ = kro::loadLe32(pIn->pData);
        kro::storeLe32(pOut->pData, previous);
        return KRO_RESULT_OK;
    }

    u32 send(BlobData* pIn, BlobData* pOut) {
        if (pIn->pData == nullptr || pIn->length == 0) return KRO_RESULT_GEN_BAD_PARAM;
        const u32 capacity = pOut->length;
        const bool moduleBuffer = pOut->pData == nullptr;
        Bytes reply;
        bool answered;
        if (succeed_) {
            reply = {0, 0};
            answered = true;
        } else {
            answered = ++exchanges_ <= kMaxExchanges && input_->chunk(&reply);
        }
        if (reply.size() > capacity) reply.resize(capacity);  // the reply pipe's read stops there
        if (moduleBuffer) {
            u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(capacity == 0 ? 1 : capacity));
            if (buffer == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
            memset(buffer, 0, capacity == 0 ? 1 : capacity);
            if (!reply.empty()) memcpy(buffer, reply.data(), reply.size());
            pOut->pData = buffer;
            if (!answered) return KRO_RESULT_GEN_TIMEOUT;  // the blob keeps the capacity
            pOut->length = static_cast<u32>(reply.size());
        } else {
            if (!answered) return KRO_RESULT_GEN_TIMEOUT;
            if (!reply.empty()) memcpy(pOut->pData, reply.data(), reply.size());
            pOut->length = static_cast<u32>(reply.size());
        }
        if (reply.size() < ORBIN_REPLY_STATUS_SIZE) return KRO_RESULT_SENSOR_MALFUNCTIONED;
        return orbinCmdStatusToResult(kro::loadLe16(reply.data()));
    }

    VobModuleInterface table_;
    FuzzInput* input_;
    Bytes nonce_;
    unsigned exchanges_ = 0;
    u32 timeout_ = 2000;
    bool succeed_ = false;
};

}  // namespace zelfuzz
