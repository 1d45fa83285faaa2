#include "httpserver/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>

#include "netio/deadline.hpp"
#include "netio/descriptors.hpp"

namespace orvo::httpserver {

using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {
constexpr int64_t kMaxPort = 65535;
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);
constexpr std::size_t kReadSize = 65536;
// A read buffer that has grown past this (for a large head) is cut back once the head is parsed.
constexpr std::size_t kKeptReadBuffer = 2 * kReadSize;

// Parses a request head that is already there (a client that sends its next request right after
// the last reply) without a trip through the event loop. True when the head is complete; false
// with `ec` clear when the rest must be waited for, or when reading now failed (the wait then
// meets and reports the failure the usual way); false with `ec` set for a head that can't be
// parsed.
bool readHeaderNow(netio::AnyStream& stream, boost::beast::flat_buffer& buffer,
                   RequestParser& parser, error_code& ec) {
    for (;;) {
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == http::error::need_more) {
                ec = {};
            } else if (ec) {
                return false;
            }
            if (parser.is_header_done()) return true;
        }
        const std::size_t n =
            stream.readNow(buffer.prepare(boost::beast::read_size(buffer, kReadSize)), ec);
        buffer.commit(n);
        if (ec || n == 0) {
            ec = {};
            return false;
        }
    }
}

// A request with a Transfer-Encoding whose last coding is not chunked has no length it can be
// read by: taking it as bodiless would read its body as the next request, which the next hop
// may frame differently (request smuggling). It is refused, and the connection closed.
error_code checkFraming(const RequestParser& parser) {
    const auto& req = parser.get();
    if (!parser.chunked() && req.find(http::field::transfer_encoding) != req.end()) {
        return http::error::bad_transfer_encoding;
    }
    return {};
}

// Answers a connection over a cap and closes it, without waiting for anything: what the client
// has sent already is read and dropped first, so that the close doesn't reset the connection
// before the client has read the reply.
void refuseOverCap(tcp::socket& socket, const std::string& ownReply) {
    static const std::string plainReply = formatResponse(
        11, kOverCapStatus,
        {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
        std::string(kOverCapMessage) + "\n", true);
    const std::string& reply = ownReply.empty() ? plainReply : ownReply;
    error_code ignored;
    socket.non_blocking(true, ignored);
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
        error_code ec;
        if (socket.read_some(asio::buffer(sink), ec) == 0 || ec) break;
    }
    socket.write_some(asio::buffer(reply), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

struct ConnState {
    Server* server = nullptr;
    netio::StreamPtr stream;
    std::shared_ptr<void> place;     // under the caps on connections
    bool idle = true;                // waiting for a request head
    bool silent = true;              // nothing has come from the client yet
    bool headSeen = false;           // a whole request head has come
    bool trusted = false;            // a request of it was one Settings::trusted accepts
    bool closedForRoom = false;      // closed by makeRoom, whatever it was doing
    Clock::time_point waitingSince;  // for the request head it waits for
    int64_t localPort = 0;
    // While a read from the client is awaited: when the wait ends at the latest, and whether it
    // did.
    std::optional<Clock::time_point> readDeadline;
    bool readTimedOut = false;
};

std::string statusLine(unsigned version, int status) {
    std::string line = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    line += std::to_string(status);
    auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    if (http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown) {
        line += ' ';
        line.append(reason.data(), reason.size());
    }
    return line;
}

std::string formatResponse(unsigned version, int status, const std::vector<Header>& headers,
                           std::string_view body, bool close) {
    std::string out = statusLine(version, status);
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

Exchange::Exchange(ConnState& conn, RequestParser& parser, boost::beast::flat_buffer& buffer)
    : conn_(conn), parser_(parser), buffer_(buffer) {}

netio::AnyStream& Exchange::stream() {
    return *conn_.stream;
}

int64_t Exchange::localPort() const {
    return conn_.localPort;
}

asio::awaitable<error_code> Exchange::acceptBody() {
    const auto& req = request();
    if (continueSent_ || parser_.is_done() || req.version() < 11 ||
        !boost::beast::iequals(req[http::field::expect], "100-continue")) {
        co_return error_code{};
    }
    continueSent_ = true;
    co_return co_await write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
}

asio::awaitable<std::size_t> Exchange::readBody(asio::mutable_buffer buffer, error_code& ec) {
    if (parser_.is_done()) co_return 0;
    if (auto wec = co_await acceptBody(); wec) {
        ec = wec;
        co_return 0;
    }
    parser_.get().body().data = buffer.data();
    parser_.get().body().size = buffer.size();
    conn_.server->watchRead(conn_, conn_.server->settings_.bodyIdleTimeout);
    auto [rec, n] =
        co_await http::async_read_some(*conn_.stream, buffer_, parser_, as_tuple(use_awaitable));
    conn_.readDeadline.reset();
    if (conn_.readTimedOut) rec = asio::error::timed_out;
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
        ec = rec;
        co_return 0;
    }
    co_return buffer.size() - parser_.get().body().size;
}

asio::awaitable<bool> Exchange::readWholeBody(std::string& out, std::size_t limit) {
    char chunk[16384];
    while (!bodyDone()) {
        error_code ec;
        std::size_t n = co_await readBody(asio::buffer(chunk), ec);
        if (ec) co_return false;
        if (out.size() + n > limit) co_return false;
        out.append(chunk, n);
    }
    co_return true;
}

asio::awaitable<error_code> Exchange::write(std::string_view bytes) {
    netio::ConstBuffers buffers;
    buffers.add(asio::buffer(bytes.data(), bytes.size()));
    co_return co_await write(buffers);
}

asio::awaitable<error_code> Exchange::write(netio::ConstBuffers buffers) {
    // A client that stops reading would otherwise hold this exchange, and everything it has
    // under way, for as long as it likes.
    co_return co_await netio::writeWithin(*conn_.stream, buffers,
                                          conn_.server->settings_.writeTimeout);
}

asio::awaitable<error_code> Exchange::respond(int status, const std::vector<Header>& headers,
                                              std::string_view body) {
    // The body must be read (or the connection given up) before the next request can follow.
    if (!bodyDone()) closeAfter();
    co_return co_await write(
        formatResponse(request().version(), status, headers, body, closesAfter()));
}

asio::awaitable<error_code> Exchange::respondText(int status, std::string_view message) {
    std::string body(message);
    body += '\n';
    std::vector<Header> headers;
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    co_return co_await respond(status, headers, body);
}

netio::StreamPtr Exchange::hijack() {
    hijacked_ = true;
    auto stream = std::move(conn_.stream);
    stream->holdWhileOpen(std::move(conn_.place));
    auto leftover = buffer_.data();
    stream->prependUnread(std::string(static_cast<const char*>(leftover.data()), leftover.size()));
    buffer_.consume(buffer_.size());
    return stream;
}

Server::Server(asio::any_io_executor executor, Handler handler, Settings settings)
    : executor_(executor),
      handler_(std::move(handler)),
      settings_(settings),
      acceptor_(executor),
      sweeper_(executor) {}

Server::~Server() = default;

std::string Server::listen(int64_t port) {
    const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
    if (port < 0 || port > kMaxPort)
        return prefix + "address " + std::to_string(port) + ": invalid port";
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return prefix + "socket: " + ec.message();
    acceptor_.bind(ep, ec);
    if (ec) {
        acceptor_.close();
        return prefix + "bind: " + ec.message();
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor_.close();
        return prefix + "listen: " + ec.message();
    }
    port_ = acceptor_.local_endpoint().port();
    own_ = netio::OwnListener(static_cast<uint16_t>(port_));
    netio::keepSpareDescriptor();
    return {};
}

asio::awaitable<std::string> Server::serve() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
        if (closing_) co_return std::string();
        if (ec == asio::error::no_descriptors ||
            ec == boost::system::errc::too_many_files_open_in_system) {
            // Refused at once rather than left in the backlog, where it would wake the loop
            // again at once.
            if (netio::refuseConnection(acceptor_)) continue;
        }
        if (ec) {
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == boost::system::errc::too_many_files_open_in_system ||
                ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
                // Temporary: back off briefly, as a full descriptor table may free up.
                netio::Timer pause(executor_, std::chrono::milliseconds(50));
                co_await pause.async_wait(as_tuple(use_awaitable));
                continue;
            }
            co_return "accept tcp 127.0.0.1:" + std::to_string(port_) + ": " + ec.message();
        }
        std::shared_ptr<void> place;
        if ((settings_.admit && !(place = settings_.admit())) ||
            (settings_.maxConnections > 0 &&
             conns_.size() + starting_ >= settings_.maxConnections && !makeRoom())) {
            refuseOverCap(socket, settings_.overCapReply);
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Non-blocking from the start, so that writes can be tried at once and Asio's own
        // operations need no switch of their own.
        socket.non_blocking(true, ignored);
        ++starting_;
        asio::co_spawn(executor_, serveConnection(self, std::move(socket), std::move(place)),
                       asio::detached);
    }
}

asio::awaitable<void> Server::serveConnection(std::shared_ptr<Server> self, tcp::socket socket,
                                              std::shared_ptr<void> place) {
    // `self` keeps the server alive for as long as this connection is served.
    (void)self;
    --starting_;
    ConnState conn;
    conn.server = this;
    conn.place = std::move(place);
    // Accepted on the one address listened on, so its own port is the listener's.
    conn.localPort = port_;
    conn.stream = netio::makeTcpStream(std::move(socket));
    // Listed while it lives, whichever way this coroutine ends: the header sweep and the
    // shutdown walk the list.
    struct Listed {
        std::set<ConnState*>& conns;
        ConnState* conn;
        ~Listed() { conns.erase(conn); }
    } listed{conns_, &conn};
    conns_.insert(&conn);
    boost::beast::flat_buffer buffer = boundedReadBuffer(settings_.maxHeaderBytes);
    for (;;) {
        if (closing_) break;
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
        parser.body_limit(boost::none);
        conn.idle = true;
        conn.waitingSince = Clock::now();
        const auto headDeadline = conn.waitingSince + settings_.readHeaderTimeout;
        error_code ec;
        bool complete = readHeaderNow(*conn.stream, buffer, parser, ec);
        if (complete || ec || buffer.size() > 0 || parser.got_some()) conn.silent = false;
        if (!complete && !ec && conn.silent && settings_.firstByteTimeout > Clock::duration{}) {
            watchReadUntil(conn,
                           std::min(headDeadline, conn.waitingSince + settings_.firstByteTimeout));
            auto [wec] = co_await conn.stream->lowest_layer().async_wait(tcp::socket::wait_read,
                                                                         as_tuple(use_awaitable));
            conn.readDeadline.reset();
            if (conn.readTimedOut || wec) break;
            conn.silent = false;
        }
        if (!complete && !ec) {
            watchReadUntil(conn, headDeadline);
            auto [rec, n] = co_await http::async_read_header(*conn.stream, buffer, parser,
                                                             as_tuple(use_awaitable));
            conn.readDeadline.reset();
            // Timed out, even when the last read came in before the sweep's turn.
            ec = conn.readTimedOut ? asio::error::timed_out : rec;
        }
        conn.idle = false;
        conn.silent = false;
        // The head now lives in the parsed request; what is left in the buffer is at most one
        // read, so the room a large head took goes back instead of staying as a second copy.
        if (buffer.capacity() > kKeptReadBuffer) {
            buffer.shrink_to_fit();
            buffer.reserve(kReadSize);
        }
        if (!ec) ec = checkFraming(parser);
        if (!ec) {
            conn.headSeen = true;
            // Told before the request runs, so that from now on no newcomer can take its place.
            if (settings_.trusted && settings_.trusted(parser.get().base())) conn.trusted = true;
        }
        if (ec) {
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message &&
                !closing_) {
                const bool tooLarge =
                    ec == http::error::header_limit || ec == http::error::buffer_overflow;
                std::string text =
                    tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
                std::string reply =
                    "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    text;
                netio::ConstBuffers out;
                out.add(asio::buffer(reply));
                co_await netio::writeWithin(*conn.stream, out, settings_.writeTimeout);
            }
            break;
        }
        ++active_;
        Exchange exchange(conn, parser, buffer);
        try {
            co_await handler_(exchange);
        } catch (const std::exception&) {
            exchange.closeAfter();
        }
        --active_;
        if (exchange.hijacked()) co_return;
        if (conn.closedForRoom || !exchange.bodyDone() || exchange.closesAfter()) break;
    }
    if (conn.stream) conn.stream->close();
}

void Server::watchRead(ConnState& conn, Clock::duration limit) {
    watchReadUntil(conn, Clock::now() + limit);
}

void Server::watchReadUntil(ConnState& conn, Clock::time_point deadline) {
    conn.readDeadline = deadline;
    if (!sweeping_) {
        sweeping_ = true;
        asio::co_spawn(executor_, sweepReads(shared_from_this()), asio::detached);
    } else if (deadline < sweeper_.expiry()) {
        // The sweep sleeps until a later deadline: wake it to look again.
        sweeper_.cancel();
    }
}

// A connection that waits for a request has nothing under way, and a server may close such a
// connection at any time (a client's idle keep-alive connection may always meet a close). Of
// them, one that has never sent anything is the likeliest to hold its place for nothing; after
// that, the one that has waited longest: a client that is just sending its request has waited
// the least of all.
//
// Where some clients count more (Settings::trusted), the others give way to a new connection
// whatever they are doing, reading, answered or idle, since the newcomer may be one that counts
// and it is known only once its head has come. First those that have shown a head without what
// counts (idle ones before busy ones), then those that have shown no head yet, the oldest first:
// a client that counts sends its head as soon as it has connected, so it is read long before the
// newcomers behind it could push it out, however fast they come. Connections that count give way
// only when every place is theirs, and only while they wait for a request.
bool Server::makeRoom() {
    // Lower ranks go first; none: may not be closed.
    const auto rank = [this](const ConnState* c) -> std::optional<int> {
        if (!c->stream) return std::nullopt;
        if (!settings_.trusted) {
            if (!c->idle) return std::nullopt;
            return c->silent ? 0 : 1;
        }
        if (c->trusted) return c->idle ? std::optional<int>(3) : std::nullopt;
        if (c->headSeen) return c->idle ? 0 : 1;
        return 2;
    };
    ConnState* pick = nullptr;
    std::optional<int> pickRank;
    for (ConnState* c : conns_) {
        const auto r = rank(c);
        if (!r) continue;
        if (!pick || *r < *pickRank || (*r == *pickRank && c->waitingSince < pick->waitingSince)) {
            pick = c;
            pickRank = r;
        }
    }
    if (!pick) return false;
    // Closed now, so that its descriptor is free before the new connection is served; its
    // coroutine ends when it next runs (a write under way fails then), and no longer counts
    // meanwhile.
    pick->readDeadline.reset();
    pick->closedForRoom = true;
    pick->stream->close();
    conns_.erase(pick);
    return true;
}

// One timer for the read time-outs of every connection, instead of one armed per read: it
// sleeps until the earliest deadline of a connection that waits for a read, ends every such
// connection whose deadline has passed, and stops when none waits any more. It goes on during a
// shutdown, for the requests still running then.
asio::awaitable<void> Server::sweepReads(std::shared_ptr<Server> self) {
    (void)self;
    for (;;) {
        std::optional<Clock::time_point> next;
        const auto now = Clock::now();
        for (ConnState* c : conns_) {
            if (!c->readDeadline) continue;
            if (*c->readDeadline <= now) {
                c->readTimedOut = true;
                c->readDeadline.reset();
                netio::endConnection(c->stream->lowest_layer())();
            } else if (!next || *c->readDeadline < *next) {
                next = c->readDeadline;
            }
        }
        if (!next) break;
        sweeper_.expires_at(*next);
        co_await sweeper_.async_wait(as_tuple(use_awaitable));
    }
    sweeping_ = false;
}

asio::awaitable<std::string> Server::shutdown(Clock::time_point deadline) {
    auto self = shared_from_this();
    closing_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    own_ = {};
    for (ConnState* c : conns_) {
        if (c->idle && c->stream) {
            c->readDeadline.reset();
            c->stream->close();
        }
    }
    // The sweep looks again: it ends unless a running request still waits for its body.
    sweeper_.cancel();
    netio::Timer poll(executor_);
    for (;;) {
        if (active_ == 0) co_return std::string();
        auto now = Clock::now();
        if (now >= deadline) co_return std::string("context deadline exceeded");
        poll.expires_after(std::min<Clock::duration>(kShutdownPoll, deadline - now));
        co_await poll.async_wait(as_tuple(use_awaitable));
    }
}

}  // namespace orvo::httpserver
