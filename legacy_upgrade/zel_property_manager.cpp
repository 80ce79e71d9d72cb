#include <quorvane/legacy_upgrade/zel_property_manager.h>

namespace Quorvane::LegacyUpgrade {

namespace {
constexpr std::int32_t TaskRunning = 1;
constexpr std::chrono::milliseconds StatusPollInterval{10};
} // namespace

ZelPropertyManager::ZelPropertyManager(InterfacePtr<INetwork> network, NodeHandle node,
                                       std::string_view serialNumberKey, Console console) noexcept
    : network_(std::move(network)), node_(node), serialNumberKey_(serialNumberKey), console_(std::move(console)) {}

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
            console_.line("Wait");
            console_.pause(StatusPollInterval);
        }
    } catch (...) {
        // Printing or sleeping failed; stop waiting all the same.
    }
}

} // namespace Quorvane::LegacyUpgrade
