#include <quorvane/device_network/identity_keys.h>
#include <quorvane/upgrade_host/zel6_property_manager.h>

#include <stdexcept>

namespace Quorvane::UpgradeHost {

namespace Zel6Keys = DeviceNetwork::IdentityKeys::Zel6;

namespace {
// A view without a copy: the text must outlive its use, and no terminating zero is counted.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
} // namespace

Zel6PropertyManager::Zel6PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Pacing pacing)
    : ZelPropertyManager(std::move(network), node, Zel6Keys::HardwareSerialNumber, std::move(pacing)) {
    // Made in the body because it needs the base's network, which is in place only once the base
    // is constructed.
    client_.emplace(this->network(), node);
}

// The property task is closed before the base waits for the node to become idle.
Zel6PropertyManager::~Zel6PropertyManager() { client_.reset(); }

std::vector<InterfaceContract::InterfaceID> Zel6PropertyManager::taskIds() {
    return {Zel6Keys::RecognisedBy.begin(), Zel6Keys::RecognisedBy.end()};
}

std::string Zel6PropertyManager::getStringProperty(std::string_view key) { return client_->readProperty(key); }

std::string Zel6PropertyManager::getPropertyKey(std::uint32_t index) {
    std::optional<std::string> key = client_->readKeyName(index);
    if (!key) {
        throw std::runtime_error("getPropertyKey failed");
    }
    return std::move(*key);
}

void Zel6PropertyManager::setStringProperty(std::string_view key, std::string_view value) {
    static_cast<void>(client_->writeProperty(key, bytesOf(value)));
}

void Zel6PropertyManager::setBinaryProperty(std::string_view key, const Bytes& value) {
    // The temporary string lives until the call returns, so the view passed on stays valid
    // throughout the write.
    setStringProperty(key, std::string(value.begin(), value.end()));
}

void Zel6PropertyManager::enableInternalProperties() {
    // Nothing depends on the request's acceptance.
    static_cast<void>(client_->enableInternalProperties());
}

void Zel6PropertyManager::deleteProperty(std::string_view) {
    throw std::runtime_error("Deleting properties is not implemented on this device");
}

} // namespace Quorvane::UpgradeHost
