// Replaying a device trace: a network whose devices answer from what a recording library wrote,
// call by call, and that fails the first call where the host goes another way.
//
// Order is strict where the host ordered it: each host thread's calls follow one recorded thread's,
// and each task's packets (the host's and the device's) the task's order; threads interleave as
// they will, and a thread may go on with the calls of another recorded thread of the same code
// (replay_session.h tells how). A run of identical polls in the trace is answered for as long as
// it lasted when recorded, up to MaxPause (once with instant timing), however often the host
// asks. Node handles are the recorded ones. Everything the host sends is compared exactly (the
// key by its length, redacted payloads by their digest), and the key's bytes are never shown.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/simulator/device_config.h>
#include <quorvane/simulator/scenario.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Simulator {

// Code of a call that fails because the host deviated from the trace or went past its end.
inline constexpr ExceptionCode ReplayDeviation = 0x8007000D;

// What one replayed device received, for the report: a device is the chain of node handles it
// had (a new node appears in place of one that left), with the flash bytes and the firmware image
// it acknowledged.
struct ReplayedDevice {
    std::vector<NodeHandle> nodes;
    std::vector<std::uint8_t> flash; // as far as written; 0xFF where erased and not written
    std::vector<std::uint8_t> firmware;
    bool keySet = false;
};

struct ReplayOutcome {
    std::string trace;
    std::size_t calls = 0;    // calls of the trace
    std::size_t answered = 0; // of them answered or delivered
    std::string deviation;    // the first deviation, empty when none
    std::vector<ReplayedDevice> devices;
};

// `filters` are the host's; `onFinalRelease` gets the outcome when the network's last reference
// has gone. Throws DeviceTrace::TraceError for a trace that cannot be read and ScenarioError for
// faults the replay cannot add.
InterfacePtr<DeviceNetwork::INetwork> openReplay(const ScenarioReplay& replay,
                                                 const std::vector<ScenarioFailure>& failures,
                                                 std::vector<DeviceNetwork::UsbDeviceFilter> filters,
                                                 std::function<void(const ReplayOutcome&)> onFinalRelease = {});

// The same for a trace already read (`replay.trace` names it in texts only).
InterfacePtr<DeviceNetwork::INetwork> openReplay(const ScenarioReplay& replay, DeviceTrace::Trace trace,
                                                 const std::vector<ScenarioFailure>& failures,
                                                 std::vector<DeviceNetwork::UsbDeviceFilter> filters,
                                                 std::function<void(const ReplayOutcome&)> onFinalRelease = {});

} // namespace Quorvane::Simulator
