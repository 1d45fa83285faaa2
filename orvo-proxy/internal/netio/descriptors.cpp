/*
 * Counts descriptors against the process limit, so that new work is refused before the table is
 * full. Connections and name lookups draw on one budget through plain counters in held(), without
 * locking, and each successful take needs exactly one matching return. One more descriptor is kept
 * spare for turning connections away when the table is full all the same.
 */
#include "netio/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "netio/own_listeners.hpp"

namespace orvo::netio {
namespace {

int& spare() {
    static int fd = -1;
    return fd;
}

// What the budget has handed out: to connections, and to the sockets of name lookups (of which
// the first lookupShare() come out of the reserve).
struct Held {
    std::size_t taken = 0;
    std::size_t lookups = 0;
};

Held& held() {
    static Held h;
    return h;
}

std::size_t lookupShare() {
    return reservedDescriptors() / 4;
}

std::size_t budgetInUse() {
    const Held& h = held();
    // Only lookups beyond their share weigh on the budget: with a limit of 1024 the reserve is 64
    // and the share 16, so 20 lookups count as 4.
    return h.taken + (h.lookups > lookupShare() ? h.lookups - lookupShare() : 0);
}

}  // namespace

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::size_t descriptorLimit() {
    static const std::size_t limit = [] {
        rlimit current{};
        if (getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur == RLIM_INFINITY) {
            return static_cast<std::size_t>(-1);
        }
        return static_cast<std::size_t>(current.rlim_cur);
    }();
    return limit;
}

std::size_t reservedDescriptors() {
    return std::min(kReservedDescriptors, descriptorLimit() / 4);
}

std::size_t descriptorBudget() {
    const std::size_t limit = descriptorLimit();
    const std::size_t kept = reservedDescriptors() + ownListenerCount();
    return limit > kept ? limit - kept : 0;
}

bool takeDescriptors(std::size_t n) {
    if (budgetInUse() + n > descriptorBudget()) return false;
    held().taken += n;
    return true;
}

void returnDescriptors(std::size_t n) {
    held().taken -= n;
}

bool takeLookupDescriptor() {
    // Within the share the budget isn't asked, so a lookup gets its descriptor even when
    // connections have used the budget up.
    if (held().lookups >= lookupShare() && budgetInUse() + 1 > descriptorBudget()) return false;
    ++held().lookups;
    return true;
}

void returnLookupDescriptor() {
    --held().lookups;
}

std::size_t lookupDescriptors() {
    return held().lookups;
}

void keepSpareDescriptor() {
    if (spare() < 0) spare() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool refuseConnection(boost::asio::ip::tcp::acceptor& acceptor) {
    // Closing the spare frees the place that accept4 needs; it is refilled only after the accepted
    // descriptor is closed again.
    if (spare() >= 0) {
        ::close(spare());
        spare() = -1;
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    keepSpareDescriptor();
    return fd >= 0;
}

}  // namespace orvo::netio
