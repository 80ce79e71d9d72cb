#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_update/identity/device_id.h>
#include <quorvane/device_update/identity/read_task_data.h>
#include <quorvane/upgrade_host/zel5_property_manager.h>

#include <algorithm>
#include <stdexcept>

namespace Quorvane::UpgradeHost {

namespace Zel5Keys = DeviceNetwork::IdentityKeys::Zel5;

Zel5PropertyManager::Zel5PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Pacing pacing)
    : ZelPropertyManager(std::move(network), node, Zel5Keys::HardwareSerialNumber, std::move(pacing)) {
    // Leaving out empty values closes the gap in the index order: with no hardware text, index 1
    // is the software text instead of index 2.
    const auto add = [this](std::string_view key, std::string value) {
        if (!value.empty()) {
            properties_.emplace_back(key, std::move(value));
        }
    };
    // The parameter `network` was already given up with std::move and hides the member of the same
    // name, so the reads go through this->network().
    add(Zel5Keys::HardwareSerialNumber, DeviceUpdate::DeviceIdZel5(this->network()).getHardwareSerialNumber(node));
    add(Zel5Keys::HardwareNameVersion, DeviceUpdate::readTaskText(this->network(), node, Zel5Keys::HardwareInfoTaskId));
    add(Zel5Keys::FirmwareNameVersion, DeviceUpdate::readTaskText(this->network(), node, Zel5Keys::SoftwareInfoTaskId));
}

std::vector<InterfaceContract::InterfaceID> Zel5PropertyManager::taskIds() {
    return {Zel5Keys::RecognisedBy.begin(), Zel5Keys::RecognisedBy.end()};
}

// An index past the end gives an empty key rather than an error, so a caller can count up from 0
// until the key is empty.
std::string Zel5PropertyManager::getPropertyKey(std::uint32_t index) {
    return index < properties_.size() ? properties_[index].first : std::string();
}

// A value that was empty at construction was never stored, so asking for its key raises just like
// an unknown key.
std::string Zel5PropertyManager::getStringProperty(std::string_view key) {
    const auto found = std::find_if(properties_.begin(), properties_.end(),
                                    [&](const auto& property) { return property.first == key; });
    if (found == properties_.end()) {
        throw std::runtime_error("Failed to get property! No such key: " + std::string(key));
    }
    return found->second;
}

void Zel5PropertyManager::setStringProperty(std::string_view, std::string_view) {
    throw std::runtime_error("Writing properties is not supported on this device");
}

void Zel5PropertyManager::setBinaryProperty(std::string_view, const Bytes&) {
    throw std::runtime_error("Writing properties is not supported on this device");
}

void Zel5PropertyManager::enableInternalProperties() {}

void Zel5PropertyManager::deleteProperty(std::string_view) {
    throw std::runtime_error("Deleting properties is not supported on this device");
}

} // namespace Quorvane::UpgradeHost
