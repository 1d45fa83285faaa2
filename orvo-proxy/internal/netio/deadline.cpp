#include "netio/deadline.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace orvo::netio {

Deadline::Deadline(boost::asio::any_io_executor executor, Clock::duration after,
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

ProgressClock::ProgressClock(Clock::duration limit, uint64_t count)
    : limit_(limit),
      // A step of at least a millisecond, so that a tiny limit doesn't spin.
      step_(std::max<Clock::duration>(limit / kLooksPerLimit, std::chrono::milliseconds(1))),
      seen_(count),
      since_(Clock::now()),
      lastLook_(since_) {}

bool ProgressClock::stalled(uint64_t count) {
    lastLook_ = Clock::now();
    if (count != seen_) {
        // The change came at some time since the last look; counting from now is never early.
        seen_ = count;
        since_ = lastLook_;
        return false;
    }
    return lastLook_ - since_ >= limit_;
}

void ProgressClock::progressed(uint64_t count) {
    seen_ = count;
    since_ = Clock::now();
}

Clock::time_point ProgressClock::nextLook() const {
    // Saturating: a limit that is never reached must not wrap around.
    const auto latest = Clock::time_point::max();
    const auto due = since_ > latest - limit_ ? latest : since_ + limit_;
    const auto next = lastLook_ > latest - step_ ? latest : lastLook_ + step_;
    return std::min(due, next);
}

std::function<void()> endConnection(boost::asio::ip::tcp::socket& socket) {
    return [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    };
}

namespace {

// Reads one 64-bit count from Linux's tcp_info, whose layout is fixed ABI (the C library's copy
// of the structure lacks these fields).
uint64_t tcpInfoCount(boost::asio::ip::tcp::socket& socket, std::size_t offset) {
    constexpr std::size_t kNeeded = 136;  // up to and including tcpi_bytes_received
    unsigned char info[256] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, info, &length) != 0 ||
        length < kNeeded)
        return 0;
    uint64_t value = 0;
    std::memcpy(&value, info + offset, sizeof value);
    return value;
}

// Ends a connection whose write has moved nothing for its limit. Moved counts the bytes the peer
// acknowledged, as the kernel sees them, and the bytes handed to the connection: a full send
// buffer frees room only in lumps, long after a slow reader has begun taking data.
class StallWatch {
public:
    StallWatch(boost::asio::any_io_executor executor, Clock::duration limit,
               boost::asio::ip::tcp::socket& socket)
        : state_(std::make_shared<State>(executor, limit, socket)) {
        arm(state_);
    }
    ~StallWatch() {
        state_->disarmed = true;
        state_->timer.cancel();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void handedOver(std::size_t n) {
        state_->written += n;
        state_->clock.progressed(state_->progress());
    }
    bool expired() const { return state_->expired; }

private:
    struct State {
        State(boost::asio::any_io_executor executor, Clock::duration limit,
              boost::asio::ip::tcp::socket& s)
            : timer(executor), socket(s), clock(limit, progress()) {}
        uint64_t progress() const { return tcpBytesAcked(socket) + written; }

        Timer timer;
        boost::asio::ip::tcp::socket& socket;
        uint64_t written = 0;
        ProgressClock clock;
        bool expired = false;
        bool disarmed = false;
    };

    static void arm(const std::shared_ptr<State>& state) {
        state->timer.expires_at(state->clock.nextLook());
        state->timer.async_wait([state](const boost::system::error_code& ec) {
            if (ec || state->disarmed) return;
            if (state->clock.stalled(state->progress())) {
                state->expired = true;
                endConnection(state->socket)();
                return;
            }
            arm(state);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace

uint64_t tcpBytesAcked(boost::asio::ip::tcp::socket& socket) {
    constexpr std::size_t kBytesAcked = 120;
    return tcpInfoCount(socket, kBytesAcked);
}

uint64_t tcpBytesReceived(boost::asio::ip::tcp::socket& socket) {
    constexpr std::size_t kBytesReceived = 128;
    return tcpInfoCount(socket, kBytesReceived);
}

boost::asio::awaitable<error_code> writeWithin(AnyStream& stream, ConstBuffers buffers,
                                               Clock::duration limit) {
    error_code ec;
    buffers.consume(stream.writeNow(buffers, ec));
    if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
        co_return ec;
    if (buffers.count == 0) co_return error_code{};
    StallWatch watch(co_await boost::asio::this_coro::executor, limit, stream.lowest_layer());
    while (buffers.count > 0) {
        auto [wec, n] = co_await stream.async_write_some(
            buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (watch.expired()) co_return boost::asio::error::timed_out;
        if (wec) co_return wec;
        buffers.consume(n);
        watch.handedOver(n);
    }
    co_return error_code{};
}

}  // namespace orvo::netio
