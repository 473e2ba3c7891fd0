// Test doubles for the engine and utility calls the console makes: each wrapped call
// (the linker's --wrap, see tests/CMakeLists.txt) goes to its hook when one is set,
// else to the real function. ConsoleTest clears the hooks around every test and gives
// each test a console context, an input stream and captured standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engTest.h"

namespace consoletest {

struct ConsoleFakes {
    std::function<u32(ZelDevice*, ActionInfo*, BlobData*, BlobData*)> securityDoPair;
    std::function<u32(ZelDevice*, ActionInfo*, BlobData*, BlobData*)> securityUnPair;
    std::function<u32(ZelDevice*, BlobData*, BlobData*, BlobData**, u32*, u32)> stgGetSubidList;
    std::function<u32(ZelDevice*, BlobData*, BlobData*, BlobData*, BlobData**, u32*)> stgGetTuidList;
    std::function<u32(ZelDevice*, BlobData*, BlobData**, u32*)> getEnrolledUserList;
    std::function<u32(ZelDevice*, ZelDeviceInfo*)> deviceInfoGet;
    std::function<u32(ZelDevice*, ActionInfo*, BlobData*, BlobData*)> deviceUpdateProcess;
    std::function<u32(ZelDevice*, BlobData*, ActionInfo*)> deviceEventReadData;
    std::function<u32(ZelDevice*, u32)> deviceEventConfigure;
    std::function<u32(ZelDevice*, u32*)> deviceGetEventConfig;
    std::function<u32(ZelDevice*, u32, PalUsbEventCallback, void*)> deviceEnableCallback;
    std::function<u32(ZelDevice*, u32)> deviceDisableCallback;
    std::function<u32(ZelUtilSession*, u32, ZelCaptureInfo*, BlobData*, u32, ZelUtilCaptureCallback, void*)>
        utilCaptureImage;
    std::function<u32(ZelUtilSession*, u32)> utilStopCapture;
    std::function<u32(ZelUtilSession*)> utilSessionDeviceReset;
    std::function<u32(ZelDevice*, u32, BlobData*)> getParamBlob;
    std::function<u32(ZelDevice*, BlobData*, BlobData*)> stgGetCommonProperty;
    std::function<u32(ZelDevice*, BlobData*, BlobData*, BlobData*)> stgGetTemplateProperty;
    std::function<u32(ZelDevice*, BlobData*)> stgOpen;
    std::function<u32(ZelDevice*)> stgClose;
    std::function<u32(ZelDevice*, ZelDeviceCapabilities*)> deviceCapabilityGet;
    std::function<u32(ZelDevice*, BlobData*, BlobData*)> stgSetCommonProperty;
};

ConsoleFakes& fakes();

// A tracked list of blobs as the engine hands them out (entries' data and the array
// are separate allocations the caller frees).
BlobData* makeBlobList(const std::vector<std::vector<u8>>& entries);
std::vector<u8> le32Bytes(u32 value);
// The registry's "PairingData" (up to 32 bytes); "" when there is none, "?" when the
// read fails.
std::string storedPairingData();

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // inputStream reads this text from here on.
    void setInput(const std::string& text);
    // Standard output since the test began (or since the last call).
    std::string output();
    // True when the event is set now (a zero wait succeeds).
    static bool isSet(PalSyncObject* event);

    AppContext ctx;
    // A device handle the fakes recognise; the real engine is never given it.
    ZelDevice* const fakeDevice = reinterpret_cast<ZelDevice*>(0x5a5a0000);

private:
    FILE* stream_ = nullptr;
    std::string input_;
    FILE* out_ = nullptr;
    char* outBuffer_ = nullptr;
    size_t outSize_ = 0;
    size_t outTaken_ = 0;
};

}  // namespace consoletest
