#include <quorvane/station/json_line.h>
#include <quorvane/station/live_page.h>

#include <atomic>
#include <charconv>
#include <stdexcept>

#if QV_LIVE_PAGE
#include <httplib.h>
#endif

namespace Quorvane::Station {

#if QV_LIVE_PAGE

namespace {

// Threads for the page, its state and refused requests, beside one for each event stream: an open
// stream holds its thread for its whole life, so the streams can never take them all.
constexpr std::size_t RequestThreads = 4;
// A request of the page has no body; anything beyond a small one is refused.
constexpr std::size_t LargestBody = 1024;
// A peer that neither sends nor reads for this long is let go.
constexpr time_t SocketSeconds = 5;

std::optional<std::uint64_t> lastEventIdOf(const httplib::Request& request) {
    if (!request.has_header("Last-Event-ID")) {
        return std::nullopt;
    }
    const std::string text = request.get_header_value("Last-Event-ID");
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return id;
}

// Before the request's body is read: anything but GET and HEAD is refused, whatever its path.
httplib::Server::HandlerResponse refuseWrites(const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD") {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("The live page is read-only: GET and HEAD only.\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
}

} // namespace

struct LivePage::Server {
    httplib::Server http;
    std::thread listening;
    std::atomic<bool> listened{false}; // listening ended (or never began)
};

LivePage::LivePage(const ServeAddress& address, LiveFeed& feed) : feed_(feed), server_(std::make_unique<Server>()) {
    httplib::Server& http = server_->http;
    const std::size_t threads = feed.limits().streams + RequestThreads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_payload_max_length(LargestBody);
    http.set_read_timeout(SocketSeconds, 0);
    http.set_write_timeout(SocketSeconds, 0);
    http.set_keep_alive_timeout(SocketSeconds);
    // The page's own files only: no script, style or connection from anywhere else.
    http.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});

    const auto file = [&http](const char* path, std::string_view content, const char* type) {
        http.Get(path, [content, type](const httplib::Request&, httplib::Response& response) {
            response.set_content(content.data(), content.size(), type);
        });
    };
    file("/", LivePageFiles::Html, "text/html; charset=utf-8");
    file("/page.css", LivePageFiles::Css, "text/css; charset=utf-8");
    file("/page.js", LivePageFiles::Script, "text/javascript; charset=utf-8");
    http.Get("/api/state", [&feed](const httplib::Request&, httplib::Response& response) {
        response.set_content(jsonLine(feed.state()), "application/json");
    });
    http.Get("/events", [&feed](const httplib::Request& request, httplib::Response& response) {
        if (request.method == "HEAD") {
            response.set_header("Content-Type", "text/event-stream");
            return;
        }
        auto stream = feed.open(lastEventIdOf(request));
        if (!stream) {
            response.status = 503;
            response.set_header("Retry-After", "5");
            response.set_content("Too many event streams are open.\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_chunked_content_provider(
            "text/event-stream",
            [&feed, stream](std::size_t, httplib::DataSink& sink) {
                std::string text;
                switch (feed.next(*stream, text)) {
                case LiveFeed::Next::Text:
                    return sink.write(text.data(), text.size());
                case LiveFeed::Next::End:
                    sink.done();
                    return true;
                case LiveFeed::Next::Dropped:
                    break;
                }
                return false; // the connection is closed
            },
            [&feed, stream](bool) { feed.release(stream); });
    });
    http.set_pre_routing_handler(refuseWrites);

    int port = static_cast<int>(address.port);
    if (port == 0) {
        port = http.bind_to_any_port(address.host);
    } else if (!http.bind_to_port(address.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        throw std::runtime_error("cannot serve the live page at " + address.host + ":" +
                                 (address.port == 0 ? std::string("any port") : std::to_string(address.port)));
    }
    const bool bracketed = address.host.find(':') != std::string::npos;
    url_ = "http://" + (bracketed ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port) + "/";
    server_->listening = std::thread([server = server_.get()] {
        server->http.listen_after_bind();
        server->listened.store(true);
    });
    // Until it listens a stop would be lost, and the thread would not end.
    while (!http.is_running() && !server_->listened.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LivePage::close() {
    if (!server_) {
        return;
    }
    feed_.close();
    // A stream cut off by the stop would end without its last chunk, which a browser takes for a
    // broken connection: each is let write its end first (a peer that does not read is given up
    // on when its socket's write times out).
    feed_.waitForStreamsToEnd(std::chrono::seconds(SocketSeconds + 1));
    server_->http.stop();
    server_->listening.join();
    server_.reset();
}

bool LivePage::available() noexcept { return true; }

#else

struct LivePage::Server {};

LivePage::LivePage(const ServeAddress&, LiveFeed& feed) : feed_(feed) {
    throw std::runtime_error("this build of quorvane has no live page");
}

void LivePage::close() {}

bool LivePage::available() noexcept { return false; }

#endif

LivePage::~LivePage() { close(); }

} // namespace Quorvane::Station
