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

class ResolverChannel;

// The resolver configuration that lookups follow unless told otherwise.
inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// The name lookups of one view (or of anything else that should share them with nobody). Its
// lookups under way share its resolver channels, so that what one view's clients do with their
// lookups costs another view's nothing. A lookup given up stays in its channel until its answer
// comes or the name servers' tries run out, while the channel carries a lookup still wanted; so
// that given-up ones can't pile up, at most kMaxLookups may be under way at once, wanted or given
// up, and a lookup past that fails at once.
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
    const std::string resolvConf_;
    std::vector<ResolverChannel*> channels_;  // open; each keeps the resolver alive
    std::size_t underWay_ = 0;                // lookups asked on them that have not ended
};

// One name lookup (the hosts file, then the name servers of the resolver configuration, with its
// `timeout` and `attempts`), driven by the caller's event loop, in the resolver's channels.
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
