#include <quorvane/device_network/task_ids.h>
#include <quorvane/simulator/detail/bus.h>

#include <algorithm>
#include <stdexcept>

namespace Quorvane::Simulator::Detail {

using namespace DeviceNetwork::TaskIds;

Bus::~Bus() {
    // shutdown() ran before (SimulatedNetwork's destructor); what is left holds no host object.
    if (thread_.joinable()) {
        // Destroying a std::thread that is still joinable would terminate the process.
        thread_.detach();
    }
}

void Bus::startThread() {
    // The thread keeps the bus alive, so a shutdown from the thread itself can detach it safely.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

void Bus::run() {
    useMinimalTimerSlack();
    Lock lock(mutex);
    while (!closed) {
        if (events_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = events_.begin();
        if (const Clock::time_point due = first->first; due > Clock::now()) {
            // Aim early by the wake-up allowance for the next event that must be on time, then
            // stay awake (unlocked) until the first event is due or an earlier one was scheduled.
            Clock::time_point target = due;
            bool aimed = false;
            const auto precise =
                std::find_if(events_.begin(), events_.end(), [](const auto& entry) { return entry.second.precise; });
            if (precise != events_.end() && precise->first - wakeUpAllowance() <= target) {
                target = precise->first - wakeUpAllowance();
                aimed = true;
            }
            if (target > Clock::now()) {
                if (wake_.wait_until(lock, target) == std::cv_status::timeout && aimed) {
                    learnWakeUp(target);
                }
            } else if (const SpinLeave leave; leave) {
                rescheduled_.store(false, std::memory_order_relaxed);
                lock.unlock();
                spinUntil(due, [this] { return rescheduled_.load(std::memory_order_relaxed); });
                lock.lock();
            } else {
                wake_.wait_until(lock, due);
            }
            continue;
        }
        auto event = std::move(first->second.run);
        events_.erase(first);
        running_ = true;
        event(lock);
        if (!lock.owns_lock()) {
            lock.lock();
        }
        while (!outbox_.empty()) {
            std::vector<Delivery> replies;
            replies.swap(outbox_);
            for (Delivery& reply : replies) {
                callReceiver(lock, reply);
            }
        }
        // The closure may hold host objects: let it go unlocked.
        lock.unlock();
        event = nullptr;
        lock.lock();
        releaseCollected(lock);
        running_ = false;
        eventDone.notify_all();
    }
    eventDone.notify_all();
}

bool Bus::idle() const {
    if (closed) {
        return true;
    }
    if (running_) {
        return false;
    }
    if (!events_.empty() && events_.begin()->first <= Clock::now()) {
        return false;
    }
    for (const auto& [id, device] : devices) {
        for (const auto& weak : device.tasks) {
            auto task = weak.lock();
            if (task && task->delivering > 0) {
                return false;
            }
        }
    }
    return true;
}

void Bus::shutdown() {
    decltype(events_) pending;
    {
        BusLock guard(*this);
        if (closed) {
            return;
        }
        closed = true;
        for (auto& [id, device] : devices) {
            for (auto& weak : device.tasks) {
                if (auto task = weak.lock()) {
                    endTask(*task, TaskState::Shutdown);
                }
            }
            device.tasks.clear();
        }
        pending.swap(events_);
        wake_.notify_all();
        presenceChanged.notify_all();
        handedOver_.notify_all();
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    pending.clear();
}

// Needs the mutex held. After shutdown the event is dropped without notice.
void Bus::schedule(Clock::time_point when, std::function<void(Lock&)> event, bool precise) {
    if (closed) {
        return;
    }
    // Compared before the insertion, while begin() is still the old first event. An event at the
    // same time or later needs no wake-up; the loop finds it when it next looks at the queue.
    const bool earliest = events_.empty() || when < events_.begin()->first;
    events_.emplace(when, Event{std::move(event), precise});
    if (earliest) {
        // The notify reaches a sleeping thread, the flag one that spins in run() and does not wait
        // on the condition variable.
        rescheduled_.store(true, std::memory_order_relaxed);
        wake_.notify_all();
    }
}

// Letting go of a host object can run host code that calls back into the bus, hence the unlock.
// Such a call may collect more objects, so the loop goes on until none are left. Returns with the
// lock held.
void Bus::releaseCollected(Lock& lock) {
    while (!graveyard_.empty()) {
        std::vector<InterfacePtr<IInterface>> released;
        released.swap(graveyard_);
        lock.unlock();
        released.clear();
        lock.lock();
    }
}

DeviceState& Bus::device(std::uint32_t id) {
    auto found = devices.find(id);
    if (found == devices.end()) {
        throw std::invalid_argument("the device does not belong to this simulated network");
    }
    return found->second;
}

// Absent devices carry node 0, so 0 never matches. A handle from before a replug or restart finds
// nothing either, since each appearance takes the next number.
DeviceState* Bus::findPresent(NodeHandle node) {
    if (node == 0) {
        return nullptr;
    }
    for (auto& [id, device] : devices) {
        if (device.present && device.node == node) {
            return &device;
        }
    }
    return nullptr;
}

std::uint32_t Bus::addDevice(DeviceConfig config) {
    const std::uint32_t id = nextDevice_++;
    DeviceState& device = devices[id];
    device.id = id;
    // Starts as erased flash, with all bits set.
    device.flash.assign(config.flashSize, 0xFF);
    for (const auto& [key, value] : config.stringProperties) {
        // The bytes of the text alone, without a terminating zero.
        device.properties[key] = std::vector<std::uint8_t>(value.begin(), value.end());
    }
    // Moved last, because the flash size and the properties above are still read from it.
    device.config = std::move(config);
    return id;
}

void Bus::countChange() {
    // Only ever written with the mutex held; readers load it without the mutex, and never see 0
    // again once it changed, even after 2^32 changes.
    std::uint32_t next = changeCount.load(std::memory_order_relaxed) + 1;
    if (next == 0) {
        next = 1;
    }
    changeCount.store(next, std::memory_order_release);
}

void Bus::appear(DeviceState& device) {
    device.present = true;
    device.node = nextNode_++;
    if (nextNode_ == 0) { // never hand out 0, even after 2^32 appearances
        nextNode_ = 1;
    }
    countChange();
    presenceChanged.notify_all();
}

void Bus::leave(DeviceState& device) {
    // An absent device leaves no second time, so the change count rises only when the host can see
    // a difference.
    if (device.present) {
        device.present = false;
        device.node = 0;
        countChange();
    }
    for (auto& weak : device.tasks) {
        if (auto task = weak.lock()) {
            endTask(*task, TaskState::DeviceGone);
        }
    }
    device.tasks.clear();
    presenceChanged.notify_all();
}

// Does nothing for a device that is already attached. Without a delay the device is present when
// the call returns.
void Bus::attach(DeviceState& device, std::chrono::milliseconds delay) {
    if (device.attached) {
        return;
    }
    device.attached = true;
    // The epoch tells a planned appearance whether it still holds. If this attach makes it 5, a
    // detach makes it 6 and a new attach 7; the first event then compares 5 with 7 and leaves the
    // device alone.
    const std::uint64_t epoch = ++device.epoch;
    if (delay.count() <= 0) {
        appear(device);
        return;
    }
    const std::uint32_t id = device.id;
    schedule(Clock::now() + delay, [this, id, epoch](Lock&) {
        DeviceState& later = this->device(id);
        if (later.epoch == epoch && later.attached && !later.present) {
            appear(later);
        }
    });
}

void Bus::detach(DeviceState& device) {
    device.attached = false;
    // Makes an appearance that is still scheduled void.
    ++device.epoch;
    leave(device);
}

// Ends the tasks as an unplug would, then brings the device back in the given mode, under a new
// node, after the reboot delay.
void Bus::restart(DeviceState& device, DeviceMode mode, bool staysGone) {
    leave(device);
    const std::uint64_t epoch = ++device.epoch;
    device.config.mode = mode;
    ++device.restarts;
    // The device still counts as attached, so attach() has no effect until detach() was called.
    if (staysGone) {
        return;
    }
    const std::uint32_t id = device.id;
    auto back = [this, id, epoch](Lock&) {
        DeviceState& later = this->device(id);
        if (later.epoch == epoch && later.attached && !later.present) {
            appear(later);
        }
    };
    schedule(Clock::now() + device.config.timing.rebootDelay, std::move(back));
}

namespace {
bool isGeneration(const DeviceState& device, Generation generation) { return device.config.generation == generation; }

// Two characters for each byte.
bool hasTwelveByteSerial(const DeviceState& device) { return device.config.serialNumber.size() == 24; }
} // namespace

bool Bus::supports(const DeviceState& device, const InterfaceID& task) const {
    const DeviceConfig& config = device.config;
    // Identity tasks, in both modes: a bootloader reports the same identity. A configured list
    // replaces the set that the generation implies.
    if (config.identityTasks && isIdentityTask(task)) {
        // The list alone decides here: an identity task that is not in it is refused even if the
        // generation would have it, and an empty list refuses them all.
        return std::find(config.identityTasks->begin(), config.identityTasks->end(), task) !=
               config.identityTasks->end();
    }
    if (task == Generation7TaskId) {
        return isGeneration(device, Generation::Zel7);
    }
    if (task == PropertyTaskId) {
        return isGeneration(device, Generation::Zel6);
    }
    if (task == SerialNumberTaskId || task == HardwareInfoTaskId || task == SoftwareInfoTaskId) {
        return isGeneration(device, Generation::Zel5);
    }
    if (task == SerialNumberFallbackTaskId) {
        return isGeneration(device, Generation::Zel5) && hasTwelveByteSerial(device);
    }
    // What remains depends on the mode: application tasks are never offered by a bootloader, nor
    // firmware tasks by an application.
    if (config.mode == DeviceMode::Application) {
        return (task == EnterBootloaderTaskId && config.offersEnterBootloader) ||
               (task == SetKeyTaskId && config.offersSetKey) || (task == WriteMemoryTaskId && config.offersWriteMemory);
    }
    return (task == FirmwareTask128Id && config.bootloaderOffers128) ||
           (task == FirmwareTask32Id && config.bootloaderOffers32);
}

std::shared_ptr<TaskCore> Bus::startTask(DeviceState& device, const InterfaceID& taskId,
                                         InterfacePtr<IDataReceiver> receiver) {
    if (!supports(device, taskId)) {
        if (receiver) {
            releaseLater(std::move(receiver));
        }
        return nullptr;
    }
    auto task = std::make_shared<TaskCore>();
    task->serial = nextTask_++;
    task->taskId = taskId;
    task->deviceId = device.id;
    task->node = device.node;
    task->withReceiver = static_cast<bool>(receiver);
    task->hostReceiver = std::move(receiver);
    ++device.taskStarts[taskName(taskId)];
    countExchange(device, taskName(taskId));
    auto scripted = std::find_if(device.scripts.begin(), device.scripts.end(),
                                 [&](const auto& entry) { return entry.first == taskId; });
    if (scripted != device.scripts.end() && scripted->second.nullTask) {
        device.scripts.erase(scripted);
        if (task->hostReceiver) {
            releaseLater(std::move(task->hostReceiver));
        }
        return nullptr;
    }
    device.tasks.erase(std::remove_if(device.tasks.begin(), device.tasks.end(),
                                      [](const std::weak_ptr<TaskCore>& weak) { return weak.expired(); }),
                       device.tasks.end());
    device.tasks.push_back(task);
    const Faults& faults = device.config.faults;
    if (device.restarts >= faults.silentAfterRestarts &&
        std::find(faults.silentTasks.begin(), faults.silentTasks.end(), taskId) != faults.silentTasks.end()) {
        // A script without replies that never ends: the task hangs.
        task->script = ScriptedTask{{}, {}, false, false};
        return task;
    }
    if (scripted != device.scripts.end()) {
        task->script = std::move(scripted->second);
        device.scripts.erase(scripted);
        for (auto& packet : task->script->atStart) {
            deliver(*task, packet);
        }
        if (task->script->replies.empty() && task->script->endAfterLastReply) {
            endTask(*task, TaskState::EndedByDevice);
        }
        return task;
    }
    task->logic = makeTaskLogic(device, taskId);
    if (task->logic) {
        task->logic->start(*this, device, *task);
    }
    return task;
}

// Has neither logic nor receiver, but stands in the device's task list like the others, so leave()
// and shutdown() end it and nodeBusy() counts it.
std::shared_ptr<TaskCore> Bus::startPropertyStore(DeviceState& device) {
    auto task = std::make_shared<TaskCore>();
    task->serial = nextTask_++;
    task->deviceId = device.id;
    task->node = device.node;
    task->propertyStore = true;
    ++device.taskStarts["propertyStore"];
    countExchange(device, "startPropertyTask");
    device.tasks.push_back(task);
    return task;
}

void Bus::hostPacket(const std::shared_ptr<TaskCore>& task, Packet packet, Clock::time_point sent) {
    DeviceState& device = this->device(task->deviceId);
    if (device.config.recordPackets) {
        device.hostPackets.push_back(RecordedPacket{task->taskId, task->node, packet.type, packet.data});
    }
    countExchange(device, taskName(task->taskId));
    const auto& timing = device.config.timing;
    const auto latency = timing.identityExchangeLatency.count() != 0 && isIdentityTask(task->taskId)
                             ? timing.identityExchangeLatency
                             : timing.exchangeLatency;
    if (latency.count() == 0 && !task->withReceiver) {
        // Without latency the device acts at once, on the caller's thread: the reply is queued
        // when sendPacket returns.
        dispatch(*task, device, packet);
        return;
    }
    schedule(exchangeEnd(sent, latency), [this, task, packet = std::move(packet)](Lock&) {
        if (!task->running()) {
            return;
        }
        dispatch(*task, this->device(task->deviceId), packet);
    });
}

Clock::time_point Bus::exchangeEnd(Clock::time_point sent, std::chrono::microseconds latency) const {
    if (latency.count() <= 0) {
        return sent;
    }
    const Clock::duration frame = Microframe;
    const auto boundaryAfter = [&](Clock::duration offset, bool strictly) {
        auto frames = offset / frame;
        if (strictly || frames * frame < offset) {
            ++frames;
        }
        return frames * frame;
    };
    const Clock::duration start = boundaryAfter(sent - epoch_, true);
    return epoch_ + boundaryAfter(start + latency, false);
}

void Bus::awaitMoment(Lock& lock, Clock::time_point moment) {
    if (onSimulatorThread()) {
        lock.unlock();
        std::this_thread::sleep_until(moment);
        lock.lock();
        return;
    }
    if (closed || Clock::now() >= moment) {
        return;
    }
    schedule(moment, [this, moment](Lock&) {
        served_ = std::max(served_, moment);
        handedOver_.notify_all();
    });
    handedOver_.wait(lock, [&] { return closed || served_ >= moment; });
}

void Bus::dispatch(TaskCore& task, DeviceState& device, const Packet& packet) {
    if (task.script) {
        ScriptedTask& script = *task.script;
        // Each host packet uses up one group of replies. With two groups, the second packet raises
        // the index to 2, which equals the size, and the task ends if the script says so. Packets
        // beyond the last group get no answer.
        if (task.scriptIndex < script.replies.size()) {
            for (auto& reply : script.replies[task.scriptIndex]) {
                deliver(task, reply);
            }
            ++task.scriptIndex;
            if (task.scriptIndex == script.replies.size() && script.endAfterLastReply) {
                endTask(task, TaskState::EndedByDevice);
            }
        }
        return;
    }
    if (task.logic) {
        task.logic->onPacket(*this, device, task, packet);
    }
}

void Bus::deliver(TaskCore& task, Packet packet, std::chrono::microseconds delay) {
    // An ended task sends nothing more, so replies must be delivered before endTask(), as
    // dispatch() does.
    if (!task.running()) {
        return;
    }
    DeviceState& device = this->device(task.deviceId);
    if (!task.withReceiver) {
        // Reaches the host through receivePackets; the delay of a cotask reply is the exchange
        // latency already spent before the device acted.
        if (device.config.recordPackets) {
            device.devicePackets.push_back(DeliveredPacket{task.taskId, task.node, packet.type, packet.data, {}});
        }
        task.inbox.push_back(std::move(packet));
        task.arrived.notify_all();
        return;
    }
    // A receiver is called on the simulator thread only, never on the thread of the host's
    // request. A reply without delay made on the simulator thread goes out right after the event
    // that made it.
    Delivery delivery{task.weak_from_this(), std::move(packet)};
    if (delay.count() == 0 && onSimulatorThread()) {
        outbox_.push_back(std::move(delivery));
        return;
    }
    schedule(Clock::now() + delay,
             [this, delivery = std::move(delivery)](Lock& lock) mutable { callReceiver(lock, delivery); });
}

// Enters and returns with the lock held, but gives it up during the host's call.
void Bus::callReceiver(Lock& lock, Delivery& delivery) {
    auto task = delivery.task.lock();
    // Dropped once the host let the task go or the device left: nobody listens.
    if (!task || task->state == TaskState::ReleasedByHost || task->state == TaskState::DeviceGone ||
        task->state == TaskState::Shutdown || !task->hostReceiver) {
        return;
    }
    // A reference for this call alone, released before the bus is locked again.
    InterfacePtr<IDataReceiver> receiver = task->hostReceiver;
    const Packet& packet = delivery.packet;
    DeviceState& device = this->device(task->deviceId);
    std::optional<std::size_t> record;
    if (device.config.recordPackets) {
        // An index, not a reference: the vector may grow and move its elements while the mutex is
        // free.
        record = device.devicePackets.size();
        device.devicePackets.push_back(
            DeliveredPacket{task->taskId, task->node, packet.type, packet.data, std::nullopt});
    }
    ++task->delivering;
    // The host may send its next request from inside receivePacket(), which needs this mutex.
    lock.unlock();
    // The host gets a pointer into the delivery, valid during the call; an empty packet is passed
    // as null with size 0.
    DeviceNetwork::TaskPacket raw{packet.type, packet.data.empty() ? nullptr : packet.data.data(),
                                  static_cast<std::uint32_t>(packet.data.size())};
    // A refusal by the host changes nothing on the device; it is only recorded.
    const ExceptionCode result = receiver->receivePacket(&raw);
    receiver.reset();
    lock.lock();
    if (record) {
        this->device(task->deviceId).devicePackets[*record].hostResult = result;
    }
    --task->delivering;
    eventDone.notify_all();
}

// The first reason to end a task stays, except that a release by the host replaces it. A task
// ended by its device and then released thus moves to ReleasedByHost, and callReceiver() drops
// what is still on its way. Releases are counted in either case.
void Bus::endTask(TaskCore& task, TaskState why) {
    if (why == TaskState::ReleasedByHost) {
        ++device(task.deviceId).taskReleases[task.propertyStore ? "propertyStore" : taskName(task.taskId)];
    }
    if (!task.running()) {
        if (why == TaskState::ReleasedByHost) {
            task.state = why; // drops replies still in flight
        }
        if (task.hostReceiver && why != TaskState::EndedByDevice) {
            releaseLater(std::move(task.hostReceiver));
        }
        return;
    }
    task.state = why;
    task.arrived.notify_all();
    // A task the device ended keeps the host's receiver until the host lets the task go, so the
    // replies already sent still reach it; every other end lets the receiver go now.
    if (task.hostReceiver && why != TaskState::EndedByDevice) {
        releaseLater(std::move(task.hostReceiver));
    }
    // The end of a task can change the answer of nodeBusy(), so those waiting on presence must
    // check again.
    presenceChanged.notify_all();
}

// A task that has ended no longer keeps the node busy, even while the host still holds it.
bool Bus::nodeBusy(const DeviceState& device) const {
    return std::any_of(device.tasks.begin(), device.tasks.end(), [](const std::weak_ptr<TaskCore>& weak) {
        auto task = weak.lock();
        return task && task->running();
    });
}

// A timer cannot be cancelled; it has no effect once the task is gone or ended. The token comes
// back unchanged, so the logic can tell which timer fired.
void Bus::setTimer(const std::shared_ptr<TaskCore>& task, std::chrono::microseconds delay, std::uint64_t token) {
    schedule(Clock::now() + delay, [this, weak = std::weak_ptr<TaskCore>(task), token](Lock&) {
        auto task = weak.lock();
        if (task && task->running() && task->logic) {
            task->logic->onTimer(*this, device(task->deviceId), *task, token);
        }
    });
}

} // namespace Quorvane::Simulator::Detail
