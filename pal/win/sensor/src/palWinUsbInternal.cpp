// Access table over an access object that the host program hands in: every slot
// forwards to the object's method of the same name.
#include "palMem.h"
#include "palUsbPriv.h"

// {5CD8D6F8-3725-4CFA-98CA-39C5741A669C}
static const GUID kPalUsbHostIfaceId = {0x5CD8D6F8, 0x3725, 0x4CFA, {0x98, 0xCA, 0x39, 0xC5, 0x74, 0x1A, 0x66, 0x9C}};

namespace {

// Each table reference also takes one reference on the host object, so the object stays alive
// while the table is shared.
u32 _hostAddRef(PalWinUsbIface* pIface) {
    pIface->pHost->AddRef();
    return ++pIface->refCount;
}

// Each release gives back one object reference, except the last: that one is the
// reference QueryInterface took, and the device may still be reading through the
// object until its event thread has stopped, so the clean-up gives it back.
u32 _hostRelease(PalWinUsbIface* pIface) {
    u32 count = --pIface->refCount;
    if (count != 0) pIface->pHost->Release();
    return count;
}

// This and the following forwarders pass arguments and results through unchanged. OVERLAPPED
// handling and last-error codes are whatever the host object provides.
BOOL _hostInitialize(PalWinUsbIface* pIface) { return pIface->pHost->Initialize(); }

BOOL _hostFree(PalWinUsbIface* pIface) { return pIface->pHost->Free(); }

BOOL _hostQueryPipe(PalWinUsbIface* pIface, u8 alternateSetting, u8 pipeIndex, WINUSB_PIPE_INFORMATION* pPipeInfo) {
    return pIface->pHost->QueryPipe(alternateSetting, pipeIndex, pPipeInfo);
}

BOOL _hostResetPipe(PalWinUsbIface* pIface, u8 pipeId) { return pIface->pHost->ResetPipe(pipeId); }

BOOL _hostReadPipe(PalWinUsbIface* pIface, u8 pipeId, u8* pBuffer, u32 length, u32* pTransferred,
                   OVERLAPPED* pOverlapped) {
    return pIface->pHost->ReadPipe(pipeId, pBuffer, length, pTransferred, pOverlapped);
}

BOOL _hostWritePipe(PalWinUsbIface* pIface, u8 pipeId, u8* pBuffer, u32 length, u32* pTransferred,
                    OVERLAPPED* pOverlapped) {
    return pIface->pHost->WritePipe(pipeId, pBuffer, length, pTransferred, pOverlapped);
}

BOOL _hostAbortPipe(PalWinUsbIface* pIface, u8 pipeId) { return pIface->pHost->AbortPipe(pipeId); }

BOOL _hostSetPipePolicy(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32 valueLength, void* pValue) {
    return pIface->pHost->SetPipePolicy(pipeId, policyType, valueLength, pValue);
}

BOOL _hostGetPipePolicy(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32* pValueLength, void* pValue) {
    return pIface->pHost->GetPipePolicy(pipeId, policyType, pValueLength, pValue);
}

BOOL _hostControlTransfer(PalWinUsbIface* pIface, WINUSB_SETUP_PACKET setup, u8* pBuffer, u32 length,
                          u32* pTransferred, OVERLAPPED* pOverlapped) {
    return pIface->pHost->ControlTransfer(setup, pBuffer, length, pTransferred, pOverlapped);
}

BOOL _hostGetDescriptor(PalWinUsbIface* pIface, u8 type, u8 index, u16 languageId, u8* pBuffer, u32 length,
                        u32* pTransferred) {
    return pIface->pHost->GetDescriptor(type, index, languageId, pBuffer, length, pTransferred);
}

BOOL _hostSetPowerPolicy(PalWinUsbIface* pIface, u32 policyType, u32 valueLength, void* pValue) {
    return pIface->pHost->SetPowerPolicy(policyType, valueLength, pValue);
}

BOOL _hostGetPowerPolicy(PalWinUsbIface* pIface, u32 policyType, u32* pValueLength, void* pValue) {
    return pIface->pHost->GetPowerPolicy(policyType, pValueLength, pValue);
}

BOOL _hostQueryInterfaceSettings(PalWinUsbIface* pIface, u8 alternateSetting, USB_INTERFACE_DESCRIPTOR* pDescriptor) {
    return pIface->pHost->QueryInterfaceSettings(alternateSetting, pDescriptor);
}

// Reset goes to the host object instead of palWinUsbDeviceResetPriv, so no device node is
// restarted here.
BOOL _hostDeviceReset(PalWinUsbIface* pIface) { return pIface->pHost->ResetDevice(); }

// Used for both open and close. This table holds no file handle, so both simply report success.
u32 _hostDeviceStatus(PalWinUsbIface* pIface) { return KRO_RESULT_OK; }

// Set by palWinUsbQueryInterfaceInternal itself, so palWinUsbQueryInterface does not install
// palWinUsbDeviceHandleReopen for this table.
u32 _hostDeviceReopen(PalWinUsbDevice* pDevice) { return KRO_RESULT_OK; }

// Gives back the reference QueryInterface took.
u32 _hostCleanup(PalWinUsbIface* pIface) {
    PalWinUsbHostIface* pHost = pIface->pHost;
    // Cleared before the release, so a second clean-up finds null and does not release twice.
    pIface->pHost = nullptr;
    if (pHost != nullptr) pHost->Release();
    return KRO_RESULT_OK;
}

}  // namespace

u32 palWinUsbQueryInterfaceInternal(PalWinUsbIface** ppIface, void* pHostObject) {
    PalWinUsbIface* pIface = palWinUsbIfaceNewPriv();
    if (pIface == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    void* pQueried = nullptr;
    PalWinUsbHostIface* pObject = static_cast<PalWinUsbHostIface*>(pHostObject);
    // A null object, a failed QueryInterface for kPalUsbHostIfaceId, or a null result all end with
    // the new table freed and KRO_RESULT_SYS_CALL_FAILED.
    if (pObject == nullptr || FAILED(pObject->QueryInterface(kPalUsbHostIfaceId, &pQueried)) || pQueried == nullptr) {
        palWinUsbIfaceFreePriv(pIface);
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    // pHost keeps the reference QueryInterface took, and _hostCleanup gives it back.
    pIface->pHost = static_cast<PalWinUsbHostIface*>(pQueried);
    pIface->pfnAddRef = _hostAddRef;
    pIface->pfnRelease = _hostRelease;
    pIface->pfnWinUsbInitialize = _hostInitialize;
    pIface->pfnWinUsbFree = _hostFree;
    pIface->pfnWinUsbQueryPipe = _hostQueryPipe;
    pIface->pfnWinUsbResetPipe = _hostResetPipe;
    pIface->pfnWinUsbReadPipe = _hostReadPipe;
    pIface->pfnWinUsbWritePipe = _hostWritePipe;
    pIface->pfnWinUsbAbortPipe = _hostAbortPipe;
    pIface->pfnWinUsbSetPipePolicy = _hostSetPipePolicy;
    pIface->pfnWinUsbGetPipePolicy = _hostGetPipePolicy;
    pIface->pfnWinUsbControlTransfer = _hostControlTransfer;
    pIface->pfnWinUsbGetDescriptor = _hostGetDescriptor;
    pIface->pfnWinUsbSetPowerPolicy = _hostSetPowerPolicy;
    pIface->pfnWinUsbGetPowerPolicy = _hostGetPowerPolicy;
    pIface->pfnWinUsbQueryInterfaceSettings = _hostQueryInterfaceSettings;
    pIface->pfnDeviceReset = _hostDeviceReset;
    pIface->pfnDeviceOpen = _hostDeviceStatus;
    pIface->pfnDeviceClose = _hostDeviceStatus;
    pIface->pfnCleanup = _hostCleanup;
    pIface->pfnDeviceReopen = _hostDeviceReopen;
    *ppIface = pIface;
    // *ppIface is written only once the host object has been obtained and every slot is filled.
    return KRO_RESULT_OK;
}
