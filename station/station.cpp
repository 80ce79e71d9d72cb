#include <quorvane/device_network/nodes.h>
#include <quorvane/framework/exception.h>
#include <quorvane/legacy_upgrade/embedded_payloads.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/sha256.h>
#include <quorvane/station/station.h>
#include <quorvane/station/upgrade_report.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#ifndef QV_TOOL_VERSION
#define QV_TOOL_VERSION "0.0"
#endif

namespace Quorvane::Station {

using Json = nlohmann::json;

namespace {

// Between looks at the network in station mode.
constexpr std::chrono::milliseconds WatchPoll{100};

std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    std::ostringstream text;
    text << std::put_time(&utc, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis << 'Z';
    return text.str();
}

std::string hostName() {
#if defined(_WIN32)
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr ? name : "";
#else
    std::array<char, 256> name{};
    return gethostname(name.data(), name.size() - 1) == 0 ? std::string(name.data()) : std::string();
#endif
}

Json identityJson(const DeviceIdentity& identity) {
    return Json{{"hardwareName", identity.hardwareName},
                {"hardwareVersion", identity.hardwareVersion},
                {"firmwareName", identity.firmwareName},
                {"firmwareVersion", identity.firmwareVersion},
                {"serialNumber", identity.serialNumber}};
}

Json generationJson(const std::optional<int>& generation) { return generation ? Json(*generation) : Json(); }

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

std::string toolVersion() { return std::string("quorvane ") + QV_TOOL_VERSION; }

Station::Station(std::ostream& out, std::ostream& err, OutputStyle style, LegacyUpgrade::LibraryLoaders loaders,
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

Json Station::recordOf(const UpgradeResult& result) const {
    Json stages = Json::array();
    for (const auto& stage : result.stages) {
        stages.push_back(
            {{"stage", stageName(stage.stage)}, {"start", isoTime(stage.start)}, {"end", isoTime(stage.end)}});
    }
    Json failure;
    if (result.outcome == Outcome::Failed) {
        failure = Json{{"code", result.failureCode},
                       {"stage", stageName(result.failedStage.value_or(Stage::Identify))},
                       {"reason", result.reason}};
    }
    return Json{{"time", isoTime(std::chrono::system_clock::now())},
                {"tool", toolVersion()},
                {"host", hostName()},
                {"device", result.before.key()},
                {"node", result.before.node},
                {"generation", generationJson(result.before.generation)},
                {"mode", modeName(result.before.mode)},
                {"before", identityJson(result.before.identity)},
                {"after", result.after ? identityJson(*result.after) : Json()},
                {"payloads",
                 {{"packedDeviceImage", sha256Hex(LegacyUpgrade::packedDeviceImage())},
                  {"flashImage", sha256Hex(LegacyUpgrade::legacyFlashImage())}}},
                {"started", isoTime(result.started)},
                {"seconds", std::round(result.duration.count() * 1000.0) / 1000.0},
                {"stages", stages},
                {"result", outcomeName(result.outcome)},
                {"failure", failure}};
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
        err_ << "quorvane: no attached device of the model \"" << LegacyUpgrade::awaitedHardwareName() << "\" \""
             << LegacyUpgrade::awaitedHardwareVersion() << "\"\n";
        return ExitStatus::NoMatchingDevice;
    }

    ProgressView view(out_, style_);
    Results results(report.get(), [this](const UpgradeResult& result) { return recordOf(result); });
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
    Results results(report.get(), [this](const UpgradeResult& result) { return recordOf(result); });

    std::mutex mutex;
    std::map<std::string, NodeHandle> running;  // the devices being upgraded, and the node each works on
    std::map<std::string, NodeHandle> finished; // upgraded by this run, and the node each ended on
    const EventSink events = [&](const UpgradeEvent& event) {
        {
            const std::lock_guard lock(mutex);
            if (event.stage == Stage::Done) {
                running.erase(event.device);
                finished[event.device] = event.node;
            } else {
                running[event.device] = event.node;
            }
        }
        view.show(event);
    };

    std::map<NodeHandle, AttachedDevice> known; // nodes whose identity was read, while attached
    std::vector<NodeHandle> seenBefore;
    std::vector<std::jthread> threads;
    while (interruptions.load() == 0) {
        std::vector<NodeHandle> nodes;
        try {
            nodes = DeviceNetwork::listNodes(network_);
            std::set<NodeHandle> claimed;
            {
                const std::lock_guard lock(mutex);
                for (const auto& [key, node] : running) {
                    claimed.insert(node);
                }
            }
            std::erase_if(known, [&](const auto& entry) {
                return std::find(nodes.begin(), nodes.end(), entry.first) == nodes.end();
            });
            // A node is read once, and only after it was there at the look before: by then a device
            // that restarted during its own upgrade has been found again by that upgrade, which is
            // not to be disturbed by another reader.
            const auto fresh = surveyDevices(network_, deviceUpdate_, [&](NodeHandle node) {
                return known.contains(node) || claimed.contains(node) ||
                       std::find(seenBefore.begin(), seenBefore.end(), node) == seenBefore.end();
            });
            for (const auto& device : fresh) {
                if (!device.identity.hardwareName.empty()) {
                    known[device.node] = device;
                }
            }
        } catch (const std::exception&) {
            // The network changing under the look is no failure of any device; look again.
        }
        seenBefore = nodes;
        {
            const std::lock_guard lock(mutex);
            // A device that was taken away may be plugged in again, and is then upgraded again.
            std::erase_if(finished, [&](const auto& entry) {
                return std::find(nodes.begin(), nodes.end(), entry.second) == nodes.end();
            });
            for (const NodeHandle node : nodes) {
                const auto device = known.find(node);
                if (device == known.end() || !device->second.isAwaitedModel()) {
                    continue;
                }
                const std::string key = device->second.key();
                if (running.contains(key) || finished.contains(key) ||
                    (options.jobs != 0 && running.size() >= options.jobs)) {
                    continue;
                }
                running[key] = node;
                threads.emplace_back([&, upgrading = device->second] {
                    results.add(upgradeDevice(network_, deviceUpdate_, upgrading, events, timings_));
                });
            }
        }
        std::this_thread::sleep_for(WatchPoll);
    }
    threads.clear(); // the running upgrades finish or fail
    view.finish();
    const auto all = results.take();
    printSummary(all);
    return anyFailed(all) ? ExitStatus::Failed : ExitStatus::Success;
}

} // namespace Quorvane::Station
