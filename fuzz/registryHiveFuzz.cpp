// libFuzzer target for the registry hive parser: any text either fails to parse or
// parses into a hive whose saved text parses again into the same saved text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "winapi/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string first;
    if (!winapi::registryParseHiveText(text, &first)) return 0;
    std::string second;
    if (!winapi::registryParseHiveText(first, &second)) {
        fprintf(stderr, "registry hive: saved text does not parse again\n");
        abort();
    }
    if (second != first) {
        fprintf(stderr, "registry hive: saved text changes on a second round\n");
        abort();
    }
    return 0;
}
