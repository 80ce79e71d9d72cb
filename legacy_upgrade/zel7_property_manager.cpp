/*
 * Forwards property access to a task interface that the network starts on the node in the
 * constructor. The calls reach it through one checked accessor, and a failed result becomes an
 * exception, so callers need not look at status codes. Text and binary values have separate calls
 * on the task, and neither is converted into the other here.
 */
#include "legacy_upgrade/zel7_property_manager.h"

#include "device_network/task_ids.h"
#include "framework/exception.h"

#include <stdexcept>

namespace Quorvane::LegacyUpgrade {

using InterfaceContract::inArray;
using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

Zel7PropertyManager::Zel7PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Console console)
    : ZelPropertyManager(std::move(network), node, SerialNumberKey, std::move(console)) {
    // If this throws, the destructor below does not run, but the base is already built, so its
    // destructor still waits for the node.
    raiseOnFailure(this->network(), this->network()->startPropertyTask(node, store_.put()));
}

// The store is released before the base waits for the node to become idle.
Zel7PropertyManager::~Zel7PropertyManager() { store_ = nullptr; }

std::vector<InterfaceContract::InterfaceID> Zel7PropertyManager::taskIds() {
    return {DeviceNetwork::TaskIds::Generation7TaskId};
}

// Catches a start that reported success yet left the pointer empty; the exception then comes at
// the first use, not from the constructor.
const InterfacePtr<DeviceNetwork::IPropertyCotask>& Zel7PropertyManager::store() const {
    if (!store_) {
        throw std::runtime_error("The device gave no property task");
    }
    return store_;
}

std::string Zel7PropertyManager::getPropertyKey(std::uint32_t index) {
    std::string key;
    // A failure throws before the return, so a partly filled key never reaches the caller.
    raiseOnFailure(store(), store()->getPropertyKey(index, outArray(key)));
    return key;
}

std::string Zel7PropertyManager::getStringProperty(std::string_view key) {
    std::string value;
    raiseOnFailure(store(), store()->getStringProperty(inArray(key), outArray(value)));
    return value;
}

void Zel7PropertyManager::setStringProperty(std::string_view key, std::string_view value) {
    raiseOnFailure(store(), store()->setStringProperty(inArray(key), inArray(value)));
}

Bytes Zel7PropertyManager::getBinaryProperty(std::string_view key) {
    Bytes value;
    raiseOnFailure(store(), store()->getBinaryProperty(inArray(key), outArray(value)));
    return value;
}

void Zel7PropertyManager::setBinaryProperty(std::string_view key, const Bytes& value) {
    raiseOnFailure(store(), store()->setBinaryProperty(inArray(key), inArray(value)));
}

void Zel7PropertyManager::enableInternalProperties() {
    // Internal properties belong to a second interface of the same task, so a device may have a
    // working store and still end here with an exception.
    const auto internal = store().queryInterface<DeviceNetwork::IInternalPropertyCotask>();
    if (!internal) {
        throw std::runtime_error("The device's property task does not offer internal properties");
    }
    // The failure is raised against the interface that made the call, not against the store.
    raiseOnFailure(internal, internal->enableInternalProperties());
}

void Zel7PropertyManager::deleteProperty(std::string_view key) {
    raiseOnFailure(store(), store()->deleteProperty(inArray(key)));
}

} // namespace Quorvane::LegacyUpgrade
