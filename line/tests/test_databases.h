// The two engines the line's tests run on: a fresh SQLite file, or a fresh database on a private
// PostgreSQL server that the test program starts once (as an unprivileged system user when the
// tests run as root, since PostgreSQL refuses to run as root) and stops at its end. The server
// listens on a Unix socket in its scratch folder only.
#pragma once

#include <quorvane/line/database.h>
#include <quorvane/testing/child_process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace Quorvane::Line::Testing {

enum class Engine { Sqlite, Postgres };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

class PostgresServer {
  public:
    static PostgresServer& instance() {
        static PostgresServer server;
        return server;
    }

    // A connection string of a new, empty database on the server.
    std::string newDatabase() {
        const std::lock_guard lock(mutex_);
        const std::string name = "line_" + std::to_string(++databases_);
        auto admin = openDatabase(connection("postgres"));
        execute(*admin, "CREATE DATABASE " + name); // a name of the test's own, no outside value
        return connection(name);
    }

    std::string connection(const std::string& database) const {
        return "host=" + folder_->path().string() + " port=5432 user=line dbname=" + database;
    }

    // Stops the server (fast: open connections are ended) and starts it again, for tests of a
    // database that goes away; `whileStopped` runs in between.
    template <class Whilst>
    void restart(Whilst whileStopped) {
        run({"stop", "-D", data().string(), "-m", "fast", "-w"});
        whileStopped();
        start();
    }

    void stop() {
        if (started_) {
            run({"stop", "-D", data().string(), "-m", "fast", "-w"});
            started_ = false;
        }
    }

    ~PostgresServer() { stop(); }

  private:
    PostgresServer() : folder_(std::make_unique<Quorvane::Testing::TemporaryFolder>("quorvane-postgres-")) {
        std::filesystem::permissions(folder_->path(), std::filesystem::perms::all);
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (user == nullptr) {
                throw std::runtime_error(
                    "the tests run as root and there is no system user postgres to run the server");
            }
            owner_ = user->pw_name;
            if (::chown(folder_->path().c_str(), user->pw_uid, user->pw_gid) != 0) {
                throw std::runtime_error("cannot hand the server's folder to postgres");
            }
        }
        program("initdb",
                {"-D", data().string(), "-U", "line", "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"});
        start();
    }

    std::filesystem::path data() const { return folder_->path() / "data"; }

    void start() {
        // No TCP at all: listen_addresses empty, the socket in the scratch folder.
        run({"start", "-D", data().string(), "-w", "-l", (folder_->path() / "server.log").string(), "-o",
             "-c listen_addresses='' -k " + folder_->path().string() + " -c fsync=off -c max_connections=200"});
        started_ = true;
    }

    void run(std::vector<std::string> arguments) { program("pg_ctl", std::move(arguments)); }

    void program(const std::string& name, std::vector<std::string> arguments) {
        Quorvane::Testing::ChildRun child;
        const std::filesystem::path binary = std::filesystem::path(QV_POSTGRES_BIN) / name;
        if (owner_.empty()) {
            child.program = binary;
            child.arguments = std::move(arguments);
        } else {
            child.program = "/usr/sbin/runuser";
            child.arguments = {"-u", owner_, "--", binary.string()};
            child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
        }
        child.folder = folder_->path();
        // The sanitizers' settings are this program's, not the server's.
        child.environment = {{"LD_PRELOAD", ""}};
        const auto result = Quorvane::Testing::runChild(child);
        if (result.exitStatus != 0) {
            throw std::runtime_error(name + " failed: " + result.out + result.err);
        }
    }

    static void execute(Database& database, const std::string& sql) { database.statement(sql).step(); }

    std::unique_ptr<Quorvane::Testing::TemporaryFolder> folder_;
    std::string owner_;
    std::mutex mutex_;
    int databases_ = 0;
    bool started_ = false;
};

// A fresh database of `engine` for one test.
class TestDatabase {
  public:
    explicit TestDatabase(Engine engine) : folder_("quorvane-line-") {
        url_ = engine == Engine::Sqlite ? "sqlite:" + (folder_ / "line.db").string()
                                        : PostgresServer::instance().newDatabase();
    }
    const std::string& url() const noexcept { return url_; }
    const Quorvane::Testing::TemporaryFolder& folder() const noexcept { return folder_; }

  private:
    Quorvane::Testing::TemporaryFolder folder_;
    std::string url_;
};

} // namespace Quorvane::Line::Testing
