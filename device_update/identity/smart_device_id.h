// The identity reader the library uses: asks generation 7, then 6, then 5, and takes the first
// non-empty answer.
#pragma once

#include <quorvane/device_update/identity/device_id.h>

#include <memory>
#include <vector>

namespace Quorvane::DeviceUpdate {

class SmartDeviceId final : public DeviceId {
  public:
    // `network` must not be null.
    explicit SmartDeviceId(InterfacePtr<INetwork> network);

    // An error raised by a reader ends the search and reaches the caller. Nothing is cached.
    std::string getHardwareSerialNumber(NodeHandle node) override;
    std::string getHardwareName(NodeHandle node) override;
    std::string getHardwareVersion(NodeHandle node) override;
    std::string getFirmwareName(NodeHandle node) override;
    std::string getFirmwareVersion(NodeHandle node) override;
    std::string getImageVersion(NodeHandle node) override;

  private:
    std::string firstNonEmpty(std::string (DeviceId::*getter)(NodeHandle), NodeHandle node);

    std::vector<std::shared_ptr<DeviceId>> readers_;
};

} // namespace Quorvane::DeviceUpdate
