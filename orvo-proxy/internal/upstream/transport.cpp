#include <boost/asio/this_coro.hpp>

#include "netio/deadline.hpp"
#include "netio/dial.hpp"
#include "netio/tls.hpp"
#include "upstream/upstream.hpp"

namespace orvo::upstream {

namespace {

// TLS to the target of a forwarded https request, under the exchange deadline.
awaitable<Route> secure(Route route, const std::string& host, ContextPtr ctx) {
    auto executor = co_await boost::asio::this_coro::executor;
    // On the TCP socket, which stays the same when TLS is layered over it.
    netio::Deadline limit(executor, settings().exchangeTimeout,
                          netio::endConnection(route.conn->lowest_layer()));
    auto t = co_await netio::tlsClient(std::move(route.conn), host, ctx);
    if (!t.conn || limit.expired()) {
        route.err = limit.expired() ? "net/http: TLS handshake timeout" : std::move(t.err);
        co_return route;
    }
    route.conn = std::move(t.conn);
    co_return route;
}

}  // namespace

HTTPTransport BuildHTTPTransport(const binding::UpstreamProxy& up) {
    return HTTPTransport(up);
}

awaitable<Route> HTTPTransport::open(std::string scheme, std::string host, int64_t port,
                                     ContextPtr ctx) const {
    Route route;
    if (scheme != "http" && scheme != "https") {
        route.err = "unsupported protocol scheme \"" + scheme + "\"";
        co_return route;
    }
    const bool https = scheme == "https";
    const std::string target = netio::joinHostPort(host, std::to_string(port));
    const std::string protocol = lowerProtocol(up_.Protocol);

    if (protocol == "http" || protocol == "https") {
        if (https) {
            auto c = co_await connectViaHTTPProxy(target, protocol == "https", up_, ctx);
            if (!c.conn) {
                route.err = "proxyconnect tcp: " + c.err;
                route.ownListener = c.ownListener;
                route.loopUndecided = c.loopUndecided;
                co_return route;
            }
            route.conn = std::move(c.conn);
            co_return co_await secure(std::move(route), host, ctx);
        }
        // Over plain TCP the request is written next, and that write waits for the connection.
        auto d = co_await netio::dialTCP(up_.Host, up_.Port, settings().dialTimeout, ctx,
                                         protocol == "https");
        if (!d.conn) {
            route.err = "proxyconnect tcp: " + d.err;
            route.ownListener = d.ownListener;
            co_return route;
        }
        const Guarded guarded = co_await guardThroughProxy(d, target, ctx);
        if (guarded.loop != Loop::no) {
            d.conn->close();
            route.ownListener = guarded.loop == Loop::yes;
            route.loopUndecided = guarded.loop == Loop::undecided;
            route.err = std::string("proxyconnect tcp: ") +
                        (route.ownListener ? kOwnListenerRefusal : kLoopUndecidedRefusal);
            co_return route;
        }
        route.conn = std::move(d.conn);
        route.absoluteForm = true;
        if (guarded.resolved) route.urlAuthority = guarded.target;
        if (up_.hasCredentials())
            route.proxyAuthorization = basicAuthorization(up_.Username, up_.Password);
        if (protocol == "https") {
            route = co_await secure(std::move(route), up_.Host, ctx);
            if (!route.err.empty()) route.err = "proxyconnect tcp: " + route.err;
        }
        co_return route;
    }

    if (protocol == "direct" || protocol.empty()) {
        // Direct connections get no time-out of the dial's own. What comes next, the request
        // or the TLS handshake, waits for the connection under its own limit, so a connection
        // that never completes is given up there.
        auto d = co_await netio::dialTCP(host, port, std::nullopt, ctx, false);
        if (!d.conn) {
            route.err = std::move(d.err);
            route.ownListener = d.ownListener;
            co_return route;
        }
        route.conn = std::move(d.conn);
    } else if (protocol == "socks5") {
        auto c = co_await ConnectTarget(target, up_, ctx);
        if (!c.conn) {
            route.err = std::move(c.err);
            route.ownListener = c.ownListener;
            route.loopUndecided = c.loopUndecided;
            co_return route;
        }
        route.conn = std::move(c.conn);
    } else {
        route.err = "unsupported upstream protocol: " + up_.Protocol;
        co_return route;
    }
    if (https) co_return co_await secure(std::move(route), host, ctx);
    co_return route;
}

}  // namespace orvo::upstream
