// The live page's feed: the shift's state built from the run's events, and the event streams it
// hands them to: held-back progress, replay after a reconnect, streams that do not read.
#include <quorvane/station/live_page.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace Quorvane::Station;
using Json = nlohmann::json;

namespace {

Json progress(const std::string& device, const std::string& stage, int percent) {
    return Json{{"event", "progress"}, {"device", device}, {"stage", stage},
                {"progress", percent}, {"generation", 6},  {"node", 3}};
}

Json result(const std::string& device, const std::string& outcome, double seconds) {
    Json event{{"event", "result"}, {"device", device},  {"stage", "done"},    {"progress", 100},
               {"generation", 6},   {"result", outcome}, {"seconds", seconds}, {"after", nullptr}};
    if (outcome == "Failed") {
        event["code"] = "flash-write-failed";
        event["reason"] = "the flash write failed";
    }
    return event;
}

// Each event the stream has now, as (id, event); a heartbeat or the retry time is none. With
// `changes`, the change each event made (the message of its own after each event), by event.
std::vector<std::pair<std::uint64_t, Json>> read(LiveFeed& feed, LiveFeed::Stream& stream,
                                                 std::vector<Json>* changes = nullptr) {
    std::string text;
    EXPECT_EQ(feed.next(stream, text), LiveFeed::Next::Text);
    std::vector<std::pair<std::uint64_t, Json>> messages;
    std::uint64_t id = 0;
    bool named = false; // a message of a kind of its own, not an event
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
        const std::string line = text.substr(at, end - at);
        if (line.starts_with("id: ")) {
            id = std::stoull(line.substr(4));
        } else if (line.starts_with("event: ")) {
            named = true;
            if (line == "event: change" && changes != nullptr) {
                changes->push_back(Json());
            }
        } else if (line.starts_with("data: ")) {
            if (!named) {
                messages.emplace_back(id, Json::parse(line.substr(6)));
            } else if (changes != nullptr && !changes->empty() && changes->back().is_null()) {
                changes->back() = Json::parse(line.substr(6));
            }
        } else if (line.empty()) {
            named = false;
        }
    }
    return messages;
}

std::vector<std::string> kinds(const std::vector<std::pair<std::uint64_t, Json>>& messages) {
    std::vector<std::string> names;
    for (const auto& [id, event] : messages) {
        names.push_back(event["event"].get<std::string>() +
                        (event.contains("progress") ? " " + std::to_string(event["progress"].get<int>()) : ""));
    }
    return names;
}

LiveFeed::Limits slowProgress() {
    LiveFeed::Limits limits;
    limits.progressInterval = std::chrono::hours(1); // only the first progress of a stage is sent at once
    return limits;
}

TEST(LiveFeed, ProgressOfAStageIsHeldBackAndAStageChangeOrResultGoesAtOnce) {
    LiveFeed feed("upgrade", std::nullopt, slowProgress());
    const auto stream = feed.open(std::nullopt);
    ASSERT_TRUE(stream);
    EXPECT_EQ(kinds(read(feed, *stream)), std::vector<std::string>{"snapshot"});

    feed.publish(progress("A", "firmware", 10));
    feed.publish(progress("A", "firmware", 20)); // held back
    feed.publish(progress("B", "firmware", 5));  // another device's own
    feed.publish(progress("A", "firmware", 30)); // in the place of 20
    feed.publish(progress("A", "reconnect", 0)); // a new stage: 30 is dropped
    feed.publish(result("A", "Succeeded", 2.5));
    const auto messages = read(feed, *stream);
    EXPECT_EQ(kinds(messages), (std::vector<std::string>{"progress 10", "progress 5", "progress 0", "result 100"}));
    for (std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].first, messages[i - 1].first + 1);
    }
    // The state has every event, held back or not.
    feed.publish(progress("B", "firmware", 60));
    const Json state = feed.state();
    ASSERT_EQ(state["devices"].size(), 2u);
    EXPECT_EQ(state["devices"][1]["progress"], 60);
    EXPECT_EQ(state["devices"][1]["outcome"], "firmware");
}

TEST(LiveFeed, ShiftFiguresCountTheResults) {
    LiveFeed feed("watch", std::string("line3.jsonl"));
    feed.publish(Json{{"event", "start"}, {"command", "watch"}, {"devices", nullptr}});
    feed.publish(result("A", "Succeeded", 10.0));
    feed.publish(result("B", "Recovered", 20.0));
    feed.publish(result("C", "Failed", 30.0));
    feed.publish(result("D", "AlreadyCurrent", 0.1));
    feed.publish(Json{{"event", "network-error"}, {"reason", "the bus is gone"}});
    feed.publish(Json{{"event", "report-error"}, {"reason", "disk full"}});
    Json state = feed.state();
    const Json& shift = state["shift"];
    EXPECT_EQ(shift["upgraded"], 2);
    EXPECT_EQ(shift["recovered"], 1);
    EXPECT_EQ(shift["failed"], 1);
    EXPECT_EQ(shift["alreadyCurrent"], 1);
    EXPECT_EQ(shift["ended"], 4);
    EXPECT_DOUBLE_EQ(shift["yield"].get<double>(), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(shift["meanCycleSeconds"].get<double>(), 20.0);
    EXPECT_DOUBLE_EQ(shift["lastCycleSeconds"].get<double>(), 30.0);
    EXPECT_EQ(state["report"], "line3.jsonl");
    ASSERT_EQ(state["failures"].size(), 1u);
    EXPECT_EQ(state["failures"][0]["device"], "C");
    EXPECT_EQ(state["failures"][0]["failureCode"], "flash-write-failed");
    EXPECT_EQ(state["networkError"], "the bus is gone");
    EXPECT_EQ(state["reportError"], "disk full");
    // The network comes back; a device plugged in again starts anew.
    feed.publish(Json{{"event", "network-restored"}});
    feed.publish(progress("C", "identify", 0));
    state = feed.state();
    EXPECT_TRUE(state["networkError"].is_null());
    EXPECT_EQ(state["devices"][2]["outcome"], "identify");
    EXPECT_TRUE(state["devices"][2]["failureCode"].is_null());
    EXPECT_EQ(state["shift"]["failed"], 1);
}

// What a stream that reconnects gets, by the last event it had.
struct Reconnect {
    const char* name;
    std::optional<std::uint64_t> lastEventId;
    std::vector<std::string> expected;
};

class LiveFeedReconnect : public testing::TestWithParam<Reconnect> {};

TEST_P(LiveFeedReconnect, GetsWhatItMissedOrTheState) {
    LiveFeed::Limits limits;
    limits.history = 3;
    LiveFeed feed("upgrade", std::nullopt, limits);
    for (int i = 1; i <= 5; ++i) {
        feed.publish(result("D" + std::to_string(i), "Succeeded", 1.0)); // ids 1 .. 5
    }
    const auto stream = feed.open(GetParam().lastEventId);
    ASSERT_TRUE(stream);
    std::vector<std::string> got;
    for (const auto& [id, event] : read(feed, *stream)) {
        got.push_back(std::to_string(id) + " " + event["event"].get<std::string>());
    }
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveFeedReconnect,
    testing::Values(Reconnect{"New", std::nullopt, {"5 snapshot"}}, Reconnect{"MissedTwo", 3, {"4 result", "5 result"}},
                    Reconnect{"MissedNone", 5, {}}, Reconnect{"OldestKept", 2, {"3 result", "4 result", "5 result"}},
                    Reconnect{"Forgotten", 1, {"5 snapshot"}}, Reconnect{"NeverSent", 9, {"5 snapshot"}}),
    [](const testing::TestParamInfo<Reconnect>& info) { return std::string(info.param.name); });

TEST(LiveFeed, AStreamThatDoesNotReadIsDroppedAndTheOthersGoOn) {
    LiveFeed::Limits limits;
    limits.clientQueue = 2;
    LiveFeed feed("upgrade", std::nullopt, limits);
    const auto idle = feed.open(std::nullopt);
    const auto reading = feed.open(std::nullopt);
    ASSERT_TRUE(idle && reading);
    read(feed, *reading);
    for (int i = 0; i < 3; ++i) {
        feed.publish(result("D" + std::to_string(i), "Succeeded", 1.0));
        EXPECT_EQ(read(feed, *reading).size(), 1u);
    }
    std::string text;
    EXPECT_EQ(feed.next(*idle, text), LiveFeed::Next::Dropped);
    feed.release(idle);
    feed.release(reading);
}

TEST(LiveFeed, StreamsAreLimitedAndEndAfterWhatTheyHoldWhenClosed) {
    LiveFeed::Limits limits;
    limits.streams = 1;
    limits.heartbeat = std::chrono::milliseconds(0);
    LiveFeed feed("watch", std::nullopt, limits);
    const auto stream = feed.open(std::nullopt);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(feed.open(std::nullopt));
    read(feed, *stream);
    // Nothing to send: a heartbeat, without an id, keeps the connection alive and tells the page
    // the station is there.
    std::string text;
    EXPECT_EQ(feed.next(*stream, text), LiveFeed::Next::Text);
    EXPECT_EQ(text, "event: heartbeat\ndata: {}\n\n");
    feed.publish(Json{{"event", "summary"}, {"devices", 0}});
    feed.close();
    EXPECT_EQ(kinds(read(feed, *stream)), std::vector<std::string>{"summary"});
    EXPECT_EQ(feed.next(*stream, text), LiveFeed::Next::End);
    feed.release(stream);
    EXPECT_TRUE(feed.waitForStreamsToEnd(std::chrono::milliseconds(0)));
    EXPECT_TRUE(feed.open(std::nullopt)); // its place is free again
}

// After each event a stream sends what it changed, with the run's id: the device's tile as the
// state lists it, and but for progress the shift's figures. A page applies them and asks for nothing.
TEST(LiveFeed, EventsCarryTheirRunTheirTileAndTheShift) {
    LiveFeed feed("watch", std::nullopt, slowProgress());
    const auto stream = feed.open(std::nullopt);
    ASSERT_TRUE(stream);
    const auto snapshot = read(feed, *stream);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].second["state"]["run"], feed.run());
    EXPECT_EQ(feed.run().size(), 32u);
    EXPECT_NE(LiveFeed("watch", std::nullopt).run(), feed.run());

    feed.publish(progress("A", "firmware", 10));
    feed.publish(result("A", "Failed", 2.0));
    feed.publish(Json{{"event", "network-error"}, {"reason", "the bus is gone"}});
    std::vector<Json> changes;
    const auto messages = read(feed, *stream, &changes);
    EXPECT_EQ(kinds(messages), (std::vector<std::string>{"progress 10", "result 100", "network-error"}));
    ASSERT_EQ(changes.size(), 3u);
    for (const Json& change : changes) {
        EXPECT_EQ(change["run"], feed.run());
    }
    EXPECT_EQ(changes[0]["tile"]["device"], "A");
    EXPECT_EQ(changes[0]["tile"]["outcome"], "firmware");
    EXPECT_FALSE(changes[0].contains("shift"));
    const Json& failed = changes[1]["tile"];
    EXPECT_EQ(failed["outcome"], "Failed");
    EXPECT_EQ(failed["lastStage"], "firmware"); // the stage that failed, not "done"
    EXPECT_EQ(failed["failureCode"], "flash-write-failed");
    EXPECT_EQ(changes[1]["shift"]["failed"], 1);
    EXPECT_EQ(changes[1]["shift"]["failureCodes"], (Json{{"flash-write-failed", 1}}));
    EXPECT_FALSE(changes[2].contains("tile"));
    EXPECT_EQ(changes[2]["shift"]["failed"], 1);
    feed.release(stream);
}

// Devices refused at identify were never worked on: they count as failed, and in no cycle figure.
// The final yield counts each device by its last result, the first pass by its first.
TEST(LiveFeed, YieldsAndCycleLeaveOutDevicesNeverWorkedOn) {
    LiveFeed feed("watch", std::nullopt);
    feed.setTarget(3);
    Json refused = result("R", "Failed", 0.0);
    refused["code"] = "shared-serial-number";
    feed.publish(refused);
    feed.publish(result("A", "Failed", 10.0));
    feed.publish(result("B", "Succeeded", 20.0));
    feed.publish(progress("A", "identify", 0)); // plugged in again
    feed.publish(result("A", "Succeeded", 30.0));
    const Json shift = feed.state()["shift"];
    EXPECT_EQ(shift["failed"], 2);
    EXPECT_EQ(shift["refused"], 1);
    EXPECT_EQ(shift["upgraded"], 2);
    EXPECT_EQ(shift["workedOn"], 2);
    EXPECT_DOUBLE_EQ(shift["yield"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(shift["firstPassYield"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(shift["meanCycleSeconds"].get<double>(), 20.0);
    EXPECT_EQ(shift["target"], 3);
    EXPECT_EQ(shift["failureCodes"], (Json{{"flash-write-failed", 1}, {"shared-serial-number", 1}}));
}

// Devices the station leaves alone have a tile each, by node, even with one serial number or the
// serial number of a device the station works on; no result's figure counts them.
TEST(LiveFeed, DevicesNotForTheStationHaveTilesOfTheirOwnInNoResultsFigure) {
    LiveFeed feed("watch", std::nullopt);
    const auto other = [](std::uint64_t node) {
        return Json{{"event", "not-for-station"},
                    {"device", "S"},
                    {"node", node},
                    {"generation", 6},
                    {"identity", {{"hardwareName", "Vesk"}, {"serialNumber", "S"}}},
                    {"reason", "another model"}};
    };
    feed.publish(progress("S", "firmware", 40));
    feed.publish(other(7));
    feed.publish(other(8));
    const Json state = feed.state();
    std::vector<std::string> tiles;
    for (const auto& device : state["devices"]) {
        tiles.push_back(device["device"].get<std::string>() + " " + device["outcome"].get<std::string>());
    }
    EXPECT_THAT(tiles, testing::ElementsAre("S firmware", "S (node 7) NotForStation", "S (node 8) NotForStation"));
    EXPECT_EQ(state["devices"][1]["reason"], "another model");
    EXPECT_EQ(state["devices"][1]["serialNumber"], "S");
    const Json& shift = state["shift"];
    EXPECT_EQ(shift["notForStation"], 2);
    EXPECT_EQ(shift["ended"], 0);
    EXPECT_EQ(shift["failed"], 0);
    EXPECT_EQ(shift["workedOn"], 0);
    EXPECT_TRUE(shift["yield"].is_null());
}

// A stream ends after its lifetime, what it holds written first: a client that stopped reading
// gives its place up, one that reads reconnects from its last event.
TEST(LiveFeed, AStreamEndsAfterItsLifetime) {
    LiveFeed::Limits limits;
    limits.streamLifetime = std::chrono::milliseconds(0);
    limits.streams = 1;
    LiveFeed feed("watch", std::nullopt, limits);
    const auto stream = feed.open(std::nullopt);
    ASSERT_TRUE(stream);
    EXPECT_EQ(kinds(read(feed, *stream)), std::vector<std::string>{"snapshot"});
    std::string text;
    EXPECT_EQ(feed.next(*stream, text), LiveFeed::Next::End);
    feed.release(stream);
    EXPECT_TRUE(feed.open(std::nullopt));
}

// However long the shift, the state lists every device at work and the last that ended, of those
// that failed and of the others; the rest are counted.
TEST(LiveFeed, ALongShiftFoldsTheDevicesThatEndedLongAgo) {
    LiveFeed::Limits limits;
    limits.keptFinished = 2;
    LiveFeed feed("watch", std::nullopt, limits);
    feed.publish(progress("W", "firmware", 10));
    for (int i = 0; i < 5; ++i) {
        feed.publish(result("S" + std::to_string(i), "Succeeded", 1.0));
        feed.publish(result("F" + std::to_string(i), "Failed", 1.0));
    }
    const Json state = feed.state();
    std::vector<std::string> listed;
    for (const Json& device : state["devices"]) {
        listed.push_back(device["device"]);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"W", "S3", "F3", "S4", "F4"}));
    EXPECT_EQ(state["shift"]["folded"], 6);
    EXPECT_EQ(state["shift"]["upgraded"], 5);
    EXPECT_EQ(state["shift"]["failed"], 5);
}

struct HostCase {
    const char* host;
    bool served;
};

class ServedHosts : public testing::TestWithParam<HostCase> {};

// The names a page on port 8080 answers to, with `--serve-host station.line3`.
TEST_P(ServedHosts, AreTheStationsOwn) {
    EXPECT_EQ(servesHost(GetParam().host, 8080, {"station.line3"}), GetParam().served) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServedHosts,
                         testing::Values(HostCase{"127.0.0.1:8080", true}, HostCase{"localhost:8080", true},
                                         HostCase{"LocalHost.:8080", true}, HostCase{"192.168.4.10:8080", true},
                                         HostCase{"[::1]:8080", true}, HostCase{"station.line3:8080", true},
                                         HostCase{"STATION.line3:8080", true}, HostCase{"evil.example:8080", false},
                                         HostCase{"localhost:8081", false}, HostCase{"localhost", false},
                                         HostCase{"", false}, HostCase{":8080", false},
                                         HostCase{"127.0.0.1.evil.example:8080", false},
                                         HostCase{"station.line3.evil.example:8080", false}, HostCase{"[::1]", false},
                                         HostCase{"::1:8080", false}, HostCase{"localhost:8080:8080", false}));

TEST(ServedHosts, PortEightyMayGoUnsaid) {
    EXPECT_TRUE(servesHost("localhost", 80, {}));
    EXPECT_TRUE(servesHost("[::1]", 80, {}));
    EXPECT_FALSE(servesHost("evil.example", 80, {}));
}

struct AddressCase {
    const char* text;
    std::optional<std::string> host; // nothing: refused
    unsigned port;
};

class ServeAddresses : public testing::TestWithParam<AddressCase> {};

TEST_P(ServeAddresses, AreReadOrRefused) {
    const auto address = parseServeAddress(GetParam().text);
    ASSERT_EQ(address.has_value(), GetParam().host.has_value());
    if (address) {
        EXPECT_EQ(address->host, *GetParam().host);
        EXPECT_EQ(address->port, GetParam().port);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeAddresses,
                         testing::Values(AddressCase{"8080", "127.0.0.1", 8080}, AddressCase{"0", "127.0.0.1", 0},
                                         AddressCase{"0.0.0.0:80", "0.0.0.0", 80},
                                         AddressCase{"[::1]:8080", "::1", 8080},
                                         AddressCase{"station.local:65535", "station.local", 65535},
                                         AddressCase{"65536", std::nullopt, 0}, AddressCase{"", std::nullopt, 0},
                                         AddressCase{"80x", std::nullopt, 0}, AddressCase{":80", std::nullopt, 0},
                                         AddressCase{"::1:80", std::nullopt, 0}, AddressCase{"[]:80", std::nullopt, 0},
                                         AddressCase{"[::1]", std::nullopt, 0}, AddressCase{"-1", std::nullopt, 0}));

} // namespace
