/*
 * Finds the device by its serial number, checks the key's length and writes the key to the node
 * found; the first step that fails ends the call with its own text.
 */
#include <quorvane/device_update/device_updater.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/device_update/identity/smart_device_id.h>
#include <quorvane/device_update/secret_bytes.h>
#include <quorvane/device_update/set_encryption_key.h>

#include <algorithm>

namespace Quorvane::DeviceUpdate {

KeySettingResult setEncryptionKey(InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network,
                                  const std::string& serialNumber, std::span<const std::uint8_t> key,
                                  const SleepFunction& sleep) {
    // Copied, not moved: writeKey below still needs the network.
    auto deviceId = std::make_shared<SmartDeviceId>(network);
    // The device is looked up before the key length is checked: a short key for an absent
    // device reports the absent device.
    const NodeHandle node = findNodeBySerialNumber(deviceId, serialNumber, DeviceSearchTimeoutMs, sleep);
    // 0 stands for an empty serial number as well as for no match within the timeout.
    if (node == 0) {
        return {false, "Node handle is null"};
    }
    auto updater = std::make_shared<DeviceUpdater>();
    if (key.size() != EncryptionKeySize) {
        return {false, "Wrong encryption key size"};
    }
    EncryptionKey fixedKey{};
    // Set up before the key is copied in, so every later exit, an exception included, wipes
    // fixedKey.
    ScopedWipe wipe(fixedKey);
    std::copy(key.begin(), key.end(), fixedKey.begin());
    if (!updater->writeKey(std::move(network), node, fixedKey)) {
        return {false, "Can't set key on device"};
    }
    return {true, nullptr};
}

} // namespace Quorvane::DeviceUpdate
