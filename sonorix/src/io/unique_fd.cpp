/*
 * Transfers and replaces the owned descriptor, with -1 for none; reset() closes the old one before
 * storing the new.
 */
#include "io/unique_fd.hpp"

#include <unistd.h>

namespace sonorix::io {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

} // namespace sonorix::io
