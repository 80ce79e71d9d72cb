/*
 * Finds which property manager suits a node by asking the network what tasks the node supports.
 * The factory function registers the manager classes of the three generations. Creating a manager
 * and reporting a generation both go through the same search, so they agree as long as the node's
 * answers do. A node that matches nothing yields null or an empty optional, not an error.
 */
#include <quorvane/framework/exception.h>
#include <quorvane/legacy_upgrade/property_manager_constructor.h>
#include <quorvane/legacy_upgrade/zel5_property_manager.h>
#include <quorvane/legacy_upgrade/zel6_property_manager.h>
#include <quorvane/legacy_upgrade/zel7_property_manager.h>

namespace Quorvane::LegacyUpgrade {

PropertyManagerConstructor PropertyManagerConstructor::forAllGenerations(Console console) {
    PropertyManagerConstructor constructor(std::move(console));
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

// The first registration with one supported task wins, so order matters for a node that offers
// tasks of two generations. The pointer refers into registrations_ and is valid while that list is
// unchanged.
const PropertyManagerConstructor::Registration*
PropertyManagerConstructor::registrationFor(const InterfacePtr<INetwork>& network, NodeHandle node) const {
    for (const Registration& registration : registrations_) {
        for (const auto& task : registration.taskIds) {
            InterfaceContract::Bool supported = InterfaceContract::False;
            // A failed query throws here and is not taken as "not supported".
            InterfaceContract::raiseOnFailure(network, network->isTaskSupported(node, &task, &supported));
            if (InterfaceContract::fromBool(supported)) {
                return &registration;
            }
        }
    }
    return nullptr;
}

} // namespace Quorvane::LegacyUpgrade
