// The secure channel through the whole stack: the sensor module on the platform USB
// driver, the virtual sensor's firmware with its pairing command and TLS server.
// Pairing in both modes, sessions from the stored pairing data for every suite each
// security type can complete (certificates: the two rows with a key exchange; the
// pre-shared key: every row), resumption, resets, a lost session, and unpairing; and
// no command that needs the channel in clear on any road without a session.
#include <array>
#include <cstring>

#include "orbinHarness.h"
#include "pairingSupport.h"
#include "palCrypto.h"
#include "secureChannelChecks.h"
#include "virtualSensor/virtualSensor.h"
#include "vobTls.h"
#include "zelTest.h"

namespace orbintest {
namespace {

using pairtest::Bytes;

class SecureChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        winapi::timeScaleSet(0.01);
        ASSERT_EQ(KRO_RESULT_OK, palCryptoInitialize());
    }
    void TearDown() override {
        closeModule();
        sensor.reset();
        palCryptoUninitialize();
        winapi::faultClear();
        winapi::timeScaleSet(1.0);
    }

    static const VobModuleInterface& ops() { return vobGetModuleDef(0)->iface; }

    // flashPath empty: the flash lives in memory only.
    void makeSensor(const vsensor::FactorySettings& factory, const std::string& flashPath = "") {
        vsensor::VirtualSensorConfig config;
        config.flashInMemory = flashPath.empty();
        config.flashPath = flashPath;
        config.scenarioFromEnvironment = false;
        config.usb.reenumerationDelayMs = 0;
        config.factory = factory;
        std::string error;
        sensor = vsensor::VirtualSensor::create(config, &error);
        ASSERT_TRUE(sensor != nullptr) << error;
    }

    // A new sensor (provisioning state 3, not paired) of the mode, and the module on it
    // without pairing data.
    void openNewSensor(bool advanced) {
        vsensor::FactorySettings factory;
        factory.advancedSecurity = advanced;
        makeSensor(factory);
        openModule();
    }

    // The module on a new driver handle, with the pairing data the caller kept.
    void openModule(const Bytes& pairingData = {}) {
        PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, palUsbDriverOpen(sensor->usb().interfacePath().c_str(), &driver, &params));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnInitModule(&hModule));
        ASSERT_EQ(KRO_RESULT_OK, ops().pfnOpen(hModule, driver, &hSensor));
        if (!pairingData.empty()) {
            Bytes copy = pairingData;
            BlobData blob = {(u32)copy.size(), copy.data()};
            ASSERT_EQ(KRO_RESULT_OK, ops().pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &blob));
        }
    }
    void closeModule(u32 sendClose = 0) {
        if (hSensor != nullptr) ops().pfnClose(hSensor, sendClose);
        hSensor = nullptr;
        if (hModule != 0) ops().pfnUninitModule(hModule);
        hModule = 0;
        if (driver != nullptr) palUsbDriverClose(driver);
        driver = nullptr;
    }

    u32 initialise(int* pSteps = nullptr) {
        for (int step = 1; step <= 10; ++step) {
            ActionInfo action = {99, 99};
            const u32 result = ops().pfnInitDevice(hSensor, &action);
            if (pSteps != nullptr) *pSteps = step;
            if (result != KRO_RESULT_OK || action.action == ACTION_DONE) return result;
            if (action.action == ACTION_HARD_RESET) return KRO_RESULT_GEN_ERROR;
        }
        return KRO_RESULT_GEN_TIMEOUT;
    }

    // Pairing with the two-call size protocol; the pairing data handed out.
    Bytes pair() {
        ActionInfo action = {99, 99};
        BlobData out = {0, nullptr};
        EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_PAIR, nullptr, &out));
        Bytes data(out.length);
        out.pData = data.data();
        EXPECT_EQ(KRO_RESULT_OK, ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_PAIR, nullptr, &out));
        EXPECT_EQ(ACTION_DONE, action.action);
        data.resize(out.length);
        return data;
    }
    u32 unpair() {
        ActionInfo action = {99, 99};
        BlobData none = {0, nullptr};
        return ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_UNPAIR, nullptr, &none);
    }

    // A paired sensor and a module holding its pairing data, session established.
    Bytes pairedSession(const vsensor::FactorySettings& factory) {
        makeSensor(factory);
        openModule();
        EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());  // not paired yet
        const Bytes data = pair();
        closeModule();
        openModule(data);
        EXPECT_EQ(KRO_RESULT_OK, initialise());
        return data;
    }

    bool sensorInSession() {
        u32 inSession = 99;
        EXPECT_EQ(KRO_RESULT_OK, orbinTlsSensorSessionStatusGet(hSensor, &inSession));
        return inSession == 1;
    }
    bool hostInSession() { return hSensor->hTls != nullptr && vobTlsIsInSecureSession(hSensor->hTls) == 1; }

    // Commands through the session: the version, a register written and read back,
    // and a reply of 16 KiB (the LNA baseline). The sensor refuses commands in clear
    // while its session is up, so each success is a protected round trip.
    void roundTrips() {
        OrbinFwVersion version = {};
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdGetVersion(hSensor, &version));
        EXPECT_EQ('A', version.productId);
        const u32 value = 0xC0DE0000u + (u32)(++pokes_);
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdPoke(hSensor, 0x100, value, 0));
        u32 read = 0;
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdPeek(hSensor, 0x100, 0, &read));
        EXPECT_EQ(value, read);
        BlobData baseline = {0, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, orbinCmdLnaBaselineGet(hSensor, &baseline));
        EXPECT_GE(baseline.length, 16128u);
        orbinBlobFree(&baseline);
        EXPECT_TRUE(hostInSession());
        EXPECT_TRUE(sensorInSession());
    }

    uint32_t framesHandled() const { return sensor->snapshot().framesHandled; }
    void expectRefused() {
        expectProtectedCommandsRefused(hSensor, [this] { return framesHandled(); });
    }

    zeltest::ScopedStateDir stateDir;
    std::shared_ptr<vsensor::VirtualSensor> sensor;
    PalWinUsbDevice* driver = nullptr;
    u64 hModule = 0;
    OrbinSensorContext* hSensor = nullptr;

private:
    unsigned pokes_ = 0;
};

std::map<uint16_t, Bytes> pairingItems(const Bytes& wrapped) {
    BlobData in = {(u32)wrapped.size(), const_cast<u8*>(wrapped.data())};
    BlobData size = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, palSecureUnwrap(&in, &size, nullptr, nullptr));
    Bytes plain(size.length);
    BlobData out = {size.length, plain.data()};
    EXPECT_EQ(KRO_RESULT_OK, palSecureUnwrap(&in, &out, nullptr, nullptr));
    plain.resize(out.length);
    std::map<uint16_t, Bytes> items;
    EXPECT_TRUE(pairtest::parseContainer(plain, &items));
    return items;
}

class PairingModes : public SecureChannelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PairingModes, PairThenTalkOverTheStoredPairingThenUnpair) {
    const bool advanced = GetParam();
    openNewSensor(advanced);
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
    EXPECT_EQ(nullptr, hSensor->hTls);

    const Bytes data = pair();
    std::vector<uint16_t> tags;
    for (const auto& item : pairingItems(data)) tags.push_back(item.first);
    const std::vector<uint16_t> expected = advanced ? std::vector<uint16_t>{0, 1, 2, 3, 4} : std::vector<uint16_t>{0, 5, 6};
    EXPECT_EQ(expected, tags);

    // The next run of the host: the stored pairing data, a new session.
    closeModule();
    openModule(data);
    ASSERT_EQ(KRO_RESULT_OK, initialise());
    EXPECT_EQ(advanced ? (u32)tlsSecurityTypeEcc : (u32)tlsSecurityTypePsk, vobTlsGetSecurityType(hSensor->hTls));
    roundTrips();

    // Both sides in session: establishment sends nothing.
    const uint32_t before = framesHandled();
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsEstablishSession(hSensor));
    EXPECT_EQ(before, framesHandled());

    // Unpairing: close-notify, the sensor leaves its session, the pairing data goes.
    EXPECT_EQ(KRO_RESULT_OK, unpair());
    EXPECT_EQ(nullptr, hSensor->hTls);
    EXPECT_EQ(nullptr, hSensor->pairingData.pData);
    EXPECT_FALSE(sensorInSession());
    OrbinFwVersion version = {};
    EXPECT_EQ(KRO_RESULT_OK, orbinCmdGetVersion(hSensor, &version));  // in clear again

    // A new pairing replaces the old one: the old pairing data is refused.
    const Bytes fresh = pair();
    closeModule();
    openModule(data);
    EXPECT_NE(KRO_RESULT_OK, initialise());
    EXPECT_EQ(nullptr, hSensor->hTls);
    closeModule();
    openModule(fresh);
    ASSERT_EQ(KRO_RESULT_OK, initialise());
    roundTrips();
}

INSTANTIATE_TEST_SUITE_P(BothModes, PairingModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Advanced" : "Basic");
                         });

// The sensor checks the host's request before it pairs.
TEST_F(SecureChannelTest, TheSensorChecksThePairingRequest) {
    for (bool advanced : {true, false}) {
        SCOPED_TRACE(advanced);
        openNewSensor(advanced);
        initialise();
        auto send = [&](const Bytes& frame) {
            Bytes copy = frame;
            BlobData in = {(u32)copy.size(), copy.data()};
            BlobData out = {16, nullptr};
            ActionInfo action;
            const u32 result = ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &in, &out);
            orbinBlobFree(&out);
            return result;
        };
        // A request of the other mode's length.
        Bytes request(1 + (advanced ? 180 : 400), 0);
        request[0] = 0x93;
        EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, send(request));
        if (advanced) {
            // A host certificate that the host-signing key did not sign.
            const pairtest::EccKey host = pairtest::generateKey();
            const Bytes forged = pairtest::certificate(host, pairtest::generateKey());
            request.assign(1, 0x93);
            request.insert(request.end(), forged.begin(), forged.end());
            EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, send(request));
        } else {
            // Curve 24, then a point that is not on the curve.
            request.assign(181, 0);
            request[0] = 0x93;
            const pairtest::EccKey host = pairtest::generateKey();
            const Bytes x = pairtest::field68(host.x), y = pairtest::field68(host.y);
            std::copy(x.begin(), x.end(), request.begin() + 45);
            std::copy(y.begin(), y.end(), request.begin() + 113);
            kro::storeLe32(request.data() + 33, 24);
            kro::storeLe32(request.data() + 37, 32);
            EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, send(request));
            kro::storeLe32(request.data() + 33, 23);
            request[45] ^= 1;
            EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, send(request));
        }
        closeModule();
        sensor.reset();
    }
}

// Each firmware line and key selection has its own sensor-signing key; the host's
// built-in table holds the public half of each.
TEST_F(SecureChannelTest, EverySensorSigningKeyIsInTheHostTable) {
    struct Line {
        uint8_t major, minor;
        bool keySelection;
    };
    for (const Line& line : {Line{10, 1, false}, Line{10, 2, false}, Line{10, 1, true}}) {
        SCOPED_TRACE(std::to_string(line.minor) + (line.keySelection ? " with key selection" : ""));
        vsensor::FactorySettings factory;
        factory.major = line.major;
        factory.minor = line.minor;
        factory.keySelection = line.keySelection;
        pairedSession(factory);
        EXPECT_TRUE(hostInSession());
        closeModule();
        sensor.reset();
    }
}

// A sensor that was never paired answers a handshake with bad_certificate: the host
// is asked to pair.
TEST_F(SecureChannelTest, AnUnpairedSensorAsksTheHostToPair) {
    makeSensor(vsensor::FactorySettings());
    const Bytes plain = pairtest::serialiseContainer({{0, {0, 0}}, {5, Bytes(64, 7)}, {6, Bytes(32, 8)}});
    BlobData in = {(u32)plain.size(), const_cast<u8*>(plain.data())};
    Bytes data(plain.size() + PAL_SECURE_WRAP_DPAPI_OVERHEAD);
    BlobData out = {(u32)data.size(), data.data()};
    ASSERT_EQ(KRO_RESULT_OK, palSecureWrap(&in, &out, nullptr, nullptr, 0));
    data.resize(out.length);
    openModule(data);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
    EXPECT_TRUE(log.contains("Host has bad certificate. Need to re-pair the sensor."));
    EXPECT_EQ(nullptr, hSensor->hTls);
    // The pairing data is kept, and nothing that needs the channel goes out in clear.
    EXPECT_NE(nullptr, hSensor->pairingData.pData);
    expectRefused();
    expectOnlyListedCommandsInClear(sensor->snapshot());
}

// A sensor that was never paired gets nothing but the list, pairing included; after
// pairing, the first command that needs the channel establishes it; unpairing closes
// it again.
TEST_F(SecureChannelTest, ANewSensorGetsNothingButTheListUntilItIsPaired) {
    for (bool advanced : {true, false}) {
        SCOPED_TRACE(advanced);
        openNewSensor(advanced);
        EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
        expectRefused();
        pair();
        EXPECT_EQ(nullptr, hSensor->hTls);
        roundTrips();  // the first protected command established the session
        ASSERT_NE(nullptr, hSensor->hTls);
        EXPECT_NE(0u, vobTlsIsInSecureSession(hSensor->hTls));
        ASSERT_EQ(KRO_RESULT_OK, initialise());  // the next initialisation keeps it
        roundTrips();
        EXPECT_EQ(KRO_RESULT_OK, unpair());
        expectRefused();
        expectOnlyListedCommandsInClear(sensor->snapshot());
        closeModule();
        sensor.reset();
    }
}

// Without a session, what the host lets go out in clear, frame by frame (through
// io-control 3, the door of the storage and matcher modules): the idle time-out only
// on an SPI transport, mode words only with the module's own three updates and
// argument 0. A frame the host lets go reaches the sensor; any other is refused (204)
// before a byte is written.
TEST_F(SecureChannelTest, WithoutASessionTheHostSendsInClearOnlyWhatRunsWithoutOne) {
    openNewSensor(false);
    ASSERT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());  // not paired: no session
    ASSERT_EQ(nullptr, hSensor->hTls);
    struct Frame {
        const char* name;
        u8 transport;
        Bytes frame;
        bool sent;
    };
    // Mode words: u32 mask 0, mask 1, value 0, value 1, argument, little-endian.
    const Frame frames[] = {
        {"version", ORBIN_TRANSPORT_USB, hex("01"), true},
        {"idle time-out 200 ms, USB", ORBIN_TRANSPORT_USB, hex("57C409"), false},
        {"idle time-out 200 ms, SPI", ORBIN_TRANSPORT_SPI, hex("57C409"), true},
        {"idle time-out 200 ms, second SPI", ORBIN_TRANSPORT_SPI2, hex("57C409"), true},
        {"SBL mode set", ORBIN_TRANSPORT_USB, hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00004000" "00000000"), true},
        {"SBL mode reset", ORBIN_TRANSPORT_USB, hex("AA" "FFFFFFFF" "FFFFBFFF" "00000000" "00008000" "00000000"), true},
        {"second boot loader", ORBIN_TRANSPORT_USB, hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00000100" "00000000"),
         true},
        {"second boot loader, argument 1", ORBIN_TRANSPORT_USB,
         hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00000100" "01000000"), false},
        {"SBL reset value under the SBL set mask", ORBIN_TRANSPORT_USB,
         hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00008000" "00000000"), false},
        {"word 0 changed", ORBIN_TRANSPORT_USB, hex("AA" "FFFFFFFF" "FFFF7FFF" "00000080" "00004000" "00000000"),
         false},
        {"all of word 1", ORBIN_TRANSPORT_USB, hex("AA" "FFFFFFFF" "00000000" "00000000" "FFFFFFFF" "00000000"), false},
        {"mode words without the argument", ORBIN_TRANSPORT_USB,
         hex("AA" "FFFFFFFF" "FFFF7FFF" "00000000" "00004000"), false},
        {"register read", ORBIN_TRANSPORT_SPI, hex("07" "00010000" "00"), false},
    };
    const VobModuleInterface& iface = ops();
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        hSensor->deviceInfo.transport = f.transport;
        Bytes frame = f.frame;
        Bytes reply(64);
        BlobData in = {(u32)frame.size(), frame.data()};
        BlobData out = {(u32)reply.size(), reply.data()};
        ActionInfo action = {99, 99};
        const uint32_t before = framesHandled();
        zeltest::LogCapture log;
        const u32 result = iface.pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &in, &out);
        if (f.sent) {
            EXPECT_EQ(before + 1, framesHandled());
            EXPECT_NE(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, result);
        } else {
            EXPECT_EQ(before, framesHandled());
            EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, result);
            EXPECT_TRUE(log.contains("refused: no secure session"));
        }
    }
    hSensor->deviceInfo.transport = ORBIN_TRANSPORT_USB;
}

// The establishment a pairing waits for is tried once: when it fails, later commands
// are refused without a new attempt each (the next initialisation tries again).
TEST_F(SecureChannelTest, AFailedEstablishmentAfterPairingIsNotRepeatedByEveryCommand) {
    openNewSensor(false);
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
    pair();
    ASSERT_NE(nullptr, hSensor->pairingData.pData);
    hSensor->pairingData.pData[hSensor->pairingData.length - 1] ^= 0x01;  // no longer unwraps
    zeltest::LogCapture log;
    u32 value = 0;
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, orbinCmdPeek(hSensor, 0x100, 0, &value));
    EXPECT_TRUE(log.contains("establishing the session"));
    zeltest::LogCapture later;
    expectRefused();
    EXPECT_FALSE(later.contains("establishing the session"));
    expectOnlyListedCommandsInClear(sensor->snapshot());
}

// A paired sensor that claims a provisioning state without a channel (here a forged
// version reply) is not believed: initialisation completes with a warning and clear
// commands of the list only, everything else is refused until the host unpairs.
TEST_F(SecureChannelTest, APairedSensorClaimingAStateWithoutTheChannelGetsNothingButTheList) {
    for (uint8_t claimed : {0, 1, 4}) {
        SCOPED_TRACE(int(claimed));
        const Bytes data = pairedSession(vsensor::FactorySettings());
        closeModule();
        openModule(data);
        // Version reply data byte 35 holds the provisioning state (3) in its low bits.
        sensor->scenario().corruptReply(KROFW_CMD_GET_VERSION, 2 + 35, 3 ^ claimed);
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, initialise());
        EXPECT_EQ(claimed, hSensor->deviceInfo.provisioningState);
        EXPECT_EQ(nullptr, hSensor->hTls);
        EXPECT_TRUE(log.contains("but the host holds pairing data for it"));
        expectRefused();
        expectOnlyListedCommandsInClear(sensor->snapshot());

        // Unpaired, the host uses the sensor as it claims: commands go out in clear (and
        // this sensor, really in state 3, refuses them).
        EXPECT_EQ(KRO_RESULT_OK, unpair());
        EXPECT_EQ(nullptr, hSensor->pairingData.pData);
        const uint32_t before = framesHandled();
        u32 value = 0;
        EXPECT_EQ(KRO_RESULT_GEN_OPERATION_DENIED, orbinCmdPeek(hSensor, 0x100, 0, &value));
        EXPECT_EQ(before + 1, framesHandled());
        EXPECT_EQ(1u, sensor->snapshot().clearRefused);
        closeModule();
        sensor.reset();
    }
}

// What pairing produced lives in the sensor's flash: after a power cycle the sensor
// takes the host's stored pairing data again.
TEST_F(SecureChannelTest, PairingSurvivesAPowerCycleOfTheSensor) {
    const std::string flash = stateDir.path() + "/paired.flash";
    makeSensor(vsensor::FactorySettings(), flash);
    openModule();
    initialise();
    const Bytes data = pair();
    closeModule();
    sensor.reset();

    makeSensor(vsensor::FactorySettings(), flash);
    openModule(data);
    ASSERT_EQ(KRO_RESULT_OK, initialise());
    roundTrips();
}

TEST_F(SecureChannelTest, PairingDataThatDoesNotUnprotectAsksForPairing) {
    Bytes data = pairedSession(vsensor::FactorySettings());
    data[data.size() / 2] ^= 0x01;
    closeModule();
    openModule(data);
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
    EXPECT_TRUE(log.contains("Need to unpair the senson"));
    EXPECT_EQ(nullptr, hSensor->hTls);
}

struct SuiteCase {
    bool advanced;
    uint16_t suite;
    uint8_t minor;
    u8 keyLength;
};

// Test names and failure lines show the row as "Ecc_C005_minor83".
void PrintTo(const SuiteCase& c, std::ostream* os) {
    char name[40];
    snprintf(name, sizeof name, "%s_%04X_minor%02X", c.advanced ? "Ecc" : "Psk", c.suite, c.minor);
    *os << name;
}

class EverySuite : public SecureChannelTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(EverySuite, FullHandshakeThenCommands) {
    const SuiteCase& c = GetParam();
    vsensor::FactorySettings factory;
    factory.advancedSecurity = c.advanced;
    factory.tlsSuite = c.suite;
    factory.tlsMinorVersion = c.minor;
    pairedSession(factory);
    ASSERT_TRUE(hostInSession());
    BlobData session = {0, nullptr};
    ASSERT_EQ(KRO_RESULT_OK, orbinTlsDataGet(hSensor, &session));
    ASSERT_EQ(VOB_TLS_SESSION_DATA_LEN, session.length);
    EXPECT_EQ(c.suite, kro::loadLe16(session.pData));
    orbinBlobFree(&session, true);
    u8 keyLength = 0;
    EXPECT_EQ(KRO_RESULT_OK, orbinTlsGetSessionKeyLength(hSensor, &keyLength));
    EXPECT_EQ(c.keyLength, keyLength);
    roundTrips();
    roundTrips();
}

INSTANTIATE_TEST_SUITE_P(
    Table, EverySuite,
    ::testing::Values(SuiteCase{true, 0xC005, 0x03, 32}, SuiteCase{true, 0xC005, 0x83, 32},
                      SuiteCase{true, 0xC02E, 0x03, 32}, SuiteCase{true, 0xC02E, 0x83, 32},
                      SuiteCase{false, 0xC005, 0x03, 32}, SuiteCase{false, 0xC005, 0x83, 32},
                      SuiteCase{false, 0xC02E, 0x03, 32}, SuiteCase{false, 0xC02E, 0x83, 32},
                      SuiteCase{false, 0x003D, 0x03, 32}, SuiteCase{false, 0x003D, 0x83, 32},
                      SuiteCase{false, 0x008D, 0x03, 32}, SuiteCase{false, 0x008D, 0x83, 32},
                      SuiteCase{false, 0x00A8, 0x03, 16}, SuiteCase{false, 0x00A8, 0x83, 16},
                      SuiteCase{false, 0x00A9, 0x03, 32}, SuiteCase{false, 0x00A9, 0x83, 32}),
    [](const ::testing::TestParamInfo<SuiteCase>& info) { return ::testing::PrintToString(info.param); });

// Certificates under a row without a key-exchange operation (the RSA and PSK rows):
// the ServerHello is accepted, the ClientKeyExchange cannot be built (112), and the
// establishment answers 204 with no TLS context.
TEST_F(SecureChannelTest, CertificatesUnderARowWithoutKeyExchangeGetNoSession) {
    for (int i = 0; i < 8; ++i) {
        const uint16_t suite = std::array<uint16_t, 4>{0x003D, 0x008D, 0x00A8, 0x00A9}[i / 2];
        const uint8_t minor = i % 2 ? 0x83 : 0x03;
        SCOPED_TRACE(testing::Message() << std::hex << suite << " minor " << int(minor));
        vsensor::FactorySettings factory;
        factory.advancedSecurity = true;
        factory.tlsSuite = suite;
        factory.tlsMinorVersion = minor;
        makeSensor(factory);
        openModule();
        initialise();
        const Bytes data = pair();
        closeModule();
        openModule(data);
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER, initialise());
        EXPECT_TRUE(log.contains("pTLSClntCtx->TLSCtx.cipher_specp->pk_keyexch_funcp is null."));
        EXPECT_TRUE(log.contains("orbinTlsEstablishSession failed  with return value 112."));
        EXPECT_EQ(nullptr, hSensor->hTls);
        EXPECT_FALSE(sensorInSession());
        closeModule();
        sensor.reset();
    }
}

TEST_F(SecureChannelTest, RestoredSessionDataResumesTheSession) {
    for (bool advanced : {true, false}) {
        SCOPED_TRACE(advanced);
        vsensor::FactorySettings factory;
        factory.advancedSecurity = advanced;
        pairedSession(factory);
        BlobData session = {0, nullptr};
        ASSERT_EQ(KRO_RESULT_OK, orbinTlsDataGet(hSensor, &session));
        ASSERT_EQ(KRO_RESULT_OK, orbinTlsDataRestore(hSensor, &session));
        orbinBlobFree(&session, true);
        EXPECT_FALSE(sensorInSession());  // the replaced context said goodbye
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, orbinTlsEstablishSession(hSensor));
        EXPECT_TRUE(log.contains("TLS Session is successfully resumed!"));
        roundTrips();
        closeModule();
        sensor.reset();
    }
}

// Re-initialising resets the sensor, which ends its session: the host drops its side
// right after the reset, so the first step completes with a new session.
TEST_F(SecureChannelTest, ReinitialisingResetsAndStartsANewSession) {
    pairedSession(vsensor::FactorySettings());
    roundTrips();
    const uint32_t boots = sensor->snapshot().boots;
    int steps = 0;
    ASSERT_EQ(KRO_RESULT_OK, initialise(&steps));
    EXPECT_EQ(1, steps);
    EXPECT_GT(sensor->snapshot().boots, boots);
    roundTrips();
}

TEST_F(SecureChannelTest, AResetFromOutsideEndsTheSessionUntilTheNextInitialisation) {
    pairedSession(vsensor::FactorySettings());
    roundTrips();
    const uint64_t mark = winapi::usbArrivalCount();
    sensor->scenario().reset();
    ASSERT_EQ(0u, winapi::usbWaitArrival(sensor->usb().interfacePath().c_str(), mark, 30000));
    OrbinFwVersion version = {};
    EXPECT_NE(KRO_RESULT_OK, orbinCmdGetVersion(hSensor, &version));  // the old handle is gone
    ASSERT_EQ(KRO_RESULT_OK, initialise());
    roundTrips();
}

// A reply that fails its check ends the session; later commands are refused without
// reaching the sensor until a session is established again.
TEST_F(SecureChannelTest, AFailedUnwrapEndsTheSessionAndNothingGoesInClear) {
    pairedSession(vsensor::FactorySettings());
    roundTrips();
    sensor->scenario().corruptReply(KROFW_CMD_PEEK, 20, 0xFF, 1, true);
    u32 value = 0;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, orbinCmdPeek(hSensor, 0x100, 0, &value));
    EXPECT_EQ(nullptr, hSensor->hTls);

    const uint32_t before = framesHandled();
    OrbinFwVersion version = {};
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, orbinCmdGetVersion(hSensor, &version));
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, orbinCmdPoke(hSensor, 0x100, 1, 0));
    EXPECT_EQ(before, framesHandled());
    EXPECT_TRUE(log.contains("TLS session was lost; command refused until the session is established again."));

    ASSERT_EQ(KRO_RESULT_OK, initialise());
    roundTrips();
}

// The sensor answers the close-notify with something that is not a record: the
// context is released once (the memory listener and the sanitizers check it).
TEST_F(SecureChannelTest, ACloseNotifyAnsweredByANonRecordReleasesTheContextOnce) {
    for (bool byUnpair : {true, false}) {
        SCOPED_TRACE(byUnpair);
        pairedSession(vsensor::FactorySettings());
        ASSERT_TRUE(sensorInSession());
        sensor->usb().truncateNextReply(3);
        zeltest::LogCapture log;
        if (byUnpair) {
            EXPECT_EQ(KRO_RESULT_OK, unpair());
            EXPECT_EQ(nullptr, hSensor->hTls);
            EXPECT_EQ(nullptr, hSensor->pairingData.pData);
            OrbinFwVersion version = {};
            EXPECT_NE(KRO_RESULT_SENSOR_MALFUNCTIONED, orbinCmdGetVersion(hSensor, &version));
        } else {
            EXPECT_EQ(KRO_RESULT_OK, orbinTlsSessionClose(hSensor, 1));
            EXPECT_EQ(nullptr, hSensor->hTls);
        }
        EXPECT_TRUE(log.contains("TLS decryption failed with result. Result= 202"));
        closeModule(1);
        sensor.reset();
    }
}

// The close-notify's answer is the sensor's own close alert, a record that carries no
// command reply: closing the session, by unpairing or by a close with close-notify,
// logs the confirmation and no error. A command reply inside the session that is
// shorter than its status word keeps its error line.
TEST_F(SecureChannelTest, TheCloseNotifysAnswerIsNoCommandReply) {
    for (bool byUnpair : {true, false}) {
        SCOPED_TRACE(byUnpair);
        pairedSession(vsensor::FactorySettings());
        {
            zeltest::LogCapture log;
            sensor->scenario().truncateReply(KROFW_CMD_GET_VERSION, 1);  // inside the record
            u8 frame[] = {KROFW_CMD_GET_VERSION};
            BlobData in = {sizeof frame, frame};
            BlobData out = {64, nullptr};
            ActionInfo action;
            EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED,
                      ops().pfnIoctl(hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &in, &out));
            orbinBlobFree(&out);
            EXPECT_TRUE(log.contains("ERROR: FW command reply is too short (1 bytes)")) << log.text();
        }
        ASSERT_TRUE(sensorInSession());
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_OK, byUnpair ? unpair() : orbinTlsSessionClose(hSensor, 1));
        EXPECT_EQ(nullptr, hSensor->hTls);
        EXPECT_FALSE(sensorInSession());
        EXPECT_TRUE(log.contains("Session close confirmed by the server."));
        EXPECT_FALSE(log.contains("ERROR")) << log.text();
        closeModule();
        sensor.reset();
    }
}

TEST_F(SecureChannelTest, ASensorInSessionWithAHostThatIsNotAsksForAReset) {
    pairedSession(vsensor::FactorySettings());
    ASSERT_EQ(KRO_RESULT_OK, orbinTlsSuspendSession(hSensor, 0));  // the host forgets, the sensor does not
    EXPECT_TRUE(sensorInSession());
    hSensor->resetDone = 1;
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, orbinTlsEstablishSession(hSensor));
    EXPECT_TRUE(log.contains("Sensor is in secure session but host is not. Need to reset the sensor."));
    EXPECT_EQ(0u, hSensor->resetDone);
    EXPECT_EQ(nullptr, hSensor->hTls);
    ASSERT_EQ(KRO_RESULT_OK, initialise());
    roundTrips();
}

}  // namespace
}  // namespace orbintest
