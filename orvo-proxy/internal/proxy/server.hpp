#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "binding/registry.hpp"
#include "httpserver/server.hpp"
#include "netio/clock.hpp"
#include "netio/descriptors.hpp"
#include "netio/lookup.hpp"
#include "proxy/client_watch.hpp"

namespace orvo::proxy {

struct Settings {
    netio::Clock::duration closeTimeout = std::chrono::seconds(3);
    netio::Clock::duration readHeaderTimeout = std::chrono::seconds(10);
    // A write of a forwarded request to the upstream that makes no progress for this long fails
    // the request.
    netio::Clock::duration upstreamWriteTimeout = std::chrono::seconds(10);
    // A write to a view's client that makes no progress for this long ends its exchange.
    netio::Clock::duration clientWriteTimeout = std::chrono::seconds(10);
    // A request body from a view's client that brings nothing for this long ends its exchange.
    netio::Clock::duration bodyIdleTimeout = std::chrono::seconds(10);
    // Once one side of a tunnel has ended (its end passed on as a half-close), the other side
    // must carry data at least this often, or both close. A client that hangs up looks the same
    // as one that only half-closes, so without this a silent upstream would hold the tunnel
    // forever.
    netio::Clock::duration halfOpenIdle = std::chrono::seconds(10);
    // The most connections that the clients of one view, and of all views together, may hold
    // open at once; all views together also get no more than the descriptors leave room for
    // (connectionCap). Beyond a cap a connection is refused at once.
    std::size_t maxConnectionsPerView = 1024;
    std::size_t maxConnections = 4096;
};
// Process-wide; tests shorten the durations.
Settings& settings();

// Descriptors kept from the views' connections and name lookups, beside one for each listener:
// for the control API's connections (a quarter of the reserve, controlConnectionCap), name
// lookups and the program itself; at most a quarter of the limit (reservedDescriptors).
using netio::kReservedDescriptors;
using netio::reservedDescriptors;
// How many connections the control API serves at once: a quarter of the reserve, 16 at a limit
// of 256 and above. A host asks one thing at a time, or a few, and each answer comes at once
// (bar a change that waits for a busy view's close).
std::size_t controlConnectionCap();
// A view's connection holds its client's descriptor and its upstream connection's.
inline constexpr std::size_t kDescriptorsPerConnection = 2;
// How many connections all views together may hold open now: what the descriptors leave after
// the reserve and the listeners, and never more than maxConnections; fewer while name lookups
// hold some of those descriptors (they share the budget, netio::descriptorBudget).
std::size_t connectionCap();

// The reply to a request that would reach this program itself (Loop Detected).
inline constexpr int kLoopStatus = 508;
inline constexpr std::string_view kLoopMessage = "request loops back to this proxy";
// The reply to a request through an upstream proxy on this machine whose target name could not
// be resolved here, so that whether it loops back can't be told. Not 508: there may be no loop;
// a gateway failure, as for a name that fails on a direct dial.
inline constexpr int kLoopUndecidedStatus = 502;
inline constexpr std::string_view kLoopUndecidedMessage =
    "cannot tell whether the request loops back to this proxy";
// The reply to a target (CONNECT authority, absolute URL or Host) that is not plainly a host and
// a port.
inline constexpr int kBadTargetStatus = 400;
inline constexpr std::string_view kBadTargetMessage = "invalid target host or port";

// Links an object into a ViewTraffic list while it lives.
using TrafficHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// Both directions of a CONNECT tunnel; each direction is a proxyCopy.
struct Tunnel : TrafficHook {
    netio::StreamPtr client;
    netio::StreamPtr upstream;
    int openDirections = 2;
    bool closed = false;
    netio::Timer* idle = nullptr;  // while only one direction is left
    void closeBoth();
};

// What a view has under way through its upstream: its requests (by their contexts) and its
// tunnels, on whichever of its listeners they came in. Shared by every listener the view has
// had, so that removing the view ends all of it, tunnels included, which no listener tracks
// once it has handed them over.
class ViewTraffic : public std::enable_shared_from_this<ViewTraffic> {
public:
    // One request while it runs. Its context is cancelled when the view's traffic ends, at once
    // when that has already happened.
    class Request : public TrafficHook {
    public:
        Request(ViewTraffic& traffic, netio::ContextPtr ctx);
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

    private:
        friend class ViewTraffic;
        netio::ContextPtr ctx_;
    };

    // A tunnel from now on; closed at once when the view's traffic has ended.
    void add(Tunnel& tunnel);
    // Cancels every request and closes every tunnel, now and whatever is added later.
    void endAll();
    bool ended() const { return ended_; }
    // A new connection's place under the view's cap and that of all views, held while the
    // connection is open; null when either is reached.
    std::shared_ptr<void> admit();
    // Takes the name lookups of the view's requests.
    const std::shared_ptr<netio::Resolver>& resolver() const { return resolver_; }

private:
    std::size_t connections_ = 0;
    template <class T>
    using List = boost::intrusive::list<T, boost::intrusive::constant_time_size<false>>;
    bool ended_ = false;
    List<Request> requests_;
    List<Tunnel> tunnels_;
    const std::shared_ptr<netio::Resolver> resolver_ = std::make_shared<netio::Resolver>();
};

// The HTTP/1.1 forward proxy of one view on 127.0.0.1. Every request looks the view's binding up
// anew, so a changed upstream applies to the next request.
class Server : public std::enable_shared_from_this<Server> {
public:
    // `traffic` is the view's, shared with its other listeners; a new one when absent.
    Server(boost::asio::any_io_executor executor, std::string viewID, int64_t port,
           binding::Registry& registry, std::shared_ptr<ViewTraffic> traffic = nullptr);

    // Listens and serves in the background; returns the listener's error text or "".
    std::string Start();
    // Graceful shutdown within the close time-out; "" when never started.
    boost::asio::awaitable<std::string> Close();
    std::string Addr() const;
    int64_t Port() const;
    std::string String() const;

    boost::asio::awaitable<void> ServeHTTP(httpserver::Exchange& ex);

private:
    boost::asio::awaitable<void> handleConnect(httpserver::Exchange& ex,
                                               const binding::UpstreamProxy& up);
    boost::asio::awaitable<void> handleHTTP(httpserver::Exchange& ex,
                                            const binding::UpstreamProxy& up);
    // A request whose target names this program by a literal loopback address. Checked early,
    // also for upstreams that dial the target themselves; every dial of this program checks
    // the resolved address as well.
    static bool loopsBack(const std::string& host, int64_t port);

    boost::asio::any_io_executor executor_;
    const std::string viewID_;
    binding::Registry& registry_;
    mutable std::shared_mutex mu_;
    int64_t port_;
    std::shared_ptr<httpserver::Server> server_;
    std::shared_ptr<HangUpWatch> hangUps_;
    std::shared_ptr<ViewTraffic> traffic_;
};

// Copies one direction until its source ends, then half-closes the destination; an error, or
// the end of both directions, closes both connections.
boost::asio::awaitable<void> proxyCopy(std::shared_ptr<Tunnel> tunnel, bool towardsClient);

// Appends "Name: value" lines for every value of every header that `keep` accepts, names in
// canonical form, values in their order.
void copyHeaders(std::string& dst, const boost::beast::http::fields& src,
                 const std::function<bool(std::string_view)>& keep);
// Header name in the canonical form ("content-type" -> "Content-Type"); names with characters
// outside the token set stay as they are.
std::string canonicalHeaderKey(std::string_view name);
// True for 127.0.0.0/8 (in any numeric IPv4 spelling), ::1, the unspecified addresses and
// "localhost".
bool isLoopbackHost(const std::string& host);

}  // namespace orvo::proxy
