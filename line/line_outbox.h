// A station's outbox to the line: its own report. Beside an upgrade run, a thread of its own
// follows the report as records are appended and sends each to the line service; the run never
// waits for it. At start, and after any failure to send, it asks the service for the head of the
// report's chain there and sends what is missing, in order, in batches. A failure is told once
// until sending works again. While the run lasts it sends a heartbeat every few seconds.
#pragma once

#include <quorvane/line/line_client.h>
#include <quorvane/line/station_key.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Line {

struct OutboxTelling {
    // [the outbox's thread] Sending failed (the service down, unreachable, or refusing): the reason.
    std::function<void(const std::string& reason)> failed;
    // [the outbox's thread] Sending works again after a failure.
    std::function<void()> restored;
};

class LineOutbox {
  public:
    // Starts following `report` (which may not exist yet) and sending its records to `url`.
    LineOutbox(const std::string& url, StationKey key, std::filesystem::path report, OutboxTelling telling,
               std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    // One last send of what is pending (bounded by the exchange's limit), then ends the thread.
    ~LineOutbox();
    LineOutbox(const LineOutbox&) = delete;
    LineOutbox& operator=(const LineOutbox&) = delete;

    // [any thread] Records the service is known to hold of the report (for tests and the page).
    std::uint64_t delivered() const;

  private:
    void follow();
    // Reads the records appended since the last read; with `again`, the whole report.
    void readReport(bool again);
    // Sends what is pending; true when the service holds all of it.
    bool send();
    // Tells the service that the station runs.
    void beat();

    LineClient client_;
    StationKey key_;
    std::filesystem::path report_;
    OutboxTelling telling_;
    std::chrono::milliseconds poll_;

    // The outbox's thread's own.
    std::uintmax_t readTo_ = 0;
    std::string chain_;
    std::vector<nlohmann::json> pending_;
    std::optional<ChainHead> head_;
    bool failing_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t delivered_ = 0;
    std::thread thread_;
};

} // namespace Quorvane::Line
