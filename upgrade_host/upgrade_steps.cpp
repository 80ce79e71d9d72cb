#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/text_pieces.h>
#include <quorvane/upgrade_host/upgrade_steps.h>
#include <quorvane/write_memory/write_flash_regions.h>

#include <exception>
#include <optional>
#include <stdexcept>

namespace Quorvane::UpgradeHost {

using InterfaceContract::inArray;
using InterfaceContract::raiseOnFailure;

namespace {

using Kind = InstallOutcome::Kind;

// How far the session came, when its library tells (an older one does not: the session then
// counts as one that never reached the device's firmware).
std::optional<DeviceUpdate::DeviceUpdateReach>
reachOf(const InterfacePtr<DeviceUpdate::IDeviceUpdateSession>& session) noexcept {
    if (!session) {
        return std::nullopt;
    }
    const auto reach = session.queryInterface<DeviceUpdate::IDeviceUpdateReach>();
    DeviceUpdate::DeviceUpdateReach result{};
    if (!reach || reach->getReach(&result) != InterfaceContract::ExceptionCodes::Success) {
        return std::nullopt;
    }
    return result;
}

// A session that ended without installing: read after the session reported its end, the reach
// is final.
InstallOutcome failure(const InterfacePtr<DeviceUpdate::IDeviceUpdateSession>& session, std::string error,
                       InterfaceContract::ExceptionCode code) {
    using DeviceUpdate::DeviceUpdateStage;
    InstallOutcome outcome;
    outcome.kind = Kind::Refused;
    outcome.error = std::move(error);
    outcome.code = code;
    if (const auto reach = reachOf(session)) {
        outcome.accepted = reach->firmwareAccepted;
        outcome.size = reach->firmwareSize;
        if (reach->stage >= static_cast<std::uint32_t>(DeviceUpdateStage::FirmwareWritten)) {
            outcome.kind = Kind::FailedAfterFirmware;
        } else if (reach->firmwareAccepted > 0) {
            outcome.kind = Kind::Interrupted;
        }
    }
    return outcome;
}

InterfaceContract::ExceptionCode codeOf(const std::exception& error) noexcept {
    const auto* failed = dynamic_cast<const InterfaceContract::Exception*>(&error);
    return failed != nullptr ? failed->code : InterfaceContract::ExceptionCodes::Success;
}

} // namespace

InstallOutcome installPackedImage(const InterfacePtr<INetwork>& network,
                                  const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                  const std::string& serialNumber, const std::function<void(double)>& progress,
                                  const Pause& pause, std::chrono::milliseconds pollInterval) {
    return installPackedImage(network, deviceUpdate, serialNumber, progress, pause, pollInterval, packedDeviceImage());
}

InstallOutcome installPackedImage(const InterfacePtr<INetwork>& network,
                                  const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                  const std::string& serialNumber, const std::function<void(double)>& progress,
                                  const Pause& pause, std::chrono::milliseconds pollInterval,
                                  std::span<const std::uint8_t> packedImage) {
    using DeviceUpdate::DeviceUpdateStatus;
    InterfacePtr<DeviceUpdate::IDeviceUpdateSession> session;
    try {
        // The library works on its own copies of the serial number and the image.
        raiseOnFailure(deviceUpdate, deviceUpdate->startUpdate(network.passReference(), inArray(serialNumber),
                                                               inArray(packedImage), session.put()));
        if (!session) {
            throw std::runtime_error("The device update library started no upgrade");
        }
        DeviceUpdate::DeviceUpdateState state{};
        do {
            raiseOnFailure(session, session->getState(&state));
            progress(state.progress);
            pause(pollInterval);
        } while (state.status == static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress));
        if (state.status != static_cast<std::uint32_t>(DeviceUpdateStatus::Finished)) {
            // Failed by its state alone, with no error to raise: a failure all the same.
            return failure(session, "The upgrade session ended without installing the firmware",
                           InterfaceContract::ExceptionCodes::Success);
        }
    } catch (const std::exception& error) {
        return failure(session, error.what(), codeOf(error));
    }
    return {};
}

bool writeFlashImage(const InterfacePtr<INetwork>& network, NodeHandle node, const FlashCallbacks& callbacks) {
    return writeFlashImage(network, node, callbacks, legacyFlashImage(), flashRegionList());
}

bool writeFlashImage(const InterfacePtr<INetwork>& network, NodeHandle node, const FlashCallbacks& callbacks,
                     std::span<const std::uint8_t> flashImage, std::string_view regionList) {
    // The writer wants every callable; what the caller leaves out is simply not told.
    const std::function<void(float)> progress = callbacks.progress ? callbacks.progress : [](float) {};
    const std::function<void()> regionDone = callbacks.regionDone ? callbacks.regionDone : [] {};
    const McuInterface::Host::MessageLines messages = callbacks.messages ? callbacks.messages : [](std::string_view) {};
    return McuInterface::Host::writeFlashRegions(network, node, flashImage, splitWords(regionList), regionDone,
                                                 progress, messages);
}

} // namespace Quorvane::UpgradeHost
