#include <quorvane/device_update/device_info.h>
#include <quorvane/device_update/device_updater.h>
#include <quorvane/device_update/firmware_upgrade.h>
#include <quorvane/device_update/identity/smart_device_id.h>
#include <quorvane/device_update/library.h>
#include <quorvane/device_update/secret_bytes.h>
#include <quorvane/device_update/set_encryption_key.h>

#include <memory>
#include <stdexcept>

namespace Quorvane::DeviceUpdate {

using InterfaceContract::createInterface;
using InterfaceContract::toString;

namespace {
template <class T>
void requireOut(T* out) {
    if (out == nullptr) {
        throw std::invalid_argument("Result pointer is null");
    }
}

// The readers need a network to talk to; without one there is no device to work on.
void requireNetwork(const InterfacePtr<INetwork>& network) {
    if (!network) {
        throw std::invalid_argument("Network is null");
    }
}
} // namespace

void Library::startUpdate(InterfacePtr<INetwork> network, InArray<char> serialNumber, InArray<std::uint8_t> image,
                          IDeviceUpdateSession** session) {
    requireOut(session);
    requireNetwork(network);
    // The session copies the serial number and the image itself, so that a copy that cannot be
    // made is reported by the session's getState like any other failure of the upgrade.
    auto upgrade = createInterface<IDeviceUpdateSession, FirmwareUpgrade>(
        std::move(network), std::string_view(serialNumber.data, serialNumber.size),
        std::span<const std::uint8_t>(image.data, image.size));
    InterfaceContract::writeOut(session, upgrade);
}

void Library::setEncryptionKey(InterfacePtr<INetwork> network, InArray<char> serialNumber, InArray<std::uint8_t> key,
                               Bool* result) {
    requireOut(result);
    requireNetwork(network);
    const std::string serial = toString(serialNumber);
    const SecretBytes keyCopy(key.size == 0 ? std::span<const std::uint8_t>()
                                            : std::span<const std::uint8_t>(key.data, key.size));
    const KeySettingResult outcome = DeviceUpdate::setEncryptionKey(std::move(network), serial, keyCopy.bytes());
    if (!outcome.success) {
        lastErrorMessage_ = outcome.failure;
    }
    *result = InterfaceContract::toBool(outcome.success);
}

void Library::getDeviceInfo(InterfacePtr<INetwork> network, NodeHandle node, IDeviceInfo** info) {
    requireOut(info);
    if (auto created = createDeviceInfo(std::move(network), node)) {
        InterfaceContract::writeOut(info, created);
    } else {
        // No device to describe: the caller's slot ends up null.
        InterfaceContract::writeOut(info, InterfacePtr<IDeviceInfo>());
    }
}

void Library::getLastErrorMessage(OutArray<char> message) { InterfaceContract::writeOut(message, lastErrorMessage_); }

void Library::switchToBootloader(InterfacePtr<INetwork> network, NodeHandle node, NodeHandle* bootloaderNode) {
    requireOut(bootloaderNode);
    requireNetwork(network);
    auto deviceId = std::make_shared<SmartDeviceId>(std::move(network));
    auto updater = std::make_shared<DeviceUpdater>();
    *bootloaderNode = updater->enterBootloader(deviceId, node);
}

} // namespace Quorvane::DeviceUpdate
