/*
 * Carries out the client's side of a SOCKS5 handshake on a stream already connected to the proxy.
 * socks5Handshake sends the greeting, authenticates through socks5Auth if the proxy asks for it,
 * sends the connect request and reads the reply, whose tail readSocks5BindAddr consumes. The steps
 * must keep this order, and each reads exactly the bytes of its message, so that the stream is
 * left at the first byte of the tunnel. Results are texts, empty on success; one deadline covers
 * the whole, and closing the stream after a failure is left to the caller.
 */
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <optional>
#include <vector>

#include "netio/deadline.hpp"
#include "netio/dial.hpp"
#include "upstream/upstream.hpp"

namespace orvo::upstream {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodRejected = 0xFF;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAuthVersion = 0x01;
// The address types serve both ways: they mark the target in the request and tell
// readSocks5BindAddr how long the reply's address is.
constexpr uint8_t kTypeIPv4 = 0x01;
constexpr uint8_t kTypeName = 0x03;
constexpr uint8_t kTypeIPv6 = 0x04;
// Names, user names and passwords are each sent behind a length of one byte, so 255 is the longest
// that fits.
constexpr std::size_t kMaxField = 255;
constexpr const char* kTimeout = "i/o timeout";
constexpr int64_t kMaxPort = 65535;

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    // With "%#x" printf leaves out the prefix for zero, so 0 is spelled out here; 5 gives "0x5".
    return value == 0 ? "0x0" : text;
}

// Reads exactly buffer.size() bytes; "" on success, else the reason.
awaitable<std::string> readFull(netio::AnyStream& conn, boost::asio::mutable_buffer buffer) {
    auto [ec, n] = co_await boost::asio::async_read(conn, buffer, as_tuple(use_awaitable));
    if (!ec) co_return std::string();
    // "EOF" means the proxy closed between messages, "unexpected EOF" that it closed within one,
    // for instance after 1 of the 2 bytes of its method choice.
    if (ec == boost::asio::error::eof) co_return std::string(n == 0 ? "EOF" : "unexpected EOF");
    // An aborted read is reported as a time-out. When it was the client that gave up,
    // connectViaSocks5 replaces this text.
    if (ec == boost::asio::error::operation_aborted) co_return std::string(kTimeout);
    co_return "read: " + ec.message();
}

awaitable<std::string> writeAll(netio::AnyStream& conn, const std::vector<uint8_t>& bytes) {
    auto [ec, n] = co_await boost::asio::async_write(conn, boost::asio::buffer(bytes),
                                                     as_tuple(use_awaitable));
    if (!ec) co_return std::string();
    if (ec == boost::asio::error::operation_aborted) co_return std::string(kTimeout);
    co_return "write: " + ec.message();
}

}  // namespace

awaitable<std::string> socks5Handshake(netio::AnyStream& conn, std::string target,
                                       binding::UpstreamProxy up) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The handshake as a whole has a deadline; it ends (and so is cleared) on every way out.
    netio::Deadline limit(executor, settings().exchangeTimeout,
                          netio::endConnection(conn.lowest_layer()));
    // After every step: the deadline may have passed while nothing was pending.
    const auto failed = [&limit](std::string& err) {
        // Changes the caller's text in place, so a step that succeeded too late also returns the
        // time-out.
        if (limit.expired()) err = kTimeout;
        return !err.empty();
    };

    // Version, number of methods, then the methods: 05 01 00 without credentials, 05 02 00 02 with
    // them, which leaves the choice to the proxy.
    std::vector<uint8_t> greeting{kVersion, 1, kMethodNone};
    if (up.hasCredentials()) greeting = {kVersion, 2, kMethodNone, kMethodUserPass};
    if (auto err = co_await writeAll(conn, greeting); failed(err)) co_return err;

    std::array<uint8_t, 2> choice{};
    if (auto err = co_await readFull(conn, boost::asio::buffer(choice)); failed(err))
        co_return err;
    if (choice[0] != kVersion) co_return std::string("invalid socks5 version");
    // The proxy accepts none of the methods offered.
    if (choice[1] == kMethodRejected) co_return std::string("socks5 auth method rejected");
    if (choice[1] == kMethodUserPass) {
        if (auto err = co_await socks5Auth(conn, up.Username, up.Password); failed(err))
            co_return err;
    }

    std::string host, portText, err;
    int64_t port = 0;
    if (!netio::splitHostPort(target, host, portText, err)) co_return err;
    if (!parsePort(portText, port, err)) co_return err;
    // A port beyond 16 bits would silently reach another port.
    if (port < 0 || port > kMaxPort) co_return "socks5 invalid port: " + portText;

    std::vector<uint8_t> request{kVersion, kCommandConnect, 0x00};
    boost::system::error_code aec;
    // Parsing fails for a name, and aec then selects the branch that sends the name itself, for
    // the proxy to resolve.
    auto address = boost::asio::ip::make_address(host, aec);
    if (!aec && address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (!aec && address.is_v4()) {
        auto b = address.to_v4().to_bytes();
        request.push_back(kTypeIPv4);
        request.insert(request.end(), b.begin(), b.end());
    } else if (!aec) {
        auto b = address.to_v6().to_bytes();
        request.push_back(kTypeIPv6);
        request.insert(request.end(), b.begin(), b.end());
    } else {
        // Checked before the cast below, which would turn a length of 256 into 0 and make the
        // proxy read the name as other fields.
        if (host.size() > kMaxField) co_return std::string("socks5 domain too long");
        request.push_back(kTypeName);
        request.push_back(static_cast<uint8_t>(host.size()));
        request.insert(request.end(), host.begin(), host.end());
    }
    request.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
    request.push_back(static_cast<uint8_t>(port & 0xFF));
    if (auto werr = co_await writeAll(conn, request); failed(werr)) co_return werr;

    // The fixed head of the reply: version, result code, a reserved byte and the type of the
    // address that follows.
    std::array<uint8_t, 4> reply{};
    if (auto rerr = co_await readFull(conn, boost::asio::buffer(reply)); failed(rerr))
        co_return rerr;
    if (reply[0] != kVersion || reply[1] != 0x00) {
        co_return "socks5 connect failed: " + hex(reply[1]);
    }
    // The bound address isn't used, but it has to be read: left in the stream, its bytes would
    // reach the client as the start of the tunnel's data.
    auto bound = co_await readSocks5BindAddr(conn, reply[3]);
    // Called only for its effect on bound, so that a deadline that passed during the last read
    // still fails the handshake.
    failed(bound);
    co_return bound;
}

// Sends both credentials in one message and waits for the verdict. For user "ab" and password "c"
// the bytes are 01 02 61 62 01 63. It has no deadline of its own: the caller's ends the connection
// under it, and the caller's check then corrects the text.
awaitable<std::string> socks5Auth(netio::AnyStream& conn, std::string username,
                                  std::string password) {
    if (username.size() > kMaxField || password.size() > kMaxField) {
        co_return std::string("socks5 credential too long");
    }
    std::vector<uint8_t> request{kAuthVersion, static_cast<uint8_t>(username.size())};
    request.insert(request.end(), username.begin(), username.end());
    request.push_back(static_cast<uint8_t>(password.size()));
    request.insert(request.end(), password.begin(), password.end());
    if (auto err = co_await writeAll(conn, request); !err.empty()) co_return err;
    std::array<uint8_t, 2> status{};
    if (auto err = co_await readFull(conn, boost::asio::buffer(status)); !err.empty())
        co_return err;
    // Zero is the only status that means success.
    if (status[1] != 0x00) co_return std::string("socks5 username/password auth failed");
    co_return std::string();
}

// Reads and drops the address and the 2 bytes of port behind it: 6 bytes for IPv4, 18 for IPv6. A
// name brings its own length byte first, so a name of 11 bytes takes 1 and then 13. An unknown
// type is an error, since its length can't be known and the start of the tunnel's data couldn't be
// found.
awaitable<std::string> readSocks5BindAddr(netio::AnyStream& conn, uint8_t addressType) {
    std::size_t length = 0;
    switch (addressType) {
        case kTypeIPv4:
            length = 4 + 2;
            break;
        case kTypeIPv6:
            length = 16 + 2;
            break;
        case kTypeName: {
            uint8_t nameLength = 0;
            if (auto err = co_await readFull(conn, boost::asio::buffer(&nameLength, 1));
                !err.empty()) {
                co_return err;
            }
            length = std::size_t{nameLength} + 2;
            break;
        }
        default:
            co_return "unsupported socks5 atyp: " + hex(addressType);
    }
    std::vector<uint8_t> discard(length);
    co_return co_await readFull(conn, boost::asio::buffer(discard));
}

}  // namespace orvo::upstream
