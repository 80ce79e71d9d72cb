// Station mode's choice of what to upgrade: each attached device of the awaited model once while
// it stays attached, at most `jobs` at once, never disturbing a device an upgrade works on.
#pragma once

#include <quorvane/station/attached_devices.h>
#include <quorvane/station/device_upgrade.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Quorvane::Station {

class WatchSchedule {
  public:
    // Reads the nodes it is not told to leave alone (surveyDevices over the network).
    using Survey = std::function<std::vector<AttachedDevice>(const std::function<bool(NodeHandle)>& leaveAlone)>;

    // 0 jobs: any number at once. Upgrades devices of the model `release` is for; it outlives the
    // schedule.
    explicit WatchSchedule(unsigned jobs, const UpgradeHost::Release& release = UpgradeHost::builtInRelease())
        : jobs_(jobs), release_(release) {}

    // [any thread] An upgrade's event: the node a running upgrade works on, and when it is done,
    // the node it ended on.
    void track(const UpgradeEvent& event);

    struct Look {
        // The devices to start upgrading now, each counted as running from here on.
        std::vector<AttachedDevice> start;
        // Devices to report once and leave alone while they stay attached: an identity that
        // cannot be read, a serial number that another device answers too.
        std::vector<AttachedDevice> refuse;
    };

    // One look at the network, `nodes` being its node list now. A node is read once, and only
    // after it was there at the look before: by then a device that restarted during its own
    // upgrade has been found again by that upgrade, and no other reader may disturb it. A survey
    // that fails (the network changed under it) reads nothing this time.
    Look look(const std::vector<NodeHandle>& nodes, const Survey& survey);

  private:
    std::mutex mutex_;
    unsigned jobs_;
    const UpgradeHost::Release& release_;
    std::map<std::string, NodeHandle> running_;  // by device key: the node each upgrade works on
    std::map<std::string, NodeHandle> finished_; // upgraded by this run, and the node each ended on
    std::map<NodeHandle, AttachedDevice> known_; // nodes read, while attached
    std::set<NodeHandle> refused_;               // nodes reported as refused, while attached
    std::vector<NodeHandle> seenBefore_;
};

} // namespace Quorvane::Station
