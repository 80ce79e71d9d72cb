#include <quorvane/device_network/task_names.h>
#include <quorvane/simulator/detail/bus.h>
#include <quorvane/simulator/detail/network_objects.h>
#include <quorvane/simulator/simulated_network.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace Quorvane::Simulator {

using Detail::Bus;
using Detail::BusLock;
using Detail::DeviceState;
using Detail::Operation;

std::chrono::microseconds Timing::exchangeOnWire() const {
    if (exchangeLatency.count() <= 0) {
        return std::chrono::microseconds{0};
    }
    const auto frames = (exchangeLatency.count() + BusMicroframe.count() - 1) / BusMicroframe.count();
    return BusMicroframe * (frames + 1);
}

// Only the reboot delay is overwritten; every other member keeps the default that Timing declares.
Timing Timing::instant() {
    Timing timing;
    timing.rebootDelay = std::chrono::milliseconds{0};
    return timing;
}

Timing Timing::usbFullSpeed() {
    Timing timing;
    timing.exchangeLatency = std::chrono::microseconds{1000};
    timing.rebootDelay = std::chrono::milliseconds{200};
    timing.eraseTime = std::chrono::milliseconds{2};
    return timing;
}

// Relative to usbFullSpeed, the exchange latency is a quarter (1000 to 250 µs), and the reboot
// delay and erase time are halved (200 to 100 ms, 2 to 1 ms).
Timing Timing::usbHighSpeed() {
    Timing timing;
    timing.exchangeLatency = std::chrono::microseconds{250};
    timing.rebootDelay = std::chrono::milliseconds{100};
    timing.eraseTime = std::chrono::milliseconds{1};
    return timing;
}

namespace {
using namespace DeviceNetwork::TaskIds;

// True for empty text, since all_of accepts an empty range, so the caller has to test for
// emptiness itself. Lowercase digits are rejected.
bool isUpperHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

} // namespace

// Reports the first violation as std::invalid_argument. plug calls it before taking the lock, so a
// rejected configuration leaves the bus untouched.
void validateDeviceConfig(const DeviceConfig& config) {
    if (config.generation != Generation::Zel5 && config.generation != Generation::Zel6 &&
        config.generation != Generation::Zel7) {
        throw std::invalid_argument("unknown protocol generation");
    }
    // An unset list skips the check, while a list that is set but empty passes it; the two remain
    // distinct configurations.
    if (config.identityTasks) {
        for (const InterfaceID& task : *config.identityTasks) {
            if (!Detail::isIdentityTask(task)) {
                throw std::invalid_argument(taskName(task) + " is not an identity task");
            }
        }
    }
    if (config.generation == Generation::Zel5) {
        const auto& serial = config.serialNumber;
        // Two digits make one byte, hence the even length and the limit of 32 digits.
        // "4B4C0000C0FFEE01" passes as 16 digits, or 8 bytes; "ABC" fails on its odd length and
        // "ab" on its case. Serial numbers of the other generations are not checked here.
        if (serial.empty() || serial.size() % 2 != 0 || serial.size() > 32 || !isUpperHex(serial)) {
            throw std::invalid_argument(
                "a generation-5 serial number is 1 to 16 bytes in uppercase hexadecimal, not \"" + serial + "\"");
        }
    }
}

// The qualified name is required: a bare taskName would find this function and call itself without
// end.
std::string taskName(const InterfaceID& task) { return DeviceNetwork::TaskIds::taskName(task); }

std::optional<InterfaceID> taskByName(const std::string& name) { return DeviceNetwork::TaskIds::taskByName(name); }

// ---------------------------------------------------------------------------------------------

SimulatedDevice::SimulatedDevice(std::shared_ptr<Bus> bus, std::uint32_t id) : bus_(std::move(bus)), id_(id) {}

// The result is a snapshot: the device may leave or return as soon as the lock is released, so two
// accessor calls in a row can describe different moments.
NodeHandle SimulatedDevice::node() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).node;
}

bool SimulatedDevice::present() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).present;
}

DeviceMode SimulatedDevice::mode() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).config.mode;
}

Generation SimulatedDevice::generation() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).config.generation;
}

DeviceConfig SimulatedDevice::config() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).config;
}

std::string SimulatedDevice::serialNumber() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).config.serialNumber;
}

std::string SimulatedDevice::firmwareName() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).config.firmwareName;
}

std::string SimulatedDevice::firmwareVersion() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).config.firmwareVersion;
}

std::vector<std::uint8_t> SimulatedDevice::flash() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).flash;
}

std::vector<std::uint8_t> SimulatedDevice::firmware() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).firmware;
}

std::map<std::string, std::vector<std::uint8_t>> SimulatedDevice::properties() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).properties;
}

bool SimulatedDevice::keyWasSet() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).key.has_value();
}

// Without a key this returns a value-initialized array instead of failing, so use keyWasSet to
// learn whether a key exists.
std::array<std::uint8_t, 32> SimulatedDevice::key() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).key.value_or(std::array<std::uint8_t, 32>{});
}

// Copies the matching packets in recorded order; the result is empty when the task received none.
std::vector<RecordedPacket> SimulatedDevice::hostPackets(const InterfaceID& task) const {
    std::lock_guard lock(bus_->mutex);
    std::vector<RecordedPacket> result;
    for (const auto& packet : bus_->device(id_).hostPackets) {
        if (packet.task == task) {
            result.push_back(packet);
        }
    }
    return result;
}

std::vector<RecordedPacket> SimulatedDevice::hostPackets() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).hostPackets;
}

std::vector<DeliveredPacket> SimulatedDevice::devicePackets(const InterfaceID& task) const {
    std::lock_guard lock(bus_->mutex);
    std::vector<DeliveredPacket> result;
    for (const auto& packet : bus_->device(id_).devicePackets) {
        if (packet.task == task) {
            result.push_back(packet);
        }
    }
    return result;
}

std::vector<DeliveredPacket> SimulatedDevice::devicePackets() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).devicePackets;
}

// The counters are keyed by the task's name, not its identifier. Using find instead of operator[]
// keeps a query from inserting an entry, and an unknown task yields 0.
std::uint32_t SimulatedDevice::receiveCalls(const InterfaceID& task) const {
    std::lock_guard lock(bus_->mutex);
    const auto& calls = bus_->device(id_).receiveCalls;
    auto found = calls.find(taskName(task));
    return found == calls.end() ? 0 : found->second;
}

std::map<std::string, std::uint64_t> SimulatedDevice::exchangeCounts() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).exchanges;
}

std::uint32_t SimulatedDevice::restartCount() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).restarts;
}

std::uint32_t SimulatedDevice::taskStarts(const InterfaceID& task) const {
    std::lock_guard lock(bus_->mutex);
    const auto& starts = bus_->device(id_).taskStarts;
    auto found = starts.find(taskName(task));
    return found == starts.end() ? 0 : found->second;
}

std::uint32_t SimulatedDevice::taskReleases(const InterfaceID& task) const {
    std::lock_guard lock(bus_->mutex);
    const auto& releases = bus_->device(id_).taskReleases;
    auto found = releases.find(taskName(task));
    return found == releases.end() ? 0 : found->second;
}

Faults SimulatedDevice::faults() const {
    std::lock_guard lock(bus_->mutex);
    return bus_->device(id_).config.faults;
}

// Replaces the whole set, so to change one fault start from the copy that faults() returns.
void SimulatedDevice::setFaults(const Faults& faults) {
    std::lock_guard lock(bus_->mutex);
    bus_->device(id_).config.faults = faults;
}

void SimulatedDevice::reportBusyFor(std::uint32_t polls) {
    std::lock_guard lock(bus_->mutex);
    bus_->device(id_).busyPolls = polls;
}

// wait_for releases the mutex while it sleeps, which lets the bus make progress, and runs the
// predicate again under the lock after each wake-up. The result is the predicate's last value, so
// a device that is present in a different mode than requested keeps the wait going until the
// timeout.
bool SimulatedDevice::waitUntilPresent(std::chrono::milliseconds timeout, std::optional<DeviceMode> mode) const {
    std::unique_lock lock(bus_->mutex);
    return bus_->presenceChanged.wait_for(lock, timeout, [&] {
        const DeviceState& device = bus_->device(id_);
        return device.present && (!mode || device.config.mode == *mode);
    });
}

// The predicate sees only the state at the moment it runs, so an absence that ends before this
// thread gets the mutex back can go unnoticed.
bool SimulatedDevice::waitUntilGone(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(bus_->mutex);
    return bus_->presenceChanged.wait_for(lock, timeout, [&] { return !bus_->device(id_).present; });
}

// ---------------------------------------------------------------------------------------------

SimulatedNetwork::SimulatedNetwork() : bus_(std::make_shared<Bus>()) { bus_->startThread(); }

SimulatedNetwork::~SimulatedNetwork() { shutdown(); }

// May run twice, once by an explicit call and again from the destructor, so Bus::shutdown has to
// tolerate a repeated call.
void SimulatedNetwork::shutdown() { bus_->shutdown(); }

std::shared_ptr<SimulatedDevice> SimulatedNetwork::plug(DeviceConfig config) {
    validateDeviceConfig(config);
    // Held to the end of the function, so registration, the busy count, attaching and the
    // scheduled unplug take effect as one step for other threads that use the lock.
    BusLock guard(*bus_);
    if (bus_->closed) {
        throw std::logic_error("the simulated network has been shut down");
    }
    // These values are read out first because config is moved into addDevice below and must not be
    // used afterwards.
    const auto delay = config.timing.plugInDelay;
    const auto unplugAfter = config.timing.unplugAfter;
    const std::uint32_t busyPolls = config.faults.busyPolls;
    const std::uint32_t id = bus_->addDevice(std::move(config));
    bus_->device(id).busyPolls = busyPolls;
    bus_->attach(bus_->device(id), delay);
    if (unplugAfter) {
        // A raw pointer is captured because a shared_ptr stored in the bus's own schedule would
        // make the bus keep itself alive. The device is captured by id and looked up when the
        // event runs; the event is handed the lock, so it must not take it again.
        Detail::Bus* bus = bus_.get();
        bus_->schedule(
            Detail::Clock::now() + *unplugAfter, [bus, id](Detail::Lock&) { bus->detach(bus->device(id)); }, false);
    }
    return std::make_shared<SimulatedDevice>(bus_, id);
}

void SimulatedNetwork::unplug(const SimulatedDevice& device) {
    BusLock guard(*bus_);
    bus_->detach(bus_->device(device.id()));
}

// Reuses the existing state and id and applies the plug-in delay again. The busy count and the
// timed unplug are set up only by plug, so neither is renewed here.
void SimulatedNetwork::replug(const SimulatedDevice& device) {
    BusLock guard(*bus_);
    DeviceState& state = bus_->device(device.id());
    bus_->attach(state, state.config.timing.plugInDelay);
}

// Lists registered devices whether present or not. Each call creates new handles, so compare
// devices by id() and not by pointer.
std::vector<std::shared_ptr<SimulatedDevice>> SimulatedNetwork::devices() const {
    std::lock_guard lock(bus_->mutex);
    std::vector<std::shared_ptr<SimulatedDevice>> result;
    for (const auto& [id, device] : bus_->devices) {
        result.push_back(std::make_shared<SimulatedDevice>(bus_, id));
    }
    return result;
}

InterfacePtr<DeviceNetwork::INetwork> SimulatedNetwork::open(std::vector<UsbDeviceFilter> filters) {
    return Detail::createNetworkObject(bus_, std::move(filters));
}

namespace {
// Resolves the name before anything is installed or counted, so an unknown name throws and changes
// nothing. canFail answers the same question without throwing.
Operation failable(const std::string& operation) {
    const auto known = Detail::operationByName(operation);
    if (!known) {
        throw std::invalid_argument("no operation named \"" + operation + "\" can be made to fail");
    }
    return *known;
}
} // namespace

// Like the other operation methods below, this does not take bus_->mutex; any synchronisation is
// left to bus_->operations.
void SimulatedNetwork::failOperation(const std::string& operation, ExceptionCode code, std::string message, int times,
                                     std::uint32_t afterCalls) {
    bus_->operations.install(failable(operation), code, std::move(message), times, afterCalls);
}

void SimulatedNetwork::beforeOperation(const std::string& operation, std::function<void()> action, int times,
                                       std::uint32_t afterCalls) {
    bus_->operations.install(failable(operation), std::move(action), times, afterCalls);
}

bool SimulatedNetwork::canFail(const std::string& operation) { return Detail::operationByName(operation).has_value(); }

void SimulatedNetwork::clearFailures() { bus_->operations.clear(); }

// An unknown name throws instead of returning 0, so a misspelled operation cannot pass for one
// that was never called.
std::uint64_t SimulatedNetwork::operationCalls(const std::string& operation) const {
    return bus_->operations.calls(failable(operation));
}

// Appends without replacing, so several scripts for the same task are kept in the order they were
// added.
void SimulatedNetwork::scriptTask(const SimulatedDevice& device, const InterfaceID& task, ScriptedTask script) {
    std::lock_guard lock(bus_->mutex);
    bus_->device(device.id()).scripts.emplace_back(task, std::move(script));
}

// Returns false if the bus is still not idle when the timeout expires. The mutex is released
// during the wait, so events can run.
bool SimulatedNetwork::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(bus_->mutex);
    return bus_->eventDone.wait_for(lock, timeout, [&] { return bus_->idle(); });
}

// Reads the atomic counter without the mutex, so polling it never blocks on the bus.
std::uint32_t SimulatedNetwork::changeCount() const { return bus_->changeCount.load(std::memory_order_acquire); }

} // namespace Quorvane::Simulator
