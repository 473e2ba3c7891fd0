// A host's end of the virtual sensor for the firmware tests: WinUSB on the bulk pipes
// and the interrupt pipe, frames written as bytes and replies read back as bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testBytes.h"
#include "virtualSensor/virtualSensor.h"
#include "winapi/fileio.h"
#include "winapi/winusb.h"

namespace vsensor {
namespace test {

using zeltest::Bytes;
using zeltest::hex;

// Frames several firmware tests send. FRAME_ACQ, flags 0x11, argument 0, acquisition
// record mode 1 with option byte 1; FRAME_FINISH.
inline const Bytes kFrameAcqMode1 = hex("80" "11000000" "00000000" "01000008" "00010000");
inline const Bytes kFrameFinish = hex("81");

// A sensor with its flash in memory and no scenario file, unless the test says so. Its
// provisioning state has no secure channel (0), so frames written by hand run in
// clear; the secure channel's tests choose a state that requires it.
inline VirtualSensorConfig memoryConfig(const std::string& serial = "VS0001") {
    VirtualSensorConfig config;
    config.usb.serial = serial;
    config.flashInMemory = true;
    config.scenarioFromEnvironment = false;
    config.factory.provisioningState = 0;
    return config;
}

class SensorLink {
public:
    explicit SensorLink(const VirtualSensorConfig& config = memoryConfig()) {
        std::string error;
        sensor = VirtualSensor::create(config, &error);
        EXPECT_TRUE(sensor != nullptr) << error;
        if (sensor && config.plug) {
            EXPECT_TRUE(open());
        }
    }
    ~SensorLink() {
        close();
        sensor.reset();
    }
    SensorLink(const SensorLink&) = delete;
    SensorLink& operator=(const SensorLink&) = delete;

    bool open() {
        close();
        file = CreateFileA(sensor->usb().interfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        if (!WinUsb_Initialize(file, &usb)) return false;
        return setTimeout(0x82, kGuardMs) && setTimeout(0x83, kGuardMs);
    }
    void close() {
        if (usb != nullptr) WinUsb_Free(usb);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        usb = nullptr;
        file = INVALID_HANDLE_VALUE;
    }
    bool setTimeout(UCHAR pipe, ULONG ms) { return WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, 4, &ms); }

    // 0, or the last error.
    DWORD write(const Bytes& frame) {
        ULONG n = 0;
        if (!WinUsb_WritePipe(usb, 0x01, const_cast<PUCHAR>(frame.data()), static_cast<ULONG>(frame.size()), &n,
                              nullptr))
            return GetLastError();
        return 0;
    }
    DWORD read(Bytes* reply, ULONG size = 70000) {
        reply->assign(size, 0);
        ULONG n = 0;
        if (!WinUsb_ReadPipe(usb, 0x82, reply->data(), size, &n, nullptr)) {
            reply->clear();
            return GetLastError();
        }
        reply->resize(n);
        return 0;
    }
    // One command: the reply bytes (empty, with a test failure, when the exchange fails).
    Bytes exchange(const Bytes& frame) {
        Bytes reply;
        EXPECT_EQ(0u, write(frame));
        EXPECT_EQ(0u, read(&reply));
        return reply;
    }
    // The reply's status word (-1 when the reply is shorter than 2 bytes).
    int status(const Bytes& frame) {
        Bytes reply = exchange(frame);
        return reply.size() < 2 ? -1 : reply[0] | reply[1] << 8;
    }
    // The next interrupt record (empty when none came within the pipe's time-out).
    Bytes interrupt() {
        Bytes record(8, 0);
        ULONG n = 0;
        if (!WinUsb_ReadPipe(usb, 0x83, record.data(), 8, &n, nullptr)) return {};
        record.resize(n);
        return record;
    }

    static constexpr ULONG kGuardMs = 20000;  // only a guard against a hang, never a clock

    std::shared_ptr<VirtualSensor> sensor;
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
};

// Little-endian pieces for frames built in tests.
inline Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline uint16_t u16At(const Bytes& b, size_t i) { return static_cast<uint16_t>(b.at(i) | b.at(i + 1) << 8); }
inline uint32_t u32At(const Bytes& b, size_t i) {
    return static_cast<uint32_t>(b.at(i) | b.at(i + 1) << 8 | b.at(i + 2) << 16) | static_cast<uint32_t>(b.at(i + 3)) << 24;
}

}  // namespace test
}  // namespace vsensor
