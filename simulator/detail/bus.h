// The core behind SimulatedNetwork: devices, node handles, running tasks and the simulator
// thread. One mutex guards all of it except the change counter, the closed flag and the
// operation board, which hosts may poll at any rate without that mutex. Host code (a host's
// receiver, the release of a host object) is only ever called with the mutex released.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/detail/operations.h>
#include <quorvane/simulator/detail/precise_wait.h>
#include <quorvane/simulator/device_config.h>
#include <quorvane/simulator/simulated_device.h>
#include <quorvane/simulator/simulated_network.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Simulator::Detail {

using Lock = std::unique_lock<std::mutex>;
using DeviceNetwork::IDataReceiver;
using InterfaceContract::IInterface;

class Bus;
struct DeviceState;
struct TaskCore;

// Why a task is no longer running.
enum class TaskState { Running, EndedByDevice, ReleasedByHost, DeviceGone, Shutdown };

// A device's side of one task kind. Called on the simulator thread (onPacket, onTimer) or on the
// thread that starts the task (start), always with the bus mutex held.
class TaskLogic {
  public:
    virtual ~TaskLogic() = default;
    virtual void start(Bus&, DeviceState&, TaskCore&) {}
    virtual void onPacket(Bus&, DeviceState&, TaskCore&, const Packet&) {}
    virtual void onTimer(Bus&, DeviceState&, TaskCore&, std::uint64_t /*token*/) {}
};

struct TaskCore : std::enable_shared_from_this<TaskCore> {
    std::uint64_t serial = 0;
    InterfaceID taskId{};
    std::uint32_t deviceId = 0;
    NodeHandle node = 0;
    TaskState state = TaskState::Running;
    bool running() const noexcept { return state == TaskState::Running; }

    // Packets from the device, for receivePackets; the last batch handed out stays here until the
    // next call so the host's TaskPacket pointers remain valid.
    std::deque<Packet> inbox;
    std::vector<Packet> lastBatch;
    // Signalled when a packet arrives or the task ends.
    std::condition_variable arrived;

    // Set for tasks started with a receiver: packets from the device go to it.
    InterfacePtr<IDataReceiver> hostReceiver;
    bool withReceiver = false;
    // Calls into the host's receiver in progress.
    int delivering = 0;

    std::unique_ptr<TaskLogic> logic;
    std::optional<ScriptedTask> script;
    std::size_t scriptIndex = 0;

    // The property store object of generation 7 (counts as a running task while held).
    bool propertyStore = false;
    bool internalEnabled = false;
};

struct DeviceState {
    std::uint32_t id = 0;
    DeviceConfig config; // current identity, generation and mode
    bool attached = false;
    bool present = false;
    NodeHandle node = 0;
    // Increases on every attach, detach and restart, so a scheduled return that no longer
    // applies is recognised and dropped.
    std::uint64_t epoch = 0;

    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> firmware;
    std::map<std::string, std::vector<std::uint8_t>> properties;
    std::optional<std::array<std::uint8_t, 32>> key;

    std::vector<RecordedPacket> hostPackets;
    std::vector<DeliveredPacket> devicePackets;
    std::map<std::string, std::uint32_t> receiveCalls;
    std::map<std::string, std::uint64_t> exchanges;
    std::map<std::string, std::uint32_t> taskStarts;
    // Task objects the host released, named like taskStarts.
    std::map<std::string, std::uint32_t> taskReleases;
    std::uint32_t restarts = 0;
    // Serial number reads answered garbled so far (Faults::corruptSerialReads); counted by reads
    // that take the state as they find it.
    mutable std::uint32_t corruptedSerialReads = 0;
    // getNodeStatus polls still to be answered with 1 whatever runs (SimulatedDevice::reportBusyFor).
    std::uint32_t busyPolls = 0;
    std::vector<std::pair<InterfaceID, ScriptedTask>> scripts;
    std::vector<std::weak_ptr<TaskCore>> tasks;
};

class Bus : public std::enable_shared_from_this<Bus> {
  public:
    Bus() = default;
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    void startThread();
    // Ends everything and joins the simulator thread (detaches it when called on that thread).
    void shutdown();

    mutable std::mutex mutex;
    // Signalled on every change of a device's presence.
    mutable std::condition_variable presenceChanged;
    // Signalled after each event of the simulator thread.
    mutable std::condition_variable eventDone;

    // Whether no event is due and no call into a host is in progress; with the mutex held.
    bool idle() const;
    bool onSimulatorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Written with `mutex` held, read with or without it.
    std::atomic<bool> closed{false};
    // Changes on every appearance and disappearance of a node; 0 before the first.
    std::atomic<std::uint32_t> changeCount{0};
    // Call counts and injected failures; needs no lock.
    OperationBoard operations;

    // --- everything below is used with `mutex` held ---
    std::map<std::uint32_t, DeviceState> devices;

    DeviceState& device(std::uint32_t id);
    DeviceState* findPresent(NodeHandle node);
    std::uint32_t addDevice(DeviceConfig config);
    void attach(DeviceState& device, std::chrono::milliseconds delay);
    void detach(DeviceState& device);
    // The device leaves at once and comes back after its reboot delay in `mode`, unless `staysGone`.
    void restart(DeviceState& device, DeviceMode mode, bool staysGone);

    bool supports(const DeviceState& device, const InterfaceID& task) const;
    // Starts a task the device supports; null when it does not.
    std::shared_ptr<TaskCore> startTask(DeviceState& device, const InterfaceID& task,
                                        InterfacePtr<IDataReceiver> receiver);
    std::shared_ptr<TaskCore> startPropertyStore(DeviceState& device);
    // A packet the host started to send at `sent`; the device acts on it when the exchange ends
    // (exchangeEnd).
    void hostPacket(const std::shared_ptr<TaskCore>& task, Packet packet, Clock::time_point sent);
    // A packet from the device, delivered after `delay`.
    void deliver(TaskCore& task, Packet packet, std::chrono::microseconds delay = std::chrono::microseconds{0});
    void endTask(TaskCore& task, TaskState why);
    bool nodeBusy(const DeviceState& device) const;
    // Calls logic->onTimer(token) after `delay` while the task still runs.
    void setTimer(const std::shared_ptr<TaskCore>& task, std::chrono::microseconds delay, std::uint64_t token);

    void countExchange(DeviceState& device, const std::string& what) { ++device.exchanges[what]; }

    // The bus's clock (BusMicroframe): every device of the bus runs on this one clock, so one
    // scheduler serves them all. Without latency an exchange ends when it is asked for.
    static constexpr std::chrono::microseconds Microframe = BusMicroframe;
    Clock::time_point exchangeEnd(Clock::time_point sent, std::chrono::microseconds latency) const;
    // Blocks the calling host thread, unlocked, until the scheduler has reached `moment`; returns
    // at once when the bus is closed. On the simulator thread itself it sleeps instead.
    void awaitMoment(Lock& lock, Clock::time_point moment);

    // Runs `event` on the simulator thread at `when`, with the mutex held: exactly then when
    // `precise`, else up to a timer's lateness after.
    void schedule(Clock::time_point when, std::function<void(Lock&)> event, bool precise = true);
    // Host objects to release once the mutex is free.
    void releaseLater(InterfacePtr<IInterface> object) { graveyard_.push_back(std::move(object)); }
    // Releases what releaseLater collected; call with `lock` held, returns with it held.
    void releaseCollected(Lock& lock);

  private:
    // A packet on its way to a host's receiver. It holds no reference to the receiver: the
    // task's own is the only one between calls, so a task that ends lets the receiver go at once,
    // however many replies are still on their way.
    struct Delivery {
        std::weak_ptr<TaskCore> task;
        Packet packet;
    };

    void run();
    void callReceiver(Lock& lock, Delivery& delivery);
    void appear(DeviceState& device);
    void leave(DeviceState& device);
    void countChange();
    void dispatch(TaskCore& task, DeviceState& device, const Packet& packet);

    struct Event {
        std::function<void(Lock&)> run;
        bool precise;
    };
    std::multimap<Clock::time_point, Event> events_;
    // The origin of the microframe clock.
    const Clock::time_point epoch_ = Clock::now();
    // The latest moment the scheduler has reached for a waiting host (awaitMoment), and the
    // signal that hands it over.
    Clock::time_point served_{};
    std::condition_variable handedOver_;
    std::condition_variable wake_;
    std::thread thread_;
    std::vector<InterfacePtr<IInterface>> graveyard_;
    std::vector<Delivery> outbox_;
    // An event is being run, or the host objects it let go are being released.
    bool running_ = false;
    // Set when an event became the earliest; ends the simulator thread's wait for a later one.
    std::atomic<bool> rescheduled_{false};
    NodeHandle nextNode_ = 1;
    std::uint32_t nextDevice_ = 1;
    std::uint64_t nextTask_ = 1;
};

// Takes the bus mutex; on scope exit releases the host objects collected meanwhile, unlocked.
class BusLock {
  public:
    explicit BusLock(Bus& bus) : bus_(bus), lock(bus.mutex) {}
    ~BusLock() {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        bus_.releaseCollected(lock);
    }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

  private:
    Bus& bus_;

  public:
    Lock lock;
};

// The tasks through which devices tell their identity (DeviceConfig::identityTasks).
bool isIdentityTask(const InterfaceID& task) noexcept;

// Task logic for a task identifier; null for tasks without device-side behaviour.
std::unique_ptr<TaskLogic> makeTaskLogic(const DeviceState& device, const InterfaceID& task);

// Property helpers. `view` is the generation whose way of asking is used: 7 for the property
// store and nodeGetStringProperty, 6 for the property task. Each view answers the device's
// identity under its own keys ("sys/..." or "def/...") beside the stored properties; generation 5
// keeps no store, but a property task it offers answers its identity.
std::optional<std::vector<std::uint8_t>> readProperty(const DeviceState& device, const std::string& key,
                                                      Generation view);
std::vector<std::string> propertyKeys(const DeviceState& device, Generation view);
// The serial number as one read answers it (garbled while Faults::corruptSerialReads says so).
std::string servedSerialNumber(const DeviceState& device);
// Empty when the write is allowed, otherwise why not.
std::string writeRefusal(const DeviceState& device, const std::string& key, bool internalEnabled, Generation view);

using LittleEndian::appendU32;
using LittleEndian::readU32;

} // namespace Quorvane::Simulator::Detail
