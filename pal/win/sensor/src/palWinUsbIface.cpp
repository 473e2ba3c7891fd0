// Choice of the access table for an interface id, and the device-node restart that
// the WinUSB and kernel-driver tables use for a device reset.
#include <new>

#include "palMem.h"
#include "palRuntime.h"
#include "palUsbPriv.h"
#include "winapi/cfgmgr32.h"
#include "winapi/kernel32.h"

// Wide-character capacity for the device path. A path that needs more than 199 units makes the
// conversion fail, and the lookup returns 0.
#define PAL_USB_DEVNODE_PATH_CHARS 200
// Byte size offered for the instance id. The buffer gets one extra WCHAR so the string stays
// terminated even when the property fills all 400 bytes.
#define PAL_USB_INSTANCE_ID_BYTES 400u

u32 palWinUsbQueryInterface(PalWinUsbIface** ppIface, u8 interfaceId, void* pHostObject) {
    u32 status = KRO_RESULT_GEN_INVALID;
    // An unknown id reaches default, which returns KRO_RESULT_GEN_BAD_PARAM at once and leaves
    // *ppIface untouched.
    switch (interfaceId) {
        case PAL_USB_IFACE_WINUSB:
            status = palWinUsbQueryInterfaceLegacy(ppIface);
            if (status != KRO_RESULT_OK) {
                PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinUsbQueryInterfaceLegacy() failed: (%d)", status);
            }
            break;
        case PAL_USB_IFACE_HOST_OBJECT:
            status = palWinUsbQueryInterfaceInternal(ppIface, pHostObject);
            if (status != KRO_RESULT_OK) {
                PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinUsbQueryInterfaceInternal() failed: (%d)",
                                status);
            }
            break;
        case PAL_USB_IFACE_KERNEL_DRIVER:
            status = palWinUsbQueryInterfaceExternal(ppIface);
            if (status != KRO_RESULT_OK) {
                PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinUsbQueryInterfaceExternal() failed: (%d)",
                                status);
            }
            break;
        default:
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Unsupported interface ID: %d.", interfaceId);
            return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The host-object table sets its own pfnDeviceReopen. Only the two tables that open the device
    // path get palWinUsbDeviceHandleReopen.
    if (status == KRO_RESULT_OK &&
        (interfaceId == PAL_USB_IFACE_WINUSB || interfaceId == PAL_USB_IFACE_KERNEL_DRIVER)) {
        (*ppIface)->pfnDeviceReopen = palWinUsbDeviceHandleReopen;
    }
    return status;
}

void palWinUsbIfaceFreePriv(PalWinUsbIface* pIface) {
    if (pIface == nullptr) return;
    // Clean-up runs first, while the fields are still valid, because palWinUsbCleanup reads
    // pFunctions and _hostCleanup reads pHost.
    if (pIface->pfnCleanup != nullptr) pIface->pfnCleanup(pIface);
    if (pIface->pDevicePath != nullptr) PAL_MEM_FREE(pIface->pDevicePath);
    // The object was built with placement new, so its destructor is called by hand before the raw
    // memory goes back to PAL_MEM_FREE.
    pIface->~PalWinUsbIface();
    PAL_MEM_FREE(pIface);
}

PalWinUsbIface* palWinUsbIfaceNewPriv(void) {
    void* pMemory = PAL_MEM_ALLOC(sizeof(PalWinUsbIface));
    if (pMemory == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
        return nullptr;
    }
    // Placement new runs the constructor on the tracked allocation, so members such as the atomic
    // handles start initialized. Release it with palWinUsbIfaceFreePriv.
    return new (pMemory) PalWinUsbIface();
}

// Returns the count after the change; nothing here frees the table when the count reaches zero.
u32 palWinUsbIfaceAddRefPriv(PalWinUsbIface* pIface) { return ++pIface->refCount; }

u32 palWinUsbIfaceReleasePriv(PalWinUsbIface* pIface) { return --pIface->refCount; }

u32 palWinUsbDeviceFileOpenPriv(PalWinUsbIface* pIface, DWORD flags) {
    // Share mode 0 opens the device exclusively. flags selects overlapped I/O (the WinUSB table)
    // or plain I/O (the kernel-driver table).
    HANDLE file =
        CreateFileA(pIface->pDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    // On failure hDeviceFile keeps its previous value.
    if (file == INVALID_HANDLE_VALUE) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Unable to open device '%s'. (%d)", pIface->pDevicePath,
                        (int)GetLastError());
        return KRO_RESULT_SENSOR_DRV_OPEN_FAILED;
    }
    pIface->hDeviceFile.store(file);
    return KRO_RESULT_OK;
}

BOOL palWinUsbDeviceResetPriv(PalWinUsbIface* pIface) {
    // The device is closed through the table first, so this program does not hold it open while
    // its node is removed.
    pIface->pfnDeviceClose(pIface);
    return palWinUsbRestartDevice(pIface->pDevicePath);
}

u32 palWinUsbLocateDevNode(const char* pDevicePath) {
    WCHAR widePath[PAL_USB_DEVNODE_PATH_CHARS] = {};
    // One unit stays zero, so the wide path is always terminated.
    if (MultiByteToWideChar(CP_ACP, 0, pDevicePath, -1, widePath, PAL_USB_DEVNODE_PATH_CHARS - 1) == 0) return 0;

    u8 instanceId[PAL_USB_INSTANCE_ID_BYTES + sizeof(WCHAR)] = {};
    ULONG size = PAL_USB_INSTANCE_ID_BYTES;
    DEVPROPTYPE type = 0;
    CONFIGRET cr = CM_Get_Device_Interface_PropertyW(widePath, &DEVPKEY_Device_InstanceId, &type, instanceId, &size, 0);
    // Any failure, or a property that is not a string, yields 0, which palWinUsbRestartDevice
    // treats as no node found.
    if (cr != CR_SUCCESS || type != DEVPROP_TYPE_STRING) return 0;

    DEVINST node = 0;
    if (CM_Locate_DevNodeW(&node, reinterpret_cast<DEVINSTID_W>(instanceId), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        return 0;
    }
    return node;
}

BOOL palWinUsbRestartDevice(const char* pDevicePath) {
    if (pDevicePath == nullptr) return FALSE;
    DEVINST node = palWinUsbLocateDevNode(pDevicePath);
    if (node == 0) return FALSE;
    // The node and its subtree are removed without restarting. CM_Setup_DevNode then brings the
    // same node back, and each step fails on its own with a logged code.
    CONFIGRET cr = CM_Query_And_Remove_SubTreeA(node, nullptr, nullptr, 0, CM_REMOVE_NO_RESTART);
    if (cr != CR_SUCCESS) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "CM_Query_And_Remove_SubTree failed (%d)", (int)cr);
        return FALSE;
    }
    cr = CM_Setup_DevNode(node, CM_SETUP_DEVNODE_READY);
    if (cr != CR_SUCCESS) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "CM_Setup_DevNode failed (%d)", (int)cr);
        return FALSE;
    }
    return TRUE;
}
