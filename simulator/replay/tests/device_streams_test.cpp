// A trace's calls by device: each device's changing calls as its stream, the reads looked up by
// what was asked and answered as the device was at its place.
#include <quorvane/device_trace/trace_analysis.h>
#include <quorvane/simulator/replay/device_streams.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Simulator::Replay;
using DeviceTrace::Trace;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

std::string line(int seq, const std::string& members) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"t":)" + std::to_string(seq * 1000) + R"(,"us":10,"thread":)" +
           std::to_string(seq % 3) + "," + members + R"(,"result":"0x00000000"})" + "\n";
}

std::string serial(int seq, int node, const std::string& value) {
    return line(seq, R"("if":"INetwork","slot":"nodeGetStringProperty","obj":1,"node":)" + std::to_string(node) +
                         R"(,"key":"SerialNumber","value":")" + value + R"(")");
}

std::string start(int seq, int node, const std::string& task, int object) {
    return line(seq, R"("if":"INetwork","slot":"startTask","obj":1,"node":)" + std::to_string(node) + R"(,"task":")" +
                         task + R"(","created":)" + std::to_string(object));
}

std::string onTask(int seq, int object, int node, const std::string& task, const std::string& members) {
    return line(seq, R"("if":"ICotask",)" + members + R"(,"obj":)" + std::to_string(object) + R"(,"node":)" +
                         std::to_string(node) + R"(,"task":")" + task + R"(")");
}

// Device A at node 1 is read by two searches, restarted, and comes back at node 3 for its firmware;
// device B at node 2 is only read. Indices in the calls: openNetwork is 0.
Trace twoDevices() {
    const std::string text =
        R"({"format":"quorvane-device-trace","version":2,"tool":"t","host":"h","start":"s","target":"x",)"
        R"("redactPayloads":false,"anonymised":false})"
        "\n"
        R"({"seq":1,"t":0,"us":10,"thread":0,"if":"ILibrary","slot":"openNetwork","obj":0,)"
        R"("filters":[],"created":1,"result":"0x00000000"})"
        "\n" +
        line(2, R"("if":"INetwork","slot":"getNodes","obj":1,"nodes":[1,2])") + serial(3, 1, "A") + serial(4, 2, "B") +
        start(5, 1, "SerialNumberTaskId", 7) +
        onTask(6, 7, 1, "SerialNumberTaskId", R"("slot":"receivePackets","packets":[])") + serial(7, 1, "A") +
        start(8, 1, "EnterBootloaderTaskId", 8) + line(9, R"("if":"INetwork","slot":"getNodes","obj":1,"nodes":[2])") +
        line(10, R"("if":"INetwork","slot":"getNodes","obj":1,"nodes":[2,3])") + serial(11, 3, "A") +
        start(12, 3, "FirmwareTask128Id", 9) +
        onTask(13, 9, 3, "FirmwareTask128Id",
               R"("slot":"sendPacket","packet":{"type":0,"hex":"0102"},"accepted":true)") +
        onTask(14, 9, 3, "FirmwareTask128Id", R"("slot":"receivePackets","packets":[{"type":2,"hex":"01"}])") +
        start(15, 2, "SerialNumberTaskId", 10);
    return DeviceTrace::parseTrace(text, "test");
}

class Streams : public testing::Test {
  protected:
    Trace trace = twoDevices();
    DeviceTrace::TraceAnalysis analysis = DeviceTrace::analyseTrace(trace);
    DeviceStreams streams{trace, analysis.deviceOf, analysis.devices.size()};
    std::size_t a = analysis.deviceOf.at(1);
    std::size_t b = analysis.deviceOf.at(2);
};

TEST_F(Streams, HoldEachDevicesChangingCallsAlone) {
    ASSERT_EQ(streams.devices(), 2u);
    EXPECT_EQ(analysis.deviceOf.at(3), a);
    EXPECT_THAT(streams.stream(a), ElementsAre(7u, 11u, 12u, 13u)) << "the restart and the firmware";
    EXPECT_THAT(streams.stream(b), IsEmpty()) << "only read";
    EXPECT_EQ(streams.streamOf(12), a);
    EXPECT_EQ(streams.streamOf(2), std::nullopt) << "a read";
    EXPECT_EQ(streams.streamOf(4), std::nullopt) << "a reading task";
}

TEST_F(Streams, AnswerAReadAsTheDeviceWasAtItsPlace) {
    // Two reads of A's serial number at node 1: the one before the place, or else the first.
    EXPECT_EQ(streams.read(1, "nodeGetStringProperty", "SerialNumber", 0), 2u);
    EXPECT_EQ(streams.read(1, "nodeGetStringProperty", "SerialNumber", 5), 2u);
    EXPECT_EQ(streams.read(1, "nodeGetStringProperty", "SerialNumber", 7), 6u);
    EXPECT_EQ(streams.read(1, "nodeGetStringProperty", "SerialNumber", 14), 6u);
    EXPECT_EQ(streams.read(3, "nodeGetStringProperty", "SerialNumber", 0), 10u);
    EXPECT_EQ(streams.read(1, "nodeGetStringProperty", "HardwareName", 0), std::nullopt) << "never read";
    EXPECT_EQ(streams.read(4, "nodeGetStringProperty", "SerialNumber", 0), std::nullopt) << "no such node";
}

TEST_F(Streams, OfferTheReadingTasksNearestFirst) {
    EXPECT_THAT(streams.readingStarts(1, "SerialNumberTaskId", 0), ElementsAre(4u));
    EXPECT_THAT(streams.readingStarts(2, "SerialNumberTaskId", 20), ElementsAre(14u));
    EXPECT_THAT(streams.readingStarts(1, "HardwareInfoTaskId", 0), IsEmpty());
    EXPECT_THAT(streams.taskCalls(7), ElementsAre(5u));
    EXPECT_THAT(streams.taskCalls(9), ElementsAre(12u, 13u));
    EXPECT_THAT(streams.taskCalls(42), IsEmpty());
}

} // namespace
