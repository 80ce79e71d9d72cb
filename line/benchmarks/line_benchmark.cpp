// The line at a million records from twenty stations, on SQLite and on PostgreSQL (a private
// server, as the tests start it): ingest through the service (batched, signatures and digests
// checked), beside the rate of sealing the same records alone; a unit's history and a day's yield
// by station, beside one indexed look-up of a record by its digest. At the station: a sixteen-device
// watch run with --line beside the same run without it.
#include <quorvane/line/line_push.h>
#include <quorvane/line/line_service.h>
#include <quorvane/line/line_store.h>
#include <quorvane/line/line_views.h>
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>
#include <quorvane/station/tests/station_tool.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/testing/child_process.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {

using namespace Quorvane::Line;
using namespace Quorvane::Line::Testing;
using Json = nlohmann::json;

constexpr int Stations = 20;
constexpr std::size_t Records = 1'000'000;
// The records span 50 days: about 20,000 a day.
constexpr double SecondsApart = 50.0 * 86400.0 / Records;

std::string timeAt(std::size_t index) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'798'761'600)) +
                    std::chrono::milliseconds(static_cast<long long>(index * SecondsApart * 1000.0));
    return Quorvane::Station::isoTime(at);
}

// Station s's report: every Stations-th record of the line, one unit per record, every fifth
// unit attempted twice (its first attempt failed).
std::vector<Json> stationChain(int station) {
    std::vector<Json> chain;
    std::string previous = Quorvane::Station::NoPreviousRecord;
    const std::string name = "station-" + std::to_string(station);
    for (std::size_t i = static_cast<std::size_t>(station); i < Records; i += Stations) {
        const std::size_t unit = i % 5 == 1 ? i - 1 : i;
        Json record = stationRecord(name, static_cast<int>(i % 3000), "KV-" + std::to_string(unit));
        record["started"] = timeAt(i);
        record["time"] = record["started"];
        const bool failed = i % 5 == 0;
        record["result"] = failed ? "Failed" : "Succeeded";
        record["failure"] = failed ? Json{{"code", i % 10 == 0 ? "flash-write-failed" : "bootloader-timeout"},
                                          {"stage", "flash"},
                                          {"reason", "r"}}
                                   : Json();
        record["format"] = Quorvane::Station::ReportFormat;
        record["sequence"] = chain.size() + 1;
        record["previous"] = previous;
        record["digest"] = Quorvane::Station::recordDigest(record);
        previous = record["digest"];
        chain.push_back(std::move(record));
    }
    return chain;
}

struct LineUnderTest {
    std::unique_ptr<TestDatabase> test;
    std::vector<StationKey> keys;
    std::vector<std::vector<Json>> chains;
    std::string lookupDigest; // a record's, for the reference look-up
};

LineUnderTest makeLine(Engine engine) {
    LineUnderTest line;
    line.test = std::make_unique<TestDatabase>(engine);
    auto database = openDatabase(line.test->url());
    LineStore store(*database);
    for (int s = 0; s < Stations; ++s) {
        line.keys.push_back(StationKey::generate("station-" + std::to_string(s)));
        store.enrol(line.keys.back().station(), line.keys.back().publicKey().key);
        line.chains.push_back(stationChain(s));
    }
    return line;
}

// Pushes every station's chain at once, each from a thread of its own, through one service.
void ingest(LineUnderTest& line) {
    ServiceOptions options;
    options.database = line.test->url();
    options.listen = {"127.0.0.1", 0, {}};
    options.threads = 4;
    LineService service(options);
    std::vector<std::thread> pushers;
    for (int s = 0; s < Stations; ++s) {
        pushers.emplace_back([&, s] {
            LineClient client(service.url(), std::chrono::seconds(120));
            pushRecords(client, line.keys[static_cast<std::size_t>(s)], line.chains[static_cast<std::size_t>(s)]);
        });
    }
    for (auto& pusher : pushers) {
        pusher.join();
    }
}

// The records in memory are let go once the line holds them.
void letGo(LineUnderTest& line) {
    line.lookupDigest = line.chains[0][1000]["digest"].get<std::string>();
    line.chains.clear();
    line.chains.shrink_to_fit();
}

std::map<Engine, std::unique_ptr<LineUnderTest>>& lines() {
    static std::map<Engine, std::unique_ptr<LineUnderTest>> filled;
    return filled;
}

Engine engineOf(const benchmark::State& state) { return state.range(0) == 0 ? Engine::Sqlite : Engine::Postgres; }

void BM_IngestMillionRecordsFromTwentyStations(benchmark::State& state) {
    const Engine engine = engineOf(state);
    for (auto _ : state) {
        state.PauseTiming();
        auto line = std::make_unique<LineUnderTest>(makeLine(engine));
        state.ResumeTiming();
        ingest(*line);
        state.PauseTiming();
        // The same run's reference: sealing one station's records alone, on one thread.
        const auto& chain = line->chains.front();
        const auto start = std::chrono::steady_clock::now();
        for (const Json& record : chain) {
            benchmark::DoNotOptimize(Quorvane::Station::recordDigest(record));
        }
        const double sealSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["seal_records_per_s"] = static_cast<double>(chain.size()) / sealSeconds;
        letGo(*line);
        lines()[engine] = std::move(line);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Records));
}
BENCHMARK(BM_IngestMillionRecordsFromTwentyStations)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

Database& filledDatabase(Engine engine, std::unique_ptr<Database>& connection) {
    if (!lines()[engine]) {
        auto line = std::make_unique<LineUnderTest>(makeLine(engine));
        ingest(*line);
        letGo(*line);
        lines()[engine] = std::move(line);
    }
    connection = openDatabase(lines()[engine]->test->url());
    return *connection;
}

// The reference of the query benchmarks: one record found by its digest (the primary key).
double digestLookupMicroseconds(Database& database, const std::string& digest) {
    const auto start = std::chrono::steady_clock::now();
    constexpr int Rounds = 200;
    for (int i = 0; i < Rounds; ++i) {
        Statement& row = query(database, "SELECT body FROM records WHERE digest = $1", digest);
        row.step();
        benchmark::DoNotOptimize(row.text(0));
        database.settle();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / Rounds;
}

void BM_HistoryOfAUnitAtAMillionRecords(benchmark::State& state) {
    std::unique_ptr<Database> connection;
    Database& database = filledDatabase(engineOf(state), connection);
    const std::string serial = "KV-500000"; // attempted twice, at two stations
    for (auto _ : state) {
        benchmark::DoNotOptimize(historyView(database, serial));
    }
    state.counters["digest_lookup_us"] = digestLookupMicroseconds(database, lines()[engineOf(state)]->lookupDigest);
}
BENCHMARK(BM_HistoryOfAUnitAtAMillionRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DaysYieldByStationAtAMillionRecords(benchmark::State& state) {
    std::unique_ptr<Database> connection;
    Database& database = filledDatabase(engineOf(state), connection);
    const Window day{timeAt(Records / 2).substr(0, 10), timeAt(Records / 2 + 20000).substr(0, 10)};
    std::int64_t units = 0;
    for (auto _ : state) {
        const Json view = yieldView(database, YieldGrouping::Station, day);
        units = view["units"].get<std::int64_t>();
        benchmark::DoNotOptimize(units);
    }
    state.counters["units"] = static_cast<double>(units);
    state.counters["digest_lookup_us"] = digestLookupMicroseconds(database, lines()[engineOf(state)]->lookupDigest);
}
BENCHMARK(BM_DaysYieldByStationAtAMillionRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// `watch --count 16` of sixteen devices at the high-speed timing, each run with its report, once
// with --line to a service on SQLite and once without (one after the other in each iteration):
// wall and processor time, and the processor time per uploaded record.
void WatchingSixteenWithTheLine(benchmark::State& state) {
    namespace T = Quorvane::Testing;
    T::TemporaryFolder line("qv-line-bench-");
    const std::string database = "sqlite:" + (line / "line.db").string();
    const StationKey key = StationKey::generate("bench-1");
    key.write(line / "bench-1.key");
    {
        auto connection = openDatabase(database);
        LineStore(*connection).enrol("bench-1", key.publicKey().key);
    }
    ServiceOptions options;
    options.database = database;
    options.listen = {"127.0.0.1", 0, {}};
    LineService service(options);
    const Json devices = Quorvane::Station::Testing::devices(16, [](int i) {
        return Quorvane::Station::Testing::kolvo(5, Quorvane::Station::Testing::serialOf(i),
                                                 {{"timing", {{"model", "usbHighSpeed"}}}});
    });
    double lineMs = 0, plainMs = 0, lineCpuMs = 0, plainCpuMs = 0;
    for (auto _ : state) {
        for (const bool withLine : {false, true}) {
            T::TemporaryFolder folder("qv-line-station-");
            std::ofstream(folder / "scenario.json") << Json{{"devices", devices}}.dump();
            T::ChildRun run;
            run.program = T::thisProgramFolder() / T::programFileName("quorvane");
            run.arguments = {"watch",     "--count", "16", "--report", (folder / "report.jsonl").string(),
                             "--station", "bench-1"};
            if (withLine) {
                run.arguments.insert(run.arguments.end(),
                                     {"--line", service.url(), "--station-key", (line / "bench-1.key").string()});
            }
            run.folder = folder.path();
            run.environment = {{"QV_SIM_SCENARIO", (folder / "scenario.json").string()},
                               {"QV_SIM_REPORT", (folder / "devices.json").string()}};
            const auto result = T::runChild(run);
            if (result.exitStatus != 0) {
                state.SkipWithError(("the watch run did not succeed: " + result.out + result.err).c_str());
                return;
            }
            (withLine ? lineMs : plainMs) += static_cast<double>(result.elapsed.count());
            (withLine ? lineCpuMs : plainCpuMs) +=
                std::chrono::duration<double, std::milli>(result.processorTime).count();
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["line_wall_ms"] = lineMs / runs;
    state.counters["plain_wall_ms"] = plainMs / runs;
    state.counters["line_over_plain"] = lineMs / plainMs;
    state.counters["line_cpu_ms"] = lineCpuMs / runs;
    state.counters["plain_cpu_ms"] = plainCpuMs / runs;
    state.counters["cpu_us_per_record"] = (lineCpuMs - plainCpuMs) / runs / 16.0 * 1000.0;
}
BENCHMARK(WatchingSixteenWithTheLine)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
