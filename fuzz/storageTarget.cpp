// Storage module replies, payloads and snapshots: the module on a fake sensor table
// (fakeSensorTable.h) whose io-control 3 answers each database frame with the next
// chunk of the input. Byte 0 holds the number of operations (at most 12), the next
// bytes the operations (low nibble) and their argument (high nibble: the TUID's fill
// byte and the property id); one operation consumes a chunk as its own data where it
// takes one (snapshot, additional data, property value). The rest is the sensor's
// replies.
// Properties: every result is a defined code; an enrolment handed out has a 16-byte
// TUID; a snapshot the module hands out is accepted back and comes out the same; no
// tracked memory stays behind once the module is uninitialised.
#include <cstring>

#include "fakeSensorTable.h"
#include "fuzzTargets.h"
#include "vykOrbin.h"

namespace zelfuzz {
namespace {

// Every call in this file goes through the interface of module definition 0, fetched anew on each
// use.
const VykModuleInterface& ops() { return vykGetModuleDef(0)->iface; }

// Owns one blob the module hands out and gives it back through pfnReleaseBlob when it goes out of
// scope, so each loop pass or case returns its output before the next call.
struct Out {
    BlobData blob = {0, nullptr};
    ~Out() { release(); }
    void release() {
        if (blob.pData != nullptr) ops().pfnReleaseBlob(nullptr, 0, &blob);
        blob = {0, nullptr};
    }
    // Copies the bytes out, so the copy stays valid after the blob is released; a null blob gives
    // an empty vector.
    Bytes bytes() const { return blob.pData == nullptr ? Bytes() : Bytes(blob.pData, blob.pData + blob.length); }
};

// A view over the vector, not a copy: the vector must outlive the BlobData and must not be resized
// while it is in use. An empty vector gives a null pointer with length 0.
BlobData over(Bytes& bytes) { return BlobData{static_cast<u32>(bytes.size()), bytes.empty() ? nullptr : bytes.data()}; }

// Findings supplies check and fail. input and sensor are borrowed from storageReplies. A null
// storage means no context is open, and the operation loop stops there.
struct Session : Findings {
    FuzzInput* input;
    FakeSensorTable* sensor;
    OrbinStorageModule* module = nullptr;
    OrbinStorageContext* storage = nullptr;

    // The sensor's handle and interface go to pfnOpen as one 8-byte blob, and the new context is
    // written into storage.
    u32 open() {
        ZelStorageOpenData pair = {sensor->handle(), sensor->iface()};
        BlobData in = {8, reinterpret_cast<u8*>(&pair)};
        return ops().pfnOpen(module, &in, &storage);
    }

    // Walks the enrolments with at most 40 calls: the first call is GetFirst and the rest are
    // GetNext. The walk ends at the first result that is not OK. When filtered, a user filter of
    // "u" is passed in place of a user output blob.
    void enumerate(bool filtered) {
        Bytes filter = {'u', 0};
        for (int i = 0; i < 40; ++i) {
            Out user, tuid, sub, tuid2;
            BlobData filterBlob = over(filter);
            BlobData* pUser = filtered ? &filterBlob : &user.blob;
            const u32 result = i == 0 ? ops().pfnGetFirstEnrollment(storage, pUser, &tuid.blob, &sub.blob, &tuid2.blob)
                                      : ops().pfnGetNextEnrollment(storage, pUser, &tuid.blob, &sub.blob, &tuid2.blob);
            check(result, "enumeration");
            if (result != KRO_RESULT_OK) break;
            if (tuid.blob.length != VYK_TUID_SIZE) fail("enumeration handed out a TUID that is not 16 bytes");
        }
    }

    // Gets the enrolment cache, sets a copy of it back, gets it again and compares the result with
    // the copy. The copy is taken first because first.blob belongs to the module.
    void snapshotRoundTrip() {
        Out first;
        const u32 result = ops().pfnGetParameterBlob(module, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &first.blob);
        check(result, "snapshot get");
        if (result != KRO_RESULT_OK || first.blob.pData == nullptr) return;
        Bytes copy = first.bytes();
        BlobData in = over(copy);
        const u32 back = ops().pfnSetParameterBlob(module, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &in);
        if (back != KRO_RESULT_OK) {
            fail("the module refused its own snapshot (" + std::to_string(back) + ")");
            return;
        }
        Out second;
        check(ops().pfnGetParameterBlob(module, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &second.blob), "snapshot get");
        if (second.bytes() != copy) fail("a snapshot set back comes out different");
    }

    // Low nibble picks the operation. High nibble arg (0..15) fills every TUID byte with arg*0x11,
    // so arg 3 gives sixteen 0x33 bytes and arg 15 gives 0xFF. The same arg is the property id as
    // a little-endian u32, so arg 3 gives {3,0,0,0}.
    void run(u8 op) {
        const u8 arg = op >> 4;
        Bytes tuid(VYK_TUID_SIZE, static_cast<u8>(arg * 0x11));
        Bytes propertyId = {arg, 0, 0, 0};
        switch (op & 0x0F) {
            case 0:
            case 1:
                enumerate((op & 0x0F) == 1);
                break;
            case 2: {
                Bytes user = {'u', 0}, sub = {arg, 0, 0, 0};
                BlobData u = over(user), s = over(sub), t = over(tuid), tpl = {0, nullptr};
                check(ops().pfnAddEnrollment(storage, &u, &s, &tpl, &t), "add enrolment");
                break;
            }
            case 3: {
                BlobData t = over(tuid);
                // One TUID is given, so a count above 1 is reported as a fail.
                u32 count = 1;
                check(ops().pfnDeleteEnrollment(storage, &t, &count), "delete enrolment");
                if (count > 1) fail("delete enrolment counted more than it was given");
                break;
            }
            case 4: {
                BlobData t = over(tuid), i = over(propertyId);
                Out data;
                check(ops().pfnGetTemplateProperty(storage, &t, &i, &data.blob), "get template property");
                break;
            }
            case 5: {
                Bytes value;
                // The chunk comes from the same input the fake sensor reads its replies from, so
                // operation data and replies share one stream in the order they are consumed.
                input->chunk(&value);
                BlobData t = over(tuid), i = over(propertyId), d = over(value);
                check(ops().pfnSetTemplateProperty(storage, &t, &i, &d), "set template property");
                break;
            }
            case 6: {
                BlobData t = over(tuid), i = over(propertyId);
                check(ops().pfnDeleteTemplateProperty(storage, &t, &i), "delete template property");
                break;
            }
            case 7: {
                BlobData i = over(propertyId);
                Out data;
                check(ops().pfnGetCommonProperty(storage, &i, &data.blob), "get common property");
                break;
            }
            case 8: {
                Bytes value;
                input->chunk(&value);
                BlobData i = over(propertyId), d = over(value);
                check(ops().pfnSetCommonProperty(storage, &i, &d), "set common property");
                break;
            }
            case 9: {
                BlobData i = over(propertyId);
                check(ops().pfnDeleteCommonProperty(storage, &i), "delete common property");
                break;
            }
            case 10:
                snapshotRoundTrip();
                break;
            case 11: {
                // A snapshot from outside (a stored value handed back by the caller).
                Bytes snapshot;
                input->chunk(&snapshot);
                BlobData in = over(snapshot);
                check(ops().pfnSetParameterBlob(module, VYK_PARAM_BLOB_ENROLLMENT_CACHE, &in), "snapshot set");
                break;
            }
            case 12: {
                Out count;
                check(ops().pfnGetParameterBlob(module, VYK_PARAM_BLOB_RECORD_COUNT, &count.blob), "record count");
                break;
            }
            case 13:
                check(ops().pfnDatabaseErase(storage), "database erase");
                break;
            case 14: {
                Bytes data;
                input->chunk(&data);
                BlobData in = over(data);
                check(ops().pfnSetParameterBlob(module, VYK_PARAM_BLOB_ADDITIONAL_TEMPLATE_DATA, &in),
                      "additional template data");
                break;
            }
            // Low nibble 15: closes the context and opens a new one on the same module and sensor.
            default:
                check(ops().pfnClose(storage), "close");
                // Cleared before reopening, so storage does not keep the closed context.
                storage = nullptr;
                check(open(), "open again");
                break;
        }
    }
};

}  // namespace

std::string storageReplies(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    // Gives 0..12 operation bytes. They are read before the fake sensor exists, so the rest of the
    // input is left for chunks and replies.
    const unsigned count = input.byte() % 13;
    Bytes script;
    for (unsigned i = 0; i < count; ++i) script.push_back(input.byte());
    // Tracked memory is compared only after the inner scope has destroyed the session and the fake
    // sensor.
    const uint64_t before = trackedBytes();
    {
        FakeSensorTable sensor(&input, Bytes());
        // Empty Findings base, then the borrowed input and sensor. module and storage start null.
        Session s{{}, &input, &sensor};
        u32 result = ops().pfnInitModule(&s.module);
        s.check(result, "init");
        if (result == KRO_RESULT_OK) {
            result = s.open();
            s.check(result, "open");
            for (size_t i = 0; result == KRO_RESULT_OK && i < script.size() && s.storage != nullptr; ++i)
                s.run(script[i]);
            // Close runs only if a context is still open. Uninit runs after every successful init,
            // so the module's memory is released before the count is checked.
            if (s.storage != nullptr) s.check(ops().pfnClose(s.storage), "close");
            s.check(ops().pfnUninitModule(s.module), "uninit");
        }
        // A failure found by the session is returned before the memory check, which runs only when
        // nothing else failed.
        if (!s.failure.empty()) return s.failure;
    }
    if (trackedBytes() != before) return "tracked memory left behind";
    return "";
}

}  // namespace zelfuzz
