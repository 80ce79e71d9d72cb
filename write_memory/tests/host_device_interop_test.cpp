/*
 * Tests the adapter between the network's packets and the cotask that waits for replies. The
 * fixture creates both, hands the adapter the cotask's IDeviceToHost, and keeps the adapter's
 * receiver and request interfaces. Packets pushed into the receiver come out of waitForReply as a
 * status or as an exception. No peer is connected, so requests can only fail here. Every test also
 * checks that the count of live objects returns to its starting value, which catches a leaked
 * reference on either side.
 */
#include <quorvane/framework/library.h>
#include <quorvane/write_memory/host_device_interop.h>
#include <quorvane/write_memory/write_memory_cotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::DeviceNetwork::Tasks::WriteMemory;
namespace Interop = Quorvane::DeviceNetwork::Interop;
using InterfaceContract::Created;
using InterfaceContract::createObject;
using InterfaceContract::IInterface;
using InterfaceContract::InterfacePtr;
using InterfaceContract::UnloaderRegistry;
using InterfaceContract::ExceptionCodes::InvalidArgument;
using InterfaceContract::ExceptionCodes::NotImplemented;
using McuInterface::Host::WriteMemoryCotask;

namespace {

// A cotask and its adapter wired as WriteMemoryCotask::start wires them, with the test in the
// network's place: it holds the adapter's receiver (adapter group 0) and delivers device packets.
class AdapterTest : public testing::Test {
  protected:
    void SetUp() override {
        // Taken before anything is created, as the baseline that TearDown compares with.
        liveBefore_ = UnloaderRegistry::instance().liveObjects();
        // Short limit, because tests that expect no reply wait it out in full. NoAnswer quotes the
        // same 20 ms, so change both together.
        cotask_ = createObject<WriteMemoryCotask>(std::chrono::milliseconds(20));
        auto adapter = createObject<HostDeviceInterop>(cotask_.owner.queryInterface<IDeviceToHost>());
        adapterOwner_ = adapter.owner;
        receiver_ = adapter.owner.queryInterface<Interop::IDataReceiver>();
        hostToDevice_ = adapter.owner.queryInterface<IHostToDevice>();
    }

    void TearDown() override {
        // Every reference the fixture holds has to go before the count below; one left over would
        // keep its object alive and fail the check.
        adapterOwner_.reset();
        receiver_.reset();
        hostToDevice_.reset();
        cotask_.owner.reset();
        EXPECT_EQ(UnloaderRegistry::instance().liveObjects(), liveBefore_);
    }

    // Plays the device: the payload lives in the by-value parameter until receivePacket has
    // returned. The result is the code the network would get back.
    InterfaceContract::ExceptionCode deliver(std::uint8_t type, std::vector<std::uint8_t> payload) {
        const Interop::TaskPacket packet{type, payload.data(), static_cast<std::uint32_t>(payload.size())};
        return receiver_->receivePacket(&packet);
    }

    // Returns the text of the failed wait. If a reply is pending, the wait consumes it and the
    // result is "no failure".
    std::string waitFailure() {
        try {
            cotask_.object->waitForReply();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no failure";
    }

    std::uint64_t liveBefore_ = 0;
    Created<WriteMemoryCotask> cotask_{};
    InterfacePtr<IInterface> adapterOwner_;
    InterfacePtr<Interop::IDataReceiver> receiver_;
    InterfacePtr<IHostToDevice> hostToDevice_;
};

const std::string NoAnswer = "The device did not answer the write-memory request within 20 ms";

TEST_F(AdapterTest, ReceiverAndConnectionAreOnePointerApartFromRequests) {
    auto connection = adapterOwner_.queryInterface<Interop::IConnection>();
    ASSERT_TRUE(connection);
    EXPECT_EQ(static_cast<void*>(connection.get()), static_cast<void*>(receiver_.get()));
    EXPECT_NE(static_cast<void*>(hostToDevice_.get()), static_cast<void*>(receiver_.get()));
    // IInterface is answered by the first remap of the chain, the network side's IConnection.
    auto unknown = hostToDevice_.queryInterface<IInterface>();
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(connection.get()));
}

TEST_F(AdapterTest, StatusPacketWakesTheWriterOnceWithItsStatus) {
    EXPECT_EQ(deliver(0, {0x02, 0x00, 0x00, 0x00}), 0u);
    EXPECT_EQ(cotask_.object->waitForReply(), 2u);
    // The first wait consumed the reply, so a second one runs into the time limit.
    EXPECT_EQ(waitFailure(), NoAnswer);
}

TEST_F(AdapterTest, StatusIsLittleEndianAndExtraBytesAreIgnored) {
    EXPECT_EQ(deliver(0, {0x04, 0x03, 0x02, 0x01, 0xEE}), 0u);
    // 0x04 is the lowest byte and 0x01 the highest; the fifth byte, 0xEE, plays no part.
    EXPECT_EQ(cotask_.object->waitForReply(), 0x01020304u);
}

// Replies are not queued: 0 is overwritten by 3, and after one wait nothing is left.
TEST_F(AdapterTest, TwoStatusPacketsBeforeTheWaitCollapseIntoOneLastWins) {
    EXPECT_EQ(deliver(0, {0x00, 0x00, 0x00, 0x00}), 0u);
    EXPECT_EQ(deliver(0, {0x03, 0x00, 0x00, 0x00}), 0u);
    EXPECT_EQ(cotask_.object->waitForReply(), 3u);
    EXPECT_EQ(waitFailure(), NoAnswer);
}

TEST_F(AdapterTest, NonStatusPacketIsRefusedAndLeavesTheCotaskUntouched) {
    // Seeded so that the empty text checked below proves the refusal cleared it.
    InterfaceContract::lastExceptionMessage() = "older text";
    EXPECT_EQ(deliver(1, {0x00, 0x00, 0x00, 0x00}), NotImplemented);
    EXPECT_EQ(InterfaceContract::lastExceptionMessage(), "");
    EXPECT_EQ(deliver(7, {}), NotImplemented);
    EXPECT_EQ(waitFailure(), NoAnswer);
}

// Takes the packet's payload size as its parameter.
class ShortStatusPacket : public AdapterTest, public testing::WithParamInterface<std::size_t> {};

// How a short packet ends a write that waits for it: WriteFlashTest.ShortStatusReplyEndsTheWriteAtOnce.
TEST_P(ShortStatusPacket, WithNoRequestOutstandingIsRefusedAndDropped) {
    // Guard bytes after the payload: were they read, the status would be 0 (Ok).
    std::vector<std::uint8_t> buffer(8, 0x00);
    // Built by hand because deliver always announces the whole vector, leaving no room for guard
    // bytes.
    const Interop::TaskPacket packet{0, buffer.data(), static_cast<std::uint32_t>(GetParam())};
    EXPECT_EQ(receiver_->receivePacket(&packet), InvalidArgument);
    // The wait ends by its time limit, not with the short packet's own error, so nothing of the
    // packet was kept.
    EXPECT_EQ(waitFailure(), NoAnswer);
    // The next healthy reply is taken as it is.
    EXPECT_EQ(deliver(0, {0x02, 0x00, 0x00, 0x00}), 0u);
    EXPECT_EQ(cotask_.object->waitForReply(), 2u);
}

// All sizes below the 4 bytes of a status.
INSTANTIATE_TEST_SUITE_P(Sizes, ShortStatusPacket, testing::Values(0u, 1u, 2u, 3u));

TEST_F(AdapterTest, RequestWithoutConnectionFailsWithText) {
    // setPeer has not been called, so the adapter has nowhere to send the request.
    const auto code = hostToDevice_->eraseRegion(MemoryRegion{0, 16});
    EXPECT_NE(code, 0u);
    try {
        InterfaceContract::raiseOnFailure(hostToDevice_, code);
        // Reached only if raiseOnFailure does not throw for the failure code.
        FAIL();
    } catch (const InterfaceContract::Exception& e) {
        EXPECT_EQ(e.message, "The write-memory task is not connected to the device");
    }
}

TEST_F(AdapterTest, SetPeerNullIsAccepted) {
    auto connection = adapterOwner_.queryInterface<Interop::IConnection>();
    EXPECT_EQ(connection->setPeer(nullptr), 0u);
}

TEST(AdapterShutdown, NetworkLettingGoEndsAWaitingWriterAtOnce) {
    const auto liveBefore = UnloaderRegistry::instance().liveObjects();
    {
        // A limit far beyond the test's run time: only the lost connection can end this wait.
        auto cotask = createObject<WriteMemoryCotask>(std::chrono::hours(1));
        auto adapter = createObject<HostDeviceInterop>(cotask.owner.queryInterface<IDeviceToHost>());
        auto receiver = adapter.owner.queryInterface<Interop::IDataReceiver>();
        auto hostToDevice = adapter.owner.queryInterface<IHostToDevice>();
        // With the owner gone, receiver is the reference whose release counts. hostToDevice stays
        // held, showing that the writer is woken even while the request side is still in use.
        adapter.owner.reset();

        std::string failure;
        // Nothing orders this wait against the reset below. The loss may come first, so it must
        // also end a wait that starts afterwards.
        std::thread writer([&] {
            try {
                cotask.object->waitForReply();
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
        });
        receiver.reset(); // the network's last reference to the adapter's receiver
        // Joining also makes it correct to read failure, which the writer thread sets.
        writer.join();
        EXPECT_EQ(failure, "The connection to the device's write-memory task was lost");
    }
    // Counted after the inner block, whose end releases the cotask and hostToDevice.
    EXPECT_EQ(UnloaderRegistry::instance().liveObjects(), liveBefore);
}

} // namespace
