// `quorvane line …`: the line's commands on the station's command line. The service and the
// commands that read its database are built on Linux only; keygen and push everywhere.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <ostream>
#include <string>

namespace Quorvane::Line {

class LineCommands {
  public:
    // Adds the `line` command and its commands to `app`.
    explicit LineCommands(CLI::App& app);

    bool parsed() const { return line_->parsed(); }
    // Runs the parsed command; `serve` runs until `stops` counts above 0.
    int run(std::ostream& out, std::ostream& err, const std::atomic<int>& stops);

  private:
    CLI::App* line_;
    CLI::App* keygen_;
    CLI::App* push_;
    CLI::App* enrol_ = nullptr;
    CLI::App* verify_ = nullptr;
    CLI::App* serve_ = nullptr;

    std::string station_;
    std::string keyFile_;
    std::string publicKeyFile_;
    std::string report_;
    std::string lineUrl_;
    std::string database_ = "sqlite:line.db";
    std::string listen_ = "8650";
    unsigned threads_ = 4;
};

} // namespace Quorvane::Line
