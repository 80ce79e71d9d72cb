#include <quorvane/device_network/usb_ids.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/library.h>
#include <quorvane/legacy_upgrade/application.h>
#include <quorvane/legacy_upgrade/device_waits.h>
#include <quorvane/legacy_upgrade/embedded_payloads.h>
#include <quorvane/legacy_upgrade/progressbar_drawer.h>
#include <quorvane/legacy_upgrade/text_pieces.h>
#include <quorvane/write_memory/write_flash_regions.h>

#include <array>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace Quorvane::LegacyUpgrade {

using InterfaceContract::inArray;
using InterfaceContract::raiseOnFailure;

namespace {

constexpr const char* DeviceNetworkLibraryName = "QuorvaneDeviceNetwork";
constexpr const char* DeviceUpdateLibraryName = "QuorvaneDeviceUpdate";

constexpr std::chrono::milliseconds SessionPollInterval{10};
constexpr std::chrono::milliseconds RestAfterFlashWrite{500};

// A library that cannot be loaded ends the run like any other failure.
template <class T>
InterfacePtr<T> load(const std::function<InterfacePtr<T>()>& loader, const char* name) {
    InterfacePtr<T> library = loader ? loader() : nullptr;
    if (!library) {
        throw std::runtime_error(std::string("Cannot load the library ") + name);
    }
    return library;
}

std::string messageOf(const std::exception& error) { return *error.what() != '\0' ? error.what() : "unknown error"; }

// The one line an operator reads on the error stream when a run failed.
std::string failureReason(const std::exception& error) {
    std::ostringstream reason;
    reason << "LegacyUpgrade: " << messageOf(error);
    if (const auto* failed = dynamic_cast<const InterfaceContract::Exception*>(&error);
        failed != nullptr && failed->code != InterfaceContract::ExceptionCodes::Success) {
        reason << " (error code 0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << failed->code
               << ")";
    }
    return reason.str();
}

// How far the session came, when its library tells (an older one does not: the session then
// counts as one that never reached the device's firmware).
std::optional<DeviceUpdate::DeviceUpdateReach>
reachOf(const InterfacePtr<DeviceUpdate::IDeviceUpdateSession>& session) noexcept {
    const auto reach = session.queryInterface<DeviceUpdate::IDeviceUpdateReach>();
    DeviceUpdate::DeviceUpdateReach result{};
    if (!reach || reach->getReach(&result) != InterfaceContract::ExceptionCodes::Success) {
        return std::nullopt;
    }
    return result;
}

// Raised instead of `error` when the device had taken firmware before Step 2 failed.
FirmwareInterrupted interruption(const std::exception& error, const DeviceUpdate::DeviceUpdateReach& reach) {
    using DeviceUpdate::DeviceUpdateStage;
    std::string text = "Step2 failed ";
    if (reach.stage >= static_cast<std::uint32_t>(DeviceUpdateStage::FirmwareWritten)) {
        text += "after the firmware was written, while writing the image's files: " + messageOf(error) +
                ". The device may be left without them; run the upgrade again to complete it";
    } else {
        text += "after the device had accepted " + std::to_string(reach.firmwareAccepted) + " of " +
                std::to_string(reach.firmwareSize) + " firmware bytes: " + messageOf(error) +
                ". The device may be left in its bootloader; run the upgrade again to resume it";
    }
    const auto* failed = dynamic_cast<const InterfaceContract::Exception*>(&error);
    return FirmwareInterrupted(failed != nullptr ? failed->code : InterfaceContract::ExceptionCodes::Success,
                               std::move(text));
}

bool tookFirmware(const DeviceUpdate::DeviceUpdateReach& reach) {
    return reach.firmwareAccepted > 0 ||
           reach.stage >= static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStage::FirmwareWritten);
}

} // namespace

LibraryLoaders LibraryLoaders::byFileName() {
    return {[] { return InterfaceContract::LibraryLoader<DeviceNetwork::ILibrary>::load(DeviceNetworkLibraryName); },
            [] { return InterfaceContract::LibraryLoader<DeviceUpdate::ILibrary>::load(DeviceUpdateLibraryName); }};
}

Application::Application(Console console, LibraryLoaders loaders)
    : console_(std::move(console)), loaders_(std::move(loaders)) {}

int Application::run() {
    int status = 0;
    try {
        upgrade();
        console_.line("Upgrade success");
    } catch (const std::exception& error) {
        console_.line("Upgrade FAILED!");
        try {
            console_.reason(failureReason(error));
        } catch (...) {
            // The reason is a courtesy; the outcome stands without it.
        }
        status = -1;
    }
    console_.awaitKey();
    return status;
}

void LibraryConnection::open(const LibraryLoaders& loaders) {
    deviceNetworkLibrary = load(loaders.deviceNetwork, DeviceNetworkLibraryName);
    const std::array<DeviceNetwork::UsbDeviceFilter, 2> family{
        {{UsbIds::FamilyVendorId1, 0}, {UsbIds::FamilyVendorId2, 0}}};
    raiseOnFailure(deviceNetworkLibrary,
                   deviceNetworkLibrary->openNetwork(inArray(std::span<const DeviceNetwork::UsbDeviceFilter>(family)),
                                                     network.put()));
    if (!network) {
        throw std::runtime_error("The device network library opened no network");
    }
    deviceUpdate = load(loaders.deviceUpdate, DeviceUpdateLibraryName);
}

void Application::upgrade() {
    console_.line("Quorvane legacy device firmware upgrade");
    console_.line();
    {
        const OperatorSignalsHeld held; // while the libraries start their threads
        connection_.open(loaders_);
    }
    DeviceWaits waits(network_, deviceUpdate_, console_);

    const std::string serialNumber = waits.discoverSerialNumber();
    const NodeHandle node = waits.waitForDeviceWithSerial(serialNumber);
    console_.line("Device discovered");
    NodeHandle bootloaderNode = 0; // not used: Step 2 finds the device again by its serial number
    raiseOnFailure(deviceUpdate_, deviceUpdate_->switchToBootloader(network_.passReference(), node, &bootloaderNode));

    console_.line("Step2");
    try {
        installPackedImage(serialNumber);
    } catch (const FirmwareInterrupted&) {
        throw;
    } catch (const std::exception& error) {
        // A device that already runs the new firmware line refuses the legacy transfer before it
        // takes any of it; the run then ends as a success without Step 3.
        console_.line(std::string(error.what()) + "Step2 failed. May be device already upgraded!");
        return;
    }

    // The device restarted with its new firmware, under a new node handle.
    writeFlashImage(waits.waitForDeviceWithSerial(serialNumber));
    console_.line();
    console_.pause(RestAfterFlashWrite);
}

void Application::installPackedImage(const std::string& serialNumber) {
    InterfacePtr<DeviceUpdate::IDeviceUpdateSession> session;
    // The library works on its own copies of the serial number and the image.
    raiseOnFailure(deviceUpdate_, deviceUpdate_->startUpdate(network_.passReference(), inArray(serialNumber),
                                                             inArray(packedDeviceImage()), session.put()));
    if (!session) {
        throw std::runtime_error("The device update library started no upgrade");
    }
    ProgressbarDrawer drawer(console_);
    DeviceUpdate::DeviceUpdateState state{};
    try {
        do {
            raiseOnFailure(session, session->getState(&state));
            drawer(static_cast<float>(state.progress));
            console_.pause(SessionPollInterval);
        } while (state.status == static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStatus::InProgress));
    } catch (const std::exception& error) {
        // Read after the session reported its end, the reach is final.
        if (const auto reach = reachOf(session); reach && tookFirmware(*reach)) {
            console_.line(); // the bar stays, showing how far the transfer came
            throw interruption(error, *reach);
        }
        throw;
    }
    console_.line();
}

void Application::writeFlashImage(NodeHandle node) {
    console_.line("Step3");
    ProgressbarDrawer drawer(console_);
    const auto endLine = [this] { console_.line(); };
    const auto regions = splitWords(flashRegionList());
    if (!McuInterface::Host::writeFlashRegions(network_, node, legacyFlashImage(), regions, endLine, drawer,
                                               [this](std::string_view message) { console_.line(message); })) {
        // The device refused a region and the reason is already on the console.
        throw std::runtime_error("The device refused to write a region of the flash image");
    }
}

} // namespace Quorvane::LegacyUpgrade
