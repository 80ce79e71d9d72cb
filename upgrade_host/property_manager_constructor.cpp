/*
 * Finds the registration that fits a node by asking the network about its tasks. Making a manager
 * and reporting a generation share this one lookup, so the two follow the same rule. Nothing is
 * cached: each call asks the network again.
 */
#include <quorvane/device_network/nodes.h>
#include <quorvane/upgrade_host/property_manager_constructor.h>
#include <quorvane/upgrade_host/zel5_property_manager.h>
#include <quorvane/upgrade_host/zel6_property_manager.h>
#include <quorvane/upgrade_host/zel7_property_manager.h>

namespace Quorvane::UpgradeHost {

PropertyManagerConstructor PropertyManagerConstructor::forAllGenerations(Pacing pacing) {
    // The pacing must be in place before the registrations, because each factory copies it when it
    // is registered.
    PropertyManagerConstructor constructor(std::move(pacing));
    constructor.registerPropertyManager<Zel5PropertyManager>();
    constructor.registerPropertyManager<Zel6PropertyManager>();
    constructor.registerPropertyManager<Zel7PropertyManager>();
    return constructor;
}

std::shared_ptr<ZelPropertyManager>
PropertyManagerConstructor::createPropertyManager(const InterfacePtr<INetwork>& network, NodeHandle node) const {
    const Registration* registration = registrationFor(network, node);
    return registration != nullptr ? registration->factory(network, node) : nullptr;
}

std::optional<int> PropertyManagerConstructor::generationOf(const InterfacePtr<INetwork>& network,
                                                            NodeHandle node) const {
    const Registration* registration = registrationFor(network, node);
    return registration != nullptr ? std::optional<int>(registration->generation) : std::nullopt;
}

const PropertyManagerConstructor::Registration*
PropertyManagerConstructor::registrationFor(const InterfacePtr<INetwork>& network, NodeHandle node) const {
    for (const Registration& registration : registrations_) {
        // All tasks of one registration are tried before the next one, so a match on its last task
        // still beats a later registration's first.
        for (const auto& task : registration.taskIds) {
            if (DeviceNetwork::supportsTask(network, node, task)) {
                // Points into the vector, so it must not be kept across a further registration,
                // which may move the elements.
                return &registration;
            }
        }
    }
    return nullptr;
}

} // namespace Quorvane::UpgradeHost
