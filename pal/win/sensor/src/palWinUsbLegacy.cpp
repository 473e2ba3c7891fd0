// Access table over WinUSB: "WINUSB.DLL" loaded at run time, called on the device
// path opened overlapped.
#include "palMem.h"
#include "palRuntime.h"
#include "palUsbPriv.h"
#include "winapi/kernel32.h"

namespace {

template <typename Function>
Function _entryPoint(HMODULE module, const char* pName) {
    // GetProcAddress returns null for a missing export, and the cast through void* keeps that
    // null, which palWinUsbInitialize checks for each entry.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, pName)));
}

// The handle is read atomically because _legacyInitialize and _legacyDeviceClose store into it.
WINUSB_INTERFACE_HANDLE _winUsbHandle(PalWinUsbIface* pIface) { return pIface->hWinUsb.load(); }

BOOL _legacyInitialize(PalWinUsbIface* pIface) {
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    // Needs the overlapped device handle from _legacyDeviceOpen. The WinUSB handle is stored only
    // when the initialize entry succeeds.
    if (!pIface->pFunctions->pfnInitialize(pIface->hDeviceFile.load(), &handle)) return FALSE;
    pIface->hWinUsb.store(handle);
    return TRUE;
}

BOOL _legacyFree(PalWinUsbIface* pIface) { return pIface->pFunctions->pfnFree(_winUsbHandle(pIface)); }

BOOL _legacyQueryPipe(PalWinUsbIface* pIface, u8 alternateSetting, u8 pipeIndex, WINUSB_PIPE_INFORMATION* pPipeInfo) {
    return pIface->pFunctions->pfnQueryPipe(_winUsbHandle(pIface), alternateSetting, pipeIndex, pPipeInfo);
}

BOOL _legacyResetPipe(PalWinUsbIface* pIface, u8 pipeId) {
    return pIface->pFunctions->pfnResetPipe(_winUsbHandle(pIface), pipeId);
}

BOOL _legacyReadPipe(PalWinUsbIface* pIface, u8 pipeId, u8* pBuffer, u32 length, u32* pTransferred,
                     OVERLAPPED* pOverlapped) {
    // pOverlapped is passed through. With an OVERLAPPED, WinUSB may return FALSE with
    // ERROR_IO_PENDING and finish the transfer later.
    return pIface->pFunctions->pfnReadPipe(_winUsbHandle(pIface), pipeId, pBuffer, length, pTransferred, pOverlapped);
}

BOOL _legacyWritePipe(PalWinUsbIface* pIface, u8 pipeId, u8* pBuffer, u32 length, u32* pTransferred,
                      OVERLAPPED* pOverlapped) {
    return pIface->pFunctions->pfnWritePipe(_winUsbHandle(pIface), pipeId, pBuffer, length, pTransferred,
                                            pOverlapped);
}

BOOL _legacyAbortPipe(PalWinUsbIface* pIface, u8 pipeId) {
    return pIface->pFunctions->pfnAbortPipe(_winUsbHandle(pIface), pipeId);
}

BOOL _legacySetPipePolicy(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32 valueLength, void* pValue) {
    return pIface->pFunctions->pfnSetPipePolicy(_winUsbHandle(pIface), pipeId, policyType, valueLength, pValue);
}

BOOL _legacyGetPipePolicy(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32* pValueLength, void* pValue) {
    return pIface->pFunctions->pfnGetPipePolicy(_winUsbHandle(pIface), pipeId, policyType, pValueLength, pValue);
}

BOOL _legacyControlTransfer(PalWinUsbIface* pIface, WINUSB_SETUP_PACKET setup, u8* pBuffer, u32 length,
                            u32* pTransferred, OVERLAPPED* pOverlapped) {
    return pIface->pFunctions->pfnControlTransfer(_winUsbHandle(pIface), setup, pBuffer, length, pTransferred,
                                                  pOverlapped);
}

BOOL _legacyGetDescriptor(PalWinUsbIface* pIface, u8 type, u8 index, u16 languageId, u8* pBuffer, u32 length,
                          u32* pTransferred) {
    return pIface->pFunctions->pfnGetDescriptor(_winUsbHandle(pIface), type, index, languageId, pBuffer, length,
                                                pTransferred);
}

BOOL _legacyQueryInterfaceSettings(PalWinUsbIface* pIface, u8 alternateSetting,
                                   USB_INTERFACE_DESCRIPTOR* pDescriptor) {
    return pIface->pFunctions->pfnQueryInterfaceSettings(_winUsbHandle(pIface), alternateSetting, pDescriptor);
}

// FILE_FLAG_OVERLAPPED lets the OVERLAPPED arguments of the pipe and control calls be used on this
// handle.
u32 _legacyDeviceOpen(PalWinUsbIface* pIface) { return palWinUsbDeviceFileOpenPriv(pIface, FILE_FLAG_OVERLAPPED); }

u32 _legacyDeviceClose(PalWinUsbIface* pIface) {
    // The WinUSB handle is built on the file handle, so it is freed first and the file is closed
    // after it.
    WINUSB_INTERFACE_HANDLE handle = pIface->hWinUsb.load();
    if (handle != nullptr) {
        // A failed free is only logged. The handle is cleared anyway so it is not freed a second
        // time.
        if (!pIface->pFunctions->pfnFree(handle)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbFree failed (%d)", (int)GetLastError());
        }
        pIface->hWinUsb.store(nullptr);
    }
    // exchange hands the handle to exactly one closer; a repeated close finds null.
    HANDLE file = pIface->hDeviceFile.exchange(nullptr);
    if (file != nullptr) CloseHandle(file);
    return KRO_RESULT_OK;
}

}  // namespace

u32 palWinUsbInitialize(PalWinUsbIface* pIface) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    PalWinUsbFunctions* pFunctions = static_cast<PalWinUsbFunctions*>(PAL_MEM_ALLOC(sizeof(PalWinUsbFunctions)));
    if (pFunctions == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        // Zeroing gives hModule and every slot a null start, so the failure path below can tell
        // whether the library was loaded.
        palMemSet(pFunctions, 0, sizeof(*pFunctions));
        pFunctions->hModule = palLoadLibrary("WINUSB.DLL");
        if (pFunctions->hModule == nullptr) {
            PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Failed to load WinUSB library (%d)", (int)GetLastError());
            status = KRO_RESULT_SYS_CALL_FAILED;
        } else {
            HMODULE module = pFunctions->hModule;
            pFunctions->pfnInitialize = _entryPoint<PFN_WinUsb_Initialize>(module, "WinUsb_Initialize");
            pFunctions->pfnFree = _entryPoint<PFN_WinUsb_Free>(module, "WinUsb_Free");
            pFunctions->pfnGetDescriptor =
                _entryPoint<PFN_WinUsb_GetDescriptor>(module, "WinUsb_GetDescriptor");
            pFunctions->pfnQueryPipe = _entryPoint<PFN_WinUsb_QueryPipe>(module, "WinUsb_QueryPipe");
            pFunctions->pfnReadPipe = _entryPoint<PFN_WinUsb_ReadPipe>(module, "WinUsb_ReadPipe");
            pFunctions->pfnWritePipe = _entryPoint<PFN_WinUsb_WritePipe>(module, "WinUsb_WritePipe");
            pFunctions->pfnAbortPipe = _entryPoint<PFN_WinUsb_AbortPipe>(module, "WinUsb_AbortPipe");
            pFunctions->pfnControlTransfer =
                _entryPoint<PFN_WinUsb_ControlTransfer>(module, "WinUsb_ControlTransfer");
            pFunctions->pfnResetPipe = _entryPoint<PFN_WinUsb_ResetPipe>(module, "WinUsb_ResetPipe");
            pFunctions->pfnSetPipePolicy =
                _entryPoint<PFN_WinUsb_SetPipePolicy>(module, "WinUsb_SetPipePolicy");
            pFunctions->pfnGetPipePolicy =
                _entryPoint<PFN_WinUsb_GetPipePolicy>(module, "WinUsb_GetPipePolicy");
            pFunctions->pfnQueryInterfaceSettings = _entryPoint<PFN_WinUsb_QueryInterfaceSettings>(module, "WinUsb_QueryInterfaceSettings");
            // All twelve entries are required; one missing export fails the whole load with
            // KRO_RESULT_SYS_CALL_FAILED.
            if (pFunctions->pfnInitialize == nullptr || pFunctions->pfnFree == nullptr ||
                pFunctions->pfnGetDescriptor == nullptr || pFunctions->pfnQueryPipe == nullptr ||
                pFunctions->pfnReadPipe == nullptr || pFunctions->pfnWritePipe == nullptr ||
                pFunctions->pfnAbortPipe == nullptr || pFunctions->pfnControlTransfer == nullptr ||
                pFunctions->pfnResetPipe == nullptr || pFunctions->pfnSetPipePolicy == nullptr ||
                pFunctions->pfnGetPipePolicy == nullptr || pFunctions->pfnQueryInterfaceSettings == nullptr) {
                PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "GetProcAddress failed. (%d)", (int)GetLastError());
                status = KRO_RESULT_SYS_CALL_FAILED;
            }
        }
        // pIface->pFunctions is set only on full success. On failure the library is unloaded if it
        // was loaded, the table is freed, and pIface is left unchanged.
        if (status == KRO_RESULT_OK) {
            pIface->pFunctions = pFunctions;
        } else {
            if (pFunctions->hModule != nullptr) palFreeLibrary(pFunctions->hModule);
            PAL_MEM_FREE(pFunctions);
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Installed as pfnCleanup, so palWinUsbIfaceFreePriv calls it before freeing the table. With
// pFunctions null it does nothing and returns KRO_RESULT_OK.
u32 palWinUsbCleanup(PalWinUsbIface* pIface) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    PalWinUsbFunctions* pFunctions = pIface->pFunctions;
    if (pFunctions != nullptr) {
        // The function table is freed even when unloading fails; only the returned status records
        // the failure.
        if (pFunctions->hModule != nullptr && !palFreeLibrary(pFunctions->hModule)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palFreeLibrary failed. (%d)", (int)GetLastError());
            status = KRO_RESULT_SYS_CALL_FAILED;
        }
        PAL_MEM_FREE(pFunctions);
        // Cleared so a second clean-up call finds nothing to free.
        pIface->pFunctions = nullptr;
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

u32 palWinUsbQueryInterfaceLegacy(PalWinUsbIface** ppIface) {
    PalWinUsbIface* pIface = palWinUsbIfaceNewPriv();
    if (pIface == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    // WinUSB is loaded before any slot is filled. palWinUsbInitialize releases its own partial
    // state, so on failure only the table itself needs freeing.
    u32 status = palWinUsbInitialize(pIface);
    if (status != KRO_RESULT_OK) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Unable to initialize WinUSB");
        palWinUsbIfaceFreePriv(pIface);
        return status;
    }
    pIface->pfnAddRef = palWinUsbIfaceAddRefPriv;
    pIface->pfnRelease = palWinUsbIfaceReleasePriv;
    pIface->pfnWinUsbInitialize = _legacyInitialize;
    pIface->pfnWinUsbFree = _legacyFree;
    pIface->pfnWinUsbQueryPipe = _legacyQueryPipe;
    pIface->pfnWinUsbResetPipe = _legacyResetPipe;
    pIface->pfnWinUsbReadPipe = _legacyReadPipe;
    pIface->pfnWinUsbWritePipe = _legacyWritePipe;
    pIface->pfnWinUsbAbortPipe = _legacyAbortPipe;
    pIface->pfnWinUsbSetPipePolicy = _legacySetPipePolicy;
    pIface->pfnWinUsbGetPipePolicy = _legacyGetPipePolicy;
    pIface->pfnWinUsbControlTransfer = _legacyControlTransfer;
    pIface->pfnWinUsbGetDescriptor = _legacyGetDescriptor;
    // The WinUSB power-policy exports are not loaded, so these two slots stay null for this table.
    pIface->pfnWinUsbSetPowerPolicy = nullptr;
    pIface->pfnWinUsbGetPowerPolicy = nullptr;
    pIface->pfnWinUsbQueryInterfaceSettings = _legacyQueryInterfaceSettings;
    pIface->pfnDeviceReset = palWinUsbDeviceResetPriv;
    pIface->pfnDeviceOpen = _legacyDeviceOpen;
    pIface->pfnDeviceClose = _legacyDeviceClose;
    // palWinUsbCleanup unloads WINUSB.DLL and frees the function table. Closing the device is left
    // to pfnDeviceClose.
    pIface->pfnCleanup = palWinUsbCleanup;
    *ppIface = pIface;
    return KRO_RESULT_OK;
}
