// The host's own access to one node's device properties, one class per protocol
// generation. Managers are made by PropertyManagerConstructor and owned through shared pointers
// created for the concrete class.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/upgrade_host/pacing.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::UpgradeHost {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;
using Bytes = std::vector<std::uint8_t>;

// Used on the main thread only. Errors of the network are raised as InterfaceContract::Exception;
// the managers' own refusals are std::runtime_error with fixed texts.
class ZelPropertyManager {
  public:
    ZelPropertyManager(const ZelPropertyManager&) = delete;
    ZelPropertyManager& operator=(const ZelPropertyManager&) = delete;

    // The value under this generation's serial number key.
    std::string getSerialNumber() { return getStringProperty(serialNumberKey_); }

    virtual std::string getPropertyKey(std::uint32_t index) = 0;
    virtual std::string getStringProperty(std::string_view key) = 0;
    virtual void setStringProperty(std::string_view key, std::string_view value) = 0;
    // Generations without binary values of their own keep them as the string value's bytes.
    virtual Bytes getBinaryProperty(std::string_view key);
    virtual void setBinaryProperty(std::string_view key, const Bytes& value) = 0;
    virtual void enableInternalProperties() = 0;
    virtual void deleteProperty(std::string_view key) = 0;

    NodeHandle node() const noexcept { return node_; }
    std::string_view serialNumberKey() const noexcept { return serialNumberKey_; }

  protected:
    ZelPropertyManager(InterfacePtr<INetwork> network, NodeHandle node, std::string_view serialNumberKey,
                       Pacing pacing) noexcept;
    // Not virtual: nobody deletes a manager through this class. Runs after the generation's own
    // clean-up and waits until the node runs no task, so that the next manager made for the same
    // node finds it idle; prints "Wait" for every poll that finds a task still running.
    ~ZelPropertyManager();

    const InterfacePtr<INetwork>& network() const noexcept { return network_; }

  private:
    InterfacePtr<INetwork> network_;
    NodeHandle node_;
    std::string_view serialNumberKey_;
    Pacing pacing_;
};

} // namespace Quorvane::UpgradeHost
