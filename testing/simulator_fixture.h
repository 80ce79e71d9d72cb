// A simulated bus with an INetwork on it, and devices of each generation.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/exception.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace Quorvane::Testing {

using Simulator::DeviceConfig;
using Simulator::DeviceMode;
using Simulator::Generation;
using Simulator::Packet;
using Simulator::ScriptedTask;
using Simulator::SimulatedDevice;

// Polls a session as a host does, until the upgrade has ended (bounded).
inline DeviceUpdate::DeviceUpdateState
waitForEnd(const InterfaceContract::InterfacePtr<DeviceUpdate::IDeviceUpdateSession>& session) {
    DeviceUpdate::DeviceUpdateState state{};
    for (int i = 0; i < 20000; ++i) {
        if (session->getState(&state) != 0 ||
            state.status != static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStatus::InProgress)) {
            return state;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "upgrade did not end";
    return state;
}

inline DeviceConfig deviceOf(Generation generation, std::string serialNumber) {
    auto config = Simulator::Testing::kolvo(generation, std::move(serialNumber));
    config.firmwareName = "Rundal";
    config.firmwareVersion = "1.4.2";
    if (generation == Generation::Zel7) {
        config.imageVersion = "img-9";
    }
    config.timing.rebootDelay = std::chrono::milliseconds(5);
    return config;
}

// Generation 5 keeps serial numbers as bytes: these are hexadecimal.
inline constexpr const char* Serial5 = "00A1B2C3D4E5F60718293A4B";
inline constexpr const char* Serial6 = "SIX-0006";
inline constexpr const char* Serial7 = "SEVEN-0007";

inline std::string serialFor(Generation generation) {
    switch (generation) {
    case Generation::Zel5:
        return Serial5;
    case Generation::Zel6:
        return Serial6;
    default:
        return Serial7;
    }
}

// Counts the pauses of a device search instead of sleeping through them; `onPause` runs before
// each one returns (with the 1-based pause number).
struct CountingSleep {
    std::shared_ptr<std::atomic<int>> pauses = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<long long>> totalMs = std::make_shared<std::atomic<long long>>(0);
    std::function<void(int)> onPause;
    // Real time spent per pause, for searches that wait for a restarting device.
    std::chrono::milliseconds realPause{0};
    // A pause beyond this many fails the search (0: never), so that a wait that would not end fails
    // its test instead of hanging it.
    int giveUpAfter = 0;

    void operator()(std::chrono::milliseconds duration) const {
        const int number = ++*pauses;
        *totalMs += duration.count();
        if (giveUpAfter != 0 && number > giveUpAfter) {
            throw std::runtime_error("still searching after " + std::to_string(giveUpAfter) + " pauses");
        }
        if (onPause) {
            onPause(number);
        }
        if (realPause.count() != 0) {
            std::this_thread::sleep_for(realPause);
        }
    }
};

inline CountingSleep quickSleep() {
    CountingSleep sleep;
    sleep.realPause = std::chrono::milliseconds(1);
    return sleep;
}

class SimulatorTest : public testing::Test {
  protected:
    std::shared_ptr<SimulatedDevice> plug(DeviceConfig config) { return simulator.plug(std::move(config)); }
    std::shared_ptr<SimulatedDevice> plug(Generation generation) {
        return plug(deviceOf(generation, serialFor(generation)));
    }

    // The network error `code` and text that a call must carry to its caller.
    static constexpr InterfaceContract::ExceptionCode InjectedCode = 0x8007001F;
    static constexpr const char* InjectedText = "injected: device does not respond";

    Simulator::SimulatedNetwork simulator;
    InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network = simulator.open();
};

using Simulator::Testing::raisedBy;

} // namespace Quorvane::Testing
