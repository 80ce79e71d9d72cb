// Generation 6: the node's property task, and every exchange a host has with it. The one place
// where hosts speak this task's packets; the exchanges' steps stay inside the client.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::DeviceUpdate {

using DeviceNetwork::ICotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::TaskPacket;
using InterfaceContract::InterfacePtr;

// Type byte of the property task's packets.
enum class PropertyPacketType : std::uint8_t {
    GetKeyName = 0,     // request: key index as u32
    ValueSize = 1,      // reply: key field, then the total value length as u32 at bytes 16..19;
                        // request: the same, announcing a value to be written
    GetValue = 2,       // request: key field
    ValueData = 3,      // reply or request: a piece of the value, zero-terminated text
    KeyName = 4,        // reply: the key text
    Status = 5,         // reply: one status byte, 1 for success
    EnableInternal = 6, // request: one zero byte; no reply
};

constexpr std::uint8_t typeByte(PropertyPacketType type) noexcept { return static_cast<std::uint8_t>(type); }

// Used by one thread at a time; one exchange at a time.
class PropertyTaskClient {
  public:
    // Width of the key field; keys are at most one byte shorter, for the terminating zero.
    static constexpr std::uint64_t DefaultKeySize = 16;
    // A ValueSize reply holds the key field and the u32 length behind it.
    static constexpr std::size_t ValueSizePacketSize = DefaultKeySize + 4;
    // Every ValueData packet a host writes carries this many bytes, zero-padded.
    static constexpr std::uint32_t DefaultChunkSize = 128;
    static constexpr std::uint8_t StatusOk = 1;

    // Starts the property task on `node`; network errors are raised as usual, a missing task
    // object raises "Can't start task". The client keeps no network reference.
    PropertyTaskClient(InterfacePtr<INetwork> network, NodeHandle node);

    // The value of `key`, or an empty text when the key is too long, the request is refused or a
    // reply is not understood. Network errors are raised.
    std::string readProperty(std::string_view key);

    // Writes `value` under `key`: the header (key field and length), the value in zero-padded
    // chunks, then one chunk of zeros that closes the value, each acknowledged by a status reply.
    // False when the key is longer than 15 bytes or a packet is refused or not acknowledged with
    // status 1; the remaining packets are then not sent. Network errors are raised.
    bool writeProperty(std::string_view key, std::span<const std::uint8_t> value);

    // The name of the key at `index`: the reply's text up to its first zero byte, at most the
    // key field's width. Empty optional when the request is refused or the device does not answer
    // with exactly one KeyName packet. Network errors are raised.
    std::optional<std::string> readKeyName(std::uint32_t index);

    // Asks the device to show its internal properties. The device sends no reply; false when it
    // refused the request.
    bool enableInternalProperties();

    // What the last exchange left behind: the last status byte read while writing, and the value
    // gathered and the bytes counted while reading (a value reply in place of a status is
    // gathered too).
    std::uint8_t status() const noexcept { return status_; }
    std::uint32_t received() const noexcept { return received_; }
    const std::vector<std::uint8_t>& value() const noexcept { return value_; }

  private:
    static constexpr std::uint32_t UnknownSize = 0xFFFFFFFFu;

    // Sends one packet; false when the device refused it.
    bool send(PropertyPacketType type, std::span<const std::uint8_t> data);
    // Takes one batch of replies and tells whether it is exactly one Status packet saying 1. A lone
    // value reply is folded into the value being gathered and counts as no acknowledgement.
    bool readStatus();
    // Folds one reply into the value being gathered. False for a packet that this client does
    // not understand: an unknown type, or a ValueSize reply too short to hold its length.
    bool takeReply(const TaskPacket& packet);
    void restartValue() noexcept;

    std::uint64_t keySize_ = DefaultKeySize;
    std::uint32_t expectedSize_ = 0;
    std::vector<std::uint8_t> value_;
    std::uint32_t received_ = 0;
    InterfacePtr<ICotask> task_;
    std::uint32_t chunkSize_ = DefaultChunkSize;
    std::uint8_t status_ = 0; // of the last Status reply read by readStatus
};

} // namespace Quorvane::DeviceUpdate
