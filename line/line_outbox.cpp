#include <quorvane/line/line_outbox.h>
#include <quorvane/line/line_push.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/upgrade_report.h>

#include <fstream>

namespace Quorvane::Line {

namespace {

using Json = nlohmann::json;

// How long an exchange with the service may take: the station's last send at its end waits no
// longer than this.
constexpr std::chrono::seconds ExchangeLimit{2};
// After a failure the service is asked again this often.
constexpr std::chrono::seconds RetryEvery{1};

} // namespace

LineOutbox::LineOutbox(const std::string& url, StationKey key, std::filesystem::path report, OutboxTelling telling,
                       std::chrono::milliseconds poll)
    : client_(url, ExchangeLimit), key_(std::move(key)), report_(std::move(report)), telling_(std::move(telling)),
      poll_(poll) {
    thread_ = std::thread([this] { follow(); });
}

LineOutbox::~LineOutbox() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::uint64_t LineOutbox::delivered() const {
    const std::lock_guard lock(mutex_);
    return delivered_;
}

void LineOutbox::readReport(bool again) {
    if (again) {
        readTo_ = 0;
        chain_.clear();
        pending_.clear();
    }
    std::ifstream in(report_, std::ios::binary);
    if (!in) {
        return; // no record yet
    }
    in.seekg(static_cast<std::streamoff>(readTo_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only whole lines: a record being written, or cut off, is read once its line has ended.
    const auto end = text.rfind('\n');
    if (end == std::string::npos) {
        return;
    }
    readTo_ += end + 1;
    std::size_t start = 0;
    while (start <= end) {
        const auto lineEnd = text.find('\n', start);
        Json record = Json::parse(std::string_view(text).substr(start, lineEnd - start), nullptr, false);
        start = lineEnd + 1;
        if (!record.is_object() || !record.contains("digest") || !record.contains("sequence")) {
            continue; // what a cut-off write left
        }
        if (chain_.empty()) {
            chain_ = record.value("digest", std::string());
        }
        pending_.push_back(std::move(record));
    }
}

bool LineOutbox::send() {
    try {
        if (failing_ || !head_) {
            // Ask afresh: what was sent before the failure may or may not have arrived.
            readReport(true);
            head_.reset();
        } else {
            readReport(false);
        }
        if (!pending_.empty()) {
            const PushResult result = pushRecords(client_, key_, chain_, pending_, head_);
            head_ = result.head;
            // The head's own record stays: the next send checks that the service's head is it.
            while (pending_.size() > 1 && pending_.front().value("sequence", std::uint64_t{0}) < head_->sequence) {
                pending_.erase(pending_.begin());
            }
            const std::lock_guard lock(mutex_);
            delivered_ = head_->sequence;
        }
        if (failing_) {
            failing_ = false;
            if (telling_.restored) {
                telling_.restored();
            }
        }
        return true;
    } catch (const std::exception& error) {
        head_.reset();
        if (!failing_) {
            failing_ = true;
            if (telling_.failed) {
                telling_.failed(error.what());
            }
        }
        return false;
    }
}

void LineOutbox::beat() {
    try {
        const std::string body = Station::jsonLine(
            Json{{"station", key_.station()}, {"time", Station::isoTime(std::chrono::system_clock::now())}});
        client_.post(HeartbeatPath, body, key_.sign(body));
    } catch (const std::exception&) {
        // The records' next send tells of a line that is down.
    }
}

void LineOutbox::follow() {
    std::uintmax_t seenSize = static_cast<std::uintmax_t>(-1);
    auto nextBeat = std::chrono::steady_clock::now();
    for (;;) {
        if (!failing_ && std::chrono::steady_clock::now() >= nextBeat) {
            beat();
            nextBeat = std::chrono::steady_clock::now() + HeartbeatEvery;
        }
        bool stopping = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, failing_ ? std::chrono::duration_cast<std::chrono::milliseconds>(RetryEvery) : poll_,
                           [&] { return stopping_; });
            stopping = stopping_;
        }
        std::error_code ignored;
        const std::uintmax_t size = std::filesystem::file_size(report_, ignored);
        if (failing_ || size != seenSize || stopping) {
            if (send()) {
                seenSize = size;
            }
        }
        if (stopping) {
            return;
        }
    }
}

} // namespace Quorvane::Line
