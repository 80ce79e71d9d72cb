#include <quorvane/station/json_line.h>
#include <quorvane/station/live_page.h>

#include <algorithm>
#include <charconv>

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
};

LiveFeed::LiveFeed(std::string command, std::optional<std::string> reportFile, Limits limits)
    : command_(std::move(command)), reportFile_(std::move(reportFile)), limits_(limits) {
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

void LiveFeed::publish(const Json& event) {
    const std::lock_guard lock(mutex_);
    apply(event);
    if (closed_) {
        return;
    }
    const std::string kind = memberText(event, "event");
    const std::string key = memberText(event, "device");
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
        const std::string key = memberText(event, "device");
        auto [found, isNew] = devices_.try_emplace(key);
        Device& device = found->second;
        // A device plugged in again after it ended starts a tile of its own anew.
        if (isNew || device.ended) {
            device.order = isNew ? ++devicesSeen_ : device.order;
            device.began = now;
            device.ended = false;
            device.fields = Json{{"device", key},    {"serialNumber", key},    {"before", nullptr},
                                 {"after", nullptr}, {"failureCode", nullptr}, {"reason", nullptr}};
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
            return;
        }
        device.ended = true;
        const std::string outcome = memberText(event, "result");
        fields["outcome"] = outcome;
        fields["failureCode"] = memberTextOrNull(event, "code");
        fields["reason"] = memberTextOrNull(event, "reason");
        const double seconds = event.contains("seconds") && event["seconds"].is_number()
                                   ? event["seconds"].get<double>()
                                   : secondsSince(device.began, now);
        fields["seconds"] = seconds;
        ++ended_;
        if (outcome == "AlreadyCurrent") {
            ++alreadyCurrent_;
            return;
        }
        if (outcome == "Succeeded" || outcome == "Recovered") {
            ++upgraded_;
            recovered_ += outcome == "Recovered" ? 1 : 0;
        } else {
            ++failed_;
            failures_.push_front(Json{{"serialNumber", fields["serialNumber"]},
                                      {"device", key},
                                      {"failureCode", fields["failureCode"]},
                                      {"reason", fields["reason"]},
                                      {"time", event.value("time", Json())}});
            if (failures_.size() > limits_.failures) {
                failures_.pop_back();
            }
        }
        cycleSeconds_ += seconds;
        lastCycleSeconds_ = seconds;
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
    std::string text = streamMessage(id, event);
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

Json LiveFeed::stateUnlocked() const {
    const auto now = FeedClock::now();
    std::vector<const Device*> ordered;
    for (const auto& [key, device] : devices_) {
        ordered.push_back(&device);
    }
    std::sort(ordered.begin(), ordered.end(), [](const Device* a, const Device* b) { return a->order < b->order; });
    Json devices = Json::array();
    for (const Device* device : ordered) {
        Json fields = device->fields;
        fields["elapsedSeconds"] = device->ended ? fields["seconds"].get<double>() : secondsSince(device->began, now);
        fields.erase("seconds");
        devices.push_back(std::move(fields));
    }
    const std::size_t cycles = upgraded_ + failed_;
    const double runSeconds = secondsSince(began_, now);
    Json shift{{"command", command_},
               {"running", running_},
               {"devices", expectedDevices_ ? Json(*expectedDevices_) : Json()},
               {"ended", ended_},
               {"upgraded", upgraded_},
               {"failed", failed_},
               {"recovered", recovered_},
               {"alreadyCurrent", alreadyCurrent_},
               {"yield", cycles == 0 ? Json() : Json(static_cast<double>(upgraded_) / static_cast<double>(cycles))},
               {"meanCycleSeconds", cycles == 0 ? Json() : Json(cycleSeconds_ / static_cast<double>(cycles))},
               {"lastCycleSeconds", lastCycleSeconds_ ? Json(*lastCycleSeconds_) : Json()},
               {"devicesPerHour", runSeconds > 0 ? Json(static_cast<double>(cycles) * 3600.0 / runSeconds) : Json()},
               {"elapsedSeconds", runSeconds}};
    return Json{{"devices", std::move(devices)},
                {"shift", std::move(shift)},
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
    // How long a browser waits before it reconnects, in milliseconds.
    stream->initial = "retry: 2000\n\n";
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
        changed_.wait_until(lock, stream.lastWritten + limits_.heartbeat,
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
        if (closed_) {
            return Next::End;
        }
        text = ": heartbeat\n\n";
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
