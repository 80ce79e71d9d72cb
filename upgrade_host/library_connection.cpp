#include <quorvane/device_network/usb_ids.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/library.h>
#include <quorvane/upgrade_host/library_connection.h>

#include <array>
#include <span>
#include <stdexcept>
#include <string>

namespace Quorvane::UpgradeHost {

namespace {

constexpr const char* DeviceNetworkLibraryName = "QuorvaneDeviceNetwork";
constexpr const char* DeviceUpdateLibraryName = "QuorvaneDeviceUpdate";

// A library that cannot be loaded ends the run like any other failure.
template <class T>
InterfacePtr<T> load(const std::function<InterfacePtr<T>()>& loader, const char* name) {
    InterfacePtr<T> library = loader ? loader() : nullptr;
    if (!library) {
        throw std::runtime_error(std::string("Cannot load the library ") + name);
    }
    return library;
}

} // namespace

LibraryLoaders LibraryLoaders::byFileName() {
    return {[] { return InterfaceContract::LibraryLoader<DeviceNetwork::ILibrary>::load(DeviceNetworkLibraryName); },
            [] { return InterfaceContract::LibraryLoader<DeviceUpdate::ILibrary>::load(DeviceUpdateLibraryName); }};
}

void LibraryConnection::open(const LibraryLoaders& loaders) {
    using InterfaceContract::inArray;
    deviceNetworkLibrary = load(loaders.deviceNetwork, DeviceNetworkLibraryName);
    const std::array<DeviceNetwork::UsbDeviceFilter, 2> family{
        {{UsbIds::FamilyVendorId1, 0}, {UsbIds::FamilyVendorId2, 0}}};
    InterfaceContract::raiseOnFailure(
        deviceNetworkLibrary, deviceNetworkLibrary->openNetwork(
                                  inArray(std::span<const DeviceNetwork::UsbDeviceFilter>(family)), network.put()));
    if (!network) {
        throw std::runtime_error("The device network library opened no network");
    }
    deviceUpdate = load(loaders.deviceUpdate, DeviceUpdateLibraryName);
}

} // namespace Quorvane::UpgradeHost
