// advapi32 registry subset: keys under HKEY_LOCAL_MACHINE holding REG_DWORD, REG_SZ and
// REG_BINARY values.
//
// Backed by the hive file "registry.hive" in the machine-state directory
// (winapi::stateDir()), mode 0600 (it holds wrapped pairing secrets). The file is text:
//
//     ; zelEngTest registry hive 1
//     [SOFTWARE\Brel\Security]
//     PairingData=binary:0a1b2c...
//     useWbf=dword:01000000
//
// one [key path] section per key, each value as name=type:hex of its stored bytes
// (types dword, sz, binary; "@" is the unnamed value; '%', '=', '[', ']', '@' and bytes
// outside printable ASCII in names are written as %XX). Key and value names compare
// without regard to ASCII case and keep the case they were created with.
//
// Every change is written atomically (temporary file "registry.hive.XXXXXX" in the
// same directory, fsync, rename) before the call succeeds; a failed write leaves file
// and memory unchanged. Temporary copies left by a save that was killed are removed at
// the next load. A change that would make the file larger than a load accepts (64 MiB)
// is refused with ERROR_REGISTRY_QUOTA_LIMIT (also the last error), storing nothing.
// A hive file whose content is damaged (it cannot be parsed, or is larger than a load
// accepts) is never overwritten: under the lock file it is renamed aside to
// "registry.hive.damaged-<YYYYMMDD-HHMMSS>" and the registry starts empty, said on
// standard error with the new name. A hive file that cannot be read, or is not a
// regular file (a symbolic link, a FIFO), or a damaged one that cannot be moved, is
// left alone: its keys read as missing (a key opened for changes: the error below),
// writes fail with ERROR_REGISTRY_CORRUPT, and standard error says so. A change that
// cannot be written is said on standard error too, naming the file and the reason.
//
// Processes share the hive safely: every call but RegCloseKey holds the lock file
// "registry.lock" beside the hive (flock) and reads the hive again first when another
// process changed it, so each call sees the latest values and no change is lost. When
// the lock file cannot be opened (the directory is gone or read-only), calls read what
// this process holds and changes fail with the reason (ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED). All functions are thread-safe and return a Windows error number.
#pragma once

#include <string>

#include "winapi/kernel32.h"
#include "winapi/wintypes.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

// Access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u

// RegCreateKeyExA options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#ifndef ERROR_REGISTRY_QUOTA_LIMIT
#define ERROR_REGISTRY_QUOTA_LIMIT 613L
#endif
#ifndef ERROR_REGISTRY_CORRUPT
#define ERROR_REGISTRY_CORRUPT 1015L
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif

// Open an existing key (lpSubKey null or empty: the key itself). ERROR_FILE_NOT_FOUND
// when it does not exist; ERROR_BAD_PATHNAME for a path with an empty component.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Open a key, creating it and its missing parents (written to the hive at once).
// Only REG_OPTION_NON_VOLATILE is supported.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
// Needs KEY_QUERY_VALUE. lpData null: size query (stored size in *lpcbData,
// ERROR_SUCCESS). A buffer smaller than the value: ERROR_MORE_DATA with the stored size
// in *lpcbData, buffer untouched. Missing value: ERROR_FILE_NOT_FOUND. The type is
// written whenever the value exists.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
// Needs KEY_SET_VALUE; REG_DWORD, REG_SZ or REG_BINARY, bytes stored as given.
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
// Needs KEY_SET_VALUE. ERROR_FILE_NOT_FOUND when the value does not exist.
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LONG RegCloseKey(HKEY hKey);

namespace winapi {
// Test hook: forget the in-memory hive; the next call reads the file again, as a new
// process would.
void registryReload();
// Test hook: parse the text of a hive file as a load would; when it parses, write the
// text a save of that hive would produce into *canonical.
bool registryParseHiveText(const std::string& text, std::string* canonical);
}  // namespace winapi
