// The line's rules at a station (--line): before a device's upgrade the station asks the line for
// the unit's history, with a short limit. A unit that already failed --max-attempts times on the
// line is refused untouched (attempt-limit: it goes to rework). A unit that already passed on the
// line and comes back to be upgraded again is upgraded, and its record and result line tell where
// and when it passed before (upgradedBefore). With the line out of reach the station judges by its
// own report and says so, once until the line answers again.
#pragma once

#include <quorvane/station/station.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace Quorvane::Line {

inline constexpr const char* AttemptLimit = "attempt-limit";

struct RulesTelling {
    // [an upgrade's thread] The line did not answer: the reason; its own report judges.
    std::function<void(const std::string& reason)> offline;
    // [an upgrade's thread] The line answers again.
    std::function<void()> online;
};

class LineRules {
  public:
    // `maxAttempts`: 0 for no limit. `report`: the station's own report.
    LineRules(std::string url, std::filesystem::path report, unsigned maxAttempts, RulesTelling telling,
              std::chrono::milliseconds limit = std::chrono::seconds(2));

    // [any thread] The line's word on `device`, whose upgrade would run as `force` says.
    Station::DeviceRuling decide(const Station::AttachedDevice& device, bool force);

    // The word on a unit with these earlier attempts (as the line's history lists them) that
    // would be upgraded (`upgrading`: it does not run the firmware installed here).
    static Station::DeviceRuling judge(const nlohmann::json& attempts, unsigned maxAttempts, bool upgrading);

    // The attempts on `serial` that a station's report holds, as the line's history lists them.
    static nlohmann::json reportHistory(const std::filesystem::path& report, const std::string& serial);

  private:
    // The line's history of `serial`; null when the line does not answer (the reason in `why`).
    nlohmann::json lineHistory(const std::string& serial, std::string& why);

    std::string url_;
    std::filesystem::path report_;
    unsigned maxAttempts_;
    RulesTelling telling_;
    std::chrono::milliseconds limit_;

    std::mutex mutex_;
    bool offline_ = false;
    // While the line is away, the devices that start soon after it was last asked are not held up
    // by the limit again.
    std::chrono::steady_clock::time_point askAgain_{};
};

} // namespace Quorvane::Line
