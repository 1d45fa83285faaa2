// The control API under its cap on connections: whatever clients without the token do, the host
// with it is answered at once.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/json.hpp"
#include "control/server.hpp"
#include "harness.hpp"
#include "httpserver/server.hpp"
#include "proxy/server.hpp"

namespace orvo::control {
namespace {

using namespace orvo::testing;
using netio::error_code;

constexpr std::string_view kToken = "t0ken";

// A port that nothing listens on now.
int64_t freePort(asio::any_io_executor ex) {
    tcp::acceptor probe(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

awaitable<std::optional<tcp::socket>> tryConnect(int64_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(s);
}

std::string request(int64_t port, const std::string& line, std::string_view token = {},
                    const std::string& extra = {}) {
    std::string text = line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + std::string(token) + "\r\n";
    return text + extra + "\r\n";
}

// The status of the reply to what was sent on `s`, body read; 0 when the connection failed or
// closed first.
awaitable<int> replyStatus(tcp::socket& s) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", as_tuple(use_awaitable));
    if (ec) co_return 0;
    const std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    int status = 0;
    std::size_t length = 0;
    std::sscanf(head.c_str(), "HTTP/1.1 %d", &status);
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
    }
    if (buf.size() < length) {
        auto [bec, bn] = co_await asio::async_read(
            s, buf, asio::transfer_exactly(length - buf.size()), as_tuple(use_awaitable));
        if (bec) co_return 0;
    }
    co_return status;
}

// One exchange on a new connection: the status (0: refused or closed) and the real time it took.
struct Answer {
    int status = 0;
    std::chrono::milliseconds took{};
};
awaitable<Answer> ask(int64_t port, const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    Answer answer;
    if (auto s = co_await tryConnect(port)) {
        co_await asio::async_write(*s, asio::buffer(text), as_tuple(use_awaitable));
        answer.status = co_await replyStatus(*s);
    }
    answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    co_return answer;
}

// How many connections the program holds on port `port`, each counted once.
std::size_t heldConnections(int64_t port) {
    std::set<int64_t> peers;
    for (const auto& e : tcpTable()) {
        if (e.localPort == port && !e.listening && e.owned) peers.insert(e.remotePort);
    }
    return peers.size();
}

// Whether the program has taken the connection from port `from` to its port `to` off the listen
// queue.
bool accepted(int64_t to, int64_t from) {
    for (const auto& e : tcpTable()) {
        if (e.localPort == to && e.remotePort == from) return e.owned;
    }
    return false;
}

// A client without the token that pipelines many requests and reads the replies slowly, through
// a small receive buffer and small segments, so that the broker soon has more to write than the
// connection takes: it is then in the middle of writing to it for as long as the client likes.
struct Pipeliner {
    explicit Pipeliner(asio::any_io_executor ex) : socket(ex), pause(ex) {}
    tcp::socket socket;
    asio::steady_timer pause;
    std::size_t requests = 0;
    std::size_t leastAnswer = 0;  // the size of the shortest reply it can get
    bool closed = false;
};
constexpr std::size_t kPipelined = 8000;

awaitable<void> runPipeliner(std::shared_ptr<Pipeliner> p, int64_t port, std::string requests) {
    tcp::socket& s = p->socket;
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    const int segment = 536;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    auto [cec] = co_await s.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        as_tuple(use_awaitable));
    if (cec) {
        p->closed = true;
        co_return;
    }
    asio::co_spawn(
        s.get_executor(),
        [p, requests = std::move(requests)]() -> awaitable<void> {
            co_await asio::async_write(p->socket, asio::buffer(requests), as_tuple(use_awaitable));
        },
        asio::detached);
    // A kilobyte every 20 ms.
    std::vector<char> piece(1024);
    for (;;) {
        p->pause.expires_after(std::chrono::milliseconds(20));
        co_await p->pause.async_wait(as_tuple(use_awaitable));
        auto [rec, n] = co_await s.async_read_some(asio::buffer(piece), as_tuple(use_awaitable));
        if (rec) break;
    }
    p->closed = true;
}

// The reply to a request that the API answers without the token, at its shortest.
std::size_t leastAnswer(bool health) {
    const std::vector<httpserver::Header> json{{"Content-Type", "application/json"}};
    return health
               ? httpserver::formatResponse(11, 200, json, healthJSON(0, 0, "0.1.0"), false).size()
               : httpserver::formatResponse(11, 401, json,
                                            errorJSON("unauthorized", "unauthorized"), false)
                     .size();
}

// What the clients without the token do beside the pipeliners.
enum class Others { none, silent, halfHeads, idleKeptAlive, flood };

struct Attack {
    std::vector<std::shared_ptr<Pipeliner>> pipeliners;
    std::vector<std::shared_ptr<tcp::socket>> others;
    bool flooding = false;
    std::size_t flooded = 0;
};

// Opens connections for as long as `attack->flooding`, ten every 5 ms, each sending half a head;
// it keeps the last few open.
awaitable<void> flood(std::shared_ptr<Attack> attack, int64_t port) {
    std::deque<tcp::socket> open;
    const std::string half = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port);
    asio::steady_timer pace(co_await asio::this_coro::executor);
    while (attack->flooding && attack->flooded < 20000) {
        pace.expires_after(std::chrono::milliseconds(5));
        for (int i = 0; i < 10; ++i) {
            if (auto s = co_await tryConnect(port)) {
                co_await asio::async_write(*s, asio::buffer(half), as_tuple(use_awaitable));
                open.push_back(std::move(*s));
                ++attack->flooded;
            }
            if (open.size() > 32) open.pop_front();
        }
        co_await pace.async_wait(as_tuple(use_awaitable));
    }
}

// The control API on an event loop and a thread of its own, as in the program, so that the
// work of the test's clients takes nothing of its time.
class ApiThread {
public:
    ApiThread() : port_(freePort(io_.get_executor())) {
        api_ = Server::NewServer(io_.get_executor(), "127.0.0.1:" + std::to_string(port_),
                                 std::string(kToken), "0.1.0");
        asio::co_spawn(io_, api_->Start(), asio::detached);
        // Listening before the test begins.
        io_.poll();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ApiThread() {
        asio::co_spawn(
            io_,
            [api = api_]() -> awaitable<void> {
                co_await api->Shutdown(netio::Clock::now() + std::chrono::seconds(3));
            },
            [this](std::exception_ptr) { io_.stop(); });
        thread_.join();
    }
    int64_t port() const { return port_; }
    // The connections the API holds, counted on its own thread between two of its steps, so
    // never while it makes room for a newcomer. One more may have been taken off the listen queue
    // and wait for its turn.
    std::size_t held() {
        std::promise<std::size_t> count;
        asio::post(io_, [&] { count.set_value(heldConnections(port_)); });
        return count.get_future().get();
    }

private:
    asio::io_context io_;
    int64_t port_;
    std::shared_ptr<Server> api_;
    std::thread thread_;
};

TEST(ControlServer, ClientsWithoutTheTokenNeverKeepTheHostOut) {
    const std::size_t cap = proxy::controlConnectionCap();
    struct Case {
        const char* what;
        Others others;
        std::size_t count;
        // The host's first request comes a moment after it has connected, once a newcomer that
        // sends nothing has taken a place.
        bool lateHead = false;
    } cases[] = {
        {"clients pipelining and reading slowly", Others::none, 0},
        {"and silent connections", Others::silent, cap / 2},
        {"and heads half sent", Others::halfHeads, cap / 2},
        {"and idle kept-alive connections", Others::idleKeptAlive, cap / 2},
        {"and more silent connections than the cap", Others::silent, 6 * cap},
        {"and heads half sent in every place, the host's head late", Others::halfHeads, cap, true},
        {"and a flood of new connections", Others::flood, 0},
    };
    for (const auto& c : cases) {
        ApiThread api;
        const int64_t port = api.port();
        runAsync(
            [&]() -> awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                // More pipeliners than the cap, asking for /health or, with a wrong token, for
                // the bindings.
                auto attack = std::make_shared<Attack>();
                for (std::size_t i = 0; i < cap + 8; ++i) {
                    auto p = std::make_shared<Pipeliner>(ex);
                    const bool health = i % 2 == 0;
                    const std::string one = health ? request(port, "GET /health")
                                                   : request(port, "GET /bindings", "wrong");
                    std::string all;
                    for (std::size_t k = 0; k < kPipelined; ++k) all += one;
                    p->requests = kPipelined;
                    p->leastAnswer = leastAnswer(health);
                    attack->pipeliners.push_back(p);
                    asio::co_spawn(ex, runPipeliner(p, port, std::move(all)), asio::detached);
                }
                // Every slot is taken by a pipeliner that the API is still writing to: it has
                // been asked for more than it has written (what has reached the pipeliner, and
                // what waits to).
                const auto busy = [&] {
                    std::map<int64_t, uint64_t> queued;  // by the pipeliner's port
                    for (const auto& e : tcpTable()) {
                        if (e.localPort == port) queued[e.remotePort] = e.unacknowledged;
                    }
                    std::size_t n = 0;
                    for (const auto& p : attack->pipeliners) {
                        error_code ec;
                        const auto own = p->socket.local_endpoint(ec);
                        const auto q = queued.find(own.port());
                        if (p->closed || ec || q == queued.end()) continue;
                        const uint64_t written = q->second + netio::tcpBytesReceived(p->socket);
                        if (written > 0 && written < p->requests * p->leastAnswer) ++n;
                    }
                    return n;
                };
                EXPECT_TRUE(co_await settle([&] { return busy() >= cap; }))
                    << c.what << ": only " << busy() << " pipeliners under way";

                // The host's own connections: one kept alive between its requests, and one in the
                // middle of a change, whose body comes later.
                auto kept = co_await tryConnect(port);
                EXPECT_TRUE(kept) << c.what;
                if (!kept) co_return;
                const std::string list = request(port, "GET /bindings", kToken);
                co_await asio::async_write(*kept, asio::buffer(list), use_awaitable);
                EXPECT_EQ(co_await replyStatus(*kept), 200) << c.what;
                auto change = co_await tryConnect(port);
                EXPECT_TRUE(change) << c.what;
                if (!change) co_return;
                const std::string body = R"({"localPort":0,"upstream":{"protocol":"direct"}})";
                co_await asio::async_write(
                    *change,
                    asio::buffer(request(port, "PUT /bindings/v", kToken,
                                         "Content-Length: " + std::to_string(body.size()) +
                                             "\r\nExpect: 100-continue\r\n")),
                    use_awaitable);
                asio::streambuf continued;
                auto [uec, un] = co_await asio::async_read_until(*change, continued, "\r\n\r\n",
                                                                 as_tuple(use_awaitable));
                EXPECT_FALSE(uec) << c.what << ": the change was not told to go on";

                // The others.
                const std::string half =
                    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port);
                const std::string health = request(port, "GET /health");
                for (std::size_t i = 0; i < c.count; ++i) {
                    auto s = co_await tryConnect(port);
                    if (!s) continue;
                    auto held = std::make_shared<tcp::socket>(std::move(*s));
                    if (c.others == Others::halfHeads) {
                        co_await asio::async_write(*held, asio::buffer(half), use_awaitable);
                    } else if (c.others == Others::idleKeptAlive) {
                        co_await asio::async_write(*held, asio::buffer(health), use_awaitable);
                        co_await replyStatus(*held);
                    }
                    attack->others.push_back(held);
                }
                if (c.others == Others::flood) {
                    attack->flooding = true;
                    asio::co_spawn(ex, flood(attack, port), asio::detached);
                    EXPECT_TRUE(co_await settle([&] { return attack->flooded > 100; })) << c.what;
                }

                if (c.lateHead) {
                    auto host = co_await tryConnect(port);
                    EXPECT_TRUE(host) << c.what;
                    if (!host) co_return;
                    // One newcomer that sends nothing either, taken after the host's connection:
                    // a place for it is made while the host's is still silent.
                    auto s = co_await tryConnect(port);
                    EXPECT_TRUE(s) << c.what;
                    if (!s) co_return;
                    const auto from = s->local_endpoint().port();
                    attack->others.push_back(std::make_shared<tcp::socket>(std::move(*s)));
                    EXPECT_TRUE(co_await settle([&] { return accepted(port, from); })) << c.what;
                    const std::string ask = request(port, "GET /bindings", kToken);
                    co_await asio::async_write(*host, asio::buffer(ask), as_tuple(use_awaitable));
                    EXPECT_EQ(co_await replyStatus(*host), 200) << c.what << ": the late head";
                }

                // The host asks, on new connections and on the one it kept: answered at once,
                // and the API never holds more connections than its cap.
                for (int i = 0; i < 5; ++i) {
                    const auto a = co_await ask(port, request(port, "GET /bindings", kToken));
                    EXPECT_EQ(a.status, 200) << c.what << ", try " << i;
                    EXPECT_LT(a.took.count(), 1000) << c.what << ", try " << i;
                    EXPECT_LE(api.held(), cap + 1) << c.what << ", try " << i;
                }
                co_await asio::async_write(*kept, asio::buffer(list), use_awaitable);
                EXPECT_EQ(co_await replyStatus(*kept), 200)
                    << c.what << ": the host's kept-alive connection";
                co_await asio::async_write(*change, asio::buffer(body), use_awaitable);
                EXPECT_EQ(co_await replyStatus(*change), 200) << c.what << ": the host's change";

                attack->flooding = false;
                for (auto& p : attack->pipeliners) {
                    error_code ignored;
                    p->socket.close(ignored);
                    p->pause.cancel();
                }
                for (auto& s : attack->others) s->close();
            },
            std::chrono::seconds(60));
    }
}

}  // namespace
}  // namespace orvo::control
