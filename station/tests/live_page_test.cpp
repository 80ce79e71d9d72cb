// The live page of a station run, as a browser and a script reach it: the built station tool on
// the device network stand-in, watched over HTTP while it upgrades.
#include <quorvane/station/tests/station_tool.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

using namespace Quorvane::Station::Testing;
using testing::HasSubstr;

namespace {

struct Address {
    std::string host;
    int port = 0;
};

// The live page's address, once the station has told it on standard error.
std::optional<Address> livePageIn(const std::string& err) {
    static const std::regex told(R"(Live page: http://([0-9.]+):(\d+)/\n)");
    std::smatch match;
    if (!std::regex_search(err, match, told)) {
        return std::nullopt;
    }
    return Address{match[1], std::stoi(match[2])};
}

// One message of an event stream: its id and its event.
struct StreamEvent {
    std::optional<std::uint64_t> id;
    Json event;
};

// The events of an event stream's text that are complete; comments, the retry time and messages of
// a kind of their own (the change after each event, heartbeats) are none.
std::vector<StreamEvent> messagesIn(const std::string& text) {
    std::vector<StreamEvent> messages;
    std::size_t at = 0;
    for (std::size_t end = text.find("\n\n"); end != std::string::npos; at = end + 2, end = text.find("\n\n", at)) {
        StreamEvent message;
        bool hasData = false;
        bool named = false; // the change after an event, or a heartbeat: not an event
        for (const auto& line : linesOf(text.substr(at, end - at + 1))) {
            if (line.starts_with("event: ")) {
                named = true;
            } else if (line.starts_with("id: ")) {
                message.id = std::stoull(line.substr(4));
            } else if (line.starts_with("data: ")) {
                message.event = Json::parse(line.substr(6));
                hasData = true;
            }
        }
        if (hasData && !named) {
            messages.push_back(std::move(message));
        }
    }
    return messages;
}

// An event stream followed on a thread of its own, from its start until the station ends it.
class FollowedStream {
  public:
    explicit FollowedStream(const Address& address)
        : thread_([this, address] {
              httplib::Client client(address.host, address.port);
              client.set_read_timeout(std::chrono::minutes(1)); // longer than a heartbeat's wait
              const auto result = client.Get("/events", [this](const char* data, std::size_t length) {
                  const std::lock_guard lock(mutex_);
                  text_.append(data, length);
                  return true;
              });
              const std::lock_guard lock(mutex_);
              status_ = result ? result->status : -1;
          }) {}

    bool begun() {
        const std::lock_guard lock(mutex_);
        return !text_.empty();
    }
    std::vector<StreamEvent> messages() {
        const std::lock_guard lock(mutex_);
        return messagesIn(text_);
    }
    // After the stream ended.
    std::pair<int, std::string> ended() {
        if (thread_.joinable()) {
            thread_.join();
        }
        const std::lock_guard lock(mutex_);
        return {status_, text_};
    }

  private:
    std::mutex mutex_;
    std::string text_;
    int status_ = 0;
    std::jthread thread_;
};

// Reads an event stream from `lastEventId` on until it has the event `upTo`, then leaves it.
// `path`: the page's own reconnect names the run and the last event in the query instead.
std::vector<StreamEvent> resumeStream(const Address& address, std::optional<std::uint64_t> lastEventId,
                                      std::uint64_t upTo, const std::string& path = "/events") {
    httplib::Client client(address.host, address.port);
    client.set_read_timeout(std::chrono::minutes(1));
    httplib::Headers headers;
    if (lastEventId) {
        headers.emplace("Last-Event-ID", std::to_string(*lastEventId));
    }
    std::string text;
    client.Get(path, headers, [&](const char* data, std::size_t length) {
        text.append(data, length);
        const auto messages = messagesIn(text);
        return messages.empty() || !messages.back().id || *messages.back().id < upTo;
    });
    // The run goes on meanwhile: what the stream sent past `upTo` in the same read is not asked for.
    auto messages = messagesIn(text);
    const auto last = std::find_if(messages.begin(), messages.end(),
                                   [upTo](const StreamEvent& message) { return message.id && *message.id >= upTo; });
    if (last != messages.end()) {
        messages.erase(last + 1, messages.end());
    }
    return messages;
}

const std::vector<std::string> DeviceFields{"serialNumber", "generation", "stage",  "progress", "outcome",
                                            "failureCode",  "reason",     "before", "after",    "elapsedSeconds"};

class LivePage : public StationTool {};

// A watch run over four devices, one of which fails in its firmware: the page, its state and its
// event stream while the run lasts, and what it refuses.
TEST_F(LivePage, WatchRunServesItsStateAndEvents) {
    const Json attached = devices(4, [](int i) {
        return i == 2 ? kolvo(7, serialOf(i), {{"faults", {{"failAtFirmwareChunk", 5}}}})
                      : kolvo(5 + i % 3, serialOf(i), {{"timing", {{"model", "usbHighSpeed"}}}});
    });
    const auto report = folder / "report.jsonl";
    std::optional<Address> address;
    std::unique_ptr<FollowedStream> stream;
    Json endState;
    std::vector<StreamEvent> resumed;
    std::vector<StreamEvent> resumedBeyond;
    std::vector<StreamEvent> resumedByQuery;
    std::vector<StreamEvent> resumedOfAnotherRun;
    std::vector<StreamEvent> seenBeforeResuming;
    std::map<std::string, httplib::Result> answers;
    bool interrupted = false;

    const auto result =
        run(attached, {"watch", "--serve", "0", "--json", "--report", report.string()}, [&](long processId) {
            if (interrupted) {
                return;
            }
            if (!address) {
                address = livePageIn(contents(folder / "child.err"));
                if (address) {
                    stream = std::make_unique<FollowedStream>(*address);
                }
                return;
            }
            httplib::Client client(address->host, address->port);
            client.set_read_timeout(std::chrono::minutes(1)); // a sanitized station on a loaded machine is slow
            const auto state = client.Get("/api/state");
            ASSERT_TRUE(state) << httplib::to_string(state.error());
            ASSERT_EQ(state->status, 200) << state->body;
            const Json parsed = Json::parse(state->body);
            if (parsed["shift"]["ended"] != 4 || !stream->begun()) {
                return;
            }
            // Every device ended, while the run still goes on.
            endState = parsed;
            seenBeforeResuming = stream->messages();
            ASSERT_GE(seenBeforeResuming.size(), 2u);
            const std::uint64_t newest = *seenBeforeResuming.back().id;
            resumed = resumeStream(*address, seenBeforeResuming[1].id, newest);
            resumedBeyond = resumeStream(*address, newest + 1000, newest);
            const std::string run = seenBeforeResuming[0].event["state"]["run"];
            const std::string since = std::to_string(*seenBeforeResuming[1].id);
            resumedByQuery =
                resumeStream(*address, std::nullopt, newest, "/events?run=" + run + "&lastEventId=" + since);
            resumedOfAnotherRun = resumeStream(*address, std::nullopt, newest,
                                               "/events?run=0123456789abcdef0123456789abcdef&lastEventId=" + since);
            answers.emplace("GET /", client.Get("/"));
            answers.emplace("GET /page.js", client.Get("/page.js"));
            answers.emplace("GET /page.css", client.Get("/page.css"));
            answers.emplace("HEAD /", client.Head("/"));
            answers.emplace("HEAD /api/state", client.Head("/api/state"));
            answers.emplace("HEAD /events", client.Head("/events"));
            answers.emplace("GET /missing", client.Get("/missing"));
            answers.emplace("GET /api/state/more", client.Get("/api/state/more"));
            answers.emplace("POST /api/state", client.Post("/api/state", "{}", "application/json"));
            answers.emplace("PUT /", client.Put("/", "x", "text/plain"));
            answers.emplace("DELETE /events", client.Delete("/events"));
            answers.emplace("PATCH /api/state", client.Patch("/api/state", "{}", "application/json"));
            answers.emplace("OPTIONS /", client.Options("/"));
            kill(static_cast<pid_t>(processId), SIGINT);
            interrupted = true;
        });
    ASSERT_TRUE(interrupted) << result.err;
    EXPECT_EQ(result.exitStatus, 1) << result.err; // one device failed
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, "127.0.0.1");

    // The state lists every device with its fields; the shift's figures count them.
    ASSERT_EQ(endState["devices"].size(), 4u) << endState.dump(2);
    std::set<std::string> serials;
    for (const Json& device : endState["devices"]) {
        SCOPED_TRACE(device.dump());
        for (const auto& field : DeviceFields) {
            EXPECT_TRUE(device.contains(field)) << field;
        }
        const std::string serial = device["serialNumber"];
        serials.insert(serial);
        EXPECT_EQ(device["stage"], "done");
        EXPECT_EQ(device["progress"], 100);
        EXPECT_EQ(device["before"]["firmwareName"], "KolvoApp");
        EXPECT_TRUE(device["elapsedSeconds"].is_number());
        if (serial == serialOf(2)) {
            EXPECT_EQ(device["outcome"], "Failed");
            EXPECT_EQ(device["failureCode"], "firmware-interrupted");
            EXPECT_TRUE(device["reason"].is_string());
            EXPECT_TRUE(device["after"].is_null());
        } else {
            EXPECT_EQ(device["outcome"], "Succeeded");
            EXPECT_TRUE(device["failureCode"].is_null());
            EXPECT_EQ(device["after"]["firmwareName"], "KolvoNova");
        }
    }
    EXPECT_EQ(serials, (std::set<std::string>{serialOf(0), serialOf(1), serialOf(2), serialOf(3)}));
    const Json& shift = endState["shift"];
    EXPECT_EQ(shift["upgraded"], 3);
    EXPECT_EQ(shift["failed"], 1);
    EXPECT_EQ(shift["recovered"], 0);
    EXPECT_DOUBLE_EQ(shift["yield"].get<double>(), 0.75);
    EXPECT_TRUE(shift["meanCycleSeconds"].is_number());
    EXPECT_TRUE(shift["lastCycleSeconds"].is_number());
    EXPECT_TRUE(shift["devicesPerHour"].is_number());
    EXPECT_EQ(shift["running"], true);
    EXPECT_EQ(endState["report"], report.string());
    ASSERT_EQ(endState["failures"].size(), 1u);
    EXPECT_EQ(endState["failures"][0]["serialNumber"], serialOf(2));
    EXPECT_TRUE(endState["networkError"].is_null());
    EXPECT_TRUE(endState["reportError"].is_null());

    // The event stream: a snapshot first, then the run's events, each with an id, in order; the
    // station ended it after the summary.
    const auto [status, text] = stream->ended();
    EXPECT_EQ(status, 200);
    const auto messages = messagesIn(text);
    ASSERT_GE(messages.size(), 2u) << text;
    EXPECT_EQ(messages.front().event["event"], "snapshot");
    EXPECT_EQ(messages.back().event["event"], "summary") << text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_TRUE(messages[i].id) << messages[i].event.dump();
        if (i > 0) {
            EXPECT_LT(*messages[i - 1].id, *messages[i].id);
        }
    }
    // The events are the ones --json prints: each result and the summary as it printed them; the
    // progress of each device as well, which the station mode does not print.
    const auto printed = linesOf(result.out);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(Json::parse(printed.front())["event"], "serve");
    EXPECT_EQ(Json::parse(printed.front())["url"], "http://127.0.0.1:" + std::to_string(address->port) + "/");
    std::set<std::string> ended;
    for (const auto& row : messages[0].event["state"]["devices"]) {
        if (row["stage"] == "done") {
            ended.insert(row["serialNumber"].get<std::string>());
        }
    }
    std::size_t progress = 0;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        const Json& event = messages[i].event;
        if (event["event"] == "progress") {
            ++progress;
            continue;
        }
        EXPECT_NE(std::find(printed.begin(), printed.end(), event.dump()), printed.end()) << event.dump();
        if (event["event"] == "result") {
            ended.insert(event["device"].get<std::string>());
        }
    }
    EXPECT_EQ(ended.size(), 4u);
    EXPECT_GT(progress, 0u);

    // A stream that comes back gets what it missed, in order; one whose last event the station
    // never sent gets the whole state.
    ASSERT_FALSE(resumed.empty());
    std::vector<std::uint64_t> missed;
    for (std::size_t i = 2; i < seenBeforeResuming.size(); ++i) {
        missed.push_back(*seenBeforeResuming[i].id);
    }
    std::vector<std::uint64_t> replayed;
    for (const auto& message : resumed) {
        replayed.push_back(message.id.value_or(0));
    }
    EXPECT_EQ(replayed, missed);
    std::vector<std::uint64_t> replayedByQuery;
    for (const auto& message : resumedByQuery) {
        replayedByQuery.push_back(message.id.value_or(0));
    }
    EXPECT_EQ(replayedByQuery, missed);
    // A page of another run on this port gets this run's state from the start.
    ASSERT_EQ(resumedOfAnotherRun.size(), 1u);
    EXPECT_EQ(resumedOfAnotherRun[0].event["event"], "snapshot");
    ASSERT_EQ(resumedBeyond.size(), 1u);
    EXPECT_EQ(resumedBeyond[0].event["event"], "snapshot");
    EXPECT_EQ(resumedBeyond[0].event["state"]["devices"].size(), 4u);

    // The page and its files, with a policy that allows nothing but them; what is refused.
    struct Expected {
        const char* request;
        int status;
        const char* contentType;
        const char* bodyHolds; // nullptr: an empty body
    };
    const std::vector<Expected> expected{
        {"GET /", 200, "text/html; charset=utf-8", "/page.js"},
        {"GET /page.js", 200, "text/javascript; charset=utf-8", "EventSource"},
        {"GET /page.css", 200, "text/css; charset=utf-8", ".tile"},
        {"HEAD /", 200, "text/html; charset=utf-8", nullptr},
        {"HEAD /api/state", 200, "application/json", nullptr},
        {"HEAD /events", 200, "text/event-stream", nullptr},
        {"GET /missing", 404, nullptr, nullptr},
        {"GET /api/state/more", 404, nullptr, nullptr},
        {"POST /api/state", 405, "text/plain; charset=utf-8", "read-only"},
        {"PUT /", 405, "text/plain; charset=utf-8", "read-only"},
        {"DELETE /events", 405, "text/plain; charset=utf-8", "read-only"},
        {"PATCH /api/state", 405, "text/plain; charset=utf-8", "read-only"},
        {"OPTIONS /", 405, "text/plain; charset=utf-8", "read-only"},
    };
    for (const auto& want : expected) {
        SCOPED_TRACE(want.request);
        const auto& answer = answers.at(want.request);
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, want.status);
        EXPECT_EQ(answer->get_header_value("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
        EXPECT_EQ(answer->get_header_value("X-Frame-Options"), "DENY");
        if (want.contentType != nullptr) {
            EXPECT_EQ(answer->get_header_value("Content-Type"), want.contentType);
        }
        if (want.bodyHolds != nullptr) {
            EXPECT_THAT(answer->body, HasSubstr(want.bodyHolds));
        } else if (std::string(want.request).starts_with("HEAD")) {
            EXPECT_EQ(answer->body, "");
        }
        if (want.status == 405) {
            EXPECT_EQ(answer->get_header_value("Allow"), "GET, HEAD");
        }
    }

    // The report holds every device: the page was closed after its last record.
    EXPECT_EQ(reportRecords().size(), 4u);
}

// Twenty pages follow a run at once, and one more stops reading after its first bytes: every
// following page sees the whole run to its summary, and the run ends as it would without them.
TEST_F(LivePage, TwentyPagesAtOnceAndOneThatStopsReading) {
    constexpr std::size_t Pages = 20;
    // Plugged in once the pages are open.
    const Json attached = devices(4, [](int i) {
        return kolvo(5 + i % 3, serialOf(i), {{"timing", {{"model", "usbHighSpeed"}, {"plugInDelayMs", 1500}}}});
    });
    std::optional<Address> address;
    std::vector<std::unique_ptr<FollowedStream>> pages;
    std::atomic<bool> letGo{false};
    std::jthread stalled;
    const auto result = run(
        attached, {"watch", "--serve", "0", "--count", "4", "--report", (folder / "report.jsonl").string()}, [&](long) {
            if (address) {
                return;
            }
            address = livePageIn(contents(folder / "child.err"));
            if (!address) {
                return;
            }
            for (std::size_t i = 0; i < Pages; ++i) {
                pages.push_back(std::make_unique<FollowedStream>(*address));
            }
            stalled = std::jthread([&letGo, at = *address] {
                httplib::Client client(at.host, at.port);
                client.set_read_timeout(std::chrono::minutes(1));
                client.Get("/events", [&letGo](const char*, std::size_t) {
                    while (!letGo) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    return false;
                });
            });
        });
    letGo = true;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_TRUE(address) << result.err;
    ASSERT_EQ(pages.size(), Pages);
    for (auto& page : pages) {
        const auto [status, text] = page->ended();
        EXPECT_EQ(status, 200);
        const auto messages = messagesIn(text);
        ASSERT_FALSE(messages.empty()) << text;
        EXPECT_EQ(messages.front().event["event"], "snapshot");
        EXPECT_EQ(messages.back().event["event"], "summary");
        const auto results = std::count_if(messages.begin(), messages.end(), [](const StreamEvent& message) {
            return message.event["event"] == "result";
        });
        EXPECT_EQ(results, 4);
    }
    EXPECT_EQ(reportRecords().size(), 4u);
}

// An upgrade serves its page for the run's length and says where, first of all, in both outputs.
TEST_F(LivePage, UpgradeTellsItsAddressFirst) {
    const auto result = run(devices(2, [](int i) { return kolvo(5, serialOf(i)); }),
                            {"upgrade", "--all", "--json", "--serve", "127.0.0.1:0"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto address = livePageIn(result.err);
    ASSERT_TRUE(address) << result.err;
    EXPECT_GT(address->port, 0);
    const auto lines = linesOf(result.out);
    ASSERT_GE(lines.size(), 2u);
    const Json serve = Json::parse(lines[0]);
    EXPECT_EQ(serve["event"], "serve");
    EXPECT_EQ(serve["sequence"], 1);
    EXPECT_EQ(serve["url"], "http://127.0.0.1:" + std::to_string(address->port) + "/");
    EXPECT_EQ(Json::parse(lines[1])["event"], "start");
    EXPECT_EQ(Json::parse(lines.back())["succeeded"], 2);
}

// Where the page is served is checked before anything is touched.
TEST_F(LivePage, RefusesAnAddressThatIsNone) {
    for (const char* wrong : {"http", "70000", "-1", "1.2.3.4:", ":80", "::1:80"}) {
        SCOPED_TRACE(wrong);
        const auto result = run(Json::array({kolvo(5, serialOf(0))}), {"watch", "--serve", wrong});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_THAT(result.err, HasSubstr("expects [ADDRESS:]PORT"));
        EXPECT_EQ(result.out, "");
    }
}

} // namespace
