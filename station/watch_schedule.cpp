#include <quorvane/station/watch_schedule.h>

#include <algorithm>

namespace Quorvane::Station {

namespace {
bool listed(const std::vector<NodeHandle>& nodes, NodeHandle node) {
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}
} // namespace

void WatchSchedule::track(const UpgradeEvent& event) {
    const std::lock_guard lock(mutex_);
    if (event.stage == Stage::Done) {
        running_.erase(event.device);
        finished_[event.device] = event.node;
    } else {
        running_[event.device] = event.node;
    }
}

WatchSchedule::Look WatchSchedule::look(const std::vector<NodeHandle>& nodes, const Survey& survey) {
    std::set<NodeHandle> claimed;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [key, node] : running_) {
            claimed.insert(node);
        }
    }
    std::erase_if(known_, [&](const auto& entry) { return !listed(nodes, entry.first); });
    std::erase_if(refused_, [&](NodeHandle node) { return !listed(nodes, node); });
    try {
        // Every node read is kept while it stays attached, the ones that cannot be upgraded
        // too: reading them again at every look would only cost the devices' time.
        const auto fresh = survey([&](NodeHandle node) {
            return known_.contains(node) || claimed.contains(node) || !listed(seenBefore_, node);
        });
        for (const auto& device : fresh) {
            known_[device.node] = device;
        }
    } catch (const std::exception&) {
        // The network changing under the look is no failure of any device; look again.
    }
    seenBefore_ = nodes;
    {
        std::vector<AttachedDevice> waiting;
        for (const auto& [node, device] : known_) {
            waiting.push_back(device);
        }
        markSharedSerials(waiting);
        for (const auto& device : waiting) {
            known_[device.node].serialShared = device.serialShared;
        }
    }

    Look result;
    const std::lock_guard lock(mutex_);
    // A device that was taken away may be plugged in again, and is then upgraded again.
    std::erase_if(finished_, [&](const auto& entry) { return !listed(nodes, entry.second); });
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
