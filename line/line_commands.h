// `quorvane line …`: the line's commands on the station's command line. The service and the
// commands that read its database are built on Linux only; keygen and push everywhere.
#pragma once

#include <quorvane/station/station.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Quorvane::Line {

class LineCommands {
  public:
    // Adds the `line` command and its commands to `app`.
    explicit LineCommands(CLI::App& app);

    bool parsed() const { return line_->parsed(); }

    // `--line URL --station-key FILE` of an upgrade command.
    void addStationOptions(CLI::App* command);
    // When the parsed upgrade command has --line: checks it with the key and the report (the
    // station's outbox) and has `options` send each record to the line beside the run. The exit
    // status when it cannot (a usage error, an unreadable key, a key of another station).
    std::optional<int> connectStation(Station::UpgradeOptions& options, std::ostream& err);
    // Runs the parsed command; `serve` runs until `stops` counts above 0.
    int run(std::ostream& out, std::ostream& err, const std::atomic<int>& stops);

  private:
    CLI::App* line_;
    CLI::App* keygen_;
    CLI::App* push_;
    CLI::App* enrol_ = nullptr;
    CLI::App* verify_ = nullptr;
    CLI::App* serve_ = nullptr;
    CLI::App* history_ = nullptr;
    CLI::App* yield_ = nullptr;
    CLI::App* pareto_ = nullptr;
    CLI::App* stations_ = nullptr;
    std::string serial_;
    std::string by_;
    std::string since_;
    std::string until_;
    bool json_ = false;

    std::string stationLine_;
    std::string stationKey_;
    std::string station_;
    std::string keyFile_;
    std::string publicKeyFile_;
    std::string report_;
    std::string lineUrl_;
    std::string database_ = "sqlite:line.db";
    std::string listen_ = "8650";
    std::vector<std::string> serveHosts_;
    unsigned threads_ = 4;
    unsigned maxAttempts_ = 0;
};

} // namespace Quorvane::Line
