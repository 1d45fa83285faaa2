#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "binding/registry.hpp"
#include "netio/any_stream.hpp"
#include "netio/clock.hpp"
#include "netio/context.hpp"
#include "netio/dial.hpp"

namespace orvo::upstream {

using boost::asio::awaitable;
using netio::ContextPtr;
using netio::StreamPtr;

struct Settings {
    // Every TCP dial this package makes itself.
    netio::Clock::duration dialTimeout = std::chrono::seconds(10);
    // Every exchange with an upstream proxy: TLS handshake plus CONNECT, or the SOCKS5 handshake.
    netio::Clock::duration exchangeTimeout = std::chrono::seconds(10);
};
// Process-wide; tests shorten the durations.
Settings& settings();

struct ConnResult {
    StreamPtr conn;
    std::string err;             // empty on success
    bool ownListener = false;    // a dial was refused: it would have reached this program itself
    bool loopUndecided = false;  // refused: whether it would have could not be told
};

// The User-Agent of requests this program writes itself.
inline constexpr const char* kUserAgent = "orvo-proxy/0.1.0";

std::string lowerProtocol(const std::string& protocol);
// The proxy's host:port, the host in brackets when it is an IPv6 literal.
std::string proxyAddress(const binding::UpstreamProxy& up);
// "Basic " and the Base64 of username:password.
std::string basicAuthorization(const std::string& username, const std::string& password);
// A decimal port as parsed for a target; errors name the text that failed.
bool parsePort(const std::string& text, int64_t& port, std::string& err);

enum class Loop { no, yes, undecided };
// The loop guard's verdict on a target (host:port) that the upstream proxy dialled as `proxy` is
// to reach for us, and the target to hand that proxy.
struct Guarded {
    Loop loop = Loop::no;
    std::string target;
    // The target names the address the guard checked instead of the name it was given. A proxy
    // handed the name would look it up again, and a name server may answer that lookup otherwise
    // than it answered ours: the proxy would dial what the guard never saw.
    bool resolved = false;
};
// Only a proxy on this machine can reach this program's listeners. A name on one of their ports
// is resolved here, refused when an address of it is one of them, and else handed on as its first
// address, so that the proxy dials what was checked; a name that can't be resolved here (no
// answer in time, no such name, a failing name server) leaves it undecided. A target on no port
// of this program's costs nothing and goes on as it came.
awaitable<Guarded> guardThroughProxy(const netio::DialResult& proxy, const std::string& target,
                                     ContextPtr ctx);
// The errors of requests refused by that check.
inline constexpr const char* kOwnListenerRefusal = "refused: this proxy's own listener";
inline constexpr const char* kLoopUndecidedRefusal =
    "refused: cannot tell whether the target is this proxy's own listener";

// A raw byte stream to target (host:port) through the upstream: HTTP CONNECT (over TLS for
// "https"), SOCKS5, or direct. On failure everything opened has been closed.
awaitable<ConnResult> ConnectTarget(std::string target, binding::UpstreamProxy up, ContextPtr ctx);
awaitable<ConnResult> connectViaHTTPProxy(std::string target, bool useTLS,
                                          binding::UpstreamProxy up, ContextPtr ctx);
awaitable<ConnResult> connectViaSocks5(std::string target, binding::UpstreamProxy up,
                                       ContextPtr ctx);

awaitable<std::string> socks5Handshake(netio::AnyStream& conn, std::string target,
                                       binding::UpstreamProxy up);
awaitable<std::string> socks5Auth(netio::AnyStream& conn, std::string username,
                                  std::string password);
awaitable<std::string> readSocks5BindAddr(netio::AnyStream& conn, uint8_t addressType);

// How one forwarded plain request reaches its target through the upstream.
struct Route {
    StreamPtr conn;
    bool absoluteForm = false;       // the request line carries the full URL (to an HTTP proxy)
    std::string proxyAuthorization;  // set on the request when not empty
    // Written in place of the target's host and port in the absolute form when not empty: the
    // address the loop guard checked (Host still names the target as it came).
    std::string urlAuthority;
    std::string err;
    bool ownListener = false;    // a dial was refused: it would have reached this program itself
    bool loopUndecided = false;  // refused: whether it would have could not be told
};

class HTTPTransport {
public:
    explicit HTTPTransport(binding::UpstreamProxy up) : up_(std::move(up)) {}
    // A connection on which a request for scheme://host:port can be written. A plain TCP
    // connection may still be under way: the first write waits for it and fails if it fails.
    awaitable<Route> open(std::string scheme, std::string host, int64_t port, ContextPtr ctx) const;

private:
    binding::UpstreamProxy up_;
};

// A transport for one forwarded request; it consults no environment settings.
HTTPTransport BuildHTTPTransport(const binding::UpstreamProxy& up);

}  // namespace orvo::upstream
