// Frames and replies on endpoint 0: the set-up packets the driver sends (derived by
// hand from the flags words 0x80004007 and 0x80004000) and a round trip through the
// virtual device's decoder.
#include <algorithm>

#include "usbTestSupport.h"

namespace usbtest {
namespace {

// Holds the four setup fields the tables compare; the index is checked on its own in log() and
// must be 0.
struct Packet {
    uint8_t type;
    uint8_t request;
    uint16_t value;
    uint16_t length;
    bool operator==(const Packet& o) const {
        return type == o.type && request == o.request && value == o.value && length == o.length;
    }
};

// Prints type, request and value in hex so a failure reads like the case tables.
std::ostream& operator<<(std::ostream& os, const Packet& s) {
    return os << "{" << std::hex << "0x" << int(s.type) << ",0x" << int(s.request) << ",0x" << s.value << std::dec
              << "," << s.length << "}";
}

class UsbCodecTest : public SensorFixture {
protected:
    // Opens the device first and then clears the control log, so packets sent while opening never
    // appear in a case's expected list.
    void make(vsensor::TransferMode mode, std::shared_ptr<vsensor::Firmware> fw = nullptr) {
        vsensor::UsbDeviceConfig config;
        config.mode = mode;
        SensorFixture::make(config, fw);
        ASSERT_EQ(KRO_RESULT_OK, open());
        device->clearControlLog();
    }
    // Turns the device's control log into Packets, checking along the way that every setup index
    // is 0.
    std::vector<Packet> log() {
        std::vector<Packet> out;
        for (const WINUSB_SETUP_PACKET& p : device->controlLog()) {
            EXPECT_EQ(0, p.Index);
            out.push_back({p.RequestType, p.Request, p.Value, p.Length});
        }
        return out;
    }
};

struct WriteCase {
    vsensor::TransferMode mode;
    size_t length;
    u32 status;
    std::vector<Packet> setups;
};

// The tables show the encoding: with only the reply pipe a frame goes as one transfer whose value
// is its length and whose length is rounded up to a multiple of 8 (13 gives 16); on endpoint 0
// only the value's low bits carry length mod 8 (13 gives 5), a first chunk of several carries
// 0x8000 and the last 0x4000. 5001 bytes give 4096, then 905 rounded to 912 with 905 mod 8 = 1,
// hence 0x4001.
TEST_F(UsbCodecTest, WritesAreEncodedAsTheFlagsWordSays) {
    const WriteCase cases[] = {
        // one control transfer per frame on a device with only the reply pipe
        {vsensor::TransferMode::ReplyPipeOnly, 13, 0, {{0x40, 0x16, 13, 16}}},
        {vsensor::TransferMode::ReplyPipeOnly, 4096, 0, {{0x40, 0x16, 0, 4096}}},
        {vsensor::TransferMode::ReplyPipeOnly, 4097, 111, {}},
        // chunks on a device without bulk pipes
        {vsensor::TransferMode::Endpoint0, 8, 0, {{0x40, 0x16, 0x0000, 8}}},
        {vsensor::TransferMode::Endpoint0, 13, 0, {{0x40, 0x16, 0x0005, 16}}},
        {vsensor::TransferMode::Endpoint0, 5001, 0, {{0x40, 0x16, 0x8000, 4096}, {0x40, 0x16, 0x4001, 912}}},
        {vsensor::TransferMode::Endpoint0, 8192, 0, {{0x40, 0x16, 0x8000, 4096}, {0x40, 0x16, 0x4000, 4096}}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        make(c.mode);
        LogCapture capture;
        EXPECT_EQ(c.status, write(pattern(c.length)));
        EXPECT_EQ(c.setups, log());
        // Only the case whose status is KRO_RESULT_GEN_BAD_PARAM expects the too-big warning; it
        // sends no setup packet at all.
        if (c.status == KRO_RESULT_GEN_BAD_PARAM) {
            EXPECT_TRUE(capture.contains("Buffer too big 4097"));
        }
        TearDown();
    }
}

// Read chunks use the same flags as writes: 6000 bytes come as 4096 marked 0x8000 and 1904 marked
// 0x4000; a 100-byte reply answers the first 4096 request short and the read stops there; exactly
// 4096 is one unmarked chunk.
TEST_F(UsbCodecTest, ReadsAskInChunksAndEndOnAShortOne) {
    struct ReadCase {
        size_t replyLength;  // bytes the device holds
        size_t asked;
        size_t got;
        std::vector<Packet> setups;
    };
    const ReadCase cases[] = {
        {6000, 6000, 6000, {{0xC0, 0x17, 0x8000, 4096}, {0xC0, 0x17, 0x4000, 1904}}},
        {100, 6000, 100, {{0xC0, 0x17, 0x8000, 4096}}},
        {4096, 4096, 4096, {{0xC0, 0x17, 0x0000, 4096}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "reply " << c.replyLength << " asked " << c.asked);
        make(vsensor::TransferMode::Endpoint0);
        // The frame is two bytes shorter than replyLength because the echo adds two, so the device
        // holds exactly replyLength bytes.
        Bytes frame = pattern(c.replyLength - 2);
        ASSERT_EQ(KRO_RESULT_OK, write(frame));
        device->clearControlLog();
        Bytes reply;
        ASSERT_EQ(KRO_RESULT_OK, read(&reply, c.asked));
        EXPECT_EQ(c.got, reply.size());
        EXPECT_EQ(echoOf(frame), reply);
        EXPECT_EQ(c.setups, log());
        TearDown();
    }
}

// Echoes every frame without keeping it.
class EchoOnly : public vsensor::Firmware {
public:
    // Keeps no state between frames, so the round trip checks the codec alone.
    vsensor::FirmwareReply handleFrame(const std::vector<uint8_t>& frame) override {
        vsensor::FirmwareReply reply;
        reply.bytes = echoOf(frame);
        return reply;
    }
};

// Sends every length from 1 to 10000 on each mode; beyond the mode's longest frame (4096 with only
// the reply pipe) the write must be refused and no read is made.
TEST_F(UsbCodecTest, EveryLengthSurvivesTheRoundTrip) {
    struct Mode {
        vsensor::TransferMode mode;
        size_t longestFrame;
    };
    for (Mode m : {Mode{vsensor::TransferMode::Endpoint0, 10000}, Mode{vsensor::TransferMode::ReplyPipeOnly, 4096}}) {
        make(m.mode, std::make_shared<EchoOnly>());
        const Bytes all = pattern(10000, 0x5A);
        Bytes reply;
        for (size_t n = 1; n <= 10000; ++n) {
            Bytes frame(all.begin(), all.begin() + n);
            u32 status = write(frame);
            if (n > m.longestFrame) {
                ASSERT_EQ(KRO_RESULT_GEN_BAD_PARAM, status) << "length " << n;
                continue;
            }
            ASSERT_EQ(KRO_RESULT_OK, status) << "length " << n;
            ASSERT_EQ(KRO_RESULT_OK, read(&reply, n + 2)) << "length " << n;
            ASSERT_EQ(echoOf(frame), reply) << "length " << n;
        }
        // The device counted no frame it could not decode over the whole run.
        EXPECT_EQ(0u, device->counters().malformedFrames);
        TearDown();
    }
}

TEST_F(UsbCodecTest, TimedOutReadChunksAreRetriedABoundedNumberOfTimes) {
    make(vsensor::TransferMode::Endpoint0);
    ASSERT_EQ(KRO_RESULT_OK, write(pattern(20)));
    device->clearControlLog();
    // Every chunk times out: one first try and ten retries, then 202 (the twelfth
    // fault is left unused).
    for (unsigned call = 1; call <= 12; ++call) winapi::faultSet("WinUsb_ControlTransfer", 1, ERROR_SEM_TIMEOUT);
    Bytes reply;
    winapi::faultRecord(true);
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, read(&reply, 22));
    winapi::faultRecord(false);
    auto calls = winapi::faultRecordedCalls();
    // One first try plus ten retries gives eleven control transfers before the read gives up.
    EXPECT_EQ(11, std::count(calls.begin(), calls.end(), std::string("WinUsb_ControlTransfer")));
    winapi::faultClear();
    // A time-out on the first chunk is retried as a continuation and then succeeds.
    ASSERT_EQ(KRO_RESULT_OK, write(pattern(20)));
    // One time-out only: the retry after it succeeds and the full echo arrives.
    winapi::faultSet("WinUsb_ControlTransfer", 1, ERROR_SEM_TIMEOUT);
    ASSERT_EQ(KRO_RESULT_OK, read(&reply, 22));
    EXPECT_EQ(echoOf(pattern(20)), reply);
}

}  // namespace
}  // namespace usbtest
