// What the host layer's tests share: simulated devices, pacing whose lines and pauses are
// recorded, and both libraries in process (the simulator behind the device network library's root
// interface, and the device update library's own root object).
#pragma once

#include <quorvane/device_network/remaps.h>
#include <quorvane/device_update/library.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/testing/simulator_fixture.h>
#include <quorvane/upgrade_host/device_waits.h>
#include <quorvane/upgrade_host/library_connection.h>
#include <quorvane/upgrade_host/pacing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace Quorvane::Testing {

using UpgradeHost::LibraryLoaders;

// The device network library's root over an in-process simulated network; remembers the filters
// each network was opened with.
class SimulatorLibrary final : public InterfaceContract::InterfacedObject {
  public:
    explicit SimulatorLibrary(Simulator::SimulatedNetwork& simulator,
                              std::vector<DeviceNetwork::UsbDeviceFilter>& filters)
        : simulator_(simulator), filters_(filters) {}

    void openNetwork(InterfaceContract::InArray<DeviceNetwork::UsbDeviceFilter> filters,
                     DeviceNetwork::INetwork** network) {
        filters_ = InterfaceContract::toVector(filters);
        InterfaceContract::writeOut(network, simulator_.open(filters_));
    }

  private:
    ~SimulatorLibrary() override = default;
    Simulator::SimulatedNetwork& simulator_;
    std::vector<DeviceNetwork::UsbDeviceFilter>& filters_;
    InterfaceContract::Remap<DeviceNetwork::ILibrary, SimulatorLibrary> library_{this};
};

class HostTest : public SimulatorTest {
  protected:
    // A recorded pause lasts at most a millisecond (enough to let the simulator and the library's
    // worker move), and runs `onPause` with its 1-based number first, so a test can change the
    // devices at that point.
    void pause(std::chrono::milliseconds duration) {
        pauses.push_back(duration);
        if (onPause) {
            onPause(static_cast<int>(pauses.size()));
        }
        std::this_thread::sleep_for(std::min(duration, std::chrono::milliseconds(1)));
    }

    // Pauses recorded, lines told on `out`.
    UpgradeHost::Pacing pacing() {
        return {[this](std::chrono::milliseconds duration) { pause(duration); },
                [this](std::string_view line) { out << line << '\n'; }};
    }

    LibraryLoaders loaders() {
        return {[this] {
                    return InterfaceContract::createInterface<DeviceNetwork::ILibrary, SimulatorLibrary>(simulator,
                                                                                                         openedWith);
                },
                [] { return InterfaceContract::createInterface<DeviceUpdate::ILibrary, DeviceUpdate::Library>(); }};
    }

    // The device waits over the simulated network, with the device update library's code in
    // process.
    UpgradeHost::DeviceWaits waits() {
        return UpgradeHost::DeviceWaits(
            simulator.open(), InterfaceContract::createInterface<DeviceUpdate::ILibrary, DeviceUpdate::Library>(),
            pacing());
    }

    // Pauses of one length.
    int pausesOf(std::chrono::milliseconds duration) const {
        return static_cast<int>(std::count(pauses.begin(), pauses.end(), duration));
    }

    std::ostringstream out;
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void(int)> onPause;
    std::vector<DeviceNetwork::UsbDeviceFilter> openedWith;
};

} // namespace Quorvane::Testing
