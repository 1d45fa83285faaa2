#include "control/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "control/json.hpp"
#include "netio/dial.hpp"
#include "upstream/upstream.hpp"

namespace orvo::control {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using httpserver::Exchange;

namespace {

constexpr std::string_view kBindingsPrefix = "/bindings/";
// PUT bodies are small JSON objects; anything beyond this is refused as undecodable.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

std::string sv(boost::beast::string_view s) {
    return std::string(s.data(), s.size());
}

// The request's path with its percent-escapes decoded.
bool decodedPath(const http::request_header<>& req, std::string& path) {
    auto target = std::string_view(req.target().data(), req.target().size());
    if (auto origin = boost::urls::parse_origin_form(target)) {
        path = origin->path();
        return true;
    }
    if (auto absolute = boost::urls::parse_absolute_uri(target)) {
        path = absolute->path();
        return true;
    }
    return false;
}

// Closes every view's server at the same time and waits until all are closed, so that busy views
// take one close grace together rather than one each.
awaitable<void> closeTogether(std::vector<std::shared_ptr<proxy::Server>> views) {
    auto executor = co_await boost::asio::this_coro::executor;
    struct Pending {
        std::size_t open;
        boost::asio::steady_timer allClosed;
    };
    auto pending = std::make_shared<Pending>(
        Pending{views.size(),
                boost::asio::steady_timer(executor, boost::asio::steady_timer::time_point::max())});
    for (auto& view : views) {
        boost::asio::co_spawn(executor, view->Close(),
                              [pending](const std::exception_ptr&, const std::string&) {
                                  if (--pending->open == 0) pending->allClosed.cancel();
                              });
    }
    while (pending->open > 0) {
        co_await pending->allClosed.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

}  // namespace

awaitable<void> writeJSON(Exchange& ex, int status, const std::string& body) {
    std::vector<httpserver::Header> headers;
    headers.emplace_back("Content-Type", "application/json");
    co_await ex.respond(status, headers, body);
}

awaitable<void> writeError(Exchange& ex, int status, const std::string& code,
                           const std::string& message) {
    co_await writeJSON(ex, status, errorJSON(code, message));
}

Server::Server(boost::asio::any_io_executor executor, std::string addr, std::string token,
               std::string version)
    : executor_(executor),
      addr_(std::move(addr)),
      token_(std::move(token)),
      version_(std::move(version)),
      startedAt_(std::chrono::steady_clock::now()) {}

std::shared_ptr<Server> Server::NewServer(boost::asio::any_io_executor executor, std::string addr,
                                          std::string token, std::string version) {
    return std::make_shared<Server>(executor, std::move(addr), std::move(token),
                                    std::move(version));
}

httpserver::Handler Server::Handler() {
    // Weak: the HTTP server that holds the handler is this server's own, and a strong reference
    // would keep both alive for good once they are done with.
    return [weak = weak_from_this()](Exchange& ex) -> awaitable<void> {
        if (auto self = weak.lock()) co_await self->route(ex);
    };
}

awaitable<std::string> Server::Start() {
    std::string host, portText, err;
    int64_t port = 0;
    if (!netio::splitHostPort(addr_, host, portText, err) ||
        !upstream::parsePort(portText, port, err)) {
        co_return "listen tcp " + addr_ + ": " + err;
    }
    httpserver::Settings settings;
    // However many connections a local client opens, the control API keeps few of them, and so
    // never takes the descriptors that it and the views need to answer with; a connection that
    // only holds a place makes room for a new one.
    settings.maxConnections = proxy::controlConnectionCap();
    settings.firstByteTimeout = kFirstByteTimeout;
    // With a token, only the host can show it: clients without it never keep the host out.
    // Without one every client may do all the host can, and all count the same.
    if (!token_.empty()) {
        settings.trusted = [token = token_](const http::request_header<>& req) {
            return tokenMatches(sv(req[http::field::authorization]), token);
        };
    }
    settings.overCapReply = httpserver::formatResponse(
        11, httpserver::kOverCapStatus, {{"Content-Type", "application/json"}},
        errorJSON("too_many_connections", std::string(httpserver::kOverCapMessage)), true);
    auto server = std::make_shared<httpserver::Server>(executor_, Handler(), settings);
    {
        auto lock = co_await mu_.lock();
        httpSrv_ = server;
    }
    if (auto lerr = server->listen(port); !lerr.empty()) co_return lerr;
    co_return co_await server->serve();
}

awaitable<std::string> Server::Shutdown(netio::Clock::time_point deadline) {
    std::shared_ptr<httpserver::Server> server;
    {
        auto lock = co_await mu_.lock();
        std::vector<std::shared_ptr<proxy::Server>> views;
        for (auto& [viewID, view] : listeners_) views.push_back(std::move(view));
        listeners_.clear();
        co_await closeTogether(std::move(views));
        server = httpSrv_;
    }
    if (!server) co_return std::string();
    co_return co_await server->shutdown(deadline);
}

awaitable<void> Server::route(Exchange& ex) {
    const auto& req = ex.request();
    if (!hostAllowed(std::string_view(req[http::field::host].data(), req[http::field::host].size()),
                     ex.localPort())) {
        co_await writeError(ex, 403, "forbidden_host", "host not allowed");
        co_return;
    }
    std::string path;
    if (!decodedPath(req, path)) {
        ex.closeAfter();
        co_await ex.respondText(400, "400 Bad Request");
        co_return;
    }
    const bool bindingRoute = path.compare(0, kBindingsPrefix.size(), kBindingsPrefix) == 0;
    if (path != "/health" && path != "/bindings" && path != "/shutdown" && !bindingRoute) {
        co_await ex.respondText(404, "404 page not found");
        co_return;
    }
    if (path == "/health") {
        co_await handleHealth(ex);
        co_return;
    }
    if (!token_.empty() && !tokenMatches(sv(req[http::field::authorization]), token_)) {
        co_await writeError(ex, 401, "unauthorized", "unauthorized");
        co_return;
    }
    if (path == "/bindings") {
        co_await handleBindings(ex);
    } else if (path == "/shutdown") {
        co_await handleShutdown(ex);
    } else {
        co_await handleBinding(ex, path);
    }
}

awaitable<void> Server::handleHealth(Exchange& ex) {
    auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - startedAt_);
    co_await writeJSON(ex, 200, healthJSON(registry_.Size(), uptime.count(), version_));
}

awaitable<void> Server::handleBindings(Exchange& ex) {
    if (ex.request().method() != http::verb::get) {
        co_await writeError(ex, 405, "method_not_allowed", "method not allowed");
        co_return;
    }
    co_await writeJSON(ex, 200, listJSON(registry_.Snapshot()));
}

awaitable<void> Server::handleBinding(Exchange& ex, const std::string& path) {
    std::string viewID = path.substr(kBindingsPrefix.size());
    if (viewID.empty() || viewID.find('/') != std::string::npos) {
        co_await writeError(ex, 400, "invalid_view_id", "invalid viewId");
        co_return;
    }
    const auto method = ex.request().method_string();
    if (method == "PUT") {
        co_await handlePutBinding(ex, viewID);
    } else if (method == "DELETE") {
        co_await handleDeleteBinding(ex, viewID);
    } else {
        co_await writeError(ex, 405, "method_not_allowed", "method not allowed");
    }
}

awaitable<void> Server::handlePutBinding(Exchange& ex, const std::string& viewID) {
    // The body is read before the change lock is taken, so a client that never sends it can't
    // hold up every other change.
    std::string body;
    PutBindingRequest request;
    // (The awaited result is kept in a variable: GCC 12 mis-compiles co_await inside ||.)
    const bool complete = co_await ex.readWholeBody(body, kMaxBodyBytes);
    if (!complete || !decodePutBindingRequest(body, request)) {
        co_await writeError(ex, 400, "invalid_json", "invalid json");
        co_return;
    }
    auto change = co_await changeLocks_.lock(viewID);

    if (auto current = registry_.Get(viewID); current && current->LocalPort == request.LocalPort) {
        registry_.Upsert({viewID, request.LocalPort, request.Upstream});
        co_await writeJSON(ex, 200, boundJSON(request.LocalPort, viewID));
        co_return;
    }

    auto& traffic = traffic_[viewID];
    if (!traffic) traffic = std::make_shared<proxy::ViewTraffic>();
    auto view =
        std::make_shared<proxy::Server>(executor_, viewID, request.LocalPort, registry_, traffic);
    if (auto err = view->Start(); !err.empty()) {
        // Nothing of the view's was there before: nothing of it stays.
        if (!registry_.Get(viewID)) traffic_.erase(viewID);
        co_await writeError(ex, 502, "listener_start_failed", err);
        co_return;
    }
    // Stored before anything can be served on the new port, so that it never serves the old
    // upstream; the old listener, while it closes, serves the new one too.
    registry_.Upsert({viewID, view->Port(), request.Upstream});
    std::shared_ptr<proxy::Server> previous;
    {
        auto lock = co_await mu_.lock();
        auto& slot = listeners_[viewID];
        previous = std::move(slot);
        slot = view;
    }
    if (previous) co_await previous->Close();
    co_await writeJSON(ex, 200, boundJSON(view->Port(), viewID));
}

awaitable<void> Server::handleDeleteBinding(Exchange& ex, const std::string& viewID) {
    auto change = co_await changeLocks_.lock(viewID);
    std::shared_ptr<proxy::Server> view;
    {
        auto lock = co_await mu_.lock();
        if (auto it = listeners_.find(viewID); it != listeners_.end()) {
            view = std::move(it->second);
            listeners_.erase(it);
        }
    }
    // Removed first, so that no request that comes in during the close starts anew through the
    // view's upstream.
    registry_.Remove(viewID);
    if (view) co_await view->Close();
    // Whatever is still under way through the view's upstream, on this listener or an earlier
    // one, tunnels included, ends before the removal is answered.
    if (auto it = traffic_.find(viewID); it != traffic_.end()) {
        it->second->endAll();
        traffic_.erase(it);
    }
    co_await writeJSON(ex, 200, removedJSON(viewID));
}

awaitable<void> Server::handleShutdown(Exchange& ex) {
    if (ex.request().method() != http::verb::post) {
        co_await writeError(ex, 405, "method_not_allowed", "method not allowed");
        co_return;
    }
    // The shutdown starts once the reply is written, so that it can't be lost to an early exit.
    co_await writeJSON(ex, 200, stoppingJSON());
    auto self = shared_from_this();
    boost::asio::co_spawn(
        executor_,
        [self]() -> awaitable<void> {
            co_await self->Shutdown(netio::Clock::now() + kShutdownGrace);
        },
        boost::asio::detached);
}

}  // namespace orvo::control
