// The TLS glue's checks of what it takes from outside: pairing-data items bounded
// before they reach the TLS client, session data of the wrong size, and the handle
// and pointer checks of its queries.
#include "orbinHarness.h"
#include "pairingSupport.h"
#include "palCrypto.h"
#include "zelTest.h"

namespace orbintest {
namespace {

using pairtest::Bytes;

class TlsGlueTest : public OrbinTest {
protected:
    void SetUp() override {
        OrbinTest::SetUp();
        ASSERT_EQ(KRO_RESULT_OK, palCryptoInitialize());
    }
    void TearDown() override {
        OrbinTest::TearDown();
        palCryptoUninitialize();
    }

    // Pairing data as a basic pairing leaves it, with the given items.
    static Bytes wrapped(const Bytes& psk, const Bytes& identity) {
        const Bytes plain = pairtest::serialiseContainer({{0, {0, 0}}, {5, psk}, {6, identity}});
        BlobData in = {(u32)plain.size(), const_cast<u8*>(plain.data())};
        BlobData size = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, palSecureWrap(&in, &size, nullptr, nullptr, 0));
        Bytes out(size.length);
        BlobData blob = {size.length, out.data()};
        EXPECT_EQ(KRO_RESULT_OK, palSecureWrap(&in, &blob, nullptr, nullptr, 0));
        out.resize(blob.length);
        return out;
    }

    zeltest::ScopedStateDir stateDir;
};

TEST_F(TlsGlueTest, PairingDataItemsOfTheWrongSizeMakeNoContext) {
    struct Case {
        const char* name;
        Bytes psk, identity;
    };
    const Case cases[] = {
        {"PSK of 63 bytes", Bytes(63, 1), Bytes(32, 2)},
        {"PSK of 65 bytes", Bytes(65, 1), Bytes(32, 2)},
        {"identity of 129 bytes", Bytes(64, 1), Bytes(129, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fw = std::make_shared<ScriptedFirmware>();
        fw->provisioningState = 3;
        fw->flags22 = 0x04;  // no advanced security: the pre-shared key
        makeDevice();
        openSensor();
        Bytes data = wrapped(c.psk, c.identity);
        BlobData blob = {(u32)data.size(), data.data()};
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
        EXPECT_TRUE(log.contains("Failed to get VOB_STORAGE_PSK_ID with return value 111."));
        EXPECT_TRUE(log.contains("orbinTlsInitCtx failed."));
        EXPECT_EQ(nullptr, hSensor->hTls);
        EXPECT_TRUE(fw->framesOf(0x44).empty());
        closeAll();
    }
}

TEST_F(TlsGlueTest, QueriesCheckTheirArguments) {
    openInitialised();
    u32 flag = 99;
    u8 length = 99;
    BlobData data = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsHostSessionStatusGet(nullptr, &flag));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, orbinTlsHostSessionStatusGet(hSensor, nullptr));
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsHostSessionStatusGet(hSensor, &flag));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsGetSessionKeyLength(hSensor, nullptr));
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsGetSessionKeyLength(hSensor, &length));
    EXPECT_EQ(99, length);  // no context: left alone
    EXPECT_EQ(KRO_RESULT_GEN_INVALID, orbinTlsDataGet(hSensor, &data));
    EXPECT_EQ(0u, orbinTlsIsCloseAlertSent(hSensor));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsSuspendSession(nullptr, 0));
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsSessionClose(nullptr, 1));
    // Session data is read only when it has the session data's size.
    for (u32 size : {0u, 5u, 60u, 62u}) {
        Bytes bytes(size + 1, 1);
        BlobData blob = {size, bytes.data()};
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsDataRestore(hSensor, &blob));
    }
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, orbinTlsDataRestore(hSensor, nullptr));
}

}  // namespace
}  // namespace orbintest
