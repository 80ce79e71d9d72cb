#include <quorvane/upgrade_host/zel_property_manager.h>

namespace Quorvane::UpgradeHost {

namespace {
constexpr std::int32_t TaskRunning = 1;
constexpr std::chrono::milliseconds StatusPollInterval{10};
} // namespace

ZelPropertyManager::ZelPropertyManager(InterfacePtr<INetwork> network, NodeHandle node,
                                       std::string_view serialNumberKey, Pacing pacing) noexcept
    : network_(std::move(network)), node_(node), serialNumberKey_(serialNumberKey), pacing_(std::move(pacing)) {}

Bytes ZelPropertyManager::getBinaryProperty(std::string_view key) {
    const std::string value = getStringProperty(key);
    return Bytes(value.begin(), value.end());
}

ZelPropertyManager::~ZelPropertyManager() {
    // A destructor cannot report anything: a node whose status cannot be read (it left the
    // network, or the network failed) is not waited for.
    try {
        while (network_) {
            std::int32_t status = 0;
            if (network_->getNodeStatus(node_, &status) != InterfaceContract::ExceptionCodes::Success ||
                status != TaskRunning) {
                break;
            }
            pacing_.say("Wait");
            pacing_.wait(StatusPollInterval);
        }
    } catch (...) {
        // Printing or sleeping failed; stop waiting all the same.
    }
}

} // namespace Quorvane::UpgradeHost
