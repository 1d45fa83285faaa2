/*
 * Runs ioctl, mmap and poll on one video node's descriptor behind the V4l2Device interface.
 * open_v4l2_device opens the node and moves the descriptor into a NodeDevice, which owns it from
 * then on.
 */
#include "media/devices/v4l2_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "io/unique_fd.hpp"

namespace sonorix::media::devices {

namespace {

class NodeDevice final : public V4l2Device {
public:
    explicit NodeDevice(io::UniqueFd fd) : fd_(std::move(fd)) {}

    int control(unsigned long request, void* argument) override {
        int result = 0;
        do {
            result = ::ioctl(fd_.get(), request, argument);
        } while (result < 0 && errno == EINTR);
        return result;
    }

    void* map(size_t length, int64_t offset) override {
        void* address =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), offset);
        // mmap reports failure as MAP_FAILED, which is not null, so it is translated here.
        return address == MAP_FAILED ? nullptr : address;
    }

    void unmap(void* address, size_t length) override { ::munmap(address, length); }

    Wait wait(int stopFd, int timeoutMs) override {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0) {
            // A signal ends the wait early as TIMEOUT, so that result does not prove that
            // timeoutMs has passed.
            return errno == EINTR ? Wait::TIMEOUT : Wait::FAILED;
        }
        if (ready == 0) {
            return Wait::TIMEOUT;
        }
        // Tested before the node, so a stop wins over a buffer that is ready too. Error and
        // hang-up events on stopFd also count as a stop.
        if (fds[1].revents != 0) {
            return Wait::STOPPED;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return Wait::FAILED;
        }
        return Wait::READY;
    }

private:
    io::UniqueFd fd_;
};

} // namespace

std::unique_ptr<V4l2Device> open_v4l2_device(const std::string& path) {
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return nullptr;
    }
    return std::make_unique<NodeDevice>(std::move(fd));
}

} // namespace sonorix::media::devices
