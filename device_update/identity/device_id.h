// Readers of a device's six identity values. An empty text means the reader's protocol
// generation does not supply the value.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>

#include <string>

namespace Quorvane::DeviceUpdate {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

// A reader is used by one thread at a time; every getter asks the device again.
class DeviceId {
  public:
    explicit DeviceId(InterfacePtr<INetwork> network) noexcept : network_(std::move(network)) {}
    DeviceId(const DeviceId&) = delete;
    DeviceId& operator=(const DeviceId&) = delete;
    virtual ~DeviceId() = default;

    virtual std::string getHardwareSerialNumber(NodeHandle node) = 0;
    virtual std::string getHardwareName(NodeHandle node) = 0;
    virtual std::string getHardwareVersion(NodeHandle node) = 0;
    virtual std::string getFirmwareName(NodeHandle node) = 0;
    virtual std::string getFirmwareVersion(NodeHandle node) = 0;
    virtual std::string getImageVersion(NodeHandle node) = 0;

    const InterfacePtr<INetwork>& network() const noexcept { return network_; }

  private:
    InterfacePtr<INetwork> network_;
};

// Generation 7: named string properties. Serial number, hardware name and version let network
// errors through; the firmware values read as empty on any error and fall back to older keys.
class DeviceIdZel7 final : public DeviceId {
  public:
    using DeviceId::DeviceId;

    std::string getHardwareSerialNumber(NodeHandle node) override;
    std::string getHardwareName(NodeHandle node) override;
    std::string getHardwareVersion(NodeHandle node) override;
    std::string getFirmwareName(NodeHandle node) override;
    std::string getFirmwareVersion(NodeHandle node) override;
    std::string getImageVersion(NodeHandle node) override;
};

// Generation 6: one property task per getter; any failure reads as empty.
class DeviceIdZel6 final : public DeviceId {
  public:
    using DeviceId::DeviceId;

    std::string getHardwareSerialNumber(NodeHandle node) override;
    std::string getHardwareName(NodeHandle node) override;
    std::string getHardwareVersion(NodeHandle node) override;
    std::string getFirmwareName(NodeHandle node) override;
    std::string getFirmwareVersion(NodeHandle node) override;
    std::string getImageVersion(NodeHandle node) override; // the firmware version
};

// Generation 5: one task per value; network errors reach the caller.
class DeviceIdZel5 final : public DeviceId {
  public:
    using DeviceId::DeviceId;

    std::string getHardwareSerialNumber(NodeHandle node) override;
    std::string getHardwareName(NodeHandle node) override;
    std::string getHardwareVersion(NodeHandle node) override;
    std::string getFirmwareName(NodeHandle node) override;
    std::string getFirmwareVersion(NodeHandle node) override;
    std::string getImageVersion(NodeHandle node) override; // the firmware version
};

} // namespace Quorvane::DeviceUpdate
