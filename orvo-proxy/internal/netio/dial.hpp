#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "netio/any_stream.hpp"
#include "netio/clock.hpp"
#include "netio/context.hpp"

namespace orvo::netio {

struct DialResult {
    StreamPtr conn;
    std::string err;           // empty on success
    bool ownListener = false;  // refused: the address is one of this program's listeners
    tcp::endpoint peer;        // the address dialled, on success
};

// Whether a connection dialled to `peer` is to this machine: a loopback address, or one of the
// machine's own (which the kernel then also picks as the local end).
bool onThisMachine(tcp::socket& socket, const tcp::endpoint& peer);

// host:port with the host in brackets when it is an IPv6 literal.
std::string joinHostPort(const std::string& host, const std::string& port);
// Splits host:port at the last colon; a bracketed IPv6 host loses its brackets.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port,
                   std::string& err);

// Resolves and connects (all addresses in turn). An address that is one of this program's own
// listeners is refused before it is tried (see OwnListener). The time limit, when given, covers
// name resolution and connecting; a name lookup has the lookup limit in any case. A cancelled
// context abandons the dial as well.
//
// Without `waitForConnect`, a name or address that gives one address only is returned as soon as
// its connection is under way: the first write waits for it and reports its failure (and the
// time limit is then the writer's affair). This spares the check of the connection for callers
// whose next step is that write.
boost::asio::awaitable<DialResult> dialTCP(std::string host, int64_t port,
                                           std::optional<Clock::duration> limit, ContextPtr ctx,
                                           bool waitForConnect = true);

}  // namespace orvo::netio
