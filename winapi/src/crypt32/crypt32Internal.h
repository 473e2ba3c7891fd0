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
// private temporary file "dpapi.key.tmp.<pid>.<random>" (O_CREAT|O_EXCL, 0600) and
// linked into place, so that two processes racing to create it end up with one key and
// nobody reads a half-written file. Making the key, setting a damaged one aside and
// removing the temporary files a killed process left (on the first load of each
// process) happen under the lock file "dpapi.lock". A key file of another size is
// damaged: it is renamed aside ("dpapi.key.damaged-<time>") and a new key made, said
// on standard error. Returns 0, or NTE_BAD_KEY when the file is of another kind,
// cannot be read, or cannot be made or set aside (said on standard error).
DWORD userKeyLoad(uint8_t key[kUserKeyLength]);

// A block that LocalFree releases (its bytes are wiped then); null when out of memory.
void* localAlloc(size_t size);

}  // namespace crypt32
}  // namespace winapi
