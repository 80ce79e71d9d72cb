// All socket work is asynchronous on the service's threads; a request is answered on the thread
// that read it, with that thread's own database connection (a store per thread, taken from a
// pool, so that a slow database holds one request, not the others' sockets).
#include <quorvane/framework/hex.h>
#include <quorvane/line/database.h>
#include <quorvane/line/line_page.h>
#include <quorvane/line/line_service.h>
#include <quorvane/line/line_store.h>
#include <quorvane/line/line_views.h>
#include <quorvane/line/station_key.h>
#include <quorvane/station/json_line.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

namespace Quorvane::Line {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Executor = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Json = nlohmann::json;

// Connections open at once (far more than a line's stations hold: peers that connect and say
// nothing hold theirs until the timeout); one more is closed as soon as it is taken.
constexpr std::size_t LargestConnectionCount = 4096;
constexpr std::uint32_t LargestHeader = 8 * 1024;
// A peer that neither sends nor reads for this long is let go.
constexpr std::chrono::seconds SocketTimeout{10};

// The query's value of `name`, percent-decoded; nothing when it is not there or malformed.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto equals = pair.find('=');
        if (pair.substr(0, equals) != name) {
            continue;
        }
        const std::string_view encoded =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::string value;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '+') {
                value.push_back(' ');
            } else if (encoded[i] == '%') {
                if (i + 2 >= encoded.size()) {
                    return std::nullopt;
                }
                const int high = Hex::digitValue(encoded[i + 1]);
                const int low = Hex::digitValue(encoded[i + 2]);
                if (high < 0 || low < 0) {
                    return std::nullopt;
                }
                value.push_back(static_cast<char>(high * 16 + low));
                i += 2;
            } else {
                value.push_back(encoded[i]);
            }
        }
        return value;
    }
    return std::nullopt;
}

Json headJson(const ChainHead& head) { return {{"sequence", head.sequence}, {"digest", head.digest}}; }

struct Answer {
    http::status status = http::status::ok;
    std::string body;
    const char* contentType = "application/json";
};

Answer jsonAnswer(http::status status, const Json& body) { return {status, Station::jsonLine(body) + "\n"}; }

Answer errorAnswer(http::status status, const std::string& text, std::optional<ChainHead> head = std::nullopt) {
    Json body = {{"error", text}};
    if (head) {
        body["head"] = headJson(*head);
    }
    return jsonAnswer(status, body);
}

} // namespace

struct LineService::Server {
    explicit Server(const ServiceOptions& options) : acceptor(net::make_strand(io.get_executor())) {
        for (std::size_t i = 0; i < std::max<std::size_t>(options.threads, 1); ++i) {
            auto database = openDatabase(options.database);
            auto store = std::make_unique<LineStore>(*database);
            free.push_back(stores.size());
            stores.push_back({std::move(database), std::move(store)});
        }
    }

    class Connection;
    void accept();

    // A store of its own for the request being answered, given back when it is done.
    class Borrowed {
      public:
        explicit Borrowed(Server& server) : server_(server) {
            std::unique_lock lock(server_.storesMutex);
            server_.storeFree.wait(lock, [&] { return !server_.free.empty(); });
            index_ = server_.free.back();
            server_.free.pop_back();
        }
        ~Borrowed() {
            {
                const std::lock_guard lock(server_.storesMutex);
                server_.free.push_back(index_);
            }
            server_.storeFree.notify_one();
        }
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;
        LineStore& operator*() const { return *server_.stores[index_].store; }
        LineStore* operator->() const { return server_.stores[index_].store.get(); }

      private:
        Server& server_;
        std::size_t index_ = 0;
    };

    Answer handle(const http::request<http::string_body>& request);
    // Set before the first connection is taken: the port bound, the names served beside addresses.
    unsigned port = 0;
    std::vector<std::string> names;
    Answer ingest(const http::request<http::string_body>& request);
    Answer heartbeat(const http::request<http::string_body>& request);
    Answer view(std::string_view path, std::string_view target);

    struct OwnStore {
        std::unique_ptr<Database> database;
        std::unique_ptr<LineStore> store;
    };
    std::mutex storesMutex;
    std::condition_variable storeFree;
    std::vector<OwnStore> stores;
    std::vector<std::size_t> free;

    net::io_context io;
    Acceptor acceptor;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<std::shared_ptr<Connection>> connections;
};

Answer LineService::Server::handle(const http::request<http::string_body>& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    try {
        if (path == RecordsPath) {
            if (request.method() != http::verb::post) {
                return errorAnswer(http::status::method_not_allowed, "Records are uploaded with POST");
            }
            return ingest(request);
        }
        if (path == HeartbeatPath) {
            if (request.method() != http::verb::post) {
                return errorAnswer(http::status::method_not_allowed, "Heartbeats are sent with POST");
            }
            return heartbeat(request);
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return errorAnswer(http::status::method_not_allowed, "Only uploads and heartbeats take POST");
        }
        // What is read (the page and the views) is answered only under the names the service is
        // known by, as the station's page is: no other site's page can read the line through a
        // name it made point here. Uploads and heartbeats are signed, whatever host they name.
        const auto host = request.find(http::field::host);
        if (host == request.end() || host->value().empty()) {
            return errorAnswer(http::status::bad_request, "The request names no host");
        }
        if (!Station::servesHost(std::string_view(host->value().data(), host->value().size()), port, names)) {
            return errorAnswer(http::status::misdirected_request,
                               "The line is not served under that name (see --serve-host)");
        }
        if (path == "/") {
            return {http::status::ok, std::string(LinePageFiles::Html), "text/html; charset=utf-8"};
        }
        if (path == "/page.css") {
            return {http::status::ok, std::string(LinePageFiles::Css), "text/css; charset=utf-8"};
        }
        if (path == "/page.js") {
            return {http::status::ok, std::string(LinePageFiles::Script), "text/javascript; charset=utf-8"};
        }
        if (path == HeadPath) {
            const auto chain = queryValue(target, "chain");
            if (!chain) {
                return errorAnswer(http::status::bad_request, "The head of which chain? (chain=DIGEST)");
            }
            return jsonAnswer(http::status::ok, headJson(Borrowed(*this)->head(*chain)));
        }
        return view(path, target);
    } catch (const DatabaseError& error) {
        if (error.fault() == DatabaseFault::Unavailable) {
            return errorAnswer(http::status::service_unavailable, error.what());
        }
        return errorAnswer(http::status::internal_server_error, error.what());
    } catch (const std::exception& error) {
        return errorAnswer(http::status::internal_server_error, error.what());
    }
}

Answer LineService::Server::view(std::string_view path, std::string_view target) {
    Window window;
    window.since = queryValue(target, "since");
    window.until = queryValue(target, "until");
    if (path == "/api/v1/history") {
        const auto serial = queryValue(target, "serial");
        if (!serial) {
            return errorAnswer(http::status::bad_request, "The history of which serial number? (serial=S)");
        }
        return jsonAnswer(http::status::ok, historyView(Borrowed(*this)->database(), *serial));
    }
    if (path == "/api/v1/yield") {
        const auto by = queryValue(target, "by");
        const auto grouping = by ? yieldGroupingOf(*by) : std::optional(YieldGrouping::None);
        if (!grouping) {
            return errorAnswer(http::status::bad_request, "by= is station, hour, code or firmware");
        }
        return jsonAnswer(http::status::ok, yieldView(Borrowed(*this)->database(), *grouping, window));
    }
    if (path == "/api/v1/pareto") {
        return jsonAnswer(http::status::ok, paretoView(Borrowed(*this)->database(), window));
    }
    if (path == "/api/v1/stations") {
        return jsonAnswer(http::status::ok, stationsView(Borrowed(*this)->database()));
    }
    return errorAnswer(http::status::not_found, "Not found");
}

// The station named in a signed body, when its signature checks; the refusal otherwise.
static std::variant<std::string, Answer> signedBy(LineStore& store, const http::request<http::string_body>& request,
                                                  const Json& body) {
    const std::string station = body["station"].get<std::string>();
    const auto key = store.publicKeyOf(station);
    if (!key) {
        return errorAnswer(http::status::forbidden, "The station \"" + station + "\" is not enrolled at this line");
    }
    const auto signature = request.find(SignatureHeader);
    if (signature == request.end() ||
        !verifySignature(*key, request.body(), std::string(signature->value().data(), signature->value().size()))) {
        return errorAnswer(http::status::unauthorized,
                           "The upload is not signed with the key enrolled for \"" + station + "\"");
    }
    return station;
}

Answer LineService::Server::heartbeat(const http::request<http::string_body>& request) {
    const Json body = Json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("station") || !body["station"].is_string()) {
        return errorAnswer(http::status::bad_request, "The body is no heartbeat ({\"station\", \"time\"})");
    }
    Borrowed store(*this);
    auto signer = signedBy(*store, request, body);
    if (auto* refused = std::get_if<Answer>(&signer)) {
        return std::move(*refused);
    }
    store->heartbeat(std::get<std::string>(signer));
    return jsonAnswer(http::status::ok, Json::object());
}

Answer LineService::Server::ingest(const http::request<http::string_body>& request) {
    const Json body = Json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("station") || !body["station"].is_string() || !body.contains("chain") ||
        !body["chain"].is_string() || !body.contains("records") || !body["records"].is_array()) {
        return errorAnswer(http::status::bad_request,
                           "The body is no upload ({\"station\", \"chain\", \"records\": [...]})");
    }
    Upload upload;
    upload.station = body["station"].get<std::string>();
    upload.chain = body["chain"].get<std::string>();
    Borrowed store(*this);
    auto signer = signedBy(*store, request, body);
    if (auto* refused = std::get_if<Answer>(&signer)) {
        return std::move(*refused);
    }
    upload.records = body["records"].get<std::vector<Json>>();
    IngestResult result;
    try {
        result = store->ingest(upload);
    } catch (const DatabaseError& error) {
        if (error.fault() != DatabaseFault::Conflict) {
            throw;
        }
        // Another service instance stored a different record at the same place meanwhile.
        return errorAnswer(http::status::conflict, "The chain changed while the upload was stored",
                           store->head(upload.chain));
    }
    switch (result.outcome) {
    case IngestOutcome::Stored:
        return jsonAnswer(
            http::status::ok,
            {{"stored", result.stored}, {"duplicates", result.duplicates}, {"head", headJson(result.head)}});
    case IngestOutcome::UnknownStation:
        return errorAnswer(http::status::forbidden, result.reason);
    case IngestOutcome::BadRecord:
        return errorAnswer(http::status::unprocessable_entity, result.reason, result.head);
    case IngestOutcome::OutOfChain:
        return errorAnswer(http::status::conflict, result.reason, result.head);
    }
    return errorAnswer(http::status::internal_server_error, "unknown outcome");
}

class LineService::Server::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, Socket socket) : server_(server), stream_(std::move(socket)) {}

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }
    void stop() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

  private:
    void read() {
        parser_.emplace();
        parser_->body_limit(LargestUpload);
        parser_->header_limit(LargestHeader);
        stream_.expires_after(SocketTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
    }

    void onRead(beast::error_code error) {
        if (error == http::error::body_limit) {
            return write(errorAnswer(http::status::payload_too_large,
                                     "An upload takes at most " + std::to_string(LargestUpload) + " bytes"),
                         false);
        }
        if (error == http::error::header_limit) {
            return write(
                errorAnswer(http::status::request_header_fields_too_large, "The request's header is too large"), false);
        }
        if (error && error.category() == http::make_error_code(http::error::bad_method).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message) {
            return write(errorAnswer(http::status::bad_request, "The request cannot be read"), false);
        }
        if (error) {
            return close();
        }
        const auto request = parser_->release();
        Answer answer = server_.handle(request);
        if (request.method() == http::verb::head) {
            answer.body.clear();
        }
        write(std::move(answer), request.keep_alive());
    }

    void write(Answer answer, bool keepAlive) {
        auto response = std::make_shared<http::response<http::string_body>>(answer.status, 11);
        response->set(http::field::content_type, answer.contentType);
        // The page's own files only: no script, style or connection from anywhere else.
        response->set("Content-Security-Policy", "default-src 'self'");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Referrer-Policy", "no-referrer");
        response->set(http::field::cache_control, "no-store");
        if (answer.status == http::status::service_unavailable) {
            response->set(http::field::retry_after, "5");
        }
        response->keep_alive(keepAlive);
        response->body() = std::move(answer.body);
        response->prepare_payload();
        stream_.expires_after(SocketTimeout);
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response, keepAlive](beast::error_code error, std::size_t) {
                              if (error || !keepAlive) {
                                  return self->close();
                              }
                              self->read();
                          });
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

void LineService::Server::accept() {
    acceptor.async_accept(net::make_strand(io.get_executor()), [this](beast::error_code error, Socket socket) {
        if (error == net::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (!error) {
            std::shared_ptr<Connection> connection;
            {
                const std::lock_guard lock(mutex);
                if (connections.size() < LargestConnectionCount) {
                    connection = std::make_shared<Connection>(*this, std::move(socket));
                    connections.insert(connection);
                }
            }
            if (connection) {
                connection->start();
            }
        }
        accept();
    });
}

LineService::LineService(const ServiceOptions& options) : server_(std::make_unique<Server>(options)) {
    const auto& address = options.listen;
    const std::string where = address.host + ":" + std::to_string(address.port);
    beast::error_code error;
    tcp::resolver resolver(server_->io);
    const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) {
        throw std::runtime_error("Cannot serve the line at " + where + ": " + error.message());
    }
    Acceptor& acceptor = server_->acceptor;
    for (const auto& entry : found) {
        error.clear();
        acceptor.open(entry.endpoint().protocol(), error);
        if (!error) {
            acceptor.set_option(net::socket_base::reuse_address(true), error);
        }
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
        throw std::runtime_error("Cannot serve the line at " + where + ": " + error.message());
    }
    const tcp::endpoint bound = acceptor.local_endpoint();
    server_->port = bound.port();
    server_->names = address.names;
    const std::string host = bound.address().to_string();
    const bool bracketed = host.find(':') != std::string::npos;
    url_ = "http://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(bound.port()) + "/";
    server_->accept();
    for (std::size_t i = 0; i < server_->stores.size(); ++i) {
        server_->threads.emplace_back([server = server_.get()] {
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

void LineService::close() {
    if (!server_) {
        return;
    }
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
    server_->io.stop();
    for (auto& thread : server_->threads) {
        thread.join();
    }
    {
        const std::lock_guard lock(server_->mutex);
        server_->connections.clear();
    }
    server_.reset();
}

LineService::~LineService() { close(); }

} // namespace Quorvane::Line
