#include <quorvane/line/line_commands.h>
#include <quorvane/line/line_outbox.h>
#include <quorvane/line/line_push.h>
#include <quorvane/line/line_rules.h>
#include <quorvane/line/station_key.h>
#include <quorvane/station/live_page.h>
#include <quorvane/station/progress_view.h>
#include <quorvane/station/upgrade_report.h>

#if defined(QV_LINE_SERVICE)
#include <quorvane/line/database.h>
#include <quorvane/line/line_service.h>
#include <quorvane/line/line_store.h>
#include <quorvane/line/line_views.h>
#include <quorvane/station/json_line.h>
#endif

#include <chrono>
#include <thread>

namespace Quorvane::Line {

namespace {

constexpr int Success = 0;
constexpr int Failed = 1;
constexpr int UsageError = 2;

constexpr const char* DatabaseHelp =
    "The line's database: sqlite:PATH, or a PostgreSQL connection string (postgresql://… or host=… dbname=…); "
    "default sqlite:line.db";

} // namespace

LineCommands::LineCommands(CLI::App& app) {
    line_ = app.add_subcommand("line", "The line: one record of many stations (keys, uploads, the service)");
    line_->require_subcommand(1);

    keygen_ = line_->add_subcommand("keygen", "Make a station's key pair, which signs its uploads to the line");
    keygen_->add_option("--station", station_, "The station's name, as its records give it")->required();
    keygen_->add_option("--key", keyFile_, "The private key's file (default NAME.key); the public key is FILE.pub")
        ->type_name("FILE");
    keygen_->footer("The private key is readable by its owner only and never overwritten.\n"
                    "Exit status: 0 written, 1 not written, 2 usage error.");

    push_ = line_->add_subcommand("push", "Send what the line lacks of a report (an earlier shift's, say)");
    push_->add_option("--report", report_, "The station's report")->required()->type_name("FILE");
    push_->add_option("--line", lineUrl_, "The line service, http://HOST:PORT")->required()->type_name("URL");
    push_->add_option("--station-key", keyFile_, "The station's private key (line keygen)")
        ->required()
        ->type_name("FILE");
    push_->footer("Exit status: 0 the line holds the whole report, 1 it could not be sent or was refused,\n"
                  "2 usage error.");

#if defined(QV_LINE_SERVICE)
    enrol_ = line_->add_subcommand("enrol", "Enter a station's public key at the line, so that it may upload");
    enrol_->add_option("NAME", station_, "The station's name")->required();
    enrol_->add_option("KEY", publicKeyFile_, "The station's public key file (NAME.key.pub)")->required();
    enrol_->add_option("--database", database_, DatabaseHelp)->type_name("URL");
    enrol_->footer("Exit status: 0 enrolled (or enrolled already with this key), 1 refused or failed, 2 usage error.");

    verify_ = line_->add_subcommand("verify", "Check every chain the line's database holds");
    verify_->add_option("--database", database_, DatabaseHelp)->type_name("URL");
    verify_->footer("Exit status: 0 every chain intact, 1 a chain broken or the database failed, 2 usage error.");

    serve_ = line_->add_subcommand("serve", "Run the line service: stations' uploads into the line's database");
    serve_->add_option("--database", database_, DatabaseHelp)->type_name("URL");
    serve_
        ->add_option("--listen", listen_, "[ADDRESS:]PORT to listen at (address 127.0.0.1 unless given; default 8650)")
        ->type_name("PORT");
    serve_
        ->add_option("--serve-host", serveHosts_,
                     "A host name the page and views are read under, beside addresses and localhost (repeatable)")
        ->type_name("NAME");
    serve_->add_option("--threads", threads_, "Threads answering requests, each with its own connection (default 4)")
        ->type_name("N")
        ->check(CLI::Range(1u, 64u));
    const auto viewOptions = [this](CLI::App* command, bool window) {
        command->add_option("--database", database_, DatabaseHelp)->type_name("URL");
        command->add_flag("--json", json_, "The view as one JSON document (as the service's API gives it)");
        if (window) {
            command
                ->add_option("--since", since_,
                             "Only from this time on (UTC, as the records give it: "
                             "2027-01-04T06:00:00.000Z, or a prefix such as 2027-01-04)")
                ->type_name("TIME");
            command->add_option("--until", until_, "Only before this time")->type_name("TIME");
        }
        command->footer("Exit status: 0 shown, 1 the database failed, 2 usage error.");
    };
    history_ = line_->add_subcommand("history", "Every attempt on the line on one serial number");
    history_->add_option("SERIAL", serial_, "The unit's serial number")->required();
    viewOptions(history_, false);
    yield_ = line_->add_subcommand("yield", "First-pass and final yield, and attempts per unit");
    yield_->add_option("--by", by_, "Grouped by the first attempt's station, hour, failure code or firmware")
        ->type_name("station|hour|code|firmware")
        ->check(CLI::IsMember({"station", "hour", "code", "firmware"}));
    viewOptions(yield_, true);
    pareto_ = line_->add_subcommand("pareto", "Failed attempts by failure code, with their share");
    viewOptions(pareto_, true);
    stations_ = line_->add_subcommand("stations", "Each station: running or not, last record, records, last upload");
    viewOptions(stations_, false);

    serve_->footer("It applies the schema's migrations at start; a database of a newer schema is refused.\n"
                   "Ctrl-C or SIGTERM ends it. Exit status: 0 ended, 1 could not start, 2 usage error.");
#endif
}

void LineCommands::addStationOptions(CLI::App* command) {
    command
        ->add_option("--line", stationLine_,
                     "Send each record to the line service at URL (http://HOST:PORT) as it is appended to the "
                     "report, which is the outbox; needs --report and --station-key")
        ->type_name("URL");
    command->add_option("--station-key", stationKey_, "The station's private key (line keygen) that signs its uploads")
        ->type_name("FILE");
    command
        ->add_option("--max-attempts", maxAttempts_,
                     "With --line: refuse a unit that already failed N times on the line (attempt-limit: it goes "
                     "to rework)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
}

std::optional<int> LineCommands::connectStation(Station::UpgradeOptions& options, std::ostream& err) {
    if (stationLine_.empty() && stationKey_.empty() && maxAttempts_ == 0) {
        return std::nullopt;
    }
    if (stationLine_.empty() || stationKey_.empty() || !options.report) {
        err << (stationLine_.empty() && stationKey_.empty()
                    ? "quorvane: --max-attempts needs --line URL (the line counts the attempts)\n"
                    : "quorvane: --line needs --station-key FILE and --report FILE (the report is the station's "
                      "outbox)\n");
        return UsageError;
    }
    try {
        StationKey key = StationKey::read(stationKey_);
        const std::string station = options.station.empty() ? Station::hostName() : options.station;
        if (key.station() != station) {
            err << "quorvane: The station key " << stationKey_ << " is the key of station \"" << key.station()
                << "\"; this station's records name it \"" << station << "\" (--station)" << std::endl;
            return Failed;
        }
        auto shared = std::make_shared<StationKey>(std::move(key));
        const std::string url = stationLine_;
        const std::filesystem::path report = *options.report;
        LineClient check(url); // the URL's form, before any device is touched
        RulesTelling rulesTelling;
        // Said on standard error only: the outbox's line-error tells --json of the line that is away.
        rulesTelling.offline = [&err, url](const std::string& reason) {
            err << "quorvane: cannot ask the line at " << url << " for the units' history: " << reason
                << " (this station's report judges them until it answers)" << std::endl;
        };
        rulesTelling.online = [&err, url] { err << "quorvane: the line at " << url << " answers again" << std::endl; };
        auto rules = std::make_shared<LineRules>(url, report, maxAttempts_, std::move(rulesTelling));
        options.rule = [rules, force = options.force](const Station::AttachedDevice& device) {
            return rules->decide(device, force);
        };
        options.companion = [shared, url, report, &err](Station::ProgressView& view) -> std::shared_ptr<void> {
            OutboxTelling telling;
            telling.failed = [&err, &view, url](const std::string& reason) {
                err << "quorvane: cannot send records to the line at " << url << ": " << reason
                    << " (they wait in the report and go when it is back)" << std::endl;
                view.lineFailure(reason);
            };
            telling.restored = [&err, &view, url] {
                err << "quorvane: the line at " << url << " takes the records again" << std::endl;
                view.lineRestored();
            };
            return std::make_shared<LineOutbox>(url, StationKey(std::move(*shared)), report, std::move(telling));
        };
    } catch (const std::exception& error) {
        err << "quorvane: " << error.what() << std::endl;
        return dynamic_cast<const std::invalid_argument*>(&error) != nullptr ? UsageError : Failed;
    }
    return std::nullopt;
}

int LineCommands::run(std::ostream& out, std::ostream& err, [[maybe_unused]] const std::atomic<int>& stops) {
    try {
        if (keygen_->parsed()) {
            const std::string file = keyFile_.empty() ? station_ + ".key" : keyFile_;
            const StationKey key = StationKey::generate(station_);
            key.write(file);
            out << "Wrote the station key " << file << " (keep it on this station) and its public key " << file
                << ".pub (enrol it at the line: quorvane line enrol " << station_ << " " << file << ".pub)"
                << std::endl;
            return Success;
        }
        if (push_->parsed()) {
            const StationKey key = StationKey::read(keyFile_);
            LineClient client(lineUrl_);
            const auto records = readReportRecords(report_);
            const PushResult result = pushRecords(client, key, records);
            out << "The line holds the report " << report_ << " up to sequence " << result.head.sequence << " ("
                << result.sent << " records sent now)" << std::endl;
            return Success;
        }
#if defined(QV_LINE_SERVICE)
        if (enrol_->parsed()) {
            const StationPublicKey key = readPublicKey(publicKeyFile_);
            if (key.station != station_) {
                err << "quorvane: The public key " << publicKeyFile_ << " is the key of station \"" << key.station
                    << "\", not of \"" << station_ << "\"" << std::endl;
                return Failed;
            }
            auto database = openDatabase(database_);
            LineStore store(*database);
            switch (store.enrol(station_, key.key)) {
            case EnrolOutcome::Enrolled:
                out << "Enrolled the station " << station_ << std::endl;
                return Success;
            case EnrolOutcome::AlreadyEnrolled:
                out << "The station " << station_ << " is enrolled already with this key" << std::endl;
                return Success;
            case EnrolOutcome::OtherKey:
                err << "quorvane: The station " << station_
                    << " is enrolled with another key; a station's key is never replaced by enrolling again"
                    << std::endl;
                return Failed;
            }
        }
        if (verify_->parsed()) {
            auto database = openDatabase(database_);
            LineStore store(*database);
            const auto checks = store.verify();
            bool intact = true;
            for (const ChainCheck& check : checks) {
                out << check.station << " chain " << check.chain.substr(0, 16) << ": " << check.records
                    << " records, head " << check.head << (check.faults.empty() ? ", intact" : ", BROKEN") << "\n";
                for (const std::string& fault : check.faults) {
                    out << "  " << fault << "\n";
                }
                intact = intact && check.faults.empty();
            }
            out << checks.size() << (checks.size() == 1 ? " chain" : " chains")
                << (intact ? ", every one intact" : ", not all intact") << std::endl;
            return intact ? Success : Failed;
        }
        if (history_->parsed() || yield_->parsed() || pareto_->parsed() || stations_->parsed()) {
            auto database = openDatabase(database_);
            LineStore store(*database);
            Window window;
            if (!since_.empty()) {
                window.since = since_;
            }
            if (!until_.empty()) {
                window.until = until_;
            }
            nlohmann::json view;
            std::string text;
            if (history_->parsed()) {
                view = historyView(*database, serial_);
                text = historyText(view);
            } else if (yield_->parsed()) {
                view = yieldView(*database, by_.empty() ? YieldGrouping::None : *yieldGroupingOf(by_), window);
                text = yieldText(view);
            } else if (pareto_->parsed()) {
                view = paretoView(*database, window);
                text = paretoText(view);
            } else {
                view = stationsView(*database);
                text = stationsText(view);
            }
            out << (json_ ? Station::jsonLine(view) + "\n" : text) << std::flush;
            return Success;
        }
        if (serve_->parsed()) {
            const auto address = Station::parseServeAddress(listen_);
            if (!address) {
                err << "quorvane line serve: --listen expects [ADDRESS:]PORT, not \"" << listen_ << "\"" << std::endl;
                return UsageError;
            }
            ServiceOptions options;
            options.database = database_;
            options.listen = *address;
            options.listen.names = serveHosts_;
            options.threads = threads_;
            LineService service(options);
            out << "Serving the line at " << service.url() << " (database " << describeDatabase(database_) << ")"
                << std::endl;
            while (stops.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            service.close();
            out << "The line service ended" << std::endl;
            return Success;
        }
#endif
    } catch (const std::exception& error) {
        out.flush();
        err << "quorvane: " << error.what() << std::endl;
        return Failed;
    }
    return UsageError;
}

} // namespace Quorvane::Line
