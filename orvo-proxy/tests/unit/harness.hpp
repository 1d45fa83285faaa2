#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "netio/clock.hpp"
#include "netio/deadline.hpp"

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

// Time-outs that a test reaches by advancing the program's clock (advance below) rather than by
// waiting: real time alone never reaches them, as runAsync ends every test within a minute. A
// time-out under test is kLimit; kWithin is a silence that stays short of it by far more than
// any test lasts, however long the test waits for its turn; kNever is for the time-outs that a
// test must not reach however often it advances.
inline constexpr netio::Clock::duration kLimit = std::chrono::hours(1);
inline constexpr netio::Clock::duration kWithin = kLimit * 6 / 10;
inline constexpr netio::Clock::duration kNever = std::chrono::hours(10000);

// Moves the program's clock forward by `d`, and returns once every timer of the program that has
// come due by then has fired: what a time-out does at once (end a connection, fail a step) is
// done by then, and a time-out not reached has not fired.
inline awaitable<void> advance(netio::Clock::duration d) {
    auto ex = co_await asio::this_coro::executor;
    netio::Clock::advance(d);
    // The event loop sleeps until the earliest timer's time as it was; one due before all others
    // makes it look at them now. Those due by now fire in the order of their times, and `due`
    // after all of them.
    netio::Timer look(ex, netio::Clock::time_point{});
    look.async_wait([](const boost::system::error_code&) {});
    netio::Timer due(ex, netio::Clock::now());
    co_await due.async_wait(as_tuple(use_awaitable));
}

// Advances the clock by `step` again and again, a real millisecond apart, until `done` comes
// true; false when it did not within some thousand steps. For a time-out whose start the test
// can't see: each step is a full time-out, so the one after the start reaches it.
inline awaitable<bool> advanceUntil(std::function<bool()> done, netio::Clock::duration step) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !done(); ++i) {
        co_await advance(step);
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(as_tuple(use_awaitable));
    }
    co_return done();
}

// Moves the program's clock to `to` in steps of a hundredth of kLimit, so that what looks at the
// clock now and then (a watch on progress) looks as often as it would in real time.
inline awaitable<void> walkTo(netio::Clock::time_point to) {
    for (auto now = netio::Clock::now(); now < to; now = netio::Clock::now()) {
        co_await advance(std::min<netio::Clock::duration>(kLimit / 100, to - now));
    }
}

// Waits, without moving the program's clock, until `done` comes true: for what follows at once
// from a step of the test (a close reaching the peer, the kernel acknowledging bytes), which only
// a real moment of the event loop's time separates from it. False when it did not within some
// seconds.
inline awaitable<bool> settle(std::function<bool()> done) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !done(); ++i) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(as_tuple(use_awaitable));
    }
    co_return done();
}

// Reads from `socket` until `total` bytes have come, as a reader that is slow but steady on the
// program's clock: it advances the clock by kWithin whenever it has received more than twice
// its receive buffer since it last did, a receive window's worth and more. The sender can only
// have sent that far past the bytes that had arrived at the last advance once it had learnt that
// they were taken, so its kernel counts progress between any two advances, however late the
// acknowledgements go out. Before each advance the reader pauses briefly, so that a writer on the
// same event loop fills what the connection holds and waits for the reader while the clock
// moves: the outcome does not depend on it, only how much of the writer's waiting the advances
// meet. False when reading failed first.
inline awaitable<bool> readSteadily(tcp::socket& socket, std::size_t total) {
    asio::socket_base::receive_buffer_size buffer;
    socket.get_option(buffer);
    const uint64_t window = 2 * static_cast<uint64_t>(buffer.value());
    uint64_t mark = netio::tcpBytesReceived(socket);
    asio::steady_timer pause(socket.get_executor());
    std::vector<char> piece(1 << 16);
    for (std::size_t got = 0; got < total;) {
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(piece.data(), std::min(piece.size(), total - got)),
            as_tuple(use_awaitable));
        if (ec) co_return false;
        got += n;
        if (netio::tcpBytesReceived(socket) >= mark + window) {
            pause.expires_after(std::chrono::milliseconds(2));
            co_await pause.async_wait(as_tuple(use_awaitable));
            co_await advance(kWithin);
            mark = netio::tcpBytesReceived(socket);
        }
    }
    co_return true;
}

// A TCP socket on 127.0.0.1 as the kernel's table shows it. The table is read in pieces: while
// sockets come and go, one may be missed or shown twice.
struct TcpEntry {
    int64_t localPort = 0;
    int64_t remotePort = 0;
    bool listening = false;
    uint64_t unacknowledged = 0;  // written and not acknowledged by the peer, sent or not yet
    bool owned = false;           // taken by a program: a connection still in a listen queue is not
};
inline std::vector<TcpEntry> tcpTable() {
    std::vector<TcpEntry> entries;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    const auto port = [](const std::string& address) {
        return std::stoll(address.substr(address.find(':') + 1), nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (local.rfind("0100007F:", 0) != 0) continue;
        entries.push_back({port(local), port(remote), state == "0A",
                           std::stoull(queues.substr(0, queues.find(':')), nullptr, 16),
                           inode != "0"});
    }
    return entries;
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
