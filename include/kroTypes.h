// Basic types and the records shared by every layer of the stack.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// The one way every subsystem passes variable-length bytes; length counts bytes.
typedef struct BlobData {
    u32 length;
    u8* pData;
} BlobData;

// Answer of every resumable sensor operation.
//   action 0: done
//   action 1: wait for the device's interrupt (value -1: no time limit), call again
//   action 2: call again after value milliseconds
//   action 3: hard-reset the device and call again
//   action 4: (utility capture loop only) hand event 419 to the callback, call again
typedef struct ActionInfo {
    u32 action;
    i32 value;
} ActionInfo;

enum {
    ACTION_DONE = 0,
    ACTION_WAIT_INTERRUPT = 1,
    ACTION_CALL_AGAIN_AFTER = 2,
    ACTION_HARD_RESET = 3,
    ACTION_CAPTURE_EVENT = 4,
};
