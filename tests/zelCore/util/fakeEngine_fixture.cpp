// The fake engine's operations and the fixture of the utility library's tests.
#include "fakeEngine.h"

#include <cstring>

#include "vykOrbin.h"
#include "winapi/hooks.h"

namespace zelutiltest {
namespace {

// The one fake engine the free operations below reach. The engine table holds plain functions that
// get no fake as an argument, so they find it through this pointer, which the constructor sets and
// the destructor clears.
FakeEngine* g_fake = nullptr;
// Only the address of this value is used, as the device handle handed out by zelDeviceOpen; its
// value is never read.
int g_deviceToken = 0;

// Bound of the test's own waits for another thread: no timing is asserted, it only
// keeps a broken test from hanging.
constexpr auto kBound = std::chrono::seconds(60);

// A blob with a length but no data, or data but zero length, counts as empty.
bool hasData(const BlobData* pBlob) { return pBlob != nullptr && pBlob->length != 0 && pBlob->pData != nullptr; }
Bytes bytes(const BlobData* pBlob) { return hasData(pBlob) ? bytesOf(*pBlob) : Bytes(); }

// Takes the next scripted value, or the fallback once the script is used up, so an empty queue
// gives the default answer for every later call.
template <typename T>
T popOr(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
}

FakeEngine& fake() { return *g_fake; }

// Holds lock_ until the operation returns and records the call name first, so calls_ lists failed
// and refused calls too, and a test that changes the script under lock() never sees an operation
// halfway through.
#define FAKE_ENTER(name)                               \
    FakeEngine& f = fake();                            \
    std::unique_lock<std::mutex> guard(f.lock_);       \
    f.calls_.push_back(name)

u32 fInitialize(const ZelInitParams*) {
    FAKE_ENTER("zelInitialize");
    return f.initializeStatus;
}
u32 fUninitialize() {
    FAKE_ENTER("zelUninitialize");
    return 0;
}
u32 fEnumerate(char** ppDeviceId) {
    FAKE_ENTER("EnumerateDevice");
    // A scripted failure leaves *ppDeviceId untouched; on success the path comes from
    // PAL_MEM_ALLOC, so the caller frees it with PAL_MEM_FREE.
    if (f.enumerateStatus != 0) return f.enumerateStatus;
    static const char kPath[] = "\\\\?\\usb#fake#sensor";
    char* pPath = static_cast<char*>(PAL_MEM_ALLOC(sizeof(kPath)));
    memcpy(pPath, kPath, sizeof(kPath));
    *ppDeviceId = pPath;
    return 0;
}
u32 fDeviceOpen(ZelDevice** phDevice, const BlobData*, const PalUsbDriverOpenParams*) {
    FAKE_ENTER("zelDeviceOpen");
    if (f.openStatus != 0) return f.openStatus;
    *phDevice = FakeEngine::device();
    return 0;
}
u32 fDeviceClose(ZelDevice*, u32) {
    FAKE_ENTER("zelDeviceClose");
    return 0;
}
u32 fDeviceInitialize(ZelDevice*, ActionInfo* pAction) {
    FAKE_ENTER("zelDeviceInitialize");
    // An empty script finishes initialisation at once: status 0 with ACTION_DONE.
    Step step = popOr(f.initSteps, Step{0, ACTION_DONE, 0, 0});
    pAction->action = step.action;
    pAction->value = step.value;
    return step.status;
}
u32 fCapability(ZelDevice*, ZelDeviceCapabilities* pCaps) {
    FAKE_ENTER("zelDeviceCapabilityGet");
    pCaps->capLow = f.capLow;
    pCaps->capHigh = 0;
    return f.capabilityStatus;
}
u32 fUpdate(ZelDevice*, ActionInfo* pAction, BlobData*, BlobData* pOut) {
    FAKE_ENTER("zelDeviceUpdateProcess");
    // Records 0 when no output buffer was given, so tests can tell a first call without a buffer
    // from a retry with one.
    f.updateOutLengths_.push_back(pOut->pData != nullptr ? pOut->length : 0);
    Step step = popOr(f.updateSteps, Step{0, ACTION_DONE, 0, 0});
    pAction->action = step.action;
    pAction->value = 0;
    // For a buffer-too-small step, value is the length the engine asks for and goes into
    // pOut->length, while the action value stays 0. For example,
    // Step{KRO_RESULT_GEN_BUFFER_TOO_SMALL, a, 512, 0} gives pOut->length 512. Any other step
    // passes value through the action.
    if (step.status == KRO_RESULT_GEN_BUFFER_TOO_SMALL) pOut->length = static_cast<u32>(step.value);
    else pAction->value = step.value;
    return step.status;
}
u32 fHardReset(ZelDevice*) {
    FAKE_ENTER("zelDeviceHardReset");
    return popOr(f.hardResetStatus, 0u);
}
u32 fLed(ZelDevice* hDevice, const u8* pConfig) {
    FAKE_ENTER("zelDeviceLedConfigure");
    // A null device is refused before anything is recorded, so leds_ holds only configurations
    // sent to an open device.
    if (hDevice == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    // Recorded even when ledStatus scripts a failure. The tick and the thread id let tests check
    // when and from which thread each configuration was sent.
    f.leds_.push_back({Bytes(pConfig, pConfig + ZEL_LED_CONFIG_SIZE), f.tick.load(), std::this_thread::get_id()});
    // Wakes waitLeds.
    f.changed_.notify_all();
    return f.ledStatus;
}
u32 fEnableCallback(ZelDevice*, u32 eventType, PalUsbEventCallback pCallback, void* pContext) {
    FAKE_ENTER("zelDeviceEnableCallback");
    if (f.enableCallbackStatus != 0) return f.enableCallbackStatus;
    if (eventType != ZEL_DEVICE_EVENT_TYPE_INTERRUPT) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    // Only the first callback is kept. A second enable while one is still armed answers 0 but
    // leaves the earlier callback and context armed.
    if (f.armed_ == nullptr) {
        f.armed_ = pCallback;
        f.armedContext_ = pContext;
    }
    f.changed_.notify_all();
    return 0;
}
u32 fDisableCallback(ZelDevice*, u32) {
    FakeEngine& f = fake();
    // As the platform: disarming waits for a callback that runs now.
    std::lock_guard<std::mutex> listen(f.listenLock_);
    std::lock_guard<std::mutex> guard(f.lock_);
    f.calls_.push_back("zelDeviceDisableCallback");
    f.armed_ = nullptr;
    f.armedContext_ = nullptr;
    return 0;
}
u32 fGetParam(ZelDevice*, u32, u32*) {
    FAKE_ENTER("zelGetParam");
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}
u32 fSetParam(ZelDevice*, u32, u32) {
    FAKE_ENTER("zelSetParam");
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}
u32 fSetParamBlob(ZelDevice*, u32 id, BlobData*) {
    // The id is part of the recorded name, so tests count blob sets per id.
    FAKE_ENTER("zelSetParamBlob:" + std::to_string(id));
    // Calibration is refused as not implemented; every other id is accepted and ignored.
    return id == ZEL_PARAM_ID_SENSOR_CALIBRATION ? (u32)KRO_RESULT_GEN_NOT_IMPLEMENTED : 0u;
}
u32 fCaptureStart(ZelDevice*, u32 flags, u32 mode, u32 option) {
    FAKE_ENTER("zelCaptureStart");
    f.startValues_.push_back({flags, mode, option});
    return f.captureStartStatus;
}
u32 fCaptureProcess(ZelDevice*, ActionInfo* pAction, u32* pStatus, BlobData*) {
    FAKE_ENTER("zelCaptureProcess");
    // An empty script makes each capture step finish with the image ready.
    Step step = popOr(f.captureSteps, Step{0, ACTION_DONE, 0, ZEL_CAPTURE_STATUS_IMAGE_READY});
    pAction->action = step.action;
    pAction->value = step.value;
    *pStatus = step.captureStatus;
    return step.status;
}
u32 fMetrics(ZelDevice*, ZelImageMetrics* pMetrics) {
    FAKE_ENTER("zelCaptureGetImageMetrics");
    *pMetrics = f.metrics;
    return f.metricsStatus;
}
u32 fFinish(ZelDevice*, u32 freeFlag) {
    FAKE_ENTER("zelCaptureFinish");
    f.finishFlags_.push_back(freeFlag);
    return popOr(f.finishStatus, 0u);
}
u32 fEnrollBegin(ZelDevice*, const ZelEnrollParams*) {
    FAKE_ENTER("zelEnrollBegin");
    return 0;
}
u32 fEnrollAddImage(ZelDevice*, ZelEnrollStatus* pStatus, BlobData* pTuid) {
    FAKE_ENTER("zelEnrollAddImage");
    // An empty script reports state 0 with no rejection.
    Step step = popOr(f.addImageSteps, Step{0, 0, 0, 0});
    memset(pStatus, 0, sizeof(*pStatus));
    pStatus->state = step.action;
    pStatus->isRejected = static_cast<u32>(step.value);
    // The TUID is written only for a successful step with state 2, and it is nextTuid.
    if (step.status == 0 && step.action == 2) memcpy(pTuid->pData, f.nextTuid.data(), ZEL_UTIL_TUID_SIZE);
    return step.status;
}
u32 fEnrollFinish(ZelDevice*) {
    FAKE_ENTER("zelEnrollFinish");
    return 0;
}
u32 fGetTemplate(ZelDevice*, BlobData*, BlobData*, BlobData*) {
    FAKE_ENTER("zelGetTemplate");
    return 0;
}
u32 fCacheTemplates(ZelDevice*, u32 count, ZelEnrollment* pEnrollments) {
    FAKE_ENTER("zelCacheTemplates");
    // A zero count is refused before cacheStatus is looked at.
    if (count == 0) return KRO_RESULT_GEN_BAD_PARAM;
    if (f.cacheStatus != 0) return f.cacheStatus;
    std::vector<Bytes> batch;
    for (u32 i = 0; i < count; ++i) batch.push_back(bytes(&pEnrollments[i].tuid));
    f.cacheBatches_.push_back(batch);
    // cachedTuids_ accumulates over batches until a cleanup clears it; fMatch checks list entries
    // without packed data against it.
    f.cachedTuids_.insert(f.cachedTuids_.end(), batch.begin(), batch.end());
    return 0;
}
u32 fCacheCleanup(ZelDevice*) {
    FAKE_ENTER("zelTemplateCacheCleanup");
    if (f.cacheCleanupStatus != 0) return f.cacheCleanupStatus;
    f.cachedTuids_.clear();
    return 0;
}
u32 fCacheTuidList(ZelDevice*, u32 count, ZelEnrollment* pEnrollments, BlobData* pTuids) {
    FAKE_ENTER("zelCacheTuidList");
    if (count == 0) return KRO_RESULT_GEN_BAD_PARAM;
    for (u32 i = 0; i < count; ++i) {
        // Stops at the first buffer too small for its TUID; earlier entries have already been
        // copied by then.
        if (pTuids[i].length < pEnrollments[i].tuid.length) return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        memcpy(pTuids[i].pData, pEnrollments[i].tuid.pData, pEnrollments[i].tuid.length);
    }
    return 0;
}
u32 fStgOpen(ZelDevice*, BlobData*) {
    FAKE_ENTER("zelStgOpen");
    if (f.stgOpenStatus != 0) return f.stgOpenStatus;
    f.stgOpen_ = true;
    return 0;
}
u32 fStgClose(ZelDevice*) {
    FAKE_ENTER("zelStgClose");
    // Closing storage that is not open answers a null-pointer status.
    if (!f.stgOpen_) return KRO_RESULT_GEN_NULL_POINTER;
    f.stgOpen_ = false;
    return 0;
}
u32 fStgAdd(ZelDevice*, BlobData* pUserId, BlobData* pSubId, BlobData*, BlobData* pTuid) {
    FAKE_ENTER("zelStgAddEnrollment");
    if (!f.stgOpen_) return KRO_RESULT_GEN_NULL_POINTER;
    if (f.stgAddStatus != 0) return f.stgAddStatus;
    // The checks run in order: storage open, then the scripted status, then all three blobs having
    // data. A failed add leaves store unchanged.
    if (!hasData(pUserId) || !hasData(pSubId) || !hasData(pTuid)) return KRO_RESULT_GEN_BAD_PARAM;
    // Appended to store, so later walks and a match over an empty list both see it.
    f.store.push_back({bytes(pUserId), bytes(pTuid), bytes(pSubId)});
    return 0;
}
u32 fStgModify(ZelDevice*, BlobData*, BlobData*, BlobData*, BlobData*) {
    FAKE_ENTER("zelStgModifyEnrollment");
    return f.stgOpen_ ? 0u : (u32) KRO_RESULT_GEN_NULL_POINTER;
}

// The engine's read protocol: every given output needs room, else all lengths are
// written and 116 answered (the walk stays where it is).
u32 walkRead(FakeEngine& f, bool first, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId, BlobData* pRef) {
    if (!f.stgOpen_) return KRO_RESULT_GEN_NULL_POINTER;
    // Only a first read resets the walk and decides whether it is filtered by user.
    if (first) {
        // As the engine: a first read over all users that answered 116 is asked again
        // with a user id buffer of the length it was told, and stays a read over all.
        const bool retryOfAll = f.pendingAllUsers_ && pUserId != nullptr && pUserId->length == f.pendingUserLength_;
        // For example, an unfiltered first read of a 6-byte user id with an empty user buffer
        // answers 116 and remembers length 6. The retry with a 6-byte buffer has data, but it is
        // still read as over all users and gets the user id written out, not used as a filter.
        f.walk_ = 0;
        f.walkFiltered_ = hasData(pUserId) && !retryOfAll;
        f.walkUser_ = f.walkFiltered_ ? bytes(pUserId) : Bytes();
    }
    // Cleared on every read, so only the read right after the 116 can count as the retry.
    f.pendingAllUsers_ = false;
    const std::vector<Enrolment>& served = f.staleHeld ? f.staleCache : f.store;
    size_t i = f.walk_;
    while (i < served.size() && f.walkFiltered_ && served[i].userId != f.walkUser_) ++i;
    // At the end, walk_ stays put, so further next reads keep answering no more entries.
    if (i >= served.size()) return KRO_RESULT_GEN_NO_MORE_ENTRIES;
    // Kept on this entry so that a retry after 116 reads the same enrolment again.
    f.walk_ = i;
    const Enrolment& e = served[i];
    // On a filtered first read the user id buffer is the filter (input), so it is neither checked
    // for room nor written.
    const bool userOut = pUserId != nullptr && !(first && f.walkFiltered_);
    struct Out {
        BlobData* pBlob;
        const Bytes* pValue;
    } outs[4] = {{userOut ? pUserId : nullptr, &e.userId}, {pTuid, &e.tuid}, {pSubId, &e.subId}, {pRef, &e.tuid}};
    bool roomy = true;
    for (const Out& out : outs) {
        if (out.pBlob != nullptr && (out.pBlob->pData == nullptr || out.pBlob->length < out.pValue->size()))
            roomy = false;
    }
    // Lengths are always written, but data only when every output fits. For example, a 16-byte
    // TUID and an 8-byte buffer set the TUID and reference lengths to 16 and copy nothing.
    for (const Out& out : outs) {
        if (out.pBlob == nullptr) continue;
        if (roomy) memcpy(out.pBlob->pData, out.pValue->data(), out.pValue->size());
        out.pBlob->length = static_cast<u32>(out.pValue->size());
    }
    if (!roomy) {
        f.pendingAllUsers_ = first && !f.walkFiltered_;
        f.pendingUserLength_ = static_cast<u32>(e.userId.size());
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    // The walk moves past the entry only on success.
    f.walk_ = i + 1;
    return 0;
}
u32 fGetFirst(ZelDevice*, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId, BlobData* pRef) {
    FAKE_ENTER("zelStgGetFirstEnrollment");
    return walkRead(f, true, pUserId, pTuid, pSubId, pRef);
}
u32 fGetNext(ZelDevice*, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId, BlobData* pRef) {
    FAKE_ENTER("zelStgGetNextEnrollment");
    return walkRead(f, false, pUserId, pTuid, pSubId, pRef);
}

// Storage parameter blob 2 takes a cache snapshot: the empty one (two zero bytes)
// drops the cache. Needs no open storage, as the engine's.
u32 fStgSetParamBlob(ZelDevice*, u32 id, BlobData* pIn) {
    FAKE_ENTER("zelStgSetParamBlob:" + std::to_string(id));
    // An empty blob is refused before the id is checked, so any id with no data answers bad
    // parameter.
    if (!hasData(pIn)) return KRO_RESULT_GEN_BAD_PARAM;
    if (id != VYK_PARAM_BLOB_ENROLLMENT_CACHE) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    f.stgParamBlobs_.push_back(bytes(pIn));
    // Only the empty snapshot clears staleHeld. Other snapshots are recorded but do not change
    // what walks serve.
    if (bytes(pIn) == Bytes({0, 0})) f.staleHeld = false;
    return 0;
}

// The match names the enrolment e, as its reply (damaged or not) says it.
void replyNames(FakeEngine& f, const Enrolment& e) {
    f.result_ = e;
    // Each non-empty field of replyDamage replaces the matching field of the named enrolment.
    if (!f.replyDamage.userId.empty()) f.result_.userId = f.replyDamage.userId;
    if (!f.replyDamage.tuid.empty()) f.result_.tuid = f.replyDamage.tuid;
    if (!f.replyDamage.subId.empty()) f.result_.subId = f.replyDamage.subId;
    f.hasResult_ = true;
}

// The sensor matches the finger's TUID: against every stored enrolment for a list of
// none, else against the list only. A list entry without packed data must be in the
// template cache (119 otherwise, as the engine).
u32 fMatch(ZelDevice*, const ZelMatchParam*, u32 count, ZelEnrollment* pEnrollments) {
    FAKE_ENTER("zelMatchImageToTemplates");
    // Cleared first, so a failed or refused match leaves nothing for zelGetMatchResults to report.
    f.hasResult_ = false;
    f.matchedAgainst_.clear();
    // The list is recorded even when matchStatusOverride answers instead.
    for (u32 i = 0; i < count; ++i) f.matchedAgainst_.push_back(bytes(&pEnrollments[i].tuid));
    if (f.matchStatusOverride != 0) return f.matchStatusOverride;
    if (count == 0) {
        for (const Enrolment& e : f.store) {
            // With no finger on the sensor, nothing matches.
            if (!f.finger.empty() && e.tuid == f.finger) {
                replyNames(f, e);
                return 0;
            }
        }
        return KRO_RESULT_MATCHER_MATCH_FAILED;
    }
    // Every entry is checked for being cached before any entry is compared with the finger, so one
    // uncached entry fails the whole match even when another entry holds the finger.
    for (u32 i = 0; i < count; ++i) {
        const ZelEnrollment& e = pEnrollments[i];
        Bytes tuid = bytes(&e.tuid);
        if (!hasData(&e.packedData)) {
            bool cached = false;
            for (const Bytes& c : f.cachedTuids_) cached = cached || c == tuid;
            if (!cached) return KRO_RESULT_GEN_ERROR;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        const ZelEnrollment& e = pEnrollments[i];
        // The first list entry carrying the finger's TUID decides the result.
        if (f.finger.empty() || bytes(&e.tuid) != f.finger) continue;
        // The reply names what the sensor holds under the TUID; as the engine, a match
        // whose names differ from the list's is refused (202) and keeps no result.
        const Enrolment listed = {bytes(&e.userId), bytes(&e.tuid), bytes(&e.subId)};
        Enrolment named = listed;
        for (const Enrolment& held : f.store) {
            // The last stored enrolment with this TUID wins. With none stored, the reply names the
            // list entry itself.
            if (held.tuid == listed.tuid) named = held;
        }
        replyNames(f, named);
        // The comparison uses the names after replyDamage, so a damaged reply is refused even when
        // the store agrees with the list.
        if (f.result_.userId != listed.userId || f.result_.tuid != listed.tuid || f.result_.subId != listed.subId) {
            f.hasResult_ = false;
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        return 0;
    }
    return KRO_RESULT_MATCHER_MATCH_FAILED;
}
u32 fGetMatchResults(ZelDevice*, void*, ZelMatchResult* pResult) {
    FAKE_ENTER("zelGetMatchResults");
    // With no result, 0 is answered and pResult is left untouched.
    if (!f.hasResult_) return 0;
    struct Out {
        BlobData* pBlob;
        const Bytes* pValue;
    } outs[3] = {{&pResult->subId, &f.result_.subId}, {&pResult->userId, &f.result_.userId},
                 {&pResult->tuid, &f.result_.tuid}};
    bool shortBuffer = false;
    for (const Out& out : outs) {
        // Only short buffers get their length raised to what is needed. Buffers that are long
        // enough keep their length, and nothing is copied if any buffer is short.
        if (out.pBlob->length < out.pValue->size()) {
            out.pBlob->length = static_cast<u32>(out.pValue->size());
            shortBuffer = true;
        }
    }
    if (shortBuffer) return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    for (const Out& out : outs) {
        memcpy(out.pBlob->pData, out.pValue->data(), out.pValue->size());
        out.pBlob->length = static_cast<u32>(out.pValue->size());
    }
    // A fixed score tests can compare against; hasResult_ is not cleared, so repeated calls report
    // the same result.
    pResult->matchScore = 4242;
    return 0;
}
u32 fPostProcess(ZelDevice*, BlobData* pTemplate) {
    FAKE_ENTER(pTemplate == nullptr ? "zelMatchPostProcess:null" : "zelMatchPostProcess");
    if (pTemplate == nullptr) return 0;
    // With no updated template, or a buffer too small for it, the call succeeds with length 0.
    if (f.updatedTemplate.empty() || pTemplate->pData == nullptr || pTemplate->length < f.updatedTemplate.size()) {
        pTemplate->length = 0;
        return 0;
    }
    memcpy(pTemplate->pData, f.updatedTemplate.data(), f.updatedTemplate.size());
    pTemplate->length = static_cast<u32>(f.updatedTemplate.size());
    return 0;
}
u32 fAuthInvalidate(ZelDevice*) {
    FAKE_ENTER("zelAuthDataInvalidate");
    return 0;
}
u32 fPayment(ZelDevice*, u32, void*, void*) {
    FAKE_ENTER("zelPaymentRequest");
    return 0;
}
// Read without lock_, since tick is atomic; tests move it forward themselves.
u32 fTick() { return fake().tick.load(); }
void fSleep(u32 milliseconds) {
    FakeEngine& f = fake();
    std::lock_guard<std::mutex> guard(f.lock_);
    // Records the requested sleep and returns at once, so waits in the library take no real time.
    f.sleeps_.push_back(milliseconds);
}

}  // namespace

FakeEngine::FakeEngine() {
    g_fake = this;
    // The order is positional and must follow the field order of ZelUtilEngineOps.
    ops_ = {fInitialize,        fUninitialize,      fEnumerate,         fDeviceOpen,        fDeviceClose,
            fDeviceInitialize,  fCapability,        fUpdate,            fHardReset,         fLed,
            fEnableCallback,    fDisableCallback,   fGetParam,          fSetParam,          fSetParamBlob,
            fCaptureStart,      fCaptureProcess,    fMetrics,           fFinish,            fEnrollBegin,
            fEnrollAddImage,    fEnrollFinish,      fGetTemplate,       fCacheTemplates,    fCacheCleanup,
            fCacheTuidList,     fStgOpen,           fStgClose,          fStgAdd,            fStgModify,
            fGetFirst,          fGetNext,           fStgSetParamBlob,   fMatch,             fGetMatchResults,
            fPostProcess,       fAuthInvalidate,    fPayment,           fTick,              fSleep};
}

FakeEngine::~FakeEngine() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The delivery threads are taken out under the lock but joined outside it, since each
        // delivery takes lock_ itself. g_fake is cleared only after the joins, so a late callback
        // still finds the fake.
        threads.swap(deliveries_);
    }
    for (std::thread& thread : threads) thread.join();
    g_fake = nullptr;
}

FakeEngine& FakeEngine::get() { return *g_fake; }
ZelDevice* FakeEngine::device() { return reinterpret_cast<ZelDevice*>(&g_deviceToken); }

void FakeEngine::record(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
}

bool FakeEngine::waitArmed() {
    std::unique_lock<std::mutex> guard(lock_);
    // False only when nothing is armed within kBound.
    return changed_.wait_for(guard, kBound, [&] { return armed_ != nullptr; });
}

bool FakeEngine::touch() {
    if (!waitArmed()) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // Each touch starts its own thread, which the destructor joins.
    deliveries_.emplace_back([this] {
        std::lock_guard<std::mutex> listen(listenLock_);
        PalUsbEventCallback callback;
        void* context;
        {
            // Taking and clearing the armed callback under lock_ delivers it once per arming; the
            // library must enable it again for the next touch. If something disarms it after
            // waitArmed returns, the thread delivers nothing but touch has already answered true.
            std::lock_guard<std::mutex> inner(lock_);
            callback = armed_;
            context = armedContext_;
            armed_ = nullptr;
            armedContext_ = nullptr;
        }
        u8 eventData[16] = {};
        // Called after lock_ is released but while listenLock_ is held, so the callback can call
        // fake operations and disarming waits for it.
        if (callback != nullptr) callback(eventData, context);
    });
    return true;
}

std::vector<u32> FakeEngine::sleeps() const {
    // Each accessor returns a copy taken under lock_. The const_cast is needed because these
    // methods are const and lock_ is not mutable.
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return sleeps_;
}
std::vector<std::string> FakeEngine::calls() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return calls_;
}
size_t FakeEngine::count(const std::string& call) const {
    size_t n = 0;
    // Counts exact names only, so a parameter blob set must be counted with its full name,
    // including the id.
    for (const std::string& c : calls()) n += c == call;
    return n;
}
std::vector<LedSent> FakeEngine::leds() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return leds_;
}
bool FakeEngine::waitLeds(size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, kBound, [&] { return leds_.size() >= n; });
}
std::vector<u32> FakeEngine::finishFlags() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return finishFlags_;
}
std::vector<std::vector<Bytes>> FakeEngine::cacheBatches() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return cacheBatches_;
}
std::vector<Bytes> FakeEngine::matchedAgainst() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return matchedAgainst_;
}
std::vector<std::vector<u32>> FakeEngine::startValues() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return startValues_;
}
std::vector<u32> FakeEngine::updateOutLengths() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return updateOutLengths_;
}
std::vector<Bytes> FakeEngine::stgParamBlobs() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return stgParamBlobs_;
}
bool FakeEngine::storageOpen() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(lock_));
    return stgOpen_;
}

// ---- Fixture ------------------------------------------------------------------------------

void UtilTest::SetUp() {
    // Keeps the engine table that was installed before, for TearDown to put back.
    previous_ = zelUtilSetEngineOps(&fake.ops());
    winapi::timeScaleSet(0.01);
}

void UtilTest::TearDown() {
    // A session the test left open is closed first, so that its LED thread has ended before the
    // count is checked.
    if (session != nullptr) closeSession();
    EXPECT_EQ(0, g_zelUtilLedThreadsRunning.load());
    zelUtilSetEngineOps(previous_);
    winapi::timeScaleSet(1.0);
}

void UtilTest::openSession(u32 flags) {
    // A failing ASSERT returns from this helper only; the calling test goes on with session
    // possibly set.
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionInit(&session));
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSessionOpen(session, flags, nullptr, nullptr, nullptr));
}

void UtilTest::closeSession() {
    zelUtilSessionClose(session);
    zelUtilSessionUninit(session);
    // Cleared so that TearDown does not close the session a second time.
    session = nullptr;
}

u32 EventLog::callback(ZelUtilEvent* pEvent, void* pContext) {
    EventLog* self = static_cast<EventLog*>(pContext);
    // A null event is ignored and answered with 0, like every other event.
    if (pEvent == nullptr) return 0;
    Entry entry = {pEvent->id, pEvent->status, Bytes(pEvent->data, pEvent->data + pEvent->size)};
    self->entries.push_back(entry);
    // Runs after the entry is stored, so the hook already sees it in entries.
    if (self->onEvent) self->onEvent(pEvent->id);
    return 0;
}

std::vector<u32> EventLog::ids() const {
    std::vector<u32> ids;
    for (const Entry& entry : entries) ids.push_back(entry.id);
    return ids;
}

int ledEventOf(const Bytes& config) {
    LedEventsConfig table;
    _zelUtilLedDefaultConfig(&table);
    for (int event = 0; event < ZEL_UTIL_LED_EVENT_COUNT; ++event) {
        // The first four bytes hold the total, so they are skipped and the rest is compared with
        // each default entry; the first equal entry wins. The config needs at least
        // ZEL_LED_CONFIG_SIZE bytes.
        if (memcmp(table.entry[event] + 4, config.data() + 4, ZEL_LED_CONFIG_SIZE - 4) == 0) return event;
    }
    return -1;
}

// The total is the first four bytes, read as little-endian.
u32 ledTotal(const Bytes& config) { return kro::loadLe32(config.data()); }

}  // namespace zelutiltest
