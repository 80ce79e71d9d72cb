// The root object a host receives from getLibraryInterface.
#pragma once

#include <quorvane/device_update/remaps.h>
#include <quorvane/framework/interfaced_object.h>

#include <string>

namespace Quorvane::DeviceUpdate {

using InterfaceContract::InterfacePtr;

// Thin entries: each method copies its arguments, runs the work and lets every failure become an
// error code at the boundary. Two Library objects share nothing.
class Library final : public InterfaceContract::InterfacedObject {
  public:
    void startUpdate(InterfacePtr<INetwork> network, InArray<char> serialNumber, InArray<std::uint8_t> image,
                     IDeviceUpdateSession** session);
    void setEncryptionKey(InterfacePtr<INetwork> network, InArray<char> serialNumber, InArray<std::uint8_t> key,
                          Bool* result);
    void getDeviceInfo(InterfacePtr<INetwork> network, NodeHandle node, IDeviceInfo** info);
    void getLastErrorMessage(OutArray<char> message);
    void switchToBootloader(InterfacePtr<INetwork> network, NodeHandle node, NodeHandle* bootloaderNode);

  private:
    ~Library() override = default;
    // Set by failing setEncryptionKey calls only; no lock (callers do not overlap those calls).
    std::string lastErrorMessage_ = "OK";
    InterfaceContract::Remap<ILibrary, Library> library_{this};
};

} // namespace Quorvane::DeviceUpdate
