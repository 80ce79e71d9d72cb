/*
 * Wraps a network so that its calls are refused once a fixed point in time is reached. Each
 * forwarding method first compares the clock with the deadline, then calls the wrapped network and
 * raises the failure code it returns, if any. The remap member presents the object as an
 * `INetwork`, so a library can be given the wrapper in place of the network. Time is checked only
 * before a call: one that has already begun is not cut short.
 */
#include <quorvane/device_network/remaps.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/upgrade_host/network_deadline.h>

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
class NetworkWithDeadline final : public InterfaceContract::InterfacedObject {
  public:
    // The deadline is a point in time, not a limit per call, so all calls share one budget. With a
    // deadline 30 s after the start, a call at 29.9 s is forwarded and one at 30 s is refused.
    NetworkWithDeadline(InterfacePtr<INetwork> network, std::chrono::steady_clock::time_point deadline,
                        std::string reason)
        : network_(std::move(network)), deadline_(deadline), reason_(std::move(reason)) {}

    void getChangeCount(std::uint32_t* count) {
        checkTime();
        raise(network_->getChangeCount(count));
    }
    void getNodes(OutArray<NodeHandle> nodes) {
        checkTime();
        raise(network_->getNodes(nodes));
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
        // When this check throws, the receiver is still held by the `InterfacePtr` parameter,
        // which releases it during unwinding.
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
    // Private, so that outside code can neither delete the object nor place it on the stack; its
    // lifetime follows its references.
    ~NetworkWithDeadline() override = default;

    void checkTime() const {
        // The steady clock does not jump when the system time is set, so such a change neither
        // shortens nor extends the budget.
        if (std::chrono::steady_clock::now() >= deadline_) {
            throw InterfaceContract::Exception(TimeIsUp, reason_);
        }
    }
    // The network's own failures go on to the caller as they are, code and text.
    void raise(InterfaceContract::ExceptionCode code) const { InterfaceContract::raiseOnFailure(network_, code); }

    InterfacePtr<INetwork> network_;
    std::chrono::steady_clock::time_point deadline_;
    std::string reason_;
    // Declared last, so it is built after the members that the forwarded calls use and destroyed
    // before them.
    InterfaceContract::Remap<INetwork, NetworkWithDeadline> remap_{this};
};

} // namespace

InterfacePtr<INetwork> withDeadline(InterfacePtr<INetwork> network, std::chrono::steady_clock::time_point deadline,
                                    std::string reason) {
    return InterfaceContract::createInterface<INetwork, NetworkWithDeadline>(std::move(network), deadline,
                                                                             std::move(reason));
}

} // namespace Quorvane::UpgradeHost
