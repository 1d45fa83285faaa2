#include "netio/dial_order.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "netio/descriptors.hpp"

namespace orvo::netio {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

struct Policy {
    int precedence;
    int label;
};

// The default policy table; IPv4 addresses as the IPv4-mapped ones.
Policy policyOf(const address& a) {
    if (a.is_v4()) return {35, 4};
    const auto b = a.to_v6().to_bytes();
    const auto prefix = [&](std::initializer_list<uint8_t> head, std::size_t bits) {
        std::size_t i = 0;
        for (uint8_t byte : head) {
            const std::size_t left = bits - i * 8;
            const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
            if ((b[i] & mask) != (byte & mask)) return false;
            if (++i * 8 >= bits) break;
        }
        return true;
    };
    if (a.is_loopback()) return {50, 0};
    if (a.to_v6().is_v4_mapped()) return {35, 4};
    if (prefix({0x20, 0x02}, 16)) return {30, 2};
    if (prefix({0x20, 0x01, 0, 0}, 32)) return {5, 5};
    if (prefix({0xfc}, 7)) return {3, 13};
    if (prefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return {1, 3};
    if (prefix({0xfe, 0xc0}, 10)) return {1, 11};
    if (prefix({0x3f, 0xfe}, 16)) return {1, 12};
    return {40, 1};
}

int scopeOf(const address& a) {
    constexpr int kLinkLocal = 2;
    constexpr int kSiteLocal = 5;
    constexpr int kGlobal = 14;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return b[0] == 127 || (b[0] == 169 && b[1] == 254) ? kLinkLocal : kGlobal;
    }
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        return scopeOf(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    }
    if (v6.is_multicast()) return v6.to_bytes()[1] & 0x0f;
    if (v6.is_link_local() || v6.is_loopback()) return kLinkLocal;
    if (v6.is_site_local()) return kSiteLocal;
    return kGlobal;
}

std::size_t commonPrefix(const address& a, const address& b) {
    const auto x = a.to_v6().to_bytes();
    const auto y = b.to_v6().to_bytes();
    std::size_t bits = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const uint8_t diff = x[i] ^ y[i];
        if (diff == 0) {
            bits += 8;
            continue;
        }
        for (uint8_t mask = 0x80; (diff & mask) == 0; mask >>= 1) ++bits;
        break;
    }
    return bits;
}

struct Destination {
    address to;
    std::optional<address> from;  // the source the kernel would use; none when unreachable
    std::size_t order;
};

// Whether `a` goes before `b`.
bool tryFirst(const Destination& a, const Destination& b) {
    if (a.from.has_value() != b.from.has_value()) return a.from.has_value();  // reachable
    if (a.from && b.from) {
        const bool scopeA = scopeOf(a.to) == scopeOf(*a.from);
        const bool scopeB = scopeOf(b.to) == scopeOf(*b.from);
        if (scopeA != scopeB) return scopeA;
        const bool labelA = policyOf(a.to).label == policyOf(*a.from).label;
        const bool labelB = policyOf(b.to).label == policyOf(*b.from).label;
        if (labelA != labelB) return labelA;
    }
    const int precedenceA = policyOf(a.to).precedence;
    const int precedenceB = policyOf(b.to).precedence;
    if (precedenceA != precedenceB) return precedenceA > precedenceB;
    if (scopeOf(a.to) != scopeOf(b.to)) return scopeOf(a.to) < scopeOf(b.to);
    if (a.from && b.from && a.to.is_v6() && b.to.is_v6() && a.from->is_v6() && b.from->is_v6()) {
        const std::size_t prefixA = commonPrefix(a.to, *a.from);
        const std::size_t prefixB = commonPrefix(b.to, *b.from);
        if (prefixA != prefixB) return prefixA > prefixB;
    }
    return a.order < b.order;
}

// A datagram socket of one family, connected to each destination in turn (nothing is sent) to
// learn the source address the kernel would pick, or that it has no route.
class SourceProbe {
public:
    explicit SourceProbe(int family) : family_(family) {}
    ~SourceProbe() {
        if (fd_ >= 0) {
            ::close(fd_);
            returnLookupDescriptor();
        }
    }
    SourceProbe(const SourceProbe&) = delete;
    SourceProbe& operator=(const SourceProbe&) = delete;

    // False when no socket could be had: the order can't be told then.
    bool ready() {
        if (fd_ >= 0) return true;
        if (!takeLookupDescriptor()) return false;
        fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd_ < 0) returnLookupDescriptor();
        return fd_ >= 0;
    }

    std::optional<address> sourceFor(const address& to) {
        // Any port will do; nothing is sent.
        const asio::ip::udp::endpoint peer(to, 9);
        if (::connect(fd_, peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
            return std::nullopt;
        }
        asio::ip::udp::endpoint local;
        socklen_t size = static_cast<socklen_t>(local.capacity());
        const bool named = ::getsockname(fd_, local.data(), &size) == 0;
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        ::connect(fd_, &unspecified, sizeof unspecified);
        if (!named) return std::nullopt;
        local.resize(size);
        return local.address();
    }

private:
    int family_;
    int fd_ = -1;
};

}  // namespace

void sortForDialing(std::vector<address>& addresses) {
    if (addresses.size() < 2) return;
    SourceProbe v4(AF_INET);
    SourceProbe v6(AF_INET6);
    std::vector<Destination> destinations;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        SourceProbe& probe = addresses[i].is_v4() ? v4 : v6;
        if (!probe.ready()) return;
        destinations.push_back({addresses[i], probe.sourceFor(addresses[i]), i});
    }
    std::sort(destinations.begin(), destinations.end(), tryFirst);
    for (std::size_t i = 0; i < destinations.size(); ++i) addresses[i] = destinations[i].to;
}

}  // namespace orvo::netio
