#include <quorvane/device_update/device_updater.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/device_update/firmware_transfer.h>
#include <quorvane/device_update/firmware_upgrade.h>
#include <quorvane/device_update/identity/property_store.h>
#include <quorvane/device_update/identity/smart_device_id.h>
#include <quorvane/device_update/image/device_image_unpacker.h>
#include <quorvane/framework/exception.h>

#include <memory>
#include <stdexcept>

namespace Quorvane::DeviceUpdate {

using Bootloader::HostInterop::DeviceImageUnpacker;
using Bootloader::HostInterop::DeviceImageUnpackerImpl;

FirmwareUpgrade::FirmwareUpgrade(InterfacePtr<INetwork> network, std::string_view serialNumber,
                                 std::span<const std::uint8_t> image, SleepFunction sleep) {
    // The session exists from here on: whatever fails while the worker's copies are made or the
    // worker is started becomes the session's error, not the caller's.
    try {
        sleep_ = std::move(sleep);
        worker_ = std::thread(&FirmwareUpgrade::runUpgrade, this, std::move(network), std::string(serialNumber),
                              std::vector<std::uint8_t>(image.begin(), image.end()));
    } catch (const std::exception&) {
        state_.fail(std::current_exception());
    }
}

FirmwareUpgrade::~FirmwareUpgrade() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

void FirmwareUpgrade::getState(DeviceUpdateState* state) {
    if (state == nullptr) {
        throw std::invalid_argument("state");
    }
    *state = state_.read();
}

void FirmwareUpgrade::getReach(DeviceUpdateReach* reach) {
    if (reach == nullptr) {
        throw std::invalid_argument("reach");
    }
    *reach = state_.reach();
}

void FirmwareUpgrade::runUpgrade(InterfacePtr<INetwork> network, std::string serialNumber,
                                 std::vector<std::uint8_t> image) {
    // Nothing may escape the worker thread: the first failing step's exception is kept for getState.
    // The network reference and the copies are gone by the time the end state is published.
    try {
        upgrade(std::move(network), std::move(serialNumber), std::move(image));
    } catch (...) {
        state_.fail(std::current_exception());
        return;
    }
    state_.finish();
}

void FirmwareUpgrade::upgrade(InterfacePtr<INetwork> network, std::string serialNumber,
                              std::vector<std::uint8_t> image) {
    // Format errors end the upgrade here, before any device is touched. The packed image is not
    // needed once it is unpacked. The unpacked image is a counted object like every other of
    // this library, held by its owner reference until the worker ends.
    const auto unpacker = InterfaceContract::createObject<DeviceImageUnpacker>(image);
    const DeviceImageUnpackerImpl& unpacked = *unpacker.object;
    std::vector<std::uint8_t>().swap(image);

    const auto& firmware = unpacked.firmwareImage();
    state_.setFirmwareSize(firmware ? firmware->size() : 0);

    state_.enter(DeviceUpdateStage::FindingDevice);
    auto deviceId = std::make_shared<SmartDeviceId>(network);
    const NodeHandle node = findNodeBySerialNumber(deviceId, serialNumber, DeviceSearchTimeoutMs, sleep_);
    if (node == 0) {
        throw std::runtime_error("Node handle is null");
    }

    state_.enter(DeviceUpdateStage::EnteringBootloader);
    auto updater = std::make_shared<DeviceUpdater>();
    const NodeHandle bootloaderNode = updater->enterBootloader(deviceId, node, sleep_);
    if (bootloaderNode == 0) {
        throw std::runtime_error("Bootloader mode node handle is null");
    }

    if (!firmware) {
        throw std::runtime_error("No device firmware image");
    }
    state_.enter(DeviceUpdateStage::WritingFirmware);
    const TransferStatus status = writeFirmware(
        bootloaderNode, network, firmware->data(), firmware->size(), [this](double value) { reportProgress(value); },
        [this](std::uint64_t bytes) { state_.reportAccepted(bytes); });
    if (status != TransferStatuses::Success) {
        throw std::runtime_error("Can't write firmware");
    }
    state_.enter(DeviceUpdateStage::FirmwareWritten);

    const std::size_t fileCount = unpacked.fileCount();
    if (fileCount == 0) {
        return;
    }
    // The device restarts after its firmware was written; the search is all the time it gets.
    state_.enter(DeviceUpdateStage::WritingFiles);
    const NodeHandle restartedNode = findNodeBySerialNumber(deviceId, serialNumber, DeviceSearchTimeoutMs, sleep_);
    if (restartedNode == 0) {
        throw std::runtime_error("Device not found when trying to write property");
    }
    const PropertyStore properties(network, restartedNode);
    if (!properties.isOpen()) {
        throw std::runtime_error("Can't start property task");
    }
    if (!properties.offersInternalProperties()) {
        throw std::runtime_error("Can't query internal property interface");
    }
    try {
        properties.enableInternalProperties();
        for (std::size_t index = 0; index < fileCount; ++index) {
            properties.setBinaryProperty(unpacked.getFileName(index), unpacked.getFileData(index));
        }
    } catch (...) {
        throw std::runtime_error("Can't set binary property");
    }
}

} // namespace Quorvane::DeviceUpdate
