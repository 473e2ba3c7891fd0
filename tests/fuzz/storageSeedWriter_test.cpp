// Writes the seeds of the storage fuzz target from a run of the storage module against
// the database model of the storage tests: the replies of every exchange, in the
// target's input form (fuzz/storageTarget.cpp). Run by hand when the module's
// commands change:
//   ZELFUZZ_SEED_DIR=fuzz/corpus/storageReplies fuzz_seed_tests
//   --gtest_also_run_disabled_tests --gtest_filter='*WriteStorageSeeds*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../../fuzz/fuzzInput.h"
#include "../storage/storageTestSupport.h"

namespace {

using zelfuzz::putChunk;
using zeltest::Bytes;

// Drives one script of the target's operations on the model; the seed bytes.
Bytes capture(const std::vector<uint8_t>& script, const std::vector<Bytes>& dataChunks) {
    // Runs the script against a fresh fake sensor and returns the seed: a length byte, the script,
    // then data chunks and recorded replies interleaved in the order the target reads them.
    zeltest::FakeStorageSensor sensor;
    // Two enrolments with a template property and a common property already stored.
    {
        zeltest::StorageClient setup(&sensor);
        EXPECT_EQ(setup.init(), 0u);
        EXPECT_EQ(setup.open(), 0u);
        EXPECT_EQ(setup.add("u", 1, Bytes(16, 0x11)), 0u);
        EXPECT_EQ(setup.add("bob", 2, Bytes(16, 0x22)), 0u);
        EXPECT_EQ(setup.setTemplateProperty(Bytes(16, 0x11), {1, 0, 0, 0}, {'p', 'v'}), 0u);
        EXPECT_EQ(setup.setCommonProperty({2, 0, 0, 0}, {'c', 'v'}), 0u);
    }
    // Setup's exchanges are cleared so the seed holds only the replies of the scripted client.
    sensor.fake.exchanges.clear();
    // The script length must fit in one byte, so scripts stay under 256 operations.
    Bytes seed = {static_cast<uint8_t>(script.size())};
    seed.insert(seed.end(), script.begin(), script.end());
    zeltest::StorageClient client(&sensor);
    EXPECT_EQ(client.init(), 0u);
    EXPECT_EQ(client.open(), 0u);
    size_t data = 0;
    std::vector<size_t> dataAt;  // exchange index before which each data chunk goes
    for (uint8_t op : script) {
        // The high nibble is the argument and the low nibble the operation. For 0x32, arg is 3,
        // the TUID is sixteen 0x33 bytes, the id is {3, 0, 0, 0}, and operation 2 adds user "u".
        const uint8_t arg = op >> 4;
        Bytes tuid(16, static_cast<uint8_t>(arg * 0x11)), id = {arg, 0, 0, 0};
        const size_t before = sensor.fake.exchanges.size();
        switch (op & 0x0F) {
            case 0: client.enumerate(); break;
            case 1: { Bytes filter = {'u', 0}; client.enumerate(&filter); break; }
            case 2: client.add("u", arg, tuid); break;
            case 3: client.remove({tuid}); break;
            case 4: client.getTemplateProperty(tuid, id, nullptr); break;
            // Data chunks are used in script order, and dataAt records the exchange count before
            // the operation so its chunk lands ahead of that operation's first reply.
            case 5: dataAt.push_back(before); client.setTemplateProperty(tuid, id, dataChunks[data++]); break;
            case 6: client.deleteTemplateProperty(tuid, id); break;
            case 7: client.getCommonProperty(id, nullptr); break;
            case 8: dataAt.push_back(before); client.setCommonProperty(id, dataChunks[data++]); break;
            case 9: client.deleteCommonProperty(id); break;
            // Reads blob 2, writes the same bytes back and reads it again.
            case 10: { Bytes snap; client.getBlob(2, &snap); client.setBlob(2, snap); client.getBlob(2, nullptr); break; }
            case 11: dataAt.push_back(before); client.setBlob(2, dataChunks[data++]); break;
            case 12: client.getBlob(3, nullptr); break;
            case 13: client.erase(); break;
            case 14: dataAt.push_back(before); client.setBlob(1, dataChunks[data++]); break;
            // Operation 15 closes and reopens the client.
            default: client.close(); client.open(); break;
        }
    }
    // Shutdown's exchanges are recorded and go into the seed too.
    client.shutdown();
    size_t nextData = 0;
    for (size_t i = 0; i < sensor.fake.exchanges.size(); ++i) {
        while (nextData < dataAt.size() && dataAt[nextData] == i) putChunk(&seed, dataChunks[nextData++]);
        putChunk(&seed, sensor.fake.exchanges[i].reply);
    }
    while (nextData < dataAt.size()) putChunk(&seed, dataChunks[nextData++]);
    return seed;
}

// Disabled so normal runs never write files; it runs only with the flags in the header and
// ZELFUZZ_SEED_DIR set.
TEST(StorageSeedWriter, DISABLED_WriteStorageSeeds) {
    const char* dir = getenv("ZELFUZZ_SEED_DIR");
    ASSERT_NE(dir, nullptr);
    const Bytes snapshot = {1, 0, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                            0x11, 0x11, 2, 0, 0, 0, 'u', 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0};
    // The snapshot data is followed by sixteen 0x11 bytes, the TUID of the enrolment made for "u"
    // in setup.
    Bytes withTuid = snapshot;
    withTuid.insert(withTuid.end(), 16, 0x11);
    const struct {
        const char* name;
        std::vector<uint8_t> script;
        std::vector<Bytes> data;
    } seeds[] = {
        {"enumerate", {0x00, 0x01}, {}},
        {"addAndDelete", {0x32, 0x00, 0x33}, {}},
        {"templateProperties", {0x14, 0x15, 0x14, 0x16}, {{'n', 'e', 'w'}}},
        {"commonProperties", {0x27, 0x38, 0x37, 0x39}, {{'x'}}},
        {"snapshot", {0x00, 0x0A, 0x0B}, {withTuid}},
        {"recordCountAndErase", {0x0C, 0x0D, 0x00}, {}},
        {"additionalDataAndReopen", {0x0E, 0x42, 0x0F, 0x00}, {{0, 0, 4, 0, 0, 0, 'a', 'd', 'd', '!'}}},
    };
    // Each seed file is named by its entry and overwritten when it already exists.
    for (const auto& s : seeds) {
        const Bytes seed = capture(s.script, s.data);
        std::ofstream out(std::string(dir) + "/" + s.name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
}

}  // namespace
