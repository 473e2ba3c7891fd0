// libFuzzer target for the tag-value parser: any input must satisfy the round-trip
// property of tagValRoundTrip.h; a violation aborts with the reason.
#include <cstdio>
#include <cstdlib>

#include "tagValRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = tagValRoundTrip(data, size);
    if (!failure.empty()) {
        fprintf(stderr, "tag-value round trip: %s\n", failure.c_str());
        abort();
    }
    return 0;
}
