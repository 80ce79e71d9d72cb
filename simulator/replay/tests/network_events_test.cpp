// The network as events: what a trace's node lists tell of the causes of each change, and the node
// list and change count a replay gives from the events that fired.
#include <quorvane/device_trace/trace_analysis.h>
#include <quorvane/simulator/replay/network_events.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Simulator::Replay;
using DeviceTrace::Trace;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

// A trace of lines given as their members after the sequence number and start time (in ms).
class TraceText {
  public:
    TraceText& line(std::int64_t ms, const std::string& members) {
        text_ += R"({"seq":)" + std::to_string(++seq_) + R"(,"t":)" + std::to_string(ms * 1000) +
                 R"(,"us":100,"thread":1,)" + members + R"(,"result":"0x00000000"})" + "\n";
        return *this;
    }
    TraceText& nodes(std::int64_t ms, const std::string& list) {
        return line(ms, R"("if":"INetwork","slot":"getNodes","obj":1,"nodes":[)" + list + "]");
    }
    TraceText& start(std::int64_t ms, int node, const std::string& task, int object) {
        return line(ms, R"("if":"INetwork","slot":"startTask","obj":1,"node":)" + std::to_string(node) +
                            R"(,"task":")" + task + R"(","created":)" + std::to_string(object));
    }
    TraceText& serial(std::int64_t ms, int node, const std::string& serial) {
        return line(ms, R"("if":"INetwork","slot":"nodeGetStringProperty","obj":1,"node":)" + std::to_string(node) +
                            R"(,"key":"SerialNumber","value":")" + serial + R"(")");
    }
    Trace trace() const {
        return DeviceTrace::parseTrace(
            R"({"format":"quorvane-device-trace","version":2,"tool":"t","host":"h","start":"s","target":"x",)"
            R"("redactPayloads":false,"anonymised":false})"
            "\n"
            R"({"seq":1,"t":0,"us":10,"thread":0,"if":"ILibrary","slot":"openNetwork","obj":0,)"
            R"("filters":[],"created":1,"result":"0x00000000"})"
            "\n" +
                text_,
            "test");
    }

  private:
    std::string text_;
    int seq_ = 1;
};

NetworkHistory historyOf(const Trace& trace) {
    return networkHistory(trace, DeviceTrace::analyseTrace(trace).deviceOf);
}

// Two devices; the first is sent to its bootloader and comes back as node 3 after 100 ms; a third
// device is plugged in at 500 ms and the second is pulled at 800 ms.
Trace restartArrivalAndPull() {
    return TraceText()
        .line(5, R"("if":"INetwork","slot":"getChangeCount","obj":1,"count":4)")
        .nodes(10, "1,2")
        .serial(11, 1, "KV6-0101")
        .serial(12, 2, "KV6-0102")
        .start(20, 1, "EnterBootloaderTaskId", 5)
        .nodes(60, "1,2")
        .nodes(80, "2")
        .nodes(120, "2,3")
        .serial(121, 3, "KV6-0101")
        .nodes(500, "2,3,4")
        .serial(501, 4, "KV6-0103")
        .nodes(800, "3,4")
        .trace();
}

TEST(NetworkHistory, AnchorsEachChangeToItsCauseOrItsTime) {
    const Trace trace = restartArrivalAndPull();
    const NetworkHistory history = historyOf(trace);
    EXPECT_THAT(history.initial, ElementsAre(1u, 2u));
    EXPECT_EQ(history.initialCount, 4u);
    ASSERT_EQ(history.events.size(), 4u);
    const std::size_t bootloaderStart = 5; // index in the calls: openNetwork is 0

    const NetworkEvent& left = history.events[0];
    EXPECT_EQ(left.kind, NetworkEvent::Kind::Leaves);
    EXPECT_EQ(left.node, 1u);
    EXPECT_EQ(left.anchor, bootloaderStart);
    EXPECT_EQ(left.delay, 80000 - 20000); // the list that showed it, from the start

    const NetworkEvent& back = history.events[1];
    EXPECT_EQ(back.kind, NetworkEvent::Kind::Arrives);
    EXPECT_EQ(back.node, 3u);
    EXPECT_EQ(back.device, left.device);
    EXPECT_EQ(back.anchor, bootloaderStart);
    EXPECT_EQ(back.delay, 120000 - 20000);

    const NetworkEvent& plugged = history.events[2];
    EXPECT_EQ(plugged.kind, NetworkEvent::Kind::Arrives);
    EXPECT_EQ(plugged.node, 4u);
    EXPECT_NE(plugged.device, left.device);
    EXPECT_EQ(plugged.anchor, std::nullopt);
    EXPECT_EQ(plugged.delay, 500000);

    // The second device was only read: nothing the host did sent it away.
    const NetworkEvent& pulled = history.events[3];
    EXPECT_EQ(pulled.kind, NetworkEvent::Kind::Leaves);
    EXPECT_EQ(pulled.node, 2u);
    EXPECT_EQ(pulled.anchor, std::nullopt);
    EXPECT_EQ(pulled.delay, 800000);
}

TEST(NetworkHistory, ExplainsEveryListAtTheRecordedTiming) {
    const Trace trace = restartArrivalAndPull();
    EXPECT_THAT(unexplainedLists(trace, historyOf(trace)), testing::IsEmpty());
}

// A history that has the restart take longer than recorded, or wait for another cause, does not
// give the lists that showed the device gone and back at their times.
TEST(NetworkHistory, TellsTheListsItDoesNotExplain) {
    const Trace trace = restartArrivalAndPull();
    NetworkHistory later = historyOf(trace);
    later.events[0].delay += 1000;
    EXPECT_THAT(unexplainedLists(trace, later), ElementsAre(7u)) << "the list at 80 ms";
    NetworkHistory otherCause = historyOf(trace);
    otherCause.events[0].anchor = 9; // the serial number read at its new node, at 121 ms
    EXPECT_THAT(unexplainedLists(trace, otherCause), ElementsAre(7u, 8u)) << "its return held until it leaves";
}

TEST(NetworkHistory, ReadsChangeNoDevice) {
    const Trace trace = TraceText()
                            .start(1, 1, "SerialNumberTaskId", 4)
                            .line(2, R"("if":"INetwork","slot":"isTaskSupported","obj":1,"node":1,)"
                                     R"("task":"FirmwareTask128Id","supported":false)")
                            .start(3, 1, "WriteMemoryTaskId", 5)
                            .trace();
    std::vector<bool> changes;
    for (const DeviceTrace::Call& call : trace.calls) {
        changes.push_back(changesDevice(call));
    }
    EXPECT_THAT(changes, ElementsAre(false, false, false, true));
}

TEST(NetworkHistory, OfATraceWithoutNodeListsIsEmpty) {
    const NetworkHistory history = historyOf(TraceText().serial(1, 1, "KV6-0101").trace());
    EXPECT_TRUE(history.initial.empty());
    EXPECT_TRUE(history.events.empty());
}

// The same history replayed: the restart's events wait for the bootloader entry however long the
// host takes to make it, then for their recorded delays; the arrival and the pull come at their
// times. The change count counts the events that fired.
TEST(NetworkState, FiresAnchoredEventsAfterTheirCauseAndTimedOnesAtTheirTime) {
    const Trace trace = restartArrivalAndPull();
    const auto start = NetworkState::Clock::time_point{} + 1h;
    NetworkState state(historyOf(trace), true, 2s, start);
    EXPECT_THAT(state.nodes(start + 450ms), ElementsAre(1u, 2u));
    EXPECT_EQ(state.changeCount(start + 450ms), 4u);
    EXPECT_EQ(state.nextFiring(), start + 500ms);

    EXPECT_THAT(state.nodes(start + 600ms), ElementsAre(1u, 2u, 4u)) << "plugged in at its time";
    EXPECT_EQ(state.nextFiring(), start + 800ms);
    // The host sends the first device to its bootloader late, at 650 ms.
    const auto entered = start + 650ms;
    state.made(5, entered);
    EXPECT_THAT(state.nodes(entered + 50ms), ElementsAre(1u, 2u, 4u));
    EXPECT_THAT(state.nodes(entered + 60ms), ElementsAre(2u, 4u));
    EXPECT_THAT(state.nodes(entered + 100ms), ElementsAre(2u, 3u, 4u)) << "in the order they first appeared";
    EXPECT_THAT(state.nodes(start + 800ms), ElementsAre(3u, 4u)) << "pulled at its time";
    EXPECT_EQ(state.changeCount(start + 800ms), 8u);
    EXPECT_EQ(state.nextFiring(), std::nullopt);
}

TEST(NetworkState, CapsEachDelayAndDropsThemUnpaced) {
    const Trace trace = restartArrivalAndPull();
    const auto start = NetworkState::Clock::time_point{} + 1h;
    NetworkState capped(historyOf(trace), true, 30ms, start);
    capped.made(5, start);
    EXPECT_THAT(capped.nodes(start + 29ms), ElementsAre(1u, 2u));
    EXPECT_THAT(capped.nodes(start + 30ms), ElementsAre(3u, 4u));

    NetworkState instant(historyOf(trace), false, 2s, start);
    EXPECT_THAT(instant.nodes(start), ElementsAre(1u, 4u)) << "only the bootloader entry's events wait";
    instant.made(5, start);
    EXPECT_THAT(instant.nodes(start), ElementsAre(3u, 4u));
}

} // namespace
