#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace orvo::netio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// A gathered write of at most kMax buffers, small enough to travel by value into the layer below.
struct ConstBuffers {
    static constexpr std::size_t kMax = 8;
    std::array<asio::const_buffer, kMax> items;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
    void add(asio::const_buffer b) {
        if (b.size() != 0) items[count++] = b;
    }
    // Drops the first n bytes.
    void consume(std::size_t n);
    std::size_t size() const;
};

// One concrete byte stream behind an AnyStream: plain TCP, or TLS over another AnyStream.
class StreamImpl {
public:
    virtual ~StreamImpl() = default;
    virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void writeSome(const ConstBuffers& buffers, IoHandler handler) = 0;
    virtual tcp::socket& lowestLayer() = 0;
    virtual bool isTls() const = 0;
};

// A type-erased asynchronous byte stream, so that HTTP parsing, TLS and tunnels are written once
// for every kind of connection. It can carry bytes that were read ahead of its owner (a prefix):
// reads return those first.
class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = tcp::socket;

    explicit AnyStream(std::unique_ptr<StreamImpl> impl);
    AnyStream(AnyStream&&) noexcept = default;
    AnyStream& operator=(AnyStream&&) noexcept = default;

    executor_type get_executor();
    tcp::socket& lowest_layer() { return impl_->lowestLayer(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                initiateRead(b, IoHandler(std::move(handler)));
            },
            token, firstBuffer(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        ConstBuffers gathered;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && gathered.count < ConstBuffers::kMax;
             ++it) {
            asio::const_buffer b(*it);
            if (b.size() != 0) gathered.items[gathered.count++] = b;
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& g) {
                initiateWrite(g, IoHandler(std::move(handler)));
            },
            token, gathered);
    }

    // Writes what the connection takes at once, without waiting: the bytes written, 0 with
    // would_block when it takes nothing now. Over TLS it always takes nothing this way.
    std::size_t writeNow(const ConstBuffers& buffers, error_code& ec);
    // Reads what is there at once, without waiting: the bytes read, 0 with would_block when
    // nothing is there now (always so over TLS), 0 with eof at the end.
    std::size_t readNow(asio::mutable_buffer buffer, error_code& ec);

    // Bytes that belong at the front of this stream (read ahead by a parser of ours).
    void prependUnread(std::string bytes);
    // Removes and returns the bytes read ahead, so that a caller can handle them itself.
    std::string takeUnread();
    bool isTls() const { return impl_->isTls(); }
    // Something that lasts while the connection is open (its place under a cap on connections):
    // let go of when the stream closes or goes.
    void holdWhileOpen(std::shared_ptr<void> held) { held_ = std::move(held); }
    // Stops pending operations; they complete with operation_aborted.
    void cancel();
    void close();
    // Half-close towards the peer. TLS can't half-close, so there it reports false and does
    // nothing.
    bool shutdownSend();

private:
    template <class MutableBufferSequence>
    static asio::mutable_buffer firstBuffer(const MutableBufferSequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() != 0) return b;
        }
        return {};
    }
    void initiateRead(asio::mutable_buffer buffer, IoHandler handler);
    void initiateWrite(const ConstBuffers& buffers, IoHandler handler);

    std::unique_ptr<StreamImpl> impl_;
    std::string unread_;
    std::size_t unreadPos_ = 0;
    std::shared_ptr<void> held_;
};

using StreamPtr = std::unique_ptr<AnyStream>;

StreamPtr makeTcpStream(tcp::socket socket);

}  // namespace orvo::netio
