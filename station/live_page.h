// The station's live page: what an operator sees in a browser while `upgrade` or `watch` runs. The
// feed keeps the shift's state and a bounded history of the run's events, the very events that
// --json prints, and hands them to the page's event streams; the server answers the page, its
// state and its event stream over HTTP, read-only.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Quorvane::Station {

// Where the live page is served: `--serve [ADDRESS:]PORT`.
struct ServeAddress {
    std::string host = "127.0.0.1"; // this machine only, unless an address is given
    unsigned port = 0;              // 0: any free port
    // Host names the page answers to beside `localhost` and addresses (`--serve-host NAME`):
    // a request that names another host is refused, so that no other site's page can read it
    // through a name it made point here.
    std::vector<std::string> names;
};

// Whether a request's `Host` header names the page served on `port` to a browser: an address
// (which no other site can make its own), `localhost` or one of `names`, with `port` or, for port
// 80, none.
bool servesHost(std::string_view host, unsigned port, const std::vector<std::string>& names);

// "8080", "0", "0.0.0.0:8080", "[::1]:8080"; nothing when `text` is none of these.
std::optional<ServeAddress> parseServeAddress(std::string_view text);

class LiveFeed {
  public:
    struct Limits {
        std::size_t history = 1024;    // events kept for a stream that reconnects
        std::size_t clientQueue = 512; // events waiting for one stream; beyond, it is dropped
        std::size_t streams = 32;      // event streams open at once (a thread each)
        std::size_t failures = 10;     // the last failures the state lists
        // Of the devices that ended, the state lists the last this many that did not fail and as
        // many that failed; the others are counted in the figures alone (`folded`), so that the
        // state stays bounded however long the shift. Every device at work is listed.
        std::size_t keptFinished = 64;
        std::chrono::milliseconds progressInterval{100};
        // A message with no news: a page that hears nothing for a few of these takes the station
        // for stopped.
        std::chrono::milliseconds heartbeat{std::chrono::seconds(2)};
        // A stream ends after this long and its client reconnects from the last event it had: a
        // client that stopped reading gives its place up in this time at the latest.
        std::chrono::milliseconds streamLifetime{std::chrono::seconds(20)};
    };

    // `command`: "upgrade" or "watch"; `reportFile`: the report's file name, if any.
    LiveFeed(std::string command, std::optional<std::string> reportFile, Limits limits);
    LiveFeed(std::string command, std::optional<std::string> reportFile)
        : LiveFeed(std::move(command), std::move(reportFile), Limits{}) {}
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;
    ~LiveFeed();

    // [any thread] One event of the run, as --json has it. Never waits for a stream: a stream that
    // cannot take it is dropped. A device's progress reaches the streams at most every
    // progressInterval; its stage changes and its result at once.
    void publish(const nlohmann::json& event);

    // [any thread] The whole state: the devices, the shift's figures, the last failures.
    nlohmann::json state() const;

    // One event stream's end of the feed.
    class Stream;
    // [any thread] A new stream. `lastEventId`: the last event a reconnecting stream had; it gets
    // what it missed, or a snapshot of the state when that is no longer kept. Nothing when
    // `streams` are open already.
    std::shared_ptr<Stream> open(std::optional<std::uint64_t> lastEventId);
    enum class Next { Text, End, Dropped };
    // [the stream's thread] Waits for what the stream is to write: events, or a heartbeat comment
    // after `heartbeat` without one (Text, in `text`); End once the feed is closed and all is
    // written; Dropped when the stream fell too far behind.
    Next next(Stream& stream, std::string& text);
    void release(const std::shared_ptr<Stream>& stream);

    // Ends every stream once it wrote what it holds; later events are kept in the state only.
    void close();
    // Waits at most `limit` for every stream to be released; whether they all were.
    bool waitForStreamsToEnd(std::chrono::milliseconds limit);

    const Limits& limits() const noexcept { return limits_; }
    // [before the run] The devices the shift aims for (`watch --target`), for the page's header.
    void setTarget(unsigned target);
    // This run's id, in the state and in every event a stream sends: a page that finds another
    // run than the one it shows starts again from that run's state.
    const std::string& run() const noexcept { return run_; }

  private:
    struct Device {
        std::uint64_t order = 0; // when it was first seen, for the page's order
        nlohmann::json fields;   // serialNumber, generation, stage, ... as the state lists them
        bool worked = false;     // past identify: refused devices are left out of the cycle figures
        std::uint64_t attempts = 0;
        std::uint64_t endedAs = 0; // when it ended, in the order of the results
        std::chrono::steady_clock::time_point began;
        bool ended = false;
        // Of the streams: when its progress was last sent, and the progress held back since.
        std::chrono::steady_clock::time_point progressSent{};
        nlohmann::json sentStage;
        std::optional<nlohmann::json> heldProgress;
    };

    void apply(const nlohmann::json& event);
    void send(const nlohmann::json& event);
    std::string snapshotMessage() const;
    nlohmann::json stateUnlocked() const;
    nlohmann::json shiftUnlocked() const;
    nlohmann::json deviceUnlocked(const Device& device) const;
    void releaseHeldProgress();
    void foldFinished();

    const std::string command_;
    const std::optional<std::string> reportFile_;
    const Limits limits_;
    const std::string run_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();

    mutable std::mutex mutex_;
    std::condition_variable_any changed_; // for the streams
    // For the releaser of held-back progress. A plain condition and flag rather than a stop token:
    // under MinGW (seen under Wine) a wait on a stop token now and then went on after the stop was
    // requested, and the feed's end waited for it for good.
    std::condition_variable releaserWake_;
    bool releaserStopping_ = false;
    std::optional<std::string> release_; // the release's name, from the start event
    bool closed_ = false;
    std::map<std::string, Device> devices_;
    std::uint64_t devicesSeen_ = 0;
    std::optional<std::size_t> expectedDevices_;
    unsigned target_ = 0;
    bool running_ = true;
    std::size_t upgraded_ = 0, failed_ = 0, recovered_ = 0, alreadyCurrent_ = 0, ended_ = 0;
    std::size_t refused_ = 0;       // failed at identify, never touched
    std::size_t notForStation_ = 0; // devices left alone: another model, unreadable
    std::size_t folded_ = 0;        // ended devices the state no longer lists
    std::uint64_t results_ = 0;
    std::size_t firstPass_ = 0; // upgraded the first time the shift saw them
    std::map<std::string, std::size_t> failureCodes_;
    // Of each device worked on, by its key: whether its last result upgraded it. For the final
    // yield; the first pass counts once per device as it first ends.
    std::map<std::string, bool> lastUpgraded_;
    std::size_t finallyUpgraded_ = 0;
    double cycleSeconds_ = 0;
    std::optional<double> lastCycleSeconds_;
    std::deque<nlohmann::json> failures_;
    std::optional<std::string> networkError_;
    std::optional<std::string> reportError_;
    std::uint64_t lastId_ = 0;        // of the events sent to the streams
    std::uint64_t forgottenUpTo_ = 0; // the history holds the events after this one
    std::deque<std::pair<std::uint64_t, std::string>> history_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::size_t held_ = 0; // devices with progress held back
    std::thread releaser_;
};

// The HTTP server of the live page, on threads of its own until it is closed. GET and HEAD only.
class LivePage {
  public:
    // Binds `address` and starts serving; throws std::runtime_error when it cannot.
    LivePage(const ServeAddress& address, LiveFeed& feed);
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;
    ~LivePage();

    // "http://127.0.0.1:PORT/"
    const std::string& url() const noexcept { return url_; }
    // Ends the event streams after what they hold, then stops serving.
    void close();

  private:
    struct Server;
    LiveFeed& feed_;
    std::unique_ptr<Server> server_;
    std::string url_;
};

// The page's files, compiled in: nothing is fetched at run time.
namespace LivePageFiles {
extern const std::string_view Html;
extern const std::string_view Css;
extern const std::string_view Script;
} // namespace LivePageFiles

} // namespace Quorvane::Station
