// The bus's scheduler ends exchanges on its microframe clock and hands the replies over; what it
// must never do is let an exchange end before its latency. (How close to the latency it ends is a speed figure,
// measured by simulator_timing_benchmark.)
#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/simulator/detail/precise_wait.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;
using Clock = std::chrono::steady_clock;

namespace {

// Repeats per latency test; a single exchange that ends early is enough to fail it.
constexpr int Exchanges = 20;

DeviceConfig device(Generation generation) {
    auto config = kolvo(generation, "T-1");
    // The tests need a latency above zero here: with none, every "at least the latency" check
    // would hold for any reply.
    config.timing = Timing::usbFullSpeed();
    return config;
}

// Notes when each reply reached the host (on the simulator thread).
class ReplyClock final : public InterfacedObject {
  public:
    ExceptionCode receivePacket(const TaskPacket*) {
        {
            std::lock_guard lock(mutex_);
            // The time is taken while the lock is held, so the order in arrivals_ is also the
            // order in time, and index i is the i-th reply.
            arrivals_.push_back(Clock::now());
        }
        arrived_.notify_all();
        return ExceptionCodes::Success;
    }

    std::optional<Clock::time_point> arrival(std::size_t index) {
        std::unique_lock lock(mutex_);
        // The predicate also covers a reply that came before this call, which then returns at
        // once. Index 0 needs one arrival, index 1 needs two; if they do not come in time the
        // result is nullopt, not a hang.
        if (!arrived_.wait_for(lock, Bounded, [&] { return arrivals_.size() > index; })) {
            return std::nullopt;
        }
        return arrivals_[index];
    }

  private:
    // Private, so code outside the class cannot delete the object directly; its life is governed
    // by the references to it.
    ~ReplyClock() override = default;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Clock::time_point> arrivals_;
    // Lets the object be queried for IDataReceiver and routes the calls to receivePacket. As the
    // last member it is destroyed first, before the mutex and the list that those calls use.
    Remap<IDataReceiver, ReplyClock> receiver_{this};
};

// A stop-and-wait exchange on the bus's microframe clock: the wait for the next microframe and the
// latency rounded up to whole microframes.
struct WireCost {
    const char* name;
    Timing timing;
    std::chrono::microseconds cost;
};

void PrintTo(const WireCost& cost, std::ostream* out) { *out << cost.name; }

class ExchangeOnWire : public testing::TestWithParam<WireCost> {};

TEST_P(ExchangeOnWire, IsTheLatencyInMicroframesAndOneMore) {
    EXPECT_EQ(GetParam().timing.exchangeOnWire(), GetParam().cost);
}

Timing withLatency(std::chrono::microseconds latency) {
    Timing timing;
    timing.exchangeLatency = latency;
    return timing;
}

INSTANTIATE_TEST_SUITE_P(Models, ExchangeOnWire,
                         testing::Values(WireCost{"Instant", Timing::instant(), std::chrono::microseconds(0)},
                                         WireCost{"FullSpeed", Timing::usbFullSpeed(), std::chrono::microseconds(1125)},
                                         WireCost{"HighSpeed", Timing::usbHighSpeed(), std::chrono::microseconds(375)},
                                         WireCost{"BetweenBoundaries", withLatency(std::chrono::microseconds(300)),
                                                  std::chrono::microseconds(500)},
                                         WireCost{"OneMicrosecond", withLatency(std::chrono::microseconds(1)),
                                                  std::chrono::microseconds(250)}),
                         [](const testing::TestParamInfo<WireCost>& info) { return info.param.name; });

TEST(Timing, SynchronousCallsLastAtLeastTheLatency) {
    SimulatedNetwork simulator;
    auto simulated = simulator.plug(device(Generation::Zel7));
    const auto latency = simulated->config().timing.exchangeLatency;
    auto network = simulator.open();
    for (int i = 0; i < Exchanges; ++i) {
        // Started before the call, so the span covers the whole exchange. A slow machine only
        // lengthens it and cannot break the lower bound.
        const auto start = Clock::now();
        EXPECT_EQ(stringProperty(network, simulated->node(), "sys/HardwareSerialNumber"), "T-1");
        EXPECT_GE(Clock::now() - start, latency) << "call " << i;
    }
}

TEST(Timing, CotaskRepliesComeNoEarlierThanTheLatency) {
    SimulatedNetwork simulator;
    auto simulated = simulator.plug(device(Generation::Zel6));
    const auto latency = simulated->config().timing.exchangeLatency;
    auto network = simulator.open();
    auto task = startTask(network, simulated->node(), PropertyTaskId);
    ASSERT_TRUE(task);
    for (int i = 0; i < Exchanges; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(send(task, 0, {0, 0, 0, 0}));
        // One request is outstanding at a time, so one packet is expected. Receiving it before the
        // next round keeps each measurement to its own exchange.
        EXPECT_EQ(receive(task).size(), 1u);
        EXPECT_GE(Clock::now() - start, latency) << "exchange " << i;
    }
}

TEST(Timing, ReceiverRepliesComeNoEarlierThanTheLatency) {
    SimulatedNetwork simulator;
    auto simulated = simulator.plug(device(Generation::Zel7));
    const auto latency = simulated->config().timing.exchangeLatency;
    auto network = simulator.open();
    // `replies` keeps a reference of its own while detach() gives another one to the network, so
    // replies.object stays valid for the arrival calls below.
    auto replies = createObject<ReplyClock>();
    InterfacePtr<IDataReceiver> deviceSide;
    raiseOnFailure(network, network->startTaskWithReceiver(simulated->node(), &WriteMemoryTaskId,
                                                           replies.owner.queryInterface<IDataReceiver>().detach(),
                                                           deviceSide.put()));
    // The eight zero bytes are address 0 and size 0, each four bytes long.
    std::vector<std::uint8_t> request(8, 0); // prepare an empty region: one status, after the erase time
    const TaskPacket packet{0, request.data(), 8};
    for (int i = 0; i < Exchanges; ++i) {
        const auto start = Clock::now();
        ASSERT_EQ(deviceSide->receivePacket(&packet), ExceptionCodes::Success);
        // Each request adds one arrival, so round i waits for index i. The time was noted inside
        // the receiver's call, so a late wake-up of this thread cannot hide a reply that came too
        // early.
        const auto arrival = replies.object->arrival(static_cast<std::size_t>(i));
        ASSERT_TRUE(arrival) << "exchange " << i;
        EXPECT_GE(*arrival - start, latency) << "exchange " << i;
    }
}

// The scheduler learns how late its timed waits wake, starting from none: a timed wait wakes late
// on every machine, so after a few exchanges it aims early by a wake-up allowance.
TEST(Timing, TheSchedulerLearnsItsWakeUpAllowance) {
    SimulatedNetwork simulator;
    auto simulated = simulator.plug(device(Generation::Zel7));
    auto network = simulator.open();
    for (int i = 0; i < Exchanges; ++i) {
        EXPECT_EQ(stringProperty(network, simulated->node(), "sys/HardwareSerialNumber"), "T-1");
    }
    EXPECT_GT(Detail::wakeUpAllowance().count(), 0);
}

// The scheduler acts on a request when its exchange ends, whether or not a host waits in
// receivePackets; waitUntilIdle waits for that.
TEST(Timing, TheDeviceActsOnARequestAlsoWhenNoHostWaits) {
    SimulatedNetwork simulator;
    auto simulated = simulator.plug(device(Generation::Zel7));
    auto network = simulator.open();
    auto task = startTask(network, simulated->node(), SetKeyTaskId);
    ASSERT_TRUE(send(task, 0, std::vector<std::uint8_t>(32, 7)));
    // The exchange ends on the microframe boundary after the latency: due by two frames from now.
    std::this_thread::sleep_for(simulated->config().timing.exchangeLatency + 2 * BusMicroframe);
    ASSERT_TRUE(simulator.waitUntilIdle(Bounded));
    EXPECT_TRUE(simulated->keyWasSet());
    EXPECT_EQ(receive(task), (std::vector<Packet>{{1, {1}}}));
}

TEST(Timing, ARequestWithoutReplyLeavesTheHostWaitingForTheNext) {
    SimulatedNetwork simulator;
    auto simulated = simulator.plug(device(Generation::Zel6));
    auto network = simulator.open();
    auto task = startTask(network, simulated->node(), PropertyTaskId);
    ASSERT_TRUE(send(task, 6, {0}));          // EnableInternal: no reply
    ASSERT_TRUE(send(task, 0, {2, 0, 0, 0})); // the third key's name
    // Two requests are out, but only the second one has a reply. A batch of exactly one packet, of
    // type 4, shows that the first added nothing and did not end the wait.
    const auto batch = receive(task);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], (Packet{4, keyField("def/softV")}));
}

#if defined(__linux__)
TEST(Timing, SynchronousCallsLeaveTheCallersTimerSlackAsItWas) {
    SimulatedNetwork simulator;
    auto simulated = simulator.plug(device(Generation::Zel7));
    auto network = simulator.open();
    const int original = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // Timer slack belongs to the calling thread and is in nanoseconds. An odd value such as 123456
    // is unlikely to be one that the synchronous call would set or fall back to itself.
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 123456, 0, 0, 0), 0);
    // The returned name does not matter; the call is made only to run one synchronous exchange on
    // this thread.
    stringProperty(network, simulated->node(), "sys/HardwareName");
    // EXPECT rather than ASSERT, so that a mismatch still reaches the line that restores the
    // thread's original slack for later tests.
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 123456);
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(original), 0, 0, 0);
}
#endif

} // namespace
