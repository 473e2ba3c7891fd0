// The client's CertificateVerify checked with OpenSSL alone: the transcript rebuilt
// from the flights and answers on the wire (ClientHello, the server's messages, the
// client Certificate and ClientKeyExchange), its SHA-256 verified against the DER
// signature with the public key of the host certificate the client sent.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "kroBytes.h"
#include "tlsTestSupport.h"

namespace tlstest {
namespace {

uint32_t be24(const Bytes& b, size_t at) { return (uint32_t)b[at] << 16 | (uint32_t)b[at + 1] << 8 | b[at + 2]; }
size_t be16(const Bytes& b, size_t at) { return (size_t)b[at] << 8 | b[at + 1]; }

// The handshake messages of the first record at `at`, split by type.
std::vector<Bytes> messagesOfRecord(const Bytes& wire, size_t at) {
    std::vector<Bytes> messages;
    EXPECT_EQ(22, wire.at(at));
    const size_t end = at + 5 + be16(wire, at + 3);
    for (size_t p = at + 5; p + 4 <= end;) {
        const size_t length = 4 + be24(wire, p + 1);
        messages.emplace_back(wire.begin() + p, wire.begin() + p + length);
        p += length;
    }
    return messages;
}

bool opensslVerifies(const Bytes& hash, const Bytes& der, const Bytes& cert) {
    // The certificate's X and Y are little-endian 68-byte fields at 4 and 72.
    Bytes point = {0x04};
    for (int i = 31; i >= 0; --i) point.push_back(cert[4 + i]);
    for (int i = 31; i >= 0; --i) point.push_back(cert[72 + i]);
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(from);
    EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(from);
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der.data(), der.size(), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST_F(TlsTest, CertificateVerifySignsTheTranscriptWithTheHostKey) {
    for (uint16_t suite : {0xC005, 0xC02E}) {
        SCOPED_TRACE(suite);
        const Pairing& p = pairing(tlsSecurityTypeEcc);
        vsensor::TlsServerSettings settings;
        settings.suite = suite;
        vsensor::TlsServer server(p.server, settings);
        hVobTls client = newClient(p);
        const HandshakeResult result = runHandshake(client, server);
        ASSERT_EQ(0u, result.status);
        ASSERT_EQ(2u, result.flights.size());

        const Bytes clientHello(result.flights[0].begin() + 9, result.flights[0].end());
        const std::vector<Bytes> server1 = messagesOfRecord(result.answers[0], 0);
        const std::vector<Bytes> flight2 = messagesOfRecord(result.flights[1], 4);
        ASSERT_EQ(3u, server1.size());  // ServerHello, CertificateRequest, ServerHelloDone
        ASSERT_EQ(3u, flight2.size());  // Certificate, ClientKeyExchange, CertificateVerify
        EXPECT_EQ(11, flight2[0][0]);
        EXPECT_EQ(16, flight2[1][0]);
        ASSERT_EQ(15, flight2[2][0]);
        const Bytes sentCert(flight2[0].begin() + 12, flight2[0].end());
        EXPECT_EQ(p.hostCert, sentCert);

        Bytes transcript = clientHello;
        for (const Bytes& m : server1) transcript.insert(transcript.end(), m.begin(), m.end());
        transcript.insert(transcript.end(), flight2[0].begin(), flight2[0].end());
        transcript.insert(transcript.end(), flight2[1].begin(), flight2[1].end());
        Bytes hash(32);
        unsigned hashLen = 0;
        EVP_Digest(transcript.data(), transcript.size(), hash.data(), &hashLen, EVP_sha256(), nullptr);
        const Bytes signature(flight2[2].begin() + 4, flight2[2].end());
        EXPECT_TRUE(opensslVerifies(hash, signature, sentCert));
        hash[0] ^= 1;
        EXPECT_FALSE(opensslVerifies(hash, signature, sentCert));
        vobTlsUninit(client);
    }
}

}  // namespace
}  // namespace tlstest
