// A station's side of the line service: the head of a chain there, and uploads of records, over
// plain HTTP (Boost.Beast), each exchange with a limit of its own. Built for Linux and Windows.
#pragma once

#include <quorvane/line/line_protocol.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace Quorvane::Line {

// The service could not be reached or did not answer in time; `what` says why.
class LineUnreachable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct LineAnswer {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string policy; // Content-Security-Policy
};

class LineClient {
  public:
    // `url`: http://HOST[:PORT][/]. Raises std::invalid_argument for anything else.
    explicit LineClient(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    const std::string& url() const noexcept { return url_; }

    // One exchange on a connection kept open between exchanges (made again when it was lost).
    // Raises LineUnreachable when there is no answer.
    LineAnswer get(const std::string& target);
    LineAnswer post(const std::string& target, const std::string& body, const std::string& signature);

  private:
    struct Connection;
    LineAnswer exchange(bool post, const std::string& target, const std::string& body, const std::string& signature);

    std::string url_;
    std::string host_;
    std::string port_;
    std::chrono::milliseconds limit_;
    std::unique_ptr<Connection> connection_;
};

// Text for a query value, percent-encoded.
std::string percentEncoded(const std::string& text);

} // namespace Quorvane::Line
