// The SOCKS5 client against scripted proxies: exact bytes on the wire and every refusal.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <thread>

#include "harness.hpp"
#include "netio/dial.hpp"
#include "upstream/upstream.hpp"

namespace orvo::upstream {
namespace {

using namespace orvo::testing;
using Bytes = std::vector<uint8_t>;

// Empty user and password stand for a proxy without credentials, so the client then offers one
// method and its greeting is 3 bytes long; with either one set it offers two, in 4 bytes. The
// scripts below count on these lengths.
binding::UpstreamProxy socksAt(int64_t port, std::string user = "", std::string password = "") {
    return {"socks5", "127.0.0.1", port, std::move(user), std::move(password)};
}

// settings() hands out a reference to state that outlives a single test. The fixture copies it
// before each test and puts the copy back afterwards, so a shortened exchangeTimeout can't leak
// into the next test, even when an assertion fails.
class Socks5 : public ::testing::Test {
protected:
    void SetUp() override { saved_ = settings(); }
    void TearDown() override { settings() = saved_; }
    Settings saved_;
};

// Client side: connect to the peer and run the handshake. Peer side: the given script.
std::string handshakeAgainst(const std::string& target, const std::string& user,
                             const std::string& password,
                             std::function<awaitable<void>(tcp::socket&)> script) {
    // Must not start out empty: an empty string is the handshake's success value, so a failed dial
    // would otherwise look like a pass in tests that expect "".
    std::string result = "not run";
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer peer(ex);
        // Dialling before accepting doesn't deadlock this single coroutine: the system completes
        // the connection on the listening socket and queues it until async_accept picks it up.
        auto client = co_await netio::dialTCP("127.0.0.1", peer.port(), std::nullopt, nullptr);
        EXPECT_TRUE(client.conn) << client.err;
        if (!client.conn) co_return;
        auto [aec, server] = co_await peer.acceptor.async_accept(as_tuple(use_awaitable));
        EXPECT_FALSE(aec);
        // The script has to run beside the handshake, not before it: each side waits for bytes
        // that the other one sends.
        spawnScript(ex, std::move(server), script);
        result =
            co_await socks5Handshake(*client.conn, target, socksAt(peer.port(), user, password));
        // Closing gives the script end of file. Scripts that finish with a one-byte read rely on
        // this to end, and a test can tell from an empty read that the client sent nothing more.
        client.conn->close();
    });
    return result;
}

// The address type follows from the target's text: an IPv4 literal gives type 1, an IPv6 literal
// type 4 and a name type 3 with a length byte. An IPv4-mapped IPv6 literal goes out as plain IPv4.
// Ports are big-endian, so 443 becomes 01 BB and 8080 becomes 1F 90. The last case pins down that
// a leading plus sign is accepted and that 65535 is still a valid port.
TEST_F(Socks5, RequestBytesByTargetKind) {
    struct Case {
        std::string target;
        Bytes address;  // type byte, address, port
    } cases[] = {
        {"10.0.0.1:443", {0x01, 10, 0, 0, 1, 0x01, 0xBB}},
        {"[::ffff:10.0.0.1]:443", {0x01, 10, 0, 0, 1, 0x01, 0xBB}},
        {"[2001:db8::1]:80",
         {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50}},
        {"example.com:8080",
         {0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x1F, 0x90}},
        {"h:+65535", {0x03, 1, 'h', 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Bytes seen;
        auto err = handshakeAgainst(c.target, "", "", [&](tcp::socket& s) -> awaitable<void> {
            // Version 5, one method offered, method 0 (no authentication).
            EXPECT_EQ(co_await readExactly(s, 3), B(5, 1, 0));
            co_await writeBytes(s, B(5, 0));
            seen = co_await readExactly(s, 3 + c.address.size());
            // Success with an IPv4 bound address. The address and port differ from the target's,
            // which the client must accept.
            co_await writeBytes(s, B(5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34));
        });
        EXPECT_EQ(err, "") << c.target;
        // The fixed start of a CONNECT request, to which the case's own address bytes are added.
        Bytes want{5, 1, 0};
        want.insert(want.end(), c.address.begin(), c.address.end());
        EXPECT_EQ(seen, want) << c.target;
    }
}

TEST_F(Socks5, CredentialsOfferedAndSent) {
    // Only a password set still offers username/password and sends an empty username.
    Bytes greeting, auth;
    auto err = handshakeAgainst("a:1", "", "pw", [&](tcp::socket& s) -> awaitable<void> {
        // Version, method count 2, then methods 0 and 2.
        greeting = co_await readExactly(s, 4);
        co_await writeBytes(s, B(5, 2));
        // Version, username length, no username bytes, password length and the two bytes of "pw":
        // 5 in total.
        auth = co_await readExactly(s, 1 + 1 + 0 + 1 + 2);
        co_await writeBytes(s, B(1, 0));
        // The request for a:1 takes 8 bytes: 3 fixed ones, type, name length, the letter and a
        // 2-byte port. The other scripts that use this target read the same amount.
        co_await readExactly(s, 3 + 1 + 1 + 1 + 2);
        co_await writeBytes(s, B(5, 0, 0, 1, 0, 0, 0, 0, 0, 0));
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(greeting, (Bytes{5, 2, 0, 2}));
    EXPECT_EQ(auth, (Bytes{1, 0, 2, 'p', 'w'}));
}

// The greeting offers method 0 alone, yet the proxy picks method 2. The client doesn't treat this
// as an error: it sends version 1 and two zero lengths, then carries on with the request once the
// status is 0.
TEST_F(Socks5, UserPassChosenWithoutCredentialsSendsEmptyOnes) {
    Bytes auth;
    auto err = handshakeAgainst("a:1", "", "", [&](tcp::socket& s) -> awaitable<void> {
        co_await readExactly(s, 3);
        co_await writeBytes(s, B(5, 2));
        auth = co_await readExactly(s, 3);
        co_await writeBytes(s, B(1, 0));
        co_await readExactly(s, 3 + 1 + 1 + 1 + 2);
        co_await writeBytes(s, B(5, 0, 0, 1, 0, 0, 0, 0, 0, 0));
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(auth, (Bytes{1, 0, 0}));
}

// Each case stops the exchange at a different step. An absent authStatus skips the password step,
// and an empty reply means that the client is expected to give up before sending its request. The
// expected texts also fix which byte is reported: a reply with version 4 fails although its code
// is 0, and the message shows that code. Method 1 is neither refused nor authenticated, so the
// error there comes from the later reply.
TEST_F(Socks5, Refusals) {
    struct Case {
        std::string name;
        Bytes choice;
        std::optional<Bytes> authStatus;
        Bytes reply;
        std::string err;
    } cases[] = {
        {"version 4 greeting", {4, 0}, {}, {}, "invalid socks5 version"},
        {"no acceptable method", {5, 0xFF}, {}, {}, "socks5 auth method rejected"},
        {"auth refused", {5, 2}, Bytes{1, 1}, {}, "socks5 username/password auth failed"},
        {"reply code 5", {5, 0}, {}, {5, 5, 0, 1}, "socks5 connect failed: 0x5"},
        {"reply version 4", {5, 0}, {}, {4, 0, 0, 1}, "socks5 connect failed: 0x0"},
        {"address type 2", {5, 0}, {}, {5, 0, 0, 2}, "unsupported socks5 atyp: 0x2"},
        {"method 1 goes on unauthenticated",
         {5, 1},
         {},
         {5, 0x5b, 0, 1},
         "socks5 connect failed: 0x5b"},
    };
    for (const auto& c : cases) {
        auto err = handshakeAgainst("a:1", "u", "p", [&](tcp::socket& s) -> awaitable<void> {
            // With "u" and "p" set the greeting offers two methods, hence 4 bytes.
            co_await readExactly(s, 4);
            co_await writeBytes(s, c.choice);
            if (c.authStatus) {
                // Version, length 1, "u", length 1, "p".
                co_await readExactly(s, 5);
                co_await writeBytes(s, *c.authStatus);
            }
            if (!c.reply.empty()) {
                co_await readExactly(s, 3 + 1 + 1 + 1 + 2);
                // Only the first four reply bytes are sent, so the client has to reach its verdict
                // from them, without waiting for an address and port that don't arrive.
                co_await writeBytes(s, c.reply);
            }
            // Keep the connection open so that a failure can't come from a closed peer.
            co_await readExactly(s, 1);
        });
        EXPECT_EQ(err, c.err) << c.name;
    }
}

TEST_F(Socks5, NameBoundAddressIsReadExactly) {
    // Type 3 with length 10: exactly 12 more bytes belong to the reply; the next byte is data.
    std::optional<uint8_t> firstData;
    // Written out instead of using handshakeAgainst, which closes the connection as soon as the
    // handshake returns; here the client still has to read from it.
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer peer(ex);
        auto client = co_await netio::dialTCP("127.0.0.1", peer.port(), std::nullopt, nullptr);
        auto [aec, s] = co_await peer.acceptor.async_accept(as_tuple(use_awaitable));
        spawnScript(ex, std::move(s), [](tcp::socket& s) -> awaitable<void> {
            co_await readExactly(s, 3);
            co_await writeBytes(s, B(5, 0));
            co_await readExactly(s, 8);
            Bytes reply = B(5, 0, 0, 3, 10);
            // Ten name bytes and two port bytes, 'a' to 'l'. If the client read one byte too few,
            // the next read would give 'l' instead of 0x42.
            for (int i = 0; i < 12; ++i) reply.push_back(static_cast<uint8_t>('a' + i));
            // Sent in the same write as the reply, so a client that reads ahead would swallow it.
            reply.push_back(0x42);
            co_await writeBytes(s, reply);
        });
        auto err = co_await socks5Handshake(*client.conn, "a:1", socksAt(peer.port()));
        EXPECT_EQ(err, "");
        uint8_t b = 0;
        auto [rec, n] =
            co_await asio::async_read(*client.conn, asio::buffer(&b, 1), as_tuple(use_awaitable));
        // A failed read leaves firstData empty, which the comparison below reports as a mismatch.
        if (!rec) firstData = b;
    });
    EXPECT_EQ(firstData, std::optional<uint8_t>(0x42));
}

TEST_F(Socks5, LimitsCheckedBeforeSending) {
    // Name and credential lengths travel in a single byte, so 255 is the largest that fits and 256
    // the first that doesn't.
    const std::string longName(256, 'n');
    const std::string longUser(256, 'u');
    // Domain too long: the greeting has happened, but no request is written.
    Bytes afterGreeting;
    auto err = handshakeAgainst(longName + ":443", "", "", [&](tcp::socket& s) -> awaitable<void> {
        co_await readExactly(s, 3);
        co_await writeBytes(s, B(5, 0));
        afterGreeting = co_await readExactly(s, 1);  // EOF: the client closes without a request
    });
    EXPECT_EQ(err, "socks5 domain too long");
    EXPECT_TRUE(afterGreeting.empty());
    // The other side of the limit: 255 characters must still go through, as a request of 3 + 2 +
    // 255 + 2 = 262 bytes.
    EXPECT_EQ(handshakeAgainst(std::string(255, 'n') + ":1", "", "",
                               [](tcp::socket& s) -> awaitable<void> {
                                   co_await readExactly(s, 3);
                                   co_await writeBytes(s, B(5, 0));
                                   co_await readExactly(s, 3 + 2 + 255 + 2);
                                   co_await writeBytes(s, B(5, 0, 0, 1, 0, 0, 0, 0, 0, 0));
                               }),
              "");

    Bytes sub;
    // The username is too long by one byte. The greeting still goes out, but nothing of the
    // password message may follow, not even its version byte.
    err = handshakeAgainst("a:1", longUser, "p", [&](tcp::socket& s) -> awaitable<void> {
        co_await readExactly(s, 4);
        co_await writeBytes(s, B(5, 2));
        sub = co_await readExactly(s, 1);
    });
    EXPECT_EQ(err, "socks5 credential too long");
    EXPECT_TRUE(sub.empty());
}

TEST_F(Socks5, PortsBeyondSixteenBitsAreRefused) {
    // One port above 65535, one below zero and one that is no number.
    for (std::string target : {"a:70000", "a:-1", "a:x"}) {
        auto err = handshakeAgainst(target, "", "", [](tcp::socket& s) -> awaitable<void> {
            co_await readExactly(s, 3);
            co_await writeBytes(s, B(5, 0));
            co_await readExactly(s, 1);
        });
        EXPECT_FALSE(err.empty()) << target;
        // That text belongs to a proxy's refusal, and this proxy never replies to a request. The
        // exact wording of the error is left open.
        EXPECT_EQ(err.find("socks5 connect failed"), std::string::npos) << target;
    }
}

TEST_F(Socks5, SilentProxyTimesOutAndSuccessLeavesNoDeadline) {
    // Set before the handshake starts, so that its deadline and the script's advance use the same
    // length.
    settings().exchangeTimeout = kLimit;
    auto err = handshakeAgainst("a:1", "", "", [](tcp::socket& s) -> awaitable<void> {
        co_await readExactly(s, 3);  // the greeting, never answered
        co_await advance(kLimit);
        co_await readExactly(s, 1);
    });
    EXPECT_EQ(err, "i/o timeout");

    // After a successful handshake, a silence longer than the handshake limit changes nothing.
    std::string echoed;
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ScriptedPeer peer(ex);
        auto client = co_await netio::dialTCP("127.0.0.1", peer.port(), std::nullopt, nullptr);
        auto [aec, s] = co_await peer.acceptor.async_accept(as_tuple(use_awaitable));
        spawnScript(ex, std::move(s), [](tcp::socket& s) -> awaitable<void> {
            co_await readExactly(s, 3);
            co_await writeBytes(s, B(5, 0));
            co_await readExactly(s, 8);
            co_await writeBytes(s, B(5, 0, 0, 1, 0, 0, 0, 0, 0, 0));
            // From here the script acts as the target behind the proxy and echoes four bytes.
            auto data = co_await readExactly(s, 4);
            co_await writeBytes(s, data);
        });
        EXPECT_EQ(co_await socks5Handshake(*client.conn, "a:1", socksAt(peer.port())), "");
        // Goes well past the handshake's limit. A deadline still armed after success would break
        // the echo that follows.
        co_await advance(2 * kLimit);
        // The temporary string lives until the whole co_await expression is done, so the buffer
        // stays valid during the write.
        co_await asio::async_write(*client.conn, asio::buffer(std::string("ping")), use_awaitable);
        char back[4];
        auto [rec, n] =
            co_await asio::async_read(*client.conn, asio::buffer(back), as_tuple(use_awaitable));
        // Only the n bytes received are copied; after a failed read the rest of the array is
        // uninitialised.
        echoed.assign(back, n);
    });
    EXPECT_EQ(echoed, "ping");
}

// The deadline can pass while nothing is pending: here its timer and the proxy's answer become
// due together (the proxy holds the only I/O thread meanwhile), the answer is handled first and
// the request goes out at once, so the timer fires between two steps. The handshake must still
// end instead of waiting for a reply that never comes. (A sleep is the only way to make the two
// due together; the outcome does not depend on how long it takes.)
TEST_F(Socks5, DeadlinePassingBetweenStepsStillEndsTheHandshake) {
    settings().exchangeTimeout = std::chrono::milliseconds(20);
    auto err = handshakeAgainst("a:1", "", "", [](tcp::socket& s) -> awaitable<void> {
        co_await readExactly(s, 3);
        // Blocks the thread instead of suspending the coroutine, so the client can't handle its
        // timer in the meantime. By the time the answer is written, the 20 ms limit is long past.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        co_await writeBytes(s, B(5, 0));
        // Reading the 8 request bytes lets the client get as far as waiting for the reply, which
        // is where the handshake would hang.
        co_await readExactly(s, 8);
        co_await readExactly(s, 1);  // silent from here on
    });
    EXPECT_EQ(err, "i/o timeout");
}

}  // namespace
}  // namespace orvo::upstream
