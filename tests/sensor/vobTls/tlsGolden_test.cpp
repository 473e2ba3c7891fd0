// Golden flights: with a fixed random source every byte the client sends is known.
// The expected bytes are laid out here from the message formats; the master secret,
// key blocks and verify data are `openssl kdf ... TLS1-PRF` results (both PRF hashes),
// and the Finished records are built with OpenSSL EVP.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "tlsTestSupport.h"

namespace tlstest {
namespace {

// Client random 00..1F (first draws of the fixed source), server random 80..9F,
// session id 01..07, PSK 40..7F, identity A0..BF.
const char kClientHello[] =
    "01000039" "0303" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "07" "00000000000000" "000c" "c005c02e003d008d00a800a9" "00";
const char kServerRandom[] = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const char kIdentity[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

// openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexsecret:<00 40, 64 zero bytes,
//   00 40, PSK> -kdfopt hexseed:<"master secret", client random, server random> TLS1-PRF
const char kMasterSha256[] = "e1390829805e4971aa0cb722a55c79bac8d5d312a0fe2a90c44c5f5c53fa4c9c24c9cc86edcc4ccade40383dc2dbeb2a";
const char kMasterSha384[] = "ca24e7644f28cf14ed51b9d0088bc71f350c5577bdf3d3d57679479295282494d1c915d49bc2c488ba07b3e64d553f51";
// openssl kdf -keylen 128 ... hexsecret:<master> hexseed:<"key expansion", client random,
//   server random> (client random first, as the sensor derives it)
const char kKeyBlockSha256[] = "9b1682cc8f55dc8a3682a5d35905404a5ab5e2aef00fa163a3652a48831b09fbbe6d2fc78a1eed4e1dbd6f3e69f33843ba0816a7d75e46780ad9c5b16f6b852d8be57abeb751a2798ad7753d6d8f97e688b1969620207ea80f85579c89a07f841afeea5f4ddbda729d69493f99ac8162feef8a30fcf548bfb03df727ced027cc";
const char kKeyBlockSha384[] = "f09c706835e27a0c06bba53083d35d66384d0dd10f918cabbcea7401927bef9ad65e053c7561b99cbcd1fa5992dd81b617597480ba5c429748c92878af72b4e476f3fcfd929a534650bff437c18079fb5485de5c107612812d2fc2023ac1a97fa80e615d865b708f1eac2ee1a45bb5fa6a713f9dfc5c014cef42635bc7a3c965";

Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

Bytes serverHello(const char* suite, const char* minor) {
    return hex(std::string("0200002d") + "03" + minor + kServerRandom + "07" + "01020304050607" + suite + "00");
}

// AES-GCM record body: explicit nonce, ciphertext, tag.
Bytes gcmBody(const Bytes& key, const Bytes& fixedIv, const Bytes& explicitNonce, const Bytes& aad, const Bytes& plain) {
    Bytes nonce = concat({fixedIv, explicitNonce});
    Bytes out(plain.size());
    Bytes tag(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), (int)aad.size());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), (int)plain.size());
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return concat({explicitNonce, out, tag});
}

// AES-CBC + HMAC-SHA-256 record body: IV, then the encryption of plaintext, MAC, padding.
Bytes cbcBody(const Bytes& macKey, const Bytes& key, const Bytes& iv, const Bytes& macInput, const Bytes& plain) {
    Bytes mac(32);
    unsigned macLen = 0;
    HMAC(EVP_sha256(), macKey.data(), (int)macKey.size(), macInput.data(), macInput.size(), mac.data(), &macLen);
    size_t pad = 16 - (plain.size() + 32) % 16;
    Bytes inner = concat({plain, mac, Bytes(pad, (u8)(pad - 1))});
    Bytes out(inner.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, inner.data(), (int)inner.size());
    EVP_CIPHER_CTX_free(ctx);
    return concat({iv, out});
}

Bytes runToFlight2(hVobTls client, const Bytes& answer1, HandshakeResult* hs) {
    *hs = runScripted(client, {answer1});
    return hs->flights.size() == 2 ? hs->flights[1] : Bytes();
}

TEST_F(TlsTest, PskFlightOneIs70Bytes) {
    FixedRandom random;
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    HandshakeResult hs = runScripted(client, {});
    ASSERT_EQ(hs.flights.size(), 1u);
    EXPECT_EQ(hs.flights[0], concat({hex("44000000" "160303003d"), hex(kClientHello)}));
    EXPECT_EQ(hs.flights[0].size(), 70u);
    vobTlsUninit(client);
}

TEST_F(TlsTest, EccFlightOneIs84Bytes) {
    FixedRandom random;
    hVobTls client = newClient(pairing(tlsSecurityTypeEcc));
    HandshakeResult hs = runScripted(client, {});
    ASSERT_EQ(hs.flights.size(), 1u);
    Bytes hello = hex(kClientHello);
    hello[3] = 0x47;  // body 71: the curve and point-format extensions follow
    Bytes expected = concat({hex("44000000" "160303004b"), hello, hex("000a000400020017" "000b00020100")});
    EXPECT_EQ(hs.flights[0], expected);
    EXPECT_EQ(hs.flights[0].size(), 84u);
    vobTlsUninit(client);
}

struct GoldenCase {
    const char* suite;
    const char* minor;
    const char* keyBlock;
    const char* verifyData;  // openssl kdf ... hexsecret:<master> hexseed:<"client finished", SHA-256 of the transcript>
    bool gcm;
    size_t keyLen;
    size_t finishedRecordLen;
};

// Test names and failure lines show the row as "00a8_minor83".
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.suite << "_minor" << c.minor; }

class GoldenFlightTwo : public TlsTest, public ::testing::WithParamInterface<GoldenCase> {};

// Flight 2 of a PSK handshake under every row of the suite table: ClientKeyExchange
// (the bare identity), ChangeCipherSpec and the Finished record, byte for byte.
TEST_P(GoldenFlightTwo, MatchesTheKeySchedule) {
    const GoldenCase c = GetParam();
    FixedRandom random;
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    Bytes answer1 = record(22, concat({serverHello(c.suite, c.minor), hex("0e000000")}));
    HandshakeResult hs;
    Bytes flight2 = runToFlight2(client, answer1, &hs);
    ASSERT_EQ(hs.flights.size(), 2u);

    const Bytes kb = hex(c.keyBlock);
    const Bytes finished = concat({hex("1400000c"), hex(c.verifyData)});
    Bytes finishedRecord;
    if (c.gcm) {
        // Explicit nonce: the next eight random bytes (20..27).
        Bytes aad = hex("0000000000000000" "1603030010");
        finishedRecord = record(22, gcmBody(slice(kb, 0, c.keyLen), slice(kb, 2 * c.keyLen, 4), hex("2021222324252627"), aad, finished));
    } else {
        // IV: the next sixteen random bytes (20..2F); the MAC covers the sequence
        // number only under minor version 0x83.
        Bytes macInput = concat({std::string(c.minor) == "83" ? Bytes(8, 0) : Bytes(), hex("1603030010"), finished});
        finishedRecord = record(22, cbcBody(slice(kb, 0, 32), slice(kb, 64, 32), hex("202122232425262728292a2b2c2d2e2f"), macInput, finished));
    }
    EXPECT_EQ(finishedRecord.size(), c.finishedRecordLen);
    Bytes expected = concat({hex("44000000"), record(22, concat({hex("10000020"), hex(kIdentity)})), hex("140303000101"), finishedRecord});
    EXPECT_EQ(flight2, expected);
    vobTlsUninit(client);
}

INSTANTIATE_TEST_SUITE_P(
    PskSuites, GoldenFlightTwo,
    ::testing::Values(GoldenCase{"00a8", "83", kKeyBlockSha256, "1f4fb8d97e83334dc0679273", true, 16, 45},
                      GoldenCase{"00a9", "83", kKeyBlockSha384, "14ad992f1eca0948b36a43e6", true, 32, 45},
                      GoldenCase{"008d", "83", kKeyBlockSha256, "167afdc2cae5ffc366206a0a", false, 32, 85},
                      GoldenCase{"008d", "03", kKeyBlockSha256, "93e3cf68dcd42a34aa2c1f7b", false, 32, 85},
                      // The rows of the other families: the pre-shared key all the same,
                      // the row's protection and PRF hash.
                      GoldenCase{"c005", "83", kKeyBlockSha256, "c326b99cc9a42ff5726a4000", false, 32, 85},
                      GoldenCase{"c02e", "03", kKeyBlockSha384, "3b9cb44e4fe8c193112d15bc", true, 32, 45},
                      GoldenCase{"003d", "03", kKeyBlockSha256, "facc759e5c01dcac955997d9", false, 32, 85}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return ::testing::PrintToString(info.param); });

// The key blocks above follow from the master secrets by the PRF; checked here so that
// a typo in a pasted value cannot hide.
TEST(TlsGoldenValues, KeyBlocksFollowFromMasterSecrets) {
    auto prf = [](const char* digest, const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        Bytes labelSeed = concat({zeltest::ascii(label), seed});
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
            OSSL_PARAM_construct_octet_string("secret", const_cast<u8*>(secret.data()), secret.size()),
            OSSL_PARAM_construct_octet_string("seed", labelSeed.data(), labelSeed.size()), OSSL_PARAM_construct_end()};
        Bytes out(n);
        EVP_KDF_derive(ctx, out.data(), n, params);
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
        return out;
    };
    Bytes randoms = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    EXPECT_EQ(prf("SHA256", hex(kMasterSha256), "key expansion", randoms, 128), hex(kKeyBlockSha256));
    EXPECT_EQ(prf("SHA384", hex(kMasterSha384), "key expansion", randoms, 128), hex(kKeyBlockSha384));
    Bytes psk(64);
    for (size_t i = 0; i < 64; ++i) psk[i] = (u8)(0x40 + i);
    Bytes premaster = concat({hex("0040"), Bytes(64, 0), hex("0040"), psk});
    EXPECT_EQ(prf("SHA256", premaster, "master secret", randoms, 48), hex(kMasterSha256));
}

// The sensor's answer 2 built by hand (ChangeCipherSpec, protected server Finished)
// completes the handshake: the client's key block and transcript agree with ours.
TEST_F(TlsTest, HandBuiltServerFinishedCompletesTheHandshake) {
    FixedRandom random;
    hVobTls client = newClient(pairing(tlsSecurityTypePsk));
    const Bytes kb = hex(kKeyBlockSha256);
    const Bytes finished = concat({hex("1400000c"), hex("8bfdff57a208db5281ad5a6f")});
    Bytes macInput = concat({Bytes(8, 0), hex("1603030010"), finished});
    Bytes answer2 = concat({hex("140303000101"), record(22, cbcBody(slice(kb, 32, 32), slice(kb, 96, 32), Bytes(16, 0x5A), macInput, finished))});
    HandshakeResult hs = runScripted(client, {record(22, concat({serverHello("008d", "83"), hex("0e000000")})), answer2});
    EXPECT_EQ(hs.status, 0u);
    EXPECT_EQ(vobTlsIsInSecureSession(client), 1u);
    vobTlsUninit(client);
}

// An empty identity from pairing sends two zero bytes.
TEST_F(TlsTest, EmptyIdentitySendsTwoZeroBytes) {
    FixedRandom random;
    const Pairing& p = pairing(tlsSecurityTypePsk);
    BlobData psk = {64, const_cast<u8*>(p.psk.data())};
    BlobData none = {0, nullptr};
    hVobTls client = nullptr;
    ASSERT_EQ(vobTlsInit(&client, 0, tlsSecurityTypePsk, nullptr, p.ssKey.data(), &psk, &none, &none), 0u);
    HandshakeResult hs;
    Bytes flight2 = runToFlight2(client, record(22, concat({serverHello("00a8", "83"), hex("0e000000")})), &hs);
    ASSERT_GE(flight2.size(), 15u);
    EXPECT_EQ(slice(flight2, 4, 11), hex("1603030006" "10000002" "0000"));
    vobTlsUninit(client);
}

}  // namespace
}  // namespace tlstest
