#include "netio/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo::netio {
namespace {

int& spare() {
    static int fd = -1;
    return fd;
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

void keepSpareDescriptor() {
    if (spare() < 0) spare() = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool refuseConnection(boost::asio::ip::tcp::acceptor& acceptor) {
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
