#include <quorvane/line/line_client.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>

namespace Quorvane::Line {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct LineClient::Connection {
    net::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    bool open = false;
};

LineClient::LineClient(const std::string& url, std::chrono::milliseconds limit)
    : url_(url), limit_(limit), connection_(std::make_unique<Connection>()) {
    static const std::regex form(R"(^http://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.\-]+)(?::([0-9]{1,5}))?/?$)");
    std::smatch parts;
    if (!std::regex_match(url, parts, form)) {
        throw std::invalid_argument("The line's URL \"" + url + "\" is not http://HOST[:PORT]");
    }
    host_ = parts[1].str();
    if (host_.front() == '[') {
        host_ = host_.substr(1, host_.size() - 2);
    }
    port_ = parts[2].matched ? parts[2].str() : "80";
}

LineClient::~LineClient() = default;

LineAnswer LineClient::get(const std::string& target) { return exchange(false, target, {}, {}); }

LineAnswer LineClient::post(const std::string& target, const std::string& body, const std::string& signature) {
    return exchange(true, target, body, signature);
}

LineAnswer LineClient::exchange(bool post, const std::string& target, const std::string& body,
                                const std::string& signature) {
    Connection& connection = *connection_;
    // A kept connection that the service closed meanwhile fails on first use: made again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = connection.open;
        beast::error_code error;
        if (!connection.open) {
            tcp::resolver resolver(connection.io);
            const auto found = resolver.resolve(host_, port_, error);
            if (error) {
                throw LineUnreachable("Cannot find the line at " + url_ + ": " + error.message());
            }
            connection.stream.expires_after(limit_);
            connection.stream.connect(found, error);
            if (error) {
                throw LineUnreachable("Cannot reach the line at " + url_ + ": " + error.message());
            }
            connection.open = true;
        }
        http::request<http::string_body> request(post ? http::verb::post : http::verb::get, target, 11);
        request.set(http::field::host, host_ + ":" + port_);
        request.keep_alive(true);
        if (post) {
            request.set(http::field::content_type, "application/json");
            request.set(SignatureHeader, signature);
            request.body() = body;
        }
        request.prepare_payload();
        connection.stream.expires_after(limit_);
        http::write(connection.stream, request, error);
        http::response_parser<http::string_body> parser;
        parser.body_limit(LargestUpload);
        if (!error) {
            http::read(connection.stream, connection.buffer, parser, error);
        }
        if (error) {
            beast::error_code ignored;
            connection.stream.socket().close(ignored);
            connection.buffer.clear();
            connection.open = false;
            const bool lostBeforeAnswer = error == http::error::end_of_stream ||
                                          error == net::error::connection_reset || error == net::error::broken_pipe;
            if (reused && lostBeforeAnswer) {
                continue;
            }
            throw LineUnreachable("The line at " + url_ + " did not answer: " + error.message());
        }
        const auto& response = parser.get();
        if (!response.keep_alive()) {
            beast::error_code ignored;
            connection.stream.socket().close(ignored);
            connection.buffer.clear();
            connection.open = false;
        }
        const auto header = [&](const char* name) {
            const auto found = response.find(name);
            return found == response.end() ? std::string() : std::string(found->value().data(), found->value().size());
        };
        return {static_cast<int>(response.result_int()), response.body(), header("Content-Type"),
                header("Content-Security-Policy")};
    }
    throw LineUnreachable("The line at " + url_ + " closed the connection");
}

std::string percentEncoded(const std::string& text) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(Digits[byte >> 4]);
            encoded.push_back(Digits[byte & 0x0F]);
        }
    }
    return encoded;
}

} // namespace Quorvane::Line
