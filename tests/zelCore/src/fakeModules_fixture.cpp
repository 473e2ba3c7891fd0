// The fake modules of the engine tests and the engine fixture.
#include "fakeModules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "winapi/hooks.h"

namespace zelfake {

namespace {

FakeSensor g_sensor;
FakeStorage g_storage;
FakeMatcher g_matcher;
std::vector<std::string> g_calls;

// Looks up an operation's configured answer by the name it is logged under; an operation with no
// entry answers KRO_RESULT_OK, so a test sets only the failures it wants. For example, with
// status["open"] set to a failure, open fails while close, which has no entry, still succeeds.
u32 answer(const std::map<std::string, u32>& table, const std::string& op) {
    auto it = table.find(op);
    return it == table.end() ? KRO_RESULT_OK : it->second;
}

// Entries have the form module.op: logCall("storage", "close") appends "storage.close", which is
// the string callCount and callIndex compare against.
void logCall(const char* module, const char* op) { g_calls.push_back(std::string(module) + "." + op); }

// Frees a buffer the fakes handed out and lowers the given live counter by one. A null blob, or a
// blob without a buffer, is skipped and leaves the count as it was. The blob's own fields are not
// touched here; the storage release clears them after calling this.
void freeBlob(BlobData* pBlob, int* pLive) {
    if (pBlob == nullptr || pBlob->pData == nullptr) return;
    free(pBlob->pData);
    --*pLive;
}

// ---- sensor ------------------------------------------------------------------------

struct SensorHandle {
    // Used only for its size in fsOpen.
    u32 marker;
};

// The call is logged before its status is looked up, so a call answered with a configured failure
// still shows up in the call log in its place.
u32 sensorOp(const char* op) {
    logCall("sensor", op);
    return answer(g_sensor.status, op);
}

// Success writes a fixed module value and allocates nothing, so the sensor module itself has no
// live counter. On failure *phModule is left unwritten.
u32 fsInitModule(u64* phModule) {
    u32 s = sensorOp("initModule");
    if (s == KRO_RESULT_OK) *phModule = 0x5E45u;
    return s;
}
u32 fsUninitModule(u64) { return sensorOp("uninitModule"); }
// Success allocates a context counted in liveHandles. With nullSensorHandle the call still
// succeeds but writes null, so a test can drive the engine through a successful open that yields
// no context. A failing status leaves *phSensor unwritten.
u32 fsOpen(u64, PalWinUsbDevice*, OrbinSensorContext** phSensor) {
    u32 s = sensorOp("open");
    if (s != KRO_RESULT_OK) return s;
    if (g_sensor.nullSensorHandle) {
        *phSensor = nullptr;
        return s;
    }
    *phSensor = static_cast<OrbinSensorContext*>(malloc(sizeof(SensorHandle)));
    ++g_sensor.liveHandles;
    return s;
}
// The notify argument is stored before anything else is checked, so closeNotify keeps its reset
// value only if close was never called.
u32 fsClose(OrbinSensorContext* hSensor, u32 closeNotify) {
    u32 s = sensorOp("close");
    g_sensor.closeNotify = closeNotify;
    // The context is freed whatever the close answers.
    if (hSensor != nullptr) {
        free(hSensor);
        --g_sensor.liveHandles;
    }
    return s;
}
// Each call takes one queued action and answers {0, 0} once the queue is empty. For example, two
// queued actions are answered on the first two calls, and from the third call on the action is {0,
// 0}. The action is written whatever status is configured.
u32 fsInitDevice(OrbinSensorContext*, ActionInfo* pAction) {
    u32 s = sensorOp("initDevice");
    *pAction = ActionInfo{0, 0};
    if (!g_sensor.initActions.empty()) {
        *pAction = g_sensor.initActions.front();
        g_sensor.initActions.pop_front();
    }
    return s;
}
u32 fsGetCapability(OrbinSensorContext*, u64* pCapability) {
    u32 s = sensorOp("getCapability");
    if (s == KRO_RESULT_OK) *pCapability = g_sensor.capability;
    return s;
}
u32 fsGetDeviceInfo(OrbinSensorContext*, VobDeviceInfo* pInfo) {
    u32 s = sensorOp("getDeviceInfo");
    if (s == KRO_RESULT_OK) *pInfo = g_sensor.info;
    return s;
}
// The scalar parameter calls are not logged, so they never appear in the call log.
u32 fsGetParameter(OrbinSensorContext*, u32, u32*) { return KRO_RESULT_GEN_NOT_IMPLEMENTED; }
u32 fsSetParameter(OrbinSensorContext*, u32, u32) { return KRO_RESULT_GEN_NOT_IMPLEMENTED; }
// The configured status is checked before the id. An id missing from getBlobs answers
// not-implemented even when the status is OK. A served blob is a fresh copy counted in liveBlobs
// until it comes back through fsReleaseBlob.
u32 fsGetParameterBlob(OrbinSensorContext*, u32 id, BlobData* pData) {
    u32 s = sensorOp("getParameterBlob");
    if (s != KRO_RESULT_OK) return s;
    auto it = g_sensor.getBlobs.find(id);
    if (it == g_sensor.getBlobs.end()) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    handOut(it->second, pData);
    ++g_sensor.liveBlobs;
    return KRO_RESULT_OK;
}
// Only ids in settable are recorded, with a copy of their bytes. Other ids, or a failing status,
// record nothing.
u32 fsSetParameterBlob(OrbinSensorContext*, u32 id, BlobData* pData) {
    u32 s = sensorOp("setParameterBlob");
    if (s != KRO_RESULT_OK) return s;
    if (g_sensor.settable.count(id) == 0) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    g_sensor.blobsSet.emplace_back(id, bytesOf(pData));
    return KRO_RESULT_OK;
}
// The arguments are recorded before the status is used, so tests see them even when the call
// fails. The counter is post-decremented: with captureStartRepeats at 2, calls one and two answer
// action 2 and call three answers action 0.
u32 fsCaptureStart(OrbinSensorContext*, ActionInfo* pAction, u32 flags, u32 mode, u32 option) {
    u32 s = sensorOp("captureStart");
    g_sensor.captureArgs[0] = flags;
    g_sensor.captureArgs[1] = mode;
    g_sensor.captureArgs[2] = option;
    *pAction = ActionInfo{g_sensor.captureStartRepeats-- > 0 ? 2u : 0u, 0};
    return s;
}
// The status comes from the queued step and not from the status table. With the queue empty, each
// call answers OK, action 0 and capture status 3.
u32 fsCaptureProcess(OrbinSensorContext*, ActionInfo* pAction, u32* pStatus) {
    logCall("sensor", "captureProcess");
    ProcessStep step{KRO_RESULT_OK, 0, 3};
    if (!g_sensor.processSteps.empty()) {
        step = g_sensor.processSteps.front();
        g_sensor.processSteps.pop_front();
    }
    *pAction = ActionInfo{step.action, 0};
    *pStatus = step.captureStatus;
    return step.status;
}
// The image is handed out only when the status is OK and the action is 0. With getImageRepeats at
// 1, the first call answers action 2 and no image; the second answers action 0 and a copy of the
// 24-byte default image.
u32 fsCaptureGetImage(OrbinSensorContext*, ActionInfo* pAction, BlobData* pImage, BlobData*) {
    u32 s = sensorOp("captureGetImage");
    *pAction = ActionInfo{g_sensor.getImageRepeats-- > 0 ? 2u : 0u, 0};
    if (s == KRO_RESULT_OK && pAction->action == 0) {
        handOut(g_sensor.image, pImage);
        ++g_sensor.liveBlobs;
    }
    return s;
}
// This uses the same countdown as captureStart: finishRepeats calls answer action 2, and the calls
// after them answer 0.
u32 fsCaptureFinish(OrbinSensorContext*, ActionInfo* pAction) {
    u32 s = sensorOp("captureFinish");
    *pAction = ActionInfo{g_sensor.finishRepeats-- > 0 ? 2u : 0u, 0};
    return s;
}
// The mask is stored whatever the status, so a failed configuration still shows what the engine
// asked for.
u32 fsEventConfig(OrbinSensorContext*, ActionInfo*, u32 mask) {
    u32 s = sensorOp("eventConfig");
    g_sensor.eventMaskSet = mask;
    return s;
}
// The configured action is written on every call. The events blob is handed out only when the
// status is OK and events is not empty; otherwise pEvents keeps what the caller put in it.
u32 fsEventGet(OrbinSensorContext*, ActionInfo* pAction, BlobData* pEvents) {
    u32 s = sensorOp("eventGet");
    *pAction = g_sensor.eventAction;
    if (s == KRO_RESULT_OK && !g_sensor.events.empty()) {
        handOut(g_sensor.events, pEvents);
        ++g_sensor.liveBlobs;
    }
    return s;
}
// The action is cleared before the status is looked up, so even a failing update answers action 0.
u32 fsSensorUpdate(OrbinSensorContext*, ActionInfo* pAction, BlobData*, BlobData*) {
    *pAction = ActionInfo{0, 0};
    return sensorOp("sensorUpdate");
}
// The first argument is written as an ActionInfo, and only on success. testRepeats counts down the
// same way as the capture counters.
u32 fsSensorTest(OrbinSensorContext*, void* pArg1, void*, void*) {
    u32 s = sensorOp("sensorTest");
    if (s == KRO_RESULT_OK) *static_cast<ActionInfo*>(pArg1) = ActionInfo{g_sensor.testRepeats-- > 0 ? 2u : 0u, 0};
    return s;
}
// The call is logged and the code recorded with a copy of its input (empty when there is no input)
// before the status is chosen. The status comes from ioctlStatus by code and not from the status
// table. Codes with no special handling succeed and leave the output untouched.
u32 fsIoctl(OrbinSensorContext*, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut) {
    logCall("sensor", "ioctl");
    g_sensor.ioctls.emplace_back(op, pIn != nullptr ? bytesOf(pIn) : Bytes{});
    *pAction = ActionInfo{0, 0};
    auto it = g_sensor.ioctlStatus.find(op);
    u32 s = it == g_sensor.ioctlStatus.end() ? KRO_RESULT_OK : it->second;
    if (s != KRO_RESULT_OK) return s;
    if (op == VOB_IOCTL_CODE_IS_IN_BOOT_LOADER) {
        // The boot-loader query needs at least 4 output bytes; it gets a raw copy of bootLoader.
        if (pOut->length < 4) return KRO_RESULT_GEN_BAD_PARAM;
        memcpy(pOut->pData, &g_sensor.bootLoader, 4);
    } else if ((op == VOB_IOCTL_CODE_PAIR || op == VOB_IOCTL_CODE_UNPAIR || op == VOB_IOCTL_CODE_FW_OPINFO_GET) &&
               !g_sensor.ioctlOut.empty()) {
        // A size query: a null or short buffer is told the needed length. For example, 6 bytes of
        // ioctlOut against a 4-byte buffer set length to 6 and answer buffer-too-small, so the
        // caller can retry with 6 bytes.
        if (pOut->pData == nullptr || pOut->length < g_sensor.ioctlOut.size()) {
            pOut->length = static_cast<u32>(g_sensor.ioctlOut.size());
            return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
        }
        memcpy(pOut->pData, g_sensor.ioctlOut.data(), g_sensor.ioctlOut.size());
        pOut->length = static_cast<u32>(g_sensor.ioctlOut.size());
    }
    return KRO_RESULT_OK;
}
// Only type 0 is freed. Any other type answers bad-param and leaves the buffer allocated, with
// liveBlobs still raised.
u32 fsReleaseBlob(u64, u32 type, BlobData* pBlob) {
    logCall("sensor", "releaseBlob");
    if (type != 0) return KRO_RESULT_GEN_BAD_PARAM;
    freeBlob(pBlob, &g_sensor.liveBlobs);
    return KRO_RESULT_OK;
}

// The functions fill the interface slots by position, so their order here decides which engine
// call reaches which fake.
const VobModuleDef kSensorDef = {
    1, "fakeSensor", "1", 1,
    {KRO_MODULE_INTERFACE_VERSION, fsInitModule, fsUninitModule, fsOpen, fsClose, fsInitDevice, fsGetCapability,
     fsGetDeviceInfo, fsGetParameter, fsSetParameter, fsGetParameterBlob, fsSetParameterBlob, fsCaptureStart,
     fsCaptureProcess, fsCaptureGetImage, fsCaptureFinish, fsEventConfig, fsEventGet, fsSensorUpdate, fsSensorTest,
     fsIoctl, fsReleaseBlob}};

// ---- storage -----------------------------------------------------------------------

struct StorageModule {
    // The one context of a module: it is created by the first open, reused by later opens, and
    // freed only by uninit.
    OrbinStorageContext* hStorage;
};

u32 storageOp(const char* op) {
    logCall("storage", op);
    return answer(g_storage.status, op);
}

// The module and its context are both counted in liveHandles, so one init followed by one open
// counts two.
u32 fkInitModule(OrbinStorageModule** phModule) {
    u32 s = storageOp("initModule");
    if (s != KRO_RESULT_OK) return s;
    StorageModule* pModule = static_cast<StorageModule*>(malloc(sizeof(StorageModule)));
    pModule->hStorage = nullptr;
    ++g_storage.liveHandles;
    *phModule = reinterpret_cast<OrbinStorageModule*>(pModule);
    return s;
}
// Frees the context, if any, and the module whatever the status, lowering liveHandles once for
// each. hModule is dereferenced, so it must come from fkInitModule.
u32 fkUninitModule(OrbinStorageModule* hModule) {
    u32 s = storageOp("uninitModule");
    StorageModule* pModule = reinterpret_cast<StorageModule*>(hModule);
    if (pModule->hStorage != nullptr) {
        free(pModule->hStorage);
        --g_storage.liveHandles;
    }
    free(pModule);
    --g_storage.liveHandles;
    return s;
}
u32 fkOpen(OrbinStorageModule* hModule, BlobData* pOpenData, OrbinStorageContext** phStorage) {
    u32 s = storageOp("open");
    if (s != KRO_RESULT_OK) return s;
    // Copies a whole ZelStorageOpenData from the open blob, so the blob must hold at least one
    // such struct.
    g_storage.openData = *reinterpret_cast<ZelStorageOpenData*>(pOpenData->pData);
    StorageModule* pModule = reinterpret_cast<StorageModule*>(hModule);
    if (pModule->hStorage == nullptr) {
        pModule->hStorage = static_cast<OrbinStorageContext*>(malloc(8));
        ++g_storage.liveHandles;
    }
    g_storage.open = true;
    *phStorage = pModule->hStorage;
    return s;
}
// Only a successful close clears the open and filter flags. The context stays allocated for the
// next open.
u32 fkClose(OrbinStorageContext*) {
    u32 s = storageOp("close");
    if (s == KRO_RESULT_OK) {
        g_storage.open = false;
        g_storage.filtered = false;
    }
    return s;
}
// The template length is stored before the status check; 0xFFFFFFFF marks a call with no template
// blob, so it can be told apart from a zero-length template. Only the tuid must be unique: a
// repeated tuid answers already-enrolled, while user and sub ids may repeat.
u32 fkAdd(OrbinStorageContext*, BlobData* pUserId, BlobData* pSubId, BlobData* pTemplate, BlobData* pTuid) {
    u32 s = storageOp("addEnrollment");
    g_storage.addTemplateLength = pTemplate != nullptr ? pTemplate->length : 0xFFFFFFFF;
    if (s != KRO_RESULT_OK) return s;
    for (const StoredEnrollment& e : g_storage.db)
        if (e.tuid == bytesOf(pTuid)) return KRO_RESULT_GEN_ALREADY_ENROLLED;
    g_storage.db.push_back({bytesOf(pUserId), bytesOf(pSubId), bytesOf(pTuid)});
    return s;
}
u32 fkModify(OrbinStorageContext*, BlobData*, BlobData*, BlobData*, BlobData*) { return storageOp("modifyEnrollment"); }
// The property id is recorded before the status, so even a failed call shows the id the engine
// passed. Enrollment properties themselves are not stored.
u32 fkSetUserProperty(OrbinStorageContext*, BlobData*, BlobData* pId, BlobData*) {
    g_storage.propertyIds.emplace_back("setEnrollmentProperty", bytesOf(pId));
    return storageOp("setEnrollmentProperty");
}
u32 fkGetUserProperty(OrbinStorageContext*, BlobData*, BlobData* pId, BlobData*) {
    g_storage.propertyIds.emplace_back("getEnrollmentProperty", bytesOf(pId));
    return storageOp("getEnrollmentProperty");
}
u32 fkDeleteUserProperty(OrbinStorageContext*, BlobData*, BlobData* pId) {
    g_storage.propertyIds.emplace_back("deleteEnrollmentProperty", bytesOf(pId));
    return storageOp("deleteEnrollmentProperty");
}
// Reads the first 4 bytes of the id blob in host byte order, so the blob must hold at least 4
// bytes. On a little-endian host, bytes 01 00 00 00 give 1.
u32 idOf(const BlobData* pId) {
    u32 id = 0;
    memcpy(&id, pId->pData, 4);
    return id;
}
// Template properties are keyed by the tuid's bytes together with the numeric id. A missing key
// answers object-doesn't-exist; a found key hands out a counted copy.
u32 fkGetTemplateProperty(OrbinStorageContext*, BlobData* pTuid, BlobData* pId, BlobData* pData) {
    g_storage.propertyIds.emplace_back("getTemplateProperty", bytesOf(pId));
    u32 s = storageOp("getTemplateProperty");
    if (s != KRO_RESULT_OK) return s;
    auto it = g_storage.templateProperties.find({bytesOf(pTuid), idOf(pId)});
    if (it == g_storage.templateProperties.end()) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    handOut(it->second, pData);
    ++g_storage.liveBlobs;
    return s;
}
u32 fkSetTemplateProperty(OrbinStorageContext*, BlobData* pTuid, BlobData* pId, BlobData* pData) {
    g_storage.propertyIds.emplace_back("setTemplateProperty", bytesOf(pId));
    u32 s = storageOp("setTemplateProperty");
    if (s == KRO_RESULT_OK) g_storage.templateProperties[{bytesOf(pTuid), idOf(pId)}] = bytesOf(pData);
    return s;
}
// Erasing a missing key is not an error; the configured status is returned either way.
u32 fkDeleteTemplateProperty(OrbinStorageContext*, BlobData* pTuid, BlobData* pId) {
    g_storage.propertyIds.emplace_back("deleteTemplateProperty", bytesOf(pId));
    u32 s = storageOp("deleteTemplateProperty");
    if (s == KRO_RESULT_OK) g_storage.templateProperties.erase({bytesOf(pTuid), idOf(pId)});
    return s;
}
// pTuids is an array of *pCount blobs. Matching entries are removed whatever status is configured,
// and *pCount is rewritten to the number removed. For example, 3 tuids of which 2 are stored leave
// *pCount at 2.
u32 fkDelete(OrbinStorageContext*, BlobData* pTuids, u32* pCount) {
    u32 s = storageOp("deleteEnrollment");
    u32 deleted = 0;
    for (u32 i = 0; i < *pCount; ++i) {
        Bytes tuid = bytesOf(pTuids[i]);
        auto it = std::find_if(g_storage.db.begin(), g_storage.db.end(),
                               [&](const StoredEnrollment& e) { return e.tuid == tuid; });
        if (it != g_storage.db.end()) {
            g_storage.db.erase(it);
            ++deleted;
        }
    }
    *pCount = deleted;
    return s;
}
// A null output is skipped; each filled blob adds one to the storage's liveBlobs.
void fill(const Bytes& value, BlobData* pOut) {
    if (pOut == nullptr) return;
    handOut(value, pOut);
    ++g_storage.liveBlobs;
}
// Moves the cursor past each entry it looks at, so the next call resumes after the entry just
// returned. A filtered walk compares user ids byte for byte, including the terminating zero that
// userId() appends, and does not write the user id back. The tuid goes into both tuid outputs.
u32 walk(BlobData* pUserId, BlobData* pTuid, BlobData* pSubId, BlobData* pTuid2) {
    while (g_storage.cursor < g_storage.db.size()) {
        const StoredEnrollment& e = g_storage.db[g_storage.cursor++];
        if (g_storage.filtered && e.userId != g_storage.filter) continue;
        if (!g_storage.filtered && pUserId != nullptr) fill(e.userId, pUserId);
        fill(e.tuid, pTuid);
        fill(e.subId, pSubId);
        fill(e.tuid, pTuid2);
        return KRO_RESULT_OK;
    }
    return KRO_RESULT_GEN_NO_MORE_ENTRIES;
}
u32 fkGetFirst(OrbinStorageContext*, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId, BlobData* pTuid2) {
    u32 s = storageOp("getFirstEnrollment");
    if (s != KRO_RESULT_OK) return s;
    g_storage.cursor = 0;
    // The mode is chosen by whether the user-id blob has data, so pUserId itself must not be null.
    // With db holding alice, bob and alice and a filter of alice: getFirst returns entry 0,
    // getNext returns entry 2, and the next getNext answers no-more-entries.
    g_storage.filtered = pUserId->pData != nullptr;
    g_storage.filter = g_storage.filtered ? bytesOf(pUserId) : Bytes{};
    return walk(pUserId, pTuid, pSubId, pTuid2);
}
// Continues from the cursor with the filter left by the last getFirst. A successful close clears
// the filter but not the cursor.
u32 fkGetNext(OrbinStorageContext*, BlobData* pUserId, BlobData* pTuid, BlobData* pSubId, BlobData* pTuid2) {
    u32 s = storageOp("getNextEnrollment");
    if (s != KRO_RESULT_OK) return s;
    return walk(pUserId, pTuid, pSubId, pTuid2);
}
u32 fkSetCommonProperty(OrbinStorageContext*, BlobData* pId, BlobData* pData) {
    g_storage.propertyIds.emplace_back("setCommonProperty", bytesOf(pId));
    u32 s = storageOp("setCommonProperty");
    // A set overwrites the earlier value for the same numeric id.
    if (s == KRO_RESULT_OK) g_storage.commonProperties[idOf(pId)] = bytesOf(pData);
    return s;
}
u32 fkGetCommonProperty(OrbinStorageContext*, BlobData* pId, BlobData* pData) {
    g_storage.propertyIds.emplace_back("getCommonProperty", bytesOf(pId));
    u32 s = storageOp("getCommonProperty");
    if (s != KRO_RESULT_OK) return s;
    auto it = g_storage.commonProperties.find(idOf(pId));
    if (it == g_storage.commonProperties.end()) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    handOut(it->second, pData);
    ++g_storage.liveBlobs;
    return s;
}
u32 fkDeleteCommonProperty(OrbinStorageContext*, BlobData* pId) {
    g_storage.propertyIds.emplace_back("deleteCommonProperty", bytesOf(pId));
    u32 s = storageOp("deleteCommonProperty");
    if (s == KRO_RESULT_OK) g_storage.commonProperties.erase(idOf(pId));
    return s;
}
// Any type is accepted. The blob is zeroed after it is freed, so a second release of the same
// BlobData finds no buffer and leaves the count alone.
u32 fkReleaseBlob(OrbinStorageContext*, u32, BlobData* pBlob) {
    logCall("storage", "releaseBlob");
    freeBlob(pBlob, &g_storage.liveBlobs);
    if (pBlob != nullptr) *pBlob = BlobData{0, nullptr};
    return KRO_RESULT_OK;
}
// Only the enrollment list is cleared; template and common properties remain.
u32 fkErase(OrbinStorageContext*) {
    u32 s = storageOp("databaseErase");
    if (s == KRO_RESULT_OK) g_storage.db.clear();
    return s;
}
// The scalar parameters are accepted without being logged or stored.
u32 fkGetParameter(OrbinStorageModule*, u32, u32*) { return KRO_RESULT_OK; }
u32 fkSetParameter(OrbinStorageModule*, u32, u32) { return KRO_RESULT_OK; }
// Served only for ids in paramBlobs, each as a counted copy; other ids answer not-implemented.
u32 fkGetParameterBlob(OrbinStorageModule*, u32 id, BlobData* pData) {
    u32 s = storageOp("getParameterBlob");
    if (s != KRO_RESULT_OK) return s;
    auto it = g_storage.paramBlobs.find(id);
    if (it == g_storage.paramBlobs.end()) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    handOut(it->second, pData);
    ++g_storage.liveBlobs;
    return s;
}
u32 fkSetParameterBlob(OrbinStorageModule*, u32 id, BlobData* pData) {
    u32 s = storageOp("setParameterBlob");
    if (s == KRO_RESULT_OK) g_storage.paramBlobsSet.emplace_back(id, bytesOf(pData));
    return s;
}

// One slot between fkErase and fkGetParameter is left null.
const VykModuleDef kStorageDef = {
    1, "fakeStorage", "1", 1,
    {KRO_MODULE_INTERFACE_VERSION, fkInitModule, fkUninitModule, fkOpen, fkClose, fkAdd, fkModify, fkSetUserProperty,
     fkGetUserProperty, fkDeleteUserProperty, fkGetTemplateProperty, fkSetTemplateProperty, fkDeleteTemplateProperty,
     fkDelete, fkGetFirst, fkGetNext, fkSetCommonProperty, fkGetCommonProperty, fkDeleteCommonProperty, fkReleaseBlob,
     fkErase, nullptr, fkGetParameter, fkSetParameter, fkGetParameterBlob, fkSetParameterBlob}};

// ---- matcher -----------------------------------------------------------------------

struct MatcherModule {
    // Counts the enroll and auth sessions open on this module; uninit refuses while it is not
    // zero.
    u32 sessions;
};
struct EnrollSession {
    MatcherModule* pModule;
};
struct AuthSession {
    MatcherModule* pModule;
    bool matched;
};

u32 matcherOp(const char* op) {
    logCall("matcher", op);
    return answer(g_matcher.status, op);
}

u32 fmInitModule(MisModuleContext** phModule) {
    u32 s = matcherOp("initModule");
    if (s != KRO_RESULT_OK) return s;
    MatcherModule* pModule = static_cast<MatcherModule*>(malloc(sizeof(MatcherModule)));
    pModule->sessions = 0;
    ++g_matcher.liveModules;
    *phModule = reinterpret_cast<MisModuleContext*>(pModule);
    return s;
}
// With a session still open the call answers busy, and the module stays allocated and counted. A
// test that leaves a session open therefore also sees liveModules at 1.
u32 fmUninitModule(MisModuleContext* hModule) {
    u32 s = matcherOp("uninitModule");
    MatcherModule* pModule = reinterpret_cast<MatcherModule*>(hModule);
    if (pModule->sessions != 0) return KRO_RESULT_GEN_BUSY;  // kept, as the real module does
    free(pModule);
    --g_matcher.liveModules;
    return s;
}
u32 fmGetParameter(MisModuleContext*, u32, u32*) { return KRO_RESULT_GEN_NOT_IMPLEMENTED; }
// Every id and value is recorded, but only the nonce-size id is accepted.
u32 fmSetParameter(MisModuleContext*, u32 id, u32 value) {
    logCall("matcher", "setParameter");
    g_matcher.params.emplace_back(id, value);
    return id == VUM_PARAM_NONCE_SIZE ? KRO_RESULT_OK : KRO_RESULT_GEN_NOT_IMPLEMENTED;
}
u32 fmGetParameterBlob(MisModuleContext*, u32 id, BlobData* pData) {
    u32 s = matcherOp("getParameterBlob");
    if (s != KRO_RESULT_OK) return s;
    Bytes value;
    if (id == VUM_PARAM_BLOB_ENROLL_TUID) {
        value = g_matcher.enrollTuid;
    } else if (id == VUM_PARAM_BLOB_STATUS_RECORD) {
        value = g_matcher.statusRecord;
    } else {
        auto it = g_matcher.blobs.find(id);
        if (it == g_matcher.blobs.end()) return KRO_RESULT_GEN_NOT_IMPLEMENTED;
        value = it->second;
    }
    // The matcher's output rule: an empty blob gets a module buffer, a large enough
    // caller buffer a copy; anything else 111.
    if (pData->length == 0 && pData->pData == nullptr) {
        handOut(value, pData);
        ++g_matcher.liveBlobs;
    } else if (pData->pData != nullptr && pData->length >= value.size()) {
        if (!value.empty()) memcpy(pData->pData, value.data(), value.size());
        pData->length = static_cast<u32>(value.size());
    } else {
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_OK;
}
// Records only the data pointer, not a copy of the bytes it points to.
u32 fmSetParameterBlob(MisModuleContext*, u32 id, BlobData* pData) {
    logCall("matcher", "setParameterBlob");
    g_matcher.blobsSet.emplace_back(id, pData->pData);
    return answer(g_matcher.status, "setParameterBlob");
}
// The new session is counted both in its module's sessions and in liveEnrollSessions.
u32 fmEnrollStart(MisModuleContext* hModule, MisEnrollSession** phSession) {
    u32 s = matcherOp("enrollStart");
    if (s != KRO_RESULT_OK) return s;
    EnrollSession* pSession = static_cast<EnrollSession*>(malloc(sizeof(EnrollSession)));
    pSession->pModule = reinterpret_cast<MatcherModule*>(hModule);
    ++pSession->pModule->sessions;
    ++g_matcher.liveEnrollSessions;
    *phSession = reinterpret_cast<MisEnrollSession*>(pSession);
    return s;
}
// Steps are taken from the queue, and with the queue empty each call answers OK, state 0 and
// progress 50. Only an add-image-failed status sets isRejected; other statuses leave it as the
// caller set it.
u32 fmEnrollAddImage(MisEnrollSession*, const u8*, BlobData*, u8*, ZelEnrollStatus* pStatus) {
    logCall("matcher", "enrollAddImage");
    AddImageStep step{KRO_RESULT_OK, 0, 50};
    if (!g_matcher.addSteps.empty()) {
        step = g_matcher.addSteps.front();
        g_matcher.addSteps.pop_front();
    }
    pStatus->state = step.state;
    pStatus->progress = step.progress;
    if (step.status == KRO_RESULT_MATCHER_ADD_IMAGE_FAILED) pStatus->isRejected = 1;
    return step.status;
}
u32 fmEnrollGetTemplate(MisEnrollSession*, MisTemplate**) { return KRO_RESULT_GEN_NOT_IMPLEMENTED; }
u32 fmEnrollFinish(MisEnrollSession* hSession) {
    u32 s = matcherOp("enrollFinish");
    if (s != KRO_RESULT_OK) return s;  // the session stays open and counted
    EnrollSession* pSession = reinterpret_cast<EnrollSession*>(hSession);
    --pSession->pModule->sessions;
    free(pSession);
    --g_matcher.liveEnrollSessions;
    return s;
}
// Fills two interface slots.
u32 fmNotImplemented(MisEnrollSession*, void*) { return KRO_RESULT_GEN_NOT_IMPLEMENTED; }
// The new session starts unmatched, so authGetResult refuses until a pass has matched.
u32 fmAuthStart(MisModuleContext* hModule, MisAuthSession** phSession) {
    u32 s = matcherOp("authStart");
    if (s != KRO_RESULT_OK) return s;
    AuthSession* pSession = static_cast<AuthSession*>(malloc(sizeof(AuthSession)));
    pSession->pModule = reinterpret_cast<MatcherModule*>(hModule);
    pSession->matched = false;
    ++pSession->pModule->sessions;
    ++g_matcher.liveAuthSessions;
    *phSession = reinterpret_cast<MisAuthSession*>(pSession);
    return s;
}
u32 fmAuthImageToTemplates(MisAuthSession* hSession, void*, BlobData*, BlobData*, u32 count,
                           MisTemplate* const* ppTemplates, u32*, MatcherAuthResult* pResult) {
    // Logged before the null checks, so a call with a null session still appears in the log.
    u32 s = matcherOp("authImageToTemplates");
    if (hSession == nullptr || pResult == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    if (s != KRO_RESULT_OK) return s;
    std::vector<Bytes> offered;
    // Keeps the first 16 bytes of each template, which is the size of a handle made by
    // fmDeserializeTemplate; a null template is kept as empty bytes.
    for (u32 i = 0; i < count; ++i) {
        const u8* p = reinterpret_cast<const u8*>(ppTemplates[i]);
        offered.push_back(p != nullptr ? Bytes(p, p + 16) : Bytes{});
    }
    g_matcher.offered.push_back(offered);
    u32 matched = 0;
    if (!g_matcher.matchedByPass.empty()) {
        matched = g_matcher.matchedByPass.front();
        g_matcher.matchedByPass.pop_front();
    }
    // Score and tail are written on every pass. The matched fields are written only when the pass
    // matches; otherwise they keep what the caller put in them.
    pResult->matchScore = g_matcher.score;
    pResult->tail = g_matcher.tail;
    if (matched) {
        pResult->matched = 1;
        pResult->templateUpdate = g_matcher.templateUpdate;
        pResult->matchIndex = g_matcher.index;
    }
    reinterpret_cast<AuthSession*>(hSession)->matched = matched != 0;
    return s;
}
// Refused unless the session's last pass matched. The tuid and user-id ids select their own
// values, and any other id gets the sub id. For example, the default user "alice" is 6 bytes, so a
// 4-byte buffer gets length 6 and buffer-too-small.
u32 fmAuthGetResult(MisAuthSession* hSession, u32 id, void*, BlobData* pOut) {
    logCall("matcher", "authGetResult");
    if (!reinterpret_cast<AuthSession*>(hSession)->matched) return KRO_RESULT_GEN_BAD_PARAM;
    const Bytes& value = id == VUM_RESULT_TUID ? g_matcher.resultTuid
                         : id == VUM_RESULT_USER_ID ? g_matcher.resultUser
                                                    : g_matcher.resultSub;
    if (pOut->pData == nullptr || pOut->length < value.size()) {
        pOut->length = static_cast<u32>(value.size());
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    memcpy(pOut->pData, value.data(), value.size());
    pOut->length = static_cast<u32>(value.size());
    return KRO_RESULT_OK;
}
u32 fmAuthUpdateTemplate(MisAuthSession*, MisTemplate** phTemplate) {
    *phTemplate = nullptr;
    return matcherOp("authUpdateTemplate");
}
// The session is freed and uncounted whatever the configured status.
u32 fmAuthFinish(MisAuthSession* hSession) {
    u32 s = matcherOp("authFinish");
    AuthSession* pSession = reinterpret_cast<AuthSession*>(hSession);
    --pSession->pModule->sessions;
    free(pSession);
    --g_matcher.liveAuthSessions;
    return s;
}
// Not logged. With serialized empty the call succeeds and leaves *pSize unwritten.
u32 fmSerializeTemplate(MisModuleContext* hModule, MisTemplate*, u8* pBuffer, u32* pSize) {
    if (hModule == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    if (g_matcher.serialized.empty()) return KRO_RESULT_OK;  // writes nothing
    if (pBuffer == nullptr || *pSize < g_matcher.serialized.size()) {
        *pSize = static_cast<u32>(g_matcher.serialized.size());
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    memcpy(pBuffer, g_matcher.serialized.data(), g_matcher.serialized.size());
    *pSize = static_cast<u32>(g_matcher.serialized.size());
    return KRO_RESULT_OK;
}
// A template of up to 16 bytes becomes a 16-byte handle padded with zeros; for example, 4 bytes of
// data are followed by 12 zero bytes. A larger size answers bad-param.
u32 fmDeserializeTemplate(MisModuleContext* hModule, const u8* pData, u32 size, MisTemplate** phTemplate) {
    logCall("matcher", "deserializeTemplate");
    if ((hModule == nullptr && !g_matcher.acceptNullModule) || phTemplate == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    if (size > 16) return KRO_RESULT_GEN_BAD_PARAM;
    u8* handle = static_cast<u8*>(malloc(16));
    memset(handle, 0, 16);
    memcpy(handle, pData, size);
    ++g_matcher.liveTemplates;
    *phTemplate = reinterpret_cast<MisTemplate*>(handle);
    return KRO_RESULT_OK;
}
u32 fmSerializeHandleCheck(MisModuleContext*, void*, u32, void*) { return KRO_RESULT_OK; }
// A null template is neither logged nor counted.
u32 fmReleaseTemplate(MisModuleContext*, MisTemplate* hTemplate) {
    if (hTemplate != nullptr) {
        logCall("matcher", "releaseTemplate");
        free(hTemplate);
        --g_matcher.liveTemplates;
    }
    return KRO_RESULT_OK;
}
u32 fmReleaseBlob(MisModuleContext*, u32 type, BlobData* pBlob) {
    logCall("matcher", "releaseBlob");
    if (type != 0) return KRO_RESULT_GEN_BAD_PARAM;
    freeBlob(pBlob, &g_matcher.liveBlobs);
    return KRO_RESULT_OK;
}
// Writes an empty string into any non-empty buffer.
u32 fmGetVersionString(MisModuleContext*, char* pBuffer, u32 size) {
    if (pBuffer == nullptr || size == 0) return KRO_RESULT_GEN_BAD_PARAM;
    pBuffer[0] = 0;
    return KRO_RESULT_OK;
}

const VumModuleDef kMatcherDef = {
    1, "fakeMatcher", "1", 1,
    {KRO_MODULE_INTERFACE_VERSION, fmInitModule, fmUninitModule, fmGetParameter, fmSetParameter, fmGetParameterBlob,
     fmSetParameterBlob, fmEnrollStart, fmEnrollAddImage, fmEnrollGetTemplate, fmEnrollFinish, fmNotImplemented,
     fmNotImplemented, fmAuthStart, fmAuthImageToTemplates, fmAuthGetResult, fmAuthUpdateTemplate, fmAuthFinish,
     fmSerializeTemplate, fmDeserializeTemplate, fmSerializeHandleCheck, fmReleaseTemplate, fmReleaseBlob,
     fmGetVersionString}};

// Only selectors 0 and 1 get a definition, and each flag forces null so a test can make a module
// appear absent.
const VobModuleDef* getSensor(u32 selector) { return g_noSensorModule || selector > 1 ? nullptr : &kSensorDef; }
const VykModuleDef* getStorage(u32 selector) { return g_noStorageModule || selector > 1 ? nullptr : &kStorageDef; }
const VumModuleDef* getMatcher(u32 selector) { return g_noMatcherModule || selector > 1 ? nullptr : &kMatcherDef; }

const ZelModuleTable kFakeTable = {getSensor, getStorage, getMatcher};

}  // namespace

bool g_noSensorModule = false;
bool g_noStorageModule = false;
bool g_noMatcherModule = false;

// One extra byte keeps the buffer non-null even for empty bytes. A null pData from malloc(0) would
// be skipped by freeBlob, leaving the live count raised.
void handOut(const Bytes& bytes, BlobData* pOut) {
    // The fakes' own memory stays outside tracked memory, so tests can make the
    // engine's allocations fail alone; the live counters find what is not given back.
    u8* buffer = static_cast<u8*>(malloc(bytes.size() + 1));
    if (!bytes.empty()) memcpy(buffer, bytes.data(), bytes.size());
    pOut->pData = buffer;
    pOut->length = static_cast<u32>(bytes.size());
}

Bytes bytesOf(const BlobData& blob) {
    // A null buffer gives empty bytes whatever the length says.
    if (blob.pData == nullptr) return Bytes{};
    return Bytes(blob.pData, blob.pData + blob.length);
}

Bytes userId(const std::string& name) {
    Bytes out(name.begin(), name.end());
    out.push_back(0);
    return out;
}

std::vector<std::string>& callLog() { return g_calls; }

size_t callCount(const std::string& name) { return std::count(g_calls.begin(), g_calls.end(), name); }

long callIndex(const std::string& name) {
    auto it = std::find(g_calls.begin(), g_calls.end(), name);
    return it == g_calls.end() ? -1 : static_cast<long>(it - g_calls.begin());
}

FakeSensor& sensor() { return g_sensor; }
FakeStorage& storage() { return g_storage; }
FakeMatcher& matcher() { return g_matcher; }

// Beyond the field defaults, the sensor type is set to 5 and the matcher's result user to "alice",
// and all three no-module flags are cleared.
void resetFakes() {
    g_sensor = FakeSensor{};
    g_sensor.info.sensorType = 5;
    g_storage = FakeStorage{};
    g_matcher = FakeMatcher{};
    g_matcher.resultUser = userId("alice");
    g_calls.clear();
    g_noSensorModule = g_noStorageModule = g_noMatcherModule = false;
}

const ZelModuleTable* fakeModuleTable() { return &kFakeTable; }

// The fakes are reset and installed before zelInitialize so that initialisation reaches the fake
// modules. The virtual device is plugged in before openDevice so its interface path exists. A
// failed ASSERT ends SetUp without opening the device.
void EngineTest::SetUp() {
    resetFakes();
    previousTable = zelSetModuleTable(fakeModuleTable());
    firmware = std::make_shared<vsensor::EchoFirmware>();
    device = vsensor::VirtualUsbDevice::create(vsensor::UsbDeviceConfig{}, firmware);
    device->plug();
    ZelInitParams params = {0, 0};
    ASSERT_EQ(KRO_RESULT_OK, zelInitialize(&params));
    if (openInSetUp) openDevice();
}

void EngineTest::openDevice() {
    std::string path = device->interfacePath();
    // The id blob covers the path's characters without a terminating zero, and points into path,
    // which stays alive for the whole call.
    BlobData id = {static_cast<u32>(path.size()), reinterpret_cast<u8*>(&path[0])};
    ASSERT_EQ(KRO_RESULT_OK, zelDeviceOpen(&hDevice, &id, nullptr));
    ASSERT_NE(nullptr, hDevice);
}

// The device is closed before the engine is uninitialised, and live objects are checked only after
// both, while the fake table is still installed. Fault injection is cleared last so it cannot
// affect the shutdown calls.
void EngineTest::TearDown() {
    if (hDevice != nullptr) zelDeviceClose(hDevice, 1);
    hDevice = nullptr;
    if (g_pZelContext != nullptr) zelUninitialize();
    expectNothingLive();
    zelSetModuleTable(previousTable);
    if (device) device->remove();
    device.reset();
    firmware.reset();
    winapi::faultClear();
}

// Each counter is raised when a fake hands something out and lowered when it gets it back, so zero
// means the engine returned every object the fakes handed out.
void EngineTest::expectNothingLive() {
    EXPECT_EQ(0, g_sensor.liveHandles);
    EXPECT_EQ(0, g_sensor.liveBlobs);
    EXPECT_EQ(0, g_storage.liveHandles);
    EXPECT_EQ(0, g_storage.liveBlobs);
    EXPECT_EQ(0, g_matcher.liveModules);
    EXPECT_EQ(0, g_matcher.liveEnrollSessions);
    EXPECT_EQ(0, g_matcher.liveAuthSessions);
    EXPECT_EQ(0, g_matcher.liveTemplates);
    EXPECT_EQ(0, g_matcher.liveBlobs);
}

}  // namespace zelfake
