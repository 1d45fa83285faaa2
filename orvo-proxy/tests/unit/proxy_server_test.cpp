// A view's proxy server in-process: start, lookup, header time-out and graceful close, with the
// durations shortened through the test settings.
#include <sys/socket.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "harness.hpp"
#include "proxy/server.hpp"

namespace orvo::proxy {
namespace {

using namespace orvo::testing;

class ProxyServer : public ::testing::Test {
protected:
    void SetUp() override { saved_ = settings(); }
    void TearDown() override { settings() = saved_; }
    Settings saved_;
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

awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_tuple(use_awaitable));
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

TEST_F(ProxyServer, SilentClientIsDroppedAfterTheHeaderTimeOut) {
    settings().readHeaderTimeout = std::chrono::milliseconds(100);
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto s = co_await connectTo(server->Port());
        auto started = std::chrono::steady_clock::now();
        asio::streambuf buf;
        co_await readToEnd(s, buf);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
        co_await server->Close();
    });
}

// The time-out counts from the start of each wait for a request head, not from the first one.
TEST_F(ProxyServer, AKeptAliveConnectionGetsTheFullHeaderTimeOutForEachRequest) {
    settings().readHeaderTimeout = std::chrono::milliseconds(400);
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<Server>(ex, "unbound", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto s = co_await connectTo(server->Port());
        const std::string get = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::streambuf buf;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            // Twice 250 ms of silence: more than one time-out in all, less than one each time.
            if (i > 0) co_await pause(std::chrono::milliseconds(250));
            co_await asio::async_write(s, asio::buffer(get), use_awaitable);
            EXPECT_EQ((co_await readHead(s, buf)).rfind("HTTP/1.1 502 ", 0), 0u) << i;
            co_await asio::async_read(
                s, buf, asio::transfer_exactly(18 - std::min<std::size_t>(18, buf.size())),
                as_tuple(use_awaitable));
            buf.consume(buf.size());
        }
        // Silent from now on: dropped after one more time-out.
        co_await readToEnd(s, buf);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(850));
        co_await server->Close();
    });
}

TEST_F(ProxyServer, CloseWaitsForRunningRequestsOnlyUntilItsDeadline) {
    settings().closeTimeout = std::chrono::milliseconds(150);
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

        // The request is still streaming: Close gives up after its deadline without cutting it.
        EXPECT_EQ(co_await server->Close(), "context deadline exceeded");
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

TEST_F(ProxyServer, AnUpstreamThatStopsReadingTheBodyFailsTheRequest) {
    settings().upstreamWriteTimeout = std::chrono::milliseconds(200);
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync(
        [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto target = startTarget(ex, stayOpen);  // neither reads nor answers
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            const std::string got = co_await postThrough(server->Port(), target->port(), 16 << 20);
            EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << got;
            EXPECT_NE(got.find("request upstream failed\n"), std::string::npos) << got;
            co_await server->Close();
        },
        std::chrono::seconds(10));
}

TEST_F(ProxyServer, AnUploadToASlowButSteadyOriginIsNotCutByTheWriteLimit) {
    // 64 KiB at the slow rate below take far longer than this; a few KiB take far less.
    settings().upstreamWriteTimeout = std::chrono::milliseconds(500);
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    // More than the system's send buffers can hold, so that the slow reading is waited for.
    constexpr std::size_t kUpload = 8 << 20;
    runAsync(
        [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto target = startTarget(ex, [](tcp::socket& s) -> awaitable<void> {
                asio::streambuf buf;
                co_await readHead(s, buf);
                std::size_t got = buf.size();
                std::vector<char> piece(4096);
                // A slow start (4 KiB every 50 ms for two seconds), then at full speed.
                for (int i = 0; i < 40 && got < kUpload; ++i) {
                    co_await pause(std::chrono::milliseconds(50));
                    auto [ec, n] =
                        co_await s.async_read_some(asio::buffer(piece), as_tuple(use_awaitable));
                    if (ec) co_return;
                    got += n;
                }
                piece.resize(1 << 16);
                while (got < kUpload) {
                    auto [ec, n] =
                        co_await s.async_read_some(asio::buffer(piece), as_tuple(use_awaitable));
                    if (ec) co_return;
                    got += n;
                }
                const std::string count = std::to_string(got);
                co_await writeBytes(s, bytesOf("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                                               "Content-Length: " +
                                               std::to_string(count.size()) + "\r\n\r\n" + count));
            });
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            const std::string got = co_await postThrough(server->Port(), target->port(), kUpload);
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
            EXPECT_EQ(got.substr(got.rfind("\r\n\r\n") + 4), std::to_string(kUpload));
            co_await server->Close();
        },
        std::chrono::seconds(60));
}

// Reads until the peer closes, or until `limit` has passed; the second is false when the peer did
// not close in time.
awaitable<std::pair<std::string, bool>> readToEndWithin(tcp::socket& s,
                                                        std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto closedInTime = std::make_shared<bool>(true);
    asio::steady_timer giveUp(ex, limit);
    giveUp.async_wait([&s, closedInTime](const boost::system::error_code& ec) {
        if (ec) return;
        *closedInTime = false;
        s.close();
    });
    asio::streambuf buf;
    std::string got = co_await readToEnd(s, buf);
    giveUp.cancel();
    co_return std::make_pair(got, *closedInTime);
}

TEST_F(ProxyServer, AnUploadThatGoesQuietIsEndedByTheBodyIdleLimit) {
    // Six times the pause between two pieces of the trickled body.
    settings().bodyIdleTimeout = std::chrono::milliseconds(600);
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    struct Case {
        const char* name;
        std::string headers;
        std::vector<std::string> pieces;  // sent 100 ms apart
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
                // Reads the head and then whatever comes until the connection ends; answers a
                // request whose body has ended.
                auto target = startTarget(ex, [](tcp::socket& s) -> awaitable<void> {
                    asio::streambuf buf;
                    const std::string head = co_await readHead(s, buf);
                    const auto got = co_await asio::async_read(
                        s, buf,
                        asio::transfer_exactly(head.find("Content-Length: 8") != std::string::npos
                                                   ? 8 - std::min<std::size_t>(8, buf.size())
                                                   : std::size_t{1} << 20),
                        as_tuple(use_awaitable));
                    if (std::get<0>(got)) co_return;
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
                    co_await asio::async_write(client, asio::buffer(piece), use_awaitable);
                    co_await pause(std::chrono::milliseconds(100));
                }
                const auto [got, closed] =
                    co_await readToEndWithin(client, std::chrono::milliseconds(3000));
                EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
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
    settings().clientWriteTimeout = std::chrono::milliseconds(200);
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    // Far more than every buffer on the way holds.
    constexpr std::size_t kReply = std::size_t{1} << 30;
    runAsync(
        [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto originCut =
                std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
            auto originSent = std::make_shared<std::size_t>(0);
            auto originFailed = std::make_shared<bool>(false);
            auto target = startTarget(
                ex, [originCut, originSent, originFailed](tcp::socket& s) -> awaitable<void> {
                    asio::streambuf buf;
                    co_await readHead(s, buf);
                    co_await writeBytes(s, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                   std::to_string(kReply) + "\r\n\r\n"));
                    const std::vector<char> piece(1 << 16, 'x');
                    while (*originSent < kReply) {
                        auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece),
                                                                  as_tuple(use_awaitable));
                        if (ec) {
                            *originFailed = true;
                            break;
                        }
                        *originSent += n;
                    }
                    originCut->cancel();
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
            // The client reads nothing until the origin's reply has been given up.
            asio::steady_timer bound(ex, std::chrono::seconds(5));
            bound.async_wait([originCut](const boost::system::error_code& ec) {
                if (!ec) originCut->cancel();
            });
            co_await originCut->async_wait(as_tuple(use_awaitable));
            bound.cancel();
            EXPECT_TRUE(*originFailed) << "the reply was not cut; the origin sent " << *originSent;
            const auto [got, closed] =
                co_await readToEndWithin(client, std::chrono::milliseconds(3000));
            EXPECT_TRUE(closed) << "the client connection stayed open";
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

        auto idle = co_await connectTo(server->Port());
        co_await pause(std::chrono::milliseconds(20));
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

TEST_F(ProxyServer, ClientHangingUpAbandonsTheDial) {
    // A listener whose one-slot backlog is full drops further SYNs, so a dial to it stalls.
    settings().closeTimeout = std::chrono::seconds(2);
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor stalled(ex);
        stalled.open(tcp::v4());
        stalled.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        stalled.listen(0);
        const auto stalledPort = stalled.local_endpoint().port();
        std::vector<tcp::socket> fillers;
        for (int i = 0; i < 3; ++i) {
            fillers.emplace_back(ex);
            fillers.back().open(tcp::v4());
            fillers.back().non_blocking(true);
            // A raw non-blocking connect: Asio's own would wait for the stalled ones.
            const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), stalledPort);
            (void)::connect(fillers.back().native_handle(), to.data(),
                            static_cast<socklen_t>(to.size()));
        }
        co_await pause(std::chrono::milliseconds(50));

        registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
        const std::string target = "127.0.0.1:" + std::to_string(stalledPort);
        for (const std::string& request :
             {"CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\n",
              "GET http://" + target + "/ HTTP/1.1\r\nHost: x\r\n\r\n"}) {
            auto server = std::make_shared<Server>(ex, "v", 0, registry);
            EXPECT_EQ(server->Start(), "");
            auto client = co_await connectTo(server->Port());
            co_await asio::async_write(client, asio::buffer(request), use_awaitable);
            co_await pause(std::chrono::milliseconds(100));
            client.close();
            co_await pause(std::chrono::milliseconds(100));
            // Nothing is left running: the dial ended with its client, well before any 10 s.
            auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(co_await server->Close(), "") << request;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        }
    });
}

// Opens a tunnel through the view to the target and half-closes it from the client's side.
awaitable<tcp::socket> halfClosedTunnel(int64_t viewPort, int64_t targetPort) {
    auto client = co_await connectTo(viewPort);
    const std::string connect =
        "CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(connect), use_awaitable);
    asio::streambuf buf;
    EXPECT_EQ(co_await readHead(client, buf), "HTTP/1.1 200 Connection Established\r\n\r\n");
    client.shutdown(tcp::socket::shutdown_send);
    co_return client;
}

TEST_F(ProxyServer, AHalfOpenTunnelEndsWhenItsOtherSideStaysSilent) {
    settings().halfOpenIdle = std::chrono::milliseconds(200);
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Accepts, then neither answers nor closes.
        ScriptedPeer target(ex);
        tcp::socket held(ex);
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                auto [aec, s] = co_await target.acceptor.async_accept(as_tuple(use_awaitable));
                held = std::move(s);
            },
            asio::detached);
        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto client = co_await halfClosedTunnel(server->Port(), target.port());
        // The client's end reaches the target, and then the tunnel closes by itself.
        asio::streambuf buf;
        EXPECT_EQ(co_await readToEnd(client, buf), "");
        EXPECT_EQ(co_await readToEnd(held, buf), "");
        co_await server->Close();
    });
}

TEST_F(ProxyServer, AHalfOpenTunnelStaysWhileItsOtherSideCarriesData) {
    settings().halfOpenIdle = std::chrono::seconds(1);
    registry.Upsert({"v", 0, {"direct", "", 0, "", ""}});
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Answers the client's end with a byte every 50 ms, 1.5 s in all, then closes.
        constexpr int kPieces = 30;
        ScriptedPeer target(ex);
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                auto [aec, s] = co_await target.acceptor.async_accept(as_tuple(use_awaitable));
                asio::streambuf in;
                co_await readToEnd(s, in);
                for (int i = 0; i < kPieces; ++i) {
                    co_await writeBytes(s, B('x'));
                    co_await pause(std::chrono::milliseconds(50));
                }
            },
            asio::detached);
        auto server = std::make_shared<Server>(ex, "v", 0, registry);
        EXPECT_EQ(server->Start(), "");
        auto client = co_await halfClosedTunnel(server->Port(), target.port());
        asio::streambuf buf;
        EXPECT_EQ(co_await readToEnd(client, buf), std::string(kPieces, 'x'));
        co_await server->Close();
    });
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
