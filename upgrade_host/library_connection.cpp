/*
 * Binds the two libraries a run works with and opens the network between them. `byFileName`
 * supplies loaders that raise with the loader's own reason, while loaders from elsewhere may
 * simply return null. `load` turns both an empty loader and a null result into an exception, so
 * `open` goes on with non-null pointers.
 */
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
    // Calling an empty `std::function` would throw `bad_function_call`, which names no library; it
    // is treated like a loader that returned null.
    InterfacePtr<T> library = loader ? loader() : nullptr;
    if (!library) {
        throw std::runtime_error(std::string("Cannot load the library ") + name);
    }
    return library;
}

// Loads the library by its file name; one that cannot be loaded is raised with the file and the
// loader's reason.
template <class T>
InterfacePtr<T> loadByFileName(const char* name) {
    std::string failure;
    auto library = InterfaceContract::LibraryLoader<T>::load(name, &failure);
    if (!library) {
        throw std::runtime_error(std::string("Cannot load the library ") + name + " (" + failure + ")");
    }
    return library;
}

} // namespace

LibraryLoaders LibraryLoaders::byFileName() {
    return {[] { return loadByFileName<DeviceNetwork::ILibrary>(DeviceNetworkLibraryName); },
            [] { return loadByFileName<DeviceUpdate::ILibrary>(DeviceUpdateLibraryName); }};
}

void LibraryConnection::open(const LibraryLoaders& loaders) {
    using InterfaceContract::inArray;
    deviceNetworkLibrary = load(loaders.deviceNetwork, DeviceNetworkLibraryName);
    // The filters stay in a named local because the span only refers to them, and they must
    // outlive the `openNetwork` call.
    const std::array<DeviceNetwork::UsbDeviceFilter, 2> family{
        {{UsbIds::FamilyVendorId1, 0}, {UsbIds::FamilyVendorId2, 0}}};
    InterfaceContract::raiseOnFailure(
        deviceNetworkLibrary, deviceNetworkLibrary->openNetwork(
                                  inArray(std::span<const DeviceNetwork::UsbDeviceFilter>(family)), network.put()));
    // A success code does not prove that a network was written, so the pointer is checked as well.
    if (!network) {
        throw std::runtime_error("The device network library opened no network");
    }
    deviceUpdate = load(loaders.deviceUpdate, DeviceUpdateLibraryName);
}

} // namespace Quorvane::UpgradeHost
