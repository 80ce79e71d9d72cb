#include <quorvane/framework/exception.h>
#include <quorvane/legacy_upgrade/application.h>
#include <quorvane/legacy_upgrade/progressbar_drawer.h>
#include <quorvane/upgrade_host/device_waits.h>
#include <quorvane/upgrade_host/upgrade_steps.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace Quorvane::LegacyUpgrade {

using InterfaceContract::raiseOnFailure;
using UpgradeHost::InstallOutcome;

namespace {

constexpr std::chrono::milliseconds SessionPollInterval{10};
constexpr std::chrono::milliseconds RestAfterFlashWrite{500};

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

// Raised when the device had taken firmware before Step 2 failed.
FirmwareInterrupted interruption(const InstallOutcome& outcome) {
    const std::string error = outcome.error.empty() ? "unknown error" : outcome.error;
    std::string text = "Step2 failed ";
    if (outcome.kind == InstallOutcome::Kind::FailedAfterFirmware) {
        text += "after the firmware was written, while writing the image's files: " + error +
                ". The device may be left without them; run the upgrade again to complete it";
    } else {
        text += "after the device had accepted " + std::to_string(outcome.accepted) + " of " +
                std::to_string(outcome.size) + " firmware bytes: " + error +
                ". The device may be left in its bootloader; run the upgrade again to resume it";
    }
    return FirmwareInterrupted(outcome.code, std::move(text));
}

} // namespace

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

void Application::upgrade() {
    console_.line("Quorvane legacy device firmware upgrade");
    console_.line();
    {
        const OperatorSignalsHeld held; // while the libraries start their threads
        connection_.open(loaders_);
    }
    UpgradeHost::DeviceWaits waits(network_, deviceUpdate_, console_.pacing());

    const std::string serialNumber = waits.discoverSerialNumber();
    const NodeHandle node = waits.waitForDeviceWithSerial(serialNumber);
    console_.line("Device discovered");
    NodeHandle bootloaderNode = 0; // not used: Step 2 finds the device again by its serial number
    raiseOnFailure(deviceUpdate_, deviceUpdate_->switchToBootloader(network_.passReference(), node, &bootloaderNode));

    console_.line("Step2");
    if (!installPackedImage(serialNumber)) {
        // A device that already runs the new firmware line refuses the legacy transfer before it
        // takes any of it; the run then ends as a success without Step 3.
        return;
    }

    // The device restarted with its new firmware, under a new node handle.
    writeFlashImage(waits.waitForDeviceWithSerial(serialNumber));
    console_.line();
    console_.pause(RestAfterFlashWrite);
}

bool Application::installPackedImage(const std::string& serialNumber) {
    ProgressbarDrawer drawer(console_);
    const InstallOutcome outcome = UpgradeHost::installPackedImage(
        network_, deviceUpdate_, serialNumber, [&drawer](double progress) { drawer(static_cast<float>(progress)); },
        console_.pacing().pause, SessionPollInterval);
    if (outcome.kind == InstallOutcome::Kind::Refused) {
        console_.line(outcome.error + "Step2 failed. May be device already upgraded!");
        return false;
    }
    console_.line(); // the bar stays, showing how far the transfer came
    if (outcome.tookFirmware()) {
        throw interruption(outcome);
    }
    return true;
}

void Application::writeFlashImage(NodeHandle node) {
    console_.line("Step3");
    ProgressbarDrawer drawer(console_);
    UpgradeHost::FlashCallbacks callbacks;
    callbacks.progress = [&drawer](float progress) { drawer(progress); };
    callbacks.regionDone = [this] { console_.line(); };
    callbacks.messages = [this](std::string_view message) { console_.line(message); };
    if (!UpgradeHost::writeFlashImage(network_, node, callbacks)) {
        // The device refused a region and the reason is already on the console.
        throw std::runtime_error("The device refused to write a region of the flash image");
    }
}

} // namespace Quorvane::LegacyUpgrade
