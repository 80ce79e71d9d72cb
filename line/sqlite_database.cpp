// The embedded engine: one SQLite file, written through its write-ahead log.
#include <quorvane/line/database.h>

#include <sqlite3.h>
#include <string>

namespace Quorvane::Line {

namespace {

DatabaseFault faultOf(int code) {
    switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
        return DatabaseFault::Conflict;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
        return DatabaseFault::Unavailable;
    default:
        return DatabaseFault::Failed;
    }
}

[[noreturn]] void raise(sqlite3* connection, int code, const std::string& doing) {
    const char* message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
    throw DatabaseError(faultOf(code), doing + ": " + message);
}

class SqliteStatement final : public Statement {
  public:
    SqliteStatement(sqlite3* connection, std::string_view sql) : connection_(connection) {
        const int code = sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
        if (code != SQLITE_OK) {
            raise(connection, code, "The database cannot prepare a statement");
        }
    }
    ~SqliteStatement() override { sqlite3_finalize(statement_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void bind(int index, const DatabaseValue& value) override {
        const std::string name = "$" + std::to_string(index);
        const int at = sqlite3_bind_parameter_index(statement_, name.c_str());
        if (at == 0) {
            throw DatabaseError(DatabaseFault::Failed, "The statement has no parameter " + name);
        }
        int code = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(value)) {
            code = sqlite3_bind_null(statement_, at);
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            code = sqlite3_bind_int64(statement_, at, *number);
        } else if (const auto* real = std::get_if<double>(&value)) {
            code = sqlite3_bind_double(statement_, at, *real);
        } else {
            const std::string& text = std::get<std::string>(value);
            code = sqlite3_bind_text64(statement_, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (code != SQLITE_OK) {
            raise(connection_, code, "The database cannot bind a value");
        }
    }

    bool step() override {
        if (done_) {
            return false;
        }
        const int code = sqlite3_step(statement_);
        if (code == SQLITE_ROW) {
            return true;
        }
        done_ = true;
        if (code != SQLITE_DONE) {
            sqlite3_reset(statement_);
            raise(connection_, code, "The database cannot run a statement");
        }
        return false;
    }

    bool isNull(int column) override { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::string text(int column) override {
        const auto* bytes = sqlite3_column_text(statement_, column);
        if (bytes == nullptr) {
            return {};
        }
        return std::string(reinterpret_cast<const char*>(bytes),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    std::int64_t integer(int column) override { return sqlite3_column_int64(statement_, column); }
    double real(int column) override { return sqlite3_column_double(statement_, column); }

    void reset() override {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        done_ = false;
    }

  private:
    sqlite3* connection_;
    sqlite3_stmt* statement_ = nullptr;
    bool done_ = false;
};

class SqliteDatabase final : public Database {
  public:
    explicit SqliteDatabase(const std::string& path) {
        const int code = sqlite3_open_v2(path.c_str(), &connection_,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (code != SQLITE_OK) {
            const std::string reason = connection_ != nullptr ? sqlite3_errmsg(connection_) : sqlite3_errstr(code);
            sqlite3_close(connection_);
            throw DatabaseError(faultOf(code), "Cannot open the database sqlite:" + path + ": " + reason);
        }
        // Other service instances and the line's commands share the file: a writer waits for
        // another rather than failing at once.
        sqlite3_busy_timeout(connection_, 10000);
        execute("PRAGMA journal_mode=WAL");
        // An answered upload is on the disk: a station never sends it again.
        execute("PRAGMA synchronous=FULL");
        execute("PRAGMA foreign_keys=ON");
    }
    ~SqliteDatabase() override {
        forgetStatements();
        sqlite3_close(connection_);
    }
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    std::string engine() const override { return "sqlite"; }
    void begin() override { execute("BEGIN IMMEDIATE"); }
    void commit() override { execute("COMMIT"); }
    void rollback() noexcept override {
        if (sqlite3_get_autocommit(connection_) == 0) {
            sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void lockSchema() override {}

  protected:
    std::unique_ptr<Statement> prepare(std::string_view sql) override {
        return std::make_unique<SqliteStatement>(connection_, sql);
    }

  private:
    void execute(const char* sql) {
        const int code = sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            raise(connection_, code, std::string("The database refused ") + sql);
        }
    }

    sqlite3* connection_ = nullptr;
};

} // namespace

std::unique_ptr<Database> openSqliteDatabase(const std::string& path) { return std::make_unique<SqliteDatabase>(path); }

} // namespace Quorvane::Line
