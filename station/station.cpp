#include <quorvane/device_network/nodes.h>
#include <quorvane/framework/exception.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/station.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/station/watch_schedule.h>
#include <quorvane/upgrade_host/embedded_payloads.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace Quorvane::Station {

using Json = nlohmann::json;

namespace {

// Between looks at the network in station mode.
constexpr std::chrono::milliseconds WatchPoll{100};

std::string firmwareText(const DeviceIdentity& identity) {
    return identity.firmwareName.empty() && identity.firmwareVersion.empty()
               ? "?"
               : identity.firmwareName + " " + identity.firmwareVersion;
}

// Keeps the outcome of each device and appends its record, from whichever thread finished it.
class Results {
  public:
    Results(UpgradeReport* report, std::function<Json(const UpgradeResult&)> toRecord)
        : report_(report), toRecord_(std::move(toRecord)) {}

    void add(UpgradeResult result) {
        const std::lock_guard lock(mutex_);
        if (report_ != nullptr) {
            report_->append(toRecord_(result));
        }
        results_.push_back(std::move(result));
    }
    std::vector<UpgradeResult> take() {
        const std::lock_guard lock(mutex_);
        return std::move(results_);
    }

  private:
    std::mutex mutex_;
    UpgradeReport* report_;
    std::function<Json(const UpgradeResult&)> toRecord_;
    std::vector<UpgradeResult> results_;
};

bool anyFailed(const std::vector<UpgradeResult>& results) {
    return std::any_of(results.begin(), results.end(),
                       [](const UpgradeResult& result) { return result.outcome == Outcome::Failed; });
}

} // namespace

Station::Station(std::ostream& out, std::ostream& err, OutputStyle style, UpgradeHost::LibraryLoaders loaders,
                 UpgradeTimings timings)
    : out_(out), err_(err), style_(style), loaders_(std::move(loaders)), timings_(timings) {}

int Station::list() {
    connection_.open(loaders_);
    const auto devices = surveyDevices(network_, deviceUpdate_);
    if (style_ == OutputStyle::Json) {
        for (const auto& device : devices) {
            Json row{{"node", device.node},
                     {"generation", generationJson(device.generation)},
                     {"mode", modeName(device.mode)},
                     {"legacyUpgrade", device.isAwaitedModel() && device.problem.empty()}};
            row.update(identityJson(device.identity));
            if (!device.problem.empty()) {
                row["problem"] = device.problem;
            }
            out_ << jsonLine(row) << '\n';
        }
        out_.flush();
        return ExitStatus::Success;
    }
    out_ << std::left << std::setw(6) << "NODE" << std::setw(5) << "GEN" << std::setw(13) << "MODE" << std::setw(18)
         << "HARDWARE" << std::setw(20) << "FIRMWARE" << std::setw(26) << "SERIAL"
         << "UPGRADE\n";
    for (const auto& device : devices) {
        const std::string hardware = device.identity.hardwareName + " " + device.identity.hardwareVersion;
        const bool upgradable = device.isAwaitedModel() && device.problem.empty();
        out_ << std::left << std::setw(6) << device.node << std::setw(5)
             << (device.generation ? std::to_string(*device.generation) : "?") << std::setw(13) << modeName(device.mode)
             << std::setw(18) << hardware << std::setw(20) << firmwareText(device.identity) << std::setw(26)
             << (device.identity.serialNumber.empty() ? "-" : device.identity.serialNumber)
             << (upgradable ? "yes" : "no");
        if (!device.problem.empty()) {
            out_ << " (" << device.problem << ")";
        }
        out_ << '\n';
    }
    out_.flush();
    return ExitStatus::Success;
}

void Station::printSummary(const std::vector<UpgradeResult>& results) {
    if (style_ == OutputStyle::Json || results.empty()) {
        return;
    }
    out_ << '\n'
         << std::left << std::setw(26) << "SERIAL" << std::setw(5) << "GEN" << std::setw(40)
         << "FIRMWARE BEFORE -> AFTER" << std::setw(11) << "RESULT"
         << "SECONDS\n";
    for (const auto& result : results) {
        const std::string firmware =
            firmwareText(result.before.identity) + " -> " + (result.after ? firmwareText(*result.after) : "-");
        std::ostringstream seconds;
        seconds << std::fixed << std::setprecision(1) << result.duration.count();
        out_ << std::left << std::setw(26) << result.before.key() << std::setw(5)
             << (result.before.generation ? std::to_string(*result.before.generation) : "?") << std::setw(40)
             << firmware << std::setw(11) << outcomeName(result.outcome) << seconds.str() << '\n';
    }
    out_.flush();
}

int Station::upgrade(const UpgradeOptions& options) {
    connection_.open(loaders_);
    std::unique_ptr<UpgradeReport> report;
    if (options.report) {
        report = std::make_unique<UpgradeReport>(*options.report);
    }
    const auto attached = surveyDevices(network_, deviceUpdate_);
    std::vector<AttachedDevice> chosen;
    if (options.serials.empty()) {
        std::copy_if(attached.begin(), attached.end(), std::back_inserter(chosen),
                     [](const AttachedDevice& device) { return device.isAwaitedModel(); });
    } else {
        // Only the named devices, and every one of them: never another in a missing one's place.
        for (const auto& serial : options.serials) {
            if (std::none_of(attached.begin(), attached.end(), [&](const AttachedDevice& device) {
                    return !serial.empty() && device.identity.serialNumber == serial;
                })) {
                err_ << "quorvane: no attached device has the serial number " << serial << '\n';
                return ExitStatus::NoMatchingDevice;
            }
        }
        std::copy_if(attached.begin(), attached.end(), std::back_inserter(chosen), [&](const AttachedDevice& device) {
            return !device.identity.serialNumber.empty() &&
                   std::find(options.serials.begin(), options.serials.end(), device.identity.serialNumber) !=
                       options.serials.end();
        });
    }
    if (chosen.empty()) {
        err_ << "quorvane: no attached device of the model \"" << UpgradeHost::awaitedHardwareName() << "\" \""
             << UpgradeHost::awaitedHardwareVersion() << "\"\n";
        return ExitStatus::NoMatchingDevice;
    }

    ProgressView view(out_, style_);
    Results results(report.get(), [identity = ReportIdentity{}](const UpgradeResult& result) {
        return reportRecord(result, identity);
    });
    const EventSink events = [&view](const UpgradeEvent& event) { view.show(event); };
    std::atomic<std::size_t> next{0};
    const std::size_t workers = options.jobs == 0 ? chosen.size() : std::min<std::size_t>(options.jobs, chosen.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back([&] {
                for (std::size_t index = next++; index < chosen.size(); index = next++) {
                    results.add(upgradeDevice(network_, deviceUpdate_, chosen[index], events, timings_));
                }
            });
        }
    }
    view.finish();
    // The summary lists the devices in the network's order, whatever order they finished in.
    auto finished = results.take();
    std::stable_sort(finished.begin(), finished.end(), [&](const UpgradeResult& a, const UpgradeResult& b) {
        const auto position = [&](const UpgradeResult& result) {
            return std::find_if(chosen.begin(), chosen.end(),
                                [&](const AttachedDevice& device) { return device.node == result.before.node; }) -
                   chosen.begin();
        };
        return position(a) < position(b);
    });
    printSummary(finished);
    return anyFailed(finished) ? ExitStatus::Failed : ExitStatus::Success;
}

int Station::watch(const UpgradeOptions& options, const std::atomic<int>& interruptions) {
    connection_.open(loaders_);
    std::unique_ptr<UpgradeReport> report;
    if (options.report) {
        report = std::make_unique<UpgradeReport>(*options.report);
    }
    ProgressView view(out_, style_, true);
    Results results(report.get(), [identity = ReportIdentity{}](const UpgradeResult& result) {
        return reportRecord(result, identity);
    });

    WatchSchedule schedule(options.jobs);
    const EventSink events = [&](const UpgradeEvent& event) {
        schedule.track(event);
        view.show(event);
    };
    const WatchSchedule::Survey survey = [this](const std::function<bool(NodeHandle)>& leaveAlone) {
        return surveyDevices(network_, deviceUpdate_, leaveAlone);
    };
    std::vector<std::jthread> threads;
    while (interruptions.load() == 0) {
        std::vector<NodeHandle> nodes;
        try {
            nodes = DeviceNetwork::listNodes(network_);
        } catch (const std::exception&) {
            // The network changing under the look is no failure of any device; look again.
        }
        for (const auto& device : schedule.look(nodes, survey)) {
            threads.emplace_back([&, upgrading = device] {
                results.add(upgradeDevice(network_, deviceUpdate_, upgrading, events, timings_));
            });
        }
        std::this_thread::sleep_for(WatchPoll);
    }
    threads.clear(); // the running upgrades finish or fail
    view.finish();
    const auto all = results.take();
    printSummary(all);
    return anyFailed(all) ? ExitStatus::Failed : ExitStatus::Success;
}

int Station::verifyReportFile(const std::filesystem::path& file) {
    ReportCheck check;
    try {
        check = verifyReport(file);
    } catch (const ReportError& error) {
        err_ << "quorvane: " << error.what() << std::endl;
        return ExitStatus::ReportUnreadable;
    }
    for (const auto& fault : check.faults) {
        out_ << fault << '\n';
    }
    for (const auto line : check.tornLines) {
        out_ << "line " << line << ": torn (a write that did not complete; the next record acknowledges it)\n";
    }
    if (!check.head.empty()) {
        out_ << "head " << check.head << '\n';
    }
    out_ << check.records << " records, " << (check.faults.empty() ? "chain intact" : "chain BROKEN") << std::endl;
    return check.faults.empty() ? ExitStatus::Success : ExitStatus::Failed;
}

} // namespace Quorvane::Station
