// The server engine: one libpq connection, its statements prepared on the server by name and
// their values sent apart from the text. A lost connection is made again before the next
// transaction; the statements are prepared again on it.
#include <quorvane/line/database.h>

#include <charconv>
#include <libpq-fe.h>
#include <optional>
#include <vector>

namespace Quorvane::Line {

namespace {

// SQLSTATE classes: 23 integrity (a unique key), 08 connection, 53 resources (disk full),
// 57 operator intervention (the server shutting down), 40 a transaction rolled back by the server.
DatabaseFault faultOf(PGconn* connection, const PGresult* result) {
    if (PQstatus(connection) != CONNECTION_OK) {
        return DatabaseFault::Unavailable;
    }
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) {
        return DatabaseFault::Unavailable;
    }
    const std::string_view code(state);
    if (code.starts_with("23")) {
        return DatabaseFault::Conflict;
    }
    if (code.starts_with("08") || code.starts_with("53") || code.starts_with("57") || code.starts_with("40")) {
        return DatabaseFault::Unavailable;
    }
    return DatabaseFault::Failed;
}

std::string reasonOf(PGconn* connection) {
    std::string reason = PQerrorMessage(connection);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return reason.empty() ? "the connection is lost" : reason;
}

class PostgresStatement final : public Statement {
  public:
    PostgresStatement(PGconn* connection, std::string name, std::string_view sql)
        : connection_(connection), name_(std::move(name)) {
        PGresult* prepared = PQprepare(connection, name_.c_str(), std::string(sql).c_str(), 0, nullptr);
        const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
        const DatabaseFault fault = faultOf(connection, prepared);
        PQclear(prepared);
        if (!ok) {
            throw DatabaseError(fault, "The database cannot prepare a statement: " + reasonOf(connection));
        }
    }
    ~PostgresStatement() override { PQclear(result_); }
    PostgresStatement(const PostgresStatement&) = delete;
    PostgresStatement& operator=(const PostgresStatement&) = delete;

    void bind(int index, const DatabaseValue& value) override {
        if (index < 1) {
            throw DatabaseError(DatabaseFault::Failed, "The statement has no parameter $" + std::to_string(index));
        }
        if (values_.size() < static_cast<std::size_t>(index)) {
            values_.resize(static_cast<std::size_t>(index));
        }
        auto& slot = values_[static_cast<std::size_t>(index) - 1];
        if (std::holds_alternative<std::nullptr_t>(value)) {
            slot.reset();
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            slot = std::to_string(*number);
        } else if (const auto* real = std::get_if<double>(&value)) {
            char text[32];
            const auto written = std::to_chars(text, text + sizeof text, *real);
            slot = std::string(text, written.ptr);
        } else {
            slot = std::get<std::string>(value);
        }
    }

    bool step() override {
        if (result_ == nullptr) {
            std::vector<const char*> pointers;
            std::vector<int> lengths;
            for (const auto& value : values_) {
                pointers.push_back(value ? value->c_str() : nullptr);
                lengths.push_back(value ? static_cast<int>(value->size()) : 0);
            }
            result_ = PQexecPrepared(connection_, name_.c_str(), static_cast<int>(pointers.size()), pointers.data(),
                                     lengths.data(), nullptr, 0);
            const ExecStatusType status = PQresultStatus(result_);
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
                const DatabaseFault fault = faultOf(connection_, result_);
                const std::string reason = reasonOf(connection_);
                PQclear(result_);
                result_ = nullptr;
                throw DatabaseError(fault, "The database cannot run a statement: " + reason);
            }
            row_ = -1;
        }
        ++row_;
        return row_ < PQntuples(result_);
    }

    bool isNull(int column) override { return PQgetisnull(result_, row_, column) != 0; }
    std::string text(int column) override {
        return std::string(PQgetvalue(result_, row_, column),
                           static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    }
    std::int64_t integer(int column) override {
        std::int64_t number = 0;
        const char* value = PQgetvalue(result_, row_, column);
        std::from_chars(value, value + PQgetlength(result_, row_, column), number);
        return number;
    }
    double real(int column) override {
        double number = 0;
        const char* value = PQgetvalue(result_, row_, column);
        std::from_chars(value, value + PQgetlength(result_, row_, column), number);
        return number;
    }

    void reset() override {
        PQclear(result_);
        result_ = nullptr;
        values_.clear();
    }

  private:
    PGconn* connection_;
    std::string name_;
    std::vector<std::optional<std::string>> values_;
    PGresult* result_ = nullptr;
    int row_ = -1;
};

class PostgresDatabase final : public Database {
  public:
    explicit PostgresDatabase(const std::string& connection) : description_(describeDatabase(connection)) {
        connection_ = PQconnectdb(connection.c_str());
        if (PQstatus(connection_) != CONNECTION_OK) {
            const std::string reason = reasonOf(connection_);
            PQfinish(connection_);
            throw DatabaseError(DatabaseFault::Unavailable,
                                "Cannot connect to the database " + description_ + ": " + reason);
        }
        quiet();
    }
    ~PostgresDatabase() override {
        forgetStatements();
        PQfinish(connection_);
    }
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    std::string engine() const override { return "postgresql"; }

    void begin() override {
        reconnectIfLost();
        execute("BEGIN");
    }
    void commit() override { execute("COMMIT"); }
    void rollback() noexcept override {
        if (PQstatus(connection_) == CONNECTION_OK && PQtransactionStatus(connection_) != PQTRANS_IDLE) {
            PQclear(PQexec(connection_, "ROLLBACK"));
        }
    }
    // Any number fixed for the line's schema: the lock is the transaction's and ends with it.
    void lockSchema() override { execute("SELECT pg_advisory_xact_lock(7340040)"); }

  protected:
    void reconnectIfLost() override {
        if (PQstatus(connection_) == CONNECTION_OK) {
            return;
        }
        forgetStatements();
        PQreset(connection_);
        if (PQstatus(connection_) != CONNECTION_OK) {
            throw DatabaseError(DatabaseFault::Unavailable,
                                "Cannot connect to the database " + description_ + ": " + reasonOf(connection_));
        }
        quiet();
    }

    std::unique_ptr<Statement> prepare(std::string_view sql) override {
        if (PQstatus(connection_) != CONNECTION_OK) {
            throw DatabaseError(DatabaseFault::Unavailable, "The connection to the database " + description_ +
                                                                " is lost: " + reasonOf(connection_));
        }
        return std::make_unique<PostgresStatement>(connection_, "quorvane_" + std::to_string(++prepared_), sql);
    }

  private:
    // Notices (such as "relation already exists, skipping") are no news to the operator.
    void quiet() {
        PQsetNoticeProcessor(
            connection_, [](void*, const char*) {}, nullptr);
    }

    void execute(const char* sql) {
        PGresult* result = PQexec(connection_, sql);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const DatabaseFault fault = faultOf(connection_, result);
            PQclear(result);
            throw DatabaseError(fault, std::string("The database refused ") + sql + ": " + reasonOf(connection_));
        }
        PQclear(result);
    }

    std::string description_;
    PGconn* connection_ = nullptr;
    unsigned long prepared_ = 0;
};

} // namespace

std::unique_ptr<Database> openPostgresDatabase(const std::string& connection) {
    return std::make_unique<PostgresDatabase>(connection);
}

} // namespace Quorvane::Line
