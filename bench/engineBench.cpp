// Engine cycle benchmark: the engine API over the real sensor, storage and matcher
// modules against an in-process virtual sensor that answers at once, paired, so that
// every command travels inside the TLS session. Printed:
//   - one enrol (4 touches) + identify cycle, beside raw OpenSSL EVP doing the same
//     cryptographic work as both ends of the channel did in that cycle (counted in a
//     census cycle: every TLS record on the wire, every memory-protection call);
//   - the share of the cycle spent in copies, logging and tracked memory (how each is
//     measured: bench/README.md);
//   - identification against 1, 10, 100, 300 and 1,000 enrolled fingers, and the first
//     enumeration after a start at 1,000.
// Usage: engine_bench [cycles]   (default 40; every figure is a median over cycles)
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../sensor/vobOrbin/src/orbinSensor.h"
#include "../zelCore/src/zelCorePriv.h"
#include "kroBytes.h"
#include "pairedRounds.h"
#include "palMem.h"
#include "randomBlock.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/hooks.h"
#include "zelApi.h"

// ---- copy census -----------------------------------------------------------------
// memcpy and memmove of the whole process (host stack, virtual sensor and OpenSSL
// alike) pass through these definitions, which count calls and bytes while the
// census is on and hand the work to the C library's memmove. Sanitizer builds keep
// their own interceptors: no census there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COPY_CENSUS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BENCH_COPY_CENSUS 0
#endif
#endif
#ifndef BENCH_COPY_CENSUS
#define BENCH_COPY_CENSUS 1
#endif

namespace {
std::atomic<bool> g_copyCensus{false};
std::atomic<uint64_t> g_copyCalls{0}, g_copyBytes{0};
}  // namespace

#if BENCH_COPY_CENSUS
namespace {
using MoveFn = void* (*)(void*, const void*, size_t);
MoveFn g_realMove = nullptr;

// Before the C library's memmove is found (static initialisation): bytes one by one.
void* slowMove(void* d, const void* s, size_t n) {
    volatile unsigned char* dst = static_cast<volatile unsigned char*>(d);
    const volatile unsigned char* src = static_cast<const volatile unsigned char*>(s);
    if (dst < src) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        for (size_t i = n; i > 0; --i) dst[i - 1] = src[i - 1];
    }
    return d;
}

inline void* counted(void* d, const void* s, size_t n) {
    if (g_copyCensus.load(std::memory_order_relaxed)) {
        g_copyCalls.fetch_add(1, std::memory_order_relaxed);
        g_copyBytes.fetch_add(n, std::memory_order_relaxed);
    }
    MoveFn move = g_realMove;
    return move != nullptr ? move(d, s, n) : slowMove(d, s, n);
}
}  // namespace

extern "C" void* memcpy(void* d, const void* s, size_t n) { return counted(d, s, n); }
extern "C" void* memmove(void* d, const void* s, size_t n) { return counted(d, s, n); }
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double usSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread: host, event thread, virtual sensor).
double cpuUs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// CPU time of the calling thread.
double threadCpuUs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Mean CPU microseconds per run of f (on this thread) over enough runs to fill about
// 0.1 s; the median of three such rounds.
double timeIt(const std::function<void()>& f) {
    f();
    std::vector<double> rounds;
    for (int round = 0; round < 3; ++round) {
        size_t runs = 1;
        for (;;) {
            const double start = threadCpuUs();
            for (size_t i = 0; i < runs; ++i) f();
            const double us = threadCpuUs() - start;
            if (us > 100000.0 || runs > (1u << 22)) {
                rounds.push_back(us / (double)runs);
                break;
            }
            runs *= 2;
        }
    }
    return median(rounds);
}

[[noreturn]] void fail(const char* what, u32 status) {
    printf("%s failed (%u)\n", what, status);
    exit(1);
}

void check(const char* what, u32 status) {
    if (status != KRO_RESULT_OK) fail(what, status);
}

// ---- wire census -----------------------------------------------------------------
// Every frame the sensor module hands its USB protocol, and the reply's length.
struct Wire {
    bool on = false;
    std::vector<std::pair<size_t, size_t>> records;  // request, reply lengths
    OrbinProtoIoControlFn real = nullptr;
};
Wire g_wire;

u32 spyIoControl(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength, void* pOut, u32 outLength,
                 u32* pReturned) {
    u32 result = g_wire.real(pContext, code, pIn, inLength, pOut, outLength, pReturned);
    if (g_wire.on && code == KRODRV_IOCTL_SEND_CMD_DATA && pIn != nullptr && inLength != 0) {
        size_t reply = (result == KRO_RESULT_OK && pReturned != nullptr) ? *pReturned : 0;
        g_wire.records.push_back({inLength, reply});
    }
    return result;
}

// ---- the engine over the virtual sensor -------------------------------------------

class Stack {
public:
    Stack() {
        vsensor::VirtualSensorConfig config;
        config.flashInMemory = true;
        config.scenarioFromEnvironment = false;
        config.usb.reenumerationDelayMs = 0;
        // Room for the identification figures' 1,000 enrolments beside the cycle's.
        config.factory.databaseUserSlots = 1100;
        config.factory.databaseTemplateSlots = 1100;
        config.factory.databasePayloadSlots = 2200;
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        if (!sensor) {
            printf("virtual sensor: %s\n", error.c_str());
            exit(1);
        }
        ZelInitParams params = {0, 0};
        check("zelInitialize", zelInitialize(&params));
        open();
        if (initialise() != KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) fail("unpaired initialisation", 0);
        ActionInfo action = {0, 0};
        BlobData in = {0, nullptr}, out = {0, nullptr};
        if (zelSecurityDoPair(hDevice, &action, &in, &out) != KRO_RESULT_GEN_BUFFER_TOO_SMALL) fail("pairing size", 0);
        Bytes pairing(out.length);
        out.pData = pairing.data();
        check("zelSecurityDoPair", zelSecurityDoPair(hDevice, &action, &in, &out));
        pairing.resize(out.length);
        check("zelDeviceClose", zelDeviceClose(hDevice, 1));
        open();
        BlobData blob = {(u32)pairing.size(), pairing.data()};
        check("pairing data", zelSetParamBlob(hDevice, ZEL_PARAM_ID_SENSOR_PAIRING_DATA, &blob));
        check("initialisation", initialise());
        u32 host = 0;
        if (orbinTlsHostSessionStatusGet(hDevice->pRemoteDevice->hSensor, &host) != 0 || host != 1)
            fail("secure session", 0);
        check("zelStgModuleInit", zelStgModuleInit(hDevice));
    }
    ~Stack() {
        zelDeviceClose(hDevice, 1);
        zelUninitialize();
        sensor.reset();
    }

    void spyOn() {
        OrbinSensorContext* h = hDevice->pRemoteDevice->hSensor;
        if (h->pfnProtoIoControl != &spyIoControl) {
            g_wire.real = h->pfnProtoIoControl;
            h->pfnProtoIoControl = &spyIoControl;
        }
    }

    // The finger lands, one capture takes its image (kept for the next step), lifts.
    void capture(u32 finger) {
        vsensor::FingerTouch touch;
        touch.finger = finger;
        sensor->scenario().touch(touch);
        check("zelCaptureStart", zelCaptureStart(hDevice, 4, 0, 0));
        for (int step = 0;; ++step) {
            ActionInfo action = {0, 0};
            u32 status = 0;
            check("zelCaptureProcess", zelCaptureProcess(hDevice, &action, &status, nullptr));
            if (action.action == ACTION_DONE) break;
            if (step > 8) fail("capture steps", action.action);
            if (action.action == ACTION_WAIT_INTERRUPT) waitInterrupt();
        }
        check("zelCaptureFinish", zelCaptureFinish(hDevice, 0));
        sensor->scenario().lift();
    }

    // Enrolment of finger under user (touches until complete), stored. The TUID.
    Bytes enrol(const std::string& user, u32 finger, unsigned* pTouches = nullptr) {
        const ZelEnrollParams params = {0, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET,
                                        ZEL_ENROLL_PARAM_UNSET, 0, 0, ZEL_ENROLL_PARAM_UNSET};
        check("zelEnrollBegin", zelEnrollBegin(hDevice, &params));
        Bytes tuid(16);
        ZelEnrollStatus status = {};
        unsigned touches = 0;
        while (status.state != 2) {
            if (++touches > 10) fail("enrolment does not complete", status.state);
            capture(finger);
            BlobData out = {16, tuid.data()};
            check("zelEnrollAddImage", zelEnrollAddImage(hDevice, &status, &out));
        }
        if (pTouches != nullptr) *pTouches = touches;
        Bytes userId(user.begin(), user.end());
        userId.push_back(0);
        u8 sub[4];
        kro::storeLe32(sub, finger);
        BlobData u = {(u32)userId.size(), userId.data()}, s = {4, sub}, t = {16, tuid.data()}, tpl = {0, nullptr};
        check("zelGetTemplate", zelGetTemplate(hDevice, &s, &u, &tpl));
        check("zelStgOpen", zelStgOpen(hDevice, nullptr));
        check("zelStgAddEnrollment", zelStgAddEnrollment(hDevice, &u, &s, nullptr, &t));
        check("zelStgClose", zelStgClose(hDevice));
        check("zelEnrollFinish", zelEnrollFinish(hDevice));
        check("zelAuthDataInvalidate", zelAuthDataInvalidate(hDevice));
        return tuid;
    }

    // One match of the held image against count enrolments (0: every template),
    // results read, post-match step, authentication ended. The match's status.
    u32 match(u32 count, ZelEnrollment* pEnrollments) {
        const ZelMatchParam param = {2, 0, 0, 1, 1, 3};
        u32 status = zelMatchImageToTemplates(hDevice, &param, count, pEnrollments);
        if (status == KRO_RESULT_OK) {
            u8 tuid[16], user[64], sub[4];
            ZelMatchResult result = {};
            result.tuid = {16, tuid};
            result.userId = {64, user};
            result.subId = {4, sub};
            check("zelGetMatchResults", zelGetMatchResults(hDevice, nullptr, &result));
        }
        check("zelMatchPostProcess", zelMatchPostProcess(hDevice, nullptr));
        check("zelAuthDataInvalidate", zelAuthDataInvalidate(hDevice));
        return status;
    }

    // A start as a new process makes it: the sensor boots again (hard reset, device
    // initialisation, a new TLS session) and the storage module is bound afresh, so
    // neither end holds anything of the database in memory.
    void restart() {
        check("zelStgModuleUninit", zelStgModuleUninit(hDevice));
        check("zelDeviceHardReset", zelDeviceHardReset(hDevice));
        check("initialisation", initialise());
        check("zelStgModuleInit", zelStgModuleInit(hDevice));
    }

    // The walk over every stored enrolment (storage open, first, next until the end,
    // close), as the engine's lists walk it; the number of enrolments.
    u32 enumerate() {
        check("zelStgOpen", zelStgOpen(hDevice, nullptr));
        u32 count = 0;
        for (;;) {
            u8 user[64], tuid[16], sub[4], ref[16];
            BlobData u = {sizeof(user), user}, t = {sizeof(tuid), tuid}, s = {sizeof(sub), sub}, r = {sizeof(ref), ref};
            u32 status;
            if (count == 0) {
                // An empty user id asks for every user; its size comes with a 116, and
                // the second read with room of that size takes the enrolment held.
                BlobData all = {0, nullptr};
                status = zelStgGetFirstEnrollment(hDevice, &all, &t, &s, &r);
                if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL && all.length <= sizeof(user)) {
                    u.length = all.length;
                    status = zelStgGetFirstEnrollment(hDevice, &u, &t, &s, &r);
                }
            } else {
                status = zelStgGetNextEnrollment(hDevice, &u, &t, &s, &r);
            }
            if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) break;
            check("enrolment walk", status);
            ++count;
        }
        check("zelStgClose", zelStgClose(hDevice));
        return count;
    }

    void remove(Bytes tuid) {
        check("zelStgOpen", zelStgOpen(hDevice, nullptr));
        BlobData one = {16, tuid.data()};
        u32 count = 1;
        check("zelStgDeleteEnrollment", zelStgDeleteEnrollment(hDevice, &one, &count));
        check("zelStgClose", zelStgClose(hDevice));
    }

    // One timed cycle: enrol (4 touches) + identify over every template; the
    // enrolment is removed afterwards, outside the time.
    // The wall time; the process CPU time in lastCpuUs.
    double cycle(unsigned* pTouches = nullptr) {
        const double cpu = cpuUs();
        auto start = Clock::now();
        Bytes tuid = enrol("bench", 1, pTouches);
        capture(1);
        if (match(0, nullptr) != KRO_RESULT_OK) fail("identification", 0);
        double us = usSince(start);
        lastCpuUs = cpuUs() - cpu;
        remove(tuid);
        return us;
    }
    double lastCpuUs = 0;

    std::shared_ptr<vsensor::VirtualSensor> sensor;
    ZelDevice* hDevice = nullptr;

private:
    // Arms the engine's callback and waits for the device's interrupt record.
    void waitInterrupt() {
        std::unique_lock<std::mutex> guard(lock_);
        const unsigned before = interrupts_;
        guard.unlock();
        check("zelDeviceEnableCallback", zelDeviceEnableCallback(hDevice, ZEL_DEVICE_EVENT_TYPE_INTERRUPT, &Stack::onInterrupt, this));
        guard.lock();
        if (!changed_.wait_for(guard, std::chrono::seconds(30), [&] { return interrupts_ > before; }))
            fail("interrupt wait", 0);
    }
    static void onInterrupt(void*, void* pContext) {
        Stack* self = static_cast<Stack*>(pContext);
        std::lock_guard<std::mutex> guard(self->lock_);
        ++self->interrupts_;
        self->changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    unsigned interrupts_ = 0;

    void open() {
        std::string path = sensor->usb().interfacePath();
        BlobData id = {(u32)path.size(), reinterpret_cast<u8*>(&path[0])};
        PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        check("zelDeviceOpen", zelDeviceOpen(&hDevice, &id, &params));
    }
    u32 initialise() {
        for (int step = 0; step < 20; ++step) {
            ActionInfo action = {0, 0};
            u32 status = zelDeviceInitialize(hDevice, &action);
            if (status != KRO_RESULT_OK || action.action == ACTION_DONE) return status;
            if (action.action == ACTION_HARD_RESET) zelDeviceHardReset(hDevice);
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }
};

// ---- raw EVP doing the census's work -------------------------------------------------

// The TLS client's key block, the one buffer it protects and unprotects per record.
constexpr int kKeyBlockLength = 128;

// The algorithms fetched and the contexts made once, as a careful raw EVP user
// would; the keys are set for each record and their state wiped after it, as both
// ends keep theirs: no key state stays in a context between records (the HMAC
// context is keyed again under an empty key, the cipher contexts are reset). The
// memory-protection contexts hold the process key, as the platform's does.
struct Raw {
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER* xtsCipher = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
    EVP_CIPHER_CTX* cbcCtx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* xtsEnc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* xtsDec = EVP_CIPHER_CTX_new();
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    uint8_t key[64] = {1}, macKey[32] = {2}, iv[16] = {3};
    Bytes buf = Bytes(1 << 16);
    zelbench::RandomBlock random;

    Raw() {
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        EVP_MAC_CTX_set_params(mac, params);
        EVP_EncryptInit_ex2(xtsEnc, xtsCipher, key, iv, nullptr);
        EVP_DecryptInit_ex2(xtsDec, xtsCipher, key, iv, nullptr);
    }
    ~Raw() {
        for (EVP_CIPHER_CTX* c : {cbcCtx, xtsEnc, xtsDec}) EVP_CIPHER_CTX_free(c);
        EVP_CIPHER_free(cbc);
        EVP_CIPHER_free(xtsCipher);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(hmac);
    }
    void hmacOver(const uint8_t* data, size_t len, uint8_t* out) {
        static const uint8_t empty = 0;
        size_t n = 0;
        uint8_t header[13] = {0};
        EVP_MAC_init(mac, macKey, sizeof(macKey), nullptr);
        EVP_MAC_update(mac, header, sizeof(header));
        EVP_MAC_update(mac, data, len);
        EVP_MAC_final(mac, out, &n, 32);
        EVP_MAC_init(mac, &empty, 0, nullptr);  // no state of the key stays behind
    }
    void cbcPass(bool encrypt, size_t total) {
        int len = 0;
        EVP_CipherInit_ex2(cbcCtx, cbc, key, iv, encrypt ? 1 : 0, nullptr);
        EVP_CIPHER_CTX_set_padding(cbcCtx, 0);
        EVP_CipherUpdate(cbcCtx, buf.data(), &len, buf.data(), (int)total);
        EVP_CIPHER_CTX_reset(cbcCtx);
    }
    // One AES-256-CBC + HMAC-SHA-256 record of plainLen bytes, sealed by one end and
    // opened by the other: random IV, MAC, encrypt; decrypt, MAC. The IV is drawn as
    // the sealing end draws it: the host from a block of OpenSSL output (as the
    // platform serves small draws), the virtual sensor by RAND_bytes.
    void record(size_t plainLen, bool hostSeals) {
        const size_t total = (plainLen + 32) / 16 * 16 + 16;
        if (buf.size() < total + 32) buf.resize(total + 32);
        uint8_t check[32];
        if (hostSeals)
            random.draw(iv, sizeof(iv));
        else
            RAND_bytes(iv, sizeof(iv));
        hmacOver(buf.data(), plainLen, check);
        cbcPass(true, total);
        cbcPass(false, total);
        hmacOver(buf.data(), plainLen, check);
    }
    // One memory protection or unprotection of the key block (AES-256-XTS in place).
    void xts(bool encrypt) {
        int len = 0;
        EVP_CIPHER_CTX* c = encrypt ? xtsEnc : xtsDec;
        EVP_CipherInit_ex2(c, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr);
        EVP_CipherUpdate(c, buf.data(), &len, buf.data(), kKeyBlockLength);
    }
};

// A CBC record on the wire: 5-byte header, 16-byte IV, then plain + 32-byte MAC +
// 1 to 16 bytes of padding. The plain length that gives the same block count.
size_t plainOf(size_t wire) { return wire > 5 + 16 + 33 ? wire - 5 - 16 - 33 : 0; }

}  // namespace

int main(int argc, char** argv) {
#if BENCH_COPY_CENSUS
    g_realMove = reinterpret_cast<MoveFn>(dlsym(RTLD_NEXT, "memmove"));
#endif
    const int cycles = argc > 1 ? std::max(3, atoi(argv[1])) : 40;
    char dir[] = "/tmp/engineBenchXXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("ZEL_STATE_DIR", dir, 1);
    unsetenv("ZEL_DEBUG_OUTPUT");
    winapi::debugOutputReset();
    // The device answers at once; the platform's own short sleeps (10 ms after arming
    // the event listening, once per capture) last a thousandth of their time.
    winapi::timeScaleSet(0.001);

    int rc = 0;
    {
        Stack stack;
        stack.spyOn();
        for (int i = 0; i < 3; ++i) stack.cycle();  // warm-up

        // Census cycle: wire records, winapi calls (crypto, the tracker's mutex), copies.
        unsigned touches = 0;
        g_wire.records.clear();
        g_wire.on = true;
        winapi::faultRecord(true);
        g_copyCalls = 0;
        g_copyBytes = 0;
        g_copyCensus = true;
        stack.cycle(&touches);
        g_copyCensus = false;
        winapi::faultRecord(false);
        g_wire.on = false;
        std::map<std::string, size_t> calls;
        for (const std::string& name : winapi::faultRecordedCalls()) ++calls[name];
        if (getenv("ENGINE_BENCH_CALLS") != nullptr) {
            for (auto& c : calls) printf("  %-32s %zu\n", c.first.c_str(), c.second);
        }
        const uint64_t copyCalls = g_copyCalls.load(), copyBytes = g_copyBytes.load();
        size_t wireBytes = 0;
        for (auto& r : g_wire.records) wireBytes += r.first + r.second;
        const size_t protects = calls["CryptProtectMemory"] + calls["CryptUnprotectMemory"];
        const size_t trackerOps = calls["ReleaseMutex"];  // the tracker holds the only mutex
        const size_t rng = calls["BCryptGenRandom"] + calls["CryptGenRandom"];

        // Raw EVP: the census's records (each sealed by one end, opened by the other),
        // memory protections and random draws.
        Raw raw;
        auto rawCycle = [&]() {
            for (auto& r : g_wire.records) {
                raw.record(plainOf(r.first), true);
                if (r.second != 0) raw.record(plainOf(r.second), false);
            }
            for (size_t i = 0; i < protects; ++i) raw.xts(i % 2 == 0);
            // The host's random draws beyond the records' IVs (none in this cycle so far).
            uint8_t random[32];
            for (size_t i = g_wire.records.size(); i < rng; ++i) raw.random.draw(random, sizeof(random));
        };

        rawCycle();
        // Timed cycles, alternating: logging off (the default: no debugger output
        // sink) and logging on (every line written to a file). Each cycle without
        // logging is followed by the raw EVP cycle (thread CPU time, the mean of
        // three), so that each pair meets the same conditions of the machine; the
        // ratio is the median of the pairs' ratios.
        std::vector<double> quiet, logged, quietCpu, loggedCpu, rawCpu, ratios;
        std::string logPath = std::string(dir) + "/debug.log";
        for (int i = 0; i < cycles; ++i) {
            quiet.push_back(stack.cycle());
            quietCpu.push_back(stack.lastCpuUs);
            const double rawStart = threadCpuUs();
            for (int k = 0; k < 3; ++k) rawCycle();
            rawCpu.push_back((threadCpuUs() - rawStart) / 3.0);
            ratios.push_back(quietCpu.back() / rawCpu.back());
            setenv("ZEL_DEBUG_OUTPUT", logPath.c_str(), 1);
            winapi::debugOutputReset();
            logged.push_back(stack.cycle());
            loggedCpu.push_back(stack.lastCpuUs);
            unsetenv("ZEL_DEBUG_OUTPUT");
            winapi::debugOutputReset();
        }
        FILE* log = fopen(logPath.c_str(), "r");
        size_t logLines = 0, logBytes = 0;
        if (log != nullptr) {
            for (int c; (c = fgetc(log)) != EOF; ++logBytes) logLines += c == '\n';
            fclose(log);
        }

        // Tracked memory: a tracked allocation + free beside malloc + free, with the
        // session's blocks live as during the cycle.
        const double trackedPair = timeIt([] {
            for (int i = 0; i < 64; ++i) {
                void* p = PAL_MEM_ALLOC(64);
                PAL_MEM_FREE(p);
            }
        }) / 64.0;
        const double plainPair = timeIt([] {
            for (int i = 0; i < 64; ++i) {
                void* p = malloc(64);
                asm volatile("" : : "r"(p) : "memory");
                free(p);
            }
        }) / 64.0;
        // Copies: the census's bytes moved again in blocks of the census's mean size.
        double copyUs = 0;
        if (copyCalls != 0) {
            const size_t mean = std::max<size_t>(1, (size_t)(copyBytes / copyCalls));
            Bytes a(mean), b(mean);
            copyUs = timeIt([&] {
                for (uint64_t i = 0; i < copyCalls; ++i) {
                    memmove(a.data(), b.data(), mean);
                    asm volatile("" : : "r"(a.data()) : "memory");
                }
            });
        }

        // Shares are of the cycle's CPU time (all threads of the process), the work
        // they are priced against; the wall time also holds the threads' hand-overs.
        const double wallUs = median(quiet), cycleUs = median(quietCpu), loggedUs = median(loggedCpu);
        const double rawUs = median(rawCpu);
        const zelbench::Spread ratio = zelbench::quartiles(ratios);
        printf("enrol (%u touches) + identify, paired (AES-256-CBC + HMAC-SHA-256 records)\n", touches);
        printf("%-40s %10.1f us CPU (%.1f us wall)   raw EVP %8.1f us   ratio %4.1f (%.1f-%.1f)\n",
               "cycle, logging off", cycleUs, wallUs, rawUs, ratio.median, ratio.low, ratio.high);
        printf("  census: %zu exchanges, %zu wire bytes, %zu key-block protections, %zu host random draws\n",
               g_wire.records.size(), wireBytes, protects, rng);
        printf("  crypto (raw EVP of both ends)   %8.1f us = %5.1f %% of the cycle\n", rawUs, 100.0 * rawUs / cycleUs);
        const double trackerUs = (trackerOps / 2.0) * (trackedPair - plainPair);
        printf("  tracked memory                  %8.1f us = %5.1f %%  (%zu tracker operations; alloc+free %.3f us, "
               "malloc+free %.3f us)\n",
               trackerUs, 100.0 * trackerUs / cycleUs, trackerOps, trackedPair, plainPair);
        if (BENCH_COPY_CENSUS) {
            printf("  copies                          %8.1f us = %5.1f %%  (%llu memcpy/memmove, %llu bytes, process-wide)\n",
                   copyUs, 100.0 * copyUs / cycleUs, (unsigned long long)copyCalls, (unsigned long long)copyBytes);
        } else {
            printf("  copies: not counted in sanitizer builds\n");
        }
        // Each log or trace line built reads the thread id for its header (nothing
        // else in the stack asks for it), so the census cycle, run without a sink,
        // counts the lines built for nobody.
        printf("  logging off                     %8zu lines built for no sink\n", calls["GetCurrentThreadId"]);
        printf("  logging on, to a file           %+8.1f us = %+5.1f %%  (%zu lines, %zu bytes per cycle)\n",
               loggedUs - cycleUs, 100.0 * (loggedUs - cycleUs) / cycleUs, logLines / (size_t)cycles,
               logBytes / (size_t)cycles);

        // Identification against N enrolled fingers: the list of every enrolment given
        // to the match, the last one touching (found last).
        printf("identify against N enrolled fingers (match of the held image against the list of N; CPU time)\n");
        std::vector<Bytes> tuids;
        std::vector<Bytes> users;
        double us1 = 0, usPrevious = 0;
        u32 nPrevious = 1;
        for (u32 n : {1u, 10u, 100u, 300u, 1000u}) {
            while (tuids.size() < n) {
                u32 finger = (u32)tuids.size() + 1;
                char name[16];
                snprintf(name, sizeof(name), "u%03u", finger);
                users.push_back(Bytes(name, name + strlen(name) + 1));
                tuids.push_back(stack.enrol(name, finger));
            }
            std::vector<Bytes> subs(n, Bytes(4));
            std::vector<ZelEnrollment> list(n);
            for (u32 i = 0; i < n; ++i) {
                kro::storeLe32(subs[i].data(), i + 1);
                list[i] = {{16, tuids[i].data()}, {(u32)users[i].size(), users[i].data()}, {4, subs[i].data()},
                           {16, tuids[i].data()}};
            }
            std::vector<double> times;
            for (int i = 0; i < cycles; ++i) {
                stack.capture(n);
                const double start = cpuUs();
                if (stack.match(n, list.data()) != KRO_RESULT_OK) fail("identification of the last finger", n);
                times.push_back(cpuUs() - start);
            }
            const double us = median(times);
            if (n == 1) {
                us1 = us;
                printf("%-44s %10.1f us\n", "N = 1", us);
            } else {
                printf("%-44s %10.1f us   %+7.2f us per finger added since N = %u   x%.1f of N = 1\n",
                       ("N = " + std::to_string(n)).c_str(), us, (us - usPrevious) / (n - nPrevious), nPrevious,
                       us / us1);
            }
            usPrevious = us;
            nPrevious = n;
        }

        // The first enumeration after a start, at N = 1,000: the storage module builds
        // its enrolment cache from the sensor's database.
        stack.restart();
        g_wire.records.clear();
        g_wire.on = true;
        const double enumStart = cpuUs();
        const auto enumWall = Clock::now();
        const u32 listed = stack.enumerate();
        const double enumCpu = cpuUs() - enumStart, enumWallUs = usSince(enumWall);
        g_wire.on = false;
        if (listed != tuids.size()) fail("enumeration count", listed);
        printf("first enumeration after a start, N = %zu: %10.1f ms CPU (%.1f ms wall), %zu exchanges\n", tuids.size(),
               enumCpu / 1000.0, enumWallUs / 1000.0, g_wire.records.size());
        if (stack.sensor->usb().counters().requestsBeforeReplyRead != 0) rc = 1;
    }
    std::string cleanup = std::string("rm -rf ") + dir;
    return system(cleanup.c_str()) == 0 ? rc : 1;
}
