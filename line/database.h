// The line's one small statement interface over its two engines, the embedded one (SQLite) and
// the server (PostgreSQL): prepare, bind, step, transactions. Every value reaches the engine as a
// bound parameter ($1, $2, … in the statement's text); no statement is ever built from values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace Quorvane::Line {

// What went wrong, as a caller must act on it.
enum class DatabaseFault {
    Failed,      // the statement or the database is at fault
    Unavailable, // the engine cannot take work now (down, unreachable, disk full): try again later
    Conflict,    // a uniqueness rule refused the change
};

class DatabaseError : public std::runtime_error {
  public:
    DatabaseError(DatabaseFault fault, const std::string& what) : std::runtime_error(what), fault_(fault) {}
    DatabaseFault fault() const noexcept { return fault_; }

  private:
    DatabaseFault fault_;
};

using DatabaseValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One prepared statement of one connection; not for two threads at once.
class Statement {
  public:
    virtual ~Statement() = default;
    // Parameter `index` counts from 1, as $1 in the text.
    virtual void bind(int index, const DatabaseValue& value) = 0;
    // Runs the statement at the first call after binding; true while a row is there to read.
    virtual bool step() = 0;
    // The current row's columns, counted from 0.
    virtual bool isNull(int column) = 0;
    virtual std::string text(int column) = 0;
    virtual std::int64_t integer(int column) = 0;
    virtual double real(int column) = 0;
    // Drops the result and the bindings, ready to run again.
    virtual void reset() = 0;
};

// One connection. Raises DatabaseError for every failure, its text naming the engine's reason.
class Database {
  public:
    virtual ~Database() = default;

    // "sqlite" or "postgresql".
    virtual std::string engine() const = 0;

    // The connection's prepared statement of `sql` (a constant text), prepared once and reset for
    // another run; valid as long as the connection.
    Statement& statement(std::string_view sql);

    // A write transaction: taken for writing at once (another writer waits, no upgrade from a
    // read lock that could fail half-way).
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // Inside a transaction: waits until no other connection is changing the schema (PostgreSQL;
    // SQLite's write transaction holds the whole file already).
    virtual void lockSchema() = 0;

    // Ends every statement's run: a statement left on a row keeps a read of the engine open (a
    // snapshot that would not see later writes). Called after each whole operation.
    void settle() noexcept;

  protected:
    virtual std::unique_ptr<Statement> prepare(std::string_view sql) = 0;
    // Before a statement runs: a connection that was lost (a server restarted) is made again, its
    // statements dropped. Raises DatabaseError (Unavailable) when it cannot be.
    virtual void reconnectIfLost() {}
    // The prepared statements, dropped when the connection is made again.
    void forgetStatements() noexcept { statements_.clear(); }

  private:
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

// Ends every statement's run once an operation is over, whichever way it ends.
class Settled {
  public:
    explicit Settled(Database& database) : database_(database) {}
    Settled(const Settled&) = delete;
    Settled& operator=(const Settled&) = delete;
    ~Settled() { database_.settle(); }

  private:
    Database& database_;
};

// Runs `work` in a write transaction: committed when it returns, rolled back when it raises.
template <class Work>
auto inTransaction(Database& database, Work&& work) -> decltype(work()) {
    database.begin();
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            database.settle();
            database.commit();
        } else {
            auto result = work();
            database.settle();
            database.commit();
            return result;
        }
    } catch (...) {
        database.rollback();
        throw;
    }
}

// The prepared statement of `sql` with `values` bound in order, ready to step.
template <class... Values>
Statement& query(Database& database, std::string_view sql, const Values&... values) {
    Statement& statement = database.statement(sql);
    int index = 0;
    (statement.bind(++index, DatabaseValue(values)), ...);
    return statement;
}

// Runs `sql`, a statement without rows, with `values` bound in order.
template <class... Values>
void execute(Database& database, std::string_view sql, const Values&... values) {
    query(database, sql, values...).step();
}

// `sqlite:PATH` (the embedded engine, a file), or a PostgreSQL connection string
// (`postgresql://…`, `postgres://…` or `key=value …`). Raises DatabaseError when the URL names
// neither or the database cannot be opened.
std::unique_ptr<Database> openDatabase(const std::string& url);

// The URL with any password left out, for messages.
std::string describeDatabase(const std::string& url);

} // namespace Quorvane::Line
