/*
 * Maps operations to names and back, and keeps a call count and an optional installed failure for
 * each. A call passes through enter, which counts it and reads the armed flag; only when that is
 * set does it take the mutex and either let the call pass or throw. install and clear change
 * failure and flag together under the same mutex, so calls with nothing installed never lock.
 */
#include <quorvane/simulator/detail/operations.h>

namespace Quorvane::Simulator::Detail {

namespace {

// Indexed by the enum's value, so the order must match Operation; both lookups rely on it.
constexpr std::array<std::string_view, OperationCount> Names{"getChangeCount",        "getNodes",
                                                             "getNodeStatus",         "isTaskSupported",
                                                             "startTaskWithReceiver", "startTask",
                                                             "nodeGetStringProperty", "startPropertyTask",
                                                             "receivePackets",        "sendPacket",
                                                             "receivePacket",         "getPropertyKey",
                                                             "getStringProperty",     "setStringProperty",
                                                             "getBinaryProperty",     "setBinaryProperty",
                                                             "deleteProperty",        "enableInternalProperties"};

} // namespace

std::string_view operationName(Operation operation) noexcept { return Names[static_cast<std::size_t>(operation)]; }

std::optional<Operation> operationByName(std::string_view name) noexcept {
    for (std::size_t i = 0; i < Names.size(); ++i) {
        if (Names[i] == name) {
            return static_cast<Operation>(i);
        }
    }
    return std::nullopt;
}

void OperationBoard::enter(Operation operation) {
    const std::size_t i = index(operation);
    calls_[i].fetch_add(1, std::memory_order_relaxed);
    // Acquire pairs with the release in install(): a call that sees the flag sees the failure.
    if (!armed_[i].load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock lock(mutex_);
    std::optional<Failure>& failure = failures_[i];
    // Another thread may have used up or removed the failure between the flag's test and the lock.
    if (!failure) {
        return;
    }
    // With afterCalls 2 and times 1, two calls pass, the third throws and the fourth passes again.
    if (failure->passes > 0) {
        --failure->passes;
        return;
    }
    // Built before the reset below, which destroys the message.
    InterfaceContract::Exception error(failure->code, failure->message);
    // A negative count is never lowered, so such a failure lasts until it is replaced or removed.
    if (failure->remaining > 0 && --failure->remaining == 0) {
        failure.reset();
        armed_[i].store(false, std::memory_order_relaxed);
    }
    lock.unlock();
    throw error;
}

void OperationBoard::install(Operation operation, InterfaceContract::ExceptionCode code, std::string message, int times,
                             std::uint32_t afterCalls) {
    const std::size_t i = index(operation);
    std::lock_guard lock(mutex_);
    if (times == 0) {
        failures_[i].reset();
        armed_[i].store(false, std::memory_order_relaxed);
        return;
    }
    failures_[i] = Failure{code, std::move(message), times, afterCalls};
    armed_[i].store(true, std::memory_order_release);
}

// Removes the failures but leaves the call counts as they are.
void OperationBoard::clear() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < OperationCount; ++i) {
        failures_[i].reset();
        armed_[i].store(false, std::memory_order_relaxed);
    }
}

std::uint64_t OperationBoard::calls(Operation operation) const noexcept {
    return calls_[index(operation)].load(std::memory_order_relaxed);
}

} // namespace Quorvane::Simulator::Detail
