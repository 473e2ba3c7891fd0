/*
 * Holds the process-wide ConsoleFakes that every wrapped engine call consults, helpers that build
 * engine-style blob lists and read the stored pairing data, and the ConsoleTest fixture. SetUp
 * clears the hooks and points the console's global streams at an in-memory input and a memstream
 * output. TearDown puts stdin and stdout back and frees both, so setInput() and output() work only
 * between the two. Each wrapped call at the end runs its hook when one is set and otherwise calls
 * the real function.
 */
#include "consoleFakes.h"

#include "kroBytes.h"
#include "palPersistentData.h"

namespace consoletest {

ConsoleFakes& fakes() {
    // Created with new and never deleted, so a wrapped call still finds a live object at any time,
    // even while statics are being destroyed.
    static ConsoleFakes* f = new ConsoleFakes;
    return *f;
}

BlobData* makeBlobList(const std::vector<std::vector<u8>>& entries) {
    // Allocates at least one element, so an empty list is still an allocation the caller can free;
    // that slot's fields are never written.
    BlobData* list = static_cast<BlobData*>(PAL_MEM_ALLOC(sizeof(BlobData) * (entries.empty() ? 1 : entries.size())));
    for (size_t i = 0; i < entries.size(); ++i) {
        list[i].length = static_cast<u32>(entries[i].size());
        // An empty entry keeps length 0 but gets a one-byte buffer, which is left unwritten.
        list[i].pData = static_cast<u8*>(PAL_MEM_ALLOC(entries[i].empty() ? 1 : entries[i].size()));
        if (!entries[i].empty()) palMemCpy(list[i].pData, entries[i].data(), static_cast<u32>(entries[i].size()));
    }
    return list;
}

std::string storedPairingData() {
    static const u8 none = 0;
    u8 buffer[32] = {};
    // size goes in as the buffer's capacity and comes back as the stored length, which sets the
    // string's length (8 for "PAIRDATA").
    u32 size = sizeof(buffer);
    if (palGetPersistentDataBinaryValue("SOFTWARE\\Brel\\Security", "PairingData", &none, 0, buffer, &size) != 0) {
        return "?";
    }
    return std::string(reinterpret_cast<char*>(buffer), size);
}

std::vector<u8> le32Bytes(u32 value) {
    std::vector<u8> bytes(4);
    // Little-endian, so 2 gives {2, 0, 0, 0}, which the console reads back as sub-id 2.
    kro::storeLe32(bytes.data(), value);
    return bytes;
}

void ConsoleTest::SetUp() {
    // Cleared first, so no lambda from an earlier test, which may capture that test's locals, can
    // run here.
    fakes() = ConsoleFakes();
    ctx.hDevice = fakeDevice;
    ctx.hWaitEvent = palEventAlloc(0, 0, nullptr);
    ctx.hInputEvent = palEventAlloc(1, 0, nullptr);
    // Static, so the pointer stays valid after SetUp returns; the length includes the array's
    // terminating zero.
    static char dbPath[] = ZET_DB_PATH;
    ctx.dbPath = {sizeof(dbPath), reinterpret_cast<u8*>(dbPath)};
    ctx.bHideMenus = 1;
    // Console globals that earlier tests may have changed are reset here.
    bLatencyEnabled = 0;
    palMemSet(latencyOptions, 0, sizeof(latencyOptions));
    inputReadFailed = 0;
    // Any read before a test sets its own input meets end of input rather than the terminal.
    setInput("");
    // The memstream updates outBuffer_ and outSize_ on each flush; output() depends on both.
    out_ = open_memstream(&outBuffer_, &outSize_);
    consoleOutput = out_;
}

void ConsoleTest::TearDown() {
    // Restored before out_ is closed, so no console write can reach a closed stream; the buffer is
    // freed only after fclose has finalised it.
    consoleOutput = stdout;
    if (out_ != nullptr) fclose(out_);
    free(outBuffer_);
    if (stream_ != nullptr) fclose(stream_);
    stream_ = nullptr;
    inputStream = stdin;
    propertyDataStream = stdin;
    palEventFree(ctx.hWaitEvent);
    palEventFree(ctx.hInputEvent);
    // Cleared again, so lambdas that capture this test's locals or fixture cannot be called after
    // the test ends.
    fakes() = ConsoleFakes();
}

void ConsoleTest::setInput(const std::string& text) {
    // fmemopen reads input_'s own buffer, so the old stream must be closed before input_ is
    // replaced.
    if (stream_ != nullptr) fclose(stream_);
    input_ = text;
    // fmemopen of an empty buffer is refused: an empty stream is one read to its end.
    stream_ = fmemopen(input_.empty() ? const_cast<char*>("") : &input_[0], input_.size(), "r");
    if (input_.empty() && stream_ != nullptr) fgetc(stream_);
    inputStream = stream_;
}

std::string ConsoleTest::output() {
    // Returns only what was written since the last call: with 10 bytes taken and 25 written, it
    // returns bytes 10 to 24.
    fflush(out_);
    std::string text(outBuffer_ + outTaken_, outSize_ - outTaken_);
    outTaken_ = outSize_;
    return text;
}

bool ConsoleTest::isSet(PalSyncObject* event) {
    // A zero timeout makes a clear event return false at once, without blocking.
    if (palEventWaitFor(event, 0) != KRO_RESULT_OK) return false;
    palEventSet(event);  // put back what the check took (auto-reset events)
    return true;
}

}  // namespace consoletest

// ---- The wrapped calls -------------------------------------------------------------

using consoletest::fakes;

// The engine's functions have C++ linkage: the linker wraps their mangled names, and
// the wrappers below take those names through asm labels.
#define ZET_WRAP(hook, mangled, params, args)                          \
    u32 real_##hook params asm("__real_" mangled);                     \
    u32 wrap_##hook params asm("__wrap_" mangled);                     \
    u32 wrap_##hook params {                                           \
        if (fakes().hook) return fakes().hook args;                    \
        return real_##hook args;                                       \
    }

// Each mangled string must match the engine's declaration exactly; otherwise calls bypass the
// wrapper or __real_ fails to link.
ZET_WRAP(securityDoPair, "_Z17zelSecurityDoPairP9ZelDeviceP10ActionInfoP8BlobDataS4_", (ZelDevice* a, ActionInfo* b, BlobData* c, BlobData* d), (a, b, c, d))
ZET_WRAP(securityUnPair, "_Z17zelSecurityUnPairP9ZelDeviceP10ActionInfoP8BlobDataS4_", (ZelDevice* a, ActionInfo* b, BlobData* c, BlobData* d), (a, b, c, d))
ZET_WRAP(stgGetSubidList, "_Z18zelStgGetSubidListP9ZelDeviceP8BlobDataS2_PS2_Pjj", (ZelDevice* a, BlobData* b, BlobData* c, BlobData** d, u32* e, u32 f), (a, b, c, d, e, f))
ZET_WRAP(stgGetTuidList, "_Z17zelStgGetTuidListP9ZelDeviceP8BlobDataS2_S2_PS2_Pj", (ZelDevice* a, BlobData* b, BlobData* c, BlobData* d, BlobData** e, u32* f), (a, b, c, d, e, f))
ZET_WRAP(getEnrolledUserList, "_Z22zelGetEnrolledUserListP9ZelDeviceP8BlobDataPS2_Pj", (ZelDevice* a, BlobData* b, BlobData** c, u32* d), (a, b, c, d))
ZET_WRAP(deviceInfoGet, "_Z16zelDeviceInfoGetP9ZelDeviceP13ZelDeviceInfo", (ZelDevice* a, ZelDeviceInfo* b), (a, b))
ZET_WRAP(deviceUpdateProcess, "_Z22zelDeviceUpdateProcessP9ZelDeviceP10ActionInfoP8BlobDataS4_", (ZelDevice* a, ActionInfo* b, BlobData* c, BlobData* d), (a, b, c, d))
ZET_WRAP(deviceEventReadData, "_Z22zelDeviceEventReadDataP9ZelDeviceP8BlobDataP10ActionInfo", (ZelDevice* a, BlobData* b, ActionInfo* c), (a, b, c))
ZET_WRAP(deviceEventConfigure, "_Z23zelDeviceEventConfigureP9ZelDevicej", (ZelDevice* a, u32 b), (a, b))
ZET_WRAP(deviceGetEventConfig, "_Z23zelDeviceGetEventConfigP9ZelDevicePj", (ZelDevice* a, u32* b), (a, b))
ZET_WRAP(deviceEnableCallback, "_Z23zelDeviceEnableCallbackP9ZelDevicejPFvPvS1_ES1_", (ZelDevice* a, u32 b, PalUsbEventCallback c, void* d), (a, b, c, d))
ZET_WRAP(deviceDisableCallback, "_Z24zelDeviceDisableCallbackP9ZelDevicej", (ZelDevice* a, u32 b), (a, b))
ZET_WRAP(getParamBlob, "_Z15zelGetParamBlobP9ZelDevicejP8BlobData", (ZelDevice* a, u32 b, BlobData* c), (a, b, c))
ZET_WRAP(stgGetCommonProperty, "_Z23zelStgGetCommonPropertyP9ZelDeviceP8BlobDataS2_", (ZelDevice* a, BlobData* b, BlobData* c), (a, b, c))
ZET_WRAP(stgGetTemplateProperty, "_Z25zelStgGetTemplatePropertyP9ZelDeviceP8BlobDataS2_S2_", (ZelDevice* a, BlobData* b, BlobData* c, BlobData* d), (a, b, c, d))
ZET_WRAP(stgOpen, "_Z10zelStgOpenP9ZelDeviceP8BlobData", (ZelDevice* a, BlobData* b), (a, b))
ZET_WRAP(stgClose, "_Z11zelStgCloseP9ZelDevice", (ZelDevice* a), (a))
ZET_WRAP(deviceCapabilityGet, "_Z22zelDeviceCapabilityGetP9ZelDeviceP21ZelDeviceCapabilities", (ZelDevice* a, ZelDeviceCapabilities* b), (a, b))
ZET_WRAP(stgSetCommonProperty, "_Z23zelStgSetCommonPropertyP9ZelDeviceP8BlobDataS2_", (ZelDevice* a, BlobData* b, BlobData* c), (a, b, c))
ZET_WRAP(utilCaptureImage, "_Z19zelUtilCaptureImageP14ZelUtilSessionjP14ZelCaptureInfoP8BlobDatajPFjP12ZelUtilEventPvES7_", (ZelUtilSession* a, u32 b, ZelCaptureInfo* c, BlobData* d, u32 e, ZelUtilCaptureCallback f, void* g), (a, b, c, d, e, f, g))
ZET_WRAP(utilStopCapture, "_Z18zelUtilStopCaptureP14ZelUtilSessionj", (ZelUtilSession* a, u32 b), (a, b))
ZET_WRAP(utilSessionDeviceReset, "_Z25zelUtilSessionDeviceResetP14ZelUtilSession", (ZelUtilSession* a), (a))
