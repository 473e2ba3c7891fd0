// The virtual sensor's boot loader (patch download, the new firmware at the next
// boot) and its secure-bio connect with SBL mode, driven with frames written by hand.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "sensorLink.h"
#include "winapi/hooks.h"
#include "winapi/usbdevice.h"

namespace vsensor {
namespace test {
namespace {

// EVP_Digest with EVP_sha256 fills all 32 bytes; the returned length is not checked, only that the
// call succeeded (returns 1).
Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr));
    return out;
}

// "ZVPT", index, count, 'A', 0, build, major, minor, 0, body length, body, SHA-256.
Bytes patch(uint8_t index, uint8_t count, uint32_t build, const Bytes& body, uint8_t major = 10, uint8_t minor = 1) {
    // The header is 20 bytes (magic, four id bytes, build, four version bytes, body length), so a
    // patch is 20 + body + 32 digest bytes; with an empty body that is 52, which the 51-byte case
    // below falls one short of.
    Bytes p = cat({hex("5A565054"), Bytes{index, count, 'A', 0}, le32(build), Bytes{major, minor, 0, 0},
                   le32(static_cast<uint32_t>(body.size())), body});
    // The digest covers the header and body, so changing any earlier byte, or the digest itself,
    // breaks it.
    return cat({p, sha256(p)});
}
Bytes patchFrame(const Bytes& p) { return cat({hex("7D"), p}); }

// The mode words: word 1 := (word 1 & mask) | value, argument 0.
Bytes modeWords(uint32_t mask1, uint32_t value1) {
    // Word 0 gets mask 0xFFFFFFFF and value 0, so only word 1 changes.
    return cat({hex("AA"), le32(0xFFFFFFFF), le32(mask1), le32(0), le32(value1), le32(0)});
}

class BootLoaderFirmwareTest : public ::testing::Test {
protected:
    // The time scale is restored in TearDown so a later test does not inherit the 0.01 factor.
    void SetUp() override { winapi::timeScaleSet(0.01); }
    void TearDown() override { winapi::timeScaleSet(1.0); }

    // Reset from the host side and open the link again once the sensor is back.
    void resetAndReopen(SensorLink& link) {
        // The arrival count is read before closing, so an arrival that happens before the wait
        // starts still counts as newer than the mark.
        const uint64_t mark = winapi::usbArrivalCount();
        link.close();
        link.sensor->scenario().reset();
        // Zero means the interface came back within kGuardMs; otherwise the test stops here
        // instead of failing on open.
        ASSERT_EQ(0u, winapi::usbWaitArrival(link.sensor->usb().interfacePath().c_str(), mark, SensorLink::kGuardMs));
        ASSERT_TRUE(link.open());
    }

    static VirtualSensorConfig bootLoaderConfig(uint32_t build = 3000000) {
        VirtualSensorConfig config = memoryConfig();
        config.factory.buildNumber = build;
        config.factory.bootMode = fw::BootMode::SecondBootLoader;
        return config;
    }
};

TEST_F(BootLoaderFirmwareTest, PatchesAreKnownOnlyToTheBootLoaders) {
    SensorLink link;
    // The default configuration is not in a boot loader, so a well-formed patch is refused with
    // 0x0401.
    EXPECT_EQ(0x0401, link.status(patchFrame(patch(0, 1, 3235317, Bytes(8, 1)))));
}

TEST_F(BootLoaderFirmwareTest, ACompleteDownloadRunsAtTheNextBootWithItsVersion) {
    SensorLink link(bootLoaderConfig());
    // The byte after the status word and 11 version bytes tells the running image: 'B' here, 'A'
    // after the patches have booted.
    ASSERT_EQ('B', link.exchange(hex("01")).at(2 + 11));
    const Bytes first = patch(0, 2, 3235317, Bytes(300, 0xA1));
    const Bytes second = patch(1, 2, 3235317, Bytes(20, 0xA2));
    EXPECT_EQ(hex("0000"), link.exchange(patchFrame(first)));
    EXPECT_EQ(hex("0000"), link.exchange(patchFrame(second)));
    // Staged in flash, the version unchanged until the next boot.
    EXPECT_EQ(cat({le32(static_cast<uint32_t>(first.size())), first, le32(static_cast<uint32_t>(second.size())), second}),
              link.sensor->flashExtra("bootloader.patches"));
    EXPECT_EQ(3000000u, link.sensor->snapshot().build);

    // The DFT write of eight zero bytes leaves the boot loader at the next boot.
    UCHAR zeros[8] = {};
    // bmRequestType 0x40 is a vendor request from host to device; request 0x15 with an 8-byte data
    // stage.
    WINUSB_SETUP_PACKET setup = {0x40, 0x15, 0, 0, 8};
    ULONG done = 0;
    ASSERT_TRUE(WinUsb_ControlTransfer(link.usb, setup, zeros, 8, &done, nullptr));
    resetAndReopen(link);
    const Bytes version = link.exchange(hex("01"));
    ASSERT_EQ(38u, version.size());
    EXPECT_EQ('A', version[2 + 11]);
    // 3235317 is 0x00315DF5, little-endian F5 5D 31 00, followed by major 10 and minor 1.
    EXPECT_EQ(hex("F55D3100" "0A01"), Bytes(version.begin() + 6, version.begin() + 12));  // build 3235317, 10.1
    EXPECT_TRUE(link.sensor->flashExtra("bootloader.pending").empty());
}

TEST_F(BootLoaderFirmwareTest, PatchesThatDoNotBelongAreRefused) {
    Bytes badDigest = patch(0, 1, 3235317, Bytes(16, 3));
    badDigest.back() ^= 0x01;
    Bytes badMagic = patch(0, 1, 3235317, Bytes(16, 3));
    badMagic[0] = 'Y';
    Bytes badLength = patch(0, 1, 3235317, Bytes(16, 3));
    // Offset 16 is the low byte of the body length, so 16 becomes 15 and the length no longer
    // matches the body.
    badLength[16] = 15;
    struct Case {
        const char* name;
        std::vector<Bytes> before;  // accepted first
        Bytes patch;
        int status;
    } cases[] = {
        {"digest", {}, badDigest, 0x0406},
        {"magic", {}, badMagic, 0x0406},
        {"body length", {}, badLength, 0x0406},
        {"count 0", {}, patch(0, 0, 3235317, Bytes(16, 3)), 0x0406},
        {"index past the count", {}, patch(2, 2, 3235317, Bytes(16, 3)), 0x0406},
        {"second without a first", {}, patch(1, 2, 3235317, Bytes(16, 3)), 0x0406},
        {"second of another build", {patch(0, 2, 3235317, Bytes(16, 3))}, patch(1, 2, 3235318, Bytes(16, 3)), 0x0406},
        {"second of another version", {patch(0, 2, 3235317, Bytes(16, 3))}, patch(1, 2, 3235317, Bytes(16, 3), 10, 2),
         0x0406},
        {"first twice", {patch(0, 2, 3235317, Bytes(16, 3))}, patch(0, 2, 3235317, Bytes(16, 4)), 0x0000},
        {"shorter than a header", {}, Bytes(51, 0), 0x0405},
    };
    // Each case gets a fresh link, so patches accepted by one case cannot satisfy the next; none
    // may leave anything pending or change the build.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SensorLink link(bootLoaderConfig());
        for (const Bytes& p : c.before) ASSERT_EQ(0, link.status(patchFrame(p)));
        EXPECT_EQ(c.status, link.status(patchFrame(c.patch)));
        EXPECT_TRUE(link.sensor->flashExtra("bootloader.pending").empty());
        EXPECT_EQ(3000000u, link.sensor->snapshot().build);
    }
}

// 0xA6: 32 bytes, u32 n, n bytes, zeros to 176.
Bytes secureBioFrame(uint32_t n, uint8_t tail = 0) {
    Bytes input(176, 0);
    for (uint8_t i = 0; i < 32; ++i) input[i] = static_cast<uint8_t>(0x20 + i);
    const Bytes count = le32(n);
    std::copy(count.begin(), count.end(), input.begin() + 32);
    // Data bytes fit from offset 36 up to 175, at most 140; n = 141 claims one more than fits, and
    // the last written byte is then overwritten by the tail.
    for (uint32_t i = 0; i < n && 36 + i < input.size(); ++i) input[36 + i] = 0x77;
    input[175] = tail;
    return cat({hex("A6"), input});
}

TEST_F(BootLoaderFirmwareTest, TheSecureBioAnswerHasTheLayoutTheHostReads) {
    SensorLink link;
    const Bytes reply = link.exchange(secureBioFrame(0));
    ASSERT_EQ(2234u, reply.size());
    EXPECT_EQ(hex("0000" "0100"), Bytes(reply.begin(), reply.begin() + 4));
    const Bytes frame = secureBioFrame(0);
    // Bytes 4 to 35 of the reply echo the 32 bytes after the 0xA6 command byte.
    EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 33), Bytes(reply.begin() + 4, reply.begin() + 36));
    EXPECT_EQ(256u, u32At(reply, 68));
    // A 65-byte field whose first byte, at 1612, is 0x04.
    EXPECT_EQ(65u, u32At(reply, 1608));
    EXPECT_EQ(0x04, reply[1612]);
    EXPECT_EQ(65u, u32At(reply, 1752));
    EXPECT_EQ(64u, u32At(reply, 1928));
    EXPECT_EQ(64u, u32At(reply, 2080));
    // Data bytes, or a non-zero byte after them, are refused outside SBL mode.
    EXPECT_EQ(0x0404, link.status(secureBioFrame(5)));
    EXPECT_EQ(0x0406, link.status(secureBioFrame(0, 0x01)));
    EXPECT_EQ(0x0406, link.status(secureBioFrame(141)));
}

TEST_F(BootLoaderFirmwareTest, SblModeFollowsTheModeWordsAtTheNextBoot) {
    SensorLink link;
    // Mask 0xFF7FFFFF clears bit 23 and value 0x00400000 sets bit 22 of word 1.
    EXPECT_EQ(0, link.status(modeWords(0xFF7FFFFF, 0x00400000)));
    // The new mode words are not used until the sensor boots again.
    EXPECT_EQ(0x0404, link.status(secureBioFrame(5)));  // not before the reset
    resetAndReopen(link);
    EXPECT_EQ(0, link.status(secureBioFrame(5)));
    // Now bit 22 is cleared and bit 23 set, which turns SBL mode off again after the next reset.
    EXPECT_EQ(0, link.status(modeWords(0xFFBFFFFF, 0x00800000)));
    resetAndReopen(link);
    EXPECT_EQ(0x0404, link.status(secureBioFrame(5)));
    EXPECT_EQ(0x00800000u, link.sensor->snapshot().modeWords[1]);
}

}  // namespace
}  // namespace test
}  // namespace vsensor
