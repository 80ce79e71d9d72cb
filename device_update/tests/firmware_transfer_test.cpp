/*
 * Sends firmware images to a simulated bootloader and checks the returned status, the packets the
 * device received and the progress values reported. Tests that call writeFirmware leave the choice
 * between the 128-byte and the 32-byte task to it. Tests that call transferFirmware start the task
 * themselves and pass the chunk size, with the device's replies scripted chunk by chunk. A script
 * has to be installed before its task starts. The fixture collects progress in one vector, and the
 * simulated device keeps the packets, task starts and receive calls for comparison afterwards.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/firmware_transfer.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::DeviceUpdate;
using DeviceNetwork::TaskIds::FirmwareTask128Id;
using DeviceNetwork::TaskIds::FirmwareTask32Id;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The size counts the header, so 300 gives a 300-byte image with a shorter body. It must be at
// least FirmwareHeaderSize, or the unsigned subtraction wraps to a huge length.
Bytes firmwareImage(std::size_t totalSize) {
    Bytes body(totalSize - Simulator::FirmwareHeaderSize);
    for (std::size_t i = 0; i < body.size(); ++i) {
        // As 7 is odd, the pattern repeats only after 256 bytes. Neighbouring chunks of 128 or 32
        // body bytes therefore differ, and a swapped or repeated chunk shows up in the comparison.
        body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return Simulator::buildFirmwareImage({Generation::Zel7, "Rundal", "2.0.0"}, body);
}

class FirmwareTransfer : public SimulatorTest {
  protected:
    std::shared_ptr<SimulatedDevice> plugBootloader(bool offers128 = true, bool offers32 = true) {
        auto config = deviceOf(Generation::Zel7, Serial7);
        config.mode = DeviceMode::Bootloader;
        config.bootloaderOffers128 = offers128;
        config.bootloaderOffers32 = offers32;
        return plug(config);
    }

    InterfacePtr<ICotask> startTask(const SimulatedDevice& device, const InterfaceContract::InterfaceID& task) {
        InterfacePtr<ICotask> cotask;
        // A nonzero code is recorded as a test failure, but the function goes on and returns
        // whatever the pointer then holds.
        EXPECT_EQ(network->startTask(device.node(), &task, cotask.put()), 0u);
        return cotask;
    }

    // What the device received on `task`, all packets joined.
    static Bytes sentBytes(const SimulatedDevice& device, const InterfaceContract::InterfaceID& task,
                           std::uint32_t chunkSize) {
        Bytes joined;
        for (const auto& packet : device.hostPackets(task)) {
            EXPECT_EQ(packet.type, 0);
            // The size is checked for the last packet too, so a tail sent short fails here even
            // when its bytes are right.
            EXPECT_EQ(packet.data.size(), chunkSize);
            joined.insert(joined.end(), packet.data.begin(), packet.data.end());
        }
        return joined;
    }

    std::vector<double> progress;
    // Captures the fixture, so it may be called only while the test object lives. Each call
    // appends, which lets tests check the order and number of the values as well.
    ProgressCallback record = [this](double value) { progress.push_back(value); };
};

struct Stream {
    const char* name;
    bool offers128;
    bool offers32;
    std::size_t imageSize;
    std::uint32_t chunkSize;
    std::vector<double> progress;
};

class FirmwareStream : public FirmwareTransfer, public testing::WithParamInterface<Stream> {};

TEST_P(FirmwareStream, ReachesTheDeviceByteForByte) {
    const auto& stream = GetParam();
    const auto device = plugBootloader(stream.offers128, stream.offers32);
    const Bytes image = firmwareImage(stream.imageSize);
    EXPECT_EQ(writeFirmware(device->node(), network, image.data(), image.size(), record), TransferStatuses::Success);
    EXPECT_EQ(device->firmware(), image);

    // The expected chunk size tells which task must have carried the image. PaddedTail128 offers
    // both tasks and expects 128, so the larger one has to win and the 32-byte one must never
    // start.
    const auto& usedTask = stream.chunkSize == 128 ? FirmwareTask128Id : FirmwareTask32Id;
    const auto& otherTask = stream.chunkSize == 128 ? FirmwareTask32Id : FirmwareTask128Id;
    Bytes expected = image;
    // Rounds up to whole chunks and fills with zeros: 300 bytes at 128 give 427 / 128 = 3 chunks,
    // so 384 bytes with 84 zeros at the end.
    expected.resize((image.size() + stream.chunkSize - 1) / stream.chunkSize * stream.chunkSize, 0);
    EXPECT_EQ(sentBytes(*device, usedTask, stream.chunkSize), expected);
    EXPECT_EQ(device->taskStarts(otherTask), 0u);
    EXPECT_THAT(progress, testing::Pointwise(testing::DoubleEq(), stream.progress));
}

// One progress value is expected per chunk. A full chunk gives its start offset over the image
// size, while a short last chunk gives 1.0. So 100 bytes at 32 give 0, 0.32, 0.64 and then 1.0 in
// place of 0.96, and 256 bytes at 128 end at 0.5.
INSTANTIATE_TEST_SUITE_P(Images, FirmwareStream,
                         testing::Values(Stream{"PaddedTail128", true, true, 300, 128, {0.0, 128.0 / 300, 1.0}},
                                         Stream{"Exact128", true, false, 256, 128, {0.0, 0.5}},
                                         Stream{"Only32", false, true, 100, 32, {0.0, 0.32, 0.64, 1.0}}),
                         [](const testing::TestParamInfo<Stream>& info) { return info.param.name; });

TEST_F(FirmwareTransfer, BootloaderWithoutFirmwareTaskGives13) {
    const auto device = plugBootloader(false, false);
    const Bytes image = firmwareImage(100);
    EXPECT_EQ(writeFirmware(device->node(), network, image.data(), image.size(), record),
              TransferStatuses::NoFirmwareTask);
    // Adding both counts checks in one step that neither task was started.
    EXPECT_EQ(device->taskStarts(FirmwareTask128Id) + device->taskStarts(FirmwareTask32Id), 0u);
    EXPECT_TRUE(progress.empty());
}

TEST_F(FirmwareTransfer, NoTaskObjectGives14) {
    const auto device = plugBootloader();
    ScriptedTask script;
    script.nullTask = true;
    simulator.scriptTask(*device, FirmwareTask128Id, script);
    const Bytes image = firmwareImage(300);
    EXPECT_EQ(writeFirmware(device->node(), network, image.data(), image.size(), record),
              TransferStatuses::NoTaskObject);
    // The 32-byte task is not tried instead.
    EXPECT_EQ(device->taskStarts(FirmwareTask32Id), 0u);
    EXPECT_TRUE(progress.empty());
}

TEST_F(FirmwareTransfer, TruncatedImageFailsWithTheDevicesFinalResult) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.mode = DeviceMode::Bootloader;
    config.timing.firmwareIdleTimeout = std::chrono::milliseconds(20);
    const auto device = plug(config);
    // The image is built with 1000 bytes but only the first 512 are handed over, which makes four
    // full chunks. The short idle timeout set above keeps the wait for the device's verdict brief.
    const Bytes image = firmwareImage(1000);
    // Every chunk is acknowledged; the final result comes only after the last one, when the
    // device gives the incomplete image up.
    EXPECT_EQ(writeFirmware(device->node(), network, image.data(), 512, record), Simulator::FirmwareStatus::Incomplete);
    EXPECT_EQ(device->hostPackets(FirmwareTask128Id).size(), 4u);
    EXPECT_TRUE(device->firmware().empty());
}

// The device's answers, scripted per chunk.
const Packet Ack{1, {1}};
// In type 1 packets the first data byte decides: 1 is a positive acknowledgement, 0 a negative
// one. Type 2 packets carry the final status in that byte.
const Packet Nak{1, {0}};
Packet finalResult(std::uint8_t status) { return {2, {status}}; }

struct Verdicts {
    const char* name;
    std::size_t size;
    // Packets that wait for the host before any chunk is sent. An empty image needs them, since no
    // chunk will trigger a reply.
    std::vector<Packet> atStart;
    // The outer index is the chunk, the inner list holds the packets that answer it.
    std::vector<std::vector<Packet>> replies;
    TransferStatus status;
    std::size_t packetsSent;
};

class ScriptedVerdicts : public FirmwareTransfer, public testing::WithParamInterface<Verdicts> {};

TEST_P(ScriptedVerdicts, DecideTheTransfer) {
    const auto device = plugBootloader();
    ScriptedTask script;
    script.atStart = GetParam().atStart;
    script.replies = GetParam().replies;
    simulator.scriptTask(*device, FirmwareTask128Id, script);
    // The content does not matter here because the script decides the outcome. Only the size
    // counts, as it sets the number of chunks: 384 makes three.
    const Bytes data(GetParam().size, 0x5A);
    EXPECT_EQ(transferFirmware(startTask(*device, FirmwareTask128Id), data.data(), data.size(), 128, record),
              GetParam().status);
    EXPECT_EQ(device->hostPackets(FirmwareTask128Id).size(), GetParam().packetsSent);
    // Stop and wait: one receive per chunk sent, plus the final one after a fully acknowledged
    // stream.
    const auto receives = device->receiveCalls(FirmwareTask128Id);
    EXPECT_TRUE(receives == GetParam().packetsSent || receives == GetParam().packetsSent + 1) << receives;
    // With no packets sent, the check above would also accept zero receives, so the empty image is
    // pinned to exactly one.
    if (GetParam().size == 0) {
        EXPECT_EQ(receives, 1u);
    }
}

// One positive acknowledgement among a chunk's replies is enough to go on, even beside a negative
// one. A final result ends the transfer at once, whatever surrounds it: in FailureMidStream 0x30
// stands between two acknowledgements and the third chunk is never sent.
INSTANTIATE_TEST_SUITE_P(
    Replies, ScriptedVerdicts,
    testing::Values(Verdicts{"NegativeAckStops", 384, {}, {{Nak}}, TransferStatuses::NoAnswer, 1},
                    Verdicts{"NegativeAndPositiveContinue", 384, {}, {{Nak, Ack}, {Ack}, {Ack, finalResult(1)}}, 1, 3},
                    Verdicts{"SuccessMidStreamEndsEarly", 384, {}, {{Ack}, {finalResult(1)}}, 1, 2},
                    Verdicts{"FailureMidStream", 384, {}, {{Ack}, {Ack, finalResult(0x30), Ack}}, 0x30, 2},
                    Verdicts{"OtherPacketsIgnored", 128, {}, {{{7, {1}}, {0, {1}}, Ack, finalResult(1)}}, 1, 1},
                    // Packets without data carry no verdict.
                    Verdicts{"EmptyAckIsNotPositive", 384, {}, {{{1, {}}}}, TransferStatuses::NoAnswer, 1},
                    Verdicts{"EmptyFinalIsNoResult", 256, {}, {{{2, {}}, Ack}, {Ack, finalResult(1)}}, 1, 2},
                    // No chunk at all: one receive decides.
                    Verdicts{"EmptyImageSuccess", 0, {finalResult(1)}, {}, 1, 0},
                    Verdicts{"EmptyImageAckOnly", 0, {Ack}, {}, TransferStatuses::Acknowledged, 0}),
    [](const testing::TestParamInfo<Verdicts>& info) { return info.param.name; });

TEST_F(FirmwareTransfer, SmallChunksPadTheTail) {
    const auto device = plugBootloader();
    ScriptedTask script;
    script.replies = {{Ack}, {Ack, finalResult(1)}};
    simulator.scriptTask(*device, FirmwareTask32Id, script);
    Bytes data(40);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i + 1);
    }
    EXPECT_EQ(transferFirmware(startTask(*device, FirmwareTask32Id), data.data(), data.size(), 32, record), 1);
    Bytes expected = data;
    // 40 bytes make one full chunk and one with 8 data bytes, so 24 zeros follow. The data itself
    // starts at 1 and holds no zero, which keeps padding distinct from content.
    expected.resize(64, 0);
    EXPECT_EQ(sentBytes(*device, FirmwareTask32Id, 32), expected);
    EXPECT_THAT(progress, testing::ElementsAre(0.0, 1.0));
}

} // namespace
