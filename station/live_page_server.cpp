// The live page's HTTP server, on Boost.Beast (header-only, so the Windows build serves the page
// as the Linux one does). All socket work is asynchronous on a small fixed set of threads; each
// open event stream has a thread of its own that waits for the feed and hands what it has to
// write to the stream's connection.
#include <quorvane/station/json_line.h>
#include <quorvane/station/live_page.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <future>
#include <list>
#include <set>
#include <stdexcept>

namespace Quorvane::Station {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// Concrete types rather than the library's type-erased executor: the names of the templates made
// from it are shorter by far, and a Windows object file holds only so much of them.
using Executor = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;

// The threads that do every read and write; none of them ever waits for the feed.
constexpr std::size_t SocketThreads = 2;
// Connections open at once. Beyond, the one that has waited longest for its request is let go for
// the new one: peers that send their requests a byte at a time, or hold idle connections open,
// never keep a fresh request or a page's reconnect out.
constexpr std::size_t LargestConnectionCount = 512;
// A request of the page has no body; anything beyond a small one is refused.
constexpr std::size_t LargestBody = 1024;
constexpr std::uint32_t LargestHeader = 8 * 1024;
// A peer that neither sends nor reads for this long is let go.
constexpr std::chrono::seconds SocketTimeout{5};

// The page's own files only: no script, style or connection from anywhere else.
void setCommonHeaders(http::response_header<>& header) {
    header.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    // No other site's page may frame this one, for browsers that do not read the policy's part.
    header.set("X-Frame-Options", "DENY");
    header.set("X-Content-Type-Options", "nosniff");
    header.set("Referrer-Policy", "no-referrer");
    header.set(http::field::cache_control, "no-store");
}

// The value of `name` in a request target's query, if it is there.
std::optional<std::string_view> queryValue(beast::string_view target, std::string_view name) {
    const std::string_view whole(target.data(), target.size());
    const auto question = whole.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    for (std::string_view rest = whole.substr(question + 1); !rest.empty();) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> eventIdOf(std::string_view text) {
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return id;
}

// The last event a reconnecting stream had: the browser's own header when it reconnects by
// itself, else the page's `lastEventId` when it opens a stream anew. A stream of another run
// (`run`: a new station on the same port) has had nothing of this one.
std::optional<std::uint64_t> lastEventIdOf(const http::request<http::string_body>& request, const std::string& run) {
    const auto givenRun = queryValue(request.target(), "run");
    if (givenRun && *givenRun != run) {
        return std::nullopt;
    }
    const auto found = request.find("Last-Event-ID");
    if (found != request.end()) {
        return eventIdOf(std::string_view(found->value().data(), found->value().size()));
    }
    const auto given = queryValue(request.target(), "lastEventId");
    return given ? eventIdOf(*given) : std::nullopt;
}

// The path of a request target, without its query.
std::string_view pathOf(beast::string_view target) {
    const std::string_view whole(target.data(), target.size());
    return whole.substr(0, whole.find('?'));
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

} // namespace

bool servesHost(std::string_view host, unsigned port, const std::vector<std::string>& names) {
    // Without a port, the request is for port 80.
    const bool portGiven = host.starts_with("[") ? !host.ends_with("]") : host.find(':') != std::string_view::npos;
    const auto named = parseServeAddress(portGiven ? std::string(host) : std::string(host) + ":80");
    if (!named || named->port != port || named->host.empty()) {
        return false;
    }
    std::string name = lowerCase(named->host);
    if (name.ends_with(".")) {
        name.pop_back(); // the same name, fully qualified
    }
    beast::error_code notAnAddress;
    (void)net::ip::make_address(name, notAnAddress);
    if (!notAnAddress || name == "localhost") {
        return true;
    }
    return std::any_of(names.begin(), names.end(),
                       [&name](const std::string& served) { return lowerCase(served) == name; });
}

struct LivePage::Server {
    explicit Server(LiveFeed& liveFeed) : feed(liveFeed), acceptor(net::make_strand(io.get_executor())) {}

    class Connection;
    void accept();
    // Reaps the threads of event streams that have ended; with `all`, waits for every one.
    void joinStreamThreads(bool all);

    LiveFeed& feed;
    unsigned port = 0;              // bound
    std::vector<std::string> names; // --serve-host
    net::io_context io;
    Acceptor acceptor;
    std::vector<std::thread> socketThreads;

    std::mutex mutex;
    std::set<std::shared_ptr<Connection>> connections;
    std::uint64_t connectionsTaken = 0;
    struct StreamThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::list<StreamThread> streamThreads;
};

// One peer's connection: requests one after another (keep-alive), or one event stream.
class LivePage::Server::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, Socket socket, std::uint64_t number)
        : number(number), server_(server), stream_(std::move(socket)) {}

    const std::uint64_t number; // in the order they were taken
    // While it waits for a request (idle or reading one), the connection may be let go.
    std::atomic<bool> waiting{true};

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    // [any thread] Ends the connection; what is being written fails.
    void stop() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

  private:
    void read() {
        waiting = true;
        parser_.emplace();
        parser_->body_limit(LargestBody);
        parser_->header_limit(LargestHeader);
        stream_.expires_after(SocketTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
    }

    void onRead(beast::error_code error) {
        waiting = false;
        if (error == http::error::body_limit) {
            return answer(http::status::payload_too_large, "The live page takes no request body.\n", false, false);
        }
        if (error == http::error::header_limit) {
            return answer(http::status::request_header_fields_too_large, "The request's header is too large.\n", false,
                          false);
        }
        if (error && error.category() == http::make_error_code(http::error::bad_method).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message) {
            return answer(http::status::bad_request, "The request cannot be read.\n", false, false);
        }
        if (error) {
            return close(); // the peer went away, or said nothing in time
        }
        handle(parser_->release());
    }

    void handle(const http::request<http::string_body>& request) {
        const bool head = request.method() == http::verb::head;
        const bool keepAlive = request.keep_alive();
        if (request.method() != http::verb::get && !head) {
            return answer(http::status::method_not_allowed, "The live page is read-only: GET and HEAD only.\n", false,
                          keepAlive, "text/plain; charset=utf-8", Field{http::field::allow, "GET, HEAD"});
        }
        const auto host = request.find(http::field::host);
        if (host == request.end() || host->value().empty()) {
            return answer(http::status::bad_request, "The request names no host.\n", head, false);
        }
        if (!servesHost(std::string_view(host->value().data(), host->value().size()), server_.port, server_.names)) {
            return answer(http::status::misdirected_request,
                          "This station's page is not served under that name (see --serve-host).\n", head, false);
        }
        const std::string_view path = pathOf(request.target());
        if (path == "/") {
            return answer(http::status::ok, LivePageFiles::Html, head, keepAlive, "text/html; charset=utf-8");
        }
        if (path == "/page.css") {
            return answer(http::status::ok, LivePageFiles::Css, head, keepAlive, "text/css; charset=utf-8");
        }
        if (path == "/page.js") {
            return answer(http::status::ok, LivePageFiles::Script, head, keepAlive, "text/javascript; charset=utf-8");
        }
        if (path == "/api/state") {
            return answer(http::status::ok, jsonLine(server_.feed.state()), head, keepAlive, "application/json");
        }
        if (path == "/events") {
            if (head) {
                return answer(http::status::ok, "", true, keepAlive, "text/event-stream");
            }
            return openStream(lastEventIdOf(request, server_.feed.run()));
        }
        return answer(http::status::not_found, "Not found.\n", head, keepAlive);
    }

    // A header of an answer beside the common ones.
    struct Field {
        http::field name;
        const char* value;
    };

    void answer(http::status status, std::string_view body, bool head, bool keepAlive,
                const char* contentType = "text/plain; charset=utf-8", std::optional<Field> field = std::nullopt) {
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        setCommonHeaders(response->base());
        response->set(http::field::content_type, contentType);
        if (field) {
            response->set(field->name, field->value);
        }
        response->keep_alive(keepAlive);
        if (head) {
            response->content_length(body.size());
        } else {
            response->body().assign(body.data(), body.size());
            response->prepare_payload();
        }
        stream_.expires_after(SocketTimeout);
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response, keepAlive](beast::error_code error, std::size_t) {
                              if (error || !keepAlive) {
                                  return self->close();
                              }
                              self->read();
                          });
    }

    void openStream(std::optional<std::uint64_t> lastEventId) {
        auto opened = server_.feed.open(lastEventId);
        if (!opened) {
            return answer(http::status::service_unavailable, "Too many event streams are open.\n", false, false,
                          "text/plain; charset=utf-8", Field{http::field::retry_after, "5"});
        }
        auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        setCommonHeaders(header->base());
        header->set(http::field::content_type, "text/event-stream");
        header->chunked(true);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
        stream_.expires_after(SocketTimeout);
        http::async_write_header(
            stream_, *serializer,
            [self = shared_from_this(), header, serializer, opened](beast::error_code error, std::size_t) {
                if (error) {
                    self->server_.feed.release(opened);
                    return self->close();
                }
                self->follow(opened);
            });
    }

    // The stream's own thread: waits for the feed and writes what it has, until the feed ends the
    // stream, drops it, or the peer stops reading.
    void follow(const std::shared_ptr<LiveFeed::Stream>& opened) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([self = shared_from_this(), opened, ended] {
            LiveFeed& feed = self->server_.feed;
            for (std::string text;;) {
                const LiveFeed::Next next = feed.next(*opened, text);
                if (next == LiveFeed::Next::Dropped) {
                    break;
                }
                const bool last = next == LiveFeed::Next::End;
                if (!self->writeChunk(last ? std::string() : std::move(text), last) || last) {
                    break;
                }
                text.clear();
            }
            feed.release(opened);
            self->stop();
            ended->store(true);
        });
        const std::lock_guard lock(server_.mutex);
        server_.streamThreads.push_back({std::move(thread), std::move(ended)});
    }

    // [the stream's thread] Writes one chunk (or the last, empty one) and waits until it is written;
    // false when it could not be.
    bool writeChunk(std::string text, bool last) {
        auto written = std::make_shared<std::promise<bool>>();
        auto done = written->get_future();
        auto owned = std::make_shared<std::string>(std::move(text));
        net::post(stream_.get_executor(), [self = shared_from_this(), owned, last, written] {
            if (!self->stream_.socket().is_open()) {
                return written->set_value(false);
            }
            self->stream_.expires_after(SocketTimeout);
            const auto finished = [owned, written](beast::error_code error, std::size_t) {
                written->set_value(!error);
            };
            if (last) {
                net::async_write(self->stream_, http::make_chunk_last(), finished);
            } else {
                net::async_write(self->stream_, http::make_chunk(net::buffer(*owned)), finished);
            }
        });
        // A write never takes longer than the socket's timeout; past it the server has stopped.
        return done.wait_for(SocketTimeout + std::chrono::seconds(1)) == std::future_status::ready && done.get();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        const std::lock_guard lock(server_.mutex);
        server_.connections.erase(shared_from_this());
    }

    Server& server_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

void LivePage::Server::accept() {
    acceptor.async_accept(net::make_strand(io.get_executor()), [this](beast::error_code error, Socket socket) {
        if (error == net::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (!error) {
            std::shared_ptr<Connection> connection;
            std::shared_ptr<Connection> letGo;
            {
                const std::lock_guard lock(mutex);
                if (connections.size() >= LargestConnectionCount) {
                    for (const auto& open : connections) {
                        if (open->waiting && (!letGo || open->number < letGo->number)) {
                            letGo = open;
                        }
                    }
                    if (letGo) {
                        connections.erase(letGo);
                    }
                }
                if (connections.size() < LargestConnectionCount) {
                    connection = std::make_shared<Connection>(*this, std::move(socket), ++connectionsTaken);
                    connections.insert(connection);
                }
            }
            if (letGo) {
                letGo->stop();
            }
            if (connection) {
                connection->start();
            } // else (every connection is answering or streaming) the socket closes as it goes
        }
        joinStreamThreads(false);
        accept();
    });
}

void LivePage::Server::joinStreamThreads(bool all) {
    std::list<StreamThread> ended;
    {
        const std::lock_guard lock(mutex);
        for (auto it = streamThreads.begin(); it != streamThreads.end();) {
            if (all || it->ended->load()) {
                ended.splice(ended.end(), streamThreads, it++);
            } else {
                ++it;
            }
        }
    }
    for (auto& stream : ended) {
        stream.thread.join();
    }
}

LivePage::LivePage(const ServeAddress& address, LiveFeed& feed) : feed_(feed), server_(std::make_unique<Server>(feed)) {
    const std::string where =
        address.host + ":" + (address.port == 0 ? std::string("any port") : std::to_string(address.port));
    beast::error_code error;
    tcp::resolver resolver(server_->io);
    const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) {
        throw std::runtime_error("cannot serve the live page at " + where + ": " + error.message());
    }
    Acceptor& acceptor = server_->acceptor;
    for (const auto& entry : found) {
        error.clear();
        acceptor.open(entry.endpoint().protocol(), error);
#if !defined(_WIN32)
        // A port the station served before is taken again at once; on Windows the same switch
        // would let another program take a port in use.
        if (!error) {
            acceptor.set_option(net::socket_base::reuse_address(true), error);
        }
#endif
        if (!error) {
            acceptor.bind(entry.endpoint(), error);
        }
        if (!error) {
            acceptor.listen(net::socket_base::max_listen_connections, error);
        }
        if (!error) {
            break;
        }
        beast::error_code ignored;
        acceptor.close(ignored);
    }
    if (error) {
        throw std::runtime_error("cannot serve the live page at " + where + ": " + error.message());
    }
    const tcp::endpoint bound = acceptor.local_endpoint();
    server_->port = bound.port();
    server_->names = address.names;
    const std::string host = bound.address().to_string();
    const bool bracketed = host.find(':') != std::string::npos;
    url_ = "http://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(bound.port()) + "/";

    server_->accept();
    for (std::size_t i = 0; i < SocketThreads; ++i) {
        server_->socketThreads.emplace_back([server = server_.get()] {
            // A request whose answer could not be made (no memory for it) is left unanswered;
            // the server goes on.
            for (;;) {
                try {
                    server->io.run();
                    return;
                } catch (const std::exception&) {
                }
            }
        });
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
    feed_.waitForStreamsToEnd(SocketTimeout + std::chrono::seconds(1));
    net::post(server_->acceptor.get_executor(), [server = server_.get()] {
        beast::error_code ignored;
        server->acceptor.close(ignored);
    });
    {
        std::set<std::shared_ptr<Server::Connection>> open;
        {
            const std::lock_guard lock(server_->mutex);
            open = server_->connections;
        }
        for (const auto& connection : open) {
            connection->stop();
        }
    }
    server_->joinStreamThreads(true);
    server_->io.stop();
    for (auto& thread : server_->socketThreads) {
        thread.join();
    }
    // The connections' sockets before the context they belong to.
    {
        const std::lock_guard lock(server_->mutex);
        server_->connections.clear();
    }
    server_.reset();
}

LivePage::~LivePage() { close(); }

} // namespace Quorvane::Station
