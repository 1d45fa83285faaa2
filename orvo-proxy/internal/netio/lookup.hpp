#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::netio {

// How long a name lookup may take, whoever asks for it.
inline constexpr std::chrono::steady_clock::duration kLookupLimit = std::chrono::seconds(10);

// The host as an address, when it is written as one: an IP literal, or one of the short and
// single-number IPv4 forms ("127.1", "2130706433", "0x7f.1") that the C library reads as
// addresses rather than names.
std::optional<boost::asio::ip::address> numericHost(const std::string& host);

struct LookupResult {
    std::vector<boost::asio::ip::address> addresses;  // in the order to try them
    std::string err;                                  // empty on success
};

// One name lookup (the hosts file, then the name servers of resolv.conf), driven by the caller's
// event loop. The lookups under way share one resolver channel, whose sockets close when the last
// of them ends; each has a query of its own in it, so they never wait for each other.
// Single-threaded, like the rest of the program.
class Lookup {
public:
    explicit Lookup(boost::asio::any_io_executor executor);
    // Gives a lookup still under way up.
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // Looks `name` up, giving up after `limit`. Once only.
    boost::asio::awaitable<LookupResult> run(std::string name,
                                             std::chrono::steady_clock::duration limit);
    // Ends the lookup now; run completes with an error.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvo::netio
