// What the station sees on the network: every node of the device family with its identity, read
// through the device update library, its protocol generation and whether it runs its application
// or its bootloader.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/station/device_calls.h>
#include <quorvane/upgrade_host/device_identity.h>
#include <quorvane/upgrade_host/release.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Station {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;
using UpgradeHost::DeviceIdentity;
using UpgradeHost::readIdentity;

enum class DeviceMode { Application, Bootloader };

struct AttachedDevice {
    NodeHandle node = 0;
    std::optional<int> generation; // none: the node speaks no known protocol generation
    DeviceMode mode = DeviceMode::Application;
    DeviceIdentity identity;
    bool identityRead = false;
    // Empty when the identity was read and names the device; otherwise why it is no device the
    // station can upgrade as it stands.
    std::string problem;
    // Another attached node answers the same serial number: after a restart the station could
    // not tell which of them came back.
    bool serialShared = false;
    // The read of its identity did not return within its limit (`problem` says so).
    bool notAnswering = false;
    // What is on record says that its last attempt failed after its firmware (in the reconnect or
    // flash stage): on the new firmware it may still lack its flash image. Set by the station.
    bool flashPending = false;

    // The model LegacyUpgrade waits for (hardware name exact, version normalised), whether or not
    // its serial number could be read.
    bool isAwaitedModel() const;
    // The model `release` is for.
    bool isAwaitedModel(const UpgradeHost::Release& release) const;
    // The serial number, or "node N" for a device that reports none, or "S (node N)" for one
    // whose serial number another attached device answers too: how the station names it.
    std::string key() const;
    // Whether it already runs the firmware the station installs (never in its bootloader).
    bool isAlreadyCurrent() const;
    bool isAlreadyCurrent(const UpgradeHost::Release& release) const;
};

// A text as a device means it: up to its first NUL. Generation 6 ends its values there; generation
// 7's properties come whole, so that one serial number would otherwise read shorter before a
// device's new firmware than after it.
std::string deviceText(std::string text);
// [any thread] The identity at `node` through the device update library, each text as deviceText
// gives it.
DeviceIdentity readDeviceIdentity(const InterfacePtr<INetwork>& network,
                                  const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, NodeHandle node);

const char* modeName(DeviceMode mode) noexcept;
// [any thread] Whether the device at `node` runs its application or its bootloader.
DeviceMode modeOf(const InterfacePtr<INetwork>& network, NodeHandle node);

// [any thread] The network's nodes, in its order, read at once (each on a thread of its own). A node that left while it
// was being read is not listed (the node list, read again, no longer has it); any other error reading a node is listed
// as that node's problem. Nodes for which `leaveAlone` is true are neither read nor listed. A node whose read does not
// return within `answerLimit` is listed as not answering, and the survey goes on without waiting for it.
// Errors listing the nodes are raised.
std::vector<AttachedDevice> surveyDevices(const InterfacePtr<INetwork>& network,
                                          const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                          const std::function<bool(NodeHandle)>& leaveAlone = {},
                                          std::chrono::milliseconds answerLimit = DefaultAnswerLimit);

// [any thread] One node as the survey reads it, within `answerLimit`; none for a node that left while it was read.
std::optional<AttachedDevice> surveyNode(const InterfacePtr<INetwork>& network,
                                         const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, NodeHandle node,
                                         std::chrono::milliseconds answerLimit = DefaultAnswerLimit);

// Marks each device whose serial number another of `devices` answers too.
void markSharedSerials(std::vector<AttachedDevice>& devices);

// Why `device` is not one the station upgrades with `release`: the problem reading it, or the
// model it is ("a \"Vesk\" \"v1.0.0\", not the model \"Kolvo\" \"v2.0.0\""). Device texts as
// they are: whoever shows the reason escapes them.
std::string notForStationReason(const AttachedDevice& device, const UpgradeHost::Release& release);

} // namespace Quorvane::Station
