/*
 * Runs one view's proxy listener on the local machine and keeps the account of its live traffic.
 * Each accepted connection must first get a token from `ViewTraffic::admit`; each request then
 * looks up the view's binding and goes to the CONNECT or the plain HTTP handler. `ViewTraffic`
 * also lists running requests and tunnels, so that `endAll` can cut them together. `Start` comes
 * before `Close`, which has nothing to shut down until a listener is published.
 */
#include "proxy/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <mutex>

#include "netio/descriptors.hpp"
#include "netio/lookup.hpp"
#include "netio/own_listeners.hpp"

namespace orvo::proxy {

// One instance for the whole process, handed out by reference. Limits are read at each admission,
// but the listener's timeouts are copied in `Start`, so a later change to those misses a listener
// already started.
Settings& settings() {
    static Settings s;
    return s;
}

namespace {

// The connections of all views now open.
std::size_t& allConnections() {
    static std::size_t count = 0;
    return count;
}

}  // namespace

// At least 1: a reserve of 3 descriptors would otherwise divide down to 0.
std::size_t controlConnectionCap() {
    return std::max<std::size_t>(1, reservedDescriptors() / 4);
}

std::size_t connectionCap() {
    return std::min(settings().maxConnections,
                    netio::descriptorBudget() / kDescriptorsPerConnection);
}

// Null means refused. Descriptors are taken last, so a refusal by either count has nothing to give
// back.
std::shared_ptr<void> ViewTraffic::admit() {
    if (connections_ >= settings().maxConnectionsPerView ||
        allConnections() >= settings().maxConnections ||
        !netio::takeDescriptors(kDescriptorsPerConnection)) {
        return nullptr;
    }
    ++connections_;
    ++allConnections();
    // The pointer is only a token: its deleter frees nothing but undoes the three bookings above.
    // Holding `self` keeps the counters alive until the last connection is gone.
    return std::shared_ptr<void>(this, [self = shared_from_this()](void*) {
        --self->connections_;
        --allConnections();
        netio::returnDescriptors(kDescriptorsPerConnection);
    });
}

// A request that arrives after `endAll` is cancelled at once and never listed.
ViewTraffic::Request::Request(ViewTraffic& traffic, netio::ContextPtr ctx) : ctx_(std::move(ctx)) {
    if (traffic.ended_) {
        ctx_->cancel();
        return;
    }
    traffic.requests_.push_back(*this);
}

void ViewTraffic::add(Tunnel& tunnel) {
    if (ended_) {
        tunnel.closeBoth();
        return;
    }
    tunnels_.push_back(tunnel);
}

void ViewTraffic::endAll() {
    // Set before the walks, so that whatever registers from here on is ended on arrival.
    ended_ = true;
    // Neither a cancellation nor a close ends an entry's life at once (that happens when its
    // coroutine next runs), so the lists stay as they are while they are walked.
    for (auto& request : requests_) request.ctx_->cancel();
    for (auto& tunnel : tunnels_) tunnel.closeBoth();
}

Server::Server(boost::asio::any_io_executor executor, std::string viewID, int64_t port,
               binding::Registry& registry, std::shared_ptr<ViewTraffic> traffic)
    : executor_(executor),
      viewID_(std::move(viewID)),
      registry_(registry),
      port_(port),
      hangUps_(std::make_shared<HangUpWatch>(executor)),
      traffic_(traffic ? std::move(traffic) : std::make_shared<ViewTraffic>()) {}

// Returns an empty string on success, else the listener's error, in which case `server_` stays as
// it was.
std::string Server::Start() {
    // Weak, since this object owns the listener that holds the handler: a strong pointer would
    // make a cycle.
    std::weak_ptr<Server> weak = weak_from_this();
    httpserver::Settings hs;
    hs.readHeaderTimeout = settings().readHeaderTimeout;
    hs.bodyIdleTimeout = settings().bodyIdleTimeout;
    hs.writeTimeout = settings().clientWriteTimeout;
    hs.admit = [traffic = traffic_] { return traffic->admit(); };
    auto server = std::make_shared<httpserver::Server>(
        executor_,
        [weak](httpserver::Exchange& ex) -> boost::asio::awaitable<void> {
            // The request keeps the view's server alive while it runs, even past its Close.
            if (auto self = weak.lock()) co_await self->ServeHTTP(ex);
        },
        hs);
    int64_t port = 0;
    {
        std::shared_lock lock(mu_);
        port = port_;
    }
    if (auto err = server->listen(port); !err.empty()) return err;
    {
        std::unique_lock lock(mu_);
        // Read back from the listener, so `Addr` and `Port` report the port actually in use.
        port_ = server->port();
        server_ = server;
    }
    boost::asio::co_spawn(executor_, server->serve(), boost::asio::detached);
    return {};
}

boost::asio::awaitable<std::string> Server::Close() {
    std::shared_ptr<httpserver::Server> server;
    {
        // Copied out so that the lock isn't held across the `co_await`.
        std::shared_lock lock(mu_);
        server = server_;
    }
    if (!server) co_return std::string();
    co_return co_await server->shutdown(netio::Clock::now() + settings().closeTimeout);
}

std::string Server::Addr() const {
    std::shared_lock lock(mu_);
    return "127.0.0.1:" + std::to_string(port_);
}

int64_t Server::Port() const {
    std::shared_lock lock(mu_);
    return port_;
}

std::string Server::String() const {
    return viewID_ + "@" + Addr();
}

boost::asio::awaitable<void> Server::ServeHTTP(httpserver::Exchange& ex) {
    // Looked up per request, so a changed binding applies from the next request, even on an open
    // connection.
    auto b = registry_.Get(viewID_);
    if (!b) {
        co_await ex.respondText(502, "binding not found");
        co_return;
    }
    if (ex.request().method_string() == "CONNECT") {
        co_await handleConnect(ex, b->Upstream);
    } else {
        co_await handleHTTP(ex, b->Upstream);
    }
}

bool Server::loopsBack(const std::string& host, int64_t port) {
    // Both must hold: another machine may well use the same port number.
    return netio::isOwnPort(port) && isLoopbackHost(host);
}

bool isLoopbackHost(const std::string& host) {
    if (boost::beast::iequals(host, "localhost")) return true;
    auto address = netio::numericHost(host);
    if (!address) return false;
    if (address->is_v6() && address->to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address->to_v6());
    }
    return address->is_loopback() || address->is_unspecified();
}

// `content-TYPE` becomes `Content-Type`; a name with any character outside the token set, such as
// a space, comes back unchanged.
std::string canonicalHeaderKey(std::string_view name) {
    static constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || kTokenExtras.find(c) != std::string_view::npos;
        if (!ok) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

}  // namespace orvo::proxy
