// The driver of LegacyUpgrade: waits for the awaited device and brings it up to date in two
// steps, the firmware through the device update library (Step 2) and the flash image through the
// write-memory task (Step 3).
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/legacy_upgrade/console.h>
#include <quorvane/legacy_upgrade/progressbar_drawer.h>

#include <functional>
#include <string>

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

// Step 2 failed after the device had taken firmware (part of it, or all of it before the image's
// files): unlike a device that refuses the legacy transfer outright, it may now sit in its
// bootloader, so the run has failed. Carries the session's error code, if it had one.
class FirmwareInterrupted : public InterfaceContract::Exception {
  public:
    using InterfaceContract::Exception::Exception;
};

class Application {
  public:
    Application(Console console, LibraryLoaders loaders);
    // Releases the device update library, then the network, then the device network library.
    ~Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The whole run: "Upgrade success" and 0, or "Upgrade FAILED!" and -1 (with the reason on the
    // error stream); then waits for a key.
    int run();

  private:
    // The stages of an upgrade, from the banner to the rest after Step 3. Failures are raised.
    void upgrade();
    // Loads the device network library, opens a network restricted to the device family's two
    // vendor ids, and loads the device update library; raises when a library cannot be loaded.
    void connect();
    // Step 2: installs the packed image on the device with this serial number, drawing progress
    // until the session has ended (finished or failed). An error reported by the session is raised;
    // when the device had already taken firmware by then it is raised as FirmwareInterrupted.
    void installPackedImage(const std::string& serialNumber);
    // Step 3: writes the flash image into the device at `node`; raises when the device refused a
    // region.
    void writeFlashImage(NodeHandle node);

    Console console_;
    LibraryLoaders loaders_;
    // Acquired in this order, released in the reverse.
    InterfacePtr<DeviceNetwork::ILibrary> deviceNetworkLibrary_;
    InterfacePtr<INetwork> network_;
    InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate_;
};

} // namespace Quorvane::LegacyUpgrade
