// The optical-emulation library: loaded at start-up when the device reports the
// optical-emulation capability, it tells the console about finger down and finger
// lifted through a callback that runs on the library's own thread. The library is
// taken only from the program's own directory, by absolute path.
#include "engTest.h"

u32 ujxLibraryPath(char* pBuffer, u32 size) {
    if (pBuffer == nullptr || size == 0) return KRO_RESULT_GEN_BAD_PARAM;
    char self[PAL_MAX_PATH * 4];
    palMemSet(self, 0, sizeof(self));
    const u32 length = palGetModuleFileName(self, sizeof(self));
    if (length == 0 || length >= sizeof(self)) return KRO_RESULT_GEN_BAD_PARAM;
    char* slash = palStrRChr(self, '/');
    if (slash == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    slash[1] = '\0';
    const int written = palSnprintf(pBuffer, size, "%s%s", self, UJX_LIBRARY_NAME);
    if (written < 0) return KRO_RESULT_GEN_BAD_PARAM;
    return KRO_RESULT_OK;
}

u32 ujxLibraryLoad(AppContext* ctx) {
    char path[PAL_MAX_PATH * 4];
    if (ujxLibraryPath(path, sizeof(path)) != KRO_RESULT_OK) return KRO_RESULT_SYS_CALL_FAILED;
    return ujxLibraryLoadFrom(ctx, path);
}

u32 ujxLibraryLoadFrom(AppContext* ctx, const char* pPath) {
    ctx->hUjxLibrary = palLoadLibrary(pPath);
    if (ctx->hUjxLibrary == nullptr) return KRO_RESULT_SYS_CALL_FAILED;
    ctx->pfnUjxCallbackEnable =
        reinterpret_cast<UjxCallbackEnableFn>(palGetProcAddress(ctx->hUjxLibrary, "ujxEventNotifyCallbackEnable"));
    ctx->pfnUjxCallbackDisable =
        reinterpret_cast<UjxCallbackDisableFn>(palGetProcAddress(ctx->hUjxLibrary, "ujxEventNotifyCallbackDisable"));
    ctx->pfnUjxOpen = reinterpret_cast<UjxOpenFn>(palGetProcAddress(ctx->hUjxLibrary, "ujxEventNotifyOpen"));
    ctx->pfnUjxClose = reinterpret_cast<UjxCloseFn>(palGetProcAddress(ctx->hUjxLibrary, "ujxEventNotifyClose"));
    if (ctx->pfnUjxCallbackEnable == nullptr || ctx->pfnUjxCallbackDisable == nullptr || ctx->pfnUjxOpen == nullptr ||
        ctx->pfnUjxClose == nullptr) {
        ZET_LOG_ERROR("Failed to get functions from %s  library", UJX_LIBRARY_NAME);
        // Of a library that lacks an entry point only its close is called, at unload,
        // when it has one.
        ctx->pfnUjxCallbackEnable = nullptr;
        ctx->pfnUjxCallbackDisable = nullptr;
        ctx->pfnUjxOpen = nullptr;
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // A failed open is still closed at unload: the library may hold what its open
    // began.
    const u32 status = ctx->pfnUjxOpen();
    if (status != 0) {
        CON_PRINT("ujxEventNotifyOpen() failed(%d)\n", status);
        return status;
    }
    return KRO_RESULT_OK;
}

void ujxLibraryUnload(AppContext* ctx) {
    ujxCallbackDisable(ctx);
    if (ctx->pfnUjxClose != nullptr && ctx->pfnUjxClose() != 0) ZET_LOG_ERROR("ujxEventNotifyClose() failed");
    ctx->pfnUjxCallbackEnable = nullptr;
    ctx->pfnUjxCallbackDisable = nullptr;
    ctx->pfnUjxOpen = nullptr;
    ctx->pfnUjxClose = nullptr;
    if (ctx->hUjxLibrary != nullptr) {
        if (!palFreeLibrary(ctx->hUjxLibrary)) ZET_LOG_ERROR("Failed to unload library. %s", "");
        ctx->hUjxLibrary = nullptr;
    }
}

u32 ujxEventCallback(void* pContext, u32 event, void* pUnused) {
    (void)pUnused;
    AppContext* ctx = static_cast<AppContext*>(pContext);
    if (ctx == nullptr) {
        ZET_LOG_ERROR("Null appContext received");
        return KRO_RESULT_OK;
    }
    if (event == UJX_EVENT_FINGER_DOWN || event == UJX_EVENT_FINGER_LIFTED) ctx->ujxFingerEvent.store(event);
    return palEventSet(ctx->hWaitEvent);
}

u32 ujxCallbackEnable(AppContext* ctx, u32 eventMask) {
    if (ctx->pfnUjxCallbackEnable == nullptr) return KRO_RESULT_GEN_ERROR;
    const u32 status = ctx->pfnUjxCallbackEnable(eventMask, ujxEventCallback, ctx);
    if (status == 0) ctx->bUjxCallbackEnabled = 1;
    return status;
}

void ujxCallbackDisable(AppContext* ctx) {
    if (!ctx->bUjxCallbackEnabled || ctx->pfnUjxCallbackDisable == nullptr) return;
    const u32 status = ctx->pfnUjxCallbackDisable();
    if (status != 0) ZET_LOG_WARNING("ujxEventNotifyCallbackDisable failed (%d)", status);
    ctx->bUjxCallbackEnabled = 0;
}
