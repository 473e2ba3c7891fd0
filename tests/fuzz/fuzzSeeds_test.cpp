// Every committed seed of the fuzz targets (fuzz/corpus/<target>) through the target's
// own entry, so the plain and sanitizer builds check the properties on them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/fuzzTargets.h"
#include "palCrypto.h"
#include "winapi/hooks.h"

namespace {

// name is both the directory under fuzz/corpus and the test's name; entry returns an empty string
// when the input keeps the target's properties, or a description of what failed.
struct Target {
    const char* name;
    std::string (*entry)(const uint8_t*, size_t);
};

// Test names and failure lines show the target by its name.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

const Target kTargets[] = {
    {"tagVal", zelfuzz::tagVal},               {"registryHive", zelfuzz::registryHive},
    {"secureData", zelfuzz::secureData},
    {"orbinReplies", zelfuzz::orbinReplies},   {"orbinPairing", zelfuzz::orbinPairing},
    {"tlsClient", zelfuzz::tlsClient},         {"storageReplies", zelfuzz::storageReplies},
    {"matcherReplies", zelfuzz::matcherReplies}, {"flashStore", zelfuzz::flashStore},
    {"scenarioScript", zelfuzz::scenarioScript}, {"tlsServer", zelfuzz::tlsServer},
    {"sensorStore", zelfuzz::sensorStore},     {"storedSensorData", zelfuzz::storedSensorData},
    {"automationFile", zelfuzz::automationFile},
};

class FuzzSeeds : public ::testing::TestWithParam<Target> {
protected:
    // Crypto setup must succeed before any seed runs, and the time scale is set to 0.0001 for
    // every seed; TearDown puts it back to 1.0 and uninitializes crypto.
    void SetUp() override {
        ASSERT_EQ(palCryptoInitialize(), 0u);
        winapi::timeScaleSet(0.0001);
    }
    void TearDown() override {
        winapi::timeScaleSet(1.0);
        palCryptoUninitialize();
    }
};

// The corpus directory is found from this source file's own path. Each file in it must give an
// empty string from the entry, at least two seeds must exist, and empty input with a null pointer
// is checked as well.
TEST_P(FuzzSeeds, EverySeedKeepsTheProperties) {
    const Target& target = GetParam();
    const auto dir = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus" / target.name;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(target.entry(bytes.data(), bytes.size()), "") << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 2u);
    EXPECT_EQ(target.entry(nullptr, 0), "");
}

// Each instance is named by PrintTo, that is, by the target's name.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return ::testing::PrintToString(info.param); });

}  // namespace
