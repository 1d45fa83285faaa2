#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>

#include "netio/context.hpp"

namespace orvo::proxy {

// Cancels a request's context when its client hangs up while the request waits on the upstream
// (reaching it, or its reply). Nothing is read from the client: bytes it sends early, such as its
// next request, must stay where the server will look for them.
//
// Reaching the upstream often needs no wait at all (a nearby upstream answers at once), so the
// watch starts only once the request is waiting: until then it costs nothing but a queued check.
// Nothing else may read the socket while the watch lives.
class ClientWatch {
public:
    using tcp = boost::asio::ip::tcp;

    ClientWatch(tcp::socket& socket, netio::ContextPtr ctx)
        : state_(std::make_shared<State>(socket, std::move(ctx))) {
        boost::asio::post(socket.get_executor(), [state = state_] {
            if (state->alive) arm(state);
        });
    }
    // Only the watch's own wait is cancelled: a write to the client may still be under way.
    ~ClientWatch() {
        state_->alive = false;
        if (state_->armed) state_->stop.emit(boost::asio::cancellation_type::all);
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

private:
    struct State {
        State(tcp::socket& s, netio::ContextPtr c) : socket(s), ctx(std::move(c)) {}
        tcp::socket& socket;
        netio::ContextPtr ctx;
        boost::asio::cancellation_signal stop;
        bool alive = true;
        bool armed = false;
    };

    // Waits for the next thing the client sends: its end, or bytes (after which the wait is
    // armed again; it then wakes only for what comes later, so unread bytes cost no turns).
    static void arm(const std::shared_ptr<State>& state) {
        state->armed = true;
        state->socket.async_wait(
            tcp::socket::wait_read,
            boost::asio::bind_cancellation_slot(state->stop.slot(),
                                                [state](const boost::system::error_code& ec) {
                                                    if (ec || !state->alive) return;
                                                    if (hungUp(state->socket.native_handle())) {
                                                        state->ctx->cancel();
                                                    } else {
                                                        arm(state);
                                                    }
                                                }));
    }

    static bool hungUp(int fd) {
        char probe;
        const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        // Bytes wait in front of a possible end of input, which the socket reports on its own.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    std::shared_ptr<State> state_;
};

}  // namespace orvo::proxy
