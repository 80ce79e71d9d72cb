// Generation 7: the node's named string properties, and its property store with every exchange a
// host has with it. The one place where hosts speak to this generation's properties.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::DeviceUpdate {

// A string property of the node, read through the network itself. Network errors are raised.
std::string readNodeString(const InterfaceContract::InterfacePtr<DeviceNetwork::INetwork>& network,
                           DeviceNetwork::NodeHandle node, std::string_view key);

// The node's property store object, opened when the store is made and kept until it is closed.
// Every operation is one call on the object with the same arguments; its errors are raised. The
// operations expect an open store (isOpen).
class PropertyStore {
  public:
    // Network errors are raised; a node that gives no store object leaves the store closed.
    PropertyStore(const InterfaceContract::InterfacePtr<DeviceNetwork::INetwork>& network,
                  DeviceNetwork::NodeHandle node);

    bool isOpen() const noexcept { return static_cast<bool>(store_); }
    // Releases the store object.
    void close() noexcept { store_ = nullptr; }

    // Whether the store opens internal properties.
    bool offersInternalProperties() const;
    // False when the store does not open internal properties.
    bool enableInternalProperties() const;

    std::string getPropertyKey(std::uint32_t index) const;
    std::string getStringProperty(std::string_view key) const;
    void setStringProperty(std::string_view key, std::string_view value) const;
    std::vector<std::uint8_t> getBinaryProperty(std::string_view key) const;
    void setBinaryProperty(std::string_view key, std::span<const std::uint8_t> value) const;
    void deleteProperty(std::string_view key) const;

  private:
    InterfaceContract::InterfacePtr<DeviceNetwork::IPropertyCotask> store_;
};

} // namespace Quorvane::DeviceUpdate
