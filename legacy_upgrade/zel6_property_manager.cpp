/*
 * Reads and writes a device's properties by exchanging packets with its property task, through one
 * client that lives from the constructor to the destructor. Access by key relies on the client's
 * own read and write calls, while the lookup of a key by its index sends the request and checks
 * the reply here. Binary values travel the same path as text.
 */
#include "legacy_upgrade/zel6_property_manager.h"

#include "device_update/identity/identity_keys.h"
#include "framework/exception.h"
#include "framework/little_endian.h"

#include <algorithm>
#include <stdexcept>

namespace Quorvane::LegacyUpgrade {

using DeviceUpdate::PropertyPacketType;
using DeviceUpdate::PropertyTaskClient;

namespace {
std::uint8_t typeByte(PropertyPacketType type) { return static_cast<std::uint8_t>(type); }

// The span only points into the text, which must stay alive until the send is over.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
} // namespace

Zel6PropertyManager::Zel6PropertyManager(InterfacePtr<INetwork> network, NodeHandle node, Console console)
    : ZelPropertyManager(std::move(network), node, SerialNumberKey, std::move(console)) {
    // The network parameter has already been moved into the base, so the client must take the
    // base's pointer.
    client_.emplace(this->network(), node);
}

// The property task is closed before the base waits for the node to become idle.
Zel6PropertyManager::~Zel6PropertyManager() { client_.reset(); }

std::vector<InterfaceContract::InterfaceID> Zel6PropertyManager::taskIds() {
    return {DeviceUpdate::IdentityKeys::PropertyTaskId};
}

std::string Zel6PropertyManager::getStringProperty(std::string_view key) { return client_->readProperty(key); }

std::string Zel6PropertyManager::getPropertyKey(std::uint32_t index) {
    const auto failed = [] { return std::runtime_error("getPropertyKey failed"); };
    const auto& task = client_->task();
    if (!task) {
        throw failed();
    }
    // The index travels as four little-endian bytes: 258 goes out as 02 01 00 00.
    if (!client_->send(typeByte(PropertyPacketType::GetKeyName), LittleEndian::bytesOfU32(index))) {
        throw failed();
    }
    std::vector<DeviceNetwork::TaskPacket> batch;
    InterfaceContract::raiseOnFailure(task, task->receivePackets(InterfaceContract::outArray(batch)));
    // Exactly one packet of the KeyName type counts as an answer; an empty batch or a second
    // packet is a failure too.
    if (batch.size() != 1 || batch.front().type != typeByte(PropertyPacketType::KeyName)) {
        throw failed();
    }
    const DeviceNetwork::TaskPacket& reply = batch.front();
    // An empty reply gives an empty key, not an exception.
    if (reply.size == 0 || reply.data == nullptr) {
        return {};
    }
    // The name ends at its first zero byte or at the key size, whichever comes first, so a name
    // that fills the whole field needs no terminator.
    const auto* end = reply.data + std::min<std::uint64_t>(reply.size, client_->keySize());
    return std::string(reply.data, std::find(reply.data, end, std::uint8_t{0}));
}

void Zel6PropertyManager::setStringProperty(std::string_view key, std::string_view value) {
    static_cast<void>(client_->writeProperty(key, bytesOf(value)));
}

Bytes Zel6PropertyManager::getBinaryProperty(std::string_view key) {
    const std::string value = getStringProperty(key);
    return Bytes(value.begin(), value.end());
}

void Zel6PropertyManager::setBinaryProperty(std::string_view key, const Bytes& value) {
    // Building the string from the iterators keeps zero bytes inside the value and its full
    // length.
    setStringProperty(key, std::string(value.begin(), value.end()));
}

void Zel6PropertyManager::enableInternalProperties() {
    // The device sends no reply to this request, and nothing depends on its acceptance.
    static constexpr std::uint8_t Zero[1] = {0};
    static_cast<void>(client_->send(typeByte(PropertyPacketType::EnableInternal), Zero));
}

void Zel6PropertyManager::deleteProperty(std::string_view) {
    throw std::runtime_error("Deleting properties is not implemented on this device");
}

} // namespace Quorvane::LegacyUpgrade
