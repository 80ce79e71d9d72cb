/*
 * Calls an object through its interface twice, once with a packet it accepts and once with one it
 * refuses. The refusal is thrown inside the object, arrives as a code, and raiseOnFailure turns
 * that code back into an exception with the same text.
 */
#include "device_network/remaps.h"
#include "framework/interfaced_object.h"
#include "framework/library.h"

#include <gtest/gtest.h>

using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;

namespace {
class Receiver final : public InterfacedObject {
  public:
    void receivePacket(const TaskPacket* packet) {
        if (packet->type != 0) {
            throw Exception(ExceptionCodes::NotImplemented, "type");
        }
        ++received;
    }
    int received = 0;

  private:
    Remap<Interop::IDataReceiver, Receiver> receiver_{this};
};
} // namespace

TEST(Smoke, ForwardsAndTranslates) {
    auto created = createObject<Receiver>();
    auto receiver = created.owner.queryInterface<Interop::IDataReceiver>();
    ASSERT_TRUE(receiver);
    TaskPacket packet{0, nullptr, 0};
    EXPECT_EQ(receiver->receivePacket(&packet), 0u);
    packet.type = 1;
    const auto code = receiver->receivePacket(&packet);
    EXPECT_EQ(code, ExceptionCodes::NotImplemented);
    try {
        raiseOnFailure(receiver, code);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.message, "type");
    }
    // Of the packets with types 0 and 1 only the first counts, since the throw comes before the
    // increment.
    EXPECT_EQ(created.object->received, 1);
}
