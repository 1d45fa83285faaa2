#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "netio/context.hpp"

namespace orvo::proxy {

// Cancels a request's context when its client hangs up while the upstream is being reached.
// Watching stops at the first sign of life, since bytes the client sends early must stay unread.
//
// Reaching the upstream often needs no wait at all (a nearby upstream answers at once), so the
// watch starts only once the request is waiting: until then it costs nothing but a queued check.
class ClientWatch {
public:
    using tcp = boost::asio::ip::tcp;

    ClientWatch(tcp::socket& socket, netio::ContextPtr ctx) : state_(std::make_shared<State>()) {
        boost::asio::post(socket.get_executor(), [state = state_, &socket, ctx] {
            if (!state->alive) return;
            socket.async_wait(tcp::socket::wait_read,
                              [state, &socket, ctx](const boost::system::error_code& ec) {
                                  if (ec || !state->alive) return;
                                  char probe;
                                  if (::recv(socket.native_handle(), &probe, 1,
                                             MSG_PEEK | MSG_DONTWAIT) == 0) {
                                      ctx->cancel();
                                  }
                              });
            state->socket = &socket;
        });
    }
    ~ClientWatch() {
        state_->alive = false;
        if (state_->socket) {
            boost::system::error_code ignored;
            state_->socket->cancel(ignored);
        }
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

private:
    struct State {
        bool alive = true;
        tcp::socket* socket = nullptr;  // set once the wait is armed
    };
    std::shared_ptr<State> state_;
};

}  // namespace orvo::proxy
