// The two steps of an upgrade, written once for every host: installing the compiled-in packed
// image through a session of the device update library (Step 2), and writing the compiled-in flash
// image through the write-memory task (Step 3). What an outcome means to the operator is each
// program's own policy.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/upgrade_host/pacing.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace Quorvane::UpgradeHost {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

// How Step 2 ended.
struct InstallOutcome {
    enum class Kind {
        // The device runs the new firmware and holds the image's files.
        Finished,
        // Ended before the device took any firmware: it refused the transfer (a device of the newer
        // firmware line does), no session started, or an older library cannot tell how far it came.
        Refused,
        // Ended after the device had accepted `accepted` of `size` firmware bytes: it may be left
        // in its bootloader.
        Interrupted,
        // Ended after the whole firmware was written, while storing the image's files.
        FailedAfterFirmware,
    };
    Kind kind = Kind::Finished;
    // What failed, as the library or the session told it (may be empty); empty when finished.
    std::string error;
    // The error's code, Success when it carried none.
    InterfaceContract::ExceptionCode code = InterfaceContract::ExceptionCodes::Success;
    std::uint64_t accepted = 0;
    std::uint64_t size = 0;

    bool tookFirmware() const noexcept { return kind == Kind::Interrupted || kind == Kind::FailedAfterFirmware; }
};

// Step 2: starts a session for the device with this serial number and reads its state until it
// ends, giving each read progress (0..1) to `progress` and pausing `pollInterval` after it. A
// session that ends as failed, whether by an error or by its state alone, is a failure; whether
// the device had taken firmware by then is read from the session's reach. Never raises for the
// session's or the library's errors: they are the outcome.
InstallOutcome installPackedImage(const InterfacePtr<INetwork>& network,
                                  const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                  const std::string& serialNumber, const std::function<void(double)>& progress,
                                  const Pause& pause, std::chrono::milliseconds pollInterval);
// The same with another packed image, which the library copies before the session starts.
InstallOutcome installPackedImage(const InterfacePtr<INetwork>& network,
                                  const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                  const std::string& serialNumber, const std::function<void(double)>& progress,
                                  const Pause& pause, std::chrono::milliseconds pollInterval,
                                  std::span<const std::uint8_t> packedImage);

// What Step 3 tells while it writes.
struct FlashCallbacks {
    std::function<void(float)> progress;            // 0..1, over each region
    std::function<void()> regionDone;               // after each region
    std::function<void(std::string_view)> messages; // the device's refusal, and a task that did not start
};

// Step 3: writes the compiled-in flash image into the device at `node`, at the regions of the
// compiled-in region list. True when every region was written; false when the device refused one
// (its reason went to `messages`). Every other failure raises.
bool writeFlashImage(const InterfacePtr<INetwork>& network, NodeHandle node, const FlashCallbacks& callbacks);
// The same with another flash image and its region list.
bool writeFlashImage(const InterfacePtr<INetwork>& network, NodeHandle node, const FlashCallbacks& callbacks,
                     std::span<const std::uint8_t> flashImage, std::string_view regionList);

} // namespace Quorvane::UpgradeHost
