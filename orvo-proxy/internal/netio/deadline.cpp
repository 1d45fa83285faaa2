#include "netio/deadline.hpp"

namespace orvo::netio {

Deadline::Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration after,
                   std::function<void()> onExpire)
    : state_(std::make_shared<State>()), timer_(executor, after) {
    state_->onExpire = std::move(onExpire);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec || state->disarmed) return;
        state->expired = true;
        state->onExpire();
    });
}

Deadline::~Deadline() {
    state_->disarmed = true;
    timer_.cancel();
}

std::function<void()> endConnection(boost::asio::ip::tcp::socket& socket) {
    return [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    };
}

}  // namespace orvo::netio
