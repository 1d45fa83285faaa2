// A view's proxy server in-process: start, lookup, time-outs and graceful close. The time-outs
// are reached by advancing the program's clock.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "harness.hpp"
#include "proxy/server.hpp"
#include "upstream/upstream.hpp"

namespace orvo::proxy {
namespace {

using namespace orvo::testing;

class ProxyServer : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings();
        savedUpstream_ = upstream::settings();
    }
    void TearDown() override {
        settings() = saved_;
        upstream::settings() = savedUpstream_;
    }
    // Puts every time-out of the view's server and of its dials out of reach, so that advancing
    // the clock reaches only the one that a test then sets.
    static void onlyTheTimeOutUnderTest() {
        for (auto* d : {&settings().closeTimeout, &settings().readHeaderTimeout,
                        &settings().upstreamWriteTimeout, &settings().clientWriteTimeout,
                        &settings().bodyIdleTimeout, &settings().halfOpenIdle,
                        &upstream::settings().dialTimeout, &upstream::settings().exchangeTimeout}) {
            *d = kNever;
        }
    }
    Settings saved_;
    upstream::Settings savedUpstream_;
    binding::Registry registry;
};

awaitable<tcp::socket> connectTo(int64_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        use_awaitable);
    co_return s;
}

awaitable<std::string> readHead(tcp::socket& s, asio::streambuf& buf) {
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", as_tuple(use_awaitable));
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    co_return head;
}

// Reads until the peer closes (or fails); returns what arrived.
awaitable<std::string> readToEnd(tcp::socket& s, asio::streambuf& buf) {
    co_await asio::async_read(s, buf, as_tuple(use_awaitable));
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    buf.consume(buf.size());
    co_return all;
}

TEST_F(ProxyServer, StartReportsItsPortAndNames) {
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<Server>(ex, "view-1", 0, registry);
        EXPECT_EQ(server->Addr(), "127.0.0.1:0");
        EXPECT_EQ(server->Start(), "");
        EXPECT_GT(server->Port(), 0);
        EXPECT_EQ(server->Addr(), "127.0.0.1:" + std::to_string(server->Port()));
        EXPECT_EQ(server->String(), "view-1@127.0.0.1:" + std::to_string(server->Port()));

        // Another server on the same port fails with the system's reason and closes cleanly.
        auto second = std::make_shared<Server>(ex, "view-2", server->Port(), registry);
        const std::string err = second->Start();
        EXPECT_NE(err.find("ddress already in use"), std::string::npos) << err;
        EXPECT_EQ(co_await second->Close(), "");
        EXPECT_EQ(co_await server->Close(), "");
    });
}

TEST_F(ProxyServer, EveryMethodWithoutBindingGets502) {
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<Server>(ex, "unbound", 0, registry);
        EXPECT_EQ(server->Start(), "");
        for (std::string request :
             {std::string("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n"),
              std::string("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n\r\n")}) {
            auto s = co_await connectTo(server->Port());
            co_await asio::async_write(s, asio::buffer(request), use_awaitable);
            asio::streambuf buf;
            std::string head = co_await readHead(s, buf);
            EXPECT_EQ(head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << head;
            co_await asio::async_read(
                s, buf, asio::transfer_exactly(18 - std::min<std::size_t>(18, buf.size())),
                as_tuple(use_awaitable));
            std::string body(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
            EXPECT_EQ(body, "binding not found\n");
        }
        co_await server->Close();
    });
}

// A request that the unbound view answers with 502 and its 18-byte body; keeps the connection.
const std::string kUnboundGet = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n";

awaitable<std::string> askUnbound(tcp::socket& s) {
    co_await asio::async_write(s, asio::buffer(kUnboundGet), as_tuple(use_awaitable));
    asio::streambuf buf;
    const std::string head = co_await readHead(s, buf);
    co_await asio::async_read(s, buf,
                              asio::transfer_exactly(18 - std::min<std::size_t>(18, buf.size())),
                              as_tuple(use_awaitable));
    co_return head;
}

// Whether the peer has closed `s`, seen by reading what is left until it does.
struct Ending {
    bool done = false;
    std::string got;
};
std::shared_ptr<Ending> watchEnd(std::shared_ptr<tcp::socket> s) {
    auto ending = std::make_shared<Ending>();
    asio::co_spawn(
        s->get_executor(),
        [s, ending]() -> awaitable<void> {
            asio::streambuf buf;
            ending->got = co_await readToEnd(*s, buf);
            ending->done = true;
        },
        asio::detached);
    return ending;
}

TEST_F(ProxyServer, SilentClientIsDroppedAfterTheHeaderTimeOut) {
    onlyTheTimeOutUnderTest();
    settings().readHeaderTimeout = kLimit;
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<Server>(ex, "unbound", 0, registry);
        EXPECT_EQ(server->Start(), "");
        // Two clients that send nothing, and a third whose reply comes once the server serves
        // all three: it takes them in turn, and each waits for its head before the next.
        auto quiet = std::make_shared<tcp::socket>(co_await connectTo(server->Port()));
        auto late = co_await connectTo(server->Port());
        auto third = co_await connectTo(server->Port());
        EXPECT_EQ((co_await askUnbound(third)).rfind("HTTP/1.1 502 ", 0), 0u);
        // A silence shorter than the time-out is not cut...
        co_await advance(kWithin);
        EXPECT_EQ((co_await askUnbound(late)).rfind("HTTP/1.1 502 ", 0), 0u);
        // ...and a client silent all along is dropped once the time-out has passed.
        const auto ending = watchEnd(quiet);
        EXPECT_TRUE(co_await advanceUntil([&] { return ending->done; }, kLimit - kWithin));
        EXPECT_EQ(ending->got, "");
        co_await server->Close();
    });
}

// The time-out counts from the start of each wait for a request head, not from the first one.
TEST_F(ProxyServer, AKeptAliveConnectionGetsTheFullHeaderTimeOutForEachRequest) {
    onlyTheTimeOutUnderTest();
    settings().readHeaderTimeout = kLimit;
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<Server>(ex, "unbound", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto s = co_await connectTo(server->Port());
        for (int i = 0; i < 3; ++i) {
            // Twice a silence shorter than the time-out, longer than it together. The server
            // waits for the next head from before its reply goes out.
            if (i > 0) co_await advance(kWithin);
            EXPECT_EQ((co_await askUnbound(s)).rfind("HTTP/1.1 502 ", 0), 0u) << i;
        }
        // Silent from now on: dropped once one more time-out has passed.
        co_await advance(kLimit);
        asio::streambuf buf;
        EXPECT_EQ(co_await readToEnd(s, buf), "");
        co_await server->Close();
    });
}

TEST_F(ProxyServer, CloseWaitsForRunningRequestsOnlyUntilItsDeadline) {
    onlyTheTimeOutUnderTest();
    settings().closeTimeout = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer origin(ex);
        auto release =
            std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        asio::co_spawn(
            ex,
            [&origin, release]() -> awaitable<void> {
                auto [aec, s] = co_await origin.acceptor.async_accept(as_tuple(use_awaitable));
                asio::streambuf buf;
                co_await readHead(s, buf);
                co_await writeBytes(s,
                                    bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst"));
                co_await release->async_wait(as_tuple(use_awaitable));
                co_await writeBytes(s, bytesOf("-last"));
            },
            asio::detached);

        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto client = co_await connectTo(server->Port());
        std::string get = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                          "/ HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(get), use_awaitable);
        asio::streambuf buf;
        std::string head = co_await readHead(client, buf);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;

        // The request is still streaming: Close waits for it until its deadline, and then gives up
        // without cutting it.
        auto closed = std::make_shared<std::optional<std::string>>();
        asio::co_spawn(ex, server->Close(),
                       [closed](std::exception_ptr, std::string err) { *closed = err; });
        // Close has set its deadline once it has had its turn.
        co_await asio::post(ex, use_awaitable);
        co_await advance(kWithin);
        EXPECT_FALSE(closed->has_value()) << **closed;
        co_await advance(kLimit - kWithin);
        EXPECT_TRUE(co_await advanceUntil([&] { return closed->has_value(); }, {}));
        EXPECT_EQ(closed->value_or("(still closing)"), "context deadline exceeded");
        release->cancel();
        std::string body = co_await readToEnd(client, buf);
        EXPECT_EQ(body, "first-last");
    });
}

// A target that runs `script` on the one connection it accepts. Its connections take little
// data before their reader has to read, so that an upload to one that does not read stalls soon,
// whatever the system's buffer sizes.
std::unique_ptr<ScriptedPeer> startTarget(asio::any_io_executor ex,
                                          std::function<awaitable<void>(tcp::socket&)> script) {
    auto target = std::make_unique<ScriptedPeer>(ex);
    target->acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::co_spawn(
        ex,
        [acceptor = &target->acceptor, script]() -> awaitable<void> {
            auto [aec, s] = co_await acceptor->async_accept(as_tuple(use_awaitable));
            co_await script(s);
        },
        asio::detached);
    return target;
}

awaitable<void> stayOpen(tcp::socket& s) {
    asio::steady_timer forever(s.get_executor(), std::chrono::seconds(30));
    co_await forever.async_wait(as_tuple(use_awaitable));
}

// Sends a POST with a body of `bodySize` bytes through the view's proxy to the target and
// returns what the client received until the proxy closed the connection.
awaitable<std::string> postThrough(int64_t proxyPort, int64_t targetPort, std::size_t bodySize) {
    auto ex = co_await asio::this_coro::executor;
    auto client = std::make_shared<tcp::socket>(co_await connectTo(proxyPort));
    const std::string head =
        "POST http://127.0.0.1:" + std::to_string(targetPort) +
        "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
    // The body goes out on its own while the reply is read, as a browser does.
    asio::co_spawn(
        ex,
        [client, head, bodySize]() -> awaitable<void> {
            auto message = std::make_shared<std::string>(head + std::string(bodySize, 'b'));
            co_await asio::async_write(*client, asio::buffer(*message), as_tuple(use_awaitable));
        },
        asio::detached);
    asio::streambuf buf;
    co_return co_await readToEnd(*client, buf);
}

TEST_F(ProxyServer, AReplyThatComesBeforeTheWholeBodyIsRelayed) {
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync(
        [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto target = startTarget(ex, [](tcp::socket& s) -> awaitable<void> {
                asio::streambuf buf;
                co_await readHead(s, buf);
                // Refuses the upload without reading it, and keeps the connection open.
                co_await writeBytes(
                    s, bytesOf("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig"));
                co_await stayOpen(s);
            });
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            // Far more than the socket buffers hold, so the upload stalls.
            const std::string got = co_await postThrough(server->Port(), target->port(), 16 << 20);
            EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 200);
            EXPECT_EQ(got.substr(got.size() - 3), "big");
            EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
            co_await server->Close();
        },
        std::chrono::seconds(10));
}

// Runs `op` in the background; the result is there once it has ended.
template <class T>
std::shared_ptr<std::optional<T>> inBackground(asio::any_io_executor ex, awaitable<T> op) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(ex, std::move(op),
                   [result](std::exception_ptr, T r) { *result = std::move(r); });
    return result;
}

TEST_F(ProxyServer, AnUpstreamThatStopsReadingTheBodyFailsTheRequest) {
    onlyTheTimeOutUnderTest();
    settings().upstreamWriteTimeout = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync(
        [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto target = startTarget(ex, stayOpen);  // neither reads nor answers
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            const auto reply =
                inBackground(ex, postThrough(server->Port(), target->port(), 16 << 20));
            EXPECT_TRUE(co_await advanceUntil([&] { return reply->has_value(); }, kLimit));
            const std::string got = reply->value_or("");
            EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << got;
            EXPECT_NE(got.find("request upstream failed\n"), std::string::npos) << got;
            co_await server->Close();
        },
        std::chrono::seconds(10));
}

TEST_F(ProxyServer, AnUploadToASlowButSteadyOriginIsNotCutByTheWriteLimit) {
    onlyTheTimeOutUnderTest();
    settings().upstreamWriteTimeout = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    // More than the system's send buffers can hold, so that the slow reading is waited for.
    constexpr std::size_t kUpload = 8 << 20;
    runAsync(
        [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto target = startTarget(ex, [](tcp::socket& s) -> awaitable<void> {
                asio::streambuf buf;
                co_await readHead(s, buf);
                // Slow on the program's clock: many write limits pass while the body comes in.
                if (!co_await readSteadily(s, kUpload - buf.size())) co_return;
                const std::string count = std::to_string(kUpload);
                co_await writeBytes(s, bytesOf("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                                               "Content-Length: " +
                                               std::to_string(count.size()) + "\r\n\r\n" + count));
            });
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            const auto start = netio::Clock::now();
            const std::string got = co_await postThrough(server->Port(), target->port(), kUpload);
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
            EXPECT_EQ(got.substr(got.rfind("\r\n\r\n") + 4), std::to_string(kUpload));
            EXPECT_GT(netio::Clock::now() - start, 4 * kLimit) << "the upload was not slow";
            co_await server->Close();
        },
        std::chrono::seconds(60));
}

TEST_F(ProxyServer, AnUploadThatGoesQuietIsEndedByTheBodyIdleLimit) {
    onlyTheTimeOutUnderTest();
    settings().bodyIdleTimeout = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    struct Case {
        const char* name;
        std::string headers;
        std::vector<std::string> pieces;  // a silence shorter than the limit between two
        bool whole;                       // the body is complete: the target answers it
    };
    const std::vector<Case> cases = {
        {"a length, then silence", "Content-Length: 100\r\n", {"hello"}, false},
        {"chunked, silent within a chunk", "Transfer-Encoding: chunked\r\n", {"5\r\nhel"}, false},
        // Slow, but never quiet for the whole limit.
        {"a length, trickled",
         "Content-Length: 8\r\n",
         {"a", "b", "c", "d", "e", "f", "g", "h"},
         true},
    };
    for (const auto& c : cases) {
        runAsync(
            [&]() -> awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                // Reads the head and then whatever comes until the connection ends, counting it;
                // answers a request whose body has ended.
                auto taken = std::make_shared<std::size_t>(0);
                auto target = startTarget(ex, [taken](tcp::socket& s) -> awaitable<void> {
                    asio::streambuf buf;
                    const std::string head = co_await readHead(s, buf);
                    const std::size_t whole =
                        head.find("Content-Length: 8") != std::string::npos ? 8 : 1 << 20;
                    *taken = buf.size();
                    char piece[4096];
                    while (*taken < whole) {
                        auto [ec, n] = co_await s.async_read_some(asio::buffer(piece),
                                                                  as_tuple(use_awaitable));
                        if (ec) co_return;
                        *taken += n;
                    }
                    co_await writeBytes(s, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                                   "Connection: close\r\n\r\nok"));
                });
                auto server = std::make_shared<Server>(ex, "v", 0, registry);
                EXPECT_EQ(server->Start(), "");
                auto client = co_await connectTo(server->Port());
                const std::string head = "POST http://127.0.0.1:" + std::to_string(target->port()) +
                                         "/ HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n";
                co_await asio::async_write(client, asio::buffer(head), use_awaitable);
                for (const auto& piece : c.pieces) {
                    // The server has the piece, and waits for the next, once it has passed it on.
                    const std::size_t before = *taken;
                    co_await asio::async_write(client, asio::buffer(piece), use_awaitable);
                    EXPECT_TRUE(co_await advanceUntil([&] { return *taken > before; }, {}))
                        << c.name;
                    co_await advance(kWithin);
                }
                if (!c.whole) co_await advance(kLimit - kWithin);
                asio::streambuf buf;
                const std::string got = co_await readToEnd(client, buf);
                if (c.whole) {
                    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << got;
                } else {
                    // Cut in the middle of its body: nothing can be answered.
                    EXPECT_EQ(got, "") << c.name;
                }
                EXPECT_EQ(co_await server->Close(), "") << c.name;
            },
            std::chrono::seconds(10));
    }
}

TEST_F(ProxyServer, AClientThatStopsReadingTheReplyIsDroppedByTheWriteLimit) {
    onlyTheTimeOutUnderTest();
    settings().clientWriteTimeout = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    // Far more than every buffer on the way holds.
    constexpr std::size_t kReply = std::size_t{1} << 30;
    runAsync(
        [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            struct Origin {
                std::size_t sent = 0;
                bool failed = false;
                bool done = false;
            };
            auto origin = std::make_shared<Origin>();
            auto target = startTarget(ex, [origin](tcp::socket& s) -> awaitable<void> {
                asio::streambuf buf;
                co_await readHead(s, buf);
                co_await writeBytes(s, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: " +
                                               std::to_string(kReply) + "\r\n\r\n"));
                const std::vector<char> piece(1 << 16, 'x');
                while (origin->sent < kReply) {
                    auto [ec, n] =
                        co_await asio::async_write(s, asio::buffer(piece), as_tuple(use_awaitable));
                    if (ec) {
                        origin->failed = true;
                        break;
                    }
                    origin->sent += n;
                }
                origin->done = true;
            });
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            tcp::socket client(ex);
            client.open(tcp::v4());
            client.set_option(asio::socket_base::receive_buffer_size(4096));
            co_await client.async_connect(
                tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                              static_cast<unsigned short>(server->Port())),
                use_awaitable);
            const std::string get = "GET http://127.0.0.1:" + std::to_string(target->port()) +
                                    "/ HTTP/1.1\r\nHost: x\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(get), use_awaitable);
            // The client reads nothing, while write limits pass, until the origin's reply has
            // been given up.
            EXPECT_TRUE(co_await advanceUntil([&] { return origin->done; }, kLimit));
            EXPECT_TRUE(origin->failed)
                << "the reply was not cut; the origin sent " << origin->sent;
            asio::streambuf buf;
            const std::string got = co_await readToEnd(client, buf);
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 100);
            EXPECT_LT(got.size(), kReply);
            EXPECT_EQ(co_await server->Close(), "");
        },
        std::chrono::seconds(15));
}

TEST_F(ProxyServer, AChunkedUploadGoesThroughAndTheConnectionStaysOpen) {
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer target(ex);
        std::string uploaded;
        asio::co_spawn(
            ex,
            [&target, &uploaded]() -> awaitable<void> {
                for (int i = 0; i < 2; ++i) {
                    auto [aec, s] = co_await target.acceptor.async_accept(as_tuple(use_awaitable));
                    asio::streambuf buf;
                    const std::string head = co_await readHead(s, buf);
                    if (head.rfind("POST", 0) == 0) {
                        co_await asio::async_read_until(s, buf, "0\r\n\r\n",
                                                        as_tuple(use_awaitable));
                        uploaded = head + std::string(asio::buffers_begin(buf.data()),
                                                      asio::buffers_end(buf.data()));
                    }
                    co_await writeBytes(s,
                                        bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
                }
            },
            asio::detached);
        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto client = co_await connectTo(server->Port());
        const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
        const std::string post = "POST " + url +
                                 " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(post), use_awaitable);
        asio::streambuf buf;
        const std::string first = co_await readHead(client, buf);
        EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
        co_await asio::async_read(client, buf,
                                  asio::transfer_exactly(2 - std::min<std::size_t>(2, buf.size())),
                                  as_tuple(use_awaitable));
        buf.consume(2);
        const std::string get = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(get), use_awaitable);
        EXPECT_EQ((co_await readHead(client, buf)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_NE(uploaded.find("\r\nTransfer-Encoding: chunked\r\n\r\n"), std::string::npos)
            << uploaded;
        EXPECT_NE(uploaded.find("\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), std::string::npos)
            << uploaded;
        co_await server->Close();
    });
}

TEST_F(ProxyServer, CloseLeavesTunnelsAndDropsIdleConnections) {
    // Only Close ends a connection here.
    onlyTheTimeOutUnderTest();
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer target(ex);
        asio::co_spawn(
            ex,
            [&target]() -> awaitable<void> {
                auto [aec, s] = co_await target.acceptor.async_accept(as_tuple(use_awaitable));
                auto data = co_await readExactly(s, 4);
                co_await writeBytes(s, data);
                data = co_await readExactly(s, 4);
                co_await writeBytes(s, data);
            },
            asio::detached);

        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto tunnel = co_await connectTo(server->Port());
        std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target.port()) +
                              " HTTP/1.1\r\nHost: x\r\n\r\nping";
        co_await asio::async_write(tunnel, asio::buffer(connect), use_awaitable);
        asio::streambuf buf;
        EXPECT_EQ(co_await readHead(tunnel, buf), "HTTP/1.1 200 Connection Established\r\n\r\n");
        // The bytes sent right behind the CONNECT arrive at the target.
        auto echoed = co_await readExactly(tunnel, 4 - std::min<std::size_t>(4, buf.size()));
        EXPECT_EQ(buf.size() + echoed.size(), 4u);
        buf.consume(buf.size());

        // A connection that waits for its first request: the server has taken it once it has
        // answered one that came after it, as it takes them in turn.
        auto idle = co_await connectTo(server->Port());
        auto later = co_await connectTo(server->Port());
        const std::string refused = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(later, asio::buffer(refused), use_awaitable);
        asio::streambuf laterBuf;
        EXPECT_EQ((co_await readHead(later, laterBuf)).rfind("HTTP/1.1 502 ", 0), 0u);
        EXPECT_EQ(co_await server->Close(), "");
        asio::streambuf idleBuf;
        EXPECT_EQ(co_await readToEnd(idle, idleBuf), "");

        co_await asio::async_write(tunnel, asio::buffer(std::string("pong")), use_awaitable);
        auto back = co_await readExactly(tunnel, 4);
        EXPECT_EQ(back, bytesOf("pong"));
        // Nothing listens any more.
        tcp::socket late(ex);
        auto [cec] =
            co_await late.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                      static_cast<unsigned short>(server->Port())),
                                        as_tuple(use_awaitable));
        EXPECT_TRUE(cec);
    });
}

// How many connections are being set up to 127.0.0.1:`port` by the kernel's table of TCP sockets,
// the network namespace's own.
std::size_t dialsTo(int64_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char to[16];
    std::snprintf(to, sizeof to, "0100007F:%04X", static_cast<unsigned>(port));
    std::size_t dials = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote == to && state == "02") ++dials;  // SYN_SENT
    }
    return dials;
}

// How many connections wait in the listen queue of `listener` to be accepted.
std::size_t acceptQueue(tcp::acceptor& listener) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listener.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_unacked;
}

TEST_F(ProxyServer, ClientHangingUpAbandonsTheDial) {
    // Dials have no limit of their own here: only the client's hang-up can end one.
    onlyTheTimeOutUnderTest();
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A listener whose listen queue is full drops further SYNs, so a dial to it stalls. Its
        // queue holds one connection, that of a filler that is never accepted.
        tcp::acceptor stalled(ex);
        stalled.open(tcp::v4());
        stalled.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        stalled.listen(0);
        const auto stalledPort = stalled.local_endpoint().port();
        tcp::socket filler(ex);
        filler.open(tcp::v4());
        filler.non_blocking(true);
        // A raw non-blocking connect: Asio's own would wait for it.
        const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), stalledPort);
        (void)::connect(filler.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
        EXPECT_TRUE(co_await advanceUntil([&] { return acceptQueue(stalled) == 1; }, {}));

        registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
        const std::string target = "127.0.0.1:" + std::to_string(stalledPort);
        for (const std::string& request :
             {"CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\n",
              "GET http://" + target + "/ HTTP/1.1\r\nHost: x\r\n\r\n"}) {
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            auto client = co_await connectTo(server->Port());
            co_await asio::async_write(client, asio::buffer(request), use_awaitable);
            EXPECT_TRUE(co_await advanceUntil([&] { return dialsTo(stalledPort) == 1; }, {}))
                << request << ": no dial";
            client.close();
            // The dial ends with its client, when the watch for hang-ups next looks.
            EXPECT_TRUE(co_await advanceUntil([&] { return dialsTo(stalledPort) == 0; },
                                              HangUpWatch::kInterval))
                << request << ": the dial went on";
            EXPECT_EQ(co_await server->Close(), "") << request;
        }
    });
}

// Opens a tunnel through the view to the target and half-closes it from the client's side; the
// target's end of it, once the half-close has reached it: from then on only the way back is
// left.
struct HalfOpen {
    tcp::socket client;
    tcp::socket target;
};
awaitable<HalfOpen> halfOpenTunnel(int64_t viewPort, ScriptedPeer& target) {
    auto client = co_await connectTo(viewPort);
    const std::string connect =
        "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(connect), use_awaitable);
    asio::streambuf buf;
    EXPECT_EQ(co_await readHead(client, buf), "HTTP/1.1 200 Connection Established\r\n\r\n");
    auto [aec, far] = co_await target.acceptor.async_accept(as_tuple(use_awaitable));
    EXPECT_FALSE(aec) << aec.message();
    client.shutdown(tcp::socket::shutdown_send);
    asio::streambuf in;
    EXPECT_EQ(co_await readToEnd(far, in), "");
    co_return HalfOpen{std::move(client), std::move(far)};
}

TEST_F(ProxyServer, AHalfOpenTunnelEndsWhenItsOtherSideStaysSilent) {
    onlyTheTimeOutUnderTest();
    settings().halfOpenIdle = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer target(ex);
        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        // The target neither answers nor closes: the tunnel closes by itself.
        auto tunnel = co_await halfOpenTunnel(server->Port(), target);
        co_await advance(kLimit);
        asio::streambuf buf;
        EXPECT_EQ(co_await readToEnd(tunnel.client, buf), "");
        co_await server->Close();
    });
}

TEST_F(ProxyServer, AHalfOpenTunnelStaysWhileItsOtherSideCarriesData) {
    onlyTheTimeOutUnderTest();
    settings().halfOpenIdle = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer target(ex);
        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto tunnel = co_await halfOpenTunnel(server->Port(), target);
        // The target sends a byte at a time, each followed by a silence shorter than the limit,
        // several limits in all; then it closes.
        constexpr int kPieces = 5;
        for (int i = 0; i < kPieces; ++i) {
            co_await writeBytes(tunnel.target, B('x'));
            EXPECT_EQ(co_await readExactly(tunnel.client, 1), B('x')) << i;
            co_await advance(kWithin);
        }
        tunnel.target.close();
        asio::streambuf buf;
        EXPECT_EQ(co_await readToEnd(tunnel.client, buf), "");
        co_await server->Close();
    });
}

// The idle limit of a half-open tunnel runs from the last byte carried, not from the last time it
// was looked at: the tunnel closes one limit after it, late by a small part of the limit at most,
// and never sooner.
TEST_F(ProxyServer, AHalfOpenTunnelClosesOneLimitAfterItsLastData) {
    onlyTheTimeOutUnderTest();
    settings().halfOpenIdle = kLimit;
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    struct Case {
        const char* what;
        bool dataHalfway;
    } cases[] = {{"silent from the half-close on", false}, {"a byte halfway", true}};
    for (const auto& c : cases) {
        runAsync([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            ScriptedPeer target(ex);
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            auto tunnel = co_await halfOpenTunnel(server->Port(), target);
            auto client = std::make_shared<tcp::socket>(std::move(tunnel.client));
            // What the tunnel has carried to the client has all been acknowledged: its count of
            // bytes moved stays as it is until the target sends more.
            const auto viewPort = server->Port();
            const auto clientPort = client->local_endpoint().port();
            const auto carried = [&] {
                for (const auto& e : tcpTable()) {
                    if (e.localPort == viewPort && e.remotePort == clientPort) {
                        return e.unacknowledged == 0;
                    }
                }
                return false;
            };
            EXPECT_TRUE(co_await settle(carried)) << c.what;
            auto lastData = netio::Clock::now();
            if (c.dataHalfway) {
                co_await walkTo(lastData + kLimit / 2);
                co_await writeBytes(tunnel.target, B('x'));
                EXPECT_EQ(co_await readExactly(*client, 1), B('x')) << c.what;
                EXPECT_TRUE(co_await settle(carried)) << c.what;
                lastData = netio::Clock::now();
            }
            const auto ending = watchEnd(client);
            co_await walkTo(lastData + kLimit * 98 / 100);
            EXPECT_FALSE(ending->done) << c.what << ": closed before its limit";
            co_await walkTo(lastData + kLimit * 110 / 100);
            EXPECT_TRUE(co_await settle([&] { return ending->done; }))
                << c.what << ": not closed a tenth of a limit after its limit";
            client->close();
            co_await server->Close();
        });
    }
}

TEST_F(ProxyServer, APlainRequestToAPortNobodyListensOnGets502) {
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int64_t closedPort = 0;
        {
            ScriptedPeer gone(ex);
            closedPort = gone.port();
        }
        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto client = co_await connectTo(server->Port());
        const std::string get =
            "GET http://127.0.0.1:" + std::to_string(closedPort) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(get), use_awaitable);
        asio::streambuf buf;
        EXPECT_EQ((co_await readHead(client, buf)).rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
        co_await server->Close();
    });
}

}  // namespace
}  // namespace orvo::proxy
