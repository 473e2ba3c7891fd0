// Round-trip property of the tag-value parser, shared by the fuzz target and the seed
// test: whatever the input, the records the parser accepted serialise back to exactly
// the bytes they came from (a prefix of the input; all of it when the parse succeeded),
// and those bytes parse again (by reference) and serialise to the same bytes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kroResult.h"
#include "palTagVal.h"

// Empty when the property holds, otherwise what went wrong.
inline std::string tagValRoundTrip(const u8* data, size_t size) {
    static const u8 kNoBytes[1] = {0};
    if (size > 0xFFFFFFFFu) return "";
    if (data == nullptr) data = kNoBytes;
    const u32 length = static_cast<u32>(size);

    std::string failure;
    PalTagValContainer* first = nullptr;
    PalTagValContainer* second = nullptr;
    if (palTagValContainerInit(&first) != KRO_RESULT_OK || palTagValContainerInit(&second) != KRO_RESULT_OK) {
        palTagValContainerUninit(first);
        return "container init failed";
    }
    u32 parseStatus = palTagValSetBlobAsContainerData(first, length, data);
    u32 written = 0;
    std::vector<u8> blob;
    std::vector<u8> again;
    if (palTagValGetContainerDataAsBlob(first, &written, nullptr) != KRO_RESULT_OK) {
        failure = "size query failed";
    } else if (written > length) {
        failure = "serialised size exceeds the input";
    } else if (parseStatus == KRO_RESULT_OK && written != length) {
        failure = "parse succeeded but did not take every byte";
    } else if (parseStatus == KRO_RESULT_GEN_INVALID && length != 0) {
        failure = "110 for a non-empty blob";
    } else if (parseStatus != KRO_RESULT_OK && parseStatus != KRO_RESULT_GEN_INVALID &&
               parseStatus != KRO_RESULT_SENSOR_DATA_CORRUPTED && parseStatus != KRO_RESULT_GEN_BAD_PARAM) {
        failure = "unexpected parse status " + std::to_string(parseStatus);
    } else if (written != 0) {
        blob.resize(written);
        u32 blobLength = written;
        u32 againLength = 0;
        if (palTagValGetContainerDataAsBlob(first, &blobLength, blob.data()) != KRO_RESULT_OK) {
            failure = "serialising failed";
        } else if (std::memcmp(blob.data(), data, written) != 0) {
            failure = "serialised bytes differ from the parsed ones";
        } else if (palTagValSetBlobAsContainerDataByRef(second, blobLength, blob.data()) != KRO_RESULT_OK) {
            failure = "re-parse failed";
        } else if (palTagValGetContainerDataAsBlob(second, &againLength, nullptr) != KRO_RESULT_OK ||
                   againLength != written) {
            failure = "re-parsed size differs";
        } else {
            again.resize(againLength);
            if (palTagValGetContainerDataAsBlob(second, &againLength, again.data()) != KRO_RESULT_OK ||
                again != blob)
                failure = "second serialisation differs";
        }
    }
    palTagValContainerUninit(second);
    palTagValContainerUninit(first);
    return failure;
}
