/*
 * Puts plain TCP sockets behind the type-erased stream and moves bytes in two ways: asynchronous
 * calls that pass through the StreamImpl, and immediate attempts that go straight to a
 * non-blocking socket. Reads of both kinds drain the read-ahead bytes in unread_, from unreadPos_
 * on, before they touch the connection. Writes keep nothing back: a caller drops what was taken
 * with ConstBuffers::consume and offers the rest again.
 */
#include "netio/any_stream.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

namespace orvo::netio {
namespace {

class TcpImpl final : public StreamImpl {
public:
    explicit TcpImpl(tcp::socket socket) : socket_(std::move(socket)) {}
    void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }
    void writeSome(const ConstBuffers& buffers, IoHandler handler) override {
        socket_.async_write_some(buffers, std::move(handler));
    }
    tcp::socket& lowestLayer() override { return socket_; }
    bool isTls() const override { return false; }

private:
    tcp::socket socket_;
};

}  // namespace

// With buffers of 5, 3 and 7 bytes and n = 6, the first is dropped, n falls to 1, the second keeps
// its last 2 bytes and count becomes 2. A buffer used up exactly is dropped too, so no empty one
// stays in front; an n beyond the total leaves count at 0.
void ConstBuffers::consume(std::size_t n) {
    std::size_t first = 0;
    while (first < count && n >= items[first].size()) {
        n -= items[first].size();
        ++first;
    }
    if (first < count) items[first] += n;
    std::copy(items.begin() + static_cast<std::ptrdiff_t>(first),
              items.begin() + static_cast<std::ptrdiff_t>(count), items.begin());
    count -= first;
}

std::size_t ConstBuffers::size() const {
    std::size_t total = 0;
    for (const auto& b : *this) total += b.size();
    return total;
}

AnyStream::AnyStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

namespace {

// The plain socket under a stream, made non-blocking, or null over TLS (where a byte on the
// socket is not a byte of the stream).
tcp::socket* plainSocket(StreamImpl& impl, error_code& ec) {
    if (impl.isTls()) {
        // would_block, not a hard error, lets a caller such as writeWithin go on to the
        // asynchronous path.
        ec = asio::error::would_block;
        return nullptr;
    }
    tcp::socket& socket = impl.lowestLayer();
    // Once per connection: Asio's own asynchronous operations keep working on it.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    return ec ? nullptr : &socket;
}

}  // namespace

// ec must come in clear: plainSocket doesn't reset it when the socket is already non-blocking, and
// an old error would stop the write.
std::size_t AnyStream::writeNow(const ConstBuffers& buffers, error_code& ec) {
    tcp::socket* socket = plainSocket(*impl_, ec);
    return socket ? socket->write_some(buffers, ec) : 0;
}

std::size_t AnyStream::readNow(asio::mutable_buffer buffer, error_code& ec) {
    if (unreadPos_ < unread_.size()) {
        const std::size_t n = std::min(buffer.size(), unread_.size() - unreadPos_);
        std::memcpy(buffer.data(), unread_.data() + unreadPos_, n);
        unreadPos_ += n;
        return n;
    }
    tcp::socket* socket = plainSocket(*impl_, ec);
    return socket ? socket->read_some(buffer, ec) : 0;
}

AnyStream::executor_type AnyStream::get_executor() {
    return impl_->lowestLayer().get_executor();
}

void AnyStream::prependUnread(std::string bytes) {
    if (bytes.empty()) return;
    // Bytes already read are cut off here: with abcd read up to position 2, prepending xy leaves
    // xycd.
    unread_ = std::move(bytes) + unread_.substr(unreadPos_);
    unreadPos_ = 0;
}

std::string AnyStream::takeUnread() {
    std::string out = unread_.substr(unreadPos_);
    unread_.clear();
    unreadPos_ = 0;
    return out;
}

void AnyStream::initiateRead(asio::mutable_buffer buffer, IoHandler handler) {
    if (unreadPos_ < unread_.size()) {
        std::size_t n = std::min(buffer.size(), unread_.size() - unreadPos_);
        std::memcpy(buffer.data(), unread_.data() + unreadPos_, n);
        unreadPos_ += n;
        if (unreadPos_ == unread_.size()) {
            unread_.clear();
            unreadPos_ = 0;
        }
        // Posted, so that the handler never runs inside the call that started the read.
        asio::post(get_executor(),
                   [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
        return;
    }
    impl_->readSome(buffer, std::move(handler));
}

void AnyStream::initiateWrite(const ConstBuffers& buffers, IoHandler handler) {
    impl_->writeSome(buffers, std::move(handler));
}

void AnyStream::cancel() {
    error_code ignored;
    impl_->lowestLayer().cancel(ignored);
}

void AnyStream::close() {
    error_code ignored;
    impl_->lowestLayer().close(ignored);
    // Let go here and not only on destruction, since a closed stream object may live on.
    held_.reset();
}

bool AnyStream::shutdownSend() {
    if (impl_->isTls()) return false;
    error_code ignored;
    impl_->lowestLayer().shutdown(tcp::socket::shutdown_send, ignored);
    return true;
}

StreamPtr makeTcpStream(tcp::socket socket) {
    return std::make_unique<AnyStream>(std::make_unique<TcpImpl>(std::move(socket)));
}

}  // namespace orvo::netio
