// Helpers shared by the crypt32 sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winapi/wintypes.h"

namespace winapi {
namespace crypt32 {

constexpr size_t kUserKeyLength = 32;

// The per-user data-protection key: the file "dpapi.key" in winapi::stateDir(),
// 32 bytes, mode 0600. When missing it is made from fresh random bytes: written to a
// private temporary file (O_CREAT|O_EXCL, 0600) and linked into place, so that two
// processes racing to create it end up with one key and nobody reads a half-written
// file. Returns 0, or NTE_BAD_KEY when the file is of another size or kind, cannot be
// read or cannot be made.
DWORD userKeyLoad(uint8_t key[kUserKeyLength]);

// A block that LocalFree releases (its bytes are wiped then); null when out of memory.
void* localAlloc(size_t size);

}  // namespace crypt32
}  // namespace winapi
