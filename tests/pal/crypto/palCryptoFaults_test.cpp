// Fault sweep: every public operation runs once while the Windows-API layer records
// its crypto calls, then once more for each of those calls failing in turn. Each run
// must answer a non-zero status and leave no tracked memory (the shared listener), no
// live platform handle and no live ECDH secret behind.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

#include "cryptoTestUtil.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"
#include "winapi/bcrypt.h"
#include "winapi/hooks.h"
#include "winapi/wincrypt.h"
#include "zelTest.h"

using namespace cryptotest;

namespace {

// Everything an operation may build; freed by teardown() whatever happened.
struct State {
    // Holds the curve handle from makeCurve or the CurveSet operation; teardown frees it together
    // with pub and priv, whatever step failed.
    PalEccHandle* curve = nullptr;
    PalEccHandle* pub = nullptr;
    PalEccHandle* priv = nullptr;
    // palCryptoECDH writes its 16-byte result here, and prfWithHandle later passes exactly these
    // 16 bytes to palPRF as the secret.
    Bytes record = Bytes(16);
    // Shared output area, large enough for every operation; GcmDecrypt reads from its start and
    // writes at offset 512 so the two regions never overlap.
    Bytes buffer = Bytes(1024);
    Bytes blob;
    Bytes tag = Bytes(16);
    BlobData key1 = {0, nullptr};
    BlobData key2 = {0, nullptr};
    std::string previousDir;
    // A fresh temporary directory for each State, so each WrappingKeys run starts in an empty
    // working directory.
    zeltest::TempDir dir;
    // Used both as an in/out length and, for Ecdh, as the stored status that the after step reads.
    u32 length = 0;
};

const Bytes kKey(16, 0x21);
const Bytes kMacKey(32, 0x43);
const Bytes kIv(16, 0x09);
const Bytes kNonce(12, 0x0A);
const Bytes kData(40, 0x5E);
const Bytes kPoint = hex(
    "04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640d"
    "fe0441782cab85fa4ac");

// The curve spec numbers are passed through unchanged; a failed ASSERT here ends the setup, and
// the sweep loop then stops through HasFatalFailure.
void makeCurve(State& s) {
    PalEccCurveSpec curveSpec = {};
    curveSpec.curveId = 23;
    curveSpec.bits = 256;
    ASSERT_EQ(palCryptoEccEllipticCurveSet(&curveSpec, &s.curve), 0u);
}
void makeKeys(State& s) {
    makeCurve(s);
    ASSERT_EQ(palCryptoEccKeypairGenerate(s.curve, nullptr, &s.pub, &s.priv), 0u);
}
void makeRecord(State& s) {
    makeKeys(s);
    u32 len = 0;
    ASSERT_EQ(palCryptoECDH(s.curve, s.priv, kPoint.data(), (u32)kPoint.size(), s.record.data(), &len), 0u);
}
void freeKey(BlobData& b) {
    if (b.pData == nullptr) return;
    palMemWipe(b.pData, b.length);
    PAL_MEM_FREE(b.pData);
    b = {0, nullptr};
}
// Frees every handle and key, restores the working directory, and initialises the crypto context
// again if a fault in Initialize left it absent, so the next run still has a context.
void teardown(State& s) {
    palCryptoEccFreeHandle(&s.pub);
    palCryptoEccFreeHandle(&s.priv);
    palCryptoEccFreeHandle(&s.curve);
    freeKey(s.key1);
    freeKey(s.key2);
    // Only WrappingKeys fills previousDir, so the other operations never change directory.
    if (!s.previousDir.empty()) {
        EXPECT_EQ(chdir(s.previousDir.c_str()), 0);
    }
    if (g_pCryptoCtx == nullptr) palCryptoInitialize();
}
u32 dpapiWrap(State& s) {
    BlobData in = {(u32)kData.size(), const_cast<u8*>(kData.data())};
    BlobData out = {(u32)s.buffer.size(), s.buffer.data()};
    // No encryption or MAC key is given, unlike keyedWrap; the final argument is the same in both.
    u32 status = palSecureWrap(&in, &out, nullptr, nullptr, 3);
    // Keeps only the bytes the wrap reported on success, so a failed wrap leaves blob empty rather
    // than holding stale buffer contents.
    s.blob.assign(s.buffer.begin(), s.buffer.begin() + (status == 0 ? out.length : 0));
    return status;
}
u32 keyedWrap(State& s) {
    BlobData in = {(u32)kData.size(), const_cast<u8*>(kData.data())};
    BlobData out = {(u32)s.buffer.size(), s.buffer.data()};
    BlobData enc = {16, const_cast<u8*>(kKey.data())}, mac = {32, const_cast<u8*>(kMacKey.data())};
    u32 status = palSecureWrap(&in, &out, &enc, &mac, 3);
    s.blob.assign(s.buffer.begin(), s.buffer.begin() + (status == 0 ? out.length : 0));
    return status;
}
// Uses the ECDH record from makeRecord as a 16-byte secret with a 64-byte seed; the kind and
// output length come from the caller (0 with 48 bytes, or 2 with 32 bytes).
u32 prfWithHandle(State& s, i32 kind, u32 outLen) {
    Bytes label = ascii("master secret"), seedBytes(64, 1);
    BlobData secret = {16, s.record.data()}, seed = {64, seedBytes.data()};
    return palPRF(&secret, label.data(), (u32)label.size(), &seed, outLen, s.buffer.data(), kind);
}
// Digest steps in the order the TLS transcript uses them; every context ends.
u32 digestSteps() {
    PalDigestCtx* ctx = nullptr;
    PalDigestCtx* copy = nullptr;
    u8 out[48];
    u32 len = sizeof(out);
    u32 status = palCryptoDigestInit(&ctx, 0);
    if (status != 0) return status;
    status = palCryptoDigestUpdate(ctx, kData.data(), (u32)kData.size());
    if (status != 0) return status;  // a failed update ended the context
    status = palCryptoDigestDuplicate(ctx, &copy);
    // The copy is finalised only if duplication worked; a failed duplicate leaves copy null and
    // nothing to end.
    if (status == 0) status = palCryptoDigestFinal(copy, out, &len);
    // Final shrinks len to the digest size, so the full 48-byte capacity is restored before the
    // source context is finalised.
    len = sizeof(out);
    // The source context is finalised even when duplication or the copy's final failed, so it
    // always ends; the first non-zero status is the one returned.
    u32 last = palCryptoDigestFinal(ctx, out, &len);
    return status != 0 ? status : last;
}

struct Operation {
    const char* name;
    std::function<void(State&)> setup;
    std::function<u32(State&)> run;
    std::function<void(State&)> after = nullptr;  // runs once faults are cleared
};

// Each entry becomes one test named after it. The setup step runs outside the recording and fault
// window, so its own crypto calls are never recorded and never failed.
const Operation kOperations[] = {
    {"Initialize", [](State&) { palCryptoUninitialize(); }, [](State&) { return palCryptoInitialize(); }},
    {"Digest", nullptr, [](State& s) { return palCryptoDigest(kData.data(), 40, s.buffer.data(), 1); }},
    {"DigestSteps", nullptr, [](State&) { return digestSteps(); }},
    {"Mac", nullptr,
     [](State& s) { return palCryptoMAC(kData.data(), 40, kMacKey.data(), 32, s.buffer.data(), 32, 0); }},
    {"Rng", nullptr, [](State& s) { return palCryptoRng(s.buffer.data(), 32); }},
    {"CbcEncrypt", nullptr,
     [](State& s) {
         // The IV is copied because CBC rewrites the IV buffer in place, and kIv is constant and
         // shared.
         Bytes iv = kIv;
         // s.length is the output capacity; 32 bytes of input need 32 bytes of output.
         s.length = 32;
         return palCryptoEncrypt(kData.data(), 32, s.buffer.data(), &s.length, kKey.data(), 16, iv.data(), 2);
     }},
    {"CbcDecrypt", nullptr,
     [](State& s) {
         Bytes iv = kIv;
         s.length = 32;
         return palCryptoDecrypt(kData.data(), 32, s.buffer.data(), &s.length, kKey.data(), 16, iv.data(), 2);
     }},
    {"GcmEncrypt", nullptr,
     [](State& s) {
         // s.length starts at 0 here because GCM takes no output capacity; the 16 bytes of kIv are
         // passed as additional data.
         return palCryptoEncryptAuth(kData.data(), 40, s.buffer.data(), &s.length, kKey.data(), 16, kNonce.data(), 12,
                                     kIv.data(), 16, s.tag.data(), 16, 3);
     }},
    {"GcmDecrypt",
     [](State& s) {
         ASSERT_EQ(palCryptoEncryptAuth(kData.data(), 40, s.buffer.data(), &s.length, kKey.data(), 16, kNonce.data(),
                                        12, kIv.data(), 16, s.tag.data(), 16, 3),
                   0u);
     },
     [](State& s) {
         return palCryptoDecryptAuth(s.buffer.data(), 40, s.buffer.data() + 512, &s.length, kKey.data(), 16,
                                     kNonce.data(), 12, kIv.data(), 16, s.tag.data(), 16, 3);
     }},
    {"ProtectMemory", nullptr, [](State& s) { return palCryptoProtectMemory(s.buffer.data(), 64, 0, 1); }},
    {"PrfRawTls", nullptr,
     [](State& s) {
         BlobData secret = {16, const_cast<u8*>(kKey.data())}, seed = {40, const_cast<u8*>(kData.data())};
         return palPRF(&secret, kIv.data(), 16, &seed, 100, s.buffer.data(), 1);
     }},
    {"PrfRawCmac", nullptr,
     [](State& s) {
         BlobData secret = {32, const_cast<u8*>(kMacKey.data())};
         return palPRF(&secret, kData.data(), 40, nullptr, 16, s.buffer.data(), 3);
     }},
    {"PrfHandleTls", makeRecord, [](State& s) { return prfWithHandle(s, 0, 48); }},
    {"PrfHandleHash", makeRecord, [](State& s) { return prfWithHandle(s, 2, 32); }},
    {"CurveSet", nullptr,
     [](State& s) {
         PalEccCurveSpec curveSpec = {};
         curveSpec.curveId = 24;
         curveSpec.bits = 384;
         return palCryptoEccEllipticCurveSet(&curveSpec, &s.curve);
     }},
    {"KeypairGenerate", makeCurve,
     [](State& s) { return palCryptoEccKeypairGenerate(s.curve, nullptr, &s.pub, &s.priv); }},
    {"Ecdh", makeKeys,
     [](State& s) {
         u32 len = 0;
         // The status is kept in s.length so the after step can tell whether a secret was created
         // in record.
         s.length = palCryptoECDH(s.curve, s.priv, kPoint.data(), (u32)kPoint.size(), s.record.data(), &len);
         return s.length;
     },
     [](State& s) {
         // Only a successful ECDH leaves a secret; using it up before teardown lets the check on
         // palCryptoSecretLiveCount expect zero.
         if (s.length == 0) {
             EXPECT_EQ(prfWithHandle(s, 2, 32), 0u);  // consume the secret
         }
     }},
    {"EcdsaSign", makeKeys,
     [](State& s) {
         // 145 is the signature buffer capacity given to the call, which then rewrites it with the
         // length produced.
         s.length = 145;
         return palCryptoECDSASign(s.curve, s.priv, kMacKey.data(), 32, s.buffer.data(), &s.length);
     }},
    {"EcdsaVerify",
     [](State& s) {
         makeKeys(s);
         s.length = 145;
         // The signature is made in setup, so only the verify calls are recorded and failed.
         ASSERT_EQ(palCryptoECDSASign(s.curve, s.priv, kMacKey.data(), 32, s.buffer.data(), &s.length), 0u);
     },
     [](State& s) { return palCryptoECDSAVerify(s.curve, s.pub, s.buffer.data(), s.length, kMacKey.data(), 32); }},
    {"WrapDpapi", nullptr, dpapiWrap},
    {"UnwrapDpapi", [](State& s) { ASSERT_EQ(dpapiWrap(s), 0u); },
     [](State& s) {
         // The blob wrapped in setup is passed in whole; out uses the same buffer because setup
         // already copied the blob into s.blob.
         BlobData in = {(u32)s.blob.size(), s.blob.data()};
         BlobData out = {(u32)s.buffer.size(), s.buffer.data()};
         return palSecureUnwrap(&in, &out, nullptr, nullptr);
     }},
    {"WrapKeyed", nullptr, keyedWrap},
    {"UnwrapKeyed", [](State& s) { ASSERT_EQ(keyedWrap(s), 0u); },
     [](State& s) {
         BlobData in = {(u32)s.blob.size(), s.blob.data()};
         BlobData out = {(u32)s.buffer.size(), s.buffer.data()};
         BlobData enc = {16, const_cast<u8*>(kKey.data())}, mac = {32, const_cast<u8*>(kMacKey.data())};
         return palSecureUnwrap(&in, &out, &enc, &mac);
     }},
    {"HostSigningKey", nullptr,
     [](State& s) {
         BlobData key = {32, s.buffer.data()};
         return palGenHSPrivKey(&key);
     }},
    {"WrappingKeys",
     [](State& s) {
         char cwd[4096];
         // The current directory is saved so teardown can return to it after the run inside the
         // temporary directory.
         ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
         s.previousDir = cwd;
         ASSERT_EQ(chdir(s.dir.path().c_str()), 0);
     },
     [](State& s) { return palGetWrappingKeys(&s.key1, &s.key2); }},
};

// Calls whose failure cannot change the outcome: releasing what was built.
bool isCryptoCall(const std::string& name) {
    static const char* const cleanup[] = {"BCryptCloseAlgorithmProvider", "BCryptDestroyKey", "BCryptDestroySecret",
                                          "CryptDestroyHash",             "CryptDestroyKey",  "CryptReleaseContext"};
    // rfind with position 0 is a prefix test: only names starting with Crypt or BCrypt count.
    if (name.rfind("Crypt", 0) != 0 && name.rfind("BCrypt", 0) != 0) return false;
    // Release calls are skipped because failing them cannot change the status the operation
    // returns.
    for (const char* c : cleanup)
        if (name == c) return false;
    return true;
}

// The parameter is an index into kOperations.
class CryptoFaultSweep : public CryptoTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CryptoFaultSweep, EveryCryptoCallFailingInTurn) {
    const Operation& op = kOperations[GetParam()];
    // The baseline is taken before anything runs, so each later run must come back to this count.
    const size_t handlesBefore = winapi::handleLiveCount();

    // Clean run: learn the calls.
    std::vector<std::string> calls;
    {
        State s;
        if (op.setup) op.setup(s);
        // Recording spans only run, so setup's calls are left out of the list.
        winapi::faultRecord(true);
        u32 status = op.run(s);
        winapi::faultRecord(false);
        calls = winapi::faultRecordedCalls();
        EXPECT_EQ(status, 0u);
        if (op.after) op.after(s);
        teardown(s);
    }
    // A clean run that leaks handles would make every faulted run's comparison meaningless, so the
    // sweep stops here.
    ASSERT_EQ(winapi::handleLiveCount(), handlesBefore);

    std::map<std::string, unsigned> seen;
    unsigned injected = 0;
    for (const std::string& call : calls) {
        if (!isCryptoCall(call)) continue;
        // nth counts occurrences of the same name in recorded order: a call recorded twice gets
        // one run failing its first occurrence and another failing its second.
        unsigned nth = ++seen[call];
        State s;
        if (op.setup) op.setup(s);
        // A failed ASSERT in setup leaves State unusable, so the sweep ends instead of failing
        // every later run.
        if (HasFatalFailure()) return;
        // The error is chosen by API family: BCrypt calls get an NTSTATUS value, the older Crypt
        // calls get NTE_FAIL.
        DWORD error = call.rfind("BCrypt", 0) == 0 ? (DWORD)STATUS_INTERNAL_ERROR : (DWORD)NTE_FAIL;
        winapi::faultSet(call.c_str(), nth, error);
        u32 status = op.run(s);
        winapi::faultClear();
        // Every injected fault must turn into a non-zero status; the message names the operation,
        // the call and its occurrence.
        EXPECT_NE(status, 0u) << op.name << ": " << call << " #" << nth;
        // The after step runs with faults cleared, so Ecdh's secret is consumed normally when the
        // faulted run still created it.
        if (op.after) op.after(s);
        teardown(s);
        EXPECT_EQ(winapi::handleLiveCount(), handlesBefore) << op.name << ": " << call << " #" << nth;
        EXPECT_EQ(palCryptoSecretLiveCount(), 0u) << op.name << ": " << call << " #" << nth;
        ++injected;
    }
    // An operation that makes no Crypt or BCrypt call would otherwise pass with nothing tested.
    EXPECT_GT(injected, 0u) << op.name;
}

// One instance per entry of kOperations, named after its name field.
INSTANTIATE_TEST_SUITE_P(Operations, CryptoFaultSweep,
                         ::testing::Range<size_t>(0, sizeof(kOperations) / sizeof(kOperations[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kOperations[info.param].name);
                         });

}  // namespace
