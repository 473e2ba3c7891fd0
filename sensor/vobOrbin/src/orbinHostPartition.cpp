// The host partition (partition 2 of the sensor's flash): read whole into memory,
// every record checked against its SHA-256, records read and appended, and the
// partition written back when it changed.
//
// Partition image, records from byte 0 on (little-endian):
//
//     +-------------+-------------+----------------------+-------------+
//     | u16 id      | u16 length L | SHA-256 of the data  | L data bytes |
//     +-------------+-------------+----------------------+-------------+
//
// An id of 0xFFFF (erased flash) ends the records. Record 1 holds the u32 version 1,
// record 2 the pairing data. The image comes from the sensor: every length in it is
// checked against the image before it is used.
#include "orbinSensor.h"
#include "palCrypto.h"

namespace {

#define ORBIN_HOST_PARTITION_VERSION 1u
#define ORBIN_PARTITION_ENTRY_SIZE 12u
#define ORBIN_PARTITION_ENTRY_SIZE_OFFSET 8u
#define ORBIN_HOST_RECORD_LENGTH_MAX 0xFFFFu

// SHA-256 of data (an empty one included).
u32 _orbinSha256(const u8* pData, u32 length, u8* pOut) {
    if (length != 0) return palCryptoDigest(pData, length, pOut, 0);
    PalDigestCtx* hDigest = nullptr;
    u32 result = palCryptoDigestInit(&hDigest, 0);
    if (result != KRO_RESULT_OK) return result;
    u32 outLength = ORBIN_SHA256_SIZE;
    return palCryptoDigestFinal(hDigest, pOut, &outLength);
}

void _orbinHostPartitionRelease(OrbinHostPartition* pPartition) {
    if (pPartition->buffer != nullptr) {
        palMemWipe(pPartition->buffer, pPartition->size);
        PAL_MEM_FREE(pPartition->buffer);
    }
    pPartition->buffer = nullptr;
    pPartition->opened = 0;
    pPartition->changed = 0;
    pPartition->used = 0;
    pPartition->size = 0;
}

}  // namespace

u32 orbinGetHostPartitionInfo(OrbinSensorContext* hSensor, u8 entry[12]) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (entry == nullptr) {
        ORBIN_LOG_ERROR("pHostPartitionEntry is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinStorageInfo info = {};
    u32 result = orbinCmdGetStorageInfo(hSensor, &info);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("orbinCmdGetStorageInfo failed (%d)", (int)result);
        return result;
    }
    u32 count = info.header[6];
    if (count > ORBIN_STORAGE_PARTITIONS_MAX) count = ORBIN_STORAGE_PARTITIONS_MAX;
    for (u32 i = 0; i < count; ++i) {
        if (info.entries[i].partitionId == ORBIN_HOST_PARTITION_ID) {
            palMemCpy(entry, &info.entries[i], ORBIN_PARTITION_ENTRY_SIZE);
            return KRO_RESULT_OK;
        }
    }
    return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
}

u32 orbinHostPartitionFormat(OrbinSensorContext* hSensor) {
    return orbinCmdPartitionFormat(hSensor, ORBIN_HOST_PARTITION_ID);
}

u32 orbinHostPartitionRead(OrbinSensorContext* hSensor, u32 offset, BlobData* pRead) {
    return orbinCmdPartitionRead(hSensor, ORBIN_HOST_PARTITION_ID, 0, offset, pRead);
}

u32 orbinHostPartitionWrite(OrbinSensorContext* hSensor, u32 offset, BlobData* pWrite) {
    return orbinCmdPartitionWrite(hSensor, ORBIN_HOST_PARTITION_ID, 0, offset, pWrite);
}

// Loads and checks the partition; with create 1 a partition without a version record
// gets one (written back at the close).
u32 orbinHostPartitionOpen(OrbinSensorContext* hSensor, u32 create) {
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinHostPartition& partition = hSensor->hostPartition;
    if (partition.buffer != nullptr) {
        // Records appended to the image in memory are not dropped by a second open.
        ORBIN_LOG_ERROR("host partition is already open");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u8 entry[ORBIN_PARTITION_ENTRY_SIZE] = {};
    u32 result = orbinGetHostPartitionInfo(hSensor, entry);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("orbinGetHostPartitionInfo failed (%d)", (int)result);
        return result;
    }
    partition.changed = 0;
    partition.size = 0;
    const u32 size = kro::loadLe32(entry + ORBIN_PARTITION_ENTRY_SIZE_OFFSET);
    if (size == 0 || size > ORBIN_HOST_PARTITION_SIZE_MAX) {
        ORBIN_LOG_ERROR("Invalid host partition size %u", size);
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    partition.buffer = static_cast<u8*>(PAL_MEM_ALLOC(size));
    if (partition.buffer == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    BlobData read = {size, partition.buffer};
    result = orbinHostPartitionRead(hSensor, 0, &read);
    if (result == KRO_RESULT_OK && read.length != size) {
        // What was not read would be taken for records.
        ORBIN_LOG_ERROR("Host partition read gave %u of %u bytes", read.length, size);
        result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("orbinHostPartitionRead failed(%d)", (int)result);
    } else {
        partition.size = size;
        result = orbinHostPartitionValidate(hSensor);
        if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("orbinHostPartitionValidate failed(%d)", (int)result);
    }
    if (result == KRO_RESULT_OK) {
        BlobData version = {0, nullptr};
        result = orbinHostPartitionTagGet(hSensor, ORBIN_HOST_RECORD_VERSION, 0, &version);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Failed to get version tag with error (%d)", (int)result);
            if (result == KRO_RESULT_GEN_OBJECT_DOESNT_EXIST && create == 1) {
                u8 value[4];
                kro::storeLe32(value, ORBIN_HOST_PARTITION_VERSION);
                BlobData record = {sizeof(value), value};
                result = orbinHostPartitionTagCreate(hSensor, ORBIN_HOST_RECORD_VERSION, &record, 0);
                if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("Failed to create version tag(%d)", (int)result);
            }
        }
        orbinBlobFree(&version);
    }
    if (result == KRO_RESULT_OK) {
        partition.opened = 1;
    } else {
        palMemWipe(partition.buffer, size);
        PAL_MEM_FREE(partition.buffer);
        partition.buffer = nullptr;
        partition.size = 0;
        partition.used = 0;
        partition.changed = 0;
    }
    return result;
}

// Walks the records from byte 0 and checks each one's hash; used := where the records
// end.
u32 orbinHostPartitionValidate(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    OrbinHostPartition& partition = hSensor->hostPartition;
    if (partition.buffer == nullptr) {
        ORBIN_LOG_ERROR("host partition data is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    kro::ByteReader reader(partition.buffer, partition.size);
    u32 position = 0;
    while (position < partition.size) {
        u16 id = 0, length = 0;
        const u8* hash = nullptr;
        const u8* data = nullptr;
        // Fewer than two bytes left cannot start a record: the records end there.
        if (!reader.le16(&id) || id == ORBIN_HOST_RECORD_END) break;
        if (!reader.le16(&length) || !reader.take(ORBIN_SHA256_SIZE, &hash) || !reader.take(length, &data)) {
            ORBIN_LOG_WARNING("Invalid length for %d id.", (int)id);
            return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
        }
        u8 digest[ORBIN_SHA256_SIZE];
        u32 result = _orbinSha256(data, length, digest);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palCryptoDigest failed (%d)", (int)result);
            return result;
        }
        if (palMemCmp(digest, hash, ORBIN_SHA256_SIZE) != 0) {
            ORBIN_LOG_WARNING("hash mismatch for id-%d", (int)id);
            return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
        }
        position += ORBIN_HOST_RECORD_HEADER + length;
    }
    partition.used = position;
    return KRO_RESULT_OK;
}

// Appends a record at the end of the records, and an end marker after it.
u32 orbinHostPartitionTagCreate(OrbinSensorContext* hSensor, u16 id, BlobData* pData, u32 unused) {
    if (hSensor == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    OrbinHostPartition& partition = hSensor->hostPartition;
    if (partition.buffer == nullptr) {
        ORBIN_LOG_ERROR("host partition data is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pData == nullptr || pData->pData == nullptr || pData->length == 0) {
        ORBIN_LOG_ERROR("Invalid blobData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pData->length > ORBIN_HOST_RECORD_LENGTH_MAX) {
        ORBIN_LOG_ERROR("Record of %u bytes does not fit its 16-bit length", pData->length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id == ORBIN_HOST_RECORD_END) {
        ORBIN_LOG_ERROR("Invalid record id %d", (int)id);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const u32 needed = ORBIN_HOST_RECORD_HEADER + pData->length;
    if (partition.used > partition.size || needed > partition.size - partition.used) {
        ORBIN_LOG_WARNING("host partition is full");
        return KRO_RESULT_SENSOR_PARTITION_IS_FULL;
    }
    u8* record = partition.buffer + partition.used;
    u32 result = _orbinSha256(pData->pData, pData->length, record + 4);
    if (result != KRO_RESULT_OK) {
        // The partition stays as if the record had not been written.
        palMemSet(record, 0xFF, needed);
        ORBIN_LOG_WARNING("palCryptoDigest failed (%d)", (int)result);
        return result;
    }
    kro::storeLe16(record, id);
    kro::storeLe16(record + 2, static_cast<u16>(pData->length));
    palMemCpy(record + ORBIN_HOST_RECORD_HEADER, pData->pData, pData->length);
    partition.used += needed;
    partition.changed = 1;
    // The bytes after the records need not be erased (a partition written by others):
    // an end marker keeps them from being read as a record once the image is stored.
    if (partition.size - partition.used >= 2) kro::storeLe16(partition.buffer + partition.used, ORBIN_HOST_RECORD_END);
    return KRO_RESULT_OK;
}

// The first record with the id, copied into a buffer for the caller.
u32 orbinHostPartitionTagGet(OrbinSensorContext* hSensor, u16 id, u32 unused, BlobData* pOut) {
    if (hSensor == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    OrbinHostPartition& partition = hSensor->hostPartition;
    if (partition.buffer == nullptr) {
        ORBIN_LOG_ERROR("host partition data is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOut == nullptr) {
        ORBIN_LOG_ERROR("Invalid blobData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id == ORBIN_HOST_RECORD_END) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    kro::ByteReader reader(partition.buffer, partition.size);
    for (;;) {
        u16 recordId = 0, length = 0;
        const u8* data = nullptr;
        // The walk ends at the end marker, and at a record that would reach past the
        // image.
        if (!reader.le16(&recordId) || recordId == ORBIN_HOST_RECORD_END) break;
        if (!reader.le16(&length) || !reader.skip(ORBIN_SHA256_SIZE) || !reader.take(length, &data)) break;
        if (recordId != id) continue;
        u8* copy = nullptr;
        if (length != 0) {
            copy = static_cast<u8*>(PAL_MEM_ALLOC(length));
            if (copy == nullptr) {
                ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
                return KRO_RESULT_SYS_OUT_OF_MEMORY;
            }
            palMemCpy(copy, data, length);
        }
        pOut->pData = copy;
        pOut->length = length;
        return KRO_RESULT_OK;
    }
    return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
}

// Writes the image back when a record was added (format, then the whole image from
// offset 0) and releases it. A failed write-back keeps the image in memory, still
// changed, so the records are not lost: a later close tries again.
u32 orbinHostPartitionClose(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    OrbinHostPartition& partition = hSensor->hostPartition;
    if (partition.buffer == nullptr) {
        ORBIN_LOG_ERROR("host partition data is null");
        _orbinHostPartitionRelease(&partition);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 result = KRO_RESULT_OK;
    if (partition.changed) {
        ORBIN_LOG_STATUS("update host partition in sensor");
        result = orbinHostPartitionFormat(hSensor);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_ERROR("orbinHostPartitionFormat failed(%d)", (int)result);
        } else {
            BlobData write = {partition.size, partition.buffer};
            result = orbinHostPartitionWrite(hSensor, 0, &write);
            if (result == KRO_RESULT_OK && write.length != partition.size) result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("orbinHostPartitionWrite failed(%d)", (int)result);
        }
    }
    if (result == KRO_RESULT_OK) _orbinHostPartitionRelease(&partition);
    return result;
}

// The pairing-data loader of the TLS glue: record 2 of the host partition becomes the
// sensor context's pairing data. Any failure asks the caller to pair (204); the
// partition is closed on every way out, so a later open finds it free.
u32 _isHostPartitionHasPairingInfo(OrbinSensorContext* hSensor) {
    ORBIN_TRACE_ENTER();
    if (hSensor == nullptr) {
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 result = orbinHostPartitionOpen(hSensor, 0);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("Host partition not found.");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    }
    ORBIN_LOG_WARNING("Host partition opened successfully (%d)", (int)result);
    orbinBlobFree(&hSensor->pairingData, true);
    result = orbinHostPartitionTagGet(hSensor, ORBIN_HOST_RECORD_PAIRING, 1, &hSensor->pairingData);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("Failed to get pairing data (%d)", (int)result);
        orbinHostPartitionClose(hSensor);
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    }
    ORBIN_LOG_WARNING("Host has the pairing data (%d)", (int)result);
    result = orbinHostPartitionClose(hSensor);
    ORBIN_TRACE_EXIT();
    return result;
}
