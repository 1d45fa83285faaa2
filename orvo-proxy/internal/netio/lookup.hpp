#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netio/clock.hpp"

namespace orvo::netio {

// How long a name lookup may take, whoever asks for it.
inline constexpr Clock::duration kLookupLimit = std::chrono::seconds(10);

// The host as an address, when it is written as one: an IP literal, or one of the short and
// single-number IPv4 forms ("127.1", "2130706433", "0x7f.1") that the C library reads as
// addresses rather than names.
std::optional<boost::asio::ip::address> numericHost(const std::string& host);

struct LookupResult {
    std::vector<boost::asio::ip::address> addresses;  // in the order to try them
    std::string err;                                  // empty on success
};

// The most addresses of each family (IPv4, IPv6) that a lookup takes, from the hosts file or
// from a name server's answer, whatever more these give: a dial tries them one after another
// within its one time limit, so more would not be reached anyway, and an answer's size then
// costs the broker nothing beyond reading past it.
inline constexpr std::size_t kMaxAddressesPerFamily = 16;

struct LookupSettings {
    // Once one family's addresses have come, how long a lookup waits for the other's answer
    // before it goes on with what it has: no more than a try's time-out of the resolver
    // configuration (never under a second), so that a name server that drops the queries of one
    // family delays the name by a second, not by every try of it.
    Clock::duration familyGrace = std::chrono::seconds(1);
};
// Process-wide; tests lengthen the grace, to reach it only by moving the program's clock.
LookupSettings& lookupSettings();

// How often the resolver configuration is looked at while lookups wait for name servers, so that
// a change reaches them without a new lookup.
inline constexpr Clock::duration kConfigCheckInterval = std::chrono::seconds(1);

class ResolverChannel;

// The resolver configuration that lookups follow unless told otherwise.
inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// The name lookups of one view (or of anything else that should share them with nobody): what
// they may hold. Lookups under way share resolver channels (and their sockets, which count in the
// program's descriptor budget) with those of every resolver on the event loop that follows the
// same configuration, at most 64 to a channel, so that the answers to a channel's lookups fit in
// its sockets' receive buffers even when they arrive together; nothing one resolver's lookups do
// holds up another's. A lookup given up stays in its channel until its answer comes or the
// name servers' tries run out, while the channel carries a lookup still wanted; so that given-up
// ones can't pile up, at most kMaxLookups of one resolver may be under way at once, wanted or
// given up, and a lookup past that fails at once.
class Resolver {
public:
    // Twice the connections one view may hold, each of which waits for one lookup at a time.
    static constexpr std::size_t kMaxLookups = 2048;

    // Its lookups follow the resolver configuration in `resolvConf`, read anew when it changes.
    explicit Resolver(std::string resolvConf = kResolvConf) : resolvConf_(std::move(resolvConf)) {}
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

private:
    friend class ResolverChannel;
    friend class Lookup;
    const std::string resolvConf_;
    std::size_t underWay_ = 0;  // lookups asked in channels that have not ended there
};

// One name lookup (the hosts file, then the name servers of the resolver configuration, with its
// `timeout` and `attempts`, its search domains and `ndots`), driven by the caller's event loop.
// IPv4 and IPv6 addresses are asked for at once; the addresses come sorted the way the C
// library's getaddrinfo sorts them (RFC 6724: reachable, then preferred, addresses first).
// Single-threaded, like the rest of the program.
class Lookup {
public:
    // Without a resolver, the lookup is one of the event loop's own.
    explicit Lookup(boost::asio::any_io_executor executor,
                    std::shared_ptr<Resolver> resolver = nullptr);
    // Gives a lookup still under way up.
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // Looks `name` up, giving up after `limit`. Once only.
    boost::asio::awaitable<LookupResult> run(std::string name, Clock::duration limit);
    // Ends the lookup now; run completes with an error.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvo::netio
