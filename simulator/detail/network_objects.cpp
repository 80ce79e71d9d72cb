#include <quorvane/device_network/remaps.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/simulator/detail/network_objects.h>

#include <algorithm>
#include <string>
#include <type_traits>

namespace Quorvane::Simulator::Detail {

using namespace InterfaceContract;
using DeviceNetwork::ICotask;
using DeviceNetwork::IInternalPropertyCotask;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::UsbDeviceFilter;

namespace {

template <class T>
void requirePointer(T* pointer, const char* what) {
    if (pointer == nullptr) {
        throw Exception(ExceptionCodes::InvalidPointer, std::string("null ") + what);
    }
}

void checkOpen(const Bus& bus) {
    if (bus.closed) {
        throw Exception(ErrorCodes::NetworkClosed, "The simulated device network has been shut down");
    }
}

// A synchronous call that talks to the device takes one exchange, counted from the call's start:
// the caller blocks, with the bus unlocked, until the scheduler reaches the exchange's end.
void spendExchange(Bus& bus, Lock& lock, Clock::time_point called, std::chrono::microseconds latency) {
    if (latency.count() > 0) {
        bus.awaitMoment(lock, bus.exchangeEnd(called, latency));
    }
}

// Copies the packet so that the bus never depends on the caller's buffer after the call. A null
// pointer is accepted with size 0, where it is not read, and refused with any other size.
std::vector<std::uint8_t> packetBytes(const TaskPacket& packet) {
    if (packet.size != 0 && packet.data == nullptr) {
        throw Exception(ExceptionCodes::InvalidPointer, "packet without data");
    }
    return packet.size == 0 ? std::vector<std::uint8_t>()
                            : std::vector<std::uint8_t>(packet.data, packet.data + packet.size);
}

class Cotask final : public InterfacedObject {
  public:
    Cotask(std::shared_ptr<Bus> bus, std::shared_ptr<TaskCore> task) : bus_(std::move(bus)), task_(std::move(task)) {}

  private:
    ~Cotask() override {
        BusLock guard(*bus_);
        bus_->endTask(*task_, TaskState::ReleasedByHost);
    }

  public:
    // Blocks until the inbox has something or the task has ended, then takes the whole inbox as
    // one batch. Packets still queued when the task ends are delivered first; after that each call
    // returns an empty batch at once.
    void receivePackets(OutArray<TaskPacket> packets) {
        bus_->operations.enter(Operation::ReceivePackets);
        std::vector<TaskPacket> batch;
        {
            BusLock guard(*bus_);
            // Counted before the wait, so a call that is still blocked already shows in the count.
            ++bus_->device(task_->deviceId).receiveCalls[taskName(task_->taskId)];
            awaitPackets(guard.lock);
            // The packets move into lastBatch before their addresses are taken, because the
            // TaskPacket entries point into them. The pointers hold until the next receivePackets
            // on this task replaces lastBatch.
            task_->lastBatch.assign(std::make_move_iterator(task_->inbox.begin()),
                                    std::make_move_iterator(task_->inbox.end()));
            task_->inbox.clear();
            for (const Packet& packet : task_->lastBatch) {
                batch.push_back(TaskPacket{packet.type, packet.data.empty() ? nullptr : packet.data.data(),
                                           static_cast<std::uint32_t>(packet.data.size())});
            }
        }
        writeOut(packets, batch);
    }

    void sendPacket(const TaskPacket* packet, Bool* accepted) {
        // Taken before the lock, so that waiting for the bus does not shift the time handed to
        // hostPacket.
        const Clock::time_point sent = Clock::now();
        bus_->operations.enter(Operation::SendPacket);
        requirePointer(packet, "packet");
        requirePointer(accepted, "accepted flag");
        Packet copy{packet->type, packetBytes(*packet)};
        BusLock guard(*bus_);
        // An ended task is an ordinary answer here, reported through the flag;
        // DeviceSide::receivePacket has no such flag and throws instead.
        if (!task_->running()) {
            *accepted = False;
            return;
        }
        bus_->hostPacket(task_, std::move(copy), sent);
        *accepted = True;
    }

  private:
    // Until a packet is there or the task has ended: the scheduler hands the reply over when the
    // exchange ends.
    void awaitPackets(Lock& lock) {
        task_->arrived.wait(lock, [&] { return !task_->inbox.empty() || !task_->running(); });
    }

    std::shared_ptr<Bus> bus_;
    std::shared_ptr<TaskCore> task_;
    Remap<ICotask, Cotask> cotask_{this};
};

// What the host's requests go to in a task started with a receiver.
class DeviceSide final : public InterfacedObject {
  public:
    DeviceSide(std::shared_ptr<Bus> bus, std::shared_ptr<TaskCore> task)
        : bus_(std::move(bus)), task_(std::move(task)) {}

    // The host letting go of the device side ends the task; the host's receiver is released
    // before this returns. A reply being delivered right now is waited for first (except on the
    // simulator thread itself, inside that delivery), so the release is never left to it.
  private:
    ~DeviceSide() override {
        BusLock guard(*bus_);
        // On the simulator thread this destructor runs inside the delivery it would wait for, so
        // the count could not reach 0 and the wait would not end.
        if (!bus_->onSimulatorThread()) {
            bus_->eventDone.wait(guard.lock, [&] { return task_->delivering == 0; });
        }
        bus_->endTask(*task_, TaskState::ReleasedByHost);
    }

  public:
    void receivePacket(const TaskPacket* packet) {
        // As in sendPacket, the time is taken before the lock and the packet copied before it, so
        // neither a busy bus nor the caller's buffer affects what hostPacket gets.
        const Clock::time_point sent = Clock::now();
        bus_->operations.enter(Operation::ReceivePacket);
        requirePointer(packet, "packet");
        Packet copy{packet->type, packetBytes(*packet)};
        BusLock guard(*bus_);
        checkOpen(*bus_);
        if (!task_->running()) {
            throw Exception(ErrorCodes::TaskEnded, "The device task has ended");
        }
        bus_->hostPacket(task_, std::move(copy), sent);
    }

  private:
    std::shared_ptr<Bus> bus_;
    std::shared_ptr<TaskCore> task_;
    Remap<DeviceNetwork::IDataReceiver, DeviceSide> receiver_{this};
};

// The property store of a generation-7 device, opened by startPropertyTask; `Internal` says
// whether it answers IInternalPropertyCotask.
template <bool Internal>
class PropertyStore final : public InterfacedObject {
  public:
    PropertyStore(std::shared_ptr<Bus> bus, std::shared_ptr<TaskCore> task)
        : bus_(std::move(bus)), task_(std::move(task)) {}

  private:
    ~PropertyStore() override {
        BusLock guard(*bus_);
        bus_->endTask(*task_, TaskState::ReleasedByHost);
    }

  public:
    // Builds the key list anew on each call, so setting or deleting properties between calls can
    // shift the indexes of an enumeration in progress.
    void getPropertyKey(std::uint32_t index, OutArray<char> key) {
        std::string result;
        exchange(Operation::GetPropertyKey, [&](DeviceState& device) {
            const auto keys = propertyKeys(device, Generation::Zel7);
            if (index < keys.size()) { // past the last key: an empty key ends an enumeration
                result = keys[index];
            }
        });
        writeOut(key, result);
    }

    void getStringProperty(InArray<char> key, OutArray<char> value) {
        const auto bytes = read(Operation::GetStringProperty, toString(key));
        writeOut(value, std::string(bytes.begin(), bytes.end()));
    }

    void setStringProperty(InArray<char> key, InArray<char> value) {
        const std::string text = toString(value);
        write(Operation::SetStringProperty, toString(key), std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    void getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value) {
        writeOut(value, read(Operation::GetBinaryProperty, toString(key)));
    }

    void setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value) {
        write(Operation::SetBinaryProperty, toString(key), toVector(value));
    }

    // The refusal is tested before the lookup, so a key that may not be written gives AccessDenied
    // whether or not it is stored; NotFound is left for permitted keys with no entry in
    // device.properties.
    void deleteProperty(InArray<char> key) {
        const std::string name = toString(key);
        exchange(Operation::DeleteProperty, [&](DeviceState& device) {
            if (const std::string refusal = writeRefusal(device, name, task_->internalEnabled, Generation::Zel7);
                !refusal.empty()) {
                throw Exception(ErrorCodes::AccessDenied, refusal);
            }
            if (device.properties.erase(name) == 0) {
                throw Exception(ErrorCodes::NotFound, "No property named " + name);
            }
        });
    }

    void enableInternalProperties() {
        // The flag sits on the task, where write and deleteProperty read it for writeRefusal. No
        // call of this class turns it off again.
        exchange(Operation::EnableInternalProperties, [&](DeviceState&) { task_->internalEnabled = true; });
    }

  private:
    template <class Action>
    void exchange(Operation operation, Action&& action) {
        const Clock::time_point called = Clock::now();
        bus_->operations.enter(operation);
        std::chrono::microseconds latency{0};
        {
            BusLock guard(*bus_);
            checkOpen(*bus_);
            if (!task_->running()) {
                throw Exception(ErrorCodes::NodeNotPresent, "The device has left the network");
            }
            DeviceState& device = bus_->device(task_->deviceId);
            bus_->countExchange(device, std::string(operationName(operation)));
            latency = device.config.timing.exchangeLatency;
            action(device);
            spendExchange(*bus_, guard.lock, called, latency);
        }
    }

    // A missing key throws NotFound here, whereas Network::nodeGetStringProperty answers the same
    // case with an empty string.
    std::vector<std::uint8_t> read(Operation operation, const std::string& key) {
        std::vector<std::uint8_t> result;
        exchange(operation, [&](DeviceState& device) {
            auto value = readProperty(device, key, Generation::Zel7);
            if (!value) {
                throw Exception(ErrorCodes::NotFound, "No property named " + key);
            }
            result = std::move(*value);
        });
        return result;
    }

    void write(Operation operation, const std::string& key, std::vector<std::uint8_t> value) {
        exchange(operation, [&](DeviceState& device) {
            if (const std::string refusal = writeRefusal(device, key, task_->internalEnabled, Generation::Zel7);
                !refusal.empty()) {
                throw Exception(ErrorCodes::AccessDenied, refusal);
            }
            // Creates the entry or replaces its old value; reached only when writeRefusal gave no
            // reason against it, so a refused write leaves the properties untouched.
            device.properties[key] = std::move(value);
        });
    }

    std::shared_ptr<Bus> bus_;
    std::shared_ptr<TaskCore> task_;
    // The internal interface derives from IPropertyCotask, so its remap answers both.
    std::conditional_t<Internal, Remap<IInternalPropertyCotask, PropertyStore>, Remap<IPropertyCotask, PropertyStore>>
        store_{this};
};

class Network final : public InterfacedObject {
  public:
    Network(std::shared_ptr<Bus> bus, std::vector<UsbDeviceFilter> filters, std::function<void()> onFinalRelease)
        : bus_(std::move(bus)), filters_(std::move(filters)), onFinalRelease_(std::move(onFinalRelease)) {}

  private:
    ~Network() override {
        // The callback is optional, and calling an empty std::function would throw, here out of a
        // destructor.
        if (onFinalRelease_) {
            onFinalRelease_();
        }
    }

  public:
    // Takes no lock: hosts re-read the counter in a tight loop while they wait for a change.
    void getChangeCount(std::uint32_t* count) {
        bus_->operations.enter(Operation::GetChangeCount);
        requirePointer(count, "count");
        checkOpen(*bus_);
        *count = bus_->changeCount.load(std::memory_order_acquire);
    }

    void getNodes(OutArray<NodeHandle> nodes) {
        bus_->operations.enter(Operation::GetNodes);
        // Handles are collected under the lock, then sorted and written out after it, which keeps
        // the bus free during the slower part.
        std::vector<NodeHandle> present;
        {
            BusLock guard(*bus_);
            checkOpen(*bus_);
            for (const auto& [id, device] : bus_->devices) {
                if (device.present && seen(device)) {
                    present.push_back(device.node);
                }
            }
        }
        std::sort(present.begin(), present.end()); // in order of appearance
        writeOut(nodes, present);
    }

    void getNodeStatus(NodeHandle node, std::int32_t* status) {
        bus_->operations.enter(Operation::GetNodeStatus);
        requirePointer(status, "status");
        BusLock guard(*bus_);
        DeviceState& device = visible(node);
        // Each status call uses up one forced busy answer before the real state is asked: with
        // busyPolls at 2, two calls report 1 and the third reports what nodeBusy says.
        if (device.busyPolls > 0) {
            --device.busyPolls;
            *status = 1;
            return;
        }
        *status = bus_->nodeBusy(device) ? 1 : 0;
    }

    void isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
        bus_->operations.enter(Operation::IsTaskSupported);
        requirePointer(task, "task identifier");
        requirePointer(supported, "supported flag");
        BusLock guard(*bus_);
        *supported = toBool(bus_->supports(visible(node), *task));
    }

    void startTaskWithReceiver(NodeHandle node, const InterfaceID* task,
                               InterfacePtr<DeviceNetwork::IDataReceiver> hostReceiver,
                               DeviceNetwork::IDataReceiver** deviceSide) {
        const Clock::time_point called = Clock::now();
        bus_->operations.enter(Operation::StartTaskWithReceiver);
        requirePointer(task, "task identifier");
        requirePointer(deviceSide, "device side slot");
        if (!hostReceiver) {
            throw Exception(ExceptionCodes::InvalidPointer, "null host receiver");
        }
        InterfacePtr<DeviceNetwork::IDataReceiver> result;
        std::chrono::microseconds latency{0};
        {
            BusLock guard(*bus_);
            DeviceState& device = visible(node);
            latency = device.config.timing.exchangeLatency;
            if (auto core = bus_->startTask(device, *task, std::move(hostReceiver))) {
                result = createInterface<DeviceNetwork::IDataReceiver, DeviceSide>(bus_, std::move(core));
            }
            spendExchange(*bus_, guard.lock, called, latency);
        }
        writeOut(deviceSide, result);
    }

    void startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
        const Clock::time_point called = Clock::now();
        bus_->operations.enter(Operation::StartTask);
        requirePointer(task, "task identifier");
        requirePointer(cotask, "task slot");
        InterfacePtr<ICotask> result;
        std::chrono::microseconds latency{0};
        {
            BusLock guard(*bus_);
            DeviceState& device = visible(node);
            latency = device.config.timing.exchangeLatency;
            if (auto core = bus_->startTask(device, *task, nullptr)) {
                result = createInterface<ICotask, Cotask>(bus_, std::move(core));
            }
            spendExchange(*bus_, guard.lock, called, latency);
        }
        writeOut(cotask, result);
    }

    // Generation 7 answers from its properties; older generations have none and answer every
    // key with an empty string, as does generation 7 for a key it does not have.
    void nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
        const Clock::time_point called = Clock::now();
        bus_->operations.enter(Operation::NodeGetStringProperty);
        const std::string name = toString(key);
        std::string result;
        std::chrono::microseconds latency{0};
        {
            BusLock guard(*bus_);
            DeviceState* found = &visible(node);
            if (found->config.faults.silentProperties && found->restarts >= found->config.faults.silentAfterRestarts) {
                // A hung device: no answer while it stays on this node.
                const std::uint32_t id = found->id;
                bus_->presenceChanged.wait(guard.lock, [&] {
                    return bus_->closed || !bus_->device(id).present || bus_->device(id).node != node;
                });
                found = &visible(node);
            }
            DeviceState& device = *found;
            bus_->countExchange(device, "nodeGetStringProperty");
            latency = device.config.timing.identityExchangeLatency.count() != 0
                          ? device.config.timing.identityExchangeLatency
                          : device.config.timing.exchangeLatency;
            if (device.config.generation == Generation::Zel7) {
                if (auto bytes = readProperty(device, name, Generation::Zel7)) {
                    result.assign(bytes->begin(), bytes->end());
                }
            }
            spendExchange(*bus_, guard.lock, called, latency);
        }
        writeOut(value, result);
    }

    // Only generation 7 has a property store object; older generations give none (null, no error).
    void startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
        const Clock::time_point called = Clock::now();
        bus_->operations.enter(Operation::StartPropertyTask);
        requirePointer(cotask, "property task slot");
        InterfacePtr<IPropertyCotask> result;
        std::chrono::microseconds latency{0};
        {
            BusLock guard(*bus_);
            DeviceState& device = visible(node);
            latency = device.config.timing.exchangeLatency;
            if (device.config.generation == Generation::Zel7 && device.config.offersPropertyStore) {
                if (device.config.offersInternalProperties) {
                    result =
                        createInterface<IPropertyCotask, PropertyStore<true>>(bus_, bus_->startPropertyStore(device));
                } else {
                    result =
                        createInterface<IPropertyCotask, PropertyStore<false>>(bus_, bus_->startPropertyStore(device));
                }
            }
            spendExchange(*bus_, guard.lock, called, latency);
        }
        writeOut(cotask, result);
    }

  private:
    // No filters means every device is seen; otherwise one match is enough. Product 0 in a filter
    // stands for any product: vendor 0x1234 with product 0 matches 0x1234:0x0001 but not
    // 0x1235:0x0001.
    bool seen(const DeviceState& device) const {
        if (filters_.empty()) {
            return true;
        }
        return std::any_of(filters_.begin(), filters_.end(), [&](const UsbDeviceFilter& filter) {
            return filter.vendorId == device.config.vendorId &&
                   (filter.productId == 0 || filter.productId == device.config.productId);
        });
    }

    // The present device behind `node` as this network sees it; called with the bus locked.
    DeviceState& visible(NodeHandle node) {
        checkOpen(*bus_);
        DeviceState* device = bus_->findPresent(node);
        if (device == nullptr || !seen(*device)) {
            throw Exception(ErrorCodes::NodeNotPresent, "No device with node handle " + std::to_string(node));
        }
        return *device;
    }

    std::shared_ptr<Bus> bus_;
    std::vector<UsbDeviceFilter> filters_;
    std::function<void()> onFinalRelease_;
    Remap<DeviceNetwork::INetwork, Network> network_{this};
};

} // namespace

InterfacePtr<DeviceNetwork::INetwork> createNetworkObject(std::shared_ptr<Bus> bus,
                                                          std::vector<UsbDeviceFilter> filters,
                                                          std::function<void()> onFinalRelease) {
    return createInterface<DeviceNetwork::INetwork, Network>(std::move(bus), std::move(filters),
                                                             std::move(onFinalRelease));
}

} // namespace Quorvane::Simulator::Detail
