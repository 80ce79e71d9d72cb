// The host's device waits. A device restarts (into its bootloader, and after new
// firmware) under a new node handle, so after the first wait it is recognised by its serial number
// alone.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/upgrade_host/pacing.h>

#include <set>
#include <string>

namespace Quorvane::UpgradeHost {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

// Used on the main thread only. The waits have no time limit. While the network's change counter
// stays the same they read it again at once; they search the nodes only after it changed. Errors
// of the network and of the device update library end a wait; the one exception is a serial
// number that cannot be read, which only means that node is not the one.
class DeviceWaits {
  public:
    // Holds a reference to each for its whole life; the identity of a device is read through the
    // device update library, its serial number in the serial number waits through the program's
    // own property managers. Messages ("Waiting for device ...") and pauses go through `pacing`.
    DeviceWaits(InterfacePtr<INetwork> network, InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate, Pacing pacing);

    // Waits for a device with the awaited hardware name and version and gives its serial number.
    // A device that reports none is raised as an error: it could not be found again after it
    // restarts.
    std::string discoverSerialNumber();
    // Waits for a node whose hardware name equals `name` and whose normalised hardware version
    // equals that of `version`; never 0.
    NodeHandle waitForDevice(const std::string& name, const std::string& version);
    // Waits for a node with this serial number; never 0. An empty serial number names no device
    // and is refused.
    NodeHandle waitForDeviceWithSerial(const std::string& serialNumber);
    // One pass over the nodes: the first whose serial number, read through the property manager of
    // its generation, equals `serialNumber`; 0 when none does, and always for an empty serial
    // number. A node whose serial number cannot be read is skipped.
    NodeHandle findNodeWithSerial(const std::string& serialNumber);

  private:
    InterfacePtr<INetwork> network_;
    InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate_;
    Pacing pacing_;
};

// One pass over the nodes for a host whose other threads work on other devices meanwhile (the
// station's search for a device that restarted): the first node not in `others` whose serial
// number equals `serialNumber`; 0 when none does, and always for an empty serial number. Each
// serial number is read alone by the identity reader of the node's protocol generation (one
// exchange on a device of generation 5 or 7) and no task is held after it: a property manager
// reads a generation-5 device's whole identity, and at its end waits until the node runs no task,
// which on another thread's device may be the writing of its flash image. A node whose serial
// number cannot be read, or that speaks no known generation, is skipped and read again by the
// next pass; every node whose serial number was read and differs is added to `others`: a node
// handle names one device for as long as it is listed (a device that restarts comes back under a
// new one), so repeated passes read only the nodes that are new. Errors outside the serial reads
// (the node list, the generation probe) are raised.
NodeHandle findNewNodeWithSerial(const InterfacePtr<INetwork>& network, const std::string& serialNumber,
                                 std::set<NodeHandle>& others);

} // namespace Quorvane::UpgradeHost
