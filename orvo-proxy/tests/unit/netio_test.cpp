// The byte-stream helpers: gathered buffers, and reads and writes that never wait.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "harness.hpp"
#include "netio/any_stream.hpp"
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

}  // namespace
}  // namespace orvo::netio
