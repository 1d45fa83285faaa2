#include "netio/own_listeners.hpp"

#include <array>
#include <atomic>
#include <utility>

namespace orvo::netio {
namespace {

constexpr std::size_t kPorts = 65536;

// One count per port, so that the check on every dial is a single load. Counts rather than
// flags: a port closed by one listener may already be taken again by another.
std::array<std::atomic<uint16_t>, kPorts>& counts() {
    static std::array<std::atomic<uint16_t>, kPorts> table{};
    return table;
}

std::atomic<std::size_t>& total() {
    static std::atomic<std::size_t> count{0};
    return count;
}

}  // namespace

OwnListener::OwnListener(uint16_t port) : port_(port) {
    counts()[port].fetch_add(1, std::memory_order_relaxed);
    total().fetch_add(1, std::memory_order_relaxed);
}

OwnListener::~OwnListener() {
    release();
}

OwnListener::OwnListener(OwnListener&& other) noexcept : port_(std::exchange(other.port_, -1)) {}

OwnListener& OwnListener::operator=(OwnListener&& other) noexcept {
    if (this != &other) {
        release();
        port_ = std::exchange(other.port_, -1);
    }
    return *this;
}

void OwnListener::release() {
    if (port_ < 0) return;
    counts()[static_cast<std::size_t>(port_)].fetch_sub(1, std::memory_order_relaxed);
    total().fetch_sub(1, std::memory_order_relaxed);
    port_ = -1;
}

std::size_t ownListenerCount() {
    return total().load(std::memory_order_relaxed);
}

bool isOwnPort(int64_t port) {
    if (port < 0 || port >= static_cast<int64_t>(kPorts)) return false;
    return counts()[static_cast<std::size_t>(port)].load(std::memory_order_relaxed) != 0;
}

bool isOwnListener(const boost::asio::ip::tcp::endpoint& endpoint) {
    if (!isOwnPort(endpoint.port())) return false;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    // The listeners are on 127.0.0.1, which a connection to the unspecified address reaches too.
    // Every loopback address counts, so that no spelling of this machine gets through.
    return address.is_loopback() || address.is_unspecified();
}

}  // namespace orvo::netio
