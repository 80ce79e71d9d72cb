// Station mode's choice of what to upgrade: each attached device of the awaited model once while
// it stays attached, at most `jobs` at once, never disturbing a device an upgrade works on.
#pragma once

#include <quorvane/station/attached_devices.h>
#include <quorvane/station/device_calls.h>
#include <quorvane/station/device_upgrade.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Quorvane::Station {

class WatchSchedule {
  public:
    // Reads the nodes it is not told to leave alone (surveyDevices over the network). Called on
    // threads of the schedule's own, one node each, and must hold what it uses itself.
    using Survey = std::function<std::vector<AttachedDevice>(const std::function<bool(NodeHandle)>& leaveAlone)>;

    // 0 jobs: any number at once. Upgrades devices of the model `release` is for; it outlives the
    // schedule.
    explicit WatchSchedule(unsigned jobs, const UpgradeHost::Release& release = UpgradeHost::builtInRelease())
        : jobs_(jobs), release_(release) {}
    WatchSchedule(const WatchSchedule&) = delete;
    WatchSchedule& operator=(const WatchSchedule&) = delete;
    // Reads still running are given up (they end within their own limits).
    ~WatchSchedule();

    // [any thread] An upgrade's event: the node a running upgrade works on, and when it is done,
    // the node it ended on.
    void track(const UpgradeEvent& event);

    struct Look {
        // The devices to start upgrading now, each counted as running from here on.
        std::vector<AttachedDevice> start;
        // Devices to report once and leave alone while they stay attached: an identity that
        // cannot be read, a serial number that another device answers too.
        std::vector<AttachedDevice> refuse;
        // Devices of another model, to tell once while they stay attached and never touch.
        std::vector<AttachedDevice> others;
    };

    // One look at the network, `nodes` being its node list now. Each device's upgrade owns its
    // nodes: a node it works on, or ended on while it stays attached, is never read, and a node
    // that appeared while an upgrade waited for its device to come back (its last node gone) is
    // not read until that upgrade has found it again or ended. Any other node is read once, and
    // only after it was there at the look before; each node is read on its own, so that a slow or
    // silent device delays only itself: a read that has not ended within a moment is looked at
    // again at the next look. A read that fails (the network changed under it) is tried again.
    Look look(const std::vector<NodeHandle>& nodes, const Survey& survey);

  private:
    struct Finished {
        NodeHandle node;
        std::uint64_t look; // the look during which it ended
    };
    using Read = BackgroundCall<std::vector<AttachedDevice>>;

    std::mutex mutex_;
    unsigned jobs_;
    const UpgradeHost::Release& release_;
    std::uint64_t looks_ = 0;
    std::map<std::string, NodeHandle> running_;  // by device key: the node each upgrade works on
    std::map<std::string, Finished> finished_;   // upgraded by this run, and the node each ended on
    std::map<NodeHandle, AttachedDevice> known_; // nodes read, while attached
    std::set<NodeHandle> refused_;               // nodes reported as refused, while attached
    std::set<NodeHandle> others_;                // nodes told as another model's, while attached
    std::map<NodeHandle, Read> reading_;         // nodes being read
    // Nodes that appeared while these upgrades waited for their devices to come back.
    std::map<NodeHandle, std::set<std::string>> heldFor_;
    std::vector<NodeHandle> seenBefore_;
};

} // namespace Quorvane::Station
