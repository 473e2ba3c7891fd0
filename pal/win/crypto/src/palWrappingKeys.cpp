// The wrapping-key file "fp.tek" in the working directory: version 1 and two random
// 32-byte keys. It holds keys, so it is created for its owner only (mode 0600), and
// made only when it does not exist: an existing file that cannot be read is an
// error, never a reason to overwrite it.
//
//   offset 0  u32 version (little-endian, 1)
//   offset 4  first wrapping key (32)
//   offset 36 second wrapping key (32)
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"

namespace {

// Reads and writes both use this length, taken from the structure's size.
const u32 kRecordLen = sizeof(PalWrappingKeyFile);
// Label handed to palSymKeyGen when the two keys are drawn.
const char kKeyGenLabel[] = "_Random_Key_Gen_";

// Writes field by field, with the version as explicit little-endian. The file layout therefore
// does not follow the structure's in-memory layout or the host byte order.
void recordToBytes(const PalWrappingKeyFile* record, u8* bytes) {
    kro::storeLe32(bytes, record->version);
    palMemCpy(bytes + 4, record->key1, PAL_WRAPPING_KEY_LEN);
    palMemCpy(bytes + 4 + PAL_WRAPPING_KEY_LEN, record->key2, PAL_WRAPPING_KEY_LEN);
}

void recordFromBytes(const u8* bytes, PalWrappingKeyFile* record) {
    record->version = kro::loadLe32(bytes);
    palMemCpy(record->key1, bytes + 4, PAL_WRAPPING_KEY_LEN);
    palMemCpy(record->key2, bytes + 4 + PAL_WRAPPING_KEY_LEN, PAL_WRAPPING_KEY_LEN);
}

// Create the file for its owner only; fails when it exists already.
PalFile* createPrivateFile(const char* path) {
    // O_EXCL makes creation fail when the file exists, even if another caller created it a moment
    // earlier, so existing keys are never replaced here. O_CLOEXEC keeps the descriptor out of
    // child processes.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    PalFile* file = fdopen(fd, "wb");
    // If fdopen fails no stream owns the descriptor yet, so it is closed here.
    if (file == nullptr) close(fd);
    return file;
}

// Hands out a heap copy of one key; the caller owns out->pData and frees it with PAL_MEM_FREE. On
// failure out is left as it was.
u32 keyCopy(const u8* key, BlobData* out) {
    u8* copy = (u8*)PAL_MEM_ALLOC(PAL_WRAPPING_KEY_LEN);
    if (copy == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(copy, key, PAL_WRAPPING_KEY_LEN);
    out->length = PAL_WRAPPING_KEY_LEN;
    out->pData = copy;
    return KRO_RESULT_OK;
}

}  // namespace

// Both keys come from one palSymKeyGen call; they fill pRecord and are then written to a newly
// created file. On any failure pRecord is wiped to zero, so a caller never holds keys that were
// not stored.
u32 palGenerateWrappingKeys(PalWrappingKeyFile* pRecord) {
    if (pRecord == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    palMemSet(pRecord, 0, sizeof(*pRecord));
    pRecord->version = PAL_WRAPPING_KEY_VERSION;
    u8 keys[2 * PAL_WRAPPING_KEY_LEN];
    u8 bytes[sizeof(PalWrappingKeyFile)];
    u32 status = palSymKeyGen(nullptr, kKeyGenLabel, nullptr, sizeof(keys), keys);
    if (status != KRO_RESULT_OK) {
        palMemWipe(keys, sizeof(keys));
        palMemWipe(pRecord, sizeof(*pRecord));
        return status;
    }
    palMemCpy(pRecord->key1, keys, PAL_WRAPPING_KEY_LEN);
    palMemCpy(pRecord->key2, keys + PAL_WRAPPING_KEY_LEN, PAL_WRAPPING_KEY_LEN);
    palMemWipe(keys, sizeof(keys));

    PalFile* file = createPrivateFile(PAL_WRAPPING_KEY_FILE_NAME);
    if (file == nullptr) {
        CRYPTO_LOG_WARNING("Failed to create file for wrapping keys");
        palMemWipe(pRecord, sizeof(*pRecord));
        return KRO_RESULT_SYS_FILE_OPEN_FAILED;
    }
    recordToBytes(pRecord, bytes);
    u32 written = palFileWrite(bytes, 1, kRecordLen, file);
    // The close result is checked as well as the write count, since buffered data may only reach
    // the file when it is closed.
    int closed = palFileClose(file);
    palMemWipe(bytes, sizeof(bytes));
    if (written != kRecordLen || closed != 0) {
        // A partial file would be refused on every later read: take it away.
        CRYPTO_LOG_WARNING("Failed to write the wrapping keys");
        palFileDelete(PAL_WRAPPING_KEY_FILE_NAME);
        palMemWipe(pRecord, sizeof(*pRecord));
        return KRO_RESULT_SYS_FILE_READ_FAILED;
    }
    return KRO_RESULT_OK;
}

// Only a missing file (ENOENT) leads to new keys. Any other open failure is reported instead, so
// keys that exist but cannot be opened are not lost. On success the caller owns both pData
// buffers.
u32 palGetWrappingKeys(BlobData* pKey1, BlobData* pKey2) {
    if (pKey1 == nullptr || pKey2 == nullptr) {
        CRYPTO_LOG_WARNING("NULL pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PalWrappingKeyFile record;
    u8 bytes[sizeof(PalWrappingKeyFile)];
    u32 status = KRO_RESULT_OK;
    palMemSet(&record, 0, sizeof(record));
    palMemSet(bytes, 0, sizeof(bytes));

    // errno is cleared so that the ENOENT test below reflects this open alone.
    errno = 0;
    PalFile* file = palFileOpen(PAL_WRAPPING_KEY_FILE_NAME, "rb");
    if (file == nullptr) {
        if (errno == ENOENT) {
            status = palGenerateWrappingKeys(&record);
            if (status != KRO_RESULT_OK) CRYPTO_LOG_WARNING("Failed to generate wrapping keys");
        } else {
            CRYPTO_LOG_WARNING("Failed to retrieve the wrapping keys");
            status = KRO_RESULT_SYS_FILE_READ_FAILED;
        }
    } else {
        u32 got = palFileRead(bytes, 1, kRecordLen, file);
        palFileClose(file);
        // A short read (a truncated file) is refused without generating new keys.
        if (got < kRecordLen) {
            CRYPTO_LOG_WARNING("Failed to retrieve the wrapping keys");
            status = KRO_RESULT_SYS_FILE_READ_FAILED;
        } else {
            recordFromBytes(bytes, &record);
            if (record.version != PAL_WRAPPING_KEY_VERSION) {
                // A record of another version is replaced by a fresh one.
                if (palFileDelete(PAL_WRAPPING_KEY_FILE_NAME) != 0) {
                    CRYPTO_LOG_WARNING("_tremove failed ");
                    status = KRO_RESULT_SYS_CALL_FAILED;
                } else {
                    status = palGenerateWrappingKeys(&record);
                    if (status != KRO_RESULT_OK) CRYPTO_LOG_WARNING("Failed to generate wrapping keys");
                }
            }
        }
    }
    if (status == KRO_RESULT_OK) {
        status = keyCopy(record.key1, pKey1);
        if (status == KRO_RESULT_OK) {
            status = keyCopy(record.key2, pKey2);
            // If the second copy fails, the first is wiped, freed and reset, so the caller
            // receives both keys or neither.
            if (status != KRO_RESULT_OK) {
                palMemWipe(pKey1->pData, pKey1->length);
                PAL_MEM_FREE(pKey1->pData);
                pKey1->pData = nullptr;
                pKey1->length = 0;
            }
        }
    }
    // The local record and byte buffer are wiped on every path, success included.
    palMemWipe(&record, sizeof(record));
    palMemWipe(bytes, sizeof(bytes));
    return status;
}
