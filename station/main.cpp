// quorvane: the station tool. Lists the attached devices of the family, upgrades many at once,
// or upgrades each as it is plugged in, with the same two libraries as LegacyUpgrade.
#include <quorvane/station/station.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/upgrade_host/library_connection.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<int> interruptions{0};

// The first Ctrl-C lets the running upgrades end; the second ends the program at once.
extern "C" void interrupt(int) {
    if (interruptions.fetch_add(1) > 0) {
        std::_Exit(130);
    }
}

} // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // As LegacyUpgrade: the images are taken and let go whole, on many threads at once.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    using namespace Quorvane::Station;

    CLI::App app("Upgrades devices of the older Quorvane firmware line, many at once, and keeps a report.", "quorvane");
    app.set_version_flag("--version", toolVersion());
    app.require_subcommand(1);
    bool json = false;
    UpgradeOptions options;
    bool all = false;
    std::string reportToVerify;

    auto* list = app.add_subcommand("list", "List every attached device of the family, one row each");
    list->add_flag("--json", json, "One JSON object per device and line");

    auto* upgrade = app.add_subcommand("upgrade", "Upgrade the attached devices concurrently, then show a summary");
    upgrade->add_option("--serial", options.serials, "Upgrade the device with this serial number (repeatable)")
        ->type_name("S");
    upgrade->add_flag("--all", all, "Upgrade every attached device of the awaited model");
    upgrade->add_option("--jobs", options.jobs, "At most N upgrades at once (default: all)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    upgrade->add_option("--report", options.report, "Append a record of each attempt to this JSON Lines file")
        ->type_name("FILE");
    upgrade->add_flag("--json", json, "One JSON object per event and line");
    upgrade->footer("Exit status: 0 every device succeeded, 1 any failed, 2 usage error, 3 no matching device.");

    auto* watch = app.add_subcommand("watch", "Station mode: upgrade each device as it is plugged in, until Ctrl-C");
    watch->add_option("--jobs", options.jobs, "At most N upgrades at once (default: any number)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    watch->add_option("--report", options.report, "Append a record of each attempt to this JSON Lines file")
        ->type_name("FILE");
    watch->add_flag("--json", json, "One JSON object per result and line");
    watch->footer("The first Ctrl-C waits for the running upgrades, the second ends at once.");

    auto* report = app.add_subcommand("report", "Work with upgrade reports");
    report->require_subcommand(1);
    auto* verify = report->add_subcommand("verify", "Check that no record of a report was changed, removed or moved");
    verify->add_option("FILE", reportToVerify, "The report")->required();

    try {
        app.parse(argc, argv);
        if (upgrade->parsed() && all == !options.serials.empty()) {
            throw CLI::ValidationError("upgrade", "give either --all or one or more --serial");
        }
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? ExitStatus::Success : ExitStatus::UsageError;
    }

    try {
        const OutputStyle style =
            json ? OutputStyle::Json : (standardOutputIsTerminal() ? OutputStyle::Terminal : OutputStyle::Lines);
        Station station(std::cout, std::cerr, style, Quorvane::UpgradeHost::LibraryLoaders::byFileName());
        if (verify->parsed()) {
            return station.verifyReportFile(reportToVerify);
        }
        if (list->parsed()) {
            return station.list();
        }
        if (upgrade->parsed()) {
            return station.upgrade(options);
        }
        if (watch->parsed()) {
            std::signal(SIGINT, interrupt);
            std::signal(SIGTERM, interrupt);
            return station.watch(options, interruptions);
        }
        return ExitStatus::UsageError; // the parser asks for one of the commands above
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "quorvane: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
}
