// Sensor discovery: the first present interface of the sensor's class, waited for
// within a budget of 20 attempts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "kroResult.h"
#include "palMem.h"
#include "virtualSensor/testFirmware.h"
#include "virtualSensor/usbDevice.h"
#include "winapi/cfgmgr32.h"
#include "winapi/hooks.h"
#include "zelUtilDiscovery.h"

namespace {

std::shared_ptr<vsensor::VirtualUsbDevice> makeSensor(const char* serial) {
    vsensor::UsbDeviceConfig config;
    config.serial = serial;
    return vsensor::VirtualUsbDevice::create(config, std::make_shared<vsensor::EchoFirmware>());
}

class DiscoveryTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& sensor : sensors) sensor->remove();
        winapi::faultClear();
        winapi::faultRecord(false);
        winapi::timeScaleSet(1.0);
    }
    // The path found, or the status as text.
    std::string enumerate(u32* status) {
        char* path = nullptr;
        *status = EnumerateDevice(&path);
        std::string found = path != nullptr ? path : "";
        if (path != nullptr) PAL_MEM_FREE(path);
        return found;
    }
    size_t sizeQueries() {
        auto calls = winapi::faultRecordedCalls();
        return std::count(calls.begin(), calls.end(), std::string("CM_Get_Device_Interface_List_SizeA"));
    }
    std::vector<std::shared_ptr<vsensor::VirtualUsbDevice>> sensors;
};

TEST_F(DiscoveryTest, NoSensorGives118AfterTwentyAttempts) {
    winapi::timeScaleSet(0.05);
    winapi::faultRecord(true);
    u32 status = 0;
    EXPECT_EQ("", enumerate(&status));
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, status);
    EXPECT_EQ(20u, sizeQueries());
}

TEST_F(DiscoveryTest, ASensorArrivingLateIsFound) {
    // Twenty attempts 20 ms apart last about 400 ms; stretched five times here.
    winapi::timeScaleSet(5.0);
    sensors.push_back(makeSensor("VS0001"));
    std::thread arrival([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sensors[0]->plug();
    });
    u32 status = 1;
    std::string path = enumerate(&status);
    arrival.join();
    EXPECT_EQ(KRO_RESULT_OK, status);
    EXPECT_EQ(sensors[0]->interfacePath(), path);
}

TEST_F(DiscoveryTest, TheFirstOfTwoSensorsWins) {
    sensors.push_back(makeSensor("VS0001"));
    sensors.push_back(makeSensor("VS0002"));
    sensors[0]->plug();
    sensors[1]->plug();
    u32 status = 1;
    EXPECT_EQ(sensors[0]->interfacePath(), enumerate(&status));
    EXPECT_EQ(KRO_RESULT_OK, status);
}

TEST_F(DiscoveryTest, AListThatGrowsIsAskedForAgain) {
    sensors.push_back(makeSensor("VS0001"));
    sensors[0]->plug();
    winapi::faultRecord(true);
    winapi::faultSet("CM_Get_Device_Interface_ListA", 1, CR_BUFFER_SMALL);
    winapi::faultSet("CM_Get_Device_Interface_ListA", 1, CR_BUFFER_SMALL);
    u32 status = 1;
    EXPECT_EQ(sensors[0]->interfacePath(), enumerate(&status));
    EXPECT_EQ(KRO_RESULT_OK, status);
    EXPECT_EQ(3u, sizeQueries());
}

// The sensor is counted by the size query and gone by the list read, so the list
// comes back empty with status 0: that attempt is spent like one that found nothing,
// and the search goes on. The sensor that left never comes back here; a second one
// arrives only once the search has asked again, so only a search that went on finds
// it (whatever the load on the machine), and a search with nobody arriving spends
// its whole budget.
TEST_F(DiscoveryTest, ASensorLeavingBetweenSizeAndListCostsOneAttempt) {
    for (bool secondArrives : {true, false}) {
        SCOPED_TRACE(testing::Message() << (secondArrives ? "a second sensor arrives" : "nobody arrives"));
        // Twenty attempts 20 ms apart last about 400 ms; stretched five times here, so
        // the arrival below has time to happen within the budget.
        winapi::timeScaleSet(secondArrives ? 5.0 : 0.25);
        auto leaving = makeSensor("VS0001");
        auto arriving = makeSensor("VS0002");
        sensors = {leaving, arriving};
        leaving->plug();
        leaving->setReenumerationDelay(600000);
        leaving->leaveAfterPresenceChecks(1);
        winapi::faultRecord(true);
        std::thread arrival;
        if (secondArrives) {
            arrival = std::thread([&] {
                while (sizeQueries() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                arriving->plug();
            });
        }
        u32 status = 1;
        std::string path = enumerate(&status);
        if (arrival.joinable()) arrival.join();
        winapi::faultRecord(false);
        EXPECT_EQ(1u, leaving->counters().departures);
        if (secondArrives) {
            EXPECT_EQ(KRO_RESULT_OK, status);
            EXPECT_EQ(arriving->interfacePath(), path);
            EXPECT_LE(2u, sizeQueries());
        } else {
            EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, status);
            EXPECT_EQ("", path);
            EXPECT_EQ(20u, sizeQueries());
        }
        for (auto& sensor : sensors) sensor->remove();
        sensors.clear();
    }
}

TEST_F(DiscoveryTest, AConfigurationManagerFailureEndsTheSearchAtOnce) {
    sensors.push_back(makeSensor("VS0001"));
    sensors[0]->plug();
    winapi::faultRecord(true);
    winapi::faultSet("CM_Get_Device_Interface_ListA", 1, CR_BUFFER_SMALL);
    winapi::faultSet("CM_Get_Device_Interface_List_SizeA", 2, CR_FAILURE);
    u32 status = 0;
    EXPECT_EQ("", enumerate(&status));
    EXPECT_EQ(KRO_RESULT_GEN_OBJECT_DOESNT_EXIST, status);
    EXPECT_EQ(2u, sizeQueries());
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, EnumerateDevice(nullptr));
}

}  // namespace
