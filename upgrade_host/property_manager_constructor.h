// Decides which protocol generation a node speaks, by the generation-specific tasks it supports,
// and makes the property manager of that generation.
#pragma once

#include <quorvane/upgrade_host/zel_property_manager.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Quorvane::UpgradeHost {

using PropertyManagerFactory =
    std::function<std::shared_ptr<ZelPropertyManager>(InterfacePtr<INetwork> network, NodeHandle node)>;

class PropertyManagerConstructor {
  public:
    // Managers made here tell their "Wait" lines and pause through `pacing`.
    explicit PropertyManagerConstructor(Pacing pacing) : pacing_(std::move(pacing)) {}

    // Generations 5, 6 and 7, registered in that order: a node that speaks several is taken as the
    // oldest.
    static PropertyManagerConstructor forAllGenerations(Pacing pacing);

    // Appends manager class T: its protocol generation, its task identifiers (T::taskIds(), in
    // order) and a factory.
    template <class T>
    void registerPropertyManager() {
        registrations_.push_back(
            {T::Generation, T::taskIds(), [pacing = pacing_](InterfacePtr<INetwork> network, NodeHandle node) {
                 return std::shared_ptr<ZelPropertyManager>(std::make_shared<T>(std::move(network), node, pacing));
             }});
    }

    // The manager of the first registration, in order, one of whose task identifiers the node
    // supports; null when it supports none. Errors of the network and of the factory are raised.
    std::shared_ptr<ZelPropertyManager> createPropertyManager(const InterfacePtr<INetwork>& network,
                                                              NodeHandle node) const;
    // The protocol generation whose manager createPropertyManager would make, without making it.
    std::optional<int> generationOf(const InterfacePtr<INetwork>& network, NodeHandle node) const;

  private:
    struct Registration {
        int generation;
        std::vector<InterfaceContract::InterfaceID> taskIds;
        PropertyManagerFactory factory;
    };

    const Registration* registrationFor(const InterfacePtr<INetwork>& network, NodeHandle node) const;

    Pacing pacing_;
    std::vector<Registration> registrations_;
};

} // namespace Quorvane::UpgradeHost
