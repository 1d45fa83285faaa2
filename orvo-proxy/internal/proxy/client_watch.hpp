#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "netio/context.hpp"

namespace orvo::proxy {

// Cancels a request's context when its client hangs up while the upstream is being reached.
// Watching stops at the first sign of life, since bytes the client sends early must stay unread.
class ClientWatch {
public:
    using tcp = boost::asio::ip::tcp;

    ClientWatch(tcp::socket& socket, netio::ContextPtr ctx)
        : alive_(std::make_shared<bool>(true)), socket_(&socket) {
        socket.async_wait(tcp::socket::wait_read, [alive = alive_, &socket,
                                                   ctx](const boost::system::error_code& ec) {
            if (ec || !*alive) return;
            char probe;
            if (::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                ctx->cancel();
            }
        });
    }
    ~ClientWatch() {
        *alive_ = false;
        boost::system::error_code ignored;
        socket_->cancel(ignored);
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

private:
    std::shared_ptr<bool> alive_;
    tcp::socket* socket_;
};

}  // namespace orvo::proxy
