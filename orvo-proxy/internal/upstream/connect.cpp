/*
 * Opens a connection to a target through a view's upstream: directly, by CONNECT to a proxy over
 * plain TCP or TLS, or by SOCKS5. ConnectTarget picks the way by protocol. Both proxy ways first
 * dial the proxy, then ask guardThroughProxy whether the request would come back to this program,
 * and only then run their exchange, with the target that the guard returned. A deadline and the
 * request's context can each end that exchange. A failure is a null connection with an error text;
 * a loop also sets a flag, which handleConnect turns into its own status.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "netio/deadline.hpp"
#include "netio/dial.hpp"
#include "netio/lookup.hpp"
#include "netio/own_listeners.hpp"
#include "netio/tls.hpp"
#include "upstream/upstream.hpp"

namespace orvo::upstream {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

namespace {
// The buffered reader of a CONNECT reply.
constexpr std::size_t kConnectReplyBuffer = 4096;
}  // namespace

Settings& settings() {
    // Built on first use and handed out by reference, so a changed time-out applies to the next
    // dial or exchange that reads it.
    static Settings s;
    return s;
}

std::string lowerProtocol(const std::string& protocol) {
    std::string out = protocol;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string proxyAddress(const binding::UpstreamProxy& up) {
    return netio::joinHostPort(up.Host, std::to_string(up.Port));
}

std::string basicAuthorization(const std::string& username, const std::string& password) {
    std::string plain = username + ":" + password;
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL
    // that its result doesn't count. For "user:pass", 9 bytes, that is room for 4 * 3 + 1 = 13, of
    // which n = 12 go into the header value.
    std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    return "Basic " +
           std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

// Accepts a whole decimal number with an optional sign and nothing after it. It checks only that
// the value fits int64_t, so "-1" and "70000" pass, and a caller that needs a 16-bit port must
// check the range itself, as socks5Handshake does.
bool parsePort(const std::string& text, int64_t& port, std::string& err) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars doesn't take a leading plus, so it is skipped here; the last test of the
    // condition below then keeps "+-5" from being read as -5.
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, port);
    if (text.empty() || ptr != last || ec == std::errc::invalid_argument ||
        (first != text.data() && first != last && *first == '-')) {
        err = "strconv.Atoi: parsing \"" + text + "\": invalid syntax";
        return false;
    }
    // Comes after the syntax check: on overflow from_chars still moves ptr past all the digits, so
    // a long run of digits gets here, while the same digits followed by a letter are a syntax
    // error.
    if (ec == std::errc::result_out_of_range) {
        err = "strconv.Atoi: parsing \"" + text + "\": value out of range";
        return false;
    }
    return true;
}

awaitable<Guarded> guardThroughProxy(const netio::DialResult& proxy, const std::string& target,
                                     ContextPtr ctx) {
    Guarded guarded{Loop::no, target};
    std::string host, portText, err;
    int64_t port = 0;
    // A loop needs both a port of this program and a proxy on this machine. Otherwise the target
    // goes on unchanged and no name is looked up here. A target that can't be parsed also passes
    // as it is, and is left to the exchange that follows.
    if (!netio::splitHostPort(target, host, portText, err) || !parsePort(portText, port, err) ||
        !netio::isOwnPort(port) || !netio::onThisMachine(proxy.conn->lowest_layer(), proxy.peer)) {
        co_return guarded;
    }
    const auto reachesUs = [port](const boost::asio::ip::address& address) {
        return netio::isOwnListener(
            boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port)));
    };
    // A literal address needs no lookup, and it stays in the target as it was written.
    if (auto address = netio::numericHost(host)) {
        if (reachesUs(*address)) guarded.loop = Loop::yes;
        co_return guarded;
    }
    // Given up with the client, like the rest of its request.
    // The executor apart: GCC 12 destroys a temporary twice when it shares a full-expression with
    // co_await.
    const auto executor = co_await boost::asio::this_coro::executor;
    netio::Lookup lookup(executor, ctx ? ctx->resolver() : nullptr);
    // Declared after lookup, so it is destroyed before it: the callback holds a reference to
    // lookup.
    netio::Context::Registration giveUp;
    if (ctx) giveUp = ctx->onCancel([&lookup] { lookup.cancel(); });
    const auto found = co_await lookup.run(host, netio::kLookupLimit);
    if (!found.err.empty()) {
        // The proxy might still resolve a name that failed here, possibly to this machine, so the
        // failure counts as neither yes nor no.
        guarded.loop = Loop::undecided;
        co_return guarded;
    }
    // One address of this program among several is enough to refuse, as the proxy could pick any
    // of them.
    for (const auto& address : found.addresses) {
        if (reachesUs(address)) {
            guarded.loop = Loop::yes;
            co_return guarded;
        }
    }
    // Pins the target to an address that was just checked. If the name were passed on, the proxy
    // would resolve it again and could get another answer than the one judged here.
    guarded.target = netio::joinHostPort(found.addresses.front().to_string(), portText);
    guarded.resolved = true;
    co_return guarded;
}

namespace {

// The refusal of a request that loops back, or may.
ConnResult refusal(Loop loop) {
    ConnResult result;
    // Meant for Loop::yes and Loop::undecided only, each of which sets exactly one flag; callers
    // let Loop::no go on.
    result.ownListener = loop == Loop::yes;
    result.loopUndecided = loop == Loop::undecided;
    result.err = result.ownListener ? kOwnListenerRefusal : kLoopUndecidedRefusal;
    return result;
}

}  // namespace

// The protocol is matched without regard to case, and an empty one means direct. Exactly one way
// is tried, with no fallback to another when it fails.
awaitable<ConnResult> ConnectTarget(std::string target, binding::UpstreamProxy up, ContextPtr ctx) {
    const std::string protocol = lowerProtocol(up.Protocol);
    if (protocol == "http") co_return co_await connectViaHTTPProxy(target, false, up, ctx);
    if (protocol == "https") co_return co_await connectViaHTTPProxy(target, true, up, ctx);
    if (protocol == "socks5") co_return co_await connectViaSocks5(target, up, ctx);
    if (protocol == "direct" || protocol.empty()) {
        std::string host, portText, err;
        int64_t port = 0;
        if (!netio::splitHostPort(target, host, portText, err) || !parsePort(portText, port, err)) {
            co_return ConnResult{nullptr, "dial tcp " + target + ": " + err};
        }
        // No guardThroughProxy here: this program dials the target itself, and the dial reports a
        // hit on its own listener through d.ownListener.
        auto d = co_await netio::dialTCP(host, port, settings().dialTimeout, ctx);
        co_return ConnResult{std::move(d.conn), std::move(d.err), d.ownListener};
    }
    co_return ConnResult{nullptr, "unsupported upstream protocol: " + up.Protocol};
}

awaitable<ConnResult> connectViaHTTPProxy(std::string target, bool useTLS,
                                          binding::UpstreamProxy up, ContextPtr ctx) {
    auto d = co_await netio::dialTCP(up.Host, up.Port, settings().dialTimeout, ctx);
    if (!d.conn) co_return ConnResult{nullptr, std::move(d.err), d.ownListener};
    // Runs before the exchange's deadline starts, so a name lookup here is bounded by kLookupLimit
    // and doesn't use up the proxy's time.
    const Guarded guarded = co_await guardThroughProxy(d, target, ctx);
    if (guarded.loop != Loop::no) {
        d.conn->close();
        co_return refusal(guarded.loop);
    }
    // Host names the same: a proxy that read the target from it must find what was checked.
    target = guarded.target;
    StreamPtr conn = std::move(d.conn);

    // The whole exchange with the proxy has a deadline, so a proxy that accepts and then stays
    // silent can't hold the view's request forever. It acts on the TCP socket, which stays the
    // same when TLS is layered over it.
    auto executor = co_await boost::asio::this_coro::executor;
    netio::Deadline limit(executor, settings().exchangeTimeout,
                          netio::endConnection(conn->lowest_layer()));
    // Nor does it outlast the client that asked for it.
    netio::Context::Registration giveUp;
    if (ctx) giveUp = ctx->onCancel(netio::endConnection(conn->lowest_layer()));
    // Ending the connection makes the pending step fail with some socket error, so the real cause
    // is put in its place: first the deadline, then the cancelled context, else the step's own
    // text.
    auto timedOut = [&](std::string what) {
        if (limit.expired()) return std::string("proxyconnect tcp: i/o timeout");
        if (ctx && ctx->cancelled()) return std::string("proxyconnect tcp: operation was canceled");
        return what;
    };

    if (useTLS) {
        // The TLS layer takes over the connection and gives it back wrapped; on failure there is
        // none left to close here.
        auto t = co_await netio::tlsClient(std::move(conn), up.Host, ctx);
        if (!t.conn) co_return ConnResult{nullptr, timedOut(std::move(t.err))};
        conn = std::move(t.conn);
    }

    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                          "\r\nUser-Agent: " + kUserAgent + "\r\n";
    if (up.hasCredentials()) {
        request += "Proxy-Authorization: " + basicAuthorization(up.Username, up.Password) + "\r\n";
    }
    request += "\r\n";
    auto [wec, wn] = co_await boost::asio::async_write(*conn, boost::asio::buffer(request),
                                                       as_tuple(use_awaitable));
    // A deadline that passed between two steps has ended the connection: checked after each.
    if (wec || limit.expired() || (ctx && ctx->cancelled())) {
        conn->close();
        co_return ConnResult{nullptr, timedOut("write: " + wec.message())};
    }

    // The buffer and the header limit share one size, so a proxy that sends an endless header gets
    // a read error after 4096 bytes instead of using up memory.
    boost::beast::flat_buffer buffer(kConnectReplyBuffer);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a reply to CONNECT has no body
    parser.header_limit(static_cast<std::uint32_t>(kConnectReplyBuffer));
    auto [rec, rn] =
        co_await http::async_read_header(*conn, buffer, parser, as_tuple(use_awaitable));
    if (rec || limit.expired() || (ctx && ctx->cancelled())) {
        conn->close();
        co_return ConnResult{nullptr, timedOut("read: " + rec.message())};
    }
    const auto& res = parser.get();
    const unsigned status = res.result_int();
    // Any 2xx status opens the tunnel. Others fail with the status and the proxy's reason if it
    // gave one, such as "http proxy connect failed: 403 Forbidden".
    if (status < 200 || status > 299) {
        // The reply's body is not drained: the connection is closed anyway.
        conn->close();
        auto reason = res.reason();
        std::string text = std::to_string(status);
        if (!reason.empty()) text += " " + std::string(reason.data(), reason.size());
        co_return ConnResult{nullptr, "http proxy connect failed: " + text};
    }
    // Bytes the proxy sent right behind its reply belong to the tunnel.
    auto rest = buffer.data();
    // The header read may take in more than the header. proxyCopy fetches these bytes with
    // takeUnread and writes them out before it reads the socket; without this the tunnel would
    // lose its first bytes.
    conn->prependUnread(std::string(static_cast<const char*>(rest.data()), rest.size()));
    co_return ConnResult{std::move(conn), {}};
}

// The handshake only borrows the connection, so closing it after a failure is done here.
awaitable<ConnResult> connectViaSocks5(std::string target, binding::UpstreamProxy up,
                                       ContextPtr ctx) {
    auto d = co_await netio::dialTCP(up.Host, up.Port, settings().dialTimeout, ctx);
    if (!d.conn) co_return ConnResult{nullptr, std::move(d.err), d.ownListener};
    const Guarded guarded = co_await guardThroughProxy(d, target, ctx);
    if (guarded.loop != Loop::no) {
        d.conn->close();
        co_return refusal(guarded.loop);
    }
    std::string err;
    {
        // The handshake has its own deadline; it is also given up with the client.
        netio::Context::Registration giveUp;
        if (ctx) giveUp = ctx->onCancel(netio::endConnection(d.conn->lowest_layer()));
        err = co_await socks5Handshake(*d.conn, guarded.target, up);
        // Replaces whatever the handshake returned, even success: the cancel may have ended the
        // connection just after the last step, and it must not be passed on as usable.
        if (ctx && ctx->cancelled()) err = "operation was canceled";
    }
    if (!err.empty()) {
        d.conn->close();
        co_return ConnResult{nullptr, std::move(err)};
    }
    co_return ConnResult{std::move(d.conn), {}};
}

}  // namespace orvo::upstream
