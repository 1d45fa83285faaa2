#include "netio/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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

boost::asio::awaitable<error_code> writeWithin(AnyStream& stream, ConstBuffers buffers,
                                               std::chrono::steady_clock::duration limit) {
    error_code ec;
    buffers.consume(stream.writeNow(buffers, ec));
    if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
        co_return ec;
    if (buffers.count == 0) co_return error_code{};
    Deadline deadline(co_await boost::asio::this_coro::executor, limit,
                      endConnection(stream.lowest_layer()));
    auto [wec, n] = co_await boost::asio::async_write(
        stream, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (deadline.expired()) co_return boost::asio::error::timed_out;
    co_return wec;
}

}  // namespace orvo::netio
