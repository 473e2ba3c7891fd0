// Configuration manager subset: device-interface lists, the instance-id property of
// an interface, device nodes, and the remove/set-up pair that restarts a device.
// Served from the device list (winapi/usbdevice.h). Every function consults the fault
// hook first; an armed fault's error value is returned as the CONFIGRET.
#pragma once

#include "winapi/wintypes.h"

typedef DWORD CONFIGRET;
typedef DWORD DEVINST;
typedef DEVINST* PDEVINST;
typedef ULONG DEVPROPTYPE;
typedef DEVPROPTYPE* PDEVPROPTYPE;
typedef ULONG DEVPROPID;
typedef char* PZZSTR;
typedef char* DEVINSTID_A;
typedef WCHAR* DEVINSTID_W;

typedef struct _DEVPROPKEY {
    GUID fmtid;
    DEVPROPID pid;
} DEVPROPKEY;

typedef enum _PNP_VETO_TYPE { PNP_VetoTypeUnknown = 0 } PNP_VETO_TYPE, *PPNP_VETO_TYPE;

#define CR_SUCCESS 0x00u
#define CR_OUT_OF_MEMORY 0x02u
#define CR_INVALID_POINTER 0x03u
#define CR_INVALID_FLAG 0x04u
#define CR_INVALID_DEVNODE 0x05u
#define CR_NO_SUCH_DEVNODE 0x0Du
#define CR_FAILURE 0x13u
#define CR_REMOVE_VETOED 0x17u
#define CR_BUFFER_SMALL 0x1Au
#define CR_INVALID_DATA 0x1Fu
#define CR_NO_SUCH_VALUE 0x25u
#define CR_INVALID_DEVICE_ID 0x1Eu
#define CR_NO_SUCH_DEVICE_INTERFACE 0x37u

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00u
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x01u
#define CM_LOCATE_DEVNODE_NORMAL 0x00u
#define CM_LOCATE_DEVNODE_PHANTOM 0x01u
#define CM_REMOVE_NO_RESTART 0x02u
#define CM_SETUP_DEVNODE_READY 0x00u

#define DEVPROP_TYPE_STRING 0x12u

// {78C34FC8-104A-4ACA-9EA4-524D52996E57}, 256: the device instance id of an interface.
extern const DEVPROPKEY DEVPKEY_Device_InstanceId;

// Size in chars of the interface list of the class (every path zero-terminated, then
// one more zero): 1 when no interface is present. Only present devices are listed
// (flag CM_GET_DEVICE_INTERFACE_LIST_PRESENT; ALL_DEVICES also lists absent ones).
// deviceId must be null (else CR_INVALID_DEVICE_ID); null outputs CR_INVALID_POINTER;
// other flags CR_INVALID_FLAG.
CONFIGRET CM_Get_Device_Interface_List_SizeA(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_A deviceId,
                                             ULONG flags);
// The list itself, built at the time of this call: when it needs more than
// bufferLength chars (a device arrived since the size query) CR_BUFFER_SMALL and the
// buffer is not written. Devices are listed in the order they were added.
CONFIGRET CM_Get_Device_Interface_ListA(LPGUID interfaceClassGuid, DEVINSTID_A deviceId, PZZSTR buffer,
                                        ULONG bufferLength, ULONG flags);
// Property of a device interface (UTF-16 path, case-insensitive): only
// DEVPKEY_Device_InstanceId, answered as DEVPROP_TYPE_STRING (UTF-16, zero-
// terminated; *bufferSize in bytes). Too small a buffer: CR_BUFFER_SMALL with the
// needed size. Unknown interface: CR_NO_SUCH_DEVICE_INTERFACE; another key:
// CR_NO_SUCH_VALUE; flags must be 0.
CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR deviceInterface, const DEVPROPKEY* propertyKey,
                                            DEVPROPTYPE* propertyType, PBYTE propertyBuffer, PULONG propertyBufferSize,
                                            ULONG flags);
// Device node of an instance id (case-insensitive). CM_LOCATE_DEVNODE_NORMAL finds
// only present devices (else CR_NO_SUCH_DEVNODE); PHANTOM also absent ones. The node
// number stays the same for an instance id across removals and re-enumerations.
CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG flags);
// Remove the node: the device leaves (open handles die, its interfaces leave the
// lists). With CM_REMOVE_NO_RESTART it stays away until CM_Setup_DevNode; without it
// it re-enumerates by itself. Veto outputs, when given, are cleared.
CONFIGRET CM_Query_And_Remove_SubTreeA(DEVINST ancestor, PPNP_VETO_TYPE vetoType, LPSTR vetoName, ULONG nameLength,
                                       ULONG flags);
// CM_SETUP_DEVNODE_READY: a removed node starts again; its interface returns after the
// device's re-enumeration delay. On a node that is not removed: CR_SUCCESS, no effect.
CONFIGRET CM_Setup_DevNode(DEVINST devInst, ULONG flags);
