#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_update/identity/property_task_client.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/little_endian.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Quorvane::DeviceUpdate {

using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

namespace {
// The key in a zero-padded field of `size` bytes, the key field's width or more.
std::vector<std::uint8_t> keyField(std::string_view key, std::size_t size) {
    std::vector<std::uint8_t> field(size, 0);
    std::copy(key.begin(), key.end(), field.begin());
    return field;
}
} // namespace

PropertyTaskClient::PropertyTaskClient(InterfacePtr<INetwork> network, NodeHandle node) {
    raiseOnFailure(network, network->startTask(node, &DeviceNetwork::IdentityKeys::PropertyTaskId, task_.put()));
    network.reset();
    if (!task_) {
        throw std::runtime_error("Can't start task");
    }
}

bool PropertyTaskClient::send(PropertyPacketType type, std::span<const std::uint8_t> data) {
    if (!task_) {
        return false;
    }
    // The packet only points at the caller's bytes, so that buffer has to stay alive until
    // sendPacket returns.
    const TaskPacket packet{typeByte(type), data.data(), static_cast<std::uint32_t>(data.size())};
    InterfaceContract::Bool accepted = InterfaceContract::False;
    raiseOnFailure(task_, task_->sendPacket(&packet, &accepted));
    return InterfaceContract::fromBool(accepted);
}

void PropertyTaskClient::restartValue() noexcept {
    // UnknownSize keeps the loop in readProperty running until a length arrives. Starting from 0
    // would end the read before its first batch.
    expectedSize_ = UnknownSize;
    received_ = 0;
    value_.clear();
}

bool PropertyTaskClient::takeReply(const TaskPacket& packet) {
    switch (static_cast<PropertyPacketType>(packet.type)) {
    case PropertyPacketType::ValueSize:
        // The length sits behind the key field; a shorter packet does not carry it, and reading
        // there would run past the device's data.
        if (packet.size < ValueSizePacketSize || packet.data == nullptr) {
            return false;
        }
        expectedSize_ = LittleEndian::readU32(packet.data + DefaultKeySize);
        return true;
    case PropertyPacketType::ValueData: {
        if (packet.size != 0 && packet.data != nullptr) {
            const auto* end = packet.data + packet.size;
            // The search for a zero covers this packet alone, so text in a later packet is still
            // appended. A 128-byte packet holding "abc" and zeros adds 3 bytes to value_ but 128
            // to received_.
            value_.insert(value_.end(), packet.data, std::find(packet.data, end, std::uint8_t{0}));
        }
        // Counted in full, terminating zero and padding included: that is what the announced
        // length measures.
        const auto room = std::numeric_limits<std::uint32_t>::max() - received_;
        // The count stops at the u32 maximum instead of wrapping. A wrapped count would drop below
        // expectedSize_ and make the reader wait for more data.
        received_ += std::min(packet.size, room);
        return true;
    }
    // A status among the value replies is accepted and skipped; it neither adds to the value nor
    // ends the read.
    case PropertyPacketType::Status:
        return true;
    default:
        return false;
    }
}

bool PropertyTaskClient::writeProperty(std::string_view key, std::span<const std::uint8_t> value) {
    // With a 16-byte field a 15-byte key still leaves one zero byte behind it.
    if (key.size() > keySize_ - 1) {
        return false;
    }
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false; // the header cannot announce the length
    }
    // The field is 16 + 4 = 20 bytes long. For a 300-byte value, bytes 16..19 become 2C 01 00 00.
    std::vector<std::uint8_t> header = keyField(key, static_cast<std::size_t>(keySize_) + 4);
    LittleEndian::writeU32(header.data() + keySize_, static_cast<std::uint32_t>(value.size()));
    if (!send(PropertyPacketType::ValueSize, header) || !readStatus()) {
        return false;
    }
    std::vector<std::uint8_t> chunk(chunkSize_);
    for (std::size_t sent = 0; sent < value.size();) {
        const std::size_t count = std::min<std::size_t>(chunkSize_, value.size() - sent);
        // copy_n returns the end of the copied part, and the fill clears the rest, which would
        // otherwise repeat bytes of the previous chunk. A value of 300 bytes goes out as 128, 128
        // and 44 bytes, the last followed by 84 zeros.
        std::fill(std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(sent), count, chunk.begin()), chunk.end(),
                  std::uint8_t{0});
        if (!send(PropertyPacketType::ValueData, chunk) || !readStatus()) {
            return false;
        }
        sent += count;
    }
    // The closing chunk is sent for an empty value too, which then consists of the header and this
    // chunk alone.
    std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
    return send(PropertyPacketType::ValueData, chunk) && readStatus();
}

bool PropertyTaskClient::readStatus() {
    // Cleared first, so that status() does not show an older reply when no Status packet arrives.
    status_ = 0;
    if (!task_) {
        return false;
    }
    std::vector<TaskPacket> batch;
    raiseOnFailure(task_, task_->receivePackets(outArray(batch)));
    if (batch.size() != 1) {
        return false;
    }
    const TaskPacket& packet = batch.front();
    switch (static_cast<PropertyPacketType>(packet.type)) {
    case PropertyPacketType::Status:
        status_ = packet.size != 0 && packet.data != nullptr ? packet.data[0] : 0;
        return status_ == StatusOk;
    case PropertyPacketType::ValueSize:
    case PropertyPacketType::ValueData:
        // The value is gathered for value() and received(), but the write stops whether or not the
        // packet was understood.
        takeReply(packet);
        return false;
    default:
        return false;
    }
}

std::string PropertyTaskClient::readProperty(std::string_view key) {
    if (key.size() > keySize_ - 1) {
        return {};
    }
    const std::vector<std::uint8_t> request = keyField(key, static_cast<std::size_t>(keySize_));
    if (!task_) {
        return {};
    }
    if (!send(PropertyPacketType::GetValue, request)) {
        return {};
    }
    // Done only once the request is accepted; a refused one leaves the previous value and count
    // readable.
    restartValue();
    std::vector<TaskPacket> batch;
    // For an announced length of 200, a first 128-byte packet leaves the loop running and a second
    // brings the count to 256 and ends it. An empty batch ends it early, and the text gathered so
    // far is returned.
    while (expectedSize_ == UnknownSize || received_ < expectedSize_) {
        raiseOnFailure(task_, task_->receivePackets(outArray(batch)));
        if (batch.empty()) {
            break;
        }
        for (const auto& packet : batch) {
            if (!takeReply(packet)) {
                return {};
            }
        }
    }
    return std::string(value_.begin(), value_.end());
}

std::optional<std::string> PropertyTaskClient::readKeyName(std::uint32_t index) {
    if (!task_ || !send(PropertyPacketType::GetKeyName, LittleEndian::bytesOfU32(index))) {
        return std::nullopt;
    }
    std::vector<TaskPacket> batch;
    raiseOnFailure(task_, task_->receivePackets(outArray(batch)));
    if (batch.size() != 1 || batch.front().type != typeByte(PropertyPacketType::KeyName)) {
        return std::nullopt;
    }
    const TaskPacket& reply = batch.front();
    // A KeyName reply without data is an empty name, distinct from the empty optional that means
    // no usable reply.
    if (reply.size == 0 || reply.data == nullptr) {
        return std::string();
    }
    // A name may fill the whole field without a zero byte, so the search is bounded: of a 20-byte
    // reply only the first 16 bytes are looked at.
    const auto* end = reply.data + std::min<std::uint64_t>(reply.size, keySize_);
    return std::string(reply.data, std::find(reply.data, end, std::uint8_t{0}));
}

bool PropertyTaskClient::enableInternalProperties() {
    static constexpr std::uint8_t Zero[1] = {0};
    // No status is read, since none is sent; true means only that the packet was accepted.
    return send(PropertyPacketType::EnableInternal, Zero);
}

} // namespace Quorvane::DeviceUpdate
