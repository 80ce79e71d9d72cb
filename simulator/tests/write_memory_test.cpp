/*
 * Drives the simulated device's flash writing through a pair of receivers: requests go in through
 * `deviceSide`, and status packets come back to a HostReceiver on a simulator thread. A type 0
 * request prepares a region given by address and size, and type 1 requests then fill it with
 * length-prefixed chunks, so the region has to come first. The fixture starts such a task before
 * each test, and `exchange` pairs one request with the next unread reply. A Released flag, shared
 * with the receiver, outlives it and shows when the network has let go of it, which the release,
 * unplug and shutdown tests rely on.
 */
#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;

namespace {

// Set when the host's receiver is destroyed, that is when its last reference was released.
class Released {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool isSet() {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // Waits a bounded time for it, without calling anything of the network.
    bool await() {
        std::unique_lock lock(mutex_);
        // The flag is never cleared, so a release that happened before this call is seen at once.
        // On a timeout the result is false.
        return changed_.wait_for(lock, Bounded, [&] { return set_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// The host's end: keeps every status packet and the thread it arrived on.
class HostReceiver final : public InterfacedObject {
  public:
    explicit HostReceiver(std::shared_ptr<Released> destroyed) : destroyed_(std::move(destroyed)) {}

  private:
    // Runs when the last reference goes, on whichever thread drops it; that is why Released has
    // its own lock.
    ~HostReceiver() override { destroyed_->set(); }

  public:
    ExceptionCode receivePacket(const TaskPacket* packet) {
        std::lock_guard lock(mutex_);
        // The bytes are copied because the packet is only lent for the call, while next() hands
        // them out later.
        packets_.push_back(Packet{packet->type, std::vector<std::uint8_t>(packet->data, packet->data + packet->size)});
        threads_.push_back(std::this_thread::get_id());
        arrived_.notify_all();
        // Any type other than 0 is refused, but only after it was stored, so count() and next()
        // include refused packets too. The scripted test reads this result back as hostResult.
        return packet->type == 0 ? ExceptionCodes::Success : ExceptionCodes::NotImplemented;
    }

    // The next packet, waiting a bounded time for it.
    std::optional<Packet> next() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, Bounded, [&] { return taken_ < packets_.size(); })) {
            return std::nullopt;
        }
        // Only the cursor moves and the packets stay stored. After two arrivals and one next(),
        // taken_ is 1 while count() still gives 2.
        return packets_[taken_++];
    }

    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return packets_.size();
    }

  private:
    // Shared with the test, because the flag has to be readable after this object is gone.
    std::shared_ptr<Released> destroyed_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Packet> packets_;
    std::vector<std::thread::id> threads_;
    std::size_t taken_ = 0;
    Remap<IDataReceiver, HostReceiver> receiver_{this};
};

// Builds the eight bytes of a prepare request, address first, both little-endian: region(0x100,
// 300) is 00 01 00 00 2C 01 00 00.
std::vector<std::uint8_t> region(std::uint32_t address, std::uint32_t size) {
    auto data = u32(address);
    auto tail = u32(size);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// Builds a write request of fixed size, 4 bytes of length and 128 of data. chunk({5}) is 01 00 00
// 00 05 followed by 127 filler bytes. Input above 128 bytes would be cut by the resize while the
// length field kept the full count.
std::vector<std::uint8_t> chunk(const std::vector<std::uint8_t>& bytes) {
    auto data = u32(static_cast<std::uint32_t>(bytes.size()));
    data.insert(data.end(), bytes.begin(), bytes.end());
    data.resize(132, 0xEE); // the bytes past `length` carry no meaning
    return data;
}

// In these tests 0 means done and 3 means invalid usage; the refusal test sets 1 and 2 itself.
Packet status(std::uint32_t value) { return Packet{0, u32(value)}; }

class WriteMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        DeviceConfig config;
        // No delays by default. Tests that need them drop `deviceSide` and call plug again with
        // their own timing.
        config.timing = Timing::instant();
        plug(config);
    }

    // Can be called again within a test: it moves device, network, node, receiver and flag on to a
    // new set. The config is taken by value because the serial number and flash size are
    // overwritten here.
    void plug(DeviceConfig config) {
        config.serialNumber = "WM-1";
        config.flashSize = 0x1000;
        device = simulator.plug(config);
        network = simulator.open();
        node = device->node();
        destroyed = std::make_shared<Released>();
        auto created = createObject<HostReceiver>(destroyed);
        host = created.object;
        hostOwner = created.owner;
        // This reference is detached into the network below, while hostOwner keeps a second one.
        // The receiver therefore dies only when both the test and the task have let go.
        auto receiver = created.owner.queryInterface<IDataReceiver>();
        raiseOnFailure(network,
                       network->startTaskWithReceiver(node, &WriteMemoryTaskId, receiver.detach(), deviceSide.put()));
        ASSERT_TRUE(deviceSide);
    }

    // Sends one request and waits for the one reply.
    std::optional<Packet> exchange(std::uint8_t type, const std::vector<std::uint8_t>& data) {
        TaskPacket packet{type, data.data(), static_cast<std::uint32_t>(data.size())};
        raiseOnFailure(deviceSide, deviceSide->receivePacket(&packet));
        // Takes the oldest unread packet, so it matches this request only if earlier replies were
        // already taken. If none comes in time the result is nullopt, which compares unequal to
        // every status.
        return host->next();
    }

    SimulatedNetwork simulator;
    std::shared_ptr<SimulatedDevice> device;
    InterfacePtr<INetwork> network;
    NodeHandle node = 0;
    std::shared_ptr<Released> destroyed;
    HostReceiver* host = nullptr;       // alive until `destroyed` is set
    InterfacePtr<IInterface> hostOwner; // the test's own reference, dropped to watch the release
    InterfacePtr<IDataReceiver> deviceSide;
};

TEST_F(WriteMemory, PreparesAndWritesARegionInOrder) {
    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Wraps at 256, and bytes 128 apart differ by 128 (128 * 7 = 896, which is 128 modulo
        // 256), so a chunk written one place too early or late shows up in the comparison.
        image[i] = static_cast<std::uint8_t>(i * 7);
    }
    EXPECT_EQ(exchange(0, region(0x100, 300)), status(0));
    // 300 bytes go out at offsets 0, 128 and 256 with lengths 128, 128 and 44.
    for (std::size_t offset = 0; offset < image.size(); offset += 128) {
        const auto end = image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(offset + 128, 300));
        EXPECT_EQ(
            exchange(1, chunk(std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(offset), end))),
            status(0));
    }
    const auto flash = device->flash();
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin() + 0x100, flash.begin() + 0x100 + 300), image);
    // The neighbours on both sides, 0xFF and 0x22C, must still read as unwritten flash, which
    // catches a write that strays by one byte.
    EXPECT_EQ(flash[0xFF], 0xFF);
    EXPECT_EQ(flash[0x100 + 300], 0xFF);
    // Replies arrive on a simulator thread, never on the thread that sent the request.
    for (auto thread : host->threads()) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    // One prepare request and three chunks.
    EXPECT_EQ(device->hostPackets(WriteMemoryTaskId).size(), 4u);
}

TEST_F(WriteMemory, RegionOfSizeZeroIsAccepted) {
    EXPECT_EQ(exchange(0, region(0, 0)), status(0));
    EXPECT_EQ(exchange(1, chunk({1})), status(3)) << "no room in an empty region";
}

struct Misuse {
    const char* name;
    // Requests sent first, each of which must be answered with status 0, to bring the task into
    // the state that the faulty request needs.
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> before;
    std::uint8_t type;
    std::vector<std::uint8_t> data;
};

class WriteMemoryMisuse : public WriteMemory, public ::testing::WithParamInterface<Misuse> {};

TEST_P(WriteMemoryMisuse, IsAnsweredWithInvalidUsage) {
    for (const auto& [type, data] : GetParam().before) {
        ASSERT_EQ(exchange(type, data), status(0));
    }
    EXPECT_EQ(exchange(GetParam().type, GetParam().data), status(3));
}

// The values sit just past a limit. 0xF00 + 0x101 is 0x1001, one byte beyond the 0x1000 of flash;
// 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits and would look valid to a plain sum check; five bytes
// do not fit a region of four. The short chunk packet carries its one announced byte but not the
// full 132.
INSTANTIATE_TEST_SUITE_P(Requests, WriteMemoryMisuse,
                         ::testing::Values(Misuse{"WriteWithoutRegion", {}, 1, chunk({1, 2})},
                                           Misuse{"RegionBeyondFlash", {}, 0, region(0xF00, 0x101)},
                                           Misuse{"RegionAddressOverflow", {}, 0, region(0xFFFFFFF0, 0x20)},
                                           Misuse{"WritePastRegion", {{0, region(0, 4)}}, 1, chunk({1, 2, 3, 4, 5})},
                                           Misuse{"LengthZero", {{0, region(0, 4)}}, 1, chunk({})},
                                           Misuse{"LengthAbove128",
                                                  {{0, region(0, 200)}},
                                                  1,
                                                  [] {
                                                      auto data = chunk(std::vector<std::uint8_t>(128, 1));
                                                      // Changes only the length field, from 128 to 129.
                                                      // The region of 200 bytes has room for that, so the
                                                      // refusal must come from the limit on the length
                                                      // itself.
                                                      data[0] = 129;
                                                      return data;
                                                  }()},
                                           Misuse{"ShortChunkPacket", {{0, region(0, 4)}}, 1, {1, 0, 0, 0, 9}},
                                           Misuse{"ShortRegionPacket", {}, 0, {0, 0, 0, 0}},
                                           Misuse{"UnknownType", {}, 7, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteMemory, ReleasingTheDeviceSideEndsTheTaskAndReleasesTheHostReceiver) {
    EXPECT_EQ(exchange(0, region(0, 8)), status(0));
    EXPECT_EQ(nodeStatus(network, node), 1);
    // The running task still holds its own reference, so dropping the test's must not destroy the
    // receiver yet.
    hostOwner = nullptr;
    EXPECT_FALSE(destroyed->isSet());
    deviceSide = nullptr;
    // isSet rather than await: the release has to happen within the assignment above, not some
    // time later.
    EXPECT_TRUE(destroyed->isSet()) << "released before the host's release returned";
    EXPECT_EQ(nodeStatus(network, node), 0);
}

TEST_F(WriteMemory, UnplugReleasesTheHostReceiverAndRefusesRequests) {
    // Dropped first, so that the network's reference is the last one and the flag reports exactly
    // its release.
    hostOwner = nullptr;
    simulator.unplug(*device);
    EXPECT_TRUE(destroyed->isSet());
    const auto data = region(0, 4);
    TaskPacket packet{0, data.data(), 8};
    // `deviceSide` may still be called after the unplug. The refusal comes as the return code,
    // since there is no receiver left to take a status packet.
    EXPECT_EQ(deviceSide->receivePacket(&packet), ErrorCodes::TaskEnded);
}

TEST_F(WriteMemory, NetworkShutdownReleasesTheHostReceiver) {
    hostOwner = nullptr;
    simulator.shutdown();
    EXPECT_TRUE(destroyed->isSet());
    const auto data = region(0, 4);
    TaskPacket packet{0, data.data(), 8};
    // The code differs from the one after an unplug: here the whole network is closed, not just
    // one device's task.
    EXPECT_EQ(deviceSide->receivePacket(&packet), ErrorCodes::NetworkClosed);
}

TEST_F(WriteMemory, InjectedRefusals) {
    Faults faults;
    // Erases and writes are counted separately from 0, so 1 picks the second of each. The first
    // erase and chunk succeed, the second chunk gets status 2 and the second erase status 1.
    faults.refuseEraseAt = 1;
    faults.eraseStatus = 1;
    faults.refuseWriteAt = 1;
    faults.writeStatus = 2;
    device->setFaults(faults);
    EXPECT_EQ(exchange(0, region(0, 8)), status(0));
    EXPECT_EQ(exchange(1, chunk({1, 2, 3, 4})), status(0));
    EXPECT_EQ(exchange(1, chunk({5, 6, 7, 8})), status(2));
    EXPECT_EQ(exchange(0, region(8, 8)), status(1));
    EXPECT_EQ(exchange(1, chunk({1})), status(3)) << "a refused erase prepares nothing";
}

TEST_F(WriteMemory, UnplugAtChunkGivesNoReply) {
    Faults faults;
    // Counted from 0: the first chunk is still written and answered, and the second one takes the
    // device away.
    faults.unplugAtWriteChunk = 1;
    device->setFaults(faults);
    EXPECT_EQ(exchange(0, region(0, 8)), status(0));
    EXPECT_EQ(exchange(1, chunk({1, 2, 3, 4})), status(0));
    const auto data = chunk({5});
    TaskPacket packet{1, data.data(), 132};
    // Handing over the request succeeds even though the device leaves because of it; what is
    // missing is the status packet.
    EXPECT_EQ(deviceSide->receivePacket(&packet), 0u);
    EXPECT_TRUE(device->waitUntilGone(Bounded));
    // Just the replies to the erase and the first chunk.
    EXPECT_EQ(host->count(), 2u);
}

TEST_F(WriteMemory, ScriptedRepliesRecordTheHostsResult) {
    ScriptedTask script;
    // The entries hold none, two and one packets, three in all. The packets also vary: a two-byte
    // payload, a normal status, and a type that HostReceiver refuses.
    script.replies = {{}, {Packet{0, {2, 0}}, status(0)}, {Packet{1, {0}}}};
    simulator.scriptTask(*device, WriteMemoryTaskId, script);
    // Ends the task started by SetUp, so that the node can run the scripted one with a new
    // receiver.
    deviceSide = nullptr;
    auto created = createObject<HostReceiver>(destroyed);
    host = created.object;
    auto receiver = created.owner.queryInterface<IDataReceiver>();
    raiseOnFailure(network,
                   network->startTaskWithReceiver(node, &WriteMemoryTaskId, receiver.detach(), deviceSide.put()));
    hostOwner = created.owner;
    const auto request = region(0, 4);
    TaskPacket packet{0, request.data(), 8};
    // All requests are sent before any reply is read. exchange would not do here, as it expects
    // one reply per request and one entry of the script has none.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(deviceSide->receivePacket(&packet), 0u);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(host->next());
    }
    // next() can return as soon as the packet is stored, while the receiver's call is still under
    // way. Its result is known only after that call returns, so the simulator has to be idle
    // before hostResult is read.
    ASSERT_TRUE(simulator.waitUntilIdle(Bounded));
    const auto delivered = device->devicePackets(WriteMemoryTaskId);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].data, (std::vector<std::uint8_t>{2, 0}));
    EXPECT_EQ(delivered[1].hostResult, 0u);
    EXPECT_EQ(delivered[2].hostResult, ExceptionCodes::NotImplemented);
}

TEST_F(WriteMemory, LatencyDelaysButKeepsOrder) {
    deviceSide = nullptr;
    DeviceConfig config;
    config.timing = Timing::usbHighSpeed();
    plug(config);
    EXPECT_EQ(exchange(0, region(0, 4)), status(0));
    EXPECT_EQ(exchange(1, chunk({9, 8, 7, 6})), status(0));
    // The last of the four bytes 9, 8, 7, 6. `device` is now the one plugged in above, not the one
    // from SetUp.
    EXPECT_EQ(device->flash()[3], 6);
}

// --- a device that goes away lets go of the host's receiver at once ---

struct Departure {
    const char* name;
    bool byFault; // the unplug fault at a write chunk, else SimulatedNetwork::unplug
    bool fullSpeed;
};

class WriteMemoryDeviceLeaves : public WriteMemory, public ::testing::WithParamInterface<Departure> {};

// A host waiting for replies learns that the device left from the release of its receiver; it
// makes no further call. A reply still on its way (here the erase's, which takes an hour) must not
// keep the receiver.
TEST_P(WriteMemoryDeviceLeaves, ReleasesTheHostReceiverWithoutAnotherHostCall) {
    deviceSide = nullptr;
    DeviceConfig config;
    config.timing = GetParam().fullSpeed ? Timing::usbFullSpeed() : Timing::instant();
    // Keeps the erase status pending for the whole test, so there is always an undelivered reply
    // when the device leaves.
    config.timing.eraseTime = std::chrono::hours(1);
    if (GetParam().byFault) {
        // Set before plugging in, and counted from 0, so the second chunk triggers it.
        config.faults.unplugAtWriteChunk = 1;
    }
    plug(config);
    hostOwner = nullptr;
    // The region is prepared at once; its status follows after the erase time.
    const auto prepare = region(0, 8);
    const TaskPacket erase{0, prepare.data(), 8};
    // Sent directly, since exchange would wait for a status that is an hour away.
    ASSERT_EQ(deviceSide->receivePacket(&erase), 0u);
    // The chunk is answered although the earlier erase status is still pending, so the first
    // packet the host gets is this one.
    EXPECT_EQ(exchange(1, chunk({1, 2, 3, 4})), status(0));
    if (GetParam().byFault) {
        const auto data = chunk({5, 6, 7, 8});
        const TaskPacket fatal{1, data.data(), 132};
        ASSERT_EQ(deviceSide->receivePacket(&fatal), 0u);
    } else {
        simulator.unplug(*device);
    }
    // Released by the unplug itself, or, when the chunk's reply was still being handed to the
    // host, as soon as that call returns.
    EXPECT_TRUE(destroyed->await()) << "the receiver was kept after the device left";
    EXPECT_FALSE(device->present());
    const auto data = region(8, 4);
    const TaskPacket later{0, data.data(), 8};
    EXPECT_EQ(deviceSide->receivePacket(&later), ErrorCodes::TaskEnded);
}

INSTANTIATE_TEST_SUITE_P(Departures, WriteMemoryDeviceLeaves,
                         ::testing::Values(Departure{"Unplugged", false, false},
                                           Departure{"UnpluggedAtFullSpeed", false, true},
                                           Departure{"UnplugFaultAtChunk", true, false},
                                           Departure{"UnplugFaultAtChunkAtFullSpeed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that waits for a device re-reads getChangeCount in a tight loop. That must hold up
// neither the simulator thread nor the exchanges: a full-speed write sequence completes with its
// normal count of exchanges while the polling goes on, and the poller sees the next change.
TEST_F(WriteMemory, ChangeCountPollingHoldsUpNoExchange) {
    deviceSide = nullptr;
    DeviceConfig config;
    config.timing = Timing::usbFullSpeed();
    plug(config);
    // Read after plugging in, so only the later unplug can make the count differ from it.
    const std::uint32_t before = simulator.changeCount();
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> seen{0};
    std::thread poller([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::uint32_t count = 0;
            if (network->getChangeCount(&count) == ExceptionCodes::Success) {
                // Relaxed order is enough: the atomics carry only their own values and no other
                // data is read on the strength of them.
                seen.store(count, std::memory_order_relaxed);
            }
        }
    });

    constexpr std::uint32_t Chunks = 32;
    // Taken as a baseline, so polls made before the write sequence do not count as progress during
    // it.
    const std::uint64_t pollsBefore = simulator.operationCalls("getChangeCount");
    EXPECT_EQ(exchange(0, region(0, Chunks * 4)), status(0));
    for (std::uint32_t i = 0; i < Chunks; ++i) {
        const auto byte = static_cast<std::uint8_t>(i);
        ASSERT_EQ(exchange(1, chunk({byte, byte, byte, byte})), status(0)) << "chunk " << i;
    }
    const std::uint64_t pollsDuring = simulator.operationCalls("getChangeCount") - pollsBefore;
    EXPECT_GT(pollsDuring, 0u) << "the poller made no progress";
    // 34 in all. Starting the task is an exchange too, but it sends the host no packet, hence the
    // 33 expected below.
    EXPECT_EQ(device->exchangeCounts().at("WriteMemoryTaskId"), 1u + 1u + Chunks) << "start, erase, chunks";
    EXPECT_EQ(host->count(), 1u + Chunks);
    // Byte 127 is the last one of the last chunk, whose bytes all hold its index 31.
    EXPECT_EQ(device->flash()[Chunks * 4 - 1], Chunks - 1);

    simulator.unplug(*device);
    EXPECT_NE(simulator.changeCount(), before);
    const auto deadline = std::chrono::steady_clock::now() + Bounded;
    // The poller may still be storing an older count, so this gives it time to catch up. The
    // deadline turns a poller that never sees the change into a failed check instead of a hang.
    while (seen.load(std::memory_order_relaxed) != simulator.changeCount() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen.load(std::memory_order_relaxed), simulator.changeCount());
    stop = true;
    // The poller uses `stop`, `seen` and `network` by reference, so it has to end before they go
    // out of scope.
    poller.join();
}

} // namespace
