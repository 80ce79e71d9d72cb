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
        fail(std::current_exception());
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
    if (errorStored_.load(std::memory_order_acquire)) {
        std::rethrow_exception(error_);
    }
    state->status = status_.load(std::memory_order_acquire);
    state->progress = progress_.load(std::memory_order_relaxed);
}

void FirmwareUpgrade::fail(std::exception_ptr error) noexcept {
    error_ = std::move(error);
    errorStored_.store(true, std::memory_order_release);
    status_.store(static_cast<std::uint32_t>(DeviceUpdateStatus::Failed), std::memory_order_release);
}

void FirmwareUpgrade::reportProgress(double value) noexcept {
    // Also keeps NaN out: every comparison with it is false.
    if (value >= 0.0 && value <= 1.0) {
        progress_.store(value, std::memory_order_relaxed);
    }
}

void FirmwareUpgrade::runUpgrade(InterfacePtr<INetwork> network, std::string serialNumber,
                                 std::vector<std::uint8_t> image) {
    // Nothing may escape the worker thread: the first failing step's exception is kept for getState.
    // The network reference and the copies are gone by the time the end state is published.
    try {
        upgrade(std::move(network), std::move(serialNumber), std::move(image));
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    progress_.store(1.0, std::memory_order_relaxed);
    status_.store(static_cast<std::uint32_t>(DeviceUpdateStatus::Finished), std::memory_order_release);
}

void FirmwareUpgrade::upgrade(InterfacePtr<INetwork> network, std::string serialNumber,
                              std::vector<std::uint8_t> image) {
    // Format errors end the upgrade here, before any device is touched. The packed image is not
    // needed once it is unpacked. The unpacked image is a counted object like every other of
    // this library, held by its owner reference until the worker ends.
    const auto unpacker = InterfaceContract::createObject<DeviceImageUnpacker>(image);
    const DeviceImageUnpackerImpl& unpacked = *unpacker.object;
    std::vector<std::uint8_t>().swap(image);

    auto deviceId = std::make_shared<SmartDeviceId>(network);
    const NodeHandle node = findNodeBySerialNumber(deviceId, serialNumber, DeviceSearchTimeoutMs, sleep_);
    if (node == 0) {
        throw std::runtime_error("Node handle is null");
    }

    auto updater = std::make_shared<DeviceUpdater>();
    const NodeHandle bootloaderNode = updater->enterBootloader(deviceId, node, sleep_);
    if (bootloaderNode == 0) {
        throw std::runtime_error("Bootloader mode node handle is null");
    }

    const auto& firmware = unpacked.firmwareImage();
    if (!firmware) {
        throw std::runtime_error("No device firmware image");
    }
    const TransferStatus status = writeFirmware(bootloaderNode, network, firmware->data(), firmware->size(),
                                                [this](double value) { reportProgress(value); });
    if (status != TransferStatuses::Success) {
        throw std::runtime_error("Can't write firmware");
    }

    const std::size_t fileCount = unpacked.fileCount();
    if (fileCount == 0) {
        return;
    }
    // The device restarts after its firmware was written; the search is all the time it gets.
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
