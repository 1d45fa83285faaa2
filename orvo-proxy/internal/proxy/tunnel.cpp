#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "netio/deadline.hpp"
#include "netio/dial.hpp"
#include "proxy/authority.hpp"
#include "proxy/client_watch.hpp"
#include "proxy/server.hpp"
#include "upstream/upstream.hpp"

namespace orvo::proxy {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using netio::error_code;

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// The port of a CONNECT target that names none.
constexpr uint16_t kDefaultConnectPort = 443;
// One buffer per I/O thread serves every plain TCP tunnel on it: a direction looks at what its
// source has and takes only what its destination accepts, so a tunnel whose ends don't read holds
// no bytes of its own; they wait in the source's socket, whose window holds the sender back.
constexpr std::size_t kScratchSize = 256 * 1024;
// Reads per readiness before giving other tunnels a turn.
constexpr int kReadsPerWakeup = 8;
// The least a direction looks at once after its destination took only part of the last look:
// what it looks at again later is copied again, so it looks at about what was taken.
constexpr std::size_t kMinLook = 16 * 1024;
// The copy buffer of tunnels with a TLS leg: one record's worth, which is all a read of TLS
// gives at a time.
constexpr std::size_t kStreamBufferSize = 16 * 1024;

enum class CopyEnd { sourceEnded, failed };

// Like recv, with EINTR retried; the bytes read, 0 at the end, or -1 with errno set.
ssize_t receive(int fd, void* data, std::size_t size, int flags) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, size, flags | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

asio::awaitable<CopyEnd> copyTcp(tcp::socket& dst, tcp::socket& src) {
    thread_local std::vector<char> scratch(kScratchSize);
    error_code ec;
    if (!dst.non_blocking()) dst.non_blocking(true, ec);
    const int from = src.native_handle();
    std::size_t look = kScratchSize;
    for (;;) {
        auto [wec] = co_await src.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
        if (wec) co_return CopyEnd::failed;
        for (int i = 0; i < kReadsPerWakeup; ++i) {
            const ssize_t n = receive(from, scratch.data(), look, MSG_PEEK);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) co_return CopyEnd::failed;
            if (n == 0) co_return CopyEnd::sourceEnded;
            std::size_t written =
                dst.write_some(asio::buffer(scratch.data(), static_cast<std::size_t>(n)), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                written = 0;
                ec = {};
            }
            if (ec) co_return CopyEnd::failed;
            // Drops what went out from the source without copying it a second time.
            if (written > 0 && receive(from, scratch.data(), written, MSG_TRUNC) !=
                                   static_cast<ssize_t>(written)) {
                co_return CopyEnd::failed;
            }
            if (written < static_cast<std::size_t>(n)) {
                look = std::max(written, kMinLook);
                auto [dec] =
                    co_await dst.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
                if (dec) co_return CopyEnd::failed;
                break;
            }
            look = std::min(2 * look, kScratchSize);
        }
    }
}

asio::awaitable<CopyEnd> copyStream(netio::AnyStream& dst, netio::AnyStream& src) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kStreamBufferSize);
    for (;;) {
        auto [ec, n] = co_await src.async_read_some(asio::buffer(buffer.get(), kStreamBufferSize),
                                                    as_tuple(use_awaitable));
        if (n > 0) {
            auto [wec, wn] = co_await asio::async_write(dst, asio::buffer(buffer.get(), n),
                                                        as_tuple(use_awaitable));
            if (wec) co_return CopyEnd::failed;
        }
        if (ec == asio::error::eof) co_return CopyEnd::sourceEnded;
        if (ec) co_return CopyEnd::failed;
    }
}

// What a direction has moved so far by the kernel's count: bytes received from its source and
// bytes its destination has acknowledged.
uint64_t moved(tcp::socket& src, tcp::socket& dst) {
    return netio::tcpBytesReceived(src) + netio::tcpBytesAcked(dst);
}

// Runs while only one direction is left (plain TCP: TLS can't half-close): ends the tunnel when
// that direction moves nothing for a while. The count is the kernel's, so the copies pay nothing
// for it; a tunnel that ends otherwise wakes the watcher through its timer.
asio::awaitable<void> endWhenIdle(std::shared_ptr<Tunnel> tunnel, bool towardsClient) {
    netio::Timer timer(co_await asio::this_coro::executor);
    tunnel->idle = &timer;
    tcp::socket& client = tunnel->client->lowest_layer();
    tcp::socket& upstream = tunnel->upstream->lowest_layer();
    const auto count = [&] {
        return towardsClient ? moved(upstream, client) : moved(client, upstream);
    };
    netio::ProgressClock clock(settings().halfOpenIdle, count());
    while (!tunnel->closed) {
        timer.expires_at(clock.nextLook());
        co_await timer.async_wait(as_tuple(use_awaitable));
        if (tunnel->closed) break;
        if (clock.stalled(count())) {
            tunnel->closeBoth();
            break;
        }
    }
    tunnel->idle = nullptr;
}

// A plain function, so that nothing of it takes room in the frames of the copies, which live
// as long as their tunnels.
void endWhenIdleApart(const std::shared_ptr<Tunnel>& tunnel, bool towardsClient) {
    asio::co_spawn(tunnel->client->get_executor(), endWhenIdle(tunnel, towardsClient),
                   asio::detached);
}

}  // namespace

void Tunnel::closeBoth() {
    closed = true;
    if (client) client->close();
    if (upstream) upstream->close();
    if (idle) idle->cancel();
}

asio::awaitable<void> proxyCopy(std::shared_ptr<Tunnel> tunnel, bool towardsClient) {
    netio::AnyStream& dst = towardsClient ? *tunnel->client : *tunnel->upstream;
    netio::AnyStream& src = towardsClient ? *tunnel->upstream : *tunnel->client;
    // Bytes already read past a reply or request head are the start of this direction.
    if (std::string early = src.takeUnread(); !early.empty()) {
        auto [ec, n] =
            co_await asio::async_write(dst, asio::buffer(early), as_tuple(use_awaitable));
        if (ec) {
            tunnel->closeBoth();
            co_return;
        }
    }
    CopyEnd end;
    if (dst.isTls() || src.isTls()) {
        end = co_await copyStream(dst, src);
    } else {
        end = co_await copyTcp(dst.lowest_layer(), src.lowest_layer());
    }
    // A half-close is passed on so that the other direction can still finish; TLS can't do that.
    if (end == CopyEnd::sourceEnded && dst.shutdownSend() && --tunnel->openDirections > 0) {
        // The other direction goes on: it is the one left (the opposite of this one).
        endWhenIdleApart(tunnel, !towardsClient);
        co_return;
    }
    tunnel->closeBoth();
}

asio::awaitable<void> Server::handleConnect(httpserver::Exchange& ex,
                                            const binding::UpstreamProxy& up) {
    const auto text = ex.request().target();
    const auto authority = readAuthority({text.data(), text.size()}, kDefaultConnectPort);
    if (!authority) {
        ex.closeAfter();
        co_await ex.respondText(kBadTargetStatus, kBadTargetMessage);
        co_return;
    }
    if (loopsBack(authority->host, authority->port)) {
        co_await ex.respondText(kLoopStatus, kLoopMessage);
        co_return;
    }
    const std::string target = authority->hostPort();

    auto ctx = netio::Context::make(traffic_->resolver());
    upstream::ConnResult result;
    {
        ClientWatch watch(*hangUps_, ex.stream().lowest_layer(), ctx);
        ViewTraffic::Request running(*traffic_, ctx);
        result = co_await upstream::ConnectTarget(target, up, ctx);
    }
    if (!result.conn) {
        if (ctx->cancelled()) {
            ex.closeAfter();
        } else if (result.ownListener) {
            co_await ex.respondText(kLoopStatus, kLoopMessage);
        } else if (result.loopUndecided) {
            co_await ex.respondText(kLoopUndecidedStatus, kLoopUndecidedMessage);
        } else {
            co_await ex.respondText(502, "connect upstream failed");
        }
        co_return;
    }

    auto tunnel = std::make_shared<Tunnel>();
    tunnel->upstream = std::move(result.conn);
    tunnel->client = ex.hijack();
    traffic_->add(*tunnel);
    // A failed write ends both copies at once, so its result needs no check here.
    co_await asio::async_write(*tunnel->client, asio::buffer(kEstablished),
                               as_tuple(use_awaitable));
    auto executor = tunnel->client->get_executor();
    asio::co_spawn(executor, proxyCopy(tunnel, true), asio::detached);
    asio::co_spawn(executor, proxyCopy(tunnel, false), asio::detached);
}

}  // namespace orvo::proxy
