// An optical-emulation library that lacks three of its four entry points: the
// console's loader must refuse it without calling anything in it.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint32_t ujxEventNotifyOpen(void) { return 0; }
