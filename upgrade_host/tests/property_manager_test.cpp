// The host's property managers against simulated devices of each generation.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/upgrade_host/property_manager_constructor.h>
#include <quorvane/upgrade_host/tests/host_fixture.h>
#include <quorvane/upgrade_host/zel5_property_manager.h>
#include <quorvane/upgrade_host/zel6_property_manager.h>
#include <quorvane/upgrade_host/zel7_property_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::UpgradeHost;
using namespace Quorvane::DeviceNetwork::TaskIds;
using Bytes = std::vector<std::uint8_t>;
using testing::ThrowsMessage;

namespace {

// Drives the three property managers against simulated devices and checks both what the caller
// gets and what went over the wire. The first tests let the constructor choose a manager from the
// tasks a node supports, and most later ones build one manager directly to pin down its own
// protocol. Zel5 answers from values read at construction, Zel6 exchanges packets over one open
// task, and Zel7 forwards to the device's property store. The last group destroys managers while
// the node is busy, failing or gone, and reads the recorded pauses and lines from the base
// fixture.
class PropertyManagers : public HostTest {
  protected:
    // The pacing refers to the base fixture's `out` and `pauses`. Bases are constructed before
    // this member and destroyed after it, so both outlive the constructor object.
    PropertyManagerConstructor constructor = PropertyManagerConstructor::forAllGenerations(pacing());

    // Gives a null pointer when no registered generation fits the node.
    std::shared_ptr<ZelPropertyManager> managerOf(const SimulatedDevice& device) {
        return constructor.createPropertyManager(network, device.node());
    }
};

// --- Which generation a node gets -------------------------------------------------------------

enum class Made { None, Zel5, Zel6, Zel7 };

struct Offer {
    const char* name;
    Generation generation;
    // An empty list differs from none: it makes a device that supports no identity task, while
    // none leaves the generation's own tasks in place.
    std::optional<std::vector<InterfaceID>> identityTasks; // none: the generation's own
    Made made;
};

class GenerationChoice : public PropertyManagers, public testing::WithParamInterface<Offer> {};

TEST_P(GenerationChoice, FirstRegisteredGenerationTheNodeSupportsWins) {
    DeviceConfig config = deviceOf(GetParam().generation, serialFor(GetParam().generation));
    // Replaces the supported tasks but not the generation, so a row can show that the choice
    // follows the tasks and not the kind of device.
    config.identityTasks = GetParam().identityTasks;
    const auto device = plug(config);
    const auto manager = managerOf(*device);
    switch (GetParam().made) {
    case Made::None:
        EXPECT_EQ(manager, nullptr);
        // Nothing is read from a node the managers cannot serve.
        EXPECT_TRUE(device->hostPackets().empty());
        break;
    case Made::Zel5:
        // A dynamic_cast of a null pointer gives null, so a missing manager fails here as well as
        // one of the wrong type.
        EXPECT_NE(dynamic_cast<Zel5PropertyManager*>(manager.get()), nullptr);
        break;
    case Made::Zel6:
        EXPECT_NE(dynamic_cast<Zel6PropertyManager*>(manager.get()), nullptr);
        break;
    case Made::Zel7:
        EXPECT_NE(dynamic_cast<Zel7PropertyManager*>(manager.get()), nullptr);
        break;
    }
}

// The mixed rows fix the order of the choice. A Zel6 device with a serial number task and the
// property task gets the Zel5 manager, and a Zel7 device with the property task and the generation
// 7 task gets the Zel6 one. So 5 is tried before 6, and 6 before 7.
INSTANTIATE_TEST_SUITE_P(
    Offers, GenerationChoice,
    testing::Values(Offer{"Generation5", Generation::Zel5, std::nullopt, Made::Zel5},
                    Offer{"Generation6", Generation::Zel6, std::nullopt, Made::Zel6},
                    Offer{"Generation7", Generation::Zel7, std::nullopt, Made::Zel7},
                    Offer{"SerialAndPropertyTask", Generation::Zel6,
                          std::vector<InterfaceID>{PropertyTaskId, SerialNumberTaskId}, Made::Zel5},
                    Offer{"OnlyFallbackSerial", Generation::Zel5, std::vector<InterfaceID>{SerialNumberFallbackTaskId},
                          Made::Zel5},
                    Offer{"PropertyTaskAndGeneration7", Generation::Zel7,
                          std::vector<InterfaceID>{Generation7TaskId, PropertyTaskId}, Made::Zel6},
                    Offer{"NoIdentityTask", Generation::Zel6, std::vector<InterfaceID>{}, Made::None}),
    [](const testing::TestParamInfo<Offer>& info) { return info.param.name; });

TEST_F(PropertyManagers, EachGenerationReadsTheSerialNumberUnderItsOwnKey) {
    for (const Generation generation : {Generation::Zel5, Generation::Zel6, Generation::Zel7}) {
        const auto device = plug(generation);
        const auto manager = managerOf(*device);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->getSerialNumber(), serialFor(generation));
        // The key a manager names as its serial number key must also work as an ordinary property
        // key.
        EXPECT_EQ(manager->getStringProperty(manager->serialNumberKey()), serialFor(generation));
    }
}

struct NetworkFailure {
    const char* name;
    Generation generation;
    // Must be the simulator's own name for the operation. For each row it is one that is used
    // while the manager is being chosen or constructed.
    const char* operation;
};

class ManagerNetworkFailures : public PropertyManagers, public testing::WithParamInterface<NetworkFailure> {};

TEST_P(ManagerNetworkFailures, ReachTheCallerWithCodeAndText) {
    const auto device = plug(GetParam().generation);
    // Injected after the device is plugged in, so the failure meets the manager's construction and
    // not the setup.
    simulator.failOperation(GetParam().operation, InjectedCode, InjectedText);
    // No property is read here: making the manager must already raise the failure. The constructor
    // passes it on instead of returning null, which would look like an unsupported node.
    const auto error = raisedBy([&] { managerOf(*device); });
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
}

INSTANTIATE_TEST_SUITE_P(Failures, ManagerNetworkFailures,
                         testing::Values(NetworkFailure{"SupportQuery", Generation::Zel6, "isTaskSupported"},
                                         NetworkFailure{"Zel5Task", Generation::Zel5, "startTask"},
                                         NetworkFailure{"Zel5Reply", Generation::Zel5, "receivePackets"},
                                         NetworkFailure{"Zel6Task", Generation::Zel6, "startTask"},
                                         NetworkFailure{"Zel7Store", Generation::Zel7, "startPropertyTask"}),
                         [](const testing::TestParamInfo<NetworkFailure>& info) { return info.param.name; });

// --- Generation 5 -------------------------------------------------------------------------------

TEST_F(PropertyManagers, Zel5AnswersFromWhatItReadAtConstruction) {
    const auto device = plug(Generation::Zel5);
    Zel5PropertyManager manager(network, device->node(), pacing());
    // The snapshot is compared again at the end. Equal counts show that keys, values and the call
    // for internal properties caused no further exchange with the device.
    const auto exchangesAfterConstruction = device->exchangeCounts();

    EXPECT_EQ(manager.getPropertyKey(0), "SerialNumber");
    EXPECT_EQ(manager.getPropertyKey(1), "HardwareID");
    EXPECT_EQ(manager.getPropertyKey(2), "SoftwareID");
    // An empty key marks the end of the list: three keys take indexes 0 to 2.
    EXPECT_EQ(manager.getPropertyKey(3), "");
    EXPECT_EQ(manager.getSerialNumber(), Serial5);
    // Name and version stay together.
    EXPECT_EQ(manager.getStringProperty("HardwareID"), "Kolvo_v2.0.0");
    EXPECT_EQ(manager.getStringProperty("SoftwareID"), "Rundal_1.4.2");
    EXPECT_EQ(manager.getBinaryProperty("HardwareID"),
              (Bytes{'K', 'o', 'l', 'v', 'o', '_', 'v', '2', '.', '0', '.', '0'}));
    // This generation accepts the request and does nothing, so a caller need not ask which manager
    // it holds.
    EXPECT_NO_THROW(manager.enableInternalProperties());
    EXPECT_EQ(device->exchangeCounts(), exchangesAfterConstruction);
}

TEST_F(PropertyManagers, Zel5RefusesWhatItCannotDo) {
    const auto device = plug(Generation::Zel5);
    Zel5PropertyManager manager(network, device->node(), pacing());
    // Keys are case-sensitive: "serialnumber" does not find "SerialNumber".
    EXPECT_THAT([&] { manager.getStringProperty("serialnumber"); },
                ThrowsMessage<std::runtime_error>("Failed to get property! No such key: serialnumber"));
    EXPECT_THAT([&] { manager.getBinaryProperty("Missing"); },
                ThrowsMessage<std::runtime_error>("Failed to get property! No such key: Missing"));
    // The key exists, so the refusal is about writing as such and not about an unknown key.
    EXPECT_THAT([&] { manager.setStringProperty("HardwareID", "x"); },
                ThrowsMessage<std::runtime_error>("Writing properties is not supported on this device"));
    EXPECT_THAT([&] { manager.setBinaryProperty("HardwareID", Bytes{1}); },
                ThrowsMessage<std::runtime_error>("Writing properties is not supported on this device"));
    EXPECT_THAT([&] { manager.deleteProperty("HardwareID"); },
                ThrowsMessage<std::runtime_error>("Deleting properties is not supported on this device"));
}

TEST_F(PropertyManagers, Zel5WithoutSerialNumberHasNoSuchKey) {
    const auto device = plug(Generation::Zel5);
    // A 19-byte record is not a serial number, and the 12-byte source gives no task object.
    ScriptedTask shortRecord;
    shortRecord.atStart = {Packet{0, Bytes(19, 0x01)}};
    // Both sources are scripted before the manager exists, because it reads them only at
    // construction.
    simulator.scriptTask(*device, SerialNumberTaskId, shortRecord);
    ScriptedTask noTask;
    noTask.nullTask = true;
    simulator.scriptTask(*device, SerialNumberFallbackTaskId, noTask);

    // Construction succeeds without a serial number; the error comes when the number is asked for.
    Zel5PropertyManager manager(network, device->node(), pacing());
    EXPECT_THAT([&] { manager.getSerialNumber(); },
                ThrowsMessage<std::runtime_error>("Failed to get property! No such key: SerialNumber"));
    // The keys close up: the hardware text comes first.
    EXPECT_EQ(manager.getPropertyKey(0), "HardwareID");
    // Two keys are left, so the list now ends at index 2 instead of 3.
    EXPECT_EQ(manager.getPropertyKey(2), "");
}

// --- Generation 6 -------------------------------------------------------------------------------

TEST_F(PropertyManagers, Zel6KeepsOneTaskOpenForAllReads) {
    const auto device = plug(Generation::Zel6);
    {
        // The inner scope destroys the manager before the node's status is read below.
        Zel6PropertyManager manager(network, device->node(), pacing());
        EXPECT_EQ(manager.getSerialNumber(), Serial6);
        EXPECT_EQ(manager.getStringProperty("def/hardV"), "Kolvo_v2.0.0");
        EXPECT_EQ(manager.getBinaryProperty("def/softV"),
                  (Bytes{'R', 'u', 'n', 'd', 'a', 'l', '_', '1', '.', '4', '.', '2'}));
        EXPECT_EQ(manager.getPropertyKey(0), "def/serialN");
        EXPECT_EQ(manager.getPropertyKey(1), "def/hardV");
        // Past the last key the device names an empty one.
        EXPECT_EQ(manager.getPropertyKey(99), "");
        // Three values and three keys were read, yet the task started once.
        EXPECT_EQ(device->taskStarts(PropertyTaskId), 1u);
    }
    // The task ended with the manager.
    std::int32_t status = -1;
    // The status starts at -1, so a call that succeeded without writing it could not pass for the
    // idle 0.
    ASSERT_EQ(network->getNodeStatus(device->node(), &status), 0u);
    EXPECT_EQ(status, 0);
}

TEST_F(PropertyManagers, Zel6KeyRequestCarriesTheIndexLittleEndian) {
    const auto device = plug(Generation::Zel6);
    Zel6PropertyManager manager(network, device->node(), pacing());
    (void)manager.getPropertyKey(0x01020304);
    // The one packet is the key request itself; constructing the manager sent nothing on this
    // task. Four different index bytes make their order visible: 0x04, the lowest, goes first.
    const auto sent = device->hostPackets(PropertyTaskId);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0);
    EXPECT_EQ(sent[0].data, (Bytes{0x04, 0x03, 0x02, 0x01}));
}

struct KeyReply {
    const char* name;
    std::vector<Packet> replies;
    // An empty text is a valid outcome and differs from none, which expects the exception.
    std::optional<std::string> key; // none: "getPropertyKey failed"
};

class Zel6KeyReplies : public PropertyManagers, public testing::WithParamInterface<KeyReply> {};

TEST_P(Zel6KeyReplies, NeedExactlyOneKeyName) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask script;
    // The whole list answers a single request, so TwoPackets delivers both packets to the same
    // getPropertyKey call.
    script.replies = {GetParam().replies};
    // Keeps the task open after the reply, so a failure comes from judging the reply. A task that
    // ended is tested separately below.
    script.endAfterLastReply = false;
    simulator.scriptTask(*device, PropertyTaskId, script);
    Zel6PropertyManager manager(network, device->node(), pacing());
    if (GetParam().key) {
        EXPECT_EQ(manager.getPropertyKey(0), *GetParam().key);
    } else {
        EXPECT_THAT([&] { manager.getPropertyKey(0); }, ThrowsMessage<std::runtime_error>("getPropertyKey failed"));
    }
}

// ZeroTerminated holds five bytes and is read up to its zero, which gives "a/b" and drops the 'x'.
// A type 4 packet with no data is an empty key, not an error. Another type or a second packet
// makes the call fail.
INSTANTIATE_TEST_SUITE_P(Replies, Zel6KeyReplies,
                         testing::Values(KeyReply{"ZeroTerminated", {{4, {'a', '/', 'b', 0, 'x'}}}, "a/b"},
                                         // The key field is 16 bytes: a longer reply is cut there.
                                         KeyReply{"CutAtKeySize", {{4, Bytes(20, 'k')}}, std::string(16, 'k')},
                                         KeyReply{"EmptyData", {{4, {}}}, ""},
                                         KeyReply{"WrongType", {{5, {1}}}, std::nullopt},
                                         KeyReply{"TwoPackets", {{4, {'a', 0}}, {4, {'b', 0}}}, std::nullopt}),
                         [](const testing::TestParamInfo<KeyReply>& info) { return info.param.name; });

TEST_F(PropertyManagers, Zel6KeyRequestRefusedByAnEndedTask) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask endsAtOnce; // no replies: the task ends right after it starts
    simulator.scriptTask(*device, PropertyTaskId, endsAtOnce);
    Zel6PropertyManager manager(network, device->node(), pacing());
    // The message is the same as for a malformed reply, so a caller cannot tell the two cases
    // apart by it.
    EXPECT_THAT([&] { manager.getPropertyKey(0); }, ThrowsMessage<std::runtime_error>("getPropertyKey failed"));
}

TEST_F(PropertyManagers, Zel6MissingTaskObjectIsCantStartTask) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask script;
    script.nullTask = true;
    simulator.scriptTask(*device, PropertyTaskId, script);
    // The task is opened at construction, so a missing task object already fails managerOf and no
    // manager is left to ask.
    EXPECT_THAT([&] { managerOf(*device); }, ThrowsMessage<std::runtime_error>("Can't start task"));
}

TEST_F(PropertyManagers, Zel6WritesHeaderChunksAndClosingChunk) {
    const auto device = plug(Generation::Zel6);
    Bytes value(300);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // 128 is not a multiple of 26, so the chunks begin with different letters ('A', 'Y' and
        // 'W') and a repeated or swapped chunk would be noticed.
        value[i] = static_cast<std::uint8_t>('A' + i % 26);
    }
    {
        Zel6PropertyManager manager(network, device->node(), pacing());
        manager.setBinaryProperty("user/blob", value);
    }
    const auto sent = device->hostPackets(PropertyTaskId);
    // 300 bytes split into 128, 128 and 44, so there are three data chunks between the header and
    // the closing chunk, five packets in all.
    ASSERT_EQ(sent.size(), 5u);
    // The header is a 16-byte key field padded with zeros, then the value's size in four bytes.
    // 300 is 0x012C, so 0x2C comes before 0x01.
    Bytes header(20, 0);
    std::copy_n("user/blob", 9, header.begin());
    header[16] = 0x2C; // 300, little-endian
    header[17] = 0x01;
    EXPECT_EQ(sent[0].type, 1);
    EXPECT_EQ(sent[0].data, header);
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        EXPECT_EQ(sent[1 + chunk].type, 3);
        // A data chunk has the full 128 bytes even when less of the value is left.
        ASSERT_EQ(sent[1 + chunk].data.size(), 128u);
    }
    EXPECT_TRUE(std::equal(value.begin(), value.begin() + 128, sent[1].data.begin()));
    // The third chunk holds the last 44 bytes, then zeros.
    EXPECT_TRUE(std::equal(value.begin() + 256, value.end(), sent[3].data.begin()));
    // The last chunk carries 44 bytes of the value, so 84 zeros fill it up to 128.
    EXPECT_EQ(Bytes(sent[3].data.begin() + 44, sent[3].data.end()), Bytes(84, 0));
    EXPECT_EQ(sent[4].data, Bytes(128, 0));
    // One status reply read after each of the five packets.
    EXPECT_EQ(device->receiveCalls(PropertyTaskId), 5u);
    // The device keeps 300 bytes and not the 384 of three chunks: the header's size tells it where
    // the padding starts.
    EXPECT_EQ(device->properties().at("user/blob"), value);
}

TEST_F(PropertyManagers, Zel6EmptyValueSendsHeaderAndClosingChunkOnly) {
    const auto device = plug(Generation::Zel6);
    {
        Zel6PropertyManager manager(network, device->node(), pacing());
        manager.setStringProperty("user/empty", "");
    }
    const auto sent = device->hostPackets(PropertyTaskId);
    // A value without bytes has no data chunk, but the closing chunk of zeros is still sent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data[16], 0);
    EXPECT_EQ(sent[1].data, Bytes(128, 0));
    // The key is stored with an empty value. Had the write been dropped or taken as a deletion,
    // at() would throw.
    EXPECT_EQ(device->properties().at("user/empty"), Bytes{});
}

TEST_F(PropertyManagers, Zel6KeyOfFifteenBytesIsSentSixteenIsNot) {
    const auto device = plug(Generation::Zel6);
    Zel6PropertyManager manager(network, device->node(), pacing());
    // The key field has 16 bytes, so 15 is the longest key that leaves room for a terminating
    // zero. The write takes three packets: header, one chunk and the closing chunk.
    manager.setStringProperty("user/0123456789", "x"); // 15 bytes
    EXPECT_EQ(device->hostPackets(PropertyTaskId).size(), 3u);
    EXPECT_EQ(device->properties().count("user/0123456789"), 1u);
    // The count stays at three: the key is turned away before a header is sent, and no exception
    // tells the caller.
    manager.setStringProperty("user/0123456789a", "x"); // 16 bytes
    EXPECT_EQ(device->hostPackets(PropertyTaskId).size(), 3u);
}

TEST_F(PropertyManagers, Zel6RefusedWriteEndsSilentlyWithoutTheRest) {
    const auto device = plug(Generation::Zel6);
    Zel6PropertyManager manager(network, device->node(), pacing());
    // The device's identity keys are read-only: the header is answered with status 0.
    EXPECT_NO_THROW(manager.setStringProperty("def/serialN", std::string(200, 'x')));
    // A full write of 200 bytes would take a header, two chunks and a closing chunk. Only the
    // header went out, so the manager reads the status before it goes on. The packets are copied
    // before the next read adds its own.
    const auto sent = device->hostPackets(PropertyTaskId);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 1);
    // The same manager still reads after the refusal, and the value on the device is unchanged.
    EXPECT_EQ(manager.getSerialNumber(), Serial6);
}

TEST_F(PropertyManagers, Zel6InternalPropertiesOpenWithOneRequest) {
    const auto device = plug(Generation::Zel6);
    Zel6PropertyManager manager(network, device->node(), pacing());
    // Before internal properties are enabled the write ends without an exception and stores
    // nothing, so only the device's own properties reveal the outcome.
    manager.setStringProperty("int/secret", "before");
    EXPECT_EQ(device->properties().count("int/secret"), 0u);
    manager.enableInternalProperties();
    manager.setStringProperty("int/secret", "after");
    EXPECT_EQ(device->properties().at("int/secret"), (Bytes{'a', 'f', 't', 'e', 'r'}));
    const auto sent = device->hostPackets(PropertyTaskId);
    const auto enable = std::find_if(sent.begin(), sent.end(), [](const auto& packet) { return packet.type == 6; });
    // Guards the iterator, which is dereferenced next.
    ASSERT_NE(enable, sent.end());
    EXPECT_EQ(enable->data, Bytes{0});
    // Enabling internal properties does not make deletion available; this manager refuses it in
    // either state.
    EXPECT_THAT([&] { manager.deleteProperty("int/secret"); },
                ThrowsMessage<std::runtime_error>("Deleting properties is not implemented on this device"));
}

// --- Generation 7 -------------------------------------------------------------------------------

TEST_F(PropertyManagers, Zel7PassesEveryOperationToThePropertyStore) {
    const auto device = plug(Generation::Zel7);
    Zel7PropertyManager manager(network, device->node(), pacing());
    EXPECT_EQ(manager.getStringProperty("sys/HardwareName"), "Kolvo");
    EXPECT_EQ(manager.getPropertyKey(0), "sys/HardwareSerialNumber");
    manager.setStringProperty("user/site", "bench 4");
    // Zeros inside and at the end of the value must survive, so binary values cannot be handled as
    // zero-terminated text.
    manager.setBinaryProperty("user/blob", Bytes{0, 1, 2, 0});
    EXPECT_EQ(manager.getStringProperty("user/site"), "bench 4");
    EXPECT_EQ(manager.getBinaryProperty("user/blob"), (Bytes{0, 1, 2, 0}));
    manager.deleteProperty("user/site");
    EXPECT_EQ(device->properties().count("user/site"), 0u);
    manager.enableInternalProperties();
    manager.setStringProperty("int/calibration", "7");
    EXPECT_EQ(device->properties().at("int/calibration"), Bytes{'7'});
    // The device's own refusals arrive as its errors.
    const auto refused = raisedBy([&] { manager.setStringProperty("sys/HardwareName", "x"); });
    EXPECT_EQ(refused.code, Simulator::ErrorCodes::AccessDenied);
}

TEST_F(PropertyManagers, Zel7WithoutPropertyStoreFailsEachOperation) {
    DeviceConfig config = deviceOf(Generation::Zel7, Serial7);
    config.offersPropertyStore = false;
    const auto device = plug(config);
    // Making the manager succeeds even without a store. This differs from a failing
    // startPropertyTask call, which already stops construction.
    const auto manager = managerOf(*device);
    ASSERT_NE(manager, nullptr);
    // The missing store is reported by the operation that needs it, and with the same text for
    // reading and for enabling internal properties.
    EXPECT_THAT([&] { manager->getSerialNumber(); },
                ThrowsMessage<std::runtime_error>("The device gave no property task"));
    EXPECT_THAT([&] { manager->enableInternalProperties(); },
                ThrowsMessage<std::runtime_error>("The device gave no property task"));
}

TEST_F(PropertyManagers, Zel7StoreWithoutInternalPropertiesRefusesToOpenThem) {
    DeviceConfig config = deviceOf(Generation::Zel7, Serial7);
    config.offersInternalProperties = false;
    const auto device = plug(config);
    Zel7PropertyManager manager(network, device->node(), pacing());
    // Ordinary properties keep working; only the request for the internal ones is refused.
    EXPECT_EQ(manager.getSerialNumber(), Serial7);
    EXPECT_THAT([&] { manager.enableInternalProperties(); },
                ThrowsMessage<std::runtime_error>("The device's property task does not offer internal properties"));
}

// --- Destruction waits for an idle node ---------------------------------------------------------

TEST_F(PropertyManagers, DroppingAManagerWaitsWhileTheNodeIsBusy) {
    for (const Generation generation : {Generation::Zel5, Generation::Zel6, Generation::Zel7}) {
        // Lines and pauses add up over the whole test, so both are emptied before the next
        // generation is measured.
        out.str("");
        pauses.clear();
        const auto device = plug(generation);
        auto manager = managerOf(*device);
        ASSERT_NE(manager, nullptr);
        // Set after the manager is made, so the three busy answers are left for its destruction.
        device->reportBusyFor(3);
        // Drops the last reference, which runs the destructor and its wait on this thread; the
        // records can be compared right after.
        manager.reset();
        EXPECT_EQ(out.str(), "Wait\nWait\nWait\n") << static_cast<int>(generation);
        // Each busy answer costs one "Wait" line and one 10 ms pause. These are the lengths asked
        // for: the fixture really sleeps at most 1 ms each time.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(10)));
    }
}

TEST_F(PropertyManagers, NodeStatusErrorEndsTheWaitQuietly) {
    const auto device = plug(Generation::Zel6);
    auto manager = managerOf(*device);
    // With so many busy answers, a wait that ignored the error would leave "Wait" lines behind.
    device->reportBusyFor(1000);
    simulator.failOperation("getNodeStatus", InjectedCode, InjectedText);
    // The error must be handled inside the destructor, since an exception leaving a destructor
    // normally ends the program.
    EXPECT_NO_THROW(manager.reset());
    EXPECT_EQ(out.str(), "");
}

TEST_F(PropertyManagers, NodeThatLeftIsNotWaitedFor) {
    const auto device = plug(Generation::Zel7);
    auto manager = managerOf(*device);
    // The node leaves while the manager still holds its handle, so the destructor's wait meets a
    // node that is gone and must end without a line or an exception.
    simulator.unplug(*device);
    EXPECT_NO_THROW(manager.reset());
    EXPECT_EQ(out.str(), "");
}

} // namespace
