// Made-up image data: ridges for frames, a noisy plateau for the baseline.
#include "imageSynth.h"

#include <cmath>

namespace vsensor {
namespace {

// xorshift32: small, stable across platforms.
uint32_t next(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

uint32_t seedOf(uint32_t a, uint32_t b) {
    uint32_t s = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u);
    // A zero state is replaced because xorshift never leaves zero.
    return s == 0 ? 0x1234567u : s;
}

}  // namespace

Bytes frameImage(const SensorProfile& profile, const FrameInfo& frame) {
    const uint32_t width = profile.imageWidth();
    const uint32_t height = profile.imageHeight();
    Bytes image(static_cast<size_t>(width) * height);
    const double pi = 3.14159265358979323846;
    // Finger 5 gives 185 % 180 = 5 degrees.
    const double angle = (frame.fingerId * 37 % 180) * pi / 180.0;
    const double period = 7.0 + frame.fingerId % 5;  // pixels between ridges
    const double cx = width / 2.0, cy = height / 2.0;
    // Quality is capped at 100 first, so the noise runs from 0 to 120: quality 50 gives (100 - 50)
    // * 12 / 10 = 60.
    const uint32_t noise = (100 - (frame.quality > 100 ? 100 : frame.quality)) * 12 / 10;  // 0..120
    // Seeding from the finger id and frame counter makes a frame's noise repeat on every read of
    // that frame.
    uint32_t state = seedOf(frame.fingerId, frame.counter);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double dx = x - cx, dy = y - cy;
            // Ridges bend around the core: a slight curvature term.
            const double along = dx * std::cos(angle) + dy * std::sin(angle) + (dx * dx + dy * dy) / 400.0;
            int value = 128 + static_cast<int>(90.0 * std::sin(2 * pi * along / period));
            // `next % (2 * noise + 1) - noise` spreads evenly over -noise to +noise.
            if (noise != 0) value += static_cast<int>(next(state) % (2 * noise + 1)) - static_cast<int>(noise);
            // The ridge term spans 38 to 218, and noise can push it past 0..255, so the value is
            // clamped.
            image[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
        }
    }
    return image;
}

Bytes baselineImage(const SensorProfile& profile, const VersionRecord& version) {
    // Serial bytes 0-2 and 3-5 form the two 24-bit inputs of the seed.
    uint32_t state = seedOf(version.serial[0] | version.serial[1] << 8 | version.serial[2] << 16,
                            version.serial[3] | version.serial[4] << 8 | version.serial[5] << 16);
    Bytes baseline(profile.baselineLength);
    // Each byte lands in 0x78..0x88, that is 0x78 plus 0 to 16.
    for (uint8_t& b : baseline) b = static_cast<uint8_t>(0x78 + next(state) % 17);
    return baseline;
}

}  // namespace vsensor
