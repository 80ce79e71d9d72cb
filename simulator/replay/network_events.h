// The network's side of a replay as causes and effects: nodes that appear and leave, each change an
// event anchored to what caused it, and the node list and change count computed from the events
// that have fired. A host that polls more or less often than the recorded one, from any thread,
// is given the list that the calls it made so far caused.
//
// Read from a trace: a node that leaves or comes back after calls that changed its device (the
// bootloader entry, the end of a firmware transfer) is anchored to the last such call, with the
// recorded delay from that call's start to the first node list that showed the change (a device
// may leave while the call that sent it away has yet to return); a device
// that arrives, or leaves without the host having changed it, is plugged in or pulled at the time
// of that list. The delay is an upper bound of the recorded one: the list came after the change.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_trace/trace.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace Quorvane::Simulator::Replay {

using DeviceNetwork::NodeHandle;

struct NetworkEvent {
    enum class Kind { Arrives, Leaves };
    Kind kind = Kind::Arrives;
    NodeHandle node = 0;
    std::optional<std::size_t> device; // the node's device, where the trace tells it
    // The call (index in the trace's calls) whose end the event follows; none: at a time.
    std::optional<std::size_t> anchor;
    // Microseconds after the anchor was made (began), or since the trace began.
    std::int64_t delay = 0;
    std::size_t shownBy = 0; // the node list (index in the trace's calls) that first showed it
};

struct NetworkHistory {
    std::vector<NodeHandle> initial; // the nodes of the first node list, in its order
    std::uint32_t initialCount = 0;  // the change count the host read first
    std::vector<NetworkEvent> events;
};

// A call that changes its device: none of the network's reads, of the tasks that only read, of the
// starts of those tasks or of a property task, and none of the calls to the host.
bool changesDevice(const DeviceTrace::Call& call);

// Reads the history from the trace's node lists; `deviceOf` tells each node's device
// (DeviceTrace::analyseTrace). A trace without a node list has no nodes and no events.
NetworkHistory networkHistory(const DeviceTrace::Trace& trace, const std::map<NodeHandle, std::size_t>& deviceOf);

// The trace's own node lists (indices in its calls) that the history does not give when replayed at
// the recorded timing (each anchor made and each list asked when its call began, no cap): none for a history that
// explains every list the recorded host was given.
std::vector<std::size_t> unexplainedLists(const DeviceTrace::Trace& trace, const NetworkHistory& history);

// The node list and change count as the fired events leave them. An event fires once its anchor has
// been made (or at once when it has none) and its delay has passed from then (or from the start),
// each delay counted at most `cap`; with `paced` false every delay is none. Not thread-safe: the
// replay calls it with its lock held.
class NetworkState {
  public:
    using Clock = std::chrono::steady_clock;

    NetworkState(NetworkHistory history, bool paced, std::chrono::microseconds cap, Clock::time_point start);

    // The host made the recorded call `call` at `when` (as the replay matched it).
    void made(std::size_t call, Clock::time_point when);

    std::vector<NodeHandle> nodes(Clock::time_point now);
    std::uint32_t changeCount(Clock::time_point now);

    // When the next event whose anchor was made fires; none when none is waiting.
    std::optional<Clock::time_point> nextFiring() const;

    const NetworkHistory& history() const noexcept { return history_; }

  private:
    void fire(Clock::time_point now);
    std::chrono::microseconds delayOf(const NetworkEvent& event) const;

    NetworkHistory history_;
    bool paced_;
    std::chrono::microseconds cap_;
    Clock::time_point start_;
    std::map<std::size_t, Clock::time_point> made_; // anchors made, by call, and when
    std::vector<bool> fired_;
    std::vector<NodeHandle> present_;
    std::map<NodeHandle, std::size_t> rank_; // the order of the nodes' first appearance
    std::uint32_t count_;
};

} // namespace Quorvane::Simulator::Replay
