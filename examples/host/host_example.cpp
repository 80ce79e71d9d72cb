// A host of the QuorvaneDeviceUpdate library: loads the device network library and the device
// update library by name, opens the network on the given USB vendor ids, waits for a device,
// prints its identity and upgrades its firmware with a packed device image, drawing a progress
// line.
//
//   host_example <packed device image> <USB vendor id>...
//
// Exit status 0 when the upgrade finished, 1 on any failure (the reason goes to standard error as
// one line), 2 on wrong arguments.
#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/library.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Quorvane;
using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceUpdate::DeviceUpdateState;
using DeviceUpdate::DeviceUpdateStatus;
using DeviceUpdate::IDeviceInfo;
using InterfaceContract::inArray;
using InterfaceContract::InterfacePtr;
using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

constexpr const char* ProgramName = "host_example";
constexpr auto DeviceWaitLimit = std::chrono::seconds(10);
constexpr auto PollInterval = std::chrono::milliseconds(20);

// A library that cannot be bound is the most common setup fault; say where it belongs.
template <class T>
InterfacePtr<T> loadLibrary(const char* name) {
    InterfacePtr<T> library = InterfaceContract::LibraryLoader<T>::load(name);
    if (!library) {
        throw std::runtime_error(std::string("cannot load the library ") + name +
                                 ": it belongs in this program's folder (or on the library search path)");
    }
    return library;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uint16_t parseVendorId(const std::string& text) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value == 0 || value > 0xFFFF) {
        throw std::invalid_argument("not a USB vendor id: \"" + text + "\"");
    }
    return static_cast<std::uint16_t>(value);
}

// The first device the network shows within the wait limit.
NodeHandle waitForDevice(const InterfacePtr<INetwork>& network) {
    const auto deadline = std::chrono::steady_clock::now() + DeviceWaitLimit;
    std::vector<NodeHandle> nodes;
    for (;;) {
        raiseOnFailure(network, network->getNodes(outArray(nodes)));
        if (!nodes.empty()) {
            return nodes.front();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("no device appeared within 10 seconds");
        }
        std::this_thread::sleep_for(PollInterval);
    }
}

using InfoGetter = InterfaceContract::ExceptionCode (IDeviceInfo::*)(InterfaceContract::OutArray<char>);

std::string read(const InterfacePtr<IDeviceInfo>& info, InfoGetter getter) {
    std::string value;
    raiseOnFailure(info, (info.get()->*getter)(outArray(value)));
    return value.empty() ? "(none)" : value;
}

// Draws "Upgrade progress: N%" in place, a new line only when the percentage changes.
class ProgressLine {
  public:
    void show(double progress) {
        const int percent = static_cast<int>(progress * 100.0);
        if (percent != shown_) {
            std::cout << "\rUpgrade progress: " << percent << '%' << std::flush;
            shown_ = percent;
        }
    }

    void end() {
        if (shown_ >= 0) {
            std::cout << '\n';
            shown_ = -1;
        }
    }

  private:
    int shown_ = -1;
};

int run(const std::string& imagePath, const std::vector<DeviceNetwork::UsbDeviceFilter>& filters) {
    std::cout << "QuorvaneDeviceUpdate SDK " << HOST_EXAMPLE_SDK_VERSION << '\n';
    const std::vector<std::uint8_t> image = readFile(imagePath);

    // Held in this order and released in reverse: the session (which waits for its worker), the
    // network, then the libraries' root objects. The libraries stay loaded until the process ends.
    auto networkLibrary = loadLibrary<DeviceNetwork::ILibrary>("QuorvaneDeviceNetwork");
    auto deviceUpdate = loadLibrary<DeviceUpdate::ILibrary>("QuorvaneDeviceUpdate");
    InterfacePtr<INetwork> network;
    raiseOnFailure(networkLibrary, networkLibrary->openNetwork(inArray(filters), network.put()));
    if (!network) {
        throw std::runtime_error("the device network library opened no network");
    }

    std::cout << "Waiting for a device..." << std::endl;
    const NodeHandle node = waitForDevice(network);

    // Every interface argument carries one reference for the callee: passReference adds it.
    InterfacePtr<IDeviceInfo> info;
    raiseOnFailure(deviceUpdate, deviceUpdate->getDeviceInfo(network.passReference(), node, info.put()));
    if (!info) {
        throw std::runtime_error("the device update library gave no device info");
    }
    std::string serialNumber;
    raiseOnFailure(info, info->getHardwareSerialNumber(outArray(serialNumber)));
    std::cout << "Device: " << read(info, &IDeviceInfo::getHardwareName) << ' '
              << read(info, &IDeviceInfo::getHardwareVersion) << ", serial number " << serialNumber << '\n'
              << "Firmware: " << read(info, &IDeviceInfo::getFirmwareName) << ' '
              << read(info, &IDeviceInfo::getFirmwareVersion) << ", image version "
              << read(info, &IDeviceInfo::getImageVersion) << '\n';

    // The upgrade runs on the library's worker thread and finds the device by its serial number.
    std::cout << "Upgrading with " << imagePath << " (" << image.size() << " bytes)" << std::endl;
    InterfacePtr<DeviceUpdate::IDeviceUpdateSession> session;
    raiseOnFailure(deviceUpdate, deviceUpdate->startUpdate(network.passReference(), inArray(serialNumber),
                                                           inArray(image), session.put()));
    ProgressLine progress;
    DeviceUpdateState state{};
    do {
        std::this_thread::sleep_for(PollInterval);
        try {
            // Once the upgrade has failed, getState gives its error every time.
            raiseOnFailure(session, session->getState(&state));
        } catch (const InterfaceContract::Exception& error) {
            progress.end();
            // The session's second view tells whether the device had taken firmware: such a
            // device may be left in its bootloader and needs the upgrade run again.
            std::string where;
            DeviceUpdate::DeviceUpdateReach reach{};
            if (const auto extent = session.queryInterface<DeviceUpdate::IDeviceUpdateReach>();
                extent && extent->getReach(&reach) == 0 && reach.firmwareAccepted > 0) {
                where = " after the device had accepted " + std::to_string(reach.firmwareAccepted) + " of " +
                        std::to_string(reach.firmwareSize) + " firmware bytes";
            }
            throw InterfaceContract::Exception(error.code, "the upgrade failed" + where + ": " + error.message);
        }
        progress.show(state.progress);
    } while (state.status == static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress));
    progress.end();
    std::cout << "Upgrade finished" << std::endl;
    return 0;
}

std::string describe(const std::exception& error) {
    std::ostringstream text;
    text << ProgramName << ": " << error.what();
    if (const auto* failed = dynamic_cast<const InterfaceContract::Exception*>(&error)) {
        text << " (error code 0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << failed->code
             << ')';
    }
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << ProgramName << " <packed device image> <USB vendor id>...\n"
                  << "  e.g. " << ProgramName << " image.bin 0xF1A0 0xF1A1\n";
        return 2;
    }
    std::vector<DeviceNetwork::UsbDeviceFilter> filters;
    try {
        for (int i = 2; i < argc; ++i) {
            filters.push_back({parseVendorId(argv[i]), 0}); // product id 0: every product
        }
    } catch (const std::exception& error) {
        std::cerr << describe(error) << '\n';
        return 2;
    }
    try {
        return run(argv[1], filters);
    } catch (const std::exception& error) {
        std::cout << std::flush;
        std::cerr << describe(error) << std::endl;
        return 1;
    }
}
