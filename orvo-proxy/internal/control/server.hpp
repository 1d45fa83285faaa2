#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "binding/registry.hpp"
#include "httpserver/server.hpp"
#include "netio/async_mutex.hpp"
#include "netio/clock.hpp"
#include "proxy/server.hpp"

namespace orvo::control {

// How long a shutdown (by signal or by POST /shutdown) waits for the control API.
inline constexpr std::chrono::seconds kShutdownGrace{3};
// How long a new connection to the control API may stay silent before it is closed.
inline constexpr std::chrono::seconds kFirstByteTimeout{2};

// Checks the control address: host exactly 127.0.0.1 or localhost, a decimal port; the result
// is "127.0.0.1:" and the port text as given.
bool NormalizeControlAddr(const std::string& addr, std::string& normalized, std::string& err);

// Whether an Authorization header value carries the token, compared in constant time.
bool tokenMatches(std::string_view authorization, const std::string& token);
// Whether a Host header names this server (127.0.0.1 or localhost at its port), so that a page
// whose name was rebound to 127.0.0.1 can't reach the API.
bool hostAllowed(std::string_view host, int64_t port);

// The control API: health, bindings, per-view listeners and shutdown.
class Server : public std::enable_shared_from_this<Server> {
public:
    static std::shared_ptr<Server> NewServer(boost::asio::any_io_executor executor,
                                             std::string addr, std::string token,
                                             std::string version);

    // Listens and serves until Shutdown; "" when it ended by Shutdown, else the error text.
    boost::asio::awaitable<std::string> Start();
    // Closes every view's server, all at once, then the control API until the deadline.
    boost::asio::awaitable<std::string> Shutdown(netio::Clock::time_point deadline);

    httpserver::Handler Handler();

    Server(boost::asio::any_io_executor executor, std::string addr, std::string token,
           std::string version);

private:
    boost::asio::awaitable<void> route(httpserver::Exchange& ex);
    boost::asio::awaitable<void> handleHealth(httpserver::Exchange& ex);
    boost::asio::awaitable<void> handleBindings(httpserver::Exchange& ex);
    boost::asio::awaitable<void> handleBinding(httpserver::Exchange& ex, const std::string& path);
    boost::asio::awaitable<void> handlePutBinding(httpserver::Exchange& ex,
                                                  const std::string& viewID);
    boost::asio::awaitable<void> handleDeleteBinding(httpserver::Exchange& ex,
                                                     const std::string& viewID);
    boost::asio::awaitable<void> handleShutdown(httpserver::Exchange& ex);

    boost::asio::any_io_executor executor_;
    const std::string addr_;
    const std::string token_;
    const std::string version_;
    const std::chrono::steady_clock::time_point startedAt_;
    binding::Registry registry_;
    netio::AsyncMutex mu_;
    // Binding changes of one view are carried out one at a time, each over all its steps; those
    // of different views don't wait for each other, so that no change waits out the close of
    // another view's busy listener.
    netio::KeyedAsyncMutex changeLocks_;
    std::map<std::string, std::shared_ptr<proxy::Server>> listeners_;
    // Each bound view's traffic, shared by its listeners old and new (under the view's change
    // lock).
    std::map<std::string, std::shared_ptr<proxy::ViewTraffic>> traffic_;
    std::shared_ptr<httpserver::Server> httpSrv_;
};

boost::asio::awaitable<void> writeJSON(httpserver::Exchange& ex, int status,
                                       const std::string& body);
boost::asio::awaitable<void> writeError(httpserver::Exchange& ex, int status,
                                        const std::string& code, const std::string& message);

}  // namespace orvo::control
