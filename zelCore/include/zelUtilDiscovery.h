// Finding the sensor: the device-interface path that the engine opens when the
// caller names no device.
#pragma once

#include "kroTypes.h"

// The first present interface of the sensor's interface class, as a zero-terminated
// path in a new tracked allocation that the caller frees (PAL_MEM_FREE). The list is
// asked for up to 20 times, 20 ms apart while no sensor is present.
// 0; 118 when no sensor was found (or the configuration manager failed); 602.
u32 EnumerateDevice(char** ppDeviceId);
