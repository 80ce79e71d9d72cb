#include <quorvane/device_trace/call_kinds.h>
#include <quorvane/simulator/replay/network_events.h>

#include <algorithm>
#include <tuple>

namespace Quorvane::Simulator::Replay {

using DeviceTrace::Call;
using DeviceTrace::CallKind;

bool changesDevice(const Call& call) {
    if (call.toHost || !call.node || call.interfaceName == "ILibrary") {
        return false;
    }
    const DeviceTrace::CallTraits* traits = DeviceTrace::traitsOf(call.interfaceName, call.slot, call.toHost);
    if (traits == nullptr || traits->readOnly || traits->kind == CallKind::StartPropertyTask) {
        return false;
    }
    return !DeviceTrace::isReadingTask(call.task);
}

NetworkHistory networkHistory(const DeviceTrace::Trace& trace, const std::map<NodeHandle, std::size_t>& deviceOf) {
    NetworkHistory history;
    std::optional<std::vector<NodeHandle>> listed;
    bool countRead = false;
    // By device: its last call that changed it, and where its present stay began (its first node
    // list, or the cause of its last return).
    std::map<std::size_t, std::size_t> lastChange;
    std::map<std::size_t, std::size_t> lastArrival;
    std::set<std::size_t> seen; // devices with a node listed so far
    const auto deviceOfNode = [&](NodeHandle node) -> std::optional<std::size_t> {
        const auto found = deviceOf.find(node);
        return found == deviceOf.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    };
    // In the order the calls began: lines are written as calls end, and a slow node list that began
    // before others ended after them, its answer older than theirs.
    std::vector<std::size_t> began(trace.calls.size());
    for (std::size_t i = 0; i < began.size(); ++i) {
        began[i] = i;
    }
    std::stable_sort(began.begin(), began.end(),
                     [&](std::size_t x, std::size_t y) { return trace.calls[x].t < trace.calls[y].t; });
    std::vector<std::size_t> place(began.size()); // of each call in that order
    for (std::size_t k = 0; k < began.size(); ++k) {
        place[began[k]] = k;
    }
    for (const std::size_t i : began) {
        const Call& call = trace.calls[i];
        if (changesDevice(call)) {
            if (const auto device = deviceOfNode(*call.node)) {
                lastChange[*device] = i;
            }
            continue;
        }
        // A run's line of repeats ends the run of polls that began with an answer already read, and
        // is written when the run ends: after lists of other threads that came later.
        if (call.interfaceName != "INetwork" || call.result != 0 || call.repeats != 0) {
            continue;
        }
        if (call.slot == "getChangeCount" && !countRead) {
            history.initialCount = call.count;
            countRead = true;
            continue;
        }
        if (call.slot != "getNodes") {
            continue;
        }
        const std::vector<NodeHandle> nodes(call.nodes.begin(), call.nodes.end());
        if (!listed) {
            history.initial = nodes;
            for (NodeHandle node : nodes) {
                if (const auto device = deviceOfNode(node)) {
                    seen.insert(*device);
                    lastArrival[*device] = i;
                }
            }
            listed = nodes;
            continue;
        }
        const auto event = [&](NetworkEvent::Kind kind, NodeHandle node) {
            NetworkEvent change{kind, node, deviceOfNode(node), std::nullopt, call.t, i};
            if (change.device) {
                const std::size_t device = *change.device;
                const auto changed = lastChange.find(device);
                // A departure follows the host's change of the device since it arrived; a return
                // follows the same cause as the departure before it. A device's first node comes
                // by itself, and a device the host did not change leaves by itself (pulled).
                const bool arrives = kind == NetworkEvent::Kind::Arrives;
                const bool caused = changed != lastChange.end() && (arrives ? seen.count(device) != 0 : true) &&
                                    place[changed->second] > place[lastArrival[device]];
                if (caused) {
                    const Call& cause = trace.calls[changed->second];
                    change.anchor = changed->second;
                    change.delay = std::max<std::int64_t>(0, call.t - cause.t);
                }
                if (arrives && seen.count(device) == 0) {
                    seen.insert(device);
                    lastArrival[device] = i;
                } else if (arrives) {
                    // The next departure's cause comes after this return.
                    lastArrival[device] = changed != lastChange.end() ? changed->second : i;
                }
            }
            history.events.push_back(change);
        };
        for (NodeHandle node : *listed) {
            if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
                event(NetworkEvent::Kind::Leaves, node);
            }
        }
        for (NodeHandle node : nodes) {
            if (std::find(listed->begin(), listed->end(), node) == listed->end()) {
                event(NetworkEvent::Kind::Arrives, node);
            }
        }
        listed = nodes;
    }
    return history;
}

std::vector<std::size_t> unexplainedLists(const DeviceTrace::Trace& trace, const NetworkHistory& history) {
    std::set<std::size_t> anchors;
    for (const NetworkEvent& event : history.events) {
        if (event.anchor) {
            anchors.insert(*event.anchor);
        }
    }
    // Each anchor made and each list asked as its call began; at one time, the anchors first.
    struct Moment {
        std::int64_t at;
        bool list;
        std::size_t call;
        bool operator<(const Moment& other) const {
            return std::tie(at, list, call) < std::tie(other.at, other.list, other.call);
        }
    };
    std::vector<Moment> moments;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const Call& call = trace.calls[i];
        if (call.interfaceName == "INetwork" && call.slot == "getNodes" && call.result == 0 && call.repeats == 0) {
            moments.push_back({call.t, true, i});
        }
        if (anchors.count(i) != 0) {
            moments.push_back({call.t, false, i});
        }
    }
    std::sort(moments.begin(), moments.end());
    const auto start = NetworkState::Clock::time_point{};
    NetworkState state(history, true, std::chrono::microseconds{DeviceTrace::MaxRecordedMicroseconds}, start);
    std::vector<std::size_t> unexplained;
    for (const Moment& moment : moments) {
        const auto now = start + std::chrono::microseconds{moment.at};
        if (!moment.list) {
            state.made(moment.call, now);
            continue;
        }
        const std::vector<std::uint32_t>& recorded = trace.calls[moment.call].nodes;
        if (state.nodes(now) != std::vector<NodeHandle>(recorded.begin(), recorded.end())) {
            unexplained.push_back(moment.call);
        }
    }
    std::sort(unexplained.begin(), unexplained.end());
    return unexplained;
}

NetworkState::NetworkState(NetworkHistory history, bool paced, std::chrono::microseconds cap, Clock::time_point start)
    : history_(std::move(history)), paced_(paced), cap_(cap), start_(start), fired_(history_.events.size(), false),
      present_(history_.initial), count_(history_.initialCount) {
    for (NodeHandle node : history_.initial) {
        rank_.emplace(node, rank_.size());
    }
    for (const NetworkEvent& event : history_.events) {
        rank_.emplace(event.node, rank_.size());
    }
}

void NetworkState::made(std::size_t call, Clock::time_point when) { made_.emplace(call, when); }

std::chrono::microseconds NetworkState::delayOf(const NetworkEvent& event) const {
    if (!paced_) {
        return std::chrono::microseconds{0};
    }
    return std::min(std::chrono::microseconds{event.delay}, cap_);
}

void NetworkState::fire(Clock::time_point now) {
    // A device's events fire in their recorded order; devices do not wait for one another.
    std::set<std::size_t> waiting;
    for (std::size_t k = 0; k < history_.events.size(); ++k) {
        if (fired_[k]) {
            continue;
        }
        const NetworkEvent& event = history_.events[k];
        const bool held = event.device && waiting.count(*event.device) != 0;
        bool due = false;
        if (!held) {
            if (event.anchor) {
                const auto made = made_.find(*event.anchor);
                due = made != made_.end() && made->second + delayOf(event) <= now;
            } else {
                due = start_ + delayOf(event) <= now;
            }
        }
        if (!due) {
            if (event.device) {
                waiting.insert(*event.device);
            }
            continue;
        }
        fired_[k] = true;
        ++count_;
        if (event.kind == NetworkEvent::Kind::Arrives) {
            if (std::find(present_.begin(), present_.end(), event.node) == present_.end()) {
                // Listed in the order the nodes first appeared, as the recorded lists are,
                // whichever of two due events fired first.
                const auto place = std::find_if(present_.begin(), present_.end(), [&](NodeHandle other) {
                    return rank_.at(other) > rank_.at(event.node);
                });
                present_.insert(place, event.node);
            }
        } else {
            present_.erase(std::remove(present_.begin(), present_.end(), event.node), present_.end());
        }
    }
}

std::vector<NodeHandle> NetworkState::nodes(Clock::time_point now) {
    fire(now);
    return present_;
}

std::uint32_t NetworkState::changeCount(Clock::time_point now) {
    fire(now);
    return count_;
}

std::optional<NetworkState::Clock::time_point> NetworkState::nextFiring() const {
    std::optional<Clock::time_point> next;
    for (std::size_t k = 0; k < history_.events.size(); ++k) {
        const NetworkEvent& event = history_.events[k];
        if (fired_[k]) {
            continue;
        }
        std::optional<Clock::time_point> at;
        if (!event.anchor) {
            at = start_ + delayOf(event);
        } else if (const auto made = made_.find(*event.anchor); made != made_.end()) {
            at = made->second + delayOf(event);
        }
        if (at && (!next || *at < *next)) {
            next = at;
        }
    }
    return next;
}

} // namespace Quorvane::Simulator::Replay
