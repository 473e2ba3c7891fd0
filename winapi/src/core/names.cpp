// Process-local name space of named events and mutexes, with handle counting.
#include <unordered_map>

#include "core/internal.h"
#include "winapi/security.h"


namespace winapi {
namespace {

// The map holds a reference to each named object, keeping it alive while its name is registered,
// apart from the references the handles hold.
struct NameTable {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<NamedObject>> byName;
};

NameTable& names() {
    static NameTable* t = new NameTable;
    return *t;
}

}  // namespace

// The count falls under the name-table lock, and the entry is erased only if it still names this
// object.
void NamedObject::onHandleClosed() {
    NameTable& t = names();
    std::lock_guard<std::mutex> guard(t.lock);
    if (handleCount > 0) --handleCount;
    if (handleCount == 0 && !name.empty()) {
        auto it = t.byName.find(name);
        if (it != t.byName.end() && it->second.get() == this) t.byName.erase(it);
    }
}

bool securityAttributesValid(const SECURITY_ATTRIBUTES* attributes) {
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return true;
    auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    return true;
}

HANDLE namedObjectCreate(LPCSTR name, std::shared_ptr<NamedObject> (*make)(void*), void* makeArg,
                         bool (*matches)(const NamedObject&), bool* opened) {
    if (opened != nullptr) *opened = false;
    // An unnamed object skips the table and its lock, but its count still starts at 1 like a named
    // one.
    if (name == nullptr || name[0] == '\0') {
        std::shared_ptr<NamedObject> object = make(makeArg);
        object->handleCount = 1;
        HANDLE handle = handleInsert(object);
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    NameTable& t = names();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.byName.find(name);
    if (it != t.byName.end()) {
        // A name held by an object of another kind opens no handle and leaves that object's count
        // unchanged.
        if (!matches(*it->second)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // The count rises under the lock before the handle exists, so a close on another thread
        // cannot drop it to 0 and erase the name in between.
        ++it->second->handleCount;
        HANDLE handle = handleInsert(it->second);
        if (opened != nullptr) *opened = true;
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    std::shared_ptr<NamedObject> object = make(makeArg);
    object->name = name;
    object->handleCount = 1;
    t.byName.emplace(object->name, object);
    HANDLE handle = handleInsert(object);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace winapi
