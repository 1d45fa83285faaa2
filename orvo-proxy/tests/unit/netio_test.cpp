// The byte-stream helpers: gathered buffers, and reads and writes that never wait.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "harness.hpp"
#include "netio/any_stream.hpp"
#include "netio/async_mutex.hpp"
#include "netio/deadline.hpp"
#include "netio/dial.hpp"
#include "netio/own_listeners.hpp"

namespace orvo::netio {
namespace {

using namespace orvo::testing;

TEST(ConstBuffers, ConsumeDropsWholeAndPartialBuffers) {
    const std::string a = "abc", b = "de", c = "fghi";
    struct Case {
        std::size_t consumed;
        std::string left;
    } cases[] = {{0, "abcdefghi"}, {1, "bcdefghi"}, {3, "defghi"}, {4, "efghi"},
                 {5, "fghi"},      {8, "i"},        {9, ""},       {20, ""}};
    for (const auto& k : cases) {
        ConstBuffers buffers;
        buffers.add(asio::buffer(a));
        buffers.add(asio::buffer(std::string_view()));  // empty ones are not kept
        buffers.add(asio::buffer(b));
        buffers.add(asio::buffer(c));
        EXPECT_EQ(buffers.count, 3u);
        buffers.consume(k.consumed);
        std::string left;
        for (const auto& piece : buffers)
            left.append(static_cast<const char*>(piece.data()), piece.size());
        EXPECT_EQ(left, k.left) << k.consumed;
        EXPECT_EQ(buffers.size(), k.left.size()) << k.consumed;
    }
}

TEST(AnyStream, ReadsAndWritesNowWithoutWaiting) {
    runAsync([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer peer(ex);
        auto client = co_await dialTCP("127.0.0.1", peer.port(), std::nullopt, nullptr);
        EXPECT_TRUE(client.conn) << client.err;
        auto [aec, server] = co_await peer.acceptor.async_accept(as_tuple(use_awaitable));
        auto stream = makeTcpStream(std::move(server));

        // Nothing there yet: no wait, no bytes.
        char in[16];
        error_code ec;
        EXPECT_EQ(stream->readNow(asio::buffer(in), ec), 0u);
        EXPECT_EQ(ec, asio::error::would_block);

        // Bytes read ahead by a parser come first.
        stream->prependUnread("ab");
        ec = {};
        EXPECT_EQ(stream->readNow(asio::buffer(in, 1), ec), 1u);
        EXPECT_FALSE(ec);
        EXPECT_EQ(in[0], 'a');

        // A small write goes out at once; the same through the deadline-guarded write.
        ConstBuffers out;
        const std::string hello = "hello";
        out.add(asio::buffer(hello));
        EXPECT_EQ(client.conn->writeNow(out, ec), hello.size());
        EXPECT_FALSE(ec);
        EXPECT_FALSE(co_await writeWithin(*client.conn, out, std::chrono::seconds(1)));

        // The rest of the prefix, then what arrived, as it arrives.
        std::string seen;
        for (int i = 0; i < 1000 && seen.size() < 11; ++i) {
            ec = {};
            const std::size_t n = stream->readNow(asio::buffer(in), ec);
            seen.append(in, n);
            if (n == 0) co_await asio::post(ex, use_awaitable);
        }
        EXPECT_EQ(seen, "bhellohello");
        client.conn->close();
    });
}

TEST(Dial, RefusesThisProgramsOwnListenersHoweverTheAddressIsWritten) {
    runAsync([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer own(ex);
        ScriptedPeer other(ex);
        {
            OwnListener registered(static_cast<uint16_t>(own.port()));
            // Numbers that only the resolver reads as loopback, and literal forms of it.
            for (const char* host : {"127.0.0.1", "127.1", "2130706433", "0", "0.0.0.0",
                                     "127.0.0.2", "::ffff:127.0.0.1", "::1"}) {
                auto d = co_await dialTCP(host, own.port(), std::chrono::seconds(5), nullptr);
                EXPECT_FALSE(d.conn) << host;
                EXPECT_TRUE(d.ownListener) << host << ": " << d.err;
            }
            // Another port on the same address is dialled as usual.
            auto d = co_await dialTCP("127.1", other.port(), std::chrono::seconds(5), nullptr);
            EXPECT_TRUE(d.conn) << d.err;
            EXPECT_FALSE(d.ownListener);
        }
        // Once the listener is gone, its port is an ordinary one again.
        auto d = co_await dialTCP("127.1", own.port(), std::chrono::seconds(5), nullptr);
        EXPECT_TRUE(d.conn) << d.err;
        EXPECT_FALSE(isOwnPort(own.port()));
    });
}

TEST(KeyedAsyncMutex, HoldersOfOneKeyTakeTurnsAndOtherKeysDoNotWait) {
    runAsync([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        KeyedAsyncMutex locks;
        std::vector<std::string> order;
        auto first = std::make_optional(co_await locks.lock("a"));
        const auto take = [&](std::string key, std::string name) -> awaitable<void> {
            auto held = co_await locks.lock(key);
            order.push_back(name);
        };
        asio::co_spawn(ex, take("a", "second holder of a"), asio::detached);
        asio::co_spawn(ex, take("b", "holder of b"), asio::detached);
        for (int i = 0; i < 10; ++i) co_await asio::post(ex, use_awaitable);
        EXPECT_EQ(order, std::vector<std::string>{"holder of b"});
        EXPECT_EQ(locks.size(), 1u);  // "a", held and awaited; "b" is gone with its holder
        first.reset();
        for (int i = 0; i < 10 && order.size() < 2; ++i) co_await asio::post(ex, use_awaitable);
        EXPECT_EQ(order, (std::vector<std::string>{"holder of b", "second holder of a"}));
        EXPECT_EQ(locks.size(), 0u);
    });
}

// A connection with small buffers at both ends, whatever the system's defaults, so that a write
// to it has to wait for its reader almost from the start.
struct TightConnection {
    StreamPtr writer;
    tcp::socket reader;
};
awaitable<TightConnection> tightConnection() {
    ScriptedPeer peer(co_await asio::this_coro::executor);
    peer.acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    auto writer = co_await dialTCP("127.0.0.1", peer.port(), std::nullopt, nullptr);
    EXPECT_TRUE(writer.conn) << writer.err;
    writer.conn->lowest_layer().set_option(asio::socket_base::send_buffer_size(4096));
    auto [aec, reader] = co_await peer.acceptor.async_accept(as_tuple(use_awaitable));
    EXPECT_FALSE(aec) << aec.message();
    co_return TightConnection{std::move(writer.conn), std::move(reader)};
}

// The limit of writeWithin is on progress: a reader that takes the bytes slowly but steadily is
// waited for however long the whole write takes, and one that stops taking them fails it.
TEST(WriteWithin, TheLimitIsOnProgressNotOnTheWholeWrite) {
    constexpr std::size_t kPayload = 1 << 20;
    struct Case {
        const char* what;
        bool reads;
    } cases[] = {{"slow but steady reader", true}, {"reader that stops", false}};
    for (const auto& c : cases) {
        runAsync([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto tight = co_await tightConnection();
            auto& writer = tight.writer;
            // Shared with the reading coroutine, which may run once more after this body ends.
            struct Reader {
                tcp::socket socket;
                bool writing = true;
            };
            auto reader = std::make_shared<Reader>(Reader{std::move(tight.reader)});
            asio::co_spawn(
                ex,
                [reader, reads = c.reads]() -> awaitable<void> {
                    if (reads) {
                        // Slow on the program's clock: many limits pass while the payload comes.
                        co_await readSteadily(reader->socket, kPayload);
                    } else {
                        // Takes nothing while limits pass.
                        co_await advanceUntil([reader] { return !reader->writing; }, kLimit);
                    }
                },
                asio::detached);
            const std::string payload(kPayload, 'p');
            ConstBuffers out;
            out.add(asio::buffer(payload));
            const auto start = Clock::now();
            const error_code ec = co_await writeWithin(*writer, out, kLimit);
            const auto took = Clock::now() - start;
            reader->writing = false;
            if (c.reads) {
                EXPECT_FALSE(ec) << c.what << ": " << ec.message();
                EXPECT_GT(took, 2 * kLimit) << c.what << ": the write was not slowed down";
            } else {
                EXPECT_EQ(ec, asio::error::timed_out) << c.what << ": " << ec.message();
            }
            writer->close();
            reader->socket.close();
        });
    }
}

// The limit of writeWithin runs from the last progress, not from the last time it was looked at:
// a peer that takes nothing more ends the write one limit after it last took bytes, late by a
// small part of the limit at most, and never sooner.
TEST(WriteWithin, TheLimitEndsOneLimitAfterTheLastProgress) {
    struct Case {
        const char* what;
        bool takesSomeHalfway;
    } cases[] = {{"peer that takes nothing", false}, {"peer that takes some halfway", true}};
    for (const auto& c : cases) {
        runAsync([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto tight = co_await tightConnection();
            auto& writer = tight.writer;
            tcp::socket& writerSocket = writer->lowest_layer();
            tcp::socket& reader = tight.reader;
            struct Outcome {
                std::optional<error_code> ec;
                Clock::time_point at;
            };
            auto outcome = std::make_shared<Outcome>();
            auto payload = std::make_shared<std::string>(std::size_t{1} << 20, 'p');
            asio::co_spawn(
                ex,
                [&writer, outcome, payload]() -> awaitable<void> {
                    ConstBuffers out;
                    out.add(asio::buffer(*payload));
                    outcome->ec = co_await writeWithin(*writer, out, kLimit);
                    outcome->at = Clock::now();
                },
                asio::detached);
            // The progress as the peer's acknowledgements show it, looked at every hundredth of a
            // limit: when it last changed, at the latest.
            uint64_t acked = tcpBytesAcked(writerSocket);
            auto lastProgress = Clock::now();
            const auto walkUntil = [&](Clock::time_point to) -> awaitable<void> {
                while (Clock::now() < to && !outcome->ec) {
                    co_await advance(kLimit / 100);
                    if (const uint64_t now = tcpBytesAcked(writerSocket); now != acked) {
                        acked = now;
                        lastProgress = Clock::now();
                    }
                }
            };
            if (c.takesSomeHalfway) {
                co_await walkUntil(lastProgress + kLimit / 2);
                EXPECT_FALSE(outcome->ec) << c.what;
                // Takes what has come; the writer's kernel sends more.
                std::vector<char> sink(1 << 16);
                error_code rec;
                reader.non_blocking(true);
                EXPECT_GT(reader.read_some(asio::buffer(sink), rec), 0u) << c.what;
                const uint64_t before = acked;
                EXPECT_TRUE(co_await settle([&] { return tcpBytesAcked(writerSocket) > before; }))
                    << c.what;
            }
            co_await walkUntil(Clock::time_point::max());
            EXPECT_EQ(outcome->ec.value_or(error_code{}), asio::error::timed_out) << c.what;
            const auto after = outcome->at - lastProgress;
            EXPECT_GE(after, kLimit * 99 / 100) << c.what << ": ended before its limit";
            EXPECT_LE(after, kLimit * 110 / 100)
                << c.what << ": not ended a tenth of a limit after its limit";
            // The write ends before the connection goes, whatever happened.
            writer->close();
            co_await settle([&] { return outcome->ec.has_value(); });
            reader.close();
        });
    }
}

}  // namespace
}  // namespace orvo::netio
