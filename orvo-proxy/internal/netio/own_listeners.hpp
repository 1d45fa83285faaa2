#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>

namespace orvo::netio {

// The ports this program listens on. A connection that it dials to one of them on a loopback or
// unspecified address would come back to itself, and a request forwarded that way forwards
// itself again until the descriptors run out; dials refuse such an address.
//
// A registration lasts as long as this object: a listener holds one while it listens.
class OwnListener {
public:
    OwnListener() = default;
    explicit OwnListener(uint16_t port);
    ~OwnListener();
    OwnListener(OwnListener&& other) noexcept;
    OwnListener& operator=(OwnListener&& other) noexcept;
    OwnListener(const OwnListener&) = delete;
    OwnListener& operator=(const OwnListener&) = delete;

private:
    void release();
    int32_t port_ = -1;  // -1: nothing registered
};

// How many listeners this program has.
std::size_t ownListenerCount();
// Whether one of this program's listeners has the port.
bool isOwnPort(int64_t port);
// Whether a connection to the endpoint would reach one of this program's listeners.
bool isOwnListener(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace orvo::netio
