// The operations that hosts call on a simulated network, as far as tests count them and make
// them fail, and the board that does both.
#pragma once

#include <quorvane/framework/exception.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Simulator::Detail {

enum class Operation : std::uint8_t {
    // INetwork
    GetChangeCount,
    GetNodes,
    GetNodeStatus,
    IsTaskSupported,
    StartTaskWithReceiver,
    StartTask,
    NodeGetStringProperty,
    StartPropertyTask,
    // ICotask and the device side of a receiver task
    ReceivePackets,
    SendPacket,
    ReceivePacket,
    // IPropertyCotask and IInternalPropertyCotask
    GetPropertyKey,
    GetStringProperty,
    SetStringProperty,
    GetBinaryProperty,
    SetBinaryProperty,
    DeleteProperty,
    EnableInternalProperties,
};
inline constexpr std::size_t OperationCount = static_cast<std::size_t>(Operation::EnableInternalProperties) + 1;

// The operation's name as in the interfaces ("getChangeCount").
std::string_view operationName(Operation operation) noexcept;
std::optional<Operation> operationByName(std::string_view name) noexcept;

// Counts every call of each operation and throws the failures that a test installed. It keeps
// clear of the bus mutex: hosts poll getChangeCount in a tight loop, and that must never hold up
// the simulator thread or a device exchange. A call that no failure is installed for takes no
// lock at all. [thread-safe]
class OperationBoard {
  public:
    // Counts one call of `operation`; throws InterfaceContract::Exception when an installed
    // failure applies to it.
    void enter(Operation operation);

    // The failure applies after `afterCalls` more calls, then to `times` calls (to every call when
    // negative). Replaces an earlier failure of the same operation.
    void install(Operation operation, InterfaceContract::ExceptionCode code, std::string message, int times,
                 std::uint32_t afterCalls);
    void clear();

    // Calls so far, failed calls included.
    std::uint64_t calls(Operation operation) const noexcept;

  private:
    struct Failure {
        InterfaceContract::ExceptionCode code;
        std::string message;
        int remaining;        // negative: every call
        std::uint32_t passes; // calls still let through before the failure applies
    };

    static std::size_t index(Operation operation) noexcept { return static_cast<std::size_t>(operation); }

    std::array<std::atomic<std::uint64_t>, OperationCount> calls_{};
    // Whether failures_ holds a failure for the operation; read without the mutex.
    std::array<std::atomic<bool>, OperationCount> armed_{};
    std::mutex mutex_;
    std::array<std::optional<Failure>, OperationCount> failures_;
};

} // namespace Quorvane::Simulator::Detail
