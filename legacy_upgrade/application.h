// The driver of LegacyUpgrade: waits for the awaited device and brings it up to date in two
// steps, the firmware through the device update library (Step 2) and the flash image through the
// write-memory task (Step 3).
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/legacy_upgrade/console.h>
#include <quorvane/legacy_upgrade/progressbar_drawer.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quorvane::LegacyUpgrade {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

// How the driver binds its two libraries. The program loads them by file name; a library that
// cannot be loaded gives null.
struct LibraryLoaders {
    std::function<InterfacePtr<DeviceNetwork::ILibrary>()> deviceNetwork;
    std::function<InterfacePtr<DeviceUpdate::ILibrary>()> deviceUpdate;

    // "QuorvaneDeviceNetwork" and "QuorvaneDeviceUpdate", beside the program or on the platform's
    // search path.
    static LibraryLoaders byFileName();
};

class Application {
  public:
    explicit Application(Console console = Console::standard(), LibraryLoaders loaders = LibraryLoaders::byFileName());
    // Releases the device update library, then the network, then the device network library.
    ~Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The whole run: "Upgrade success" and 0, or "Upgrade FAILED!" and -1 (with the reason on the
    // error stream); then waits for a key.
    int run();
    // The stages of an upgrade, from the banner to the rest after Step 3. Failures are raised.
    void upgrade();

    // Loads the device network library, opens a network restricted to the device family's two
    // vendor ids, and loads the device update library; raises when a library cannot be loaded.
    void connect();

    // Step 2: installs the packed image on the device with this serial number, drawing progress
    // until the session has ended (finished or failed). An error reported by the session is raised.
    void installPackedImage(InterfacePtr<INetwork> network, std::string serialNumber,
                            InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate, std::vector<std::uint8_t> image);

    ProgressbarDrawer makeProgressbarDrawer() const { return ProgressbarDrawer(console_); }

    // The waits have no time limit. While the network's change counter stays the same they read
    // it again at once; they search the nodes only after it changed.

    // Waits for a device with the awaited hardware name and version and gives its serial number
    // (possibly empty).
    std::string discoverSerialNumber();
    // Waits for a node whose hardware name equals `name` and whose normalised hardware version
    // equals that of `version`; never 0.
    NodeHandle waitForDevice(InterfacePtr<INetwork> network, const std::string& name, const std::string& version);
    // Waits for a node with this serial number on the application's network; never 0.
    NodeHandle waitForDeviceWithSerial(const std::string& serialNumber);
    // One pass over the nodes: the first whose serial number, read through the property manager of
    // its generation, equals `serialNumber`; 0 when none does. A node whose serial number cannot
    // be read is skipped.
    NodeHandle findNodeWithSerial(InterfacePtr<INetwork> network, const std::string& serialNumber);

    const InterfacePtr<INetwork>& network() const noexcept { return network_; }

  private:
    Console console_;
    LibraryLoaders loaders_;
    // Acquired in this order, released in the reverse.
    InterfacePtr<DeviceNetwork::ILibrary> deviceNetworkLibrary_;
    InterfacePtr<INetwork> network_;
    InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate_;
};

} // namespace Quorvane::LegacyUpgrade
