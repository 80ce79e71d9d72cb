#include <quorvane/device_network/nodes.h>
#include <quorvane/framework/exception.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/parallel_work.h>
#include <quorvane/station/station.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/station/watch_schedule.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iomanip>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace Quorvane::Station {

using Json = nlohmann::json;

namespace {

// Between looks at the network in station mode.
constexpr std::chrono::milliseconds WatchPoll{100};

// The "?" appears only when both parts are empty. The text comes from the device, so each part
// goes through printable before it can reach a terminal.
std::string firmwareText(const DeviceIdentity& identity) {
    return identity.firmwareName.empty() && identity.firmwareVersion.empty()
               ? "?"
               : printable(identity.firmwareName) + " " + printable(identity.firmwareVersion);
}

// Keeps the outcome of each device and appends its record, from whichever thread finished it. A
// record that cannot be written ends no upgrade: the first failure is kept for the end of the
// run, and no later record is appended after it (the chain would have a gap).
class Results {
  public:
    // `failed` hears of the first record that cannot be written.
    Results(UpgradeReport* report, std::function<Json(const UpgradeResult&)> toRecord,
            std::function<void(const std::string&)> failed)
        : report_(report), toRecord_(std::move(toRecord)), failed_(std::move(failed)) {
        if (report_ != nullptr) {
            flashPending_ = report_->flashPending();
        }
    }

    // Whether what is on record (the report, and this run's results) says the device's last
    // attempt failed after its firmware.
    bool flashPending(const std::string& key) {
        const std::lock_guard lock(mutex_);
        return flashPending_.contains(key);
    }

    // `note`: members the record adds (the line's word on the device).
    void add(UpgradeResult result, const Json& note = {}) {
        const std::lock_guard lock(mutex_);
        if (leavesFlashPending(result)) {
            flashPending_.insert(result.before.key());
        } else if (result.outcome == Outcome::Succeeded || result.outcome == Outcome::Recovered) {
            flashPending_.erase(result.before.key());
        }
        if (report_ != nullptr && reportFailure_.empty()) {
            try {
                Json record = toRecord_(result);
                if (note.is_object()) {
                    record.update(note);
                }
                report_->append(std::move(record));
            } catch (const std::exception& error) {
                reportFailure_ = error.what();
                failed_(reportFailure_);
            }
        }
        if (!reportFailure_.empty()) {
            unrecorded_.push_back(result.before.key());
        }
        results_.push_back(std::move(result));
    }
    std::size_t count() {
        const std::lock_guard lock(mutex_);
        return results_.size();
    }
    std::size_t upgraded() {
        const std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(results_.begin(), results_.end(), [](const UpgradeResult& r) {
            return r.outcome == Outcome::Succeeded || r.outcome == Outcome::Recovered;
        }));
    }
    std::vector<UpgradeResult> take() {
        const std::lock_guard lock(mutex_);
        return std::move(results_);
    }
    // Says on `err` what could not be written; whether anything could not.
    bool tellReportFailure(std::ostream& err) {
        const std::lock_guard lock(mutex_);
        if (reportFailure_.empty()) {
            return false;
        }
        err << "quorvane: " << reportFailure_ << "\nquorvane: not in the report: ";
        for (std::size_t i = 0; i < unrecorded_.size(); ++i) {
            err << (i == 0 ? "" : ", ") << printable(unrecorded_[i]);
        }
        err << '\n';
        return true;
    }

  private:
    std::mutex mutex_;
    UpgradeReport* report_;
    std::function<Json(const UpgradeResult&)> toRecord_;
    std::function<void(const std::string&)> failed_;
    std::vector<UpgradeResult> results_;
    std::string reportFailure_;
    std::vector<std::string> unrecorded_;
    std::set<std::string> flashPending_;
};

// False for an empty list; recovered and already current devices count as success.
bool anyFailed(const std::vector<UpgradeResult>& results) {
    return std::any_of(results.begin(), results.end(),
                       [](const UpgradeResult& result) { return result.outcome == Outcome::Failed; });
}

// How a run ends. SIGTERM's status always wins: whoever sent it stopped the station on purpose.
// Ctrl-C is how `watch` ends normally, so there the devices' outcome decides; an `upgrade` it cut
// short ends with its own status.
int endStatus(const StopRequests& stops, bool failed, bool ctrlCEndsNormally) {
    // After one Ctrl-C the count is 1 and terminate is false: watch then falls through to the
    // devices' outcome, while upgrade returns Interrupted even if each of its devices had already
    // finished.
    if (stops.count.load() > 0 && (stops.terminate.load() || !ctrlCEndsNormally)) {
        return stops.terminate.load() ? ExitStatus::Terminated : ExitStatus::Interrupted;
    }
    return failed ? ExitStatus::Failed : ExitStatus::Success;
}

// The station named by --station (the host's name by default) and this run.
ReportIdentity reportIdentity(const UpgradeOptions& options) {
    // Without --station the name stays as ReportIdentity sets it up. The callers make this once
    // and keep it in the record function, so all records of a run carry the same identity.
    ReportIdentity identity;
    if (!options.station.empty()) {
        identity.station = options.station;
    }
    return identity;
}

// The quotes keep an empty name or version visible: a device that answers neither is shown as ""
// "".
std::string modelText(std::string_view name, std::string_view version) {
    return "\"" + printable(name) + "\" \"" + printable(version) + "\"";
}

} // namespace

// Only stores its arguments. The libraries are opened by the commands that need them, so building
// a Station cannot fail for lack of them.
Station::Station(std::ostream& out, std::ostream& err, OutputStyle style, UpgradeHost::LibraryLoaders loaders,
                 UpgradeTimings timings)
    : out_(out), err_(err), style_(style), loaders_(std::move(loaders)), timings_(timings) {}

int Station::list() {
    connection_.open(loaders_);
    const auto devices = surveyDevices(network_, deviceUpdate_, {}, timings_.answerLimit);
    if (style_ == OutputStyle::Json) {
        for (const auto& device : devices) {
            Json row{
                {"node", device.node},
                {"generation", generationJson(device.generation)},
                {"mode", modeName(device.mode)},
                {"legacyUpgrade", device.isAwaitedModel(release_) && device.problem.empty() && !device.serialShared},
                {"alreadyCurrent", device.isAlreadyCurrent(release_)}};
            row.update(identityJson(device.identity));
            if (!device.problem.empty()) {
                row["problem"] = device.problem;
            } else if (device.serialShared) {
                row["problem"] = "another device answers the same serial number";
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
        const std::string hardware =
            printable(device.identity.hardwareName) + " " + printable(device.identity.hardwareVersion);
        std::string upgrade = "no";
        if (!device.problem.empty()) {
            upgrade = "no (" + printable(device.problem) + ")";
        } else if (device.serialShared) {
            upgrade = "no (another device answers the same serial number)";
        } else if (device.isAwaitedModel(release_)) {
            upgrade = device.isAlreadyCurrent(release_) ? "already-current" : "yes";
        }
        out_ << std::left << std::setw(6) << device.node << std::setw(5)
             << (device.generation ? std::to_string(*device.generation) : "?") << std::setw(13) << modeName(device.mode)
             << tableColumn(hardware, 18) << tableColumn(firmwareText(device.identity), 20)
             << tableColumn(device.identity.serialNumber.empty() ? "-" : printable(device.identity.serialNumber), 26)
             << upgrade << '\n';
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
         << "FIRMWARE BEFORE -> AFTER" << std::setw(15) << "RESULT"
         << "SECONDS\n";
    for (const auto& result : results) {
        const std::string firmware =
            firmwareText(result.before.identity) + " -> " + (result.after ? firmwareText(*result.after) : "-");
        std::ostringstream seconds;
        seconds << std::fixed << std::setprecision(1) << result.duration.count();
        out_ << tableColumn(printable(result.before.key()), 26) << std::left << std::setw(5)
             << (result.before.generation ? std::to_string(*result.before.generation) : "?")
             << tableColumn(firmware, 40) << std::setw(15) << outcomeName(result.outcome) << seconds.str() << '\n';
    }
    out_.flush();
}

std::optional<int> Station::choose(const UpgradeOptions& options, std::vector<AttachedDevice>& chosen,
                                   std::vector<AttachedDevice>& others) {
    const auto attached = surveyDevices(network_, deviceUpdate_, {}, timings_.answerLimit);
    for (const auto& device : attached) {
        if (device.notAnswering) {
            silentNodes_->add(device.node);
        }
    }
    if (options.serials.empty()) {
        // A device that did not answer may be one of them: it is recorded as not answering.
        std::copy_if(
            attached.begin(), attached.end(), std::back_inserter(chosen),
            [this](const AttachedDevice& device) { return device.isAwaitedModel(release_) || device.notAnswering; });
        std::copy_if(
            attached.begin(), attached.end(), std::back_inserter(others),
            [this](const AttachedDevice& device) { return !device.isAwaitedModel(release_) && !device.notAnswering; });
    } else {
        // Only the named devices, and every one of them: never another in a missing one's place,
        // never one of another model. Devices that share a serial number are taken, and refused
        // by their upgrade, untouched.
        for (const auto& serial : options.serials) {
            const auto answering = std::count_if(attached.begin(), attached.end(), [&](const AttachedDevice& device) {
                return device.identity.serialNumber == serial;
            });
            if (answering == 0) {
                err_ << "quorvane: no attached device has the serial number " << printable(serial) << '\n';
                return ExitStatus::NoMatchingDevice;
            }
            const auto device = std::find_if(attached.begin(), attached.end(), [&](const AttachedDevice& candidate) {
                return candidate.identity.serialNumber == serial;
            });
            if (answering == 1 && !device->isAwaitedModel(release_)) {
                err_ << "quorvane: the device with the serial number " << printable(serial) << " is a "
                     << modelText(device->identity.hardwareName, device->identity.hardwareVersion) << ", not the model "
                     << modelText(release_.hardwareName, release_.hardwareVersion) << "; it is left alone\n";
                return ExitStatus::NoMatchingDevice;
            }
        }
        std::copy_if(attached.begin(), attached.end(), std::back_inserter(chosen), [&](const AttachedDevice& device) {
            return std::find(options.serials.begin(), options.serials.end(), device.identity.serialNumber) !=
                   options.serials.end();
        });
    }
    if (chosen.empty()) {
        err_ << "quorvane: no attached device of the model "
             << modelText(release_.hardwareName, release_.hardwareVersion) << '\n';
        return ExitStatus::NoMatchingDevice;
    }
    return std::nullopt;
}

void Station::printPlan(const std::vector<AttachedDevice>& chosen, bool force) {
    for (const auto& device : chosen) {
        const UpgradePlan plan = planUpgrade(device, force, release_);
        std::vector<std::string> stages;
        for (const Stage stage : plan.stages) {
            stages.emplace_back(stageName(stage));
        }
        const char* action = !plan.settled                              ? "upgrade"
                             : *plan.settled == Outcome::AlreadyCurrent ? "already-current"
                                                                        : "refuse";
        if (style_ == OutputStyle::Json) {
            Json line{{"event", "plan"},
                      {"device", device.key()},
                      {"node", device.node},
                      {"generation", generationJson(device.generation)},
                      {"mode", modeName(device.mode)},
                      {"action", action},
                      {"stages", stages}};
            if (plan.settled) {
                line["reason"] = plan.reason;
            }
            if (!plan.failureCode.empty()) {
                line["code"] = plan.failureCode;
            }
            out_ << jsonLine(line) << '\n';
            continue;
        }
        out_ << printable(device.key()) << ": ";
        if (!plan.settled) {
            out_ << (device.mode == DeviceMode::Bootloader ? "resume from its bootloader: " : "upgrade: ");
            for (std::size_t i = 0; i < stages.size(); ++i) {
                out_ << (i == 0 ? "" : ", ") << stages[i];
            }
        } else {
            out_ << (*plan.settled == Outcome::AlreadyCurrent ? "left alone: " : "refused: ") << printable(plan.reason);
        }
        out_ << '\n';
    }
    out_.flush();
}

std::unique_ptr<LivePage> Station::serve(const UpgradeOptions& options, const char* command, ProgressView& view,
                                         std::unique_ptr<LiveFeed>& feed) {
    if (!options.serve) {
        return nullptr;
    }
    feed = std::make_unique<LiveFeed>(command, options.report ? std::optional(options.report->string()) : std::nullopt);
    feed->setTarget(options.target);
    auto page = std::make_unique<LivePage>(*options.serve, *feed);
    view.listen([&live = *feed](const Json& event) { live.publish(event); });
    err_ << "Live page: " << page->url() << std::endl;
    view.served(page->url());
    return page;
}

int Station::upgrade(const UpgradeOptions& options, const StopRequests& stops) {
    connection_.open(loaders_);
    std::vector<AttachedDevice> chosen;
    std::vector<AttachedDevice> others;
    if (const auto status = choose(options, chosen, others)) {
        return *status;
    }
    if (options.dryRun) {
        printPlan(chosen, options.force);
        return ExitStatus::Success;
    }
    // Opened (and locked) only once there is something to record.
    std::unique_ptr<UpgradeReport> report;
    if (options.report) {
        report = std::make_unique<UpgradeReport>(*options.report);
    }

    ProgressView view(out_, style_);
    std::unique_ptr<LiveFeed> feed;
    const auto page = serve(options, "upgrade", view, feed);
    view.started("upgrade", chosen.size(), releaseJson(release_));
    for (const auto& device : others) {
        view.notForStation(device, notForStationReason(device, release_));
    }
    const auto companion = options.companion ? options.companion(view) : nullptr;
    Results results(
        report.get(),
        [this, identity = reportIdentity(options)](const UpgradeResult& result) {
            return reportRecord(result, identity, release_);
        },
        [&view](const std::string& reason) { view.reportFailure(reason); });
    const EventSink events = [&view](const UpgradeEvent& event) { view.show(event); };
    for (auto& device : chosen) {
        device.flashPending = results.flashPending(device.key());
    }
    // Once a stop is requested no further device is started.
    workThrough(
        chosen.size(), options.jobs == 0 ? chosen.size() : options.jobs,
        [&](std::size_t index) {
            Json note;
            auto result = upgradeUnderRules(options, chosen[index], events, view, note);
            results.add(std::move(result), note);
        },
        [&stops] { return stops.count.load() == 0; });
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
    view.summary(finished);
    if (finished.size() < chosen.size()) {
        err_ << "quorvane: stopped before " << chosen.size() - finished.size() << " of " << chosen.size()
             << " devices were started; they were left as they were\n";
    }
    const bool reportFailed = results.tellReportFailure(err_);
    if (page) {
        page->close(); // every record is written
    }
    return endStatus(stops, anyFailed(finished) || reportFailed, false);
}

int Station::watch(const UpgradeOptions& options, const StopRequests& stops) {
    connection_.open(loaders_);
    std::unique_ptr<UpgradeReport> report;
    if (options.report) {
        report = std::make_unique<UpgradeReport>(*options.report);
    }
    ProgressView view(out_, style_, true);
    std::unique_ptr<LiveFeed> feed;
    const auto page = serve(options, "watch", view, feed);
    view.started("watch", std::nullopt, releaseJson(release_));
    const auto companion = options.companion ? options.companion(view) : nullptr;
    Results results(
        report.get(),
        [this, identity = reportIdentity(options)](const UpgradeResult& result) {
            return reportRecord(result, identity, release_);
        },
        [&view](const std::string& reason) { view.reportFailure(reason); });

    WatchSchedule schedule(options.jobs, release_);
    const EventSink events = [&](const UpgradeEvent& event) {
        schedule.track(event);
        view.show(event);
    };
    // Each node is read on a thread of the schedule's own, which holds what it reads through.
    const WatchSchedule::Survey survey = [network = network_, deviceUpdate = deviceUpdate_,
                                          limit =
                                              timings_.answerLimit](const std::function<bool(NodeHandle)>& leaveAlone) {
        return surveyDevices(network, deviceUpdate, leaveAlone, limit);
    };
    const auto add = [&results](UpgradeResult result) { results.add(std::move(result)); };
    const auto silentIf = [this](const AttachedDevice& device) {
        if (device.notAnswering) {
            silentNodes_->add(device.node);
        }
    };
    bool targetTold = false;
    const auto tellTarget = [&] {
        if (options.target != 0 && !targetTold && results.upgraded() >= options.target) {
            err_ << "quorvane: the target of " << options.target << " upgraded devices is reached" << std::endl;
            targetTold = true;
        }
    };
    const auto enough = [&] { return options.count != 0 && results.count() >= options.count; };
    std::size_t begun = 0; // devices started or refused, each of which ends in one result
    const auto mayBegin = [&] { return options.count == 0 || begun < options.count; };
    std::string networkFailure;
    // Each upgrade's thread, and whether it ended: ended ones are joined at the next look, so a
    // long shift keeps no stacks of finished upgrades.
    struct Worker {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    // Declared last: ended before anything the upgrades use.
    std::list<Worker> workers;

    while (stops.count.load() == 0 && !enough()) {
        std::erase_if(workers, [](Worker& worker) { return worker.ended->load(); });
        tellTarget();
        std::vector<NodeHandle> nodes;
        try {
            nodes = DeviceNetwork::listNodes(network_);
            if (!networkFailure.empty()) {
                networkFailure.clear();
                view.networkRestored();
            }
        } catch (const std::exception& error) {
            // Told once for each run of failures; what was done is kept, and the next look
            // tries again.
            if (networkFailure != error.what()) {
                networkFailure = error.what();
                err_ << "quorvane: cannot read the network's node list: " << printable(networkFailure) << std::endl;
                view.networkFailure(networkFailure);
            }
            std::this_thread::sleep_for(WatchPoll);
            continue;
        }
        auto seen = schedule.look(nodes, survey);
        for (const auto& device : seen.others) {
            view.notForStation(device, notForStationReason(device, release_));
        }
        // Refused devices end at once, untouched: no thread of their own.
        for (const auto& device : seen.refuse) {
            if (mayBegin()) {
                ++begun;
                silentIf(device);
                add(upgradeDevice(network_, deviceUpdate_, device, events, timings_, options.force, release_,
                                  silentNodes_));
            }
        }
        for (auto& device : seen.start) {
            if (!mayBegin()) {
                // Not started after all: the schedule counts it as running until it is told.
                UpgradeEvent untouched;
                untouched.device = device.key();
                untouched.stage = Stage::Done;
                untouched.node = device.node;
                schedule.track(untouched);
                continue;
            }
            ++begun;
            device.flashPending = results.flashPending(device.key());
            auto ended = std::make_shared<std::atomic<bool>>(false);
            workers.push_back(Worker{ended, std::jthread([&, ended, upgrading = std::move(device)] {
                                         Json note;
                                         auto result = upgradeUnderRules(options, upgrading, events, view, note);
                                         results.add(std::move(result), note);
                                         ended->store(true);
                                     })});
        }
        std::this_thread::sleep_for(WatchPoll);
    }
    workers.clear(); // the running upgrades finish or fail
    tellTarget();
    view.finish();
    const std::size_t upgraded = results.upgraded();
    const auto all = results.take();
    printSummary(all);
    view.summary(all);
    if (options.target != 0 && style_ != OutputStyle::Json) {
        out_ << upgraded << " of a target of " << options.target << " devices upgraded\n" << std::flush;
    }
    const bool reportFailed = results.tellReportFailure(err_);
    if (page) {
        page->close(); // every record is written
    }
    return endStatus(stops, anyFailed(all) || reportFailed, true);
}

UpgradeResult Station::upgradeUnderRules(const UpgradeOptions& options, const AttachedDevice& device,
                                         const EventSink& events, ProgressView& view, Json& note) {
    if (!options.rule) {
        return upgradeDevice(network_, deviceUpdate_, device, events, timings_, options.force, release_, silentNodes_);
    }
    const DeviceRuling ruling = options.rule(device);
    if (ruling.refusal.empty()) {
        if (ruling.note.is_object()) {
            note = ruling.note;
            view.annotate(device.key(), ruling.note, ruling.noteText);
        }
        return upgradeDevice(network_, deviceUpdate_, device, events, timings_, options.force, release_, silentNodes_);
    }
    // Refused untouched: it ends where it began, told as any other end.
    UpgradeResult refused;
    refused.before = device;
    refused.failureCode = ruling.refusal;
    refused.failedStage = Stage::Identify;
    refused.reason = ruling.reason;
    refused.started = std::chrono::system_clock::now();
    refused.stages.push_back({Stage::Identify, refused.started, refused.started});
    UpgradeEvent end;
    end.device = device.key();
    end.stage = Stage::Done;
    end.progress = 1.0;
    end.result = Outcome::Failed;
    end.reason = ruling.reason;
    end.failureCode = ruling.refusal;
    end.node = device.node;
    end.generation = device.generation;
    end.before = device.identity;
    end.seconds = 0.0;
    events(end);
    return refused;
}

int Station::verifyReportFile(const std::filesystem::path& file) {
    ReportCheck check;
    try {
        // Only a ReportError becomes the "cannot be read" status; any other exception goes up to
        // main and ends with the general failure status.
        check = verifyReport(file);
    } catch (const ReportError& error) {
        err_ << "quorvane: " << error.what() << std::endl;
        return ExitStatus::ReportUnreadable;
    }
    for (const auto& fault : check.faults) {
        out_ << fault << '\n';
    }
    // Torn lines are listed but do not count as faults: a report with one torn line and no faults
    // still ends with "chain intact" and Success.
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
