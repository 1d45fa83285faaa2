// CONNECT through scripted HTTP proxies, protocol dispatch and the direct way.
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>

#include "harness.hpp"
#include "netio/dial.hpp"
#include "upstream/upstream.hpp"

namespace orvo::upstream {
namespace {

using namespace orvo::testing;

// Aggregates are built outside coroutine argument lists: GCC 12 mis-destroys braced temporaries
// passed by value to a coroutine.
binding::UpstreamProxy proxyOf(const std::string& protocol, const std::string& host, int64_t port) {
    // The fields are filled by position: protocol, host, port, then user name and password, both
    // left empty so that no credentials are sent.
    return {protocol, host, port, "", ""};
}

// settings() is one object for the whole process, so a duration shortened in one test would carry
// over into the next. The fixture copies it before each test and puts the copy back afterwards,
// even when an assertion fails.
class Connect : public ::testing::Test {
protected:
    void SetUp() override { saved_ = settings(); }
    void TearDown() override { settings() = saved_; }
    Settings saved_;
};

// The read may take in more than the head; n counts only up to and including the blank line, and
// bytes behind it are dropped with the buffer. On a failed read n is 0 and the result is empty.
awaitable<std::string> readHead(tcp::socket& s) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", as_tuple(use_awaitable));
    co_return std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
}

struct ProxyRun {
    std::string request;   // what the proxy received
    std::string err;       // ConnectTarget's error
    std::string tunneled;  // bytes the client read from the returned connection
    // Set only by an orderly end of stream. A reset leaves it false, and so does a run in which
    // the proxy doesn't answer.
    bool peerSawClose = false;
};

// A proxy that reads the request head and answers with `reply` and sees how the connection ends;
// or, when it doesn't answer, lets the exchange limit pass.
ProxyRun throughProxy(binding::UpstreamProxy up, const std::string& reply, bool answer = true) {
    ProxyRun run;
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer peer(ex);
        // Overwrites whatever the caller gave, which is why the tests pass an empty host and port
        // 0.
        up.Host = "127.0.0.1";
        up.Port = peer.port();
        // The detached coroutine below holds references to this frame's locals, so the frame has
        // to outlive it. This flag is its last write, and the wait at the end depends on it.
        bool peerDone = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                auto [aec, s] = co_await peer.acceptor.async_accept(as_tuple(use_awaitable));
                run.request = co_await readHead(s);
                if (!answer) {
                    co_await advance(settings().exchangeTimeout);
                    // Keeps the socket open while the client gives up. Returning at once would
                    // destroy it, and the client could see an end of stream instead of its own
                    // time-out.
                    co_await readExactly(s, 1);
                } else {
                    co_await writeBytes(s, bytesOf(reply));
                    char b;
                    // The client writes nothing into the tunnel, so this read completes only when
                    // the client's side ends.
                    auto [rec, n] =
                        co_await s.async_read_some(asio::buffer(&b, 1), as_tuple(use_awaitable));
                    run.peerSawClose = rec == asio::error::eof;
                }
                peerDone = true;
            },
            asio::detached);
        auto result = co_await ConnectTarget("target.example:443", up, nullptr);
        run.err = result.err;
        if (result.conn) {
            char buf[64];
            // Waits for at least one byte, while the proxy in turn waits for the client to close.
            // A reply that opens the tunnel therefore needs something behind its head, such as the
            // "z" in ReplyStatuses, or both sides would wait for each other.
            auto [rec, n] =
                co_await result.conn->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
            run.tunneled.assign(buf, n);
            result.conn->close();
        }
        // The proxy sees the outcome before the run ends: its connection ends either way.
        EXPECT_TRUE(co_await advanceUntil([&] { return peerDone; }, {}));
    });
    return run;
}

TEST_F(Connect, RequestBytes) {
    // An empty user name with a password still counts as credentials. Head and "hi" go out in one
    // write, so the client may well receive them in a single read.
    auto run =
        throughProxy({"http", "", 0, "", "pw"}, "HTTP/1.1 200 Connection established\r\n\r\nhi");
    EXPECT_EQ(run.err, "");
    // Base64 of ":pw" (RFC 4648), computed by hand: 0x3A7077 -> "OnB3".
    EXPECT_EQ(
        run.request.rfind("CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n", 0),
        0u)
        << run.request;
    EXPECT_NE(run.request.find("\r\nProxy-Authorization: Basic OnB3\r\n"), std::string::npos);
    EXPECT_NE(run.request.find("\r\nUser-Agent: "), std::string::npos);
    // Bytes right behind the reply head belong to the tunnel.
    EXPECT_EQ(run.tunneled, "hi");

    // With both credentials empty the header is left out altogether; the upper-case protocol takes
    // the same path as "http".
    auto plain = throughProxy({"HTTP", "", 0, "", ""}, "HTTP/1.1 200 OK\r\n\r\nx");
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.request.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(Connect, ReplyStatuses) {
    // Success isn't tied to 200: a 204 opens the tunnel too. A 302 is an error and isn't followed,
    // and each error carries the status code with the proxy's own reason phrase.
    struct Case {
        std::string reply;
        std::string err;
    } cases[] = {
        {"HTTP/1.1 200 Tunnel ready\r\n\r\nz", ""},
        {"HTTP/1.1 204 No Content\r\n\r\nz", ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nnope!",
         "http proxy connect failed: 407 Proxy Authentication Required"},
        {"HTTP/1.1 403 Forbidden by rule\r\n\r\n",
         "http proxy connect failed: 403 Forbidden by rule"},
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "http proxy connect failed: 302 Found"},
    };
    for (const auto& c : cases) {
        auto run = throughProxy({"http", "", 0, "", ""}, c.reply);
        EXPECT_EQ(run.err, c.err) << c.reply;
        if (!c.err.empty()) {
            // The 407 reply has a five-byte body. Closing a socket with unread data resets the
            // connection on many systems, which would leave this false.
            EXPECT_TRUE(run.peerSawClose) << c.reply;
        }
    }
}

TEST_F(Connect, SilentProxyTimesOut) {
    settings().exchangeTimeout = kLimit;
    auto run = throughProxy({"http", "", 0, "", ""}, "", false);
    EXPECT_NE(run.err.find("i/o timeout"), std::string::npos) << run.err;
}

TEST_F(Connect, Dispatch) {
    // The error repeats the protocol as configured, so "FTP" stays in upper case although
    // protocols are compared in lower case.
    struct Case {
        std::string protocol;
        std::string err;
    } cases[] = {{"ftp", "unsupported upstream protocol: ftp"},
                 {"FTP", "unsupported upstream protocol: FTP"},
                 {"socks4", "unsupported upstream protocol: socks4"}};
    for (const auto& c : cases) {
        std::string err;
        runAsync([&]() -> awaitable<void> {
            const binding::UpstreamProxy up = proxyOf(c.protocol, "127.0.0.1", 1);
            auto r = co_await ConnectTarget("a:1", up, nullptr);
            err = r.err;
        });
        EXPECT_EQ(err, c.err);
    }
    // A transport for an unknown protocol fails every request the same way.
    std::string err;
    runAsync([&]() -> awaitable<void> {
        const auto transport = BuildHTTPTransport(proxyOf("ftp", "h", 1));
        // The scheme has to be one that open() accepts: with "ftp" here it would stop at its
        // scheme check and never reach the protocol.
        auto route = co_await transport.open("http", "a", 80, nullptr);
        err = route.err;
    });
    EXPECT_EQ(err, "unsupported upstream protocol: ftp");
}

TEST_F(Connect, DirectAndCaseInsensitiveProtocols) {
    for (std::string protocol : {"", "direct", "DIRECT"}) {
        std::string got;
        runAsync([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            ScriptedPeer target(ex);
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    auto [aec, s] = co_await target.acceptor.async_accept(as_tuple(use_awaitable));
                    co_await writeBytes(s, bytesOf("direct!"));
                },
                asio::detached);
            const std::string where = "127.0.0.1:" + std::to_string(target.port());
            // The direct way uses neither proxy host nor port, so both stay blank.
            const auto up = proxyOf(protocol, "", 0);
            auto r = co_await ConnectTarget(where, up, nullptr);
            EXPECT_EQ(r.err, "");
            if (!r.conn) co_return;
            char buf[16];
            // Reads until all 7 bytes of "direct!" are in, since TCP may deliver them in pieces.
            auto [rec, n] =
                co_await asio::async_read(*r.conn, asio::buffer(buf, 7), as_tuple(use_awaitable));
            got.assign(buf, n);
        });
        EXPECT_EQ(got, "direct!") << protocol;
    }
}

TEST_F(Connect, DialErrors) {
    std::string refused, badPort, socksCase;
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int64_t port = 0;
        {
            ScriptedPeer closed(ex);  // a port that is free again once this scope ends
            port = closed.port();
        }
        const std::string target = "127.0.0.1:" + std::to_string(port);
        const auto direct = proxyOf("direct", "", 0);
        auto r = co_await ConnectTarget(target, direct, nullptr);
        refused = r.err;
        // The port is held in 64 bits, so 70000 arrives whole and is refused. Cut to 16 bits it
        // would become 4464, a valid port, and the dial would go there.
        const auto wide = proxyOf("http", "127.0.0.1", 70000);
        r = co_await ConnectTarget("a:1", wide, nullptr);
        badPort = r.err;
        const auto socks = proxyOf("Socks5", "127.0.0.1", port);
        r = co_await ConnectTarget("a:1", socks, nullptr);
        socksCase = r.err;
    });
    EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
    EXPECT_NE(badPort.find("invalid port"), std::string::npos) << badPort;
    // "Socks5" is SOCKS5: it dials the proxy (and is refused), it isn't an unknown protocol.
    EXPECT_NE(socksCase.find("refused"), std::string::npos) << socksCase;
}

TEST(UpstreamText, AddressesAndAuthorization) {
    EXPECT_EQ(proxyAddress({"http", "::1", 8080, "", ""}), "[::1]:8080");
    EXPECT_EQ(proxyAddress({"http", "proxy.local", 3128, "", ""}), "proxy.local:3128");
    // RFC 7617's example, and the empty-field edge cases.
    EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basicAuthorization("", "pw"), "Basic OnB3");
    // "u:" is two bytes, 0x75 0x3A, so its Base64 ends in one "="; the three bytes of ":pw" above
    // need no padding. The colon is written even when one side is empty.
    EXPECT_EQ(basicAuthorization("u", ""), "Basic dTo=");
}

}  // namespace
}  // namespace orvo::upstream
