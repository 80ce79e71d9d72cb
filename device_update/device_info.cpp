/*
 * Collects the identity values of one device and keeps them as an object that a host can query.
 * The factory function reads every value through one SmartDeviceId and only then builds the
 * object, so a read that throws leaves no half-filled result. The object holds texts alone and no
 * network, and its getters just copy them out.
 */
#include <quorvane/device_update/device_info.h>
#include <quorvane/device_update/identity/smart_device_id.h>

#include <memory>

namespace Quorvane::DeviceUpdate {

using InterfaceContract::writeOut;

// All six parameters are strings, so the compiler does not notice two swapped arguments; keep the
// order in step with the factory below.
DeviceInfo::DeviceInfo(std::string hardwareName, std::string hardwareVersion, std::string firmwareName,
                       std::string firmwareVersion, std::string imageVersion, std::string hardwareSerialNumber)
    : hardwareName_(std::move(hardwareName)), hardwareVersion_(std::move(hardwareVersion)),
      firmwareName_(std::move(firmwareName)), firmwareVersion_(std::move(firmwareVersion)),
      imageVersion_(std::move(imageVersion)), hardwareSerialNumber_(std::move(hardwareSerialNumber)) {}

// The getters answer from the stored texts, so a host sees the values as they were at creation,
// even after the device has changed or left.
void DeviceInfo::getHardwareName(OutArray<char> value) { writeOut(value, hardwareName_); }
void DeviceInfo::getHardwareVersion(OutArray<char> value) { writeOut(value, hardwareVersion_); }
void DeviceInfo::getFirmwareName(OutArray<char> value) { writeOut(value, firmwareName_); }
void DeviceInfo::getFirmwareVersion(OutArray<char> value) { writeOut(value, firmwareVersion_); }
void DeviceInfo::getImageVersion(OutArray<char> value) { writeOut(value, imageVersion_); }
void DeviceInfo::getHardwareSerialNumber(OutArray<char> value) { writeOut(value, hardwareSerialNumber_); }

InterfacePtr<IDeviceInfo> createDeviceInfo(InterfacePtr<INetwork> network, NodeHandle node) {
    if (!network || node == 0) {
        return {};
    }
    auto deviceId = std::make_shared<SmartDeviceId>(std::move(network));
    // Separate statements fix the order of the reads, which calls placed in an argument list would
    // not. The serial number is read first but passed last.
    std::string serialNumber = deviceId->getHardwareSerialNumber(node);
    std::string hardwareName = deviceId->getHardwareName(node);
    std::string hardwareVersion = deviceId->getHardwareVersion(node);
    std::string firmwareName = deviceId->getFirmwareName(node);
    std::string firmwareVersion = deviceId->getFirmwareVersion(node);
    std::string imageVersion = deviceId->getImageVersion(node);
    return InterfaceContract::createInterface<IDeviceInfo, DeviceInfo>(
        std::move(hardwareName), std::move(hardwareVersion), std::move(firmwareName), std::move(firmwareVersion),
        std::move(imageVersion), std::move(serialNumber));
}

} // namespace Quorvane::DeviceUpdate
