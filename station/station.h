// The station: lists the attached devices of the family, upgrades many at once, or keeps
// upgrading each as it is plugged in, and keeps a report of what was done to which device.
#pragma once

#include <quorvane/station/device_upgrade.h>
#include <quorvane/station/live_page.h>
#include <quorvane/station/progress_view.h>
#include <quorvane/upgrade_host/library_connection.h>
#include <quorvane/upgrade_host/release.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Quorvane::Station {

// Exit statuses of the program.
namespace ExitStatus {
inline constexpr int Success = 0;
inline constexpr int Failed = 1;
inline constexpr int UsageError = 2;
inline constexpr int NoMatchingDevice = 3;
// `report verify`: the report cannot be read (missing, a folder, not readable).
inline constexpr int ReportUnreadable = 4;
// `trace summary`, `trace diff`: a trace cannot be read (missing, a folder, not a trace).
inline constexpr int TraceUnreadable = 4;
inline constexpr int Interrupted = 130; // SIGINT (Ctrl-C), as a shell reports it
inline constexpr int Terminated = 143;  // SIGTERM
} // namespace ExitStatus

// What the signal handler counts: how many stop requests came, and whether one was SIGTERM.
struct StopRequests {
    std::atomic<int> count{0};
    std::atomic<bool> terminate{false};
};

// The line's word on a device as its upgrade starts (--line).
struct DeviceRuling {
    std::string refusal; // a failure code: the device is refused untouched, for `reason`
    std::string reason;
    nlohmann::json note;  // members its record and its result event add (null: none)
    std::string noteText; // what its result line adds
};

struct UpgradeOptions {
    std::vector<std::string> serials; // empty: every matching device
    unsigned jobs = 0;                // at most this many at once; 0: all
    std::optional<std::filesystem::path> report;
    std::string station;               // the station's name in the report; empty: the host's name
    bool force = false;                // upgrade a device that already runs the firmware installed here
    bool dryRun = false;               // `upgrade`: show the plan only
    unsigned count = 0;                // `watch`: stop after this many devices ended; 0: no end
    unsigned target = 0;               // `watch`: the devices a shift aims for, counted on each result; 0: none
    std::optional<ServeAddress> serve; // serve the live page here while the run lasts
    // What runs beside the run for as long as it lasts (the line's outbox), made once the run's
    // view is there, ended before the report closes.
    std::function<std::shared_ptr<void>(ProgressView& view)> companion;
    // [any upgrade's thread] Asked as each device's upgrade starts (the line's rules).
    std::function<DeviceRuling(const AttachedDevice& device)> rule;
};

class Station {
  public:
    // Output goes to `out` in `style`; reasons of failures before any upgrade to `err`.
    Station(std::ostream& out, std::ostream& err, OutputStyle style, UpgradeHost::LibraryLoaders loaders,
            UpgradeTimings timings = {});
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Installs the release of `bundle` instead of the built-in one, once the bundle was verified whole
    // with `trustedKeys` (a trust file or a folder of them); called before any device is looked at.
    // A refused bundle is told on `err` and ends the run with the status returned.
    std::optional<int> useBundle(const std::filesystem::path& bundle, const std::filesystem::path& trustedKeys);

    int list();
    // Upgrades the chosen devices. Once a stop is requested no further device is started; the
    // running upgrades end and keep their records.
    int upgrade(const UpgradeOptions& options, const StopRequests& stops);
    // Until a stop is requested (or `count` devices ended): upgrades each matching device once
    // while it stays attached, then waits for the upgrades that are running.
    int watch(const UpgradeOptions& options, const StopRequests& stops);
    // `report verify`: each fault of the report's chain, the torn lines at its end, the head digest
    // and the verdict.
    int verifyReportFile(const std::filesystem::path& file);

  private:
    // The devices `options` name, or the status that ends the run before any is touched.
    // `others`: with --all, the attached devices not chosen (another model, or unreadable).
    std::optional<int> choose(const UpgradeOptions& options, std::vector<AttachedDevice>& chosen,
                              std::vector<AttachedDevice>& others);
    // `upgrade --dry-run`: what would be done to each chosen device.
    void printPlan(const std::vector<AttachedDevice>& chosen, bool force);
    void printSummary(const std::vector<UpgradeResult>& results);
    // A device's upgrade under options.rule: refused untouched, or upgraded with `note` for its
    // record (its result line is told through `view`).
    UpgradeResult upgradeUnderRules(const UpgradeOptions& options, const AttachedDevice& device,
                                    const EventSink& events, ProgressView& view, nlohmann::json& note);
    // With --serve: the live page, fed with the view's events, and its address told.
    std::unique_ptr<LivePage> serve(const UpgradeOptions& options, const char* command, ProgressView& view,
                                    std::unique_ptr<LiveFeed>& feed);

    std::ostream& out_;
    std::ostream& err_;
    OutputStyle style_;
    UpgradeHost::LibraryLoaders loaders_;
    UpgradeTimings timings_;
    UpgradeHost::Release release_ = UpgradeHost::builtInRelease();
    UpgradeHost::LibraryConnection connection_;
    // Nodes that did not answer within their limit: no upgrade's search reads them.
    std::shared_ptr<SilentNodes> silentNodes_ = std::make_shared<SilentNodes>();
    // Of connection_, once it is open.
    const InterfacePtr<INetwork>& network_ = connection_.network;
    const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate_ = connection_.deviceUpdate;
};

} // namespace Quorvane::Station
