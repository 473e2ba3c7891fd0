// The record every service module publishes through its getter (vobGetModuleDef,
// vykGetModuleDef, vumGetModuleDef): two markers around the module's name and
// version, then its operation table. Each module declares its own table type
// (the slots differ); the header fields are the same for all.
#pragma once

#include "kroTypes.h"

// Interface version carried by every module's operation table.
#define KRO_MODULE_INTERFACE_VERSION 0x10000ull

// ModuleDef<Interface>: {u64 1; name; version; u64 1; operation table}.
template <class Interface>
struct ModuleDef {
    u64 marker;           // 1
    const char* name;     // module name text
    const char* version;  // module version text
    u64 marker2;          // 1
    Interface iface;      // {u64 interface version; operations in slot order}
};
