// crypt32: DER ECDSA signatures, data protection under the per-user key file, memory protection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testBytes.h"
#include "winapi/hooks.h"
#include "winapi/kernel32.h"
#include "winapi/wincrypt.h"
#include "zelTest.h"

using zeltest::Bytes;
using zeltest::hex;

namespace {

// ---- DER ECDSA signatures ---------------------------------------------------

Bytes encode(Bytes rLe, Bytes sLe) {
    // Builds the signature from two little-endian integers. An empty vector is passed as a null
    // pointer with a zero count, which the "zero" case below uses for r.
    CERT_ECC_SIGNATURE sig = {{DWORD(rLe.size()), rLe.empty() ? nullptr : rLe.data()},
                              {DWORD(sLe.size()), sLe.empty() ? nullptr : sLe.data()}};
    // This follows the two-call size protocol. The first call has no output buffer and only
    // reports the needed size in size; the second fills a buffer of exactly that size.
    DWORD size = 0;
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, &sig, nullptr, &size));
    Bytes out(size);
    EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, &sig, out.data(), &size));
    // The second call must report the same size it asked for, so a trailing byte left unwritten
    // would show up here.
    EXPECT_EQ(size, out.size());
    return out;
}

// Decoded r and s (little-endian), or the failure's last error.
bool decode(const Bytes& der, Bytes* r, Bytes* s, DWORD* error) {
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, der.data(), DWORD(der.size()), 0, nullptr, &size)) {
        *error = GetLastError();
        return false;
    }
    // The decoded structure is written at the start of this buffer, so the buffer is allocated as
    // 64-bit words to give it 8-byte alignment. (size + 7) / 8 rounds up: a needed size of 35
    // gives 5 words, which is 40 bytes.
    std::vector<uint64_t> storage((size + 7) / 8);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, der.data(), DWORD(der.size()), 0, storage.data(),
                           &size)) {
        *error = GetLastError();
        return false;
    }
    // r and s are copied out while storage is still alive, because their pointers are read from
    // the decoded buffer.
    const auto* sig = reinterpret_cast<const CERT_ECC_SIGNATURE*>(storage.data());
    r->assign(sig->r.pbData, sig->r.pbData + sig->r.cbData);
    s->assign(sig->s.pbData, sig->s.pbData + sig->s.cbData);
    return true;
}

// Each case encodes r and s, compares the result with the exact DER bytes, and decodes them back.
// In "high zero bytes dropped", r {01,00,00} is the value 1, encoded 02 01 01, and s {00,02,00} is
// 0x0200, encoded 02 02 02 00. The sequence length is then 7, and s comes back as {00,02}.
TEST(CryptEccSignature, EncodesMinimalDerAndDecodesItBack) {
    // big66 is 66 bytes whose most significant byte is 0x80. Its DER integer is tag 02 and length
    // 0x43 = 67, then a zero byte that keeps the value positive, then 0x80 and the 65 bytes of
    // 0x11 in big-endian order.
    Bytes big66(66, 0x11);
    big66.back() = 0x80;  // top byte (little-endian last) has its high bit set
    Bytes big66Der = {0x02, 0x43, 0x00, 0x80};
    for (int i = 0; i < 65; ++i) big66Der.push_back(0x11);
    struct Case {
        const char* what;
        Bytes r, s;  // little-endian
        Bytes der;
        Bytes rBack, sBack;
    };
    // In "high bit gets a zero byte", r {80} becomes 02 02 00 80 so the integer stays
    // non-negative. In "zero", both an empty r and a two-byte zero s encode as 02 01 00, and both
    // decode to a single zero byte.
    const Case cases[] = {
        {"small", {0x01}, {0x7f}, hex("3006020101" "02017f"), {0x01}, {0x7f}},
        {"high bit gets a zero byte", {0x80}, {0xff, 0x01}, hex("3008020200800202" "01ff"), {0x80}, {0xff, 0x01}},
        {"high zero bytes dropped", {0x01, 0x00, 0x00}, {0x00, 0x02, 0x00}, hex("30070201010202" "0200"), {0x01},
         {0x00, 0x02}},
        {"zero", {}, {0x00, 0x00}, hex("3006020100020100"), {0x00}, {0x00}},
        {"long form length", big66, big66, [&] {
             // Each integer takes 2 + 67 = 69 bytes, so the sequence holds 138 = 0x8a bytes. A
             // length above 127 needs the long form 0x81 0x8a.
             Bytes d = {0x30, 0x81, 0x8a};
             d.insert(d.end(), big66Der.begin(), big66Der.end());
             d.insert(d.end(), big66Der.begin(), big66Der.end());
             return d;
         }(),
         big66, big66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode(c.r, c.s), c.der);
        Bytes r, s;
        DWORD error = 0;
        // ASSERT ends the whole test on a decode failure and prints the last error in hex, since
        // the comparisons below would mean nothing.
        ASSERT_TRUE(decode(c.der, &r, &s, &error)) << std::hex << error;
        EXPECT_EQ(r, c.rBack);
        EXPECT_EQ(s, c.sBack);
    }
}

// Each malformed input must fail with a specific last error. Broken structure gives
// CRYPT_E_ASN1_CORRUPT, input that ends early gives CRYPT_E_ASN1_EOD, and a wrong tag gives
// CRYPT_E_ASN1_BADTAG. For example, "non-minimal length" writes the length 6 in long form as 81
// 06.
TEST(CryptEccSignature, DecodeRefusesWhatIsNotStrictDer) {
    struct Case {
        const char* what;
        Bytes der;
        long error;
    };
    const Case cases[] = {
        {"negative integer", hex("3006020180020101"), CRYPT_E_ASN1_CORRUPT},
        {"non-minimal integer", hex("300702020001020101"), CRYPT_E_ASN1_CORRUPT},
        {"empty integer", hex("30050200020101"), CRYPT_E_ASN1_CORRUPT},
        {"byte after the sequence", hex("300602010102010100"), CRYPT_E_ASN1_CORRUPT},
        {"third integer inside", hex("3009020101020101020101"), CRYPT_E_ASN1_CORRUPT},
        {"non-minimal length", hex("30810602010102010101"), CRYPT_E_ASN1_CORRUPT},
        {"indefinite length", hex("3080020101020101"), CRYPT_E_ASN1_CORRUPT},
        {"truncated", hex("30060201010201"), CRYPT_E_ASN1_EOD},
        {"length beyond the input", hex("3007020101020101"), CRYPT_E_ASN1_EOD},
        {"not a sequence", hex("3106020101020101"), CRYPT_E_ASN1_BADTAG},
        {"not an integer", hex("3006030101020101"), CRYPT_E_ASN1_BADTAG},
        {"empty", {}, CRYPT_E_ASN1_EOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r, s;
        DWORD error = 0;
        EXPECT_FALSE(decode(c.der, &r, &s, &error));
        // error is the value decode captured right after the failing call, before any other call
        // could change the last error.
        EXPECT_EQ(error, DWORD(c.error));
    }
}

// Checks a buffer that is one byte too small. r = 1 and s = 2 encode as 30 06 02 01 01 02 01 02,
// which is 8 bytes, so a claimed size of 7 must fail with ERROR_MORE_DATA. The call must report 8
// and leave every 0xee byte unwritten.
TEST(CryptEccSignature, SizeProtocol) {
    Bytes r = {1}, s = {2};
    CERT_ECC_SIGNATURE sig = {{1, r.data()}, {1, s.data()}};
    Bytes out(8, 0xee);
    DWORD size = 7;
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, &sig, out.data(), &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(out, Bytes(8, 0xee));

    // Decoding needs the structure plus one byte each for r and s. Claiming one byte less must
    // fail even though storage really holds 64 bytes, so only the declared size counts.
    const Bytes der = hex("3006020101020102");
    size = sizeof(CERT_ECC_SIGNATURE) + 1;
    std::vector<uint64_t> storage(8);
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_ECC_SIGNATURE, der.data(), DWORD(der.size()), 0,
                                   storage.data(), &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, sizeof(CERT_ECC_SIGNATURE) + 2);
}

// ---- Data protection --------------------------------------------------------

Bytes pattern(size_t n) {
    // Byte i is the low 8 bits of i * 31 + 7, giving 7, 38, 69 for i = 0, 1, 2. Because 31 is odd,
    // the values repeat only every 256 bytes, so misplaced bytes within that span show up as
    // mismatches.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
    return b;
}

// Seals in with the optional entropy and copies the result out. The sealed buffer is released with
// LocalFree, which returns null on success. On failure the function returns false without touching
// out and leaves the last error for the caller.
bool protect(const Bytes& in, Bytes* out, DATA_BLOB* entropy = nullptr) {
    DATA_BLOB input = {DWORD(in.size()), const_cast<uint8_t*>(in.data())}, sealed = {};
    if (!CryptProtectData(&input, nullptr, entropy, nullptr, nullptr, 0, &sealed)) return false;
    out->assign(sealed.pbData, sealed.pbData + sealed.cbData);
    EXPECT_EQ(LocalFree(sealed.pbData), nullptr);
    return true;
}

// Unseal; the last error on failure.
bool unprotect(const Bytes& in, Bytes* out, DWORD* error, DATA_BLOB* entropy = nullptr) {
    DATA_BLOB input = {DWORD(in.size()), const_cast<uint8_t*>(in.data())}, plain = {};
    if (!CryptUnprotectData(&input, nullptr, entropy, nullptr, nullptr, 0, &plain)) {
        *error = GetLastError();
        return false;
    }
    out->assign(plain.pbData, plain.pbData + plain.cbData);
    EXPECT_EQ(LocalFree(plain.pbData), nullptr);
    return true;
}

TEST(CryptProtectData, RoundTripsEverySizeWithFixedOverhead) {
    // Each ScopedStateDir gives the test its own directory, where dpapi.key is found after
    // sealing.
    zeltest::ScopedStateDir state;
    // The sizes cover empty input, one byte, each side of a 16-byte boundary, two blocks, and
    // 70000, which is more than 16 bits can count. The sealed size must always be exactly n plus
    // the fixed overhead, so no padding depends on n.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 32u, 1000u, 70000u}) {
        SCOPED_TRACE(n);
        Bytes sealed, again, back;
        ASSERT_TRUE(protect(pattern(n), &sealed));
        EXPECT_EQ(sealed.size(), n + DPAPI_SEALED_OVERHEAD);
        EXPECT_LE(DPAPI_SEALED_OVERHEAD, 256u);
        ASSERT_TRUE(protect(pattern(n), &again));
        EXPECT_NE(sealed, again);  // fresh nonce every time
        DWORD error = 0;
        ASSERT_TRUE(unprotect(sealed, &back, &error)) << std::hex << error;
        EXPECT_EQ(back, pattern(n));
    }
    // The key file: 32 bytes, owner-only, made once.
    struct stat st;
    ASSERT_EQ(stat((state.path() + "/dpapi.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CryptProtectData, AnyChangeOrOtherEntropyFails) {
    zeltest::ScopedStateDir state;
    Bytes sealed;
    ASSERT_TRUE(protect(pattern(40), &sealed));
    struct Case {
        const char* what;
        Bytes blob;
    };
    std::vector<Case> cases;
    // The offsets assume a 32-byte overhead laid out as a 4-byte format tag, a 12-byte nonce, the
    // ciphertext and a 16-byte tag. Sealing 40 bytes gives 72, with ciphertext at 16..55 and the
    // tag at 56..71. Flipping one bit anywhere must fail with ERROR_INVALID_DATA.
    for (auto [what, offset] : {std::pair<const char*, size_t>{"format tag", 0}, {"nonce", 4}, {"ciphertext", 16},
                                {"last ciphertext byte", 55}, {"tag", 56}, {"last tag byte", 71}}) {
        Bytes b = sealed;
        b[offset] ^= 0x01;
        cases.push_back({what, b});
    }
    cases.push_back({"one byte short", Bytes(sealed.begin(), sealed.end() - 1)});
    Bytes longer = sealed;
    longer.push_back(0);
    cases.push_back({"one byte more", longer});
    // 31 bytes is one less than the overhead, so this blob cannot hold even an empty plaintext.
    cases.push_back({"shorter than the overhead", Bytes(sealed.begin(), sealed.begin() + 31)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes back;
        DWORD error = 0;
        EXPECT_FALSE(unprotect(c.blob, &back, &error));
        EXPECT_EQ(error, DWORD(ERROR_INVALID_DATA));
    }

    Bytes secret = {1, 2, 3};
    // entropy points into secret, so changing secret[2] below changes the entropy passed to
    // unprotect without rebuilding the blob.
    DATA_BLOB entropy = {3, secret.data()};
    ASSERT_TRUE(protect(pattern(20), &sealed, &entropy));
    Bytes back;
    DWORD error = 0;
    // A blob sealed with entropy must fail without it and fail with one byte changed. It must open
    // only with the same three bytes.
    EXPECT_FALSE(unprotect(sealed, &back, &error));
    secret[2] = 4;
    EXPECT_FALSE(unprotect(sealed, &back, &error, &entropy));
    secret[2] = 3;
    EXPECT_TRUE(unprotect(sealed, &back, &error, &entropy));
    EXPECT_EQ(back, pattern(20));
}

TEST(CryptProtectData, AnotherKeyFileCannotUnseal) {
    Bytes sealed;
    {
        // The first state directory and its key are gone when this block ends. The second
        // directory starts without that key, so unsealing must fail as if the blob were damaged.
        zeltest::ScopedStateDir first;
        ASSERT_TRUE(protect(pattern(64), &sealed));
    }
    zeltest::ScopedStateDir second;
    Bytes back;
    DWORD error = 0;
    EXPECT_FALSE(unprotect(sealed, &back, &error));
    EXPECT_EQ(error, DWORD(ERROR_INVALID_DATA));
}

// A key file of the wrong size is damaged: kept aside whole, and a new key serves.
TEST(CryptProtectData, KeyFileOfTheWrongSizeIsSetAsideAndANewOneMade) {
    // The damaged contents are empty, 9 bytes and 33 bytes. These cover each side of 32, plus a
    // file that exists but is empty, which is a different case from no file.
    for (const std::string& damaged : {std::string(), std::string("too short"), std::string(33, 'k')}) {
        SCOPED_TRACE(damaged.size());
        zeltest::ScopedStateDir state;
        // The file is written before the first protect, so loading the key meets the damaged file.
        std::ofstream(state.path() + "/dpapi.key", std::ios::binary) << damaged;
        Bytes sealed, back;
        DWORD error = 0;
        ASSERT_TRUE(protect(pattern(8), &sealed));
        ASSERT_TRUE(unprotect(sealed, &back, &error));
        // There must be exactly one set-aside file holding the damaged bytes unchanged, and a
        // fresh 32-byte key in the usual place.
        const std::vector<std::string> aside = zeltest::namesStartingWith(state.path(), "dpapi.key.damaged-");
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream in(state.path() + "/" + aside[0], std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
        struct stat st;
        ASSERT_EQ(stat((state.path() + "/dpapi.key").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 32);
    }
}

// Temporary key files that a process killed while making the key left behind go at the
// first load of the key; nothing else does.
TEST(CryptProtectData, StaleTemporaryKeyFilesAreRemoved) {
    zeltest::ScopedStateDir state;
    // Only names of the form dpapi.key.tmp.<decimal number>.<eight lowercase hex digits> are
    // removed. A non-numeric middle part, seven hex digits, upper-case hex, or a set-aside damaged
    // key all stay. Each file holds 32 bytes, so content alone marks none of them as removable.
    const std::pair<const char*, bool> files[] = {
        {"dpapi.key.tmp.4242.0a1b2c3d", true}, {"dpapi.key.tmp.1.ffffffff", true},
        {"dpapi.key.tmp.x.0a1b2c3d", false},   {"dpapi.key.tmp.4242.0a1b2c3", false},
        {"dpapi.key.tmp.4242.0A1B2C3D", false}, {"dpapi.key.damaged-20240101-000000", false},
    };
    for (const auto& file : files) std::ofstream(state.path() + "/" + file.first) << std::string(32, 's');
    Bytes sealed;
    ASSERT_TRUE(protect(pattern(8), &sealed));
    // The flag is true for files that are expected to be gone.
    for (const auto& file : files)
        EXPECT_EQ(std::filesystem::exists(state.path() + "/" + file.first), !file.second) << file.first;
}

TEST(CryptProtectData, FaultHookFailsTheCall) {
    zeltest::ScopedStateDir state;
    // A count of 1 arms the fault for the first call after it. protect then returns false, with
    // the injected error as the last error.
    winapi::faultSet("CryptProtectData", 1, ERROR_NOT_ENOUGH_MEMORY);
    Bytes sealed;
    EXPECT_FALSE(protect(pattern(8), &sealed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    // Clearing at the end keeps an armed fault from leaking into later tests in this process.
    winapi::faultClear();
}

// ---- Memory protection ------------------------------------------------------

TEST(CryptProtectMemory, RoundTripsInPlaceAndHidesRepeatedBlocks) {
    zeltest::ScopedStateDir state;
    for (DWORD scope : {CRYPTPROTECTMEMORY_SAME_PROCESS, CRYPTPROTECTMEMORY_CROSS_PROCESS,
                        CRYPTPROTECTMEMORY_SAME_LOGON}) {
        SCOPED_TRACE(scope);
        // For each of the three scopes, 48 bytes of one repeated value are encrypted in place. The
        // three identical 16-byte plaintext blocks must not give identical ciphertext blocks, and
        // unprotecting must restore the bytes.
        Bytes buffer(48, 0x42);
        ASSERT_TRUE(CryptProtectMemory(buffer.data(), 48, scope));
        EXPECT_NE(buffer, Bytes(48, 0x42));
        EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + 16), Bytes(buffer.begin() + 16, buffer.begin() + 32));
        ASSERT_TRUE(CryptUnprotectMemory(buffer.data(), 48, scope));
        EXPECT_EQ(buffer, Bytes(48, 0x42));
    }
}

// Buffers beyond one 1 MiB unit: each unit has its own tweak.
TEST(CryptProtectMemory, UnitsOfALongBufferDifferAndRoundTrip) {
    // The same 16 bytes sit at the start of each 1 MiB unit and in the 16-byte tail. Equal output
    // would mean the units share a tweak, so unit 0 is compared with unit 1 and with the tail at 2
    // MiB.
    const size_t unit = size_t(1) << 20;
    Bytes buffer(2 * unit + 16, 0x42);
    ASSERT_TRUE(CryptProtectMemory(buffer.data(), DWORD(buffer.size()), CRYPTPROTECTMEMORY_SAME_PROCESS));
    const Bytes first(buffer.begin(), buffer.begin() + 16);
    EXPECT_NE(first, Bytes(buffer.begin() + unit, buffer.begin() + unit + 16));
    EXPECT_NE(first, Bytes(buffer.begin() + 2 * unit, buffer.end()));
    ASSERT_TRUE(CryptUnprotectMemory(buffer.data(), DWORD(buffer.size()), CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(buffer, Bytes(2 * unit + 16, 0x42));
}

TEST(CryptProtectMemory, RefusesPartialBlocksAndUnknownScopes) {
    Bytes buffer(24, 0x42);
    // 24 bytes is not a multiple of the 16-byte block, so the call fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(CryptProtectMemory(buffer.data(), 24, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A scope value outside the three known ones is refused in the same way.
    EXPECT_FALSE(CryptProtectMemory(buffer.data(), 16, 3));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Neither refused call may write to the buffer.
    EXPECT_EQ(buffer, Bytes(24, 0x42));
}

}  // namespace
