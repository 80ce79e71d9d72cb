#include <quorvane/device_trace/call_kinds.h>
#include <quorvane/simulator/replay/device_streams.h>

#include <algorithm>
#include <set>

namespace Quorvane::Simulator::Replay {

using DeviceTrace::Call;
using DeviceTrace::CallKind;

DeviceStreams::DeviceStreams(const DeviceTrace::Trace& trace, const std::map<NodeHandle, std::size_t>& deviceOf,
                             std::size_t devices)
    : streams_(devices) {
    // Each task's node and whether it changes its device: a task other than the reading ones, or a
    // property task that writes.
    std::map<std::uint64_t, NodeHandle> nodeOfTask;
    std::set<std::uint64_t> changing;
    for (const Call& call : trace.calls) {
        if (call.created && call.node && call.interfaceName == "INetwork") {
            nodeOfTask[*call.created] = *call.node;
            if (call.slot != "startPropertyTask" && !DeviceTrace::isReadingTask(call.task)) {
                changing.insert(*call.created);
            }
        }
        const DeviceTrace::CallTraits* traits = DeviceTrace::traitsOf(call.interfaceName, call.slot, call.toHost);
        if (call.interfaceName == "IPropertyCotask" && traits != nullptr && !traits->readOnly) {
            changing.insert(call.object);
        }
    }
    const auto deviceOfNode = [&](NodeHandle node) -> std::optional<std::size_t> {
        const auto found = deviceOf.find(node);
        return found == deviceOf.end() || found->second >= devices ? std::nullopt
                                                                   : std::optional<std::size_t>(found->second);
    };
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const Call& call = trace.calls[i];
        const DeviceTrace::CallTraits* traits = DeviceTrace::traitsOf(call.interfaceName, call.slot, call.toHost);
        if (call.toHost || traits == nullptr || traits->kind == CallKind::OpenNetwork || traits->listsNodes ||
            call.slot == "queryInterface") {
            continue;
        }
        const bool onTask = call.interfaceName != "INetwork";
        const bool starts = call.interfaceName == "INetwork" && call.created.has_value();
        std::optional<NodeHandle> node = call.node;
        if (onTask) {
            taskCalls_[call.object].push_back(i);
            if (const auto found = nodeOfTask.find(call.object); found != nodeOfTask.end()) {
                node = found->second;
            }
        }
        if (!node) {
            continue;
        }
        const std::uint64_t task = onTask ? call.object : call.created.value_or(0);
        const bool startsTask = traits->kind == CallKind::StartTask ||
                                traits->kind == CallKind::StartTaskWithReceiver ||
                                traits->kind == CallKind::StartPropertyTask;
        bool changes = false;
        if (onTask || starts) {
            changes = changing.count(task) != 0;
        } else if (traits->kind != CallKind::StartPropertyTask) {
            // A start that failed: its task tells.
            changes = !traits->readOnly && !DeviceTrace::isReadingTask(call.task);
        }
        if (changes) {
            if (const auto device = deviceOfNode(*node)) {
                streams_[*device].push_back(i);
                streamOf_[i] = *device;
            }
        } else if (startsTask) {
            readingStarts_[{*node, "startTask", call.task}].push_back(i);
        } else if (!onTask) {
            reads_[{*node, call.slot, call.key.value_or(call.task)}].push_back(i);
        }
    }
}

std::optional<std::size_t> DeviceStreams::streamOf(std::size_t call) const {
    const auto found = streamOf_.find(call);
    return found == streamOf_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
}

std::vector<std::size_t> DeviceStreams::nearest(const std::vector<std::size_t>& calls, std::size_t position) {
    const auto split = std::lower_bound(calls.begin(), calls.end(), position);
    std::vector<std::size_t> ordered(std::make_reverse_iterator(split), calls.rend());
    ordered.insert(ordered.end(), split, calls.end());
    return ordered;
}

std::optional<std::size_t> DeviceStreams::read(NodeHandle node, const std::string& slot, const std::string& argument,
                                               std::size_t position) const {
    const auto found = reads_.find({node, slot, argument});
    if (found == reads_.end()) {
        return std::nullopt;
    }
    return nearest(found->second, position).front();
}

std::vector<std::size_t> DeviceStreams::readingStarts(NodeHandle node, const std::string& task,
                                                      std::size_t position) const {
    const auto found = readingStarts_.find({node, "startTask", task});
    return found == readingStarts_.end() ? std::vector<std::size_t>{} : nearest(found->second, position);
}

const std::vector<std::size_t>& DeviceStreams::taskCalls(std::uint64_t object) const {
    static const std::vector<std::size_t> none;
    const auto found = taskCalls_.find(object);
    return found == taskCalls_.end() ? none : found->second;
}

} // namespace Quorvane::Simulator::Replay
