// SIDs, ACLs and security descriptors, as far as named kernel objects need them. The
// layer checks no access; it keeps well-formed records so that callers' checks hold.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/internal.h"
#include "winapi/security.h"

namespace winapi {
namespace {

// Layout of a SID: revision 1, sub-authority count, 6-byte authority, then the
// 32-bit sub-authorities.
struct SidRecord {
    // Only the first subAuthorityCount entries of subAuthority carry values, but the record always
    // has room for eight, so a SidRecord can hold any SID that sidValid accepts.
    BYTE revision;
    BYTE subAuthorityCount;
    SID_IDENTIFIER_AUTHORITY authority;
    DWORD subAuthority[8];
};

// The length is 8 bytes of revision, count and authority, plus 4 bytes for each sub-authority that
// is used. For example, the token's user SID with two sub-authorities takes 8 + 4 * 2 = 16 bytes,
// and copies of sidLength bytes leave the unused tail out.
size_t sidLength(const SidRecord* sid) { return 8 + 4u * sid->subAuthorityCount; }

bool sidValid(const void* raw) {
    auto* sid = static_cast<const SidRecord*>(raw);
    // This checks only the two header bytes, read through the pointer, so raw must point at
    // readable memory. The authority and the sub-authority values are accepted as they are.
    return sid != nullptr && sid->revision == 1 && sid->subAuthorityCount >= 1 && sid->subAuthorityCount <= 8;
}

// ACLs made by SetEntriesInAclA live until the process ends (nothing frees them).
struct AclStore {
    std::mutex lock;
    // Each ACL is one zero-filled block of 64-bit words, so its header and entries start 8-byte
    // aligned. The vector exists only to keep the blocks alive.
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
};

AclStore& aclStore() {
    // The store is allocated on first use and never deleted, so every block it owns, and every
    // pointer handed out into one, stays valid until the process ends.
    static AclStore* s = new AclStore;
    return *s;
}

// The access token of the process: who it runs as, fixed when the token is opened.
class Token : public Object {
public:
    // The access mask is recorded as requested and not checked here; GetTokenInformation later
    // tests it for TOKEN_QUERY.
    Token(DWORD access, uid_t uid) : access(access), uid(uid) {}
    const DWORD access;
    const uid_t uid;
};

// The unix-user authority: S-1-22-1-<uid> names a POSIX account.
constexpr SID_IDENTIFIER_AUTHORITY kUnixUserAuthority = {{0, 0, 0, 0, 0, 22}};
// This is the first sub-authority of a unix-user SID; the uid follows as the second.
constexpr DWORD kUnixUserRid = 1;

constexpr WORD kAceHeaderAndMask = 8;  // ACE type, flags, size (4 bytes) + access mask
constexpr BYTE kAccessAllowedAce = 0;
constexpr BYTE kAclRevision = 2;
// These are the two control bits that SetSecurityDescriptorDacl clears and sets; every other bit
// of Control is left alone.
constexpr WORD kDaclPresent = 0x0004;
constexpr WORD kDaclDefaulted = 0x0008;

}  // namespace
}  // namespace winapi

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
    using namespace winapi;
    // When faultHit reports a hit for this name, the call fails at once, before any argument is
    // checked.
    if (faultHit("AllocateAndInitializeSid")) return FALSE;
    if (authority == nullptr || sid == nullptr || subAuthorityCount == 0 || subAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The record is value-initialised, so unused sub-authorities read as zero.
    auto* record = new (std::nothrow) SidRecord{};
    if (record == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    record->revision = 1;
    record->subAuthorityCount = subAuthorityCount;
    record->authority = *authority;
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    // Only the first subAuthorityCount values are kept; with a count of 2, sub0 and sub1 are
    // stored and sub2 to sub7 are ignored.
    for (BYTE i = 0; i < subAuthorityCount; ++i) record->subAuthority[i] = subs[i];
    *sid = record;
    return TRUE;
}

PVOID FreeSid(PSID sid) {
    winapi::faultNote("FreeSid");
    // The SID must come from AllocateAndInitializeSid, because it is released with delete; a null
    // SID does nothing. The function always returns null.
    delete static_cast<winapi::SidRecord*>(sid);
    return nullptr;
}

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
    winapi::faultNote("GetSidIdentifierAuthority");
    return &static_cast<winapi::SidRecord*>(sid)->authority;
}

PUCHAR GetSidSubAuthorityCount(PSID sid) {
    winapi::faultNote("GetSidSubAuthorityCount");
    return &static_cast<winapi::SidRecord*>(sid)->subAuthorityCount;
}

PDWORD GetSidSubAuthority(PSID sid, DWORD n) {
    winapi::faultNote("GetSidSubAuthority");
    // The accessors return pointers into the record itself, so writes through them change the SID.
    // The caller must keep n below subAuthorityCount, because the index is used as given.
    return &static_cast<winapi::SidRecord*>(sid)->subAuthority[n];
}

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
    using namespace winapi;
    if (faultHit("OpenProcessToken")) return FALSE;
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != GetCurrentProcess()) {  // only the caller's own process is known here
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = handleInsert(std::make_shared<Token>(desiredAccess, geteuid()));
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, PDWORD returnLength) {
    using namespace winapi;
    if (faultHit("GetTokenInformation")) return FALSE;
    // A handle to any other kind of object yields null and therefore ERROR_INVALID_HANDLE.
    std::shared_ptr<Token> object = handleLookupAs<Token>(token);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (returnLength == nullptr || informationClass != TokenUser) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The access mask passed to OpenProcessToken decides this check.
    if ((object->access & TOKEN_QUERY) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SidRecord sid{};
    sid.revision = 1;
    sid.subAuthorityCount = 2;
    sid.authority = kUnixUserAuthority;
    sid.subAuthority[0] = kUnixUserRid;
    // The result is S-1-22-1-<uid>; for uid 1000 it is count 2, authority 22, with sub-authorities
    // 1 and 1000.
    sid.subAuthority[1] = static_cast<DWORD>(object->uid);
    const size_t needed = sizeof(TOKEN_USER) + sidLength(&sid);
    *returnLength = static_cast<DWORD>(needed);
    if (information == nullptr || length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* base = static_cast<BYTE*>(information);
    // The SID is copied directly after the TOKEN_USER, and the structure's pointer aims into the
    // same buffer, so the result is valid as long as the caller's buffer. Its attributes are zero.
    memcpy(base + sizeof(TOKEN_USER), &sid, sidLength(&sid));
    TOKEN_USER user{{base + sizeof(TOKEN_USER), 0}};
    memcpy(base, &user, sizeof user);
    return TRUE;
}

DWORD SetEntriesInAclA(ULONG count, PEXPLICIT_ACCESS_A entries, PACL oldAcl, PACL* newAcl) {
    using namespace winapi;
    DWORD fault;
    // This function reports errors through its return value, so the injected fault supplies the
    // code to return.
    if (faultHit("SetEntriesInAclA", &fault)) return fault;
    // At most 64 new entries are accepted. A count of 0 with null entries is allowed and simply
    // copies the old ACL.
    if (newAcl == nullptr || (count != 0 && entries == nullptr) || count > 64) return ERROR_INVALID_PARAMETER;
    // Old entries first, then the new ones (only SID trustees are offered).
    std::vector<std::pair<DWORD, const SidRecord*>> aces;
    if (oldAcl != nullptr) {
        auto* base = reinterpret_cast<const BYTE*>(oldAcl);
        size_t offset = sizeof(ACL);
        for (WORD i = 0; i < oldAcl->AceCount; ++i) {
            // Before an entry is read, its 8-byte header and mask plus the first eight SID bytes
            // (revision, count, authority) must lie inside AclSize, because sidValid reads the
            // count from them.
            if (offset + kAceHeaderAndMask + 8 > oldAcl->AclSize) return ERROR_INVALID_PARAMETER;
            WORD aceSize;
            // The size sits at bytes 2-3 and the mask at bytes 4-7 of each entry. The type and
            // flags bytes are never read, so every old entry comes out as an allow entry.
            memcpy(&aceSize, base + offset + 2, sizeof aceSize);
            DWORD mask;
            memcpy(&mask, base + offset + 4, sizeof mask);
            auto* sid = reinterpret_cast<const SidRecord*>(base + offset + kAceHeaderAndMask);
            // An entry's size must equal its header plus its SID's length exactly and must fit
            // inside the ACL; a SID with two sub-authorities needs 8 + 16 = 24 bytes.
            if (!sidValid(sid) || aceSize != kAceHeaderAndMask + sidLength(sid) || offset + aceSize > oldAcl->AclSize)
                return ERROR_INVALID_PARAMETER;
            // These are pointers into oldAcl, so oldAcl must stay valid until the copy below.
            aces.emplace_back(mask, sid);
            offset += aceSize;
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_A& entry = entries[i];
        // Every entry must name a valid SID, even one that NOT_USED_ACCESS then skips.
        if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || !sidValid(entry.Trustee.ptstrName))
            return ERROR_INVALID_PARAMETER;
        if (entry.grfAccessMode == NOT_USED_ACCESS) continue;
        // Apart from NOT_USED_ACCESS the access mode is not looked at: each kept entry is written
        // as an allow entry with its permissions.
        aces.emplace_back(entry.grfAccessPermissions, reinterpret_cast<const SidRecord*>(entry.Trustee.ptstrName));
    }
    size_t size = sizeof(ACL);
    for (auto& ace : aces) size += kAceHeaderAndMask + sidLength(ace.second);
    // AclSize is a 16-bit field; three 24-byte entries, for example, give sizeof(ACL) + 72.
    if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;

    // The size is rounded up to whole 64-bit words and zero-filled; a size of 36 gives 5 words,
    // with the last 4 bytes left zero.
    std::unique_ptr<uint64_t[]> block(new (std::nothrow) uint64_t[(size + 7) / 8]());
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    auto* base = reinterpret_cast<BYTE*>(block.get());
    ACL header{kAclRevision, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
    memcpy(base, &header, sizeof header);
    size_t offset = sizeof(ACL);
    for (auto& ace : aces) {
        WORD aceSize = static_cast<WORD>(kAceHeaderAndMask + sidLength(ace.second));
        base[offset] = kAccessAllowedAce;
        base[offset + 1] = 0;
        memcpy(base + offset + 2, &aceSize, sizeof aceSize);
        memcpy(base + offset + 4, &ace.first, sizeof ace.first);
        memcpy(base + offset + kAceHeaderAndMask, ace.second, sidLength(ace.second));
        offset += aceSize;
    }
    *newAcl = reinterpret_cast<PACL>(base);
    AclStore& store = aclStore();
    // Only the push touches shared state, so the block is built before the lock is taken.
    std::lock_guard<std::mutex> guard(store.lock);
    store.blocks.push_back(std::move(block));
    return ERROR_SUCCESS;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (winapi::faultHit("InitializeSecurityDescriptor")) return FALSE;
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    *descriptor = SECURITY_DESCRIPTOR{};
    descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted) {
    using namespace winapi;
    if (faultHit("SetSecurityDescriptorDacl")) return FALSE;
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This rejects any descriptor whose revision InitializeSecurityDescriptor did not set.
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    // Both DACL bits are cleared first, so flags from an earlier call never survive this one.
    descriptor->Control = static_cast<WORD>(descriptor->Control & ~(kDaclPresent | kDaclDefaulted));
    if (daclPresent) {
        descriptor->Control |= kDaclPresent;
        if (daclDefaulted) descriptor->Control |= kDaclDefaulted;
        // The ACL is stored as given and not copied, so it must outlive the descriptor's use. A
        // null dacl here makes a present but null DACL.
        descriptor->Dacl = dacl;
    } else {
        // daclDefaulted is ignored when no DACL is present.
        descriptor->Dacl = nullptr;
    }
    return TRUE;
}
