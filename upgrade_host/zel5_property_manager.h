#pragma once

#include <quorvane/upgrade_host/zel_property_manager.h>

#include <utility>
#include <vector>

namespace Quorvane::UpgradeHost {

// Generation 5 has no property store: one task per value. Everything the manager answers is
// read when it is made, as the pairs ("SerialNumber", uppercase hexadecimal serial number),
// ("HardwareID", hardware text) and ("SoftwareID", software text), each only when not empty
// (the keys of IdentityKeys::Zel5).
// Writing and deleting are refused.
class Zel5PropertyManager final : public ZelPropertyManager {
  public:
    static constexpr int Generation = 5;
    // Network errors of the identity tasks end the construction.
    Zel5PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Pacing pacing);
    ~Zel5PropertyManager() = default;

    // The generation is recognised by either serial number task.
    static std::vector<InterfaceContract::InterfaceID> taskIds();

    std::string getPropertyKey(std::uint32_t index) override;
    std::string getStringProperty(std::string_view key) override;
    void setStringProperty(std::string_view key, std::string_view value) override;
    void setBinaryProperty(std::string_view key, const Bytes& value) override;
    void enableInternalProperties() override;
    void deleteProperty(std::string_view key) override;

  private:
    std::vector<std::pair<std::string, std::string>> properties_;
};

} // namespace Quorvane::UpgradeHost
