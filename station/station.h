// The station: lists the attached devices of the family, upgrades many at once, or keeps
// upgrading each as it is plugged in, and keeps a report of what was done to which device.
#pragma once

#include <quorvane/legacy_upgrade/application.h>
#include <quorvane/station/device_upgrade.h>
#include <quorvane/station/progress_view.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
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
} // namespace ExitStatus

struct UpgradeOptions {
    std::vector<std::string> serials; // empty: every matching device
    unsigned jobs = 0;                // at most this many at once; 0: all
    std::optional<std::filesystem::path> report;
};

class Station {
  public:
    // Output goes to `out` in `style`; reasons of failures before any upgrade to `err`.
    Station(std::ostream& out, std::ostream& err, OutputStyle style, LegacyUpgrade::LibraryLoaders loaders,
            UpgradeTimings timings = {});
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    int list();
    int upgrade(const UpgradeOptions& options);
    // Until `interruptions` is nonzero: upgrades each matching device once while it stays
    // attached, then waits for the upgrades that are running.
    int watch(const UpgradeOptions& options, const std::atomic<int>& interruptions);

  private:
    void printSummary(const std::vector<UpgradeResult>& results);
    nlohmann::json recordOf(const UpgradeResult& result) const;

    std::ostream& out_;
    std::ostream& err_;
    OutputStyle style_;
    LegacyUpgrade::LibraryLoaders loaders_;
    UpgradeTimings timings_;
    LegacyUpgrade::LibraryConnection connection_;
    // Of connection_, once it is open.
    const InterfacePtr<INetwork>& network_ = connection_.network;
    const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate_ = connection_.deviceUpdate;
};

// "quorvane 1.0"
std::string toolVersion();

} // namespace Quorvane::Station
