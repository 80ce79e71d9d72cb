#pragma once

#include <quorvane/device_update/identity/property_store.h>
#include <quorvane/upgrade_host/zel_property_manager.h>

#include <vector>

namespace Quorvane::UpgradeHost {

// Generation 7: the network's property store object for the node, opened when the manager is made
// and kept for its whole life; every operation is one call on it, with the same arguments.
class Zel7PropertyManager final : public ZelPropertyManager {
  public:
    static constexpr int Generation = 7;
    // A node that gives no property store still gets a manager; each of its operations then fails.
    Zel7PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Pacing pacing);
    ~Zel7PropertyManager();

    static std::vector<InterfaceContract::InterfaceID> taskIds();

    std::string getPropertyKey(std::uint32_t index) override;
    std::string getStringProperty(std::string_view key) override;
    void setStringProperty(std::string_view key, std::string_view value) override;
    Bytes getBinaryProperty(std::string_view key) override;
    void setBinaryProperty(std::string_view key, const Bytes& value) override;
    // Fails when the store does not open internal properties.
    void enableInternalProperties() override;
    void deleteProperty(std::string_view key) override;

  private:
    const DeviceUpdate::PropertyStore& store() const;

    DeviceUpdate::PropertyStore store_;
};

} // namespace Quorvane::UpgradeHost
