#include <quorvane/line/database.h>

#include <regex>

namespace Quorvane::Line {

std::unique_ptr<Database> openSqliteDatabase(const std::string& path);
std::unique_ptr<Database> openPostgresDatabase(const std::string& connection);

Statement& Database::statement(std::string_view sql) {
    reconnectIfLost();
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        found = statements_.emplace(std::string(sql), prepare(sql)).first;
    } else {
        found->second->reset();
    }
    return *found->second;
}

void Database::settle() noexcept {
    for (auto& [sql, statement] : statements_) {
        statement->reset();
    }
}

std::unique_ptr<Database> openDatabase(const std::string& url) {
    if (url.starts_with("sqlite:")) {
        const std::string path = url.substr(7);
        if (path.empty()) {
            throw DatabaseError(DatabaseFault::Failed, "The database URL \"sqlite:\" names no file");
        }
        return openSqliteDatabase(path);
    }
    if (url.starts_with("postgresql://") || url.starts_with("postgres://") || url.find('=') != std::string::npos) {
        return openPostgresDatabase(url);
    }
    throw DatabaseError(DatabaseFault::Failed, "The database \"" + describeDatabase(url) +
                                                   "\" is neither sqlite:PATH nor a PostgreSQL connection string "
                                                   "(postgresql://… or host=… dbname=…)");
}

std::string describeDatabase(const std::string& url) {
    // postgresql://user:secret@host/… and password=secret are said without the secret.
    static const std::regex inUrl(R"(^(postgres(?:ql)?://[^:/@]*):[^@/]*@)");
    static const std::regex inPairs(R"((^|\s)password\s*=\s*('([^'\\]|\\.)*'|\S*))");
    std::string said = std::regex_replace(url, inUrl, "$1:…@");
    return std::regex_replace(said, inPairs, "$1password=…");
}

} // namespace Quorvane::Line
