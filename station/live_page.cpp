#include <quorvane/station/json_line.h>
#include <quorvane/station/live_page.h>
#include <quorvane/station/upgrade_report.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace Quorvane::Station {

using Json = nlohmann::json;
using FeedClock = std::chrono::steady_clock;

namespace {

std::optional<unsigned> portNumber(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port > 65535) {
        return std::nullopt;
    }
    return port;
}

double secondsSince(FeedClock::time_point start, FeedClock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

std::string memberText(const Json& event, const char* member) {
    const auto found = event.find(member);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json memberTextOrNull(const Json& event, const char* member) {
    const auto found = event.find(member);
    return found != event.end() && found->is_string() ? *found : Json();
}

std::string streamMessage(std::uint64_t id, const Json& event) {
    return "id: " + std::to_string(id) + "\ndata: " + jsonLine(event) + "\n\n";
}

// No id: a page's last event stays the last one it had.
constexpr std::string_view HeartbeatMessage = "event: heartbeat\ndata: {}\n\n";

// Refused at identify: the station never touched these devices.
bool refusedUntouched(const std::string& code) {
    static const std::set<std::string> refusals{"identity-unreadable", "no-serial-number", "shared-serial-number"};
    return refusals.contains(code);
}

// The tile of an event's device. Devices refused for a serial number they share have one each, by
// their node: the serial number cannot tell them apart; so have devices not for this station.
std::string tileKey(const Json& event) {
    std::string key = memberText(event, "device");
    const auto node = event.find("node");
    // A device the station leaves alone has one by its node too: another one like it, or a device
    // of this station, may answer its serial number.
    const bool byNode =
        memberText(event, "code") == "shared-serial-number" || memberText(event, "event") == "not-for-station";
    if (byNode && node != event.end() && node->is_number_unsigned()) {
        key += " (node " + std::to_string(node->get<std::uint64_t>()) + ")";
    }
    return key;
}

} // namespace

std::optional<ServeAddress> parseServeAddress(std::string_view text) {
    ServeAddress address;
    std::string_view port = text;
    if (text.starts_with("[")) {
        // An IPv6 address in brackets, as in a URL.
        const auto close = text.find("]:");
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        address.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        if (colon == 0 || text.substr(0, colon).find(':') != std::string_view::npos) {
            return std::nullopt; // an IPv6 address needs its brackets
        }
        address.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    const auto number = portNumber(port);
    if (!number) {
        return std::nullopt;
    }
    address.port = *number;
    return address;
}

class LiveFeed::Stream {
  public:
    std::string initial;           // what it missed, or a snapshot: written first
    std::deque<std::string> queue; // events not yet written
    bool dropped = false;
    FeedClock::time_point lastWritten = FeedClock::now();
    FeedClock::time_point ends; // its lifetime's end
};

LiveFeed::LiveFeed(std::string command, std::optional<std::string> reportFile, Limits limits)
    : command_(std::move(command)), reportFile_(std::move(reportFile)), limits_(limits), run_(newRunId()) {
    releaser_ = std::thread([this] { releaseHeldProgress(); });
}

LiveFeed::~LiveFeed() {
    close();
    {
        const std::lock_guard lock(mutex_);
        releaserStopping_ = true;
    }
    releaserWake_.notify_all();
    releaser_.join();
}

void LiveFeed::setTarget(unsigned target) {
    const std::lock_guard lock(mutex_);
    target_ = target;
}

void LiveFeed::foldFinished() {
    for (const bool failed : {false, true}) {
        std::vector<std::pair<std::uint64_t, std::string>> ended;
        for (const auto& [key, device] : devices_) {
            if (device.ended && (device.fields["outcome"] == "Failed") == failed) {
                ended.emplace_back(device.endedAs, key);
            }
        }
        if (ended.size() <= limits_.keptFinished) {
            continue;
        }
        std::sort(ended.begin(), ended.end());
        for (std::size_t i = 0; i + limits_.keptFinished < ended.size(); ++i) {
            devices_.erase(ended[i].second);
            ++folded_;
        }
    }
}

void LiveFeed::publish(const Json& event) {
    const std::lock_guard lock(mutex_);
    apply(event);
    if (memberText(event, "event") == "result" || memberText(event, "event") == "not-for-station") {
        foldFinished();
    }
    if (closed_) {
        return;
    }
    const std::string kind = memberText(event, "event");
    const std::string key = tileKey(event);
    const auto device = devices_.find(key);
    if (key.empty() || device == devices_.end()) {
        send(event);
        return;
    }
    Device& state = device->second;
    const auto now = FeedClock::now();
    if (kind == "progress" && state.fields["stage"] == state.sentStage &&
        now - state.progressSent < limits_.progressInterval) {
        // Held back, the newer in place of the older, until its time comes.
        if (!state.heldProgress) {
            ++held_;
        }
        state.heldProgress = event;
        releaserWake_.notify_all();
        return;
    }
    // A new stage or the result supersedes what was held back.
    if (state.heldProgress) {
        state.heldProgress.reset();
        --held_;
    }
    state.progressSent = now;
    state.sentStage = state.fields["stage"];
    send(event);
}

void LiveFeed::releaseHeldProgress() {
    std::unique_lock lock(mutex_);
    while (!releaserStopping_) {
        if (held_ == 0) {
            releaserWake_.wait(lock, [this] { return held_ > 0 || releaserStopping_; });
            continue;
        }
        const auto now = FeedClock::now();
        auto due = FeedClock::time_point::max();
        for (auto& [key, device] : devices_) {
            if (!device.heldProgress) {
                continue;
            }
            const auto at = device.progressSent + limits_.progressInterval;
            if (at <= now) {
                if (!closed_) {
                    send(*device.heldProgress);
                }
                device.heldProgress.reset();
                device.progressSent = now;
                --held_;
            } else {
                due = std::min(due, at);
            }
        }
        if (held_ > 0) {
            releaserWake_.wait_until(lock, due, [this] { return releaserStopping_; });
        }
    }
}

void LiveFeed::apply(const Json& event) {
    const std::string kind = memberText(event, "event");
    const auto now = FeedClock::now();
    if (kind == "start") {
        const auto devices = event.find("devices");
        if (devices != event.end() && devices->is_number_unsigned()) {
            expectedDevices_ = devices->get<std::size_t>();
        }
        if (const auto release = event.find("release"); release != event.end() && release->is_object()) {
            release_ = release->value("name", std::string());
        }
    } else if (kind == "progress" || kind == "result") {
        const std::string key = tileKey(event);
        if (const auto shared = devices_.find(memberText(event, "device"));
            key != memberText(event, "device") && shared != devices_.end() && !shared->second.ended) {
            // The tile the devices that share the serial number had while they were identified.
            held_ -= shared->second.heldProgress ? 1 : 0;
            devices_.erase(shared);
        }
        auto [found, isNew] = devices_.try_emplace(key);
        Device& device = found->second;
        // A device plugged in again after it ended starts a tile of its own anew.
        if (isNew || device.ended) {
            device.order = isNew ? ++devicesSeen_ : device.order;
            device.began = now;
            device.ended = false;
            device.fields = Json{{"device", key},          {"serialNumber", memberText(event, "device")},
                                 {"before", nullptr},      {"after", nullptr},
                                 {"failureCode", nullptr}, {"reason", nullptr}};
            device.fields["attempt"] = ++device.attempts;
        }
        Json& fields = device.fields;
        fields["generation"] = event.value("generation", Json());
        fields["stage"] = event.value("stage", Json());
        fields["progress"] = event.value("progress", 0);
        fields["node"] = event.value("node", Json());
        for (const char* identity : {"before", "after"}) {
            if (event.contains(identity)) {
                fields[identity] = event[identity];
            }
        }
        const Json& before = fields["before"];
        if (before.is_object() && !memberText(before, "serialNumber").empty()) {
            fields["serialNumber"] = before["serialNumber"];
        }
        if (kind == "progress") {
            fields["outcome"] = fields["stage"];
            fields["lastStage"] = fields["stage"];
            return;
        }
        device.ended = true;
        device.endedAs = ++results_;
        const std::string outcome = memberText(event, "result");
        fields["outcome"] = outcome;
        fields["failureCode"] = memberTextOrNull(event, "code");
        fields["reason"] = memberTextOrNull(event, "reason");
        if (!fields.contains("lastStage")) {
            fields["lastStage"] = "identify";
        }
        const std::string code = memberText(event, "code");
        device.worked = outcome != "AlreadyCurrent" && !(outcome == "Failed" && refusedUntouched(code));
        fields["worked"] = device.worked;
        const double seconds = event.contains("seconds") && event["seconds"].is_number()
                                   ? event["seconds"].get<double>()
                                   : secondsSince(device.began, now);
        fields["seconds"] = seconds;
        ++ended_;
        if (outcome == "AlreadyCurrent") {
            ++alreadyCurrent_;
            return;
        }
        const bool upgraded = outcome == "Succeeded" || outcome == "Recovered";
        if (upgraded) {
            ++upgraded_;
            recovered_ += outcome == "Recovered" ? 1 : 0;
        } else {
            ++failed_;
            ++failureCodes_[code.empty() ? std::string("unknown") : code];
            failures_.push_front(Json{{"serialNumber", fields["serialNumber"]},
                                      {"device", key},
                                      {"failureCode", fields["failureCode"]},
                                      {"reason", fields["reason"]},
                                      {"time", event.value("time", Json())}});
            if (failures_.size() > limits_.failures) {
                failures_.pop_back();
            }
        }
        if (!device.worked) {
            ++refused_;
            return;
        }
        cycleSeconds_ += seconds;
        lastCycleSeconds_ = seconds;
        const auto [last, first] = lastUpgraded_.try_emplace(key, upgraded);
        if (first) {
            firstPass_ += upgraded ? 1 : 0;
            finallyUpgraded_ += upgraded ? 1 : 0;
        } else if (last->second != upgraded) {
            finallyUpgraded_ = upgraded ? finallyUpgraded_ + 1 : finallyUpgraded_ - 1;
            last->second = upgraded;
        }
    } else if (kind == "not-for-station") {
        // Left alone, untouched: a tile that ends where it begins, in no result's figure.
        const std::string key = tileKey(event);
        auto [found, isNew] = devices_.try_emplace(key);
        Device& device = found->second;
        device.order = isNew ? ++devicesSeen_ : device.order;
        device.began = now;
        device.ended = true;
        device.endedAs = ++results_;
        device.worked = false;
        const Json identity = event.value("identity", Json());
        const std::string serial = identity.is_object() ? memberText(identity, "serialNumber") : std::string();
        device.fields = Json{{"device", key},
                             {"serialNumber", serial.empty() ? memberText(event, "device") : serial},
                             {"generation", event.value("generation", Json())},
                             {"node", event.value("node", Json())},
                             {"stage", "identify"},
                             {"lastStage", "identify"},
                             {"progress", 0},
                             {"outcome", "NotForStation"},
                             {"failureCode", nullptr},
                             {"reason", memberTextOrNull(event, "reason")},
                             {"before", identity},
                             {"after", nullptr},
                             {"attempt", ++device.attempts},
                             {"worked", false},
                             {"seconds", 0.0}};
        ++notForStation_;
    } else if (kind == "network-error") {
        networkError_ = memberText(event, "reason");
    } else if (kind == "network-restored") {
        networkError_.reset();
    } else if (kind == "report-error") {
        reportError_ = memberText(event, "reason");
    } else if (kind == "summary") {
        running_ = false;
    }
}

void LiveFeed::send(const Json& event) {
    const std::uint64_t id = ++lastId_;
    // After each event, what it changed as the state has it then: the device's tile and, but for
    // progress, the shift's figures, with the run's id. A page applies the two together and never
    // needs to ask for the state again. A message of its own, without an id, so that the events
    // stay the ones --json prints.
    Json change{{"run", run_}};
    const auto device = devices_.find(tileKey(event));
    if (device != devices_.end()) {
        change["tile"] = deviceUnlocked(device->second);
    }
    if (memberText(event, "event") != "progress") {
        change["shift"] = shiftUnlocked();
    }
    std::string text = streamMessage(id, event) + "event: change\ndata: " + jsonLine(change) + "\n\n";
    for (const auto& stream : streams_) {
        if (stream->dropped) {
            continue;
        }
        if (stream->queue.size() >= limits_.clientQueue) {
            // It does not read: it goes, rather than hold up the run or the others.
            stream->dropped = true;
            stream->queue.clear();
            continue;
        }
        stream->queue.push_back(text);
    }
    history_.emplace_back(id, std::move(text));
    if (history_.size() > limits_.history) {
        forgottenUpTo_ = history_.front().first;
        history_.pop_front();
    }
    changed_.notify_all();
}

Json LiveFeed::state() const {
    const std::lock_guard lock(mutex_);
    return stateUnlocked();
}

Json LiveFeed::deviceUnlocked(const Device& device) const {
    Json fields = device.fields;
    fields["elapsedSeconds"] =
        device.ended ? fields["seconds"].get<double>() : secondsSince(device.began, FeedClock::now());
    fields.erase("seconds");
    return fields;
}

Json LiveFeed::shiftUnlocked() const {
    const std::size_t cycles = upgraded_ + failed_ - refused_; // of the devices worked on
    const std::size_t worked = lastUpgraded_.size();
    const double runSeconds = secondsSince(began_, FeedClock::now());
    const auto share = [](std::size_t part, std::size_t whole) {
        return whole == 0 ? Json() : Json(static_cast<double>(part) / static_cast<double>(whole));
    };
    return Json{{"command", command_},
                {"running", running_},
                {"devices", expectedDevices_ ? Json(*expectedDevices_) : Json()},
                {"target", target_ == 0 ? Json() : Json(target_)},
                {"ended", ended_},
                {"upgraded", upgraded_},
                {"failed", failed_},
                {"recovered", recovered_},
                {"alreadyCurrent", alreadyCurrent_},
                {"refused", refused_},
                {"notForStation", notForStation_},
                {"folded", folded_},
                {"failureCodes", failureCodes_.empty() ? Json::object() : Json(failureCodes_)},
                {"workedOn", worked},
                {"yield", share(finallyUpgraded_, worked)},
                {"firstPassYield", share(firstPass_, worked)},
                {"meanCycleSeconds", cycles == 0 ? Json() : Json(cycleSeconds_ / static_cast<double>(cycles))},
                {"lastCycleSeconds", lastCycleSeconds_ ? Json(*lastCycleSeconds_) : Json()},
                {"devicesPerHour", runSeconds > 0 ? Json(static_cast<double>(cycles) * 3600.0 / runSeconds) : Json()},
                {"elapsedSeconds", runSeconds}};
}

Json LiveFeed::stateUnlocked() const {
    std::vector<const Device*> ordered;
    for (const auto& [key, device] : devices_) {
        ordered.push_back(&device);
    }
    std::sort(ordered.begin(), ordered.end(), [](const Device* a, const Device* b) { return a->order < b->order; });
    Json devices = Json::array();
    for (const Device* device : ordered) {
        devices.push_back(deviceUnlocked(*device));
    }
    return Json{{"run", run_},
                {"devices", std::move(devices)},
                {"shift", shiftUnlocked()},
                {"failures", Json(std::vector<Json>(failures_.begin(), failures_.end()))},
                {"report", reportFile_ ? Json(*reportFile_) : Json()},
                {"release", release_ ? Json(*release_) : Json()},
                {"networkError", networkError_ ? Json(*networkError_) : Json()},
                {"reportError", reportError_ ? Json(*reportError_) : Json()},
                {"lastEventId", lastId_}};
}

std::string LiveFeed::snapshotMessage() const {
    return streamMessage(lastId_, Json{{"event", "snapshot"}, {"state", stateUnlocked()}});
}

std::shared_ptr<LiveFeed::Stream> LiveFeed::open(std::optional<std::uint64_t> lastEventId) {
    const std::lock_guard lock(mutex_);
    if (streams_.size() >= limits_.streams) {
        return nullptr;
    }
    auto stream = std::make_shared<Stream>();
    stream->ends = FeedClock::now() + limits_.streamLifetime;
    // How long a browser waits before it reconnects, in milliseconds.
    stream->initial = "retry: 1000\n\n";
    if (lastEventId && *lastEventId <= lastId_ && *lastEventId >= forgottenUpTo_) {
        for (const auto& [id, text] : history_) {
            if (id > *lastEventId) {
                stream->initial += text;
            }
        }
    } else {
        stream->initial += snapshotMessage();
    }
    streams_.push_back(stream);
    return stream;
}

LiveFeed::Next LiveFeed::next(Stream& stream, std::string& text) {
    std::unique_lock lock(mutex_);
    text.clear();
    if (stream.initial.empty()) {
        changed_.wait_until(lock, std::min(stream.lastWritten + limits_.heartbeat, stream.ends),
                            [&] { return !stream.queue.empty() || stream.dropped || closed_; });
    }
    if (stream.dropped) {
        return Next::Dropped;
    }
    text = std::move(stream.initial);
    stream.initial.clear();
    for (auto& queued : stream.queue) {
        text += queued;
    }
    stream.queue.clear();
    if (text.empty()) {
        if (closed_ || FeedClock::now() >= stream.ends) {
            return Next::End;
        }
        text = HeartbeatMessage;
    }
    stream.lastWritten = FeedClock::now();
    return Next::Text;
}

void LiveFeed::release(const std::shared_ptr<Stream>& stream) {
    const std::lock_guard lock(mutex_);
    std::erase(streams_, stream);
    changed_.notify_all();
}

bool LiveFeed::waitForStreamsToEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return streams_.empty(); });
}

void LiveFeed::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

} // namespace Quorvane::Station
