// A device's six identity values, read once and handed to a host.
#pragma once

#include <quorvane/device_update/remaps.h>
#include <quorvane/framework/interfaced_object.h>

#include <string>

namespace Quorvane::DeviceUpdate {

using InterfaceContract::InterfacePtr;

class DeviceInfo final : public InterfaceContract::InterfacedObject {
  public:
    DeviceInfo(std::string hardwareName, std::string hardwareVersion, std::string firmwareName,
               std::string firmwareVersion, std::string imageVersion, std::string hardwareSerialNumber);

    // The stored texts never change, so these may run on any thread.
    void getHardwareName(OutArray<char> value);
    void getHardwareVersion(OutArray<char> value);
    void getFirmwareName(OutArray<char> value);
    void getFirmwareVersion(OutArray<char> value);
    void getImageVersion(OutArray<char> value);
    void getHardwareSerialNumber(OutArray<char> value);

  private:
    ~DeviceInfo() override = default;
    const std::string hardwareName_;
    const std::string hardwareVersion_;
    const std::string firmwareName_;
    const std::string firmwareVersion_;
    const std::string imageVersion_;
    const std::string hardwareSerialNumber_;
    InterfaceContract::Remap<IDeviceInfo, DeviceInfo> info_{this};
};

// Reads every value of `node` through the generation readers and makes a DeviceInfo; null for a
// null network or node 0, without any network call. Reader errors are raised.
InterfacePtr<IDeviceInfo> createDeviceInfo(InterfacePtr<INetwork> network, NodeHandle node);

} // namespace Quorvane::DeviceUpdate
