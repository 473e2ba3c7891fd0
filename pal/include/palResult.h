// Names of result codes for log lines.
#pragma once

#include "kroResult.h"

// The row's name for a code of the table, otherwise "Unknown result code %d" in a
// per-thread buffer that stays valid until the same thread's next unknown code.
// Never null; the caller does not free it.
const char* palGetResultName(u32 result);
