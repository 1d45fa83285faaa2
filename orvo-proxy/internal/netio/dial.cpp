#include "netio/dial.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "netio/deadline.hpp"
#include "netio/lookup.hpp"
#include "netio/own_listeners.hpp"

namespace orvo::netio {
namespace {
constexpr int64_t kMaxPort = 65535;

DialResult failed(std::string err, bool ownListener = false) {
    DialResult result;
    result.err = std::move(err);
    result.ownListener = ownListener;
    return result;
}

// One connection attempt. A nearby peer (loopback above all) has often answered by the time the
// connect call returns, so that is checked at once before waiting for the reactor. Without
// `wait`, it ends as soon as the connection is under way.
boost::asio::awaitable<error_code> connectOne(tcp::socket& socket, const tcp::endpoint& to,
                                              bool wait) {
    error_code ec;
    socket.open(to.protocol(), ec);
    // Non-blocking from the start: Asio's own operations then need no switch of their own.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = socket.native_handle();
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) co_return error_code{};
    if (errno != EINPROGRESS) co_return error_code(errno, boost::system::system_category());
    if (!wait) co_return error_code{};
    pollfd done{fd, POLLOUT, 0};
    if (::poll(&done, 1, 0) == 1) {
        // Writable and nothing wrong: connected, no need to ask.
        if (done.revents == POLLOUT) co_return error_code{};
    } else {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        if (wec) co_return wec;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    co_return error == 0 ? error_code{} : error_code(error, boost::system::system_category());
}

}  // namespace

std::string joinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

bool splitHostPort(const std::string& hostport, std::string& host, std::string& port,
                   std::string& err) {
    auto fail = [&](const char* why) {
        err = "address " + hostport + ": " + why;
        return false;
    };
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    std::string h = hostport.substr(0, colon);
    if (!h.empty() && h.front() == '[') {
        if (h.back() != ']') return fail("missing ']' in address");
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return fail("too many colons in address");
    }
    if (h.find_first_of("[]") != std::string::npos) return fail("unexpected bracket in address");
    host = h;
    port = hostport.substr(colon + 1);
    return true;
}

boost::asio::awaitable<DialResult> dialTCP(std::string host, int64_t port,
                                           std::optional<Clock::duration> limit, ContextPtr ctx,
                                           bool waitForConnect) {
    const std::string addr = joinHostPort(host, std::to_string(port));
    const std::string prefix = "dial tcp " + addr + ": ";
    if (port < 0 || port > kMaxPort) co_return failed(prefix + "invalid port");

    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<Lookup> lookup;
    tcp::socket socket(executor);
    auto abort = [&] {
        if (lookup) lookup->cancel();
        error_code ignored;
        socket.close(ignored);
    };
    std::optional<Deadline> deadline;
    if (limit) deadline.emplace(executor, *limit, abort);
    Context::Registration reg;
    if (ctx) reg = ctx->onCancel(abort);
    auto stopped = [&]() -> std::string {
        if (deadline && deadline->expired()) return prefix + "i/o timeout";
        if (ctx && ctx->cancelled()) return prefix + "operation was canceled";
        return {};
    };

    std::vector<tcp::endpoint> endpoints;
    if (auto address = numericHost(host)) {
        endpoints.emplace_back(*address, static_cast<unsigned short>(port));
    } else {
        lookup.emplace(executor, ctx ? ctx->resolver() : nullptr);
        auto found = co_await lookup->run(host, kLookupLimit);
        if (auto s = stopped(); !s.empty()) co_return failed(s);
        if (!found.err.empty()) co_return failed(prefix + found.err);
        for (const auto& address : found.addresses) {
            endpoints.emplace_back(address, static_cast<unsigned short>(port));
        }
    }
    if (ctx && ctx->cancelled()) co_return failed(prefix + "operation was canceled");

    error_code cec = boost::asio::error::host_not_found;
    tcp::endpoint endpoint;
    // With more than one address, the next is tried when one fails: that needs the outcome.
    const bool wait = waitForConnect || endpoints.size() > 1;
    for (const auto& candidate : endpoints) {
        endpoint = candidate;
        // Decided on the address itself, after resolution: any spelling of a name or number
        // that comes out as this program's own listener is caught here.
        if (isOwnListener(endpoint)) {
            co_return failed(prefix + "refused: this proxy's own listener", true);
        }
        error_code ignored;
        socket.close(ignored);
        cec = co_await connectOne(socket, endpoint, wait);
        if (auto s = stopped(); !s.empty()) co_return failed(s);
        if (!cec) break;
    }
    if (cec) co_return failed(prefix + "connect: " + cec.message());
    error_code ignored;
    // Small request/response exchanges through a tunnel must not wait on Nagle's algorithm.
    socket.set_option(tcp::no_delay(true), ignored);
    DialResult result;
    result.peer = endpoint;
    result.conn = makeTcpStream(std::move(socket));
    co_return result;
}

bool onThisMachine(tcp::socket& socket, const tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_loopback() || address.is_unspecified()) return true;
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    return !ec && local.address() == peer.address();
}

}  // namespace orvo::netio
