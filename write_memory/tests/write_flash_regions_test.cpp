#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/library.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>
#include <quorvane/write_memory/write_flash_regions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace std::chrono_literals;
using DeviceNetwork::TaskIds::WriteMemoryTaskId;
using InterfaceContract::UnloaderRegistry;
using McuInterface::Host::MessageLines;
using McuInterface::Host::writeFlashRegions;
using McuInterface::Host::WriteMemoryCotask;
using Simulator::Packet;
using Simulator::Testing::raisedBy;

namespace {

// Recorded in place of a region-done call among the progress values.
constexpr float RegionDone = -1.0f;

std::vector<std::uint8_t> makeImage(std::size_t size) {
    std::vector<std::uint8_t> image(size);
    std::uint32_t state = 0x2545F491u;
    for (auto& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

std::vector<std::uint8_t> u32le(std::uint32_t a, std::uint32_t b) {
    std::vector<std::uint8_t> bytes;
    LittleEndian::appendU32(bytes, a);
    LittleEndian::appendU32(bytes, b);
    return bytes;
}

std::uint32_t chunkLength(const Simulator::RecordedPacket& packet) { return LittleEndian::readU32(packet.data.data()); }

// One simulated device with zero latency; every test ends with the module's live objects back
// where they were (cotask, adapter and everything of the network gone).
class WriteFlashTest : public testing::Test {
  protected:
    void SetUp() override {
        liveBefore_ = UnloaderRegistry::instance().liveObjects();
        simulator_ = std::make_unique<Simulator::SimulatedNetwork>();
        Simulator::DeviceConfig config;
        config.serialNumber = "WM-0001";
        config.hardwareName = "Kolvo";
        config.hardwareVersion = "v2.0.0";
        config.timing = Simulator::Timing::instant();
        device_ = simulator_->plug(config);
        ASSERT_TRUE(device_->waitUntilPresent(5s));
        network_ = simulator_->open();
        liveWithNetwork_ = UnloaderRegistry::instance().liveObjects();
    }

    void TearDown() override {
        network_.reset();
        simulator_.reset();
        EXPECT_EQ(UnloaderRegistry::instance().liveObjects(), liveBefore_);
    }

    bool write(const std::vector<std::uint8_t>& image, const std::vector<std::string>& regionSpecifications,
               std::chrono::milliseconds replyTimeout = 10s) {
        return writeFlashRegions(
            network_, device_->node(), image, regionSpecifications, [this] { events_.push_back(RegionDone); },
            [this](float progress) { events_.push_back(progress); }, lines_, replyTimeout);
    }

    // The network lets go of the task's receiver on its own thread: wait (bounded) until the
    // cotask and the adapter are gone.
    bool taskObjectsGone() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (UnloaderRegistry::instance().liveObjects() != liveWithNetwork_) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::vector<Simulator::RecordedPacket> requests() const { return device_->hostPackets(WriteMemoryTaskId); }

    // What the adapter answered the network for the device's first packet; recorded by the
    // simulator thread once the call has returned, so waited for (bounded).
    std::optional<std::uint32_t> hostResultOfFirstReply() const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            const auto delivered = device_->devicePackets(WriteMemoryTaskId);
            if (!delivered.empty() && delivered[0].hostResult) {
                return delivered[0].hostResult;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    std::uint64_t liveBefore_ = 0;
    std::uint64_t liveWithNetwork_ = 0;
    std::unique_ptr<Simulator::SimulatedNetwork> simulator_;
    std::shared_ptr<Simulator::SimulatedDevice> device_;
    InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network_;
    std::vector<float> events_;
    std::ostringstream output_;
    MessageLines lines_ = [this](std::string_view line) { output_ << line << '\n'; };
};

TEST_F(WriteFlashTest, WholeImageLandsInFlashByteForByte) {
    const auto image = makeImage(8192);
    ASSERT_TRUE(write(image, {"0,0,eof"}));

    const auto flash = device_->flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(requests().size(), 1u + 8192u / 128u);
    std::vector<float> expected;
    for (std::uint32_t offset = 0; offset < 8192; offset += 128) {
        expected.push_back(static_cast<float>(offset) / 8192.0f);
    }
    expected.push_back(1.0f);
    expected.push_back(RegionDone);
    EXPECT_EQ(events_, expected);
    EXPECT_EQ(output_.str(), "");
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, RegionIsErasedThenSentInChunksOfAtMost128) {
    const auto image = makeImage(0x200);
    // 300 bytes from file offset 0x10 to device address 0x1000.
    ASSERT_TRUE(write(image, {"10,1000,12C"}));

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].type, 0);
    EXPECT_EQ(sent[0].data, u32le(0x1000, 300));
    std::uint32_t offset = 0x10;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type, 1);
        ASSERT_EQ(sent[i].data.size(), 132u);
        const std::uint32_t length = chunkLength(sent[i]);
        EXPECT_EQ(length, i < 3 ? 128u : 44u);
        EXPECT_TRUE(std::equal(image.begin() + offset, image.begin() + offset + length, sent[i].data.begin() + 4));
        offset += length;
    }
    EXPECT_EQ(events_, (std::vector<float>{0.0f, 128.0f / 300.0f, 256.0f / 300.0f, 1.0f, RegionDone}));
    const auto flash = device_->flash();
    EXPECT_TRUE(std::equal(image.begin() + 0x10, image.begin() + 0x10 + 300, flash.begin() + 0x1000));
}

TEST_F(WriteFlashTest, EmptyRegionIsAnEraseOnly) {
    ASSERT_TRUE(write(makeImage(0x40), {"0,100,0"}));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0);
    EXPECT_EQ(sent[0].data, u32le(0x100, 0));
    EXPECT_EQ(events_, (std::vector<float>{1.0f, RegionDone}));
}

TEST_F(WriteFlashTest, EmptyListStartsAndReleasesTheTaskWritingNothing) {
    ASSERT_TRUE(write(makeImage(0x40), {}));
    EXPECT_EQ(device_->taskStarts(WriteMemoryTaskId), 1u);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, BadRegionListFailsAfterTheTaskStartedAndReleasesIt) {
    EXPECT_THROW(
        {
            try {
                write(makeImage(0x40), {"0,0,10", "0,0"});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid region format!");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(device_->taskStarts(WriteMemoryTaskId), 1u);
    EXPECT_TRUE(requests().empty()); // parsed in full before the first region is written
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, EmptyCallableIsRefusedBeforeTheTaskStarts) {
    EXPECT_THROW(writeFlashRegions(
                     network_, device_->node(), makeImage(0x40), {"0,0,eof"}, {}, [](float) {}, lines_),
                 std::invalid_argument);
    EXPECT_EQ(device_->taskStarts(WriteMemoryTaskId), 0u);
}

// A refusal ends the write: the line is printed, later requests and regions are not sent, and
// the caller learns that not every region was written.
struct RefusalCase {
    const char* name;
    Simulator::Faults faults;
    std::string line;
    std::size_t requestsSent; // including the refused one
    std::size_t regionsDone;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class WriteFlashRefusal : public WriteFlashTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WriteFlashRefusal, PrintsTheStatusAndReportsFailure) {
    device_->setFaults(GetParam().faults);
    // Two regions of two chunks each: requests erase, chunk 0, chunk 1, erase, chunk 2, chunk 3.
    EXPECT_FALSE(write(makeImage(0x200), {"0,0,100", "100,1000,100"}));
    EXPECT_EQ(output_.str(), GetParam().line + "\n");
    EXPECT_EQ(requests().size(), GetParam().requestsSent);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), RegionDone), static_cast<long>(GetParam().regionsDone));
    EXPECT_TRUE(taskObjectsGone());
}

Simulator::Faults eraseRefusedAt(std::uint32_t index, std::uint32_t status) {
    Simulator::Faults faults;
    faults.refuseEraseAt = index;
    faults.eraseStatus = status;
    return faults;
}

Simulator::Faults writeRefusedAt(std::uint32_t index, std::uint32_t status) {
    Simulator::Faults faults;
    faults.refuseWriteAt = index;
    faults.writeStatus = status;
    return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, WriteFlashRefusal,
    testing::Values(
        RefusalCase{"SecondEraseFails", eraseRefusedAt(1, 1), "Failed to write region: 1[FlashEraseFailed]", 4, 1},
        RefusalCase{"LastChunkFails", writeRefusedAt(3, 2), "Failed to write region: 2[FlashWriteFailed]", 6, 1},
        RefusalCase{"FirstChunkInvalid", writeRefusedAt(0, 3), "Failed to write region: 3[InvalidUsage]", 2, 0},
        RefusalCase{"UnknownStatus", eraseRefusedAt(0, 7), "Failed to write region: 7[Unknown error]", 1, 0}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(WriteFlashTest, NetworkRefusingTheTaskPassesItsCodeAndText) {
    simulator_->failOperation("startTaskWithReceiver", 0x80070015, "network closed for maintenance");
    try {
        write(makeImage(0x40), {"0,0,eof"});
        FAIL() << "no exception";
    } catch (const InterfaceContract::Exception& e) {
        EXPECT_EQ(e.code, 0x80070015u);
        EXPECT_EQ(e.message, "network closed for maintenance");
    }
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, TaskWithoutDeviceSideIsReportedAndThrown) {
    // A device that does not offer the task: the network starts nothing and hands back no side.
    simulator_->unplug(*device_);
    auto config = device_->config();
    config.offersWriteMemory = false;
    auto other = simulator_->plug(config);
    ASSERT_TRUE(other->waitUntilPresent(5s));
    EXPECT_EQ(raisedBy([&] {
                  writeFlashRegions(
                      network_, other->node(), makeImage(0x40), {"0,0,eof"}, [] {}, [](float) {}, lines_);
              }).message,
              "Failed to start WriteFlash task");
    EXPECT_EQ(output_.str(), "Failed to start WriteFlash task\n");
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, RequestRefusedByTheNetworkPassesItsCodeAndText) {
    simulator_->failOperation("receivePacket", 0x800700E8, "task has ended", 1);
    try {
        write(makeImage(0x40), {"0,0,eof"});
        FAIL() << "no exception";
    } catch (const InterfaceContract::Exception& e) {
        EXPECT_EQ(e.code, 0x800700E8u);
        EXPECT_EQ(e.message, "task has ended");
    }
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, DeviceThatStopsAnsweringEndsTheWriteAtTheTimeLimit) {
    Simulator::ScriptedTask silent;
    silent.replies = {{}}; // the erase is never answered
    silent.endAfterLastReply = false;
    simulator_->scriptTask(*device_, WriteMemoryTaskId, silent);
    EXPECT_EQ(raisedBy([&] { write(makeImage(0x40), {"0,0,eof"}, 30ms); }).message,
              "The device did not answer the write-memory request within 30 ms");
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, UnpluggedDeviceEndsTheWriteWithoutWaitingForTheLimit) {
    Simulator::Faults faults;
    faults.unplugAtWriteChunk = 1;
    device_->setFaults(faults);
    // A limit far beyond the test's run time: only the lost connection can end the wait.
    EXPECT_EQ(raisedBy([&] { write(makeImage(0x200), {"0,0,eof"}, std::chrono::hours(1)); }).message,
              "The connection to the device's write-memory task was lost");
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, ShortStatusReplyEndsTheWriteAtOnce) {
    Simulator::ScriptedTask script;
    script.replies = {{Packet{0, {0x00, 0x00}}}};
    script.endAfterLastReply = false;
    simulator_->scriptTask(*device_, WriteMemoryTaskId, script);
    EXPECT_EQ(raisedBy([&] { write(makeImage(0x40), {"0,0,eof"}, std::chrono::hours(1)); }).message,
              "The device answered the write-memory request with a status packet of 2 bytes instead of 4");
    EXPECT_EQ(hostResultOfFirstReply(), 0x80070057u); // InvalidArgument back to the network
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, ShortStatusWithNoRequestOutstandingDoesNotFailTheNextRequest) {
    Simulator::ScriptedTask script;
    script.atStart = {Packet{0, {0x01, 0x02}}};
    script.replies = {{Packet{0, {0x00, 0x00, 0x00, 0x00}}}};
    script.endAfterLastReply = false;
    simulator_->scriptTask(*device_, WriteMemoryTaskId, script);
    auto cotask = InterfaceContract::createObject<WriteMemoryCotask>(std::chrono::hours(1));
    ASSERT_TRUE(cotask.object->start(network_, device_->node(), lines_));
    // The stray packet has been delivered (and refused) before the first request leaves.
    EXPECT_EQ(hostResultOfFirstReply(), 0x80070057u);
    EXPECT_EQ(raisedBy([&] { cotask.object->eraseRegion({0, 0x10}); }).message, "no failure");
    cotask.owner.reset();
    EXPECT_TRUE(taskObjectsGone());
}

TEST_F(WriteFlashTest, NonStatusPacketDoesNotCountAsAReply) {
    Simulator::ScriptedTask script;
    script.replies = {{Packet{1, {0x00, 0x00, 0x00, 0x00}}}};
    script.endAfterLastReply = false;
    simulator_->scriptTask(*device_, WriteMemoryTaskId, script);
    // Time enough for the packet to reach the host before it gives up, even on a loaded machine:
    // a packet that arrives after the task ended would be answered differently.
    EXPECT_EQ(raisedBy([&] { write(makeImage(0x40), {"0,0,eof"}, 500ms); }).message,
              "The device did not answer the write-memory request within 500 ms");
    EXPECT_EQ(hostResultOfFirstReply(), 0x80004001u); // NotImplemented back to the network
}

// The reference cycle between cotask and adapter breaks up from either end.
class ShutdownChain : public WriteFlashTest {
  protected:
    InterfaceContract::Created<WriteMemoryCotask> startCotask() {
        auto cotask = InterfaceContract::createObject<WriteMemoryCotask>(std::chrono::hours(1));
        EXPECT_TRUE(cotask.object->start(network_, device_->node(), lines_));
        std::int32_t status = 0;
        EXPECT_EQ(network_->getNodeStatus(device_->node(), &status), 0u);
        EXPECT_EQ(status, 1); // the task runs
        return cotask;
    }
};

TEST_F(ShutdownChain, OwnerLettingGoEndsTheTaskAndFreesBoth) {
    auto cotask = startCotask();
    cotask.object->eraseRegion({0, 0x10});
    cotask.owner.reset();
    // Dropping the device side ends the task on the device at once.
    std::int32_t status = 1;
    EXPECT_EQ(network_->getNodeStatus(device_->node(), &status), 0u);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(taskObjectsGone());
}

// Both groups end at the same time on two threads: the owner lets go of the cotask while the
// network lets go of the adapter's receiver (run under ThreadSanitizer by the tsan preset).
TEST_F(ShutdownChain, OwnerAndNetworkLettingGoAtOnceFreeBoth) {
    for (int round = 0; round < 20; ++round) {
        auto cotask = startCotask();
        cotask.object->eraseRegion({0, 0x10});
        std::atomic<int> ready{0};
        const auto together = [&ready] {
            ++ready;
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
        };
        std::thread owner([&] {
            together();
            cotask.owner.reset();
        });
        std::thread network([&] {
            together();
            simulator_->unplug(*device_);
        });
        owner.join();
        network.join();
        ASSERT_TRUE(taskObjectsGone()) << "round " << round;
        simulator_->replug(*device_);
        ASSERT_TRUE(device_->waitUntilPresent(5s));
    }
}

TEST_F(ShutdownChain, NetworkLettingGoFirstWakesTheWriterThenOwnerFreesBoth) {
    auto cotask = startCotask();
    simulator_->unplug(*device_); // the network releases the task's receiver
    EXPECT_EQ(raisedBy([&] { cotask.object->waitForReply(); }).message,
              "The connection to the device's write-memory task was lost");
    // The cotask lives on while its owner holds it; requests now fail instead of hanging.
    EXPECT_NE(raisedBy([&] { cotask.object->eraseRegion({0, 0x10}); }).message, "no failure");
    cotask.owner.reset();
    EXPECT_TRUE(taskObjectsGone());
}

} // namespace
