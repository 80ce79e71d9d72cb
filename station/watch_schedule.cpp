#include <quorvane/station/watch_schedule.h>

#include <algorithm>
#include <thread>

namespace Quorvane::Station {

namespace {
bool listed(const std::vector<NodeHandle>& nodes, NodeHandle node) {
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// How long a look waits for the reads it started: a device of full speed tells its identity in a
// few dozen milliseconds, and one that takes longer is taken up by a later look.
constexpr std::chrono::milliseconds ReadWait{40};
} // namespace

WatchSchedule::~WatchSchedule() {
    for (const auto& [node, read] : reading_) {
        if (!read.ended()) {
            noteAbandoned();
        }
    }
}

void WatchSchedule::track(const UpgradeEvent& event) {
    const std::lock_guard lock(mutex_);
    if (event.stage == Stage::Done) {
        running_.erase(event.device);
        finished_[event.device] = Finished{event.node, looks_};
    } else {
        running_[event.device] = event.node;
    }
}

WatchSchedule::Look WatchSchedule::look(const std::vector<NodeHandle>& nodes, const Survey& survey) {
    std::set<NodeHandle> owned;    // nodes that upgrades work on or ended on
    std::set<std::string> waiting; // upgrades whose device is away, restarting
    {
        const std::lock_guard lock(mutex_);
        const std::uint64_t look = ++looks_;
        // A device that was taken away may be plugged in again, and is then upgraded again. Only
        // what ended before the look before is weighed against this node list: one that ended
        // since may have ended on a node this list was read too early to hold.
        std::erase_if(finished_, [&](const auto& entry) {
            return entry.second.look + 2 <= look && !listed(nodes, entry.second.node);
        });
        for (const auto& [key, node] : running_) {
            owned.insert(node);
            if (node == 0 || !listed(nodes, node)) {
                waiting.insert(key);
            }
        }
        for (const auto& [key, ended] : finished_) {
            owned.insert(ended.node);
        }
    }
    std::erase_if(known_,
                  [&](const auto& entry) { return !listed(nodes, entry.first) || owned.contains(entry.first); });
    std::erase_if(refused_, [&](NodeHandle node) { return !listed(nodes, node); });
    std::erase_if(others_, [&](NodeHandle node) { return !listed(nodes, node); });
    std::erase_if(heldFor_, [&](const auto& entry) { return !listed(nodes, entry.first); });
    for (auto& [node, upgrades] : heldFor_) {
        std::erase_if(upgrades, [&](const std::string& key) { return !waiting.contains(key); });
    }
    std::erase_if(heldFor_, [](const auto& entry) { return entry.second.empty(); });
    for (const NodeHandle node : nodes) {
        if (!waiting.empty() && !listed(seenBefore_, node) && !owned.contains(node)) {
            heldFor_[node] = waiting; // it may be one of theirs
        }
    }

    // Every node read is kept while it stays attached, the ones that cannot be upgraded too:
    // reading them again at every look would only cost the devices' time.
    for (const NodeHandle node : nodes) {
        if (known_.contains(node) || owned.contains(node) || reading_.contains(node) || heldFor_.contains(node) ||
            !listed(seenBefore_, node)) {
            continue;
        }
        reading_.emplace(node,
                         Read([survey, node] { return survey([node](NodeHandle other) { return other != node; }); }));
    }
    const auto until = std::chrono::steady_clock::now() + ReadWait;
    while (std::any_of(reading_.begin(), reading_.end(), [](const auto& entry) { return !entry.second.ended(); }) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto read = reading_.begin(); read != reading_.end();) {
        if (!read->second.ended()) {
            ++read;
            continue;
        }
        // A read that failed (the network changed under it) is no failure of any device: the
        // next look reads it again.
        if (const auto devices = read->second.result();
            devices && listed(nodes, read->first) && !owned.contains(read->first)) {
            for (const auto& device : *devices) {
                known_[device.node] = device;
            }
        }
        read = reading_.erase(read);
    }
    seenBefore_ = nodes;
    {
        std::vector<AttachedDevice> attached;
        for (const auto& [node, device] : known_) {
            attached.push_back(device);
        }
        markSharedSerials(attached);
        for (const auto& device : attached) {
            known_[device.node].serialShared = device.serialShared;
        }
    }

    Look result;
    const std::lock_guard lock(mutex_);
    for (const NodeHandle node : nodes) {
        const auto device = known_.find(node);
        if (device == known_.end() || refused_.contains(node)) {
            continue;
        }
        if (!device->second.identityRead || device->second.serialShared) {
            refused_.insert(node);
            result.refuse.push_back(device->second);
            continue;
        }
        if (!device->second.isAwaitedModel(release_)) {
            if (others_.insert(node).second) {
                result.others.push_back(device->second);
            }
            continue;
        }
        const std::string key = device->second.key();
        if (running_.contains(key) || finished_.contains(key) || (jobs_ != 0 && running_.size() >= jobs_)) {
            continue;
        }
        running_[key] = node;
        result.start.push_back(device->second);
    }
    return result;
}

} // namespace Quorvane::Station
