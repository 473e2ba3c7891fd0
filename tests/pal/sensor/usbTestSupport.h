// Helpers of the USB driver tests: a virtual sensor per test, the driver opened on
// it, and a capture of the debug output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kroResult.h"
#include "palDebugLog.h"
#include "palUsb.h"
#include "virtualSensor/testFirmware.h"
#include "virtualSensor/usbDevice.h"
#include "winapi/hooks.h"
#include "winapi/usbhostobject.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed = 3) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

inline Bytes echoOf(const Bytes& frame) {
    Bytes r(frame.size() + 2, 0);
    std::copy(frame.begin(), frame.end(), r.begin() + 2);
    return r;
}

// Collects every debug-output line while alive.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> guard(lock());
        text().clear();
        palDebugLogSetOutputFunc(&LogCapture::sink);
    }
    ~LogCapture() { palDebugLogSetOutputFunc(nullptr); }
    bool contains(const std::string& part) const {
        std::lock_guard<std::mutex> guard(lock());
        return text().find(part) != std::string::npos;
    }
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> guard(lock());
        size_t n = 0;
        for (size_t at = text().find(part); at != std::string::npos; at = text().find(part, at + 1)) ++n;
        return n;
    }
    std::string all() const {
        std::lock_guard<std::mutex> guard(lock());
        return text();
    }
    // Waits until some line holding `part` has been written: the way to know that
    // another thread has reached a step. The limit only keeps a broken build from
    // hanging; no outcome depends on it.
    bool waitFor(const std::string& part, int ms = 30000) const {
        std::unique_lock<std::mutex> guard(lock());
        return written().wait_for(guard, std::chrono::milliseconds(ms),
                                  [&] { return text().find(part) != std::string::npos; });
    }

private:
    static void sink(const char* line) {
        std::lock_guard<std::mutex> guard(lock());
        text() += line;
        written().notify_all();
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& written() {
        static std::condition_variable c;
        return c;
    }
    static std::string& text() {
        static std::string t;
        return t;
    }
};

// A virtual sensor for one test, taken out of the device list at the end; the time
// scale goes back to 1.
class SensorFixture : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle != nullptr) palUsbDriverClose(handle);
        handle = nullptr;
        if (host != nullptr) host->Release();
        host = nullptr;
        if (device) device->remove();
        device.reset();
        firmware.reset();
        winapi::faultClear();
        winapi::timeScaleSet(1.0);
    }

    void make(vsensor::UsbDeviceConfig config = {}, std::shared_ptr<vsensor::Firmware> fw = nullptr) {
        firmware = std::make_shared<vsensor::EchoFirmware>();
        device = vsensor::VirtualUsbDevice::create(config, fw ? fw : firmware);
        device->plug();
    }

    // Opens the device by the road; the host object road gets an access object of the
    // layer on the device's path (released at tear-down).
    u32 open(u8 interfaceId = PAL_USB_IFACE_WINUSB) {
        if (interfaceId == PAL_USB_IFACE_HOST_OBJECT && host == nullptr) {
            host = winapi::createUsbHostAccessObject(device->interfacePath().c_str());
        }
        PalUsbDriverOpenParams params = {interfaceId, host, nullptr};
        return palUsbDriverOpen(device->interfacePath().c_str(), &handle, &params);
    }

    u32 write(const Bytes& frame) {
        return palUsbDriverWrite(handle, PAL_USB_PIPE_REQUEST, 0x80004007u, 0x16, frame.data(),
                                 static_cast<u32>(frame.size()));
    }

    // Reads one reply into a buffer of `size` bytes; the status and the bytes read.
    u32 read(Bytes* out, size_t size) {
        out->assign(size, 0);
        u32 got = 0;
        u32 status =
            palUsbDriverRead(handle, PAL_USB_PIPE_REPLY, 0x80004000u, 0x17, out->data(), static_cast<u32>(size), &got);
        out->resize(status == KRO_RESULT_OK ? got : 0);
        return status;
    }

    std::shared_ptr<vsensor::EchoFirmware> firmware;
    std::shared_ptr<vsensor::VirtualUsbDevice> device;
    PalWinUsbDevice* handle = nullptr;
    IUsbHostAccess* host = nullptr;
};

// Polls until `done` holds: for states another thread reaches that announce
// themselves by nothing but a figure. The limit only keeps a broken build from hanging.
template <typename Predicate>
bool eventually(Predicate done, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Counts the callbacks of the device's event thread.
struct CallbackCounter {
    std::mutex lock;
    std::condition_variable changed;
    unsigned calls = 0;

    static void callback(void* pEventData, void* pContext) {
        CallbackCounter* self = static_cast<CallbackCounter*>(pContext);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->calls;
        self->changed.notify_all();
    }
    bool waitFor(unsigned n, int ms) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return calls >= n; });
    }
    unsigned count() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

inline u32 arm(PalWinUsbDevice* handle, CallbackCounter* counter) {
    PalUsbEventListenParams params = {&CallbackCounter::callback, counter, 0};
    return palUsbDriverIoControl(handle, KRODRV_IOCTL_DEVICE_EVENT_LISTEN, &params, PAL_USB_EVENT_LISTEN_PARAMS_SIZE,
                                 nullptr, 0, nullptr);
}

inline u32 disarm(PalWinUsbDevice* handle) {
    return palUsbDriverIoControl(handle, KRODRV_IOCTL_DEVICE_EVENT_STOP, nullptr, 0, nullptr, 0, nullptr);
}

// Request 3: the status, and the record when the status is 0.
inline u32 interruptData(PalWinUsbDevice* handle, Bytes* record) {
    record->assign(PAL_USB_INTERRUPT_DATA_SIZE, 0);
    return palUsbDriverIoControl(handle, KRODRV_IOCTL_INTERRUPT_DATA_GET, nullptr, 0, record->data(),
                                 PAL_USB_INTERRUPT_DATA_SIZE, nullptr);
}

inline Bytes record(uint8_t seq) { return {seq, 0x11, 0x22, 0x33, 0x44, 0x55, static_cast<uint8_t>(~seq)}; }

}  // namespace usbtest
