#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace orvo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;

// Runs a coroutine test body on its own io_context, bounded in time.
inline void runAsync(std::function<awaitable<void>()> body,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
        io.stop();
    });
    io.run_for(limit);
    ASSERT_TRUE(done) << "test body did not finish in time";
    if (failure) std::rethrow_exception(failure);
}

// A listener on 127.0.0.1 at a free port; the test scripts the peer that it accepts.
struct ScriptedPeer {
    explicit ScriptedPeer(asio::any_io_executor ex)
        : acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
    int64_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
};

inline awaitable<std::vector<uint8_t>> readExactly(tcp::socket& s, std::size_t n) {
    std::vector<uint8_t> out(n);
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), as_tuple(use_awaitable));
    out.resize(got);
    co_return out;
}

inline awaitable<void> writeBytes(tcp::socket& s, const std::vector<uint8_t>& bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), as_tuple(use_awaitable));
}

// Runs a peer script on an accepted socket; the socket lives as long as the script needs it.
inline void spawnScript(asio::any_io_executor ex, tcp::socket socket,
                        std::function<awaitable<void>(tcp::socket&)> script) {
    auto owned = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(
        ex, [owned, script]() -> awaitable<void> { co_await script(*owned); }, asio::detached);
}

// Bytes from numbers; braced lists inside coroutines trip GCC 12, so tests build them here.
template <class... T>
std::vector<uint8_t> B(T... values) {
    return std::vector<uint8_t>{static_cast<uint8_t>(values)...};
}

inline std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

}  // namespace orvo::testing
