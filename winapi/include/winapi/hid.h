// HID collections: their interface class and how their files read.
//
// A device that carries HID collections (UsbDeviceBackend::hidPaths) lists each one
// under GUID_DEVINTERFACE_HID in the configuration manager (winapi/cfgmgr32.h). A
// collection opens with CreateFileA (shared opens allowed) and reads with ReadFile
// (winapi/fileio.h): one input report per read, report id first, as the device
// produced it; ReadFile, GetOverlappedResult and CancelIo give the outcomes. The file
// dies when the device leaves (reset, unplug).
#pragma once

#include "winapi/wintypes.h"

// {4D1E55B2-F16F-11CF-88CB-001111000030}
extern const GUID GUID_DEVINTERFACE_HID;
