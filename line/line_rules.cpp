#include <quorvane/line/line_client.h>
#include <quorvane/line/line_rules.h>

#include <algorithm>
#include <fstream>

namespace Quorvane::Line {

using Json = nlohmann::json;

namespace {

// After the line failed to answer, how long devices go by the report without asking it again.
constexpr std::chrono::seconds AskAgainAfter{5};

bool passed(const Json& attempt) {
    const std::string result = attempt.value("result", "");
    return result == Station::outcomeName(Station::Outcome::Succeeded) ||
           result == Station::outcomeName(Station::Outcome::Recovered);
}

bool failed(const Json& attempt) {
    return attempt.value("result", "") == Station::outcomeName(Station::Outcome::Failed);
}

// The latest of the attempts that `which` picks; null when none.
template <class Which>
const Json* latest(const Json& attempts, Which which) {
    const Json* found = nullptr;
    for (const Json& attempt : attempts) {
        if (which(attempt) && (found == nullptr || attempt.value("started", "") >= found->value("started", ""))) {
            found = &attempt;
        }
    }
    return found;
}

} // namespace

LineRules::LineRules(std::string url, std::filesystem::path report, unsigned maxAttempts, RulesTelling telling,
                     std::chrono::milliseconds limit)
    : url_(std::move(url)), report_(std::move(report)), maxAttempts_(maxAttempts), telling_(std::move(telling)),
      limit_(limit) {}

Station::DeviceRuling LineRules::decide(const Station::AttachedDevice& device, bool force) {
    // Only a device that would be flashed is the line's business: the station refuses the others
    // or leaves them alone by itself.
    if (Station::planUpgrade(device, force).settled) {
        return {};
    }
    const std::string serial = device.key();
    bool ask = true;
    {
        const std::lock_guard lock(mutex_);
        ask = !offline_ || std::chrono::steady_clock::now() >= askAgain_;
    }
    std::string why = "not asked again yet";
    Json attempts = ask ? lineHistory(serial, why) : Json();
    {
        const std::lock_guard lock(mutex_);
        if (!attempts.is_null() && offline_) {
            offline_ = false;
            if (telling_.online) {
                telling_.online();
            }
        } else if (attempts.is_null() && ask) {
            if (!offline_ && telling_.offline) {
                telling_.offline(why);
            }
            offline_ = true;
            askAgain_ = std::chrono::steady_clock::now() + AskAgainAfter;
        }
    }
    if (attempts.is_null()) {
        attempts = reportHistory(report_, serial);
    }
    return judge(attempts, maxAttempts_, true);
}

Station::DeviceRuling LineRules::judge(const Json& attempts, unsigned maxAttempts, bool upgrading) {
    Station::DeviceRuling ruling;
    if (!attempts.is_array()) {
        return ruling;
    }
    const auto failures =
        static_cast<unsigned>(std::count_if(attempts.begin(), attempts.end(), [](const Json& a) { return failed(a); }));
    if (maxAttempts != 0 && failures >= maxAttempts) {
        const Json& last = *latest(attempts, failed);
        const Json failure = last.value("failure", Json());
        const std::string code = failure.is_object() ? failure.value("code", "") : "";
        ruling.refusal = AttemptLimit;
        ruling.reason = "It already failed " + std::to_string(failures) + " times on the line (the last at " +
                        last.value("station", "") + ", " + last.value("started", "") +
                        (code.empty() ? "" : ": " + code) + "), the limit of " + std::to_string(maxAttempts) +
                        "; it goes to rework and is not flashed again";
        return ruling;
    }
    if (!upgrading) {
        return ruling;
    }
    if (const Json* before = latest(attempts, passed)) {
        ruling.note = {{"upgradedBefore",
                        {{"station", before->value("station", "")},
                         {"run", before->value("run", "")},
                         {"started", before->value("started", "")}}}};
        ruling.noteText = "upgraded before at " + before->value("station", "") + ", " + before->value("started", "");
    }
    return ruling;
}

Json LineRules::reportHistory(const std::filesystem::path& report, const std::string& serial) {
    Json attempts = Json::array();
    std::ifstream stream(report);
    std::string line;
    while (std::getline(stream, line)) {
        // A line cut off by a crash, or one being appended, is no record yet.
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("device", Json()) != serial) {
            continue;
        }
        Json failure = record.value("failure", Json());
        attempts.push_back({{"station", record.value("station", Json())},
                            {"run", record.value("run", Json())},
                            {"started", record.value("started", Json())},
                            {"result", record.value("result", Json())},
                            {"failure", failure.is_object() ? Json{{"code", failure.value("code", Json())},
                                                                   {"stage", failure.value("stage", Json())}}
                                                            : Json()}});
    }
    return attempts;
}

Json LineRules::lineHistory(const std::string& serial, std::string& why) {
    try {
        LineClient client(url_, limit_);
        const LineAnswer answer = client.get("/api/v1/history?serial=" + percentEncoded(serial));
        if (answer.status != 200) {
            why = "the line answered " + std::to_string(answer.status);
            return Json();
        }
        Json view = Json::parse(answer.body, nullptr, false);
        if (!view.is_object() || !view.contains("attempts") || !view["attempts"].is_array()) {
            why = "the line's answer is no history";
            return Json();
        }
        return std::move(view["attempts"]);
    } catch (const std::exception& error) {
        why = error.what();
        return Json();
    }
}

} // namespace Quorvane::Line
