#include <quorvane/device_network/remaps.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/upgrade_host/network_view.h>

#include <algorithm>
#include <vector>

namespace Quorvane::UpgradeHost {

namespace {

using DeviceNetwork::ICotask;
using DeviceNetwork::IDataReceiver;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::NodeHandle;
using InterfaceContract::Bool;
using InterfaceContract::InArray;
using InterfaceContract::InterfaceID;
using InterfaceContract::OutArray;

// Each call is checked before the network is asked: once the time is up it is not asked at all.
class ViewedNetwork final : public InterfaceContract::InterfacedObject {
  public:
    ViewedNetwork(InterfacePtr<INetwork> network, NetworkView view)
        : network_(std::move(network)), view_(std::move(view)) {}

    void getChangeCount(std::uint32_t* count) {
        checkTime();
        raise(network_->getChangeCount(count));
    }
    void getNodes(OutArray<NodeHandle> nodes) {
        checkTime();
        if (view_.listedFirst == 0 && view_.hidden.empty()) {
            raise(network_->getNodes(nodes));
            return;
        }
        std::vector<NodeHandle> listed;
        raise(network_->getNodes(InterfaceContract::outArray(listed)));
        std::erase_if(listed, [this](NodeHandle node) { return view_.hidden.contains(node); });
        if (const auto found = std::find(listed.begin(), listed.end(), view_.listedFirst); found != listed.end()) {
            std::rotate(listed.begin(), found, found + 1);
        }
        InterfaceContract::writeOut(nodes, listed);
    }
    void getNodeStatus(NodeHandle node, std::int32_t* status) {
        checkTime();
        raise(network_->getNodeStatus(node, status));
    }
    void isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
        checkTime();
        raise(network_->isTaskSupported(node, task, supported));
    }
    void startTaskWithReceiver(NodeHandle node, const InterfaceID* task, InterfacePtr<IDataReceiver> receiver,
                               IDataReceiver** deviceSide) {
        checkTime();
        raise(network_->startTaskWithReceiver(node, task, receiver.passReference(), deviceSide));
    }
    void startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
        checkTime();
        raise(network_->startTask(node, task, cotask));
    }
    void nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
        checkTime();
        raise(network_->nodeGetStringProperty(node, key, value));
    }
    void startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
        checkTime();
        raise(network_->startPropertyTask(node, cotask));
    }

  private:
    ~ViewedNetwork() override = default;

    void checkTime() const {
        if (view_.deadline && std::chrono::steady_clock::now() >= *view_.deadline) {
            throw InterfaceContract::Exception(TimeIsUp, view_.reason);
        }
    }
    // The network's own failures go on to the caller as they are, code and text.
    void raise(InterfaceContract::ExceptionCode code) const { InterfaceContract::raiseOnFailure(network_, code); }

    InterfacePtr<INetwork> network_;
    NetworkView view_;
    InterfaceContract::Remap<INetwork, ViewedNetwork> remap_{this};
};

} // namespace

InterfacePtr<INetwork> viewOf(InterfacePtr<INetwork> network, NetworkView view) {
    return InterfaceContract::createInterface<INetwork, ViewedNetwork>(std::move(network), std::move(view));
}

InterfacePtr<INetwork> withDeadline(InterfacePtr<INetwork> network, std::chrono::steady_clock::time_point deadline,
                                    std::string reason) {
    return viewOf(std::move(network), {deadline, std::move(reason), 0, {}});
}

InterfacePtr<INetwork> listingFirst(InterfacePtr<INetwork> network, NodeHandle node) {
    return viewOf(std::move(network), {std::nullopt, {}, node, {}});
}

} // namespace Quorvane::UpgradeHost
