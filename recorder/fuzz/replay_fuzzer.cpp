// Any text is a possible trace file, and a trace is answered call by call to a host: this fuzzer
// reads the text and, when it reads as a trace, replays it to a scripted host that makes the
// trace's own host-side calls, each recorded thread's on a thread of its own, with instant timing.
// Whatever the trace holds, the replay answers, fails a call or names a deviation: it neither
// crashes nor hangs, counts no more answers than calls, and never shows the key's bytes.
#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_names.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/simulator/replay/replay_network.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::InterfaceContract;
using DeviceNetwork::ICotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::Interop::IConnection;
using DeviceNetwork::Interop::IDataReceiver;
using DeviceTrace::Call;

namespace {

constexpr std::size_t MaxThreads = 8;
constexpr std::uint8_t KeyByte = 0xA5; // the scripted host's key: a byte no deviation may show
constexpr std::string_view KeyText = "A5A5A5A5";

// The host's end of a task started with a receiver: takes whatever the device sends.
class HostReceiver final : public InterfacedObject {
  public:
    void receivePacket(const TaskPacket*) {}
    void setPeer(InterfacePtr<IDataReceiver>) {}

  private:
    ~HostReceiver() override = default;
    Remap<IConnection, HostReceiver> connection_{this};
};

struct Objects {
    std::mutex mutex;
    std::map<std::uint64_t, InterfacePtr<ICotask>> cotasks;
    std::map<std::uint64_t, InterfacePtr<IPropertyCotask>> stores;
    std::map<std::uint64_t, InterfacePtr<IDataReceiver>> deviceSides;
    std::map<std::uint64_t, bool> keyTasks;
};

template <class T>
InterfacePtr<T> find(Objects& objects, std::map<std::uint64_t, InterfacePtr<T>>& held, std::uint64_t object) {
    std::lock_guard lock(objects.mutex);
    const auto found = held.find(object);
    return found == held.end() ? InterfacePtr<T>() : found->second;
}

// The bytes the host sends for a recorded packet: the recorded ones, zeros of the recorded length
// where the trace holds no bytes, the scripted key on the key's task.
std::vector<std::uint8_t> bytesOf(const DeviceTrace::RecordedPacket& packet, bool key) {
    if (key) {
        return std::vector<std::uint8_t>(std::min<std::size_t>(packet.size, 64), KeyByte);
    }
    return packet.bytes.value_or(std::vector<std::uint8_t>(std::min<std::size_t>(packet.size, 4096), 0));
}

void make(const InterfacePtr<INetwork>& network, Objects& objects, const Call& call) {
    const NodeHandle node = call.node.value_or(0);
    const auto task = DeviceNetwork::TaskIds::taskByName(call.task).value_or(InterfaceID{});
    std::vector<char> text;
    if (call.interfaceName == "INetwork") {
        if (call.slot == "getChangeCount") {
            std::uint32_t count = 0;
            network->getChangeCount(&count);
        } else if (call.slot == "getNodes") {
            std::vector<NodeHandle> nodes;
            network->getNodes(outArray(nodes));
        } else if (call.slot == "getNodeStatus") {
            std::int32_t status = 0;
            network->getNodeStatus(node, &status);
        } else if (call.slot == "isTaskSupported") {
            Bool supported = False;
            network->isTaskSupported(node, &task, &supported);
        } else if (call.slot == "startTask") {
            InterfacePtr<ICotask> cotask;
            network->startTask(node, &task, cotask.put());
            if (cotask && call.created) {
                std::lock_guard lock(objects.mutex);
                objects.cotasks[*call.created] = cotask;
                objects.keyTasks[*call.created] = task == DeviceNetwork::TaskIds::SetKeyTaskId;
            }
        } else if (call.slot == "startTaskWithReceiver") {
            InterfacePtr<IDataReceiver> deviceSide;
            auto host = createInterface<IDataReceiver, HostReceiver>();
            network->startTaskWithReceiver(node, &task, host.detach(), deviceSide.put());
            if (deviceSide && call.created) {
                std::lock_guard lock(objects.mutex);
                objects.deviceSides[*call.created] = deviceSide;
                objects.keyTasks[*call.created] = task == DeviceNetwork::TaskIds::SetKeyTaskId;
            }
        } else if (call.slot == "nodeGetStringProperty") {
            network->nodeGetStringProperty(node, inArray(call.key.value_or("")), outArray(text));
        } else if (call.slot == "startPropertyTask") {
            InterfacePtr<IPropertyCotask> store;
            network->startPropertyTask(node, store.put());
            if (store && call.created) {
                std::lock_guard lock(objects.mutex);
                objects.stores[*call.created] = store;
            }
        }
        return;
    }
    const bool key = [&] {
        std::lock_guard lock(objects.mutex);
        return objects.keyTasks[call.object];
    }();
    if (call.interfaceName == "ICotask") {
        const auto cotask = find(objects, objects.cotasks, call.object);
        if (!cotask) {
            return;
        }
        if (call.slot == "receivePackets") {
            std::vector<TaskPacket> packets;
            cotask->receivePackets(outArray(packets));
        } else if (call.slot == "sendPacket" && call.packet) {
            const auto bytes = bytesOf(*call.packet, key);
            const TaskPacket packet{call.packet->type, bytes.data(), static_cast<std::uint32_t>(bytes.size())};
            Bool accepted = False;
            cotask->sendPacket(&packet, &accepted);
        }
    } else if (call.interfaceName == "IDataReceiver" && call.packet) {
        const auto deviceSide = find(objects, objects.deviceSides, call.object);
        if (deviceSide) {
            const auto bytes = bytesOf(*call.packet, key);
            const TaskPacket packet{call.packet->type, bytes.data(), static_cast<std::uint32_t>(bytes.size())};
            deviceSide->receivePacket(&packet);
        }
    } else if (call.interfaceName == "IPropertyCotask") {
        const auto store = find(objects, objects.stores, call.object);
        if (!store) {
            return;
        }
        const std::string keyName = call.key.value_or("");
        const std::string value = call.value.value_or("");
        std::vector<std::uint8_t> binary;
        if (call.slot == "getPropertyKey") {
            store->getPropertyKey(call.index, outArray(text));
        } else if (call.slot == "getStringProperty") {
            store->getStringProperty(inArray(keyName), outArray(text));
        } else if (call.slot == "setStringProperty") {
            store->setStringProperty(inArray(keyName), inArray(value));
        } else if (call.slot == "getBinaryProperty") {
            store->getBinaryProperty(inArray(keyName), outArray(binary));
        } else if (call.slot == "setBinaryProperty") {
            const std::vector<std::uint8_t> bytes(value.begin(), value.end());
            store->setBinaryProperty(inArray(keyName), inArray(bytes));
        } else if (call.slot == "deleteProperty") {
            store->deleteProperty(inArray(keyName));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DeviceTrace::Trace trace;
    try {
        trace = DeviceTrace::parseTrace(text, "fuzz.trace");
    } catch (const DeviceTrace::TraceError&) {
        return 0;
    }
    // The host's calls, by recorded thread.
    std::map<std::uint64_t, std::vector<const Call*>> threads;
    std::vector<DeviceNetwork::UsbDeviceFilter> filters;
    // The first open's recorded failure, which the replay answers as recorded.
    std::optional<Exception> openFailure;
    bool opened = false;
    for (const Call& call : trace.calls) {
        if (call.interfaceName == "ILibrary" && call.slot == "openNetwork" && !opened) {
            opened = true;
            for (const auto& [vendor, product] : call.filters) {
                filters.push_back(DeviceNetwork::UsbDeviceFilter{static_cast<std::uint16_t>(vendor),
                                                                 static_cast<std::uint16_t>(product)});
            }
            if (call.result != ExceptionCodes::Success) {
                openFailure.emplace(call.result, call.error);
            }
        } else if (!call.toHost && call.slot != "queryInterface" && call.interfaceName != "ILibrary" &&
                   (threads.size() < MaxThreads || threads.count(call.thread) != 0)) {
            threads[call.thread].push_back(&call);
        }
    }
    const std::size_t calls = trace.calls.size();
    Simulator::ReplayOutcome outcome;
    bool ended = false;
    try {
        Simulator::ScenarioReplay replay;
        replay.trace = "fuzz.trace";
        replay.recordedTiming = false;
        auto network =
            Simulator::openReplay(replay, std::move(trace), {}, filters, [&](const Simulator::ReplayOutcome& final) {
                outcome = final;
                ended = true;
            });
        Objects objects;
        {
            std::vector<std::jthread> hosts;
            for (const auto& entry : threads) {
                hosts.emplace_back([&network, &objects, &own = entry.second] {
                    for (const Call* call : own) {
                        make(network, objects, *call);
                    }
                });
            }
        }
        objects.cotasks.clear();
        objects.stores.clear();
        objects.deviceSides.clear();
    } catch (const DeviceTrace::TraceError& error) {
        // Refused at the open (no network opened, a second one): named.
        if (std::string_view(error.what()).find("fuzz.trace: line ") == std::string_view::npos) {
            __builtin_trap();
        }
        return 0;
    } catch (const Exception& error) {
        // The open itself deviated (other filters): the replay says so. Or the trace holds an open
        // that failed, and the replay answers that failure as it was recorded.
        const bool recorded = openFailure && error.code == openFailure->code && error.message == openFailure->message;
        if (!recorded && error.message.find("Replay of fuzz.trace") == std::string::npos) {
            __builtin_trap();
        }
        return 0;
    }
    if (!ended || outcome.answered > calls ||
        (!outcome.deviation.empty() && outcome.deviation.rfind("Replay of fuzz.trace", 0) != 0) ||
        outcome.deviation.find(KeyText) != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
