// The line service: stations' uploads into the line's database, over HTTP (Boost.Beast, as the
// station's live page). Linux only.
#pragma once

#include <quorvane/station/live_page.h>

#include <memory>
#include <string>

namespace Quorvane::Line {

struct ServiceOptions {
    std::string database = "sqlite:line.db";
    Station::ServeAddress listen{"127.0.0.1", 8650, {}};
    // Threads that answer requests, each with a connection of its own to the database.
    std::size_t threads = 4;
};

class LineService {
  public:
    // Opens the database (bringing it to the latest schema) and starts listening. Raises
    // DatabaseError or std::runtime_error when either cannot be done.
    explicit LineService(const ServiceOptions& options);
    ~LineService();
    LineService(const LineService&) = delete;
    LineService& operator=(const LineService&) = delete;

    // http://ADDRESS:PORT/ as bound (the port chosen when 0 was asked for).
    const std::string& url() const noexcept { return url_; }
    // Stops listening, ends every connection and waits for the threads.
    void close();

    struct Server;

  private:
    std::unique_ptr<Server> server_;
    std::string url_;
};

} // namespace Quorvane::Line
