/*
 * Wraps the network's property calls so that callers work with strings and byte vectors, and
 * failed calls become exceptions. readNodeString asks a node directly, while PropertyStore starts
 * a property task in its constructor and sends every later call through it. Internal properties
 * need a further interface, which is queried from that same task when asked for.
 */
#include <quorvane/device_update/identity/property_store.h>
#include <quorvane/framework/exception.h>

namespace Quorvane::DeviceUpdate {

using DeviceNetwork::IInternalPropertyCotask;
using InterfaceContract::inArray;
using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

std::string readNodeString(const InterfaceContract::InterfacePtr<DeviceNetwork::INetwork>& network,
                           DeviceNetwork::NodeHandle node, std::string_view key) {
    std::string value;
    raiseOnFailure(network, network->nodeGetStringProperty(node, inArray(key), outArray(value)));
    return value;
}

PropertyStore::PropertyStore(const InterfaceContract::InterfacePtr<DeviceNetwork::INetwork>& network,
                             DeviceNetwork::NodeHandle node) {
    // A failed start raises, so no store object comes into being. A start that succeeds without
    // giving a task is a separate case, which the firmware upgrade checks through isOpen before
    // using the store.
    raiseOnFailure(network, network->startPropertyTask(node, store_.put()));
}

bool PropertyStore::offersInternalProperties() const {
    return static_cast<bool>(store_.queryInterface<IInternalPropertyCotask>());
}

// False means only that the task lacks the interface; a refused call raises instead. The firmware
// upgrade ignores the result because it has already asked offersInternalProperties.
bool PropertyStore::enableInternalProperties() const {
    const auto internal = store_.queryInterface<IInternalPropertyCotask>();
    if (!internal) {
        return false;
    }
    raiseOnFailure(internal, internal->enableInternalProperties());
    return true;
}

std::string PropertyStore::getPropertyKey(std::uint32_t index) const {
    std::string key;
    raiseOnFailure(store_, store_->getPropertyKey(index, outArray(key)));
    return key;
}

std::string PropertyStore::getStringProperty(std::string_view key) const {
    std::string value;
    raiseOnFailure(store_, store_->getStringProperty(inArray(key), outArray(value)));
    return value;
}

// Const because the change happens in the device's store, while the task reference held here stays
// the same.
void PropertyStore::setStringProperty(std::string_view key, std::string_view value) const {
    raiseOnFailure(store_, store_->setStringProperty(inArray(key), inArray(value)));
}

std::vector<std::uint8_t> PropertyStore::getBinaryProperty(std::string_view key) const {
    std::vector<std::uint8_t> value;
    raiseOnFailure(store_, store_->getBinaryProperty(inArray(key), outArray(value)));
    return value;
}

// The firmware upgrade writes each file of an image through this call, with the file name as key,
// after enabling internal properties.
void PropertyStore::setBinaryProperty(std::string_view key, std::span<const std::uint8_t> value) const {
    raiseOnFailure(store_, store_->setBinaryProperty(inArray(key), inArray(value)));
}

void PropertyStore::deleteProperty(std::string_view key) const {
    raiseOnFailure(store_, store_->deleteProperty(inArray(key)));
}

} // namespace Quorvane::DeviceUpdate
