// The trace's call vocabulary: one entry per call, and the traits the replay relies on.
#include <quorvane/device_trace/call_kinds.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

using namespace Quorvane::DeviceTrace;

namespace {

TEST(CallVocabulary, NamesEachCallOnce) {
    std::set<std::tuple<std::string, std::string, bool>> seen;
    for (const CallTraits& call : callVocabulary()) {
        EXPECT_TRUE(seen.emplace(call.interfaceName, call.slot, call.toHost).second)
            << call.interfaceName << "." << call.slot;
        EXPECT_EQ(traitsOf(call.interfaceName, call.slot, call.toHost), &call)
            << call.interfaceName << "." << call.slot;
    }
    EXPECT_EQ(traitsOf("INetwork", "flashEverything", false), nullptr);
    // The host's packet to a device side and the device's packet to the host are different calls.
    EXPECT_EQ(traitsOf("IDataReceiver", "receivePacket", false)->kind, CallKind::HostPacket);
    EXPECT_EQ(traitsOf("IDataReceiver", "receivePacket", true)->kind, CallKind::DevicePacket);
    // Either side may ask for another interface.
    EXPECT_EQ(traitsOf("IDataReceiver", "queryInterface", true)->kind, CallKind::ReceiverQuery);
}

struct Expected {
    const char* interfaceName;
    const char* slot;
    bool poll;
    bool readOnly;
    bool listsNodes;
};

class CallTraitsOf : public testing::TestWithParam<Expected> {};

TEST_P(CallTraitsOf, AreWhatTheReplayReliesOn) {
    const Expected& expected = GetParam();
    const CallTraits* traits = traitsOf(expected.interfaceName, expected.slot, false);
    ASSERT_NE(traits, nullptr);
    EXPECT_EQ(traits->poll, expected.poll);
    EXPECT_EQ(traits->readOnly, expected.readOnly);
    EXPECT_EQ(traits->listsNodes, expected.listsNodes);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallTraitsOf,
                         testing::Values(Expected{"INetwork", "getChangeCount", true, true, true},
                                         Expected{"INetwork", "getNodes", true, true, true},
                                         Expected{"INetwork", "getNodeStatus", true, true, false},
                                         Expected{"INetwork", "isTaskSupported", true, true, false},
                                         Expected{"INetwork", "nodeGetStringProperty", true, true, false},
                                         Expected{"INetwork", "startTask", false, false, false},
                                         Expected{"ICotask", "sendPacket", false, false, false},
                                         Expected{"IPropertyCotask", "getStringProperty", false, true, false},
                                         Expected{"IPropertyCotask", "setStringProperty", false, false, false},
                                         Expected{"IDataReceiver", "receivePacket", false, false, false}),
                         [](const testing::TestParamInfo<Expected>& info) { return std::string(info.param.slot); });

TEST(ReadingTasks, AreTheIdentityAndPropertyReadersAlone) {
    for (const char* task : {"SerialNumberTaskId", "SerialNumberFallbackTaskId", "HardwareInfoTaskId",
                             "SoftwareInfoTaskId", "PropertyTaskId", "Generation7TaskId"}) {
        EXPECT_TRUE(isReadingTask(task)) << task;
    }
    for (const char* task : {"EnterBootloaderTaskId", "FirmwareTask128Id", "WriteMemoryTaskId", "SetKeyTaskId", ""}) {
        EXPECT_FALSE(isReadingTask(task)) << task;
    }
}

} // namespace
