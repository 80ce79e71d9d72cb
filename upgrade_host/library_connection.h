// How a host binds the two libraries: the device network library, whose network it opens for the
// device family, and the device update library.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/interface_ptr.h>

#include <functional>

namespace Quorvane::UpgradeHost {

using InterfaceContract::InterfacePtr;

// The programs load the libraries by file name; tests give their own. A library that cannot be
// loaded gives null, or raises its reason.
struct LibraryLoaders {
    std::function<InterfacePtr<DeviceNetwork::ILibrary>()> deviceNetwork;
    std::function<InterfacePtr<DeviceUpdate::ILibrary>()> deviceUpdate;

    // "QuorvaneDeviceNetwork" and "QuorvaneDeviceUpdate", beside the program or on the platform's
    // search path. One that cannot be loaded is raised as "Cannot load the library <name>
    // (<file>: <the loader's reason>)".
    static LibraryLoaders byFileName();
};

// The two libraries and the network a run works on. Acquired in the order of the members and
// released in the reverse.
struct LibraryConnection {
    InterfacePtr<DeviceNetwork::ILibrary> deviceNetworkLibrary;
    InterfacePtr<DeviceNetwork::INetwork> network;
    InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate;

    // Loads the device network library, opens a network restricted to the device family's two
    // vendor ids, and loads the device update library; raises when a library cannot be loaded or
    // no network opens. What was acquired before a failure stays held.
    void open(const LibraryLoaders& loaders);
};

} // namespace Quorvane::UpgradeHost
