#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "netio/clock.hpp"
#include "netio/context.hpp"

namespace orvo::proxy {

// Finds the clients that have hung up among those whose requests wait on an upstream (reaching
// it, or its reply), and cancels their requests' contexts.
//
// Requests are usually answered at once, so a watch must cost next to nothing: it is an entry in
// a list, and one timer looks at every listed socket a few times a second with a single poll for
// their end of input. Nothing is read from the client, so bytes it sends early (its next
// request) stay where the server will look for them.
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
public:
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit HangUpWatch(boost::asio::any_io_executor executor);

    struct Entry {
        int fd;
        netio::ContextPtr ctx;
        std::size_t index = 0;
    };
    void add(Entry& entry);
    void remove(Entry& entry);

private:
    boost::asio::awaitable<void> sweep(std::shared_ptr<HangUpWatch> self);

    netio::Timer timer_;
    std::vector<Entry*> entries_;
    bool sweeping_ = false;
    bool addedSinceSweep_ = false;
};

// Watches one client while it lives.
class ClientWatch {
public:
    ClientWatch(HangUpWatch& watch, boost::asio::ip::tcp::socket& socket, netio::ContextPtr ctx)
        : watch_(watch), entry_{socket.native_handle(), std::move(ctx)} {
        watch_.add(entry_);
    }
    ~ClientWatch() { watch_.remove(entry_); }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

private:
    HangUpWatch& watch_;
    HangUpWatch::Entry entry_;
};

}  // namespace orvo::proxy
