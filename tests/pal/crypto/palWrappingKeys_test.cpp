// The wrapping-key file "fp.tek" in the working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "cryptoTestUtil.h"
#include "palMem.h"
#include "palRuntime.h"
#include "zelTest.h"

using namespace cryptotest;

namespace {

class WrappingKeysTest : public CryptoTest {
protected:
    // palGetWrappingKeys uses fp.tek in the working directory, so each test runs in its own
    // temporary directory. chdir affects the whole process, and TearDown returns to the earlier
    // directory before the base class tears down.
    void SetUp() override {
        CryptoTest::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        previous_ = cwd;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(previous_.c_str()), 0);
        CryptoTest::TearDown();
    }
    Bytes fileBytes() {
        std::ifstream in(dir_.file("fp.tek"), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void writeFile(const Bytes& bytes) {
        std::ofstream(dir_.file("fp.tek"), std::ios::binary | std::ios::trunc)
            .write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
    // The two keys, freed here.
    u32 keys(Bytes* k1, Bytes* k2) {
        BlobData a = {0, nullptr}, b = {0, nullptr};
        // Both blobs come back allocated by the call. They are copied, wiped and freed here.
        u32 status = palGetWrappingKeys(&a, &b);
        if (status == 0) {
            *k1 = Bytes(a.pData, a.pData + a.length);
            *k2 = Bytes(b.pData, b.pData + b.length);
            palMemWipe(a.pData, a.length);
            palMemWipe(b.pData, b.length);
            PAL_MEM_FREE(a.pData);
            PAL_MEM_FREE(b.pData);
        }
        return status;
    }
    zeltest::TempDir dir_;
    std::string previous_;
};

TEST_F(WrappingKeysTest, MadeOnceForTheOwnerOnlyThenReadBack) {
    Bytes k1, k2;
    ASSERT_EQ(keys(&k1, &k2), 0u);
    EXPECT_EQ(k1.size(), 32u);
    EXPECT_NE(k1, k2);
    struct stat st;
    ASSERT_EQ(stat(dir_.file("fp.tek").c_str(), &st), 0);
    // The key file is created readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Bytes file = fileBytes();
    // The file holds a little-endian version 1, then k1 and k2 of 32 bytes each, 68 bytes in all.
    ASSERT_EQ(file.size(), 68u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 36), k1);
    EXPECT_EQ(Bytes(file.begin() + 36, file.end()), k2);

    Bytes again1, again2;
    ASSERT_EQ(keys(&again1, &again2), 0u);
    EXPECT_EQ(again1, k1);
    EXPECT_EQ(again2, k2);
}

TEST_F(WrappingKeysTest, OtherVersionIsReplaced) {
    // A file of the right size but version 2 is rewritten as version 1 with new keys.
    Bytes old(68, 0x33);
    old[0] = 2;
    old[1] = old[2] = old[3] = 0;
    writeFile(old);
    Bytes k1, k2;
    ASSERT_EQ(keys(&k1, &k2), 0u);
    Bytes file = fileBytes();
    ASSERT_EQ(file.size(), 68u);
    EXPECT_EQ(file[0], 1u);
    EXPECT_NE(k1, Bytes(32, 0x33));
}

TEST_F(WrappingKeysTest, UnreadableFileIsAnErrorAndStaysAsItIs) {
    Bytes truncated(10, 0x44);
    writeFile(truncated);
    Bytes k1, k2;
    // A 10-byte file gives 605 and is left as it was, not replaced.
    EXPECT_EQ(keys(&k1, &k2), 605u);
    EXPECT_EQ(fileBytes(), truncated);
}

}  // namespace
