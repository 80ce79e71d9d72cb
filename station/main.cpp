// quorvane: the station tool. Lists the attached devices of the family, upgrades many at once,
// or upgrades each as it is plugged in, with the same two libraries as LegacyUpgrade.
#include <quorvane/bundle/bundle_file.h>
#include <quorvane/line/line_commands.h>
#include <quorvane/station/bundle_commands.h>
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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using Quorvane::Station::StopRequests;

// A signal handler receives nothing but the signal number, so this object sits at namespace scope:
// requestStop writes it, and main hands the same object to upgrade and watch, which poll it from
// their own threads.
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

// What the options' values are, by their type names, as the refusals say it.
constexpr const char* WholeNumber = "a whole number of at least 1";
constexpr const char* Seconds = "a number of seconds above 0 (a decimal from 0.001 to a day, 86400)";
constexpr const char* ServeAddress = "[ADDRESS:]PORT, a port from 0 (any free port) to 65535";

// CLI11 says "--count: 1 required N missing" for an option given without its value: said as the
// other refusals are, naming what was expected. Nothing for any other error.
std::optional<std::string> missingValue(const CLI::ParseError& error) {
    static const std::regex mismatch(R"(^(-[^:]+): [0-9]+ required ([A-Z]+) missing$)");
    std::smatch words;
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) == nullptr || !std::regex_match(text, words, mismatch)) {
        return std::nullopt;
    }
    static const std::pair<const char*, const char*> kinds[] = {{"N", WholeNumber},       {"SECONDS", Seconds},
                                                                {"PORT", ServeAddress},   {"FILE", "a file"},
                                                                {"S", "a serial number"}, {"NAME", "a name"}};
    const std::string type = words[2].str();
    std::string expected = type;
    for (const auto& [name, said] : kinds) {
        if (type == name) {
            expected = said;
        }
    }
    return words[1].str() + ": expects " + expected + " after it, and none was given";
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
                return std::string("expects ") + WholeNumber + ", not \"" + input + "\"";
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
                return std::string("expects ") + Seconds + ", not \"" + input + "\"";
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
                return std::string("expects ") + ServeAddress + ", not \"" + input + "\"";
            }
            return {};
        },
        "");
}

// Refuses an option given with an empty value. An empty --station would look like none given, and
// an empty --serial would match the devices that answered no serial number.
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

// Adding 0.5 before the truncating cast rounds to the nearest millisecond: 0.0296 s gives 29.6 +
// 0.5 = 30.1, so 30 ms. This holds for values that are not negative, which positiveSeconds
// ensures.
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
    std::vector<std::string> serveHosts;
    std::string bundleFile;
    std::string trustedKeys;

    // What list, upgrade and watch share: the release they install.
    const auto addBundleOptions = [&](CLI::App* command) {
        command
            ->add_option("--bundle", bundleFile,
                         "Install the release of this signed firmware bundle, verified whole before any device is "
                         "looked at (default: the built-in release)")
            ->type_name("FILE")
            ->check(notEmpty());
        command
            ->add_option("--trusted-keys", trustedKeys,
                         "The keys a bundle must be signed by: a trust file, or a folder of them (with --bundle)")
            ->type_name("FILE|DIR")
            ->check(notEmpty());
    };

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
        auto* serveOption =
            command
                ->add_option("--serve", serve,
                             "Serve the live page at [ADDRESS:]PORT while the run lasts (address 127.0.0.1 unless "
                             "given; port 0: any free one)")
                ->type_name("PORT")
                ->check(serveAddress());
        command
            ->add_option("--serve-host", serveHosts,
                         "A host name the live page is opened under, beside localhost and addresses "
                         "(repeatable; other names are refused)")
            ->type_name("NAME")
            ->check(notEmpty())
            ->needs(serveOption);
    };

    auto* list = app.add_subcommand("list", "List every attached device of the family, one row each");
    list->add_flag("--json", json, "One JSON object per device and line");
    addBundleOptions(list);
    list->footer(std::string("Exit status: 0 listed, 1 the network could not be opened or a library could not be\n"
                             "loaded or the bundle was refused (no device touched), 2 usage error.\n") +
                 LibrariesNote);

    auto* upgrade = app.add_subcommand("upgrade", "Upgrade the attached devices concurrently, then show a summary");
    upgrade->add_option("--serial", options.serials, "Upgrade the device with this serial number (repeatable)")
        ->type_name("S")
        ->check(notEmpty());
    upgrade->add_flag("--all", all, "Upgrade every attached device of the awaited model");
    addUpgradeOptions(upgrade, "At most N upgrades at once (default: all)");
    addBundleOptions(upgrade);
    upgrade->add_flag("--dry-run", options.dryRun, "Show what would be done to which device, and touch none");
    upgrade->add_flag("--json", json, "One JSON object per event and line");
    upgrade->footer(
        std::string("Exit status: 0 every device succeeded, 1 any failed or the bundle was refused (no device\n"
                    "touched), 2 usage error, 3 no matching device, 130 stopped by Ctrl-C, 143 stopped by SIGTERM.\n"
                    "The first Ctrl-C lets the running upgrades\n"
                    "finish and starts no other; the second ends at once.\n") +
        LibrariesNote);

    auto* watch = app.add_subcommand("watch", "Station mode: upgrade each device as it is plugged in, until Ctrl-C");
    addUpgradeOptions(watch, "At most N upgrades at once (default: any number)");
    addBundleOptions(watch);
    watch->add_option("--count", options.count, "Stop after N devices have ended")->type_name("N")->check(atLeastOne());
    watch->add_option("--target", options.target, "The shift's target of upgraded devices, counted as they end")
        ->type_name("N")
        ->check(atLeastOne());
    watch->add_flag("--json", json, "One JSON object per result and line");
    watch->footer(
        std::string(
            "The first Ctrl-C waits for the running upgrades, the second ends at once.\n"
            "Exit status: 0 every device succeeded, 1 any failed or the bundle was refused (no device\n"
            "touched), 2 usage error; 143 when stopped by SIGTERM, 130 when a second Ctrl-C ends it at once.\n") +
        LibrariesNote);

    auto* report = app.add_subcommand("report", "Work with upgrade reports");
    report->require_subcommand(1);
    report->footer("Its commands read reports only and load no library.");
    auto* verify = report->add_subcommand("verify", "Check that no record of a report was changed, removed or moved");
    verify->add_option("FILE", reportToVerify, "The report")->required()->check(notEmpty());
    verify->footer("Exit status: 0 chain intact, 1 chain broken, 2 usage error, 4 the report cannot be read.\n"
                   "It reads the report only and loads no library.");

    auto* trace = app.add_subcommand("trace", "Read recorded traces of device exchanges");
    trace->require_subcommand(1);
    trace->footer("Its commands read traces only and load no library.");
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

    auto* bundle = app.add_subcommand("bundle", "Make, sign and check signed firmware bundles");
    bundle->require_subcommand(1);
    BundleCreateOptions create;
    std::string bundleOut;
    std::string bundleKeyLabel;
    std::vector<std::string> signingKeys;
    std::vector<std::string> model;
    std::vector<std::string> firmware;
    std::string passphraseFile;
    const auto addPassphraseOption = [&](CLI::App* command, const char* what) {
        command->add_option("--passphrase-file", passphraseFile, what)->type_name("FILE")->check(notEmpty());
    };
    auto* bundleCreate = bundle->add_subcommand("create", "Make a bundle of a release (unsigned unless --key)");
    bundleCreate->add_option("--packed-image", create.packedImage, "The packed device image installed by Step 2")
        ->type_name("FILE");
    bundleCreate->add_option("--flash-image", create.flashImage, "The raw flash image written by Step 3")
        ->type_name("FILE");
    bundleCreate->add_option("--regions", create.flashRegions, "The flash image's region list (e.g. 0,0,eof)")
        ->type_name("FILE");
    bundleCreate->add_option("--model", model, "The device model it is for: hardware name and version")
        ->type_name("NAME VERSION")
        ->expected(2);
    bundleCreate->add_option("--firmware", firmware, "The firmware it installs, as devices report it")
        ->type_name("NAME VERSION")
        ->expected(2);
    bundleCreate
        ->add_option("--installs-over", create.installsOver,
                     "Install it only on devices running one of these firmware versions (default: any)")
        ->type_name("VERSION")
        ->expected(1, static_cast<int>(Quorvane::Bundle::MaxInstallsOver))
        ->check(notEmpty());
    bundleCreate->add_option("--release-note", create.releaseNote, "One line on what the release brings")
        ->type_name("TEXT");
    bundleCreate->add_option("--release", create.release, "The release's name (default: firmware name and version)")
        ->type_name("NAME");
    bundleCreate->add_flag("--from-built-in", create.fromBuiltIn,
                           "Take every part not given from the built-in release");
    bundleCreate->add_option("--key", signingKeys, "Sign it at once with this secret key file (repeatable)")
        ->type_name("KEY")
        ->check(notEmpty());
    addPassphraseOption(bundleCreate, "The passphrase that opens the keys: this file's first line");
    bundleCreate->add_option("--out", bundleOut, "The bundle to write (never replaced)")
        ->type_name("FILE")
        ->required()
        ->check(notEmpty());
    bundleCreate->footer("Exit status: 0 written, 1 it cannot be made, 2 usage error.");
    auto* bundleKeygen = bundle->add_subcommand("keygen", "Make a signing key: NAME.key (secret) and NAME.pub");
    bundleKeygen->add_option("--out", bundleOut, "Where the two files go: NAME.key and NAME.pub")
        ->type_name("NAME")
        ->required()
        ->check(notEmpty());
    bundleKeygen->add_option("--label", bundleKeyLabel, "What the trust file says of the key (e.g. who holds it)")
        ->type_name("TEXT");
    addPassphraseOption(bundleKeygen, "Seal the secret key with a passphrase: this file's first line (at least 8 "
                                      "characters; default: kept in the clear)");
    bundleKeygen->footer("The secret key file is readable by its owner only; neither file is ever replaced.\n"
                         "Exit status: 0 made, 1 it cannot be made, 2 usage error.");
    auto* bundleSign = bundle->add_subcommand("sign", "Add signatures to a bundle");
    bundleSign->add_option("FILE", bundleFile, "The bundle")->required()->check(notEmpty());
    bundleSign->add_option("--key", signingKeys, "Sign with this secret key file (repeatable)")
        ->type_name("KEY")
        ->required()
        ->check(notEmpty());
    addPassphraseOption(bundleSign, "The passphrase that opens the keys: this file's first line");
    bundleSign->footer("Exit status: 0 signed, 1 it cannot be signed or is not a sound bundle, 2 usage error.");
    auto* bundleVerify = bundle->add_subcommand("verify", "Check a bundle as a station does before it installs it");
    bundleVerify->add_option("FILE", bundleFile, "The bundle")->required()->check(notEmpty());
    bundleVerify->add_option("--trusted-keys", trustedKeys, "A trust file, or a folder of them")
        ->type_name("FILE|DIR")
        ->required()
        ->check(notEmpty());
    bundleVerify->footer("Exit status: 0 verified, 1 refused (and why), 2 usage error.\nIt reads the files only and "
                         "loads no library.");
    auto* bundleShow = bundle->add_subcommand("show", "What a bundle holds and which keys signed it");
    bundleShow->add_option("FILE", bundleFile, "The bundle")->required()->check(notEmpty());
    bundleShow->add_flag("--json", json, "As one JSON document");
    bundleShow->footer("The bundle is read whole and checked, its signatures are listed but not judged.\n"
                       "Exit status: 0 shown, 1 it is not a sound bundle, 2 usage error.");
    Quorvane::Line::LineCommands line(app);
    line.addStationOptions(upgrade);
    line.addStationOptions(watch);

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
        if ((list->parsed() || upgrade->parsed() || watch->parsed()) && bundleFile.empty() != trustedKeys.empty()) {
            throw CLI::ValidationError("--bundle", "give --bundle and --trusted-keys together");
        }
    } catch (const CLI::ParseError& error) {
        if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
            // CLI11 lists them last first ("3 --jobs"): in the order they were given.
            const std::vector<std::string> extras = app.remaining(true);
            std::cerr << (extras.size() > 1 ? "The following arguments were not expected:"
                                            : "The following argument was not expected:");
            for (const auto& extra : extras) {
                std::cerr << ' ' << extra;
            }
            std::cerr << "\nRun with --help for more information.\n";
            return ExitStatus::UsageError;
        }
        if (const auto missing = missingValue(error)) {
            std::cerr << *missing << "\nRun with --help for more information.\n";
            return ExitStatus::UsageError;
        }
        const int status = app.exit(error);
        return status == 0 ? ExitStatus::Success : ExitStatus::UsageError;
    }
    if (!serve.empty()) {
        options.serve = parseServeAddress(serve);
        options.serve->names = serveHosts;
    }
    if (const auto refused = line.connectStation(options, std::cerr)) {
        return *refused;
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
        if (bundle->parsed()) {
            BundleCommands bundles(std::cout, std::cerr);
            create.keys.assign(signingKeys.begin(), signingKeys.end());
            if (!passphraseFile.empty()) {
                create.passphraseFile = passphraseFile;
            }
            if (bundleCreate->parsed()) {
                create.output = bundleOut;
                if (model.size() == 2) {
                    create.hardwareName = model[0];
                    create.hardwareVersion = model[1];
                }
                if (firmware.size() == 2) {
                    create.firmwareName = firmware[0];
                    create.firmwareVersion = firmware[1];
                }
                return bundles.create(create);
            }
            if (bundleKeygen->parsed()) {
                return bundles.keygen(bundleOut, bundleKeyLabel, create.passphraseFile);
            }
            if (bundleSign->parsed()) {
                return bundles.sign(bundleFile, create.keys, create.passphraseFile);
            }
            return bundleVerify->parsed() ? bundles.verify(bundleFile, trustedKeys) : bundles.show(bundleFile, json);
        }
        // The release is settled before any device is looked at.
        if (!bundleFile.empty()) {
            if (const auto refused = station.useBundle(bundleFile, trustedKeys)) {
                return *refused;
            }
        }
        if (list->parsed()) {
            return endRun(station.list());
        }
        std::signal(SIGINT, requestStop);
        std::signal(SIGTERM, requestStop);
#if !defined(_WIN32)
        std::signal(SIGHUP, requestStop);
#endif
        if (line.parsed()) {
            return line.run(std::cout, std::cerr, stops.count);
        }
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
