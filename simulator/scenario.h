// Scenarios: the devices on a simulated network, their timing and faults, read from JSON.
//
//   {
//     "devices": [{
//       "generation": 5, "mode": "application", "vendorId": "family1", "productId": 1,
//       "serialNumber": "4B4C0000C0FFEE01", "hardwareName": "Kolvo", "hardwareVersion": "v2.0.0",
//       "firmwareName": "KolvoApp", "firmwareVersion": "1.9.3", "imageVersion": "",
//       "properties": {"user/site": "bench 4"},
//       "identityTasks": ["SerialNumberTaskId", "PropertyTaskId"],
//       "offers": {"enterBootloader": true, "setKey": true, "writeMemory": true, "propertyStore": true,
//                  "internalProperties": true, "firmware128": true, "firmware32": true},
//       "flashSize": 65536, "firmwareCapacity": 524288, "recordPackets": true,
//       "timing": {"model": "usbFullSpeed", "exchangeLatencyUs": 1000, "rebootDelayMs": 200,
//                  "eraseTimeMs": 2, "plugInDelayMs": 0, "unplugAfterMs": 60000,
//                  "firmwareIdleTimeoutMs": 1000, "identityExchangeLatencyUs": 0},
//       "faults": {"refuseEraseAt": 1, "eraseStatus": 1, "refuseWriteAt": 3, "writeStatus": 2,
//                  "unplugAtWriteChunk": 5, "nakAtFirmwareChunk": 2, "failAtFirmwareChunk": 4,
//                  "firmwareFailStatus": 48, "unplugAtFirmwareChunk": 6, "refuseKey": false,
//                  "staysGoneAfterBootloaderEntry": false, "staysGoneAfterFirmware": false,
//                  "busyPolls": 3, "silentTasks": ["SerialNumberTaskId"], "silentProperties": false,
//                  "silentAfterRestarts": 2, "hardwareNameAfterFirmware": "Other", "keepsOldFirmware": false},
//       "scripts": [{"task": "SerialNumberTaskId", "atStart": [{"type": 0, "hex": "00000000"}],
//                    "replies": [[{"type": 5, "text": "x"}]], "endAfterLastReply": true, "nullTask": false}],
//       "count": 16, "plugInIntervalMs": 500
//     }],
//     "failOperations": [{"operation": "getNodes", "code": "0x80004005", "message": "bus reset", "times": 1,
//                         "afterCalls": 2}]
//   }
//
// Every member is optional; unknown members are errors (they are usually typing mistakes).
// Vendor ids are numbers, "0x..." texts, or "family1"/"family2" for the family's build settings.
// Tasks are named as in the device network declarations or given as identifier text.
// "identityTasks" lists the identity tasks the device offers instead of its generation's
// (DeviceConfig::identityTasks); [] offers none.
// "count" makes that many devices of the entry (1 to 1000), copy i with the trailing number of
// the serial number counted up by i in the same width (hexadecimal digits on generation 5,
// decimal otherwise; an entry whose serial number cannot count that far is an error, an empty
// serial number stays empty) and plugged in "plugInIntervalMs" × i later than the first.
// "unplugAfterMs" unplugs the device for good that long after it was plugged in.
#pragma once

#include <quorvane/simulator/simulated_network.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Simulator {

struct ScenarioScript {
    InterfaceID task{};
    ScriptedTask script;
};

struct ScenarioDevice {
    DeviceConfig config;
    std::vector<ScenarioScript> scripts;
};

struct ScenarioFailure {
    std::string operation;
    ExceptionCode code = 0;
    std::string message;
    int times = -1;
    std::uint32_t afterCalls = 0;
};

// {"replay": "<trace>"} or {"replay": {"trace": "<trace>", "timing": "instant", "faults": {...}}}:
// the devices answer from a recorded trace (simulator/replay/replay_network.h) instead of devices.
struct ScenarioReplay {
    std::filesystem::path trace; // a relative path counts from the scenario file's folder
    bool recordedTiming = true;  // "timing": "recorded" (default) or "instant"
    Faults faults;               // added on top; the write-memory refusals
};

struct Scenario {
    std::vector<ScenarioDevice> devices;
    std::vector<ScenarioFailure> failures;
    std::optional<ScenarioReplay> replay;
};

// A malformed scenario; the text names the file (or origin) and the problem.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The legacy device the upgrade program exists for, which a full upgrade can run against:
// generation 5, hardware "Kolvo" "v2.0.0", firmware "KolvoApp" "1.9.3", serial number
// 4B4C0000C0FFEE01, in application mode on the family's first vendor id, with the
// enter-bootloader, write-memory and key tasks and a bootloader with both firmware tasks;
// full-speed USB timing.
Scenario defaultScenario();

// `origin` names the source in error texts ("Scenario file <origin>: ...").
Scenario parseScenario(std::string_view json, const std::string& origin);
Scenario loadScenario(const std::filesystem::path& file);

// Plugs the scenario's devices and installs its scripts and failures.
void applyScenario(SimulatedNetwork& network, const Scenario& scenario);

} // namespace Quorvane::Simulator
