#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_update/identity/device_id.h>
#include <quorvane/device_update/identity/read_task_data.h>
#include <quorvane/device_update/identity/split_name_version.h>
#include <quorvane/framework/hex.h>
#include <quorvane/framework/little_endian.h>

namespace Quorvane::DeviceUpdate {

namespace {
namespace Zel5Keys = DeviceNetwork::IdentityKeys::Zel5;

// The serial number record: u32 count, then room for 16 serial bytes.
constexpr std::size_t SerialRecordSize = 20;
constexpr std::size_t SerialRecordCapacity = 16;
constexpr std::size_t FallbackSerialSize = 12;

std::string toHex(const std::uint8_t* bytes, std::size_t count) {
    return Hex::encodeUpper(std::span<const std::uint8_t>(bytes, count));
}

std::string serialFromRecord(const std::vector<std::uint8_t>& record) {
    if (record.size() != SerialRecordSize) {
        return {};
    }
    const std::uint32_t count = LittleEndian::readU32(record.data());
    // A count the record cannot hold marks a corrupt record. It is ignored like a record of the
    // wrong length, so the second source is asked instead of matching on a truncated serial.
    if (count > SerialRecordCapacity) {
        return {};
    }
    return toHex(record.data() + 4, count);
}

} // namespace

std::string DeviceIdZel5::getHardwareSerialNumber(NodeHandle node) {
    if (const auto record = readTaskData(network(), node, Zel5Keys::SerialNumberTaskId)) {
        std::string serial = serialFromRecord(*record);
        if (!serial.empty()) {
            return serial;
        }
    }
    const auto fallback = readTaskData(network(), node, Zel5Keys::SerialNumberFallbackTaskId);
    if (!fallback || fallback->size() != FallbackSerialSize) {
        return {};
    }
    return toHex(fallback->data(), fallback->size());
}

std::string DeviceIdZel5::getHardwareName(NodeHandle node) {
    return splitNameVersion(readTaskText(network(), node, Zel5Keys::HardwareInfoTaskId)).first;
}

std::string DeviceIdZel5::getHardwareVersion(NodeHandle node) {
    return splitNameVersion(readTaskText(network(), node, Zel5Keys::HardwareInfoTaskId)).second;
}

std::string DeviceIdZel5::getFirmwareName(NodeHandle node) {
    return splitNameVersion(readTaskText(network(), node, Zel5Keys::SoftwareInfoTaskId)).first;
}

std::string DeviceIdZel5::getFirmwareVersion(NodeHandle node) {
    return splitNameVersion(readTaskText(network(), node, Zel5Keys::SoftwareInfoTaskId)).second;
}

std::string DeviceIdZel5::getImageVersion(NodeHandle node) { return getFirmwareVersion(node); }

} // namespace Quorvane::DeviceUpdate
