// Sensor discovery through the configuration manager: the first present device
// interface of the sensor's class, waited for a short while so that a sensor still
// arriving (after a reset or at boot) is found.
#include "zelUtilDiscovery.h"

#include "kroResult.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "palRuntime.h"
#include "winapi/cfgmgr32.h"
#include "winapi/kernel32.h"

#define ZEL_DISCOVERY_ATTEMPTS 20u
#define ZEL_DISCOVERY_RETRY_MS 20u
#define ZEL_DEVNODE_PATH_CHARS 200
#define ZEL_DEVNODE_INSTANCE_ID_BYTES 400u

// {3DAD1A1C-7D52-4891-8CA3-EE9AA3902090}
static const GUID kSensorInterfaceClass = {0x3DAD1A1C, 0x7D52, 0x4891, {0x8C, 0xA3, 0xEE, 0x9A, 0xA3, 0x90, 0x20, 0x90}};

// The interface list of the class (a multi-string in a tracked allocation one byte
// longer than the configuration manager reported, so the first path is always
// terminated), or null. A list that grows between the size query and the read, and
// an empty one, are asked for again within the same budget of attempts. A list read
// that comes back empty (the sensor left after the size query) is a list of no
// interfaces: it waits and spends its attempt the same way.
static char* _GetDeviceInterfaceList(const GUID* pClassId) {
    GUID classId = *pClassId;
    char* pList = nullptr;
    CONFIGRET cr = CR_BUFFER_SMALL;
    for (u32 attempt = 0; attempt < ZEL_DISCOVERY_ATTEMPTS && cr == CR_BUFFER_SMALL; ++attempt) {
        ULONG size = 0;
        cr = CM_Get_Device_Interface_List_SizeA(&size, &classId, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr != CR_SUCCESS) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "CM_Get_Device_Interface_List_Size failed (%d)", (int)cr);
            break;
        }
        if (size <= 1) {
            palSleep(ZEL_DISCOVERY_RETRY_MS);
            cr = CR_BUFFER_SMALL;
            continue;
        }
        if (pList != nullptr) PAL_MEM_FREE(pList);
        pList = static_cast<char*>(PAL_MEM_ALLOC(size + 1));
        if (pList == nullptr) {
            cr = CR_OUT_OF_MEMORY;
            break;
        }
        palMemSet(pList, 0, size + 1);
        cr = CM_Get_Device_Interface_ListA(&classId, nullptr, pList, size, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr == CR_SUCCESS && pList[0] == '\0') {
            palSleep(ZEL_DISCOVERY_RETRY_MS);
            cr = CR_BUFFER_SMALL;
        }
    }
    if (cr == CR_SUCCESS) return pList;
    if (pList != nullptr) PAL_MEM_FREE(pList);
    return nullptr;
}

static u32 _EnumerateDevice(char** ppDeviceId) {
    char* pList = _GetDeviceInterfaceList(&kSensorInterfaceClass);
    if (pList == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "_GetDeviceInterfaceList failed");
        return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    }
    u32 status = KRO_RESULT_OK;
    u32 length = palStrLenA(pList) + 1;
    char* pPath = static_cast<char*>(PAL_MEM_ALLOC(length));
    if (pPath == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        palMemCpy(pPath, pList, length);
        *ppDeviceId = pPath;
    }
    PAL_MEM_FREE(pList);
    return status;
}

// Device node of an interface path, 0 when it cannot be found.
[[maybe_unused]] static DEVINST _GetDevNodeFromInterface(const char* pInterfacePath) {
    WCHAR widePath[ZEL_DEVNODE_PATH_CHARS] = {};
    // The last unit stays zero, so the wide path is always terminated.
    if (MultiByteToWideChar(CP_ACP, 2, pInterfacePath, -1, widePath, ZEL_DEVNODE_PATH_CHARS - 1) == 0) return 0;
    u8 instanceId[ZEL_DEVNODE_INSTANCE_ID_BYTES + sizeof(WCHAR)] = {};
    ULONG size = ZEL_DEVNODE_INSTANCE_ID_BYTES;
    DEVPROPTYPE type = 0;
    if (CM_Get_Device_Interface_PropertyW(widePath, &DEVPKEY_Device_InstanceId, &type, instanceId, &size, 0) !=
            CR_SUCCESS ||
        type != DEVPROP_TYPE_STRING) {
        return 0;
    }
    DEVINST node = 0;
    if (CM_Locate_DevNodeW(&node, reinterpret_cast<DEVINSTID_W>(instanceId), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        return 0;
    }
    return node;
}

u32 EnumerateDevice(char** ppDeviceId) {
    if (ppDeviceId == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    return _EnumerateDevice(ppDeviceId);
}
