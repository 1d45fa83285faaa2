#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/parser.hpp"
#include "netio/any_stream.hpp"
#include "netio/clock.hpp"
#include "netio/own_listeners.hpp"

namespace orvo::httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using netio::error_code;
using Header = std::pair<std::string, std::string>;
using netio::Clock;

// "HTTP/1.1 200 OK" style status line text for a code; the standard reason phrase when known.
std::string statusLine(unsigned version, int status);
// A complete response with a known body (Content-Length set).
std::string formatResponse(unsigned version, int status, const std::vector<Header>& headers,
                           std::string_view body, bool close);

struct ConnState;

// One request on a server connection. The handler reads the body, writes the response bytes
// itself, or takes the connection over.
class Exchange {
public:
    Exchange(ConnState& conn, RequestParser& parser, boost::beast::flat_buffer& buffer);

    const http::request_header<>& request() const { return parser_.get().base(); }
    bool bodyDone() const { return parser_.is_done(); }
    bool bodyChunked() const { return parser_.chunked(); }
    boost::optional<std::uint64_t> contentLength() const { return parser_.content_length(); }
    // Tells a client that sent "Expect: 100-continue" to send its body, once; readBody does it
    // by itself before it first reads.
    asio::awaitable<error_code> acceptBody();
    // Reads up to buffer.size() bytes of the request body (0 may also mean "chunk framing only";
    // loop until bodyDone()). A client that sent "Expect: 100-continue" is told to go on first.
    asio::awaitable<std::size_t> readBody(asio::mutable_buffer buffer, error_code& ec);
    // Reads the whole body when it is at most `limit` bytes; false when it is longer or broken.
    asio::awaitable<bool> readWholeBody(std::string& out, std::size_t limit);

    asio::awaitable<error_code> write(std::string_view bytes);
    asio::awaitable<error_code> write(netio::ConstBuffers buffers);
    // A response with a known body; honours the connection's keep-alive state.
    asio::awaitable<error_code> respond(int status, const std::vector<Header>& headers,
                                        std::string_view body);
    // The plain-text error form: message plus a line feed.
    asio::awaitable<error_code> respondText(int status, std::string_view message);

    // Takes the connection out of the server: it no longer tracks or closes it. Bytes that the
    // client sent behind the request head and that were already read come first on the stream.
    netio::StreamPtr hijack();
    bool hijacked() const { return hijacked_; }
    // The connection ends after this exchange (no keep-alive).
    void closeAfter() { closeAfter_ = true; }
    bool closesAfter() const { return closeAfter_ || !parser_.get().keep_alive(); }
    netio::AnyStream& stream();
    int64_t localPort() const;

private:
    ConnState& conn_;
    RequestParser& parser_;
    boost::beast::flat_buffer& buffer_;
    bool continueSent_ = false;
    bool hijacked_ = false;
    bool closeAfter_ = false;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

struct Settings {
    Clock::duration readHeaderTimeout = std::chrono::seconds(10);
    // A request body that brings nothing for this long ends its exchange: a client that sends a
    // head and then goes quiet would otherwise hold the connection, and what it sent, for good.
    Clock::duration bodyIdleTimeout = std::chrono::seconds(10);
    // A write to a client that takes nothing for this long ends its exchange.
    Clock::duration writeTimeout = std::chrono::seconds(10);
    std::size_t maxHeaderBytes = kMaxHeadBytes;
    // A new connection that sends nothing for this long is closed (zero: only the read-header
    // time-out bounds it). A client sends its request as soon as it has connected, so one that
    // doesn't only holds a place.
    Clock::duration firstByteTimeout{};
    // Gives each accepted connection its place under the caps on connections, held while the
    // connection is open, taken over or not; null when a cap is reached, and the connection is
    // then refused at once with 503. Unset: no cap.
    std::function<std::shared_ptr<void>()> admit;
    // The most connections this server serves at once (0: no cap). At the cap a new connection
    // takes the place of one that waits for a request (see Server::makeRoom); when every one is
    // in the middle of a request, it is refused at once with `overCapReply`.
    std::size_t maxConnections = 0;
    // Whether a request comes from a client the server answers before all others (the control
    // API's: one that carries its token). Set, a connection that has carried such a request is
    // kept at the cap, and every other one may be closed for a new connection whatever it is
    // doing, since that may be the one client that counts: so no number of clients without the
    // token, whatever they send or leave unread, keeps the one with it out. Unset: every client
    // counts the same.
    std::function<bool(const http::request_header<>&)> trusted;
    // The whole reply to a connection over a cap; empty: 503 with the plain-text message below.
    std::string overCapReply;
};

// The reply to a connection over a cap.
inline constexpr int kOverCapStatus = 503;
inline constexpr std::string_view kOverCapMessage = "too many connections";

// An HTTP/1.1 server on 127.0.0.1 with keep-alive, a read-header time-out, connection take-over
// and a graceful shutdown that closes idle connections and waits for active ones.
class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor executor, Handler handler, Settings settings = {});
    ~Server();

    // Listens on 127.0.0.1 at the given port (0 picks one). Returns an error text or "".
    std::string listen(int64_t port);
    int64_t port() const { return port_; }
    // Accepts until shutdown; returns "" when it ended by shutdown, else the error text.
    asio::awaitable<std::string> serve();
    // Stops accepting, closes idle connections and waits for requests in progress until they end
    // or the deadline passes ("context deadline exceeded"; those requests are not cut).
    asio::awaitable<std::string> shutdown(Clock::time_point deadline);

private:
    friend class Exchange;
    asio::awaitable<void> serveConnection(std::shared_ptr<Server> self, asio::ip::tcp::socket s,
                                          std::shared_ptr<void> place);
    // Bounds the read that the connection is about to wait for (a request head or a piece of a
    // body); the read reports timed_out when the limit ends it.
    void watchRead(ConnState& conn, Clock::duration limit);
    void watchReadUntil(ConnState& conn, Clock::time_point deadline);
    // At the cap on connections: closes a connection to make room for a new one, picked as told
    // where it is defined. False when none may be closed.
    bool makeRoom();
    asio::awaitable<void> sweepReads(std::shared_ptr<Server> self);

    asio::any_io_executor executor_;
    Handler handler_;
    Settings settings_;
    asio::ip::tcp::acceptor acceptor_;
    int64_t port_ = 0;
    netio::OwnListener own_;  // while listening: dials of this program refuse the port
    bool closing_ = false;
    std::size_t active_ = 0;
    std::set<ConnState*> conns_;
    std::size_t starting_ = 0;  // accepted, their coroutines not yet begun: not in conns_ yet
    netio::Timer sweeper_;  // the read time-outs of all connections
    bool sweeping_ = false;
};

}  // namespace orvo::httpserver
