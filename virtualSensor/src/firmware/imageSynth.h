// Image data of the virtual sensor: a frame of the finger on it and the sensor's
// baseline. Both are made up but stable: the same finger, quality and frame give the
// same bytes, so a host test can compare them.
#pragma once

#include "deviceState.h"

namespace vsensor {

// 8-bit grey pixels, row by row, profile.imageWidth() x profile.imageHeight(): a
// ridge pattern whose direction and spacing follow the finger id, with noise that
// grows as the quality falls.
Bytes frameImage(const SensorProfile& profile, const FrameInfo& frame);

// profile.baselineLength bytes around 0x80, one per sensing element, fixed per serial.
Bytes baselineImage(const SensorProfile& profile, const VersionRecord& version);

}  // namespace vsensor
