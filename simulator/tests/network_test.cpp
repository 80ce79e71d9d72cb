/*
 * Exercises the simulated network apart from one generation's protocol: which devices a host sees,
 * how failures are injected and counted, how status and change counter behave, and how waiting
 * calls end. A test configures and plugs devices on a SimulatedNetwork, opens one or more network
 * interfaces on it, and acts from both sides, as the host through the interface and as the test
 * through the simulator. Call counts and injected failures belong to the simulator and are shared
 * by the networks opened on it. Tests that could block wait with a time limit, so an error shows
 * as a failure and not as a hang. The last part covers the generation-7 property store.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/simulator/detail/bus.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;

namespace {

DeviceConfig device(std::string serial, Generation generation = Generation::Zel7) {
    return kolvo(generation, std::move(serial));
}

std::uint32_t changeCountOf(const InterfacePtr<INetwork>& network) {
    std::uint32_t count = 0;
    // A failed result becomes an exception with code and text, which raisedBy() catches in the
    // failure tests.
    raiseOnFailure(network, network->getChangeCount(&count));
    return count;
}

TEST(Network, EveryAppearanceGetsAFreshHandleAndChangesTheCounter) {
    SimulatedNetwork simulator;
    auto network = simulator.open();
    // With no device plugged yet the counter stands at 0, and the network can be opened before the
    // first device appears.
    EXPECT_EQ(changeCountOf(network), 0u);
    EXPECT_TRUE(nodesOf(network).empty());

    auto first = simulator.plug(device("A"));
    std::set<NodeHandle> seen{first->node()};
    std::uint32_t last = changeCountOf(network);
    EXPECT_NE(last, 0u);
    // Each round makes two changes, one for leaving and one for returning. The test requires only
    // that the value differs from the last one seen, not by how much.
    for (int round = 0; round < 3; ++round) {
        simulator.unplug(*first);
        EXPECT_TRUE(nodesOf(network).empty());
        EXPECT_NE(changeCountOf(network), last);
        last = changeCountOf(network);
        simulator.replug(*first);
        EXPECT_NE(changeCountOf(network), last);
        last = changeCountOf(network);
        EXPECT_NE(first->node(), 0u);
        // insert() reports false for a handle that is already in the set, so a reused handle fails
        // here even if it was given out several rounds ago.
        EXPECT_TRUE(seen.insert(first->node()).second) << "handle reused";
    }
    auto second = simulator.plug(device("B"));
    EXPECT_TRUE(seen.insert(second->node()).second);
    // The unplugged handles are gone from the list; each device appears once, under its latest
    // handle.
    EXPECT_EQ(nodesOf(network), (std::vector<NodeHandle>{first->node(), second->node()}));
}

TEST(Network, FiltersSelectVendorAndProduct) {
    SimulatedNetwork simulator;
    auto family1 = device("A");
    family1.productId = 7;
    auto family2 = device("B");
    family2.vendorId = Quorvane::UsbIds::FamilyVendorId2;
    auto stranger = device("C");
    stranger.vendorId = 0x1234;
    const NodeHandle a = simulator.plug(family1)->node();
    const NodeHandle b = simulator.plug(family2)->node();
    const NodeHandle c = simulator.plug(stranger)->node();

    // No filter at all lets each device through, the stranger included.
    EXPECT_EQ(nodesOf(simulator.open()), (std::vector<NodeHandle>{a, b, c}));
    // Product id 0 matches each product, which is why the first device passes although its product
    // id is 7.
    const std::vector<UsbDeviceFilter> family{{Quorvane::UsbIds::FamilyVendorId1, 0},
                                              {Quorvane::UsbIds::FamilyVendorId2, 0}};
    auto filtered = simulator.open(family);
    EXPECT_EQ(nodesOf(filtered), (std::vector<NodeHandle>{a, b}));
    // A filter does more than shorten the list: a valid handle of a device that was filtered out
    // is unknown to this network.
    EXPECT_EQ(raisedBy([&] { nodeStatus(filtered, c); }).code, ErrorCodes::NodeNotPresent);
    // A product id other than 0 must match exactly: 7 finds the first device, and 8 finds none.
    EXPECT_EQ(nodesOf(simulator.open({{Quorvane::UsbIds::FamilyVendorId1, 7}})), std::vector<NodeHandle>{a});
    EXPECT_TRUE(nodesOf(simulator.open({{Quorvane::UsbIds::FamilyVendorId1, 8}})).empty());
}

TEST(Network, DevicesMayShareASerialNumber) {
    SimulatedNetwork simulator;
    simulator.plug(device("SAME"));
    simulator.plug(device("SAME"));
    auto network = simulator.open();
    const auto nodes = nodesOf(network);
    // The serial number does not identify a device to the simulator. Both stay separate nodes,
    // each with its own handle.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareSerialNumber"), "SAME");
    EXPECT_EQ(stringProperty(network, nodes[1], "sys/HardwareSerialNumber"), "SAME");
}

TEST(Network, PlugInDelay) {
    SimulatedNetwork simulator;
    auto config = device("A");
    // With a delay, plug() can return before the device is present, so the test waits before it
    // asks for the handle or lists the nodes. Bounded limits that wait.
    config.timing.plugInDelay = std::chrono::milliseconds(20);
    auto late = simulator.plug(config);
    EXPECT_TRUE(late->waitUntilPresent(Bounded));
    EXPECT_EQ(nodesOf(simulator.open()), std::vector<NodeHandle>{late->node()});
}

// An operation's name with a way to trigger it. The call must reach the named operation exactly
// once and raise when it fails, because the tests compare the number of calls and the error.
struct Failing {
    const char* operation;
    std::function<void(const InterfacePtr<INetwork>&, NodeHandle)> call;
};

class InjectedFailure : public ::testing::TestWithParam<Failing> {};

TEST_P(InjectedFailure, ReachesTheCallerWithCodeAndText) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator.plug(device("A"))->node();
    auto network = simulator.open();
    const std::string operation = GetParam().operation;
    // Arguments are the operation, the code, the text and how many calls are to fail.
    simulator.failOperation(operation, 0x80041234, "injected " + operation, 1);
    const auto error = raisedBy([&] { GetParam().call(network, node); });
    EXPECT_EQ(error.code, 0x80041234u);
    EXPECT_EQ(error.message, "injected " + operation);
    EXPECT_EQ(simulator.operationCalls(operation), 1u) << "the failed call counts";
    // raisedBy() gives code 0 when nothing was raised, so this also shows that the call works
    // again.
    EXPECT_EQ(raisedBy([&] { GetParam().call(network, node); }).code, 0u) << "only once";
    EXPECT_EQ(simulator.operationCalls(operation), 2u);
}

TEST_P(InjectedFailure, CanBeAimedAtALaterCall) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator.plug(device("A"))->node();
    auto network = simulator.open();
    const std::string operation = GetParam().operation;
    GetParam().call(network, node); // before the failure is installed: not counted for it
    // The last two arguments mean one failure after letting one call through. Counted from here,
    // the first call passes, the second fails and the third passes.
    simulator.failOperation(operation, 0x80041234, "second", 1, 1);
    EXPECT_EQ(raisedBy([&] { GetParam().call(network, node); }).code, 0u);
    EXPECT_EQ(raisedBy([&] { GetParam().call(network, node); }).message, "second");
    EXPECT_EQ(raisedBy([&] { GetParam().call(network, node); }).code, 0u);
    // The total includes the call made before the failure was installed: 1 + 3 = 4.
    EXPECT_EQ(simulator.operationCalls(operation), 4u);
}

// The operation names double as test names. Operations on a task or a store need a few steps
// first, and those steps use other operations, so the count for the named one stays at one a run.
INSTANTIATE_TEST_SUITE_P(
    Operations, InjectedFailure,
    ::testing::Values(
        Failing{"getChangeCount", [](auto& n, NodeHandle) { changeCountOf(n); }},
        Failing{"getNodes", [](auto& n, NodeHandle) { nodesOf(n); }},
        Failing{"getNodeStatus", [](auto& n, NodeHandle node) { nodeStatus(n, node); }},
        Failing{"isTaskSupported", [](auto& n, NodeHandle node) { supports(n, node, Generation7TaskId); }},
        Failing{"startTask", [](auto& n, NodeHandle node) { startTask(n, node, SetKeyTaskId); }},
        Failing{"nodeGetStringProperty", [](auto& n, NodeHandle node) { stringProperty(n, node, "sys/HardwareName"); }},
        Failing{"startPropertyTask",
                [](auto& n, NodeHandle node) {
                    // The store is local, so it is released when the lambda returns and the next
                    // run starts a new one.
                    InterfacePtr<IPropertyCotask> store;
                    raiseOnFailure(n, n->startPropertyTask(node, store.put()));
                }},
        Failing{
            "sendPacket",
            [](auto& n, NodeHandle node) { send(startTask(n, node, SetKeyTaskId), 0, std::vector<std::uint8_t>(32)); }},
        Failing{"receivePackets",
                [](auto& n, NodeHandle node) {
                    auto task = startTask(n, node, SetKeyTaskId);
                    // A packet is sent first so that there is a reply to receive; otherwise the
                    // call would wait.
                    send(task, 0, std::vector<std::uint8_t>(32));
                    receive(task);
                }},
        Failing{"setBinaryProperty",
                [](auto& n, NodeHandle node) {
                    InterfacePtr<IPropertyCotask> store;
                    // Starting the store has to succeed for the failure to be met in
                    // setBinaryProperty, the operation this row is about.
                    raiseOnFailure(n, n->startPropertyTask(node, store.put()));
                    const std::vector<std::uint8_t> data{1};
                    raiseOnFailure(store, store->setBinaryProperty(inArray("f.bin"), inArray(data)));
                }}),
    [](const auto& info) { return std::string(info.param.operation); });

TEST(Network, UnknownOperationCannotBeMadeToFailOrCounted) {
    SimulatedNetwork simulator;
    // The name lacks its final s. Throwing here keeps a misspelled name from giving a test whose
    // failure does not happen or whose count stays at zero.
    EXPECT_THROW(simulator.failOperation("getNode", 1, "typo"), std::invalid_argument);
    EXPECT_THROW(simulator.operationCalls("getNode"), std::invalid_argument);
}

// Which of five getNodes calls fail, for a failure installed with `times` and `afterCalls`.
struct Aim {
    const char* name;
    // How many calls fail; -1 means each one from the starting point on, and 0 means none.
    int times;
    // How many calls pass first, counted from the installation.
    std::uint32_t afterCalls;
    std::vector<bool> fails;
};

class AimedFailure : public ::testing::TestWithParam<Aim> {};

TEST_P(AimedFailure, FailsExactlyTheCallsAimedAt) {
    SimulatedNetwork simulator;
    auto network = simulator.open();
    simulator.failOperation("getNodes", 0x80004005, "aimed", GetParam().times, GetParam().afterCalls);
    std::vector<bool> fails;
    for (int call = 0; call < 5; ++call) {
        // Each outcome is recorded instead of checked at once, so a mismatch prints the whole
        // pattern of five calls.
        fails.push_back(raisedBy([&] { nodesOf(network); }).code != 0);
    }
    EXPECT_EQ(fails, GetParam().fails);
    EXPECT_EQ(simulator.operationCalls("getNodes"), 5u);
    // Each operation has its own counter; listing the nodes does not touch the others.
    EXPECT_EQ(simulator.operationCalls("getChangeCount"), 0u);
}

// FourthAndFifth lets three calls pass and fails the next two. BeyondTheCalls lets five pass and
// would fail the sixth, which is not made, so nothing fails.
INSTANTIATE_TEST_SUITE_P(Calls, AimedFailure,
                         ::testing::Values(Aim{"NextCall", 1, 0, {true, false, false, false, false}},
                                           Aim{"ThirdCall", 1, 2, {false, false, true, false, false}},
                                           Aim{"FromTheSecondOn", -1, 1, {false, true, true, true, true}},
                                           Aim{"FourthAndFifth", 2, 3, {false, false, false, true, true}},
                                           Aim{"NoTimes", 0, 0, {false, false, false, false, false}},
                                           Aim{"BeyondTheCalls", 1, 5, {false, false, false, false, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Network, AnotherFailureReplacesTheFirstAndClearingEndsBoth) {
    SimulatedNetwork simulator;
    auto network = simulator.open();
    // This one would leave three calls alone and then fail without end. The second failure starts
    // at once, and after clearing neither may show up again.
    simulator.failOperation("getNodes", 1, "first", -1, 3);
    simulator.failOperation("getNodes", 2, "second", -1);
    EXPECT_EQ(raisedBy([&] { nodesOf(network); }).message, "second");
    simulator.clearFailures();
    EXPECT_EQ(raisedBy([&] { nodesOf(network); }).code, 0u);
}

TEST(Network, CallsOfEveryNetworkObjectAreCounted) {
    SimulatedNetwork simulator;
    auto first = simulator.open();
    auto second = simulator.open();
    changeCountOf(first);
    changeCountOf(second);
    nodesOf(second);
    // Called directly and not through the helper, because the result code itself is checked. With
    // the two calls above this makes three.
    EXPECT_EQ(first->getChangeCount(nullptr), ExceptionCodes::InvalidPointer);
    EXPECT_EQ(simulator.operationCalls("getChangeCount"), 3u) << "a refused call counts too";
    EXPECT_EQ(simulator.operationCalls("getNodes"), 1u);
}

// --- busy polls ---

TEST(Network, BusyPollsAnswerOneThenTheRealState) {
    SimulatedNetwork simulator;
    auto config = device("A", Generation::Zel6);
    // The first two polls answer 1 although no task runs, and the third gives the real status 0.
    config.faults.busyPolls = 2;
    auto busy = simulator.plug(config);
    auto network = simulator.open();
    const NodeHandle node = busy->node();
    EXPECT_EQ(nodeStatus(network, node), 1) << "from the plug-in count";
    EXPECT_EQ(nodeStatus(network, node), 1);
    EXPECT_EQ(nodeStatus(network, node), 0);

    // A new count can be set while the device is plugged. Three busy polls are followed by the
    // real 0.
    busy->reportBusyFor(3);
    std::vector<std::int32_t> statuses;
    for (int poll = 0; poll < 4; ++poll) {
        statuses.push_back(nodeStatus(network, node));
    }
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{1, 1, 1, 0}));

    // Afterwards a real task shows again; a new count replaces what was left.
    auto task = startTask(network, node, PropertyTaskId);
    // The count has run out, so this 1 comes from the running task.
    EXPECT_EQ(nodeStatus(network, node), 1);
    busy->reportBusyFor(5);
    // Replaces the 5. If the counts were added, or the larger one were kept, the second poll below
    // would still answer 1.
    busy->reportBusyFor(1);
    // Released before polling, so that the next 1 can come only from the count.
    task = nullptr;
    EXPECT_EQ(nodeStatus(network, node), 1);
    EXPECT_EQ(nodeStatus(network, node), 0);
}

TEST(Network, BusyPollsBelongToTheirDevice) {
    SimulatedNetwork simulator;
    auto busy = simulator.plug(device("A"));
    auto idle = simulator.plug(device("B"));
    auto network = simulator.open();
    busy->reportBusyFor(1);
    // The idle device is polled first, which shows that its poll neither sees nor uses up the
    // other's count.
    EXPECT_EQ(nodeStatus(network, idle->node()), 0);
    EXPECT_EQ(nodeStatus(network, busy->node()), 1);
    // A failed poll consumes none.
    busy->reportBusyFor(1);
    simulator.failOperation("getNodeStatus", 0x80004005, "poll failed", 1);
    EXPECT_EQ(raisedBy([&] { nodeStatus(network, busy->node()); }).message, "poll failed");
    // The count was 1, so this answer proves that the failed poll left it untouched.
    EXPECT_EQ(nodeStatus(network, busy->node()), 1);
}

// --- the change counter ---

// Hosts re-read the counter in a tight loop; it must answer without the bus lock, so holding that
// lock elsewhere (as the simulator thread and every device exchange do) never holds it up.
TEST(Network, ChangeCountTakesNoBusLock) {
    SimulatedNetwork simulator;
    simulator.plug(device("A"));
    auto network = simulator.open();
    // The futures are declared before the lock because locals are destroyed in reverse order. If
    // an assertion returns early, the lock is released first. The destructor of a std::async
    // future then waits for its thread, which would hang if that thread were blocked on a lock
    // still held here.
    std::future<std::uint32_t> count;
    std::future<Exception> failed;
    std::unique_lock held(simulator.bus()->mutex); // released before the futures are waited for
    count = std::async(std::launch::async, [&] { return changeCountOf(network); });
    // The wait is limited, so a counter that does need the lock gives this message and not a hang.
    ASSERT_EQ(count.wait_for(Bounded), std::future_status::ready) << "getChangeCount waited for the bus lock";
    // One device was plugged, which is one change.
    EXPECT_EQ(count.get(), 1u);
    // Read while this very thread holds the lock, so the simulator's own accessor must do without
    // it as well.
    EXPECT_EQ(simulator.changeCount(), 1u);
    // An injected failure does not take it either.
    simulator.failOperation("getChangeCount", 0x80004005, "busy", 1);
    // Runs on another thread for the same reason as above: the failing path has to finish while
    // the lock is held here.
    failed = std::async(std::launch::async, [&] { return raisedBy([&] { changeCountOf(network); }); });
    ASSERT_EQ(failed.wait_for(Bounded), std::future_status::ready);
    EXPECT_EQ(failed.get().message, "busy");
}

TEST(Network, ReceiveWaitsForTheReplyOfASlowDevice) {
    SimulatedNetwork simulator;
    auto config = device("K", Generation::Zel6);
    // The other tests leave the timing as kolvo() sets it; this one needs a device whose reply
    // takes time.
    config.timing = Timing::usbFullSpeed();
    const NodeHandle node = simulator.plug(config)->node();
    auto network = simulator.open();
    auto task = startTask(network, node, PropertyTaskId);
    std::vector<std::uint8_t> key(16, 0);
    // The key has 11 characters; the remaining five bytes of the 16-byte field stay zero.
    std::copy_n("def/serialN", 11, key.begin());
    ASSERT_TRUE(send(task, 2, key));
    const auto batch = receive(task); // blocks until the device acted, one exchange later
    ASSERT_FALSE(batch.empty());
    // Type 1 is the packet that announces the value's size, and it comes first in the answer to a
    // request of type 2.
    EXPECT_EQ(batch[0].type, 1);
}

TEST(Network, UnplugEndsAWaitingReceive) {
    SimulatedNetwork simulator;
    auto property6 = simulator.plug(device("K", Generation::Zel6));
    auto network = simulator.open();
    auto task = startTask(network, property6->node(), PropertyTaskId);
    // Runs on its own thread because it blocks: no request was sent, so no reply will end it.
    // Whether the unplug happens before or after the wait begins, the result must be an empty
    // batch.
    auto waiting = std::async(std::launch::async, [&] { return receive(task); });
    simulator.unplug(*property6);
    ASSERT_EQ(waiting.wait_for(Bounded), std::future_status::ready);
    EXPECT_TRUE(waiting.get().empty());
    // A task whose device has left refuses the packet with false and raises nothing.
    EXPECT_FALSE(send(task, 2, std::vector<std::uint8_t>(16)));
}

TEST(Network, ShutdownEndsTasksAndRefusesCalls) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator.plug(device("K", Generation::Zel6))->node();
    auto network = simulator.open();
    auto task = startTask(network, node, PropertyTaskId);
    // Nothing was sent to the task, so only the shutdown can end this wait.
    auto waiting = std::async(std::launch::async, [&] { return receive(task); });
    simulator.shutdown();
    ASSERT_EQ(waiting.wait_for(Bounded), std::future_status::ready);
    EXPECT_TRUE(waiting.get().empty());
    // The host still holds the network object, and it stays callable: calls raise NetworkClosed
    // with a text.
    const auto error = raisedBy([&] { nodesOf(network); });
    EXPECT_EQ(error.code, ErrorCodes::NetworkClosed);
    EXPECT_EQ(error.message, "The simulated device network has been shut down");
}

TEST(Network, NullArgumentsAreRefused) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator.plug(device("A"))->node();
    auto network = simulator.open();
    // The interface is called directly in this test, since the refusal is the returned code and no
    // helper should turn it into an exception.
    EXPECT_EQ(network->getChangeCount(nullptr), ExceptionCodes::InvalidPointer);
    Bool supported = False;
    EXPECT_EQ(network->isTaskSupported(node, nullptr, &supported), ExceptionCodes::InvalidPointer);
    auto task = startTask(network, node, SetKeyTaskId);
    Bool accepted = False;
    EXPECT_EQ(task->sendPacket(nullptr, &accepted), ExceptionCodes::InvalidPointer);
    // A packet that claims four bytes but points to no data. Checking the packet pointer alone
    // would not catch it.
    TaskPacket noData{0, nullptr, 4};
    EXPECT_EQ(task->sendPacket(&noData, &accepted), ExceptionCodes::InvalidPointer);
}

// --- generation-7 property store ---

class PropertyStore : public ::testing::Test {
  protected:
    void SetUp() override { open(device("P7")); }

    // Can be called again inside a test. It then plugs one more device and replaces the device,
    // network and store held here, while the earlier device stays plugged in.
    void open(DeviceConfig config) {
        simulated = simulator.plug(std::move(config));
        network = simulator.open();
        // Raises if the start fails. A device without a store counts as success and leaves the
        // pointer null, so tests of such devices check it themselves.
        raiseOnFailure(network, network->startPropertyTask(simulated->node(), store.put()));
    }

    // A missing key raises, so it cannot be mistaken for an empty value.
    std::vector<std::uint8_t> binary(const std::string& key) {
        std::vector<std::uint8_t> value;
        raiseOnFailure(store, store->getBinaryProperty(inArray(key), outArray(value)));
        return value;
    }

    void setBinary(const std::string& key, const std::vector<std::uint8_t>& value) {
        raiseOnFailure(store, store->setBinaryProperty(inArray(key), inArray(value)));
    }

    // An index past the last key gives an empty string and not an error.
    std::string keyAt(std::uint32_t index) {
        std::string key;
        raiseOnFailure(store, store->getPropertyKey(index, outArray(key)));
        return key;
    }

    // The store is declared last and so is released first, before the network and the simulator it
    // came from.
    SimulatedNetwork simulator;
    std::shared_ptr<SimulatedDevice> simulated;
    InterfacePtr<INetwork> network;
    InterfacePtr<IPropertyCotask> store;
};

TEST_F(PropertyStore, BinaryValuesRoundTripWithZeroBytes) {
    // Zeros at the start, in the middle and at the end: a value handled as terminated text would
    // lose bytes.
    const std::vector<std::uint8_t> file{0, 1, 0, 255, 0};
    setBinary("config.bin", file);
    EXPECT_EQ(binary("config.bin"), file);
    // Looks at the device itself, so that the store is not checked only against its own answer.
    EXPECT_EQ(simulated->properties().at("config.bin"), file);
    std::string text;
    raiseOnFailure(store, store->setStringProperty(inArray("note"), inArray("hello")));
    raiseOnFailure(store, store->getStringProperty(inArray("note"), outArray(text)));
    EXPECT_EQ(text, "hello");
    // A value written through the store is also visible to the network's plain string property
    // call.
    EXPECT_EQ(stringProperty(network, simulated->node(), "note"), "hello");
}

TEST_F(PropertyStore, IdentityKeysAreReadOnly) {
    std::string serial;
    // Reading an identity key through the store is allowed; the refusals below concern changes.
    raiseOnFailure(store, store->getStringProperty(inArray("sys/HardwareSerialNumber"), outArray(serial)));
    EXPECT_EQ(serial, "P7");
    const auto error = raisedBy([&] { setBinary("sys/HardwareName", {1}); });
    EXPECT_EQ(error.code, ErrorCodes::AccessDenied);
    EXPECT_EQ(error.message, "Property sys/HardwareName is read-only");
    // Deleting would change the identity just as writing would, so it is refused with the same
    // code.
    EXPECT_EQ(store->deleteProperty(inArray("sys/HardwareName")), ErrorCodes::AccessDenied);
}

TEST_F(PropertyStore, InternalKeysNeedEnablingOnThatStore) {
    EXPECT_EQ(raisedBy([&] { setBinary("int/calib", {1}); }).code, ErrorCodes::AccessDenied);
    // The second interface belongs to the same store object. Enabling through it therefore unlocks
    // the writes made through the first.
    auto internal = store.queryInterface<IInternalPropertyCotask>();
    ASSERT_TRUE(internal);
    raiseOnFailure(internal, internal->enableInternalProperties());
    setBinary("int/calib", {1});
    EXPECT_EQ(binary("int/calib"), std::vector<std::uint8_t>{1});

    // A new store starts locked again.
    InterfacePtr<IPropertyCotask> another;
    // Opened on the same device while the unlocked store is still in use: the permission belongs
    // to the store, not to the device.
    raiseOnFailure(network, network->startPropertyTask(simulated->node(), another.put()));
    const std::vector<std::uint8_t> value{2};
    EXPECT_EQ(another->setBinaryProperty(inArray("int/calib"), inArray(value)), ErrorCodes::AccessDenied);
}

TEST_F(PropertyStore, KeysEnumerateAndDelete) {
    setBinary("a.bin", {1});
    EXPECT_EQ(keyAt(0), "sys/HardwareSerialNumber");
    // The identity keys take indexes 0 to 7, so the first stored key is number 8 and index 9 is
    // past the end.
    EXPECT_EQ(keyAt(8), "a.bin");
    EXPECT_EQ(keyAt(9), "");
    raiseOnFailure(store, store->deleteProperty(inArray("a.bin")));
    // The list closes up after the deletion, and the former index of the key is now past the end.
    EXPECT_EQ(keyAt(8), "");
    const auto error = raisedBy([&] { raiseOnFailure(store, store->deleteProperty(inArray("a.bin"))); });
    // Deleting a key twice is an error, and so is reading a deleted one.
    EXPECT_EQ(error.code, ErrorCodes::NotFound);
    EXPECT_EQ(raisedBy([&] { binary("a.bin"); }).message, "No property named a.bin");
}

TEST_F(PropertyStore, FailsAfterTheDeviceLeft) {
    // The store object outlives the device. Calls on it must then fail with the code for a missing
    // node, even for an identity key that was readable before.
    simulator.unplug(*simulated);
    const auto error = raisedBy([&] { binary("sys/HardwareName"); });
    EXPECT_EQ(error.code, ErrorCodes::NodeNotPresent);
}

TEST_F(PropertyStore, OfferingsCanBeWithdrawn) {
    auto noInternal = device("P7b");
    noInternal.offersInternalProperties = false;
    open(noInternal);
    ASSERT_TRUE(store);
    // The store works without the extra interface; the query answers with a null pointer, which a
    // host has to check before enabling.
    EXPECT_FALSE(store.queryInterface<IInternalPropertyCotask>());

    auto noStore = device("P7c");
    noStore.offersPropertyStore = false;
    open(noStore);
    // open() did not raise, so the start counted as a success. It also replaced the store of the
    // device before, which is why the pointer is null now.
    EXPECT_FALSE(store);
}

} // namespace
