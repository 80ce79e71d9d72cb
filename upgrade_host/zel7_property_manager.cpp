#include <quorvane/device_network/identity_keys.h>
#include <quorvane/upgrade_host/zel7_property_manager.h>

#include <stdexcept>

namespace Quorvane::UpgradeHost {

namespace Zel7Keys = DeviceNetwork::IdentityKeys::Zel7;

// The base is initialised first and takes `network` by move, so store_ needs this->network(); the
// bare name would be the moved-from parameter.
Zel7PropertyManager::Zel7PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Pacing pacing)
    : ZelPropertyManager(std::move(network), node, Zel7Keys::HardwareSerialNumber, std::move(pacing)),
      store_(this->network(), node) {}

// The store is released before the base waits for the node to become idle.
Zel7PropertyManager::~Zel7PropertyManager() { store_.close(); }

std::vector<InterfaceContract::InterfaceID> Zel7PropertyManager::taskIds() {
    return {Zel7Keys::RecognisedBy.begin(), Zel7Keys::RecognisedBy.end()};
}

const DeviceUpdate::PropertyStore& Zel7PropertyManager::store() const {
    if (!store_.isOpen()) {
        throw std::runtime_error("The device gave no property task");
    }
    return store_;
}

std::string Zel7PropertyManager::getPropertyKey(std::uint32_t index) { return store().getPropertyKey(index); }

// The base's getSerialNumber() also lands here, with the key given to the constructor.
std::string Zel7PropertyManager::getStringProperty(std::string_view key) { return store().getStringProperty(key); }

void Zel7PropertyManager::setStringProperty(std::string_view key, std::string_view value) {
    store().setStringProperty(key, value);
}

// Replaces the base's version, which copies the bytes of the string value.
Bytes Zel7PropertyManager::getBinaryProperty(std::string_view key) { return store().getBinaryProperty(key); }

void Zel7PropertyManager::setBinaryProperty(std::string_view key, const Bytes& value) {
    store().setBinaryProperty(key, value);
}

void Zel7PropertyManager::enableInternalProperties() {
    // A closed store throws inside store(); a false result means it is open but refused.
    if (!store().enableInternalProperties()) {
        throw std::runtime_error("The device's property task does not offer internal properties");
    }
}

void Zel7PropertyManager::deleteProperty(std::string_view key) { store().deleteProperty(key); }

} // namespace Quorvane::UpgradeHost
