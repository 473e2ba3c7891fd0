// Configuration manager over the device list: interface lists per class, the
// instance-id property, device nodes, and the remove / set-up pair.
#include <cstring>

#include "winapi/cfgmgr32.h"
#include "winapi/hid.h"
#include "winusb/usbInternal.h"

// CM_Get_Device_Interface_PropertyW answers only a key whose fmtid and pid both equal this key's.
const DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};

namespace winapi {
namespace {

// Only A to Z are changed; other bytes, including those above 0x7F, pass through unchanged. This
// gives nodeOf case-insensitive keys.
std::string lowerAsciiText(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Device node numbers: one per instance id, given on first sight, never reused.
DEVINST nodeOf(const std::string& instanceId) {
    // These are never destroyed, so they remain usable while static objects are being torn down.
    static std::mutex* lock = new std::mutex;
    static auto* numbers = new std::map<std::string, DEVINST>;
    std::lock_guard<std::mutex> guard(*lock);
    // The candidate number is size()+1, taken before insertion, so ids get 1, 2, 3 and so on, and
    // never 0. emplace keeps an existing entry, so "ABC" and "abc" share one number.
    auto it = numbers->emplace(lowerAsciiText(instanceId), static_cast<DEVINST>(numbers->size() + 1)).first;
    return it->second;
}

// A linear scan that takes the lock once per device and, as a side effect, numbers every device it
// passes. It returns null when no listed device has this number, and callers turn that into
// CR_INVALID_DEVNODE.
std::shared_ptr<UsbDeviceBackend> deviceOfNode(DEVINST node) {
    for (const auto& device : usbDeviceList())
        if (nodeOf(device->instanceId()) == node) return device;
    return nullptr;
}

// UTF-16 text of at most `limit` units to ASCII/UTF-8 (paths and ids are ASCII);
// false for a non-ASCII unit or no terminator within the limit.
bool narrow(LPCWSTR wide, size_t limit, std::string* out) {
    out->clear();
    for (size_t i = 0; i < limit; ++i) {
        if (wide[i] == 0) return true;
        // A single unit above 0x7F rejects the whole input; out keeps whatever was converted
        // before it.
        if (wide[i] > 0x7F) return false;
        out->push_back(static_cast<char>(wide[i]));
    }
    // The limit was reached without a terminator; with the 4096 that callers pass, 4096 nonzero
    // units fail.
    return false;
}

// Only CM_GET_DEVICE_INTERFACE_LIST_PRESENT skips absent devices; the other accepted flag value
// lists all of them. For the HID class each device also adds its HID paths, so one device can
// yield several entries.
std::vector<std::string> interfaceList(const GUID& interfaceClass, ULONG flags) {
    std::vector<std::string> paths;
    for (const auto& device : usbDeviceList()) {
        if (flags == CM_GET_DEVICE_INTERFACE_LIST_PRESENT && !device->present()) continue;
        if (device->interfaceClass() == interfaceClass) paths.push_back(device->interfacePath());
        if (interfaceClass == GUID_DEVINTERFACE_HID)
            for (const std::string& path : device->hidPaths()) paths.push_back(path);
    }
    return paths;
}

size_t listSize(const std::vector<std::string>& paths) {
    // Starts at 1 for the list's closing NUL, and each path adds its length plus its own NUL: "ab"
    // and "c" give 1+3+2 = 6, and an empty list gives 1.
    size_t size = 1;
    for (const std::string& path : paths) size += path.size() + 1;
    return size;
}

CONFIGRET checkListArguments(LPGUID interfaceClass, DEVINSTID_A deviceId, ULONG flags) {
    if (interfaceClass == nullptr) return CR_INVALID_POINTER;
    // Filtering by device id is not supported, so any non-null id is refused.
    if (deviceId != nullptr) return CR_INVALID_DEVICE_ID;
    if (flags > CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
    return CR_SUCCESS;
}

}  // namespace
}  // namespace winapi

CONFIGRET CM_Get_Device_Interface_List_SizeA(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_A deviceId,
                                             ULONG flags) {
    DWORD fault = 0;
    if (winapi::faultHit("CM_Get_Device_Interface_List_SizeA", &fault)) return fault;
    if (length == nullptr) return CR_INVALID_POINTER;
    CONFIGRET bad = winapi::checkListArguments(interfaceClassGuid, deviceId, flags);
    if (bad != CR_SUCCESS) return bad;
    *length = static_cast<ULONG>(winapi::listSize(winapi::interfaceList(*interfaceClassGuid, flags)));
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListA(LPGUID interfaceClassGuid, DEVINSTID_A deviceId, PZZSTR buffer,
                                        ULONG bufferLength, ULONG flags) {
    DWORD fault = 0;
    if (winapi::faultHit("CM_Get_Device_Interface_ListA", &fault)) return fault;
    if (buffer == nullptr) return CR_INVALID_POINTER;
    CONFIGRET bad = winapi::checkListArguments(interfaceClassGuid, deviceId, flags);
    if (bad != CR_SUCCESS) return bad;
    std::vector<std::string> paths = winapi::interfaceList(*interfaceClassGuid, flags);
    // Nothing is written unless the whole list fits, the final NUL included.
    if (winapi::listSize(paths) > bufferLength) return CR_BUFFER_SMALL;
    char* out = buffer;
    for (const std::string& path : paths) {
        // Copying size()+1 bytes includes each path's own terminator, which together with the
        // final NUL forms the double-NUL list.
        std::memcpy(out, path.c_str(), path.size() + 1);
        out += path.size() + 1;
    }
    *out = '\0';
    return CR_SUCCESS;
}

// The interface path is narrowed and looked up before the key is checked, so an unknown path is
// reported ahead of an unknown key.
CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR deviceInterface, const DEVPROPKEY* propertyKey,
                                            DEVPROPTYPE* propertyType, PBYTE propertyBuffer, PULONG propertyBufferSize,
                                            ULONG flags) {
    DWORD fault = 0;
    if (winapi::faultHit("CM_Get_Device_Interface_PropertyW", &fault)) return fault;
    if (deviceInterface == nullptr || propertyKey == nullptr || propertyType == nullptr ||
        propertyBufferSize == nullptr)
        return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    std::string path;
    // Text that is non-ASCII, or that has no terminator within 4096 units, is treated as no such
    // interface.
    if (!winapi::narrow(deviceInterface, 4096, &path)) return CR_NO_SUCH_DEVICE_INTERFACE;
    std::shared_ptr<winapi::UsbDeviceBackend> device = winapi::usbFindByInterfacePath(path);
    if (!device) return CR_NO_SUCH_DEVICE_INTERFACE;
    if (propertyKey->fmtid != DEVPKEY_Device_InstanceId.fmtid || propertyKey->pid != DEVPKEY_Device_InstanceId.pid)
        return CR_NO_SUCH_VALUE;
    std::string id = device->instanceId();
    // The byte count of the id as UTF-16 plus its terminator: a 10-char id needs 22 bytes.
    ULONG needed = static_cast<ULONG>((id.size() + 1) * sizeof(WCHAR));
    // A null buffer is the size query. Both it and a short buffer report the needed size and
    // CR_BUFFER_SMALL, leaving propertyType untouched.
    if (propertyBuffer == nullptr || *propertyBufferSize < needed) {
        *propertyBufferSize = needed;
        return CR_BUFFER_SMALL;
    }
    for (size_t i = 0; i <= id.size(); ++i) {
        // Going through unsigned char zero-extends each byte. memcpy writes each unit into the
        // byte buffer without assuming alignment.
        WCHAR unit = i < id.size() ? static_cast<WCHAR>(static_cast<unsigned char>(id[i])) : 0;
        std::memcpy(propertyBuffer + i * sizeof(WCHAR), &unit, sizeof unit);
    }
    *propertyType = DEVPROP_TYPE_STRING;
    *propertyBufferSize = needed;
    return CR_SUCCESS;
}

CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG flags) {
    DWORD fault = 0;
    if (winapi::faultHit("CM_Locate_DevNodeW", &fault)) return fault;
    if (devInst == nullptr) return CR_INVALID_POINTER;
    *devInst = 0;
    if (flags > CM_LOCATE_DEVNODE_PHANTOM) return CR_INVALID_FLAG;
    std::string id;
    if (deviceId == nullptr || !winapi::narrow(deviceId, 4096, &id)) return CR_INVALID_DEVICE_ID;
    for (const auto& device : winapi::usbDeviceList()) {
        if (!winapi::usbPathEqual(device->instanceId(), id)) continue;
        // The first device whose id matches decides the result: under CM_LOCATE_DEVNODE_NORMAL an
        // absent device ends the search with CR_NO_SUCH_DEVNODE, while the phantom flag also
        // returns absent devices.
        if (flags == CM_LOCATE_DEVNODE_NORMAL && !device->present()) return CR_NO_SUCH_DEVNODE;
        *devInst = winapi::nodeOf(device->instanceId());
        return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Query_And_Remove_SubTreeA(DEVINST ancestor, PPNP_VETO_TYPE vetoType, LPSTR vetoName, ULONG nameLength,
                                       ULONG flags) {
    DWORD fault = 0;
    if (winapi::faultHit("CM_Query_And_Remove_SubTreeA", &fault)) return fault;
    // The veto outputs are reset before the lookup, so no veto is reported on any path.
    if (vetoType != nullptr) *vetoType = PNP_VetoTypeUnknown;
    if (vetoName != nullptr && nameLength > 0) vetoName[0] = '\0';
    std::shared_ptr<winapi::UsbDeviceBackend> device = winapi::deviceOfNode(ancestor);
    if (!device) return CR_INVALID_DEVNODE;
    // The node is removed with restart unless CM_REMOVE_NO_RESTART is set; other flag bits are
    // ignored, and the backend's result is returned unchanged.
    return device->removeNode((flags & CM_REMOVE_NO_RESTART) == 0);
}

CONFIGRET CM_Setup_DevNode(DEVINST devInst, ULONG flags) {
    DWORD fault = 0;
    if (winapi::faultHit("CM_Setup_DevNode", &fault)) return fault;
    // Only the exact value CM_SETUP_DEVNODE_READY is accepted.
    if (flags != CM_SETUP_DEVNODE_READY) return CR_INVALID_FLAG;
    std::shared_ptr<winapi::UsbDeviceBackend> device = winapi::deviceOfNode(devInst);
    if (!device) return CR_INVALID_DEVNODE;
    return device->setupNode();
}
