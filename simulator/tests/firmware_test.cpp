/*
 * Runs firmware updates against a simulated device from the host's side and checks the packets,
 * the node handles and the state the device ends up with. The fixture plugs in a generation 6
 * device, sends it to its bootloader with a task, then transfers an image chunk by chunk, reading
 * the reply to one chunk before sending the next. The device comes back under a new node handle
 * after a restart, so a handle must be fetched again before it is used. Faults are set on the
 * device before the task they disturb is started. The last test needs no device and checks the
 * image functions alone.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;

namespace {

// Ack and Nak share packet type 1 and differ only in their single data byte, so tests compare
// whole packets rather than types.
const Packet Ack{1, {1}};
const Packet Nak{1, {0}};
// The result that closes a transfer has type 2 and carries one status byte. transfer() relies on
// that type to know that no further chunk is wanted.
Packet final(std::uint8_t status) { return Packet{2, {status}}; }

// Fills the body with a pattern in which neighbouring bytes differ: 5, 18, 31 and so on, wrapping
// at 256 (index 20 gives 265, stored as 9). Since 13 is odd, the pattern repeats only after 256
// bytes, so two adjacent 128-byte chunks never look alike and a swapped one would show.
std::vector<std::uint8_t> body(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return bytes;
}

// The size counts the body only; the header comes on top. Generation, name and version all differ
// from what plug() configures, so a test can tell the installed image from the firmware the device
// started with.
std::vector<std::uint8_t> image(Generation generation = Generation::Zel7, std::size_t size = 300) {
    return buildFirmwareImage({generation, "KolvoNext", "5.0.1"}, body(size));
}

class Firmware : public ::testing::Test {
  protected:
    // Nothing is plugged in here because the tests need different configurations and idle
    // timeouts; each calls plug() itself before it uses device or network.
    void SetUp() override {}

    // The idle timeout is far away unless a test waits for it, so a slow machine never hits it.
    void plug(DeviceConfig config = {}, std::chrono::milliseconds idleTimeout = std::chrono::seconds(30)) {
        // These fields overwrite whatever the caller passed. Only settings not listed here, such
        // as identityTasks or the bootloaderOffers flags, get through from the argument.
        config.generation = Generation::Zel6;
        config.serialNumber = "K6-42";
        config.hardwareName = "Kolvo";
        config.hardwareVersion = "v2.0.0";
        config.firmwareName = "KolvoApp";
        config.firmwareVersion = "1.4.2";
        config.timing = Timing::instant();
        // Has to follow the assignment of the whole timing object, which would otherwise replace
        // the timeout again.
        config.timing.firmwareIdleTimeout = idleTimeout;
        device = simulator.plug(config);
        network = simulator.open();
    }

    // Enter the bootloader the way a host does and wait for the device to come back.
    NodeHandle enterBootloader() {
        // Taken before the task starts, because the restart makes this handle invalid. The checks
        // below are EXPECT and not ASSERT since gtest's fatal assertions work only in functions
        // returning void.
        const NodeHandle before = device->node();
        EXPECT_TRUE(supports(network, before, EnterBootloaderTaskId));
        auto task = startTask(network, before, EnterBootloaderTaskId);
        EXPECT_TRUE(task);
        EXPECT_TRUE(receive(task).empty()) << "the task ends with the device leaving";
        EXPECT_TRUE(device->waitUntilPresent(Bounded, DeviceMode::Bootloader));
        return device->node();
    }

    // Stop-and-wait transfer; returns every packet the device sent.
    std::vector<Packet> transfer(const InterfacePtr<ICotask>& task, const std::vector<std::uint8_t>& bytes,
                                 std::size_t chunkSize) {
        // Collects the replies of all batches in order, so a test can compare the full
        // conversation with one expected list.
        std::vector<Packet> replies;
        for (std::size_t offset = 0; offset < bytes.size(); offset += chunkSize) {
            std::vector<std::uint8_t> chunk(chunkSize, 0);
            // Chunks always go out at full size, and the minimum keeps the copy inside the source.
            // For 300 bytes in chunks of 128 the offsets are 0, 128 and 256; the last copy takes
            // 44 bytes and leaves 84 zeros as padding.
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), std::min(chunkSize, bytes.size() - offset),
                        chunk.begin());
            send(task, 0, chunk);
            auto batch = receive(task);
            replies.insert(replies.end(), batch.begin(), batch.end());
            // An empty batch means the task has ended, type 2 is the final result, and a Nak
            // refuses the chunk; after any of these no more chunks are sent. The test for
            // emptiness must come first, as back() on an empty vector is undefined.
            if (batch.empty() || batch.back().type == 2 || batch.back() == Nak) {
                return replies;
            }
        }
        // Every chunk acknowledged: the final result follows.
        auto batch = receive(task);
        // When the image is incomplete, the receive above is the one that lasts until the device's
        // idle timeout has passed.
        replies.insert(replies.end(), batch.begin(), batch.end());
        return replies;
    }

    // Declared first so that it is destroyed last: network and device are released before the
    // simulator's destructor shuts everything down.
    SimulatedNetwork simulator;
    std::shared_ptr<SimulatedDevice> device;
    InterfacePtr<INetwork> network;
};

TEST_F(Firmware, BootloaderEntryComesBackUnderANewHandleWithTheSameIdentity) {
    plug();
    const NodeHandle application = device->node();
    const std::uint32_t changes = simulator.changeCount();
    const NodeHandle bootloader = enterBootloader();
    EXPECT_NE(bootloader, application);
    EXPECT_NE(bootloader, 0u);
    EXPECT_EQ(simulator.changeCount(), changes + 2) << "one change for leaving, one for coming back";
    EXPECT_EQ(nodesOf(network), std::vector<NodeHandle>{bootloader});
    // The old handle is not carried over to the restarted device; using it raises an error instead
    // of reaching the bootloader.
    EXPECT_EQ(raisedBy([&] { nodeStatus(network, application); }).code, ErrorCodes::NodeNotPresent);

    // The bootloader reports the same identity, offers the firmware tasks and nothing else.
    auto task = startTask(network, bootloader, PropertyTaskId);
    ASSERT_TRUE(task);
    // The key is sent as a fixed 16 bytes: the 11 characters copied in leave 5 trailing zeros.
    std::vector<std::uint8_t> key(16, 0);
    std::copy_n("def/serialN", 11, key.begin());
    send(task, 2, key);
    const auto reply = receive(task);
    ASSERT_EQ(reply.size(), 2u);
    // The value arrives in the second packet, which is why the size is asserted first. Only its
    // first five bytes, the length of the serial number, are compared.
    EXPECT_EQ(std::string(reply[1].data.begin(), reply[1].data.begin() + 5), "K6-42");
    EXPECT_TRUE(supports(network, bootloader, FirmwareTask128Id));
    EXPECT_TRUE(supports(network, bootloader, FirmwareTask32Id));
    EXPECT_FALSE(supports(network, bootloader, EnterBootloaderTaskId));
    EXPECT_FALSE(supports(network, bootloader, WriteMemoryTaskId));
    EXPECT_FALSE(supports(network, bootloader, SetKeyTaskId));
    EXPECT_EQ(device->restartCount(), 1u);
}

// A device's list of identity tasks is part of the simulated device, not of its firmware: it
// stays when new firmware changes the generation (which decides everything else).
TEST_F(Firmware, IdentityTaskListOutlivesNewFirmware) {
    DeviceConfig config;
    // Generation7TaskId is deliberately absent from this list. With the default list an upgraded
    // device does offer it, as InstallsTheImageAndRestartsIntoIt checks, so its absence after the
    // update shows that the configured list still applies.
    config.identityTasks = std::vector<InterfaceID>{SerialNumberTaskId, PropertyTaskId};
    plug(config);
    const NodeHandle bootloader = enterBootloader();
    EXPECT_TRUE(supports(network, bootloader, SerialNumberTaskId));
    auto task = startTask(network, bootloader, FirmwareTask128Id);
    ASSERT_TRUE(task);
    EXPECT_EQ(transfer(task, image(Generation::Zel7), 128).back(), final(FirmwareStatus::Success));
    ASSERT_TRUE(device->waitUntilPresent(Bounded, DeviceMode::Application));
    const NodeHandle upgraded = device->node();
    EXPECT_EQ(stringProperty(network, upgraded, "sys/FirmwareName"), "KolvoNext") << "now generation 7";
    EXPECT_FALSE(supports(network, upgraded, Generation7TaskId));
    EXPECT_TRUE(supports(network, upgraded, SerialNumberTaskId));
    EXPECT_TRUE(supports(network, upgraded, PropertyTaskId));
}

// One row of transfer parameters. The task is a pointer to a namespace constant, which outlives
// the tests, and bodySize leaves out the header, so the number of bytes sent is larger.
struct Transfer {
    const char* name;
    const InterfaceID* task;
    std::size_t chunkSize;
    std::size_t bodySize;
};

// Firmware already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FirmwareTransfer : public Firmware, public ::testing::WithParamInterface<Transfer> {};

TEST_P(FirmwareTransfer, InstallsTheImageAndRestartsIntoIt) {
    plug();
    const NodeHandle bootloader = enterBootloader();
    auto task = startTask(network, bootloader, *GetParam().task);
    ASSERT_TRUE(task);
    const auto bytes = image(Generation::Zel7, GetParam().bodySize);
    // Rounds up so that a partly filled last chunk is counted: 300 bytes at 128 per chunk give
    // (300 + 127) / 128 = 3, and 256 bytes give exactly 2.
    const std::size_t chunks = (bytes.size() + GetParam().chunkSize - 1) / GetParam().chunkSize;
    std::vector<Packet> expected(chunks, Ack);
    expected.push_back(final(FirmwareStatus::Success));
    EXPECT_EQ(transfer(task, bytes, GetParam().chunkSize), expected);
    EXPECT_TRUE(receive(task).empty());
    // Confirms the stop-and-wait helper's padding from the device's side: even the last packet has
    // the full chunk size.
    for (const auto& packet : device->hostPackets(*GetParam().task)) {
        EXPECT_EQ(packet.data.size(), GetParam().chunkSize);
    }

    ASSERT_TRUE(device->waitUntilPresent(Bounded, DeviceMode::Application));
    EXPECT_NE(device->node(), bootloader);
    // The stored firmware equals the image without the zeros that filled the last chunk, so the
    // device must cut it to the declared length.
    EXPECT_EQ(device->firmware(), bytes);
    EXPECT_EQ(device->generation(), Generation::Zel7);
    const NodeHandle upgraded = device->node();
    EXPECT_EQ(stringProperty(network, upgraded, "sys/FirmwareName"), "KolvoNext");
    EXPECT_EQ(stringProperty(network, upgraded, "sys/FirmwareVersion"), "5.0.1");
    EXPECT_EQ(stringProperty(network, upgraded, "sys/HardwareSerialNumber"), "K6-42");
    EXPECT_TRUE(supports(network, upgraded, Generation7TaskId));
    // One restart for entering the bootloader and one for starting the new firmware.
    EXPECT_EQ(device->restartCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Chunks, FirmwareTransfer,
                         ::testing::Values(Transfer{"Chunk128Padded", &FirmwareTask128Id, 128, 300},
                                           Transfer{"Chunk128Exact", &FirmwareTask128Id, 128, 192},
                                           Transfer{"Chunk32Padded", &FirmwareTask32Id, 32, 40},
                                           Transfer{"EmptyBody", &FirmwareTask32Id, 32, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An image the device must refuse, with the expected status. The bytes are a function so that the
// image, over half a megabyte in one case, is built when its test runs and not when the tests are
// registered.
struct Rejection {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    std::uint8_t status;
};

class FirmwareRejection : public Firmware, public ::testing::WithParamInterface<Rejection> {};

TEST_P(FirmwareRejection, FailsTheFinalResultAndKeepsTheOldFirmware) {
    // Only a truncated image waits for the device to give up.
    const bool truncated = GetParam().status == FirmwareStatus::Incomplete;
    // The other cases are refused on what was sent, so they keep the long timeout and cannot end
    // as Incomplete on a slow machine.
    plug({}, truncated ? std::chrono::milliseconds(100) : std::chrono::seconds(30));
    const auto bytes = GetParam().bytes();
    const NodeHandle bootloader = enterBootloader();
    auto task = startTask(network, bootloader, FirmwareTask128Id);
    const auto replies = transfer(task, bytes, 128);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), final(GetParam().status));
    EXPECT_TRUE(receive(task).empty());
    EXPECT_EQ(device->firmwareName(), "KolvoApp");
    EXPECT_TRUE(device->firmware().empty());
    EXPECT_EQ(device->mode(), DeviceMode::Bootloader);
    EXPECT_EQ(device->node(), bootloader) << "a bootloader that refused an image stays for another try";
}

INSTANTIATE_TEST_SUITE_P(Images, FirmwareRejection,
                         ::testing::Values(Rejection{"FlippedBodyByte",
                                                     [] {
                                                         auto bytes = image();
                                                         bytes[200] ^= 0x01;
                                                         return bytes;
                                                     },
                                                     FirmwareStatus::ChecksumMismatch},
                                           Rejection{"FlippedNameByte",
                                                     [] {
                                                         auto bytes = image();
                                                         // Expecting a checksum error here shows that the
                                                         // checksum covers this byte as well as the one
                                                         // changed in the case above.
                                                         bytes[21] ^= 0x20;
                                                         return bytes;
                                                     },
                                                     FirmwareStatus::ChecksumMismatch},
                                           Rejection{"BadMagic",
                                                     [] {
                                                         auto bytes = image();
                                                         bytes[0] = 'X';
                                                         return bytes;
                                                     },
                                                     FirmwareStatus::BadHeader},
                                           Rejection{"Truncated",
                                                     [] {
                                                         auto bytes = image(Generation::Zel7, 1000);
                                                         // The header still declares more than 1000 bytes
                                                         // while 512 are sent, exactly four chunks of 128.
                                                         // The device keeps waiting for the rest until its
                                                         // idle timeout ends the transfer.
                                                         bytes.resize(512);
                                                         return bytes;
                                                     },
                                                     FirmwareStatus::Incomplete},
                                           Rejection{"TooLarge", [] { return image(Generation::Zel7, 0x80000); },
                                                     FirmwareStatus::TooLarge}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firmware, InjectedNakAndFailure) {
    plug();
    const NodeHandle bootloader = enterBootloader();
    Faults faults;
    // Chunk indexes in the faults start at 0: chunk 0 is acknowledged and chunk 1 gets the Nak,
    // where transfer() stops.
    faults.nakAtFirmwareChunk = 1;
    device->setFaults(faults);
    auto task = startTask(network, bootloader, FirmwareTask128Id);
    EXPECT_EQ(transfer(task, image(), 128), (std::vector<Packet>{Ack, Nak}));
    task = nullptr;

    // Clears the earlier Nak, which would otherwise stop the second transfer at chunk 1 before the
    // failure at chunk 2 is reached.
    faults = {};
    faults.failAtFirmwareChunk = 2;
    faults.firmwareFailStatus = 0x42;
    device->setFaults(faults);
    task = startTask(network, bootloader, FirmwareTask128Id);
    EXPECT_EQ(transfer(task, image(), 128), (std::vector<Packet>{Ack, Ack, final(0x42)}));
    EXPECT_TRUE(device->firmware().empty());
}

TEST_F(Firmware, UnplugAtChunkEndsTheTask) {
    plug();
    const NodeHandle bootloader = enterBootloader();
    Faults faults;
    // Chunk 0 is acknowledged; chunk 1 makes the device leave, so the next receive is empty and
    // transfer() returns the single Ack without a final result.
    faults.unplugAtFirmwareChunk = 1;
    device->setFaults(faults);
    auto task = startTask(network, bootloader, FirmwareTask128Id);
    EXPECT_EQ(transfer(task, image(), 128), (std::vector<Packet>{Ack}));
    EXPECT_FALSE(device->present());
    EXPECT_TRUE(nodesOf(network).empty());
    EXPECT_FALSE(send(task, 0, std::vector<std::uint8_t>(128, 0))) << "not accepted by an ended task";
    simulator.replug(*device);
    EXPECT_TRUE(device->present());
    EXPECT_EQ(device->mode(), DeviceMode::Bootloader);
}

TEST_F(Firmware, StaysGoneAfterRestart) {
    plug();
    Faults faults;
    faults.staysGoneAfterBootloaderEntry = true;
    device->setFaults(faults);
    // Started by hand because enterBootloader() expects the device to come back, which this fault
    // prevents.
    auto task = startTask(network, device->node(), EnterBootloaderTaskId);
    EXPECT_FALSE(device->waitUntilPresent(std::chrono::milliseconds(100)));
    EXPECT_TRUE(nodesOf(network).empty());
}

TEST_F(Firmware, StaysGoneAfterNewFirmware) {
    plug();
    const NodeHandle bootloader = enterBootloader();
    Faults faults;
    faults.staysGoneAfterFirmware = true;
    device->setFaults(faults);
    const auto bytes = image();
    auto task = startTask(network, bootloader, FirmwareTask32Id);
    // Unlike the fault at bootloader entry, this one strikes after the final result, so the host
    // sees a successful transfer and then no device.
    EXPECT_EQ(transfer(task, bytes, 32).back(), final(FirmwareStatus::Success));
    EXPECT_EQ(device->firmware(), bytes) << "accepted before the device went away";
    EXPECT_FALSE(device->waitUntilPresent(std::chrono::milliseconds(100)));
    EXPECT_TRUE(nodesOf(network).empty());
}

TEST_F(Firmware, BootloaderTaskChoices) {
    DeviceConfig only32;
    only32.bootloaderOffers128 = false;
    plug(only32);
    NodeHandle bootloader = enterBootloader();
    EXPECT_FALSE(supports(network, bootloader, FirmwareTask128Id));
    EXPECT_TRUE(supports(network, bootloader, FirmwareTask32Id));
    EXPECT_FALSE(startTask(network, bootloader, FirmwareTask128Id));

    DeviceConfig neither;
    neither.bootloaderOffers128 = false;
    neither.bootloaderOffers32 = false;
    // Plugs in a second device while the first stays attached. The device member now points to the
    // new one, so enterBootloader() acts on that.
    plug(neither);
    bootloader = enterBootloader();
    EXPECT_FALSE(supports(network, bootloader, FirmwareTask128Id));
    EXPECT_FALSE(supports(network, bootloader, FirmwareTask32Id));
}

TEST_F(Firmware, KeyTaskAcknowledgesOne32BytePacket) {
    plug();
    const NodeHandle node = device->node();
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The key runs from 0xA0 to 0xBF, so a shifted or shortened copy would not compare equal.
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    auto task = startTask(network, node, SetKeyTaskId);
    ASSERT_TRUE(send(task, 0, key));
    EXPECT_EQ(receive(task), std::vector<Packet>{Ack});
    EXPECT_TRUE(receive(task).empty());
    EXPECT_TRUE(device->keyWasSet());
    EXPECT_TRUE(std::equal(key.begin(), key.end(), device->key().begin()));

    // A wrong size and a refusing device answer negatively and keep the key they have.
    task = startTask(network, node, SetKeyTaskId);
    send(task, 0, std::vector<std::uint8_t>(31, 1));
    EXPECT_EQ(receive(task), std::vector<Packet>{Nak});
    Faults faults;
    faults.refuseKey = true;
    device->setFaults(faults);
    task = startTask(network, node, SetKeyTaskId);
    send(task, 0, std::vector<std::uint8_t>(32, 1));
    EXPECT_EQ(receive(task), std::vector<Packet>{Nak});
    // Both refused packets were filled with 1, so a first byte of 0xA0 shows that neither replaced
    // the stored key.
    EXPECT_EQ(device->key()[0], 0xA0);
}

TEST(FirmwareImage, HeaderFieldsAndChecksum) {
    const auto bytes = buildFirmwareImage({Generation::Zel6, "Name", "1.2"}, body(10));
    ASSERT_EQ(bytes.size(), FirmwareHeaderSize + 10);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVSF");
    EXPECT_EQ(declaredFirmwareLength(bytes), FirmwareHeaderSize + 10);
    auto padded = bytes;
    // Imitates the zeros a last chunk carries. The check must go by the declared length, as a
    // checksum or length taken over all 128 bytes would not match.
    padded.resize(128, 0);
    const auto check = checkFirmwareImage(padded);
    EXPECT_EQ(check.status, FirmwareStatus::Success);
    EXPECT_EQ(check.length, bytes.size());
    EXPECT_EQ(check.info.generation, Generation::Zel6);
    EXPECT_EQ(check.info.firmwareName, "Name");
    EXPECT_EQ(check.info.firmwareVersion, "1.2");
    // The standard check value of this CRC.
    const std::string digits = "123456789";
    EXPECT_EQ(firmwareCrc32(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())),
              0xCBF43926u);
    // One field at a time is too long, a name of 25 characters and then a version of 21; the
    // builder throws instead of cutting them short.
    EXPECT_THROW(buildFirmwareImage({Generation::Zel7, std::string(25, 'n'), "1"}, {}), std::invalid_argument);
    EXPECT_THROW(buildFirmwareImage({Generation::Zel7, "n", std::string(21, '1')}, {}), std::invalid_argument);
}

} // namespace
