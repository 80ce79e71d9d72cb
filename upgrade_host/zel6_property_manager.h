#pragma once

#include <quorvane/device_update/identity/property_task_client.h>
#include <quorvane/upgrade_host/zel_property_manager.h>

#include <optional>
#include <vector>

namespace Quorvane::UpgradeHost {

// Generation 6: the node's property task, opened when the manager is made and kept open for its
// whole life. Keys are at most 15 bytes; values travel as zero-terminated text in 128-byte chunks.
class Zel6PropertyManager final : public ZelPropertyManager {
  public:
    static constexpr int Generation = 6;
    // Raises "Can't start task" when the network gives no task object; network errors as usual.
    Zel6PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Pacing pacing);
    ~Zel6PropertyManager();

    static std::vector<InterfaceContract::InterfaceID> taskIds();

    // Empty when the key is too long or the device answers in a way the client does not follow.
    std::string getStringProperty(std::string_view key) override;
    // Raises "getPropertyKey failed" unless the device names exactly one key.
    std::string getPropertyKey(std::uint32_t index) override;
    // A write the device refuses ends silently, with the remaining chunks unsent.
    void setStringProperty(std::string_view key, std::string_view value) override;
    void setBinaryProperty(std::string_view key, const Bytes& value) override;
    void enableInternalProperties() override;
    void deleteProperty(std::string_view key) override;

  private:
    std::optional<DeviceUpdate::PropertyTaskClient> client_;
};

} // namespace Quorvane::UpgradeHost
