#include <quorvane/framework/exception.h>
#include <quorvane/framework/library.h>
#include <quorvane/legacy_upgrade/application.h>
#include <quorvane/legacy_upgrade/embedded_payloads.h>
#include <quorvane/legacy_upgrade/text_pieces.h>
#include <quorvane/simulator/usb_ids.h>
#include <quorvane/write_memory/write_flash_regions.h>

#include <array>
#include <iomanip>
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

// The one line an operator reads on the error stream when a run failed.
std::string failureReason(const std::exception& error) {
    std::ostringstream reason;
    reason << "LegacyUpgrade: " << (*error.what() != '\0' ? error.what() : "unknown error");
    if (const auto* failed = dynamic_cast<const InterfaceContract::Exception*>(&error)) {
        reason << " (error code 0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << failed->code
               << ")";
    }
    return reason.str();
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
            *console_.err << failureReason(error) << std::endl;
        } catch (...) {
            // The reason is a courtesy; the outcome stands without it.
        }
        status = -1;
    }
    if (console_.waitForKey) {
        console_.waitForKey();
    }
    return status;
}

void Application::connect() {
    deviceNetworkLibrary_ = load(loaders_.deviceNetwork, DeviceNetworkLibraryName);
    const std::array<DeviceNetwork::UsbDeviceFilter, 2> family{
        {{UsbIds::FamilyVendorId1, 0}, {UsbIds::FamilyVendorId2, 0}}};
    raiseOnFailure(deviceNetworkLibrary_,
                   deviceNetworkLibrary_->openNetwork(inArray(std::span<const DeviceNetwork::UsbDeviceFilter>(family)),
                                                      network_.put()));
    if (!network_) {
        throw std::runtime_error("The device network library opened no network");
    }
    deviceUpdate_ = load(loaders_.deviceUpdate, DeviceUpdateLibraryName);
}

void Application::upgrade() {
    console_.line("Quorvane legacy device firmware upgrade");
    console_.line();
    connect();

    const std::string serialNumber = discoverSerialNumber();
    NodeHandle node = waitForDeviceWithSerial(serialNumber);
    console_.line("Device discovered");
    NodeHandle bootloaderNode = 0; // not used: Step 2 finds the device again by its serial number
    raiseOnFailure(deviceUpdate_, deviceUpdate_->switchToBootloader(network_.passReference(), node, &bootloaderNode));

    console_.line("Step2");
    try {
        installPackedImage(
            network_, serialNumber, deviceUpdate_,
            std::vector<std::uint8_t>(packedDeviceImageData(), packedDeviceImageData() + packedDeviceImageSize()));
    } catch (const std::exception& error) {
        // A device that already runs the new firmware line refuses the legacy transfer; the run
        // then ends as a success without Step 3.
        console_.line(std::string(error.what()) + "Step2 failed. May be device already upgraded!");
        return;
    }

    node = waitForDeviceWithSerial(serialNumber);
    console_.line("Step3");
    ProgressbarDrawer drawer = makeProgressbarDrawer();
    const auto endLine = [this] { console_.line(); };
    const auto regions =
        splitWords(std::string_view(reinterpret_cast<const char*>(flashRegionListData()), flashRegionListSize()));
    const std::vector<std::uint8_t> flashImage(legacyFlashImageData(), legacyFlashImageData() + legacyFlashImageSize());
    if (!McuInterface::Host::writeFlashRegions(network_, node, flashImage, regions, endLine, drawer, *console_.out)) {
        // The device refused a region and the reason is already on the console.
        throw std::runtime_error("The device refused to write a region of the flash image");
    }
    console_.line();
    console_.pause(RestAfterFlashWrite);
}

void Application::installPackedImage(InterfacePtr<INetwork> network, std::string serialNumber,
                                     InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate,
                                     std::vector<std::uint8_t> image) {
    InterfacePtr<DeviceUpdate::IDeviceUpdateSession> session;
    raiseOnFailure(deviceUpdate, deviceUpdate->startUpdate(network.passReference(), inArray(serialNumber),
                                                           inArray(image), session.put()));
    if (!session) {
        throw std::runtime_error("The device update library started no upgrade");
    }
    // The library works on its own copy of the image.
    std::vector<std::uint8_t>().swap(image);
    ProgressbarDrawer drawer = makeProgressbarDrawer();
    DeviceUpdate::DeviceUpdateState state{};
    do {
        raiseOnFailure(session, session->getState(&state));
        drawer(static_cast<float>(state.progress));
        console_.pause(SessionPollInterval);
    } while (state.status == static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStatus::InProgress));
    console_.line();
}

} // namespace Quorvane::LegacyUpgrade
