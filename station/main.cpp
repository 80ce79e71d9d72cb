// quorvane: the station tool. Lists the attached devices of the family, upgrades many at once,
// or upgrades each as it is plugged in, with the same two libraries as LegacyUpgrade.
#include <quorvane/station/device_calls.h>
#include <quorvane/station/station.h>
#include <quorvane/station/trace_commands.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/upgrade_host/library_connection.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using Quorvane::Station::StopRequests;

StopRequests stops;

// The first Ctrl-C (or SIGTERM) lets the running upgrades end; the second ends the program at once.
// A closed terminal or SSH session (SIGHUP) is a SIGTERM: the devices mid-upgrade finish.
extern "C" void requestStop(int signal) {
    const bool terminate = signal != SIGINT;
    if (terminate) {
        stops.terminate.store(true);
    }
    if (stops.count.fetch_add(1) > 0) {
        std::_Exit(terminate ? Quorvane::Station::ExitStatus::Terminated : Quorvane::Station::ExitStatus::Interrupted);
    }
}

// A call abandoned on a device that stopped answering may still wait inside a library: the run
// then ends without unloading the libraries under it (its records and outputs are written).
int endRun(int status) {
    if (Quorvane::Station::abandonedCalls() > 0) {
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(status);
    }
    return status;
}

// A whole number of at least 1, said plainly when it is not.
CLI::Validator atLeastOne() {
    return CLI::Validator(
        [](std::string& input) -> std::string {
            std::size_t used = 0;
            unsigned long value = 0;
            try {
                value = std::stoul(input, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != input.size() || value == 0 || value > 1000000 || input.front() == '-') {
                return "expects a whole number of at least 1, not \"" + input + "\"";
            }
            return {};
        },
        ""); // the option's own type name says N
}

// A time in seconds, above zero; fractions allowed.
CLI::Validator positiveSeconds() {
    return CLI::Validator(
        [](std::string& input) -> std::string {
            std::size_t used = 0;
            double value = 0;
            try {
                value = std::stod(input, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // Plain decimals only: "0x10" or "1e-4" would be read as 16 s and 0 s.
            const bool decimal = !input.empty() && input.find_first_not_of("0123456789.") == std::string::npos &&
                                 std::count(input.begin(), input.end(), '.') <= 1 &&
                                 input.find_first_of("0123456789") != std::string::npos;
            if (!decimal || used == 0 || used != input.size() || !(value >= 0.001) || value > 86400.0) {
                return "expects a number of seconds above 0 (a decimal from 0.001 to a day, 86400), not \"" + input +
                       "\"";
            }
            return {};
        },
        ""); // the option's own type name says SECONDS
}

// `--serve [ADDRESS:]PORT`.
CLI::Validator serveAddress() {
    return CLI::Validator(
        [](std::string& input) -> std::string {
            if (!Quorvane::Station::parseServeAddress(input)) {
                return "expects [ADDRESS:]PORT, a port from 0 (any free port) to 65535, not \"" + input + "\"";
            }
            return {};
        },
        "");
}

CLI::Validator notEmpty() {
    return CLI::Validator([](std::string& input) -> std::string { return input.empty() ? "must not be empty" : ""; },
                          "");
}

// Where the program looks for the two libraries; said by every command that touches devices.
constexpr const char* LibrariesNote =
#if defined(_WIN32)
    "It loads QuorvaneDeviceNetwork.dll and QuorvaneDeviceUpdate.dll, which must sit beside the program.";
#else
    "It loads QuorvaneDeviceNetwork.so and QuorvaneDeviceUpdate.so, which must sit beside the program\n"
    "or in the lib/ folder beside its bin/ folder.";
#endif

// The commands below `command` (named `path` on the command line), each with what it does, and
// how to learn more: the answer to a missing or unknown command.
std::string commandsOf(const CLI::App& command, const std::string& path) {
    std::ostringstream text;
    text << "Commands:\n";
    for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
        text << "  " << std::left << std::setw(10) << sub->get_name() << " " << sub->get_description() << "\n";
    }
    text << "Run \"" << path << " COMMAND --help\" for a command's options and exit statuses, \"quorvane --help\" for "
         << "all commands.\n";
    return text.str();
}

// CLI11 says only "A subcommand is required" for a missing command and takes an unknown one for a
// missing one: walks the commands the arguments name and answers both with the commands there are.
// Nothing when the parser is to go on.
std::optional<int> refuseMissingCommand(const CLI::App& app, const std::vector<std::string>& arguments) {
    const CLI::App* at = &app;
    std::string path = "quorvane";
    for (std::size_t i = 0;; ++i) {
        const auto commands = at->get_subcommands([](const CLI::App*) { return true; });
        if (commands.empty() || (i < arguments.size() && arguments[i].starts_with("-"))) {
            return std::nullopt; // options, --help among them, are the parser's
        }
        if (i == arguments.size()) {
            std::cerr << path << ": a command is required\n" << commandsOf(*at, path);
            return Quorvane::Station::ExitStatus::UsageError;
        }
        const auto found = std::find_if(commands.begin(), commands.end(),
                                        [&](const CLI::App* command) { return command->check_name(arguments[i]); });
        if (found == commands.end()) {
            std::cerr << "quorvane: unknown command \"" << arguments[i] << "\""
                      << (at == &app ? std::string() : " of \"" + path + "\"") << "\n"
                      << commandsOf(*at, path);
            return Quorvane::Station::ExitStatus::UsageError;
        }
        at = *found;
        path += " " + at->get_name();
    }
}

std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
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
    app.footer(
        std::string("Run \"quorvane COMMAND --help\" (or \"quorvane help COMMAND\") for a command's options and\n"
                    "exit statuses.\n") +
        LibrariesNote);
    bool json = false;
    UpgradeOptions options;
    bool all = false;
    std::string reportToVerify;
    UpgradeTimings timings;
    double reconnectSeconds = std::chrono::duration<double>(timings.reconnectLimit).count();
    double bootloaderSeconds = std::chrono::duration<double>(timings.bootloaderLimit).count();
    std::string serve;

    // What upgrade and watch share.
    const auto addUpgradeOptions = [&](CLI::App* command, const char* jobsText) {
        command->add_option("--jobs", options.jobs, jobsText)->type_name("N")->check(atLeastOne());
        command->add_option("--report", options.report, "Append a record of each attempt to this JSON Lines file")
            ->type_name("FILE")
            ->check(notEmpty());
        command->add_flag("--force", options.force, "Upgrade devices that already run the firmware installed here");
        command->add_option("--station", options.station, "The station's name in the report (default: the host's name)")
            ->type_name("NAME")
            ->check(notEmpty());
        command
            ->add_option("--bootloader-timeout", bootloaderSeconds,
                         "How long a device may take to come back in its bootloader (default 60)")
            ->type_name("SECONDS")
            ->check(positiveSeconds());
        command
            ->add_option("--reconnect-timeout", reconnectSeconds,
                         "How long a restarted device may take to come back (default 30)")
            ->type_name("SECONDS")
            ->check(positiveSeconds());
        command
            ->add_option("--serve", serve,
                         "Serve the live page at [ADDRESS:]PORT while the run lasts (address 127.0.0.1 unless "
                         "given; port 0: any free one)")
            ->type_name("PORT")
            ->check(serveAddress());
    };

    auto* list = app.add_subcommand("list", "List every attached device of the family, one row each");
    list->add_flag("--json", json, "One JSON object per device and line");
    list->footer(std::string("Exit status: 0 listed, 1 the network could not be opened or a library could not be\n"
                             "loaded, 2 usage error.\n") +
                 LibrariesNote);

    auto* upgrade = app.add_subcommand("upgrade", "Upgrade the attached devices concurrently, then show a summary");
    upgrade->add_option("--serial", options.serials, "Upgrade the device with this serial number (repeatable)")
        ->type_name("S")
        ->check(notEmpty());
    upgrade->add_flag("--all", all, "Upgrade every attached device of the awaited model");
    addUpgradeOptions(upgrade, "At most N upgrades at once (default: all)");
    upgrade->add_flag("--dry-run", options.dryRun, "Show what would be done to which device, and touch none");
    upgrade->add_flag("--json", json, "One JSON object per event and line");
    upgrade->footer(
        std::string("Exit status: 0 every device succeeded, 1 any failed, 2 usage error, 3 no matching device,\n"
                    "130 stopped by Ctrl-C, 143 stopped by SIGTERM. The first Ctrl-C lets the running upgrades\n"
                    "finish and starts no other; the second ends at once.\n") +
        LibrariesNote);

    auto* watch = app.add_subcommand("watch", "Station mode: upgrade each device as it is plugged in, until Ctrl-C");
    addUpgradeOptions(watch, "At most N upgrades at once (default: any number)");
    watch->add_option("--count", options.count, "Stop after N devices have ended")->type_name("N")->check(atLeastOne());
    watch->add_option("--target", options.target, "The shift's target of upgraded devices, counted as they end")
        ->type_name("N")
        ->check(atLeastOne());
    watch->add_flag("--json", json, "One JSON object per result and line");
    watch->footer(
        std::string("The first Ctrl-C waits for the running upgrades, the second ends at once.\n"
                    "Exit status: 0 every device succeeded, 1 any failed, 2 usage error; 143 when stopped by\n"
                    "SIGTERM, 130 when a second Ctrl-C ends it at once.\n") +
        LibrariesNote);

    auto* report = app.add_subcommand("report", "Work with upgrade reports");
    report->require_subcommand(1);
    auto* verify = report->add_subcommand("verify", "Check that no record of a report was changed, removed or moved");
    verify->add_option("FILE", reportToVerify, "The report")->required()->check(notEmpty());
    verify->footer("Exit status: 0 chain intact, 1 chain broken, 2 usage error, 4 the report cannot be read.\n"
                   "It reads the report only and loads no library.");

    auto* trace = app.add_subcommand("trace", "Read recorded traces of device exchanges");
    trace->require_subcommand(1);
    std::string traceFile;
    std::string traceA;
    std::string traceB;
    auto* traceSummary =
        trace->add_subcommand("summary", "The devices of a trace, their identities and steps, and the first failure");
    traceSummary->add_option("FILE", traceFile, "The trace")->required()->check(notEmpty());
    traceSummary->add_flag("--json", json, "The summary as one JSON document");
    traceSummary->footer("Exit status: 0 summarised, 2 usage error, 4 the trace cannot be read.\n"
                         "It reads the trace only and loads no library.");
    auto* traceDiff = trace->add_subcommand("diff", "Where two traces of the same devices first differ");
    traceDiff->add_option("A", traceA, "The first trace")->required()->check(notEmpty());
    traceDiff->add_option("B", traceB, "The second trace")->required()->check(notEmpty());
    traceDiff->footer("Devices are paired by serial number, the rest in order; per device the host's calls and the\n"
                      "device's answers are compared in order, identity reads as a set. Times, sequence, thread and\n"
                      "object numbers, node handles, polls and repeats are not compared.\n"
                      "Exit status: 0 alike, 1 they differ, 2 usage error, 4 a trace cannot be read.\n"
                      "It reads the traces only and loads no library.");

    // `quorvane help [COMMAND...]` is `quorvane [COMMAND...] --help`.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments.front() == "help") {
        arguments.erase(arguments.begin());
        arguments.emplace_back("--help");
    }
    if (const auto refused = refuseMissingCommand(app, arguments)) {
        return *refused;
    }
    try {
        std::reverse(arguments.begin(), arguments.end()); // CLI11 takes them last first
        app.parse(arguments);
        if (upgrade->parsed() && all == !options.serials.empty()) {
            throw CLI::ValidationError("upgrade", "give either --all or one or more --serial");
        }
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? ExitStatus::Success : ExitStatus::UsageError;
    }
    if (!serve.empty()) {
        options.serve = parseServeAddress(serve);
    }
    timings.reconnectLimit = toMilliseconds(reconnectSeconds);
    timings.bootloaderLimit = toMilliseconds(bootloaderSeconds);

    try {
        const OutputStyle style =
            json ? OutputStyle::Json : (standardOutputIsTerminal() ? OutputStyle::Terminal : OutputStyle::Lines);
        Station station(std::cout, std::cerr, style, Quorvane::UpgradeHost::LibraryLoaders::byFileName(), timings);
        if (traceSummary->parsed() || traceDiff->parsed()) {
            TraceCommands traces(std::cout, std::cerr);
            return traceSummary->parsed() ? traces.summary(traceFile, json) : traces.diff(traceA, traceB);
        }
        if (verify->parsed()) {
            return station.verifyReportFile(reportToVerify);
        }
#if !defined(_WIN32)
        // A closed output (`quorvane upgrade --all | head -3`) or a browser that goes away
        // mid-answer is a failed write, never the end of a station with devices mid-upgrade.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        if (list->parsed()) {
            return endRun(station.list());
        }
        std::signal(SIGINT, requestStop);
        std::signal(SIGTERM, requestStop);
#if !defined(_WIN32)
        std::signal(SIGHUP, requestStop);
#endif
        if (upgrade->parsed()) {
            return endRun(station.upgrade(options, stops));
        }
        if (watch->parsed()) {
            return endRun(station.watch(options, stops));
        }
        return ExitStatus::UsageError; // the parser asks for one of the commands above
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "quorvane: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
}
