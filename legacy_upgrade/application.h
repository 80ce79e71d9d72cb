// The driver of LegacyUpgrade: waits for the awaited device and brings it up to date in two
// steps, the firmware through the device update library (Step 2) and the flash image through the
// write-memory task (Step 3).
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/legacy_upgrade/console.h>
#include <quorvane/upgrade_host/library_connection.h>

#include <string>

namespace Quorvane::LegacyUpgrade {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;
using UpgradeHost::LibraryConnection;
using UpgradeHost::LibraryLoaders;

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
    // Step 2: installs the packed image on the device with this serial number, drawing progress
    // until the session has ended. False when it failed before the device took any firmware (the
    // reason is on the console); a failure after it had taken firmware is raised as
    // FirmwareInterrupted.
    bool installPackedImage(const std::string& serialNumber);
    // Step 3: writes the flash image into the device at `node`; raises when the device refused a
    // region.
    void writeFlashImage(NodeHandle node);

    Console console_;
    LibraryLoaders loaders_;
    LibraryConnection connection_;
    // Of connection_, once it is open.
    const InterfacePtr<INetwork>& network_ = connection_.network;
    const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate_ = connection_.deviceUpdate;
};

} // namespace Quorvane::LegacyUpgrade
