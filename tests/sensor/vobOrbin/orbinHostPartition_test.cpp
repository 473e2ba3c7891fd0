// The host partition against the virtual sensor's partition 2 (4096 bytes, 0xFF when
// new): opening and checking the image, records read and appended, the write-back,
// and images that must be refused. Record bytes and hashes are written out by hand
// (SHA-256 values from the openssl command).
#include "orbinVirtualSensor.h"

namespace orbintest {
namespace {

// Drives the host partition code against the virtual sensor's partition 2, checking how an image
// of tagged records is loaded, validated, read, appended to and written back. As the record helper
// lays it out, a record is a little-endian 16-bit id, a 16-bit data length, a 32-byte SHA-256 of
// the data, then the data. So each record takes 36 bytes plus its data. orbinHostPartitionOpen
// loads and validates the image into hSensor->hostPartition, and tag get and create work on that
// buffer. orbinHostPartitionClose writes the buffer back only when changed is set, and frees it
// either way on success.
constexpr size_t kSize = 4096;
// SHA-256 of 01 00 00 00, of "pairing", and of nothing.
const Bytes kHashVersion = hex("67abdd721024f0ff4e0b3f4c2fc13bc5bad42d0b7851d456d88d203d15aaa450");
const Bytes kHashPairing = hex("f9f5cf73e6038b91418b0f090fdaf9df1e9a40dc00799e42f837cc533864aeac");
const Bytes kHashEmpty = hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
// Expected bytes of the record that an open with create writes: header id 1 and length 4, the hash
// of its data, then the data 01 00 00 00. That is 4 + 32 + 4 = 40 bytes, the used count a fresh
// open reports.
const Bytes kVersionRecord = [] {
    Bytes r = hex("0100" "0400");
    r.insert(r.end(), kHashVersion.begin(), kHashVersion.end());
    for (uint8_t v : {1, 0, 0, 0}) r.push_back(v);
    return r;
}();

using zeltest::concat;

class OrbinHostPartitionTest : public OrbinVirtualTest {
protected:
    // Every test starts with the sensor opened by openWith; no host partition buffer is held until
    // a test opens one.
    void SetUp() override {
        OrbinVirtualTest::SetUp();
        openWith();
    }

    // The partition on the sensor becomes this image, 0xFF after it.
    void writeImage(Bytes image) {
        // Formatting and then writing all 4096 bytes from offset 0 replaces the whole partition.
        // An empty image gives a partition of 0xFF only, which the append test uses to start each
        // pass fresh.
        image.resize(kSize, 0xFF);
        ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionFormat(hSensor));
        BlobData write = {static_cast<u32>(image.size()), image.data()};
        ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionWrite(hSensor, 0, &write));
    }
    // Builds the bytes a record should have on the sensor, id and length low byte first. For id 2
    // and "pairing" that is 02 00 07 00, the 32-byte hash, then 7 bytes: 43 in all. The hash is
    // taken as given, not computed, so a wrong one can be passed on purpose.
    Bytes record(uint16_t id, const Bytes& data, const Bytes& hash) {
        Bytes r = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(data.size()),
                   static_cast<uint8_t>(data.size() >> 8)};
        r.insert(r.end(), hash.begin(), hash.end());
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
    // Appends through the API, which computes the record's hash itself; the last argument is 0 in
    // every call here.
    u32 append(uint16_t id, Bytes data) {
        BlobData blob = {static_cast<u32>(data.size()), data.data()};
        return orbinHostPartitionTagCreate(hSensor, id, &blob, 0);
    }
    // A record's data (empty, with the result, when there is none).
    u32 get(uint16_t id, Bytes* data) {
        BlobData out = {0, nullptr};
        // The blob is copied into data and freed before the result is returned, so the caller
        // never owns the module's allocation.
        u32 result = orbinHostPartitionTagGet(hSensor, id, 1, &out);
        *data = blobBytesOf(out);
        orbinBlobFree(&out);
        return result;
    }
    // Read-only view of the partition state kept in the sensor context, used to check opened,
    // changed, used, size and buffer after each call.
    const OrbinHostPartition& partition() const { return hSensor->hostPartition; }
};

// A fresh partition is all 0xFF. Opening with create builds the version record in memory and marks
// it changed, but only the close writes the sensor; the close then drops the buffer and zeroes
// opened and size.
TEST_F(OrbinHostPartitionTest, AFreshPartitionGetsItsVersionRecordWrittenBackAtTheClose) {
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 1));
    EXPECT_EQ(1u, partition().opened);
    EXPECT_EQ(1u, partition().changed);
    EXPECT_EQ(40u, partition().used);
    EXPECT_EQ(kSize, partition().size);
    Bytes data;
    ASSERT_EQ(KRO_RESULT_OK, get(1, &data));
    EXPECT_EQ(hex("01000000"), data);
    EXPECT_EQ(Bytes(kSize, 0xFF), sensor->partition(2));  // nothing written before the close

    zeltest::LogCapture log;
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    EXPECT_TRUE(log.contains("update host partition in sensor"));
    Bytes expected = kVersionRecord;
    expected.resize(kSize, 0xFF);
    EXPECT_EQ(expected, sensor->partition(2));
    EXPECT_EQ(nullptr, partition().buffer);
    EXPECT_EQ(0u, partition().opened);
    EXPECT_EQ(0u, partition().size);
}

// Without create, a fresh partition has no version record. The open fails, logs 118 and keeps no
// buffer.
TEST_F(OrbinHostPartitionTest, OpeningAFreshPartitionWithoutCreateFindsNoVersion) {
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, orbinHostPartitionOpen(hSensor, 0));
    EXPECT_TRUE(log.contains("Failed to get version tag with error (118)"));
    EXPECT_EQ(nullptr, partition().buffer);
    EXPECT_EQ(0u, partition().size);
    EXPECT_EQ(0u, partition().opened);
}

TEST_F(OrbinHostPartitionTest, RecordsAreReadBackAndTheFirstOfAnIdWins) {
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 1));
    ASSERT_EQ(KRO_RESULT_OK, append(2, zeltest::ascii("pairing")));
    ASSERT_EQ(KRO_RESULT_OK, append(2, zeltest::ascii("second")));
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    Bytes written = sensor->partition(2);
    // Only the first 83 bytes are compared: 40 for the version record and 43 for the first id 2
    // record. The second append is stored after them but is not checked byte for byte.
    written.resize(83);
    EXPECT_EQ(concat({kVersionRecord, record(2, zeltest::ascii("pairing"), kHashPairing)}), written);

    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 0));
    EXPECT_EQ(0u, partition().changed);
    // Used counts every record in the image, duplicates included: 40, plus 43 for "pairing" (36 +
    // 7), plus 42 for "second" (36 + 6). The lookup of id 2 still returns the first one.
    EXPECT_EQ(40u + 43u + 42u, partition().used);
    Bytes data;
    ASSERT_EQ(KRO_RESULT_OK, get(2, &data));
    EXPECT_EQ(zeltest::ascii("pairing"), data);
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, get(3, &data));
    // Id 0xFFFF, the id of the end marker, finds nothing, just as an id never written does.
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, get(0xFFFF, &data));
    // A second open while one is held would drop what is held: refused.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinHostPartitionOpen(hSensor, 0));
    // Closing an image that was only read sends nothing.
    const uint32_t frames = sensor->snapshot().framesHandled;
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    EXPECT_EQ(frames, sensor->snapshot().framesHandled);
}

TEST_F(OrbinHostPartitionTest, ImagesThatDoNotHoldTogetherAreRefused) {
    Bytes badHash = kHashVersion;
    // Flipping the low bit of the last hash byte keeps the record's shape but fails its hash
    // check.
    badHash[31] ^= 0x01;
    Bytes pastEnd = hex("0100" "DD0F");  // 36 + 4061 bytes: one past the partition
    // Only a header and a zero hash are given; writeImage fills the rest with 0xFF, and the
    // declared length alone overruns the image.
    pastEnd.insert(pastEnd.end(), 32, 0);
    struct Case {
        const char* name;
        Bytes image;
        u32 result;
        const char* warning;
    } cases[] = {
        {"hash mismatch", record(1, hex("01000000"), badHash), 114, "hash mismatch for id-1"},
        {"data past the end", pastEnd, 114, "Invalid length for 1 id."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeImage(c.image);
        zeltest::LogCapture log;
        // Both cases come back from the open as 114, logged by the validation, and the buffer and
        // size are cleared instead of keeping a half-checked image.
        EXPECT_EQ(c.result, orbinHostPartitionOpen(hSensor, 1));
        EXPECT_TRUE(log.contains(c.warning));
        EXPECT_TRUE(log.contains("orbinHostPartitionValidate failed(114)"));
        EXPECT_EQ(nullptr, partition().buffer);
        EXPECT_EQ(0u, partition().size);
    }
}

TEST_F(OrbinHostPartitionTest, ARecordWhoseHeaderRunsPastTheImageIsRefused) {
    // The version record, then a record of 4016 bytes that fills the image to 4092,
    // then the first four bytes of a header.
    const Bytes filler(kSize - 40 - 36 - 4, 0x00);
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 1));
    ASSERT_EQ(KRO_RESULT_OK, append(9, filler));
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    Bytes image = sensor->partition(2);
    ASSERT_EQ(kSize, image.size());
    // These four bytes read as id 5 and length 1. A header and hash need 36 bytes but only 4
    // remain, so the open fails with GEN_UNEXPECTED_FORMAT rather than the 114 of the other
    // refusals.
    image[kSize - 4] = 0x05;  // id 5, length 1: no room for its hash
    image[kSize - 3] = 0x00;
    image[kSize - 2] = 0x01;
    image[kSize - 1] = 0x00;
    writeImage(image);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_UNEXPECTED_FORMAT, orbinHostPartitionOpen(hSensor, 0));
    EXPECT_TRUE(log.contains("Invalid length for 5 id."));
    EXPECT_EQ(nullptr, partition().buffer);
}

TEST_F(OrbinHostPartitionTest, AnEmptyRecordValidatesAndTheLookupStopsAtTheEndMarker) {
    // Version record, an empty record 4, the end marker, then a well-formed record 7
    // that lies beyond it.
    writeImage(concat({kVersionRecord, record(4, {}, kHashEmpty), hex("FFFF"),
                    record(7, zeltest::ascii("pairing"), kHashPairing)}));
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 0));
    // Used stops at the end marker: 40 for the version record plus 36 for the empty record 4.
    // Record 7 after the marker is not counted.
    EXPECT_EQ(76u, partition().used);
    // Data starts non-empty, so the check that follows shows the get cleared it for a zero-length
    // record.
    Bytes data = {1};
    EXPECT_EQ(KRO_RESULT_OK, get(4, &data));
    EXPECT_TRUE(data.empty());
    // Record 7 is well-formed but lies past the end marker, so the lookup never reaches it.
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, get(7, &data));
    // A new record goes where the end marker was.
    ASSERT_EQ(KRO_RESULT_OK, append(8, hex("AB")));
    // The new record takes 36 + 1 bytes from offset 76, over the two marker bytes.
    EXPECT_EQ(76u + 37u, partition().used);
    ASSERT_EQ(KRO_RESULT_OK, get(8, &data));
    EXPECT_EQ(hex("AB"), data);
    // Record 8 ends inside the old record 7: an end marker follows it, so the stored
    // image still reads as the three records.
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    const Bytes stored = sensor->partition(2);
    // Record 7 started at 78, after the marker, and ran 43 bytes to 121. Record 8 ends at 113 and
    // the close puts FFFF there, so the reopened image stops at 113 instead of reading into the
    // rest of record 7.
    EXPECT_EQ(hex("FFFF"), Bytes(stored.begin() + 113, stored.begin() + 115));
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 0));
    EXPECT_EQ(113u, partition().used);
    ASSERT_EQ(KRO_RESULT_OK, get(8, &data));
    EXPECT_EQ(hex("AB"), data);
}

TEST_F(OrbinHostPartitionTest, AppendingFillsThePartitionToItsLastByte) {
    for (size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        // Each pass starts from an all-0xFF partition, so the open with create rebuilds the
        // 40-byte version record.
        writeImage({});
        ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 1));
        // Free space after the version record minus one header: 4096 - 40 - 36 = 4020 data bytes,
        // the most one append can take.
        const size_t room = kSize - partition().used - 36;
        zeltest::LogCapture log;
        // With exactly that many bytes, used reaches 4096 and even a one-byte record after it is
        // refused. With one byte more than room, the single append is refused and used stays at
        // 40.
        if (extra == 0) {
            EXPECT_EQ(KRO_RESULT_OK, append(3, Bytes(room, 0x5A)));
            EXPECT_EQ(kSize, partition().used);
            EXPECT_EQ(KRO_RESULT_SENSOR_PARTITION_IS_FULL, append(4, hex("01")));
        } else {
            EXPECT_EQ(KRO_RESULT_SENSOR_PARTITION_IS_FULL, append(3, Bytes(room + 1, 0x5A)));
            EXPECT_EQ(40u, partition().used);
        }
        EXPECT_TRUE(log.contains("host partition is full"));
        ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    }
}

TEST_F(OrbinHostPartitionTest, RecordsTheFormatCannotHoldAreRefused) {
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 1));
    struct Case {
        const char* name;
        uint16_t id;
        size_t length;
        const char* message;
    } cases[] = {
        {"empty", 3, 0, "Invalid blobData"},
        {"longer than the 16-bit length", 3, 0x10000, "Record of 65536 bytes does not fit its 16-bit length"},
        {"the end marker's id", 0xFFFF, 4, "Invalid record id 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::LogCapture log;
        // Every case is refused before anything is appended, so used stays at the version record's
        // 40. 0x10000 is one past what the 16-bit length field can hold, and 0xFFFF is the id of
        // the end marker.
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, append(c.id, Bytes(c.length, 0x11)));
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(40u, partition().used);
    }
    // A null blob pointer is refused the same way.
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinHostPartitionTagCreate(hSensor, 3, nullptr, 0));
}

TEST_F(OrbinHostPartitionTest, AFailedWriteBackKeepsTheRecordsForTheNextClose) {
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 1));
    ASSERT_EQ(KRO_RESULT_OK, append(2, zeltest::ascii("pairing")));
    // The forced status fails the next partition write command, so the close's write-back fails,
    // logs 111 and returns GEN_BAD_PARAM.
    sensor->scenario().forceStatus(KROFW_CMD_STORAGE_PART_WRITE, 0x0406);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinHostPartitionClose(hSensor));
    EXPECT_TRUE(log.contains("orbinHostPartitionWrite failed(111)"));
    // After the failed write-back, the buffer and the changed flag are kept, so the second close
    // still has the records to write.
    EXPECT_NE(nullptr, partition().buffer);
    EXPECT_EQ(1u, partition().changed);

    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    // Reopening without create reads back what the second close stored.
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 0));
    Bytes data;
    ASSERT_EQ(KRO_RESULT_OK, get(2, &data));
    EXPECT_EQ(zeltest::ascii("pairing"), data);
}

TEST_F(OrbinHostPartitionTest, ThePartitionEntryComesFromTheStorageInformation) {
    u8 entry[12] = {};
    // The 12-byte entry is filled from the sensor's storage information reply.
    ASSERT_EQ(KRO_RESULT_OK, orbinGetHostPartitionInfo(hSensor, entry));
    // Id 2, type 2, flags 0x0001 (open to the host), offset 0x40000, size 4096.
    EXPECT_EQ(hex("02020100" "00000400" "00100000"), Bytes(entry, entry + 12));
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinGetHostPartitionInfo(hSensor, nullptr));
    EXPECT_TRUE(log.contains("pHostPartitionEntry is null"));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinGetHostPartitionInfo(nullptr, entry));
    EXPECT_TRUE(log.contains("hSensor is null"));
    // A sensor that lists no partition 2 (the second entry's id turned into 9).
    sensor->scenario().corruptReply(KROFW_CMD_STORAGE_INFO_GET, 2 + 14 + 12, 0x0B);
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, orbinGetHostPartitionInfo(hSensor, entry));
}

TEST_F(OrbinHostPartitionTest, ThePairingDataLoaderTakesRecord2) {
    zeltest::LogCapture log;
    // A fresh partition has no version record: not found.
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, _isHostPartitionHasPairingInfo(hSensor));
    EXPECT_TRUE(log.contains("Host partition not found."));
    // A version record but no pairing data: the partition is closed again.
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 1));
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    // With a version record but no record 2, the loader still answers NEED_TO_RESET_OWNER, logs
    // the 118 of the failed get, and closes the partition it opened.
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, _isHostPartitionHasPairingInfo(hSensor));
    EXPECT_TRUE(log.contains("Failed to get pairing data (118)"));
    EXPECT_EQ(nullptr, partition().buffer);
    // Record 2 becomes the context's pairing data.
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionOpen(hSensor, 0));
    ASSERT_EQ(KRO_RESULT_OK, append(2, zeltest::ascii("pairing")));
    ASSERT_EQ(KRO_RESULT_OK, orbinHostPartitionClose(hSensor));
    // Once record 2 exists, its data becomes hSensor->pairingData and the partition is closed
    // again afterwards.
    EXPECT_EQ(KRO_RESULT_OK, _isHostPartitionHasPairingInfo(hSensor));
    EXPECT_TRUE(log.contains("Host has the pairing data (0)"));
    EXPECT_EQ(zeltest::ascii("pairing"), blobBytesOf(hSensor->pairingData));
    EXPECT_EQ(nullptr, partition().buffer);
}

TEST_F(OrbinHostPartitionTest, OperationsWithoutAnImage) {
    zeltest::LogCapture log;
    // With no partition open, validate reports a null pointer, while get, append and close refuse
    // with GEN_BAD_PARAM and the null data is logged.
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, orbinHostPartitionValidate(hSensor));
    Bytes data;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, get(1, &data));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, append(1, hex("01")));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinHostPartitionClose(hSensor));
    EXPECT_TRUE(log.contains("host partition data is null"));
}

}  // namespace
}  // namespace orbintest
