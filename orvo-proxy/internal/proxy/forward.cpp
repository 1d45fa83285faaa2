#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "httpserver/parser.hpp"
#include "netio/deadline.hpp"
#include "netio/dial.hpp"
#include "proxy/authority.hpp"
#include "proxy/client_watch.hpp"
#include "proxy/server.hpp"
#include "upstream/upstream.hpp"

namespace orvo::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using netio::error_code;

namespace {

constexpr std::size_t kBodyBuffer = 64 * 1024;
constexpr std::size_t kMaxResponseHeader = httpserver::kMaxHeadBytes;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
// A status code below 100 belongs to no class of replies: such a reply is malformed.
constexpr unsigned kLowestStatus = 100;

struct Target {
    std::string scheme;
    Authority authority;
    std::string pathQuery;  // origin form, still encoded
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The URL of a forwarded request: an absolute-form target as it is; an origin-form target goes to
// its Host over plain HTTP. Its host and port are read strictly; false when they can't be.
bool resolveTarget(const http::request_header<>& req, Target& t) {
    auto raw = req.target();
    std::string_view target(raw.data(), raw.size());
    std::string_view authority;
    if (!target.empty() && target.front() == '/') {
        if (!boost::urls::parse_origin_form(target)) return false;
        // Host names the target: one of them, or two readers could pick different ones.
        if (req.count(http::field::host) != 1) return false;
        t.scheme = "http";
        auto host = req[http::field::host];
        authority = std::string_view(host.data(), host.size());
        t.pathQuery = std::string(target);
    } else {
        // Split here rather than by the URL library, which takes digits after a port for the
        // start of the path ("host:80abc/" as port 80 and path "abc/"): the authority ends only
        // where the path or the query begins.
        const auto schemeEnd = target.find("://");
        if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
        const auto scheme = target.substr(0, schemeEnd);
        if (!std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return false;
        const auto afterScheme = target.substr(schemeEnd + 3);
        const auto authorityEnd = afterScheme.find_first_of("/?#");
        authority = afterScheme.substr(0, authorityEnd);
        std::string pathQuery(
            authorityEnd == std::string_view::npos ? "" : afterScheme.substr(authorityEnd));
        if (pathQuery.empty() || pathQuery.front() == '?') pathQuery.insert(0, "/");
        if (!boost::urls::parse_origin_form(pathQuery)) return false;
        t.scheme = lower(scheme);
        t.pathQuery = std::move(pathQuery);
    }
    auto read = readAuthority(authority, t.scheme == "https" ? kHttpsPort : kHttpPort);
    if (!read) return false;
    t.authority = std::move(*read);
    return true;
}

std::string chunkHeader(std::size_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx\r\n", n);
    return text;
}

bool hasToken(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        std::string_view item =
            list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return false;
}

std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

using netio::Clock;

// The body of a forwarded request on its way to the upstream, beside the reply.
struct Upload {
    explicit Upload(asio::any_io_executor executor)
        : finished(executor, asio::steady_timer::time_point::max()) {}
    bool done = false;
    bool stopped = false;       // ended from the reply's side
    bool clientFailed = false;  // the client's body broke off
    asio::steady_timer finished;

    void finish() {
        done = true;
        finished.cancel();
    }
    asio::awaitable<void> wait() {
        while (!done) co_await finished.async_wait(as_tuple(use_awaitable));
    }
};

// The view's headers go on as they came; framing and Host are ours to write.
std::string requestHead(const http::request_header<>& req, const Target& target,
                        const upstream::Route& route, bool chunkedBody,
                        boost::optional<std::uint64_t> contentLength) {
    std::string head(sv(req.method_string()));
    head += ' ';
    const std::string host = target.authority.hostHeader();
    if (route.absoluteForm) {
        head += target.scheme + "://";
        head += route.urlAuthority.empty() ? host : route.urlAuthority;
    }
    head += target.pathQuery;
    head += " HTTP/1.1\r\nHost: " + host + "\r\n";
    const bool setProxyAuth = !route.proxyAuthorization.empty();
    copyHeaders(head, req, [setProxyAuth](std::string_view name) {
        return !boost::beast::iequals(name, "Host") &&
               !boost::beast::iequals(name, "Content-Length") &&
               !boost::beast::iequals(name, "Transfer-Encoding") &&
               !(setProxyAuth && boost::beast::iequals(name, "Proxy-Authorization"));
    });
    if (req.find(http::field::user_agent) == req.end()) {
        head += std::string("User-Agent: ") + upstream::kUserAgent + "\r\n";
    }
    if (setProxyAuth) head += "Proxy-Authorization: " + route.proxyAuthorization + "\r\n";
    if (chunkedBody) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (contentLength) {
        head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    }
    head += "\r\n";
    return head;
}

// Writes the request head and lets go of it: from then on the head is held once, in the parsed
// request, however long the rest of the exchange takes.
asio::awaitable<error_code> sendHead(netio::AnyStream& conn, std::string head,
                                     Clock::duration limit) {
    netio::ConstBuffers out;
    out.add(asio::buffer(head));
    co_return co_await netio::writeWithin(conn, out, limit);
}

// Sends the request head, then the body as it comes from the client.
asio::awaitable<void> sendBody(httpserver::Exchange& ex, netio::AnyStream& conn, std::string head,
                               std::shared_ptr<Upload> upload, Clock::duration limit) {
    if (co_await sendHead(conn, std::move(head), limit)) co_return;
    const bool chunked = ex.bodyChunked();
    // A small body of known length needs no more room than itself.
    const auto length = ex.contentLength();
    const std::size_t size =
        length && *length < kBodyBuffer ? std::max<std::size_t>(*length, 1) : kBodyBuffer;
    const auto buffer = std::make_unique_for_overwrite<char[]>(size);
    while (!ex.bodyDone()) {
        error_code ec;
        const std::size_t n = co_await ex.readBody(asio::buffer(buffer.get(), size), ec);
        if (ec) {
            if (!upload->stopped) {
                // Without the rest of its body the request can't be answered: give it up.
                upload->clientFailed = true;
                netio::endConnection(conn.lowest_layer())();
            }
            co_return;
        }
        if (n == 0) continue;
        const std::string framing = chunkHeader(n);
        netio::ConstBuffers piece;
        if (chunked) piece.add(asio::buffer(framing));
        piece.add(asio::buffer(buffer.get(), n));
        if (chunked) piece.add(asio::buffer(kCrLf));
        // A failed write leaves the reply to tell what happened.
        if (co_await netio::writeWithin(conn, piece, limit)) co_return;
    }
    if (chunked) {
        netio::ConstBuffers last;
        last.add(asio::buffer(kLastChunk));
        co_await netio::writeWithin(conn, last, limit);
    }
}

using httpserver::ResponseParser;

// Parses body bytes already read along with the head into `out`, without waiting for more.
std::size_t takeBuffered(ResponseParser& parser, boost::beast::flat_buffer& in,
                         asio::mutable_buffer out, bool& broken) {
    parser.get().body().data = out.data();
    parser.get().body().size = out.size();
    while (in.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
        error_code ec;
        const std::size_t used = parser.put(in.data(), ec);
        in.consume(used);
        if (ec == http::error::need_more || ec == http::error::need_buffer) break;
        if (ec) {
            broken = true;
            break;
        }
        if (used == 0) break;
    }
    return out.size() - parser.get().body().size;
}

// Room for the body pieces of a reply: the whole body when its length is known and small, never
// more than kBodyBuffer. Not cleared: every byte sent from it was written first.
std::size_t bodyBufferSize(const ResponseParser& parser) {
    const auto length = parser.content_length();
    return length && *length < kBodyBuffer ? std::max<std::size_t>(*length, 1) : kBodyBuffer;
}

// Copies the upstream's reply to the client; false when no reply head could be read.
asio::awaitable<bool> relayResponse(httpserver::Exchange& ex, netio::AnyStream& conn) {
    const auto& req = ex.request();
    // Response head; interim 1xx replies (other than a protocol switch) are passed over.
    const bool isHead = req.method() == http::verb::head;
    boost::beast::flat_buffer upBuffer = httpserver::boundedReadBuffer(kMaxResponseHeader);
    std::optional<ResponseParser> parser;
    for (;;) {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHeader));
        parser->body_limit(boost::none);
        if (isHead) parser->skip(true);
        auto [rec, rn] =
            co_await http::async_read_header(conn, upBuffer, *parser, as_tuple(use_awaitable));
        if (rec) co_return false;
        const unsigned status = parser->get().result_int();
        if (status < kLowestStatus) co_return false;
        if (status > 199 || status == 101) break;
    }
    const auto& res = parser->get();
    const int status = static_cast<int>(res.result_int());
    const bool noBody = isHead || status == 101 || status == 204 || status == 304;
    const bool clientSpeaks11 = req.version() >= 11;
    bool chunkedReply = false;
    std::string framing;
    if (!noBody) {
        if (auto length = parser->content_length()) {
            framing = "Content-Length: " + std::to_string(*length) + "\r\n";
        } else if (clientSpeaks11) {
            chunkedReply = true;
            framing = "Transfer-Encoding: chunked\r\n";
        } else {
            ex.closeAfter();  // the end of the connection marks the end of the body
        }
    }
    if (status == 101 || hasToken(sv(res[http::field::connection]), "close")) ex.closeAfter();
    // A request body that may still be coming in can't be followed by another request.
    if (!ex.bodyDone()) ex.closeAfter();
    const bool closing = ex.closesAfter();
    std::string out = httpserver::statusLine(req.version(), status) + "\r\n";
    // The framing of the reply is ours: a length is kept only where no body follows.
    copyHeaders(out, res, [noBody, closing](std::string_view name) {
        return !boost::beast::iequals(name, "Transfer-Encoding") &&
               (noBody || !boost::beast::iequals(name, "Content-Length")) &&
               !(closing && boost::beast::iequals(name, "Connection"));
    });
    out += framing;
    if (closing) out += "Connection: close\r\n";
    out += "\r\n";

    const std::size_t bufferSize = noBody ? 1 : bodyBufferSize(*parser);
    const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
    std::string chunkFraming;
    bool ended = false;  // the end of a chunked reply went out
    const auto addPiece = [&](netio::ConstBuffers& pieces, std::size_t n) {
        if (n > 0) {
            if (chunkedReply) {
                chunkFraming = chunkHeader(n);
                pieces.add(asio::buffer(chunkFraming));
            }
            pieces.add(asio::buffer(buffer.get(), n));
            if (chunkedReply) pieces.add(asio::buffer(kCrLf));
        }
        if (chunkedReply && parser->is_done() && !ended) {
            pieces.add(asio::buffer(kLastChunk));
            ended = true;
        }
    };

    // Body bytes that came in with the head go out with it, in one write.
    bool broken = false;
    netio::ConstBuffers first;
    first.add(asio::buffer(out));
    if (!noBody) {
        addPiece(first,
                 takeBuffered(*parser, upBuffer, asio::buffer(buffer.get(), bufferSize), broken));
    }
    if (co_await ex.write(first) || broken) {
        // A cut upstream body can't be reported any more; ending the connection shows it.
        ex.closeAfter();
        co_return true;
    }
    while (!noBody && !parser->is_done()) {
        parser->get().body().data = buffer.get();
        parser->get().body().size = bufferSize;
        auto [rec, rn] =
            co_await http::async_read_some(conn, upBuffer, *parser, as_tuple(use_awaitable));
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
            ex.closeAfter();
            break;
        }
        netio::ConstBuffers piece;
        addPiece(piece, bufferSize - parser->get().body().size);
        if (piece.count == 0) continue;
        if (co_await ex.write(piece)) {
            ex.closeAfter();
            break;
        }
    }
    co_return true;
}

}  // namespace

void copyHeaders(std::string& dst, const http::fields& src,
                 const std::function<bool(std::string_view)>& keep) {
    for (const auto& field : src) {
        auto name = sv(field.name_string());
        if (!keep(name)) continue;
        dst += canonicalHeaderKey(name);
        dst += ": ";
        dst += sv(field.value());
        dst += "\r\n";
    }
}

asio::awaitable<void> Server::handleHTTP(httpserver::Exchange& ex,
                                         const binding::UpstreamProxy& up) {
    const auto& req = ex.request();
    Target target;
    if (!resolveTarget(req, target)) {
        ex.closeAfter();
        co_await ex.respondText(kBadTargetStatus, kBadTargetMessage);
        co_return;
    }
    if (loopsBack(target.authority.host, target.authority.port)) {
        co_await ex.respondText(kLoopStatus, kLoopMessage);
        co_return;
    }

    auto transport = upstream::BuildHTTPTransport(up);
    auto ctx = netio::Context::make(traffic_->resolver());
    upstream::Route route;
    // Everything made for the request goes when its client hangs up, or when the view is
    // removed.
    ClientWatch watch(*hangUps_, ex.stream().lowest_layer(), ctx);
    ViewTraffic::Request running(*traffic_, ctx);
    route =
        co_await transport.open(target.scheme, target.authority.host, target.authority.port, ctx);
    if (!route.conn) {
        if (ctx->cancelled()) {
            ex.closeAfter();
        } else if (route.ownListener) {
            co_await ex.respondText(kLoopStatus, kLoopMessage);
        } else if (route.loopUndecided) {
            co_await ex.respondText(kLoopUndecidedStatus, kLoopUndecidedMessage);
        } else {
            co_await ex.respondText(502, "request upstream failed");
        }
        co_return;
    }
    netio::AnyStream& conn = *route.conn;
    // Whatever gives the request up (its client hanging up, the removal of its view) ends both
    // of its connections: the upstream one may still be under way or waiting for the reply, and
    // the relay may be waiting to write to a client that has stopped reading.
    auto giveUp = ctx->onCancel([upstreamSide = netio::endConnection(conn.lowest_layer()),
                                 clientSide = netio::endConnection(ex.stream().lowest_layer())] {
        upstreamSide();
        clientSide();
    });
    const auto writeLimit = settings().upstreamWriteTimeout;
    std::string head = requestHead(req, target, route, ex.bodyChunked(), ex.contentLength());

    if (ex.bodyDone()) {
        const error_code wec = co_await sendHead(conn, std::move(head), writeLimit);
        bool replied = false;
        if (!wec) replied = co_await relayResponse(ex, conn);
        route.conn->close();
        if (ctx->cancelled()) {
            ex.closeAfter();
        } else if (!replied) {
            co_await ex.respondText(502, "request upstream failed");
        }
        co_return;
    }

    // The body streams on beside the reply: an upstream may answer before it has read all of it
    // (and then stop reading), which must not leave the reply waiting behind the upload. The
    // client is told to send its body first, so that only the reply writes to it from then on.
    if (co_await ex.acceptBody()) {
        route.conn->close();
        ex.closeAfter();
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto upload = std::make_shared<Upload>(executor);
    asio::co_spawn(executor, sendBody(ex, conn, std::move(head), upload, writeLimit),
                   [upload](const std::exception_ptr&) { upload->finish(); });
    bool replied = false;
    std::exception_ptr failure;
    try {
        replied = co_await relayResponse(ex, conn);
    } catch (...) {
        failure = std::current_exception();
    }
    // The upload uses the exchange and this connection: it ends before they go.
    const bool clientFailed = upload->clientFailed;
    if (!upload->done) {
        upload->stopped = true;
        netio::endConnection(conn.lowest_layer())();
        ex.stream().cancel();
        co_await upload->wait();
    }
    route.conn->close();
    if (failure) std::rethrow_exception(failure);
    if (clientFailed || ctx->cancelled()) {
        ex.closeAfter();
    } else if (!replied) {
        co_await ex.respondText(502, "request upstream failed");
    }
}

}  // namespace orvo::proxy
