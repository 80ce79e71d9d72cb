#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_names.h>
#include <quorvane/framework/hex.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/detail/operations.h>
#include <quorvane/simulator/replay/replay_network.h>
#include <quorvane/simulator/replay/replay_session.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace Quorvane::Simulator {

namespace {

using namespace InterfaceContract;
using namespace DeviceNetwork::TaskIds;
using DeviceNetwork::ICotask;
using DeviceNetwork::IInternalPropertyCotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::UsbDeviceFilter;
using DeviceNetwork::Interop::IConnection;
using DeviceNetwork::Interop::IDataReceiver;
using DeviceTrace::Call;
using LittleEndian::readU32;
using LittleEndian::writeU32;
using Replay::Bytes;
using Replay::packetBytes;
using Replay::packetDifference;
using Replay::Session;
using Replay::Target;
using Replay::TaskState;

// A null task becomes an empty name, so it can still be compared with the trace.
std::string taskField(const InterfaceID* task) { return task == nullptr ? std::string() : taskName(*task); }

std::function<std::string(const Call&)> sameTask(const InterfaceID* task) {
    return [name = taskField(task)](const Call& call) -> std::string {
        const std::string& recorded = call.task;
        return recorded == name ? "" : "the host named task " + name + " where the trace has " + recorded;
    };
}

std::function<std::string(const Call&)> sameText(const char* member, const std::string& sent) {
    return [member, sent](const Call& call) -> std::string {
        const auto& recorded = std::string_view(member) == "key" ? call.key : call.value;
        if (recorded == sent) {
            return "";
        }
        return std::string("the host sent ") + member + " \"" + sent + "\" where the trace has \"" +
               recorded.value_or("(none)") + "\"";
    };
}

// For calls that leave no argument to compare; where a node or task is involved, the stream name
// already tells it.
const auto anything = [](const Call&) { return std::string(); };

// The device side of a task started with a receiver.
class ReplayDeviceSide final : public InterfacedObject {
  public:
    ReplayDeviceSide(std::shared_ptr<Session> session, std::uint64_t object, const InterfaceID& task)
        : session_(std::move(session)), object_(object), secret_(task == SetKeyTaskId) {}

    void receivePacket(const TaskPacket* packet) {
        if (packet == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null packet");
        }
        const Bytes bytes(packet->data, packet->data + packet->size);
        const std::string number = session_->packetNumber(object_);
        session_->take(
            Detail::Operation::ReceivePacket, "IDataReceiver", "receivePacket", Target{Target::DeviceSide, object_},
            [&](const Call& call) {
                const std::string problem =
                    packetDifference(call.packet ? &*call.packet : nullptr, packet->type, bytes, secret_);
                return problem.empty() ? problem : problem + " (" + number + ")";
            },
            [&](const Call&) { session_->hostSent(object_, packet->type, bytes); });
    }

  private:
    ~ReplayDeviceSide() override = default;

    std::shared_ptr<Session> session_;
    std::uint64_t object_;
    bool secret_;
    Remap<IDataReceiver, ReplayDeviceSide> receiver_{this};
};

class ReplayCotask final : public InterfacedObject {
  public:
    ReplayCotask(std::shared_ptr<Session> session, std::uint64_t object, const InterfaceID& task)
        : session_(std::move(session)), object_(object), secret_(task == SetKeyTaskId) {}

    void receivePackets(OutArray<TaskPacket> packets) {
        const Call& call =
            session_->take(Detail::Operation::ReceivePackets, "ICotask", "receivePackets", target(), anything);
        batch_.clear();
        for (const auto& packet : call.packets) {
            batch_.push_back(Packet{packet.type, packetBytes(packet)});
        }
        session_->deviceSent(object_, batch_);
        std::vector<TaskPacket> raw;
        for (const Packet& packet : batch_) {
            raw.push_back(TaskPacket{packet.type, packet.data.data(), static_cast<std::uint32_t>(packet.data.size())});
        }
        writeOut(packets, raw);
    }

    void sendPacket(const TaskPacket* packet, Bool* accepted) {
        if (packet == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null packet");
        }
        const Bytes bytes(packet->data, packet->data + packet->size);
        const std::string number = session_->packetNumber(object_);
        const Call& call = session_->take(
            Detail::Operation::SendPacket, "ICotask", "sendPacket", target(),
            [&](const Call& recorded) {
                const std::string problem =
                    packetDifference(recorded.packet ? &*recorded.packet : nullptr, packet->type, bytes, secret_);
                return problem.empty() ? problem : problem + " (" + number + ")";
            },
            [&](const Call&) { session_->hostSent(object_, packet->type, bytes); });
        if (accepted != nullptr) {
            *accepted = toBool(call.accepted);
        }
    }

  private:
    ~ReplayCotask() override = default;
    Target target() const { return Target{Target::Task, object_}; }

    std::shared_ptr<Session> session_;
    std::uint64_t object_;
    bool secret_;
    // The host's packets stay valid until its next call on the task. Kept here, not with the
    // session's task, which a trade of places with another thread moves at any time.
    std::vector<Packet> batch_;
    Remap<ICotask, ReplayCotask> cotask_{this};
};

class ReplayPropertyStore final : public InterfacedObject {
  public:
    ReplayPropertyStore(std::shared_ptr<Session> session, std::uint64_t object)
        : session_(std::move(session)), object_(object) {}

    void getPropertyKey(std::uint32_t index, OutArray<char> key) {
        const Call& call = take("getPropertyKey", Detail::Operation::GetPropertyKey, [index](const Call& recorded) {
            const auto expected = recorded.index;
            return expected == index ? std::string()
                                     : "the host asked for key " + std::to_string(index) + " where the trace has " +
                                           std::to_string(expected);
        });
        writeOut(key, call.key.value_or(""));
    }

    void getStringProperty(InArray<char> key, OutArray<char> value) {
        const Call& call =
            take("getStringProperty", Detail::Operation::GetStringProperty, sameText("key", toString(key)));
        writeOut(value, call.value.value_or(""));
    }

    void setStringProperty(InArray<char> key, InArray<char> value) {
        takeSet("setStringProperty", Detail::Operation::SetStringProperty, toString(key), toString(value));
    }

    void getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value) {
        const Call& call =
            take("getBinaryProperty", Detail::Operation::GetBinaryProperty, sameText("key", toString(key)));
        const std::string bytes = call.value.value_or("");
        writeOut(value, Bytes(bytes.begin(), bytes.end()));
    }

    void setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value) {
        const Bytes bytes = toVector(value);
        // Wrapped in a string so that takeSet can compare text and binary values in the same way.
        takeSet("setBinaryProperty", Detail::Operation::SetBinaryProperty, toString(key),
                std::string(bytes.begin(), bytes.end()));
    }

    void deleteProperty(InArray<char> key) {
        // Nothing is returned to the host, so the recorded call is dropped; the point is that take
        // checks the key.
        take("deleteProperty", Detail::Operation::DeleteProperty, sameText("key", toString(key)));
    }

    void enableInternalProperties() {
        take("enableInternalProperties", Detail::Operation::EnableInternalProperties, anything);
    }

  private:
    ~ReplayPropertyStore() override = default;

    const Call& take(const char* slot, Detail::Operation operation,
                     const std::function<std::string(const Call&)>& check) {
        return session_->take(operation, "IPropertyCotask", slot, Target{Target::Task, object_}, check);
    }

    // The key is compared first, and the value only when the key agrees, so a message describes
    // one difference. With both wrong, the host reads about the key.
    void takeSet(const char* slot, Detail::Operation operation, const std::string& key, const std::string& value) {
        const auto sameKey = sameText("key", key);
        const auto sameValue = sameText("value", value);
        take(slot, operation, [&](const Call& call) {
            const std::string problem = sameKey(call);
            return problem.empty() ? sameValue(call) : problem;
        });
    }

    std::shared_ptr<Session> session_;
    std::uint64_t object_;
    Remap<IPropertyCotask, ReplayPropertyStore> store_{this};
    Remap<IInternalPropertyCotask, ReplayPropertyStore> internal_{this};
};

class ReplayNetwork final : public InterfacedObject {
  public:
    ReplayNetwork(std::shared_ptr<Session> session, std::function<void(const ReplayOutcome&)> onFinalRelease)
        : session_(std::move(session)), onFinalRelease_(std::move(onFinalRelease)) {}

    void getChangeCount(std::uint32_t* count) {
        const Call& call = session_->take(Detail::Operation::GetChangeCount, "INetwork", "getChangeCount",
                                          Target{Target::Network}, anything);
        if (count != nullptr) {
            *count = call.count;
        }
    }

    void getNodes(OutArray<NodeHandle> nodes) {
        const Call& call =
            session_->take(Detail::Operation::GetNodes, "INetwork", "getNodes", Target{Target::Network}, anything);
        writeOut(nodes, std::vector<NodeHandle>(call.nodes.begin(), call.nodes.end()));
    }

    void getNodeStatus(NodeHandle node, std::int32_t* status) {
        const Call& call =
            session_->take(Detail::Operation::GetNodeStatus, "INetwork", "getNodeStatus", nodeTarget(node), anything);
        if (status != nullptr) {
            *status = call.status;
        }
    }

    void isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
        const Call& call = session_->take(Detail::Operation::IsTaskSupported, "INetwork", "isTaskSupported",
                                          nodeTarget(node), sameTask(task));
        if (supported != nullptr) {
            *supported = toBool(call.supported);
        }
    }

    void startTaskWithReceiver(NodeHandle node, const InterfaceID* task, InterfacePtr<IDataReceiver> hostReceiver,
                               IDataReceiver** deviceSide) {
        if (task == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null task");
        }
        std::optional<std::uint64_t> object;
        session_->take(Detail::Operation::StartTaskWithReceiver, "INetwork", "startTaskWithReceiver", nodeTarget(node),
                       sameTask(task), started(object, node, *task));
        InterfacePtr<IDataReceiver> side;
        if (object) {
            side = session_->makeDeviceSide(*object, *task);
            session_->attachReceiver(*object, std::move(hostReceiver));
        }
        if (deviceSide != nullptr) {
            writeOut(deviceSide, side);
        }
    }

    void startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
        if (task == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null task");
        }
        std::optional<std::uint64_t> object;
        session_->take(Detail::Operation::StartTask, "INetwork", "startTask", nodeTarget(node), sameTask(task),
                       started(object, node, *task));
        InterfacePtr<ICotask> result;
        if (object) {
            result = createInterface<ICotask, ReplayCotask>(session_, *object, *task);
        }
        if (cotask != nullptr) {
            writeOut(cotask, result);
        }
    }

    void nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
        const Call& call = session_->take(Detail::Operation::NodeGetStringProperty, "INetwork", "nodeGetStringProperty",
                                          nodeTarget(node), sameText("key", toString(key)));
        writeOut(value, call.value.value_or(""));
    }

    void startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
        std::optional<std::uint64_t> object;
        session_->take(Detail::Operation::StartPropertyTask, "INetwork", "startPropertyTask", nodeTarget(node),
                       anything, started(object, node, InterfaceID{}));
        InterfacePtr<IPropertyCotask> result;
        if (object) {
            result = createInterface<IPropertyCotask, ReplayPropertyStore>(session_, *object);
        }
        if (cotask != nullptr) {
            writeOut(cotask, result);
        }
    }

  private:
    // Runs when the last reference to the network goes. The session is finished first, so the
    // callback gets the final outcome. Neither step may let an exception out: leaving a destructor
    // with one ends the process.
    ~ReplayNetwork() override {
        const ReplayOutcome outcome = session_->finish();
        if (onFinalRelease_) {
            onFinalRelease_(outcome);
        }
    }

    static Target nodeTarget(NodeHandle node) { return Target{Target::Node, node}; }

    // The host's handle of the task a matched start made, given as the call is matched: another
    // thread may trade places with this one as soon as the match is made.
    std::function<void(const Call&)> started(std::optional<std::uint64_t>& object, NodeHandle node,
                                             const InterfaceID& task) const {
        return [this, &object, node, task](const Call& call) {
            if (call.created) {
                object = session_->newTask(call, node, task);
            }
        };
    }

    // Shared with the cotasks, stores and device sides. One that the host still holds keeps the
    // session in memory after the network is gone, though finish has run by then.
    std::shared_ptr<Session> session_;
    std::function<void(const ReplayOutcome&)> onFinalRelease_;
    Remap<INetwork, ReplayNetwork> network_{this};
};

} // namespace

InterfacePtr<IDataReceiver> Replay::Session::makeDeviceSide(std::uint64_t object, const InterfaceID& task) {
    return createInterface<IDataReceiver, ReplayDeviceSide>(shared_from_this(), object, task);
}

InterfacePtr<INetwork> openReplay(const ScenarioReplay& replay, const std::vector<ScenarioFailure>& failures,
                                  std::vector<UsbDeviceFilter> filters,
                                  std::function<void(const ReplayOutcome&)> onFinalRelease) {
    return openReplay(replay, DeviceTrace::loadTrace(replay.trace), failures, std::move(filters),
                      std::move(onFinalRelease));
}

InterfacePtr<INetwork> openReplay(const ScenarioReplay& replay, DeviceTrace::Trace trace,
                                  const std::vector<ScenarioFailure>& failures, std::vector<UsbDeviceFilter> filters,
                                  std::function<void(const ReplayOutcome&)> onFinalRelease) {
    auto session = std::make_shared<Session>(replay, std::move(trace), failures);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;
    for (const UsbDeviceFilter& filter : filters) {
        sent.emplace_back(filter.vendorId, filter.productId);
    }
    const auto text = [](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& list) {
        DeviceTrace::Json json = DeviceTrace::Json::array();
        for (const auto& [vendor, product] : list) {
            json.push_back(DeviceTrace::Json::array({vendor, product}));
        }
        return json.dump();
    };
    session->take(std::nullopt, "ILibrary", "openNetwork", Target{Target::Library}, [&](const Call& call) {
        return call.filters == sent ? std::string()
                                    : "the host opened the network with filters " + text(sent) +
                                          " where the trace has " + text(call.filters);
    });
    session->startDeliveries();
    return createInterface<INetwork, ReplayNetwork>(session, std::move(onFinalRelease));
}

} // namespace Quorvane::Simulator
