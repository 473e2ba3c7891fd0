// Records that the engine and the matcher module share: the add-image status of an
// enrolment, the authentication result of one identification pass, one enrolment of
// a match list and the outcome of the last match. The engine owns every record; the
// matcher writes only the words named below.
#pragma once

#include <cstddef>

#include "kroTypes.h"

// Output of the engine's add image, filled by the matcher's add image. The matcher
// sets flags to 1 and never clears one; the engine zeroes the record first.
typedef struct ZelEnrollStatus {
    u32 state;              // 0 enrolling, 2 complete, 0xFFFFFFFF (-1) failed at completion
    u32 progress;           // percent
    u32 isRedundant;        // image rejected for redundancy
    u32 isRejected;         // image rejected (any reason)
    u32 isFeatureExFailed;  // not written by the match-in-sensor matcher
    u32 isBadImage;         // image rejected for quality
    u32 isPartialImage;     // not written by the match-in-sensor matcher
    u32 isFixPatrnImage;    // image rejected for a fixed-pattern error
    u32 quality;            // final template quality at completion
    u8 matcherArea[8];      // handed to the matcher as a separate argument; unused by it
} ZelEnrollStatus;

// Filled by one image-to-templates pass; nineteen words, zeroed by the engine.
typedef struct MatcherAuthResult {
    u32 matched;         // 1 when a template matched
    u32 reserved1;
    u32 templateUpdate;  // 1 when the sensor reports a template update
    u32 matchIndex;      // index of the matched template (0 from the in-sensor matcher)
    u32 matchScore;      // signed score from the sensor, kept as its 32 bits
    u32 matchStrength;   // not written by the in-sensor matcher
    u32 updateValue;     // with a template update: the sensor's update value
    u32 reserved7[11];
    u32 tail;            // copied into ZelMatchResult.matchTail[0]
} MatcherAuthResult;

// One enrolment of the list given to a match and to the template cache.
typedef struct ZelEnrollment {
    BlobData tuid;
    BlobData userId;
    BlobData subId;
    BlobData packedData;  // the utility library passes the TUID again
} ZelEnrollment;

// Outcome of the last match, kept per device and handed out by zelGetMatchResults.
typedef struct ZelMatchResult {
    BlobData subId;           // matcher result 10003
    u32 matchIndex;
    u32 matchScore;
    u32 templateUpdate;
    BlobData tuid;            // matcher result 10001
    BlobData userId;          // matcher result 10002 (user name with its zero)
    u32 matchExtra[2];        // zeroed when a match starts; left 0 by the in-sensor matcher
    u32 matchTail[4];         // [0] is MatcherAuthResult.tail; the rest stay 0
    u8 reserved[40];          // the record is 128 bytes; callers zero it whole
} ZelMatchResult;

static_assert(sizeof(ZelEnrollStatus) == 44, "ZelEnrollStatus: nine words and the 8-byte matcher area");
static_assert(offsetof(ZelEnrollStatus, quality) == 32, "ZelEnrollStatus word order");
static_assert(sizeof(MatcherAuthResult) == 19 * 4, "MatcherAuthResult: nineteen words");
static_assert(offsetof(MatcherAuthResult, matchScore) == 4 * 4, "MatcherAuthResult: matchScore is word 4");
static_assert(offsetof(MatcherAuthResult, updateValue) == 6 * 4, "MatcherAuthResult: updateValue is word 6");
static_assert(offsetof(MatcherAuthResult, tail) == 18 * 4, "MatcherAuthResult: tail is word 18");
static_assert(sizeof(ZelEnrollment) == 4 * sizeof(BlobData), "ZelEnrollment: four blobs");
static_assert(sizeof(ZelMatchResult) == 128, "ZelMatchResult is 128 bytes");
static_assert(offsetof(ZelMatchResult, tuid) == 32 && offsetof(ZelMatchResult, matchExtra) == 64 &&
                  offsetof(ZelMatchResult, matchTail) == 72,
              "ZelMatchResult field order");
